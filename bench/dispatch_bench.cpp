// The system's own cost per task, in the mode production runs it: a server
// and 4 clients (max_tasks 4), each daemon connecting as a login of its own
// kind, workers (a copy of true(1)) started through zrparproc-supervisor as
// another account, tasks posted by a submitter login.
//   - end to end: 10,000 tasks posted in one batch, tasks per second from the
//     post to the last end, beside xargs -P 16 running the same program; over
//     the same run the database's commits and rows fetched per task
//     (pg_stat_database) and the processor time per task of the daemons, the
//     supervisors and every PostgreSQL process (/proc);
//   - the same 10,000 tasks as parent/child pairs: the commits each child
//     costs beyond a task without dependencies;
//   - post to start: 200 single posts on an idle system, each waiting for its
//     task to end, created_at to started_at;
//   - idle load: commits per second of the daemons with nothing to do;
//   - QueryParProcState on 10,000 IDs as the submitter (through task_list),
//     beside the same login's bare select on that view.
// With pg_stat_statements in the database (scripts/bench loads it for this
// program) the end-to-end run also leaves its statement profile in
// $ZR_BENCH_RESULTS/dispatch-profile.txt.
#include "ZrBench.h"
#include "ZrBenchProc.h"
#include "ZrBenchStore.h"

#include <ZrParProcDbTaskControl.h>
#include <ZrParProcDbTaskSetup.h>

#include <QByteArray>
#include <QProcess>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

const unsigned kTasks = ZrBenchScale(10000, 1000);
const unsigned kSinglePosts = ZrBenchScale(200, 50);
const unsigned kIdleSeconds = ZrBenchScale(20, 5);
constexpr unsigned kQueried = 10000;
constexpr unsigned kClients = 4;
constexpr unsigned kMaxTasks = 4;
constexpr char kPassword[] = "dispatch-bench-pw";
constexpr char kServerName[] = "dispatch-server";
constexpr auto kPollEvery = std::chrono::milliseconds(200);

// The logins of the actors, made by the store's owner as `zrparproc users
// add` makes them; the cluster's roles, dropped when the program ends.
struct TActors {
    std::string server;
    std::vector<std::string> clients; // login of client i + 1
    std::string submitter;
};

std::string ClientName(unsigned i)
{
    return "dispatch-client-" + std::to_string(i + 1);
}

void MakeLogin(const TZrBenchPg& pg, const std::string& login, const char* kind, const std::string& computer,
               unsigned cap)
{
    const std::string create = pg.Value("SELECT format('CREATE ROLE %I LOGIN', $1::text) "
                                        "WHERE NOT EXISTS (SELECT 1 FROM pg_roles WHERE rolname = $1)",
                                        {login});
    if (!create.empty())
        pg.Exec(create);
    pg.Exec(pg.Value("SELECT format('ALTER ROLE %I PASSWORD %L', $1::text, $2::text)", {login, kPassword}));
    pg.Exec(pg.Value("SELECT format('GRANT %I TO %I', role_name, $1::text) FROM zrpp.login_kinds WHERE kind = $2",
                     {login, kind}));
    pg.Exec("DELETE FROM zrpp.computer_logins WHERE login = $1", {login});
    if (!computer.empty())
        pg.Exec("INSERT INTO zrpp.computer_logins (login, computer, max_tasks_cap) VALUES ($1, $2, $3)",
                {login, computer, std::to_string(cap)});
}

bool g_loginsMade = false;

// Made on the first call.
const TActors& Actors()
{
    static const TActors actors = [] {
        TActors a{"zrbench_dispatch_server", {}, "zrbench_dispatch_submitter"};
        const TZrBenchPg pg;
        MakeLogin(pg, a.server, "server", kServerName, 0);
        for (unsigned i = 0; i < kClients; ++i) {
            a.clients.push_back("zrbench_dispatch_client_" + std::to_string(i + 1));
            MakeLogin(pg, a.clients.back(), "computer", ClientName(i), kMaxTasks);
        }
        MakeLogin(pg, a.submitter, "submitter", std::string(), 0);
        g_loginsMade = true;
        return a;
    }();
    return actors;
}

