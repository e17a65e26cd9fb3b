// Throttling of task starts on one computer: every start in progress holds a
// place of MaxParTasks until it is freed or its time-out passes, so that a
// computer is not handed more starts than places while its running-task
// count has not caught up.
#include "ZrParProcCompInfo.h"

#include <QElapsedTimer>

bool TZrParProcCompInfo::CanStartNewTask() const
{
    UpdateTasksBeingStarted();
    // 64 bits: a wrapped CurTasks near 2^32 plus the starts must not wrap
    // back below the limit.
    const std::uint64_t busy = std::uint64_t{CurTasks} + TasksBeingStarted.size();
    if (busy >= MaxParTasks)
        return false;
    return Active;
}

void TZrParProcCompInfo::UpdateTasksBeingStarted() const
{
    // The clock is read once for all starts: a dispatcher asks this for
    // every computer on every round, with thousands of starts under way.
    QElapsedTimer now;
    now.start();
    for (auto it = TasksBeingStarted.begin(); it != TasksBeingStarted.end();) {
        // What hasExpired() tells, measured against `now`: the time passed,
        // compared unsigned, so that no time-out means "never".
        const auto passed = static_cast<quint64>(it->second.first->msecsTo(now));
        if (passed > quint64{it->second.second})
            it = TasksBeingStarted.erase(it);
        else
            ++it;
    }
}

void TZrParProcCompInfo::AddTaskBeingStarted(unsigned int taskId, unsigned int timeoutMs)
{
    auto timer = std::make_shared<QElapsedTimer>();
    timer->start();
    TasksBeingStarted.insert_or_assign(taskId, TStartWait(std::move(timer), timeoutMs));
}

void TZrParProcCompInfo::FreeTaskBeingStarted(unsigned int taskId)
{
    TasksBeingStarted.erase(taskId);
}

void TZrParProcCompInfo::IncrementCurTasks()
{
    ++CurTasks;
}

void TZrParProcCompInfo::DecrementCurTasks()
{
    --CurTasks;
}
