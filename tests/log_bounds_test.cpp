// What zrparprocd logs and keeps when tasks and workers misbehave: a worker
// that floods its messages grows the daemon's log by a bounded amount, in
// lines of at most 4 KiB; a task's name or Exe cannot forge lines, neither in
// the daemon's log nor in zrparproc's output; the output logs stay within
// their total and go with their tasks (rm, retention). zrparprocd runs as
// real processes against the test cluster.
#include "ZrProcessingFixture.h"

#include <gmock/gmock.h>

#include <regex>
#include <sstream>

using ::testing::HasSubstr;
using namespace std::chrono_literals;
using namespace zr_processing;

namespace {

class LogBoundsTest : public ProcessingSystemTest {
protected:
    // zrparproc with this test's connection settings beside a copy of it
    // (the build's bin directory is shared by every test program); its
    // standard output and error.
    std::string Tool(const std::vector<std::string>& arguments)
    {
        return ToolOutput(ConnectedTool(ZR_ZRPARPROC_EXE), arguments, Home() + "/tool-home");
    }

    std::string OutputLog(const std::string& daemon, unsigned id) const
    {
        char name[32];
        std::snprintf(name, sizeof name, "0x%X.log", id);
        return DaemonHome(daemon) + "/data/ParProcLogs/" + name;
    }

    static std::vector<std::string> Lines(const std::string& text)
    {
        std::vector<std::string> lines;
        std::istringstream in(text);
        for (std::string line; std::getline(in, line);)
            lines.push_back(line);
        return lines;
    }
};

} // namespace

TEST_F(LogBoundsTest, AWorkerThatFloodsItsMessagesGrowsTheLogByABoundedAmountInShortLines)
{
    ZrAlarm alarm(90);
    StartDaemon("flood-host", "server,client", 1);
    // Without a bound this would log 3000 lines of 6 KB; its name, as long
    // as a post allows, makes the start line longer than a line may be.
    const int sent = 3000;
    const unsigned id = Post(std::string(4096, 'n'), "--flood " + std::to_string(sent) + " 6000");
    ASSERT_TRUE(WaitForState(id, "finished")) << ZrReadFile(DaemonLog("flood-host"));

    const std::string log = ZrReadFile(DaemonLog("flood-host"));
    EXPECT_LT(log.size(), 512u * 1024u);
    int logged = 0;
    long long dropped = 0;
    bool nameCut = false;
    const std::string label = "task " + std::to_string(id) + " (";
    const std::regex droppedLine(": ([0-9]+) message\\(s\\) were not logged");
    for (const std::string& line : Lines(log)) {
        EXPECT_LE(line.size() + 1, 4096u) << line.substr(0, 200);
        if (line.find(label) == std::string::npos)
            continue;
        logged += line.find(" says: mmm") != std::string::npos ? 1 : 0;
        std::smatch match;
        if (std::regex_search(line, match, droppedLine))
            dropped += std::stoll(match[1]);
        nameCut =
            nameCut || (line.find(": started ") == std::string::npos && line.find("nnnn [... ") != std::string::npos);
    }
    EXPECT_GT(logged, 0);
    EXPECT_LT(logged, 200);
    EXPECT_EQ(logged + dropped, sent) << "every message is logged or counted";
    EXPECT_TRUE(nameCut) << "the start line, cut with a marker";
    EXPECT_THAT(log, HasSubstr(" bytes cut]"));
}

TEST_F(LogBoundsTest, LineBreaksAndEscapesInANameOrAnExeStayEscapedOnOneLine)
{
    ZrAlarm alarm(90);
    StartDaemon("plain-host", "server,client", 1);
    const std::string name = "evil\nW3 forged record\x1b[31m red";
    const unsigned ran = Post(name, "");
    const unsigned missing = Post("missing", "", {}, 0, "/nonexistent/evil\nW3 forged exe\x1b[31m");
    ASSERT_TRUE(WaitForState(ran, "finished"));
    ASSERT_TRUE(WaitForState(missing, "failed"));

    const std::string log = ZrReadFile(DaemonLog("plain-host"));
    const std::string status = Tool({"status"});
    for (const auto& [what, text] : {std::pair{"the daemon's log", log}, std::pair{"zrparproc status", status}}) {
        SCOPED_TRACE(what);
        EXPECT_EQ(text.find('\x1b'), std::string::npos) << text;
        for (const std::string& line : Lines(text))
            EXPECT_NE(line.rfind("W3 forged", 0), 0u) << "a forged line";
        EXPECT_THAT(text, HasSubstr("evil\\nW3 forged record\\x1B[31m red"));
    }
    EXPECT_THAT(log, HasSubstr("/nonexistent/evil\\nW3 forged exe\\x1B[31m"));
    EXPECT_THAT(status, HasSubstr("/nonexistent/evil\\nW3 forged exe\\x1B[31m"));
}

TEST_F(LogBoundsTest, OutputLogsStayWithinTheirTotalAndGoWithTheirTasks)
{
    ZrAlarm alarm(120);
    StartDaemon("keeper", "server,client", 1, {"--output-logs-size", "1MiB", "--output-logs-check", "100"});
    // Three logs of 400 KiB, one after the other: the third takes the total
    // past 1 MiB, so the oldest goes.
    const unsigned first = Post("first", "--print 409600");
    const unsigned second = Post("second", "--print 409600", {first});
    const unsigned third = Post("third", "--print 409600", {second});
    ASSERT_TRUE(WaitForState(third, "finished"));
    ASSERT_TRUE(ZrWaitUntil([&] { return access(OutputLog("keeper", first).c_str(), F_OK) != 0; }, StepTimeout))
        << ZrReadFile(DaemonLog("keeper"));
    EXPECT_EQ(ZrReadFile(OutputLog("keeper", second)).size(), 409600u);
    EXPECT_EQ(ZrReadFile(OutputLog("keeper", third)).size(), 409600u);
    EXPECT_EQ(TaskText(first, "state"), "finished") << "the task itself stays";

    // Removed with its task.
    EXPECT_THAT(Tool({"rm", std::to_string(second)}), HasSubstr("removed"));
    EXPECT_TRUE(ZrWaitUntil([&] { return access(OutputLog("keeper", second).c_str(), F_OK) != 0; }, StepTimeout));
    EXPECT_EQ(access(OutputLog("keeper", third).c_str(), F_OK), 0);

    // Pruned by retention, and its log with it.
    SetSettings({{"retention", 100}});
    EXPECT_TRUE(ZrWaitUntil([&] { return Value("SELECT count(*) FROM zrpp.tasks").toInt() == 0; }, StepTimeout));
    EXPECT_TRUE(ZrWaitUntil([&] { return access(OutputLog("keeper", third).c_str(), F_OK) != 0; }, StepTimeout))
        << ZrReadFile(DaemonLog("keeper"));
    EXPECT_THAT(ZrReadFile(DaemonLog("keeper")), HasSubstr("task(s) no longer in the task store"));
}
