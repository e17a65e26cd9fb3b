// The reporting work task and the channel's line form: what a worker sends,
// what it takes as commands, and that it stays a plain work task without a
// working channel.
#include <ZrParProcReportingWorkTask.h>
#include <ZrParProcTaskChannel.h>
#include <ZrParProcTaskFiles.h>

#include "ZrTestEnv.h"

#include <gmock/gmock.h>

#include <cerrno>
#include <cmath>
#include <csignal>
#include <fcntl.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace {

using Line = TZrTaskChannelLine;

// Each sample line is formatted, checked to end in its only newline, and parsed back without that
// newline. All four fields must come back equal, including texts holding newlines, carriage
// returns, backslashes and multibyte UTF-8.
TEST(TaskChannelTest, LinesRoundTripAndNoTextCanForgeALine)
{
    const std::vector<Line> lines = {
        {Line::Progress, 0.25, 0, ""},
        {Line::Progress, 1.0, 0, ""},
        {Line::Message, 0, 0, "two\nlines\r\nstate 4"},
        {Line::Log, 0, 0, "back\\slash \\n literal, UTF-8 \xc3\xa4"},
        {Line::Message, 0, 0, ""},
        {Line::State, 0, TZrParProcTask::Failed, ""},
        {Line::Command, 0, TZrParProcTask::Stop, ""},
    };
    for (const Line& line : lines) {
        const std::string text = ZrTaskChannelFormat(line);
        ASSERT_FALSE(text.empty());
        // The first newline must be the terminator, so the text "two\nlines\r\nstate 4" cannot end
        // the line early and start a forged "state 4" line.
        EXPECT_EQ(text.find('\n'), text.size() - 1) << text;
        const Line back = ZrTaskChannelParse(text.substr(0, text.size() - 1));
        EXPECT_EQ(back.Kind, line.Kind) << text;
        EXPECT_EQ(back.Text, line.Text) << text;
        EXPECT_EQ(back.Number, line.Number) << text;
        EXPECT_DOUBLE_EQ(back.Fraction, line.Fraction) << text;
    }
    // Progress goes out with four decimals: 0.123456 rounds to 0.1235, 7.0 is clamped to 1.0000,
    // and NaN becomes 0.0000. An Invalid line formats to an empty string, which a caller can test
    // for.
    EXPECT_EQ(ZrTaskChannelFormat({Line::Progress, 0.123456, 0, ""}), "progress 0.1235\n");
    EXPECT_EQ(ZrTaskChannelFormat({Line::Progress, 7.0, 0, ""}), "progress 1.0000\n");
    EXPECT_EQ(ZrTaskChannelFormat({Line::Progress, std::nan(""), 0, ""}), "progress 0.0000\n");
    EXPECT_EQ(ZrTaskChannelFormat({Line::Invalid, 0, 0, "x"}), "");
}

TEST(TaskChannelTest, AnythingButTheExactFormsIsInvalid)
{
    // Parsing is strict. The keyword must be lowercase and followed by exactly one space. Progress
    // must be a plain decimal from 0 to 1, with no exponent and no trailing characters. Numbers
    // may not carry trailing spaces or overflow, as with "command 99999999999".
    for (const char* text : {"", "progress", "progress ", "progress 1.5", "progress -0.1", "progress nan",
                             "progress 0.5x", "progress 1e-1", "state", "state 4 ", "state x", "command 99999999999",
                             "Message hi", "message", "hello world"})
        EXPECT_EQ(ZrTaskChannelParse(text).Kind, Line::Invalid) << '"' << text << '"';
    EXPECT_EQ(ZrTaskChannelParse("log a\\qb\\").Text, "a\\qb\\"); // unknown escapes stay as they are
}

