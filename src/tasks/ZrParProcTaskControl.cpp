#include "ZrParProcTaskControl.h"

#include "module/ZrModule_Initializer.h"

#include <ZrLog.h>
#include <ZrMessage.h>
#include <ZrProgress.h>
#include <ZrYesOrNo.h>

#include <QElapsedTimer>
#include <QThread>

#include <algorithm>
#include <charconv>
#include <cstddef>
#include <string>
#include <vector>

namespace {

// Plain data, not synchronised: the host sets it outside running waits.
long TaskWaitTimeout = 30000;

// More failed IDs than this are cut off and marked "...".
constexpr std::size_t kMaxListedFailedIds = 100;

using TTaskInfo = TZrParProcTaskControl::TParProcStateParams::TTaskInfo;

// A NaN progress fails both comparisons and is taken as 0, so that one bad
// report cannot poison the position (and the relative base) for the whole wait.
double ClampProgress(double progress)
{
    if (!(progress >= 0.0))
        return 0.0;
    return progress > 1.0 ? 1.0 : progress;
}

// "3, 5, 7" from the smallest IDs, and the end mark that says whether the list
// is complete. Only the listed head is ordered: with a million failed tasks a
// full sort would dominate the pass for nothing that is shown.
std::string FailedListText(std::vector<unsigned int>& failed, const char** endMark)
{
    const std::size_t listed = std::min(failed.size(), kMaxListedFailedIds);
    std::partial_sort(failed.begin(), failed.begin() + static_cast<std::ptrdiff_t>(listed), failed.end());

    constexpr std::size_t kMaxIdDigits = 10; // 4294967295
    std::string list;
    list.reserve(listed * (kMaxIdDigits + 2));
    char digits[kMaxIdDigits];
    for (std::size_t i = 0; i < listed; ++i) {
        if (i != 0)
            list += ", ";
        const std::to_chars_result end = std::to_chars(digits, digits + sizeof digits, failed[i]);
        list.append(digits, end.ptr);
    }
    *endMark = failed.size() > kMaxListedFailedIds ? "..." : ".";
    return list;
}

// Logs the failed tasks and asks whether to abort; true for yes.
bool AskAbortForFailed(std::vector<unsigned int>& failed)
{
    const char* endMark = nullptr;
    const std::string list = FailedListText(failed, &endMark);

    TZrMessage failure(ZrResString("global.ErrTasksFailed_list_eos"));
    failure << list << std::string(endMark);
    std::string question = failure.c_str();
    question += "\n";
    question += ZrResString("global.AbortProcessing");

    ZrLogWriteError(TZrMessage(question), 5, 0);
    return ZrYesOrNo(question, true);
}

} // namespace

void TZrParProcTaskControlImpl::QueryParProcState(const TParProcStateParams&)
{
    // No task server is attached: nothing to report.
}

bool TZrParProcTaskControlImpl::WaitTasks(const std::vector<std::pair<unsigned int, double>>& tasks,
                                          std::vector<TZrParProcTask::TState>* states, bool relative,
                                          TZrProgressHandler* handler)
{
    if (tasks.empty())
        return true;
    const std::size_t count = tasks.size();
    if (states)
        states->resize(count);

    // Released on every way out; stopped only when all tasks finished.
    TZrProgress progress(handler, false);
    progress.Start();
    TZrProgressHandler* const shown = progress.Handler();

    QElapsedTimer waitTimer;
    waitTimer.start();
    bool warningArmed = true;
    bool haveBase = false;
    double base = 0.0;

    for (;;) {
        if (handler && shown) {
            while (!shown->IsReady())
                QThread::msleep(100);
        }
        if (shown)
            shown->Poll();

        // Every pass starts from Unknown: a task that the query leaves alone
        // counts as failed.
        std::vector<TTaskInfo> records(count, TTaskInfo{TZrParProcTask::Unknown, 0.0});
        TParProcStateParams params;
        params.Tasks.reserve(count);
        for (std::size_t i = 0; i < count; ++i)
            params.Tasks.emplace_back(tasks[i].first, &records[i]);
        QueryParProcState(params);

        std::vector<unsigned int> failed;
        std::size_t finishedCount = 0;
        std::size_t runningCount = 0;
        double weightedSum = 0.0;
        double weightTotal = 0.0;
        for (std::size_t i = 0; i < count; ++i) {
            const TTaskInfo& info = records[i];
            if (states)
                (*states)[i] = info.State;
            switch (info.State) {
            case TZrParProcTask::Failed:
            case TZrParProcTask::Unknown:
                // One allocation for the pass: the rest of the tasks may all fail.
                if (failed.empty())
                    failed.reserve(count - i);
                failed.push_back(tasks[i].first);
                break;
            case TZrParProcTask::Finished:
                ++finishedCount;
                break;
            case TZrParProcTask::Running:
                ++runningCount;
                break;
            default:
                break; // waiting to start
            }
            const double weight = tasks[i].second;
            weightedSum += ClampProgress(info.Progress) * weight;
            weightTotal += weight;
        }
        const double overall = weightTotal == 0.0 ? weightedSum : weightedSum / weightTotal;

        double position = overall;
        if (relative) {
            base = haveBase ? std::min(base, overall) : overall;
            haveBase = true;
            // A base that is already complete leaves no range to measure in.
            position = base >= 1.0 ? 0.5 : (overall - base) / (1.0 - base);
        }
        if (shown) {
            shown->SetPosition(position);
            shown->Refresh();
        }

        if (!failed.empty() && AskAbortForFailed(failed))
            return false;

        if (finishedCount == count) {
            progress.Stop();
            return true;
        }
        if (runningCount != 0) {
            waitTimer.restart();
            warningArmed = true;
        } else if (warningArmed && TaskWaitTimeout >= 0 && waitTimer.hasExpired(TaskWaitTimeout)) {
            ZrLogWriteWarning(ZrResString("global.WarnTasksWaiting"), 3, 0);
            warningArmed = false;
        }
    }
}

void TZrParProcTaskControlImpl::DeleteTasks(const std::vector<unsigned int>&)
{
    // No task server is attached: nothing to delete.
}

long TZrParProcTaskControlImpl::GetTaskWaitTimeout() const
{
    return TaskWaitTimeout;
}

void TZrParProcTaskControlImpl::SetTaskWaitTimeout(long milliseconds) const
{
    TaskWaitTimeout = milliseconds;
}
