// Start and stop of the core utility library.
#include "ZrCoreUtils.h"

namespace {
long g_initCount = 0;
}

extern "C" void Init_ZrCoreUtils()
{
    ZrHostTrace("Init_ZrCoreUtils");
    ++g_initCount;
}

extern "C" void Deinit_ZrCoreUtils()
{
    ZrHostTrace("Deinit_ZrCoreUtils");
    if (g_initCount > 0)
        --g_initCount;
}

extern "C" long ZrCoreUtilsInitCount()
{
    return g_initCount;
}