// A work task attached to one end of a socket pair, the test holding the
// other end as the client.
class ReportingWorkTaskTest : public ZrOwnConfigTest {
protected:
    // fds_[1] is published through the environment as the worker's end before any task is built,
    // because the task reads the variable when it is constructed. fds_[0] stays with the test.
    void SetUp() override
    {
        ZrOwnConfigTest::SetUp();
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds_), 0);
        setenv(ZrTaskChannelFdEnv, std::to_string(fds_[1]).c_str(), 1);
    }
    void TearDown() override
    {
        unsetenv(ZrTaskChannelFdEnv);
        unsetenv(ZrTaskIdEnv);
        for (const int fd : fds_)
            if (fd >= 0)
                close(fd);
        ZrOwnConfigTest::TearDown();
    }

    // Everything the worker has sent so far.
    std::string Received()
    {
        std::string all;
        char buffer[4096];
        ssize_t n;
        // MSG_DONTWAIT makes the loop stop as soon as nothing is queued, so a check that expects
        // no output returns an empty string instead of hanging.
        while ((n = recv(fds_[0], buffer, sizeof buffer, MSG_DONTWAIT)) > 0)
            all.append(buffer, static_cast<std::size_t>(n));
        return all;
    }

    void SendToWorker(const std::string& text)
    {
        // The whole text must go out in one write, so a partial write fails the test.
        ASSERT_EQ(write(fds_[0], text.data(), text.size()), ssize_t(text.size()));
    }

    // A value of -1 marks an end that is already closed, so TearDown skips it. The last channel
    // test closes fds_[0] itself.
    int fds_[2] = {-1, -1};
};

TEST_F(ReportingWorkTaskTest, ReportsGoOutAsLinesAndProgressOnlyWhenItChanges)
{
    TZrParProcReportingWorkTask task;
    ASSERT_TRUE(task.HasChannel());
    EXPECT_NE(fcntl(fds_[1], F_GETFD) & FD_CLOEXEC, 0) << "the worker's own children must not inherit the channel";

    // Traced: 5 in 0..10 sends 0.5000, and 5.00001 rounds to the same value, so nothing is sent.
    // -3 sends 0.0000. 30 in 10..20 is (30-10)/10 = 2, which sends 1.0000. The two empty or
    // reversed ranges and the NaN position send nothing, so only three progress lines arrive.
    task.ReportProgressPos(5, 0, 10);
    task.ReportProgressPos(5.00001, 0, 10); // same four decimals: not sent again
    task.ReportProgressPos(-3, 0, 10);      // clamped to 0
    task.ReportProgressPos(30, 10, 20);     // clamped to 1
    task.ReportProgressPos(1, 2, 2);        // max <= min: ignored
    task.ReportProgressPos(1, 3, 2);
    task.ReportProgressPos(std::nan(""), 0, 1);
    // In the message, the newline is escaped as \n so "state 4" stays text. In the log, the
    // backslash is doubled. Failed goes out as the number 4.
    task.ReportProgressMessage("step 1\nstate 4");
    task.ReportLogMessage("a\\b");
    task.ReportState(TZrParProcTask::Failed);
    EXPECT_EQ(Received(), "progress 0.5000\nprogress 0.0000\nprogress 1.0000\n"
                          "message step 1\\nstate 4\nlog a\\\\b\nstate 4\n");

    // A very long text is cut whole characters at a time: the line stays one
    // line of bounded length.
    std::string longText;
    // 10000 two-byte characters make 20000 bytes. The expected line keeps the first 16 * 1024 =
    // 16384 bytes, which is 8192 whole characters, and no split character is left behind.
    for (int i = 0; i < 10000; ++i)
        longText += "\xc3\xa4"; // two bytes each
    task.ReportLogMessage(longText);
    const std::string line = Received();
    EXPECT_EQ(line, "log " + std::string(longText, 0, 16 * 1024) + "\n");
}

TEST_F(ReportingWorkTaskTest, CommandsAreHandedOutOnceInOrderWithoutBlocking)
{
    TZrParProcReportingWorkTask task;
    EXPECT_EQ(task.GetTaskRunCommand(), TZrParProcTask::None); // nothing there: returns at once

    // The buffer holds a Stop command, a junk line, a None command and an unfinished "comm". Junk
    // is skipped, and a command of 0 gives None. The partial text is kept until its line is
    // completed at 140.
    SendToWorker("command 1\njunk\ncommand 0\ncomm");
    task.SetFlags(static_cast<TZrParProcTask::TTaskRunCommand>(7));
    EXPECT_EQ(task.GetTaskRunCommand(), 7); // a command set by the host comes first
    EXPECT_EQ(task.GetTaskRunCommand(), TZrParProcTask::Stop);
    EXPECT_EQ(task.GetTaskRunCommand(), TZrParProcTask::None);
    SendToWorker("and 1\n"); // the rest of a line split across reads
    EXPECT_EQ(task.GetTaskRunCommand(), TZrParProcTask::Stop);
    EXPECT_EQ(task.GetTaskRunCommand(), TZrParProcTask::None);
}

