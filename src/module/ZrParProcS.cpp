// Entry points of the module.
#include "ZrParProcS.h"

#include "ZrModule_Initializer.h"

// Exported start and stop hooks forward to the module singleton's counted init and deinit.
int ParProcTaskPostDelay = 100;

extern "C" void Init_ZrParProcS()
{
    ZrModule_Initializer::getInst().init(std::string(), std::string());
}

extern "C" void Deinit_ZrParProcS()
{
    ZrModule_Initializer::getInst().deinit();
}
