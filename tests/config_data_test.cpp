// The configuration object: defaults, Reset, SeemsOk and the file names.
#include <ZrParProcConfigData.h>

#include "ZrTestEnv.h"

#include <QCommandLineOption>
#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDir>
#include <QThread>

#include <cstdint>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

// Compares each field with the value a new object must hold. The parser is only required to exist,
// because a new object already owns one that callers can add options to.
void ExpectDefaults(const TZrParProcConfigData& c)
{
    EXPECT_TRUE(c.server_autostart);
    EXPECT_FALSE(c.server_write_log);
    EXPECT_EQ(c.task_interval, 5000u);
    EXPECT_EQ(c.task_auto_count, 1u);
    EXPECT_EQ(c.task_start_wait_timeout, 5000u);
    EXPECT_EQ(c.task_min_start_count, 1u);
    EXPECT_EQ(c.task_max_start_count, 0u);
    EXPECT_EQ(c.server_port, 10000u);
    EXPECT_EQ(c.server_bind, "");
    EXPECT_EQ(c.db_name, "zeralith");
    EXPECT_EQ(c.db_username, "zeralithdb");
    EXPECT_EQ(c.db_password, ZR_DEFAULT_DB_PASSWORD);
    EXPECT_TRUE(c.db_flag);
    EXPECT_TRUE(c.client_autostart);
    EXPECT_FALSE(c.client_write_log);
    EXPECT_EQ(c.client_server_name, "127.0.0.1");
    EXPECT_EQ(c.client_port, 10000u);
    // idealThreadCount() returns an int, which is widened to signed 64 bits before the conversion
    // to unsigned. A count of 8 stays 8, and a count of -1 would become 2^64-1.
    EXPECT_EQ(c.max_tasks, static_cast<std::uint64_t>(static_cast<std::int64_t>(QThread::idealThreadCount())));
    EXPECT_FALSE(c.leave_task_files);
    EXPECT_TRUE(c.client_flag);
    EXPECT_EQ(c.monitor_server_name, "127.0.0.1");
    EXPECT_EQ(c.monitor_port, 10000u);
    EXPECT_TRUE(c.monitor_flag);
    EXPECT_NE(c.parser, nullptr);
}

// Sets every field away from its default.
void ChangeEverything(TZrParProcConfigData& c)
{
    // The numbers 1 to 9 are all distinct and none is a default, so a field that Reset took from
    // the wrong place cannot pass by coincidence. The parser is not changed here.
    c.server_autostart = false;
    c.server_write_log = true;
    c.task_interval = 1;
    c.task_auto_count = 2;
    c.task_start_wait_timeout = 3;
    c.task_min_start_count = 4;
    c.task_max_start_count = 5;
    c.server_port = 6;
    c.server_bind = "0.0.0.0";
    c.db_name = "other";
    c.db_username = "someone";
    c.db_password = "hunter2";
    c.db_flag = false;
    c.client_autostart = false;
    c.client_write_log = true;
    c.client_server_name = "server";
    c.client_port = 7;
    c.max_tasks = 8;
    c.leave_task_files = true;
    c.client_flag = false;
    c.monitor_server_name = "monitor";
    c.monitor_port = 9;
    c.monitor_flag = false;
}

TEST(ConfigDataTest, NewObjectHoldsTheDefaults)
{
    TZrParProcConfigData config;
    ExpectDefaults(config);
}

TEST(ConfigDataTest, FieldsLieInDeclaredOrder)
{
    // Applications built against the object read its fields directly.
    TZrParProcConfigData c;
    // Lists the address of every field in declaration order, with the parser last. The loop below
    // passes only while the member list keeps this order.
    const std::vector<const void*> fields = {
        &c.server_autostart,
        &c.server_write_log,
        &c.task_interval,
        &c.task_auto_count,
        &c.task_start_wait_timeout,
        &c.task_min_start_count,
        &c.task_max_start_count,
        &c.server_port,
        &c.server_bind,
        &c.db_name,
        &c.db_username,
        &c.db_password,
        &c.db_flag,
        &c.client_autostart,
        &c.client_write_log,
        &c.client_server_name,
        &c.client_port,
        &c.max_tasks,
        &c.leave_task_files,
        &c.client_flag,
        &c.monitor_server_name,
        &c.monitor_port,
        &c.monitor_flag,
        &c.parser,
    };
    // Starts at 1 so that each field is compared with the one before it. The message counts fields
    // from 1, so "field 2" names the second entry.
    for (std::size_t i = 1; i < fields.size(); ++i)
        EXPECT_LT(reinterpret_cast<std::uintptr_t>(fields[i - 1]), reinterpret_cast<std::uintptr_t>(fields[i]))
            << "field " << i + 1;
    // Checked at compile time. The low-32-bits test for the wait time-out in the files test also
    // depends on this width.
    static_assert(sizeof(c.task_start_wait_timeout) == 4, "the wait time-out is 32 bits");
}

