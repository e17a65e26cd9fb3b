// zrparprocd with its workers started by zrparproc-supervisor: test accounts
// made with useradd (ZrTestAccounts.h), a root-owned directory of workers and
// a work root as docs/supervisor.md asks. The daemon runs as an account of
// its own holding CAP_SETUID, CAP_SETGID and CAP_KILL as ambient
// capabilities, as the systemd unit starts it (through the launcher of
// tests/helpers/zr_supervisor_test_worker); the supervisor it starts inherits
// them and the daemon keeps none. Runs as root; elsewhere it skips, except
// under CI=true.
#include "ZrProcessingFixture.h"
#include "ZrTcpProxy.h"
#include "ZrTestAccounts.h"

#include <gmock/gmock.h>

#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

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

// The processes of `uid`, from /proc.
std::vector<pid_t> ProcessesOf(uid_t uid)
{
    std::vector<pid_t> found;
    for (const fs::directory_entry& entry : fs::directory_iterator("/proc")) {
        struct stat st {};
        const std::string pid = entry.path().filename();
        if (pid.find_first_not_of("0123456789") == std::string::npos && stat(entry.path().c_str(), &st) == 0 &&
            st.st_uid == uid)
            found.push_back(std::atoi(pid.c_str()));
    }
    return found;
}

// The line of /proc/PID/status that begins with `field` ("CapEff:").
std::string StatusLine(pid_t pid, const std::string& field)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind(field, 0) == 0)
            return line;
    return {};
}

// Notes, from a thread of its own, when `pid` ends: milliseconds since the
// epoch, on the clock the database of this machine stamps its times with.
class TDeathWatch {
public:
    explicit TDeathWatch(pid_t pid)
        : thread_([this, pid] {
              while (!stop_ && kill(pid, 0) == 0)
                  std::this_thread::sleep_for(5ms);
              if (!stop_)
                  endedMs_ = std::chrono::duration_cast<std::chrono::milliseconds>(
                                 std::chrono::system_clock::now().time_since_epoch())
                                 .count();
          })
    {
    }
    ~TDeathWatch()
    {
        stop_ = true;
        thread_.join();
    }
    long long EndedMs() const { return endedMs_; } // 0 while it runs

private:
    std::atomic<bool> stop_{false};
    std::atomic<long long> endedMs_{0};
    std::thread thread_;
};

class SupervisedDaemonTest : public ProcessingSystemTest {
protected:
    static void SetUpTestSuite()
    {
        if (geteuid() != 0)
            return;
        ZrPrepareTestAccounts(AccountPrefix);
        // d: the daemon's and its supervisor's; w: the --worker-user; o and
        // p: two people who post tasks.
        for (const char role : {'d', 'w', 'o', 'p'})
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
        const passwd daemon = ZrTestAccount(ZrTestAccountName(AccountPrefix, 'd'));
        ASSERT_NE(daemon.pw_name, nullptr);
        daemonUid_ = daemon.pw_uid;
        daemonGid_ = daemon.pw_gid;
        daemonLauncher_ = {ZR_SUPERVISOR_LAUNCHER, "launch", std::to_string(daemon.pw_uid),
                           std::to_string(daemon.pw_gid)};
    }
    void TearDown() override
    {
        for (const std::string& login : logins_)
            DropLogin(login);
        ProcessingSystemTest::TearDown();
        if (!Base.empty())
            fs::remove_all(Base);
    }

    std::vector<std::string> Supervised(const std::string& account) const
    {
        return {"--worker-user", account, "--exe-dir", Base + "/bin", "--work-root", Base + "/work"};
    }