// The library posts and queries as the login of its program's --db-*
// options: the submitter's part runs in a child process of this program
// (ZrRunChild) given the submitter's.
std::vector<std::string> AsSubmitter(std::vector<std::string> args)
{
    const TZrBenchDbSettings& s = ZrBenchDbSettings();
    for (const std::string& arg :
         {std::string("--db-host"), s.host, std::string("--db-port"), s.port, std::string("--db-name"), s.db,
          std::string("--db-username"), Actors().submitter, std::string("--db-password"), std::string(kPassword)})
        args.push_back(arg);
    return args;
}

void DropLogins()
{
    if (!g_loginsMade)
        return;
    try {
        const TZrBenchPg pg;
        pg.ClearTasks();
        const TActors& a = Actors();
        std::vector<std::string> logins = a.clients;
        logins.push_back(a.server);
        logins.push_back(a.submitter);
        for (const std::string& login : logins) {
            pg.Exec("DELETE FROM zrpp.computer_logins WHERE login = $1", {login});
            pg.Exec(pg.Value("SELECT format('DROP ROLE IF EXISTS %I', $1::text)", {login}));
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "bench_dispatch: cannot drop the logins: %s\n", e.what());
    }
}

// A libpq connection as `login`.
TZrPgConnection ConnectAs(const std::string& login)
{
    const TZrBenchDbSettings& s = ZrBenchDbSettings();
    const char* const keys[] = {"host", "port", "dbname", "user", "password", nullptr};
    const char* const values[] = {s.host.c_str(), s.port.c_str(), s.db.c_str(), login.c_str(), kPassword, nullptr};
    TZrPgConnection conn(PQconnectdbParams(keys, values, 0), &PQfinish);
    if (PQstatus(conn.get()) != CONNECTION_OK)
        throw std::runtime_error("cannot connect as " + login + ": " + PQerrorMessage(conn.get()));
    return conn;
}

TZrPgResult Run(PGconn* conn, const std::string& sql, const std::vector<std::string>& params = {})
{
    std::vector<const char*> values;
    for (const std::string& p : params)
        values.push_back(p.c_str());
    TZrPgResult result(
        PQexecParams(conn, sql.c_str(), static_cast<int>(values.size()), nullptr, values.data(), nullptr, nullptr, 0),
        &PQclear);
    const ExecStatusType status = PQresultStatus(result.get());
    if (status != PGRES_TUPLES_OK && status != PGRES_COMMAND_OK)
        throw std::runtime_error(sql + ": " + PQerrorMessage(conn));
    return result;
}

// Processor seconds by kind of process.
struct TCpu {
    double server = 0;
    double clients = 0;
    double supervisors = 0;
    double postgres = 0;

    double Total() const { return server + clients + supervisors + postgres; }
    TCpu operator-(const TCpu& o) const
    {
        return {server - o.server, clients - o.clients, supervisors - o.supervisors, postgres - o.postgres};
    }
};

double OwnTime(long long pid)
{
    TZrProcTimes times;
    return pid > 0 && ZrProcTimes(pid, times) ? times.own : 0.0;
}

// PostgreSQL's processes: the postmaster with the backends that ended
// (its children's times) and every process alive now.
double PostgresTime(long long postmaster)
{
    TZrProcTimes times;
    if (!ZrProcTimes(postmaster, times))
        throw std::runtime_error("cannot read the times of the database server's process");
    double total = times.own + times.children;
    for (const long long child : ZrProcChildren(postmaster))
        if (ZrProcTimes(child, times))
            total += times.own + times.children;
    return total;
}

// The server and the clients, each with its own login; the clients run
// their workers through the supervisor.
class TDispatchSystem {
public:
    explicit TDispatchSystem(const TZrBenchPg& pg)
    {
        const TActors& actors = Actors();
        server_ =
            std::make_unique<TZrBenchDaemon>(kServerName, "server", 1, false, TZrBenchLogin{actors.server, kPassword});
        std::vector<std::string> names;
        for (unsigned i = 0; i < kClients; ++i) {
            names.push_back(ClientName(i));
            clients_.push_back(std::make_unique<TZrBenchDaemon>(names.back(), "client", kMaxTasks, true,
                                                                TZrBenchLogin{actors.clients[i], kPassword}));
        }
        ZrBenchWaitForDaemons(pg, names, kServerName);
    }

