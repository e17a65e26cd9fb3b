/*
 * Provides helpers shared by the gtest programs: a temporary ZR_HOME per test, and a fixture that
 * also points the global configuration at the test's own object. It also provides a log sink that
 * records, scoped environment variables, file helpers and an alarm guard. Each fixture or guard
 * saves the previous value when it begins and restores it when it ends. Tear-down runs in the
 * reverse order of set-up, so the saved values come back in the right order.
 */
#include "ZrTestEnv.h"

#include <ZrResources.h>
#include <ZrYesOrNo.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <pwd.h>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

std::string ZrMakeTempDir()
{
    // mkdtemp replaces the trailing XXXXXX in place, so on success templ holds the created path.
    // On failure the test is marked failed, but the unchanged template is still returned.
    std::string templ = (fs::temp_directory_path() / "zrtest-XXXXXX").string();
    if (!mkdtemp(templ.data()))
        ADD_FAILURE() << "mkdtemp failed";
    return templ;
}

TZrScopedEnv::TZrScopedEnv(const char* name, const char* value) : name_(name)
{
    // Saving the old value before it is overwritten lets the destructor tell an unset variable
    // from one that was set, even to an empty string.
    if (const char* old = std::getenv(name)) {
        had_ = true;
        old_ = old;
    }
    if (value)
        setenv(name, value, 1);
    else
        unsetenv(name);
}

TZrScopedEnv::~TZrScopedEnv()
{
    if (had_)
        setenv(name_.c_str(), old_.c_str(), 1);
    else
        unsetenv(name_.c_str());
}

void ZrTempHomeTest::SetUp()
{
    if (const char* old = std::getenv("ZR_HOME")) {
        had_home_ = true;
        old_home_ = old;
    }
    home_ = ZrMakeTempDir();
    // Set before ZR_RESOURCE_PATH and the yes-or-no handler, so every later step of the test sees
    // the fresh home.
    setenv("ZR_HOME", home_.c_str(), 1);
    setenv("ZR_RESOURCE_PATH", ZR_TEST_RESOURCE_DIR, 1);
    // Every question is answered "no" unless the test installs its own handler.
    ZrSetYesOrNoHandler([](const std::string&, bool) { return false; });
}

void ZrTempHomeTest::TearDown()
{
    // The handler is cleared before the home is removed, so nothing left from the test answers
    // questions afterwards.
    ZrSetYesOrNoHandler(nullptr);
    std::error_code ec;
    // The error_code form keeps a failed removal from throwing out of TearDown.
    fs::remove_all(home_, ec);
    if (had_home_)
        setenv("ZR_HOME", old_home_.c_str(), 1);
    else
        unsetenv("ZR_HOME");
}

void ZrOwnConfigTest::SetUp()
{
    // The base runs first, so ZR_HOME is in place before the configuration pointer is swapped;
    // TearDown undoes the two steps in reverse.
    ZrTempHomeTest::SetUp();
    previousConfig_ = pZrConfigData;
    pZrConfigData = &config_;
}

void ZrOwnConfigTest::TearDown()
{
    pZrConfigData = previousConfig_;
    ZrTempHomeTest::TearDown();
}

ZrLogCapture::ZrLogCapture()
{
    // The previous sink is returned here and put back by the destructor. Records are appended
    // under mutex_, the same lock that every reader takes.
    previous_ = ZrLogSetSink([this](const TZrLogRecord& record) {
        std::lock_guard<std::mutex> lock(mutex_);
        records_.push_back(record);
    });
}

ZrLogCapture::~ZrLogCapture()
{
    ZrLogSetSink(previous_);
}

// Returns a copy, so the caller can go through it without holding the lock.
std::vector<TZrLogRecord> ZrLogCapture::Records() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return records_;
}

std::size_t ZrLogCapture::Count() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return records_.size();
}

bool ZrLogCapture::Contains(const std::string& needle) const
{
    std::lock_guard<std::mutex> lock(mutex_);
    for (const TZrLogRecord& r : records_)
        if (r.text.find(needle) != std::string::npos)
            return true;
    return false;
}

void ZrLogCapture::Clear()
{
    std::lock_guard<std::mutex> lock(mutex_);
    records_.clear();
}

void ZrWriteFile(const std::string& path, const std::string& bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // The stream state is checked after the write, so a file that failed to open is reported as
    // well.
    if (!out)
        ADD_FAILURE() << "cannot write " << path;
}

std::string ZrReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        ADD_FAILURE() << "cannot read " << path;
        return {};
    }
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

int ZrFileMode(const std::string& path)
{
    struct stat st {};
    if (stat(path.c_str(), &st) != 0)
        return -1;
    // The 0777 mask keeps only the permission bits and drops the file type and the setuid, setgid
    // and sticky bits. An st_mode of 0100644 gives 0644.
    return static_cast<int>(st.st_mode & 0777);
}

unsigned long long ZrFileInode(const std::string& path)
{
    struct stat st {};
    // lstat reports a symbolic link's own inode rather than its target's.
    if (lstat(path.c_str(), &st) != 0)
        return 0;
    return static_cast<unsigned long long>(st.st_ino);
}

bool ZrGiveToNobody(const std::string& path)
{
    const passwd* nobody = getpwnam("nobody");
    // lchown changes the link itself; false when there is no "nobody" entry or the change is
    // refused.
    return nobody && lchown(path.c_str(), nobody->pw_uid, nobody->pw_gid) == 0;
}

ZrAlarm::ZrAlarm(unsigned seconds)
{
    // A new alarm replaces any alarm still pending, and alarm(0) in the destructor cancels it.
    alarm(seconds);
}

ZrAlarm::~ZrAlarm()
{
    alarm(0);
}
