// The client's side of a worker: the command it runs, and real worker
// processes (tests/helpers/zr_test_worker) started, followed, stopped and
// judged.
#include "ProgressThrottle.h"
#include "WorkerLaunch.h"
#include "WorkerProcess.h"

#include <ZrParProcTaskFiles.h>

#include "ZrTestEnv.h"

#include <gmock/gmock.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using namespace std::chrono_literals;

namespace {

// The helper worker's path comes from the ZR_TEST_WORKER_EXE macro at build time.
const std::string WorkerExe = ZR_TEST_WORKER_EXE;

// Splits text on NUL bytes, where each part must end with a NUL. For example, "a\0b\0" gives {"a",
// "b"}, while "a\0b" gives only {"a"} because bytes after the last NUL are dropped.
std::vector<std::string> SplitNul(const std::string& bytes)
{
    std::vector<std::string> parts;
    std::size_t start = 0;
    for (std::size_t end; (end = bytes.find('\0', start)) != std::string::npos; start = end + 1)
        parts.push_back(bytes.substr(start, end - start));
    return parts;
}

void MakeExecutable(const std::string& path)
{
    // A minimal shell script that exits 0, made executable with mode 0755.
    ZrWriteFile(path, "#!/bin/sh\nexit 0\n");
    chmod(path.c_str(), 0755);
}

std::string RealPath(const std::string& path)
{
    // canonical resolves symbolic links and requires the path to exist, so expected paths match
    // the real paths the planner reports.
    return fs::canonical(path).string();
}

TEST(WorkerLaunchTest, TaskReferenceIsTheParameterFileName)
{
    // The reference is "0x" plus uppercase hexadecimal with no padding. 31 becomes "0x1F", which
    // matches the log names used below.
    EXPECT_EQ(ZrTaskReference(0), "0x0");
    EXPECT_EQ(ZrTaskReference(31), "0x1F");
    EXPECT_EQ(ZrTaskReference(4294967295u), "0xFFFFFFFF");
}

TEST(WorkerLaunchTest, ProgramIsFoundThroughPathAndCheckedAgainstTheAllowList)
{
    // The root is made canonical because the allow-list check compares resolved paths.
    const std::string root = RealPath(ZrMakeTempDir());
    for (const char* dir : {"/bin1", "/bin2", "/allowed", "/allowed-not", "/outside"})
        fs::create_directory(root + dir);
    MakeExecutable(root + "/bin2/tool");
    MakeExecutable(root + "/allowed/tool");
    MakeExecutable(root + "/allowed-not/tool");
    MakeExecutable(root + "/outside/tool");
    // bin1/tool exists but is not executable, so a PATH search must pass it by.
    ZrWriteFile(root + "/bin1/tool", "not executable");
    // "escape" lies inside the allowed directory but resolves outside it, and "inward" lies
    // outside but resolves inside. The check follows where each link leads.
    fs::create_symlink(root + "/outside/tool", root + "/allowed/escape");
    fs::create_symlink(root + "/allowed/tool", root + "/outside/inward");

    struct Case {
        std::string exe;
        std::string path;
        std::vector<std::string> allowed;
        std::string program; // empty: refused
        std::string reason;
    };
    const std::string allowed = root + "/allowed";
    // In the first case, ":bin2:" holds an empty entry and a relative one, which are skipped.
    // bin1's tool is not executable, and "bin2/" with its trailing slash still yields
    // root/bin2/tool.
    const std::vector<Case> cases = {
        // Empty and relative PATH entries are skipped, as is a file that is not executable.
        {"tool", ":bin2:" + root + "/bin1:" + root + "/bin2/", {}, root + "/bin2/tool", ""},
        {"tool", "bin2:.", {}, "", "executable tool not found in PATH"},
        {"tool", "", {}, "", "executable tool not found in PATH"},
        {"bin2/tool", root, {}, "", "is a relative path"},
        {"", root + "/bin2", {}, "", "names no executable"},
        {root + "/outside/tool", "", {}, root + "/outside/tool", ""},
        {"/no/such/tool", "", {}, "/no/such/tool", ""}, // the start reports it
        {root + "/allowed/tool", "", {allowed}, allowed + "/tool", ""},
        {root + "/outside/inward", "", {allowed}, allowed + "/tool", ""}, // the real path runs
        {root + "/allowed/escape", "", {allowed}, "", "executable " + root + "/outside/tool is outside"},
        {root + "/allowed-not/tool", "", {allowed}, "", "is outside the allowed directories"},
        {"tool", root + "/bin2", {allowed, root + "/bin2/"}, root + "/bin2/tool", ""},
        {root + "/allowed/missing", "", {allowed}, "", "cannot start " + root + "/allowed/missing: No such file"},
    };
    for (const Case& c : cases) {
        TZrWorkerCommand command;
        std::string reason;
        // The request holds the exe as given, no extra parameters, task 7, the PATH to search and
        // the allowed directories.
        const bool ok = ZrPlanWorkerCommand({c.exe, "", 7, c.path, c.allowed}, command, reason);
        EXPECT_EQ(ok, !c.program.empty()) << c.exe << " " << reason;
        if (ok) {
            EXPECT_EQ(command.program, c.program) << c.exe;
            // argv[0] keeps the exe exactly as given, not the resolved program, and the task
            // reference "0x7" comes last.
            EXPECT_THAT(command.argv, ElementsAre(c.exe, "0x7"));
        } else {
            // Only a fragment of the reason is checked, so the full wording can carry paths and
            // system text.
            EXPECT_THAT(reason, HasSubstr(c.reason)) << c.exe;
        }
    }
    fs::remove_all(root);
}

TEST(ProgressThrottleTest, AtMostOneValuePerIntervalAndTheLatestWins)
{
    using TClock = TZrProgressThrottle::TClock;
    const TClock::time_point t0{};
    TZrProgressThrottle throttle(500ms);
    // -1 means nothing is waiting to be handed out, and TakeDue then gives nothing.
    EXPECT_EQ(throttle.MsUntilDue(t0), -1);
    EXPECT_EQ(throttle.TakeDue(t0), std::nullopt);

    throttle.Offer(0.1);
    EXPECT_EQ(throttle.MsUntilDue(t0), 0);
    // The first value is handed out at once, and that moment starts the 500 ms interval.
    EXPECT_EQ(throttle.TakeDue(t0), 0.1); // the first at once
    throttle.Offer(0.2);
    throttle.Offer(0.3);
    // 500 ms interval minus the 200 ms since 0.1 was taken at t0 leaves 300 ms. The later offer,
    // 0.3, replaced 0.2.
    EXPECT_EQ(throttle.MsUntilDue(t0 + 200ms), 300);
    EXPECT_EQ(throttle.TakeDue(t0 + 499ms), std::nullopt);
    EXPECT_EQ(throttle.TakeDue(t0 + 500ms), 0.3);
    EXPECT_EQ(throttle.TakeDue(t0 + 2s), std::nullopt); // nothing new
    throttle.Offer(0.4);
    // The last hand-out was at 500 ms, so by 2 s a full interval has passed and the new value is
    // due at once.
    EXPECT_EQ(throttle.TakeDue(t0 + 2s), 0.4); // the interval counts from the last value handed out
    throttle.Offer(0.5);
    EXPECT_EQ(throttle.TakePending(), 0.5); // the end takes what is left at once
    EXPECT_EQ(throttle.TakePending(), std::nullopt);
    // After TakePending has emptied it, nothing is pending, so MsUntilDue is -1 again.
    EXPECT_EQ(throttle.MsUntilDue(t0 + 2s), -1);
}

// A fresh ZR_HOME with a tasks directory; every test ends within its alarm.
// The test process adopts orphaned grandchildren so that it can see how they
// ended.
class WorkerProcessTest : public ZrOwnConfigTest {
protected:
    void SetUp() override
    {
        // SIGALRM's default action ends the whole test process if a worker hangs past 60 s.
        alarm(60);
        ZrOwnConfigTest::SetUp();
        // As child subreaper, this process inherits orphaned grandchildren, so waitpid can see how
        // they ended.
        prctl(PR_SET_CHILD_SUBREAPER, 1);
        ZrGetTasksParamsPath();
        // Task 31 named "the task" is what Start runs, and the context test expects that name and
        // id.
        WriteTask(31, "the task");
    }
    void TearDown() override
    {
        ZrOwnConfigTest::TearDown();
        // Cancels the pending alarm so it cannot fire during a later test.
        alarm(0);
    }

