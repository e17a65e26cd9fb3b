// OpenDb, CheckDbVer and GetDbVersion against a real PostgreSQL server.
//
// The cluster comes from the CTest fixture db_server_start (tests/support/
// pg_fixture.sh); the first test process that needs it creates one database
// per scenario in it.
#include <ZrOpenDb.h>
#include <ZrParProcConfigData.h>

#include "ZrRefusingPort.h"
#include "ZrTableLock.h"
#include "ZrTestEnv.h"
#include "db/ZrOpenDb_internal.h"
#include "db/db_utils.h"
#include "module/ZrModule_Initializer.h"

#include <ZrMessage.h>

#include <gmock/gmock.h>

#include <QCoreApplication>
#include <QSettings>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QString>
#include <QVariant>

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <netinet/in.h>
#include <optional>
#include <poll.h>
#include <regex>
#include <spawn.h>
#include <stdexcept>
#include <string>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::StartsWith;

const char kRequired[] = "3509f09b34a939ce22f3738b17d50c9dc7ddf18e03de2dd755d268b936905edc";
const char kRequiredUpper[] = "3509F09B34A939CE22F3738B17D50C9DC7DDF18E03DE2DD755D268B936905EDC";
const char kOpenDbPrefix[] = "@void OpenDb(QSqlDatabase &, const QString &): ";
const char kCheckPrefix[] = "@void CheckDbVer(QSqlDatabase &, const QString &): ";
const char kSizeError[] = "GetDbVersion(): get_ver.size() != 1";
const char kColumnMissing[] = "Column 'db_version_sha' isn't found. Maybe DB version is too old: ";

// Quotes, a backslash, a blank, a message place, INI specials and non-ASCII
// letters: a password that careless formatting would show or garble. The
// alphanumeric cores are what a leak check finds even when the rest got
// escaped.
const char kPassword[] = "Zr'pw \"%1\\qUnusual7$x=;,#\u00e4\u20ac";
const char kPasswordCore[] = "qUnusual7";
const char kWrongPassword[] = "Zr'wrong \"%2\\qBogus9$y";
const char kWrongPasswordCore[] = "qBogus9";

// The settings file names its own user; the x-ini file cannot, so that
// scenario uses the default user and database name.
const char kTester[] = "zr_tester";
const char kDefaultUser[] = "zeralithdb";
const char kDefaultDb[] = "zeralith";

const char kDriverMissingEnv[] = "ZR_DB_OPEN_TEST_DRIVER_MISSING";
const char kCommandLineEnv[] = "ZR_DB_OPEN_TEST_COMMAND_LINE";