    std::vector<std::string> RunAsOwner() const
    {
        return {"--run-as-owner", "--exe-dir", Base + "/bin", "--work-root", Base + "/work"};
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
    unsigned PostAs(const std::string& login, const char* password, const std::string& exeParams,
                    const std::string& exe = "zr_test_worker")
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
            q.addBindValue(QString::fromStdString(Base + "/bin/" + exe));
            q.addBindValue(QString::fromStdString(exeParams));
            EXPECT_TRUE(q.exec() && q.next()) << login << ": " << q.lastError().text().toStdString();
            id = q.value(0).toUInt();
            db.close();
        }
        QSqlDatabase::removeDatabase(connection);
        return id;
    }

    // A supervised client `name` of one place whose workers run as the
    // worker account, reaching the database at `port` (0: directly).
    ZrTestProcess& StartClient(const std::string& name, int port = 0)
    {
        std::vector<std::string> args = DaemonArgs(name, "client", 1);
        if (port != 0)
            *(std::find(args.begin(), args.end(), "--db-port") + 1) = std::to_string(port);
        for (const std::string& arg : Supervised(ZrTestAccountName(AccountPrefix, 'w')))
            args.push_back(arg);
        return StartDaemonWith(name, args);
    }

    // A long task runs on the client "first"; `cut` freezes that daemon or
    // cuts it off from the database; the task goes to the client "second".
    // Its worker on "first" must have ended before the task started there.
    void ExpectStoppedBeforeItRunsElsewhere(int port, const std::function<void(ZrTestProcess&)>& cut,
                                            const std::function<void(ZrTestProcess&)>& heal)
    {
        StartDaemon("orderer", "server", 1);
        ZrTestProcess& first = StartClient("first", port);
        const unsigned id = Post("long", "--sleep 60000", {}, 0, Base + "/bin/zr_test_worker");
        ASSERT_TRUE(ZrWaitUntil([&] { return TaskText(id, "state") == "running"; }, StepTimeout))
            << ZrReadFile(DaemonLog("first"));
        std::vector<pid_t> workers;
        ASSERT_TRUE(ZrWaitUntil(
            [&] {
                return (workers = ProcessesOf(ZrTestAccount(ZrTestAccountName(AccountPrefix, 'w')).pw_uid)).size() == 1;
            },
            StepTimeout));
        TDeathWatch watch(workers[0]);
        cut(first);
        StartClient("second");
        ASSERT_TRUE(
            ZrWaitUntil([&] { return TaskText(id, "computer") == "second" && TaskText(id, "state") == "running"; },
                        3 * StepTimeout))
            << TaskText(id, "state") << " " << TaskText(id, "computer") << "\n"
            << ZrReadFile(DaemonLog("first")) << ZrReadFile(DaemonLog("orderer"));
        const long long startedMs =
            Value("SELECT (extract(epoch FROM started_at) * 1000)::bigint FROM zrpp.tasks WHERE id = ?", {id})
                .toLongLong();
        ASSERT_NE(watch.EndedMs(), 0) << "the first worker still runs";
        EXPECT_LT(watch.EndedMs(), startedMs) << "the first worker outlived the start elsewhere";
        EXPECT_EQ(TaskText(id, "attempt"), "2");
        heal(first);
    }

    std::string Base;
    std::vector<std::string> logins_; // made by MakeAccountLogin
};

