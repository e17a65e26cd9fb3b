// What a directory holds, to tell afterwards exactly what went.
#pragma once

#include <string>
#include <vector>

// Every entry below `dir` (following `dir` itself when it is a link, but no
// link inside), as paths relative to it, directories with a final "/",
// sorted so that every entry comes before the directory that holds it.
// Empty when `dir` cannot be read.
std::vector<std::string> ZrListDirectoryTree(const std::string& dir);