std::string ShellQuote(const std::string& text)
{
    std::string out = "'";
    for (char c : text)
        out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

// Runs `command` through the shell with `input` on its standard input; throws
// when it fails.
void RunShell(const std::string& command, const std::string& input = std::string())
{
    FILE* pipe = popen(command.c_str(), "w");
    if (pipe == nullptr)
        throw std::runtime_error("cannot run " + command);
    if (!input.empty())
        std::fwrite(input.data(), 1, input.size(), pipe);
    const int status = pclose(pipe);
    if (status == -1 || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        throw std::runtime_error("failed: " + command);
}

std::string PgCommand(const std::string& args)
{
    return std::string("bash ") + ShellQuote(ZR_PG_SCRIPT) + " " + args;
}

// One database of the test cluster: made by `scripts/pg createdb` with
// `version` (none: no table), then `sql` run in it as the superuser.
struct TDbScenario {
    const char* db;
    const char* owner;
    const char* version;
    const char* sql;
};

const TDbScenario kScenarios[] = {
    {kDefaultDb, kDefaultUser, kRequired, ""},
    {"zr_match", kTester, kRequired, ""},
    {"zr_reuse", kTester, kRequired, ""},
    {"zr_fixlater", kTester, kRequired, ""},
    {"zr_upper", kTester, kRequiredUpper, ""},
    {"zr_places", kTester, "%2 %1", ""},
    {"zr_null", kTester, kRequired, "UPDATE public.processing_parameters SET db_version_sha = NULL;"},
    {"zr_norows", kTester, kRequired, "DELETE FROM public.processing_parameters;"},
    {"zr_tworows", kTester, kRequired,
     "INSERT INTO public.processing_parameters SELECT * FROM public.processing_parameters;"},
    {"zr_nocolumn", kTester, nullptr,
     "CREATE TABLE public.processing_parameters (schema_state text);"
     "INSERT INTO public.processing_parameters VALUES ('x');"
     "ALTER TABLE public.processing_parameters OWNER TO zr_tester;"},
    {"zr_notable", kTester, nullptr, ""},
    // Without USAGE on information_schema the column query itself fails.
    {"zr_noinfo", kTester, kRequired, "REVOKE USAGE ON SCHEMA information_schema FROM PUBLIC;"},
    // Locked by another session while OpenDb reads it.
    {"zr_locked", kTester, kRequired, ""},
};

// The cluster of this CTest run, with every scenario database in place.
struct TPgServer {
    std::string dir;
    int port = 0;
    std::string problem; // why there is none; empty when there is
};

void Provision(const TPgServer& server)
{
    setenv("ZR_PG_PASSWORD", kPassword, 1);
    for (const TDbScenario& s : kScenarios) {
        RunShell(PgCommand("createdb " + ShellQuote(server.dir) + " " + s.db + " " + s.owner + " " +
                           ShellQuote(s.version ? s.version : "--no-schema")));
        if (*s.sql)
            RunShell(PgCommand("sql " + ShellQuote(server.dir) + " " + s.db), s.sql);
    }
    unsetenv("ZR_PG_PASSWORD");
}

TPgServer FindServer()
{
    TPgServer server;
    std::ifstream state(ZR_PG_STATE_FILE);
    if (!(std::getline(state, server.dir) && state >> server.port) || server.port <= 0) {
        server.problem = std::string("no PostgreSQL test server (") + ZR_PG_STATE_FILE +
                         " missing): run the tests through ctest, whose fixture db_server_start starts one";
        return server;
    }
    // Tests run as parallel processes; the first one in makes the databases.
    const std::string lockPath = std::string(ZR_PG_STATE_FILE) + ".lock";
    const std::string donePath = std::string(ZR_PG_STATE_FILE) + ".provisioned";
    const int lock = open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (lock < 0 || flock(lock, LOCK_EX) != 0) {
        server.problem = "cannot lock " + lockPath;
    } else if (!fs::exists(donePath)) {
        try {
            Provision(server);
            std::ofstream(donePath) << server.dir << "\n";
        } catch (const std::exception& e) {
            server.problem = std::string("cannot create the test databases: ") + e.what();
        }
    }
    if (lock >= 0)
        close(lock);
    return server;
}

const TPgServer& PgServer()
{
    static const TPgServer server = FindServer();
    return server;
}

void SetStoredVersion(const std::string& db, const std::string& version)
{
    RunShell(PgCommand("sql " + ShellQuote(PgServer().dir) + " " + db),
             "UPDATE public.processing_parameters SET db_version_sha = '" + version + "';");
}

// Points ConfigIniFn at a name of this process's own beside the test program
// and removes that file afterwards.
class TScopedIniName {
public:
    TScopedIniName() : saved_(TZrParProcConfigData::ConfigIniFn)
    {
        name_ = "db_open_test_" + std::to_string(getpid()) + ".ini";
        path_ = QCoreApplication::applicationDirPath().toStdString() + "/" + name_;
        TZrParProcConfigData::ConfigIniFn = name_.c_str();
    }
    ~TScopedIniName()
    {
        Remove();
        TZrParProcConfigData::ConfigIniFn = saved_;
    }
    const std::string& Path() const { return path_; }
    const std::string& Name() const { return name_; }
    void Remove() const { unlink(path_.c_str()); }

private:
    const char* saved_;
    std::string name_;
    std::string path_;
};

// The database settings a test gives OpenDb.
struct TDbSettings {
    std::string db;
    std::string host;
    int port;
    std::string user;
    std::string password;
};

// A server on 127.0.0.1 that accepts connections and never says a word. If
// a client still waits after `patience`, it hangs up on it, so that a test
// without a working time-out ends (and says so) instead of hanging.
class TSilentServer : public TZrRefusingPort {
public:
    explicit TSilentServer(std::chrono::seconds patience)
    {
        if (listen(fd_, 4) != 0 || pipe2(stop_, O_CLOEXEC) != 0)
            ADD_FAILURE() << "cannot listen on a loopback port";
        thread_ = std::thread([this, patience] { Serve(patience); });
    }
    ~TSilentServer()
    {
        const char byte = 0;
        if (write(stop_[1], &byte, 1) != 1)
            ADD_FAILURE() << "cannot stop the silent server";
        thread_.join();
        close(stop_[0]);
        close(stop_[1]);
    }
    int Accepted() const { return accepted_; }
    bool HungUp() const { return hungUp_; }

private:
    void Serve(std::chrono::seconds patience)
    {
        std::vector<int> clients;
        const auto deadline = std::chrono::steady_clock::now() + patience;
        for (;;) {
            pollfd fds[2] = {{fd_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            const int wait = clients.empty() ? -1 : std::max(0, static_cast<int>(left.count()));
            const int ready = poll(fds, 2, wait);
            if (ready < 0 && errno == EINTR)
                continue;
            if (ready < 0 || (fds[1].revents & POLLIN))
                break;
            if (ready == 0) {
                hungUp_ = true;
                for (int c : clients)
                    close(c);
                clients.clear();
                continue;
            }
            if (fds[0].revents & POLLIN) {
                const int client = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
                if (client >= 0) {
                    clients.push_back(client);
                    ++accepted_;
                }
            }
        }
        for (int c : clients)
            close(c);
    }

    int stop_[2] = {-1, -1};
    std::thread thread_;
    std::atomic<int> accepted_{0};
    std::atomic<bool> hungUp_{false};
};

// OpenDb's failure text; a test failure when it returns or throws anything
// but a TZrMessage.
std::string OpenDbFailure(QSqlDatabase& db, const QString& name)
{
    try {
        OpenDb(db, name);
    } catch (const TZrMessage& m) {
        return m.str();
    } catch (const std::exception& e) {
        ADD_FAILURE() << "not a TZrMessage: " << e.what();
        return {};
    }
    ADD_FAILURE() << "OpenDb returned";
    return {};
}

// The server quotes the failing statement around the error position, and
// the driver's statement name in it ("qpsqlpstmt_<n>", n counting every
// statement the process has prepared) moves that window. Everything else is
// compared as it is.
std::string WithoutQuotedStatement(const std::string& text)
{
    return std::regex_replace(text, std::regex("\nLINE 1: [^\n]*\n *\\^\n"), "\nLINE 1: <statement>\n");
}

std::string NotOpenedText()
{
    return ZrResString("global.DbNotOpenedError");
}

// The value of one setting in the connection's connect options ("" when it
// has none).
std::string ConnectOption(const QSqlDatabase& db, const std::string& key)
{
    for (const QString& item : db.connectOptions().split(QLatin1Char(';'))) {
        const std::string text = item.toStdString();
        if (text.rfind(key + "=", 0) == 0)
            return text.substr(key.size() + 1);
    }
    return {};
}

// The bounds OpenDb adds for a time-out of 10 s and a connect time-out of
// `connect` seconds.
std::string DefaultBounds(int connect)
{
    return "connect_timeout=" + std::to_string(connect) +
           ";keepalives=1;keepalives_idle=5;keepalives_interval=1;keepalives_count=3;tcp_user_timeout=10000;"
           "options='-c statement_timeout=10000 -c lock_timeout=10000'";
}

// Every test: a fresh ZR_HOME, a settings file name of its own, its own
// connection names (removed afterwards), no PGCONNECT_TIMEOUT, the log
// watched.
class OpenDbNoServerTest : public ZrTempHomeTest {
protected:
    void SetUp() override
    {
        ZrTempHomeTest::SetUp();
        const testing::TestInfo* info = testing::UnitTest::GetInstance()->current_test_info();
        name_ = QString::fromStdString(std::string(info->test_suite_name()) + "." + info->name());
        ASSERT_FALSE(NotOpenedText().empty()) << "the module's resource texts are not found";
    }

    void TearDown() override
    {
        db_ = QSqlDatabase();
        for (const QString& name : QSqlDatabase::connectionNames())
            if (name.startsWith(name_))
                QSqlDatabase::removeDatabase(name);
        ZrTempHomeTest::TearDown();
    }

    void WriteSettingsFile(const TDbSettings& s) const
    {
        QSettings file(QString::fromStdString(ini_.Path()), QSettings::IniFormat);
        file.setValue(QStringLiteral("connection/dbname"), QString::fromStdString(s.db));
        file.setValue(QStringLiteral("connection/hostname"), QString::fromStdString(s.host));
        file.setValue(QStringLiteral("connection/port"), s.port);
        file.setValue(QStringLiteral("connection/username"), QString::fromStdString(s.user));
        file.setValue(QStringLiteral("connection/password"), QString::fromStdString(s.password));
        file.sync();
        ASSERT_EQ(file.status(), QSettings::NoError);
    }

    static void ExpectSettings(const QSqlDatabase& db, const TDbSettings& s)
    {
        EXPECT_EQ(db.databaseName().toStdString(), s.db);
        EXPECT_EQ(db.hostName().toStdString(), s.host);
        EXPECT_EQ(db.port(), s.port);
        EXPECT_EQ(db.userName().toStdString(), s.user);
        EXPECT_EQ(db.password().toStdString(), s.password);
    }

    // What every failure after registering leaves.
    static void ExpectRegisteredAndClosed(const QSqlDatabase& db, const QString& name)
    {
        EXPECT_TRUE(QSqlDatabase::contains(name));
        EXPECT_TRUE(db.isValid());
        EXPECT_FALSE(db.isOpen());
        EXPECT_FALSE(QSqlDatabase::database(name, false).isOpen());
    }

    static void ExpectNoSecretIn(const std::string& text)
    {
        for (const char* secret : {kPassword, kPasswordCore, kWrongPassword, kWrongPasswordCore})
            EXPECT_EQ(text.find(secret), std::string::npos) << "the password shows in: " << text;
    }

    void ExpectNoSecretLogged() const
    {
        for (const TZrLogRecord& r : log_.Records())
            ExpectNoSecretIn(r.text);
    }

    TScopedIniName ini_;
    TZrScopedEnv timeout_{"PGCONNECT_TIMEOUT", nullptr};
    ZrLogCapture log_;
    QSqlDatabase db_;
    QString name_;
};

// The same with the test cluster: skipped without one on a developer's
// machine, a failure under CI.
class OpenDbTest : public OpenDbNoServerTest {
protected:
    void SetUp() override
    {
        OpenDbNoServerTest::SetUp();
        if (HasFatalFailure())
            return;
        const TPgServer& server = PgServer();
        if (!server.problem.empty()) {
            const char* ci = std::getenv("CI");
            if (ci && std::string(ci) == "true")
                FAIL() << server.problem;
            GTEST_SKIP() << server.problem;
        }
    }

    // Settings for `db` as zr_tester on the test cluster. "localhost" rather
    // than the default "127.0.0.1", so that the host visibly comes from the
    // file.
    static TDbSettings Settings(const std::string& db, const std::string& password = kPassword)
    {
        return {db, "localhost", PgServer().port, kTester, password};
    }
};

TEST_F(OpenDbTest, OpensAMatchingDatabaseWithTheSettingsFile)
{
    const TDbSettings settings = Settings("zr_match");
    WriteSettingsFile(settings);

    ASSERT_NO_THROW(OpenDb(db_, name_));

    EXPECT_TRUE(db_.isOpen());
    EXPECT_EQ(db_.connectionName(), name_);
    EXPECT_EQ(db_.driverName(), QStringLiteral("QPSQL"));
    EXPECT_TRUE(QSqlDatabase::database(name_, false).isOpen());
    ExpectSettings(db_, settings);
    EXPECT_EQ(db_.connectOptions().toStdString(), DefaultBounds(10));
    QSqlQuery query(QStringLiteral("SELECT current_database(), current_user"), db_);
    ASSERT_TRUE(query.next());
    EXPECT_EQ(query.value(0).toString(), QStringLiteral("zr_match"));
    EXPECT_EQ(query.value(1).toString(), QString::fromLatin1(kTester));
    EXPECT_EQ(log_.Count(), 0u);
}

TEST_F(OpenDbTest, OpensAMatchingDatabaseWithTheXIniFileAndPasswordFile)
{
    // The port is read as 64 bits; the connection takes the low 32.
    const std::uint64_t port = (std::uint64_t{1} << 32) + static_cast<std::uint64_t>(PgServer().port);
    fs::create_directories(Home() + "/config");
    ZrWriteFile(Home() + "/config/ZrParProc.x-ini",
                "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                "<xini version=\"1\">\n"
                "  <section name=\"client\">\n"
                "    <entry name=\"server_name\" type=\"string\" value=\"localhost\"/>\n"
                "    <entry name=\"port\" type=\"uint\" value=\"" +
                    std::to_string(port) +
                    "\"/>\n"
                    "  </section>\n"
                    "</xini>\n");
    fs::create_directory(Home() + "/private");
    fs::permissions(Home() + "/private", fs::perms::owner_all);
    ZrWriteFile(Home() + "/private/.pppwd", kPassword);
    fs::permissions(Home() + "/private/.pppwd", fs::perms::owner_read | fs::perms::owner_write);

    ASSERT_NO_THROW(OpenDb(db_, name_));

    EXPECT_TRUE(db_.isOpen());
    ExpectSettings(db_, {kDefaultDb, "localhost", PgServer().port, kDefaultUser, kPassword});
    EXPECT_EQ(log_.Count(), 0u);
}

TEST_F(OpenDbTest, ASecondCallWhileOpenReadsNoConfigurationButTheVersionAgain)
{
    SetStoredVersion("zr_reuse", kRequired);
    const TDbSettings settings = Settings("zr_reuse");
    WriteSettingsFile(settings);
    ASSERT_NO_THROW(OpenDb(db_, name_));

    // Without the file the defaults would point elsewhere: the call must not
    // look at the configuration at all.
    ini_.Remove();
    QSqlDatabase again;
    ASSERT_NO_THROW(OpenDb(again, name_));
    EXPECT_TRUE(again.isOpen());
    ExpectSettings(again, settings);

    SetStoredVersion("zr_reuse", kRequiredUpper);
    EXPECT_EQ(OpenDbFailure(again, name_), std::string(kCheckPrefix) + "Database version mismatch\nDatabase version: " +
                                               kRequiredUpper + "\nVersion required: " + kRequired);
    ExpectRegisteredAndClosed(again, name_);
}

TEST_F(OpenDbTest, AFailedCheckThenASuccessfulOneOnTheSameName)
{
    SetStoredVersion("zr_fixlater", kRequiredUpper);
    WriteSettingsFile(Settings("zr_fixlater"));
    const std::string text = OpenDbFailure(db_, name_);
    EXPECT_EQ(text.rfind(kCheckPrefix, 0), 0u) << text;
    ExpectRegisteredAndClosed(db_, name_);

    SetStoredVersion("zr_fixlater", kRequired);
    ASSERT_NO_THROW(OpenDb(db_, name_));
    EXPECT_TRUE(db_.isOpen());
    ExpectSettings(db_, Settings("zr_fixlater"));
}

// Every way the version check fails: the whole text, the connection left
// registered and closed, nothing logged.
TEST_F(OpenDbTest, VersionCheckFailuresCloseTheConnection)
{
    const std::string mismatch = std::string(kCheckPrefix) + "Database version mismatch\nDatabase version: ";
    const std::string required = std::string("\nVersion required: ") + kRequired;
    struct Case {
        const char* db;
        std::string text;
    };
    const Case cases[] = {
        {"zr_upper", mismatch + kRequiredUpper + required},
        {"zr_null", mismatch + required},
        // Places in the stored text are not filled again.
        {"zr_places", mismatch + "%2 %1" + required},
        {"zr_norows", std::string(kCheckPrefix) + kSizeError},
        {"zr_tworows", std::string(kCheckPrefix) + kSizeError},
        {"zr_nocolumn", std::string(kCheckPrefix) +
                            "ERROR:  column \"db_version_sha\" does not exist\nLINE 1: <statement>\n"
                            "(42703) QPSQL: Unable to prepare statement"},
        {"zr_notable", std::string(kCheckPrefix) +
                           "ERROR:  relation \"public.processing_parameters\" does not exist\nLINE 1: <statement>\n"
                           "(42P01) QPSQL: Unable to prepare statement"},
        {"zr_noinfo", std::string(kCheckPrefix) + kColumnMissing +
                          "ERROR:  permission denied for schema information_schema\nLINE 1: <statement>\n"
                          "(42501) QPSQL: Unable to prepare statement"},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.db);
        const QString name = name_ + QString::number(++n);
        WriteSettingsFile(Settings(c.db));
        QSqlDatabase db;
        const std::string text = OpenDbFailure(db, name);
        EXPECT_EQ(WithoutQuotedStatement(text), c.text);
        ExpectRegisteredAndClosed(db, name);
        ExpectSettings(db, Settings(c.db));
        ExpectNoSecretIn(text);
    }
    EXPECT_EQ(log_.Count(), 0u);
}

// open() failures give the resource text alone and leave the connection
// registered and closed; the next call reads the configuration afresh.
TEST_F(OpenDbTest, OpenFailuresGiveTheResourceTextAlone)
{
    const TZrRefusingPort refusing;
    struct Case {
        const char* what;
        TDbSettings settings;
    };
    const Case cases[] = {
        {"wrong password", Settings("zr_match", kWrongPassword)},
        {"no such database", Settings("zr_nowhere")},
        {"unknown user", {"zr_match", "localhost", PgServer().port, "zr_nobody", kPassword}},
        {"nothing listening", {"zr_match", "127.0.0.1", refusing.Port(), kTester, kPassword}},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const QString name = name_ + QString::number(++n);
        WriteSettingsFile(c.settings);
        QSqlDatabase db;
        const std::string text = OpenDbFailure(db, name);
        EXPECT_EQ(text, NotOpenedText());
        ExpectRegisteredAndClosed(db, name);
        ExpectSettings(db, c.settings);
        ExpectNoSecretIn(text);

        WriteSettingsFile(Settings("zr_match"));
        ASSERT_NO_THROW(OpenDb(db, name));
        EXPECT_TRUE(db.isOpen());
        ExpectSettings(db, Settings("zr_match"));
    }
    EXPECT_EQ(log_.Count(), 0u);
    ExpectNoSecretLogged();
}

TEST_F(OpenDbTest, GetDbVersionReadsTheStoredTextAndCheckDbVerComparesIt)
{
    WriteSettingsFile(Settings("zr_match"));
    ASSERT_NO_THROW(OpenDb(db_, name_));
    EXPECT_EQ(GetDbVersion(db_, QStringLiteral("zr_match")), kRequired);
    EXPECT_EQ(GetDbVersion(db_, QString()), kRequired) << "the catalog does not decide";
    EXPECT_NO_THROW(CheckDbVer(db_, QString()));

    QSqlDatabase upper = QSqlDatabase::cloneDatabase(db_, name_ + QStringLiteral("upper"));
    upper.setDatabaseName(QStringLiteral("zr_upper"));
    ASSERT_TRUE(upper.open());
    EXPECT_EQ(GetDbVersion(upper, QStringLiteral("zr_upper")), kRequiredUpper);
    EXPECT_THROW(CheckDbVer(upper, QString()), TZrMessage);
    EXPECT_TRUE(upper.isOpen()) << "closing is OpenDb's business";

    // Its own failures are plain runtime errors for CheckDbVer to wrap.
    QSqlDatabase norows = QSqlDatabase::cloneDatabase(db_, name_ + QStringLiteral("norows"));
    norows.setDatabaseName(QStringLiteral("zr_norows"));
    ASSERT_TRUE(norows.open());
    try {
        GetDbVersion(norows, QStringLiteral("zr_norows"));
        ADD_FAILURE() << "GetDbVersion returned";
    } catch (const TZrMessage& m) {
        ADD_FAILURE() << "a TZrMessage: " << m.str();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), kSizeError);
    }
}

// Another session holds the table OpenDb reads: the statement and lock
// time-outs end the wait, and the text says so. The holder lets go after 8 s
// whatever happens: the test's alarm.
TEST_F(OpenDbTest, ALockedTableEndsInATimeoutWithinTheBound)
{
    const TZrScopedEnv bound("ZR_DB_TIMEOUT", "1");
    WriteSettingsFile(Settings("zr_locked"));
    std::optional<TZrTableLock> lock;
    lock.emplace(TZrDbAccount{QStringLiteral("localhost"), PgServer().port, QStringLiteral("zr_locked"),
                              QString::fromLatin1(kTester), QString::fromUtf8(kPassword)},
                 QStringLiteral("public.processing_parameters"));
    ASSERT_TRUE(lock->Held()) << lock->Problem();

    const auto start = std::chrono::steady_clock::now();
    const std::string text = OpenDbFailure(db_, name_);
    const auto waited = std::chrono::steady_clock::now() - start;

    EXPECT_LT(waited, std::chrono::seconds(5)) << "the 1 s bound did not end the wait";
    EXPECT_THAT(text, StartsWith(kCheckPrefix));
    EXPECT_THAT(text, MatchesRegex("(.|\n)*canceling statement due to (lock|statement) timeout(.|\n)*")) << text;
    ExpectRegisteredAndClosed(db_, name_);
    lock.reset();

    ASSERT_NO_THROW(OpenDb(db_, name_)) << "free again";
}

// A connection the caller registered with options of its own: OpenDb adds
// its bounds and keeps the caller's, which win where both set one.
TEST_F(OpenDbTest, TheCallersConnectOptionsStayAndTheBoundsComeBeside)
{
    const TZrScopedEnv bound("ZR_DB_TIMEOUT", "3");
    WriteSettingsFile(Settings("zr_match"));
    struct TCase {
        const char* options;
        const char* statementTimeout;
        const char* lockTimeout;
    };
    const TCase cases[] = {
        {"application_name=zr_caller_app", "3s", "3s"},
        {"application_name = 'zr_caller_app' options='-c statement_timeout=7s'", "7s", "3s"},
        {"application_name=zr_caller_app;options=--lock-timeout=2s;connect_timeout=4", "3s", "2s"},
    };
    int n = 0;
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.options);
        const QString name = name_ + QString::number(++n);
        QSqlDatabase mine = QSqlDatabase::addDatabase(QStringLiteral("QPSQL"), name);
        mine.setConnectOptions(QString::fromLatin1(c.options));
        mine = QSqlDatabase();

        QSqlDatabase db;
        ASSERT_NO_THROW(OpenDb(db, name));
        QSqlQuery query(db);
        ASSERT_TRUE(query.exec(QStringLiteral("SELECT application_name, current_setting('statement_timeout'), "
                                              "current_setting('lock_timeout') FROM pg_stat_activity "
                                              "WHERE pid = pg_backend_pid()")));
        ASSERT_TRUE(query.next());
        EXPECT_EQ(query.value(0).toString().toStdString(), "zr_caller_app");
        EXPECT_EQ(query.value(1).toString().toStdString(), c.statementTimeout);
        EXPECT_EQ(query.value(2).toString().toStdString(), c.lockTimeout);
        EXPECT_EQ(ConnectOption(db, "keepalives"), "1");
    }
}

