// Whether a settings directory may be used: nobody else may have put files in
// it that this process would then read as its own settings.
#pragma once

#include <string>

// Throws std::runtime_error, naming `dir` and the fix, when the existing
// directory `dir` belongs to another user than this process's effective one
// or others can write it (the sticky bit does not make that safe here: a
// file planted beforehand is read all the same). A directory that is missing
// or cannot be looked at passes: nothing can be read from it either.
// Only `dir` itself is looked at, never its parents.
void ZrRequireTrustedDirectory(const std::string& dir);
