// Retries of failed runs with zrparprocd as real processes: a worker's own
// failure is run again after its delay, what the system does to a run is
// not, and dependents wait for the last attempt.
#include "ZrProcessingFixture.h"

#include <gmock/gmock.h>

using namespace std::chrono_literals;
using namespace zr_processing;

namespace {

class RetriedRunsTest : public ProcessingSystemTest {
protected:
    // Posts a task of the helper worker with `retries`, as the store's owner.
    unsigned PostRetried(const std::string& name, const std::string& exeParams, int retries,
                         const std::vector<unsigned>& after = {}, long long runTimeLimit = -1)
    {
        // The parents become an array literal such as "{3,5}", or "{}" when there are none.
        QStringList parents;
        for (const unsigned id : after)
            parents << QString::number(id);
        // The placeholders bind in order: name, worker executable, its parameters, parent array,
        // time limit and retries. A negative runTimeLimit passes a null bigint, meaning the task
        // has no limit.
        return Value("SELECT zrpp.post_task(?, '', '', ?, ?, '', 0, 0, 1, '', 'test', ?::bigint[], false, ?, ?)",
                     {QString::fromStdString(name), QString::fromStdString(WorkerExe),
                      QString::fromStdString(exeParams),
                      QStringLiteral("{") + parents.join(QLatin1Char(',')) + QStringLiteral("}"),
                      runTimeLimit < 0 ? QVariant(QVariant::LongLong) : QVariant(runTimeLimit), retries})
            .toUInt();
    }

    // Each attempt of `id` as "number:outcome", in order.
    std::string Attempts(unsigned id)
    {
        return Value("SELECT string_agg(attempt || ':' || outcome, ' ' ORDER BY attempt) FROM zrpp.attempts "
                     "WHERE task_id = ?",
                     {id})
            .toString()
            .toStdString();
    }
};

TEST_F(RetriedRunsTest, AFailedRunStartsAgainAfterItsDelayAndItsDependentWaitsForTheLastAttempt)
{
    ZrAlarm alarm(90);
    // Setting both bounds to 400 fixes the retry delay at exactly 400 ms, which the gap check at
    // 271 relies on.
    SetSettings({{"retry_delay", 400}, {"retry_delay_max", 400}});
    StartDaemon("host", "server,client", 2);
    // The worker exits with status 3 on its first attempt, as the check at 263 confirms. One retry
    // lets the second attempt finish.
    const unsigned flaky = PostRetried("flaky", Timed("--exit-on-attempt 1 3"), 1);
    const unsigned dependent = PostRetried("dependent", Timed(""), 0, {flaky});

    // If the dependent never finishes, the message shows flaky's state and attempt list, to tell a
    // missing retry apart from a blocked dependent.
    ASSERT_TRUE(WaitForState(dependent, "finished")) << TaskText(flaky, "state") << " " << Attempts(flaky);
    EXPECT_EQ(TaskText(flaky, "state"), "finished");
    EXPECT_EQ(TaskText(flaky, "attempt") + " " + TaskText(flaky, "retries_used"), "2 1");
    EXPECT_EQ(Attempts(flaky), "1:failed 2:finished");
    EXPECT_EQ(Value("SELECT exit_status FROM zrpp.attempts WHERE task_id = ? AND attempt = 1", {flaky}).toInt(), 3);
    // The second start was ordered no sooner than the delay (400 ms, both
    // bounds) after the first run ended.
    const double gap = Value("SELECT extract(epoch FROM b.ordered_at - a.ended_at) * 1000 FROM zrpp.attempts a "
                             "JOIN zrpp.attempts b ON b.task_id = a.task_id AND b.attempt = 2 "
                             "WHERE a.task_id = ? AND a.attempt = 1",
                             {flaky})
                           .toDouble();
    EXPECT_GE(gap, 400.0);
    // The dependent started only after the attempt that finished.
    EXPECT_TRUE(Value("SELECT d.started_at >= p.ended_at FROM zrpp.tasks d, zrpp.tasks p WHERE d.id = ? AND p.id = ?",
                      {dependent, flaky})
                    .toBool());
    // The dependent ran once, so it was not started and then restarted around flaky's failed
    // attempt.
    EXPECT_EQ(TaskText(dependent, "attempt"), "1");
}

TEST_F(RetriedRunsTest, RunsTheSystemStopsUseNoRetryWhileASignalItDidNotSendDoes)
{
    ZrAlarm alarm(90);
    SetSettings({{"retry_delay", 100}, {"retry_delay_max", 100}});
    ZrTestProcess& daemon = StartDaemon("host", "server,client", 4);
    // All four runs have retries left, and the test checks which ones actually use them. The time
    // limit, the cancel and the daemon's stop end a run without a retry. The worker raising signal
    // 9 on itself is retried. The child depends on that killed task.
    const unsigned limited = PostRetried("time limit", "--until-stop 20000", 2, {}, 300);
    const unsigned cancelled = PostRetried("cancelled", "--until-stop 20000", 2);
    const unsigned killed = PostRetried("killed by itself", "--raise 9", 1);
    const unsigned stopped = PostRetried("clean stop", "--sleep 20000", 2);
    const unsigned child = PostRetried("child", "", 0, {killed});

    ASSERT_TRUE(WaitForState(limited, "failed"));
    ASSERT_TRUE(WaitForState(cancelled, "running"));
    Exec("SELECT * FROM zrpp.cancel_tasks(?::bigint[])", {QStringLiteral("{%1}").arg(cancelled)});
    ASSERT_TRUE(WaitForState(cancelled, "cancelled"));
    ASSERT_TRUE(WaitForState(killed, "failed"));
    ASSERT_TRUE(WaitForState(child, "failed"));
    ASSERT_TRUE(WaitForState(stopped, "running"));
    // SIGTERM reaches the daemon while "clean stop" is still running. The daemon must exit with
    // status 0 and hand the run back, leaving the task ready with no attempt counted as failed.
    daemon.Signal(SIGTERM);
    EXPECT_EQ(daemon.WaitForExit(StepTimeout), 0);

    const struct {
        const char* what;
        unsigned id;
        const char* state;
        const char* attempts;
        const char* retriesUsed;
    } cases[] = {
        {"the time limit", limited, "failed", "1:time limit", "0"},
        {"a cancel", cancelled, "cancelled", "1:cancelled", "0"},
        {"a clean stop", stopped, "ready", "1:handed back", "0"},
        {"a signal of its own", killed, "failed", "1:failed 2:failed", "1"},
    };
    // Only the self-signalled run shows a second attempt and a used retry. The exit_signal check
    // that follows confirms both of its attempts died from signal 9.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(TaskText(c.id, "state"), c.state);
        EXPECT_EQ(Attempts(c.id), c.attempts);
        EXPECT_EQ(TaskText(c.id, "retries_used"), c.retriesUsed);
    }
    EXPECT_EQ(Value("SELECT string_agg(exit_signal::text, ' ' ORDER BY attempt) FROM zrpp.attempts WHERE task_id = ?",
                    {killed})
                  .toString()
                  .toStdString(),
              "9 9");
    EXPECT_EQ(TaskText(child, "reason"), "dependency " + std::to_string(killed) + " failed");
}

} // namespace