// How the caller's connect options and OpenDb's bounds are put together.
TEST_F(OpenDbNoServerTest, TheBoundsAreAddedToTheCallersConnectOptions)
{
    const TZrRefusingPort refusing;
    WriteSettingsFile({"zr_match", "127.0.0.1", refusing.Port(), kTester, kPassword});
    const std::string bounds = DefaultBounds(10);
    struct TCase {
        const char* options;
        const char* pgoptions; // nullptr: not set
        std::string expected;
    };
    const TCase cases[] = {
        {"", nullptr, bounds},
        {"application_name=app", nullptr, "application_name=app;" + bounds},
        {"connect_timeout=3 keepalives=0", nullptr,
         "connect_timeout=3;keepalives=0;keepalives_idle=5;keepalives_interval=1;keepalives_count=3;"
         "tcp_user_timeout=10000;options='-c statement_timeout=10000 -c lock_timeout=10000'"},
        {"options='-c statement_timeout=5000'", nullptr,
         "options='-c statement_timeout=5000 -c lock_timeout=10000';connect_timeout=10;keepalives=1;"
         "keepalives_idle=5;keepalives_interval=1;keepalives_count=3;tcp_user_timeout=10000"},
        {"options=-cLock-Timeout=1s", nullptr,
         "options='-cLock-Timeout=1s -c statement_timeout=10000';connect_timeout=10;keepalives=1;"
         "keepalives_idle=5;keepalives_interval=1;keepalives_count=3;tcp_user_timeout=10000"},
        // An explicit "options" would hide PGOPTIONS from libpq: it is kept.
        {"", "-c search_path=zr", DefaultBounds(10).replace(bounds.find("options='") + 9, 0, "-c search_path=zr ")},
        {"application_name='it\\'s x' ", nullptr, "application_name='it\\'s x';" + bounds},
        // Not libpq's form: libpq's own message is better than a guess.
        {"bogus", nullptr, "bogus"},
        {"application_name='open", nullptr, "application_name='open"},
    };
    int n = 0;
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.options);
        const TZrScopedEnv pgoptions("PGOPTIONS", c.pgoptions);
        const QString name = name_ + QString::number(++n);
        QSqlDatabase::addDatabase(QStringLiteral("QPSQL"), name).setConnectOptions(QString::fromLatin1(c.options));
        QSqlDatabase db;
        EXPECT_EQ(OpenDbFailure(db, name), NotOpenedText());
        EXPECT_EQ(db.connectOptions().toStdString(), c.expected);
    }
}

