// Every kept fuzz input, through the check its fuzz target runs: the seeds
// (tests/data/fuzz/<target>/) and every input that ever failed
// (tests/data/fuzz-crashes/<target>/).
#include "checks/ZrFuzzChecks.h"

#include "ZrTestEnv.h"

#include <QCoreApplication>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

std::vector<fs::path> FilesIn(const fs::path& dir)
{
    std::vector<fs::path> files;
    if (fs::is_directory(dir))
        for (const fs::directory_entry& entry : fs::directory_iterator(dir))
            if (entry.is_regular_file() && entry.path().filename() != ".gitkeep")
                files.push_back(entry.path());
    std::sort(files.begin(), files.end());
    return files;
}

class FuzzReplayTest : public ZrTempHomeTest, public ::testing::WithParamInterface<TZrFuzzTarget> {
protected:
    void SetUp() override
    {
        ZrTempHomeTest::SetUp();
        app_ = std::make_unique<QCoreApplication>(argc_, argv_);
    }
    void TearDown() override
    {
        app_.reset();
        ZrTempHomeTest::TearDown();
    }

    // Runs every file of `dir` through the target's check; the number run.
    std::size_t Replay(const fs::path& dir)
    {
        const std::vector<fs::path> files = FilesIn(dir);
        for (const fs::path& file : files) {
            // A crash ends the program before any assertion could name the
            // input; this line does.
            std::fprintf(stderr, "replaying %s\n", file.c_str());
            EXPECT_EQ(GetParam().check(ZrReadFile(file.string())), "") << file;
        }
        return files.size();
    }

private:
    int argc_ = 1;
    char program_[32] = "fuzz_replay_test";
    char* argv_[2] = {program_, nullptr};
    std::unique_ptr<QCoreApplication> app_;
};

TEST_P(FuzzReplayTest, KeptInputsPassTheCheck)
{
    const std::string target = GetParam().name;
    EXPECT_GT(Replay(fs::path(ZR_TEST_DATA_DIR) / "fuzz" / target), 0u) << "no seed inputs for " << target;
    Replay(fs::path(ZR_TEST_DATA_DIR) / "fuzz-crashes" / target);
}

// A named function: a lambda's parameter would shadow the one of the
// function that the macro wraps around it.
std::string TargetName(const ::testing::TestParamInfo<TZrFuzzTarget>& target)
{
    return target.param.name;
}

INSTANTIATE_TEST_SUITE_P(Targets, FuzzReplayTest, ::testing::ValuesIn(ZrFuzzTargets()), TargetName);

} // namespace