TEST_F(ReportingWorkTaskTest, WithoutAWorkingChannelItBehavesAsThePlainWorkTask)
{
    // In each case, unset, non-numeric, a descriptor that is not open, or a regular file, the task
    // must report no channel. Reports then do nothing, and commands are None. The file staying
    // empty shows nothing was written to it.
    const std::string file = Home() + "/not-a-socket";
    ZrWriteFile(file, "");
    const int fileFd = open(file.c_str(), O_WRONLY);
    ASSERT_GE(fileFd, 0);
    struct Case {
        const char* what;
        std::string value;
    };
    for (const Case& c : {Case{"unset", ""}, Case{"not a number", "3x"}, Case{"closed descriptor", "999"},
                          Case{"a regular file", std::to_string(fileFd)}}) {
        if (c.value.empty())
            unsetenv(ZrTaskChannelFdEnv);
        else
            setenv(ZrTaskChannelFdEnv, c.value.c_str(), 1);
        TZrParProcReportingWorkTask task;
        EXPECT_FALSE(task.HasChannel()) << c.what;
        task.ReportProgressMessage("x");
        task.ReportState(TZrParProcTask::Failed);
        EXPECT_EQ(task.GetTaskRunCommand(), TZrParProcTask::None) << c.what;
    }
    close(fileFd);
    EXPECT_EQ(ZrReadFile(file), "");

    // The client goes away: reports are dropped, without SIGPIPE.
    setenv(ZrTaskChannelFdEnv, std::to_string(fds_[1]).c_str(), 1);
    TZrParProcReportingWorkTask task;
    close(fds_[0]);
    fds_[0] = -1;
    task.ReportLogMessage("nobody listens");
    task.ReportLogMessage("still nobody");
    EXPECT_FALSE(task.HasChannel());
    EXPECT_EQ(task.GetTaskRunCommand(), TZrParProcTask::None);
}

TEST_F(ReportingWorkTaskTest, TheIdComesFromTheEnvironmentWhenItHoldsOne)
{
    // The task's parameters are saved with ID 31. The copy at 189 reads the saved file 0x1F.xml,
    // whose name is 31 in hex.
    var_a_legacy::var_a<TZrParProcSimpleTask*> record = TZrParProcSimpleTask::VCreate();
    record->SetID(31);
    record->SetName("task", "-");
    ASSERT_TRUE(record->SaveParamToFile(ZrGetTasksParamsPath()));
    // A file whose name holds no ID.
    const std::string absolute = Home() + "/task.xml";
    ZrWriteFile(absolute, ZrReadFile(TasksDirOnDisk() + "/0x1F.xml"));

    struct Case {
        const char* env; // nullptr: unset
        std::string reference;
        unsigned int id;
    };
    // A variable that parses as an unsigned 32-bit value wins, even over the file name, so
    // 4294967295 is used. 4294967296 overflows and -1 is rejected, so both fall back to the 31 in
    // the name. With no variable and no ID in the name, the ID is 0.
    for (const Case& c : {Case{nullptr, "0x1F", 31}, Case{"31", absolute, 31}, Case{"4294967295", "0x1F", 4294967295u},
                          Case{"4294967296", "0x1F", 31}, Case{"-1", "0x1F", 31}, Case{nullptr, absolute, 0}}) {
        if (c.env)
            setenv(ZrTaskIdEnv, c.env, 1);
        else
            unsetenv(ZrTaskIdEnv);
        TZrParProcReportingWorkTask task;
        task.Init(c.reference);
        EXPECT_EQ(task.GetID(), c.id) << (c.env ? c.env : "unset") << " " << c.reference;
        EXPECT_EQ(task.GetName(), "task");
    }
}

} // namespace
