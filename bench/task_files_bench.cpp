// Task parameter files: LoadParamFromFile and SaveParamToFile beside pugixml
// parsing and saving the same document, and the peak memory of a load.
#include "ZrBench.h"

#include <ZrParProcTask.h>
#include <ZrXIniTree.h>

#include <pugixml.hpp>

#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <sys/stat.h>

namespace {

using TTaskHandle = var_a_legacy::var_a<TZrParProcSimpleTask*>;

// Entry counts of the parameter trees. Load and save run at all three sizes; the peak-memory runs
// use only the two larger ones.
const int kSizes[] = {20, 10000, 1000000};

// Entries go into sections of 50, and those into groups of 100 sections, with
// the mix of kinds and lengths of a real task's parameters: paths, labels,
// sizes, offsets, flags, factors, seeds.
TZrXIniTreeHandle MakeParams(int entries)
{
    // Each group holds 5,000 entries, so entry 5,000 opens group_1 and tile_100. The group is
    // added before the section on the same entry, so a new section lands in the new group.
    constexpr int kPerSection = 50;
    constexpr int kSectionsPerGroup = 100;
    auto tree = var_a_legacy::make_var_a<TZrXIniTree>();
    TZrXIniTree::TItem* group = nullptr;
    TZrXIniTree::TItem* section = nullptr;
    for (int i = 0; i < entries; ++i) {
        if (i % (kPerSection * kSectionsPerGroup) == 0)
            group = tree->AddSection(nullptr, "group_" + std::to_string(i / (kPerSection * kSectionsPerGroup)));
        if (i % kPerSection == 0)
            section = tree->AddSection(group, "tile_" + std::to_string(i / kPerSection));
        // Within a section, each kind occurs five times, at i % 50 / 10 values of 0 to 4, so names
        // stay unique there. Entry 123 is kind 3 with n = 2, which gives "height_2" in tile_2.
        const std::string n = std::to_string(i % kPerSection / 10);
        switch (i % 10) {
        case 0:
            // Entry 12345 gives "/data/run_12/input_12345.dat".
            tree->AddString(section, "input_path_" + n,
                            "/data/run_" + std::to_string(i / 1000) + "/input_" + std::to_string(i) + ".dat");
            break;
        case 1:
            tree->AddString(section, "label_" + n, "tile " + std::to_string(i / kPerSection));
            break;
        case 2:
            // The cast comes before the multiplication, so the product is computed in 64 bits.
            tree->AddUInt(section, "width_" + n, static_cast<std::uint64_t>(i) * 7 % 100000);
            break;
        case 3:
            tree->AddUInt(section, "height_" + n, static_cast<std::uint64_t>(i) * 13 % 100000);
            break;
        case 4:
            // Spans -1000 to 1000, so negative integers are written too.
            tree->AddInt(section, "offset_x_" + n, i % 2001 - 1000);
            break;
        case 5:
            tree->AddBool(section, "enabled_" + n, i % 3 != 0);
            break;
        case 6:
            tree->AddDouble(section, "scale_" + n, (i % 1000) / 8.0);
            break;
        case 7:
            tree->AddDouble(section, "threshold_" + n, (i % 997) * 0.25);
            break;
        case 8:
            tree->AddString(section, "mode_" + n, i % 2 ? "fast" : "accurate");
            break;
        default:
            // For entries below a million, the product stays far under 2^64, and the remainder
            // keeps the value within 32 bits.
            tree->AddUInt(section, "seed_" + n, static_cast<std::uint64_t>(i) * 2654435761u % 4294967296u);
            break;
        }
    }
    return tree;
}

// Reads the whole file as bytes. A file that cannot be opened gives an empty string, which the
// load_buffer check in Fixture then rejects.
std::string ReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// One tree size: the task, its saved file, the file's bytes and the pugixml
// document of those bytes. Saves go to a directory of their own, so the file
// that the loads read is never the one being replaced.
struct TTaskFile {
    // The saved task object itself; SaveOurs saves it again on every iteration.
    TTaskHandle task;
    std::string path;
    std::string saveDir;
    std::string bytes;
    // Parsed once from bytes; SaveBaseline writes it out on every iteration.
    pugi::xml_document doc;
};

// Built on first use and cached per entry count for the rest of the process, so every benchmark of
// a size shares one task and one file. Returned references stay valid because entries are never
// erased. mkdir fails on an existing directory, so a second build of the same size in one work
// directory would throw. The slot is filled only after every step succeeds.
TTaskFile& Fixture(int entries)
{
    static std::map<int, std::unique_ptr<TTaskFile>> fixtures;
    std::unique_ptr<TTaskFile>& slot = fixtures[entries];
    if (slot)
        return *slot;

    auto file = std::make_unique<TTaskFile>();
    const std::string n = std::to_string(entries);
    file->task = TZrParProcSimpleTask::VCreate();
    file->task->SetID(static_cast<unsigned int>(entries));
    file->task->SetName("bench task " + n, "");
    file->task->SetParams(MakeParams(entries).get());
    const std::string loadDir = ZrBenchWorkDir() + "load_" + n + "/";
    file->saveDir = ZrBenchWorkDir() + "save_" + n + "/";
    if (::mkdir(loadDir.c_str(), 0700) != 0 || ::mkdir(file->saveDir.c_str(), 0700) != 0 ||
        !file->task->SaveParamToFile(loadDir))
        throw std::runtime_error("cannot save the fixture of " + n + " entries");
    char name[32];
    // The loaded file's name is the ID set above in upper-case hex: 10000 gives "0x2710.xml". The
    // longest form, "0xFFFFFFFF.xml", fits in 32 bytes.
    std::snprintf(name, sizeof name, "0x%X.xml", static_cast<unsigned>(entries));
    file->path = loadDir + name;
    file->bytes = ReadFile(file->path);
    if (!file->doc.load_buffer(file->bytes.data(), file->bytes.size()))
        throw std::runtime_error("pugixml cannot read the fixture of " + n + " entries");
    slot = std::move(file);
    return *slot;
}

void LoadOurs(benchmark::State& state, int entries)
{
    const TTaskFile& file = Fixture(entries);
    // The reader is created outside the loop, so its construction is not timed.
    TTaskHandle reader = TZrParProcSimpleTask::VCreate();
    for (auto _ : state)
        if (!reader->LoadParamFromFile(file.path))
            state.SkipWithError("LoadParamFromFile failed");
    // Multiplying the file size by the iteration count gives bytes_per_second, the field the load
    // and save rows compare.
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(file.bytes.size()));
}

