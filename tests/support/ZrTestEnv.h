// Test helpers shared by every test program.
#pragma once

#include <ZrConfig.h>
#include <ZrLog.h>

#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <string>
#include <vector>

// A fresh, empty ZR_HOME for one test, removed afterwards. Resource texts
// come from the build tree, and questions are answered "no" unless a test
// installs its own answer.
class ZrTempHomeTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    const std::string& Home() const { return home_; }

private:
    std::string home_;
    std::string old_home_;
    bool had_home_ = false;
};

// A fresh ZR_HOME, and the suite configuration pointed at the test's own
// object (not loaded) for the test's time.
class ZrOwnConfigTest : public ZrTempHomeTest {
protected:
    void SetUp() override;
    void TearDown() override;

    // The tasks directory as the system names it.
    std::string TasksDirOnDisk() const { return Home() + "/data/ParProcTasks"; }

    TZrConfigData config_;

private:
    TZrConfigData* previousConfig_ = nullptr;
};

// Collects every log record written while it lives.
class ZrLogCapture {
public:
    ZrLogCapture();
    ~ZrLogCapture();
    std::vector<TZrLogRecord> Records() const;
    std::size_t Count() const;
    // True when some record's text contains `needle`.
    bool Contains(const std::string& needle) const;
    void Clear();

private:
    mutable std::mutex mutex_;
    std::vector<TZrLogRecord> records_;
    TZrLogSink previous_;
};

// Sets (or, with nullptr, unsets) an environment variable for its lifetime.
class TZrScopedEnv {
public:
    TZrScopedEnv(const char* name, const char* value);
    ~TZrScopedEnv();
    TZrScopedEnv(const TZrScopedEnv&) = delete;
    TZrScopedEnv& operator=(const TZrScopedEnv&) = delete;

private:
    std::string name_;
    bool had_ = false;
    std::string old_;
};

// Writes `bytes` to `path`, replacing it; fails the test on error.
void ZrWriteFile(const std::string& path, const std::string& bytes);
// The whole file; fails the test when it cannot be read.
std::string ZrReadFile(const std::string& path);
// Unix mode bits (0777) of `path`, -1 when it does not exist.
int ZrFileMode(const std::string& path);
// The inode number of `path` itself (not of a link's target), 0 when absent:
// tells a file replaced by rename from one written in place or left alone.
unsigned long long ZrFileInode(const std::string& path);
// A new empty directory under the system's temporary directory.
std::string ZrMakeTempDir();

// Gives `path` (not a link's target) to the user nobody; false when that is
// not possible (not root).
bool ZrGiveToNobody(const std::string& path);

// Ends the test program with SIGALRM when the scope outlives `seconds`: for
// steps that would hang on a fault.
class ZrAlarm {
public:
    explicit ZrAlarm(unsigned seconds);
    ~ZrAlarm();
    ZrAlarm(const ZrAlarm&) = delete;
    ZrAlarm& operator=(const ZrAlarm&) = delete;
};
