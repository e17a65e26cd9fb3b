// zrparprocd with its workers started by zrparproc-supervisor: test accounts
// made with useradd (ZrTestAccounts.h), a root-owned directory of workers and
// a work root as docs/supervisor.md asks. The daemon runs as root here
// (--allow-root); the supervisor it starts goes through a launcher
// (tests/helpers/zr_supervisor_test_worker, ZR_TEST_LAUNCH) that drops to a
// test account of its own holding only CAP_SETUID, CAP_SETGID and CAP_KILL,
// as the systemd unit would start it. Runs as root; elsewhere it skips,
// except under CI=true.
#include "ZrProcessingFixture.h"
#include "ZrTestAccounts.h"

#include <gmock/gmock.h>

#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <filesystem>
#include <fstream>

using ::testing::HasSubstr;
using namespace std::chrono_literals;
using namespace zr_processing;

namespace {

namespace fs = std::filesystem;

const std::string AccountPrefix = "zrsdt";

// The task's reference, "0x1F" for 31.
std::string Reference(unsigned id)
{
    char text[16];
    std::snprintf(text, sizeof text, "0x%X", id);
    return text;
}

std::vector<std::string> Lines(const std::string& text)
{
    std::vector<std::string> lines;
    std::stringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

class SupervisedDaemonTest : public ProcessingSystemTest {
protected:
    static void SetUpTestSuite()
    {
        if (geteuid() != 0)
            return;
        ZrPrepareTestAccounts(AccountPrefix);
        // s: the supervisor's; w: the --worker-user; o: a task owner's.
        for (const char role : {'s', 'w', 'o'})
            ASSERT_TRUE(ZrAddTestAccount(ZrTestAccountName(AccountPrefix, role)));
    }
    static void TearDownTestSuite() { ZrRemoveOwnTestAccounts(); }

    void SetUp() override
    {
        if (geteuid() != 0) {
            if (const char* ci = std::getenv("CI"); ci && std::string(ci) == "true")
                FAIL() << "the supervised daemon's tests need root under CI";
            GTEST_SKIP() << "the supervised daemon's tests make accounts: run them as root";
        }
        ProcessingSystemTest::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        DropStaleLogins();
        char base[] = "/tmp/zrsdtXXXXXX";
        ASSERT_NE(mkdtemp(base), nullptr);
        Base = base;
        chmod(Base.c_str(), 0755);
        fs::create_directory(Base + "/bin");
        fs::copy_file(WorkerExe, Base + "/bin/zr_test_worker");
        fs::create_directory(Base + "/work");
        chmod((Base + "/work").c_str(), 01733);
        // Where workers leave what they saw.
        fs::create_directory(Base + "/out");
        chmod((Base + "/out").c_str(), 01777);
        const passwd supervisor = ZrTestAccount(ZrTestAccountName(AccountPrefix, 's'));
        ASSERT_NE(supervisor.pw_name, nullptr);
        setenv("ZR_TEST_LAUNCH",
               (std::to_string(supervisor.pw_uid) + " " + std::to_string(supervisor.pw_gid) + " " + ZR_SUPERVISOR_EXE)
                   .c_str(),
               1);
    }
    void TearDown() override
    {
        for (const std::string& login : logins_)
            DropLogin(login);
        ProcessingSystemTest::TearDown();
        unsetenv("ZR_TEST_LAUNCH");
        if (!Base.empty())
            fs::remove_all(Base);
    }

    std::vector<std::string> Supervised(const std::string& account) const
    {
        return {"--supervisor", ZR_SUPERVISOR_LAUNCHER, "--worker-user", account,
                "--exe-dir",    Base + "/bin",          "--work-root",   Base + "/work"};
    }

    std::vector<std::string> RunAsOwner() const
    {
        return {"--supervisor", ZR_SUPERVISOR_LAUNCHER, "--run-as-owner", "--exe-dir",
                Base + "/bin",  "--work-root",          Base + "/work"};
    }

    // A store login of the submitter kind named as the test account `name`
    // (with kLoginPassword), dropped again in TearDown.
    void MakeAccountLogin(const std::string& name)
    {
        DropLogin(name);
        const QString login = QString::fromStdString(name);
        ExecUtility(Value("SELECT format('CREATE ROLE %I LOGIN PASSWORD %L', ?::text, ?::text)",
                          {login, QString::fromLatin1(kLoginPassword)})
                        .toString());
        logins_.push_back(name);
        ExecUtility(Value("SELECT format('GRANT %I TO %I', role_name, ?::text) FROM zrpp.login_kinds "
                          "WHERE kind = 'submitter'",
                          {login})
                        .toString());
    }

    void DropLogin(const std::string& name)
    {
        ExecUtility(
            Value("SELECT format('DROP ROLE IF EXISTS %I', ?::text)", {QString::fromStdString(name)}).toString());
    }

    // Logins are the cluster's: those a killed test process left behind
    // (named as its accounts, after its pid) go as its accounts do.
    void DropStaleLogins()
    {
        QSqlQuery stale =
            Exec("SELECT rolname FROM pg_roles WHERE starts_with(rolname, ?)", {QString::fromStdString(AccountPrefix)});
        std::vector<std::string> names;
        while (stale.next())
            names.push_back(stale.value(0).toString().toStdString());
        for (const std::string& name : names) {
            const pid_t owner = std::atoi(name.c_str() + AccountPrefix.size());
            if (owner > 0 && owner != getpid() && kill(owner, 0) != 0)
                DropLogin(name);
        }
    }

    // Posts the test worker with `exeParams` through post_task, logged in
    // as `login` over TCP, so that the task's owner is that login.
    unsigned PostAs(const std::string& login, const char* password, const std::string& exeParams)
    {
        const QString connection = QStringLiteral("supervised_daemon_test_poster");
        unsigned id = 0;
        {
            QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QPSQL"), connection);
            db.setHostName(QStringLiteral("127.0.0.1"));
            db.setPort(port_);
            db.setDatabaseName(QString::fromStdString(db_));
            db.setUserName(QString::fromStdString(login));
            db.setPassword(QString::fromLatin1(password));
            EXPECT_TRUE(db.open()) << login << ": " << db.lastError().text().toStdString();
            QSqlQuery q(db);
            EXPECT_TRUE(q.prepare(
                QStringLiteral("SELECT zrpp.post_task('t', '', '', ?, ?, '', 0, 0, 1, '', 'x', '{}', false, NULL)")));
            q.addBindValue(QString::fromStdString(Base + "/bin/zr_test_worker"));
            q.addBindValue(QString::fromStdString(exeParams));
            EXPECT_TRUE(q.exec() && q.next()) << login << ": " << q.lastError().text().toStdString();
            id = q.value(0).toUInt();
            db.close();
        }
        QSqlDatabase::removeDatabase(connection);
        return id;
    }

    std::string Base;
    std::vector<std::string> logins_; // made by MakeAccountLogin
};

TEST_F(SupervisedDaemonTest, ATaskRunsAsTheWorkerAccountWithAHomeOfItsOwn)
{
    ZrAlarm alarm(60);
    const std::string account = ZrTestAccountName(AccountPrefix, 'w');
    StartDaemon("alpha", "server,client", 2, Supervised(account));
    const std::string seen = Base + "/out/identity";
    const unsigned id =
        Post("identity", "--identity-to " + seen + " --progress 0.5 0 1", {}, 0, Base + "/bin/zr_test_worker");
    ASSERT_TRUE(WaitForState(id, "finished")) << TaskText(id, "state") << ": " << TaskText(id, "reason") << "\n"
                                              << ZrReadFile(DaemonLog("alpha"));
    const std::vector<std::string> lines = Lines(ZrReadFile(seen));
    ASSERT_EQ(lines.size(), 3u) << ZrReadFile(seen);
    EXPECT_EQ(lines[0], std::to_string(ZrTestAccount(account).pw_uid));
    // The per-task root under the work root, not the daemon's settings root.
    EXPECT_EQ(lines[1], Base + "/work/" + account + "/" + Reference(id));
    EXPECT_THAT(lines[1], ::testing::Not(HasSubstr(DaemonHome("alpha"))));
    EXPECT_EQ(lines[2], "1");
    // Nothing of the task is left in the daemon's tasks directory.
    EXPECT_FALSE(fs::exists(DaemonHome("alpha") + "/data/ParProcTasks/" + Reference(id) + ".xml"));
}

TEST_F(SupervisedDaemonTest, AnAccountTheSupervisorRefusesFailsTheTaskSayingWhy)
{
    ZrAlarm alarm(60);
    StartDaemon("alpha", "server,client", 2, Supervised("root"));
    const unsigned id = Post("as root", "", {}, 0, Base + "/bin/zr_test_worker");
    ASSERT_TRUE(WaitForState(id, "failed")) << TaskText(id, "state");
    EXPECT_THAT(TaskText(id, "reason"), HasSubstr("refused to start it as the account root"));
}

TEST_F(SupervisedDaemonTest, RunAsOwnerRunsATaskAsTheAccountNamedAsItsPostingLogin)
{
    ZrAlarm alarm(60);
    const std::string account = ZrTestAccountName(AccountPrefix, 'o');
    MakeAccountLogin(account);
    ASSERT_FALSE(HasFailure());
    StartDaemon("alpha", "server,client", 2, RunAsOwner());
    const struct {
        std::string login;
        const char* password;
        std::string state;
        std::string reason; // part of it, for a failed task
    } cases[] = {
        {account, kLoginPassword, "finished", ""},
        // The store's admin login, of no Unix account.
        {kUser, kPassword, "failed",
         std::string("the worker supervisor refused to start it as the account ") + kUser + ": no account " + kUser},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.login);
        const std::string seen = Base + "/out/" + c.login;
        const unsigned id = PostAs(c.login, c.password, "--identity-to " + seen);
        ASSERT_NE(id, 0u);
        EXPECT_EQ(Value("SELECT owner_login FROM zrpp.tasks WHERE id = ?", {id}).toString().toStdString(), c.login);
        ASSERT_TRUE(WaitForState(id, c.state)) << TaskText(id, "state") << ": " << TaskText(id, "reason") << "\n"
                                               << ZrReadFile(DaemonLog("alpha"));
        if (!c.reason.empty()) {
            EXPECT_THAT(TaskText(id, "reason"), HasSubstr(c.reason));
            EXPECT_FALSE(fs::exists(seen));
            continue;
        }
        const std::vector<std::string> lines = Lines(ZrReadFile(seen));
        ASSERT_EQ(lines.size(), 3u) << ZrReadFile(seen);
        EXPECT_EQ(lines[0], std::to_string(ZrTestAccount(account).pw_uid));
        EXPECT_EQ(lines[1], Base + "/work/" + account + "/" + Reference(id));
    }
}

TEST_F(SupervisedDaemonTest, ADaemonWhoseSupervisorCannotRunStopsAtOnce)
{
    ZrAlarm alarm(60);
    // The supervisor refuses a work root that others may write to.
    chmod((Base + "/work").c_str(), 0777);
    ZrTestProcess& daemon = StartDaemon("alpha", "client", 1, Supervised(ZrTestAccountName(AccountPrefix, 'w')));
    EXPECT_EQ(daemon.WaitForExit(StepTimeout), 1);
    EXPECT_THAT(ZrReadFile(DaemonLog("alpha")), HasSubstr("cannot start the worker supervisor"));
}

// The children of `parent`, from /proc.
std::vector<pid_t> Children(pid_t parent)
{
    std::vector<pid_t> children;
    for (const fs::directory_entry& entry : fs::directory_iterator("/proc")) {
        const std::string pid = entry.path().filename();
        if (pid.find_first_not_of("0123456789") != std::string::npos)
            continue;
        // A process may end between the listing and the reading.
        std::ifstream status("/proc/" + pid + "/status");
        for (std::string line; std::getline(status, line);)
            if (line.rfind("PPid:", 0) == 0 && std::atoi(line.c_str() + 5) == parent)
                children.push_back(std::atoi(pid.c_str()));
    }
    return children;
}

TEST_F(SupervisedDaemonTest, ADaemonWhoseSupervisorEndsStopsWithoutRunningWorkers)
{
    ZrAlarm alarm(60);
    ZrTestProcess& daemon = StartDaemon("alpha", "server,client", 2, Supervised(ZrTestAccountName(AccountPrefix, 'w')));
    const std::string seen = Base + "/out/identity";
    const unsigned id = Post("sleeps", "--identity-to " + seen + " --sleep 30000", {}, 0, Base + "/bin/zr_test_worker");
    ASSERT_TRUE(ZrWaitUntil([&] { return fs::exists(seen); }, StepTimeout)) << ZrReadFile(DaemonLog("alpha"));
    // The supervisor is the daemon's only child: its workers are its own.
    const std::vector<pid_t> children = Children(daemon.Pid());
    ASSERT_EQ(children.size(), 1u);
    kill(children[0], SIGKILL);
    EXPECT_EQ(daemon.WaitForExit(StepTimeout), 1);
    EXPECT_THAT(ZrReadFile(DaemonLog("alpha")), HasSubstr("the worker supervisor's connection closed unexpectedly"));
    EXPECT_EQ(TaskText(id, "state"), "running"); // found lost later, as after a crash
}

TEST_F(SupervisedDaemonTest, RunAsModesAreAWrongCommandLineWithoutWhatTheyNeed)
{
    ZrAlarm alarm(60);
    const std::string bin = Base + "/bin";
    const std::string work = Base + "/work";
    const std::vector<std::vector<std::string>> cases = {
        {"--run-as-owner", "--worker-user", "x", "--exe-dir", bin, "--work-root", work},
        {"--worker-user", "x", "--work-root", work},
        {"--run-as-owner", "--exe-dir", bin},
        {"--min-uid", "2000"},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const std::string name = "usage" + std::to_string(i);
        EXPECT_EQ(StartDaemon(name, "client", 1, cases[i]).WaitForExit(StepTimeout), 2) << name;
    }
}

} // namespace
