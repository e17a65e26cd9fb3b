// Writes that fail part way, and writers killed part way, for the three files
// the library replaces: a task's parameter file, the x-ini configuration file
// and the password file. Afterwards each file is the complete old or the
// complete new content, and the caller has seen the failure it is promised.
// The failures are forced by means that bind root too: a file size limit,
// a regular file where a directory must be, a directory where the file is.
#include <ZrParProcConfigData.h>
#include <ZrParProcTask.h>

#include <ZrConfig.h>
#include <ZrXIniTree.h>

#include "ZrTestEnv.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <functional>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

namespace {

// How a write ended, as its caller saw it.
enum TOutcome : int {
    kWritten = 0,
    kRefused = 1,      // the failure the writer's contract names
    kWrongFailure = 2, // any other way of failing
};

// Large enough that the stream has to hand bytes to the system before
// Close(), so that failures hit the middle of a write as well as its end.
constexpr std::size_t kLargeText = 100000;

TOutcome SaveTaskFile(int version)
{
    const std::string dir = ZrConfigRoot() + "tasks/";
    try {
        const auto task = TZrParProcSimpleTask::VCreate();
        task->SetID(0x1F);
        task->SetName(version ? "new task" : "old task", "-");
        TZrXIniTree params;
        params.AddString(params.AddSection(nullptr, "input"), "payload",
                         std::string(version ? kLargeText : 100, version ? 'n' : 'o'));
        task->SetParams(&params);
        return task->SaveParamToFile(dir) ? kWritten : kRefused;
    } catch (const std::runtime_error&) {
        return kRefused; // the stream's exception: the file could not be created
    } catch (...) {
        return kWrongFailure;
    }
}

// The x-ini file is large; the password file that SaveE writes after it stays
// smaller, so that a size limit the x-ini file fits under never stops it.
TOutcome SaveConfiguration(int version)
{
    TZrParProcConfigData config;
    config.server_bind = std::string(version ? kLargeText : 100, version ? 'n' : 'o');
    config.db_password = version ? "new password" : "old password";
    try {
        config.SaveE();
        return kWritten;
    } catch (const std::runtime_error&) {
        return kRefused;
    } catch (...) {
        return kWrongFailure;
    }
}

TOutcome WritePassword(int version)
{
    ZrLogCapture log;
    const TZrParProcConfigData config;
    config.WritePwd(version ? std::string(kLargeText, 'n') : "old password");
    if (log.Count() == 0)
        return kWritten;
    return log.Count() == 1 && log.Records().front().text == "Failed to write password" ? kRefused : kWrongFailure;
}

std::string TaskFilePath()
{
    return ZrConfigRoot() + "tasks/0x1F.xml";
}

std::string ConfigFilePath()
{
    return ZrConfigRoot() + "config/" + TZrParProcConfigData::ConfigFile;
}

std::string PasswordFilePath()
{
    return ZrConfigRoot() + "private/.pppwd";
}

struct TWriter {
    const char* name;
    TOutcome (*write)(int version);         // version 0 is the old content, 1 the new
    std::string (*target)();                // the file replaced
    std::vector<std::string (*)()> written; // every file the write replaces, target first
    bool removesLeftovers;                  // the next write removes the temporary files of killed writers
};

const TWriter kWriters[] = {
    {"task file", SaveTaskFile, TaskFilePath, {TaskFilePath}, false},
    {"x-ini file", SaveConfiguration, ConfigFilePath, {ConfigFilePath, PasswordFilePath}, true},
    {"password file", WritePassword, PasswordFilePath, {PasswordFilePath}, true},
};

// Runs `body` in a child process and gives its exit code, -signal when a
// signal ended it.
int RunInChild(const std::function<int()>& body)
{
    const pid_t pid = fork();
    if (pid == 0)
        _exit(body());
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid)
        return -1000;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
}

// Hidden temporary files (".<name>.<pid>.<hex>.tmp") in the directory of
// `file`.
std::size_t TemporaryFilesBeside(const std::string& file)
{
    std::size_t count = 0;
    for (const fs::directory_entry& entry : fs::directory_iterator(fs::path(file).parent_path())) {
        const std::string name = entry.path().filename().string();
        count += name.size() > 4 && name[0] == '.' && name.compare(name.size() - 4, 4, ".tmp") == 0 ? 1 : 0;
    }
    return count;
}

class FailureInjectionTest : public ZrTempHomeTest, public ::testing::WithParamInterface<TWriter> {
protected:
    void SetUp() override
    {
        ZrTempHomeTest::SetUp();
        fs::create_directories(Home() + "/tasks");
    }

    // The bytes of every file the writer replaces, after a write of `version`.
    std::vector<std::string> Contents(int version)
    {
        EXPECT_EQ(GetParam().write(version), kWritten) << "version " << version;
        return Current();
    }

    std::vector<std::string> Current() const
    {
        std::vector<std::string> contents;
        for (const auto& path : GetParam().written)
            contents.push_back(fs::exists(path()) ? ZrReadFile(path()) : std::string("<missing>"));
        return contents;
    }
};

