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
    for (auto it = TasksBeingStarted.begin(); it != TasksBeingStarted.end();) {
        // Widened unsigned, so no time-out reaches QElapsedTimer's "never" (-1).
        if (it->second.first->hasExpired(static_cast<qint64>(it->second.second)))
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
