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
    app.option_defaults()->always_capture_default(false);
    app.add_option("--name", options.name,
                   "This computer's name in the processing database (default: the host name). A second daemon of "
                   "a name that is alive is refused.");
    std::string roles;
    app.add_option("--roles", roles,
                   "Roles to run, comma-separated: server, client (default: server_autostart and client_autostart "
                   "of the configuration).");
    unsigned maxTasks = 0;
    CLI::Option* maxTasksOption = app.add_option("--max-tasks", maxTasks,
                                                 "Most tasks this computer runs at once (default: max_tasks of the "
                                                 "configuration).")
                                      ->check(CLI::Range(1u, 1000000u));
    app.add_option("--exe-dir", options.exeDirs,
                   "Run only executables inside this directory (repeatable; default: any). A task naming another "
                   "fails with that reason. A directory that holds the system's own programs is refused.")
        ->check(CLI::ExistingDirectory);
    app.add_flag("--allow-root", options.allowRoot, "Run even as root (refused otherwise).");
    TZrDbOptions dbOptions;
    dbOptions.AddTo(app);

    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        const int code = app.exit(e);
        return code == 0 ? kDaemonExitOk : kDaemonExitUsage;
    }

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
    if (maxTasksOption->count() > 0)
        options.maxTasks = maxTasks;
    options.dbArguments = dbOptions.Arguments();
    return -1;
}
