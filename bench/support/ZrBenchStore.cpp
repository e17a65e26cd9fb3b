/*
 * Database side of the benchmarks: the connection settings are loaded once from the configuration,
 * and TZrBenchPg wraps one libpq connection that throws on any failed statement. TZrBenchDaemon
 * starts a zrparprocd with its own home and log; when run as root, it goes through setpriv as a
 * dedicated account. ZrBenchWaitForDaemons polls the database until the daemons have registered,
 * and the workers directory and worker child mode let supervised tasks run this program. Small
 * helpers choose case sizes and format counts.
 */
#include "ZrBenchStore.h"

#include "ZrBench.h"

#include <ZrParProcConfigData.h>
#include <ZrParProcWorkTask.h>

#include <QCoreApplication>
#include <QStringList>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <pwd.h>
#include <stdexcept>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

// ZrBenchMain's child mode turns this into arguments that start with "worker", and
// ZrBenchWorkerChild needs at least one more argument after it, the task file.
const char kZrBenchWorkerParams[] = "--child worker";

const TZrBenchDbSettings& ZrBenchDbSettings()
{
    // A static local initialised by a lambda: the configuration is loaded on the first call only,
    // and every later call returns the same settings.
    static const TZrBenchDbSettings settings = [] {
        TZrParProcConfigData config;
        config.Load();
        return TZrBenchDbSettings{config.client_server_name,
                                  std::to_string(static_cast<int>(static_cast<std::uint32_t>(config.client_port))),
                                  config.db_name, config.db_username, config.db_password};
    }();
    return settings;
}

TZrPgConnection ZrPgConnect()
{
    const TZrBenchDbSettings& s = ZrBenchDbSettings();
    // Parallel null-terminated arrays; with expand_dbname 0, the dbname value is taken as a name,
    // not as a connection string, and connect_timeout is in seconds.
    const char* const keys[] = {"host", "port", "dbname", "user", "password", "connect_timeout", nullptr};
    const char* const values[] = {s.host.c_str(),     s.port.c_str(), s.db.c_str(), s.user.c_str(),
                                  s.password.c_str(), "10",           nullptr};
    // The unique_ptr owns the connection even when it failed, so returning a null one frees the
    // failed PGconn.
    TZrPgConnection conn(PQconnectdbParams(keys, values, 0), &PQfinish);
    if (PQstatus(conn.get()) != CONNECTION_OK)
        return TZrPgConnection(nullptr, &PQfinish);
    return conn;
}

TZrBenchPg::TZrBenchPg() : conn_(ZrPgConnect())
{
    // A TZrBenchPg therefore always holds a connection that was good when it was made.
    if (!conn_)
        throw std::runtime_error("cannot connect to the processing database");
}

TZrPgResult TZrBenchPg::Exec(const std::string& sql, const std::vector<std::string>& params) const
{
    std::vector<const char*> values;
    for (const std::string& p : params)
        values.push_back(p.c_str());
    // With null parameter types the server infers each type, so callers cast where needed (as
    // $1::text[] below); the pointers in `values` are valid only for this call.
    TZrPgResult result(PQexecParams(conn_.get(), sql.c_str(), static_cast<int>(values.size()), nullptr, values.data(),
                                    nullptr, nullptr, 0),
                       &PQclear);
    const ExecStatusType status = PQresultStatus(result.get());
    // Any other status throws, for example an empty query or a server error; the unique_ptr frees
    // the result as the exception leaves.
    if (status != PGRES_TUPLES_OK && status != PGRES_COMMAND_OK)
        throw std::runtime_error(sql + ": " + PQerrorMessage(conn_.get()));
    return result;
}

std::string TZrBenchPg::Value(const std::string& sql, const std::vector<std::string>& params) const
{
    const TZrPgResult result = Exec(sql, params);
    // libpq returns an empty string for SQL NULL, so NULL and "no row" look the same here.
    return PQntuples(result.get()) > 0 && PQnfields(result.get()) > 0 ? PQgetvalue(result.get(), 0, 0) : std::string();
}

double TZrBenchPg::Number(const std::string& sql, const std::vector<std::string>& params) const
{
    // An empty value parses as 0, so a query with no row gives 0.
    return std::strtod(Value(sql, params).c_str(), nullptr);
}

void TZrBenchPg::ClearTasks() const
{
    // A single statement empties all three tables; the computers and lease tables stay as they
    // are.
    Exec("TRUNCATE zrpp.attempts, zrpp.task_edges, zrpp.tasks");
}