TEST_F(OpenDbNoServerTest, WithoutConfigurationFilesTheDefaultsAreTried)
{
    // Should something answer on the default port, it is given up soon.
    TZrScopedEnv timeout("PGCONNECT_TIMEOUT", "2");
    ASSERT_FALSE(fs::exists(ini_.Path()));

    EXPECT_EQ(OpenDbFailure(db_, name_), NotOpenedText());

    ExpectRegisteredAndClosed(db_, name_);
    ExpectSettings(db_, {kDefaultDb, "127.0.0.1", 10000, kDefaultUser, ZR_DEFAULT_DB_PASSWORD});
    EXPECT_EQ(log_.Count(), 0u);
}

// A server that accepts and never answers: libpq's connect time-out ends the
// wait, not the server hanging up.
TEST_F(OpenDbNoServerTest, AServerThatNeverAnswersTimesOut)
{
    TZrScopedEnv timeout("PGCONNECT_TIMEOUT", "2");
    const TSilentServer server(std::chrono::seconds(60));
    WriteSettingsFile({"zr_match", "127.0.0.1", server.Port(), kTester, kPassword});

    const std::string text = OpenDbFailure(db_, name_);

    EXPECT_EQ(text, NotOpenedText());
    EXPECT_GE(server.Accepted(), 1);
    EXPECT_FALSE(server.HungUp()) << "OpenDb waited until the server hung up";
    EXPECT_EQ(ConnectOption(db_, "connect_timeout"), "2");
    EXPECT_THAT(db_.lastError().text().toStdString(), HasSubstr("timeout expired")) << "the driver's reason";
    ExpectRegisteredAndClosed(db_, name_);
    ExpectNoSecretIn(text);
    ExpectNoSecretLogged();
}

