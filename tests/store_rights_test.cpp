// Who may do what in the task store, checked at the database itself: every
// kind of login is a real PostgreSQL login that calls the store's functions
// and reads its views directly, with no program in between to behave well.
#include "ZrTestEnv.h"
#include "ZrTestProcess.h"
#include "taskdb/ZrSqlExec.h"

#include <ZrParProcTaskStore.h>
#include <ZrParProcTaskStoreRefusal.h>

#include <QCoreApplication>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QVariant>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

const char kOwner[] = "zr_rights_owner";
const char kPassword[] = "rights-pw-1";
const char kRefused[] = "42501"; // insufficient_privilege

bool Pg(const std::string& args, const std::string& input = std::string())
{
    const std::string command = "bash " + ZrShellQuote(ZR_PG_SCRIPT) + " " + args + " >/dev/null";
    FILE* pipe = popen(command.c_str(), "w");
    if (!pipe)
        return false;
    std::fwrite(input.data(), 1, input.size(), pipe);
    const int status = pclose(pipe);
    return status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// What a statement run by a login came to.
struct TOutcome {
    bool ok = false;
    std::string state;   // SQLSTATE of a failure
    std::string message; // the server's text of a failure
    QVariant first;      // the first column of the first row
};

// The actors of every test: two people, an operator, two computers, a server
// and a monitor, each a login of its own in the test's own database.
enum TActor { Alice, Bob, Operator, NodeA, NodeB, Server, Monitor, NoKind, Owner };

class StoreRightsTest : public ZrTempHomeTest {
protected:
    void SetUp() override
    {
        ZrTempHomeTest::SetUp();
        std::ifstream state(ZR_PG_STATE_FILE);
        if (!(std::getline(state, dir_) && state >> port_) || port_ <= 0) {
            const char* ci = std::getenv("CI");
            if (ci && std::string(ci) == "true")
                FAIL() << "no PostgreSQL test server: run the tests through ctest";
            GTEST_SKIP() << "no PostgreSQL test server: run the tests through ctest";
        }
        db_ = "zrrt_";
        for (char c : std::string(testing::UnitTest::GetInstance()->current_test_info()->name()))
            db_ += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        db_ = db_.substr(0, 40);
        CreateDb(upgradeFrom4_ ? "--no-schema" : "1.0");
        if (upgradeFrom4_)
            return;
        if (!HasFatalFailure())
            MakeLogins();
        if (!HasFatalFailure())
            MakeTasks();
    }

    void TearDown() override
    {
        for (auto& [actor, name] : connections_) {
            QSqlDatabase::database(name, false).close();
            QSqlDatabase::removeDatabase(name);
        }
        ZrTempHomeTest::TearDown();
    }

    // Role names are the cluster's: they carry the database's name, unique
    // to each test.
    std::string Login(TActor actor) const
    {
        static const char* const names[] = {"alice", "bob", "op", "node_a", "node_b", "srv", "mon", "nobody"};
        return actor == Owner ? kOwner : db_ + "_" + names[actor];
    }

    // `form`: scripts/pg createdb's last argument.
    void CreateDb(const std::string& form)
    {
        const int lock =
            open((std::string(ZR_PG_STATE_FILE) + ".task_store.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        ASSERT_GE(lock, 0);
        ASSERT_EQ(flock(lock, LOCK_EX), 0);
        setenv("ZR_PG_PASSWORD", kPassword, 1);
        const bool made = Pg("createdb " + ZrShellQuote(dir_) + " " + db_ + " " + kOwner + " " + form);
        unsetenv("ZR_PG_PASSWORD");
        close(lock);
        ASSERT_TRUE(made) << "cannot create the database " << db_;
    }

    // The logins, their kinds and the bindings, made by the store's owner
    // (an admin with CREATEROLE), as `zrparproc users add` makes them.
    void MakeLogins()
    {
        const struct {
            TActor actor;
            const char* kind;
            const char* computer; // bound to it, when set
            int cap;
        } logins[] = {{Alice, "submitter", nullptr, 0},   {Bob, "submitter", nullptr, 0},
                      {Operator, "operator", nullptr, 0}, {NodeA, "computer", "node-a", 2},
                      {NodeB, "computer", "node-b", 2},   {Server, "server", "srv-1", 0},
                      {Monitor, "monitor", "mon-1", 0},   {NoKind, nullptr, nullptr, 0}};
        for (const auto& l : logins) {
            const std::string login = Login(l.actor);
            Must(Owner, "DO $$ BEGIN IF NOT EXISTS (SELECT 1 FROM pg_roles WHERE rolname = '" + login +
                            "') THEN CREATE ROLE \"" + login + "\" LOGIN; END IF; END $$");
            Must(Owner, "ALTER ROLE \"" + login + "\" PASSWORD '" + kPassword + "'");
            if (!l.kind)
                continue;
            const std::string role =
                Run(Owner, std::string("SELECT role_name FROM zrpp.login_kinds WHERE kind = '") + l.kind + "'")
                    .first.toString()
                    .toStdString();
            Must(Owner, "GRANT \"" + role + "\" TO \"" + login + "\"");
            if (l.computer)
                Must(Owner, "INSERT INTO zrpp.computer_logins VALUES ('" + login + "', '" + l.computer + "', " +
                                std::to_string(l.cap) + ")");
        }
    }

    // Alice's and Bob's ready tasks, and a run of each on its own computer,
    // with both computers and the server alive and the server leading.
    void MakeTasks()
    {
        aliceReady_ = Post(Alice, "alice ready");
        bobReady_ = Post(Bob, "bob ready");
        aliceRun_ = Post(Alice, "alice running");
        bobRun_ = Post(Bob, "bob running");
        Must(NodeA, "SELECT * FROM zrpp.computer_register('node-a', 1, 4, 2, 'v', 1)");
        Must(NodeB, "SELECT * FROM zrpp.computer_register('node-b', 1, 4, 2, 'v', 2)");
        Must(Server, "SELECT * FROM zrpp.computer_register('srv-1', 0, 4, 0, 'v', 3)");
        Must(Monitor, "SELECT * FROM zrpp.computer_register('mon-1', 2, 4, 0, 'v', 4)");
        ASSERT_FALSE(Run(Server, "SELECT zrpp.lease_renew('srv-1', 3)").first.isNull());
        Must(Owner, "UPDATE zrpp.tasks SET state = 'running', attempt = 1, started_at = now(), computer = CASE id "
                    "WHEN " +
                        std::to_string(aliceRun_) +
                        " THEN 'node-a' ELSE 'node-b' END "
                        "WHERE id IN (" +
                        std::to_string(aliceRun_) + ", " + std::to_string(bobRun_) + ")");
    }

    unsigned Post(TActor actor, const std::string& name, int priority = 0, const std::string& after = "{}")
    {
        const TOutcome posted =
            Run(actor, "SELECT zrpp.post_task('" + name + "', '', '', '/bin/true', '', '', " +
                           std::to_string(priority) + ", 0, 1, '', 'claimed', '" + after + "', false, NULL)");
        EXPECT_TRUE(posted.ok) << posted.message;
        return posted.first.toUInt();
    }

    QSqlDatabase Connection(TActor actor)
    {
        const auto found = connections_.find(actor);
        if (found != connections_.end())
            return QSqlDatabase::database(found->second);
        const QString name = QStringLiteral("store_rights_%1").arg(static_cast<int>(actor));
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QPSQL"), name);
        db.setHostName(QStringLiteral("127.0.0.1"));
        db.setPort(port_);
        db.setDatabaseName(QString::fromStdString(db_));
        db.setUserName(QString::fromStdString(Login(actor)));
        db.setPassword(QString::fromLatin1(kPassword));
        EXPECT_TRUE(db.open()) << Login(actor) << ": " << db.lastError().text().toStdString();
        connections_[actor] = name;
        return db;
    }

    TOutcome Run(TActor actor, const std::string& sql)
    {
        QSqlQuery q(Connection(actor));
        TOutcome outcome;
        outcome.ok = q.exec(QString::fromStdString(sql));
        if (!outcome.ok) {
            outcome.state = q.lastError().nativeErrorCode().toStdString();
            outcome.message = ZrSqlServerMessage(q.lastError());
        } else if (q.next()) {
            outcome.first = q.value(0);
        }
        return outcome;
    }

    void Must(TActor actor, const std::string& sql)
    {
        const TOutcome outcome = Run(actor, sql);
        ASSERT_TRUE(outcome.ok) << Login(actor) << ": " << sql << ": " << outcome.message;
    }

    // One statement in a transaction that is rolled back, so that every case
    // of a table meets the same store.
    TOutcome Try(TActor actor, const std::string& sql)
    {
        Run(actor, "BEGIN");
        TOutcome outcome = Run(actor, sql);
        Run(actor, "ROLLBACK");
        return outcome;
    }

    std::string TaskState(unsigned id)
    {
        return Run(Owner, "SELECT state FROM zrpp.tasks WHERE id = " + std::to_string(id))
            .first.toString()
            .toStdString();
    }

    // Runs migration `file` of the store as its owner, in one transaction,
    // as an upgrade applies it.
    void Migrate(const std::string& file)
    {
        std::ifstream in(std::string(ZR_MIGRATIONS_DIR) + "/" + file);
        std::stringstream sql;
        sql << in.rdbuf();
        ASSERT_FALSE(sql.str().empty()) << file;
        ASSERT_TRUE(Pg("sql " + ZrShellQuote(dir_) + " " + db_,
                       "BEGIN;\nSET LOCAL ROLE " + std::string(kOwner) + ";\n" + sql.str() + "\nCOMMIT;\n"))
            << file;
    }

    bool upgradeFrom4_ = false; // set by a derived fixture's constructor: no store, no logins
    std::string dir_;
    int port_ = 0;
    std::string db_;
    std::map<TActor, QString> connections_;
    unsigned aliceReady_ = 0, bobReady_ = 0, aliceRun_ = 0, bobRun_ = 0;
};

std::string Id(unsigned id)
{
    return std::to_string(id);
}

TEST_F(StoreRightsTest, EachKindMayDoWhatItsKindAllowsAndNoMore)
{
    enum TExpect { Allowed, Refused, Fenced };
    const std::string alice = Id(aliceReady_), bob = Id(bobReady_);
    const std::string aliceRun = Id(aliceRun_), bobRun = Id(bobRun_);
    const std::string post =
        "SELECT zrpp.post_task('t', '', '', '/bin/true', '', '', %P, 0, 1, '', '', '{}', false, NULL)";
    const auto withPriority = [&](int priority) {
        std::string sql = post;
        return sql.replace(sql.find("%P"), 2, std::to_string(priority));
    };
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
        {Operator, "cancel another's task", "SELECT * FROM zrpp.cancel_tasks('{" + bob + "}')", Allowed},
        {Operator, "remove another's task", "SELECT * FROM zrpp.delete_tasks('{" + alice + "}')", Allowed},
        {Operator, "read another's parameters", "SELECT * FROM zrpp.task_description(" + bob + ")", Allowed},
        {Operator, "set a system setting", "SELECT zrpp.set_system_setting('retention', 1000)", Allowed},
        {Operator, "disable a computer", "SELECT zrpp.set_computer_enabled('node-a', false)", Allowed},
        {Operator, "read the audit", "SELECT * FROM zrpp.read_audit(10)", Allowed},
        {Operator, "order starts", "SELECT * FROM zrpp.claim_starts('srv-1', 3, '{1}')", Refused},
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
        {NodeA, "cancel a task", "SELECT * FROM zrpp.cancel_tasks('{" + alice + "}')", Refused},
        {NodeA, "read the public task list", "SELECT count(*) FROM zrpp.task_list", Refused},
        {NodeA, "order starts", "SELECT * FROM zrpp.claim_starts('srv-1', 3, '{1}')", Refused},
        {NodeA, "hand another computer's run back for a fault in its name",
         "SELECT zrpp.run_fault_hand_back(" + bobRun + ", 1, 'node-b', 'forged')", Refused},
        {NodeA, "hand another computer's run back for a fault in its own name",
         "SELECT zrpp.run_fault_hand_back(" + bobRun + ", 1, 'node-a', 'forged')", Fenced},
        {NodeA, "drain another computer", "SELECT zrpp.computer_drain('node-b', 'forged')", Refused},
        {NodeA, "end another computer's drain", "SELECT zrpp.computer_undrain('node-b')", Refused},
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
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(Login(c.actor) + ": " + c.action);
        const TOutcome outcome = Try(c.actor, c.sql);
        switch (c.expect) {
        case Allowed:
            EXPECT_TRUE(outcome.ok) << outcome.state << " " << outcome.message;
            break;
        case Fenced:
            EXPECT_TRUE(outcome.ok) << outcome.message;
            EXPECT_EQ(outcome.first, QVariant(false));
            break;
        case Refused:
            EXPECT_FALSE(outcome.ok);
            EXPECT_EQ(outcome.state, kRefused) << outcome.message;
            break;
        }
    }
}

TEST_F(StoreRightsTest, ARefusalNamesTheTaskAndTheRightAndChangesNothing)
{
    // Autocommitted: the refused batch must leave even Alice's own task.
    const TOutcome refused =
        Run(Alice, "SELECT * FROM zrpp.cancel_tasks('{" + Id(aliceReady_) + "," + Id(bobReady_) + "}')");
    ASSERT_FALSE(refused.ok);
    EXPECT_EQ(refused.message, "task " + Id(bobReady_) + " belongs to " + Login(Bob) + ": " + Login(Alice) +
                                   " may not cancel it (only its owner or an operator may); nothing was changed");
    EXPECT_EQ(TaskState(aliceReady_), "ready");
    EXPECT_EQ(TaskState(bobReady_), "ready");

    const TOutcome priority =
        Run(Bob, "SELECT zrpp.post_task('t', '', '', 'x', '', '', 2000, 0, 1, '', '', '{}', false, NULL)");
    EXPECT_EQ(priority.state, kRefused);
    EXPECT_NE(priority.message.find("priority 2000 is above 1000"), std::string::npos) << priority.message;
}

TEST_F(StoreRightsTest, WhoActsComesFromTheSessionNotTheClient)
{
    // The stored owner is the posting login whatever OwnerName claims; a
    // cancel names the login that made it, in the reason and in the audit.
    EXPECT_EQ(Run(Owner, "SELECT owner_login || ' ' || owner_name FROM zrpp.tasks WHERE id = " + Id(aliceReady_))
                  .first.toString()
                  .toStdString(),
              Login(Alice) + " claimed");
    Must(Operator, "SELECT * FROM zrpp.cancel_tasks('{" + Id(aliceReady_) + "," + Id(bobRun_) + "}')");
    EXPECT_EQ(
        Run(Alice, "SELECT reason FROM zrpp.task_list WHERE id = " + Id(aliceReady_)).first.toString().toStdString(),
        "cancelled by " + Login(Operator));
    // The running one ends through its computer, which names who asked.
    Must(NodeB, "SELECT zrpp.run_end(" + Id(bobRun_) +
                    ", 1, 'node-b', 'cancelled', 0.5, NULL, 'cancelled', NULL, NULL, false)");
    EXPECT_EQ(Run(Bob, "SELECT reason FROM zrpp.task_list WHERE id = " + Id(bobRun_)).first.toString().toStdString(),
              "cancelled by " + Login(Operator));
    EXPECT_EQ(Run(Operator, "SELECT string_agg(actor || ' ' || action || ' ' || target || ' ' || detail, '; ' "
                            "ORDER BY audit_id) FROM zrpp.read_audit(10)")
                  .first.toString()
                  .toStdString(),
              Login(Operator) + " cancel task " + Id(aliceReady_) + " cancelled; " + Login(Operator) + " cancel task " +
                  Id(bobRun_) + " stopping");
}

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
    Must(NodeA, "SELECT zrpp.run_end(" + Id(aliceRun_) + ", 1, 'node-a', 'finished', 1, 0, NULL, NULL, NULL, false)");
    EXPECT_EQ(Run(Server, "SELECT zrpp.prune_ended(1000, 10)").first.toInt(), 0);
    EXPECT_EQ(TaskState(aliceRun_), "finished");

    // A forged end of another computer's run is turned away and recorded.
    EXPECT_EQ(Run(NodeA, "SELECT zrpp.run_end(" + Id(bobRun_) +
                             ", 1, 'node-a', 'finished', 1, 0, NULL, 'forged', NULL, false)")
                  .first,
              QVariant(false));
    EXPECT_EQ(TaskState(bobRun_), "running");
    EXPECT_EQ(Run(Owner, "SELECT count(*) FROM zrpp.fenced_reports WHERE task_id = " + Id(bobRun_)).first.toInt(), 1);

    // A computer learns which of the IDs it names are tasks, no more, and a
    // few at a time.
    const TOutcome kept = Run(NodeA, "SELECT array_to_string(array_agg(k ORDER BY k), ',') FROM "
                                     "zrpp.kept_tasks('node-a', '{" +
                                         Id(bobRun_) + "," + Id(aliceRun_) + ",999999}') k");
    ASSERT_TRUE(kept.ok) << kept.message;
    EXPECT_EQ(kept.first.toString().toStdString(),
              Id(std::min(aliceRun_, bobRun_)) + "," + Id(std::max(aliceRun_, bobRun_)));
    EXPECT_FALSE(Run(NodeA, "SELECT count(*) FROM zrpp.kept_tasks('node-a', "
                            "array(SELECT generate_series(1, 10001)::bigint))")
                     .ok);

    // A computer's places are capped by its binding, however many it asks
    // for (registering afresh releases what its earlier run left).
    Must(NodeA, "SELECT zrpp.computer_unregister('node-a', 1)");
    Must(NodeA, "SELECT * FROM zrpp.computer_register('node-a', 1, 4, 500, 'v', 5)");
    EXPECT_EQ(Run(Monitor, "SELECT max_tasks FROM zrpp.computer_list WHERE name = 'node-a'").first.toInt(), 2);
}

// A computer's fault: the task goes back without using an attempt and waits
// for a computer that did not hand it back; a drained computer gets no start.
TEST_F(StoreRightsTest, AFaultHandBackUsesNoAttemptAndADrainedComputerGetsNoStarts)
{
    const std::string run = Id(aliceRun_);
    const std::string nodeA =
        Run(Owner, "SELECT id FROM zrpp.computers WHERE name = 'node-a'").first.toString().toStdString();
    const std::string nodeB =
        Run(Owner, "SELECT id FROM zrpp.computers WHERE name = 'node-b'").first.toString().toStdString();
    Must(Owner,
         "UPDATE zrpp.tasks SET state = 'cancelled' WHERE id IN (" + Id(aliceReady_) + ", " + Id(bobReady_) + ")");
    const std::string handBack = "SELECT zrpp.run_fault_hand_back(" + run + ", 1, 'node-a', 'No space left on device')";
    EXPECT_EQ(Run(NodeA, handBack).first, QVariant(true));
    EXPECT_EQ(Run(NodeA, handBack).first, QVariant(false)) << "a second report is fenced";
    EXPECT_EQ(TaskState(aliceRun_), "ready");
    EXPECT_EQ(Run(Owner, "SELECT attempt || ' ' || fault_hand_backs || ' ' || fault_computers::text FROM zrpp.tasks "
                         "WHERE id = " +
                             run)
                  .first.toString()
                  .toStdString(),
              "1 1 {node-a}");

    EXPECT_EQ(Run(NodeA, "SELECT zrpp.computer_drain('node-a', 'probe: disk full')").first, QVariant(true));
    EXPECT_EQ(Run(NodeA, "SELECT zrpp.computer_drain('node-a', 'probe: disk full')").first, QVariant(false));
    const auto claimed = [&](const std::string& places) {
        return Run(Server, "SELECT count(*) FROM zrpp.claim_starts('srv-1', 3, '{" + places + "}')").first.toInt();
    };
    EXPECT_EQ(claimed(nodeA), 0) << "node-a is drained";
    EXPECT_EQ(Run(NodeA, "SELECT zrpp.computer_undrain('node-a')").first, QVariant(true));
    EXPECT_EQ(claimed(nodeA), 0) << "node-b may take it: it waits for node-b";
    EXPECT_EQ(claimed(nodeB), 1);
    EXPECT_EQ(Run(Owner, "SELECT computer || ' ' || attempt FROM zrpp.tasks WHERE id = " + run)
                  .first.toString()
                  .toStdString(),
              "node-b 2");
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
    Must(Operator, "SELECT zrpp.set_system_setting('max_params_size', 65536)");
    EXPECT_FALSE(Run(Operator, "SELECT zrpp.set_system_setting('max_params_size', 4095)").ok) << "below its range";
    const std::string xini = "'<?xml version=\"1.0\"?><xini version=\"1\">'";
    const auto nested = [&](int depth, const std::string& inner) {
        return xini + " || repeat('<section name=\"a/>\">', " + std::to_string(depth) + ") || '" + inner +
               "' || repeat('</section>', " + std::to_string(depth) + ") || '</xini>'";
    };
    const char* const kTooLong = "22001";
    const char* const kTooDeep = "54000";
    struct TCase {
        const char* what;
        int field; // the argument of post_task: 0 name, 1 details, 3 exe, 4 exe_params, 5 params
        std::string value;
        const char* state; // empty: stored
        const char* message;
    };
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
    const int before = Run(Owner, "SELECT count(*) FROM zrpp.tasks").first.toInt();
    int stored = 0;
    for (const TCase& c : cases) {
        std::string args[6] = {"'t'", "''", "''", "'/bin/true'", "''", "''"};
        args[c.field] = c.value;
        const TOutcome posted =
            Run(Alice, "SELECT zrpp.post_task(" + args[0] + ", " + args[1] + ", " + args[2] + ", " + args[3] + ", " +
                           args[4] + ", " + args[5] + ", 0, 0, 1, '', '', '{}', false, NULL)");
        EXPECT_EQ(posted.state, c.state) << c.what << ": " << posted.message;
        EXPECT_NE(posted.message.find(c.message), std::string::npos) << c.what << ": " << posted.message;
        stored += posted.ok ? 1 : 0;
    }
    EXPECT_EQ(Run(Owner, "SELECT count(*) FROM zrpp.tasks").first.toInt(), before + stored)
        << "a refused post stores nothing";

    // Not even the owner writes past a bound; a task's state still changes.
    EXPECT_EQ(Run(Owner, "UPDATE zrpp.tasks SET name = repeat('n', 4097) WHERE id = " + Id(aliceReady_)).state,
              kTooLong);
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
    Must(NodeA, "SELECT zrpp.computer_heartbeat('node-a', 1, 60000, 100)");
    Must(NodeB, "SELECT zrpp.computer_heartbeat('node-b', 2, 1000, 100)");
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
    EXPECT_EQ(ordered.first.toString().toStdString(), "node-a");

    // A heartbeat that names an impossible lease is refused.
    EXPECT_FALSE(Run(NodeB, "SELECT zrpp.computer_heartbeat('node-b', 2, 10, 100)").ok);
}

TEST_F(StoreRightsTest, NoFunctionOfTheStoreIsOpenToPublic)
{
    // Functions made later start closed as well (default privileges).
    Must(Owner,
         "SET ROLE " +
             Run(Owner, "SELECT role_name FROM zrpp.login_kinds WHERE kind = 'admin'").first.toString().toStdString());
    Must(Owner, "CREATE FUNCTION zrpp.later_one() RETURNS int LANGUAGE sql AS 'SELECT 1'");
    Must(Owner, "RESET ROLE");
    const TOutcome open = Run(Owner, "SELECT string_agg(p.oid::regprocedure::text, ', ') FROM pg_proc p "
                                     "WHERE p.pronamespace = 'zrpp'::regnamespace "
                                     "AND has_function_privilege('public', p.oid, 'EXECUTE')");
    ASSERT_TRUE(open.ok) << open.message;
    EXPECT_TRUE(open.first.isNull()) << open.first.toString().toStdString();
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
    QSqlDatabase db = Connection(NoKind);
    try {
        ZrTaskStoreVersion(db);
        ADD_FAILURE() << "a login of no kind read the store's number";
    } catch (const TZrParProcTaskStoreRefusal& refusal) {
        EXPECT_NE(refusal.str().find("zrparproc users add"), std::string::npos) << refusal.str();
        EXPECT_NE(refusal.str().find("permission denied for schema zrpp"), std::string::npos) << refusal.str();
    }
}

class StoreUpgradeRightsTest : public StoreRightsTest {
protected:
    StoreUpgradeRightsTest() { upgradeFrom4_ = true; }
};

TEST_F(StoreUpgradeRightsTest, AStoreOfOneAccountUpgradesWithItsTasksAndThatAccountBecomesTheAdmin)
{
    for (const char* file :
         {"0001_task_store.sql", "0002_run_time_limit.sql", "0003_daemon_wakeups.sql", "0004_failure_policy.sql"})
        Migrate(file);
    // A task as the single account stored it before there were logins.
    Must(Owner, "INSERT INTO zrpp.tasks (id, name, details, block_description, exe, exe_params, params, priority, "
                "group_id, multithreading, profile, owner_name, state, ready_at) VALUES (nextval('zrpp.task_id_seq'), "
                "'old', '', '', 'w', '', '', 0, 0, 1, '', 'carol', 'ready', now())");
    Migrate("0005_logins_and_rights.sql");
    const std::string admin =
        Run(Owner, "SELECT role_name FROM zrpp.login_kinds WHERE kind = 'admin'").first.toString().toStdString();
    EXPECT_EQ(admin, db_ + "_admin");
    EXPECT_EQ(Run(Owner, "SELECT version FROM zrpp.store_version").first.toInt(), 5);
    EXPECT_EQ(Run(Owner, "SELECT owner_login || ' ' || owner_name || ' ' || state FROM zrpp.tasks")
                  .first.toString()
                  .toStdString(),
              admin + " carol ready");
    EXPECT_TRUE(
        Run(Owner, "SELECT pg_has_role('" + std::string(kOwner) + "', '" + admin + "', 'MEMBER')").first.toBool());
    EXPECT_EQ(Run(Owner, "SELECT pg_get_userbyid(nspowner) FROM pg_namespace WHERE nspname = 'zrpp'")
                  .first.toString()
                  .toStdString(),
              admin);
    // The one account goes on doing everything: here, cancelling the old task.
    const TOutcome cancelled = Run(Owner, "SELECT outcome FROM zrpp.cancel_tasks(ARRAY(SELECT id FROM zrpp.tasks))");
    ASSERT_TRUE(cancelled.ok) << cancelled.message;
    EXPECT_EQ(cancelled.first.toString().toStdString(), "cancelled");
}

} // namespace
