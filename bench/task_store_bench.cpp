// The library's calls on the task store, on open connections, beside bare
// libpq doing the same work on the same rows:
//   - QueryParProcState for 10,000 IDs beside one "WHERE id = ANY($1)" select;
//   - posting 10,000 tasks one by one (Post) and in one batch (PostBatch)
//     beside libpq inserts of the same rows, one by one and in one
//     transaction.
// Each object of the task control paces its queries (wait_query_interval): a
// fresh one per call measures the query itself.
#include "ZrBench.h"
#include "ZrBenchStore.h"

#include <ZrParProcDbTaskControl.h>
#include <ZrParProcDbTaskSetup.h>
#include <ZrXIniTree.h>

#include <memory>
#include <string>
#include <vector>

namespace {

const unsigned kQueried = ZrBenchScale(10000, 10000);
const unsigned kPosted = ZrBenchScale(10000, 2000);
// Each repetition of a post benchmark is one round of posts.
const int kRepetitions = static_cast<int>(ZrBenchScale(3, 1));

// The parameters of every posted task: a few entries, as a small job has.
const char kParamsText[] = R"(<?xml version="1.0" encoding="UTF-8"?>
<xini version="1">
  <entry name="input" type="string" value="survey/block-7.dat"/>
  <section name="limits">
    <entry name="passes" type="uint" value="3"/>
    <entry name="tolerance" type="double" value="0.001"/>
  </section>
</xini>
)";

// Each row is a ready task with no unfinished parents, its name in $1 and its parameter text in
// $2. RETURNING id makes the server send back each new ID.
const char kInsert[] =
    "INSERT INTO zrpp.tasks (id, name, details, block_description, exe, exe_params, params, priority, group_id, "
    "multithreading, profile, owner_name, state, unfinished_parents, ready_at) "
    "VALUES (nextval('zrpp.task_id_seq'), $1, '', '', '/bin/true', '--quiet', $2, 0, 0, 0, '', 'bench', 'ready', 0, "
    "now()) RETURNING id";

// Parsed once on first use and shared by every posted task and both baselines.
const TZrXIniTreeHandle& Params()
{
    static const TZrXIniTreeHandle tree = ZrParseXIniTree(kParamsText, "bench parameters");
    return tree;
}

std::string TaskName(unsigned i)
{
    return "task " + std::to_string(i);
}

// Seeds the rows that QueryStateBaseline also reads, so it must run first; registration keeps that
// order.
void QueryStateOurs(benchmark::State& state)
{
    const TZrBenchPg pg;
    pg.ClearTasks();
    // The state array is indexed from 1 + i % 4: i = 1 gives running and i = 4 gives ready, so
    // each state covers about a quarter of the rows.
    pg.Exec("INSERT INTO zrpp.tasks (id, name, details, block_description, exe, exe_params, params, priority, "
            "group_id, multithreading, profile, owner_name, state, progress) "
            "SELECT nextval('zrpp.task_id_seq'), 'task', '', '', '/bin/true', '', '', 0, 0, 0, '', 'bench', "
            "(ARRAY['ready','running','finished','failed'])[1 + i % 4], 0.5 FROM generate_series(1, $1::int) i",
            {std::to_string(kQueried)});
    // The rows were inserted in one statement right after ClearTasks, so their IDs are taken as
    // min(id) onward, one per row.
    const double first = pg.Number("SELECT min(id) FROM zrpp.tasks");
    // infos is sized before the loop because params keeps pointers into it; growing it later would
    // move the elements.
    std::vector<TZrParProcTaskControl::TParProcStateParams::TTaskInfo> infos(kQueried);
    TZrParProcTaskControl::TParProcStateParams params;
    for (unsigned i = 0; i < kQueried; ++i)
        params.Tasks.push_back({static_cast<unsigned>(first) + i, &infos[i]});
    try {
        TZrParProcDbTaskControl().QueryParProcState(params); // opens the thread's connection
        for (auto _ : state) {
            TZrParProcDbTaskControl control;
            control.QueryParProcState(params);
        }
    } catch (const std::exception& e) {
        return state.SkipWithError(e.what());
    }
    // The last ID's entry is filled only if the query reached the seeded rows, so a state still
    // Unknown there means it did not.
    if (infos.back().State == TZrParProcTask::Unknown)
        state.SkipWithError("the query did not find the tasks");
}

void QueryStateBaseline(benchmark::State& state)
{
    const TZrBenchPg pg;
    const double first = pg.Number("SELECT min(id) FROM zrpp.tasks");
    std::vector<unsigned> ids;
    for (unsigned i = 0; i < kQueried; ++i)
        ids.push_back(static_cast<unsigned>(first) + i);
    for (auto _ : state) {
        // The literal is built inside the timed loop, so its cost is measured. IDs 5 and 6 give
        // "{5,6," and the trailing comma then becomes the closing brace: "{5,6}".
        std::string array = "{";
        for (const unsigned id : ids)
            array += std::to_string(id) + ",";
        array.back() = '}';
        const TZrPgResult result =
            pg.Exec("SELECT id, state, progress FROM zrpp.tasks WHERE id = ANY ($1::bigint[])", {array});
        double sum = 0;
        // Reads each row's progress, and whether its state starts with 'f' (finished or failed),
        // so the result is actually consumed.
        for (int row = 0; row < PQntuples(result.get()); ++row)
            sum += std::strtod(PQgetvalue(result.get(), row, 2), nullptr) + (*PQgetvalue(result.get(), row, 1) == 'f');
        benchmark::DoNotOptimize(sum);
    }
}

