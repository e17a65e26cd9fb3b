// The core utility library: start and stop, and all its parts.
#pragma once

#include "ZrCoreExport.h"
#include "ZrDateTime.h"
#include "ZrFileLock.h"
#include "ZrFileStream.h"
#include "ZrFileTrust.h"
#include "ZrHostTrace.h"
#include "ZrLog.h"
#include "ZrMessage.h"
#include "ZrPath.h"
#include "ZrProgress.h"
#include "ZrResources.h"
#include "ZrStrUtils.h"
#include "ZrXIniFile.h"
#include "ZrXIniTree.h"
#include "ZrYesOrNo.h"
#include "var_a.h"

// Counted: each Init_ZrCoreUtils needs a Deinit_ZrCoreUtils; a Deinit without
// a matching Init is ignored.
extern "C" ZRCOREUTILS_EXPORT void Init_ZrCoreUtils();
extern "C" ZRCOREUTILS_EXPORT void Deinit_ZrCoreUtils();
// Number of Init_ZrCoreUtils calls not yet matched.
extern "C" ZRCOREUTILS_EXPORT long ZrCoreUtilsInitCount();
