// The exit codes of zrparproc, in one place: the commands return them and
// `zrparproc --help` lists them from the same table.
#pragma once

enum TZrToolExit : int {
    kExitOk = 0,
    kExitFailure = 1,       // anything not listed below
    kExitUsage = 2,         // unknown command or option, missing or bad argument
    kExitCannotConnect = 3, // the processing database cannot be reached or logged into, or timed out
    kExitWrongSchema = 4,   // the database's schema version is missing or not the required one
    kExitAborted = 5,       // a wait ended because the abort question was answered yes
    kExitNotFound = 6,      // the named task file, states file, task or computer does not exist
    kExitRefused = 7,       // saving would write over settings that were not loaded
    kExitTimedOut = 8,      // a wait gave up at its --timeout
    kExitNotChanged = 9,    // cancel, hold, release, requeue, priority: some tasks were left as they were
    kExitForbidden = 10,    // the task store refused: the login lacks the right
};

struct TZrToolExitInfo {
    TZrToolExit code;
    const char* meaning;
};

inline constexpr TZrToolExitInfo kZrToolExitCodes[] = {
    {kExitOk, "success (a wait: every task finished)"},
    {kExitFailure, "failure"},
    {kExitUsage, "wrong use: unknown command or option, missing or bad argument"},
    {kExitCannotConnect, "cannot connect to the processing database, or it timed out (--timeout, ZR_DB_TIMEOUT)"},
    {kExitWrongSchema, "wrong or missing database schema version"},
    {kExitAborted, "the wait was aborted"},
    {kExitNotFound, "no such task file or states file, or no such task or computer in the database"},
    {kExitRefused, "refused: saving would overwrite stored settings that were not loaded"},
    {kExitTimedOut, "the wait timed out (--timeout); the tasks were left alone"},
    {kExitNotChanged,
     "cancel, hold, release, requeue, priority: some tasks were not in a state to change; they were left as they were"},
    {kExitForbidden, "refused by the task store: the login lacks the right"},
};