void LoadBaseline(benchmark::State& state, int entries)
{
    const TTaskFile& file = Fixture(entries);
    pugi::xml_document doc;
    // load_buffer copies the bytes, so the shared buffer stays as read, and each load replaces the
    // document's previous content.
    for (auto _ : state)
        if (!doc.load_buffer(file.bytes.data(), file.bytes.size()))
            state.SkipWithError("load_buffer failed");
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(file.bytes.size()));
}

void SaveOurs(benchmark::State& state, int entries)
{
    TTaskFile& file = Fixture(entries);
    for (auto _ : state)
        if (!file.task->SaveParamToFile(file.saveDir))
            state.SkipWithError("SaveParamToFile failed");
    // Counts the loaded file's size for the same document, so ours and the baseline are rated over
    // the same bytes.
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(file.bytes.size()));
}

void SaveBaseline(benchmark::State& state, int entries)
{
    const TTaskFile& file = Fixture(entries);
    // Written beside our saves, never to the file the loads read.
    const std::string path = file.saveDir + "baseline.xml";
    for (auto _ : state)
        if (!file.doc.save_file(path.c_str(), "  ", pugi::format_indent, pugi::encoding_utf8))
            state.SkipWithError("save_file failed");
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(file.bytes.size()));
}

// The load runs in a fresh process, so that the peak it reaches is its own
// and not what this process has held before.
void LoadPeak(benchmark::State& state, int entries)
{
    const TTaskFile& file = Fixture(entries);
    double peak = 0;
    for (auto _ : state)
        peak = std::stod(ZrRunChild({"load-peak", file.path}));
    // The peak row divides peak_bytes by file_bytes of this same run, which gives peak memory per
    // byte of file.
    state.counters["peak_bytes"] = peak;
    state.counters["file_bytes"] = static_cast<double>(file.bytes.size());
}