TEST_F(OpenDbNoServerTest, TheConnectTimeoutComesFromPgConnectTimeout)
{
    const TZrRefusingPort refusing;
    WriteSettingsFile({"zr_match", "127.0.0.1", refusing.Port(), kTester, kPassword});
    struct Case {
        const char* env; // nullptr: not set
        const char* option;
    };
    const Case cases[] = {
        {nullptr, "connect_timeout=10"},
        {"3", "connect_timeout=3"},
        {"0", "connect_timeout=10"},
        {"-4", "connect_timeout=10"},
        {"", "connect_timeout=10"},
        {"abc", "connect_timeout=10"},
        {"5s", "connect_timeout=10"},
        {"1.5", "connect_timeout=10"},
        {" 7", "connect_timeout=10"},
        {"+7", "connect_timeout=10"},
        {"99999999999", "connect_timeout=10"},
        {"2147483647", "connect_timeout=2147483647"},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.env ? c.env : "(unset)");
        TZrScopedEnv env("PGCONNECT_TIMEOUT", c.env);
        QSqlDatabase db;
        EXPECT_EQ(OpenDbFailure(db, name_ + QString::number(++n)), NotOpenedText());
        EXPECT_EQ("connect_timeout=" + ConnectOption(db, "connect_timeout"), c.option);
    }
}

