// The command line of zrparproc-monitor.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

// The port the monitor listens on unless --listen says otherwise.
constexpr int kZrMonitorDefaultPort = 10080;

struct TZrMonitorOptions {
    std::string listen = "127.0.0.1:" + std::to_string(kZrMonitorDefaultPort);
    std::string tokenFile;               // empty: none
    std::string tlsCertFile;             // empty: plain HTTP
    std::string tlsKeyFile;              // given with tlsCertFile
    std::vector<std::string> allowHosts; // names accepted in the Host header
    std::string name;                    // empty: "<host name>-monitor"
    // Against clients that hold connections or ask for many views.
    int headDeadlineMs = 5000; // the TLS handshake and a request's head, at most 5000
    int maxConnections = 256;
    int maxConnectionsPerAddress = 32;
    std::size_t viewCacheBytes = 32 * 1024 * 1024;
    int viewMaxAgeMs = 1000; // how long one answer is shared
    // The database options as given ("--db-host=..."), to be settled with the
    // person's own login (ZrDbAccount.h) for the library's own parser.
    std::vector<std::string> dbArguments;
};

// Exit codes of the program.
constexpr int kMonitorExitOk = 0;
constexpr int kMonitorExitFailure = 1; // could not run
constexpr int kMonitorExitUsage = 2;   // a wrong command line
constexpr int kMonitorExitRefused = 3; // off loopback without a token or TLS, a bad token or TLS file, a name in
                                       // use, a login the database refuses

// Parses the command line into `options`. Returns -1 to go on, or the exit
// code when the program is to end now (help shown: 0; a wrong command line:
// 2, with the reason on stderr).
int ZrParseMonitorOptions(int argc, char** argv, TZrMonitorOptions& options);
