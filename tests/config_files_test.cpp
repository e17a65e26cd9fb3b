// The configuration files: the connection settings file beside the
// application, the x-ini file, and how Load and SaveE use them.
#include <ZrParProcConfigData.h>

#include "ZrTestEnv.h"

#include <ZrConfig.h>
#include <ZrFileLock.h>
#include <ZrXIniFile.h>

#include <QCoreApplication>
#include <QDir>

#include <gmock/gmock.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

namespace {

// The largest 64-bit unsigned value. The "negative port" row expects kAllOnes - 1, which is -2
// wrapped to 2^64-2.
constexpr std::uint64_t kAllOnes = std::numeric_limits<std::uint64_t>::max();

// Every field but the parser.
void ExpectSameFields(const TZrParProcConfigData& a, const TZrParProcConfigData& b, const std::string& what)
{
    // The parser is not compared; only the settings values are.
    EXPECT_EQ(a.server_autostart, b.server_autostart) << what;
    EXPECT_EQ(a.server_write_log, b.server_write_log) << what;
    EXPECT_EQ(a.task_interval, b.task_interval) << what;
    EXPECT_EQ(a.task_auto_count, b.task_auto_count) << what;
    EXPECT_EQ(a.task_start_wait_timeout, b.task_start_wait_timeout) << what;
    EXPECT_EQ(a.task_min_start_count, b.task_min_start_count) << what;
    EXPECT_EQ(a.task_max_start_count, b.task_max_start_count) << what;
    EXPECT_EQ(a.server_port, b.server_port) << what;
    EXPECT_EQ(a.server_bind, b.server_bind) << what;
    EXPECT_EQ(a.db_name, b.db_name) << what;
    EXPECT_EQ(a.db_username, b.db_username) << what;
    EXPECT_EQ(a.db_password, b.db_password) << what;
    EXPECT_EQ(a.db_flag, b.db_flag) << what;
    EXPECT_EQ(a.client_autostart, b.client_autostart) << what;
    EXPECT_EQ(a.client_write_log, b.client_write_log) << what;
    EXPECT_EQ(a.client_server_name, b.client_server_name) << what;
    EXPECT_EQ(a.client_port, b.client_port) << what;
    EXPECT_EQ(a.max_tasks, b.max_tasks) << what;
    EXPECT_EQ(a.leave_task_files, b.leave_task_files) << what;
    EXPECT_EQ(a.client_flag, b.client_flag) << what;
    EXPECT_EQ(a.monitor_server_name, b.monitor_server_name) << what;
    EXPECT_EQ(a.monitor_port, b.monitor_port) << what;
    EXPECT_EQ(a.monitor_flag, b.monitor_flag) << what;
}

void ExpectDefaults(const TZrParProcConfigData& config, const std::string& what)
{
    // A new object is the reference, so the defaults are stated once, by the class itself.
    ExpectSameFields(config, TZrParProcConfigData(), what);
}

// Every field that the x-ini file stores, away from its default.
void SetStoredFields(TZrParProcConfigData& c)
{
    // db_name, db_username, db_password and the three *_flag fields are left alone.
    // SaveThenLoadRestoresEveryStoredField shows that the names and flags do not survive a save,
    // and that the password goes to a file of its own.
    c.server_autostart = false;
    c.server_write_log = true;
    c.task_interval = 250;
    c.task_auto_count = 3;
    // The largest value the 32-bit field can hold, so a round trip that lost the top bit would
    // show.
    c.task_start_wait_timeout = 0xFFFFFFFFu;
    c.task_min_start_count = 2;
    c.task_max_start_count = 9;
    c.server_port = 20001;
    c.server_bind = "10.0.0.1";
    c.client_autostart = false;
    c.client_write_log = true;
    c.client_server_name = "server.example";
    c.client_port = 20002;
    c.max_tasks = 77;
    c.leave_task_files = true;
    c.monitor_server_name = "monitor.example";
    c.monitor_port = 20003;
}

// Adds to the temporary home a QCoreApplication, which applicationDirPath needs, and a connection
// settings file name of this test's own. TearDown puts back both class-wide file names.
class ConfigFilesTest : public ZrTempHomeTest {
protected:
    void SetUp() override
    {
        ZrTempHomeTest::SetUp();
        app_ = std::make_unique<QCoreApplication>(argc_, argv_);
        // Tests of this program may run at the same time, and all of them
        // use the one directory beside it.
        const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
        // For example "ppdb_MissingSectionsAndKeysKeepTheirDefaults_4711.ini". ConfigIniFn points
        // into iniName_, which lives as long as the fixture.
        iniName_ = std::string("ppdb_") + test->name() + "_" + std::to_string(::getpid()) + ".ini";
        TZrParProcConfigData::ConfigIniFn = iniName_.c_str();
    }

