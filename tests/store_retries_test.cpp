// Retries, attempts, hold, release, requeue and priority in the task store,
// driven through the store's own functions as the logins of each kind: the
// server claims, a computer starts and ends runs, people act on their tasks.
#include "ZrStoreLoginsFixture.h"

#include <string>
#include <vector>

namespace {

using namespace zr_store_logins;

class StoreRetriesTest : public ZrStoreLoginsTest {
protected:
    void SetUp() override
    {
        ZrStoreLoginsTest::SetUp();
        if (HasFatalFailure() || IsSkipped())
            return;
        // Only each test's own tasks take part; node-b would be preferred to
        // a computer that handed a task back for its fault.
        Must(Owner, "UPDATE zrpp.tasks SET state = 'cancelled', ended_at = now()");
        Must(Owner, "UPDATE zrpp.computers SET enabled = false WHERE name = 'node-b'");
        nodeA_ = Run(Owner, "SELECT id FROM zrpp.computers WHERE name = 'node-a'").first.toString().toStdString();
    }

    // Posts a task as `actor` with `retries` (-1: the default) after `parents`.
    unsigned PostRetried(TActor actor, const std::string& name, int retries, const std::string& parents = "{}")
    {
        const TOutcome posted =
            Run(actor, "SELECT zrpp.post_task('" + name + "', '', '', '/bin/true', '', '', 0, 0, 1, '', '', '" +
                           parents + "', false, NULL, " + (retries < 0 ? "NULL" : std::to_string(retries)) + ")");
        EXPECT_TRUE(posted.ok) << posted.message;
        return posted.first.toUInt();
    }

    // The server claims `places` starts on node-a; the IDs claimed, in order.
    std::string Claim(int places = 1)
    {
        std::string ids;
        for (int i = 0; i < places; ++i)
            ids += (i ? "," : "") + nodeA_;
        const TOutcome claimed = Run(Server, "SELECT coalesce(string_agg(task_id::text, ',' ORDER BY task_id), '') "
                                             "FROM zrpp.claim_starts('srv-1', 3, '{" +
                                                 ids + "}')");
        EXPECT_TRUE(claimed.ok) << claimed.message;
        return claimed.first.toString().toStdString();
    }

    int Attempt(unsigned id) { return Run(Owner, "SELECT attempt FROM zrpp.tasks WHERE id = " + Id(id)).first.toInt(); }

    // Claims `id` onto node-a and starts it there; its attempt.
    int ClaimAndStart(unsigned id)
    {
        EXPECT_EQ(Claim(), Id(id));
        const int attempt = Attempt(id);
        Must(NodeA, "SELECT * FROM zrpp.run_start(" + Id(id) + ", " + std::to_string(attempt) + ", 'node-a')");
        return attempt;
    }

    // Ends `id`'s run on node-a.
    void End(unsigned id, int attempt, const std::string& state, bool failedRun,
             const std::string& reason = "exit status 1", const std::string& signal = "NULL")
    {
        const TOutcome ended =
            Run(NodeA, "SELECT zrpp.run_end(" + Id(id) + ", " + std::to_string(attempt) + ", 'node-a', '" + state +
                           "', 0, 1, '" + reason + "', 'tail " + std::to_string(attempt) + "', " + signal + ", " +
                           (failedRun ? "true" : "false") + ")");
        ASSERT_TRUE(ended.ok) << ended.message;
        EXPECT_EQ(ended.first, QVariant(true)) << "the end of " << id << " attempt " << attempt << " was fenced";
    }

    std::string Text(const std::string& sql) { return Run(Owner, sql).first.toString().toStdString(); }

    std::string TaskField(unsigned id, const std::string& column)
    {
        return Text("SELECT " + column + "::text FROM zrpp.tasks WHERE id = " + Id(id));
    }

    // Each attempt of `id` as "number:outcome", in order.
    std::string Attempts(unsigned id)
    {
        return Text("SELECT string_agg(attempt || ':' || outcome, ' ' ORDER BY attempt) FROM zrpp.attempt_list "
                    "WHERE task_id = " +
                    Id(id));
    }

