// The whole system: 10,000 tasks posted in one batch, run by 4 clients
// (zrparprocd, each with its own home and name, max_tasks 4) under a server,
// each task a worker that reads its task file and exits: tasks per second
// from the post to the last end (the database's own times). The baseline is
// xargs -P 16 running the same worker 10,000 times on one task file. The
// clients' resident memory is sampled over the run. The same run again with
// the clients' workers started through zrparproc-supervisor, against the
// first. A monitor runs beside both, scraped for its metrics once a second.
#include "ZrBench.h"
#include "ZrBenchMonitor.h"
#include "ZrBenchStore.h"

#include <ZrParProcDbTaskSetup.h>
#include <ZrParProcTask.h>
#include <ZrXIniTree.h>

#include <QByteArray>
#include <QProcess>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace {

// The task count behind every total in this file: the posted batch, the 10% and 50% memory
// thresholds, the end of polling, the finished check, items processed and the number of xargs
// input lines.
const unsigned kTasks = ZrBenchScale(10000, 1000);
constexpr unsigned kClients = 4;
constexpr unsigned kMaxTasks = 4;
constexpr int kRepetitions = 1;

const char kParamsText[] = R"(<?xml version="1.0" encoding="UTF-8"?>
<xini version="1">
  <entry name="input" type="string" value="survey/block-7.dat"/>
  <section name="limits">
    <entry name="passes" type="uint" value="3"/>
  </section>
</xini>
)";

const TZrXIniTreeHandle& Params()
{
    // Parsed once, on the first call, and shared by every task setup and by the baseline's task
    // file, so both kinds of run hand the worker the same parameters.
    static const TZrXIniTreeHandle tree = ZrParseXIniTree(kParamsText, "bench parameters");
    return tree;
}

// `supervised`: the clients start their workers through the supervisor.
void EndToEnd(benchmark::State& state, bool supervised)
{
    // Any throw from starting the daemons, polling, the finished check or the scrape check lands
    // in SkipWithError below, so this case is reported as an error and the other benchmarks still
    // run.
    try {
        const TZrBenchPg pg;
        pg.ClearTasks();
        // The prefix keeps the daemon names of the plain and the supervised runs apart.
        const std::string prefix = supervised ? "e2e-sup-" : "e2e-";
        auto server = std::make_unique<TZrBenchDaemon>(prefix + "server", "server", 1);
        std::vector<std::unique_ptr<TZrBenchDaemon>> clients;
        std::vector<std::string> names;
        for (unsigned i = 1; i <= kClients; ++i) {
            names.push_back(prefix + "client-" + std::to_string(i));
            clients.push_back(std::make_unique<TZrBenchDaemon>(names.back(), "client", kMaxTasks, supervised));
        }
        // Nothing is posted until this helper has seen the named clients and the server.
        ZrBenchWaitForDaemons(pg, names, prefix + "server");
        // Built only once the daemons are up; its scrape counts are read after the timed loop.
        const TZrBenchMonitor monitor;

        // Sized once and never resized, so the pointers collected in `batch` stay valid through
        // PostBatch.
        std::vector<TZrParProcDbTaskSetup> tasks(kTasks);
        std::vector<TZrParProcDbTaskSetup*> batch;
        for (unsigned i = 0; i < kTasks; ++i) {
            tasks[i].SetName("task " + std::to_string(i), std::string());
            // Supervised runs name the worker in the workers directory; plain runs use
            // ZrBenchWorkerExe.
            tasks[i].SetExe(supervised ? ZrBenchWorkersDir() + "worker" : ZrBenchWorkerExe());
            tasks[i].SetExeParams(kZrBenchWorkerParams);
            tasks[i].SetParams(Params().get());
            batch.push_back(&tasks[i]);
        }
        // `early` is the highest client RSS at the first poll where a tenth has ended (1,000 of
        // 10,000); `late` is the highest at any poll from half (5,000) on. Zero means not yet
        // sampled.
        std::uint64_t early = 0;
        std::uint64_t late = 0;
        // Runs once: Register fixes Iterations(1).
        for (auto _ : state) {
            TZrParProcDbTaskSetup::PostBatch(batch);
            ZrBenchPoll(
                [&] {
                    // Failed and cancelled tasks count as ended so that one failure cannot keep
                    // the poll waiting for 1200 s; the check after the poll then demands that all
                    // of them finished.
                    const double ended = pg.Number("SELECT count(*) FROM zrpp.tasks WHERE state IN "
                                                   "('finished', 'failed', 'cancelled')");
                    std::uint64_t rss = 0;
                    for (const auto& client : clients)
                        rss = std::max(rss, client->RssBytes());
                    if (early == 0 && ended >= kTasks / 10)
                        early = rss;
                    if (ended >= kTasks / 2)
                        late = std::max(late, rss);
                    return ended >= kTasks;
                },
                std::chrono::milliseconds(100), std::chrono::seconds(1200), "the tasks did not end");
            if (pg.Number("SELECT count(*) FROM zrpp.tasks WHERE state = 'finished'") != kTasks)
                throw std::runtime_error("a task failed: " +
                                         pg.Value("SELECT reason FROM zrpp.tasks WHERE state <> 'finished'"));
            // Manual time from the database's own timestamps: earliest creation to latest end over
            // the table, which ClearTasks emptied before this batch was posted.
            state.SetIterationTime(
                pg.Number("SELECT extract(epoch FROM max(ended_at) - min(created_at)) FROM zrpp.tasks"));
        }
        // Feeds items_per_second, the figure the first two rows compare.
        state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * kTasks);
        state.counters["client_rss_early"] = static_cast<double>(early);
        state.counters["client_rss_late"] = static_cast<double>(late);
        state.counters["metrics_scrapes"] = monitor.Scrapes();
        // Checked after the counters are set, so a failed scrape turns the whole run into an
        // error.
        if (monitor.FailedScrapes() > 0)
            throw std::runtime_error(std::to_string(monitor.FailedScrapes()) + " scrapes of /metrics failed");
    } catch (const std::exception& e) {
        state.SkipWithError(e.what());
    }
}