    void WriteTask(unsigned int id, const std::string& name)
    {
        const var_a_legacy::var_a<TZrParProcSimpleTask*> task = TZrParProcSimpleTask::VCreate();
        task->SetID(id);
        task->SetName(name, "-");
        ASSERT_TRUE(task->SaveParamToFile(ZrGetTasksParamsPath()));
    }

    // The helper worker for task 31 with `actions` as its arguments.
    TZrWorkerStart Start(std::vector<std::string> actions)
    {
        // argv is the helper, then the actions, then "0x1F", the reference of task 31. The log is
        // named after that reference in the home directory.
        TZrWorkerStart start;
        start.command.program = WorkerExe;
        start.command.argv = {WorkerExe};
        start.command.argv.insert(start.command.argv.end(), actions.begin(), actions.end());
        start.command.argv.push_back("0x1F");
        start.taskId = 31;
        start.workDir = TasksDirOnDisk();
        start.home = Home();
        start.logPath = Home() + "/0x1F.log";
        return start;
    }

    static void RunToEnd(TZrWorkerProcess& worker)
    {
        // The 20 s wait stays within the 60 s alarm. After the end, no descriptors should remain
        // for a poll loop.
        ASSERT_TRUE(worker.WaitForEnd(20s)) << "the worker did not end";
        EXPECT_FALSE(worker.Running());
        EXPECT_TRUE(worker.PollFds().empty());
    }