    void TearDown() override
    {
        // The test may leave a directory or a file at this path; whichever removal does not apply
        // fails harmlessly.
        QDir().rmdir(QString::fromStdString(IniPath()));
        ::unlink(IniPath().c_str());
        TZrParProcConfigData::ConfigIniFn = savedIniFn_;
        TZrParProcConfigData::ConfigFile = savedConfigFile_;
        // The names are restored before the application goes, and the home directory goes last.
        app_.reset();
        ZrTempHomeTest::TearDown();
    }

    // The connection settings file sits beside the test program. The x-ini and password files sit
    // under the temporary home.
    std::string IniPath() const { return QCoreApplication::applicationDirPath().toStdString() + "/" + iniName_; }
    std::string XIniPath() const { return Home() + "/config/ZrParProc.x-ini"; }
    std::string PasswordPath() const { return Home() + "/private/.pppwd"; }
    bool PasswordFileExists() const { return std::filesystem::exists(PasswordPath()); }

    // Writes the x-ini file with the host's writer.
    void WriteXIni(const std::function<void(TZrXIniWriter&)>& fill)
    {
        TZrXIniWriter writer(TZrPath(ZrGetConfigString(ZrCfgConfigDir, true) + "ZrParProc.x-ini"));
        // fill may leave its last section open, as several cases below do. CommitE is called
        // either way.
        fill(writer);
        writer.CommitE();
    }

