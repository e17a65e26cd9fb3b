// zrparproc-supervisor as a process: test accounts made with useradd, the
// supervisor holding CAP_SETUID, CAP_SETGID and CAP_KILL only (or none), and a
// hostile worker (tests/helpers/zr_supervisor_test_worker) that looks for what
// it should not have. Runs as root; elsewhere it skips, except under CI=true.
#include <SupervisorClient.h>
#include <ZrTestAccounts.h>

#include <gmock/gmock.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <pwd.h>
#include <set>
#include <sstream>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#ifdef ZR_SUPERVISOR_EXE

namespace fs = std::filesystem;
using ::testing::HasSubstr;

namespace {

// Accounts are named zrsvt<pid><role> (ZrTestAccounts.h).
const std::string AccountPrefix = "zrsvt";

// Starts the supervisor under a made account and drives it over TZrSupervisorClient. Launch builds
// its command line; Start sends one START per task, with an output file and the worker's end of a
// fresh socket pair; Next, Started and Exited poll the events that come back. SetUpTestSuite makes
// the accounts once for the whole run. SetUp builds a new tree under /tmp for each test, with the
// worker copied into an allowed directory, a writable one and one that only a link leads to, which
// the refusal cases name by path. A test calls Launch before any Start, and TearDown closes the
// client before removing the tree. All events arrive in one stream and Next drops those of other
// tasks, so a test reads one task's events before it asks for another task's.
std::string AccountName(char role)
{
    return ZrTestAccountName(AccountPrefix, role);
}

// Returns the record by value; the tests read only its pw_uid and pw_gid.
passwd Account(const std::string& name)
{
    return ZrTestAccount(name);
}

// Calls done() at once and then every 20 ms until 10 s have passed on the monotonic clock. Returns
// true as soon as done() holds and false when the time ran out, so a supervisor that never answers
// fails a test instead of hanging it.
bool Eventually(const std::function<bool()>& done)
{
    for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
         std::chrono::steady_clock::now() < until; usleep(20000))
        if (done())
            return true;
    return false;
}

