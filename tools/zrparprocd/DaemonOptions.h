// The command line of zrparprocd.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

struct TZrDaemonOptions {
    std::string name;           // empty: the host name
    std::optional<bool> server; // --roles, when given
    std::optional<bool> client;
    std::optional<unsigned> maxTasks; // --max-tasks, when given
    std::vector<std::string> exeDirs; // --exe-dir, repeatable
    bool allowRoot = false;
    // Supervised workers (docs/supervisor.md): a run-as mode, and what the
    // supervisor is given.
    bool runAsOwner = false;
    std::string workerUser;
    std::string supervisor; // empty: zrparproc-supervisor beside the daemon
    std::optional<unsigned> minUid;
    std::string workRoot;
    // The daemon's log file (with write_log), and the tasks' output logs.
    std::uint64_t logFileSize = 10ULL << 20;   // --log-file-size, bytes per file
    unsigned logFiles = 2;                     // --log-files, the one written included
    std::uint64_t outputLogsSize = 1ULL << 30; // --output-logs-size, bytes in all
    unsigned outputLogsCheck = 60000;          // --output-logs-check, ms
    bool Supervised() const { return runAsOwner || !workerUser.empty(); }
    // The database options as given ("--db-host=..."), to be settled with the
    // person's own login (ZrDbAccount.h) for the library's own parser.
    std::vector<std::string> dbArguments;
};

// Exit codes of the program.
constexpr int kDaemonExitOk = 0;
constexpr int kDaemonExitFailure = 1; // could not run, or stopped by an error
constexpr int kDaemonExitUsage = 2;   // a wrong command line
constexpr int kDaemonExitRefused =
    3; // root without --allow-root or with the client role, a name in use, a login the database refuses

// Parses the command line into `options`. Returns -1 to go on, or the exit
// code when the program is to end now (help shown: 0; a wrong command line:
// 2, with the reason on stderr).
int ZrParseDaemonOptions(int argc, char** argv, TZrDaemonOptions& options);
