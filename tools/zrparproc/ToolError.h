// How a command ends with an error: thrown, and turned into a line on stderr
// and an exit code by the dispatcher.
#pragma once

#include "ExitCodes.h"

#include <stdexcept>
#include <string>

class TZrToolError : public std::runtime_error {
public:
    // `hint`: a line of the tool's own after the message (what to do next),
    // or empty.
    TZrToolError(TZrToolExit code, const std::string& message, const std::string& hint = {})
        : std::runtime_error(message), code_(code), hint_(hint)
    {
    }
    TZrToolExit Code() const noexcept { return code_; }
    const std::string& Hint() const noexcept { return hint_; }

private:
    TZrToolExit code_;
    std::string hint_;
};

// Wrong use of a command: the message is followed by a pointer to its --help.
class TZrUsageError : public TZrToolError {
public:
    explicit TZrUsageError(const std::string& message) : TZrToolError(kExitUsage, message) {}
};
