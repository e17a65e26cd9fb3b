// wait, states set.
#include "Command.h"
#include "ExitCodes.h"
#include "OpenDbFailure.h"
#include "Output.h"
#include "StatesFile.h"
#include "ToolApp.h"
#include "ToolError.h"
#include "Values.h"

#include <ZrLog.h>
#include <ZrParProcDbTaskControl.h>
#include <ZrParProcTaskControl.h>
#include <ZrProgress.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <optional>
#include <utility>

namespace {

// A day: enough for any wait a person or a script follows.
constexpr std::uint64_t kMaxWaitTimeoutMs = 86400000;

// The console bar, which also ends its line before anything else is written
// to the terminal (log records, the abort question) and when the wait is
// left without Stop (an abort).
class TWaitProgress : public TZrConsoleProgressHandler {
public:
    // Drawn on stderr, which leaves stdout to what PrintOutcome writes, the --json object
    // included.
    explicit TWaitProgress(std::chrono::milliseconds interval) : TZrConsoleProgressHandler(stderr, "Waiting", interval)
    {
    }
    void Refresh() override
    {
        TZrConsoleProgressHandler::Refresh();
        // On a terminal a redraw leaves the cursor after the bar, so midLine_ is set. Otherwise it
        // stays false and EndLine adds no empty line.
        midLine_ = IsTerminal();
    }
    void OnStop() override
    {
        TZrConsoleProgressHandler::OnStop();
        // After a Stop, midLine_ is cleared, so later EndLine and OnRelease calls write nothing.
        // Only a wait left without Stop needs OnRelease to end the line.
        midLine_ = false;
    }
    void OnRelease() override { EndLine(); }
    // The first call after a redraw writes one newline and clears the flag; later calls do
    // nothing. The flush puts the newline out before whatever stderr text follows.
    void EndLine()
    {
        if (midLine_) {
            std::fputc('\n', stderr);
            std::fflush(stderr);
            midLine_ = false;
        }
    }

private:
    bool midLine_ = false;
};

// While a bar is drawn on the terminal, log records start on a line of their
// own; they go where the default log sends them (stderr and ZR_LOG_FILE).
class TLogBesideBar {
public:
    // The sink is swapped only for a terminal bar, and the destructor puts back the sink that
    // ZrLogSetSink returned. The lambda holds a reference to progress, so progress must be
    // declared before this guard, as it is in RunWait.
    explicit TLogBesideBar(TWaitProgress& progress) : active_(progress.IsTerminal())
    {
        if (!active_)
            return;
        previous_ = ZrLogSetSink([&progress](const TZrLogRecord& record) {
            progress.EndLine();
            ZrToolWriteLogRecord(record);
        });
    }
    ~TLogBesideBar()
    {
        if (active_)
            ZrLogSetSink(previous_);
    }
    // Not copyable, since a copy would put previous_ back a second time.
    TLogBesideBar(const TLogBesideBar&) = delete;
    TLogBesideBar& operator=(const TLogBesideBar&) = delete;

private:
    bool active_;
    TZrLogSink previous_;
};

// Thrown out of the wait when --timeout has passed; the wait passes it on.
struct TWaitTimedOut {};

// The task control of the wait (the library's own or the states file's)
// with what --timeout adds: the states of the last pass are kept, and once
// the deadline has passed a pass that leaves a task unfinished ends the wait.
// Only the states are read: the tasks are left as they are.
template <class TControl> class TTimedWait : public TControl {
public:
    template <class... TArgs>
    explicit TTimedWait(std::optional<std::chrono::steady_clock::time_point> deadline, TArgs&&... args)
        : TControl(std::forward<TArgs>(args)...), deadline_(deadline)
    {
    }
    void QueryParProcState(const TZrParProcTaskControl::TParProcStateParams& params) override
    {
        // The wrapped control's query runs first; then every state is recorded and the deadline
        // checked. So a time-out is noticed only at a pass, and a pass where all tasks finished
        // never times out, even past the deadline. With --timeout 1000 and --interval 250, the
        // wait ends at the first pass at or after one second that has a task unfinished.
        TControl::QueryParProcState(params);
        last_.clear();
        bool allFinished = true;
        for (const auto& task : params.Tasks) {
            last_.push_back(task.second->State);
            allFinished = allFinished && task.second->State == TZrParProcTask::Finished;
        }
        if (deadline_ && !allFinished && std::chrono::steady_clock::now() >= *deadline_)
            throw TWaitTimedOut();
    }
    // The states of the last pass, in the order of the tasks.
    const std::vector<TZrParProcTask::TState>& LastStates() const noexcept { return last_; }

private:
    // Empty without --timeout, and then no pass throws.
    std::optional<std::chrono::steady_clock::time_point> deadline_;
    std::vector<TZrParProcTask::TState> last_;
};

std::vector<std::pair<unsigned int, double>> WeightedTasks(const TZrArguments& args)
{
    // Each positional ID gets weight 1.0. Each --weight then sets the weight of every entry with
    // that ID. IDs compare as numbers, so --weight 0x1F=2 names task 31. Example: 7 9 --weight 9=3
    // gives (7, 1) and (9, 3).
    std::vector<std::pair<unsigned int, double>> tasks;
    for (const std::string& text : args.Positionals())
        tasks.emplace_back(ZrParseTaskId(text), 1.0);
    for (const std::string& setting : args.Values("weight")) {
        // Split at the first "=", so everything after it is the weight text.
        const std::size_t equals = setting.find('=');
        if (equals == std::string::npos)
            throw TZrUsageError("--weight " + ZrToolQuote(setting) + ": expected ID=WEIGHT");
        const unsigned int id = ZrParseTaskId(setting.substr(0, equals));
        const double weight = ZrParseDouble(setting.substr(equals + 1), "--weight " + setting.substr(0, equals));
        bool named = false;
        for (auto& task : tasks) {
            if (task.first == id) {
                task.second = weight;
                named = true;
            }
        }
        if (!named)
            throw TZrUsageError("--weight names task " + std::to_string(id) + ", which is not waited for");
    }
    return tasks;
}

// The values index kTokens and kLines in PrintOutcome, so the three must stay in this order.
enum class TOutcome { Finished, Aborted, TimedOut };

// Expects states to hold one entry per task, in the order of tasks. The JSON gives both the state
// name and its numeric code.
void PrintOutcome(TOutcome outcome, const std::vector<std::pair<unsigned int, double>>& tasks,
                  const std::vector<TZrParProcTask::TState>& states, bool asJson)
{
    static const char* const kTokens[] = {"finished", "aborted", "timed_out"};
    static const char* const kLines[] = {"all tasks finished", "aborted", "timed out"};
    const auto index = static_cast<std::size_t>(outcome);
    if (asJson) {
        TZrJsonWriter json;
        json.BeginObject().Key("result").String(kTokens[index]).Key("tasks").BeginArray();
        for (std::size_t i = 0; i < tasks.size(); ++i) {
            json.BeginObject().Key("id").UInt(tasks[i].first).Key("weight").Double(tasks[i].second);
            json.Key("state").String(ZrTaskStateName(states[i])).Key("state_code").Int(states[i]).EndObject();
        }
        ZrToolPrintLine(json.EndArray().EndObject().Text());
        return;
    }
    std::cout << kLines[index] << "\n";
    for (std::size_t i = 0; i < tasks.size(); ++i) {
        std::cout << "  task " << tasks[i].first << ": " << ZrTaskStateName(states[i]) << " (" << states[i] << ")\n";
    }
}

int RunWait(const TZrCommandRun& run)
{
    // static_cast<std::size_t>(-1) is the largest size_t, so there is no upper limit on the number
    // of IDs.
    run.args.ExpectPositionals(1, static_cast<std::size_t>(-1), "the IDs of the tasks to wait for");
    const std::vector<std::pair<unsigned int, double>> tasks = WeightedTasks(run.args);
    // The parser caps the value at 60000 and the check below requires at least 10, giving 10 to
    // 60000 ms.
    const auto interval =
        std::chrono::milliseconds(ZrParseUInt(run.args.Value("interval", "250"), 60000, "--interval"));
    if (interval.count() < 10)
        throw TZrUsageError("--interval: at least 10 milliseconds");

    std::optional<std::chrono::steady_clock::time_point> deadline;
    const bool timed = run.args.Has("timeout");
    // The deadline is taken before the store is opened, so connecting counts against --timeout.
    const std::uint64_t timeoutMs = timed ? ZrParseUInt(run.args.Value("timeout"), kMaxWaitTimeoutMs, "--timeout") : 0;
    if (timed)
        deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);

