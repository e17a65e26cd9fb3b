/*
 * Reads and writes the x-ini states file. Reading parses the whole tree and then checks that every
 * top-level item is a section named by a task ID, taking its state and progress. A write takes the
 * file lock, reads and checks any existing file, edits or adds the task's section, and writes the
 * whole tree back. The task control reads the file on each pass and keeps the last good report.
 */
#include "StatesFile.h"

#include "Values.h"

#include <ZrFileLock.h>
#include <ZrFileStream.h>
#include <ZrLog.h>
#include <ZrPath.h>
#include <ZrXIniTree.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <limits>
#include <stdexcept>

namespace {

const char kState[] = "state";
const char kProgress[] = "progress";

struct TStateName {
    std::int32_t state;
    const char* name;
};
// Used in both directions: names to numbers when parsing, numbers to names when printing. The
// state number 2 has no entry.
const TStateName kStateNames[] = {
    {TZrParProcTask::New, "new"},       {TZrParProcTask::Running, "running"}, {TZrParProcTask::Finished, "finished"},
    {TZrParProcTask::Failed, "failed"}, {TZrParProcTask::Unknown, "unknown"},
};

// Builds messages such as "the states file /x/states holds ...".
[[noreturn]] void Refuse(const std::string& path, const std::string& problem)
{
    throw std::runtime_error("the states file " + path + " " + problem);
}

// Integer entries are accepted too, so "progress = 1" reads as 1.0; the range is not checked here.
double ReadProgress(const TZrXIniTree::TItem& item)
{
    switch (item.Type()) {
    case TZrXIniTree::xtDouble:
        return item.AsDouble();
    case TZrXIniTree::xtInt:
        return static_cast<double>(item.AsInt());
    case TZrXIniTree::xtUInt:
        return static_cast<double>(item.AsUInt());
    default:
        throw std::runtime_error("\"progress\" is not a number");
    }
}

TZrXIniTreeHandle ReadTree(const std::string& path)
{
    TZrFileStream stream(TZrPath(path), ZrFileModeRead, ZrFileShareAll);
    return ReadZrXIniTree(stream, true, nullptr);
}

// The task ID a top-level section stands for; throws for anything else.
unsigned int SectionId(const std::string& path, const TZrXIniTree::TItem& item)
{
    unsigned int id = 0;
    if (!item.IsSection() || !ZrTryParseTaskId(item.Name(), id))
        Refuse(path, "holds \"" + item.Name() + "\", which is not a section named by a task ID");
    return id;
}

TZrStatesReport ReportOf(const std::string& path, const TZrXIniTreeHandle& tree)
{
    TZrStatesReport report;
    for (const TZrXIniTree::TItem* section = tree->Root()->FirstChild(); section; section = section->Next()) {
        // An item that is not a task-ID section throws, refusing the whole file rather than
        // skipping that item.
        const unsigned int id = SectionId(path, *section);
        TZrReportedState reported;
        // An absent entry keeps its default: state New, progress 0.0.
        try {
            if (const TZrXIniTree::TItem* state = tree->Find(section, kState))
                reported.state = ZrXIniValue::Read<std::int32_t>(*state);
            if (const TZrXIniTree::TItem* progress = tree->Find(section, kProgress))
                reported.progress = ReadProgress(*progress);
        } catch (const std::exception& e) {
            // Errors from reading an entry are rethrown with the file and the task's section name
            // added.
            Refuse(path, "has a bad entry for task " + section->Name() + ": " + e.what());
        }
        // The first section of an ID counts, as a lookup finds the first.
        report.emplace(id, reported);
    }
    return report;
}

} // namespace

TZrStatesReport ZrReadStatesFile(const std::string& path)
{
    return ReportOf(path, ReadTree(path));
}