// The driver cannot be loaded: the program runs itself again with an empty
// plugin path, so that no QPSQL plugin is found (see main).
TEST_F(OpenDbNoServerTest, AMissingDriverGivesTheDriverError)
{
    const std::string plugins = Home() + "/no-plugins";
    fs::create_directory(plugins);
    const std::string out = Home() + "/child.txt";

    std::vector<std::string> env;
    for (char** e = environ; *e; ++e)
        if (std::string(*e).rfind("QT_PLUGIN_PATH=", 0) != 0)
            env.emplace_back(*e);
    env.push_back("QT_PLUGIN_PATH=" + plugins);
    env.push_back(std::string(kDriverMissingEnv) + "=" + out);
    std::vector<char*> envp;
    for (std::string& e : env)
        envp.push_back(e.data());
    envp.push_back(nullptr);
    char self[] = "/proc/self/exe";
    char* argv[] = {self, nullptr};

    pid_t pid = 0;
    ASSERT_EQ(posix_spawn(&pid, self, nullptr, nullptr, argv, envp.data()), 0);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    const std::string text = ZrReadFile(out);
    EXPECT_EQ(WEXITSTATUS(status), 0) << "1: the handle stayed valid, 2: no TZrMessage; " << text;
    EXPECT_EQ(text, std::string(kOpenDbPrefix) + "Driver not loaded Driver not loaded");
}

