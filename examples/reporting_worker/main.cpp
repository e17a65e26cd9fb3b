// A worker program as a processing computer's client starts it: it reads its
// task's parameters from the task file named by the last argument, works in
// steps, reports its progress to the client after each, and ends early when
// the task is stopped. Run by hand, it works the same and reports nowhere.
//
//     zr_reporting_worker [arguments...] 0x1F
//
// Parameters of the task (all optional):
//   steps    uint    how many steps (default 5, at most 100000)
//   step_ms  uint    how long each step takes, in milliseconds (default 100,
//                    at most 60000)
//   fail     bool    fail on purpose after the first step: report Failed
//                    and exit 1 (default false)
//   fail_attempts uint  fail so while the run's attempt number
//                    (ZR_TASK_ATTEMPT; 1 run by hand) is at most this:
//                    a task posted with retries then succeeds on a later
//                    attempt (default 0)
//
// Exit codes: 0 done, 1 failed (on purpose, stopped, or the task could not
// be read), 2 wrong use.
#include <ZrParProcReportingWorkTask.h>
#include <ZrParProcS.h>

#include <ZrXIniTree.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <stdexcept>
#include <string>
#include <thread>

namespace {

constexpr std::uint64_t kMaxSteps = 100000;
constexpr std::uint64_t kMaxStepMs = 60000;

struct TWork {
    std::uint64_t steps = 5;
    std::uint64_t stepMs = 100;
    bool fail = false;
    std::uint64_t failAttempts = 0;
};

// The attempt this run is, as the client that started it says.
std::uint64_t Attempt()
{
    const char* attempt = std::getenv("ZR_TASK_ATTEMPT");
    return attempt && *attempt ? std::strtoull(attempt, nullptr, 10) : 1;
}

// Throws std::runtime_error for an entry of another type or out of range.
TWork ReadWork(TZrParProcWorkTask& task)
{
    const TZrXIniTreeReader params(task.GetParams());
    TWork work;
    work.steps = params.Read<std::uint64_t>(params.FindF("steps", nullptr), work.steps);
    work.stepMs = params.Read<std::uint64_t>(params.FindF("step_ms", nullptr), work.stepMs);
    work.fail = params.Read<bool>(params.FindF("fail", nullptr), work.fail);
    work.failAttempts = params.Read<std::uint64_t>(params.FindF("fail_attempts", nullptr), work.failAttempts);
    if (work.steps < 1 || work.steps > kMaxSteps)
        throw std::runtime_error("steps must lie from 1 to " + std::to_string(kMaxSteps));
    if (work.stepMs > kMaxStepMs)
        throw std::runtime_error("step_ms must lie from 0 to " + std::to_string(kMaxStepMs));
    return work;
}

int Run(const std::string& reference)
{
    TZrParProcReportingWorkTask task;
    task.Init(reference); // throws TZrMessage: "Cannot read the task parameters: ..."
    TWork work = ReadWork(task);
    work.fail = work.fail || Attempt() <= work.failAttempts;
    const std::string title = "task " + std::to_string(task.GetID()) + " \"" + task.GetName() + "\"";

    // Standard output goes to the task's log on the computer that runs it.
    std::cout << title << ": " << work.steps << " steps of " << work.stepMs << " ms"
              << (task.HasChannel() ? ", reporting to the client" : "") << std::endl;
    task.ReportProgressPos(0, 0, static_cast<double>(work.steps));
    for (std::uint64_t step = 1; step <= work.steps; ++step) {
        if (task.GetTaskRunCommand() == TZrParProcTask::Stop) {
            task.ReportLogMessage("stopped before step " + std::to_string(step));
            std::cout << title << ": stopped" << std::endl;
            return 1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(work.stepMs));
        task.ReportProgressMessage("step " + std::to_string(step) + " of " + std::to_string(work.steps));
        task.ReportProgressPos(static_cast<double>(step), 0, static_cast<double>(work.steps));
        if (work.fail) {
            // Failed whatever the exit status; the exit status says it too.
            task.ReportLogMessage("failing on purpose after step 1");
            task.ReportState(TZrParProcTask::Failed);
            std::cout << title << ": failed on purpose" << std::endl;
            return 1;
        }
    }
    std::cout << title << ": done" << std::endl;
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 2) {
        std::cerr << "usage: " << argv[0] << " [arguments...] <task file base name | absolute path>\n";
        return 2;
    }
    try {
        Init_ZrParProcS();
    } catch (const std::exception& e) {
        std::cerr << e.what() << '\n';
        return 1;
    }
    int exitCode = 1;
    try {
        exitCode = Run(argv[argc - 1]);
    } catch (const std::exception& e) {
        std::cerr << e.what() << '\n';
    }
    Deinit_ZrParProcS();
    return exitCode;
}