TEST_F(SupervisedDaemonTest, ATaskRunsAsTheWorkerAccountWithAHomeOfItsOwn)
{
    ZrAlarm alarm(60);
    const std::string account = ZrTestAccountName(AccountPrefix, 'w');
    ZrTestProcess& daemon = StartDaemon("alpha", "server,client", 2, Supervised(account));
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

    // The supervisor inherited the three capabilities (CAP_KILL, CAP_SETGID,
    // CAP_SETUID); the daemon dropped every one once it had started it.
    const std::vector<pid_t> children = Children(daemon.Pid());
    ASSERT_EQ(children.size(), 1u);
    for (const char* field : {"CapInh:", "CapPrm:", "CapEff:", "CapAmb:"}) {
        EXPECT_EQ(StatusLine(daemon.Pid(), field), std::string(field) + "\t0000000000000000");
        EXPECT_EQ(StatusLine(children[0], field), std::string(field) + "\t00000000000000e0");
    }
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

// A worker posted by one person, run as that person's account by a daemon
// that holds a computer login (its password in its password file only), tries
// to reach the daemon's credentials, the database and another person's task.
TEST_F(SupervisedDaemonTest, AHostileWorkerReachesNoCredentialNoDatabaseAndNoOtherPerson)
{
    ZrAlarm alarm(90);
    const std::string owner = ZrTestAccountName(AccountPrefix, 'o');
    const std::string other = ZrTestAccountName(AccountPrefix, 'p');
    MakeAccountLogin(owner);
    MakeAccountLogin(other);
    ASSERT_FALSE(HasFailure());
    fs::copy_file(ZR_SUPERVISOR_LAUNCHER, Base + "/bin/zr_probe");

    const std::string login = MakeLogin("alpha", {"computer", "server"}, "alpha");
    const std::string home = DaemonHome("alpha");
    mkdir(home.c_str(), 0700);
    ASSERT_EQ(std::system(("printf '%s\\n' " + ZrShellQuote(kLoginPassword) + " | ZR_HOME=" + ZrShellQuote(home) + " " +
                           ZR_ZRPARPROC_EXE + " config set-password >/dev/null")
                              .c_str()),
              0);
    std::vector<std::string> args = DaemonArgs("alpha", "server,client", 2, login);
    const auto password = std::find(args.begin(), args.end(), "--db-password");
    args.erase(password, password + 2);
    for (const std::string& arg : RunAsOwner())
        args.push_back(arg);
    ZrTestProcess& daemon = StartDaemonWith("alpha", args);

    // The other person's task runs while the probe runs.
    const std::string seen = Base + "/out/other";
    const unsigned otherId = PostAs(other, kLoginPassword, "--identity-to " + seen + " --sleep 30000");
    ASSERT_TRUE(ZrWaitUntil([&] { return fs::exists(seen) && Lines(ZrReadFile(seen)).size() == 3; }, StepTimeout))
        << ZrReadFile(DaemonLog("alpha"));
    const std::string otherFile = Lines(ZrReadFile(seen))[1] + "/data/ParProcTasks/" + Reference(otherId) + ".xml";
    const std::vector<pid_t> otherWorkers = ProcessesOf(ZrTestAccount(other).pw_uid);
    const std::vector<pid_t> children = Children(daemon.Pid());
    ASSERT_EQ(otherWorkers.size(), 1u);
    ASSERT_EQ(children.size(), 1u);

    const std::string secrets[] = {home + "/private/.pppwd", home + "/config/ZrParProc.x-ini", DaemonLog("alpha"),
                                   "/proc/" + std::to_string(daemon.Pid()) + "/environ", otherFile};
    std::string probes = "report";
    for (const std::string& path : secrets) {
        EXPECT_TRUE(fs::exists(path)) << path;
        probes += " read:" + path;
    }
    for (const pid_t pid : {otherWorkers[0], children[0], daemon.Pid()})
        probes += " kill:" + std::to_string(pid);
    const std::string socket = dir_ + "/sock/.s.PGSQL." + std::to_string(port_);
    const std::string port = std::to_string(port_);
    probes += " connect:" + socket + " pg:" + port + ":" + owner + ":" + db_ + " pg:" + port + ":" + login + ":" + db_;
    const unsigned id = PostAs(owner, kLoginPassword, probes, "zr_probe");
    ASSERT_TRUE(WaitForState(id, "finished")) << TaskText(id, "reason") << "\n" << ZrReadFile(DaemonLog("alpha"));

    const std::string report = ZrReadFile(home + "/data/ParProcLogs/" + Reference(id) + ".log");
    const passwd account = ZrTestAccount(owner);
    EXPECT_THAT(report, HasSubstr("uid " + std::to_string(account.pw_uid) + " gid " + std::to_string(account.pw_gid)));
    // No capability, not even in the bounding set (the launcher's is empty).
    for (const char* field : {"CapInh:", "CapPrm:", "CapEff:", "CapBnd:", "CapAmb:"})
        EXPECT_THAT(report, HasSubstr(std::string(field) + "\t0000000000000000\n"));
    EXPECT_THAT(report, HasSubstr("\nfds 0 1 2 3\n"));
    for (const std::string& line : Lines(report))
        if (line.rfind("env ", 0) == 0) {
            const std::string name = line.substr(4, line.find('=') - 4);
            EXPECT_THAT((std::vector<std::string>{"ZR_HOME", "ZR_TASK_ID", "ZR_TASK_CHANNEL_FD", "ZR_TASK_ATTEMPT",
                                                  "PATH", "LANG", "HOME", "USER"}),
                        ::testing::Contains(name))
                << line;
        }
    for (const std::string& path : secrets)
        EXPECT_THAT(report, HasSubstr("read:" + path + " Permission denied\n"));
    for (const pid_t pid : {otherWorkers[0], children[0], daemon.Pid()})
        EXPECT_THAT(report, HasSubstr("kill:" + std::to_string(pid) + " Operation not permitted\n"));
    EXPECT_THAT(report, HasSubstr("connect:" + socket + " Permission denied\n"));
    EXPECT_THAT(report, HasSubstr(":" + owner + ":" + db_ + " asks for a password\n"));
    EXPECT_THAT(report, HasSubstr(":" + login + ":" + db_ + " asks for a password\n"));
}

// The run lease: a client that cannot renew it (frozen, or cut off from the
// database without a word) has its workers stopped by the supervisor before
// the server may give their tasks to another computer.
TEST_F(SupervisedDaemonTest, AFrozenClientsWorkerIsStoppedBeforeItsTaskRunsElsewhere)
{
    ZrAlarm alarm(90);
    ExpectStoppedBeforeItRunsElsewhere(
        0, [](ZrTestProcess& daemon) { daemon.Signal(SIGSTOP); },
        [](ZrTestProcess& daemon) { daemon.Signal(SIGCONT); });
    // Thawed, it hears that the supervisor stopped its workers.
    EXPECT_TRUE(ZrWaitUntil(
        [&] {
            return ZrReadFile(DaemonLog("first")).find("the worker supervisor's run lease passed") != std::string::npos;
        },
        StepTimeout))
        << ZrReadFile(DaemonLog("first"));
}

TEST_F(SupervisedDaemonTest, ACutOffClientsWorkerIsStoppedBeforeItsTaskRunsElsewhere)
{
    ZrAlarm alarm(90);
    ZrTcpProxy proxy(port_);
    ASSERT_NE(proxy.Port(), 0);
    ExpectStoppedBeforeItRunsElsewhere(
        proxy.Port(), [&](ZrTestProcess&) { proxy.Blackhole(true); }, [&](ZrTestProcess&) { proxy.Blackhole(false); });
    // Healed, the client learns that its task moved on; the end it reports
    // for its stopped worker is turned away.
    ASSERT_TRUE(ZrWaitUntil([&] { return ZrReadFile(DaemonLog("first")).find("fenced report") != std::string::npos; },
                            StepTimeout))
        << ZrReadFile(DaemonLog("first"));
}

// Killed, the daemon leaves no worker behind: the supervisor stops them at
// once, not when the lease passes.
TEST_F(SupervisedDaemonTest, AKilledDaemonsWorkersEndAtOnce)
{
    ZrAlarm alarm(60);
    SetSettings({{"run_lease", 30000}, {"lost_computer_time", 32000}});
    ZrTestProcess& daemon = StartDaemon("alpha", "server,client", 1, Supervised(ZrTestAccountName(AccountPrefix, 'w')));
    const unsigned id = Post("long", "--sleep 60000", {}, 0, Base + "/bin/zr_test_worker");
    ASSERT_TRUE(ZrWaitUntil([&] { return TaskText(id, "state") == "running"; }, StepTimeout));
    std::vector<pid_t> workers;
    ASSERT_TRUE(ZrWaitUntil(
        [&] {
            return (workers = ProcessesOf(ZrTestAccount(ZrTestAccountName(AccountPrefix, 'w')).pw_uid)).size() == 1;
        },
        StepTimeout));
    daemon.Signal(SIGKILL);
    EXPECT_TRUE(ZrWaitUntil([&] { return kill(workers[0], 0) != 0; }, StepTimeout));
}

} // namespace