    // The PID a grandchild wrote; 0 when the file is not there.
    pid_t ReadPid(const std::string& file) { return fs::exists(file) ? std::atoi(ZrReadFile(file).c_str()) : 0; }
};

TEST_F(WorkerProcessTest, WorkerGetsItsArgumentsAsGivenItsDirectoryAndEnvironment)
{
    const std::string argvFile = Home() + "/argv";
    const std::string contextFile = Home() + "/context";
    setenv("ZR_TEST_INHERITED", "kept", 1);
    // The worker's context must show task 31, not this 999 inherited from the client.
    setenv("ZR_TASK_ID", "999", 1); // the client's own value never reaches the worker

    TZrWorkerCommand command;
    std::string reason;
    // The parameters hold shell metacharacters. Per the expected argv, they are split as a quoted
    // command line without a shell: "a b" stays one argument, doubled quotes inside quotes give
    // one quote, and $(touch PWNED) arrives literally.
    const std::string params = "--argv-to " + argvFile + " --context-to " + contextFile +
                               R"x( "a b" ; "$(touch PWNED)" `id` | 'x' "say """hi"""")x";
    ASSERT_TRUE(ZrPlanWorkerCommand({WorkerExe, params, 31, "", {}}, command, reason)) << reason;
    TZrWorkerStart start = Start({});
    start.command = command;
    TZrWorkerProcess worker(start);
    RunToEnd(worker);
    // Unset after the run so later tests do not inherit these values.
    unsetenv("ZR_TEST_INHERITED");
    unsetenv("ZR_TASK_ID");

    EXPECT_EQ(worker.End().state, TZrParProcTask::Finished) << worker.End().reason;
    EXPECT_THAT(SplitNul(ZrReadFile(argvFile)),
                ElementsAre(WorkerExe, "--argv-to", argvFile, "--context-to", contextFile, "a b", ";", "$(touch PWNED)",
                            "`id`", "|", "'x'", "say \"hi\"", "0x1F"));
    // No shell ran, so the command substitution created no file.
    EXPECT_FALSE(fs::exists(TasksDirOnDisk() + "/PWNED"));
    // The first line of the context is the canonical path of the tasks directory, which the worker
    // was started in.
    EXPECT_EQ(ZrReadFile(contextFile), RealPath(TasksDirOnDisk()) + "\n" + Home() + "\nthe task\n31\n1\n");
}

TEST_F(WorkerProcessTest, RelativeExeIsFoundThroughTheClientsPath)
{
    const std::string dir = ZrMakeTempDir();
    fs::create_symlink(WorkerExe, dir + "/zr-linked-worker");
    const std::string argvFile = Home() + "/argv";
    TZrWorkerCommand command;
    std::string reason;
    // In the PATH "relative::" + dir, the relative and empty entries are skipped. The link in dir
    // resolves into the helper's own directory, which is the only allowed one, and argv[0] stays
    // the bare name.
    ASSERT_TRUE(ZrPlanWorkerCommand({"zr-linked-worker",
                                     "--argv-to " + argvFile,
                                     31,
                                     "relative::" + dir,
                                     {fs::path(WorkerExe).parent_path().string()}},
                                    command, reason))
        << reason;
    TZrWorkerStart start = Start({});
    start.command = command;
    TZrWorkerProcess worker(start);
    RunToEnd(worker);
    EXPECT_EQ(worker.End().state, TZrParProcTask::Finished) << worker.End().reason;
    EXPECT_THAT(SplitNul(ZrReadFile(argvFile)), ElementsAre("zr-linked-worker", "--argv-to", argvFile, "0x1F"));
    fs::remove_all(dir);
}

TEST_F(WorkerProcessTest, EndStateFollowsTheReportAndTheExit)
{
    const std::string dataFile = Home() + "/data-file";
    ZrWriteFile(dataFile, "not a program");
    struct Case {
        std::vector<std::string> actions;
        std::string program; // empty: the helper worker
        std::string workDir; // empty: the tasks directory
        TZrParProcTask::TState state;
        std::string reason;
        bool started;
    };
    // A reported state 4 fails the task even on exit 0, and a later state 3 does not clear it.
    // Otherwise a nonzero exit or a signal decides the outcome. The last three cases fail before
    // the worker starts.
    const std::vector<Case> cases = {
        {{"--exit", "0"}, "", "", TZrParProcTask::Finished, "", true},
        {{"--state", "3", "--exit", "0"}, "", "", TZrParProcTask::Finished, "", true},
        {{"--exit", "3"}, "", "", TZrParProcTask::Failed, "exit status 3", true},
        {{"--state", "3", "--exit", "2"}, "", "", TZrParProcTask::Failed, "exit status 2", true},
        {{"--raise", "9"}, "", "", TZrParProcTask::Failed, "killed by signal 9 (Killed)", true},
        {{"--raise", "15"}, "", "", TZrParProcTask::Failed, "killed by signal 15 (Terminated)", true},
        {{"--state", "4", "--exit", "0"},
         "",
         "",
         TZrParProcTask::Failed,
         "the worker reported failure (exit status 0)",
         true},
        {{"--state", "4", "--state", "3", "--exit", "5"},
         "",
         "",
         TZrParProcTask::Failed,
         "the worker reported failure (exit status 5)",
         true},
        {{},
         "/no/such/worker",
         "",
         TZrParProcTask::Failed,
         "cannot start /no/such/worker: No such file or directory",
         false},
        {{}, dataFile, "", TZrParProcTask::Failed, "cannot start " + dataFile + ": Permission denied", false},
        {{},
         "",
         Home() + "/gone",
         TZrParProcTask::Failed,
         "cannot enter the tasks directory " + Home() + "/gone: No such file or directory",
         false},
    };
    for (const Case& c : cases) {
        TZrWorkerStart start = Start(c.actions);
        if (!c.program.empty())
            start.command.program = c.program;
        if (!c.workDir.empty())
            start.workDir = c.workDir;
        TZrWorkerProcess worker(start);
        RunToEnd(worker);
        // Cases without actions are labelled by the program or work directory, whichever one was
        // given.
        const std::string what = c.actions.empty() ? c.program + c.workDir : c.actions.front() + " " + c.actions[1];
        EXPECT_EQ(worker.End().state, c.state) << what;
        EXPECT_EQ(worker.End().reason, c.reason) << what;
        EXPECT_EQ(worker.End().started, c.started) << what;
        // When the start itself fails, the same reason is the whole content of the task's output
        // log.
        if (!c.started) { // the task's log says why too
            EXPECT_EQ(ZrReadFile(start.logPath), c.reason);
        }
    }
}

TEST_F(WorkerProcessTest, ReportsArriveInOrder)
{
    // Three progress actions yield two reports: the repeated 0.5 appears once, and the third
    // arrives as 1.0. Text on stderr, even "state 4", is output and not a report.
    TZrWorkerProcess worker(Start({"--progress", "5",
                                   "0",          "10",
                                   "--progress", "5",
                                   "0",          "10",
                                   "--progress", "20",
                                   "0",          "10",
                                   "--message",  "two\nlines\nstate 4",
                                   "--log",      "back\\slash",
                                   "--state",    "1",
                                   "--stderr",   "output is not a report\nstate 4\n"}));
    RunToEnd(worker);
    EXPECT_EQ(worker.End().state, TZrParProcTask::Finished) << worker.End().reason;
    using Line = TZrTaskChannelLine;
    const std::vector<Line> reports = worker.TakeReports();
    ASSERT_EQ(reports.size(), 5u);
    EXPECT_EQ(reports[0].Kind, Line::Progress);
    EXPECT_DOUBLE_EQ(reports[0].Fraction, 0.5);
    EXPECT_EQ(reports[1].Kind, Line::Progress);
    EXPECT_DOUBLE_EQ(reports[1].Fraction, 1.0);
    EXPECT_EQ(reports[2].Kind, Line::Message);
    // A line break inside a message keeps it as one report, so its "state 4" text is not read as a
    // state.
    EXPECT_EQ(reports[2].Text, "two\nlines\nstate 4");
    EXPECT_EQ(reports[3].Kind, Line::Log);
    EXPECT_EQ(reports[3].Text, "back\\slash");
    EXPECT_EQ(reports[4].Kind, Line::State);
    EXPECT_EQ(reports[4].Number, TZrParProcTask::Running);
    EXPECT_TRUE(worker.TakeReports().empty());
    // The state 1 report, Running, does not count as reported failure.
    EXPECT_FALSE(worker.End().reportedFailed);
}

TEST_F(WorkerProcessTest, WorkerThatObeysStopEndsOnItsOwn)
{
    TZrWorkerStart start = Start({"--until-stop", "20000", "--exit", "0"});
    // The 30 s grace is far longer than the run, so the worker must end on its own and no signal
    // is sent.
    start.stopGrace = 30s; // no signal comes into it
    TZrWorkerProcess worker(start);
    worker.Stop();
    // A second Stop adds nothing: the worker reports only one "stop received".
    worker.Stop();
    RunToEnd(worker);
    EXPECT_EQ(worker.End().state, TZrParProcTask::Finished) << worker.End().reason;
    EXPECT_TRUE(worker.End().stopRequested);
    EXPECT_EQ(worker.End().signal, 0);
    const std::vector<TZrTaskChannelLine> reports = worker.TakeReports();
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].Text, "stop received");
}

