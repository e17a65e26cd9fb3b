// Task control: waiting for tasks pass by pass, with weighted progress, the
// failed-task question, the waiting warning and the shared time-out.
#include <ZrParProcTaskControl.h>

#include <ZrMessage.h>
#include <ZrProgress.h>
#include <ZrResources.h>
#include <ZrYesOrNo.h>

#include "module/ZrModule_Initializer.h"

#include "ZrTestEnv.h"

#include <gmock/gmock.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <deque>
#include <functional>
#include <limits>
#include <numeric>
#include <random>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

// Deleting through the interface must not compile; the implementation lives
// on the stack and as a base.
static_assert(!std::is_destructible_v<TZrParProcTaskControl> && std::is_abstract_v<TZrParProcTaskControl>);
// Tests create the implementation on the stack and by default construction, as the library does.
static_assert(std::is_destructible_v<TZrParProcTaskControlImpl> &&
              std::is_default_constructible_v<TZrParProcTaskControlImpl>);
// With no virtual destructor, the implementation must not be deleted through a base pointer.
static_assert(!std::has_virtual_destructor_v<TZrParProcTaskControlImpl>);
// Having no data members means state such as the wait time-out cannot be held per object; the last
// test checks that it is shared.
static_assert(sizeof(TZrParProcTaskControlImpl) == sizeof(void*), "no data beside the table of virtual functions");

namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

using TState = TZrParProcTask::TState;
using TTaskInfo = TZrParProcTaskControl::TParProcStateParams::TTaskInfo;
using TTasks = std::vector<std::pair<unsigned int, double>>;
using TPass = std::vector<TTaskInfo>;

// The module whose resource strings TearDown resets after a test overrides them.
const char* const kModule = "ZrParProcS";
// The time-out that GetTaskWaitTimeout reports at start. TearDown sets it back because the value
// is shared by every object and so outlives a test.
constexpr long kDefaultTimeout = 30000;
// A broken wait that never ends fails the test instead of hanging it.
constexpr int kRunawayPasses = 5000;

// Thrown by the scripted parts so that a test can tell its own exception.
struct ScriptError {
    std::string where;
};
struct RunawayWait {};

// Plays a script of reports pass by pass; the last pass repeats. A pass
// shorter than the task list leaves the rest of the records alone.
class ScriptedControl : public TZrParProcTaskControlImpl {
public:
    explicit ScriptedControl(std::vector<std::string>* events) : events_(events) {}

    void QueryParProcState(const TParProcStateParams& params) override
    {
        events_->push_back("Query");
        // Throwing once too many passes have run turns a wait that never ends into a test failure.
        if (++passes > kRunawayPasses)
            throw RunawayWait{};
        ids.clear();
        for (const auto& entry : params.Tasks) {
            ids.push_back(entry.first);
            // Goes false if any query sees a record that is not Unknown with progress 0. Only the
            // single-pass test reads it.
            if (entry.second->State != TZrParProcTask::Unknown || entry.second->Progress != 0.0)
                recordsStartedUnknown = false;
        }
        if (beforePass)
            beforePass(passes);
        if (script.empty())
            return;
        // A pass past the end of the script replays the last one. With 3 scripted passes, query 5
        // uses index min(5, 3) - 1 = 2.
        const TPass& pass = script[std::min<std::size_t>(static_cast<std::size_t>(passes), script.size()) - 1];
        // Bounded by both lengths, so a short pass leaves the remaining records as WaitTasks gave
        // them.
        for (std::size_t i = 0; i < pass.size() && i < params.Tasks.size(); ++i)
            *params.Tasks[i].second = pass[i];
    }

    std::vector<TPass> script;
    // Called with the pass number (from 1) before the pass's reports are given.
    std::function<void(int pass)> beforePass;
    // Public, so tests set it back to 0 between cases and the script starts again from its first
    // pass.
    int passes = 0;
    std::vector<unsigned int> ids; // as the last query saw them
    bool recordsStartedUnknown = true;

private:
    std::vector<std::string>* events_;
};

class RecordingHandler : public TZrProgressHandler {
public:
    explicit RecordingHandler(std::vector<std::string>* events) : events_(events) {}