    // The daemons' own times (their child, the supervisor, runs on) and the
    // supervisors' own (their children are the workers and the removal of
    // each task's directory).
    TCpu Cpu(long long postmaster) const
    {
        TCpu cpu;
        cpu.server = OwnTime(server_->Pid());
        for (const auto& client : clients_) {
            cpu.clients += OwnTime(client->Pid());
            for (const long long supervisor : ZrProcChildren(client->Pid()))
                cpu.supervisors += OwnTime(supervisor);
        }
        cpu.postgres = PostgresTime(postmaster);
        return cpu;
    }

    void Stop()
    {
        clients_.clear();
        server_.reset();
    }

private:
    std::unique_ptr<TZrBenchDaemon> server_;
    std::vector<std::unique_ptr<TZrBenchDaemon>> clients_;
};

long long Postmaster(const TZrBenchPg& pg)
{
    return ZrProcParent(std::stoll(pg.Value("SELECT pg_backend_pid()")));
}

// The database's counters, read on a connection of its own (a backend
// reports its counts when it ends or goes idle, at most once a second).
struct TDbCounts {
    double commits = 0;
    double fetched = 0;
};

TDbCounts DbCounts()
{
    const TZrBenchPg pg;
    const TZrPgResult r =
        pg.Exec("SELECT xact_commit, tup_fetched FROM pg_stat_database WHERE datname = current_database()");
    return {std::strtod(PQgetvalue(r.get(), 0, 0), nullptr), std::strtod(PQgetvalue(r.get(), 0, 1), nullptr)};
}

// Long enough for idle backends to report their counts.
void LetCountsSettle()
{
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
}

// A backend that reported its counts less than a second ago reports newer
// ones only after 10 s of idleness (PostgreSQL 15's PGSTAT_IDLE_INTERVAL):
// the daemons' start-up commits would land in the idle window otherwise.
void LetStartUpCountsSettle()
{
    std::this_thread::sleep_for(std::chrono::milliseconds(11000));
}

// Index and sequential rows read per table: where the rows fetched come from.
std::map<std::string, std::pair<double, double>> TableReads(const TZrBenchPg& pg)
{
    const TZrPgResult r = pg.Exec("SELECT relname, coalesce(idx_tup_fetch, 0), coalesce(seq_tup_read, 0) "
                                  "FROM pg_stat_all_tables WHERE schemaname IN ('zrpp', 'pg_catalog')");
    std::map<std::string, std::pair<double, double>> reads;
    for (int i = 0; i < PQntuples(r.get()); ++i)
        reads[PQgetvalue(r.get(), i, 0)] = {std::strtod(PQgetvalue(r.get(), i, 1), nullptr),
                                            std::strtod(PQgetvalue(r.get(), i, 2), nullptr)};
    return reads;
}

bool HasStatements(const TZrBenchPg& pg)
{
    return !pg.Value("SELECT 1 FROM pg_extension WHERE extname = 'pg_stat_statements'").empty();
}

std::string Actor(const std::string& login)
{
    const TActors& a = Actors();
    if (login == a.server)
        return "server";
    if (login == a.submitter)
        return "submitter";
    if (std::find(a.clients.begin(), a.clients.end(), login) != a.clients.end())
        return "client";
    return "bench (" + login + ")";
}