    void WriteXIniWithEveryKey()
    {
        // SaveE itself writes the file, so it holds every key in the form Load reads. The password
        // file is then removed, so "not-from-here" can never show up in a loaded object.
        TZrParProcConfigData stored;
        SetStoredFields(stored);
        stored.db_password = "not-from-here";
        stored.SaveE();
        std::filesystem::remove(PasswordPath());
    }

private:
    // These arrays outlive app_, which is given argv_ as char**; that is why arg0_ is writable
    // storage.
    char arg0_[32] = "config_files_test";
    char* argv_[2] = {arg0_, nullptr};
    int argc_ = 1;
    std::unique_ptr<QCoreApplication> app_;
    std::string iniName_;
    // Captured when the fixture is constructed, before SetUp changes ConfigIniFn.
    const char* savedIniFn_ = TZrParProcConfigData::ConfigIniFn;
    const char* savedConfigFile_ = TZrParProcConfigData::ConfigFile;
};

TEST_F(ConfigFilesTest, ConnectionSettingsFileIsTheOnlySourceWhenReadable)
{
    WriteXIniWithEveryKey();
    ZrWriteFile(IniPath(), "[connection]\n"
                           "dbname=proddb\n"
                           "hostname=db.example\n"
                           "port=5433\n"
                           "username=alice\n"
                           "password=from ini\n");

    TZrParProcConfigData config;
    // The connection settings file is readable, so the x-ini file contributes nothing. Every field
    // the settings file does not name keeps its default.
    config.Load();

    TZrParProcConfigData expected;
    expected.db_name = "proddb";
    expected.client_server_name = "db.example";
    expected.client_port = 5433;
    // The single port key sets both client_port and server_port.
    expected.server_port = 5433;
    expected.db_username = "alice";
    expected.db_password = "from ini";
    ExpectSameFields(config, expected, "connection settings file");
    EXPECT_FALSE(PasswordFileExists()) << "the password file is neither read nor created";
}

TEST_F(ConfigFilesTest, ConnectionSettingsFileKeysFallBackToTheDefaults)
{
    struct Case {
        const char* what;
        const char* content;
        std::string dbName, host;
        std::uint64_t port;
        std::string username, password;
    };
    // A missing key gives the class default, not the value held before the call ("before" and 1).
    // "abc" parses to 0, and "-2" wraps to 2^64-2. Keys outside [connection] are ignored. Qt's
    // \x00fc escape decodes to the same UTF-8 as the raw bytes.
    const Case cases[] = {
        {"empty group", "[connection]\n", "zeralith", "127.0.0.1", 10000, "zeralithdb", ZR_DEFAULT_DB_PASSWORD},
        {"empty file", "", "zeralith", "127.0.0.1", 10000, "zeralithdb", ZR_DEFAULT_DB_PASSWORD},
        {"only a port", "[connection]\nport=5432\n", "zeralith", "127.0.0.1", 5432, "zeralithdb",
         ZR_DEFAULT_DB_PASSWORD},
        {"port not a number", "[connection]\nport=abc\n", "zeralith", "127.0.0.1", 0, "zeralithdb",
         ZR_DEFAULT_DB_PASSWORD},
        {"negative port", "[connection]\nport=-2\n", "zeralith", "127.0.0.1", kAllOnes - 1, "zeralithdb",
         ZR_DEFAULT_DB_PASSWORD},
        {"keys of another group", "[other]\ndbname=x\nport=1\n", "zeralith", "127.0.0.1", 10000, "zeralithdb",
         ZR_DEFAULT_DB_PASSWORD},
        {"empty password", "[connection]\npassword=\n", "zeralith", "127.0.0.1", 10000, "zeralithdb", ""},
        {"UTF-8 text", "[connection]\nusername=j\xc3\xbcrgen\npassword=p\xc3\xa4ss\n", "zeralith", "127.0.0.1", 10000,
         "j\xc3\xbcrgen", "p\xc3\xa4ss"},
        {"escapes as Qt writes them", "[connection]\nusername=\"j\\x00fcrgen\"\n", "zeralith", "127.0.0.1", 10000,
         "j\xc3\xbcrgen", ZR_DEFAULT_DB_PASSWORD},
    };
    for (const Case& row : cases) {
        ZrWriteFile(IniPath(), row.content);
        TZrParProcConfigData config;
        // These placeholder values would show any field the call left untouched.
        config.db_name = config.client_server_name = config.db_username = config.db_password = "before";
        config.client_port = config.server_port = 1;
        // Any readable file returns true, even an empty one.
        EXPECT_TRUE(config.LoadFromIni(TZrParProcConfigData::ConfigIniFn)) << row.what;
        EXPECT_EQ(config.db_name, row.dbName) << row.what;
        EXPECT_EQ(config.client_server_name, row.host) << row.what;
        EXPECT_EQ(config.client_port, row.port) << row.what;
        EXPECT_EQ(config.server_port, row.port) << row.what;
        EXPECT_EQ(config.db_username, row.username) << row.what;
        EXPECT_EQ(config.db_password, row.password) << row.what;
    }
}

// Qt keeps a parsed INI file for the rest of the process and reports a format
// error only when it parses it: each malformed file here is read just once.
TEST_F(ConfigFilesTest, UnreadableConnectionSettingsChangeNothing)
{
    const std::pair<const char*, std::function<void()>> cases[] = {
        {"missing", [] {}},
        {"a directory", [this] { QDir().mkdir(QString::fromStdString(IniPath())); }},
        {"malformed", [this] { ZrWriteFile(IniPath(), "[connection\nport=5\n"); }},
    };
    for (const auto& [what, make] : cases) {
        make();
        TZrParProcConfigData config;
        SetStoredFields(config);
        config.db_name = "unchanged";
        // A copy taken before the call. A false return must leave every field exactly as it was.
        const TZrParProcConfigData before = config;
        EXPECT_FALSE(config.LoadFromIni(TZrParProcConfigData::ConfigIniFn)) << what;
        ExpectSameFields(config, before, what);
        // Clears the directory case so the next case starts from a missing file.
        QDir().rmdir(QString::fromStdString(IniPath()));
    }
}

TEST_F(ConfigFilesTest, MalformedConnectionSettingsLetLoadGoOnToTheXIniFile)
{
    WriteXIniWithEveryKey();
    ZrWriteFile(IniPath(), "[connection\nport=5\n");
    TZrParProcConfigData config;
    config.Load();

    TZrParProcConfigData expected;
    SetStoredFields(expected);
    // The x-ini file supplies every value. The password is the default, because
    // WriteXIniWithEveryKey removed the password file.
    ExpectSameFields(config, expected, "from the x-ini file");
}

TEST_F(ConfigFilesTest, NeitherFileGivesTheDefaultsAndNoPasswordFile)
{
    TZrParProcConfigData config;
    SetStoredFields(config);
    // Load starts from the defaults instead of the values already held, so the fields
    // SetStoredFields changed are back at their defaults.
    config.Load();
    ExpectDefaults(config, "no file");
    EXPECT_FALSE(PasswordFileExists());
}

TEST_F(ConfigFilesTest, XIniFileGivesItsSectionsAndThePasswordFileThePassword)
{
    WriteXIniWithEveryKey();
    TZrParProcConfigData expected;
    SetStoredFields(expected);

    TZrParProcConfigData config;
    config.Load();
    expected.db_password = ZR_DEFAULT_DB_PASSWORD;
    ExpectSameFields(config, expected, "without a password file");
    // With no password file, Load creates one holding the default password. Mode 0600 means only
    // the owner can read it.
    EXPECT_EQ(ZrReadFile(PasswordPath()), ZR_DEFAULT_DB_PASSWORD) << "created with the default";
    EXPECT_EQ(ZrFileMode(PasswordPath()), 0600);

    ZrWriteFile(PasswordPath(), "stored");
    // A second Load on the same object takes the password from the file's contents.
    config.Load();
    expected.db_password = "stored";
    ExpectSameFields(config, expected, "with a password file");
}

TEST_F(ConfigFilesTest, XIniFileThatCannotBeReadIsLoggedOnceAndLeavesTheDefaults)
{
    // In each case Load must not throw and must leave every field at its default. This includes
    // fields read before the bad key, such as autostart and task_interval in the second case. Each
    // case must also log exactly one level 3 error record and create no password file.
    const std::pair<const char*, std::function<void()>> cases[] = {
        {"not a tree", [this] { ZrWriteFile(XIniPath(), "<not a tree"); }},
        {"text where a number belongs, after values were read",
         [this] {
             WriteXIni([](TZrXIniWriter& w) {
                 w.BeginSectionSE("server");
                 w.WriteS("autostart", false);
                 w.WriteS("task_interval", std::uint64_t{1});
                 w.WriteS("port", std::string("abc"));
             });
         }},
        {"negative number in the client section",
         [this] {
             WriteXIni([](TZrXIniWriter& w) {
                 w.EndSection(w.BeginSectionSE("server"));
                 w.BeginSectionSE("client");
                 w.WriteS("autostart", false);
                 // A signed -1 stored where Load expects an unsigned number.
                 w.WriteS("max_tasks", std::int64_t{-1});
             });
         }},
    };
    // Called before the loop because the first case writes straight into the config directory
    // instead of going through WriteXIni.
    ZrGetConfigString(ZrCfgConfigDir, true);
    for (const auto& [what, write] : cases) {
        write();
        // Created after the file is written, so only Load's records are counted.
        ZrLogCapture log;
        TZrParProcConfigData config;
        SetStoredFields(config);
        EXPECT_NO_THROW(config.Load()) << what;

        ExpectDefaults(config, what);
        ASSERT_EQ(log.Count(), 1u) << what;
        const TZrLogRecord record = log.Records().front();
        EXPECT_EQ(record.kind, TZrLogKind::Error);
        EXPECT_EQ(record.level, 3);
        EXPECT_THAT(record.text, HasSubstr("Error in function TZrParProcConfigData::Load(): ")) << what;
        EXPECT_FALSE(PasswordFileExists()) << what;
    }
}

TEST_F(ConfigFilesTest, MissingSectionsAndKeysKeepTheirDefaults)
{
    WriteXIni([](TZrXIniWriter& w) {
        TZrXIniWriter::TSection server = w.BeginSectionSE("server");
        w.WriteS("port", std::uint64_t{30000});
        w.EndSection(server);
        TZrXIniWriter::TSection monitor = w.BeginSectionSE("monitor");
        w.WriteS("server_name", std::string("watch.example"));
        w.EndSection(monitor);
        // Keys at the top level belong to no section.
        w.WriteS("port", std::uint64_t{1});
    });
    TZrParProcConfigData config;
    // Comes back empty, which shows that a key the file lacks takes its default and not the old
    // value.
    config.server_bind = "stale";
    // The client section and the bind key are missing, and the top-level port belongs to no
    // section. So client_port keeps its default and server_port takes only the section's 30000.
    config.Load();

    TZrParProcConfigData expected;
    expected.server_port = 30000;
    expected.monitor_server_name = "watch.example";
    ExpectSameFields(config, expected, "no client section, no bind");
}

TEST_F(ConfigFilesTest, WaitTimeoutKeepsTheLow32BitsOfTheStoredValue)
{
    // Only the low 32 bits are kept: 2^32 gives 0, 2^32+5 gives 5, and all ones gives 0xFFFFFFFF.
    const std::pair<std::uint64_t, std::uint32_t> cases[] = {
        {4294967296u, 0},
        {4294967296u + 5, 5},
        {kAllOnes, 0xFFFFFFFFu},
        {1234, 1234},
    };
    for (const auto& [stored, expected] : cases) {
        // Structured bindings cannot be captured directly by a C++17 lambda, so stored is copied
        // into an init-capture.
        WriteXIni([stored = stored](TZrXIniWriter& w) {
            w.BeginSectionSE("server");
            w.WriteS("task_start_wait_timeout", stored);
        });
        TZrParProcConfigData config;
        config.Load();
        EXPECT_EQ(config.task_start_wait_timeout, expected) << stored;
    }
}

TEST_F(ConfigFilesTest, SaveThenLoadRestoresEveryStoredField)
{
    // Covers both the save and the load, so the loop at the end can check that no record repeats
    // the password.
    ZrLogCapture log;
    TZrParProcConfigData saved;
    SetStoredFields(saved);
    saved.db_password = "S3cret pass";
    saved.db_name = "not stored";
    saved.db_username = "not stored";
    // Each of these values is off its default. Since the expected object keeps the defaults, this
    // shows the fields are not stored.
    saved.db_flag = saved.client_flag = saved.monitor_flag = false;
    saved.SaveE();
    EXPECT_EQ(ZrReadFile(PasswordPath()), "S3cret pass");
    EXPECT_EQ(ZrFileMode(PasswordPath()), 0600);

    TZrParProcConfigData loaded;
    loaded.Load();

    TZrParProcConfigData expected;
    SetStoredFields(expected);
    expected.db_password = "S3cret pass";
    ExpectSameFields(loaded, expected, "after SaveE");
    for (const TZrLogRecord& record : log.Records())
        EXPECT_THAT(record.text, Not(HasSubstr("S3cret")));
}

// A password file that already holds the password is not replaced; one
// that differs in any byte or is read-only is.
TEST_F(ConfigFilesTest, SaveReplacesThePasswordFileOnlyWhenItWouldChange)
{
    TZrParProcConfigData config;
    config.db_password = "same";
    config.SaveE();
    // A file that is replaced gets a new inode, so an unchanged inode means the second save did
    // not rewrite the file.
    const auto first = ZrFileInode(PasswordPath());
    config.SaveE();
    EXPECT_EQ(ZrFileInode(PasswordPath()), first) << "an identical password file is left alone";

    struct TCase {
        const char* what;
        std::function<void()> change;
    };
    // The first case differs only by a trailing newline, so the comparison is byte for byte. A
    // 0400 file is replaced by a new one with mode 0600, not a link.
    const TCase cases[] = {
        {"longer", [&] { ZrWriteFile(PasswordPath(), "same\n"); }},
        {"other bytes", [&] { ZrWriteFile(PasswordPath(), "Same"); }},
        {"read-only", [&] { std::filesystem::permissions(PasswordPath(), std::filesystem::perms(0400)); }},
    };
    for (const TCase& c : cases) {
        c.change();
        config.SaveE();
        EXPECT_EQ(ZrReadFile(PasswordPath()), "same") << c.what;
        EXPECT_EQ(ZrFileMode(PasswordPath()), 0600) << c.what;
        EXPECT_FALSE(std::filesystem::is_symlink(PasswordPath())) << c.what;
    }
}

// A password file that may hold a password nobody could read (it is not
// trusted) stops the save before anything is written: an upgraded system's
// 0644 file, a link, a file of another user.
TEST_F(ConfigFilesTest, SaveLeavesEverythingAloneWhenThePasswordFileIsNotTrusted)
{
    // Each case first saves a good state, then spoils the password file. Load must then keep the
    // default password and leave the file as it is. SaveE must throw an error naming the password
    // path, and leave both files unchanged.
    const std::pair<const char*, std::function<bool()>> cases[] = {
        {"readable by others (an older installation's mode)",
         [&] { return ::chmod(PasswordPath().c_str(), 0644) == 0; }},
        {"a symbolic link",
         [&] {
             ZrWriteFile(Home() + "/elsewhere", "stored");
             ::chmod((Home() + "/elsewhere").c_str(), 0600);
             std::filesystem::remove(PasswordPath());
             std::filesystem::create_symlink(Home() + "/elsewhere", PasswordPath());
             return true;
         }},
        {"owned by another user", [&] { return ZrGiveToNobody(PasswordPath()); }},
    };
    for (const auto& [what, make] : cases) {
        TZrParProcConfigData old;
        old.monitor_port = 1111;
        old.db_password = "stored";
        old.SaveE();
        // make returns false when the state cannot be produced, such as giving the file away
        // without root.
        ASSERT_TRUE(make()) << what;
        const std::string xini = ZrReadFile(XIniPath());

        TZrParProcConfigData config;
        config.Load();
        EXPECT_EQ(config.db_password, ZR_DEFAULT_DB_PASSWORD) << what;
        config.monitor_port = 2222;
        try {
            config.SaveE();
            ADD_FAILURE() << what << ": saved";
        } catch (const std::runtime_error& e) {
            EXPECT_THAT(e.what(), HasSubstr(PasswordPath())) << what;
        }
        EXPECT_EQ(ZrReadFile(XIniPath()), xini) << what;
        // In the link case this reads through the link, from the file it points to.
        EXPECT_EQ(ZrReadFile(PasswordPath()), "stored") << what;
        // Removed so that the next case's first SaveE creates a new password file.
        std::filesystem::remove(PasswordPath());
    }
}

// An x-ini file or connection settings file that another user owns or could
// have written, or that is no regular file, names no server: it is refused
// with an error record, as one that cannot be read.
TEST_F(ConfigFilesTest, SettingsFilesThatOthersCouldChangeAreRefused)
{
    struct Case {
        const char* what;
        // The lambda changes the file at the given path into the state the case tests.
        std::function<bool(const std::string&)> spoil; // false: cannot be made here
        const char* reason;
    };
    // reason is a piece of text the single error record must contain.
    const Case cases[] = {
        {"writable by the group", [](const std::string& p) { return ::chmod(p.c_str(), 0664) == 0; },
         "run: chmod go-w"},
        {"writable by others", [](const std::string& p) { return ::chmod(p.c_str(), 0646) == 0; }, "run: chmod go-w"},
        {"owned by another user", [](const std::string& p) { return ZrGiveToNobody(p); }, "run: chown"},
        {"a FIFO", [](const std::string& p) { return std::filesystem::remove(p) && ::mkfifo(p.c_str(), 0644) == 0; },
         "is a FIFO"},
        {"a link to /dev/zero",
         [](const std::string& p) {
             std::filesystem::remove(p);
             std::filesystem::create_symlink("/dev/zero", p);
             return true;
         },
         "is a character device"},
    };
    for (const Case& row : cases) {
        // Bounds each case to five seconds, since opening a FIFO that has no writer can block.
        const ZrAlarm alarm(5);
        // The x-ini file: the defaults, one error record, no password file.
        WriteXIniWithEveryKey();
        ASSERT_TRUE(row.spoil(XIniPath())) << row.what << ": cannot be made (the test needs root)";
        {
            ZrLogCapture log;
            TZrParProcConfigData config;
            config.Load();
            ExpectDefaults(config, row.what);
            ASSERT_EQ(log.Count(), 1u) << row.what;
            EXPECT_EQ(log.Records().front().kind, TZrLogKind::Error) << row.what;
            EXPECT_THAT(log.Records().front().text, HasSubstr(row.reason)) << row.what;
            EXPECT_FALSE(PasswordFileExists()) << row.what;
        }
        std::filesystem::remove(XIniPath());

        // The connection settings file: not taken; Load goes on to the x-ini
        // file.
        WriteXIniWithEveryKey();
        // The host named here must not reach the loaded object.
        ZrWriteFile(IniPath(), "[connection]\nhostname=attacker.example\n");
        ASSERT_TRUE(row.spoil(IniPath())) << row.what;
        {
            ZrLogCapture log;
            TZrParProcConfigData config;
            EXPECT_FALSE(config.LoadFromIni(TZrParProcConfigData::ConfigIniFn)) << row.what;
            ASSERT_EQ(log.Count(), 1u) << row.what;
            EXPECT_EQ(log.Records().front().kind, TZrLogKind::Error) << row.what;
            EXPECT_THAT(log.Records().front().text, HasSubstr(row.reason)) << row.what;
            config.Load();
            // server.example comes from the x-ini file, which shows that Load went on to it after
            // refusing the settings file.
            EXPECT_EQ(config.client_server_name, "server.example") << row.what;
        }
        std::filesystem::remove(IniPath());
    }
}

// Links are followed to a file that keeps the rules.
TEST_F(ConfigFilesTest, SettingsFilesBehindALinkAreRead)
{
    WriteXIniWithEveryKey();
    // The real file sits outside the config directory, and the link stands at the usual name.
    std::filesystem::rename(XIniPath(), Home() + "/kept.x-ini");
    std::filesystem::create_symlink(Home() + "/kept.x-ini", XIniPath());
    TZrParProcConfigData config;
    config.Load();
    EXPECT_EQ(config.client_server_name, "server.example");
}

TEST_F(ConfigFilesTest, SavedSettingsFileIsNeverWritableByOthers)
{
    // With umask 0 the modes come only from SaveE. A new file gets 0644, a file others could write
    // is reset to 0644, and a 0640 file keeps its mode.
    const mode_t oldUmask = ::umask(0);
    TZrParProcConfigData config;
    config.SaveE();
    EXPECT_EQ(ZrFileMode(XIniPath()), 0644) << "new";
    ::chmod(XIniPath().c_str(), 0666);
    config.SaveE();
    EXPECT_EQ(ZrFileMode(XIniPath()), 0644) << "replacing a file others could write";
    ::chmod(XIniPath().c_str(), 0640);
    config.SaveE();
    EXPECT_EQ(ZrFileMode(XIniPath()), 0640) << "replacing a file others cannot write";
    ::umask(oldUmask);
}

class ScopedEnv {
public:
    // name_ keeps the pointer it is given, so the name must outlive this object; string literals
    // do.
    ScopedEnv(const char* name, const char* value) : name_(name)
    {
        if (const char* old = std::getenv(name)) {
            had_ = true;
            old_ = old;
        }
        // The previous value, if any, is copied into old_ so the destructor can put it back.
        setenv(name, value, 1);
    }
    ~ScopedEnv()
    {
        if (had_)
            setenv(name_, old_.c_str(), 1);
        else
            unsetenv(name_);
    }

private:
    const char* name_;
    std::string old_;
    bool had_ = false;
};

// Another process's lock (a descriptor of its own) on the lock file beside
// the x-ini file.
int HoldLockOf(const std::string& file)
{
    const std::filesystem::path path(file);
    // The lock file sits beside the file and has a dot in front of the name, for example
    // config/.ZrParProc.x-ini.lock.
    const std::string lock = (path.parent_path() / ("." + path.filename().string() + ".lock")).string();
    const int fd = ::open(lock.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0644);
    EXPECT_GE(fd, 0) << lock;
    // flock locks belong to an open file description. This descriptor therefore conflicts with
    // SaveE's own open of the lock file, as another process's lock would.
    EXPECT_EQ(::flock(fd, LOCK_EX), 0) << lock;
    return fd;
}

TEST_F(ConfigFilesTest, SaveWaitsForAnotherWritersLockUpToItsBound)
{
    ZrGetConfigString(ZrCfgConfigDir, true);
    TZrParProcConfigData config;
    config.monitor_port = 4242;
    {
        // A 50 ms bound while the lock stays held. SaveE must give up with an error that names the
        // variable, and must write no x-ini file.
        const ScopedEnv bound("ZR_LOCK_TIMEOUT_MS", "50");
        const int held = HoldLockOf(XIniPath());
        try {
            config.SaveE();
            ADD_FAILURE() << "saved while the lock was held";
        } catch (const std::runtime_error& e) {
            EXPECT_THAT(e.what(), HasSubstr("ZR_LOCK_TIMEOUT_MS"));
        }
        EXPECT_FALSE(std::filesystem::exists(XIniPath()));
        ::close(held);
    }

    const int held = HoldLockOf(XIniPath());
    // The lock is released after 50 ms, so the save below succeeds only if the default bound waits
    // longer than that.
    std::thread releaser([held] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        ::close(held);
    });
    EXPECT_NO_THROW(config.SaveE()) << "the default bound waits long enough";
    releaser.join();
    TZrParProcConfigData loaded;
    loaded.Load();
    // Reading the file back shows that the waiting save really wrote it.
    EXPECT_EQ(loaded.monitor_port, 4242u);
}

