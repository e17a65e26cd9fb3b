// zrparprocd: the daemon of one processing computer. `zrparprocd --help`
// lists its options; docs/processing-system.md describes the system.
#include "Daemon.h"
#include "DaemonLog.h"
#include "DaemonOptions.h"
#include "ExeDirCheck.h"
#include "SystemPrograms.h"

#include <ZrAppArgv.h>
#include <ZrConfig.h>
#include <ZrDbAccount.h>
#include <ZrDriverWarningFilter.h>
#include <ZrParProcConfigData.h>
#include <ZrParProcS.h>
#include <ZrParProcTaskFiles.h>
#include <ZrPath.h>

#include <QCoreApplication>
#include <QSysInfo>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <exception>
#include <iostream>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

std::string WithSlash(std::string dir)
{
    if (dir.empty() || dir.back() != '/')
        dir += '/';
    return dir;
}

// Everything the daemon needs from the configuration and the command line;
// returns an exit code when it cannot run.
int Prepare(const TZrDaemonOptions& options, const TZrSystemPrograms& systemPrograms, QCoreApplication& app,
            TZrParProcConfigData& config, TZrDaemonSetup& setup)
{
    config.Load();
    bool ok = false;
    config.LoadFromCommandLine(app, ok);
    if (!ok) {
        std::cerr << "zrparprocd: the database options need --db-host, --db-port, --db-name and --db-username "
                     "together, and --db-port a number from 0 to 65535\n";
        return kDaemonExitUsage;
    }

    setup.server = options.server.value_or(config.server_autostart);
    setup.client = options.client.value_or(config.client_autostart);
    if (!setup.server && !setup.client) {
        std::cerr << "zrparprocd: no role to run: give --roles server,client or set server_autostart or "
                     "client_autostart\n";
        return kDaemonExitUsage;
    }
    // --allow-root lets root order starts; no worker ever runs as root.
    if (setup.client && geteuid() == 0) {
        std::cerr << "zrparprocd: refusing the client role as root: workers never run as root. Run zrparprocd as "
                     "an account of its own, with --worker-user or --run-as-owner to run the workers as other "
                     "accounts (docs/supervisor.md)\n";
        return kDaemonExitRefused;
    }
    setup.name = options.name.empty() ? QSysInfo::machineHostName().toStdString() : options.name;
    if (setup.name.empty()) {
        std::cerr << "zrparprocd: the host name is empty: give --name\n";
        return kDaemonExitUsage;
    }
    setup.taskInterval = config.task_interval;
    setup.suiteVersion = ZR_DAEMON_VERSION;

    // Every line bounded, to stderr always and with write_log to a rotated
    // file as well.
    TZrDaemonLogFile logFile;
    if ((setup.server && config.server_write_log) || (setup.client && config.client_write_log))
        logFile.path = ZrGetConfigString(ZrCfgDataDir, true) + "zrparprocd.log";
    logFile.maxBytes = options.logFileSize;
    logFile.files = options.logFiles;
    if (std::string reason; !ZrDaemonLogStart(logFile, reason)) {
        std::cerr << "zrparprocd: " << reason << "\n";
        return kDaemonExitFailure;
    }

    setup.serverConfig.startWaitTimeout = config.task_start_wait_timeout;
    setup.serverConfig.maxStartCount = config.task_max_start_count;

    TZrClientConfig& client = setup.clientConfig;
    const std::uint64_t maxTasks = options.maxTasks ? *options.maxTasks : config.max_tasks;
    client.maxTasks = static_cast<unsigned>(std::clamp<std::uint64_t>(maxTasks, 1, 1000000));
    client.leaveTaskFiles = config.leave_task_files;
    client.exeDirs = options.exeDirs;
    client.systemPrograms = systemPrograms;
    if (setup.client) {
        client.tasksDir = WithSlash(TZrPath(ZrGetTasksParamsPath()).toSysStr());
        client.logDir = ZrGetConfigString(ZrCfgDataDir, true) + "ParProcLogs/";
        mkdir(client.logDir.c_str(), 0750);
        client.logDirMax = options.outputLogsSize;
        client.logDirCheck = std::chrono::milliseconds(options.outputLogsCheck);
        std::string home = ZrConfigRoot();
        if (home.size() > 1 && home.back() == '/')
            home.pop_back();
        client.home = home;
    }
    if (options.Supervised()) {
        // Its own allow-list, checked on its side for every start.
        std::string program = options.supervisor;
        if (program.empty()) {
            char self[4096];
            const ssize_t size = readlink("/proc/self/exe", self, sizeof self - 1);
            const std::string path(self, size > 0 ? static_cast<std::size_t>(size) : 0);
            program = path.substr(0, path.rfind('/') + 1) + "zrparproc-supervisor";
        }
        client.supervisor = {program, "--work-root", options.workRoot};
        client.workRoot = options.workRoot;
        for (const std::string& dir : options.exeDirs)
            client.supervisor.insert(client.supervisor.end(), {"--exe-dir", dir});
        if (options.minUid)
            client.supervisor.insert(client.supervisor.end(), {"--min-uid", std::to_string(*options.minUid)});
        client.runAsOwner = options.runAsOwner;
        client.workerUser = options.workerUser;
    }
    return -1;
}

} // namespace