    // The task store is reached through OpenDb, which needs the application.
    std::optional<TZrToolApp> app;
    // Only one control is constructed. Declared after app, both are destroyed before it.
    std::optional<TTimedWait<TZrParProcDbTaskControl>> storeControl;
    std::optional<TTimedWait<TZrStatesFileTaskControl>> fileControl;
    if (run.args.Has("states")) {
        fileControl.emplace(deadline, run.args.Value("states"));
    } else {
        app.emplace(run);
        storeControl.emplace(deadline);
    }
    // A reference into whichever optional was filled; it stays valid to the end of the function.
    TZrParProcTaskControl& control = fileControl ? static_cast<TZrParProcTaskControl&>(*fileControl)
                                                 : static_cast<TZrParProcTaskControl&>(*storeControl);
    if (run.args.Has("warn-after"))
        control.SetTaskWaitTimeout(static_cast<long>(ZrParseInt(run.args.Value("warn-after"), "--warn-after")));

    std::vector<TZrParProcTask::TState> states;
    TWaitProgress progress(interval);
    // Aborted stays the outcome unless WaitTasks returns true or the deadline passes.
    TOutcome outcome = TOutcome::Aborted;
    try {
        // The guard lives only inside the try, so the previous log sink is back before the outcome
        // is printed.
        TLogBesideBar log(progress);
        if (control.WaitTasks(tasks, &states, run.args.Has("relative"), &progress))
            outcome = TOutcome::Finished;
    } catch (const TWaitTimedOut&) {
        outcome = TOutcome::TimedOut;
        // WaitTasks was left by the exception, so the states come from the last pass of whichever
        // control ran.
        states = fileControl ? fileControl->LastStates() : storeControl->LastStates();
    }
    PrintOutcome(outcome, tasks, states, run.args.Has("json"));
    if (outcome == TOutcome::Finished)
        return kExitOk;
    // Flushed so that the outcome comes out before the lines on stderr when both streams go to one
    // terminal or file.
    std::cout.flush();
    if (outcome == TOutcome::TimedOut) {
        // Never read, the states shown are guesses: that is no time-out of
        // the tasks but a database that could not be reached.
        if (storeControl && !storeControl->StoreReached()) {
            std::cerr << "zrparproc: the wait gave up after " << timeoutMs
                      << " ms: the processing database could not be reached\n";
            return kExitCannotConnect;
        }
        std::cerr << "zrparproc: the wait timed out after " << timeoutMs << " ms; the tasks were left as they are\n";
        return kExitTimedOut;
    }
    std::cerr << "zrparproc: the wait was aborted\n";
    // A store never read leaves every task unknown: for a database without
    // the processing schema, say what makes one.
    if (storeControl && !storeControl->StoreReached())
        if (const std::string hint = ZrTryOpenDb("zrparproc wait check").hint; !hint.empty())
            std::cerr << "zrparproc: " << hint << "\n";
    return kExitAborted;
}

