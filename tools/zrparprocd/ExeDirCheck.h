// The start-time check of the allow-list: an --exe-dir must hold none of the
// system's own programs (SystemPrograms.h), anywhere below it.
//
// Links are not followed, just as the allow-list would have it: a task's Exe
// runs only when its real path (links resolved) lies inside an --exe-dir. A
// link that leads inside leads to a file this walk finds by itself; a link
// that leads outside is refused at the start of the task. So links need not
// count, and a link's target is never checked twice.
//
// The walk is bounded (kExeDirMaxDepth levels, kExeDirMaxEntries entries);
// what it cannot check (too deep, too many entries, a directory it cannot
// read) is refused too, since a task might reach a program there.
#pragma once

#include "SystemPrograms.h"

#include <string>

constexpr int kExeDirMaxDepth = 16;
constexpr long kExeDirMaxEntries = 100000;

// True when `dir` (as given to --exe-dir) holds none of `programs`;
// otherwise false with `reason` set: the directory, the program found, where,
// and why that is refused.
bool ZrCheckExeDir(const std::string& dir, const TZrSystemPrograms& programs, std::string& reason);