TEST_F(WorkerProcessTest, StopEscalatesToTermThenKillForTheWholeGroup)
{
    const std::string pidFile = Home() + "/grandchild";
    TZrWorkerStart start = Start({"--grandchild", pidFile, "--ignore-term", "--sleep", "20000"});
    start.stopGrace = 100ms;
    TZrWorkerProcess worker(start);
    // Waits until the helper has written its grandchild's PID, so the group exists before Stop is
    // called.
    while (worker.Running() && !ReadPid(pidFile))
        worker.WaitForEnd(10ms);
    const pid_t grandchild = ReadPid(pidFile);
    ASSERT_GT(grandchild, 0);
    worker.Stop();
    // A poll loop is woken in time for the SIGTERM.
    EXPECT_GE(worker.MsUntilDue(), 0);
    EXPECT_LE(worker.MsUntilDue(), 100);
    RunToEnd(worker);

    EXPECT_EQ(worker.End().state, TZrParProcTask::Failed);
    // The worker ignores SIGTERM, so only the following SIGKILL ends it.
    EXPECT_EQ(worker.End().reason, "killed by signal 9 (Killed)");
    EXPECT_TRUE(worker.End().stopRequested);
    int status = 0;
    // Only the subreaper setting lets this process reap the grandchild. Its status shows the
    // group's SIGTERM ended it, since it did not ignore that signal.
    ASSERT_EQ(waitpid(grandchild, &status, 0), grandchild);
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(WTERMSIG(status), SIGTERM) << "the grandchild did not get the group's SIGTERM";
}