int RunStatesSet(const TZrCommandRun& run)
{
    // FILE, ID, STATE and an optional PROGRESS. STATE is a name or a whole number through
    // ZrParseTaskState, and PROGRESS is parsed as a finite number.
    run.args.ExpectPositionals(3, 4, "FILE, ID and STATE");
    const std::vector<std::string>& p = run.args.Positionals();
    const unsigned int id = ZrParseTaskId(p[1]);
    std::int32_t state = 0;
    if (!ZrParseTaskState(p[2], state))
        throw TZrUsageError("STATE: " + ZrToolQuote(p[2]) +
                            " is neither new, running, finished, failed, unknown nor a whole number");
    std::optional<double> progress;
    if (p.size() == 4)
        progress = ZrParseDouble(p[3], "PROGRESS");
    ZrWriteTaskState(p[0], id, state, progress);
    return kExitOk;
}

} // namespace

const std::vector<TZrCommand>& ZrWaitCommands()
{
    // The same kind of static table as ZrUserCommands: name, usage, summary, help text, options
    // and handler.
    static const std::vector<TZrCommand> commands = {
        {"wait",
         "ID... [--weight ID=W]... [--relative] [--warn-after MS] [--timeout MS] [--states FILE] [--interval MS] "
         "[--json]",
         "wait for tasks with a progress bar",
         "Waits for the tasks as an application does (WaitTasks): the weighted progress is drawn as a\n"
         "bar on a terminal (plain lines on stderr otherwise); failed tasks are listed and the abort\n"
         "question is asked on the terminal - without one the proposed answer, yes, aborts.\n"
         "Without --states the tasks are followed in the task store of the processing database\n"
         "(TZrParProcDbTaskControl): waiting, ready and starting count as new, cancelled as failed,\n"
         "and a task that is not in the store as unknown, which fails the wait like a failed one.\n"
         "While the database cannot be reached, each task keeps its last known state (new when\n"
         "never seen), the wait goes on, and one warning is logged when the outage begins and one\n"
         "when it ends. Ends with the state of each task on stdout.\n"
         "\n"
         "Exit 0 when every task finished, 5 when the wait was aborted, 8 when --timeout passed\n"
         "first (the tasks are left alone; their last states are shown), 3 when --timeout passed\n"
         "and the database was never reached.\n"
         "\n"
         "Options:\n"
         "  --weight ID=W      task ID's share of the overall progress (default 1); repeatable\n"
         "  --relative         show progress relative to the lowest overall progress seen\n"
         "  --warn-after MS    log a warning when no task has been running for MS milliseconds\n"
         "                     (default 30000; negative: never)\n"
         "  --timeout MS       give up after MS milliseconds, at the first pass after it, when a\n"
         "                     task has not finished (default: wait until the end)\n"
         "  --states FILE      take the states from FILE, read on every pass (see 'states set');\n"
         "                     a task FILE does not name is waiting; while FILE is missing or\n"
         "                     unreadable the last states read stand\n"
         "  --interval MS      time between passes, 10 to 60000 (default 250)\n"
         "  --json             the outcome as one JSON object on stdout\n",
         {{"weight", true, true},
          {"relative", false, false},
          {"warn-after", true, false},
          {"timeout", true, false},
          {"states", true, false},
          {"interval", true, false},
          {"json", false, false}},
         RunWait},
        {"states set",
         "FILE ID STATE [PROGRESS]",
         "report a task's state in a states file for wait --states",
         "Sets task ID's state, and its progress when given, in FILE (created when missing; the other\n"
         "tasks in it are kept). The file is replaced in one step, so a running wait reads the old or\n"
         "the new file. Calls in parallel take turns through a lock file beside FILE (\".NAME.lock\");\n"
         "one that waits longer than ZR_LOCK_TIMEOUT_MS (default 10000) milliseconds fails (exit 1).\n"
         "STATE is new (0), running (1), finished (3), failed (4), unknown (5) or another whole\n"
         "number (waiting); PROGRESS is a fraction from 0 to 1.\n"
         "\n"
         "The file is an x-ini tree: one section per task named by its ID, with the entries\n"
         "\"state\" (uint) and \"progress\" (double).\n"
         "\n"
         "  zrparproc states set /tmp/states 7 running 0.5\n",
         {},
         RunStatesSet},
    };
    return commands;
}