// A path that cannot be opened gives an empty string. Polling callers such as OutputHas therefore
// keep looking until the worker has created the file.
std::string ReadAll(const std::string& path)
{
    std::ifstream file(path);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

// Each test gets its own supervisor process, directory tree and client; the accounts are shared by
// every test of the suite.
class SupervisorTest : public ::testing::Test {
protected:
    // Without root nothing is made here; SetUp then skips or fails each test on its own.
    static void SetUpTestSuite()
    {
        if (geteuid() != 0)
            return;
        ZrPrepareTestAccounts(AccountPrefix);
        for (const char role : {'s', 'a', 'b'})
            ASSERT_TRUE(ZrAddTestAccount(AccountName(role)));
        // The 'l' account is made with the extra flag; the refusal test expects it to lie below
        // the lowest uid the supervisor serves.
        ASSERT_TRUE(ZrAddTestAccount(AccountName('l'), true));
    }
    static void TearDownTestSuite() { ZrRemoveOwnTestAccounts(); }

    void SetUp() override
    {
        if (geteuid() != 0) {
            if (const char* ci = std::getenv("CI"); ci && std::string(ci) == "true")
                FAIL() << "the supervisor's tests need root under CI";
            GTEST_SKIP() << "the supervisor's tests make accounts: run them as root";
        }
        // mkdtemp makes the directory with mode 0700, which the test accounts could not enter;
        // hence the chmod to 0755 on the next line.
        char base[] = "/tmp/zrsvtXXXXXX";
        ASSERT_NE(mkdtemp(base), nullptr);
        Base = base;
        chmod(Base.c_str(), 0755);
        fs::create_directories(Base + "/bin/writable");
        fs::create_directories(Base + "/bin/sub");
        fs::create_directories(Base + "/other");
        // A worker copy in this directory must be refused as writable by its group or others.
        chmod((Base + "/bin/writable").c_str(), 0777);
        fs::create_directory(Base + "/work");
        // Sticky, and writable and searchable by all but not readable by others: accounts may make
        // entries in the work root and reach them by name, but cannot list or remove the entries
        // of other accounts.
        chmod((Base + "/work").c_str(), 01733);
        // One copy the supervisor may run, one in the writable directory and one outside --exe-dir
        // that only the out link leads to.
        for (const std::string copy : {"/bin/worker", "/bin/writable/worker", "/other/worker"})
            fs::copy_file(ZR_SUPERVISOR_TEST_WORKER_EXE, Base + copy);
        // The link and out entries let the refusal cases reach a worker through a symbolic link.
        fs::create_symlink(Base + "/bin/worker", Base + "/bin/link");
        fs::create_symlink(Base + "/other", Base + "/bin/out");
    }
    void TearDown() override
    {
        // Stop comes first so that no worker is still writing into Base while it is removed; Base
        // is empty when SetUp skipped.
        Stop();
        if (!Base.empty())
            fs::remove_all(Base);
    }

    // The supervisor as account `role`, with the three capabilities or none.
    void Launch(char role, bool withCapabilities, std::vector<std::string> extra = {})
    {
        const passwd account = Account(AccountName(role));
        std::vector<std::string> argv;
        // With capabilities, the test worker's launch mode starts the supervisor as the account.
        // Without them, setpriv changes the real and effective IDs and clears the supplementary
        // groups, leaving the supervisor nothing beyond that account.
        if (withCapabilities)
            argv = {ZR_SUPERVISOR_TEST_WORKER_EXE, "launch", std::to_string(account.pw_uid),
                    std::to_string(account.pw_gid)};
        else
            argv = {"/usr/bin/setpriv", "--reuid=" + std::to_string(account.pw_uid),
                    "--regid=" + std::to_string(account.pw_gid), "--clear-groups"};
        // The supervisor's own arguments follow whichever launcher prefix was chosen.
        for (const std::string& arg : {std::string(ZR_SUPERVISOR_EXE), std::string("--exe-dir"), Base + "/bin",
                                       std::string("--work-root"), Base + "/work"})
            argv.push_back(arg);
        argv.insert(argv.end(), extra.begin(), extra.end());
        setenv("PGPASSWORD", "the daemon's secret", 1); // must not reach a worker
        std::string error;
        // A failed ASSERT returns from Launch only: the test goes on and fails at its first Start
        // or event.
        ASSERT_TRUE(Client.Launch(argv, error)) << error;
    }
    void Stop()
    {
        // Closing the client is what makes the supervisor end. It is then reaped within 10 s or
        // killed; a waitpid result of -1, as for a process that is not our child, also ends the
        // wait.
        Client.Close();
        if (Client.Pid() > 0 && !Eventually([&] { return waitpid(Client.Pid(), nullptr, WNOHANG) != 0; }))
            kill(Client.Pid(), SIGKILL);
    }

    // Sends a START for `role` whose output goes to out<taskId>.
    void Start(std::uint32_t taskId, char role, const std::string& exe, std::vector<std::string> args)
    {
        TZrSupervisorStart start;
        start.taskId = taskId;
        // Started checks that the supervisor echoes this attempt, and the first test finds it
        // again in ZR_TASK_ATTEMPT.
        start.attempt = 2;
        // Role 0 asks for root, which the refusal test expects to be refused.
        start.account = role ? AccountName(role) : "root";
        // Names without a leading slash are joined under Base/bin as given, so sub/../worker and
        // worker/ reach the supervisor unresolved.
        start.exe = exe[0] == '/' ? exe : Base + "/bin/" + exe;
        start.argv = {start.exe};
        start.argv.insert(start.argv.end(), args.begin(), args.end());
        // The task ID is written in decimal after 0x. Task 31 therefore gets 0x31 here and
        // 0x31.xml as its file, while the supervisor names its home directory in hex, 0x1F.
        start.argv.push_back("0x" + std::to_string(taskId));
        start.taskFileName = "0x" + std::to_string(taskId) + ".xml";
        start.taskFile = "<xini version=\"1\"/>";
        // Opened with O_APPEND and passed as both stdout and stderr. The test closes its own
        // descriptor once the client has sent it.
        const int output = open(Output(taskId).c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        int channel[2];
        // The worker's end goes to the supervisor; the first test sees it arrive as fd 3. The
        // test's end stays in Channels, so the worker's channel is not closed under it.
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, channel), 0);
        std::string error;
        EXPECT_TRUE(Client.Start(start, output, output, channel[1], error)) << error;
        close(output);
        close(channel[1]);
        Channels.push_back(channel[0]);
    }
    std::string Output(std::uint32_t taskId) const { return Base + "/out" + std::to_string(taskId); }

    // The next event of `taskId` (LeaseExpired events too), failing after 10 s.
    TZrSupervisorEvent Next(std::uint32_t taskId)
    {
        TZrSupervisorEvent event;
        const bool got = Eventually([&] {
            return Client.ReadEvent(event, 50) == TZrSupervisorClient::Event &&
                   (event.taskId == taskId || event.type == TZrSupervisorMessage::LeaseExpired);
        });
        EXPECT_TRUE(got) << "no event for task " << taskId;
        return got ? event : TZrSupervisorEvent{};
    }
    pid_t Started(std::uint32_t taskId)
    {
        // The pid is what later kill probes aim at.
        const TZrSupervisorEvent event = Next(taskId);
        EXPECT_EQ(event.type, TZrSupervisorMessage::Started) << event.reason;
        EXPECT_EQ(event.attempt, 2U);
        return event.pid;
    }
    int Exited(std::uint32_t taskId)
    {
        // The value is a wait status, to be read with WIFEXITED, WEXITSTATUS, WIFSIGNALED and
        // WTERMSIG.
        const TZrSupervisorEvent event = Next(taskId);
        EXPECT_EQ(event.type, TZrSupervisorMessage::Exited) << event.reason;
        return event.status;
    }
    bool OutputHas(std::uint32_t taskId, const std::string& text)
    {
        // Rereads the whole file on each pass, for up to 10 s.
        return Eventually([&] { return ReadAll(Output(taskId)).find(text) != std::string::npos; });
    }

    std::string Base;
    TZrSupervisorClient Client;
    // The test's ends of the socket pairs made by every Start.
    std::vector<int> Channels;
};

