// CanStartNewTask with 10,000 starts under way beside a scan of a std::map of
// 10,000 entries.
#include "ZrBench.h"

#include <ZrParProcCompInfo.h>

#include <cstdint>
#include <map>

namespace {

constexpr unsigned kStarts = 10000;
// Longer than any run: no start expires, so every call walks all of them.
constexpr unsigned kNeverMs = 4294967295u;

void CanStartOurs(benchmark::State& state)
{
    TZrParProcCompInfo computer;
    computer.SetActive(true);
    // Twice as many slots as starts, so a start is still allowed with all 10,000 under way; the
    // check after the loop depends on this.
    computer.SetMaxParTasks(static_cast<int>(2 * kStarts));
    for (unsigned id = 1; id <= kStarts; ++id)
        computer.AddTaskBeingStarted(id, kNeverMs);
    for (auto _ : state) {
        bool can = computer.CanStartNewTask();
        benchmark::DoNotOptimize(can);
    }
    if (!computer.CanStartNewTask())
        state.SkipWithError("the computer refuses a start");
}

void CanStartBaseline(benchmark::State& state)
{
    std::map<std::uint32_t, std::uint32_t> starts;
    for (unsigned id = 1; id <= kStarts; ++id)
        starts.emplace(id, kNeverMs);
    // DoNotOptimize on limit keeps the comparison from being folded away. 1000 is below every
    // deadline, so nothing counts as expired and each pass scans all entries.
    std::uint32_t limit = 1000;
    benchmark::DoNotOptimize(limit);
    for (auto _ : state) {
        std::size_t expired = 0;
        for (const auto& start : starts)
            expired += start.second < limit;
        benchmark::DoNotOptimize(expired);
    }
}

void Register()
{
    benchmark::RegisterBenchmark("can_start_new_task/10000/ours", CanStartOurs)
        ->UseRealTime()
        ->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark("can_start_new_task/10000/baseline", CanStartBaseline)
        ->UseRealTime()
        ->Unit(benchmark::kMicrosecond);
    // Both figures are times, so the goal bounds ours / baseline from above.
    ZrBenchAddRow({"CanStartNewTask, 10,000 starts under way",
                   {"can_start_new_task/10000/ours"},
                   {"can_start_new_task/10000/baseline"},
                   "time",
                   "<=",
                   1.5});
}

} // namespace

int main(int argc, char** argv)
{
    Register();
    return ZrBenchMain(argc, argv);
}
