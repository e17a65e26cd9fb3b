// The processing system end to end: zrparprocd runs as real processes
// against the test cluster (a database of its own per test), tasks are posted
// through TZrParProcDbTaskSetup and followed through TZrParProcDbTaskControl,
// and the helper worker (tests/helpers/zr_test_worker) records when it ran
// and what it got. The system settings are short (100 ms heartbeats).
#include <ZrOpenDb.h>
#include <ZrParProcConfigData.h>
#include <ZrParProcDbTaskControl.h>
#include <ZrParProcDbTaskSetup.h>
#include <ZrParProcTask.h>

#include "ZrTestEnv.h"
#include "ZrTestProcess.h"
#include "db/ZrOpenDb_internal.h"

#include <ZrProgress.h>
#include <ZrXIniTree.h>

#include <QCoreApplication>
#include <QProcess>
#include <QSettings>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QVariant>

#include <gmock/gmock.h>

#include <algorithm>
#include <cctype>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

using ::testing::HasSubstr;
using namespace std::chrono_literals;

namespace {

const char kUser[] = "zr_processing_tester";
const char kPassword[] = "proc'pw\"2";
const std::string WorkerExe = ZR_TEST_WORKER_EXE;

// Each step of a test waits at most this long for the system.
constexpr auto StepTimeout = 20s;

// When one worker started and ended (microseconds, monotonic clock).
struct TRunTimes {
    long long start = -1;
    long long end = -1;
};

std::map<unsigned, TRunTimes> ReadTimes(const std::string& file)
{
    std::map<unsigned, TRunTimes> times;
    std::ifstream in(file);
    std::string what;
    unsigned id = 0;
    long long us = 0;
    while (in >> what >> id >> us)
        (what == "start" ? times[id].start : times[id].end) = us;
    return times;
}

// The most workers that ran at once, from their records.
int MostAtOnce(const std::map<unsigned, TRunTimes>& times)
{
    std::vector<std::pair<long long, int>> events;
    for (const auto& [id, t] : times) {
        events.push_back({t.start, +1});
        events.push_back({t.end, -1});
    }
    // An end and a start at the same moment do not overlap.
    std::sort(events.begin(), events.end());
    int now = 0;
    int most = 0;
    for (const auto& [at, step] : events)
        most = std::max(most, now += step);
    return most;
}

class ProcessingSystemTest : public ZrTempHomeTest {
protected:
    void SetUp() override
    {
        ZrTempHomeTest::SetUp();
        std::ifstream state(ZR_PG_STATE_FILE);
        if (WorkerExe.empty() || !(std::getline(state, dir_) && state >> port_) || port_ <= 0) {
            const char* ci = std::getenv("CI");
            const std::string problem = "no PostgreSQL test server or no zrparprocd: run the tests through ctest";
            if (ci && std::string(ci) == "true")
                FAIL() << problem;
            GTEST_SKIP() << problem;
        }
        // Daemons run as nobody need to reach their homes inside it.
        chmod(Home().c_str(), 0755);
        db_ = "zrps_";
        for (char c : std::string(testing::UnitTest::GetInstance()->current_test_info()->name()))
            db_ += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        db_ = db_.substr(0, 60);
        iniName_ = "processing_system_test_" + std::to_string(getpid()) + ".ini";
        iniPath_ = QCoreApplication::applicationDirPath().toStdString() + "/" + iniName_;
        savedIni_ = TZrParProcConfigData::ConfigIniFn;
        TZrParProcConfigData::ConfigIniFn = iniName_.c_str();
        WriteConnectionSettings();
        CreateDb();
        Exec("UPDATE zrpp.system_settings SET value = CASE key "
             "WHEN 'heartbeat_interval' THEN 100 WHEN 'lost_computer_time' THEN 2000 WHEN 'server_lease' THEN 400 "
             "WHEN 'stop_grace_time' THEN 200 WHEN 'wait_query_interval' THEN 100 ELSE value END");
        times_ = Home() + "/times";
    }