TEST_F(SupervisorTest, WorkerRunsAsItsAccountWithNothingMore)
{
    Launch('s', true);
    const passwd a = Account(AccountName('a'));
    // Task 31 gets its home under the account's tasks root, named in hex.
    const std::string home = Base + "/work/" + AccountName('a') + "/0x1F";
    // The worker reports its identity, capabilities, descriptors, environment and working
    // directory, then reads the task file by its full path.
    Start(31, 'a', "worker", {"report", "read:" + home + "/data/ParProcTasks/0x31.xml"});
    Started(31);
    const int status = Exited(31);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

    const std::string report = ReadAll(Output(31));
    EXPECT_THAT(report, HasSubstr("uid " + std::to_string(a.pw_uid) + " gid " + std::to_string(a.pw_gid) + "\n"));
    // All five capability sets, the bounding and ambient sets included, must be empty.
    for (const char* set : {"CapInh", "CapPrm", "CapEff", "CapBnd", "CapAmb"})
        EXPECT_THAT(report, HasSubstr(std::string(set) + ":\t0000000000000000\n"));
    // Only stdin, stdout, stderr and the channel are open.
    EXPECT_THAT(report, HasSubstr("\nfds 0 1 2 3\n"));
    std::set<std::string> env;
    std::istringstream lines(report);
    for (std::string line; std::getline(lines, line);)
        if (line.compare(0, 4, "env ") == 0)
            env.insert(line.substr(4));
    // The environment must be exactly these variables; PGPASSWORD, set in Launch, and everything
    // else of the supervisor's must be absent.
    EXPECT_EQ(env, (std::set<std::string>{"ZR_HOME=" + home, "ZR_TASK_ID=31", "ZR_TASK_CHANNEL_FD=3",
                                          "ZR_TASK_ATTEMPT=2", "PATH=/usr/local/bin:/usr/bin:/bin", "LANG=C.UTF-8",
                                          "HOME=/home/" + AccountName('a'), "USER=" + AccountName('a')}));
    EXPECT_THAT(report, HasSubstr("cwd " + home + "/data/ParProcTasks\n"));
    EXPECT_THAT(report, HasSubstr("/0x31.xml ok\n")); // the task file, where Init finds it
    // Removed by the account once the worker ended; its tasks root stays.
    EXPECT_TRUE(Eventually([&] { return !fs::exists(home); }));
    struct stat root {};
    // The account's tasks root stays, owned by the account and closed to every other account.
    ASSERT_EQ(stat((Base + "/work/" + AccountName('a')).c_str(), &root), 0);
    EXPECT_EQ(root.st_uid, a.pw_uid);
    EXPECT_EQ(root.st_mode & 0777, 0700U);
}