// Runs this program again with `args` as its command line and, in the
// environment, `variable` naming a file for the child's answer; the exit code
// and the answer.
std::pair<int, std::string> RunChild(const char* variable, const std::string& out, const std::vector<std::string>& args,
                                     const std::vector<std::string>& extraEnv = {})
{
    std::vector<std::string> env(extraEnv);
    for (char** e = environ; *e; ++e)
        env.emplace_back(*e);
    env.push_back(std::string(variable) + "=" + out);
    std::vector<char*> envp;
    for (std::string& e : env)
        envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<std::string> storage = {"/proc/self/exe"};
    storage.insert(storage.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& a : storage)
        argv.push_back(a.data());
    argv.push_back(nullptr);

    pid_t pid = 0;
    if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), envp.data()) != 0) {
        ADD_FAILURE() << "cannot run the child";
        return {-1, {}};
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return {WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status), ZrReadFile(out)};
}

// The database options of the application's command line are taken, between
// options of the application's own that OpenDb neither knows nor minds; an
// incomplete set is refused. The child (see CommandLineChild) tells what it
// tried to connect with.
TEST_F(OpenDbNoServerTest, TheDatabaseOptionsOfTheCommandLineAreTaken)
{
    const TZrRefusingPort refusing;
    WriteSettingsFile({"zr_file_db", "127.0.0.1", refusing.Port(), "zr_file_user", "qFilePass1"});
    const std::string port = std::to_string(refusing.Port());
    // A connection given no settings: no host, port -1.
    const std::string untouched = "\n -1   ";
    struct TCase {
        const char* what;
        std::vector<std::string> args;
        std::string answer;
    };
    const TCase cases[] = {
        {"a complete set among the application's own options",
         {"--roles", "server", "--db-host=localhost", "--db-port=" + port, "--db-name=zr_line_db", "-x",
          "--db-username=zr_line_user", "--own", "--db-password=qLinePass2"},
         NotOpenedText() + "\nlocalhost " + port + " zr_line_db zr_line_user qLinePass2"},
        {"a set without a password takes none",
         {"--db-host=localhost", "--db-port=" + port, "--db-name=zr_line_db", "--db-username=zr_line_user"},
         NotOpenedText() + "\nlocalhost " + port + " zr_line_db zr_line_user "},
        {"none: the configuration's",
         {"--help-me", "--db-password=qAlone3"},
         NotOpenedText() + "\n127.0.0.1 " + port + " zr_file_db zr_file_user qFilePass1"},
        {"an incomplete set",
         {"--db-host=localhost", "--db-username=zr_line_user"},
         std::string(kOpenDbPrefix) +
             "the database options of the command line need --db-host, --db-port, --db-name and --db-username "
             "together, and --db-port a number from 0 to 65535" +
             untouched},
        {"a port out of range",
         {"--db-host=localhost", "--db-port=65536", "--db-name=d", "--db-username=u"},
         std::string(kOpenDbPrefix) +
             "the database options of the command line need --db-host, --db-port, --db-name and --db-username "
             "together, and --db-port a number from 0 to 65535" +
             untouched},
    };
    int n = 0;
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.what);
        const auto [code, answer] = RunChild(kCommandLineEnv, Home() + "/child" + std::to_string(++n) + ".txt", c.args,
                                             {"ZR_DB_OPEN_TEST_INI=" + ini_.Name()});
        EXPECT_EQ(code, 0) << "the child did not end on its own: " << answer;
        EXPECT_EQ(answer, c.answer);
    }
}

