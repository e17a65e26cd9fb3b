// The processing database of the benchmarks that need one: bare libpq on the
// connection settings of the configuration (ZR_HOME, which scripts/bench
// points at a throwaway server's database), and zrparprocd daemons run as
// child processes, each with a home of its own.
#pragma once

#include <libpq-fe.h>

#include <QProcess>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

// The database account and address of the configuration.
struct TZrBenchDbSettings {
    std::string host;
    std::string port;
    std::string db;
    std::string user;
    std::string password;
};
const TZrBenchDbSettings& ZrBenchDbSettings();

using TZrPgConnection = std::unique_ptr<PGconn, decltype(&PQfinish)>;
using TZrPgResult = std::unique_ptr<PGresult, decltype(&PQclear)>;

// A new libpq connection; null when the server cannot be reached.
TZrPgConnection ZrPgConnect();

// One libpq connection for setting up and checking the store. Every call
// throws std::runtime_error with the server's message when a statement fails.
class TZrBenchPg {
public:
    TZrBenchPg();
    PGconn* Get() const { return conn_.get(); }
    // Runs `sql` with text parameters ($1, $2, ...).
    TZrPgResult Exec(const std::string& sql, const std::vector<std::string>& params = {}) const;
    // The first column of the first row, empty when there is no row.
    std::string Value(const std::string& sql, const std::vector<std::string>& params = {}) const;
    double Number(const std::string& sql, const std::vector<std::string>& params = {}) const;
    // Empties the task tables, so that every run starts from the same store.
    void ClearTasks() const;

private:
    TZrPgConnection conn_;
};

// A zrparprocd of the build (the program beside the benchmark) with a home of
// its own under the program's work directory; its log goes to
// <home>/daemon.log. Stopped with SIGTERM (then killed) when destroyed.
//
// A `supervised` client starts its workers through zrparproc-supervisor, as
// ZR_BENCH_WORKER_USER (default: this program's own account), allowing
// ZrBenchWorkersDir() only. Run as root, every daemon runs as
// ZR_BENCH_DAEMON_USER (which scripts/bench makes) holding the supervisor's
// three capabilities, as the systemd unit starts it: no worker runs as root.
// A daemon given a `login` connects as it (a login of its own kind, as in
// production) instead of as the configuration's account.
struct TZrBenchLogin {
    std::string user;
    std::string password;
};

class TZrBenchDaemon {
public:
    TZrBenchDaemon(const std::string& name, const std::string& roles, unsigned maxTasks, bool supervised = false,
                   const TZrBenchLogin& login = {});
    ~TZrBenchDaemon();
    TZrBenchDaemon(const TZrBenchDaemon&) = delete;
    TZrBenchDaemon& operator=(const TZrBenchDaemon&) = delete;

    const std::string& Home() const { return home_; }
    // The daemon's process ID; 0 when it is not running.
    long long Pid() const;
    // Resident memory now, in bytes; 0 when the process is gone.
    std::uint64_t RssBytes() const;

private:
    std::string home_;
    QProcess process_;
};

// Waits until the daemons named `names` have registered with a fresh
// heartbeat and, when `server` is set, that daemon holds the server lease.
// Throws when that does not happen within a minute.
void ZrBenchWaitForDaemons(const TZrBenchPg& pg, const std::vector<std::string>& names, const std::string& server);

// Polls `done` every `every` until it is true; throws `what` after `limit`.
void ZrBenchPoll(const std::function<bool()>& done, std::chrono::milliseconds every, std::chrono::seconds limit,
                 const std::string& what);

// The directory of workers that supervised clients allow: a copy of this
// program and of true(1), made on the first call, which a supervised task
// names as its Exe (ZrBenchWorkersDir() + "worker" or + "true").
const std::string& ZrBenchWorkersDir();

// The benchmark program itself as a worker: the command line that makes it
// one (exe and exe params of a task), and the child mode that reads the task
// file named by its last argument and exits.
std::string ZrBenchWorkerExe();
extern const char kZrBenchWorkerParams[];
int ZrBenchWorkerChild(const std::vector<std::string>& args);

// A size of the scale cases: `full`, or `quick` when ZR_BENCH_QUICK is set.
unsigned ZrBenchScale(unsigned full, unsigned quick);
// "10,000"
std::string ZrBenchCount(unsigned n);
