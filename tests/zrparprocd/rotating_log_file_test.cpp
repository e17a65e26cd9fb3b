// The daemon's log file rotated by size (RotatingLogFile.h), in a directory
// of the test's own.
#include "RotatingLogFile.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

// Reads the whole file in binary mode, so line feeds and byte counts compare exactly against the
// expected text.
std::string Read(const fs::path& file)
{
    std::ifstream in(file, std::ios::binary);
    std::stringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

// Each test gets a fresh directory from mkdtemp, and TearDown removes it with everything inside.
class RotatingLogFileTest : public testing::Test {
protected:
    void SetUp() override
    {
        // mkdtemp needs a writable array whose name ends in XXXXXX, and it replaces those
        // characters in place.
        char dir[] = "/tmp/zr-rotating-log-XXXXXX";
        ASSERT_NE(mkdtemp(dir), nullptr);
        dir_ = dir;
    }
    void TearDown() override { fs::remove_all(dir_); }

    fs::path dir_;
};

// A line of `size` bytes that names itself: "<n>" then dots, then a line feed.
std::string Line(int n, std::size_t size)
{
    // For example, Line(12, 60) gives "12", then 57 dots, then "\n", 60 bytes in all. The size
    // must be larger than the number's digit count, or resize cuts the number.
    std::string line = std::to_string(n);
    line.resize(size - 1, '.');
    return line + "\n";
}

} // namespace

TEST_F(RotatingLogFileTest, AFullFileMovesUpAndTheOldestGoes)
{
    const struct {
        const char* what;
        unsigned files;
        std::size_t existing;                   // bytes in the file before it is opened
        int lines;                              // of 60 bytes each, the size 100
        std::vector<std::vector<int>> expected; // lines in the file, .1, .2, ...
    } cases[] = {
        {"two files", 2, 0, 3, {{3}, {2}}},
        {"three files", 3, 0, 4, {{4}, {3}, {2}}},
        {"one file starts again", 1, 0, 2, {{2}}},
        {"what the file held counts", 2, 80, 1, {{1}, {0}}},
        {"lines that fit stay together", 2, 0, 1, {{1}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case works in its own subdirectory named after it, so files left by one case cannot
        // satisfy another.
        const fs::path dir = dir_ / c.what;
        fs::create_directory(dir);
        const fs::path path = dir / "zrparprocd.log";
        if (c.existing > 0)
            std::ofstream(path, std::ios::binary) << Line(0, c.existing);
        std::string reason;
        {
            // The log object lives only in this block, so it is destroyed before any file is read
            // back.
            TZrRotatingLogFile log;
            ASSERT_TRUE(log.Open(path.string(), 100, c.files, reason)) << reason;
            for (int n = 1; n <= c.lines; ++n)
                log.Write(Line(n, 60));
            // An empty Trouble() means no write or rotation error was recorded during the case.
            EXPECT_EQ(log.Trouble(), "");
        }
        for (std::size_t k = 0; k < c.expected.size(); ++k) {
            // Index 0 is the live file, and index k is the path with ".k" appended.
            const fs::path file = k == 0 ? path : fs::path(path.string() + "." + std::to_string(k));
            std::string want;
            for (const int n : c.expected[k])
                want += Line(n, n == 0 ? c.existing : 60);
            EXPECT_EQ(Read(file), want) << file;
        }
        // The first suffix past the expected list must not exist. For example, a limit of 2 files
        // means only the path and path.1.
        EXPECT_FALSE(fs::exists(path.string() + "." + std::to_string(c.expected.size())))
            << "more files than asked for";
    }
}

TEST_F(RotatingLogFileTest, ALineLongerThanTheSizeIsWrittenWholeIntoAFileOfItsOwn)
{
    const fs::path path = dir_ / "zrparprocd.log";
    std::string reason;
    TZrRotatingLogFile log;
    ASSERT_TRUE(log.Open(path.string(), 100, 2, reason)) << reason;
    log.Write(Line(1, 30));
    log.Write(Line(2, 500));
    log.Write(Line(3, 30));
    EXPECT_EQ(Read(path), Line(3, 30));
    EXPECT_EQ(Read(path.string() + ".1"), Line(2, 500));
}

TEST_F(RotatingLogFileTest, ALinkPlantedWhereTheLogGoesIsNotFollowed)
{
    const fs::path target = dir_ / "elsewhere";
    std::ofstream(target) << "kept\n";
    const fs::path path = dir_ / "zrparprocd.log";
    fs::create_symlink(target, path);
    std::string reason;
    TZrRotatingLogFile log;
    // Open must refuse a symbolic link at the log path, name that path in its reason, and leave
    // the link's target unchanged.
    EXPECT_FALSE(log.Open(path.string(), 100, 2, reason));
    EXPECT_NE(reason.find(path.string()), std::string::npos) << reason;
    EXPECT_EQ(Read(target), "kept\n");
}
