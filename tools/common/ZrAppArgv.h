// The argc and argv of a program's QCoreApplication: the program's name
// followed by the arguments meant for the library's own parser.
#pragma once

#include <string>
#include <vector>

class TZrAppArgv {
public:
    TZrAppArgv(const std::string& program, const std::vector<std::string>& args);
    TZrAppArgv(const TZrAppArgv&) = delete;
    TZrAppArgv& operator=(const TZrAppArgv&) = delete;

    // QCoreApplication keeps referring to both: this object outlives it.
    int& Argc() noexcept { return argc_; }
    char** Argv() noexcept { return argv_.data(); }

private:
    std::vector<std::string> storage_;
    std::vector<char*> argv_;
    int argc_ = 0;
};
