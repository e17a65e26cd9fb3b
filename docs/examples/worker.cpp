// A worker program as the processing system starts it: the last argument names
// its task, as the base name of the task's parameter file in the tasks
// directory ("0x2A") or an absolute path to the file. Started by a client, it
// reports its progress there and ends early when the task is stopped.
//
//     zr_doc_worker 0x2A
//
// Exit codes: 0 done, 1 the task could not be read or run, 2 wrong use.
#include <ZrParProcReportingWorkTask.h>
#include <ZrParProcS.h>

#include <ZrXIniTree.h>

#include <cstdint>
#include <exception>
#include <iostream>
#include <string>

namespace {

int Run(const std::string& reference)
{
    // Without a client (run by hand) it reports nowhere, like TZrParProcWorkTask.
    TZrParProcReportingWorkTask task;
    task.Init(reference); // throws TZrMessage: "Cannot read the task parameters: ..."

    // The reader holds its own reference to the tree. Read throws
    // std::runtime_error for an entry of the wrong type; a missing entry
    // gives the default.
    const TZrXIniTreeReader params(task.GetParams());
    const std::string input = params.Read(params.FindF("input", nullptr), "");
    const TZrXIniTree::TItem* limits = params.FindF("limits", nullptr);
    const auto passes = params.Read<std::uint64_t>(limits ? params.FindF("passes", limits) : nullptr, 1);
    if (input.empty()) {
        std::cerr << "task " << task.GetID() << " names no input\n";
        return 1;
    }

    std::cout << "task " << task.GetID() << " \"" << task.GetName() << "\": " << passes << " passes over " << input
              << '\n';
    for (std::uint64_t pass = 1; pass <= passes; ++pass) {
        if (task.GetTaskRunCommand() == TZrParProcTask::Stop) {
            task.ReportLogMessage("stopped before pass " + std::to_string(pass));
            return 1;
        }
        task.ReportProgressMessage("pass " + std::to_string(pass) + " of " + std::to_string(passes));
        // ... the work itself ...
        task.ReportProgressPos(static_cast<double>(pass), 0, static_cast<double>(passes));
    }
    return 0; // exit status 0: the task finished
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
