// The states file that drives `wait --states` from scripts: an x-ini tree with
// one section per task, named by the task ID ("7" or "0x7"), holding
//   state     a whole number: 0 new, 1 running, 3 finished, 4 failed, 5 unknown
//   progress  the task's progress as a fraction (0 to 1)
// Other entries of a section are ignored. `states set` writes it; the host's
// writer replaces the file in one step, so a reader sees the old or the new
// file, never a mix.
#pragma once

#include <ZrParProcTaskControl.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>

struct TZrReportedState {
    std::int32_t state = TZrParProcTask::New;
    double progress = 0.0;
};
using TZrStatesReport = std::map<unsigned int, TZrReportedState>;

// The whole file. Throws std::runtime_error naming the file and the problem
// (a missing file included).
TZrStatesReport ZrReadStatesFile(const std::string& path);

// Sets task `id`'s state, and its progress when given, keeping the rest of
// the file; creates the file when missing. Holds the lock beside the file
// (TZrFileLock) from the read to the write, so that writers in parallel lose
// nothing. Throws std::runtime_error when an existing file is not a valid
// states file (it is then left alone), the lock is not had in time, or the
// new file cannot be written.
void ZrWriteTaskState(const std::string& path, unsigned int id, std::int32_t state, std::optional<double> progress);

// A state by name ("new", "running", "finished", "failed", "unknown", any
// case) or number; false when `text` is neither.
bool ZrParseTaskState(const std::string& text, std::int32_t& state);
// "new", "running", "finished", "failed", "unknown", or "waiting" for any
// other number (the wait treats those as new).
const char* ZrTaskStateName(std::int32_t state);

// Task control whose state query reads the states file on every pass. A task
// the file does not name is reported New (waiting), so a script may name its
// tasks as they start. While the file is missing or unreadable the last good
// report stands (New for all at first), and each new problem is logged once
// as a warning.
class TZrStatesFileTaskControl : public TZrParProcTaskControlImpl {
public:
    explicit TZrStatesFileTaskControl(std::string path) : path_(std::move(path)) {}

    void QueryParProcState(const TParProcStateParams& params) override;

private:
    std::string path_;
    TZrStatesReport last_;
    std::string lastProblem_;
};
