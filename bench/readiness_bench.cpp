// Dependency readiness: chains and fan-ins of 100, 1,000 and 10,000 tasks run
// by real daemons (a server and 4 clients of max_tasks 4, whose workers start
// through zrparproc-supervisor; each task runs a copy of true(1)). The figure is the time from a parent's end to its
// child running (the database's own times; the order comes a little before): for a chain the slowest link, for a fan-in
// from the last parent's end. No baseline: the goal is under a second at every size. Quick mode leaves out the 10,000
// cases.
#include "ZrBench.h"
#include "ZrBenchStore.h"

#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace {

constexpr unsigned kClients = 4;
constexpr unsigned kMaxTasks = 4;

// The tasks of a case, inserted as posting leaves them: the first ready, the
// others waiting for their parents. Tasks and edges go in one transaction, as
// posting stores them: a parent that ended before its edges were there would
// never count its child down.
void InsertChain(const TZrBenchPg& pg, unsigned size)
{
    pg.Exec("BEGIN");
    pg.Exec("INSERT INTO zrpp.tasks (id, name, details, block_description, exe, exe_params, params, priority, "
            "group_id, multithreading, profile, owner_name, owner_login, state, unfinished_parents, ready_at) "
            "SELECT i, 'link ' || i, '', '', $2, '', '', 0, 0, 0, '', 'bench', current_user, "
            "CASE WHEN i = 1 THEN 'ready' ELSE 'waiting' END, CASE WHEN i = 1 THEN 0 ELSE 1 END, "
            "CASE WHEN i = 1 THEN now() END FROM generate_series(1, $1::int) i",
            {std::to_string(size), ZrBenchWorkersDir() + "true"});
    pg.Exec("INSERT INTO zrpp.task_edges (parent, child) SELECT i - 1, i FROM generate_series(2, $1::int) i",
            {std::to_string(size)});
    pg.Exec("COMMIT");
}

void InsertFanIn(const TZrBenchPg& pg, unsigned size)
{
    const std::string parents = std::to_string(size - 1);
    pg.Exec("BEGIN");
    pg.Exec("INSERT INTO zrpp.tasks (id, name, details, block_description, exe, exe_params, params, priority, "
            "group_id, multithreading, profile, owner_name, owner_login, state, unfinished_parents, ready_at) "
            "SELECT i, 'part ' || i, '', '', $2, '', '', 0, 0, 0, '', 'bench', current_user, 'ready', 0, "
            "now() FROM generate_series(1, $1::int) i "
            "UNION ALL SELECT $1::int + 1, 'joined', '', '', $2, '', '', 0, 0, 0, '', 'bench', current_user, "
            "'waiting', $1::int, NULL",
            {parents, ZrBenchWorkersDir() + "true"});
    pg.Exec("INSERT INTO zrpp.task_edges (parent, child) SELECT i, $1::int + 1 FROM generate_series(1, $1::int) i",
            {parents});
    pg.Exec("COMMIT");
}

void Readiness(benchmark::State& state, bool chain)
{
    const unsigned size = static_cast<unsigned>(state.range(0));
    try {
        const TZrBenchPg pg;
        pg.ClearTasks();
        auto server = std::make_unique<TZrBenchDaemon>("ready-server", "server", 1);
        std::vector<std::unique_ptr<TZrBenchDaemon>> clients;
        std::vector<std::string> names;
        for (unsigned i = 1; i <= kClients; ++i) {
            names.push_back("ready-client-" + std::to_string(i));
            clients.push_back(std::make_unique<TZrBenchDaemon>(names.back(), "client", kMaxTasks, true));
        }
        ZrBenchWaitForDaemons(pg, names, "ready-server");
        double latency = 0;
        for (auto _ : state) {
            pg.ClearTasks();
            if (chain)
                InsertChain(pg, size);
            else
                InsertFanIn(pg, size);
            ZrBenchPoll(
                [&] {
                    return pg.Number("SELECT count(*) FROM zrpp.tasks WHERE state IN "
                                     "('finished', 'failed', 'cancelled')") >= size;
                },
                std::chrono::milliseconds(100), std::chrono::seconds(1800), "the tasks did not end");
            if (pg.Number("SELECT count(*) FROM zrpp.tasks WHERE state = 'finished'") != size)
                throw std::runtime_error("a task failed: " +
                                         pg.Value("SELECT reason FROM zrpp.tasks WHERE state <> 'finished'"));
            // The client clears a start's order time when it runs it: the
            // start time stands for it, a little later, so never better than
            // the truth.
            latency = pg.Number("SELECT extract(epoch FROM max(c.started_at - p.ended)) FROM ("
                                "  SELECT e.child, max(t.ended_at) AS ended FROM zrpp.task_edges e "
                                "  JOIN zrpp.tasks t ON t.id = e.parent GROUP BY e.child"
                                ") p JOIN zrpp.tasks c ON c.id = p.child");
        }
        state.counters["latency"] = latency;
    } catch (const std::exception& e) {
        state.SkipWithError(e.what());
    }
}

void Register()
{
    std::vector<unsigned> sizes = {100, 1000};
    if (ZrBenchScale(1, 0))
        sizes.push_back(10000);
    for (const bool chain : {true, false}) {
        const std::string name = std::string("readiness/") + (chain ? "chain" : "fan_in");
        benchmark::internal::Benchmark* bench = benchmark::RegisterBenchmark(name.c_str(), Readiness, chain);
        bench->Iterations(1)->Repetitions(1)->Unit(benchmark::kMillisecond);
        for (const unsigned size : sizes) {
            bench->Arg(size);
            ZrBenchAddRow({std::string("dependency readiness, ") + (chain ? "chain" : "fan-in") + " of " +
                               ZrBenchCount(size) + " tasks: last parent ended to child started",
                           {name + "/" + std::to_string(size), "latency"},
                           {},
                           "time",
                           "<=",
                           1.0});
        }
    }
}

} // namespace

int main(int argc, char** argv)
{
    Register();
    return ZrBenchMain(argc, argv);
}