void EndToEndBaseline(benchmark::State& state)
{
    // One task file with ID 1; every xargs input line below names 0x1.xml in the work directory,
    // so each worker reads that same file.
    var_a_legacy::var_a<TZrParProcSimpleTask*> file = TZrParProcSimpleTask::VCreate();
    file->SetID(1);
    file->SetParams(Params().get());
    if (!file->SaveParamToFile(ZrBenchWorkDir()))
        return state.SkipWithError("cannot write the task file");
    QByteArray input;
    // One line per task; with -n 1 each line becomes one worker invocation.
    for (unsigned i = 0; i < kTasks; ++i)
        input += QByteArray::fromStdString(ZrBenchWorkDir() + "0x1.xml\n");
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        QProcess xargs;
        // Up to 16 workers at once, each started as the worker executable with "--child worker"
        // followed by one file path.
        xargs.start(QStringLiteral("xargs"),
                    {QStringLiteral("-P"), QStringLiteral("16"), QStringLiteral("-n"), QStringLiteral("1"),
                     QString::fromStdString(ZrBenchWorkerExe()), QStringLiteral("--child"), QStringLiteral("worker")});
        xargs.write(input);
        // Closing stdin gives xargs its end of input; without it the unbounded wait below would
        // never return.
        xargs.closeWriteChannel();
        // No timeout. xargs exits with a nonzero code when any worker fails, so one bad worker
        // skips the case.
        if (!xargs.waitForFinished(-1) || xargs.exitStatus() != QProcess::NormalExit || xargs.exitCode() != 0)
            return state.SkipWithError("xargs or a worker failed");
        // Wall time on the steady clock, including xargs' own start-up.
        state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * kTasks);
}

void Register()
{
    const std::string tasks = ZrBenchCount(kTasks);
    for (benchmark::internal::Benchmark* bench :
         {benchmark::RegisterBenchmark("end_to_end/ours", EndToEnd, false),
          benchmark::RegisterBenchmark("end_to_end/supervised", EndToEnd, true),
          benchmark::RegisterBenchmark("end_to_end/baseline", EndToEndBaseline)})
        bench->UseManualTime()->Iterations(1)->Repetitions(kRepetitions)->Unit(benchmark::kMillisecond);

    ZrBenchAddRow({"end to end, " + tasks + " tasks on 4 clients of max_tasks 4 (baseline: xargs -P 16)",
                   {"end_to_end/ours", "items_per_second"},
                   {"end_to_end/baseline", "items_per_second"},
                   "tasks/s",
                   ">=",
                   0.5});
    // Before and after in one run: the supervisor forks per task, it execs
    // nothing but the worker.
    ZrBenchAddRow({"end to end, " + tasks + " tasks, workers through the supervisor (baseline: started by the daemon)",
                   {"end_to_end/supervised", "items_per_second"},
                   {"end_to_end/ours", "items_per_second"},
                   "tasks/s",
                   ">=",
                   0.9});
    // Each client's share: 10,000 / 4 = 2,500 tasks.
    ZrBenchAddRow(
        {"client memory over " + ZrBenchCount(kTasks / kClients) + " tasks each (baseline: after the first tenth)",
         {"end_to_end/ours", "client_rss_late"},
         {"end_to_end/ours", "client_rss_early"},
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
