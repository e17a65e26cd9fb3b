// Shared frame of the benchmark programs: every case runs beside its baseline
// in the same process, and each program describes the rows of the summary
// table (case, figures, goal) in its JSON output for bench_table.
#pragma once

#include <benchmark/benchmark.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

// Which figure of a benchmark a table cell shows: its median real time, its
// median bytes per second, or the median of one of its counters.
struct TZrBenchFigure {
    std::string bench;
    std::string field = "real_time"; // "real_time", "bytes_per_second" or a counter name
};

// One row of the summary table. The ratio is ours / baseline; `goal` bounds
// it from above ("<=") or below (">="); an empty `goalOp` means no goal. A
// row without a baseline (empty `baseline.bench`) has no ratio: its goal
// bounds our figure itself, in `unit`.
struct TZrBenchRow {
    std::string label;
    TZrBenchFigure ours;
    TZrBenchFigure baseline;
    std::string unit; // "time", "B/s", "B", "B/task"
    std::string goalOp;
    double goal = 0.0;
};

// Adds the row to the program's JSON context, in the order of the calls.
void ZrBenchAddRow(const TZrBenchRow& row);

// A fresh directory for the program's files, removed when the program ends:
// under ZR_BENCH_DIR when set, else under the system's temporary directory.
const std::string& ZrBenchWorkDir();

// Peak resident memory (VmHWM) of this process in bytes, and a reset of that
// peak to the current resident size; false when the kernel cannot reset it.
std::uint64_t ZrPeakRssBytes();
bool ZrResetPeakRss();

// Runs this program again with `args` (a child mode that ZrBenchMain hands to
// `child`) and returns what it printed on stdout; throws when it fails.
std::string ZrRunChild(const std::vector<std::string>& args);

// The whole program: a QCoreApplication, the module started, the file size
// cap, then either the child mode (argv[1] == "--child": `child` gets the
// remaining arguments and its result is the exit code) or the benchmarks.
int ZrBenchMain(int argc, char** argv, const std::function<int(const std::vector<std::string>&)>& child = {});
