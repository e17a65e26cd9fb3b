// A hook that sees the start and stop calls of the host libraries, in order
// ("Init_ZrConfig", "Init_ZrCoreUtils", "Deinit_ZrConfig", ...). For hosts
// that want to watch a module's lifecycle, and for tests.
#pragma once

#include "ZrCoreExport.h"

#include <functional>

using TZrHostTraceSink = std::function<void(const char* event)>;

// Installs the hook (empty to remove); returns the previous one.
ZRCOREUTILS_EXPORT TZrHostTraceSink ZrSetHostTraceSink(TZrHostTraceSink sink);
ZRCOREUTILS_EXPORT void ZrHostTrace(const char* event);