// The statements of the run by actor: calls per task, rows per call, time
// per task (the clients' summed), most called first.
void WriteProfile(const TZrBenchPg& pg, unsigned tasks, const TCpu& cpu,
                  const std::map<std::string, std::pair<double, double>>& readsBefore)
{
    const TZrPgResult r =
        pg.Exec("SELECT r.rolname, s.calls, s.rows, s.total_exec_time, regexp_replace(regexp_replace(s.query, '\\s+', "
                "' ', 'g'), '^PREPARE qpsqlpstmt_\\w+ AS ', '') "
                "FROM pg_stat_statements s JOIN pg_roles r ON r.oid = s.userid "
                "WHERE s.dbid = (SELECT oid FROM pg_database WHERE datname = current_database())");
    struct TLine {
        double calls = 0, rows = 0, ms = 0;
    };
    std::map<std::pair<std::string, std::string>, TLine> lines;
    for (int i = 0; i < PQntuples(r.get()); ++i) {
        TLine& line = lines[{Actor(PQgetvalue(r.get(), i, 0)), PQgetvalue(r.get(), i, 4)}];
        line.calls += std::strtod(PQgetvalue(r.get(), i, 1), nullptr);
        line.rows += std::strtod(PQgetvalue(r.get(), i, 2), nullptr);
        line.ms += std::strtod(PQgetvalue(r.get(), i, 3), nullptr);
    }
    std::vector<std::pair<std::pair<std::string, std::string>, TLine>> sorted(lines.begin(), lines.end());
    std::sort(sorted.begin(), sorted.end(),
              [](const auto& a, const auto& b) { return a.second.calls > b.second.calls; });

    std::ostringstream out;
    out << "Statements of the end-to-end run of " << tasks << " tasks (pg_stat_statements, top level)\n"
        << "actor\tcalls/task\trows/call\tus/task\tstatement\n";
    for (const auto& [key, line] : sorted)
        out << key.first << "\t" << line.calls / tasks << "\t" << (line.calls > 0 ? line.rows / line.calls : 0) << "\t"
            << line.ms * 1000 / tasks << "\t" << key.second << "\n";
    out << "\nRows read per task by table (index fetches, sequential reads; pg_stat_all_tables)\n";
    for (const auto& [table, reads] : TableReads(pg)) {
        const auto before = readsBefore.count(table) ? readsBefore.at(table) : std::make_pair(0.0, 0.0);
        const double fetched = (reads.first - before.first) / tasks, scanned = (reads.second - before.second) / tasks;
        if (fetched >= 0.01 || scanned >= 0.01)
            out << table << "\t" << fetched << "\t" << scanned << "\n";
    }
    out << "\nProcessor time per task (ms): server " << cpu.server * 1000 / tasks << ", clients "
        << cpu.clients * 1000 / tasks << ", supervisors " << cpu.supervisors * 1000 / tasks << ", PostgreSQL "
        << cpu.postgres * 1000 / tasks << "\n";
    const char* dir = std::getenv("ZR_BENCH_RESULTS");
    if (dir && *dir) {
        std::ofstream(std::string(dir) + "/dispatch-profile.txt") << out.str();
    } else {
        std::fprintf(stderr, "%s", out.str().c_str());
    }
}

// What one run of tasks cost.
struct TRunCost {
    double seconds = 0;
    TDbCounts counts;
    TCpu cpu;
};

// Starts the system, lets it settle, runs `post` on a thread of its own (its
// connection ends with it) and waits for `tasks` tasks to finish.
TRunCost RunTasks(const std::function<void()>& post, unsigned tasks, bool profile)
{
    const TZrBenchPg pg;
    pg.ClearTasks();
    TDispatchSystem system(pg);
    const long long postmaster = Postmaster(pg);
    profile = profile && HasStatements(pg);
    LetCountsSettle();
    std::map<std::string, std::pair<double, double>> readsBefore;
    if (profile) {
        pg.Exec("SELECT pg_stat_statements_reset()");
        readsBefore = TableReads(pg);
    }
    const TDbCounts before = DbCounts();
    const TCpu cpuBefore = system.Cpu(postmaster);

    std::string failure;
    std::thread poster([&] {
        try {
            post();
        } catch (const std::exception& e) {
            failure = e.what();
        }
    });
    poster.join();
    if (!failure.empty())
        throw std::runtime_error("posting failed: " + failure);

    // The poll's own commits and processor time are taken off; sequential
    // scans keep it off the rows fetched.
    double pollCommits = 0;
    double pollCpu = 0;
    {
        const TZrBenchPg poll;
        const long long pollBackend = static_cast<long long>(poll.Number("SELECT pg_backend_pid()"));
        ++pollCommits;
        for (const char* off :
             {"SET enable_indexscan = off", "SET enable_bitmapscan = off", "SET enable_indexonlyscan = off"}) {
            poll.Exec(off);
            ++pollCommits;
        }
        ZrBenchPoll(
            [&] {
                ++pollCommits;
                return poll.Number("SELECT count(*) FROM zrpp.tasks WHERE state IN "
                                   "('finished', 'failed', 'cancelled')") >= tasks;
            },
            kPollEvery, std::chrono::seconds(1800), "the tasks did not end");
        pollCpu = OwnTime(pollBackend);
    }
    TRunCost cost;
    cost.cpu = system.Cpu(postmaster) - cpuBefore;
    cost.cpu.postgres -= pollCpu;
    system.Stop();
    LetCountsSettle();
    const TDbCounts after = DbCounts();
    cost.counts = {after.commits - before.commits - pollCommits, after.fetched - before.fetched};
    if (profile)
        WriteProfile(pg, tasks, cost.cpu, readsBefore);

    if (pg.Number("SELECT count(*) FROM zrpp.tasks WHERE state = 'finished'") != tasks)
        throw std::runtime_error("a task failed: " +
                                 pg.Value("SELECT reason FROM zrpp.tasks WHERE state <> 'finished'"));
    if (pg.Number("SELECT count(*) FROM zrpp.tasks WHERE owner_login <> $1", {Actors().submitter}) != 0)
        throw std::runtime_error("tasks were posted by another login than the submitter");
    cost.seconds = pg.Number("SELECT extract(epoch FROM max(ended_at) - min(created_at)) FROM zrpp.tasks");
    return cost;
}