TEST_F(WorkerProcessTest, WhatTheWorkerLeftInItsGroupEndsWithIt)
{
    const std::string pidFile = Home() + "/grandchild";
    TZrWorkerProcess worker(Start({"--grandchild", pidFile, "--exit", "0"}));
    RunToEnd(worker);
    EXPECT_EQ(worker.End().state, TZrParProcTask::Finished) << worker.End().reason;
    const pid_t grandchild = ReadPid(pidFile);
    ASSERT_GT(grandchild, 0);
    int status = 0;
    ASSERT_EQ(waitpid(grandchild, &status, 0), grandchild);
    ASSERT_TRUE(WIFSIGNALED(status));
    // The worker exited normally, yet the grandchild it left in its group was killed with SIGKILL.
    EXPECT_EQ(WTERMSIG(status), SIGKILL);
}

TEST_F(WorkerProcessTest, WorkerReapedElsewhereEndsFailedWithoutHanging)
{
    struct sigaction ignore {
    }, previous{};
    ignore.sa_handler = SIG_IGN;
    // With SIGCHLD ignored, waitpid cannot return the worker's status. The end must still arrive,
    // as a failure, instead of waiting forever.
    sigaction(SIGCHLD, &ignore, &previous); // the kernel reaps every child at once
    TZrWorkerProcess worker(Start({"--exit", "0"}));
    RunToEnd(worker);
    // The previous handler is restored right after the run so later tests reap normally.
    sigaction(SIGCHLD, &previous, nullptr);
    EXPECT_EQ(worker.End().state, TZrParProcTask::Failed);
    EXPECT_THAT(worker.End().reason, HasSubstr("exit status was lost"));
}