    std::string nodeA_;
};

TEST_F(StoreRetriesTest, TheAttemptNumberNeverGoesBackOverHandBacksLossesAndARequeue)
{
    const unsigned id = PostRetried(Alice, "moved about", 0);
    // Each step hands the start or run back, or loses it, in its own way;
    // the next claim always gives the next number.
    const struct {
        const char* what;
        bool start; // reported running before the step
        TActor actor;
        std::string step; // %A: the attempt
        const char* outcome;
        int lost; // lost_attempts after it
    } steps[] = {
        {"a clean stop hands the run back", true, NodeA, "SELECT zrpp.run_hand_back(" + Id(id) + ", %A, 'node-a')",
         "handed back", 0},
        {"the run lease passed", true, NodeA, "SELECT zrpp.run_hand_back(" + Id(id) + ", %A, 'node-a', 'lease')",
         "lease", 0},
        {"a stop before the start", false, NodeA, "SELECT zrpp.hand_back_unstarted('node-a')", "handed back", 0},
        {"a drain before the start", false, NodeA, "SELECT zrpp.computer_drain('node-a', 'probe failed')",
         "handed back", 0},
        {"a fault of the computer", true, NodeA,
         "SELECT zrpp.run_fault_hand_back(" + Id(id) + ", %A, 'node-a', 'No space left on device')", "fault hand-back",
         0},
        {"the computer is lost", true, Server, "SELECT * FROM zrpp.release_lost_computers()", "lost", 1},
        {"the start is not reported running in time", false, Server, "SELECT * FROM zrpp.release_late_starts(100)",
         "start time-out", 2},
    };
    std::string expected;
    for (std::size_t i = 0; i < std::size(steps); ++i) {
        SCOPED_TRACE(steps[i].what);
        EXPECT_EQ(Claim(), Id(id));
        const int attempt = Attempt(id);
        EXPECT_EQ(attempt, static_cast<int>(i) + 1);
        if (steps[i].start)
            Must(NodeA, "SELECT * FROM zrpp.run_start(" + Id(id) + ", " + std::to_string(attempt) + ", 'node-a')");
        if (steps[i].outcome == std::string("lost"))
            Must(Owner, "UPDATE zrpp.computers SET heartbeat = now() - interval '1 hour' WHERE name = 'node-a'");
        if (steps[i].outcome == std::string("start time-out"))
            Must(Owner, "UPDATE zrpp.tasks SET ordered_at = now() - interval '1 hour' WHERE id = " + Id(id));
        std::string sql = steps[i].step;
        const std::size_t at = sql.find("%A");
        if (at != std::string::npos)
            sql.replace(at, 2, std::to_string(attempt));
        Must(steps[i].actor, sql);
        EXPECT_EQ(TaskField(id, "state"), "ready");
        EXPECT_EQ(Attempt(id), attempt) << "given back";
        EXPECT_EQ(TaskField(id, "lost_attempts"), std::to_string(steps[i].lost));
        expected += (i ? " " : "") + std::to_string(attempt) + ":" + steps[i].outcome;
        // The computer is back, undrained, for the next claim.
        Must(NodeA, "SELECT zrpp.computer_heartbeat('node-a', 1)");
        Must(NodeA, "SELECT zrpp.computer_undrain('node-a')");
    }
    EXPECT_EQ(Attempts(id), expected);

    // A late report of an earlier attempt is fenced, even once the task ends.
    const int last = ClaimAndStart(id);
    EXPECT_EQ(last, 8);
    EXPECT_EQ(
        Run(NodeA, "SELECT zrpp.run_end(" + Id(id) + ", 7, 'node-a', 'finished', 1, 0, NULL, NULL, NULL, false)").first,
        QVariant(false));
    End(id, last, "failed", true);
    EXPECT_EQ(TaskField(id, "state"), "failed");

    // A requeue starts the budgets afresh but keeps the number.
    EXPECT_EQ(Text("SELECT outcome FROM zrpp.requeue_tasks('{" + Id(id) + "}', false)"), "requeued");
    EXPECT_EQ(TaskField(id, "state || ' ' || attempt || ' ' || lost_attempts || ' ' || fault_hand_backs"),
              "ready 8 0 0");
    EXPECT_EQ(Claim(), Id(id));
    EXPECT_EQ(Attempt(id), 9);
    EXPECT_EQ(Attempts(id), expected + " 8:failed 9:running");
}

TEST_F(StoreRetriesTest, AFailedRunIsRetriedAfterAGrowingDelayWithinItsBudget)
{
    // Delays of 1000 ms, then 2000, each times a random factor in [1, 2),
    // and at most 1600: between the two settings whatever the jitter.
    Must(Operator, "SELECT zrpp.set_system_setting('retry_delay', 1000)");
    Must(Operator, "SELECT zrpp.set_system_setting('retry_delay_max', 1600)");
    const unsigned id = PostRetried(Alice, "flaky", 2);
    const double bounds[][2] = {{1000, 1600}, {1600, 1600}};
    for (int retry = 0; retry < 2; ++retry) {
        SCOPED_TRACE("retry " + std::to_string(retry + 1));
        const int attempt = ClaimAndStart(id);
        End(id, attempt, "failed", true, "exit status 1", "NULL");
        EXPECT_EQ(TaskField(id, "state || ' ' || retries_used"), "ready " + std::to_string(retry + 1));
        const double delay = Run(Owner, "SELECT extract(epoch FROM t.retry_at - a.ended_at) * 1000 FROM zrpp.tasks t "
                                        "JOIN zrpp.attempts a ON a.task_id = t.id AND a.attempt = t.attempt "
                                        "WHERE t.id = " +
                                            Id(id))
                                 .first.toDouble();
        EXPECT_GE(delay, bounds[retry][0]);
        EXPECT_LE(delay, bounds[retry][1]);
        // Not claimed before its time; the server knows when to come back.
        EXPECT_EQ(Claim(), "");
        const long long wait = Run(Server, "SELECT zrpp.next_retry_in()").first.toLongLong();
        EXPECT_GT(wait, 0);
        EXPECT_LE(wait, bounds[retry][1]);
        // Its time comes (moved, rather than waited for).
        Must(Owner, "UPDATE zrpp.tasks SET retry_at = now() - interval '1 millisecond' WHERE id = " + Id(id));
        EXPECT_TRUE(Run(Server, "SELECT zrpp.next_retry_in()").first.isNull()) << "due: no more to wait for";
    }
    // The third attempt's order came after the retry time; its failure is
    // the last.
    const int last = ClaimAndStart(id);
    EXPECT_TRUE(Run(Owner, "SELECT a.ordered_at >= p.ended_at FROM zrpp.attempts a JOIN zrpp.attempts p "
                           "ON p.task_id = a.task_id AND p.attempt = a.attempt - 1 WHERE a.task_id = " +
                               Id(id) + " AND a.attempt = " + std::to_string(last))
                    .first.toBool());
    // Each attempt notes when its start could first have been ordered: the
    // first when the task was posted, a retry when its delay ended.
    EXPECT_EQ(Text("SELECT string_agg(a.attempt || ':' || CASE WHEN a.ready_at = t.created_at THEN 'posted' "
                   "WHEN a.ready_at > p.ended_at AND a.ready_at <= a.ordered_at THEN 'delay' ELSE 'wrong' END, ' ' "
                   "ORDER BY a.attempt) FROM zrpp.attempts a JOIN zrpp.tasks t ON t.id = a.task_id "
                   "LEFT JOIN zrpp.attempts p ON p.task_id = a.task_id AND p.attempt = a.attempt - 1 "
                   "WHERE a.task_id = " +
                   Id(id)),
              "1:posted 2:delay 3:delay");
    End(id, last, "failed", true, "killed by signal 11 (Segmentation fault)", "11");
    EXPECT_EQ(TaskField(id, "state || ' ' || retries_used || ' ' || reason"),
              "failed 2 killed by signal 11 (Segmentation fault)");
    EXPECT_TRUE(Run(Server, "SELECT zrpp.next_retry_in()").first.isNull());
    EXPECT_EQ(Attempts(id), "1:failed 2:failed 3:failed");
    EXPECT_EQ(Text("SELECT exit_signal FROM zrpp.attempt_list WHERE task_id = " + Id(id) + " AND attempt = 3"), "11");

    // Each attempt's output stays readable to its owner; no such attempt
    // gives no row.
    EXPECT_EQ(Run(Alice, "SELECT outcome || ' ' || output_tail FROM zrpp.attempt_output(" + Id(id) + ", 1)")
                  .first.toString()
                  .toStdString(),
              "failed tail 1");
    EXPECT_EQ(Run(Alice, "SELECT count(*) FROM zrpp.attempt_output(" + Id(id) + ", 4)").first.toInt(), 0);
}

TEST_F(StoreRetriesTest, WhatTheSystemDoesToARunUsesNoRetry)
{
    // Each run could be retried, but none of these ends is the worker's own
    // failure.
    const struct {
        const char* what;
        const char* state;
        bool failedRun;
        const char* reason;
        const char* taskState;
        const char* outcome;
    } cases[] = {
        {"the time limit", "failed", false, "time limit: ran longer than 300 ms", "failed", "time limit"},
        {"refused before it ran", "failed", false, "the task has no owner login to run as", "failed", "failed"},
        {"a cancel", "cancelled", false, "cancelled", "cancelled", "cancelled"},
        {"a failure of the worker itself", "failed", true, "exit status 2", "ready", "failed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const unsigned id = PostRetried(Alice, c.what, 3);
        const int attempt = ClaimAndStart(id);
        End(id, attempt, c.state, c.failedRun, c.reason);
        EXPECT_EQ(TaskField(id, "state"), c.taskState);
        EXPECT_EQ(TaskField(id, "retries_used"), c.failedRun ? "1" : "0");
        EXPECT_EQ(Attempts(id), "1:" + std::string(c.outcome));
        Must(Owner, "UPDATE zrpp.tasks SET state = 'cancelled' WHERE id = " + Id(id));
    }

    // A cancel asked for while it ran wins over the worker's failure.
    const unsigned id = PostRetried(Alice, "cancelled while failing", 3);
    const int attempt = ClaimAndStart(id);
    Must(Alice, "SELECT * FROM zrpp.cancel_tasks('{" + Id(id) + "}')");
    End(id, attempt, "failed", true);
    EXPECT_EQ(TaskField(id, "state || ' ' || retries_used"), "failed 0");

    // Posted with no retry: no retries, and asking for some is refused.
    const TOutcome both = Run(Alice, "SELECT zrpp.post_task('t', '', '', 'x', '', '', 0, 0, 1, '', '', '{}', true, "
                                     "NULL, 2)");
    EXPECT_EQ(both.state, "22023") << both.message;
    Must(Operator, "SELECT zrpp.set_system_setting('default_retries', 4)");
    const TOutcome once =
        Run(Alice, "SELECT zrpp.post_task('t', '', '', 'x', '', '', 0, 0, 1, '', '', '{}', true, NULL, NULL)");
    ASSERT_TRUE(once.ok) << once.message;
    EXPECT_EQ(TaskField(once.first.toUInt(), "retries"), "0");
    EXPECT_EQ(TaskField(PostRetried(Alice, "by default", -1), "retries"), "4");
    EXPECT_EQ(
        Run(Alice, "SELECT zrpp.post_task('t', '', '', 'x', '', '', 0, 0, 1, '', '', '{}', false, NULL, 1001)").state,
        "22023");
}

TEST_F(StoreRetriesTest, DependentsWaitForTheLastAttempt)
{
    const struct {
        const char* what;
        const char* second; // how the parent's second attempt ends
        const char* parentState;
        const char* dependentState;
    } cases[] = {
        {"the retry finishes", "finished", "finished", "ready"},
        {"the retry fails too", "failed", "failed", "failed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const unsigned parent = PostRetried(Alice, "parent", 1);
        const unsigned dependent = PostRetried(Bob, "dependent", 0, "{" + Id(parent) + "}");
        const int first = ClaimAndStart(parent);
        End(parent, first, "failed", true);
        EXPECT_EQ(TaskField(parent, "state"), "ready");
        EXPECT_EQ(TaskField(dependent, "state || ' ' || unfinished_parents"), "waiting 1");
        Must(Owner, "UPDATE zrpp.tasks SET retry_at = now() WHERE id = " + Id(parent));
        const int second = ClaimAndStart(parent);
        End(parent, second, c.second, std::string(c.second) == "failed");
        EXPECT_EQ(TaskField(parent, "state"), c.parentState);
        EXPECT_EQ(TaskField(dependent, "state"), c.dependentState);
        if (std::string(c.dependentState) == "failed") {
            EXPECT_EQ(TaskField(dependent, "reason"), "dependency " + Id(parent) + " failed");
        }
        Must(Owner, "UPDATE zrpp.tasks SET state = 'cancelled' WHERE id = " + Id(dependent));
    }
}

TEST_F(StoreRetriesTest, ARequeueMovesTheTaskAndOnlyTheDependentsItsRightsCover)
{
    // top (Alice) <- middle (Alice) <- bottom (Bob); beside (Alice) waits for
    // top, and for other, which fails after top.
    const unsigned top = PostRetried(Alice, "top", 0);
    const unsigned middle = PostRetried(Alice, "middle", 0, "{" + Id(top) + "}");
    const unsigned bottom = PostRetried(Bob, "bottom", 0, "{" + Id(middle) + "}");
    const unsigned other = PostRetried(Alice, "other", 0);
    const unsigned beside = PostRetried(Alice, "beside", 0, "{" + Id(top) + "," + Id(other) + "}");
    const int first = ClaimAndStart(top);
    End(top, first, "failed", true);
    End(other, ClaimAndStart(other), "failed", true);
    for (const unsigned id : {middle, bottom, beside})
        ASSERT_EQ(TaskField(id, "state"), "failed") << id;

    // Bob's dependent would move: Alice may not, and nothing moves.
    const TOutcome refused = Run(Alice, "SELECT * FROM zrpp.requeue_tasks('{" + Id(top) + "}', true)");
    EXPECT_EQ(refused.state, kRefused);
    EXPECT_EQ(refused.message, "task " + Id(bottom) + " depends on a task to requeue and belongs to " + Login(Bob) +
                                   ": " + Login(Alice) +
                                   " may not requeue it (only its owner or an operator may); nothing was changed");
    EXPECT_EQ(TaskField(top, "state"), "failed");

    // Without its dependents; a dependent whose parent stays failed, or a
    // task that has not failed, is left as it is; an unknown ID is left out.
    const std::string alone = Run(Alice, "SELECT string_agg(task_id || ' ' || outcome || ' ' || dependents, ', ' "
                                         "ORDER BY task_id) FROM zrpp.requeue_tasks('{" +
                                             Id(top) + "," + Id(beside) + ",999999}', false)")
                                  .first.toString()
                                  .toStdString();
    EXPECT_EQ(alone, Id(top) + " requeued 0, " + Id(beside) + " failed 0");
    EXPECT_EQ(TaskField(top, "state || ' ' || attempt || ' ' || coalesce(reason, '-')"),
              "ready " + std::to_string(first) + " -");
    EXPECT_EQ(TaskField(middle, "state"), "failed");
    EXPECT_EQ(Text("SELECT outcome FROM zrpp.requeue_tasks('{" + Id(top) + "}', false)"), "ready");

    // It fails again; an operator requeues it with its dependents, which
    // wait for it, and beside, which also waits for other, stays.
    End(top, ClaimAndStart(top), "failed", true);
    const std::string moved =
        Run(Operator, "SELECT outcome || ' ' || dependents FROM zrpp.requeue_tasks('{" + Id(top) + "}', true)")
            .first.toString()
            .toStdString();
    EXPECT_EQ(moved, "requeued 2");
    EXPECT_EQ(TaskField(middle, "state || ' ' || unfinished_parents"), "waiting 1");
    EXPECT_EQ(TaskField(bottom, "state || ' ' || unfinished_parents"), "waiting 1");
    EXPECT_EQ(TaskField(beside, "state"), "failed");
    End(top, ClaimAndStart(top), "finished", false, "");
    EXPECT_EQ(TaskField(middle, "state"), "ready");
    EXPECT_EQ(TaskField(bottom, "state"), "waiting");
    EXPECT_EQ(Run(Operator, "SELECT count(*) FROM zrpp.read_audit(100) WHERE action = 'requeue'").first.toInt(), 4);
}

TEST_F(StoreRetriesTest, APriorityChangeReordersTheClaims)
{
    const unsigned first = PostRetried(Alice, "first", 0);
    const unsigned second = PostRetried(Alice, "second", 0);
    EXPECT_EQ(Run(Alice, "SELECT zrpp.set_task_priority(" + Id(second) + ", 7)").first.toString().toStdString(),
              "changed");
    EXPECT_EQ(Claim(), Id(second));
    EXPECT_EQ(Claim(), Id(first));
    // Once ordered, the priority stays; no such task gives NULL.
    EXPECT_EQ(Run(Alice, "SELECT zrpp.set_task_priority(" + Id(first) + ", 9)").first.toString().toStdString(),
              "starting");
    EXPECT_TRUE(Run(Alice, "SELECT zrpp.set_task_priority(999999, 9)").first.isNull());
    EXPECT_EQ(TaskField(first, "priority"), "0");
    EXPECT_EQ(Run(Operator, "SELECT target || ' ' || detail FROM zrpp.read_audit(1) WHERE action = 'priority'")
                  .first.toString()
                  .toStdString(),
              "task " + Id(second) + " 0 -> 7");
}

TEST_F(StoreRetriesTest, AHeldTaskIsNotClaimedUntilReleased)
{
    const unsigned parent = PostRetried(Alice, "parent", 0);
    const unsigned ready = PostRetried(Alice, "ready", 0);
    const unsigned waiting = PostRetried(Alice, "waiting", 0, "{" + Id(parent) + "}");
    EXPECT_EQ(Text("SELECT string_agg(outcome, ' ' ORDER BY task_id) FROM zrpp.hold_tasks('{" + Id(ready) + "," +
                   Id(waiting) + "}')"),
              "held held");
    EXPECT_EQ(Text("SELECT string_agg(outcome, ' ') FROM zrpp.hold_tasks('{" + Id(ready) + "}')"), "held")
        << "held already";
    EXPECT_EQ(Run(Bob, "SELECT held::text FROM zrpp.task_list WHERE id = " + Id(ready)).first.toString().toStdString(),
              "true");

    // The parent runs; the held ones are passed over, and the waiting one
    // becomes ready as usual but stays held.
    End(parent, ClaimAndStart(parent), "finished", false, "");
    EXPECT_EQ(TaskField(waiting, "state || ' ' || held"), "ready true");
    EXPECT_EQ(Claim(2), "");
    EXPECT_EQ(Text("SELECT outcome FROM zrpp.hold_tasks('{" + Id(parent) + "}')"), "finished");

    EXPECT_EQ(Text("SELECT string_agg(outcome, ' ' ORDER BY task_id) FROM zrpp.release_tasks('{" + Id(parent) + "," +
                   Id(waiting) + "}')"),
              "not held released");
    EXPECT_EQ(Claim(2), Id(waiting));
    Must(Alice, "SELECT * FROM zrpp.release_tasks('{" + Id(ready) + "}')");
    EXPECT_EQ(Claim(), Id(ready));
    EXPECT_EQ(Run(Operator, "SELECT string_agg(action, ' ' ORDER BY audit_id) FROM zrpp.read_audit(100) "
                            "WHERE action IN ('hold', 'release')")
                  .first.toString()
                  .toStdString(),
              "hold hold release release");
}

} // namespace