int main(int argc, char** argv)
{
    // Under a file size limit a write past it fails with EFBIG, a fault of
    // this computer that the start reports, instead of killing the daemon.
    std::signal(SIGXFSZ, SIG_IGN);
    // One driver warning per outage, not one per attempt to reconnect.
    const TZrDriverWarningFilter driverWarnings("zrparprocd");
    TZrDaemonOptions options;
    if (const int code = ZrParseDaemonOptions(argc, argv, options); code >= 0)
        return code;
    // The allow-list must not let a task run the system's own programs; a
    // directory that holds one is a wrong command line (ExeDirCheck.h).
    const TZrSystemPrograms systemPrograms = TZrSystemPrograms::Find("/proc/self/exe", ZR_INSTALL_BINDIR);
    for (const std::string& dir : options.exeDirs) {
        std::string reason;
        if (!ZrCheckExeDir(dir, systemPrograms, reason)) {
            std::cerr << "zrparprocd: " << reason << "\n";
            return kDaemonExitUsage;
        }
    }
    if (geteuid() == 0 && !options.allowRoot) {
        std::cerr << "zrparprocd: refusing to run as root. Run it as a user of its own, or give --allow-root "
                     "for the server role alone\n";
        return kDaemonExitRefused;
    }
    try {
        Init_ZrParProcS();
    } catch (const std::exception& e) {
        std::cerr << "zrparprocd: cannot start the ZrParProcS module: " << e.what() << "\n";
        return kDaemonExitFailure;
    }

    // The library's own parser reads the database options, as in every
    // application of the system: it gets them settled to the account the
    // programs connect with (a password stays out of the process list: the
    // settled one lives in this process only).
    const std::string program = argc > 0 ? argv[0] : "zrparprocd";
    std::vector<std::string> dbArguments;
    try {
        dbArguments = ZrProgramDbArguments(program, options.dbArguments).arguments;
    } catch (const std::exception& e) {
        std::cerr << "zrparprocd: " << e.what() << "\n";
        const auto* account = dynamic_cast<const TZrDbAccountError*>(&e);
        Deinit_ZrParProcS();
        return account && account->Usage() ? kDaemonExitUsage : kDaemonExitFailure;
    }
    TZrAppArgv appArgv(program, dbArguments);

    int code = kDaemonExitFailure;
    {
        QCoreApplication app(appArgv.Argc(), appArgv.Argv());
        try {
            TZrParProcConfigData config;
            TZrDaemonSetup setup;
            code = Prepare(options, systemPrograms, app, config, setup);
            if (code < 0) {
                TZrDaemon daemon(setup, config);
                code = daemon.Run();
            }
        } catch (const std::exception& e) {
            std::cerr << "zrparprocd: " << e.what() << "\n";
            code = kDaemonExitFailure;
        }
    }
    Deinit_ZrParProcS();
    return code;
}