// A program that loads, changes and saves under the lock takes it once; the
// save inside takes it again without waiting.
TEST_F(ConfigFilesTest, SaveUnderTheCallersOwnLockDoesNotWait)
{
    // A bound of 0 makes any wait fail, so the saves below succeed only because the lock is
    // already held by this process.
    const ScopedEnv bound("ZR_LOCK_TIMEOUT_MS", "0");
    ZrGetConfigString(ZrCfgConfigDir, true);
    const TZrFileLock lock{TZrPath(XIniPath())};
    TZrParProcConfigData config;
    config.Load();
    config.monitor_port = 4343;
    EXPECT_NO_THROW(config.SaveE());
    EXPECT_NO_THROW(config.SaveE());
}

// Temporary files of killed writers go with the next save; nothing else does.
TEST_F(ConfigFilesTest, SaveRemovesTemporaryFilesOfWritersThatAreGone)
{
    // The child exits at once and is reaped below, so its pid names a process that has gone.
    const pid_t gone = ::fork();
    if (gone == 0)
        _exit(0);
    ASSERT_EQ(::waitpid(gone, nullptr, 0), gone);
    const std::string dead = std::to_string(gone);

    TZrParProcConfigData config;
    config.SaveE();
    const std::string configDir = Home() + "/config/";
    const std::string privateDir = Home() + "/private/";
    const std::string outside = Home() + "/outside";
    ZrWriteFile(outside, "kept");
    const std::vector<std::string> removed = {
        configDir + ".ZrParProc.x-ini." + dead + ".0123456789abcdef.tmp",
        privateDir + "..pppwd." + dead + ".0123456789abcdef.tmp",
    };
    const std::vector<std::string> kept = {
        configDir + ".ZrParProc.x-ini.1.0123456789abcdef.tmp",              // its writer lives
        configDir + ".ZrParProc.x-ini." + dead + ".0123456789abcdef.tmp.x", // not the form
        configDir + ".ZrParProc.x-ini.0123456789abcdef.tmp",                // no writer named
        configDir + ".Other.x-ini." + dead + ".0123456789abcdef.tmp",       // another file's
        configDir + ".ZrParProc.x-ini." + dead + ".0123456789abcdeg.tmp",   // not hex
        privateDir + "..pppwd." + dead + ".fedcba9876543210.tmp",           // another user's
        configDir + ".ZrParProc.x-ini." + dead + ".fedcba9876543210.tmp",   // a link
    };
    for (const std::string& file : removed)
        ZrWriteFile(file, "left");
    // Writes every entry but the last. The second last is then given to another user, and the last
    // becomes a link to outside.
    for (std::size_t i = 0; i + 1 < kept.size(); ++i)
        ZrWriteFile(kept[i], "left");
    ASSERT_TRUE(ZrGiveToNobody(kept[kept.size() - 2])) << "the test needs root";
    std::filesystem::create_symlink(outside, kept.back());

    config.SaveE(); // the password file holds the password already: not rewritten
    for (const std::string& file : removed)
        EXPECT_FALSE(std::filesystem::exists(file)) << file;
    for (const std::string& file : kept)
        EXPECT_TRUE(std::filesystem::exists(std::filesystem::symlink_status(file))) << file;
    // The link was not followed: the file outside still holds its text.
    EXPECT_EQ(ZrReadFile(outside), "kept");
}

