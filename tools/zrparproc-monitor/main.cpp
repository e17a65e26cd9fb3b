// zrparproc-monitor: the read-only web monitor of the processing system.
// `zrparproc-monitor --help` lists its options; docs/monitor.md describes it.
#include "AccessToken.h"
#include "DbWorker.h"
#include "HttpServer.h"
#include "ListenAddress.h"
#include "MonitorDb.h"
#include "MonitorOptions.h"
#include "MonitorPresence.h"
#include "MonitorServer.h"
#include "StoreMetrics.h"
#include "TlsCredentials.h"
#include "ViewCache.h"

#include <ZrAppArgv.h>
#include <ZrDbAccount.h>
#include <ZrDriverWarningFilter.h>
#include <ZrParProcConfigData.h>
#include <ZrParProcS.h>
#include <ZrTextEscape.h>

#include <QCoreApplication>
#include <QSysInfo>

#include <csignal>
#include <iostream>
#include <memory>

namespace {

volatile std::sig_atomic_t stopSignal = 0;

void OnStopSignal(int signal)
{
    stopSignal = signal;
}

// Fills `config` from the configuration files and the (settled) database
// options of the command line; false (reason on stderr) when they are wrong.
bool LoadConfig(QCoreApplication& app, TZrParProcConfigData& config)
{
    config.Load();
    bool ok = false;
    config.LoadFromCommandLine(app, ok);
    if (!ok) {
        std::cerr << "zrparproc-monitor: the database options need --db-host, --db-port, --db-name and "
                     "--db-username together, and --db-port a number from 0 to 65535\n";
        return false;
    }
    return true;
}

// Registers the monitor and keeps its heartbeat; serves the database jobs of
// the HTTP threads in between, until a stop signal.
int Run(const TZrMonitorOptions& options, const TZrListenAddress& address, const std::string& token,
        const TZrTlsCredentials& tls, TZrParProcConfigData& config)
{
    const std::string name =
        options.name.empty() ? QSysInfo::machineHostName().toStdString() + "-monitor" : options.name;
    TZrMonitorDb db(config);
    TZrMonitorPresence presence(db, name, ZR_MONITOR_VERSION);
    std::string reason;
    try {
        if (presence.Beat(reason) == TZrMonitorPresence::TResult::NameInUse) {
            std::cerr << "zrparproc-monitor: " << reason << "\n";
            return kMonitorExitRefused;
        }
    } catch (const TZrMonitorDbError& e) {
        if (e.Refused()) {
            // A right that is missing does not come back by trying again.
            std::cerr << "zrparproc-monitor: the processing database refuses the login " << db.User()
                      << " for the monitor " << ZrEscapeText(name)
                      << ": it needs a login of the monitor kind, bound to " << ZrEscapeText(name)
                      << " (zrparproc users add; see docs/security.md). The database said: " << ZrEscapeText(e.what())
                      << "\n";
            return kMonitorExitRefused;
        }
        std::cerr << "zrparproc-monitor: the processing database cannot be used (" << ZrEscapeText(e.what())
                  << "); the page says so until it can\n";
    }

    TZrHttpLimits limits;
    limits.headDeadline = std::chrono::milliseconds(options.headDeadlineMs);
    limits.maxConnections = static_cast<std::size_t>(options.maxConnections);
    limits.maxConnectionsPerAddress = static_cast<std::size_t>(options.maxConnectionsPerAddress);
    TZrHttpServer server(limits);
    if (tls.Loaded() && !server.UseTls([&tls](SSL_CTX& ctx) { return tls.SetUp(ctx); })) {
        std::cerr << "zrparproc-monitor: OpenSSL cannot serve with the certificate and key given\n";
        presence.Unregister();
        return kMonitorExitFailure;
    }
    std::string error;
    const int port = server.Listen(address.host, address.port, error);
    if (port <= 0) {
        std::cerr << "zrparproc-monitor: cannot listen on " << ZrHostAndPort(address.host, address.port) << ": "
                  << error << "\n";
        presence.Unregister();
        return kMonitorExitFailure;
    }

    TZrServerSetup setup;
    setup.port = port;
    setup.allowHosts = options.allowHosts;
    setup.tls = tls.Loaded();
    std::string shownHost = address.host;
    if (address.any) {
        // Which of the computer's addresses a viewer uses is unknown; its
        // host name is its own, not another site's.
        shownHost = QSysInfo::machineHostName().toStdString();
        setup.allowHosts.push_back(shownHost);
    }
    TZrAccessGuard guard(token, port);
    TZrDbWorker worker;
    TZrViewCache cache(worker, std::chrono::milliseconds(options.viewMaxAgeMs), options.viewCacheBytes);
    TZrStoreMetrics metrics;
    server.Start(ZrMonitorHandlers(setup, guard, cache, db, metrics));
    // On every way out, the handlers that wait for the database are let go
    // first: the server waits for its handlers.
    struct TStopping {
        TZrDbWorker& worker;
        TZrHttpServer& server;
        ~TStopping()
        {
            worker.Stop();
            server.Stop();
        }
    } stopping{worker, server};

    const std::string url = std::string(setup.tls ? "https://" : "http://") + ZrHostAndPort(shownHost, port) + "/";
    std::cout << "zrparproc-monitor: serving " << url << " as \"" << name << "\"" << std::endl;
    if (guard.Enabled())
        std::cout << "zrparproc-monitor: open " << url << "login?code=" << guard.NewLoginCode()
                  << " once to log in this browser" << std::endl;

    auto nextBeat = std::chrono::steady_clock::now() + presence.Interval();
    while (!stopSignal) {
        const auto now = std::chrono::steady_clock::now();
        if (now >= nextBeat) {
            try {
                if (presence.Beat(reason) == TZrMonitorPresence::TResult::NameInUse)
                    std::cerr << "zrparproc-monitor: not registered: " << ZrEscapeText(reason) << "\n";
            } catch (const TZrMonitorDbError&) {
                // The views report it; the next beat tries again.
            }
            nextBeat = std::chrono::steady_clock::now() + presence.Interval();
        }
        worker.RunUntil(std::min(nextBeat, now + std::chrono::milliseconds(100)));
    }
    worker.Stop();
    server.Stop();
    presence.Unregister();
    std::cout << "zrparproc-monitor: stopped" << std::endl;
    return kMonitorExitOk;
}

} // namespace

