// One pass of WaitTasks over a million tasks, all failed and the abort
// question answered at once, beside building a million 16-byte records and
// sorting a million random IDs; and the memory a pass takes per task.
#include "ZrBench.h"

#include <ZrLog.h>
#include <ZrParProcTaskControl.h>
#include <ZrYesOrNo.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <utility>
#include <vector>

namespace {

constexpr std::size_t kTasks = 1000000;
// Passes per wait in the memory runs: memory that one pass kept would show
// as a peak several times that of a single pass.
constexpr int kMemoryPasses = 5;

// The library's own query (every task stays Unknown, so failed), counted.
class TCountingTaskControl : public TZrParProcTaskControlImpl {
public:
    void QueryParProcState(const TParProcStateParams& params) override
    {
        ++passes;
        TZrParProcTaskControlImpl::QueryParProcState(params);
    }
    std::size_t passes = 0;
};

std::vector<std::uint32_t> RandomIds(std::size_t count)
{
    std::mt19937 random(20240611);
    std::vector<std::uint32_t> ids(count);
    for (std::uint32_t& id : ids)
        id = static_cast<std::uint32_t>(random());
    return ids;
}

std::vector<std::pair<unsigned int, double>> Tasks(std::size_t count)
{
    std::vector<std::pair<unsigned int, double>> tasks;
    tasks.reserve(count);
    for (std::uint32_t id : RandomIds(count))
        tasks.emplace_back(id, 1.0);
    return tasks;
}

// The question is answered yes after `noAnswers` noes; records go nowhere.
// The count lives outside the handler, which the question takes by copy.
class TQuietAnswers {
public:
    explicit TQuietAnswers(int noAnswers)
    {
        auto left = std::make_shared<int>(noAnswers);
        previousHandler_ = ZrSetYesOrNoHandler([left](const std::string&, bool) { return (*left)-- <= 0; });
        previousSink_ = ZrLogSetSink([](const TZrLogRecord&) {});
    }
    ~TQuietAnswers()
    {
        ZrSetYesOrNoHandler(previousHandler_);
        ZrLogSetSink(previousSink_);
    }

private:
    TZrYesOrNoHandler previousHandler_;
    TZrLogSink previousSink_;
};

void WaitPassOurs(benchmark::State& state)
{
    const auto tasks = Tasks(kTasks);
    TCountingTaskControl control;
    TQuietAnswers answers(0);
    for (auto _ : state)
        if (control.WaitTasks(tasks, nullptr, false, nullptr))
            state.SkipWithError("the wait did not end aborted");
    if (control.passes != static_cast<std::size_t>(state.iterations()))
        state.SkipWithError("not one pass per wait");
}

struct TRecord {
    std::uint32_t id;
    std::uint32_t state;
    double progress;
};
static_assert(sizeof(TRecord) == 16);

void WaitPassBaseline(benchmark::State& state)
{
    const auto ids = RandomIds(kTasks);
    for (auto _ : state) {
        std::vector<TRecord> records;
        records.reserve(ids.size());
        for (std::uint32_t id : ids)
            records.push_back(TRecord{id, 5, 0.0});
        std::vector<std::uint32_t> sorted(ids);
        std::sort(sorted.begin(), sorted.end());
        benchmark::DoNotOptimize(records.data());
        benchmark::DoNotOptimize(sorted.data());
        benchmark::ClobberMemory();
    }
}

void WaitPeak(benchmark::State& state, std::size_t count)
{
    double perTask = 0;
    for (auto _ : state)
        perTask = std::stod(ZrRunChild({"wait-peak", std::to_string(count)}));
    state.counters["bytes_per_task"] = perTask;
}

// Peak memory of one wait of kMemoryPasses passes, per task, beyond the task
// list itself.
int WaitPeakChild(std::size_t count)
{
    const auto tasks = Tasks(count);
    TCountingTaskControl control;
    TQuietAnswers answers(kMemoryPasses - 1);
    ZrResetPeakRss();
    const std::uint64_t before = ZrPeakRssBytes();
    control.WaitTasks(tasks, nullptr, false, nullptr);
    if (control.passes != kMemoryPasses)
        return 1;
    std::printf("%.2f\n", static_cast<double>(ZrPeakRssBytes() - before) / static_cast<double>(count));
    return 0;
}

void Register()
{
    benchmark::RegisterBenchmark("wait_pass/1000000/ours", WaitPassOurs)->UseRealTime()->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("wait_pass/1000000/baseline", WaitPassBaseline)
        ->UseRealTime()
        ->Unit(benchmark::kMillisecond);
    for (std::size_t count : {std::size_t{100000}, kTasks})
        benchmark::RegisterBenchmark(("wait_pass_peak/" + std::to_string(count)).c_str(), WaitPeak, count)
            ->Iterations(1)
            ->UseRealTime()
            ->Unit(benchmark::kMillisecond);

    ZrBenchAddRow({"one wait pass, 1,000,000 tasks",
                   {"wait_pass/1000000/ours"},
                   {"wait_pass/1000000/baseline"},
                   "time",
                   "<=",
                   1.5});
    ZrBenchAddRow({"wait memory per task over 5 passes, 1,000,000 tasks (baseline: 100,000)",
                   {"wait_pass_peak/1000000", "bytes_per_task"},
                   {"wait_pass_peak/100000", "bytes_per_task"},
                   "B/task",
                   "<=",
                   1.25});
}

} // namespace

int main(int argc, char** argv)
{
    Register();
    return ZrBenchMain(argc, argv, [](const std::vector<std::string>& args) {
        if (args.size() == 2 && args[0] == "wait-peak")
            return WaitPeakChild(std::stoul(args[1]));
        return 2;
    });
}
