// What the processing system does when things fail: computers killed or
// frozen, a server killed, PostgreSQL restarted, starts that time out, workers
// that hang, and ended tasks that age out. zrparprocd runs as real processes;
// the helper worker records its runs.
#include "ZrProcessingFixture.h"

#include <ZrMessage.h>
#include <ZrParProcDbTaskControl.h>
#include <ZrParProcTask.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <gmock/gmock.h>

#include <thread>
#include <unistd.h>

using ::testing::HasSubstr;
using namespace std::chrono_literals;
using namespace zr_processing;

namespace {

class FailurePolicyTest : public ProcessingSystemTest {
protected:
    // How many "start" and "end" lines each task has in the workers' records.
    std::map<unsigned, std::pair<int, int>> RunLines()
    {
        std::map<unsigned, std::pair<int, int>> lines;
        std::ifstream in(times_);
        std::string what;
        unsigned id = 0;
        long long us = 0;
        while (in >> what >> id >> us)
            ++(what == "start" ? lines[id].first : lines[id].second);
        return lines;
    }

    bool WaitForRun(unsigned id, const std::string& computer, int attempt)
    {
        return ZrWaitUntil(
            [&] {
                return TaskText(id, "state") == "running" && TaskText(id, "computer") == computer &&
                       TaskText(id, "attempt") == std::to_string(attempt);
            },
            StepTimeout);
    }

    int FencedReports(const std::string& report)
    {
        return Value("SELECT count(*) FROM zrpp.fenced_reports WHERE report = ?", {QString::fromStdString(report)})
            .toInt();
    }

