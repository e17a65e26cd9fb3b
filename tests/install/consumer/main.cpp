// Starts the module, makes a task record and a computer record, and prints
// texts that come from the module's installed resource file: the check that
// an installed library finds its texts.
#include <ZrParProcCompInfo.h>
#include <ZrParProcS.h>
#include <ZrParProcTask.h>

#include <exception>
#include <iostream>

int main()
{
    try {
        Init_ZrParProcS();
    } catch (const std::exception& e) {
        std::cerr << e.what() << '\n';
        return 1;
    }

    const auto task = TZrParProcSimpleTask::VCreate();
    task->SetID(42);
    std::cout << "task " << task->GetID() << ": " << task->GetName() << '\n';

    TZrParProcCompInfo computer;
    computer.SetCompType(ctClient);
    std::cout << "computer: " << computer.GetCompInfoAsString(TZrParProcCompInfo::siCompType) << '\n';

    Deinit_ZrParProcS();
    return 0;
}