namespace {

const char* Setting(const char* name)
{
    const char* value = std::getenv(name);
    // An empty variable counts as unset.
    return value && *value ? value : nullptr;
}

// `path` and everything below it becomes `account`'s.
void GiveTo(const std::string& path, const passwd& account)
{
    namespace fs = std::filesystem;
    // lchown changes symbolic links themselves, not their targets; return values are ignored.
    lchown(path.c_str(), account.pw_uid, account.pw_gid);
    for (const fs::directory_entry& entry : fs::recursive_directory_iterator(path))
        lchown(entry.path().c_str(), account.pw_uid, account.pw_gid);
}

} // namespace

const std::string& ZrBenchWorkersDir()
{
    // The directory is built once. The program copy is overwritten if it is present, so a rerun in
    // the same directory picks up the current build.
    static const std::string dir = [] {
        const std::string path = ZrBenchWorkDir() + "workers/";
        namespace fs = std::filesystem;
        // Others than this program's account reach the work directory.
        chmod(ZrBenchWorkDir().c_str(), 0711);
        fs::create_directory(path);
        chmod(path.c_str(), 0755);
        fs::copy_file(ZrBenchWorkerExe(), path + "worker", fs::copy_options::overwrite_existing);
        fs::copy_file("/usr/bin/true", path + "true", fs::copy_options::overwrite_existing);
        return path;
    }();
    return dir;
}

TZrBenchDaemon::TZrBenchDaemon(const std::string& name, const std::string& roles, unsigned maxTasks, bool supervised,
                               const TZrBenchLogin& login)
    : home_(ZrBenchWorkDir() + name)
{
    // The home is private (0700) unless it is handed to the daemon account below.
    mkdir(home_.c_str(), 0700);
    const TZrBenchDbSettings& s = ZrBenchDbSettings();
    // Without a login of its own the password is the configuration's (the
    // build's default): the daemon finds it without a command-line option.
    QStringList args{QStringLiteral("--name"),        QString::fromStdString(name),
                     QStringLiteral("--roles"),       QString::fromStdString(roles),
                     QStringLiteral("--max-tasks"),   QString::number(maxTasks),
                     QStringLiteral("--db-host"),     QString::fromStdString(s.host),
                     QStringLiteral("--db-port"),     QString::fromStdString(s.port),
                     QStringLiteral("--db-name"),     QString::fromStdString(s.db),
                     QStringLiteral("--db-username"), QString::fromStdString(login.user.empty() ? s.user : login.user)};
    if (!login.user.empty())
        args << QStringLiteral("--db-password") << QString::fromStdString(login.password);
    if (supervised) {
        const std::string workRoot = home_ + "-run";
        mkdir(workRoot.c_str(), 0700);
        // Each worker account makes its own directory in it.
        chmod(workRoot.c_str(), geteuid() == 0 ? 01733 : 0700);
        const char* worker = Setting("ZR_BENCH_WORKER_USER");
        const passwd* self = getpwuid(geteuid());
        // The worker account is ZR_BENCH_WORKER_USER, else this program's own account name, else
        // an empty string.
        args << QStringLiteral("--worker-user")
             << QString::fromLocal8Bit(worker ? worker
                                       : self ? self->pw_name
                                              : "")
             << QStringLiteral("--exe-dir") << QString::fromStdString(ZrBenchWorkersDir())
             << QStringLiteral("--work-root") << QString::fromStdString(workRoot);
    }
    QString program = QCoreApplication::applicationDirPath() + QStringLiteral("/zrparprocd");
    // As root, the home is handed to ZR_BENCH_DAEMON_USER and the command becomes "setpriv
    // --reuid=… --regid=… --clear-groups <capability options> zrparprocd <args>". The inheritable,
    // ambient and bounding sets are cut to setuid, setgid and kill.
    if (geteuid() == 0) {
        const char* user = Setting("ZR_BENCH_DAEMON_USER");
        const passwd* account = user ? getpwnam(user) : nullptr;
        if (!account)
            throw std::runtime_error("as root the daemons run as ZR_BENCH_DAEMON_USER, an account of their own: "
                                     "run the benchmarks through scripts/bench");
        // 0711 lets the daemon account pass through the work directory to reach its home.
        chmod(ZrBenchWorkDir().c_str(), 0711);
        GiveTo(home_, *account);
        const QString caps = QStringLiteral("+setuid,+setgid,+kill");
        args.prepend(program);
        args = QStringList{QStringLiteral("--reuid=") + QString::number(account->pw_uid),
                           QStringLiteral("--regid=") + QString::number(account->pw_gid),
                           QStringLiteral("--clear-groups"),
                           QStringLiteral("--inh-caps=-all,") + caps,
                           QStringLiteral("--ambient-caps=") + caps,
                           QStringLiteral("--bounding-set=-all,") + caps} +
               args;
        program = QStringLiteral("/usr/bin/setpriv");
    }
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // ZR_HOME points each daemon at its own home, where its configuration and state live apart
    // from the other daemons'.
    env.insert(QStringLiteral("ZR_HOME"), QString::fromStdString(home_));
    process_.setProcessEnvironment(env);
    process_.setProcessChannelMode(QProcess::MergedChannels);
    process_.setStandardOutputFile(QString::fromStdString(home_ + "/daemon.log"));
    process_.start(program, args);
    // This waits only for the process to start, not for it to be ready; ZrBenchWaitForDaemons
    // checks readiness.
    if (!process_.waitForStarted(10000))
        throw std::runtime_error("cannot start zrparprocd " + name);
}