    bool IsReady() override
    {
        Note("IsReady");
        // Once the queued answers run out, the handler reports ready.
        if (readyAnswers.empty())
            return true;
        const bool ready = readyAnswers.front();
        readyAnswers.pop_front();
        return ready;
    }
    void Poll() override
    {
        Note("Poll");
        // The same runaway limit as the query, for waits that keep polling without querying.
        if (++polls_ > kRunawayPasses)
            throw RunawayWait{};
    }
    void SetPosition(double position) override
    {
        Note("SetPosition");
        positions.push_back(position);
    }
    void Refresh() override { Note("Refresh"); }
    void OnStart() override { Note("OnStart"); }
    void OnStop() override { Note("OnStop"); }
    void OnRelease() override { Note("OnRelease"); }

    // Counts over the shared event list, so it also sees "Query" and "Question" entries if asked.
    int Calls(const std::string& op) const
    {
        return static_cast<int>(std::count(events_->begin(), events_->end(), op));
    }

    std::deque<bool> readyAnswers; // then ready
    std::vector<double> positions;
    // Called after each operation is noted; may throw.
    std::function<void(const std::string& op)> hook;

private:
    void Note(const std::string& op)
    {
        events_->push_back(op);
        if (hook)
            hook(op);
    }

    std::vector<std::string>* events_;
    int polls_ = 0;
};

struct Question {
    std::string text;
    bool proposed;
    // The log size when the question came; it shows whether the error was logged before asking.
    std::size_t logRecordsBefore;
};

class TaskControlTest : public ZrTempHomeTest {
protected:
    void SetUp() override
    {
        ZrTempHomeTest::SetUp();
        ZrSetYesOrNoHandler([this](const std::string& text, bool proposed) {
            events_.push_back("Question");
            questions_.push_back({text, proposed, log_.Count()});
            if (questionThrows_)
                throw ScriptError{"question"};
            if (answers_.empty())
                return true;
            const bool answer = answers_.front();
            answers_.pop_front();
            return answer;
        });
    }
    void TearDown() override
    {
        // Restores the shared time-out before the base tear-down, so a later test starts from
        // kDefaultTimeout.
        control_.SetTaskWaitTimeout(kDefaultTimeout);
        ZrResetResStrings(kModule);
        ZrTempHomeTest::TearDown();
    }

    std::vector<TZrLogRecord> Records(TZrLogKind kind) const
    {
        std::vector<TZrLogRecord> out;
        for (const TZrLogRecord& r : log_.Records())
            if (r.kind == kind)
                out.push_back(r);
        return out;
    }

    std::vector<std::string> events_;
    ZrLogCapture log_;
    std::deque<bool> answers_; // then yes
    bool questionThrows_ = false;
    std::vector<Question> questions_;
    // Declared after events_, so the pointer they receive refers to a list that is already built
    // and outlives them.
    ScriptedControl control_{&events_};
    RecordingHandler handler_{&events_};
};

TTasks TasksWithIds(const std::vector<unsigned int>& ids)
{
    TTasks tasks;
    for (unsigned int id : ids)
        tasks.emplace_back(id, 1.0);
    return tasks;
}

TPass AllIn(TState state, std::size_t count, double progress = 0.0)
{
    // count identical records in one pass.
    return TPass(count, TTaskInfo{state, progress});
}

// The question as the resource texts of the moment give it.
std::string ExpectedQuestion(const std::string& list, const std::string& endMark)
{
    // Built from the current resource texts, so overrides made by a test are followed.
    TZrMessage failure(ZrResString("global.ErrTasksFailed_list_eos"));
    failure << list << endMark;
    return std::string(failure.c_str()) + "\n" + ZrResString("global.AbortProcessing");
}

std::string JoinIds(const std::vector<unsigned int>& ids)
{
    std::string text;
    for (unsigned int id : ids)
        text += (text.empty() ? "" : ", ") + std::to_string(id);
    return text;
}

