// Resource texts of the suite's modules.
//
// A module's texts live in "<module>.res" (UTF-8 lines "key = text"; "\n",
// "\t" and "\\" are escapes; lines starting with "#" are comments). The file
// is looked for in each directory of ZR_RESOURCE_PATH (":"-separated), then in
// "zeralith/" beside the core utility library (where the modules install
// their texts). It is read on the first lookup for the module.
#pragma once

#include "ZrCoreExport.h"

#include <string>

// True, with `*text` set, when the module's resources hold `key`. The text
// stays owned by the library and valid until the process ends.
ZRCOREUTILS_EXPORT bool LoadResString(const std::string& module, const std::string& key, const std::string** text);

// Replaces (or adds) one text at run time.
ZRCOREUTILS_EXPORT void ZrSetResString(const std::string& module, const std::string& key, const std::string& text);
// Removes one text at run time; later lookups of it fail.
ZRCOREUTILS_EXPORT void ZrRemoveResString(const std::string& module, const std::string& key);
// Forgets every run-time change and reads the module's file again on next use.
ZRCOREUTILS_EXPORT void ZrResetResStrings(const std::string& module);