// Ended workers' directories go together, per account, a little later; a
// start of the same task meanwhile gets a fresh directory, and one refused
// leaves the old directory to be removed all the same. Events are read in
// order, since those of other tasks are skipped.
TEST_F(SupervisorTest, DirectoriesOfEndedWorkersAreRemovedAsTheirAccountsAndNeverReused)
{
    Launch('s', true);
    const auto home = [&](char owner, std::uint32_t taskId) {
        std::ostringstream ref;
        ref << "0x" << std::hex << std::uppercase << taskId;
        return Base + "/work/" + AccountName(owner) + "/" + ref.str();
    };
    // Multiples of 4 go to account b (tasks 4, 8, 12, 16 and 20) and the rest to a.
    const auto role = [](std::uint32_t taskId) { return taskId % 4 ? 'a' : 'b'; };
    for (std::uint32_t taskId = 1; taskId <= 20; ++taskId) {
        // Each worker leaves a file in its home, so a directory that was reused would show it.
        Start(taskId, role(taskId), "worker", {"report", "write:" + home(role(taskId), taskId) + "/left"});
        Started(taskId);
        Exited(taskId);
        EXPECT_THAT(ReadAll(Output(taskId)), HasSubstr("/left ok\n"));
    }
    // The last two again at once: task 20 refused, task 19 with a fresh
    // directory.
    Start(20, role(20), "missing", {});
    EXPECT_EQ(Next(20).type, TZrSupervisorMessage::Refused);
    // Task 19 reads the file its first run left; the worker must report it missing.
    Start(19, role(19), "worker", {"report", "read:" + home(role(19), 19) + "/left"});
    Started(19);
    Exited(19);
    EXPECT_THAT(ReadAll(Output(19)), HasSubstr("/left No such file or directory\n"));
    // Every home, task 20's included, must disappear within 10 s each.
    for (std::uint32_t taskId = 1; taskId <= 20; ++taskId)
        EXPECT_TRUE(Eventually([&] { return !fs::exists(home(role(taskId), taskId)); })) << taskId;
    for (const char owner : {'a', 'b'})
        EXPECT_TRUE(fs::is_directory(Base + "/work/" + AccountName(owner))) << "its tasks root stays";
}

TEST_F(SupervisorTest, AccountsCannotReachEachOtherNorTheSupervisor)
{
    Launch('s', true);
    // The sleep mode keeps the worker of account a alive; OutputHas waits until it has printed
    // waiting.
    Start(1, 'a', "worker", {"sleep"});
    const pid_t workerOfA = Started(1);
    ASSERT_TRUE(OutputHas(1, "waiting"));
    const std::string filesOfA = Base + "/work/" + AccountName('a') + "/0x1/data/ParProcTasks/0x1.xml";
    // The worker of b tries to read a's task file and to signal both a's worker and the
    // supervisor. Each attempt must fail with Permission denied or Operation not permitted.
    Start(2, 'b', "worker",
          {"report", "read:" + filesOfA, "kill:" + std::to_string(workerOfA), "kill:" + std::to_string(Client.Pid())});
    Started(2);
    Exited(2);
    const std::string report = ReadAll(Output(2));
    EXPECT_THAT(report, HasSubstr("read:" + filesOfA + " Permission denied\n"));
    EXPECT_THAT(report, HasSubstr("kill:" + std::to_string(workerOfA) + " Operation not permitted\n"));
    EXPECT_THAT(report, HasSubstr("kill:" + std::to_string(Client.Pid()) + " Operation not permitted\n"));

    // A stop reaches the worker of task 1; signals to others are not sent.
    std::string error;
    // The status names SIGTERM, so the SIGHUP sent first did not end the worker.
    ASSERT_TRUE(Client.Signal(1, SIGHUP, error));
    ASSERT_TRUE(Client.Signal(1, SIGTERM, error));
    const int status = Exited(1);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;
}

