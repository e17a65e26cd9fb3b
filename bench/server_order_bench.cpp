// The server's ordering of starts, by a real zrparprocd (server role only),
// beside a bare libpq loop of single-row FOR UPDATE SKIP LOCKED claims on the
// same table. 100,000 ready tasks, 100 computers with 8 places each; fake
// clients (SQL on the benchmark's connection) keep the computers' heartbeats
// fresh and take each start and finish it at once. Also measured on the way:
// the server's resident memory over the run (sampled), and the database's
// size after a second identical run once retention has removed the first.
#include "ZrBench.h"
#include "ZrBenchStore.h"

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>

namespace {

const unsigned kTasks = ZrBenchScale(100000, 10000);
constexpr unsigned kComputers = 100;
constexpr unsigned kPlaces = 8;
const int kRepetitions = static_cast<int>(ZrBenchScale(3, 1));
// Short enough that a run's tasks are gone soon after it.
constexpr int kRetentionMs = 1000;

using TClock = std::chrono::steady_clock;

void InsertReady(const TZrBenchPg& pg, unsigned count)
{
    pg.Exec("INSERT INTO zrpp.tasks (id, name, details, block_description, exe, exe_params, params, priority, "
            "group_id, multithreading, profile, owner_name, owner_login, state, ready_at) "
            "SELECT nextval('zrpp.task_id_seq'), 'task ' || i, '', '', '/bin/true', '', '', i % 3, 0, 0, '', "
            "'bench', current_user, 'ready', now() FROM generate_series(1, $1::int) i",
            {std::to_string(count)});
}

void AddFakeComputers(const TZrBenchPg& pg)
{
    pg.Exec("DELETE FROM zrpp.computers WHERE name LIKE 'fake-%'");
    pg.Exec("INSERT INTO zrpp.computers (name, comp_type, cores, max_tasks, heartbeat, incarnation) "
            "SELECT 'fake-' || i, 1, $2::int, $2::int, now(), 1 FROM generate_series(1, $1::int) i",
            {std::to_string(kComputers), std::to_string(kPlaces)});
}

// The server's memory as the run goes: after its first tenth, and the most
// in its second half.
struct TRss {
    std::uint64_t early = 0;
    std::uint64_t late = 0;
};

// The fake clients: every start is finished at once, heartbeats stay fresh.
// Returns when `count` starts were finished; throws when they stall.
void FinishStarts(const TZrBenchPg& pg, unsigned count, const TZrBenchDaemon* server, TRss* rss)
{
    unsigned finished = 0;
    TClock::time_point beat = TClock::now();
    TClock::time_point sampled = TClock::now();
    TClock::time_point progressed = TClock::now();
    while (finished < count) {
        const TZrPgResult done = pg.Exec("UPDATE zrpp.tasks SET state = 'finished', progress = 1, ended_at = now() "
                                         "WHERE state = 'starting'");
        const unsigned n = static_cast<unsigned>(std::strtoul(PQcmdTuples(done.get()), nullptr, 10));
        finished += n;
        const TClock::time_point now = TClock::now();
        if (n > 0)
            progressed = now;
        else if (now - progressed > std::chrono::seconds(60))
            throw std::runtime_error("no start was ordered for a minute (" + std::to_string(finished) + " of " +
                                     std::to_string(count) + ")");
        else
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        if (now - beat > std::chrono::milliseconds(500)) {
            pg.Exec("UPDATE zrpp.computers SET heartbeat = now() WHERE name LIKE 'fake-%'");
            beat = now;
        }
        if (rss && now - sampled > std::chrono::milliseconds(100)) {
            sampled = now;
            const std::uint64_t bytes = server->RssBytes();
            if (rss->early == 0 && finished >= count / 10)
                rss->early = bytes;
            if (finished >= count / 2)
                rss->late = std::max(rss->late, bytes);
        }
    }
}

// A fresh server with no computers of its own, the lease held.
std::unique_ptr<TZrBenchDaemon> StartServer(const TZrBenchPg& pg)
{
    auto server = std::make_unique<TZrBenchDaemon>("server", "server", 1);
    ZrBenchWaitForDaemons(pg, {}, "server");
    return server;
}

void OrderOurs(benchmark::State& state)
{
    try {
        const TZrBenchPg pg;
        pg.ClearTasks();
        AddFakeComputers(pg);
        const std::unique_ptr<TZrBenchDaemon> server = StartServer(pg);
        TRss rss;
        for (auto _ : state) {
            pg.ClearTasks();
            InsertReady(pg, kTasks);
            const std::string start = pg.Value("SELECT clock_timestamp()");
            FinishStarts(pg, kTasks, server.get(), &rss);
            state.SetIterationTime(
                pg.Number("SELECT extract(epoch FROM max(ordered_at) - $1::timestamptz) FROM zrpp.tasks", {start}));
        }
        state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * kTasks);
        state.counters["rss_early"] = static_cast<double>(rss.early);
        state.counters["rss_late"] = static_cast<double>(rss.late);
    } catch (const std::exception& e) {
        state.SkipWithError(e.what());
    }
}