TEST_F(TaskControlTest, EmptyListReturnsTrueAndTouchesNothing)
{
    std::vector<TState> states{TZrParProcTask::Failed, TZrParProcTask::Running};

    // With no tasks, the states vector and the handler are left alone.
    EXPECT_TRUE(control_.WaitTasks({}, &states, true, &handler_));

    EXPECT_THAT(states, ElementsAre(TZrParProcTask::Failed, TZrParProcTask::Running));
    EXPECT_TRUE(events_.empty()); // neither the handler nor the query
    EXPECT_EQ(log_.Count(), 0u);
}

TEST_F(TaskControlTest, AllFinishedInOnePassStopsTheScopeAndReturnsTrue)
{
    control_.script = {AllIn(TZrParProcTask::Finished, 2, 1.0)};
    std::vector<TState> states(5, TZrParProcTask::Failed);
    // Calls go through a base reference, so the virtual dispatch of the interface is exercised.
    TZrParProcTaskControl& control = control_; // through the interface's table

    EXPECT_TRUE(control.WaitTasks({{12, 1.0}, {11, 2.0}}, &states, false, &handler_));

    EXPECT_THAT(events_,
                ElementsAre("OnStart", "IsReady", "Poll", "Query", "SetPosition", "Refresh", "OnStop", "OnRelease"));
    EXPECT_THAT(handler_.positions, ElementsAre(1.0));
    EXPECT_THAT(states, ElementsAre(TZrParProcTask::Finished, TZrParProcTask::Finished));
    // The query sees the ids in the order the caller gave them, not sorted.
    EXPECT_THAT(control_.ids, ElementsAre(12u, 11u));
    EXPECT_TRUE(control_.recordsStartedUnknown);
    EXPECT_EQ(log_.Count(), 0u);
    EXPECT_TRUE(questions_.empty());
}

// The base query fills no records, so every task stays Unknown and is listed as failed in each
// pass. The first "no" leads to a second pass, and the "yes" there aborts with false.
TEST_F(TaskControlTest, LibraryQueryLeavesEveryTaskFailedUntilTheUserAborts)
{
    TZrParProcTaskControlImpl library;
    answers_ = {false, true};
    std::vector<TState> states;

    EXPECT_FALSE(library.WaitTasks(TasksWithIds({7, 3, 5}), &states, false, &handler_));

    // The list is sorted ascending even though the ids were given as 7, 3, 5.
    const std::string question = ExpectedQuestion("3, 5, 7", ".");
    EXPECT_EQ(question, "These tasks have failed: 3, 5, 7.\nAbort processing?");
    ASSERT_EQ(questions_.size(), 2u); // "no" asks again in the next pass
    for (std::size_t i = 0; i < questions_.size(); ++i) {
        EXPECT_EQ(questions_[i].text, question);
        EXPECT_TRUE(questions_[i].proposed);
        EXPECT_EQ(questions_[i].logRecordsBefore, i + 1); // logged, then asked
    }
    const std::vector<TZrLogRecord> errors = Records(TZrLogKind::Error);
    ASSERT_EQ(errors.size(), 2u);
    for (const TZrLogRecord& error : errors) {
        EXPECT_EQ(error.text, question);
        EXPECT_EQ(error.level, 5);
    }
    EXPECT_EQ(log_.Count(), 2u);
    EXPECT_THAT(states, ElementsAre(TZrParProcTask::Unknown, TZrParProcTask::Unknown, TZrParProcTask::Unknown));
    // One position per pass; tasks left Unknown at progress 0 give 0.
    EXPECT_THAT(handler_.positions, ElementsAre(0.0, 0.0));
    // An abort skips OnStop, but OnRelease is still the last call.
    EXPECT_EQ(handler_.Calls("OnStop"), 0);
    EXPECT_EQ(events_.back(), "OnRelease");
}