TEST(ConfigDataTest, ResetBringsBackEveryDefaultAndAFreshParser)
{
    TZrParProcConfigData config;
    ChangeEverything(config);
    QCommandLineOption extra(QStringLiteral("extra"));
    // Adding the option succeeds on a parser that does not yet hold it. The second
    // AddOptionToParser below can succeed only if Reset left a different parser.
    ASSERT_TRUE(config.AddOptionToParser(extra));
    // Holding the old parser keeps it alive, so the new parser cannot reuse its address and make
    // the inequality check fail.
    const std::shared_ptr<QCommandLineParser> oldParser = config.parser;

    config.Reset();

    ExpectDefaults(config);
    // Reset replaces the parser instead of only clearing its options.
    EXPECT_NE(config.parser, oldParser);
    // The application's option went with the old parser.
    EXPECT_TRUE(config.AddOptionToParser(extra));
}

// One row of the table below: the four fields SeemsOk is tested on, the expected result, and a
// label for failure messages.
struct SeemsOkCase {
    const char* what;
    bool serverAutostart;
    std::uint64_t serverPort;
    bool clientAutostart;
    const char* clientServerName;
    std::uint64_t clientPort;
    bool expected;
};

TEST(ConfigDataTest, SeemsOkTestsOnlyTheAutostartedEnds)
{
    // A port of 0 or an empty server name makes SeemsOk false only when that end autostarts. For
    // example, server_port 0 fails with server autostart on (row 3) and passes with it off (row
    // 4).
    const SeemsOkCase cases[] = {
        {"defaults", true, 10000, true, "127.0.0.1", 10000, true},
        {"nothing autostarts, all ports 0", false, 0, false, "", 0, true},
        {"server autostarts on port 0", true, 0, false, "", 0, false},
        {"server without autostart on port 0", false, 0, true, "host", 1, true},
        {"client autostarts without server name", false, 0, true, "", 10000, false},
        {"client autostarts on port 0", false, 0, true, "host", 0, false},
        {"client without autostart and nothing set", true, 1, false, "", 0, true},
    };
    for (const SeemsOkCase& row : cases) {
        TZrParProcConfigData config;
        // The database account and the monitor play no part.
        config.db_name.clear();
        // If SeemsOk looked at the empty db_name or monitor port 0, every row expecting true would
        // fail.
        config.monitor_port = 0;
        config.server_autostart = row.serverAutostart;
        config.server_port = row.serverPort;
        config.client_autostart = row.clientAutostart;
        config.client_server_name = row.clientServerName;
        config.client_port = row.clientPort;
        EXPECT_EQ(config.SeemsOk(), row.expected) << row.what;
    }
}

TEST(ConfigDataTest, FileNamesAreBareAndFollowTheClassWideNames)
{
    // Both names have no directory part. GetIniFileName returns whatever ConfigIniFn holds at the
    // time of the call.
    EXPECT_STREQ(TZrParProcConfigData::ConfigFile, "ZrParProc.x-ini");
    EXPECT_STREQ(TZrParProcConfigData::ConfigIniFn, "ppdb_connection_settings.ini");
    EXPECT_EQ(TZrParProcConfigData::GetIniFileName(), "ppdb_connection_settings.ini");

    // The class-wide name is restored so that later tests see the usual file name.
    const char* const saved = TZrParProcConfigData::ConfigIniFn;
    TZrParProcConfigData::ConfigIniFn = "other.ini";
    EXPECT_EQ(TZrParProcConfigData::GetIniFileName(), "other.ini");
    TZrParProcConfigData::ConfigIniFn = saved;
}

// Points ConfigIniFn at a name of this process's own beside the test program,
// and removes whatever the test left there.
class ScopedIniName {
public:
    // The process id in the name keeps parallel runs of this program apart. ConfigIniFn points
    // into name_, so this object must outlive every use of the name.
    ScopedIniName() : saved_(TZrParProcConfigData::ConfigIniFn)
    {
        name_ = "config_data_test_" + std::to_string(::getpid()) + ".ini";
        path_ = QCoreApplication::applicationDirPath().toStdString() + "/" + name_;
        TZrParProcConfigData::ConfigIniFn = name_.c_str();
    }
    ~ScopedIniName()
    {
        // The test may leave either a directory or a file at the path. Each of the two removals
        // simply fails on the other kind.
        QDir().rmdir(QString::fromStdString(path_));
        ::unlink(path_.c_str());
        // Restored last, after the file has been removed.
        TZrParProcConfigData::ConfigIniFn = saved_;
    }
    const std::string& Path() const { return path_; }

private:
    const char* saved_;
    std::string name_;
    std::string path_;
};

TEST(ConfigDataTest, IsIniFileExistsWantsARegularFileBesideTheApplication)
{
    // ScopedIniName builds its path from applicationDirPath, so the application object must exist
    // first. ini is declared after app and so is destroyed before it.
    char arg0[] = "config_data_test";
    char* argv[] = {arg0, nullptr};
    int argc = 1;
    QCoreApplication app(argc, argv);
    ScopedIniName ini;

    // Three states are checked in turn: no file gives false, a directory gives false, and a
    // regular file gives true.
    EXPECT_FALSE(TZrParProcConfigData::IsIniFileExists());
    ASSERT_TRUE(QDir().mkdir(QString::fromStdString(ini.Path())));
    EXPECT_FALSE(TZrParProcConfigData::IsIniFileExists()) << "a directory";
    // The directory must go before a file can be written at the same path.
    QDir().rmdir(QString::fromStdString(ini.Path()));
    ZrWriteFile(ini.Path(), "[connection]\n");
    EXPECT_TRUE(TZrParProcConfigData::IsIniFileExists());
}

} // namespace