std::string TrueExe()
{
    return ZrBenchWorkersDir() + "true";
}

double g_commitsPerTask = -1; // of the run without dependencies, for the pairs

void EndToEnd(benchmark::State& state)
{
    try {
        const std::vector<std::string> post = AsSubmitter({"post-batch", std::to_string(kTasks), TrueExe()});
        for (auto _ : state) {
            const TRunCost cost = RunTasks([&] { ZrRunChild(post); }, kTasks, true);
            state.SetIterationTime(cost.seconds);
            g_commitsPerTask = cost.counts.commits / kTasks;
            state.counters["commits_per_task"] = g_commitsPerTask;
            state.counters["fetched_per_task"] = cost.counts.fetched / kTasks;
            state.counters["cpu_per_task"] = cost.cpu.Total() / kTasks;
            state.counters["cpu_server_per_task"] = cost.cpu.server / kTasks;
            state.counters["cpu_clients_per_task"] = cost.cpu.clients / kTasks;
            state.counters["cpu_supervisors_per_task"] = cost.cpu.supervisors / kTasks;
            state.counters["cpu_postgres_per_task"] = cost.cpu.postgres / kTasks;
        }
        state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * kTasks);
    } catch (const std::exception& e) {
        state.SkipWithError(e.what());
    }
}

// Each pair's parent and child posted by the submitter in one transaction,
// so that every child waits for its parent's end.
void Pairs(benchmark::State& state)
{
    try {
        const TActors& actors = Actors();
        if (g_commitsPerTask < 0)
            throw std::runtime_error("needs the run without dependencies (dispatch/end_to_end) first");
        const auto post = [&] {
            const TZrPgConnection conn = ConnectAs(actors.submitter);
            const std::string sql = "SELECT zrpp.post_task($1, '', '', $2, '', '', 0, 0, 1, '', 'bench', "
                                    "$3::bigint[], false, NULL)";
            Run(conn.get(), "BEGIN");
            for (unsigned i = 0; i < kTasks / 2; ++i) {
                const std::string parent =
                    PQgetvalue(Run(conn.get(), sql, {"parent " + std::to_string(i), TrueExe(), "{}"}).get(), 0, 0);
                Run(conn.get(), sql, {"child " + std::to_string(i), TrueExe(), "{" + parent + "}"});
            }
            Run(conn.get(), "COMMIT");
        };
        for (auto _ : state) {
            const TRunCost cost = RunTasks(post, kTasks, false);
            state.SetIterationTime(cost.seconds);
            state.counters["commits_per_task"] = cost.counts.commits / kTasks;
            state.counters["extra_commits_per_child"] =
                (cost.counts.commits - g_commitsPerTask * kTasks) / (kTasks / 2);
        }
        state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * kTasks);
    } catch (const std::exception& e) {
        state.SkipWithError(e.what());
    }
}

