// zrparproc: see, check and drive the client side of the parallel-processing
// system without writing code. `zrparproc --help` lists the commands.
#include "Dispatcher.h"
#include "ExitCodes.h"
#include "Output.h"

#include <ZrLog.h>
#include <ZrDriverWarningFilter.h>
#include <ZrParProcS.h>

#include <exception>
#include <iostream>
#include <string>
#include <vector>

int main(int argc, char** argv)
{
    // One driver warning per outage, not one per pass of a wait.
    const TZrDriverWarningFilter driverWarnings("zrparproc");
    try {
        Init_ZrParProcS();
    } catch (const std::exception& e) {
        std::cerr << "zrparproc: cannot start the ZrParProcS module: " << e.what() << "\n";
        return kExitFailure;
    }
    // Log records may carry task names and reasons: one line each.
    ZrLogSetSink(ZrToolWriteLogRecord);
    const int code = ZrToolDispatch(argc > 0 ? argv[0] : "zrparproc", std::vector<std::string>(argv + 1, argv + argc));
    Deinit_ZrParProcS();
    return code;
}
