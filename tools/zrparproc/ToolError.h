// How a command ends with an error: thrown, and turned into a line on stderr
// and an exit code by the dispatcher.
#pragma once

#include "ExitCodes.h"

#include <stdexcept>
#include <string>

class TZrToolError : public std::runtime_error {
public:
    TZrToolError(TZrToolExit code, const std::string& message) : std::runtime_error(message), code_(code) {}
    TZrToolExit Code() const noexcept { return code_; }

private:
    TZrToolExit code_;
};

// Wrong use of a command: the message is followed by a pointer to its --help.
class TZrUsageError : public TZrToolError {
public:
    explicit TZrUsageError(const std::string& message) : TZrToolError(kExitUsage, message) {}
};