void ZrWriteTaskState(const std::string& path, unsigned int id, std::int32_t state, std::optional<double> progress)
{
    // Another writer's change between this read and this write would be lost.
    const TZrFileLock lock{TZrPath(path)};
    // With `ec`, an error from exists() yields false instead of throwing, and the file is then
    // treated as missing.
    std::error_code ec;
    TZrXIniTreeHandle tree;
    if (std::filesystem::exists(path, ec)) {
        tree = ReadTree(path);
        ReportOf(path, tree); // refuses a file that is not a states file
    } else {
        tree = var_a_legacy::make_var_a<TZrXIniTree>();
    }

    TZrXIniTree::TItem* section = nullptr;
    // The first section with this ID is edited, the same one a reader takes.
    for (TZrXIniTree::TItem* item = tree->Root()->FirstChild(); item && !section; item = item->Next())
        if (SectionId(path, *item) == id)
            section = item;
    if (!section)
        section = tree->AddSection(nullptr, std::to_string(id));

    TZrXIniTree::TItem* stateItem = tree->Find(section, kState);
    // The new entry starts as an empty string; the Set call below gives it its numeric value.
    if (!stateItem)
        stateItem = tree->AddString(section, kState, std::string());
    // A state of 0 or more is stored unsigned and a negative one signed: 3 goes through SetUInt,
    // -1 through SetInt.
    if (state >= 0)
        tree->SetUInt(stateItem, static_cast<std::uint64_t>(state));
    else
        tree->SetInt(stateItem, state);
    // Without a value, any existing progress stays as it is.
    if (progress) {
        TZrXIniTree::TItem* progressItem = tree->Find(section, kProgress);
        if (!progressItem)
            progressItem = tree->AddString(section, kProgress, std::string());
        tree->SetDouble(progressItem, *progress);
    }

    ZrRemoveStaleTempFiles(TZrPath(path));
    TZrFileStream stream(TZrPath(path), ZrFileModeWrite, ZrFileShareAll);
    // A failed Close also counts as a failed write.
    if (!WriteZrXIniTree(stream, tree, 0, false, nullptr) || !stream.Close())
        Refuse(path, "cannot be written");
}

bool ZrParseTaskState(const std::string& text, std::int32_t& state)
{
    // The lowercase copy is used only to match names; the number parse uses the text as given.
    std::string lower = text;
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    for (const TStateName& entry : kStateNames) {
        if (lower == entry.name) {
            state = entry.state;
            return true;
        }
    }
    try {
        const std::int64_t number = ZrParseInt(text, "STATE");
        // A number outside the int32 range, such as 3000000000, is rejected with false.
        if (number < std::numeric_limits<std::int32_t>::min() || number > std::numeric_limits<std::int32_t>::max())
            return false;
        state = static_cast<std::int32_t>(number);
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

const char* ZrTaskStateName(std::int32_t state)
{
    for (const TStateName& entry : kStateNames)
        if (entry.state == state)
            return entry.name;
    // For example, 2 or 42 yields "waiting".
    return "waiting";
}

void TZrStatesFileTaskControl::QueryParProcState(const TParProcStateParams& params)
{
    std::string problem;
    std::error_code ec;
    // While the file is missing, last_ is kept as it is.
    if (!std::filesystem::exists(path_, ec)) {
        problem = "The states file " + path_ + " does not exist (yet): the tasks count as waiting";
    } else {
        try {
            last_ = ZrReadStatesFile(path_);
        } catch (const std::exception& e) {
            problem = std::string(e.what()) + ": the last states read stand";
        }
    }
    // Logged only when the problem changes. A successful read empties it, so the same failure
    // coming back later is logged again.
    if (!problem.empty() && problem != lastProblem_)
        ZrLogWriteWarning(problem, 3, 0);
    lastProblem_ = problem;

    for (const auto& [id, info] : params.Tasks) {
        const auto it = last_.find(id);
        // A task the report does not name gets the defaults: New, progress 0.
        const TZrReportedState reported = it == last_.end() ? TZrReportedState() : it->second;
        // Any int32 from the file is passed on as a state, including numbers that have no name.
        info->State = static_cast<TZrParProcTask::TState>(reported.state);
        info->Progress = reported.progress;
    }
}