// The child of TheDatabaseOptionsOfTheCommandLineAreTaken: OpenDb, which
// fails; its text and the settings it left on the connection, written to
// `out`.
int CommandLineChild(int argc, char** argv, const char* out)
{
    QCoreApplication app(argc, argv);
    static std::string iniName;
    if (const char* ini = std::getenv("ZR_DB_OPEN_TEST_INI")) {
        iniName = ini;
        TZrParProcConfigData::ConfigIniFn = iniName.c_str();
    }
    QSqlDatabase db;
    std::string text = "OpenDb returned";
    try {
        OpenDb(db, QStringLiteral("command-line"));
    } catch (const TZrMessage& m) {
        text = m.str();
    }
    text += "\n" + db.hostName().toStdString() + " " + std::to_string(db.port()) + " " +
            db.databaseName().toStdString() + " " + db.userName().toStdString() + " " + db.password().toStdString();
    std::ofstream(out, std::ios::binary) << text;
    return 0;
}

// The child of AMissingDriverGivesTheDriverError: OpenDb with no plugin
// directory at all, its thrown text written to `out`.
int DriverMissingChild(int argc, char** argv, const char* out)
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setLibraryPaths({});
    QSqlDatabase db;
    std::string text = "OpenDb returned";
    int rc = 2;
    try {
        OpenDb(db, QStringLiteral("driver-missing"));
    } catch (const TZrMessage& m) {
        text = m.str();
        rc = db.isValid() ? 1 : 0;
    } catch (const std::exception& e) {
        text = e.what();
    }
    std::ofstream(out, std::ios::binary) << text;
    return rc;
}

} // namespace

// QSqlDatabase loads its drivers through the application object, so one lives
// for the whole run.
int main(int argc, char** argv)
{
    if (const char* out = std::getenv(kDriverMissingEnv))
        return DriverMissingChild(argc, argv, out);
    if (const char* out = std::getenv(kCommandLineEnv))
        return CommandLineChild(argc, argv, out);
    QCoreApplication app(argc, argv);
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
