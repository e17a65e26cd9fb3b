// The processing system end to end: zrparprocd runs as real processes
// against the test cluster (a database of its own per test), tasks are posted
// through TZrParProcDbTaskSetup and followed through TZrParProcDbTaskControl,
// and the helper worker (tests/helpers/zr_test_worker) records when it ran
// and what it got. The system settings are short (100 ms heartbeats).
#include "WakeLimit.h"
#include "ZrProcessingFixture.h"

#include <ZrParProcDbTaskControl.h>
#include <ZrParProcTask.h>
#include <ZrProgress.h>

#include <QProcess>

#include <gmock/gmock.h>

#include <cstdio>
#include <filesystem>
#include <regex>

using ::testing::HasSubstr;
using namespace std::chrono_literals;
using namespace zr_processing;

namespace {

// What a daemon's last line says of its passes: "stopped after P passes;
// woken by notifications: CHANNEL N, ... (at most one per G ms per channel;
// H notifications held back)". `passes` is -1 when there is no such line.
struct TPassCounts {
    long long passes = -1;
    std::map<std::string, long long> woken;
    long long heldBack = -1;
};

TPassCounts StoppedCounts(const std::string& log)
{
    TPassCounts counts;
    std::smatch m;
    if (!std::regex_search(
            log, m,
            std::regex(R"(stopped after (\d+) passes; woken by notifications: (.*) \(at most one per \d+ )"
                       R"(ms per channel; (\d+) notifications held back\))")))
        return counts;
    counts.passes = std::stoll(m[1]);
    counts.heldBack = std::stoll(m[3]);
    const std::string list = m[2];
    const std::regex item(R"(([a-z_0-9]+) (\d+))");
    for (auto it = std::sregex_iterator(list.begin(), list.end(), item); it != std::sregex_iterator(); ++it)
        counts.woken[(*it)[1]] = std::stoll((*it)[2]);
    return counts;
}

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
    const std::string workers = WorkersDir();
    const std::string worker = workers + "/zr_test_worker";
    StartDaemon("beta", "server,client", 3, {"--exe-dir", workers});
    struct TCase {
        const char* name;
        std::string exe;
        std::string exeParams;
        const char* reason;
    } cases[] = {
        {"exits 3", worker, "--exit 3", "exit status 3"},
        {"reports failure", worker, "--state 4", "the worker reported failure (exit status 0)"},
        {"missing", workers + "/zr-no-such-worker", "", "cannot start"},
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

// A task could start a daemon of its own (with no allow-list and this one's
// credentials) through zrparprocd, or act with its login through the tool: an
// --exe-dir holding one of the system's own programs is a wrong command line,
// and a task naming one that got into the directory since is refused.
TEST_F(ProcessingSystemTest, AnExeDirHoldingTheSystemsOwnProgramsIsRefused)
{
    ZrAlarm alarm(60);
    const std::string daemonExe = std::filesystem::canonical(ZR_ZRPARPROCD_EXE);
    const std::string bin = daemonExe.substr(0, daemonExe.rfind('/'));
    // Beside bin/, on its device, so that its programs can be hard-linked.
    std::string root = bin + "/../exe_dir_test_XXXXXX";
    ASSERT_NE(mkdtemp(root.data()), nullptr);
    root = std::filesystem::canonical(root);
    chmod(root.c_str(), 0755); // for a daemon run as another account
    struct TRemove {
        std::string dir;
        ~TRemove() { std::filesystem::remove_all(dir); }
    } remove{root};
    // A directory of its own under `root`, holding the worker and `file` at
    // `place` (hard-linked, so its inode is the program's).
    const auto dirWith = [&](const std::string& name, const std::string& file, const std::string& place) {
        const std::string dir = root + "/" + name;
        std::filesystem::create_directories(std::filesystem::path(dir + "/" + place).parent_path());
        ZrLinkOrCopy(WorkerExe, dir + "/zr_test_worker");
        if (link(file.c_str(), (dir + "/" + place).c_str()) != 0)
            std::filesystem::copy_file(file, dir + "/" + place);
        return dir;
    };

    struct TCase {
        const char* name;
        std::string dir;
        std::string holds; // what the refusal names: the program, where, why
    } cases[] = {
        {"the daemon's own directory", bin, " (the system's own program) as " + bin + "/"},
        {"a hard link under another name", dirWith("renamed", daemonExe, "helper"),
         " holds zrparprocd (the system's own program) as " + root +
             "/renamed/helper; a task could start a daemon of its own through it. Give --exe-dir a directory of "
             "workers only."},
        {"the tool in a subdirectory", dirWith("nested", bin + "/zrparproc", "tools/deeper/zrparproc"),
         " holds zrparproc (the system's own program) as " + root + "/nested/tools/deeper/zrparproc"},
        {"another file under a program's name", dirWith("named", WorkerExe, "zrparproc-supervisor"),
         " holds zrparproc-supervisor (the system's own program) as " + root + "/named/zrparproc-supervisor"},
    };
    for (const TCase& c : cases) {
        std::vector<std::string> args = DaemonArgs("refused", "client", 1);
        args.insert(args.end(), {"--exe-dir", WorkersDir(), "--exe-dir", c.dir});
        std::remove(DaemonLog("refused").c_str());
        ZrTestProcess refused(DaemonCommand(DaemonHome("refused"), args), {"ZR_HOME=" + DaemonHome("refused")},
                              DaemonLog("refused"));
        EXPECT_EQ(refused.WaitForExit(StepTimeout), 2) << c.name;
        const std::string log = ZrReadFile(DaemonLog("refused"));
        EXPECT_THAT(log, HasSubstr("zrparprocd: --exe-dir " + c.dir + " holds ")) << c.name;
        EXPECT_THAT(log, HasSubstr(c.holds)) << c.name;
    }

    // A directory of workers only starts. A link to the daemon in it is not
    // followed by the allow-list, and a hard link put there later is refused
    // at its task's start.
    const std::string workers = dirWith("workers", WorkerExe, "zr_other_worker");
    ASSERT_EQ(symlink(daemonExe.c_str(), (workers + "/daemon").c_str()), 0);
    StartDaemon("guarded", "server,client", 2, {"--exe-dir", workers});
    const unsigned worked = Post("worker", Timed(""), {}, 0, workers + "/zr_other_worker");
    ASSERT_TRUE(WaitForState(worked, "finished")) << ZrReadFile(DaemonLog("guarded"));
    ASSERT_EQ(link(daemonExe.c_str(), (workers + "/late").c_str()), 0);
    const struct {
        const char* exe;
        std::string reason;
    } tasks[] = {
        {"daemon", "is outside the allowed directories"},
        {"late", "executable " + workers + "/late is zrparprocd, the system's own program: a task may not run it"},
    };
    for (const auto& task : tasks) {
        const unsigned nested = Post("nested daemon", "--name nested", {}, 0, workers + "/" + task.exe);
        ASSERT_TRUE(WaitForState(nested, "failed")) << task.exe << ": " << TaskText(nested, "state");
        EXPECT_THAT(TaskText(nested, "reason"), HasSubstr(task.reason)) << task.exe;
    }
    EXPECT_EQ(ReadTimes(times_).size(), 1u);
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

    // As the tool cancels: a waiting task at once, a running one by a
    // request to its computer, whose end names who asked.
    Exec("SELECT * FROM zrpp.cancel_tasks(?::bigint[])",
         {QString::fromStdString("{" + std::to_string(waiting) + "," + std::to_string(running) + "}")});
    ASSERT_TRUE(WaitForState(running, "cancelled"));
    EXPECT_EQ(TaskText(running, "reason"), std::string("cancelled by ") + kUser);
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
    EXPECT_EQ(TaskText(slow, "attempt"), "1"); // kept: an attempt number is never given twice
    EXPECT_TRUE(Value("SELECT computer FROM zrpp.tasks WHERE id = ?", {slow}).isNull());
    EXPECT_TRUE(Value("SELECT heartbeat FROM zrpp.computers WHERE name = 'eta'").isNull());
    EXPECT_THAT(ZrReadFile(DaemonLog("eta")), HasSubstr("stopped"));
}

TEST_F(ProcessingSystemTest, RootWithoutAllowRootOrWithTheClientRoleAndASecondDaemonOfTheSameNameAreRefused)
{
    ZrAlarm alarm(60);
    if (geteuid() == 0) {
        // --allow-root is for the server role alone: no worker runs as root.
        const struct {
            std::vector<std::string> extra;
            const char* says;
        } cases[] = {
            {{}, "refusing to run as root"},
            {{"--allow-root"}, "refusing the client role as root: workers never run as root"},
        };
        for (const auto& c : cases) {
            std::vector<std::string> args = DaemonArgs("rooted", "server,client", 1);
            args.insert(args.end(), c.extra.begin(), c.extra.end());
            mkdir(DaemonHome("rooted").c_str(), 0700);
            std::remove(DaemonLog("rooted").c_str());
            ZrTestProcess root(args, {"ZR_HOME=" + DaemonHome("rooted")}, DaemonLog("rooted"));
            EXPECT_EQ(root.WaitForExit(StepTimeout), 3) << c.says;
            EXPECT_THAT(ZrReadFile(DaemonLog("rooted")), HasSubstr(c.says));
        }
    }

    StartDaemon("twin", "client", 1);
    ASSERT_TRUE(ZrWaitUntil(
        [&] {
            return Value("SELECT count(*) FROM zrpp.computers WHERE name = 'twin' AND heartbeat IS NOT NULL").toInt() ==
                   1;
        },
        StepTimeout));
    ZrTestProcess second(DaemonCommand(DaemonHome("twin2"), DaemonArgs("twin", "client", 1)),
                         {"ZR_HOME=" + DaemonHome("twin2")}, DaemonLog("twin2"));
    EXPECT_EQ(second.WaitForExit(StepTimeout), 3);
    EXPECT_THAT(ZrReadFile(DaemonLog("twin2")), HasSubstr("another zrparprocd named twin is running"));
    EXPECT_TRUE(daemons_.at("twin")->Running());
}

TEST_F(ProcessingSystemTest, DaemonsRunUnderLoginsOfTheirOwnKindsBoundToTheirNames)
{
    ZrAlarm alarm(60);
    StartDaemon("orderer", "server", 1, {}, MakeLogin("orderer", {"server"}, "orderer"));
    // The binding caps the places the computer may offer.
    ZrTestProcess& node = StartDaemon("node", "client", 3, {}, MakeLogin("node", {"computer"}, "node", 1));
    const unsigned first = Post("first", Timed("--progress 1 0 2 --sleep 100"));
    const unsigned second = Post("second", Timed(""), {first});
    ASSERT_TRUE(WaitForState(second, "finished")) << ZrReadFile(DaemonLog("node")) << ZrReadFile(DaemonLog("orderer"));
    EXPECT_EQ(TaskText(first, "progress"), "1");
    EXPECT_EQ(Value("SELECT max_tasks FROM zrpp.computers WHERE name = 'node'").toInt(), 1);

    // A stop request reaches the computer, whose end names who asked.
    const unsigned stopped = Post("stopped", "--until-stop 20000");
    ASSERT_TRUE(WaitForState(stopped, "running"));
    Exec("SELECT * FROM zrpp.cancel_tasks(ARRAY[?]::bigint[])", {stopped});
    ASSERT_TRUE(WaitForState(stopped, "cancelled"));
    EXPECT_EQ(TaskText(stopped, "reason"), std::string("cancelled by ") + kUser);

    node.Signal(SIGTERM);
    EXPECT_EQ(node.WaitForExit(StepTimeout), 0);
    EXPECT_TRUE(Value("SELECT heartbeat FROM zrpp.computers WHERE name = 'node'").isNull());
    EXPECT_EQ(Value("SELECT count(*) FROM zrpp.fenced_reports").toInt(), 0);
}

TEST_F(ProcessingSystemTest, ALoginOfAnotherNameOrKindIsRefusedAtStartNamingWhatIsMissing)
{
    ZrAlarm alarm(60);
    const std::string elsewhere = MakeLogin("elsewhere", {"computer"}, "elsewhere");
    const std::string scheduler = MakeLogin("sched", {"server"}, "sched");
    const struct {
        const char* name;
        const char* roles;
        std::string login;
        const char* needs;
        const char* databaseSays;
    } cases[] = {
        {"node", "client", elsewhere, "a login of the computer kind, bound to node", "is not bound to it"},
        {"elsewhere", "server,client", elsewhere, "a login of the computer and server kinds, bound to elsewhere",
         "permission denied for function lease_renew"},
        {"sched", "server,client", scheduler, "a login of the computer and server kinds, bound to sched",
         "it is not of the computer kind"},
    };
    for (const auto& c : cases) {
        const std::string home = DaemonHome(std::string(c.name) + "-" + c.roles);
        ZrTestProcess daemon(DaemonCommand(home, DaemonArgs(c.name, c.roles, 1, c.login)), {"ZR_HOME=" + home},
                             home + "/daemon.log");
        // Refused at once, not tried again and again.
        EXPECT_EQ(daemon.WaitForExit(StepTimeout), 3) << c.name;
        const std::string said = ZrReadFile(home + "/daemon.log");
        EXPECT_THAT(said, HasSubstr("refuses the login " + c.login + " for the computer " + c.name)) << said;
        EXPECT_THAT(said, HasSubstr(c.needs)) << said;
        EXPECT_THAT(said, HasSubstr(c.databaseSays)) << said;
    }
    // Nothing was registered in another's name, and a name registered before
    // the server role was refused is free again.
    EXPECT_EQ(Value("SELECT count(*) FROM zrpp.computers WHERE name IN ('node', 'sched')").toInt(), 0);
    EXPECT_TRUE(Value("SELECT heartbeat FROM zrpp.computers WHERE name = 'elsewhere'").isNull());
}

// Any login may NOTIFY the daemons' channels: a flood from a login of no
// kind wakes at most one pass per channel and gap (WakeLimit.h), counted by
// the daemons' own last lines.
TEST_F(ProcessingSystemTest, AFloodOfNotificationsFromAnyLoginWakesNoMorePassesThanTheBound)
{
    ZrAlarm alarm(60);
    const std::string flooder = MakeLogin("flood", {});
    const auto started = std::chrono::steady_clock::now();
    ZrTestProcess& server = StartDaemon("orderer", "server");
    ZrTestProcess& client = StartDaemon("node", "client", 1);
    ASSERT_TRUE(ZrWaitUntil(
        [&] {
            return Value("SELECT count(*) FROM zrpp.computers WHERE name = 'node' AND heartbeat IS NOT NULL").toInt() ==
                   1;
        },
        StepTimeout));
    const std::string nodeChannel =
        "zrpp_computer_" + Value("SELECT id FROM zrpp.computers WHERE name = 'node'").toString().toStdString();

    QSqlDatabase flood = QSqlDatabase::addDatabase(QStringLiteral("QPSQL"), QStringLiteral("flooder"));
    flood.setHostName(QStringLiteral("127.0.0.1"));
    flood.setPort(port_);
    flood.setDatabaseName(QString::fromStdString(db_));
    flood.setUserName(QString::fromStdString(flooder));
    flood.setPassword(QString::fromLatin1(kLoginPassword));
    ASSERT_TRUE(flood.open()) << flood.lastError().text().toStdString();
    {
        QSqlQuery q(flood);
        const QString notifyNode = QString::fromStdString("NOTIFY " + nodeChannel);
        for (const auto floodStart = std::chrono::steady_clock::now();
             std::chrono::steady_clock::now() - floodStart < 1s;) {
            ASSERT_TRUE(q.exec(QStringLiteral("NOTIFY zrpp_server"))) << q.lastError().text().toStdString();
            ASSERT_TRUE(q.exec(notifyNode)) << q.lastError().text().toStdString();
        }
    }
    flood.close();
    server.Signal(SIGTERM);
    client.Signal(SIGTERM);
    ASSERT_EQ(server.WaitForExit(StepTimeout), 0);
    ASSERT_EQ(client.WaitForExit(StepTimeout), 0);
    const long long lifetime =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();

    TPassCounts orderer = StoppedCounts(ZrReadFile(DaemonLog("orderer")));
    TPassCounts node = StoppedCounts(ZrReadFile(DaemonLog("node")));
    ASSERT_GE(orderer.passes, 0) << ZrReadFile(DaemonLog("orderer"));
    ASSERT_GE(node.passes, 0) << ZrReadFile(DaemonLog("node"));
    // The flood reached both.
    EXPECT_GT(orderer.heldBack, 0);
    EXPECT_GT(node.heldBack, 0);
    const long long perChannel = lifetime / kZrNotifiedPassGap.count() + 1;
    EXPECT_LE(orderer.woken["zrpp_server"], perChannel) << "over " << lifetime << " ms";
    EXPECT_LE(node.woken[nodeChannel], perChannel) << "over " << lifetime << " ms";
    // Every pass: those woken, the polling ones (the server's every half
    // lost-computer time, the client's every task_interval, each less 10%
    // of jitter) and at most three at start (the first, the listener's, the
    // lease's).
    EXPECT_LE(orderer.passes, orderer.woken["zrpp_server"] + lifetime / 900 + 1 + 3) << "over " << lifetime << " ms";
    EXPECT_LE(node.passes, node.woken[nodeChannel] + lifetime / 4500 + 1 + 3) << "over " << lifetime << " ms";
}

} // namespace