// Section and key names of the saved file, in file order.
std::vector<std::vector<std::string>> SavedLayout(const std::string& path)
{
    // Top-level children of the tree are the sections, and their children are the keys. Each row
    // starts with the section name.
    std::vector<std::vector<std::string>> layout;
    auto reader = GetXIniReader(TZrPath(path));
    for (const TZrXIniTree::TItem* section = reader->Tree().Root()->FirstChild(); section; section = section->Next()) {
        layout.push_back({section->Name()});
        for (const TZrXIniTree::TItem* key = section->FirstChild(); key; key = key->Next())
            layout.back().push_back(key->Name());
    }
    return layout;
}

TEST_F(ConfigFilesTest, SaveWritesTheKeysInOrderAndLeavesOutAnUnsetMaximum)
{
    const std::vector<std::string> client = {"client", "autostart", "write_log",       "server_name",
                                             "port",   "max_tasks", "leave_task_files"};
    const std::vector<std::string> monitor = {"monitor", "server_name", "port"};
    // Both 0 and all ones leave task_max_start_count out of the file and load back as 0. Only 7 is
    // written, between task_min_start_count and port.
    for (const std::uint64_t maximum : {std::uint64_t{0}, kAllOnes, std::uint64_t{7}}) {
        TZrParProcConfigData config;
        config.task_max_start_count = maximum;
        config.SaveE();

        std::vector<std::string> server = {"server",
                                           "autostart",
                                           "write_log",
                                           "task_interval",
                                           "task_auto_count",
                                           "task_start_wait_timeout",
                                           "task_min_start_count"};
        if (maximum == 7)
            server.push_back("task_max_start_count");
        server.insert(server.end(), {"port", "bind"});
        EXPECT_THAT(SavedLayout(XIniPath()), ElementsAre(server, client, monitor)) << maximum;

        TZrParProcConfigData loaded;
        loaded.Load();
        EXPECT_EQ(loaded.task_max_start_count, maximum == 7 ? 7u : 0u) << maximum;
    }
}