TEST_F(SupervisorTest, RequestsItMustNotServeAreRefused)
{
    Launch('s', true);
    struct Case {
        char role;
        std::string exe;
        std::string reason;
    };
    // Each case maps a role and a program to a phrase of the refusal; role 0 is root.
    const std::vector<Case> cases = {
        {0, "worker", "is the superuser"},
        {'l', "worker", "below the lowest allowed uid 1000"},
        {'s', "worker", "is the supervisor's own"},
        {'a', "/usr/bin/id", "outside the allowed directories"},
        {'a', "link", "passes through the symbolic link link"},
        {'a', "out/worker", "passes through the symbolic link out"},
        {'a', "sub/../worker", "holds \"..\""},
        {'a', "writable/worker", "writable by its group or others"},
        {'a', "missing", "No such file or directory"},
        {'a', "worker/", "worker is not a directory"},
        {'a', "sub", "is not a regular file"},
    };
    // IDs from 101 on keep these tasks apart from the hand-built ones below.
    std::uint32_t taskId = 100;
    for (const Case& c : cases) {
        Start(++taskId, c.role, c.exe, {"exit", "0"});
        const TZrSupervisorEvent event = Next(taskId);
        EXPECT_EQ(event.type, TZrSupervisorMessage::Refused) << c.exe;
        EXPECT_THAT(event.reason, HasSubstr(c.reason)) << c.exe;
    }
    // An unknown account, then a request larger than the bound.
    TZrSupervisorStart start;
    start.taskId = 200;
    // Account x is never made.
    start.account = AccountName('x');
    start.exe = Base + "/bin/worker";
    start.argv = {start.exe};
    start.taskFileName = "0xC8.xml";
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    std::string error;
    // One descriptor serves as stdout, stderr and channel; only the refusal is awaited.
    ASSERT_TRUE(Client.Start(start, fds[1], fds[1], fds[1], error));
    EXPECT_THAT(Next(200).reason, HasSubstr("no account " + AccountName('x')));
    start.taskId = 201;
    // A task file as large as the bound itself makes the encoded message larger than the bound,
    // and the client refuses to send it.
    start.taskFile.assign(ZrSupervisorMaxMessage, 'x');
    EXPECT_FALSE(Client.Start(start, fds[1], fds[1], fds[1], error));
    // Built by hand to get past the client's check: the task ID, then padding up to one byte over
    // the bound. The supervisor must still answer for task 202.
    TZrSupervisorWriter tooLarge(TZrSupervisorMessage::Start);
    tooLarge.U32(202);
    tooLarge.Bytes.resize(ZrSupervisorMaxMessage + 1);
    ASSERT_EQ(send(Client.Descriptor(), tooLarge.Bytes.data(), tooLarge.Bytes.size(), 0),
              static_cast<ssize_t>(tooLarge.Bytes.size()));
    EXPECT_THAT(Next(202).reason, HasSubstr("larger than"));
    close(fds[0]);
    close(fds[1]);
}

