/*
 * Parses zrparprocd's command line into TZrDaemonOptions with CLI11, then checks the combinations
 * that CLI11's own rules do not express. Fields whose option is absent keep whatever value
 * `options` already held, so defaults placed there beforehand stand. The result is -1 to go on, or
 * an exit code: kDaemonExitOk after a help request, kDaemonExitUsage for a line that is refused.
 */
#include "DaemonOptions.h"

#include <ZrDbOptions.h>

#include <CLI/CLI.hpp>

#include <iostream>
#include <sstream>

int ZrParseDaemonOptions(int argc, char** argv, TZrDaemonOptions& options)
{
    CLI::App app{"zrparprocd: the daemon of one processing computer. It runs the server role (orders the starts "
                 "of ready tasks onto the computers) and the client role (runs the tasks ordered onto this "
                 "computer), coordinated through the processing database.",
                 "zrparprocd"};
    // Keeps CLI11 from showing the bound variables' current values as defaults in the help; each
    // description names its default in words instead.
    app.option_defaults()->always_capture_default(false);
    app.add_option("--name", options.name,
                   "This computer's name in the processing database (default: the host name). A second daemon of "
                   "a name that is alive is refused.");
    std::string roles;
    app.add_option("--roles", roles,
                   "Roles to run, comma-separated: server, client (default: server_autostart and client_autostart "
                   "of the configuration).");
    // maxTasks and minUid are parsed into locals and copied only when the option was given (see
    // the end), so an absent option leaves the field in `options` untouched.
    unsigned maxTasks = 0;
    CLI::Option* maxTasksOption = app.add_option("--max-tasks", maxTasks,
                                                 "Most tasks this computer runs at once (default: max_tasks of the "
                                                 "configuration).")
                                      ->check(CLI::Range(1u, 1000000u));
    app.add_option("--exe-dir", options.exeDirs,
                   "Run only executables inside this directory (repeatable; default: any). A task naming another "
                   "fails with that reason. A directory that holds the system's own programs is refused.")
        ->check(CLI::ExistingDirectory);
    app.add_flag("--allow-root", options.allowRoot,
                 "Run even as root (refused otherwise), with the server role alone: workers never run as root.");
    CLI::Option* owner = app.add_flag("--run-as-owner", options.runAsOwner,
                                      "Run each task as the Unix account named like the login that posted it, "
                                      "through the worker supervisor (needs --exe-dir and --work-root).");
    CLI::Option* user = app.add_option("--worker-user", options.workerUser,
                                       "Run every task as this Unix account, through the worker supervisor (needs "
                                       "--exe-dir and --work-root).");
    // CLI11 rejects a line naming both --run-as-owner and --worker-user as a parse error, handled
    // with the others below.
    owner->excludes(user);
    CLI::Option* supervisor =
        app.add_option("--supervisor", options.supervisor,
                       "The worker supervisor program (default: zrparproc-supervisor beside zrparprocd).")
            ->check(CLI::ExistingFile);
    unsigned minUid = 0;
    CLI::Option* minUidOption =
        app.add_option("--min-uid", minUid, "The lowest uid a worker may run as (the supervisor's default: 1000).");
    CLI::Option* workRoot =
        app.add_option("--work-root", options.workRoot, "The supervisor's root of per-account task directories.")
            ->check(CLI::ExistingDirectory);
    app.add_option("--log-file-size", options.logFileSize,
                   "With write_log: the size at which zrparprocd.log moves to zrparprocd.log.1 and a new one begins "
                   "(default 10MiB; units kB, MB, GB count in 1024s).")
        ->transform(CLI::AsSizeValue(false))
        ->check(CLI::Range(std::uint64_t{4096}, std::uint64_t{1} << 50));
    app.add_option("--log-files", options.logFiles,
                   "With write_log: how many log files are kept, the one written included (default 2).")
        ->check(CLI::Range(1u, 100u));
    app.add_option("--output-logs-size", options.outputLogsSize,
                   "The most the tasks' output logs (data/ParProcLogs) take in all; beyond it the logs of the tasks "
                   "that ended first are removed (default 1GiB).")
        ->transform(CLI::AsSizeValue(false))
        ->check(CLI::Range(std::uint64_t{1} << 20, std::uint64_t{1} << 60));
    app.add_option("--output-logs-check", options.outputLogsCheck,
                   "Milliseconds between the checks that remove the output logs of tasks no longer in the store "
                   "(removed, or past retention) (default 60000).")
        ->check(CLI::Range(100u, 86400000u));
    TZrDbOptions dbOptions;
    dbOptions.AddTo(app);

    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        // app.exit prints the help or the error message and returns 0 for a help request, which
        // ends the run with kDaemonExitOk instead of starting the daemon.
        const int code = app.exit(e);
        return code == 0 ? kDaemonExitOk : kDaemonExitUsage;
    }

    // A given --roles replaces both role flags, so "client" alone turns the server role off. Items
    // are compared exactly, with no trimming, so " client" counts as an unknown role.
    if (!roles.empty()) {
        options.server = false;
        options.client = false;
        std::stringstream list(roles);
        for (std::string role; std::getline(list, role, ',');) {
            if (role == "server") {
                options.server = true;
            } else if (role == "client") {
                options.client = true;
            } else {
                std::cerr << "zrparprocd: --roles: unknown role \"" << role << "\" (server, client)\n";
                return kDaemonExitUsage;
            }
        }
    }
    // Supervised workers need both a directory of allowed executables and a root for their task
    // directories.
    if (options.Supervised() && (options.exeDirs.empty() || options.workRoot.empty())) {
        std::cerr << "zrparprocd: --run-as-owner and --worker-user need --exe-dir and --work-root\n";
        return kDaemonExitUsage;
    }
    // count() is how often each option appeared on the line; the supervisor's own settings are
    // refused when no supervisor is used.
    if (!options.Supervised() && (supervisor->count() + minUidOption->count() + workRoot->count()) > 0) {
        std::cerr << "zrparprocd: --supervisor, --min-uid and --work-root need --run-as-owner or --worker-user\n";
        return kDaemonExitUsage;
    }
    if (minUidOption->count() > 0)
        options.minUid = minUid;
    if (maxTasksOption->count() > 0)
        options.maxTasks = maxTasks;
    options.dbArguments = dbOptions.Arguments();
    // -1 means parsing succeeded and the caller goes on to start the daemon; any other value is an
    // exit code.
    return -1;
}
