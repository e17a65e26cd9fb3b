// An application hands two tasks to the processing system and waits for them.
//
// No task server is attached to this library: posting ends with the message
// "Cannot create the task ...", and the library's own state query knows no
// task. So this program follows its tasks through a task control of its own
// whose state query answers from a simulated run; an application with its own
// channel to the task server answers there in the same way.
//
// Exit codes: 0 all tasks finished, 1 an error, 3 the user aborted the wait.
#include <ZrParProcS.h>
#include <ZrParProcTaskControl.h>
#include <ZrParProcTaskFiles.h>
#include <ZrParProcTaskSetupImpl.h>

#include <ZrMessage.h>
#include <ZrProgress.h>
#include <ZrXIniTree.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <exception>
#include <iostream>
#include <string>
#include <utility>
#include <vector>

namespace {

// Every pass moves task 1 half-way and task 2 a quarter of the way on.
class TSimulatedTaskControl : public TZrParProcTaskControlImpl {
public:
    void QueryParProcState(const TParProcStateParams& params) override
    {
        ++pass_;
        for (const auto& [id, info] : params.Tasks) {
            const double step = id == 1 ? 0.5 : 0.25;
            info->Progress = std::min(1.0, pass_ * step);
            info->State = info->Progress >= 1.0 ? TZrParProcTask::Finished : TZrParProcTask::Running;
        }
    }

private:
    int pass_ = 0;
};

int Run()
{
    // What every part of the job gets; each record and the description keep a
    // copy of their own.
    TZrXIniTree params;
    params.AddString(nullptr, "input", "survey/block-7.dat");
    TZrXIniTree::TItem* limits = params.AddSection(nullptr, "limits");
    params.AddUInt(limits, "passes", 3);

    // 1. One parameter file per task, where its worker will look for it.
    const std::string tasksDir = ZrGetTasksParamsPath();
    std::vector<var_a_legacy::var_a<TZrParProcSimpleTask*>> tasks;
    for (const unsigned int id : {1u, 2u}) {
        auto task = TZrParProcSimpleTask::VCreate();
        task->SetID(id);
        task->SetName("Block 7, part " + std::to_string(id), "survey block 7");
        task->SetExe("zr_doc_worker");
        task->SetParams(&params);
        if (!task->SaveParamToFile(tasksDir)) {
            std::cerr << "cannot write the parameters of task " << id << '\n';
            return 1;
        }
        tasks.push_back(task);
    }

    // 2. The description the task server gets.
    TZrParProcTaskSetupImpl setup;
    setup.SetName("Block 7", "survey block 7");
    setup.SetExe("zr_doc_worker");
    setup.SetParams(&params);
    setup.SetTaskDependence(1);
    try {
        setup.PostEx();
    } catch (const TZrMessage& message) {
        std::cout << "post: " << message.what() << '\n';
    }

    // 3. Wait. Part 2 does three times the work of part 1, so it weighs three
    // times as much in the progress shown.
    TSimulatedTaskControl control;
    control.SetTaskWaitTimeout(10000);
    TZrConsoleProgressHandler bar(stdout, "Block 7", std::chrono::milliseconds(100));
    std::vector<TZrParProcTask::TState> states;
    const bool finished = control.WaitTasks({{1, 1.0}, {2, 3.0}}, &states, false, &bar);

    // 4. The files are the application's to remove.
    for (const auto& task : tasks)
        task->DeleteParamFile(tasksDir);

    if (!finished) {
        std::cout << "aborted\n";
        return 3;
    }
    std::cout << "all " << states.size() << " tasks finished\n";
    return 0;
}

} // namespace

int main()
{
    try {
        Init_ZrParProcS();
    } catch (const std::exception& e) {
        std::cerr << e.what() << '\n';
        return 1;
    }
    int exitCode = 1;
    try {
        exitCode = Run();
    } catch (const std::exception& e) {
        std::cerr << e.what() << '\n';
    }
    Deinit_ZrParProcS();
    return exitCode;
}