// The one task description every post uses; only the name changes between posts.
TZrParProcDbTaskSetup Description()
{
    TZrParProcDbTaskSetup task;
    task.SetExe("/bin/true");
    task.SetExeParams("--quiet");
    task.SetParams(Params().get());
    return task;
}

void PostOneOurs(benchmark::State& state)
{
    const TZrBenchPg pg;
    TZrParProcDbTaskSetup task = Description();
    try {
        task.Post(); // opens the thread's connection
        for (auto _ : state) {
            // Emptying the table is excluded from the time. Each round starts with no tasks,
            // including the one posted before the loop.
            state.PauseTiming();
            pg.ClearTasks();
            state.ResumeTiming();
            for (unsigned i = 0; i < kPosted; ++i) {
                task.SetName(TaskName(i), std::string());
                task.Post();
            }
        }
    } catch (const std::exception& e) {
        return state.SkipWithError(e.what());
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * kPosted);
}

void PostOneBaseline(benchmark::State& state)
{
    const TZrBenchPg pg;
    // Formatted once, outside the timing, so each insert sends the same ready text.
    const std::string params = ZrFormatXIniTree(*Params().get());
    for (auto _ : state) {
        state.PauseTiming();
        pg.ClearTasks();
        state.ResumeTiming();
        // Outside a transaction, each Exec commits on its own.
        for (unsigned i = 0; i < kPosted; ++i)
            pg.Exec(kInsert, {TaskName(i), params});
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * kPosted);
}

void PostBatchOurs(benchmark::State& state)
{
    const TZrBenchPg pg;
    // Copies of one description. batch points into tasks, which is never resized afterwards, so
    // the pointers stay valid.
    std::vector<TZrParProcDbTaskSetup> tasks(kPosted, Description());
    std::vector<TZrParProcDbTaskSetup*> batch;
    for (unsigned i = 0; i < kPosted; ++i) {
        tasks[i].SetName(TaskName(i), std::string());
        batch.push_back(&tasks[i]);
    }
    try {
        tasks[0].Post(); // opens the thread's connection
        for (auto _ : state) {
            state.PauseTiming();
            pg.ClearTasks();
            state.ResumeTiming();
            TZrParProcDbTaskSetup::PostBatch(batch);
        }
    } catch (const std::exception& e) {
        return state.SkipWithError(e.what());
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * kPosted);
}

void PostBatchBaseline(benchmark::State& state)
{
    const TZrBenchPg pg;
    const std::string params = ZrFormatXIniTree(*Params().get());
    for (auto _ : state) {
        state.PauseTiming();
        pg.ClearTasks();
        state.ResumeTiming();
        // One transaction, but still one statement and one round trip per task.
        pg.Exec("BEGIN");
        for (unsigned i = 0; i < kPosted; ++i)
            pg.Exec(kInsert, {TaskName(i), params});
        pg.Exec("COMMIT");
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * kPosted);
}

void Register()
{
    const std::string queried = ZrBenchCount(kQueried);
    const std::string posted = ZrBenchCount(kPosted);
    benchmark::RegisterBenchmark("query_state/ours", QueryStateOurs)->UseRealTime()->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("query_state/baseline", QueryStateBaseline)
        ->UseRealTime()
        ->Unit(benchmark::kMillisecond);
    // One iteration per repetition, since each is a full round of posts. With more than one
    // repetition, the output also carries a median aggregate, which bench_table prefers over the
    // iteration runs.
    for (const auto& [name, function] : {std::pair{"post_one/ours", PostOneOurs},
                                         {"post_one/baseline", PostOneBaseline},
                                         {"post_batch/ours", PostBatchOurs},
                                         {"post_batch/baseline", PostBatchBaseline}})
        benchmark::RegisterBenchmark(name, function)
            ->UseRealTime()
            ->Iterations(1)
            ->Repetitions(kRepetitions)
            ->Unit(benchmark::kMillisecond);

    // The time row is bounded from above on ours / baseline, while the throughput rows below are
    // bounded from below.
    ZrBenchAddRow(
        {"QueryParProcState, " + queried + " IDs", {"query_state/ours"}, {"query_state/baseline"}, "time", "<=", 1.5});
    ZrBenchAddRow({"posting " + posted + " tasks one by one",
                   {"post_one/ours", "items_per_second"},
                   {"post_one/baseline", "items_per_second"},
                   "tasks/s",
                   ">=",
                   0.7});
    ZrBenchAddRow({"posting " + posted + " tasks in one batch",
                   {"post_batch/ours", "items_per_second"},
                   {"post_batch/baseline", "items_per_second"},
                   "tasks/s",
                   ">=",
                   0.7});
}

} // namespace

int main(int argc, char** argv)
{
    Register();
    return ZrBenchMain(argc, argv);
}