    // Runs zrparproc (`exe`: the build's, or a copy) with ZR_HOME `home`;
    // its stdout.
    std::string Tool(const std::vector<std::string>& arguments, const std::string& home,
                     const std::string& exe = ZR_ZRPARPROC_EXE)
    {
        return ToolOutput(exe, arguments, home);
    }
};

TEST_F(FailurePolicyTest, ALostComputerCostsAnAttemptUntilTheLimitAndANoRetryTaskFailsAtOnce)
{
    ZrAlarm alarm(90);
    SetSettings({{"run_lease", 1000}, {"lost_computer_time", 2500}, {"attempt_limit", 2}});
    StartDaemon("orderer", "server");
    ZrTestProcess& first = StartDaemon("first-host", "client", 2);
    const std::string identity = Home() + "/retried.identity";
    const unsigned retried = Post("retried", "--identity-to " + identity + " --sleep 20000");
    const unsigned child = Post("child", "", {retried});
    TZrParProcDbTaskSetup once;
    once.SetName("once", "-");
    once.SetExe(WorkerExe);
    once.SetExeParams("--sleep 20000");
    once.SetNoRetry(true);
    once.Post();
    ASSERT_TRUE(WaitForRun(retried, "first-host", 1));
    ASSERT_TRUE(WaitForRun(once.GetID(), "first-host", 1));

    first.Signal(SIGKILL);
    first.WaitForExit(5s);
    ZrTestProcess& second = StartDaemon("second-host", "client", 2);
    ASSERT_TRUE(WaitForRun(retried, "second-host", 2));
    EXPECT_EQ(TaskText(retried, "earlier_computers"), "{first-host}");
    // The worker knows which attempt it runs (ZR_TASK_ATTEMPT), the third
    // line of what it saw.
    // (The first worker may have died with its daemon before it wrote.)
    EXPECT_TRUE(ZrWaitUntil(
        [&] { return access(identity.c_str(), F_OK) == 0 && ZrReadFile(identity).find("\n2\n") != std::string::npos; },
        StepTimeout))
        << ZrReadFile(identity);
    ASSERT_TRUE(WaitForState(once.GetID(), "failed"));
    EXPECT_EQ(TaskText(once.GetID(), "reason"), "computer lost: first-host stopped answering (posted with no retry)");

    // The operator sees the attempt and where it ran before.
    const std::string status =
        Tool({"status", "--json", std::to_string(retried)}, Home(), ConnectedTool(ZR_ZRPARPROC_EXE));
    const QJsonObject shown = QJsonDocument::fromJson(QByteArray::fromStdString(status))
                                  .object()[QStringLiteral("tasks")]
                                  .toArray()
                                  .at(0)
                                  .toObject();
    EXPECT_EQ(shown[QStringLiteral("attempt")].toInt(), 2);
    EXPECT_EQ(shown[QStringLiteral("earlier_computers")].toArray(), QJsonArray({QStringLiteral("first-host")}));

    // The last attempt lost too: failed, and its dependent with it.
    second.Signal(SIGKILL);
    second.WaitForExit(5s);
    ASSERT_TRUE(WaitForState(retried, "failed"));
    EXPECT_EQ(TaskText(retried, "reason"), "computer lost: second-host stopped answering (attempt 2 of 2)");
    EXPECT_EQ(TaskText(child, "reason"), "dependency " + std::to_string(retried) + " failed");
}

TEST_F(FailurePolicyTest, AFrozenClientsTasksMoveOnAndItsLateReportsAreFencedAndCounted)
{
    ZrAlarm alarm(90);
    SetSettings({{"run_lease", 1000}, {"lost_computer_time", 2500}});
    StartDaemon("orderer", "server");
    ZrTestProcess& frozen = StartDaemon("frozen-host", "client", 2);
    const unsigned quick = Post("ends while frozen", Timed("--sleep 300"));
    const unsigned slow = Post("outlives the freeze", Timed("--sleep 5000"));
    ASSERT_TRUE(WaitForRun(quick, "frozen-host", 1));
    ASSERT_TRUE(WaitForRun(slow, "frozen-host", 1));
    // Running in the store comes just before the worker is made: frozen
    // only once both workers run, so that the slow one is an orphan to kill.
    ASSERT_TRUE(ZrWaitUntil([&] { return RunLines()[quick].first == 1 && RunLines()[slow].first == 1; }, StepTimeout));

    // Only the daemon stops; its workers run on.
    frozen.Signal(SIGSTOP);
    StartDaemon("spare-host", "client", 2);
    ASSERT_TRUE(WaitForRun(slow, "spare-host", 2));
    ASSERT_TRUE(WaitForState(quick, "finished"));
    EXPECT_EQ(TaskText(quick, "computer"), "spare-host");
    frozen.Signal(SIGCONT);

    // Awake, it kills the worker of the task that moved on, and its report of
    // the task that ended while it was frozen changes nothing.
    ASSERT_TRUE(ZrWaitUntil([&] { return FencedReports("finished") == 1; }, StepTimeout));
    ASSERT_TRUE(ZrWaitUntil(
        [&] { return ZrReadFile(DaemonLog("frozen-host")).find("killing its orphaned worker") != std::string::npos; },
        StepTimeout));
    EXPECT_EQ(TaskText(quick, "computer"), "spare-host");
    EXPECT_EQ(TaskText(quick, "attempt"), "2");
    EXPECT_THAT(ZrReadFile(DaemonLog("frozen-host")), HasSubstr("fenced report"));
    ASSERT_TRUE(WaitForState(slow, "finished"));
    EXPECT_EQ(TaskText(slow, "computer"), "spare-host");
    // Two runs of the slow task started; the orphaned one was killed before
    // its end, long before its 5 s were up.
    EXPECT_EQ(RunLines()[slow], std::make_pair(2, 1));
    EXPECT_TRUE(frozen.Running());
}

TEST_F(FailurePolicyTest, TheStandbyTakesOverFromAKilledServerAndNoStartIsOrderedTwice)
{
    ZrAlarm alarm(90);
    ZrTestProcess& first = StartDaemon("server-one", "server");
    ASSERT_TRUE(ZrWaitUntil(
        [&] { return Value("SELECT holder FROM zrpp.leader_lease").toString().toStdString() == "server-one"; },
        StepTimeout));
    StartDaemon("server-two", "server");
    StartDaemon("host-a", "client", 3);
    StartDaemon("host-b", "client", 3);
    std::vector<unsigned> ids;
    for (int i = 0; i < 40; ++i) {
        ids.push_back(Post("t" + std::to_string(i), Timed("--sleep 30")));
        if (i == 15) {
            first.Signal(SIGKILL);
            first.WaitForExit(5s);
        }
    }
    for (const unsigned id : ids)
        ASSERT_TRUE(WaitForState(id, "finished")) << "task " << id << " is " << TaskText(id, "state");
    // The clients fill the places their ends free themselves: the tasks may
    // all have ended before the lease expired.
    EXPECT_TRUE(ZrWaitUntil(
        [&] { return Value("SELECT holder FROM zrpp.leader_lease").toString().toStdString() == "server-two"; },
        StepTimeout));
    const auto lines = RunLines();
    for (const unsigned id : ids) {
        EXPECT_EQ(lines.count(id) ? lines.at(id) : std::make_pair(0, 0), std::make_pair(1, 1)) << "task " << id;
        EXPECT_EQ(TaskText(id, "attempt"), "1") << "task " << id;
    }
}

TEST_F(FailurePolicyTest, AStartNotReportedRunningTimesOutCountingAnAttempt)
{
    ZrAlarm alarm(90);
    SetSettings({{"attempt_limit", 2}});
    // A computer whose daemon never takes its starts: its heartbeat is kept
    // fresh by the test.
    Exec("INSERT INTO zrpp.computers (name, max_tasks, heartbeat, incarnation) VALUES ('silent-host', 2, now(), 1)");
    mkdir(DaemonHome("orderer").c_str(), 0700);
    Tool({"config", "set", "server.task_start_wait_timeout", "300"}, DaemonHome("orderer"));
    StartDaemon("orderer", "server");
    const unsigned retried = Post("retried", "");
    TZrParProcDbTaskSetup once;
    once.SetName("once", "-");
    once.SetExe(WorkerExe);
    once.SetNoRetry(true);
    once.Post();

    const auto failed = [&](unsigned id) {
        Exec("UPDATE zrpp.computers SET heartbeat = now() WHERE name = 'silent-host'");
        return TaskText(id, "state") == "failed";
    };
    ASSERT_TRUE(ZrWaitUntil([&] { return failed(once.GetID()); }, StepTimeout));
    EXPECT_EQ(TaskText(once.GetID(), "reason"),
              "start time-out: silent-host did not report it running within 300 ms (posted with no retry)");
    // Each time-out freed the place, so the second start went to the same
    // computer.
    ASSERT_TRUE(ZrWaitUntil([&] { return failed(retried); }, StepTimeout));
    EXPECT_EQ(TaskText(retried, "reason"),
              "start time-out: silent-host did not report it running within 300 ms (attempt 2 of 2)");
    EXPECT_EQ(TaskText(retried, "earlier_computers"), "{silent-host}");
}

TEST_F(FailurePolicyTest, AWorkerPastItsRunTimeLimitIsStoppedAndFailsWithoutRetry)
{
    ZrAlarm alarm(90);
    SetSettings({{"default_run_time_limit", 400}});
    StartDaemon("host", "server,client", 4);
    const auto post = [&](const char* name, const std::string& exeParams, long long limit) {
        TZrParProcDbTaskSetup task;
        task.SetName(name, "-");
        task.SetExe(WorkerExe);
        task.SetExeParams(exeParams);
        task.SetRunTimeLimit(limit);
        task.Post();
        return task.GetID();
    };
    struct TCase {
        const char* name;
        const char* exeParams;
        long long limit;
        const char* state;
        const char* reason;
    } cases[] = {
        {"own limit", "--until-stop 20000", 300, "failed", "time limit: ran longer than 300 ms"},
        {"ignores the stop", "--ignore-term --sleep 20000", 300, "failed", "time limit: ran longer than 300 ms"},
        {"system default", "--until-stop 20000", -1, "failed", "time limit: ran longer than 400 ms"},
        {"no limit", "--sleep 800", 0, "finished", ""},
    };
    std::vector<unsigned> ids;
    for (const TCase& c : cases)
        ids.push_back(post(c.name, c.exeParams, c.limit));
    for (std::size_t i = 0; i < ids.size(); ++i) {
        ASSERT_TRUE(WaitForState(ids[i], cases[i].state)) << cases[i].name << ": " << TaskText(ids[i], "state");
        EXPECT_EQ(TaskText(ids[i], "reason"), cases[i].reason) << cases[i].name;
        EXPECT_EQ(TaskText(ids[i], "attempt"), "1") << cases[i].name;
    }

    // A limit the store cannot take is refused and stores nothing.
    const int before = Value("SELECT count(*) FROM zrpp.tasks").toInt();
    try {
        post("too short", "", 50);
        ADD_FAILURE() << "a limit of 50 ms was taken";
    } catch (const TZrMessage& m) {
        EXPECT_THAT(m.str(), HasSubstr("run-time limit of 50 ms"));
    }
    EXPECT_EQ(Value("SELECT count(*) FROM zrpp.tasks").toInt(), before);
}

TEST_F(FailurePolicyTest, EndedTasksLeaveTheStoreAfterTheRetentionTime)
{
    ZrAlarm alarm(90);
    StartDaemon("host", "server,client", 2);
    const unsigned finished = Post("finished", "");
    const unsigned failed = Post("failed", "--exit 3");
    const unsigned running = Post("running", "--sleep 20000");
    const unsigned waiting = Post("waiting", "", {running});
    ASSERT_TRUE(WaitForState(finished, "finished"));
    ASSERT_TRUE(WaitForState(failed, "failed"));
    ASSERT_TRUE(WaitForState(running, "running"));
    // What a wait's pass reports; each pass starts from Unknown.
    TZrParProcDbTaskControl control;
    const auto query = [&](unsigned id) {
        TZrParProcTaskControl::TParProcStateParams::TTaskInfo info{TZrParProcTask::Unknown, 0.0};
        TZrParProcTaskControl::TParProcStateParams params;
        params.Tasks = {{id, &info}};
        control.QueryParProcState(params);
        return info.State;
    };
    EXPECT_EQ(query(finished), TZrParProcTask::Finished);

    SetSettings({{"retention", 300}});
    ASSERT_TRUE(ZrWaitUntil(
        [&] {
            return Value("SELECT count(*) FROM zrpp.tasks WHERE id IN (?, ?)", {finished, failed}).toInt() == 0;
        },
        StepTimeout));
    EXPECT_EQ(Value("SELECT count(*) FROM zrpp.tasks WHERE id IN (?, ?)", {running, waiting}).toInt(), 2);
    EXPECT_EQ(Value("SELECT count(*) FROM zrpp.task_edges WHERE parent = ?", {running}).toInt(), 1);

    // A task that is gone is unknown to a wait, and refused as a dependency.
    EXPECT_EQ(query(finished), TZrParProcTask::Unknown);
    EXPECT_THROW(Post("late child", "", {finished}), TZrMessage);

    // A backlog larger than a batch goes too, a batch after another.
    EXPECT_EQ(Value("WITH old AS (INSERT INTO zrpp.tasks (id, name, details, block_description, exe, exe_params, "
                    "params, priority, group_id, multithreading, profile, owner_name, owner_login, state, ended_at) "
                    "SELECT nextval('zrpp.task_id_seq'), 'old', '', '', 'w', '', '', 0, 0, 0, '', 'test', "
                    "current_user, 'finished', now() - interval '1 hour' FROM generate_series(1, 1500) RETURNING 1) "
                    "SELECT count(*) FROM old")
                  .toInt(),
              1500);
    EXPECT_TRUE(ZrWaitUntil([&] { return Value("SELECT count(*) FROM zrpp.tasks WHERE name = 'old'").toInt() == 0; },
                            StepTimeout));
}

class DatabaseRestartTest : public FailurePolicyTest {
protected:
    DatabaseRestartTest() { ownCluster_ = true; }
};

TEST_F(DatabaseRestartTest, DaemonsReconnectKeepTheirResultsAndLoseNobody)
{
    ZrAlarm alarm(110);
    // The run lease outlasts the worker's run, the outage the lost-computer
    // time.
    SetSettings({{"run_lease", 1500}, {"lost_computer_time", 3000}});
    // The test cluster trades durability for speed; a crash must not lose
    // what was acknowledged here.
    ASSERT_TRUE(SuperuserSql("ALTER DATABASE " + db_ + " SET synchronous_commit = on"));
    ZrTestProcess& server = StartDaemon("orderer", "server");
    ZrTestProcess& client = StartDaemon("host", "client", 2);
    const unsigned id = Post("across the outage", Timed("--sleep 800"));
    ASSERT_TRUE(WaitForRun(id, "host", 1)) << TaskText(id, "state") << "\n"
                                           << ZrReadFile(DaemonLog("host")) << ZrReadFile(DaemonLog("orderer"));

    ASSERT_TRUE(StopCluster());
    // Posting fails with a clear message while the database is gone.
    try {
        Post("during the outage", "");
        ADD_FAILURE() << "a post went through without a database";
    } catch (const TZrMessage& m) {
        EXPECT_THAT(m.str(), HasSubstr("during the outage"));
    }
    // Longer than the lost-computer time, and the worker ends meanwhile.
    std::this_thread::sleep_for(100ms);
    ASSERT_TRUE(ZrWaitUntil([&] { return RunLines()[id].second == 1; }, StepTimeout))
        << "client running: " << client.Running() << "\n"
        << ZrReadFile(times_) << ZrReadFile(DaemonLog("host"));
    for (int i = 0; i < 32; ++i)
        std::this_thread::sleep_for(100ms);
    ASSERT_TRUE(StartCluster());

    // The end kept by the client is written; nobody was counted as lost.
    ASSERT_TRUE(WaitForState(id, "finished")) << TaskText(id, "state") << "\n"
                                              << ZrReadFile(DaemonLog("host")) << ZrReadFile(DaemonLog("orderer"));
    EXPECT_EQ(TaskText(id, "attempt"), "1");
    EXPECT_EQ(TaskText(id, "computer"), "host");
    EXPECT_EQ(Value("SELECT count(*) FROM zrpp.tasks WHERE name = 'during the outage'").toInt(), 0);
    const unsigned after = Post("after the outage", "");
    ASSERT_TRUE(WaitForState(after, "finished"));
    EXPECT_TRUE(server.Running());
    EXPECT_TRUE(client.Running());
    EXPECT_THAT(ZrReadFile(DaemonLog("orderer")), HasSubstr("no computer counts as lost for the next 3000 ms"));
    EXPECT_THAT(ZrReadFile(DaemonLog("host")), HasSubstr("answers again"));
}

} // namespace
