// A dispatcher asks a computer's record whether one more task may start there.
//
// A start counts against the computer from the moment it is ordered until the
// worker reports that it runs (then it is a current task) or its time-out
// passes (then it is taken for lost).
//
// Exit codes: 0 the decisions came out as expected, 1 they did not.
#include <ZrParProcCompInfo.h>
#include <ZrParProcS.h>

#include <chrono>
#include <exception>
#include <iostream>
#include <string>
#include <thread>

namespace {

bool Decide(const TZrParProcCompInfo& computer, const std::string& when, bool expected)
{
    const bool may = computer.CanStartNewTask();
    std::cout << when << ": " << (may ? "may start" : "must wait") << '\n';
    return may == expected;
}

int Run()
{
    TZrParProcCompInfo computer;
    computer.SetID(1);
    computer.SetCompName("render-01");
    computer.SetCompType(ctClient);
    computer.SetMaxParTasks(2); // the default, 0, lets no task start
    computer.SetCurTasks(0);

    bool ok = Decide(computer, "idle", true);
    computer.AddTaskBeingStarted(101, 5000);
    ok &= Decide(computer, "task 101 starting", true);
    computer.AddTaskBeingStarted(102, 80);
    ok &= Decide(computer, "tasks 101 and 102 starting", false);

    // The worker of task 101 reports that it runs.
    computer.FreeTaskBeingStarted(101);
    computer.IncrementCurTasks();
    ok &= Decide(computer, "101 running, 102 starting", false);

    // Nothing is heard of task 102 within its 80 ms.
    std::this_thread::sleep_for(std::chrono::milliseconds(90));
    ok &= Decide(computer, "101 running, 102 lost", true);

    computer.SetActive(false);
    ok &= Decide(computer, "computer taken out of service", false);

    for (int column = TZrParProcCompInfo::siCompName; column <= TZrParProcCompInfo::siZrVer; ++column)
        std::cout << computer.GetCompInfoAsString(static_cast<TZrParProcCompInfo::TStringIndex>(column))
                  << (column == TZrParProcCompInfo::siZrVer ? "\n" : " | ");
    return ok ? 0 : 1;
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