int LoadPeakChild(const std::string& path)
{
    // The reader exists before the peak is reset, so its construction falls within the starting
    // figure, and only what the load adds is printed. A failed load prints nothing and returns 1.
    TTaskHandle reader = TZrParProcSimpleTask::VCreate();
    ZrResetPeakRss();
    const std::uint64_t before = ZrPeakRssBytes();
    if (!reader->LoadParamFromFile(path))
        return 1;
    std::printf("%llu\n", static_cast<unsigned long long>(ZrPeakRssBytes() - before));
    return 0;
}

// Inserts a comma every three digits from the right: 1000000 gives "1,000,000". A short number
// such as 20 is left as is.
std::string Thousands(int n)
{
    std::string text = std::to_string(n);
    for (int at = static_cast<int>(text.size()) - 3; at > 0; at -= 3)
        text.insert(static_cast<std::size_t>(at), ",");
    return text;
}

void Register()
{
    for (int entries : kSizes) {
        const std::string n = std::to_string(entries);
        // Names such as "task_file_load/10000/ours" must match the bench names in the rows below.
        // bench_table removes option segments such as "/real_time" from run names before looking
        // them up.
        for (const auto& [what, ours, baseline] : {std::tuple{"task_file_load", &LoadOurs, &LoadBaseline},
                                                   std::tuple{"task_file_save", &SaveOurs, &SaveBaseline}}) {
            const std::string name = std::string(what) + "/" + n;
            benchmark::RegisterBenchmark((name + "/ours").c_str(), ours, entries)
                ->UseRealTime()
                ->Unit(benchmark::kMicrosecond);
            benchmark::RegisterBenchmark((name + "/baseline").c_str(), baseline, entries)
                ->UseRealTime()
                ->Unit(benchmark::kMicrosecond);
        }
    }
    // One iteration each, because every iteration starts a child process.
    for (int entries : {10000, 1000000})
        benchmark::RegisterBenchmark(("task_file_load_peak/" + std::to_string(entries)).c_str(), LoadPeak, entries)
            ->Iterations(1)
            ->UseRealTime()
            ->Unit(benchmark::kMillisecond);

    for (int entries : kSizes) {
        const std::string name = "task_file_load/" + std::to_string(entries);
        // The smallest file has no goal: opening the file outweighs parsing.
        const bool hasGoal = entries >= 10000;
        // An empty goal_op leaves the row without a goal, so the table prints dashes in its goal
        // and met cells.
        ZrBenchAddRow({"task file load, " + Thousands(entries) + " entries",
                       {name + "/ours", "bytes_per_second"},
                       {name + "/baseline", "bytes_per_second"},
                       "B/s",
                       hasGoal ? ">=" : "",
                       hasGoal ? 0.5 : 0.0});
    }
    for (int entries : {10000, 1000000}) {
        const std::string name = "task_file_load_peak/" + std::to_string(entries);
        // ours and baseline name the same run but different counters, so the ratio is peak memory
        // over file size, bounded by 4.
        ZrBenchAddRow({"task file load, " + Thousands(entries) + " entries: peak memory / file size",
                       {name, "peak_bytes"},
                       {name, "file_bytes"},
                       "B",
                       "<=",
                       4.0});
    }
    for (int entries : kSizes) {
        const std::string name = "task_file_save/" + std::to_string(entries);
        ZrBenchAddRow({"task file save, " + Thousands(entries) + " entries",
                       {name + "/ours", "bytes_per_second"},
                       {name + "/baseline", "bytes_per_second"},
                       "B/s",
                       ">=",
                       0.7});
    }
}

} // namespace

int main(int argc, char** argv)
{
    Register();
    // Serves the child that LoadPeak starts with the arguments "load-peak" and the file path. Any
    // other arguments return 2.
    return ZrBenchMain(argc, argv, [](const std::vector<std::string>& args) {
        if (args.size() == 2 && args[0] == "load-peak")
            return LoadPeakChild(args[1]);
        return 2;
    });
}