TEST_P(FailureInjectionTest, WriteCutOffAtAnySizeLeavesTheOldFileAndReportsTheFailure)
{
    const TWriter& writer = GetParam();
    const std::vector<std::string> newer = Contents(1);
    const std::vector<std::string> older = Contents(0);
    ASSERT_NE(newer.front(), older.front());
    const std::size_t size = newer.front().size();
    ASSERT_GT(size, 65536u) << "the new content must pass the stream's buffer";

    // Every limit up to a few hundred bytes, then steps across the whole file,
    // and the bytes around the buffer's size and the file's end.
    std::set<std::size_t> limits;
    for (std::size_t limit = 0; limit <= 300; ++limit)
        limits.insert(limit);
    for (std::size_t limit = 0; limit <= size + 10; limit += size / 97)
        limits.insert(limit);
    for (std::size_t around : {std::size_t{65536}, size})
        for (std::size_t limit = around - 3; limit <= around + 3; ++limit)
            limits.insert(limit);

    for (std::size_t limit : limits) {
        const int outcome = RunInChild([&] {
            std::signal(SIGXFSZ, SIG_IGN);
            const rlimit cap = {limit, limit};
            if (setrlimit(RLIMIT_FSIZE, &cap) != 0)
                return 100;
            return static_cast<int>(writer.write(1));
        });
        if (limit < size) {
            ASSERT_EQ(outcome, kRefused) << writer.name << ", limit " << limit;
            ASSERT_EQ(Current(), older) << writer.name << ", limit " << limit;
        } else {
            ASSERT_EQ(outcome, kWritten) << writer.name << ", limit " << limit;
            ASSERT_EQ(Current(), newer) << writer.name << ", limit " << limit;
            ASSERT_EQ(writer.write(0), kWritten);
        }
        ASSERT_EQ(TemporaryFilesBeside(writer.target()), 0u) << writer.name << ", limit " << limit;
    }
}

TEST_P(FailureInjectionTest, NoFileWhereTheSystemCannotPutOneAndNothingElseChanges)
{
    const TWriter& writer = GetParam();
    const std::vector<std::string> older = Contents(0);

    // A directory where the file is: it stays, with what it holds.
    const std::string target = writer.target();
    fs::remove(target);
    fs::create_directory(target);
    ZrWriteFile(target + "/inside", "kept");
    EXPECT_EQ(writer.write(1), kRefused) << writer.name;
    EXPECT_EQ(ZrReadFile(target + "/inside"), "kept") << writer.name;
    for (std::size_t i = 1; i < writer.written.size(); ++i)
        EXPECT_EQ(ZrReadFile(writer.written[i]()), older[i]) << writer.name << ": a file written after it";
    EXPECT_EQ(TemporaryFilesBeside(target), 0u) << writer.name;

    // Everything below a regular file: no directory can be made there.
    ZrWriteFile(Home() + "/plain-file", "x");
    setenv("ZR_HOME", (Home() + "/plain-file/home").c_str(), 1);
    EXPECT_EQ(writer.write(1), kRefused) << writer.name;
    EXPECT_EQ(ZrReadFile(Home() + "/plain-file"), "x") << writer.name;
}

// A child process writes the old and the new content in turn until it is
// killed at a random moment; every file is then the one or the other,
// complete. A killed writer may leave its temporary file behind, and the
// next write goes on regardless; the settings writers remove such leftovers.
TEST_P(FailureInjectionTest, WriterKilledAtRandomMomentsLeavesOldOrNewContent)
{
    const TWriter& writer = GetParam();
    const std::vector<std::string> newer = Contents(1);
    const std::vector<std::string> older = Contents(0);

    // The kills spread over about three writes, however fast this machine is.
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < 3; ++i)
        ASSERT_EQ(writer.write(i % 2), kWritten);
    const auto span = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start);

    std::mt19937 random(9);
    std::uniform_int_distribution<long> delay(0, std::min<long>(span.count() + 2000, 100000));
    constexpr int kKills = 100;
    int sawNew = 0;
    for (int kill = 0; kill < kKills; ++kill) {
        const pid_t pid = fork();
        if (pid == 0) {
            for (int version = 1;; version ^= 1)
                writer.write(version);
        }
        ASSERT_GT(pid, 0);
        std::this_thread::sleep_for(std::chrono::microseconds(delay(random)));
        ::kill(pid, SIGKILL);
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);

        const std::vector<std::string> now = Current();
        for (std::size_t i = 0; i < now.size(); ++i) {
            ASSERT_TRUE(now[i] == older[i] || now[i] == newer[i])
                << writer.name << ", kill " << kill << ": file " << i << " holds " << now[i].size() << " bytes";
        }
        sawNew += now.front() == newer.front() ? 1 : 0;
    }
    RecordProperty("kills_that_left_the_new_content", sawNew);
    RecordProperty("temporary_files_left", static_cast<int>(TemporaryFilesBeside(writer.target())));
    EXPECT_GT(sawNew, 0) << writer.name << ": no child ever finished a write before it was killed";

    ASSERT_EQ(writer.write(1), kWritten) << writer.name << ": a write after the kills";
    EXPECT_EQ(Current(), newer) << writer.name;
    if (writer.removesLeftovers) {
        for (const auto& path : writer.written)
            EXPECT_EQ(TemporaryFilesBeside(path()), 0u) << writer.name << ": left beside " << path();
    }
}

INSTANTIATE_TEST_SUITE_P(Writers, FailureInjectionTest, ::testing::ValuesIn(kWriters),
                         [](const ::testing::TestParamInfo<TWriter>& writer) {
                             std::string name = writer.param.name;
                             for (char& c : name)
                                 c = std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
                             return name;
                         });

} // namespace
