// Settings of the parallel-processing system: task server, processing client,
// monitor and the processing database account.
//
// Sources, applied in this order by an application:
//   1. Load(): the connection settings file beside the application when it
//      can be read, otherwise the x-ini file "ZrParProc.x-ini" in the
//      configuration directory plus the password file ".pppwd" in the private
//      directory (owner-only).
//   2. AddOptionToParser() for the application's own options.
//   3. LoadFromCommandLine(): the database options of the command line.
// A Load() or Reset() after LoadFromCommandLine() discards the parse and the
// added options. One thread uses an object at a time.
#pragma once

#include "ZrParProcS_export.h"

#include <ZrPath.h>

#include <cstdint>
#include <memory>
#include <string>

class QCommandLineOption;
class QCommandLineParser;
class QCoreApplication;

class ZRPARPROCS_EXPORT TZrParProcConfigData {
public:
    // Server settings (x-ini section "server").
    bool server_autostart;                 // true
    bool server_write_log;                 // false
    std::uint64_t task_interval;           // 5000
    std::uint64_t task_auto_count;         // 1
    std::uint32_t task_start_wait_timeout; // 5000; keeps the low 32 bits of what is read
    std::uint64_t task_min_start_count;    // 1
    std::uint64_t task_max_start_count;    // 0; 0 and all ones are not stored
    std::uint64_t server_port;             // 10000
    std::string server_bind;               // empty: none given

    // Database account (connection settings file, command line, password file).
    std::string db_name;     // "zeralith"
    std::string db_username; // "zeralithdb"
    std::string db_password; // the build's default password
    bool db_flag;            // true; kept for the applications, never loaded or saved

    // Client settings (x-ini section "client"); the server name and port are
    // also the database host and port.
    bool client_autostart;          // true
    bool client_write_log;          // false
    std::string client_server_name; // "127.0.0.1"
    std::uint64_t client_port;      // 10000
    std::uint64_t max_tasks;        // QThread::idealThreadCount()
    bool leave_task_files;          // false
    bool client_flag;               // true; never loaded or saved

    // Monitor settings (x-ini section "monitor").
    std::string monitor_server_name; // "127.0.0.1"
    std::uint64_t monitor_port;      // 10000
    bool monitor_flag;               // true; never loaded or saved

    // The command-line parser: the help option and "db-host", "db-port",
    // "db-name", "db-username", "db-password". Replaced by every Reset/Load.
    std::shared_ptr<QCommandLineParser> parser;

    // Bare names of the x-ini file ("ZrParProc.x-ini") and of the connection
    // settings file ("ppdb_connection_settings.ini"). Read whenever a file is
    // needed, so an application may point them at other names; the texts
    // must outlive their use.
    static const char* ConfigFile;
    static const char* ConfigIniFn;

    // All defaults and a fresh parser.
    TZrParProcConfigData();
    ~TZrParProcConfigData();

    // Sets every field to its default and makes a fresh parser.
    void Reset();

    // Reset(), then the connection settings file when LoadFromIni(ConfigIniFn)
    // succeeds (nothing else is read then); otherwise the x-ini file and, when
    // that exists, the password file. A failure while reading the x-ini file
    // is logged and leaves all defaults; so is an x-ini file that is not a
    // regular file of this user (or root) or that group or others can write.
    // Exceptions from the connection settings step pass to the caller.
    void Load();

    // Reads the connection settings file `fileName` (bare UTF-8 name) in the
    // application's directory: database name, host, port (into client_port and
    // server_port), user name and password; absent keys give the defaults.
    // False, with no field changed, when the file is missing, is not a
    // regular file or cannot be parsed; also, with an error record in the
    // log, when it belongs to another user than this one or root, or group
    // or others can write it. Needs a QCoreApplication.
    bool LoadFromIni(const std::string& fileName);

    // Writes the x-ini file (replacing it in one step) and then the password
    // file, holding the lock beside the x-ini file (TZrFileLock) throughout.
    // Throws std::runtime_error from the host library when the x-ini file
    // cannot be written or the lock not taken in time; the old file and the
    // password file then stay as they were. Throws std::runtime_error before
    // writing anything when the password file would have to be replaced but
    // cannot be read or is not trusted (see ReadPwd). Any other failure of
    // the password file is only logged.
    void SaveE();

    // The stored password. A missing file is created holding the default
    // password, which is also the answer when the file cannot be read. The
    // first line that gives a non-empty text wins, line feed included.
    // The file is not used (a warning in the log says why and how to mend
    // it; the default password is the answer) unless it is a regular file of
    // this user, not a link, that neither group nor others can read or
    // write, of at most 4096 bytes. Never throws.
    std::string ReadPwd() const;
    // Stores `password` in the password file, replacing it in one step; the
    // file is owner-only (0600) from its first byte. A failure is logged as
    // "Failed to write password". A file there that cannot be read or is not
    // trusted (see ReadPwd; its size aside) is never replaced: that is
    // logged with the reason, then as a failure. Never throws.
    void WritePwd(const std::string& password) const;
    // The password file's path, computed on the first call and kept for the
    // rest of the process. Throws when the host cannot name the directory
    // (and computes again on the next call).
    static TZrPath PwdFilename();

    // Replaces the parser with a new one holding the help option and the five
    // database options.
    void InitParser();
    // Parses app's command line (help: prints it and exits 0; an unknown
    // option or a missing value: prints the error and exits 1). True when the
    // database connection was taken: host, port, name and user name all given
    // and the port a number from 0 to 65535; the password is taken with them
    // (empty when not given). `ok` is false when the set is incomplete or the
    // port invalid, and then no field has changed; a command line without
    // host, port, name and user name gives false with `ok` true (a password
    // alone is ignored).
    bool LoadFromCommandLine(QCoreApplication& app, bool& ok);
    // Prints the help text and ends the process with exit code 0.
    [[noreturn]] void ShowHelp();
    // Adds an application option; false when one of its names is in use.
    // Call after the last Reset/Load and before LoadFromCommandLine.
    bool AddOptionToParser(QCommandLineOption& option);
    // About the command line of the last LoadFromCommandLine: whether it gave
    // `option`, and its value as UTF-8 (empty when not given, even when the
    // option has a default value).
    bool IsOptionSet(QCommandLineOption& option);
    std::string GetParserOptionValue(QCommandLineOption& option);

    // True unless an autostarting server has port 0 or an autostarting
    // client has no server name or port 0.
    bool SeemsOk();

    // ConfigIniFn as text, without a directory.
    static std::string GetIniFileName();
    // Whether ConfigIniFn names a regular file in the application's directory.
    static bool IsIniFileExists();
};
