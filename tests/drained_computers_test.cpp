// A computer's faults are not the task's: starts that fail because of their
// computer (a full disk, a file size limit) hand the task back without using
// an attempt, a computer whose own probe fails too is drained until the probe
// passes, a computer that fails every start quickly while those tasks finish
// elsewhere is drained as a black hole until an operator enables it, and a
// task that three computers handed back fails naming them. zrparprocd runs as
// real processes; the file size limit comes from prlimit, the full disk from
// a small tmpfs mounted in the daemon's own mount namespace.
#include "ZrProcessingFixture.h"

#include <gmock/gmock.h>

using ::testing::HasSubstr;
using namespace std::chrono_literals;
using namespace zr_processing;

namespace {

const std::string Prlimit = "/usr/bin/prlimit";
// Task files over this size cannot be written under the limit; the probe's
// small file and the daemon's own log stay under it.
constexpr int FileSizeLimit = 32 * 1024;

class ComputerFaultsTest : public ProcessingSystemTest {
protected:
    void SetUp() override
    {
        ProcessingSystemTest::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        if (access(Prlimit.c_str(), X_OK) != 0)
            GTEST_SKIP() << "no " << Prlimit;
    }

    // A client daemon whose command line begins with `prefix` (prlimit,
    // unshare, ...), then the fixture's own (as another account when root).
    ZrTestProcess& StartClientBehind(const std::string& name, const std::vector<std::string>& prefix)
    {
        std::vector<std::string> command = DaemonCommand(DaemonHome(name), DaemonArgs(name, "client", 1));
        command.insert(command.begin(), prefix.begin(), prefix.end());
        auto daemon = std::make_unique<ZrTestProcess>(command, std::vector<std::string>{"ZR_HOME=" + DaemonHome(name)},
                                                      DaemonLog(name));
        ZrTestProcess& started = *daemon;
        daemons_[name] = std::move(daemon);
        return started;
    }

    ZrTestProcess& StartSizeLimitedClient(const std::string& name)
    {
        return StartClientBehind(name, {Prlimit, "--fsize=" + std::to_string(FileSizeLimit), "--"});
    }

    // A task whose parameter file is larger than FileSizeLimit.
    unsigned PostLarge(const std::string& name, const std::vector<unsigned>& after = {})
    {
        TZrXIniTree tree;
        tree.AddString(tree.AddSection(tree.Root(), "data"), "blob", std::string(FileSizeLimit * 2, 'x'));
        return Post(name, "--sleep 50", after, 0, WorkerExe, &tree);
    }

    std::string Drain(const std::string& computer)
    {
        return Value("SELECT coalesce(drain_reason, '') FROM zrpp.computer_list WHERE name = ?",
                     {QString::fromStdString(computer)})
            .toString()
            .toStdString();
    }

    // zrparproc `arguments` with this test's connection (a copy of the
    // program with its settings file beside it); its stdout.
    std::string Tool(const std::vector<std::string>& arguments)
    {
        return ToolOutput(ConnectedTool(ZR_ZRPARPROC_EXE), arguments, Home());
    }