int main(int argc, char** argv)
{
    const TZrDriverWarningFilter driverWarnings("zrparproc-monitor");
    TZrMonitorOptions options;
    if (const int code = ZrParseMonitorOptions(argc, argv, options); code >= 0)
        return code;
    TZrListenAddress address;
    std::string error;
    if (!ZrParseListenAddress(options.listen, address, error)) {
        std::cerr << "zrparproc-monitor: " << error << "\n";
        return kMonitorExitUsage;
    }
    std::string token;
    if (!options.tokenFile.empty() && !ZrReadAccessToken(options.tokenFile, token, error)) {
        std::cerr << "zrparproc-monitor: " << error << "\n";
        return kMonitorExitRefused;
    }
    TZrTlsCredentials tls;
    if (!options.tlsCertFile.empty() && !tls.Load(options.tlsCertFile, options.tlsKeyFile, error)) {
        std::cerr << "zrparproc-monitor: " << error << "\n";
        return kMonitorExitRefused;
    }
    if (!address.loopback && (token.empty() || !tls.Loaded())) {
        // Without TLS the token, and everything shown, would cross the
        // network in clear text.
        const char* missing = token.empty() && !tls.Loaded() ? "an access token and TLS"
                              : token.empty()                ? "an access token"
                                                             : "TLS";
        std::cerr << "zrparproc-monitor: refusing to listen on " << ZrHostAndPort(address.host, address.port)
                  << " without " << missing
                  << ": other computers could read the processing system, or the token on its way. Give "
                     "--token-file, --tls-cert and --tls-key, or listen on a loopback address (behind a TLS "
                     "proxy on this computer for other computers)\n";
        return kMonitorExitRefused;
    }

    std::signal(SIGPIPE, SIG_IGN);
    std::signal(SIGINT, OnStopSignal);
    std::signal(SIGTERM, OnStopSignal);
    try {
        Init_ZrParProcS();
    } catch (const std::exception& e) {
        std::cerr << "zrparproc-monitor: cannot start the ZrParProcS module: " << e.what() << "\n";
        return kMonitorExitFailure;
    }
    // The library's own parser reads the database options, as in every
    // application of the system: it gets them settled to the account the
    // programs connect with (a password stays out of the process list: the
    // settled one lives in this process only).
    const std::string program = argc > 0 ? argv[0] : "zrparproc-monitor";
    std::vector<std::string> dbArguments;
    try {
        dbArguments = ZrProgramDbArguments(program, options.dbArguments).arguments;
    } catch (const std::exception& e) {
        std::cerr << "zrparproc-monitor: " << e.what() << "\n";
        const auto* account = dynamic_cast<const TZrDbAccountError*>(&e);
        Deinit_ZrParProcS();
        return account && account->Usage() ? kMonitorExitUsage : kMonitorExitFailure;
    }
    TZrAppArgv appArgv(program, dbArguments);

    int code = kMonitorExitFailure;
    {
        QCoreApplication app(appArgv.Argc(), appArgv.Argv());
        try {
            TZrParProcConfigData config;
            code = LoadConfig(app, config) ? Run(options, address, token, tls, config) : kMonitorExitUsage;
        } catch (const std::exception& e) {
            std::cerr << "zrparproc-monitor: " << e.what() << "\n";
            code = kMonitorExitFailure;
        }
    }
    Deinit_ZrParProcS();
    return code;
}