void EndToEndBaseline(benchmark::State& state)
{
    QByteArray input;
    for (unsigned i = 0; i < kTasks; ++i)
        input += "x\n";
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        QProcess xargs;
        xargs.start(QStringLiteral("xargs"), {QStringLiteral("-P"), QStringLiteral("16"), QStringLiteral("-n"),
                                              QStringLiteral("1"), QString::fromStdString(TrueExe())});
        xargs.write(input);
        xargs.closeWriteChannel();
        if (!xargs.waitForFinished(-1) || xargs.exitStatus() != QProcess::NormalExit || xargs.exitCode() != 0)
            return state.SkipWithError("xargs or a worker failed");
        state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * kTasks);
}

// One post at a time on an idle system, each waiting for its task's end.
void PostToStart(benchmark::State& state)
{
    try {
        const std::vector<std::string> posts =
            AsSubmitter({"post-one-by-one", std::to_string(kSinglePosts), TrueExe()});
        const TZrBenchPg pg;
        pg.ClearTasks();
        TDispatchSystem system(pg);
        for (auto _ : state) {
            ZrRunChild(posts);
            const TZrPgResult r = pg.Exec(
                "SELECT extract(epoch FROM percentile_disc(0.5) WITHIN GROUP (ORDER BY started_at - created_at)), "
                "extract(epoch FROM percentile_disc(0.99) WITHIN GROUP (ORDER BY started_at - created_at)), "
                "extract(epoch FROM max(ended_at) - min(created_at)), count(started_at) FROM zrpp.tasks");
            if (std::strtod(PQgetvalue(r.get(), 0, 3), nullptr) != kSinglePosts)
                throw std::runtime_error("not every task started");
            state.counters["p50"] = std::strtod(PQgetvalue(r.get(), 0, 0), nullptr);
            state.counters["p99"] = std::strtod(PQgetvalue(r.get(), 0, 1), nullptr);
            state.SetIterationTime(std::strtod(PQgetvalue(r.get(), 0, 2), nullptr));
        }
    } catch (const std::exception& e) {
        state.SkipWithError(e.what());
    }
}

// The daemons with nothing to do: commits per second per daemon, and (with
// pg_stat_statements) the statements of each kind of daemon per second.
void Idle(benchmark::State& state)
{
    try {
        const TActors& actors = Actors();
        const TZrBenchPg pg;
        pg.ClearTasks();
        TDispatchSystem system(pg);
        const bool statements = HasStatements(pg);
        const auto calls = [&](const std::string& login) {
            return statements ? pg.Number("SELECT coalesce(sum(calls), 0) FROM pg_stat_statements s JOIN pg_roles r "
                                          "ON r.oid = s.userid WHERE r.rolname = $1",
                                          {login})
                              : 0.0;
        };
        for (auto _ : state) {
            LetStartUpCountsSettle();
            const double serverBefore = calls(actors.server);
            const double clientBefore = calls(actors.clients[0]);
            const TDbCounts before = DbCounts();
            const auto start = std::chrono::steady_clock::now();
            std::this_thread::sleep_for(std::chrono::seconds(kIdleSeconds));
            const TDbCounts after = DbCounts();
            const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            state.SetIterationTime(seconds);
            // The first count's own connection committed once.
            state.counters["commits_per_s_per_daemon"] =
                (after.commits - before.commits - 1) / seconds / (kClients + 1);
            if (statements) {
                state.counters["server_statements_per_s"] = (calls(actors.server) - serverBefore) / seconds;
                state.counters["client_statements_per_s"] = (calls(actors.clients[0]) - clientBefore) / seconds;
            }
        }
    } catch (const std::exception& e) {
        state.SkipWithError(e.what());
    }
}

constexpr int kQueryRounds = 5;

double Median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// 10,000 tasks of the submitter, the first ID returned.
std::string MakeQueriedTasks()
{
    const TZrBenchPg pg;
    pg.ClearTasks();
    pg.Exec("INSERT INTO zrpp.tasks (id, name, details, block_description, exe, exe_params, params, priority, "
            "group_id, multithreading, profile, owner_name, owner_login, state, progress) "
            "SELECT nextval('zrpp.task_id_seq'), 'task', '', '', '/bin/true', '', '', 0, 0, 0, '', 'bench', $2, "
            "(ARRAY['ready','running','finished','failed'])[1 + i % 4], 0.5 FROM generate_series(1, $1::int) i",
            {std::to_string(kQueried), Actors().submitter});
    return pg.Value("SELECT min(id) FROM zrpp.tasks");
}