TEST_F(SupervisorTest, ClosingTheDaemonsEndKillsEveryWorkerAndWhatTheyStarted)
{
    Launch('s', true);
    // The escape mode prints, after escaped, the pid of a child it has started.
    Start(1, 'a', "worker", {"escape"});
    const pid_t worker = Started(1);
    // A worker in the ignore-term mode; the lease test shows that such a worker ends only by
    // SIGKILL.
    Start(2, 'b', "worker", {"ignore-term"});
    const pid_t other = Started(2);
    ASSERT_TRUE(OutputHas(1, "waiting"));
    const pid_t escaped = std::atoi(ReadAll(Output(1)).substr(ReadAll(Output(1)).find("escaped ") + 8).c_str());
    ASSERT_GT(escaped, 0);
    // Signal 0 only checks that the escaped child exists.
    ASSERT_EQ(kill(escaped, 0), 0);

    // Closing the daemon's end must make the supervisor exit with status 0 and take every process
    // with it, the escaped child included.
    Client.Close();
    int status = 0;
    ASSERT_TRUE(Eventually([&] { return waitpid(Client.Pid(), &status, WNOHANG) == Client.Pid(); }));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    for (const pid_t pid : {worker, other, escaped})
        EXPECT_NE(kill(pid, 0), 0) << pid << " outlived the supervisor";
}

// A passed lease stops every worker (SIGTERM, then SIGKILL one grace later)
// and what they left outside their group and session; it ends, with
// LEASESTOPPED, only once nothing of them is left. A lease renewed meanwhile
// cuts it short for nobody: nothing starts before it is through.
TEST_F(SupervisorTest, PassedLeaseStopsWorkersAndWhatTheyLeftBeforeAnythingStartsAgain)
{
    Launch('s', true);
    Start(1, 'a', "worker", {"ignore-term"});
    Started(1);
    Start(2, 'a', "worker", {"escape"});
    Started(2);
    ASSERT_TRUE(OutputHas(1, "waiting"));
    ASSERT_TRUE(OutputHas(2, "waiting"));
    const pid_t escaped = std::atoi(ReadAll(Output(2)).substr(ReadAll(Output(2)).find("escaped ") + 8).c_str());
    ASSERT_GT(escaped, 0);
    // The lease deadline is given in nanoseconds of this clock; adding 50000000 ns puts it 50 ms
    // ahead, so it passes almost at once.
    const std::uint64_t nowNs = ZrBootTimeNs();
    std::string error;
    ASSERT_TRUE(Client.Lease(nowNs + 50000000ULL, 300, error));
    // Next takes LeaseExpired whatever its task ID.
    EXPECT_EQ(Next(1).type, TZrSupervisorMessage::LeaseExpired);

    // Renewed for an hour (3600000000000 ns) while the stop is still running.
    ASSERT_TRUE(Client.Lease(nowNs + 3600000000000ULL, 300, error));
    Start(3, 'a', "worker", {"exit", "0"});
    // Still refused: the stop that followed the expiry is not over yet.
    EXPECT_THAT(Next(3).reason, HasSubstr("the run lease has expired"));
    const int status = Exited(1);
    // The worker that ignores SIGTERM ends only by the SIGKILL that comes one grace later.
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
    TZrSupervisorEvent event;
    // LeaseStopped belongs to no task, so it is read without Next.
    ASSERT_TRUE(Eventually([&] {
        return Client.ReadEvent(event, 50) == TZrSupervisorClient::Event &&
               event.type == TZrSupervisorMessage::LeaseStopped;
    }));
    EXPECT_NE(kill(escaped, 0), 0) << "the escaped child outlived the stop";

    // Then the lease renewed meanwhile holds.
    Start(4, 'a', "worker", {"exit", "0"});
    Started(4);
    EXPECT_EQ(Exited(4), 0);
}

TEST_F(SupervisorTest, WithoutCapabilitiesItRunsWorkersOnlyAsItself)
{
    // Launched as account a, without capabilities.
    Launch('a', false);
    Start(1, 'a', "worker", {"exit", "3"});
    Started(1);
    const int status = Exited(1);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 3) << status;
    // A task of another account needs CAP_SETUID, which this supervisor lacks.
    Start(2, 'b', "worker", {"exit", "0"});
    EXPECT_THAT(Next(2).reason, HasSubstr("lacks CAP_SETUID"));
}

} // namespace

#endif