void OrderBaseline(benchmark::State& state)
{
    try {
        const TZrBenchPg pg;
        for (auto _ : state) {
            pg.ClearTasks();
            InsertReady(pg, kTasks);
            const TClock::time_point start = TClock::now();
            for (unsigned claimed = 0;; ++claimed) {
                const TZrPgResult result =
                    pg.Exec("WITH next AS (SELECT id FROM zrpp.tasks WHERE state = 'ready' ORDER BY priority DESC, id "
                            "LIMIT 1 FOR UPDATE SKIP LOCKED) "
                            "UPDATE zrpp.tasks t SET state = 'starting', computer = $1, attempt = t.attempt + 1, "
                            "ordered_at = now() FROM next WHERE t.id = next.id RETURNING t.id",
                            {"fake-" + std::to_string(1 + claimed % kComputers)});
                if (PQntuples(result.get()) == 0)
                    break;
            }
            state.SetIterationTime(std::chrono::duration<double>(TClock::now() - start).count());
        }
        state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * kTasks);
    } catch (const std::exception& e) {
        state.SkipWithError(e.what());
    }
}

// Two identical runs with retention on; the database's size after each, once
// the run's tasks are past the retention time and a server pass has come.
void RetentionOurs(benchmark::State& state)
{
    try {
        const TZrBenchPg pg;
        pg.ClearTasks();
        AddFakeComputers(pg);
        pg.Exec("UPDATE zrpp.system_settings SET value = $1 WHERE key = 'retention'", {std::to_string(kRetentionMs)});
        const std::unique_ptr<TZrBenchDaemon> server = StartServer(pg);
        double sizes[2] = {0, 0};
        for (auto _ : state) {
            for (double& size : sizes) {
                InsertReady(pg, kTasks);
                FinishStarts(pg, kTasks, nullptr, nullptr);
                std::this_thread::sleep_for(std::chrono::milliseconds(kRetentionMs));
                try {
                    ZrBenchPoll([&] { return pg.Number("SELECT count(*) FROM zrpp.tasks") == 0; },
                                std::chrono::milliseconds(100), std::chrono::seconds(10), "");
                } catch (const std::exception&) {
                    // Measured as it is: the size shows what was kept.
                }
                size = pg.Number("SELECT pg_database_size(current_database())");
            }
        }
        pg.Exec("UPDATE zrpp.system_settings SET value = 0 WHERE key = 'retention'");
        state.counters["db_first"] = sizes[0];
        state.counters["db_second"] = sizes[1];
    } catch (const std::exception& e) {
        state.SkipWithError(e.what());
    }
}

void Register()
{
    const std::string tasks = ZrBenchCount(kTasks);
    benchmark::RegisterBenchmark("order_starts/ours", OrderOurs)
        ->UseManualTime()
        ->Iterations(1)
        ->Repetitions(kRepetitions)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("order_starts/baseline", OrderBaseline)
        ->UseManualTime()
        ->Iterations(1)
        ->Repetitions(kRepetitions)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("retention/ours", RetentionOurs)
        ->Iterations(1)
        ->Repetitions(1)
        ->Unit(benchmark::kMillisecond);

    ZrBenchAddRow({"server ordering, " + tasks + " ready tasks onto 100 computers of 8 places",
                   {"order_starts/ours", "items_per_second"},
                   {"order_starts/baseline", "items_per_second"},
                   "starts/s",
                   ">=",
                   1.0});
    ZrBenchAddRow({"server memory over " + tasks + " starts (baseline: after the first tenth)",
                   {"order_starts/ours", "rss_late"},
                   {"order_starts/ours", "rss_early"},
                   "B",
                   "<=",
                   1.1});
    ZrBenchAddRow({"database after a second run of " + tasks + " tasks, retention on (baseline: after the first)",
                   {"retention/ours", "db_second"},
                   {"retention/ours", "db_first"},
                   "B",
                   "<=",
                   1.1});
}

} // namespace

int main(int argc, char** argv)
{
    Register();
    return ZrBenchMain(argc, argv, ZrBenchWorkerChild);
}