TEST_F(WorkerProcessTest, OutputLogIsBoundedAndTheTailFollowsTheLatestBytes)
{
    TZrWorkerStart start = Start({"--print", "5000", "--stderr", "ZZ"});
    // The log keeps 1000 bytes, and the tail holds the last 100 bytes of output.
    start.logLimit = 1000;
    start.tailBytes = 100;
    TZrWorkerProcess worker(start);
    RunToEnd(worker);
    std::string pattern;
    for (int i = 0; i < 5000; ++i)
        pattern += static_cast<char>('a' + i % 26);
    // 5000 bytes on stdout plus "ZZ" on stderr make 5002 bytes, so both streams count.
    EXPECT_EQ(worker.OutputBytes(), 5002u);
    // After the first 1000 bytes, a note gives the 5002 − 1000 = 4002 bytes that were not kept.
    EXPECT_EQ(ZrReadFile(start.logPath), pattern.substr(0, 1000) + "\n[4002 more bytes of output were not kept]\n");
    // The tail is the last 98 pattern bytes followed by "ZZ", which makes 100 bytes.
    EXPECT_EQ(worker.OutputTail(), pattern.substr(5000 - 98) + "ZZ");
}

TEST_F(WorkerProcessTest, WorkerDiesWithTheClientThatStartedIt)
{
    int pipeFds[2];
    ASSERT_EQ(pipe(pipeFds), 0);
    const TZrWorkerStart start = Start({"--sleep", "20000"});
    const pid_t client = fork();
    ASSERT_GE(client, 0);
    if (client == 0) {
        // The client starts its worker and dies without cleaning up.
        TZrWorkerProcess* worker = new TZrWorkerProcess(start);
        const pid_t pid = worker->Pid();
        ssize_t ignored = write(pipeFds[1], &pid, sizeof pid);
        (void)ignored;
        _exit(0);
    }
    // Closing this process's write end means the read sees end of file if the client dies before
    // sending the PID.
    close(pipeFds[1]);
    pid_t workerPid = 0;
    ASSERT_EQ(read(pipeFds[0], &workerPid, sizeof workerPid), ssize_t(sizeof workerPid));
    close(pipeFds[0]);
    ASSERT_GT(workerPid, 0);
    int status = 0;
    ASSERT_EQ(waitpid(client, &status, 0), client);
    // After the client dies, the worker is adopted by this subreaper process. Its status shows it
    // was killed with SIGKILL.
    ASSERT_EQ(waitpid(workerPid, &status, 0), workerPid); // adopted by the test process
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(WTERMSIG(status), SIGKILL);
}

} // namespace