TZrBenchDaemon::~TZrBenchDaemon()
{
    if (process_.state() == QProcess::NotRunning)
        return;
    ::kill(static_cast<pid_t>(process_.processId()), SIGTERM);
    if (!process_.waitForFinished(20000)) {
        process_.kill();
        process_.waitForFinished(5000);
    }
}

long long TZrBenchDaemon::Pid() const
{
    return process_.state() == QProcess::NotRunning ? 0 : process_.processId();
}

std::uint64_t TZrBenchDaemon::RssBytes() const
{
    // VmRSS is in kB. A missing file or line gives 0.
    std::ifstream status("/proc/" + std::to_string(process_.processId()) + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.compare(0, 6, "VmRSS:") == 0)
            return std::strtoull(line.c_str() + 6, nullptr, 10) * 1024;
    return 0;
}

void ZrBenchPoll(const std::function<bool()>& done, std::chrono::milliseconds every, std::chrono::seconds limit,
                 const std::string& what)
{
    const auto until = std::chrono::steady_clock::now() + limit;
    // done() is called at least once, and the deadline is checked only after a failed call, so the
    // wait can overrun `limit` by about one `every`.
    while (!done()) {
        if (std::chrono::steady_clock::now() > until)
            throw std::runtime_error("timed out: " + what);
        std::this_thread::sleep_for(every);
    }
}

void ZrBenchWaitForDaemons(const TZrBenchPg& pg, const std::vector<std::string>& names, const std::string& server)
{
    // Builds a Postgres array literal: {"c1","c2"} becomes "{c1,c2}", cast on the server by
    // $1::text[].
    std::string list = "{";
    for (const std::string& name : names)
        list += (list.size() > 1 ? "," : "") + name;
    list += "}";
    ZrBenchPoll(
        [&] {
            // Counts the named computers whose heartbeat is less than 10 s old. A name given twice
            // raises names.size() but not the count, so the wait would time out.
            const bool all = pg.Number("SELECT count(*) FROM zrpp.computers WHERE name = ANY ($1::text[]) "
                                       "AND heartbeat > now() - interval '10 seconds'",
                                       {list}) == static_cast<double>(names.size());
            // With no unexpired lease, Value returns "", which never matches a non-empty `server`.
            return all && (server.empty() || pg.Value("SELECT holder FROM zrpp.leader_lease "
                                                      "WHERE expires_at > now()") == server);
        },
        std::chrono::milliseconds(20), std::chrono::seconds(60), "the daemons did not come up");
}

std::string ZrBenchWorkerExe()
{
    return QCoreApplication::applicationFilePath().toStdString();
}

int ZrBenchWorkerChild(const std::vector<std::string>& args)
{
    // A wrong command line gives exit code 2. Otherwise the code is 0 when the task file yields
    // parameters and 1 when it does not; ZrBenchMain turns an exception into 1.
    if (args.size() < 2 || args[0] != "worker")
        return 2;
    TZrParProcWorkTask task;
    task.Init(args.back());
    return task.GetParams().get() ? 0 : 1;
}

unsigned ZrBenchScale(unsigned full, unsigned quick)
{
    const char* value = std::getenv("ZR_BENCH_QUICK");
    // Unset, empty or "0" means the full size.
    return value && *value && std::string(value) != "0" ? quick : full;
}

std::string ZrBenchCount(unsigned n)
{
    std::string digits = std::to_string(n);
    // Commas are inserted from the right: "1234567" gets one at 4 ("1234,567") and one at 1
    // ("1,234,567"). Because i > 0, "123456" never gets a leading comma.
    for (int i = static_cast<int>(digits.size()) - 3; i > 0; i -= 3)
        digits.insert(static_cast<std::size_t>(i), ",");
    return digits;
}