    int Audits(const std::string& action, const std::string& computer)
    {
        return Value("SELECT count(*) FROM zrpp.audit WHERE action = ? AND target = ?",
                     {QString::fromStdString(action), QString::fromStdString("computer " + computer)})
            .toInt();
    }
};

TEST_F(ComputerFaultsTest, AComputerWhoseStartsAllFailQuicklyIsDrainedAsABlackHoleUntilEnabled)
{
    ZrAlarm alarm(90);
    SetSettings({{"black_hole_starts", 2}});
    StartDaemon("orderer", "server");
    StartSizeLimitedClient("hole");
    ASSERT_TRUE(
        ZrWaitUntil([&] { return Value("SELECT count(*) FROM zrpp.computer_list").toInt() == 2; }, StepTimeout));
    StartDaemon("sound", "client", 1);
    std::vector<unsigned> tasks;
    for (int i = 0; i < 4; ++i)
        tasks.push_back(PostLarge("large " + std::to_string(i)));

    for (const unsigned id : tasks)
        ASSERT_TRUE(WaitForState(id, "finished")) << "task " << id << ": " << TaskText(id, "reason");
    ASSERT_TRUE(ZrWaitUntil([&] { return Drain("hole").rfind("black hole: ", 0) == 0; }, StepTimeout)) << Drain("hole");
    EXPECT_THAT(Drain("hole"), HasSubstr("its last 2 starts"));
    EXPECT_THAT(ZrReadFile(DaemonLog("hole")), HasSubstr("File too large"));
    EXPECT_EQ(Audits("computer drain", "hole"), 1);
    // Every task ran once on the sound computer; the hand-backs used no
    // attempt of theirs.
    EXPECT_EQ(
        Value("SELECT count(*) FROM zrpp.tasks WHERE computer = 'sound' AND attempt - fault_hand_backs = 1").toInt(),
        4);
    EXPECT_GE(Value("SELECT sum(fault_hand_backs) FROM zrpp.tasks").toInt(), 2);

    // Its probe passes, yet it stays drained: nothing more is ordered onto it.
    const unsigned later = PostLarge("later");
    ASSERT_TRUE(WaitForState(later, "finished"));
    EXPECT_EQ(TaskText(later, "computer"), "sound");
    EXPECT_EQ(TaskText(later, "fault_hand_backs"), "0");
    EXPECT_THAT(Tool({"computers"}), HasSubstr("drained: black hole: its last 2 starts"));

    Tool({"computers", "enable", "hole"});
    EXPECT_EQ(Drain("hole"), "");
    EXPECT_THAT(Tool({"computers"}), Not(HasSubstr("drained")));
}

TEST_F(ComputerFaultsTest, ATaskThatThreeComputersHandBackFailsNamingThemAndItsDependentFailsWithIt)
{
    ZrAlarm alarm(90);
    StartDaemon("orderer", "server");
    for (const char* name : {"cramped-a", "cramped-b", "cramped-c"})
        StartSizeLimitedClient(name);
    ASSERT_TRUE(
        ZrWaitUntil([&] { return Value("SELECT count(*) FROM zrpp.computer_list").toInt() == 4; }, StepTimeout));
    const unsigned large = PostLarge("too large everywhere");
    const unsigned dependent = Post("dependent", "", {large});

    ASSERT_TRUE(WaitForState(large, "failed"));
    const std::string reason = TaskText(large, "reason");
    EXPECT_THAT(reason, HasSubstr("handed back by 3 computers because of their faults: "));
    for (const char* name : {"cramped-a", "cramped-b", "cramped-c"})
        EXPECT_THAT(reason, HasSubstr(std::string(name) + " (File too large)"));
    EXPECT_EQ(TaskText(large, "fault_hand_backs"), "3");
    EXPECT_EQ(TaskText(large, "attempt"), "3");
    ASSERT_TRUE(WaitForState(dependent, "failed"));
    EXPECT_EQ(TaskText(dependent, "reason"), "dependency " + std::to_string(large) + " failed");
    // Their probes pass: none of them is drained for a task's own size.
    EXPECT_EQ(Value("SELECT count(*) FROM zrpp.computer_list WHERE drain_reason IS NOT NULL").toInt(), 0);
}

TEST_F(ComputerFaultsTest, AFullDiskDrainsItsComputerUntilTheSpaceIsFreed)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "mounting a small file system needs root";
    ZrAlarm alarm(90);
    StartDaemon("orderer", "server");
    // The tasks directory of "full" is a tmpfs of its own mount namespace: a
    // crashed test leaves no mount. It fills up once the daemon runs (its
    // probe at start passed), through the daemon's own view of its mounts.
    const std::string tasksDir = DaemonHome("full") + "/data/ParProcTasks";
    std::filesystem::create_directories(tasksDir);
    const std::string owner = "uid=" + std::to_string(daemonUid_) + ",gid=" + std::to_string(daemonGid_);
    const std::string mount = "mount -t tmpfs -o size=64k,mode=0700," + owner + " tmpfs \"$1\" && shift && exec \"$@\"";
    ZrTestProcess& full = StartClientBehind(
        "full", {"/usr/bin/unshare", "-m", "--propagation", "private", "/bin/sh", "-c", mount, "sh", tasksDir});
    // Filled only once the daemon runs: it registers before its probe at
    // start, which a disk already full would fail (a drain, but no start).
    ASSERT_TRUE(ZrWaitUntil(
        [&] { return ZrReadFile(DaemonLog("full")).find("zrparprocd full running") != std::string::npos; },
        StepTimeout));
    const std::string filler = "/proc/" + std::to_string(full.Pid()) + "/root" + tasksDir + "/filler";
    {
        std::ofstream fill(filler, std::ios::binary);
        ASSERT_TRUE(fill.is_open()) << filler;
        const std::string block(4096, 'x');
        for (int i = 0; i < 64 && fill.write(block.data(), block.size()).flush(); ++i) {
        }
    }
    const unsigned id = Post("needs a disk", "");

    ASSERT_TRUE(ZrWaitUntil([&] { return !Drain("full").empty(); }, StepTimeout)) << ZrReadFile(DaemonLog("full"));
    EXPECT_THAT(Drain("full"), HasSubstr("No space left on device"));
    EXPECT_THAT(Drain("full"), HasSubstr(tasksDir));
    EXPECT_THAT(Tool({"computers"}), HasSubstr("drained: probe: cannot write into "));

    // The task runs elsewhere, with its first counted attempt.
    StartDaemon("spare", "client", 1);
    ASSERT_TRUE(WaitForState(id, "finished"));
    EXPECT_EQ(TaskText(id, "computer"), "spare");
    EXPECT_EQ(TaskText(id, "fault_hand_backs"), "1");
    EXPECT_EQ(Value("SELECT attempt - fault_hand_backs FROM zrpp.tasks WHERE id = ?", {id}).toInt(), 1);
    EXPECT_THAT(TaskText(id, "earlier_computers"), HasSubstr("full"));

    // Space freed: the probe passes at its next try and the computer takes
    // starts again.
    ASSERT_EQ(unlink(filler.c_str()), 0) << filler;
    ASSERT_TRUE(ZrWaitUntil([&] { return Drain("full").empty(); }, StepTimeout));
    EXPECT_EQ(Audits("computer drain", "full"), 1);
    EXPECT_EQ(Audits("computer undrain", "full"), 1);
    daemons_["spare"]->Signal(SIGTERM);
    daemons_["spare"]->WaitForExit(5s);
    const unsigned after = Post("after the space came back", "");
    ASSERT_TRUE(WaitForState(after, "finished"));
    EXPECT_EQ(TaskText(after, "computer"), "full");
}

} // namespace
