/*
 * Builds the command line of zrparproc-monitor with CLI11. Each option writes straight into the
 * caller's TZrMonitorOptions, so the values already in it stand as the defaults. The database
 * options are added by TZrDbOptions and handed on as their raw arguments. The caller acts on the
 * result: -1 means the options were filled and the program goes on, and any other value is the
 * exit code to end with.
 */
#include "MonitorOptions.h"

#include <ZrDbOptions.h>

#include <CLI/CLI.hpp>

int ZrParseMonitorOptions(int argc, char** argv, TZrMonitorOptions& options)
{
    CLI::App app{"zrparproc-monitor: a read-only web page and JSON API of the processing system: its computers, "
                 "its tasks and their groups, refreshed live from the processing database.",
                 "zrparproc-monitor"};
    // Defaults are not taken from the bound fields, so help shows only the defaults written into
    // each option's text; these texts must be kept in step with TZrMonitorOptions by hand.
    app.option_defaults()->always_capture_default(false);
    app.add_option("--listen", options.listen,
                   "Address and port to serve on, ADDR:PORT or [IPv6]:PORT (default: 127.0.0.1:" +
                       std::to_string(kZrMonitorDefaultPort) +
                       "; port 0: any free one). Off loopback --token-file, --tls-cert and --tls-key are required.");
    app.add_option("--token-file", options.tokenFile,
                   "File holding the access token (only its owner may read it, as the password file). Every "
                   "request must then carry it; required off loopback.");
    CLI::Option* cert = app.add_option("--tls-cert", options.tlsCertFile,
                                       "PEM file of the certificate (its chain may follow) to serve HTTPS with; "
                                       "required off loopback.");
    CLI::Option* key = app.add_option("--tls-key", options.tlsKeyFile,
                                      "PEM file of the certificate's unencrypted private key (only its owner may "
                                      "read it, as the password file).");
    // The two TLS files come only as a pair: giving either without the other makes parse throw,
    // which ends as a usage error.
    cert->needs(key);
    key->needs(cert);
    app.add_option("--allow-host", options.allowHosts,
                   "A host name that browsers may use to reach the monitor (repeatable). Addresses, localhost and, "
                   "on the any address, this computer's host name are always accepted.");
    app.add_option("--name", options.name,
                   "The monitor's name among the computers of the processing database (default: the host name "
                   "followed by \"-monitor\").");
    // The top of the range is the same 5000 as the default, so this option can only shorten the
    // deadline, never lengthen it.
    app.add_option("--head-deadline-ms", options.headDeadlineMs,
                   "Milliseconds within which a connection's TLS handshake and a request's line and headers must "
                   "have come, else it is closed (default and most: 5000).")
        ->check(CLI::Range(100, 5000));
    app.add_option("--max-connections", options.maxConnections,
                   "The most connections held at once (default: 256); more are closed at once.")
        ->check(CLI::Range(1, 65536));
    app.add_option("--max-connections-per-address", options.maxConnectionsPerAddress,
                   "The most connections held at once from one address (default: 32). Behind a proxy on this "
                   "computer every viewer comes from its address: raise it to --max-connections.")
        ->check(CLI::Range(1, 65536));
    // Both bounds are std::size_t, from 16 KiB up to 1 << 40 bytes (1 TiB), so they compare with
    // the size_t field without narrowing.
    app.add_option("--view-cache-bytes", options.viewCacheBytes,
                   "Bytes of answers kept for the viewers to share (default: 33554432); past them the least "
                   "recently used view is forgotten.")
        ->check(CLI::Range(std::size_t(16 * 1024), std::size_t(1) << 40));
    app.add_option("--view-max-age-ms", options.viewMaxAgeMs,
                   "Milliseconds one answer of a view is shared before it is computed anew (default: 1000).")
        ->check(CLI::Range(100, 3600000));
    // The database options are registered on the same app, so one parse covers them; their values
    // are read only after that parse succeeds.
    TZrDbOptions dbOptions;
    dbOptions.AddTo(app);
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        // app.exit prints the help or the error and returns 0 for --help. Every non-zero code is
        // folded into kMonitorExitUsage, so any wrong command line ends with 2.
        const int code = app.exit(e);
        return code == 0 ? kMonitorExitOk : kMonitorExitUsage;
    }
    // Reached only after a successful parse; -1 is the go-on value because 0 and the positive
    // values are exit codes.
    options.dbArguments = dbOptions.Arguments();
    return -1;
}