// The child times the calls (the median of kQueryRounds after one that
// opens the connection).
void QueryStateOurs(benchmark::State& state)
{
    try {
        const std::vector<std::string> query = AsSubmitter({"query-state", MakeQueriedTasks()});
        for (auto _ : state)
            state.SetIterationTime(std::strtod(ZrRunChild(query).c_str(), nullptr));
    } catch (const std::exception& e) {
        state.SkipWithError(e.what());
    }
}

void QueryStateBaseline(benchmark::State& state)
{
    try {
        const TZrPgConnection conn = ConnectAs(Actors().submitter);
        const TZrBenchPg pg;
        const double first = pg.Number("SELECT min(id) FROM zrpp.tasks");
        std::vector<unsigned> ids;
        for (unsigned i = 0; i < kQueried; ++i)
            ids.push_back(static_cast<unsigned>(first) + i);
        // As the library's child times its calls: the median of
        // kQueryRounds after a first one.
        for (auto _ : state) {
            std::vector<double> times;
            for (int round = 0; round <= kQueryRounds; ++round) {
                const auto start = std::chrono::steady_clock::now();
                std::string array = "{";
                for (const unsigned id : ids)
                    array += std::to_string(id) + ",";
                array.back() = '}';
                const TZrPgResult result =
                    Run(conn.get(), "SELECT id, state, progress FROM zrpp.task_list WHERE id = ANY ($1::bigint[])",
                        {array});
                double sum = 0;
                for (int row = 0; row < PQntuples(result.get()); ++row)
                    sum += std::strtod(PQgetvalue(result.get(), row, 2), nullptr) +
                           (*PQgetvalue(result.get(), row, 1) == 'f');
                benchmark::DoNotOptimize(sum);
                if (round > 0)
                    times.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
            }
            state.SetIterationTime(Median(times));
        }
    } catch (const std::exception& e) {
        state.SkipWithError(e.what());
    }
}

// The submitter's side, run as a child process whose --db-* options give
// the login (the library takes them from the command line):
//   post-batch N EXE        posts N tasks of EXE in one batch;
//   post-one-by-one N EXE   posts N tasks of EXE one at a time, each after the
//                           last one ended;
//   query-state FIRST       prints the median time of QueryParProcState on
//                           kQueried IDs from FIRST.
int SubmitterChild(const std::vector<std::string>& args)
{
    const std::string mode = args.empty() ? std::string() : args[0];
    if ((mode == "post-batch" || mode == "post-one-by-one") && args.size() >= 3) {
        const auto count = static_cast<unsigned>(std::stoul(args[1]));
        if (mode == "post-batch") {
            std::vector<TZrParProcDbTaskSetup> tasks(count);
            std::vector<TZrParProcDbTaskSetup*> batch;
            for (unsigned i = 0; i < count; ++i) {
                tasks[i].SetName("task " + std::to_string(i), std::string());
                tasks[i].SetExe(args[2]);
                batch.push_back(&tasks[i]);
            }
            TZrParProcDbTaskSetup::PostBatch(batch);
            return 0;
        }
        const TZrBenchPg pg;
        TZrParProcDbTaskSetup task;
        task.SetExe(args[2]);
        for (unsigned i = 0; i < count; ++i) {
            task.SetName("single " + std::to_string(i), std::string());
            task.Post();
            const std::string id = std::to_string(task.GetID());
            ZrBenchPoll([&] { return pg.Value("SELECT state FROM zrpp.tasks WHERE id = $1", {id}) == "finished"; },
                        std::chrono::milliseconds(2), std::chrono::seconds(60), "a task did not end");
        }
        return 0;
    }
    if (mode == "query-state" && args.size() >= 2) {
        const auto first = static_cast<unsigned>(std::stoul(args[1]));
        std::vector<TZrParProcTaskControl::TParProcStateParams::TTaskInfo> infos(kQueried);
        TZrParProcTaskControl::TParProcStateParams params;
        for (unsigned i = 0; i < kQueried; ++i)
            params.Tasks.push_back({first + i, &infos[i]});
        std::vector<double> times;
        for (int round = 0; round <= kQueryRounds; ++round) {
            // A fresh task control per call: no pacing enters.
            TZrParProcDbTaskControl control;
            const auto start = std::chrono::steady_clock::now();
            control.QueryParProcState(params);
            if (round > 0)
                times.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        }
        if (infos.back().State == TZrParProcTask::Unknown)
            throw std::runtime_error("the query did not find the tasks");
        std::printf("%.9f\n", Median(times));
        return 0;
    }
    return 2;
}

