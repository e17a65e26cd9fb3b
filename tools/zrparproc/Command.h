// What a command of zrparproc is: its words, its help, its options and the
// function that runs it. Each command group lists its own commands.
#pragma once

#include "Arguments.h"

#include <cstdint>
#include <string>
#include <vector>

struct TZrCommandRun {
    std::string program; // argv[0], for the QCoreApplication
    TZrArguments args;
    // The database options given ("--db-host=VALUE", ...), for a command
    // that takes them: TZrToolApp settles the account from them.
    std::vector<std::string> dbOptions;
};

struct TZrCommand {
    const char* words;    // "config set"
    const char* synopsis; // the arguments after the words: "SECTION.KEY VALUE"
    const char* summary;  // one line for the command list
    const char* details;  // the rest of the command's --help
    std::vector<TZrOptionSpec> options;
    // Returns the exit code; throws TZrToolError (or any exception, exit 1).
    int (*run)(const TZrCommandRun& run);
    // A database command's --timeout, default and most, when not the common
    // ones (0): a command that may rightly run long takes more.
    std::uint64_t defaultTimeoutMs = 0;
    std::uint64_t maxTimeoutMs = 0;
};

const std::vector<TZrCommand>& ZrConfigCommands();
const std::vector<TZrCommand>& ZrDbCommands();
const std::vector<TZrCommand>& ZrTaskCommands();
const std::vector<TZrCommand>& ZrWaitCommands();

// The commands on the task store in the processing database, group by group
// (db init and upgrade; post; status, log, cancel, rm; hold, release,
// requeue, priority; computers, system; audit; users).
// Each of them needs the database and runs under its --timeout.
std::vector<const std::vector<TZrCommand>*> ZrStoreCommandGroups();