    void TearDown() override
    {
        for (auto& [name, daemon] : daemons_) {
            daemon->Signal(SIGTERM);
            daemon->WaitForExit(5s);
        }
        daemons_.clear();
        if (own_.isValid())
            own_.close();
        if (savedIni_) {
            TZrParProcConfigData::ConfigIniFn = savedIni_;
            unlink(iniPath_.c_str());
        }
        ZrTempHomeTest::TearDown();
    }

    void WriteConnectionSettings() const
    {
        QSettings file(QString::fromStdString(iniPath_), QSettings::IniFormat);
        file.setValue(QStringLiteral("connection/dbname"), QString::fromStdString(db_));
        file.setValue(QStringLiteral("connection/hostname"), QStringLiteral("127.0.0.1"));
        file.setValue(QStringLiteral("connection/port"), port_);
        file.setValue(QStringLiteral("connection/username"), QString::fromLatin1(kUser));
        file.setValue(QStringLiteral("connection/password"), QString::fromLatin1(kPassword));
        file.sync();
    }

    // Parallel test processes make their role and database one at a time.
    void CreateDb()
    {
        const int lock =
            open((std::string(ZR_PG_STATE_FILE) + ".task_store.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        ASSERT_GE(lock, 0);
        ASSERT_EQ(flock(lock, LOCK_EX), 0);
        const std::string command = "ZR_PG_PASSWORD=" + ZrShellQuote(kPassword) + " bash " +
                                    ZrShellQuote(ZR_PG_SCRIPT) + " createdb " + ZrShellQuote(dir_) + " " + db_ + " " +
                                    kUser + " " + kZrRequiredDbVersion + " >/dev/null";
        const int status = std::system(command.c_str());
        close(lock);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << command;
    }

    QSqlQuery Exec(const std::string& sql, const QVariantList& values = {})
    {
        if (!own_.isOpen())
            OpenDb(own_, QStringLiteral("processing_system_test_own"));
        QSqlQuery q(own_);
        EXPECT_TRUE(q.prepare(QString::fromStdString(sql))) << sql;
        for (int i = 0; i < values.size(); ++i)
            q.bindValue(i, values[i]);
        EXPECT_TRUE(q.exec()) << sql << ": " << q.lastError().text().toStdString();
        return q;
    }

    QVariant Value(const std::string& sql, const QVariantList& values = {})
    {
        QSqlQuery q = Exec(sql, values);
        return q.next() ? q.value(0) : QVariant();
    }

    std::string TaskText(unsigned id, const char* column)
    {
        return Value(std::string("SELECT ") + column + " FROM zrpp.tasks WHERE id = ?", {id}).toString().toStdString();
    }

    bool WaitForState(unsigned id, const std::string& state)
    {
        return ZrWaitUntil([&] { return TaskText(id, "state") == state; }, StepTimeout);
    }

    std::string DaemonHome(const std::string& name) const { return Home() + "/" + name; }

    std::vector<std::string> DaemonArgs(const std::string& name, const std::string& roles, int maxTasks) const
    {
        std::vector<std::string> args = {ZR_ZRPARPROCD_EXE,
                                         "--name",
                                         name,
                                         "--roles",
                                         roles,
                                         "--max-tasks",
                                         std::to_string(maxTasks),
                                         "--db-host",
                                         "127.0.0.1",
                                         "--db-port",
                                         std::to_string(port_),
                                         "--db-name",
                                         db_,
                                         "--db-username",
                                         kUser,
                                         "--db-password",
                                         kPassword};
        if (geteuid() == 0)
            args.push_back("--allow-root");
        return args;
    }

    // Starts a daemon with a home of its own; its output goes to
    // <home>/daemon.log.
    ZrTestProcess& StartDaemon(const std::string& name, const std::string& roles, int maxTasks = 2,
                               std::vector<std::string> extra = {})
    {
        mkdir(DaemonHome(name).c_str(), 0700);
        std::vector<std::string> args = DaemonArgs(name, roles, maxTasks);
        args.insert(args.end(), extra.begin(), extra.end());
        auto daemon = std::make_unique<ZrTestProcess>(args, std::vector<std::string>{"ZR_HOME=" + DaemonHome(name)},
                                                      DaemonLog(name));
        ZrTestProcess& started = *daemon;
        daemons_[name] = std::move(daemon);
        return started;
    }

    std::string DaemonLog(const std::string& name) const { return DaemonHome(name) + "/daemon.log"; }

    unsigned Post(const std::string& name, const std::string& exeParams, const std::vector<unsigned>& after = {},
                  int priority = 0, const std::string& exe = WorkerExe, const TZrXIniTree* params = nullptr)
    {
        TZrParProcDbTaskSetup task;
        task.SetName(name, "-");
        task.SetExe(exe);
        task.SetExeParams(exeParams);
        task.SetPriority(priority);
        for (const unsigned id : after)
            task.SetTaskDependence(id);
        if (params)
            task.SetParams(params);
        task.Post();
        return task.GetID();
    }

    // Worker actions that record its start and end.
    std::string Timed(const std::string& actions) const { return "--times-to " + times_ + " " + actions; }

    std::string dir_;
    int port_ = 0;
    std::string db_;
    std::string times_;
    std::map<std::string, std::unique_ptr<ZrTestProcess>> daemons_;

private:
    std::string iniName_;
    std::string iniPath_;
    const char* savedIni_ = nullptr;
    QSqlDatabase own_;
};

TEST_F(ProcessingSystemTest, ChainAndFanInRunInDependencyOrderWithinMaxTasks)
{
    ZrAlarm alarm(90);
    StartDaemon("alpha", "server,client", 2);
    const unsigned a = Post("a", Timed("--sleep 100"));
    const unsigned b = Post("b", Timed("--sleep 100"), {a});
    const unsigned c = Post("c", Timed("--sleep 100"), {b});
    std::vector<unsigned> fanIn;
    for (int i = 0; i < 4; ++i)
        fanIn.push_back(Post("part" + std::to_string(i), Timed("--sleep 150")));
    const unsigned joined = Post("joined", Timed("--sleep 50"), fanIn);

    for (const unsigned id : {a, b, c, joined})
        ASSERT_TRUE(WaitForState(id, "finished")) << "task " << id << " is " << TaskText(id, "state");
    const std::map<unsigned, TRunTimes> times = ReadTimes(times_);
    ASSERT_EQ(times.size(), 8u);
    EXPECT_GE(times.at(b).start, times.at(a).end);
    EXPECT_GE(times.at(c).start, times.at(b).end);
    for (const unsigned part : fanIn)
        EXPECT_GE(times.at(joined).start, times.at(part).end) << "part " << part;
    // Never more than max_tasks at once, and the places were used.
    EXPECT_EQ(MostAtOnce(times), 2);

    EXPECT_EQ(Value("SELECT progress FROM zrpp.tasks WHERE id = ?", {joined}).toDouble(), 1.0);
    EXPECT_EQ(Value("SELECT count(*) FROM zrpp.tasks WHERE computer = 'alpha' AND attempt = 1").toInt(), 8);
    // The parameter files are gone with their tasks.
    EXPECT_TRUE(ZrWaitUntil(
        [&] { return access((DaemonHome("alpha") + "/data/ParProcTasks/0x1.xml").c_str(), F_OK) != 0; }, 2s));
}

TEST_F(ProcessingSystemTest, PrioritiesOrderTheStartsOnASingleSlot)
{
    ZrAlarm alarm(60);
    StartDaemon("solo", "server,client", 1);
    const unsigned blocker = Post("blocker", Timed("--sleep 300"));
    ASSERT_TRUE(WaitForState(blocker, "running"));
    const unsigned low = Post("low", Timed(""), {}, 1);
    const unsigned high = Post("high", Timed(""), {}, 9);
    const unsigned middle = Post("middle", Timed(""), {}, 5);
    const unsigned highLater = Post("high later", Timed(""), {}, 9);
    ASSERT_TRUE(WaitForState(low, "finished"));

    std::vector<std::pair<long long, unsigned>> starts;
    for (const auto& [id, t] : ReadTimes(times_))
        starts.push_back({t.start, id});
    std::sort(starts.begin(), starts.end());
    std::vector<unsigned> order;
    for (const auto& start : starts)
        order.push_back(start.second);
    EXPECT_EQ(order, (std::vector<unsigned>{blocker, high, highLater, middle, low}));
}

TEST_F(ProcessingSystemTest, FailedTasksEndWithTheirReasonAndFailTheirDependents)
{
    ZrAlarm alarm(60);
    const std::string binDir = WorkerExe.substr(0, WorkerExe.rfind('/'));
    StartDaemon("beta", "server,client", 3, {"--exe-dir", binDir});
    struct TCase {
        const char* name;
        std::string exe;
        std::string exeParams;
        const char* reason;
    } cases[] = {
        {"exits 3", WorkerExe, "--exit 3", "exit status 3"},
        {"reports failure", WorkerExe, "--state 4", "the worker reported failure (exit status 0)"},
        {"missing", binDir + "/zr-no-such-worker", "", "cannot start"},
        {"outside the allow-list", "/bin/true", "", "is outside the allowed directories"},
    };
    for (const TCase& c : cases) {
        const unsigned failed = Post(c.name, c.exeParams, {}, 0, c.exe);
        const unsigned child = Post("child", Timed(""), {failed});
        const unsigned grandchild = Post("grandchild", Timed(""), {child});
        ASSERT_TRUE(WaitForState(failed, "failed")) << c.name << ": " << TaskText(failed, "state");
        EXPECT_THAT(TaskText(failed, "reason"), HasSubstr(c.reason)) << c.name;
        EXPECT_EQ(TaskText(child, "state"), "failed");
        EXPECT_EQ(TaskText(child, "reason"), "dependency " + std::to_string(failed) + " failed");
        EXPECT_EQ(TaskText(grandchild, "reason"), "dependency " + std::to_string(child) + " failed");
    }
    EXPECT_EQ(TaskText(1, "exit_status"), "3");
    EXPECT_TRUE(ReadTimes(times_).empty()) << "a dependent of a failed task ran";
}

TEST_F(ProcessingSystemTest, WaitingAndRunningTasksAreCancelledAndARunningOneDeleted)
{
    ZrAlarm alarm(60);
    StartDaemon("gamma", "server,client", 2);
    const unsigned running = Post("running", Timed("--until-stop 20000"));
    const unsigned waiting = Post("waiting", Timed(""), {running});
    const unsigned doomed = Post("doomed", "--until-stop 20000");
    ASSERT_TRUE(WaitForState(running, "running"));
    ASSERT_TRUE(WaitForState(doomed, "running"));

    // As the tool cancels: a waiting task in one statement, a running one by
    // a request to its computer.
    Exec("UPDATE zrpp.tasks SET state = 'cancelled', ended_at = now(), reason = 'cancelled' "
         "WHERE id = ? AND state IN ('waiting', 'ready')",
         {waiting});
    Exec("UPDATE zrpp.tasks SET stop_request = 'cancel' WHERE id = ?", {running});
    ASSERT_TRUE(WaitForState(running, "cancelled"));
    EXPECT_EQ(TaskText(running, "reason"), "cancelled");
    EXPECT_EQ(TaskText(waiting, "state"), "cancelled");
    // The worker was asked to stop, and the waiting task never ran.
    EXPECT_THAT(ZrReadFile(DaemonLog("gamma")), HasSubstr("logs: stop received"));
    const std::map<unsigned, TRunTimes> times = ReadTimes(times_);
    EXPECT_EQ(times.count(waiting), 0u);
    EXPECT_GE(times.at(running).end, 0);

    TZrParProcDbTaskControl control;
    control.DeleteTasks({doomed});
    EXPECT_TRUE(ZrWaitUntil(
        [&] { return Value("SELECT count(*) FROM zrpp.tasks WHERE id = ?", {doomed}).toInt() == 0; }, StepTimeout));
}

// Positions shown by a wait.
class TRecordingHandler : public TZrProgressHandler {
public:
    bool IsReady() override { return true; }
    void Poll() override {}
    void SetPosition(double position) override { positions.push_back(position); }
    void Refresh() override {}
    std::vector<double> positions;
};

TEST_F(ProcessingSystemTest, WorkerProgressReachesALibraryWait)
{
    ZrAlarm alarm(60);
    StartDaemon("delta", "server,client", 1);
    const unsigned id = Post("progress", "--progress 1 0 4 --sleep 700 --progress 3 0 4 --sleep 700");
    TZrParProcDbTaskControl control;
    TRecordingHandler handler;
    std::vector<TZrParProcTask::TState> states;
    ASSERT_TRUE(control.WaitTasks({{id, 1.0}}, &states, false, &handler));
    EXPECT_EQ(states, std::vector<TZrParProcTask::TState>{TZrParProcTask::Finished});
    const auto seen = [&](double p) {
        return std::any_of(handler.positions.begin(), handler.positions.end(),
                           [&](double x) { return std::abs(x - p) < 1e-6; });
    };
    EXPECT_TRUE(seen(0.25) || seen(25.0)) << "first report not seen";
    EXPECT_TRUE(seen(0.75) || seen(75.0)) << "second report not seen";
}

TEST_F(ProcessingSystemTest, ExeParamsReachTheWorkerAsGivenWithoutAShell)
{
    ZrAlarm alarm(60);
    StartDaemon("epsilon", "server,client", 1);
    const std::string argvFile = Home() + "/argv";
    const std::string exeParams =
        "--argv-to " + argvFile +
        " plain \"two words\" ; $(touch pwned) `touch pwned` 'single' \"\"\"quoted\"\"\" | &&";
    const unsigned id = Post("params", exeParams);
    ASSERT_TRUE(WaitForState(id, "finished"));

    std::vector<std::string> expected = {WorkerExe};
    for (const QString& arg : QProcess::splitCommand(QString::fromStdString(exeParams)))
        expected.push_back(arg.toStdString());
    char reference[16];
    std::snprintf(reference, sizeof reference, "0x%X", id);
    expected.push_back(reference);
    std::string joined;
    for (const std::string& arg : expected)
        joined.append(arg).push_back('\0');
    EXPECT_EQ(ZrReadFile(argvFile), joined);
    EXPECT_NE(access((DaemonHome("epsilon") + "/data/ParProcTasks/pwned").c_str(), F_OK), 0);
}

TEST_F(ProcessingSystemTest, ALargeNonAsciiParametersTreeReachesTheWorkerByteForByte)
{
    ZrAlarm alarm(90);
    StartDaemon("zeta", "server,client", 1);
    TZrXIniTree tree;
    TZrXIniTree::TItem* section = tree.AddSection(tree.Root(), "Größe ✓");
    for (int i = 0; i < 10000; ++i)
        tree.AddString(section, "Schlüssel_" + std::to_string(i) + "_日本", "Wert \"<&>\" ' é " + std::to_string(i));
    const std::string copy = Home() + "/copy.xml";
    const unsigned id = Post("Übersicht ✓", "--copy-task-file " + copy, {}, 0, WorkerExe, &tree);
    ASSERT_TRUE(WaitForState(id, "finished"));

    // What the application would have written for the worker itself.
    var_a_legacy::var_a<TZrParProcSimpleTask*> expected = TZrParProcSimpleTask::VCreate();
    expected->SetID(id);
    expected->SetName("Übersicht ✓", "-");
    expected->SetParams(&tree);
    const std::string expectedDir = Home() + "/expected/";
    mkdir(expectedDir.c_str(), 0700);
    ASSERT_TRUE(expected->SaveParamToFile(expectedDir));
    char file[32];
    std::snprintf(file, sizeof file, "0x%X.xml", id);
    const std::string want = ZrReadFile(expectedDir + file);
    const std::string got = ZrReadFile(copy);
    EXPECT_EQ(got.size(), want.size());
    EXPECT_TRUE(got == want);
}

TEST_F(ProcessingSystemTest, ASecondServerTakesOverWhenTheFirstIsGone)
{
    ZrAlarm alarm(60);
    ZrTestProcess& first = StartDaemon("server-one", "server");
    ASSERT_TRUE(ZrWaitUntil(
        [&] { return Value("SELECT holder FROM zrpp.leader_lease").toString().toStdString() == "server-one"; },
        StepTimeout));
    StartDaemon("server-two", "server");
    StartDaemon("worker-host", "client", 2);
    const unsigned before = Post("before", "");
    ASSERT_TRUE(WaitForState(before, "finished"));
    EXPECT_EQ(Value("SELECT holder FROM zrpp.leader_lease").toString().toStdString(), "server-one");

    // Gone without a word: the standby waits for the lease to expire.
    first.Signal(SIGKILL);
    first.WaitForExit(5s);
    const unsigned after = Post("after", "");
    ASSERT_TRUE(WaitForState(after, "finished"));
    EXPECT_EQ(Value("SELECT holder FROM zrpp.leader_lease").toString().toStdString(), "server-two");
    EXPECT_EQ(Value("SELECT term FROM zrpp.leader_lease").toInt(), 2);
}

TEST_F(ProcessingSystemTest, TheTaskOfALostComputerRunsAgainElsewhere)
{
    ZrAlarm alarm(60);
    StartDaemon("orderer", "server");
    ZrTestProcess& doomed = StartDaemon("doomed-host", "client", 1);
    const unsigned id = Post("survivor", Timed("--sleep 600"));
    ASSERT_TRUE(WaitForState(id, "running"));
    EXPECT_EQ(TaskText(id, "computer"), "doomed-host");

    // Its worker dies with it; after the lost-computer time the task is
    // ready again, with its attempt counted, and another computer takes it.
    doomed.Signal(SIGKILL);
    doomed.WaitForExit(5s);
    StartDaemon("spare-host", "client", 1);
    ASSERT_TRUE(WaitForState(id, "finished"));
    EXPECT_EQ(TaskText(id, "computer"), "spare-host");
    EXPECT_EQ(TaskText(id, "attempt"), "2");
}

TEST_F(ProcessingSystemTest, SigtermStopsCleanlyAndHandsTheRunningTaskBack)
{
    ZrAlarm alarm(60);
    ZrTestProcess& daemon = StartDaemon("eta", "server,client", 2);
    const unsigned quick = Post("quick", Timed("--sleep 50"));
    ASSERT_TRUE(WaitForState(quick, "finished"));
    const unsigned slow = Post("slow", Timed("--sleep 20000"));
    ASSERT_TRUE(WaitForState(slow, "running"));

    daemon.Signal(SIGTERM);
    EXPECT_EQ(daemon.WaitForExit(StepTimeout), 0);
    EXPECT_EQ(TaskText(slow, "state"), "ready");
    EXPECT_EQ(TaskText(slow, "attempt"), "0");
    EXPECT_TRUE(Value("SELECT computer FROM zrpp.tasks WHERE id = ?", {slow}).isNull());
    EXPECT_TRUE(Value("SELECT heartbeat FROM zrpp.computers WHERE name = 'eta'").isNull());
    EXPECT_THAT(ZrReadFile(DaemonLog("eta")), HasSubstr("stopped"));
}

TEST_F(ProcessingSystemTest, RootWithoutAllowRootAndASecondDaemonOfTheSameNameAreRefused)
{
    ZrAlarm alarm(60);
    if (geteuid() == 0) {
        std::vector<std::string> args = DaemonArgs("rooted", "client", 1);
        args.pop_back(); // --allow-root
        mkdir(DaemonHome("rooted").c_str(), 0700);
        ZrTestProcess root(args, {"ZR_HOME=" + DaemonHome("rooted")}, DaemonLog("rooted"));
        EXPECT_EQ(root.WaitForExit(StepTimeout), 3);
        EXPECT_THAT(ZrReadFile(DaemonLog("rooted")), HasSubstr("refusing to run as root"));
    }

    StartDaemon("twin", "client", 1);
    ASSERT_TRUE(ZrWaitUntil(
        [&] {
            return Value("SELECT count(*) FROM zrpp.computers WHERE name = 'twin' AND heartbeat IS NOT NULL").toInt() ==
                   1;
        },
        StepTimeout));
    const std::vector<std::string> args = DaemonArgs("twin", "client", 1);
    mkdir(DaemonHome("twin2").c_str(), 0700);
    ZrTestProcess second(args, {"ZR_HOME=" + DaemonHome("twin2")}, DaemonLog("twin2"));
    EXPECT_EQ(second.WaitForExit(StepTimeout), 3);
    EXPECT_THAT(ZrReadFile(DaemonLog("twin2")), HasSubstr("another zrparprocd named twin is running"));
    EXPECT_TRUE(daemons_.at("twin")->Running());
}

} // namespace