TEST_F(TaskControlTest, FailedTaskAnsweredNoThenFinishedEndsWithTrue)
{
    control_.script = {{{TZrParProcTask::Failed, 0.5}, {TZrParProcTask::Running, 0.5}},
                       AllIn(TZrParProcTask::Finished, 2, 1.0)};
    // "No" to the failure in pass 1 continues the wait; pass 2 finishes both tasks.
    answers_ = {false};

    EXPECT_TRUE(control_.WaitTasks({{8, 1.0}, {9, 1.0}}, nullptr, false, &handler_));

    // The position is shown before the question of the same pass.
    EXPECT_THAT(events_, ElementsAre("OnStart", "IsReady", "Poll", "Query", "SetPosition", "Refresh", "Question",
                                     "IsReady", "Poll", "Query", "SetPosition", "Refresh", "OnStop", "OnRelease"));
    ASSERT_EQ(questions_.size(), 1u);
    EXPECT_EQ(questions_[0].text, ExpectedQuestion("8", "."));
    // Pass 1 has equal weights and progress 0.5 and 0.5, giving 0.5; pass 2 gives 1.0.
    EXPECT_THAT(handler_.positions, ElementsAre(0.5, 1.0));
}

TEST_F(TaskControlTest, FailedListHoldsTheHundredSmallestIdsInOrder)
{
    auto shuffled = [](unsigned int first, unsigned int last) {
        std::vector<unsigned int> ids(last - first + 1);
        std::iota(ids.begin(), ids.end(), first);
        std::shuffle(ids.begin(), ids.end(), std::mt19937(42));
        return ids;
    };
    auto range = [](unsigned int first, unsigned int last) {
        std::vector<unsigned int> ids(last - first + 1);
        std::iota(ids.begin(), ids.end(), first);
        return ids;
    };
    struct Case {
        const char* label;
        std::vector<unsigned int> ids;
        TPass reports; // the rest are left Unknown
        std::string list;
        const char* endMark;
    };
    // 1000..1100 holds 101 ids, so the list keeps 1000..1099 and ends with "..." instead of ".".
    const Case cases[] = {
        {"exactly 100", shuffled(1, 100), {}, JoinIds(range(1, 100)), "."},
        {"101 cut to the 100 smallest", shuffled(1000, 1100), {}, JoinIds(range(1000, 1099)), "..."},
        {"Failed and Unknown listed, duplicates kept, others not",
         {4, 2, 4, 9, 6, 1},
         {{TZrParProcTask::Failed, 0},
          {TZrParProcTask::Unknown, 0},
          {TZrParProcTask::Failed, 0},
          {TZrParProcTask::Finished, 0},
          {TZrParProcTask::Running, 0},
          {TZrParProcTask::New, 0}},
         "2, 4, 4",
         "."},
        {"unsigned decimal", {4294967295u, 0}, {}, "0, 4294967295", "."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        questions_.clear();
        // Resets the pass count so the new script starts at its first pass.
        control_.passes = 0;
        control_.script = {c.reports};

        // A null handler is accepted; the question is still asked.
        EXPECT_FALSE(control_.WaitTasks(TasksWithIds(c.ids), nullptr, false, nullptr));

        ASSERT_EQ(questions_.size(), 1u);
        EXPECT_EQ(questions_[0].text, ExpectedQuestion(c.list, c.endMark));
    }
}

TEST_F(TaskControlTest, QuestionFollowsTheResourceTextsOfTheMoment)
{
    // %1 takes the id list and %2 the end mark, as the expected "[1, 2|.]" shows.
    ZrSetResString(kModule, "global.ErrTasksFailed_list_eos", "[%1|%2]");
    ZrSetResString(kModule, "global.AbortProcessing", "Stop?");

    TZrParProcTaskControlImpl library;
    EXPECT_FALSE(library.WaitTasks(TasksWithIds({2, 1}), nullptr, false, &handler_));

    ASSERT_EQ(questions_.size(), 1u);
    EXPECT_EQ(questions_[0].text, "[1, 2|.]\nStop?");
    EXPECT_TRUE(log_.Contains("[1, 2|.]\nStop?"));
}

TEST_F(TaskControlTest, WeightedProgressIsClampedAndNormalised)
{
    struct Task {
        double weight;
        double progress;
    };
    struct Case {
        const char* label;
        std::vector<Task> tasks;
        double expected;
    };
    const double notANumber = std::numeric_limits<double>::quiet_NaN();
    // Worked values: weights 1 and 3 give (1·1 + 3·0)/4 = 0.25. Weights summing to 0 give the
    // plain weighted sum, 1·1 + (−1)·0.25 = 0.75. Weights 2 and −1 give (2 − 0.5)/1 = 1.5. NaN and
    // 1.0 give (0 + 1)/2 = 0.5.
    const Case cases[] = {
        {"weights 1 and 3", {{1, 1.0}, {3, 0.0}}, 0.25},
        {"above 1 counts as 1", {{1, 1.5}}, 1.0},
        {"below 0 counts as 0", {{1, -0.2}}, 0.0},
        {"clamped before weighting", {{1, 1.5}, {1, -0.2}}, 0.5},
        {"all weights 0 give the weighted sum", {{0, 0.5}, {0, 1.0}}, 0.0},
        {"weights that cancel give the weighted sum", {{1, 1.0}, {-1, 0.25}}, 0.75},
        {"negative weights taken as they come", {{2, 1.0}, {-1, 0.5}}, 1.5},
        {"not a number counts as 0", {{1, notANumber}, {1, 1.0}}, 0.5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        handler_.positions.clear();
        control_.passes = 0;
        TTasks tasks;
        TPass reports;
        for (const Task& task : c.tasks) {
            // Ids run from 1 in the order of the cases' tasks.
            tasks.emplace_back(static_cast<unsigned int>(tasks.size() + 1), task.weight);
            reports.push_back({TZrParProcTask::Finished, task.progress});
        }
        control_.script = {reports};

        EXPECT_TRUE(control_.WaitTasks(tasks, nullptr, false, &handler_));

        ASSERT_EQ(handler_.positions.size(), 1u);
        EXPECT_DOUBLE_EQ(handler_.positions[0], c.expected);
    }
}

TEST_F(TaskControlTest, RelativeReportingMeasuresFromTheLowestOverallProgress)
{
    struct Case {
        const char* label;
        bool relative;
        std::vector<double> overall; // one per pass; the last pass finishes
        std::vector<double> positions;
    };
    // The expected values fit (p − low)/(1 − low), with low the lowest progress so far. In
    // "rising", 0.7 after 0.4 gives 0.3/0.6 = 0.5. In "the base follows a drop", 0.6 after a low
    // of 0.2 gives 0.4/0.8 = 0.5.
    const Case cases[] = {
        {"rising", true, {0.4, 0.7, 1.0}, {0.0, 0.5, 1.0}},
        {"a first complete pass", true, {1.0}, {0.5}},
        {"the base follows a drop", true, {0.5, 0.2, 0.6}, {0.0, 0.0, 0.5}},
        {"absolute", false, {0.4, 0.7, 1.0}, {0.4, 0.7, 1.0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        handler_.positions.clear();
        control_.passes = 0;
        control_.script.clear();
        for (std::size_t i = 0; i < c.overall.size(); ++i) {
            const bool last = i + 1 == c.overall.size();
            // One task, Running in every pass but the last, which reports Finished.
            control_.script.push_back({{last ? TZrParProcTask::Finished : TZrParProcTask::Running, c.overall[i]}});
        }

        EXPECT_TRUE(control_.WaitTasks({{1, 1.0}}, nullptr, c.relative, &handler_));

        ASSERT_EQ(handler_.positions.size(), c.positions.size());
        for (std::size_t i = 0; i < c.positions.size(); ++i)
            EXPECT_DOUBLE_EQ(handler_.positions[i], c.positions[i]) << "pass " << i + 1;
    }
}

TEST_F(TaskControlTest, WaitingWarningIsWrittenOnceUntilATaskHasRun)
{
    constexpr int kWaiting = 0, kRunning = 1, kDone = 2;
    struct Phase {
        int kind;
        int passes;
    };
    struct Case {
        const char* label;
        long timeout;
        std::vector<Phase> phases; // each pass lasts at least 1 ms
        std::size_t warnings;
    };
    // Each pass lasts at least 1 ms, so 30 waiting passes take at least three times a 10 ms
    // time-out, yet warn only once. A running pass between two waiting phases allows a second
    // warning. 60 running passes against 40 ms give none.
    const Case cases[] = {
        {"waiting three times the time-out", 10, {{kWaiting, 30}, {kDone, 1}}, 1},
        {"a running task re-arms it", 10, {{kWaiting, 30}, {kRunning, 1}, {kWaiting, 30}, {kDone, 1}}, 2},
        {"a task running in every pass", 40, {{kRunning, 60}, {kDone, 1}}, 0},
        {"a negative time-out never expires", -1, {{kWaiting, 30}, {kDone, 1}}, 0},
        {"a very negative one neither", LONG_MIN, {{kWaiting, 30}, {kDone, 1}}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        log_.Clear();
        control_.passes = 0;
        control_.SetTaskWaitTimeout(c.timeout);
        control_.script.clear();
        for (const Phase& phase : c.phases) {
            for (int i = 0; i < phase.passes; ++i) {
                if (phase.kind == kWaiting) // 2 is no state of its own: it waits as New does
                    control_.script.push_back({{TZrParProcTask::New, 0}, {static_cast<TState>(2), 0}});
                else if (phase.kind == kRunning)
                    control_.script.push_back({{TZrParProcTask::Running, 0}, {TZrParProcTask::New, 0}});
                else
                    control_.script.push_back(AllIn(TZrParProcTask::Finished, 2, 1.0));
            }
        }
        // The 1 ms pause before each pass makes the elapsed time grow with the pass count.
        control_.beforePass = [](int) { std::this_thread::sleep_for(std::chrono::milliseconds(1)); };

        EXPECT_TRUE(control_.WaitTasks({{1, 1.0}, {2, 1.0}}, nullptr, false, nullptr));

        const std::vector<TZrLogRecord> warnings = Records(TZrLogKind::Warning);
        EXPECT_EQ(warnings.size(), c.warnings);
        for (const TZrLogRecord& warning : warnings) {
            EXPECT_EQ(warning.text, ZrResString("global.WarnTasksWaiting"));
            EXPECT_EQ(warning.level, 3);
        }
        // Nothing but the warnings is logged, in any case.
        EXPECT_EQ(log_.Count(), warnings.size());
    }
}

TEST_F(TaskControlTest, TimeOutChangedDuringAWaitAppliesAtTheNextCheck)
{
    control_.SetTaskWaitTimeout(kDefaultTimeout);
    control_.script = {AllIn(TZrParProcTask::New, 1)};
    std::vector<std::size_t> warningsBeforePass;
    // The time-out drops to 0 before pass 3 and 2 ms then pass, so the warning is logged within
    // pass 3 and first seen before pass 4. Pass 6 switches the script to Finished, which ends the
    // wait.
    control_.beforePass = [&](int pass) {
        warningsBeforePass.push_back(log_.Count());
        if (pass == 3) {
            control_.SetTaskWaitTimeout(0);
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        if (pass == 6)
            control_.script = {AllIn(TZrParProcTask::Finished, 1, 1.0)};
    };

    EXPECT_TRUE(control_.WaitTasks({{1, 1.0}}, nullptr, false, nullptr));

    EXPECT_THAT(warningsBeforePass, ElementsAre(0u, 0u, 0u, 1u, 1u, 1u));
    EXPECT_TRUE(log_.Contains(ZrResString("global.WarnTasksWaiting")));
}

TEST_F(TaskControlTest, ExceptionsPassUnchangedWithTheScopeReleased)
{
    struct Case {
        const char* where; // the handler operation, "query" or "question"
        std::vector<TState> states;
    };
    // Pass 1 reports {Running, New}; the exception comes in pass 2, which
    // reports {Failed, Running}.
    const std::vector<TState> firstPass{TZrParProcTask::Running, TZrParProcTask::New};
    const std::vector<TState> secondPass{TZrParProcTask::Failed, TZrParProcTask::Running};
    // An IsReady or Poll exception in pass 2 comes before its query, leaving pass 1's states. An
    // exception from the query's beforePass comes before the script is applied, which also leaves
    // pass 1's states. SetPosition, Refresh and the question come after pass 2's reports.
    const Case cases[] = {
        {"IsReady", firstPass},      {"Poll", firstPass},     {"query", firstPass},
        {"SetPosition", secondPass}, {"Refresh", secondPass}, {"question", secondPass},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.where);
        const std::string where = c.where;
        events_.clear();
        control_.passes = 0;
        control_.script = {{{TZrParProcTask::Running, 0.1}, {TZrParProcTask::New, 0}},
                           {{TZrParProcTask::Failed, 0.2}, {TZrParProcTask::Running, 0.3}}};
        control_.beforePass = [&](int pass) {
            if (where == "query" && pass == 2)
                throw ScriptError{where};
        };
        handler_.hook = [&](const std::string& op) {
            // Each operation runs once per pass here, so its second call is in pass 2.
            if (op == where && handler_.Calls(op) == 2)
                throw ScriptError{where};
        };
        questionThrows_ = where == "question";
        std::vector<TState> states;

        try {
            control_.WaitTasks({{1, 1.0}, {2, 1.0}}, &states, false, &handler_);
            ADD_FAILURE() << "no exception";
        } catch (const ScriptError& e) {
            EXPECT_EQ(e.where, where);
        }

        // Only IsReady and Poll stop the wait before the second query is counted.
        EXPECT_EQ(control_.passes, where == "IsReady" || where == "Poll" ? 1 : 2);
        EXPECT_EQ(states, c.states);
        EXPECT_EQ(handler_.Calls("OnStop"), 0);
        EXPECT_EQ(handler_.Calls("OnRelease"), 1);
        EXPECT_EQ(events_.back(), "OnRelease");
    }
    // The hooks capture this test's locals, so they are cleared before those go out of scope.
    handler_.hook = nullptr;
    control_.beforePass = nullptr;
}

TEST_F(TaskControlTest, StatesAreResizedBeforeTheFirstPass)
{
    // Throwing at the first IsReady stops the wait before any query.
    handler_.hook = [](const std::string& op) {
        if (op == "IsReady")
            throw ScriptError{op};
    };
    std::vector<TState> states{TZrParProcTask::Failed};

    EXPECT_THROW(control_.WaitTasks(TasksWithIds({1, 2, 3}), &states, false, &handler_), ScriptError);

    EXPECT_EQ(control_.passes, 0);
    // Resized to the three tasks before the first pass: the existing entry stays Failed and the
    // added ones start as New.
    EXPECT_THAT(states, ElementsAre(TZrParProcTask::Failed, TZrParProcTask::New, TZrParProcTask::New));
}

TEST_F(TaskControlTest, PassWaitsUntilTheHandlerIsReady)
{
    handler_.readyAnswers = {false};
    control_.script = {AllIn(TZrParProcTask::Finished, 1, 1.0)};

    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(control_.WaitTasks({{1, 1.0}}, nullptr, false, &handler_));
    const auto waited = std::chrono::steady_clock::now() - start;

    // The false answer is followed by another IsReady before the pass goes on.
    EXPECT_THAT(events_, ElementsAre("OnStart", "IsReady", "IsReady", "Poll", "Query", "SetPosition", "Refresh",
                                     "OnStop", "OnRelease"));
    EXPECT_GE(waited, std::chrono::milliseconds(90)); // one 100 ms nap between the answers
}

TEST_F(TaskControlTest, TimeOutIsSharedByEveryObjectAndDeleteTasksDoesNothing)
{
    TZrParProcTaskControlImpl first;
    // Even a const object sets the time-out, since the value is shared, not held per object.
    const TZrParProcTaskControlImpl second{};
    EXPECT_EQ(second.GetTaskWaitTimeout(), kDefaultTimeout);

    first.SetTaskWaitTimeout(1234);
    EXPECT_EQ(second.GetTaskWaitTimeout(), 1234);
    second.SetTaskWaitTimeout(-1);
    EXPECT_EQ(first.GetTaskWaitTimeout(), -1);

    // DeleteTasks, with ids or without, logs nothing and asks nothing.
    first.DeleteTasks({1, 2, 3});
    first.DeleteTasks({});
    EXPECT_EQ(log_.Count(), 0u);
    EXPECT_TRUE(questions_.empty());
}

} // namespace
