// The client's probe of its own directories and the waits between its tries
// (SelfProbe.h).
#include "SelfProbe.h"

#include <gmock/gmock.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>

using ::testing::HasSubstr;
using namespace std::chrono_literals;

namespace {

class SelfProbeTest : public ::testing::Test {
protected:
    // Each test probes inside a fresh mkdtemp directory, which TearDown removes.
    void SetUp() override
    {
        char dir[] = "/tmp/zr-self-probe-XXXXXX";
        ASSERT_NE(mkdtemp(dir), nullptr);
        dir_ = dir;
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }

    std::string dir_;
};

TEST_F(SelfProbeTest, NamesTheFirstDirectoryThatCannotBeWrittenWithTheSystemsReason)
{
    // A plain file gives a path that exists but is not a directory.
    const std::string file = dir_ + "/plain-file";
    std::ofstream(file) << "x";
    // The failure names only the first directory that cannot be written, followed by the system's
    // error text. The second entry is never reached when the first fails, and an empty list
    // passes.
    const struct {
        std::vector<std::string> dirs;
        std::string failure; // empty: passes
    } cases[] = {
        {{dir_, dir_ + "/"}, ""},
        {{dir_, dir_ + "/missing/"}, "cannot write into " + dir_ + "/missing/: No such file or directory"},
        {{file, dir_ + "/missing"}, "cannot write into " + file + ": Not a directory"},
        {{}, ""},
    };
    for (const auto& c : cases) {
        // An empty string from ZrProbeDirectories means every directory passed.
        EXPECT_EQ(ZrProbeDirectories(c.dirs), c.failure);
        // The probe leaves nothing behind, passed or not.
        EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir_), {}), 1) << "only the plain file";
    }
}

TEST(ProbeBackoffTest, DoublesFromOneSecondUpToFiveMinutesAndStartsAgainAfterAReset)
{
    TZrProbeBackoff backoff;
    // The wait doubles from 1 s up to 256 s. The next doubling, 512 s, is capped at 300 s, and the
    // wait stays at 300 s after that.
    const std::chrono::milliseconds expected[] = {1s, 2s, 4s, 8s, 16s, 32s, 64s, 128s, 256s, 300s, 300s};
    for (const auto wait : expected)
        EXPECT_EQ(backoff.Next(), wait);
    // Reset returns the sequence to its first wait of 1 s.
    backoff.Reset();
    EXPECT_EQ(backoff.Next(), 1s);
}

} // namespace
