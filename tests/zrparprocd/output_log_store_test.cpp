// The bound on the tasks' output logs (OutputLogStore.h), in a directory of
// the test's own: what counts as a log, which go first, and that running
// tasks' logs and other files stay.
#include "OutputLogStore.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <string>
#include <sys/stat.h>

namespace {

namespace fs = std::filesystem;

class OutputLogStoreTest : public testing::Test {
protected:
    void SetUp() override
    {
        char dir[] = "/tmp/zr-output-logs-XXXXXX";
        ASSERT_NE(mkdtemp(dir), nullptr);
        dir_ = std::string(dir) + "/";
    }
    void TearDown() override { fs::remove_all(dir_); }

    // A file of `size` bytes last changed `age` seconds before a fixed time.
    void Make(const std::string& name, std::size_t size, int age)
    {
        std::ofstream(dir_ + name, std::ios::binary) << std::string(size, 'o');
        const timespec times[2] = {{1700000000 - age, 0}, {1700000000 - age, 0}};
        ASSERT_EQ(utimensat(AT_FDCWD, (dir_ + name).c_str(), times, 0), 0);
    }
    bool Exists(const std::string& name) const { return fs::exists(fs::symlink_status(dir_ + name)); }

    std::string dir_;
};

} // namespace

TEST(OutputLogStore, OnlyTheNamesItGivesAreTaken)
{
    const struct {
        const char* name;
        unsigned id;
    } cases[] = {
        {"0x1F.log", 31},       {"0xFFFFFFFF.log", 4294967295u},
        {"0x1f.log", 0},        {"0x01F.log", 0},
        {"0x.log", 0},          {"0x1F.log.1", 0},
        {"0x1F.txt", 0},        {"zrparprocd.log", 0},
        {"0x123456789.log", 0}, {"0x1G.log", 0},
        {"1F.log", 0},          {"0x1F", 0},
    };
    for (const auto& c : cases)
        EXPECT_EQ(TZrOutputLogStore::IdOfName(c.name), c.id) << c.name;
}

TEST_F(OutputLogStoreTest, TheOldestEndedGoFirstUntilTheTotalFits)
{
    Make("0x1.log", 300, 40);
    Make("0x2.log", 300, 30);
    Make("0x3.log", 300, 20);
    Make("0x4.log", 300, 50); // oldest, but its task runs
    Make("notes.txt", 5000, 60);
    fs::create_symlink(dir_ + "notes.txt", dir_ + "0x5.log");

    TZrOutputLogStore store(dir_, 700);
    store.Scan();
    EXPECT_EQ(store.Count(), 4u) << "other files and links are not logs";
    EXPECT_EQ(store.Total(), 1200u);
    EXPECT_EQ(store.Bound({4}), 2u);
    EXPECT_EQ(store.Total(), 600u);
    EXPECT_FALSE(Exists("0x1.log"));
    EXPECT_FALSE(Exists("0x2.log"));
    EXPECT_TRUE(Exists("0x3.log"));
    EXPECT_TRUE(Exists("0x4.log")) << "a running task's log stays";
    EXPECT_TRUE(Exists("notes.txt"));
    EXPECT_TRUE(Exists("0x5.log"));
    EXPECT_EQ(store.Bound({}), 0u) << "within the bound nothing goes";
}

TEST_F(OutputLogStoreTest, AnEndedLogCountsAtItsSizeAndGoneTasksLogsAreRemoved)
{
    Make("0x7.log", 100, 10);
    Make("0x8.log", 100, 5);
    TZrOutputLogStore store(dir_, 1000);
    store.Scan();
    // The run of 0x7 wrote its log again, and a new one ended.
    Make("0x7.log", 900, 0);
    Make("0x9.log", 50, 0);
    store.Ended(7);
    store.Ended(9);
    EXPECT_EQ(store.Total(), 1050u);
    EXPECT_EQ(store.Ids({8}), (std::vector<unsigned>{7, 9}));
    EXPECT_EQ(store.Bound({}), 1u);
    EXPECT_FALSE(Exists("0x8.log")) << "the oldest";
    EXPECT_EQ(store.Remove({9, 12}), 2u) << "one already gone counts as removed";
    EXPECT_FALSE(Exists("0x9.log"));
    EXPECT_EQ(store.Total(), 900u);
}
