// Whole files that the monitor believes only when no other user could have
// changed them (or, for a secret, read them).
#pragma once

#include <ZrFileTrust.h>

#include <string>

// Reads all of `path` (at most 1 MiB) after ZrOpenTrustedFile checked it by
// `rule`. False with `problem` set (path, reason, the command that mends it)
// otherwise.
bool ZrReadTrustedFile(const std::string& path, TZrFileTrust rule, std::string& bytes, std::string& problem);
