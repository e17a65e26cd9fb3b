// Who may do what in the task store, checked at the database itself: every
// kind of login is a real PostgreSQL login that calls the store's functions
// and reads its views directly, with no program in between to behave well.
#include "ZrStoreLoginsFixture.h"

#include <ZrParProcTaskStore.h>
#include <ZrParProcTaskStoreRefusal.h>

#include <QCoreApplication>

#include <algorithm>
#include <string>
#include <vector>

namespace {

using namespace zr_store_logins;

// Adds nothing to the logins fixture. Every test below relies on four tasks it provides:
// aliceReady_ and bobReady_ start in state ready, while aliceRun_ and bobRun_ run at attempt 1 on
// node-a and node-b. The assertions below show this, for example the state checks at the top of
// the stolen-login test and the run_end calls naming node-a and node-b.
class StoreRightsTest : public ZrStoreLoginsTest {};

// All cases run in order inside one test, so each one sees what the earlier allowed cases did. For
// example, Alice cancels and then removes aliceReady_, and node-a ends aliceRun_ before it later
// ends the same run again as failed. A case is written only to check whether the store lets that
// login make that call.
TEST_F(StoreRightsTest, EachKindMayDoWhatItsKindAllowsAndNoMore)
{
    // Allowed means the statement ran without error; it does not check what the function returned.
    // Refused means it failed with SQLSTATE kRefused. Fenced means it ran but its first column is
    // false: the store turned the report away without raising an error.
    enum TExpect { Allowed, Refused, Fenced };
    // Task IDs as SQL text, pasted straight into the statements below.
    const std::string alice = Id(aliceReady_), bob = Id(bobReady_);
    const std::string aliceRun = Id(aliceRun_), bobRun = Id(bobRun_);
    // Fourteen arguments in the order of the JSON keys in `together`, so %P lands on the seventh,
    // the priority. No retries argument is given here.
    const std::string post =
        "SELECT zrpp.post_task('t', '', '', '/bin/true', '', '', %P, 0, 1, '', '', '{}', false, NULL)";
    // Works on a copy and returns it by value, so the template keeps its %P. If the placeholder is
    // missing, find gives npos and replace throws std::out_of_range.
    const auto withPriority = [&](int priority) {
        std::string sql = post;
        return sql.replace(sql.find("%P"), 2, std::to_string(priority));
    };
    // The same task as a one-element JSON array for post_tasks, so the priority cap is checked on
    // the batch path too: together(1000) passes for Alice, together(1001) is refused.
    const auto together = [&](int priority) {
        return "SELECT zrpp.post_tasks('[{\"name\": \"t\", \"details\": \"\", \"block_description\": \"\", "
               "\"exe\": \"/bin/true\", \"exe_params\": \"\", \"params\": \"\", \"priority\": " +
               std::to_string(priority) +
               ", \"group_id\": \"0\", \"multithreading\": 1, \"profile\": \"\", \"owner_name\": \"\", "
               "\"no_retry\": false, \"run_time_limit\": null, \"retries\": null}]')";
    };
    // The fifteenth argument is the retry count, given here as a number rather than NULL.
    const auto retried = [&](int retries) {
        return "SELECT zrpp.post_task('t', '', '', '/bin/true', '', '', 0, 0, 1, '', '', '{}', false, NULL, " +
               std::to_string(retries) + ")";
    };
    // One row per call. Rows for the same action but different logins are spread over the kinds,
    // so a row can be read as who tries what.
    const struct {
        TActor actor;
        std::string action;
        std::string sql;
        TExpect expect;
    } cases[] = {
        // A submitter: its own tasks, not another's; public reads only.
        {Alice, "post", withPriority(0), Allowed},
        {Alice, "post at the priority cap", withPriority(1000), Allowed},
        {Alice, "post over the priority cap", withPriority(1001), Refused},
        {Alice, "post together", together(1000), Allowed},
        {Alice, "post together over the priority cap", together(1001), Refused},
        {Alice, "cancel its own task", "SELECT * FROM zrpp.cancel_tasks('{" + alice + "}')", Allowed},
        {Alice, "cancel another's task", "SELECT * FROM zrpp.cancel_tasks('{" + bob + "}')", Refused},
        {Alice, "cancel its own and another's at once",
         "SELECT * FROM zrpp.cancel_tasks('{" + alice + "," + bob + "}')", Refused},
        {Alice, "remove its own task", "SELECT * FROM zrpp.delete_tasks('{" + alice + "}')", Allowed},
        {Alice, "remove another's task", "SELECT * FROM zrpp.delete_tasks('{" + bob + "}')", Refused},
        {Alice, "read its own output", "SELECT * FROM zrpp.task_output(" + alice + ")", Allowed},
        {Alice, "read another's output", "SELECT * FROM zrpp.task_output(" + bob + ")", Refused},
        {Alice, "read another's parameters", "SELECT * FROM zrpp.task_description(" + bob + ")", Refused},
        {Alice, "read the public task list", "SELECT count(*) FROM zrpp.task_list", Allowed},
        {Alice, "read the task table", "SELECT params FROM zrpp.tasks", Refused},
        {Alice, "change the task table", "UPDATE zrpp.tasks SET state = 'finished'", Refused},
        {Alice, "fail dependents", "SELECT zrpp.fail_dependents('{" + bob + "}', 'failed')", Refused},
        {Alice, "set a system setting", "SELECT zrpp.set_system_setting('retention', 1000)", Refused},
        {Alice, "disable a computer", "SELECT zrpp.set_computer_enabled('node-a', false)", Refused},
        {Alice, "read the audit", "SELECT * FROM zrpp.read_audit(10)", Refused},
        {Alice, "drain a computer", "SELECT zrpp.computer_drain('node-a', 'forged')", Refused},
        {Alice, "write an end",
         "SELECT zrpp.run_end(" + aliceRun + ", 1, 'node-a', 'finished', 1, 0, NULL, NULL, NULL, false)", Refused},
        // An operator: every task, the computers and the settings.
        {Operator, "post over the priority cap", withPriority(5000), Allowed},
        {Operator, "post together over the priority cap", together(5000), Allowed},
        {Operator, "cancel another's task", "SELECT * FROM zrpp.cancel_tasks('{" + bob + "}')", Allowed},
        {Operator, "remove another's task", "SELECT * FROM zrpp.delete_tasks('{" + alice + "}')", Allowed},
        {Operator, "read another's parameters", "SELECT * FROM zrpp.task_description(" + bob + ")", Allowed},
        {Operator, "set a system setting", "SELECT zrpp.set_system_setting('retention', 1000)", Allowed},
        {Operator, "disable a computer", "SELECT zrpp.set_computer_enabled('node-a', false)", Allowed},
        {Operator, "read the audit", "SELECT * FROM zrpp.read_audit(10)", Allowed},
        {Operator, "order starts", "SELECT * FROM zrpp.claim_starts('srv-1', 3, '{1}')", Refused},
        {Operator, "make a server's pass", "SELECT count(*) FROM zrpp.server_pass('srv-1', 3, 5000, 0)", Refused},
        {Operator, "write an end",
         "SELECT zrpp.run_end(" + aliceRun + ", 1, 'node-a', 'finished', 1, 0, NULL, NULL, NULL, false)", Refused},
        // A computer: its own row and its own runs.
        {NodeA, "heartbeat its own row", "SELECT zrpp.computer_heartbeat('node-a', 1)", Allowed},
        {NodeA, "heartbeat another computer's row", "SELECT zrpp.computer_heartbeat('node-b', 2)", Refused},
        {NodeA, "report its own run's progress", "SELECT zrpp.run_progress(" + aliceRun + ", 1, 'node-a', 0.5)",
         Allowed},
        {NodeA, "end its own run",
         "SELECT zrpp.run_end(" + aliceRun + ", 1, 'node-a', 'finished', 1, 0, NULL, 'x', NULL, false)", Allowed},
        {NodeA, "end another computer's run in its name",
         "SELECT zrpp.run_end(" + bobRun + ", 1, 'node-b', 'finished', 1, 0, NULL, 'forged', NULL, false)", Refused},
        {NodeA, "end another computer's run in its own name",
         "SELECT zrpp.run_end(" + bobRun + ", 1, 'node-a', 'finished', 1, 0, NULL, 'forged', NULL, false)", Fenced},
        {NodeA, "read another computer's orders", "SELECT * FROM zrpp.ordered_runs('node-b')", Refused},
        {NodeA, "remove its own run unasked", "SELECT zrpp.run_deleted(" + aliceRun + ", 1, 'node-a')", Fenced},
        {NodeA, "register as another computer", "SELECT * FROM zrpp.computer_register('node-b', 1, 4, 2, 'v', 9)",
         Refused},
        {NodeA, "register as a server", "SELECT * FROM zrpp.computer_register('node-a', 0, 4, 2, 'v', 9)", Refused},
        {NodeA, "post", withPriority(0), Refused},
        {NodeA, "post together", together(0), Refused},
        {NodeA, "cancel a task", "SELECT * FROM zrpp.cancel_tasks('{" + alice + "}')", Refused},
        {NodeA, "read the public task list", "SELECT count(*) FROM zrpp.task_list", Refused},
        {NodeA, "order starts", "SELECT * FROM zrpp.claim_starts('srv-1', 3, '{1}')", Refused},
        {NodeA, "make a server's pass", "SELECT count(*) FROM zrpp.server_pass('srv-1', 3, 5000, 0)", Refused},
        {Alice, "make a server's pass", "SELECT count(*) FROM zrpp.server_pass('srv-1', 3, 5000, 0)", Refused},
        {NodeA, "hand another computer's run back for a fault in its name",
         "SELECT zrpp.run_fault_hand_back(" + bobRun + ", 1, 'node-b', 'forged')", Refused},
        {NodeA, "hand another computer's run back for a fault in its own name",
         "SELECT zrpp.run_fault_hand_back(" + bobRun + ", 1, 'node-a', 'forged')", Fenced},
        {NodeA, "drain another computer", "SELECT zrpp.computer_drain('node-b', 'forged')", Refused},
        {NodeA, "end another computer's drain", "SELECT zrpp.computer_undrain('node-b')", Refused},
        {NodeA, "make its own pass", "SELECT count(*) FROM zrpp.client_pass('node-a', '[]', '{}', 1)", Allowed},
        {NodeA, "make another computer's pass", "SELECT count(*) FROM zrpp.client_pass('node-b', '[]', '{}', 1)",
         Refused},
        {NodeA, "end another computer's run in its own pass",
         "SELECT count(*) FROM zrpp.client_pass('node-a', '[{\"id\": " + bobRun +
             ", \"attempt\": 1, \"state\": \"finished\"}]', '{}', 0) WHERE NOT recorded",
         Allowed},
        {Server, "make a computer's pass", "SELECT count(*) FROM zrpp.client_pass('node-a', '[]', '{}', 1)", Refused},
        {Alice, "make a computer's pass", "SELECT count(*) FROM zrpp.client_pass('node-a', '[]', '{}', 1)", Refused},
        {NodeA, "drain itself", "SELECT zrpp.computer_drain('node-a', 'its probe failed')", Allowed},
        {NodeA, "end its own drain", "SELECT zrpp.computer_undrain('node-a')", Allowed},
        {NodeA, "ask which of its output logs' tasks are still there",
         "SELECT count(*) FROM zrpp.kept_tasks('node-a', '{" + bob + "}')", Allowed},
        {NodeA, "ask the same in another computer's name",
         "SELECT count(*) FROM zrpp.kept_tasks('node-b', '{" + bob + "}')", Refused},
        {Alice, "ask which tasks are still there as a computer",
         "SELECT count(*) FROM zrpp.kept_tasks('node-a', '{" + bob + "}')", Refused},
        {Monitor, "ask which tasks are still there as a computer",
         "SELECT count(*) FROM zrpp.kept_tasks('mon-1', '{" + bob + "}')", Refused},
        // A server: the lease and the ordering, never an end.
        {Server, "renew its lease", "SELECT zrpp.lease_renew('srv-1', 3)", Allowed},
        {Server, "take the lease in another server's name", "SELECT zrpp.lease_renew('srv-2', 3)", Refused},
        {Server, "order starts", "SELECT * FROM zrpp.claim_starts('srv-1', 3, '{1}')", Allowed},
        {Server, "make its pass", "SELECT count(*) FROM zrpp.server_pass('srv-1', 3, 5000, 0)", Allowed},
        {Server, "make a pass in another server's name", "SELECT count(*) FROM zrpp.server_pass('srv-2', 3, 5000, 0)",
         Refused},
        {Server, "release the tasks of lost computers", "SELECT * FROM zrpp.release_lost_computers()", Allowed},
        {Server, "remove ended tasks", "SELECT zrpp.prune_ended(1000, 1)", Allowed},
        {Server, "write an end",
         "SELECT zrpp.run_end(" + aliceRun + ", 1, 'node-a', 'finished', 1, 0, NULL, NULL, NULL, false)", Refused},
        {Server, "hand a run back", "SELECT zrpp.run_hand_back(" + aliceRun + ", 1, 'node-a')", Refused},
        {Server, "hand a run back for a fault",
         "SELECT zrpp.run_fault_hand_back(" + aliceRun + ", 1, 'node-a', 'forged')", Refused},
        {Server, "drain a computer", "SELECT zrpp.computer_drain('node-a', 'forged')", Refused},
        {Server, "release a computer's tasks directly", "UPDATE zrpp.tasks SET state = 'ready' WHERE id = " + aliceRun,
         Refused},
        {Server, "fail dependents", "SELECT zrpp.fail_dependents('{" + alice + "}', 'failed')", Refused},
        {Server, "cancel a task", "SELECT * FROM zrpp.cancel_tasks('{" + alice + "}')", Refused},
        // A monitor: public reads and its own row.
        {Monitor, "read the public task list", "SELECT count(*) FROM zrpp.task_list", Allowed},
        {Monitor, "read the computers", "SELECT count(*) FROM zrpp.computer_list", Allowed},
        {Monitor, "heartbeat its own row", "SELECT zrpp.computer_heartbeat('mon-1', 4)", Allowed},
        {Monitor, "read parameters", "SELECT * FROM zrpp.task_description(" + alice + ")", Refused},
        {Monitor, "read output", "SELECT * FROM zrpp.task_output(" + alice + ")", Refused},
        {Monitor, "read the task table", "SELECT params FROM zrpp.tasks", Refused},
        {Monitor, "cancel a task", "SELECT * FROM zrpp.cancel_tasks('{" + alice + "}')", Refused},
        {Monitor, "end a computer's drain", "SELECT zrpp.computer_undrain('node-a')", Refused},
        // The admin owns the store: a one-account setup keeps working.
        {Owner, "end a run for any computer",
         "SELECT zrpp.run_end(" + bobRun + ", 1, 'node-b', 'finished', 1, 0, NULL, NULL, NULL, false)", Allowed},
        {Owner, "cancel anyone's task", "SELECT * FROM zrpp.cancel_tasks('{" + alice + "," + bob + "}')", Allowed},
        // Retries, attempts, hold, release, requeue and priority: a submitter
        // on its own tasks, an operator on any, no other kind at all.
        {Alice, "post with retries", retried(3), Allowed},
        {Alice, "hold its own task", "SELECT * FROM zrpp.hold_tasks('{" + alice + "}')", Allowed},
        {Alice, "hold another's task", "SELECT * FROM zrpp.hold_tasks('{" + bob + "}')", Refused},
        {Alice, "hold its own and another's at once", "SELECT * FROM zrpp.hold_tasks('{" + alice + "," + bob + "}')",
         Refused},
        {Alice, "release its own task", "SELECT * FROM zrpp.release_tasks('{" + alice + "}')", Allowed},
        {Alice, "release another's task", "SELECT * FROM zrpp.release_tasks('{" + bob + "}')", Refused},
        {Alice, "requeue its own task", "SELECT * FROM zrpp.requeue_tasks('{" + alice + "}', true)", Allowed},
        {Alice, "requeue another's task", "SELECT * FROM zrpp.requeue_tasks('{" + bob + "}', false)", Refused},
        {Alice, "change its own task's priority", "SELECT zrpp.set_task_priority(" + alice + ", 1000)", Allowed},
        {Alice, "raise its own task's priority over the cap", "SELECT zrpp.set_task_priority(" + alice + ", 1001)",
         Refused},
        {Alice, "change another's task's priority", "SELECT zrpp.set_task_priority(" + bob + ", 1)", Refused},
        {Alice, "read its own attempt's output", "SELECT * FROM zrpp.attempt_output(" + aliceRun + ", 1)", Allowed},
        {Alice, "read another's attempt's output", "SELECT * FROM zrpp.attempt_output(" + bobRun + ", 1)", Refused},
        {Alice, "read the public attempt list", "SELECT count(*) FROM zrpp.attempt_list", Allowed},
        {Alice, "read the attempts table", "SELECT output_tail FROM zrpp.attempts", Refused},
        {Alice, "ask when retries are due", "SELECT zrpp.next_retry_in()", Refused},
        {Operator, "hold another's task", "SELECT * FROM zrpp.hold_tasks('{" + alice + "," + bob + "}')", Allowed},
        {Operator, "release another's task", "SELECT * FROM zrpp.release_tasks('{" + bob + "}')", Allowed},
        {Operator, "requeue another's task", "SELECT * FROM zrpp.requeue_tasks('{" + bob + "}', true)", Allowed},
        {Operator, "raise another's priority over the cap", "SELECT zrpp.set_task_priority(" + bob + ", 5000)",
         Allowed},
        {Operator, "read another's attempt's output", "SELECT * FROM zrpp.attempt_output(" + bobRun + ", 1)", Allowed},
        {Operator, "ask when retries are due", "SELECT zrpp.next_retry_in()", Refused},
        {NodeA, "hold a task", "SELECT * FROM zrpp.hold_tasks('{" + alice + "}')", Refused},
        {NodeA, "requeue a task", "SELECT * FROM zrpp.requeue_tasks('{" + alice + "}', false)", Refused},
        {NodeA, "change a priority", "SELECT zrpp.set_task_priority(" + alice + ", 1)", Refused},
        {NodeA, "read the attempt list", "SELECT count(*) FROM zrpp.attempt_list", Refused},
        {NodeA, "read its own run's output as a person", "SELECT * FROM zrpp.attempt_output(" + aliceRun + ", 1)",
         Refused},
        {NodeA, "hand its own run back for the lease",
         "SELECT zrpp.run_hand_back(" + aliceRun + ", 1, 'node-a', 'lease')", Allowed},
        {NodeA, "hand another computer's run back in its name",
         "SELECT zrpp.run_hand_back(" + bobRun + ", 1, 'node-b', 'lease')", Refused},
        {NodeA, "hand another computer's run back in its own name",
         "SELECT zrpp.run_hand_back(" + bobRun + ", 1, 'node-a')", Fenced},
        {NodeA, "end its own run as a failed run",
         "SELECT zrpp.run_end(" + aliceRun + ", 1, 'node-a', 'failed', 0, 3, 'exit status 3', NULL, NULL, true)",
         Allowed},
        {NodeA, "ask when retries are due", "SELECT zrpp.next_retry_in()", Refused},
        {Server, "ask when retries are due", "SELECT zrpp.next_retry_in()", Allowed},
        {Server, "hold a task", "SELECT * FROM zrpp.hold_tasks('{" + alice + "}')", Refused},
        {Server, "release a task", "SELECT * FROM zrpp.release_tasks('{" + alice + "}')", Refused},
        {Server, "requeue a task", "SELECT * FROM zrpp.requeue_tasks('{" + alice + "}', false)", Refused},
        {Server, "read the attempt list", "SELECT count(*) FROM zrpp.attempt_list", Refused},
        {Monitor, "read the attempt list", "SELECT count(*) FROM zrpp.attempt_list", Allowed},
        {Monitor, "read an attempt's output", "SELECT * FROM zrpp.attempt_output(" + aliceRun + ", 1)", Refused},
        {Monitor, "hold a task", "SELECT * FROM zrpp.hold_tasks('{" + alice + "}')", Refused},
        {Monitor, "change a priority", "SELECT zrpp.set_task_priority(" + alice + ", 1)", Refused},
        {Monitor, "post", retried(0), Refused},
        {NoKind, "read the attempt list", "SELECT count(*) FROM zrpp.attempt_list", Refused},
        // What the monitor counts for its metrics: the monitor reads it all,
        // an operator the fenced reports too, no other kind any of it.
        {Monitor, "read the runs ended for the metrics", "SELECT count(*) FROM zrpp.metric_attempt_ends", Allowed},
        {Monitor, "read the posts for the metrics", "SELECT count(*) FROM zrpp.metric_posts", Allowed},
        {Monitor, "read the fenced reports", "SELECT count(*) FROM zrpp.fenced_report_list", Allowed},
        {Monitor, "read the fenced reports' table", "SELECT count(*) FROM zrpp.fenced_reports", Refused},
        {Operator, "read the fenced reports", "SELECT count(*) FROM zrpp.fenced_report_list", Allowed},
        {Operator, "read the runs ended for the metrics", "SELECT count(*) FROM zrpp.metric_attempt_ends", Refused},
        {Alice, "read the fenced reports", "SELECT count(*) FROM zrpp.fenced_report_list", Refused},
        {Alice, "read the posts for the metrics", "SELECT count(*) FROM zrpp.metric_posts", Refused},
        {NodeA, "read the fenced reports", "SELECT count(*) FROM zrpp.fenced_report_list", Refused},
        {Server, "read the runs ended for the metrics", "SELECT count(*) FROM zrpp.metric_attempt_ends", Refused},
        {NoKind, "read the fenced reports", "SELECT count(*) FROM zrpp.fenced_report_list", Refused},
    };
    // The trace names the login and the action, so a failing row can be found among the many.
    for (const auto& c : cases) {
        SCOPED_TRACE(Login(c.actor) + ": " + c.action);
        // Try is used here rather than Run; each outcome is judged by the switch below.
        const TOutcome outcome = Try(c.actor, c.sql);
        switch (c.expect) {
        case Allowed:
            EXPECT_TRUE(outcome.ok) << outcome.state << " " << outcome.message;
            break;
        // A fenced call is no error: it returns false in its first column, and the row stays a
        // success.
        case Fenced:
            EXPECT_TRUE(outcome.ok) << outcome.message;
            EXPECT_EQ(outcome.first, QVariant(false));
            break;
        // A refusal must carry kRefused and not some other SQLSTATE. Otherwise a syntax error or a
        // missing function in a row would pass as a refusal.
        case Refused:
            EXPECT_FALSE(outcome.ok);
            EXPECT_EQ(outcome.state, kRefused) << outcome.message;
            break;
        }
    }
}

// Alice may cancel her own task and not Bob's. The two IDs sent together show that the refusal
// covers the whole call.
TEST_F(StoreRightsTest, ARefusalNamesTheTaskAndTheRightAndChangesNothing)
{
    // Autocommitted: the refused batch must leave even Alice's own task.
    const TOutcome refused =
        Run(Alice, "SELECT * FROM zrpp.cancel_tasks('{" + Id(aliceReady_) + "," + Id(bobReady_) + "}')");
    // Without this assertion a partly applied cancel could slip past the state checks below.
    ASSERT_FALSE(refused.ok);
    // The message names the task at fault, its owner login, the acting login, the action and who
    // may do it, and it ends by saying nothing was changed.
    EXPECT_EQ(refused.message, "task " + Id(bobReady_) + " belongs to " + Login(Bob) + ": " + Login(Alice) +
                                   " may not cancel it (only its owner or an operator may); nothing was changed");
    // Alice's own task is still ready: the refusal of Bob's task undid hers as well within the
    // same autocommitted statement.
    EXPECT_EQ(TaskState(aliceReady_), "ready");
    EXPECT_EQ(TaskState(bobReady_), "ready");

    // Bob is a submitter, so 2000 is over the cap of 1000 that the message names.
    const TOutcome priority =
        Run(Bob, "SELECT zrpp.post_task('t', '', '', 'x', '', '', 2000, 0, 1, '', '', '{}', false, NULL)");
    // Checked by substring, so the rest of the wording may change without breaking this test.
    EXPECT_EQ(priority.state, kRefused);
    EXPECT_NE(priority.message.find("priority 2000 is above 1000"), std::string::npos) << priority.message;
}

// An OwnerName that the client sends is kept only as a label. Rights and audit use the login of
// the session.
TEST_F(StoreRightsTest, WhoActsComesFromTheSessionNotTheClient)
{
    // The stored owner is the posting login whatever OwnerName claims; a
    // cancel names the login that made it, in the reason and in the audit.
    EXPECT_EQ(Run(Owner, "SELECT owner_login || ' ' || owner_name FROM zrpp.tasks WHERE id = " + Id(aliceReady_))
                  .first.toString()
                  .toStdString(),
              Login(Alice) + " claimed");
    // The two targets are in different states: aliceReady_ is ready and is cancelled at once,
    // while bobRun_ is running and only moves to stopping. Its computer has to end it.
    Must(Operator, "SELECT * FROM zrpp.cancel_tasks('{" + Id(aliceReady_) + "," + Id(bobRun_) + "}')");
    // Alice reads her task through the public list, and the reason names the operator, not her.
    EXPECT_EQ(
        Run(Alice, "SELECT reason FROM zrpp.task_list WHERE id = " + Id(aliceReady_)).first.toString().toStdString(),
        "cancelled by " + Login(Operator));
    // The running one ends through its computer, which names who asked.
    Must(NodeB, "SELECT zrpp.run_end(" + Id(bobRun_) +
                    ", 1, 'node-b', 'cancelled', 0.5, NULL, 'cancelled', NULL, NULL, false)");
    // Bob sees the same reason on his running task once node-b has ended it.
    EXPECT_EQ(Run(Bob, "SELECT reason FROM zrpp.task_list WHERE id = " + Id(bobRun_)).first.toString().toStdString(),
              "cancelled by " + Login(Operator));
    // Exactly two audit rows: the detail is "cancelled" for the ready task and "stopping" for the
    // running one. node-b's end adds no row of its own to these.
    EXPECT_EQ(Run(Operator, "SELECT string_agg(actor || ' ' || action || ' ' || target || ' ' || detail, '; ' "
                            "ORDER BY audit_id) FROM zrpp.read_audit(10)")
                  .first.toString()
                  .toStdString(),
              Login(Operator) + " cancel task " + Id(aliceReady_) + " cancelled; " + Login(Operator) + " cancel task " +
                  Id(bobRun_) + " stopping");
}

// Each step uses a computer or server login within what it may call, and checks that the result
// stays inside the store's own limits.
TEST_F(StoreRightsTest, AStolenComputerOrServerLoginCannotReachBeyondItsBounds)
{
    // A server may release only what is lost on the database's clock: both
    // computers are alive, so their runs stay.
    const TOutcome released = Run(Server, "SELECT again + failed FROM zrpp.release_lost_computers()");
    ASSERT_TRUE(released.ok) << released.message;
    EXPECT_EQ(released.first.toInt(), 0);
    EXPECT_EQ(TaskState(aliceRun_), "running");
    EXPECT_EQ(TaskState(bobRun_), "running");
    // Late starts: at least 100 ms, and only starts, never runs.
    Must(Server, "SELECT * FROM zrpp.release_late_starts(0)");
    EXPECT_EQ(TaskState(aliceRun_), "running");
    // Nothing ended is removed before its retention time.
    Must(Owner, "UPDATE zrpp.system_settings SET value = 3600000 WHERE key = 'retention'");
    // Ends aliceRun_ so that an ended task exists for the prune to consider.
    Must(NodeA, "SELECT zrpp.run_end(" + Id(aliceRun_) + ", 1, 'node-a', 'finished', 1, 0, NULL, NULL, NULL, false)");
    // Zero rows pruned, and the next line shows the finished task still there.
    EXPECT_EQ(Run(Server, "SELECT zrpp.prune_ended(1000, 10)").first.toInt(), 0);
    EXPECT_EQ(TaskState(aliceRun_), "finished");

    // A forged end of another computer's run is turned away and recorded.
    EXPECT_EQ(Run(NodeA, "SELECT zrpp.run_end(" + Id(bobRun_) +
                             ", 1, 'node-a', 'finished', 1, 0, NULL, 'forged', NULL, false)")
                  .first,
              QVariant(false));
    // The forged "finished" left bobRun_ running, and exactly one fenced_reports row records it.
    EXPECT_EQ(TaskState(bobRun_), "running");
    EXPECT_EQ(Run(Owner, "SELECT count(*) FROM zrpp.fenced_reports WHERE task_id = " + Id(bobRun_)).first.toInt(), 1);

    // A computer learns which of the IDs it names are tasks, no more, and a
    // few at a time.
    const TOutcome kept = Run(NodeA, "SELECT array_to_string(array_agg(k ORDER BY k), ',') FROM "
                                     "zrpp.kept_tasks('node-a', '{" +
                                         Id(bobRun_) + "," + Id(aliceRun_) + ",999999}') k");
    ASSERT_TRUE(kept.ok) << kept.message;
    // ORDER BY k sorts the IDs by number, so the expected text puts the smaller fixture ID first
    // whichever of the two runs was posted first.
    EXPECT_EQ(kept.first.toString().toStdString(),
              Id(std::min(aliceRun_, bobRun_)) + "," + Id(std::max(aliceRun_, bobRun_)));
    // A request of 10001 IDs fails as a whole, rather than being cut short.
    EXPECT_FALSE(Run(NodeA, "SELECT count(*) FROM zrpp.kept_tasks('node-a', "
                            "array(SELECT generate_series(1, 10001)::bigint))")
                     .ok);

    // A computer's places are capped by its binding, however many it asks
    // for (registering afresh releases what its earlier run left).
    Must(NodeA, "SELECT zrpp.computer_unregister('node-a', 1)");
    // Asks for 500 places. computer_list below shows 2, so the request cannot raise the cap above
    // what the store allows this computer.
    Must(NodeA, "SELECT * FROM zrpp.computer_register('node-a', 1, 4, 500, 'v', 5)");
    EXPECT_EQ(Run(Monitor, "SELECT max_tasks FROM zrpp.computer_list WHERE name = 'node-a'").first.toInt(), 2);
}

// A computer's fault: the task goes back without using an attempt and waits
// for a computer that did not hand it back; a drained computer gets no start.
TEST_F(StoreRightsTest, AFaultHandBackUsesNoAttemptAndADrainedComputerGetsNoStarts)
{
    // Only aliceRun_ takes part here; it is on node-a at attempt 1.
    const std::string run = Id(aliceRun_);
    const std::string nodeA =
        Run(Owner, "SELECT id FROM zrpp.computers WHERE name = 'node-a'").first.toString().toStdString();
    const std::string nodeB =
        Run(Owner, "SELECT id FROM zrpp.computers WHERE name = 'node-b'").first.toString().toStdString();
    // Cancels the two ready tasks so that every claim below can only pick up the handed-back run.
    Must(Owner,
         "UPDATE zrpp.tasks SET state = 'cancelled' WHERE id IN (" + Id(aliceReady_) + ", " + Id(bobReady_) + ")");
    const std::string handBack = "SELECT zrpp.run_fault_hand_back(" + run + ", 1, 'node-a', 'No space left on device')";
    // The first report returns true. The identical second one is fenced, because attempt 1 is no
    // longer on node-a.
    EXPECT_EQ(Run(NodeA, handBack).first, QVariant(true));
    EXPECT_EQ(Run(NodeA, handBack).first, QVariant(false)) << "a second report is fenced";
    EXPECT_EQ(TaskState(aliceRun_), "ready");
    // Attempt is still 1 and fault_hand_backs is 1: the fault used no attempt. fault_computers
    // lists node-a, so that computer is passed over for this task.
    EXPECT_EQ(Run(Owner, "SELECT attempt || ' ' || fault_hand_backs || ' ' || fault_computers::text FROM zrpp.tasks "
                         "WHERE id = " +
                             run)
                  .first.toString()
                  .toStdString(),
              "1 1 {node-a}");

    // Draining returns true the first time and false once already drained, with no error either
    // way.
    EXPECT_EQ(Run(NodeA, "SELECT zrpp.computer_drain('node-a', 'probe: disk full')").first, QVariant(true));
    EXPECT_EQ(Run(NodeA, "SELECT zrpp.computer_drain('node-a', 'probe: disk full')").first, QVariant(false));
    // The server offers the given computer IDs as places. The result counts how many starts were
    // ordered onto them.
    const auto claimed = [&](const std::string& places) {
        return Run(Server, "SELECT count(*) FROM zrpp.claim_starts('srv-1', 3, '{" + places + "}')").first.toInt();
    };
    // No start while node-a is drained.
    EXPECT_EQ(claimed(nodeA), 0) << "node-a is drained";
    EXPECT_EQ(Run(NodeA, "SELECT zrpp.computer_undrain('node-a')").first, QVariant(true));
    // After the undrain there is still no start on node-a, because the task is kept for a computer
    // that did not hand it back.
    EXPECT_EQ(claimed(nodeA), 0) << "node-b may take it: it waits for node-b";
    // node-b is not in fault_computers, so it gets the start.
    EXPECT_EQ(claimed(nodeB), 1);
    // The claim moved the task to node-b and gave it attempt 2. The fault hand-back kept 1, and
    // the next claim gives the next number.
    EXPECT_EQ(Run(Owner, "SELECT computer || ' ' || attempt FROM zrpp.tasks WHERE id = " + run)
                  .first.toString()
                  .toStdString(),
              "node-b 2");
    // Only two audit rows for node-a: the repeated drain that returned false left no record.
    EXPECT_EQ(Run(Owner, "SELECT string_agg(action, ', ' ORDER BY id) FROM zrpp.audit WHERE target = 'computer node-a'")
                  .first.toString()
                  .toStdString(),
              "computer drain, computer undrain");
}

// The store bounds what a task carries whoever posts it: each field at its
// bound passes, one byte over is refused with the field, its size and the
// bound, and nothing is stored. Sizes are bytes of UTF-8, not characters.
TEST_F(StoreRightsTest, ATaskBeyondItsSizeBoundsIsRefusedByTheStoreItself)
{
    // Sets the setting to the size the parameter cases below are measured against.
    Must(Operator, "SELECT zrpp.set_system_setting('max_params_size', 65536)");
    // 4095 is refused, so the setting has a lower bound somewhere above that value.
    EXPECT_FALSE(Run(Operator, "SELECT zrpp.set_system_setting('max_params_size', 4095)").ok) << "below its range";
    // An SQL string literal, not the XML itself: the case values are SQL expressions that are
    // joined with ||.
    const std::string xini = "'<?xml version=\"1.0\"?><xini version=\"1\">'";
    // Builds depth nested sections around `inner`. Each name value contains "/>" inside its
    // quotes. The 257-level cases below count only when those quoted "/>" do not close a section,
    // so the store must not treat them as an end.
    const auto nested = [&](int depth, const std::string& inner) {
        return xini + " || repeat('<section name=\"a/>\">', " + std::to_string(depth) + ") || '" + inner +
               "' || repeat('</section>', " + std::to_string(depth) + ") || '</xini>'";
    };
    // PostgreSQL's string_data_right_truncation and program_limit_exceeded SQLSTATEs: one is
    // raised for a field that is too long, the other for nesting that is too deep.
    const char* const kTooLong = "22001";
    const char* const kTooDeep = "54000";
    struct TCase {
        const char* what;
        // Index 2, the block description, is never replaced and keeps its empty literal.
        int field; // the argument of post_task: 0 name, 1 details, 3 exe, 4 exe_params, 5 params
        std::string value;
        // On success the outcome's state is empty. An empty message always matches, because
        // find("") returns 0.
        const char* state; // empty: stored
        const char* message;
    };
    // Each bound is met exactly and then passed by one byte. The two-byte case shows the count is
    // in bytes: 2049 characters of two bytes each is 4098 bytes, over the 4096 cap although the
    // text has fewer than 4096 characters.
    const TCase cases[] = {
        {"name at its bound", 0, "repeat('n', 4096)", "", ""},
        {"name a byte over", 0, "repeat('n', 4097)", kTooLong,
         "the size of its name is 4097 bytes; at most 4096 bytes"},
        {"name of 2049 two-byte characters", 0, "repeat('\u00e4', 2049)", kTooLong,
         "the size of its name is 4098 bytes"},
        {"details at its bound", 1, "repeat('d', 4096)", "", ""},
        {"details a byte over", 1, "repeat('d', 4097)", kTooLong, "the size of its details is 4097 bytes"},
        {"Exe at its bound", 3, "repeat('e', 4096)", "", ""},
        {"Exe a byte over", 3, "repeat('e', 4097)", kTooLong, "the size of its Exe is 4097 bytes; at most 4096 bytes"},
        {"ExeParams at its bound", 4, "repeat('x', 65536)", "", ""},
        {"ExeParams a byte over", 4, "repeat('x', 65537)", kTooLong,
         "the size of its ExeParams is 65537 bytes; at most 65536"},
        {"parameters at the setting", 5, "repeat('p', 65536)", "", ""},
        {"parameters a byte over", 5, "repeat('p', 65537)", kTooLong,
         "the size of its parameters is 65537 bytes; at most 65536 bytes are allowed (system setting "
         "max_params_size)"},
        {"sections 256 deep", 5, nested(256, "<entry name=\"e\" type=\"uint\" value=\"1\"/>"), "", ""},
        {"an empty section at level 257", 5, nested(256, "<section name=\"e\"/>"), kTooDeep,
         "its parameters nest sections 257 levels deep; at most 256 levels are allowed"},
        {"closing tags hidden in a comment", 5, nested(257, "<!-- </section></section> -->"), kTooDeep,
         "257 levels deep"},
        {"many sections side by side", 5, xini + " || repeat('<section name=\"s\"/>', 300) || '</xini>'", "", ""},
    };
    // Counted before the cases, so the final check can compare the total with the number of posts
    // that succeeded.
    const int before = Run(Owner, "SELECT count(*) FROM zrpp.tasks").first.toInt();
    // Only posts that succeeded are counted, so a refused post that still left a row would show up
    // as a surplus.
    int stored = 0;
    for (const TCase& c : cases) {
        // The six text arguments as SQL: name 't' and exe '/bin/true', the rest empty.
        std::string args[6] = {"'t'", "''", "''", "'/bin/true'", "''", "''"};
        // Inserted unquoted, because the value is itself an SQL expression such as repeat(...).
        args[c.field] = c.value;
        const TOutcome posted =
            Run(Alice, "SELECT zrpp.post_task(" + args[0] + ", " + args[1] + ", " + args[2] + ", " + args[3] + ", " +
                           args[4] + ", " + args[5] + ", 0, 0, 1, '', '', '{}', false, NULL)");
        // The SQLSTATE must match exactly: empty for a case that is stored, the named code for one
        // that is refused.
        EXPECT_EQ(posted.state, c.state) << c.what << ": " << posted.message;
        // A substring of the expected text, so each case pins only the part of the wording it
        // cares about.
        EXPECT_NE(posted.message.find(c.message), std::string::npos) << c.what << ": " << posted.message;
        stored += posted.ok ? 1 : 0;
    }
    // The table grew by exactly the posts that succeeded.
    EXPECT_EQ(Run(Owner, "SELECT count(*) FROM zrpp.tasks").first.toInt(), before + stored)
        << "a refused post stores nothing";

    // Not even the owner writes past a bound; a task's state still changes.
    EXPECT_EQ(Run(Owner, "UPDATE zrpp.tasks SET name = repeat('n', 4097) WHERE id = " + Id(aliceReady_)).state,
              kTooLong);
    // The same table still takes changes of state. Setting ended_at as well takes Alice's ready
    // task out of later claims.
    Must(Owner, "UPDATE zrpp.tasks SET state = 'cancelled', ended_at = now() WHERE id = " + Id(aliceReady_));
}

// The run lease in the store: starts go only onto a computer heard from
// within the lease it enforces less a heartbeat interval, and a silent
// computer counts as lost only once that lease, twice its grace, the kill
// margin and a heartbeat interval have passed, however short
// lost_computer_time is.
TEST_F(StoreRightsTest, TheLeaseAComputerEnforcesBoundsItsStartsAndItsRelease)
{
    // lost_computer_time 2400 >= 1000 + 2 * 100 + 1000 + 100.
    Must(Owner, "UPDATE zrpp.system_settings SET value = CASE key WHEN 'run_lease' THEN 1000 "
                "WHEN 'heartbeat_interval' THEN 100 WHEN 'stop_grace_time' THEN 100 "
                "WHEN 'lost_computer_time' THEN 2400 ELSE value END");
    // The third argument is the lease each computer enforces: 60000 for node-a and 1000 for
    // node-b, as the comment below reads it.
    Must(NodeA, "SELECT zrpp.computer_heartbeat('node-a', 1, 60000, 100)");
    Must(NodeB, "SELECT zrpp.computer_heartbeat('node-b', 2, 1000, 100)");
    // comp_type 1 selects the computer rows; the monitor registered with 4 is not changed. Both
    // heartbeats now look 10 seconds old.
    Must(Owner, "UPDATE zrpp.computers SET heartbeat = now() - interval '10 seconds' WHERE comp_type = 1");

    // Silent for 10 s: node-b (a lease of 1 s) is lost, node-a (60 s) not.
    EXPECT_EQ(Run(Server, "SELECT again FROM zrpp.release_lost_computers()").first.toInt(), 1);
    EXPECT_EQ(TaskState(bobRun_), "ready");
    EXPECT_EQ(TaskState(aliceRun_), "running");

    // node-b gets no start while it is silent; node-a, within its lease,
    // does. Each offers one place.
    const std::string places = "ARRAY[(SELECT computer_id FROM zrpp.computer_loads() WHERE name = 'node-b'), "
                               "(SELECT computer_id FROM zrpp.computer_loads() WHERE name = 'node-a')]";
    const TOutcome ordered =
        Run(Server, "SELECT string_agg(computer_name, ',') FROM zrpp.claim_starts('srv-1', 3, " + places + ")");
    ASSERT_TRUE(ordered.ok) << ordered.message;
    // Only node-a gets a start, although several tasks are ready, including bobRun_ just released.
    EXPECT_EQ(ordered.first.toString().toStdString(), "node-a");

    // A heartbeat that names an impossible lease is refused.
    EXPECT_FALSE(Run(NodeB, "SELECT zrpp.computer_heartbeat('node-b', 2, 10, 100)").ok);
}

// The server's pass in one statement: late starts released, each computer's
// free places (max_tasks less its starts and runs, capped per pass) handed
// to the ready tasks one computer in turn, and the wait for the earliest
// retry; nothing at all unless the caller holds the lease.
TEST_F(StoreRightsTest, AServerPassReleasesLateStartsFillsTheFreePlacesInTurnAndTellsTheNextRetry)
{
    // The summary row has no task ID, so coalesce prints its leads, again and failed counts and
    // whether a retry is due within 60 s ('none' if there is none). NULLS FIRST puts that row
    // ahead of the starts.
    const auto pass = [&](const std::string& incarnation, int maxStartCount) {
        // The summary row first, then the starts ordered (by task ID here).
        return Run(Server,
                   "SELECT string_agg(coalesce(task_id || ':' || computer_name, leads || ' ' || again || ' ' || "
                   "failed || ' ' || coalesce((retry_in > 0 AND retry_in <= 60000)::text, 'none')), ', ' "
                   "ORDER BY task_id NULLS FIRST) FROM zrpp.server_pass('srv-1', " +
                       incarnation + ", 5000, " + std::to_string(maxStartCount) + ")")
            .first.toString()
            .toStdString();
    };
    // The state, followed by the computer when one is set.
    const auto state = [&](unsigned id) {
        return Run(Owner, "SELECT state || coalesce(' ' || computer, '') FROM zrpp.tasks WHERE id = " + Id(id))
            .first.toString()
            .toStdString();
    };
    // Both computers' places free (2 each), five tasks ready, a sixth
    // waiting for its retry.
    Must(NodeA, "SELECT zrpp.run_end(" + Id(aliceRun_) + ", 1, 'node-a', 'finished', 1, 0, NULL, NULL, NULL, false)");
    Must(NodeB, "SELECT zrpp.run_end(" + Id(bobRun_) + ", 1, 'node-b', 'finished', 1, 0, NULL, NULL, NULL, false)");
    const unsigned third = Post(Alice, "third"), fourth = Post(Alice, "fourth"), fifth = Post(Alice, "fifth");
    // Post's third argument is the priority, as the client pass test below shows. At priority 5
    // this task would be taken first if its retry time were not 30 seconds ahead.
    const unsigned retried = Post(Alice, "retried", 5);
    Must(Owner, "UPDATE zrpp.tasks SET retry_at = now() + interval '30 seconds' WHERE id = " + Id(retried));

    // Incarnation 4 is not the one leading, so nothing changes and even the pending retry is
    // reported as 'none'.
    EXPECT_EQ(pass("4", 0), "false 0 0 none") << "another incarnation does not lead";
    EXPECT_EQ(state(aliceReady_), "ready");

    // At most one start per computer and pass, then the rest in turn.
    EXPECT_EQ(pass("3", 1), "true 0 0 true, " + Id(aliceReady_) + ":node-a, " + Id(bobReady_) + ":node-b");
    // Each computer's last free place takes the next IDs, third and fourth.
    EXPECT_EQ(pass("3", 0), "true 0 0 true, " + Id(third) + ":node-a, " + Id(fourth) + ":node-b");
    // Both computers are full, so fifth stays ready for lack of a place, and the retried task
    // because its retry_at lies ahead.
    EXPECT_EQ(pass("3", 0), "true 0 0 true") << "no place left";
    EXPECT_EQ(state(fifth), "ready");
    EXPECT_EQ(state(retried), "ready") << "its retry is not due";

    // A start not reported running in time goes back and takes the place it
    // left; a disabled computer gets none.
    Must(Owner, "UPDATE zrpp.tasks SET ordered_at = now() - interval '10 seconds' WHERE id = " + Id(aliceReady_));
    Must(Operator, "SELECT zrpp.set_computer_enabled('node-b', false)");
    // Ending bobReady_ frees a place on node-b. The disable just before means that place stays
    // empty.
    Must(NodeB, "SELECT zrpp.run_end(" + Id(bobReady_) + ", 1, 'node-b', 'finished', 1, 0, NULL, NULL, NULL, false)");
    // again=1 is the late start released. It goes straight back into the place it left on node-a,
    // and fifth still waits because node-b is disabled.
    EXPECT_EQ(pass("3", 0), "true 1 0 true, " + Id(aliceReady_) + ":node-a");
    // Going back and being claimed again gave the task its next attempt.
    EXPECT_EQ(Run(Owner, "SELECT attempt FROM zrpp.tasks WHERE id = " + Id(aliceReady_)).first.toInt(), 2);
    EXPECT_EQ(state(fifth), "ready");

    // With no retry_at left, the summary says 'none'.
    Must(Owner, "UPDATE zrpp.tasks SET retry_at = NULL WHERE id = " + Id(retried));
    EXPECT_EQ(pass("3", 0), "true 0 0 none") << "no retry left to wait for, and no place free";
}

// A computer's pass in one statement: its ends, each guarded and fenced on
// its own, with the dependents they ready; which of its runs are still its
// own and their stop requests; the starts ordered onto it; and its free
// places filled from the ready tasks, the ones just readied among them.
TEST_F(StoreRightsTest, AClientPassEndsItsRunsFencedOneByOneAndTakesTheNextTasksInTheSameCall)
{
    // WITH ORDINALITY numbers the rows in the order client_pass returns them, and the output keeps
    // that order. recorded, request and task_name are added only where they are not NULL.
    const auto pass = [&](TActor node, const std::string& name, const std::string& ends, const std::string& running,
                          int places) {
        const TOutcome outcome =
            Run(node, "SELECT string_agg(kind || ':' || task_id || coalesce(':' || recorded, '') || "
                      "coalesce(':' || request, '') || coalesce(':' || task_name, ''), ', ' ORDER BY n) FROM "
                      "zrpp.client_pass('" +
                          name + "', '" + ends + "', '{" + running + "}', " + std::to_string(places) +
                          ") WITH ORDINALITY AS p(kind, task_id, run_attempt, recorded, request, task_name, exe, "
                          "exe_params, params, run_time_limit, owner, n)");
        EXPECT_TRUE(outcome.ok) << outcome.message;
        return outcome.first.toString().toStdString();
    };
    // A finished report for attempt 1 in the JSON shape the ends array takes.
    const auto finished = [&](unsigned id) {
        return "{\"id\": " + Id(id) + ", \"attempt\": 1, \"state\": \"finished\", \"progress\": 1, \"status\": 0}";
    };
    // Counts the fenced rows for one task, read as the owner.
    const auto fenced = [&](unsigned id) {
        return Run(Owner, "SELECT count(*) FROM zrpp.fenced_reports WHERE task_id = " + Id(id)).first.toInt();
    };
    // The child waits for aliceRun_ at priority 10, above the fixture's ready tasks.
    const unsigned child = Post(Alice, "child", 10, "{" + Id(aliceRun_) + "}");
    ASSERT_EQ(TaskState(child), "waiting");

    // Its own end is recorded; node-b's run and a second end of its own are
    // fenced, each on its own row. The child its end readied comes first
    // (priority 10), then the oldest ready task; the other stays.
    EXPECT_EQ(pass(NodeA, "node-a",
                   "[" + finished(aliceRun_) + ", " + finished(bobRun_) + ", " + finished(aliceRun_) + "]", "", 2),
              "end:" + Id(aliceRun_) + ":true, end:" + Id(bobRun_) + ":false, end:" + Id(aliceRun_) +
                  ":false, start:" + Id(child) + ":child, start:" + Id(aliceReady_) + ":alice ready");
    // Only the recorded end changed a task; the fenced end of bobRun_ left it running.
    EXPECT_EQ(TaskState(aliceRun_), "finished");
    EXPECT_EQ(TaskState(bobRun_), "running");
    // The forged end and the duplicate end each left one fenced_reports row.
    EXPECT_EQ(fenced(bobRun_), 1);
    EXPECT_EQ(fenced(aliceRun_), 1);
    // Both new tasks are already running on node-a at attempt 1. The pass took them straight to
    // running, not only to ordered.
    EXPECT_EQ(Run(Owner, "SELECT string_agg(state || ' ' || computer || ' ' || attempt, ', ' ORDER BY id) FROM "
                         "zrpp.tasks WHERE id IN (" +
                             Id(aliceReady_) + ", " + Id(child) + ")")
                  .first.toString()
                  .toStdString(),
              "running node-a 1, running node-a 1");
    // Their attempts have a started_at, so the start was recorded within the same call.
    EXPECT_EQ(Run(Owner, "SELECT count(*) FROM zrpp.attempts WHERE outcome = 'running' AND started_at IS NOT NULL "
                         "AND task_id IN (" +
                             Id(aliceReady_) + ", " + Id(child) + ")")
                  .first.toInt(),
              2);

    // Full: nothing more. Its runs are still its own (node-b's is not), one
    // with the stop an operator asked for.
    Must(Operator, "SELECT * FROM zrpp.cancel_tasks('{" + Id(aliceReady_) + "}')");
    // node-a lists bobRun_ among its runs, but only its own two come back, as "held". Zero places
    // takes no new task, and the cancel shows as the request on aliceReady_.
    EXPECT_EQ(pass(NodeA, "node-a", "[]", Id(child) + "," + Id(aliceReady_) + "," + Id(bobRun_), 0),
              "held:" + Id(aliceReady_) + ":cancel, held:" + Id(child));

    // A start the server ordered waits for a place, then starts; a disabled
    // computer takes no ready task itself.
    EXPECT_EQ(Run(Server, "SELECT count(*) FROM zrpp.server_pass('srv-1', 3, 5000, 0) WHERE task_id IS NOT NULL")
                  .first.toInt(),
              1);
    // The server's pass ordered bobReady_ onto node-b, the only computer with a free place. With 0
    // places offered it comes back as an order and is not yet a start.
    EXPECT_EQ(pass(NodeB, "node-b", "[]", "", 0), "order:" + Id(bobReady_));
    // One place offered, and the ordered start begins.
    EXPECT_EQ(pass(NodeB, "node-b", "[]", "", 1), "start:" + Id(bobReady_) + ":bob ready");
    const unsigned another = Post(Bob, "another");
    Must(Operator, "SELECT zrpp.set_computer_enabled('node-b', false)");
    // Disabled, node-b still records its end and keeps its run, but takes no ready task for the
    // place it offers.
    EXPECT_EQ(pass(NodeB, "node-b", "[" + finished(bobRun_) + "]", Id(bobReady_), 1),
              "end:" + Id(bobRun_) + ":true, held:" + Id(bobReady_));
    Must(Operator, "SELECT zrpp.set_computer_enabled('node-b', true)");
    // Enabled again, node-b takes the task Bob just posted.
    EXPECT_EQ(pass(NodeB, "node-b", "[]", "", 1), "start:" + Id(another) + ":another");

    // '{}' is JSON, but an object and not an array, and the call fails on it.
    EXPECT_FALSE(Run(NodeB, "SELECT count(*) FROM zrpp.client_pass('node-b', '{}', '{}', 1)").ok)
        << "the ends are a JSON array";
}

// Ends that all finished are recorded together, each still guarded on its
// own: a child waiting for two parents that end in the same pass is readied
// once both are counted, and another computer's run is fenced.
TEST_F(StoreRightsTest, FinishedEndsOfOnePassAreRecordedTogetherEachGuardedOnItsOwn)
{
    // Like the client pass helper above, but printing only kind, task and recorded.
    const auto pass = [&](const std::string& ends, int places) {
        const TOutcome outcome =
            Run(NodeA, "SELECT string_agg(kind || ':' || task_id || coalesce(':' || recorded, ''), ', ' ORDER BY n) "
                       "FROM zrpp.client_pass('node-a', '" +
                           ends + "', '{}', " + std::to_string(places) +
                           ") WITH ORDINALITY AS p(kind, task_id, run_attempt, recorded, request, task_name, exe, "
                           "exe_params, params, run_time_limit, owner, n)");
        EXPECT_TRUE(outcome.ok) << outcome.message;
        return outcome.first.toString().toStdString();
    };
    // The same finished report for attempt 1 as in the test above.
    const auto finished = [&](unsigned id) {
        return "{\"id\": " + Id(id) + ", \"attempt\": 1, \"state\": \"finished\", \"progress\": 1, \"status\": 0}";
    };
    // node-a has one free place beside aliceRun_, and aliceReady_ takes it, so both of the child's
    // parents run on node-a.
    ASSERT_EQ(pass("[]", 1), "start:" + Id(aliceReady_));
    // The child waits for both of node-a's runs.
    const unsigned child = Post(Alice, "child", 10, "{" + Id(aliceRun_) + "," + Id(aliceReady_) + "}");

    // Both parents end in the same pass and the child is readied once. The two places then go to
    // the child, by priority, and to bobReady_. node-b's run is fenced between them.
    EXPECT_EQ(pass("[" + finished(aliceRun_) + ", " + finished(bobRun_) + ", " + finished(aliceReady_) + "]", 2),
              "end:" + Id(aliceRun_) + ":true, end:" + Id(bobRun_) + ":false, end:" + Id(aliceReady_) +
                  ":true, start:" + Id(child) + ", start:" + Id(bobReady_));
    EXPECT_EQ(TaskState(bobRun_), "running");
    // The only fenced report is node-a's forged "finished" for bobRun_; the two ends that were
    // recorded left none.
    EXPECT_EQ(Run(Owner, "SELECT string_agg(task_id || ' ' || computer || ' ' || report, ', ') FROM "
                         "zrpp.fenced_reports")
                  .first.toString()
                  .toStdString(),
              Id(bobRun_) + " node-a finished");
    EXPECT_EQ(TaskState(aliceRun_), "finished");
    // The second parent's task and attempt were both closed as finished, with an end time.
    EXPECT_EQ(Run(Owner, "SELECT t.state || ' ' || a.outcome || ' ' || (a.ended_at IS NOT NULL) FROM zrpp.tasks t "
                         "JOIN zrpp.attempts a ON a.task_id = t.id AND a.attempt = t.attempt WHERE t.id = " +
                             Id(aliceReady_))
                  .first.toString()
                  .toStdString(),
              "finished finished true");
}

// A client takes ready tasks itself only while a server leads, at most the
// leader's task_max_start_count in one pass, and notes when each was ready.
TEST_F(StoreRightsTest, AClientTakesReadyTasksItselfOnlyUnderALeaderAndWithinItsThrottle)
{
    // Counts the start rows of a node-a pass that offers 2 places.
    const auto starts = [&](const std::string& ends) {
        const TOutcome outcome =
            Run(NodeA, "SELECT count(*) FROM zrpp.client_pass('node-a', '" + ends + "', '{}', 2) WHERE kind = 'start'");
        EXPECT_TRUE(outcome.ok) << outcome.message;
        return outcome.first.toInt();
    };
    // A third ready task, so that a start can be left over.
    const unsigned third = Post(Alice, "third");
    // Expiring the leader lease means no server leads.
    Must(Owner, "UPDATE zrpp.leader_lease SET expires_at = now() - interval '1 second'");
    // The end is recorded but nothing is taken, because no server leads.
    EXPECT_EQ(starts("[{\"id\": " + Id(aliceRun_) + ", \"attempt\": 1, \"state\": \"finished\", \"progress\": 1}]"), 0)
        << "no server leads";
    EXPECT_EQ(TaskState(aliceRun_), "finished") << "its end is recorded all the same";

    // A leader again, with a throttle of one start per pass.
    Must(Owner, "UPDATE zrpp.leader_lease SET expires_at = now() + interval '1 minute', max_start_count = 1");
    // aliceRun_ ended, so node-a has two free places, but the throttle allows one start in this
    // pass.
    EXPECT_EQ(starts("[]"), 1) << "two places free, one start a pass";
    EXPECT_EQ(starts("[]"), 1);
    // Both places are taken, so no start even under the throttle.
    EXPECT_EQ(starts("[]"), 0) << "full";
    // At equal priority 0 the two lower IDs, the fixture's ready tasks, went first.
    EXPECT_EQ(TaskState(third), "ready") << "ordered by priority then ID, the third waits";
    // Each attempt's ready_at equals its task's ready_at, as noted at the time of the start.
    EXPECT_EQ(Run(Owner, "SELECT count(*) FROM zrpp.attempts a JOIN zrpp.tasks t ON t.id = a.task_id "
                         "WHERE a.computer = 'node-a' AND a.outcome = 'running' AND a.ready_at = t.ready_at")
                  .first.toInt(),
              2);
}

TEST_F(StoreRightsTest, NoFunctionOfTheStoreIsOpenToPublic)
{
    // Functions made later start closed as well (default privileges).
    Must(Owner,
         "SET ROLE " +
             Run(Owner, "SELECT role_name FROM zrpp.login_kinds WHERE kind = 'admin'").first.toString().toStdString());
    // PostgreSQL grants EXECUTE on a new function to PUBLIC unless default privileges say
    // otherwise. This function tests that rule for functions added after setup.
    Must(Owner, "CREATE FUNCTION zrpp.later_one() RETURNS int LANGUAGE sql AS 'SELECT 1'");
    Must(Owner, "RESET ROLE");
    // Lists every zrpp function that PUBLIC may execute. string_agg over no rows gives NULL.
    const TOutcome open = Run(Owner, "SELECT string_agg(p.oid::regprocedure::text, ', ') FROM pg_proc p "
                                     "WHERE p.pronamespace = 'zrpp'::regnamespace "
                                     "AND has_function_privilege('public', p.oid, 'EXECUTE')");
    ASSERT_TRUE(open.ok) << open.message;
    // A NULL means none; otherwise the message lists the functions that are open.
    EXPECT_TRUE(open.first.isNull()) << open.first.toString().toStdString();
    // Counts SECURITY DEFINER functions whose proconfig lacks that exact search_path text.
    // coalesce catches a NULL proconfig, which would otherwise drop out of the count.
    const TOutcome definers = Run(Owner, "SELECT count(*) FROM pg_proc p WHERE p.pronamespace = 'zrpp'::regnamespace "
                                         "AND p.prosecdef AND NOT coalesce(p.proconfig::text LIKE "
                                         "'%search_path=zrpp, pg_catalog, pg_temp%', false)");
    EXPECT_EQ(definers.first.toInt(), 0) << "a SECURITY DEFINER function without its fixed search_path";
}

TEST_F(StoreRightsTest, ALoginOfNoKindIsToldWhatItLacks)
{
    // The schema's version is readable to it, so OpenDb's check passes; the
    // store then refuses it with what to do, not a version of 0.
    EXPECT_TRUE(Run(NoKind, "SELECT db_version_sha FROM public.processing_parameters").ok);
    // A connection as the login of no kind, so the store's own code meets the refusal.
    QSqlDatabase db = Connection(NoKind);
    try {
        // Must throw TZrParProcTaskStoreRefusal; returning a number at all fails the test.
        ZrTaskStoreVersion(db);
        ADD_FAILURE() << "a login of no kind read the store's number";
    } catch (const TZrParProcTaskStoreRefusal& refusal) {
        // The text names the command to run and keeps PostgreSQL's own error for the zrpp schema.
        EXPECT_NE(refusal.str().find("zrparproc users add"), std::string::npos) << refusal.str();
        EXPECT_NE(refusal.str().find("permission denied for schema zrpp"), std::string::npos) << refusal.str();
    }
}

// The flag is set in the constructor, so it is already in place when gtest runs the base fixture's
// SetUp.
class StoreUpgradeRightsTest : public StoreRightsTest {
protected:
    StoreUpgradeRightsTest() { upgradeFrom4_ = true; }
};

// Migrations are applied by hand so that a row can be put in between the fourth and the fifth.
TEST_F(StoreUpgradeRightsTest, AStoreOfOneAccountUpgradesWithItsTasksAndThatAccountBecomesTheAdmin)
{
    // Brings the store to version 4, before logins existed.
    for (const char* file :
         {"0001_task_store.sql", "0002_run_time_limit.sql", "0003_daemon_wakeups.sql", "0004_failure_policy.sql"})
        Migrate(file);
    // A task as the single account stored it before there were logins.
    Must(Owner, "INSERT INTO zrpp.tasks (id, name, details, block_description, exe, exe_params, params, priority, "
                "group_id, multithreading, profile, owner_name, state, ready_at) VALUES (nextval('zrpp.task_id_seq'), "
                "'old', '', '', 'w', '', '', 0, 0, 1, '', 'carol', 'ready', now())");
    // The fifth migration must take over the existing row and the account together.
    Migrate("0005_logins_and_rights.sql");
    const std::string admin =
        Run(Owner, "SELECT role_name FROM zrpp.login_kinds WHERE kind = 'admin'").first.toString().toStdString();
    // The admin role is named after the database.
    EXPECT_EQ(admin, db_ + "_admin");
    EXPECT_EQ(Run(Owner, "SELECT version FROM zrpp.store_version").first.toInt(), 5);
    // The old row gets the admin as owner_login, while its owner_name and state stay as they were.
    EXPECT_EQ(Run(Owner, "SELECT owner_login || ' ' || owner_name || ' ' || state FROM zrpp.tasks")
                  .first.toString()
                  .toStdString(),
              admin + " carol ready");
    // The test's owner account becomes a member of the admin role, so it keeps its rights.
    EXPECT_TRUE(
        Run(Owner, "SELECT pg_has_role('" + std::string(kOwner) + "', '" + admin + "', 'MEMBER')").first.toBool());
    // The zrpp schema itself now belongs to the admin role.
    EXPECT_EQ(Run(Owner, "SELECT pg_get_userbyid(nspowner) FROM pg_namespace WHERE nspname = 'zrpp'")
                  .first.toString()
                  .toStdString(),
              admin);
    // The one account goes on doing everything: here, cancelling the old task.
    const TOutcome cancelled = Run(Owner, "SELECT outcome FROM zrpp.cancel_tasks(ARRAY(SELECT id FROM zrpp.tasks))");
    // The migrated account can still cancel a task it never posted as a login.
    ASSERT_TRUE(cancelled.ok) << cancelled.message;
    EXPECT_EQ(cancelled.first.toString().toStdString(), "cancelled");
}

} // namespace
