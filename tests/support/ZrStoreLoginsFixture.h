// A task store of its own for each test, with a real PostgreSQL login for
// every kind of actor: tests call the store's functions and read its views
// as those logins, with no program in between to behave well. Needs the
// cluster of tests/db_open_test.cmake (ZR_PG_STATE_FILE, ZR_PG_SCRIPT,
// ZR_MIGRATIONS_DIR: see tests/store_rights_test.cmake).
#pragma once

#include "ZrTestEnv.h"
#include "ZrTestProcess.h"
#include "taskdb/ZrSqlExec.h"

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

namespace zr_store_logins {

inline constexpr char kOwner[] = "zr_rights_owner";
inline constexpr char kPassword[] = "rights-pw-1";
inline constexpr char kRefused[] = "42501"; // insufficient_privilege

inline bool Pg(const std::string& args, const std::string& input = std::string())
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

class ZrStoreLoginsTest : public ZrTempHomeTest {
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
        const QString name = QStringLiteral("store_logins_%1").arg(static_cast<int>(actor));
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

inline std::string Id(unsigned id)
{
    return std::to_string(id);
}

} // namespace zr_store_logins
