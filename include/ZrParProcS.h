// Start and stop of the ZrParProcS module.
//
// A host application calls Init_ZrParProcS once before it uses the library
// and Deinit_ZrParProcS once when it is done. The calls are counted: only the
// first start initialises the host libraries (ZrConfig, then ZrCoreUtils) and
// only the stop that matches it de-initialises them, in the same order. The
// host makes these calls one at a time.
#pragma once

#include "ZrParProcS_export.h"

extern "C" {
// Throws std::logic_error when the dynamic loader cannot name the library's
// file; the module then stays stopped.
ZRPARPROCS_EXPORT void Init_ZrParProcS();
// A stop without a start is ignored.
ZRPARPROCS_EXPORT void Deinit_ZrParProcS();
}

// Published for the applications that post tasks (100 at load time); the
// library itself never reads or writes it.
extern ZRPARPROCS_EXPORT int ParProcTaskPostDelay;