void Register()
{
    const std::string tasks = ZrBenchCount(kTasks);
    // The pairs need the figures of the run without dependencies: it runs
    // first. Each case times itself (the view's calls: the median of 5).
    for (benchmark::internal::Benchmark* bench :
         {benchmark::RegisterBenchmark("dispatch/query_state", QueryStateOurs),
          benchmark::RegisterBenchmark("dispatch/query_state_baseline", QueryStateBaseline),
          benchmark::RegisterBenchmark("dispatch/end_to_end", EndToEnd),
          benchmark::RegisterBenchmark("dispatch/pairs", Pairs),
          benchmark::RegisterBenchmark("dispatch/xargs", EndToEndBaseline),
          benchmark::RegisterBenchmark("dispatch/post_to_start", PostToStart),
          benchmark::RegisterBenchmark("dispatch/idle", Idle)})
        bench->UseManualTime()->Iterations(1)->Repetitions(1)->Unit(benchmark::kMillisecond);

    const std::string system = "1 server and 4 clients of max_tasks 4, logins of their own, workers through the "
                               "supervisor";
    ZrBenchAddRow({"dispatch end to end, " + tasks + " tasks of true(1) posted in one batch, " + system +
                       " (baseline: xargs -P 16)",
                   {"dispatch/end_to_end", "items_per_second"},
                   {"dispatch/xargs", "items_per_second"},
                   "tasks/s",
                   ">=",
                   0.5});
    ZrBenchAddRow({"dispatch, database commits per task without dependencies (" + tasks + " tasks)",
                   {"dispatch/end_to_end", "commits_per_task"},
                   {},
                   "commits",
                   "<=",
                   4});
    ZrBenchAddRow({"dispatch, rows fetched per task without dependencies (" + tasks + " tasks)",
                   {"dispatch/end_to_end", "fetched_per_task"},
                   {},
                   "rows",
                   "<=",
                   20});
    ZrBenchAddRow(
        {"dispatch, extra commits per child made ready by its parent's end (" + ZrBenchCount(kTasks / 2) + " pairs)",
         {"dispatch/pairs", "extra_commits_per_child"},
         {},
         "commits",
         "<=",
         1});
    ZrBenchAddRow({"dispatch, CPU per task of the daemons, supervisors and PostgreSQL (" + tasks + " tasks)",
                   {"dispatch/end_to_end", "cpu_per_task"},
                   {},
                   "time",
                   "<=",
                   0.0011});
    ZrBenchAddRow({"dispatch, post to start on an idle system, p99 of " + ZrBenchCount(kSinglePosts) + " single posts",
                   {"dispatch/post_to_start", "p99"},
                   {},
                   "time",
                   "<=",
                   0.010});
    ZrBenchAddRow(
        {"dispatch, idle commits per second per daemon (server and 4 clients, " + std::to_string(kIdleSeconds) + " s)",
         {"dispatch/idle", "commits_per_s_per_daemon"},
         {},
         "commits/s",
         "<=",
         5});
    ZrBenchAddRow({"QueryParProcState, " + ZrBenchCount(kQueried) +
                       " IDs, a submitter through task_list (baseline: its bare select on the view)",
                   {"dispatch/query_state"},
                   {"dispatch/query_state_baseline"},
                   "time",
                   "<=",
                   1.5});
}

} // namespace

int main(int argc, char** argv)
{
    Register();
    const int result = ZrBenchMain(argc, argv, SubmitterChild);
    DropLogins();
    return result;
}