TEST_F(ConfigFilesTest, FailedSaveThrowsBeforeThePasswordFileIsWritten)
{
    TZrParProcConfigData config;
    // Writes the password file directly, with no x-ini file.
    config.WritePwd("old");
    // A regular file where the path needs a directory fails even for root.
    ZrGetConfigString(ZrCfgConfigDir, true);
    // With a regular file named blocker, the path blocker/ZrParProc.x-ini cannot be created.
    ZrWriteFile(Home() + "/config/blocker", "x");
    TZrParProcConfigData::ConfigFile = "blocker/ZrParProc.x-ini";

    config.db_password = "new";
    EXPECT_THROW(config.SaveE(), std::runtime_error);
    // The x-ini write fails first, so the password file still holds the old password.
    EXPECT_EQ(ZrReadFile(PasswordPath()), "old");
}

TEST_F(ConfigFilesTest, ConfigFileNameIsReadWhenNeeded)
{
    // ConfigFile is read at each save and load, not when the object is built. TearDown puts the
    // usual name back.
    TZrParProcConfigData::ConfigFile = "Other.x-ini";
    TZrParProcConfigData saved;
    saved.monitor_port = 4242;
    saved.SaveE();
    EXPECT_TRUE(std::filesystem::exists(Home() + "/config/Other.x-ini"));
    EXPECT_FALSE(std::filesystem::exists(XIniPath()));

    TZrParProcConfigData loaded;
    loaded.Load();
    EXPECT_EQ(loaded.monitor_port, 4242u);
}

} // namespace
