// The states of a task in the task store, and what a wait sees of each.
#pragma once

#include "ZrParProcTask.h"

#include <string_view>

// One state of the task store's list.
struct TZrParProcTaskStateInfo {
    const char* Name;                // as stored, shown and written to JSON
    TZrParProcTask::TState WaitSees; // what TZrParProcTaskControl's wait counts it as
    const char* Meaning;
};

// Every state a stored task can be in, in the order a task passes them. A task
// that is not in the store (deleted, or never posted) is Unknown to a wait.
inline constexpr TZrParProcTaskStateInfo ZrParProcTaskStates[] = {
    {"waiting", TZrParProcTask::New, "waits for the tasks it depends on"},
    {"ready", TZrParProcTask::New, "may start; waits for a free place"},
    {"starting", TZrParProcTask::New, "ordered onto a computer, not yet running"},
    {"running", TZrParProcTask::Running, "its worker runs"},
    {"finished", TZrParProcTask::Finished, "ended successfully"},
    {"failed", TZrParProcTask::Failed, "ended with an error; the reason says which"},
    {"cancelled", TZrParProcTask::Failed, "stopped on request"},
};

// What a wait sees of the stored state `name`: Unknown for a name not in the
// list.
inline TZrParProcTask::TState ZrParProcWaitState(std::string_view name) noexcept
{
    for (const TZrParProcTaskStateInfo& s : ZrParProcTaskStates)
        if (name == s.Name)
            return s.WaitSees;
    return TZrParProcTask::Unknown;
}
