#include "ZrBenchStore.h"

#include "ZrBench.h"

#include <ZrParProcConfigData.h>
#include <ZrParProcWorkTask.h>

#include <QCoreApplication>
#include <QStringList>

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

const char kZrBenchWorkerParams[] = "--child worker";

const TZrBenchDbSettings& ZrBenchDbSettings()
{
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
    const char* const keys[] = {"host", "port", "dbname", "user", "password", "connect_timeout", nullptr};
    const char* const values[] = {s.host.c_str(),     s.port.c_str(), s.db.c_str(), s.user.c_str(),
                                  s.password.c_str(), "10",           nullptr};
    TZrPgConnection conn(PQconnectdbParams(keys, values, 0), &PQfinish);
    if (PQstatus(conn.get()) != CONNECTION_OK)
        return TZrPgConnection(nullptr, &PQfinish);
    return conn;
}

TZrBenchPg::TZrBenchPg() : conn_(ZrPgConnect())
{
    if (!conn_)
        throw std::runtime_error("cannot connect to the processing database");
}

TZrPgResult TZrBenchPg::Exec(const std::string& sql, const std::vector<std::string>& params) const
{
    std::vector<const char*> values;
    for (const std::string& p : params)
        values.push_back(p.c_str());
    TZrPgResult result(PQexecParams(conn_.get(), sql.c_str(), static_cast<int>(values.size()), nullptr, values.data(),
                                    nullptr, nullptr, 0),
                       &PQclear);
    const ExecStatusType status = PQresultStatus(result.get());
    if (status != PGRES_TUPLES_OK && status != PGRES_COMMAND_OK)
        throw std::runtime_error(sql + ": " + PQerrorMessage(conn_.get()));
    return result;
}

std::string TZrBenchPg::Value(const std::string& sql, const std::vector<std::string>& params) const
{
    const TZrPgResult result = Exec(sql, params);
    return PQntuples(result.get()) > 0 && PQnfields(result.get()) > 0 ? PQgetvalue(result.get(), 0, 0) : std::string();
}

double TZrBenchPg::Number(const std::string& sql, const std::vector<std::string>& params) const
{
    return std::strtod(Value(sql, params).c_str(), nullptr);
}

void TZrBenchPg::ClearTasks() const
{
    Exec("TRUNCATE zrpp.task_edges, zrpp.tasks");
}

TZrBenchDaemon::TZrBenchDaemon(const std::string& name, const std::string& roles, unsigned maxTasks)
    : home_(ZrBenchWorkDir() + name)
{
    mkdir(home_.c_str(), 0700);
    const TZrBenchDbSettings& s = ZrBenchDbSettings();
    // The password is the configuration's (the build's default): the daemon
    // finds it without a command-line option.
    QStringList args{QStringLiteral("--name"),        QString::fromStdString(name),   QStringLiteral("--roles"),
                     QString::fromStdString(roles),   QStringLiteral("--max-tasks"),  QString::number(maxTasks),
                     QStringLiteral("--db-host"),     QString::fromStdString(s.host), QStringLiteral("--db-port"),
                     QString::fromStdString(s.port),  QStringLiteral("--db-name"),    QString::fromStdString(s.db),
                     QStringLiteral("--db-username"), QString::fromStdString(s.user)};
    if (geteuid() == 0)
        args << QStringLiteral("--allow-root");
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("ZR_HOME"), QString::fromStdString(home_));
    process_.setProcessEnvironment(env);
    process_.setProcessChannelMode(QProcess::MergedChannels);
    process_.setStandardOutputFile(QString::fromStdString(home_ + "/daemon.log"));
    process_.start(QCoreApplication::applicationDirPath() + QStringLiteral("/zrparprocd"), args);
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

std::uint64_t TZrBenchDaemon::RssBytes() const
{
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
    while (!done()) {
        if (std::chrono::steady_clock::now() > until)
            throw std::runtime_error("timed out: " + what);
        std::this_thread::sleep_for(every);
    }
}

void ZrBenchWaitForDaemons(const TZrBenchPg& pg, const std::vector<std::string>& names, const std::string& server)
{
    std::string list = "{";
    for (const std::string& name : names)
        list += (list.size() > 1 ? "," : "") + name;
    list += "}";
    ZrBenchPoll(
        [&] {
            const bool all = pg.Number("SELECT count(*) FROM zrpp.computers WHERE name = ANY ($1::text[]) "
                                       "AND heartbeat > now() - interval '10 seconds'",
                                       {list}) == static_cast<double>(names.size());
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
    if (args.size() < 2 || args[0] != "worker")
        return 2;
    TZrParProcWorkTask task;
    task.Init(args.back());
    return task.GetParams().get() ? 0 : 1;
}

unsigned ZrBenchScale(unsigned full, unsigned quick)
{
    const char* value = std::getenv("ZR_BENCH_QUICK");
    return value && *value && std::string(value) != "0" ? quick : full;
}

std::string ZrBenchCount(unsigned n)
{
    std::string digits = std::to_string(n);
    for (int i = static_cast<int>(digits.size()) - 3; i > 0; i -= 3)
        digits.insert(static_cast<std::size_t>(i), ",");
    return digits;
}
