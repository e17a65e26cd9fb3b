// What a command of zrparproc is: its words, its help, its options and the
// function that runs it. Each command group lists its own commands.
#pragma once

#include "Arguments.h"

#include <string>
#include <vector>

struct TZrCommandRun {
    std::string program; // argv[0], for the QCoreApplication
    TZrArguments args;
};

struct TZrCommand {
    const char* words;    // "config set"
    const char* synopsis; // the arguments after the words: "SECTION.KEY VALUE"
    const char* summary;  // one line for the command list
    const char* details;  // the rest of the command's --help
    std::vector<TZrOptionSpec> options;
    // Returns the exit code; throws TZrToolError (or any exception, exit 1).
    int (*run)(const TZrCommandRun& run);
};

const std::vector<TZrCommand>& ZrConfigCommands();
const std::vector<TZrCommand>& ZrDbCommands();
const std::vector<TZrCommand>& ZrTaskCommands();
const std::vector<TZrCommand>& ZrWaitCommands();
