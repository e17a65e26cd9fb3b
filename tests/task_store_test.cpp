// The task store: posting through TZrParProcDbTaskSetup, following through
// TZrParProcDbTaskControl, the store's number, making and upgrading it,
// against the test cluster of db_open_test.cmake. Each test makes a database
// of its own; the daemon's part of a task's life is played by UPDATEs.
#include <ZrOpenDb.h>
#include <ZrParProcConfigData.h>
#include <ZrParProcDbTaskControl.h>
#include <ZrParProcDbTaskSetup.h>
#include <ZrParProcTaskStates.h>
#include <ZrParProcTaskStore.h>
#include <ZrParProcTaskStoreRefusal.h>

#include "ZrRefusingPort.h"
#include "ZrTestEnv.h"
#include "db/ZrOpenDb_internal.h"
#include "module/ZrModule_Initializer.h"

#include <ZrMessage.h>
#include <ZrProgress.h>
#include <ZrXIniTree.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QSettings>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QVariant>

#include <cctype>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <pwd.h>
#include <set>
#include <sstream>
#include <string>
#include <sys/file.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// The role that createdb makes the owner of each test's database; the tests post as it unless
// AsLogin switches.
const char kUser[] = "zr_store_tester";
// Contains both a single and a double quote; it reaches scripts/pg only through the environment
// and the settings file only through QSettings.
const char kPassword[] = "store'pw\"1";
// The password of the logins that tests make for themselves.
const char kLoginPassword[] = "login-pw-7";

// Wraps text in single quotes for the shell and turns each embedded single quote into '\'' ; for
// example, the text it's becomes 'it'\''s'.
std::string ShellQuote(const std::string& text)
{
    std::string out = "'";
    for (char c : text)
        out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

// Runs `scripts/pg ARGS` with `input` on its standard input; false when it fails.
bool Pg(const std::string& args, const std::string& input = std::string())
{
    // Only the script path is quoted here; callers quote each argument of `args` that needs it.
    const std::string command = "bash " + ShellQuote(ZR_PG_SCRIPT) + " " + args;
    // Opened for writing: `input` becomes the script's standard input.
    FILE* pipe = popen(command.c_str(), "w");
    if (!pipe)
        return false;
    std::fwrite(input.data(), 1, input.size(), pipe);
    // pclose waits for the script; -1, an exit by a signal, or a nonzero exit status all count as
    // failure.
    const int status = pclose(pipe);
    return status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// The whole file as one string; used to feed migration files to the superuser's SQL.
std::string ReadText(const std::string& path)
{
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The user name of the effective user ID, or the number itself when there is no password entry;
// posting stores this as owner_name.
std::string LoginName()
{
    const passwd* entry = getpwuid(geteuid());
    return entry ? entry->pw_name : std::to_string(geteuid());
}

// The text of the TZrMessage that `action` throws; another std::exception or a normal return fails
// the test and gives an empty string.
std::string MessageOf(const std::function<void()>& action)
{
    try {
        action();
    } catch (const TZrMessage& m) {
        return m.str();
    } catch (const std::exception& e) {
        ADD_FAILURE() << "not a TZrMessage: " << e.what();
        return {};
    }
    ADD_FAILURE() << "no failure";
    return {};
}

// A progress handler that runs one step of the test's script at each pass
// (before the pass's query) and keeps the positions shown.
class TScriptedHandler : public TZrProgressHandler {
public:
    // Each step runs once, in order, one per call of Poll.
    explicit TScriptedHandler(std::vector<std::function<void()>> steps) : steps_(std::move(steps)) {}
    bool IsReady() override { return true; }
    // Once the steps are used up, Poll does nothing, so the wait goes on passing without changing
    // the store.
    void Poll() override
    {
        if (next_ < steps_.size())
            steps_[next_++]();
    }
    // Keeps every position the wait reports, in order, for comparison after the wait.
    void SetPosition(double position) override { positions.push_back(position); }
    void Refresh() override {}
    std::vector<double> positions;

private:
    std::vector<std::function<void()>> steps_;
    std::size_t next_ = 0;
};

// Every test: a fresh ZR_HOME, a database of its own in the test cluster
// named after the test, and the connection settings file pointing at it.
class TaskStoreTest : public ZrTempHomeTest {
protected:
    // ZR_PG_STATE_FILE holds the cluster's directory on its first line and the port after it; a
    // missing file or a port of 0 or below skips the test, and under CI=true fails it.
    void SetUp() override
    {
        ZrTempHomeTest::SetUp();
        std::ifstream state(ZR_PG_STATE_FILE);
        if (!(std::getline(state, dir_) && state >> port_) || port_ <= 0) {
            const char* ci = std::getenv("CI");
            const std::string problem = "no PostgreSQL test server: run the tests through ctest";
            if (ci && std::string(ci) == "true")
                FAIL() << problem;
            GTEST_SKIP() << problem;
        }
        // The database is named "zrts_" plus the lower-cased test name, cut to 60 characters to
        // stay within PostgreSQL's 63-byte identifier limit; for example, BatchPostsAllOrNothing
        // gives zrts_batchpostsallornothing.
        const testing::TestInfo* info = testing::UnitTest::GetInstance()->current_test_info();
        db_ = "zrts_";
        for (char c : std::string(info->name()))
            db_ += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        db_ = db_.substr(0, 60);
        // The process ID keeps parallel test processes from writing one settings file.
        iniName_ = "task_store_test_" + std::to_string(getpid()) + ".ini";
        iniPath_ = QCoreApplication::applicationDirPath().toStdString() + "/" + iniName_;
        // ConfigIniFn is a raw pointer into iniName_, which lives as long as the fixture; TearDown
        // puts the saved pointer back before iniName_ is destroyed.
        savedIni_ = TZrParProcConfigData::ConfigIniFn;
        TZrParProcConfigData::ConfigIniFn = iniName_.c_str();
        WriteSettings(port_);
    }

    void TearDown() override
    {
        // savedIni_ is set only when SetUp got past the skip, so a skipped test restores and
        // removes nothing.
        if (savedIni_) {
            TZrParProcConfigData::ConfigIniFn = savedIni_;
            unlink(iniPath_.c_str());
        }
        ZrTempHomeTest::TearDown();
    }

    // Makes the test's database: `form` is scripts/pg createdb's last
    // argument. Parallel test processes make their role one at a time.
    void CreateDb(const std::string& form)
    {
        // The lock file lies beside the state file, so every test process in the run locks the
        // same file.
        const std::string lockPath = std::string(ZR_PG_STATE_FILE) + ".task_store.lock";
        const int lock = open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        ASSERT_GE(lock, 0);
        // An exclusive flock makes parallel processes run createdb one at a time; closing the
        // descriptor releases the lock.
        ASSERT_EQ(flock(lock, LOCK_EX), 0);
        // The password goes through the environment and is removed right after, so it never
        // appears on the command line.
        setenv("ZR_PG_PASSWORD", kPassword, 1);
        const bool made = Pg("createdb " + ShellQuote(dir_) + " " + db_ + " " + kUser + " " + ShellQuote(form));
        unsetenv("ZR_PG_PASSWORD");
        close(lock);
        // The lock is closed before this check, so a failed createdb does not leave the lock held.
        ASSERT_TRUE(made) << "cannot create the database " << db_;
    }

    // A database at the schema version the library requires, with the task store made by
    // scripts/pg.
    void CreateStore() { CreateDb(kZrRequiredDbVersion); }

    // Writes the [connection] keys that the classes read; sync puts them on disk right away, so
    // the next connection uses them.
    void WriteSettings(int port, const std::string& user = kUser, const std::string& password = kPassword) const
    {
        QSettings file(QString::fromStdString(iniPath_), QSettings::IniFormat);
        file.setValue(QStringLiteral("connection/dbname"), QString::fromStdString(db_));
        file.setValue(QStringLiteral("connection/hostname"), QStringLiteral("127.0.0.1"));
        file.setValue(QStringLiteral("connection/port"), port);
        file.setValue(QStringLiteral("connection/username"), QString::fromStdString(user));
        file.setValue(QStringLiteral("connection/password"), QString::fromStdString(password));
        file.sync();
    }

    // A login of the test's own (roles belong to the whole cluster: its name
    // begins with the test's database's), of the store's `kind` unless empty.
    std::string MakeLogin(const std::string& suffix, const std::string& kind)
    {
        // Roles belong to the whole cluster, so the name starts with at most 48 characters of the
        // test's database name and stays unique per test and under the identifier limit.
        const std::string login = db_.substr(0, 48) + "_" + suffix;
        // Dropping first lets a rerun after an aborted test make the role again.
        std::string sql =
            "DROP ROLE IF EXISTS " + login + "; CREATE ROLE " + login + " LOGIN PASSWORD '" + kLoginPassword + "';\n";
        // psql's \gexec runs each row of the SELECT as a statement: one GRANT for each role that
        // zrpp.login_kinds lists for `kind`.
        if (!kind.empty())
            sql += "SELECT format('GRANT %I TO %I', role_name, '" + login + "') FROM zrpp.login_kinds WHERE kind = '" +
                   kind + "' \\gexec\n";
        Sql(sql);
        return login;
    }

    // Runs `action` on a thread of its own, whose connection the classes
    // open afresh, as `login`.
    void AsLogin(const std::string& login, const std::function<void()>& action)
    {
        // The classes open a connection afresh on a new thread, so running `action` on one makes
        // them read the login's settings; the test's own settings are written back afterwards.
        WriteSettings(port_, login, kLoginPassword);
        std::thread(action).join();
        WriteSettings(port_);
    }

    // Runs SQL as the superuser in the test's database, or in `db`.
    void Sql(const std::string& sql, const std::string& db = std::string()) const
    {
        // Runs through scripts/pg as the cluster's superuser, with the SQL on standard input.
        ASSERT_TRUE(Pg("sql " + ShellQuote(dir_) + " " + (db.empty() ? db_ : db), sql)) << sql;
    }

    // A connection of the test's own (not the classes'), for reading rows.
    QSqlDatabase& Db()
    {
        // Opened lazily through OpenDb under its own connection name, so the classes' connections
        // are left alone.
        if (!own_.isOpen())
            OpenDb(own_, QStringLiteral("task_store_test_own"));
        return own_;
    }

    // The first column of the first row, or an invalid QVariant when there is no row.
    QVariant Value(const QString& sql)
    {
        QSqlQuery q(Db());
        EXPECT_TRUE(q.exec(sql)) << q.lastError().text().toStdString();
        return q.next() ? q.value(0) : QVariant();
    }

    long long Count(const QString& sql) { return Value(sql).toLongLong(); }

    // The ::text cast makes every column compare as a string; a missing row gives an empty string,
    // which the deleting test uses to tell that a row is gone.
    std::string TaskField(unsigned int id, const char* column)
    {
        return Value(QStringLiteral("SELECT %1::text FROM zrpp.tasks WHERE id = %2").arg(QLatin1String(column)).arg(id))
            .toString()
            .toStdString();
    }

    // Posts a plain task with the given dependencies and priority and returns its ID; a zero ID
    // fails the test but is still returned.
    static unsigned int Post(const std::string& name, std::vector<unsigned int> after = {}, int priority = 0)
    {
        TZrParProcDbTaskSetup task;
        task.SetName(name, "-");
        task.SetExe("worker");
        task.SetPriority(priority);
        for (unsigned int id : after)
            task.SetTaskDependence(id);
        task.Post();
        EXPECT_NE(task.GetID(), 0u);
        return task.GetID();
    }

    // The cluster directory and port read from ZR_PG_STATE_FILE.
    std::string dir_;
    int port_ = 0;
    std::string db_;
    QSqlDatabase own_;

private:
    std::string iniName_;
    std::string iniPath_;
    // ConfigIniFn as it was before SetUp, or null while nothing has been replaced.
    const char* savedIni_ = nullptr;
};

TEST_F(TaskStoreTest, PostStoresEveryFieldAndTheParametersTreeByteForByte)
{
    CreateStore();
    // Ten thousand entries with multibyte characters, quotes and markup characters in both keys
    // and values, so the stored text must keep every byte.
    TZrXIniTree tree;
    TZrXIniTree::TItem* section = tree.AddSection(tree.Root(), "Größe ✓");
    for (int i = 0; i < 10000; ++i)
        tree.AddString(section, "Schlüssel_" + std::to_string(i) + "_日本", "Wert \"<&>\" ' é " + std::to_string(i));

    TZrParProcDbTaskSetup task;
    task.SetName("Übersicht", "Détails");
    task.SetBlockDescription("Block ß");
    task.SetExe("/opt/bin/wörker");
    task.SetExeParams("-a \"b c\" ; $(x)");
    task.SetParams(&tree);
    task.SetPriority(-7);
    // The largest 64-bit group ID; the table check below shows it is stored unchanged, not as a
    // negative number.
    task.SetGroupID(18446744073709551615UL);
    task.SetMultithreading(static_cast<TZrParProcTaskSetup::TMTType>(3));
    EXPECT_EQ(task.GetID(), 0u);
    ASSERT_NO_THROW(task.Post());
    const unsigned int id = task.GetID();
    ASSERT_NE(id, 0u);
    // Posting fills in the owner with the name of the user the process runs as.
    EXPECT_EQ(task.OwnerName, LoginName());

    // A task without dependencies is stored as ready, with no progress, no attempts and no
    // unfinished parents.
    const std::pair<const char*, std::string> fields[] = {
        {"name", "Übersicht"},
        {"details", "Détails"},
        {"block_description", "Block ß"},
        {"exe", "/opt/bin/wörker"},
        {"exe_params", "-a \"b c\" ; $(x)"},
        {"priority", "-7"},
        {"group_id", "18446744073709551615"},
        {"multithreading", "3"},
        {"owner_name", LoginName()},
        {"state", "ready"},
        {"progress", "0"},
        {"attempt", "0"},
        {"unfinished_parents", "0"},
    };
    for (const auto& [column, expected] : fields)
        EXPECT_EQ(TaskField(id, column), expected) << column;
    EXPECT_EQ(Count(QStringLiteral("SELECT count(*) FROM zrpp.tasks WHERE ready_at IS NOT NULL")), 1);

    // The stored parameters are compared with ZrFormatXIniTree's text byte by byte, and parsing
    // that text must give back an equal tree.
    const QByteArray stored =
        Value(QStringLiteral("SELECT params FROM zrpp.tasks WHERE id = %1").arg(id)).toString().toUtf8();
    const std::string bytes(stored.constData(), static_cast<std::size_t>(stored.size()));
    EXPECT_EQ(bytes, ZrFormatXIniTree(tree));
    EXPECT_TRUE(*ZrParseXIniTree(bytes, "stored").get() == tree);

    // A dependent waits, with its edge and count; the next ID is higher.
    const unsigned int child = Post("child", {id});
    EXPECT_GT(child, id);
    EXPECT_EQ(TaskField(child, "state"), "waiting");
    EXPECT_EQ(TaskField(child, "unfinished_parents"), "1");
    EXPECT_EQ(
        Count(
            QStringLiteral("SELECT count(*) FROM zrpp.task_edges WHERE parent = %1 AND child = %2").arg(id).arg(child)),
        1);
}

TEST_F(TaskStoreTest, RefusedPostsStoreNothing)
{
    CreateStore();
    const unsigned int parent = Post("parent");
    struct Case {
        const char* what;
        std::function<void()> prepare;
        std::vector<unsigned long> after;
        std::string says;
    };
    // 4294967296 is one past the 32-bit range; a parent marked for deletion refuses new
    // dependents; setval to 4294967295 leaves no ID for the next post.
    const Case cases[] = {
        {"unknown dependency", [] {}, {parent, 999999}, "it depends on task 999999, which is not in the task store."},
        {"dependency beyond 32 bits", [] {}, {4294967296UL}, "4294967296"},
        {"dependency being deleted",
         [&] { Sql("UPDATE zrpp.tasks SET stop_request = 'delete' WHERE id = " + std::to_string(parent) + ";"); },
         {parent},
         std::to_string(parent)},
        {"IDs used up", [&] { Sql("SELECT setval('zrpp.task_id_seq', 4294967295);"); }, {}, "4294967295"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Preparations accumulate: after the third case the parent stays marked for deletion, and
        // the sequence stays at its top for the rest of the cases.
        c.prepare();
        TZrParProcDbTaskSetup task;
        task.SetName("refused", "-");
        for (unsigned long id : c.after)
            task.SetTaskDependence(id);
        const std::string text = MessageOf([&] { task.Post(); });
        EXPECT_NE(text.find("refused"), std::string::npos) << text;
        EXPECT_NE(text.find(c.says), std::string::npos) << text;
        // The message carries only the store's reason, on one line.
        EXPECT_EQ(text.find('\n'), std::string::npos) << "the server's reason alone: " << text;
        EXPECT_EQ(task.GetID(), 0u);
        // Only the parent's row exists after each refusal.
        EXPECT_EQ(Count(QStringLiteral("SELECT count(*) FROM zrpp.tasks")), 1);
        EXPECT_EQ(Count(QStringLiteral("SELECT count(*) FROM zrpp.task_edges")), 0);
    }
    // The posts that were refused on their dependencies used no ID either
    // way: the IDs stay unique and only ever grow.
    Sql("SELECT setval('zrpp.task_id_seq', 4294967294);");
    Sql("UPDATE zrpp.tasks SET stop_request = NULL;");
    EXPECT_EQ(Post("last"), 4294967295u);
}

// A task's retries: what SetRetries gives, else the system setting
// default_retries at the post; a number out of range is refused before
// anything is sent.
TEST_F(TaskStoreTest, RetriesAreStoredOrTakenFromTheSystemSetting)
{
    CreateStore();
    // The store's default for tasks that leave their retries unset.
    Sql("UPDATE zrpp.system_settings SET value = 4 WHERE key = 'default_retries';");
    // -1 means unset: the store's default applies at posting.
    EXPECT_EQ(TZrParProcDbTaskSetup().GetRetries(), -1) << "the system's default unless set";
    struct TCase {
        int retries;
        bool noRetry;
        const char* stored; // null: refused
        std::string says;   // what the refusal says
    };
    const std::string outOfRange = " is out of range";
    // From 0 to 1000 is stored as given, -1 takes the setting 4, no retry with -1 or 0 stores 0,
    // and no retry with a positive count is refused.
    const TCase cases[] = {
        {-1, false, "4", ""},
        {0, false, "0", ""},
        {1, false, "1", ""},
        {1000, false, "1000", ""},
        {-1, true, "0", ""},
        {0, true, "0", ""},
        {1001, false, nullptr, "its number of retries 1001" + outOfRange},
        {-2, false, nullptr, "its number of retries -2" + outOfRange},
        {INT_MIN, false, nullptr, "its number of retries " + std::to_string(INT_MIN) + outOfRange},
        {2, true, nullptr, "no retry"},
    };
    long long posted = 0;
    for (const TCase& c : cases) {
        SCOPED_TRACE(std::to_string(c.retries) + (c.noRetry ? ", no retry" : ""));
        TZrParProcDbTaskSetup task;
        task.SetName("retried", "-");
        task.SetRetries(c.retries);
        task.SetNoRetry(c.noRetry);
        // The getter returns what was set, even a value that posting will refuse.
        EXPECT_EQ(task.GetRetries(), c.retries);
        if (!c.stored) {
            const std::string text = MessageOf([&] { task.Post(); });
            EXPECT_NE(text.find(c.says), std::string::npos) << text;
            // A refused value is reported as a refusal, not as a failure to read or change the
            // store.
            EXPECT_EQ(text.find("cannot be read or changed"), std::string::npos) << "a refusal, no fault: " << text;
            EXPECT_EQ(task.GetID(), 0u);
            continue;
        }
        ASSERT_NO_THROW(task.Post());
        ++posted;
        EXPECT_EQ(TaskField(task.GetID(), "retries"), c.stored);
        EXPECT_EQ(TaskField(task.GetID(), "retries_used"), "0");
    }
    // Refused posts add no row, so the rows equal the successful posts.
    EXPECT_EQ(Count(QStringLiteral("SELECT count(*) FROM zrpp.tasks")), posted) << "a refused post stores nothing";
}

// A field beyond its bound is refused before anything is sent, and the
// parameters beyond the store's setting by the store; the message names the
// field, its size and the bound, and nothing of a refused batch is stored.
TEST_F(TaskStoreTest, APostBeyondItsSizeBoundsStoresNothing)
{
    CreateStore();
    // 262144 bytes is the store's limit for a task's parameters text.
    Sql("UPDATE zrpp.system_settings SET value = 262144 WHERE key = 'max_params_size';");
    using TSetup = TZrParProcDbTaskSetup;
    // A chain of `depth` sections, each inside the one before; the first has a null parent.
    const auto nested = [](int depth) {
        TZrXIniTreeHandle tree = var_a_legacy::make_var_a<TZrXIniTree>();
        TZrXIniTree::TItem* section = nullptr;
        for (int i = 0; i < depth; ++i)
            section = tree->AddSection(section, "s");
        return tree;
    };
    // A tree whose x-ini text is `bytes` long.
    const auto ofSize = [](std::size_t bytes) {
        TZrXIniTreeHandle tree = var_a_legacy::make_var_a<TZrXIniTree>();
        TZrXIniTree::TItem* entry = tree->AddString(tree->Root(), "v", std::string());
        const std::size_t frame = ZrFormatXIniTree(*tree).size();
        tree->SetString(entry, std::string(bytes - frame, 'p'));
        EXPECT_EQ(ZrFormatXIniTree(*tree).size(), bytes);
        return tree;
    };
    struct TCase {
        const char* what;
        std::function<void(TSetup&)> set;
        const char* says; // empty: posted
    };
    // The name, details and Exe are each limited to 4096 bytes and ExeParams to 65536 bytes; the
    // parameters are limited by depth and by the store's size setting.
    const TCase cases[] = {
        {"name at its bound", [](TSetup& t) { t.SetName(std::string(TSetup::kMaxNameBytes, 'n'), "-"); }, ""},
        {"name a byte over", [](TSetup& t) { t.SetName(std::string(TSetup::kMaxNameBytes + 1, 'n'), "-"); },
         "the size of its name is 4097 bytes; at most 4096 bytes are allowed"},
        {"details a byte over", [](TSetup& t) { t.SetName("t", std::string(TSetup::kMaxDetailsBytes + 1, 'd')); },
         "the size of its details is 4097 bytes"},
        {"Exe at its bound", [](TSetup& t) { t.SetExe(std::string(TSetup::kMaxExeBytes, 'e')); }, ""},
        {"Exe a byte over", [](TSetup& t) { t.SetExe(std::string(TSetup::kMaxExeBytes + 1, 'e')); },
         "the size of its Exe is 4097 bytes"},
        {"ExeParams at its bound", [](TSetup& t) { t.SetExeParams(std::string(TSetup::kMaxExeParamsBytes, 'x')); }, ""},
        {"ExeParams a byte over", [](TSetup& t) { t.SetExeParams(std::string(TSetup::kMaxExeParamsBytes + 1, 'x')); },
         "the size of its ExeParams is 65537 bytes; at most 65536"},
        {"sections as deep as the reader reads", [&](TSetup& t) { t.SetParams(nested(ZrXIniMaxDepth).get()); }, ""},
        {"sections a level deeper", [&](TSetup& t) { t.SetParams(nested(30000).get()); },
         "its parameters nest sections 30000 levels deep; at most 256 levels are allowed"},
        {"parameters at the store's setting", [&](TSetup& t) { t.SetParams(ofSize(262144).get()); }, ""},
        {"parameters a byte over the store's setting", [&](TSetup& t) { t.SetParams(ofSize(262145).get()); },
         "the size of its parameters is 262145 bytes; at most 262144 bytes are allowed (system setting "
         "max_params_size)"},
    };
    long long stored = 0;
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.what);
        // A valid task ahead of the one under test: a refusal must leave it without an ID, since a
        // batch is posted entirely or not at all.
        TSetup first, task;
        first.SetName("first of the batch", "-");
        task.SetName("t", "-");
        c.set(task);
        // An empty `says` means both tasks are stored.
        if (*c.says == '\0') {
            ASSERT_NO_THROW(TSetup::PostBatch({&first, &task}));
            stored += 2;
        } else {
            const std::string text = MessageOf([&] { TSetup::PostBatch({&first, &task}); });
            EXPECT_NE(text.find(c.says), std::string::npos) << text;
            EXPECT_EQ(first.GetID(), 0u);
        }
        // The row count grows by two for each accepted case and stays the same for each refusal.
        EXPECT_EQ(Count(QStringLiteral("SELECT count(*) FROM zrpp.tasks")), stored);
    }

    // A name far beyond its bound is cut in the message, at a character.
    TSetup huge;
    // A two-byte UTF-8 sequence follows the first 99 bytes of the 30 MiB name; the quoted name in
    // the message ends with those 99 bytes and "...", so the sequence is left out whole rather
    // than split.
    huge.SetName(std::string(99, 'n') + "\xC3\xA4" + std::string(30 << 20, 'n'), "-");
    const std::string text = MessageOf([&] { huge.Post(); });
    EXPECT_LT(text.size(), 400u);
    EXPECT_NE(text.find("\"" + std::string(99, 'n') + "...\""), std::string::npos) << text;
}

TEST_F(TaskStoreTest, AnUnreachableDatabaseIsNamedInTheRefusal)
{
    // A port that refuses every connection, so posting cannot reach any database.
    TZrRefusingPort refusing;
    WriteSettings(refusing.Port());
    TZrParProcDbTaskSetup task;
    task.SetName("lonely", "-");
    const std::string text = MessageOf([&] { task.Post(); });
    EXPECT_NE(text.find("lonely"), std::string::npos) << text;
    // The message names the task and includes the resource text for a database that cannot be
    // opened.
    EXPECT_NE(text.find(ZrResString("global.DbNotOpenedError")), std::string::npos) << text;
}

TEST_F(TaskStoreTest, BatchPostsAllOrNothing)
{
    CreateStore();
    const unsigned int parent = Post("parent");
    TZrParProcDbTaskSetup a, b, c;
    a.SetName("a", "-");
    b.SetName("b", "-");
    b.SetTaskDependence(parent);
    c.SetName("c", "-");
    // A batch gets increasing IDs in the order given, all after the parent's.
    ASSERT_NO_THROW(TZrParProcDbTaskSetup::PostBatch({&a, &b, &c}));
    EXPECT_LT(parent, a.GetID());
    EXPECT_LT(a.GetID(), b.GetID());
    EXPECT_LT(b.GetID(), c.GetID());
    EXPECT_EQ(TaskField(b.GetID(), "state"), "waiting");

    TZrParProcDbTaskSetup d, e;
    d.SetName("d", "-");
    e.SetName("e", "-");
    // An ID that is in no row, so the whole batch is refused.
    e.SetTaskDependence(424242);
    const std::string text = MessageOf([&] { TZrParProcDbTaskSetup::PostBatch({&d, &e}); });
    EXPECT_NE(text.find("\"e\""), std::string::npos) << text;
    EXPECT_EQ(d.GetID(), 0u);
    // Four rows: the parent, a, b and c; nothing of d or e.
    EXPECT_EQ(Count(QStringLiteral("SELECT count(*) FROM zrpp.tasks")), 4);
}

// Tasks without dependencies go to the store together; each row is what
// posting it alone stores, field by field, and the IDs follow the order.
TEST_F(TaskStoreTest, ABatchStoredTogetherGivesTheRowsOfPostsOneByOne)
{
    CreateStore();
    TZrXIniTree tree;
    TZrXIniTree::TItem* section = tree.AddSection(nullptr, "Größe \"x\"");
    tree.AddString(section, "text", "a\\b \"c\" \t é 日本 <&>");
    tree.AddInt(nullptr, "n", -3);
    // Each variant changes priority, group, multithreading, parameters, retries and run time
    // limit, so the rows differ in every field that can vary.
    const auto describe = [&](TZrParProcDbTaskSetup& task, int variant) {
        task.SetName("Übersicht \"" + std::to_string(variant) + "\" \\ ", "Détails\n");
        task.SetBlockDescription("Block ß");
        task.SetExe("/opt/bin/wörker");
        task.SetExeParams("-a \"b c\" ; $(x)");
        if (variant % 2 == 0)
            task.SetParams(&tree);
        task.SetPriority(variant % 3 == 0 ? -7 : 1000);
        task.SetGroupID(variant == 0 ? 18446744073709551615UL : static_cast<unsigned long>(variant));
        task.SetMultithreading(static_cast<TZrParProcTaskSetup::TMTType>(variant % 4));
        task.SetNoRetry(variant == 1);
        task.SetRunTimeLimit(variant == 2 ? 31536000000LL : variant == 3 ? 0 : -1);
        task.SetRetries(variant == 1 ? -1 : variant == 4 ? 1000 : variant == 5 ? -1 : 2);
    };
    constexpr int kVariants = 6;
    // Each variant is posted twice: once alone and once in the batch.
    std::vector<TZrParProcDbTaskSetup> batch(kVariants), alone(kVariants);
    std::vector<TZrParProcDbTaskSetup*> pointers;
    for (int i = 0; i < kVariants; ++i) {
        describe(batch[i], i);
        describe(alone[i], i);
        pointers.push_back(&batch[i]);
        // Every single post comes first, so the batch's IDs start after the last single one.
        ASSERT_NO_THROW(alone[i].Post());
    }
    ASSERT_NO_THROW(TZrParProcDbTaskSetup::PostBatch(pointers));
    // row(...)::text turns the selected columns into one string; ready_at is compared only as set
    // or not, since its time differs.
    const char* row = "row(name, details, block_description, exe, exe_params, params, priority, group_id, "
                      "multithreading, profile, owner_name, owner_login, state, unfinished_parents, reason, "
                      "ended_at, no_retry, run_time_limit, retries, retries_used, attempt, progress, held, "
                      "ready_at IS NOT NULL)";
    for (int i = 0; i < kVariants; ++i) {
        SCOPED_TRACE(i);
        // The batch's first ID directly follows the last single post, and each later one follows
        // the one before.
        EXPECT_EQ(batch[i].GetID(), (i == 0 ? alone.back().GetID() : batch[i - 1].GetID()) + 1);
        EXPECT_EQ(TaskField(batch[i].GetID(), row), TaskField(alone[i].GetID(), row));
    }
}

TEST_F(TaskStoreTest, EachThreadPostsOnOneConnectionOfItsOwn)
{
    CreateStore();
    // Counts the sessions on this database other than the query's own.
    const QString sessions = QStringLiteral(
        "SELECT count(*) FROM pg_stat_activity WHERE datname = current_database() AND pid <> pg_backend_pid()");
    Count(sessions); // the test's own connection first
    std::promise<void> posted;
    std::promise<void> counted;
    std::vector<unsigned int> ids;
    // The thread posts five times, then keeps running until the count is done, so its connection
    // stays open while being counted.
    std::thread poster([&] {
        for (int i = 0; i < 5; ++i)
            ids.push_back(Post("from a thread"));
        posted.set_value();
        counted.get_future().wait();
    });
    posted.get_future().wait();
    // Five posts from one thread used one connection.
    EXPECT_EQ(Count(sessions), 1);
    for (int i = 0; i < 3; ++i)
        ids.push_back(Post("from the main thread"));
    // The main thread's three posts added one connection of its own.
    EXPECT_EQ(Count(sessions), 2);
    counted.set_value();
    poster.join();
    // All eight IDs differ.
    EXPECT_EQ(std::set<unsigned int>(ids.begin(), ids.end()).size(), 8u);
}

TEST_F(TaskStoreTest, TheWaitSeesStatesAndProgressOfTheStore)
{
    CreateStore();
    // A wait queries every 100 ms.
    Sql("UPDATE zrpp.system_settings SET value = 100 WHERE key = 'wait_query_interval';");
    const unsigned int first = Post("first");
    const unsigned int second = Post("second", {first});
    const std::string ids = std::to_string(first) + ", " + std::to_string(second);
    const auto set = [&](const std::string& sql) { return [this, sql] { Sql(sql); }; };
    // Each step runs before its pass's query, and positions average the tasks' progress: 0 at
    // first, then (0.5 + 0) / 2 = 0.25, then 0.5 with the first finished and counted as 1 although
    // it reports 0.2, then 1 with both finished.
    TScriptedHandler handler({
        [] {},
        set("UPDATE zrpp.tasks SET state = 'running', progress = 0.5 WHERE id = " + std::to_string(first) + ";"),
        set("UPDATE zrpp.tasks SET state = 'finished', progress = 0.2 WHERE id = " + std::to_string(first) +
            "; UPDATE zrpp.tasks SET state = 'starting' WHERE id = " + std::to_string(second) + ";"),
        set("UPDATE zrpp.tasks SET state = 'finished', progress = 1 WHERE id IN (" + ids + ");"),
    });
    TZrParProcDbTaskControl control;
    std::vector<TZrParProcTask::TState> states;
    // Each task has weight 1.0; the states come back in the order of the tasks.
    EXPECT_TRUE(control.WaitTasks({{first, 1.0}, {second, 1.0}}, &states, false, &handler));
    // A finished task counts as complete whatever progress it last reported.
    EXPECT_EQ(handler.positions, (std::vector<double>{0.0, 0.25, 0.5, 1.0}));
    EXPECT_EQ(states, (std::vector<TZrParProcTask::TState>{TZrParProcTask::Finished, TZrParProcTask::Finished}));

    // Every stored state maps as the table says, and a held task that has
    // not ended waits (New) whatever its state; a task not in the store is
    // Unknown.
    for (const bool held : {false, true}) {
        for (const TZrParProcTaskStateInfo& s : ZrParProcTaskStates) {
            SCOPED_TRACE(std::string(s.Name) + (held ? ", held" : ""));
            Sql(std::string("UPDATE zrpp.tasks SET state = '") + s.Name + "', held = " + (held ? "true" : "false") +
                " WHERE id = " + std::to_string(first) + ";");
            // Preset as a wait presets it; ID 77777 is in no row.
            TZrParProcTaskControl::TParProcStateParams::TTaskInfo info{TZrParProcTask::Unknown, 0.0}, gone = info;
            TZrParProcTaskControl::TParProcStateParams params;
            params.Tasks = {{first, &info}, {77777, &gone}};
            control.QueryParProcState(params);
            // Only Finished and Failed count as ended, so a held task that has ended keeps its own
            // state.
            const bool ended = s.WaitSees == TZrParProcTask::Finished || s.WaitSees == TZrParProcTask::Failed;
            EXPECT_EQ(info.State, held && !ended ? TZrParProcTask::New : s.WaitSees);
            EXPECT_EQ(gone.State, TZrParProcTask::Unknown);
        }
    }
}

TEST_F(TaskStoreTest, PassesOfAWaitWithoutHandlerKeepTheQueryInterval)
{
    CreateStore();
    const long long interval = 150;
    Sql("UPDATE zrpp.system_settings SET value = " + std::to_string(interval) + " WHERE key = 'wait_query_interval';");
    const unsigned int id = Post("slow");

    // Counts the passes and ends the task at the fifth.
    struct TCounting : TZrParProcDbTaskControl {
        std::function<void()> atFifth;
        std::vector<long long> times;
        QElapsedTimer clock;
        void QueryParProcState(const TParProcStateParams& params) override
        {
            if (times.size() == 4)
                atFifth();
            TZrParProcDbTaskControl::QueryParProcState(params);
            // The time is taken after each query returns.
            times.push_back(clock.elapsed());
        }
    } control;
    control.atFifth = [&] { Sql("UPDATE zrpp.tasks SET state = 'finished' WHERE id = " + std::to_string(id) + ";"); };
    control.clock.start();
    EXPECT_TRUE(control.WaitTasks({{id, 1.0}}, nullptr, false, nullptr));
    ASSERT_EQ(control.times.size(), 5u);
    // The first pass reads the interval; every later one keeps it (less the
    // time a query itself may take).
    for (std::size_t i = 2; i < control.times.size(); ++i)
        EXPECT_GE(control.times[i] - control.times[i - 1], interval - 50) << "pass " << i;
}

TEST_F(TaskStoreTest, AnOutageShowsTheLastKnownStatesAndIsLoggedOnce)
{
    CreateStore();
    Sql("UPDATE zrpp.system_settings SET value = 100 WHERE key = 'wait_query_interval';");
    const unsigned int id = Post("kept");
    // `gone` is queried before the outage and found missing; `never` is asked about only during
    // the outage.
    const unsigned int gone = id + 1, never = id + 2;
    Sql("UPDATE zrpp.tasks SET state = 'running', progress = 0.4 WHERE id = " + std::to_string(id) + ";");
    TZrParProcDbTaskControl control;
    using TInfo = TZrParProcTaskControl::TParProcStateParams::TTaskInfo;
    // The states of `tasks` after one query, each preset as a wait presets it.
    const auto query = [&](const std::vector<unsigned int>& tasks) {
        std::vector<TInfo> infos(tasks.size(), TInfo{TZrParProcTask::Unknown, 0.0});
        TZrParProcTaskControl::TParProcStateParams params;
        for (std::size_t i = 0; i < tasks.size(); ++i)
            params.Tasks.emplace_back(tasks[i], &infos[i]);
        control.QueryParProcState(params);
        return infos;
    };
    // Before any query the store counts as not reached.
    EXPECT_FALSE(control.StoreReached());
    std::vector<TInfo> infos = query({id, gone});
    EXPECT_TRUE(control.StoreReached());
    EXPECT_EQ(infos[0].State, TZrParProcTask::Running);
    EXPECT_EQ(infos[1].State, TZrParProcTask::Unknown) << "not in the store";

    ZrLogCapture log;
    // Runs in the postgres database, since the test's database refuses connections from here on;
    // terminating its backends drops the control's open connection too.
    Sql("ALTER DATABASE " + db_ +
            " ALLOW_CONNECTIONS false; SELECT pg_terminate_backend(pid) FROM pg_stat_activity "
            "WHERE datname = '" +
            db_ + "';",
        "postgres");
    // Three passes give the same states from memory but log the outage only once.
    for (int pass = 0; pass < 3; ++pass) {
        infos = query({id, gone, never});
        EXPECT_EQ(infos[0].State, TZrParProcTask::Running) << "its last known state";
        EXPECT_DOUBLE_EQ(infos[0].Progress, 0.4);
        EXPECT_EQ(infos[1].State, TZrParProcTask::Unknown) << "known to be gone";
        // A task never read is reported as New, so the wait goes on rather than failing.
        EXPECT_EQ(infos[2].State, TZrParProcTask::New) << "never seen: no reason to fail a wait";
    }
    EXPECT_EQ(log.Count(), 1u);
    EXPECT_TRUE(log.Contains("cannot be reached")) << "the outage";

    Sql("ALTER DATABASE " + db_ + " ALLOW_CONNECTIONS true;", "postgres");
    Sql("UPDATE zrpp.tasks SET state = 'finished';");
    // Once the store can be reached again, `never` is read for real and turns out to be Unknown.
    infos = query({id, never});
    EXPECT_EQ(infos[0].State, TZrParProcTask::Finished);
    EXPECT_EQ(infos[1].State, TZrParProcTask::Unknown) << "read now: not in the store";
    query({id});
    // The end of the outage adds exactly one more entry to the log.
    EXPECT_EQ(log.Count(), 2u);
    EXPECT_TRUE(log.Contains("can be reached again")) << "the end of the outage, once";
}

TEST_F(TaskStoreTest, DeletingFailsTheDependentsOfUnfinishedTasksOnly)
{
    CreateStore();
    const unsigned int done = Post("done");
    const unsigned int afterDone = Post("after done", {done});
    const unsigned int waiting = Post("waiting");
    const unsigned int child = Post("child", {waiting});
    const unsigned int grandchild = Post("grandchild", {child});
    const unsigned int running = Post("running");
    const unsigned int afterRunning = Post("after running", {running});
    const auto id = [](unsigned int n) { return std::to_string(n); };
    // What the daemon would have done: the first parent finished and its
    // dependent became ready; the other one runs.
    Sql("UPDATE zrpp.tasks SET state = 'finished', progress = 1 WHERE id = " + id(done) +
        "; UPDATE zrpp.tasks SET state = 'ready', unfinished_parents = 0 WHERE id = " + id(afterDone) +
        "; UPDATE zrpp.tasks SET state = 'running', computer = 'c1', attempt = 1 WHERE id = " + id(running) + ";");

    TZrParProcDbTaskControl control;
    // An ID in no row does not make the deletion fail.
    ASSERT_NO_THROW(control.DeleteTasks({done, waiting, running, 99999}));

    struct Expect {
        unsigned int task;
        const char* state; // empty: the row is gone
        std::string reason;
    };
    // Deleting a finished task leaves its dependent alone; deleting a waiting task fails its
    // child, and the child's failure fails the grandchild; a running task stays, marked for
    // deletion, and its dependent fails.
    const Expect expected[] = {
        {done, "", ""},
        {afterDone, "ready", ""},
        {waiting, "", ""},
        {child, "failed", "dependency " + id(waiting) + " was deleted"},
        {grandchild, "failed", "dependency " + id(child) + " failed"},
        {running, "running", ""},
        {afterRunning, "failed", "dependency " + id(running) + " was deleted"},
    };
    for (const Expect& e : expected) {
        SCOPED_TRACE(e.task);
        EXPECT_EQ(TaskField(e.task, "state"), e.state);
        EXPECT_EQ(TaskField(e.task, "reason"), e.reason);
    }
    EXPECT_EQ(TaskField(running, "stop_request"), "delete");
    // The edges left are child to grandchild and running to its dependent; every edge from a
    // deleted row is gone.
    EXPECT_EQ(Count(QStringLiteral("SELECT count(*) FROM zrpp.task_edges")), 2) << "only the edges of the ones left";
}

// A submitter posts under its own login, may not pass the priority cap and
// may not remove another login's task; each refusal is the database's own
// reason, and changes nothing.
TEST_F(TaskStoreTest, ASubmitterIsRefusedWhatItsKindMayNotDo)
{
    CreateStore();
    const unsigned int others = Post("the owner's");
    // A login granted the roles of the submitter kind.
    const std::string login = MakeLogin("sub", "submitter");
    // Only TZrParProcTaskStoreRefusal counts; any other exception or a normal return fails the
    // test.
    const auto refusal = [](const std::function<void()>& action) {
        try {
            action();
        } catch (const TZrParProcTaskStoreRefusal& refused) {
            return refused.str();
        } catch (const std::exception& e) {
            ADD_FAILURE() << "not a refusal: " << e.what();
            return std::string();
        }
        ADD_FAILURE() << "not refused";
        return std::string();
    };
    unsigned int own = 0;
    // Runs on its own thread so the classes connect as the submitter.
    AsLogin(login, [&] {
        own = Post("its own");

        TZrParProcDbTaskSetup low, high;
        low.SetName("low", "-");
        high.SetName("high", "-");
        // 1001 is one above the submitter's priority cap of 1000.
        high.SetPriority(1001);
        const std::string post = refusal([&] { TZrParProcDbTaskSetup::PostBatch({&low, &high}); });
        EXPECT_EQ(post, "Cannot post the task \"high\": its priority 1001 is above 1000, the highest a submitter may "
                        "give (system setting submitter_priority_cap; an operator may give any)");
        EXPECT_EQ(low.GetID(), 0u) << "the batch is all or nothing";

        TZrParProcDbTaskControl control;
        // One of the two tasks belongs to another login, so neither is removed.
        const std::string removal = refusal([&] { control.DeleteTasks({own, others}); });
        EXPECT_EQ(removal, "task " + std::to_string(others) + " belongs to " + kUser + ": " + login +
                               " may not remove it (only its owner or an operator may); nothing was changed");

        TZrParProcTaskControl::TParProcStateParams::TTaskInfo info{TZrParProcTask::Unknown, 0.0};
        TZrParProcTaskControl::TParProcStateParams params;
        params.Tasks = {{others, &info}};
        control.QueryParProcState(params);
        // The submitter can read the state of another login's task; a ready task is reported as
        // New.
        EXPECT_EQ(info.State, TZrParProcTask::New) << "every task's state is public";
    });
    ASSERT_NE(own, 0u);
    // Two rows: the owner's task and the submitter's own; nothing of the refused batch.
    EXPECT_EQ(Count(QStringLiteral("SELECT count(*) FROM zrpp.tasks")), 2);
    EXPECT_EQ(TaskField(own, "owner_login"), login);
    // owner_login is the database login, while owner_name is the process's user name.
    EXPECT_EQ(TaskField(own, "owner_name"), LoginName()) << "the name of the user the process runs as";

    // Its owner may remove the submitter's task.
    AsLogin(login, [&] { EXPECT_NO_THROW(TZrParProcDbTaskControl().DeleteTasks({own})); });
    EXPECT_EQ(Count(QStringLiteral("SELECT count(*) FROM zrpp.tasks")), 1);
}

// Migration 5 makes roles: making or upgrading a store without CREATEROLE
// fails with a message that says so, and leaves the store as it was.
TEST_F(TaskStoreTest, MakingRolesWithoutCreateRoleIsRefusedClearly)
{
    // An empty database, owned below by a login without CREATEROLE.
    CreateDb("--no-schema");
    const std::string login = MakeLogin("nocr", "");
    Sql("ALTER DATABASE " + db_ + " OWNER TO " + login + ";");
    // A connection of its own made directly with QSqlDatabase, so the test controls which login
    // makes the store.
    QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QPSQL"), QStringLiteral("nocreaterole"));
    db.setHostName(QStringLiteral("127.0.0.1"));
    db.setPort(port_);
    db.setDatabaseName(QString::fromStdString(db_));
    db.setUserName(QString::fromStdString(login));
    db.setPassword(QString::fromLatin1(kLoginPassword));
    ASSERT_TRUE(db.open()) << db.lastError().text().toStdString();
    const std::string says = "0005_logins_and_rights.sql failed: it makes the kinds of login as roles of the cluster, "
                             "which needs a login with CREATEROLE (or a superuser), and \"" +
                             login + "\" has none";

    // Two attempts fail the same way, and the version stays 0, so the failed attempt left nothing
    // behind.
    const std::string init = MessageOf([&] { ZrTaskStoreInit(db); });
    EXPECT_NE(init.find(says), std::string::npos) << init;
    EXPECT_THROW(ZrTaskStoreInit(db), TZrParProcTaskStoreRefusal);
    EXPECT_EQ(ZrTaskStoreVersion(db), 0);

    // Migrations 1 to 4 are applied as the login itself, giving a version-4 store that login owns.
    std::string older = "SET ROLE " + login + ";\n";
    for (const char* file :
         {"0001_task_store.sql", "0002_run_time_limit.sql", "0003_daemon_wakeups.sql", "0004_failure_policy.sql"})
        older += ReadText(std::string(ZR_MIGRATIONS_DIR "/") + file);
    Sql(older);
    ASSERT_EQ(ZrTaskStoreVersion(db), 4);
    // The upgrade stops at migration 5 and leaves the store at version 4.
    const std::string upgrade = MessageOf([&] { ZrTaskStoreUpgrade(db); });
    EXPECT_NE(upgrade.find(says), std::string::npos) << upgrade;
    EXPECT_EQ(ZrTaskStoreVersion(db), 4);
    db.close();
}

TEST_F(TaskStoreTest, InitMakesBothSchemasInAnEmptyDatabaseOnce)
{
    // An empty database, to be made into a store by ZrTaskStoreInit.
    CreateDb("--no-schema");
    QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QPSQL"), QStringLiteral("init"));
    db.setHostName(QStringLiteral("127.0.0.1"));
    db.setPort(port_);
    db.setDatabaseName(QString::fromStdString(db_));
    db.setUserName(QString::fromLatin1(kUser));
    db.setPassword(QString::fromLatin1(kPassword));
    ASSERT_TRUE(db.open()) << db.lastError().text().toStdString();
    EXPECT_EQ(ZrTaskStoreVersion(db), 0);
    ASSERT_NO_THROW(ZrTaskStoreInit(db));
    EXPECT_EQ(ZrTaskStoreVersion(db), ZrTaskStoreRequiredVersion());

    // A second init is refused and names the version already present.
    const std::string again = MessageOf([&] { ZrTaskStoreInit(db); });
    EXPECT_NE(again.find(std::to_string(ZrTaskStoreRequiredVersion())), std::string::npos) << again;
    // OpenDb accepts what init made, and posting works on it.
    ASSERT_NO_THROW(Db());
    EXPECT_NE(Post("first"), 0u);
    db.close();
}

TEST_F(TaskStoreTest, UpgradeFromTheFirstMigrationKeepsTheTasks)
{
    CreateDb("--no-schema");
    // Builds a version-1 store by hand, as the login: the version table with the required database
    // version, migration 1, and one running task.
    Sql(std::string("SET ROLE ") + kUser +
        "; CREATE TABLE public.processing_parameters (db_version_sha text);"
        "INSERT INTO public.processing_parameters VALUES ('" +
        kZrRequiredDbVersion + "');" + ReadText(ZR_MIGRATIONS_DIR "/0001_task_store.sql") +
        "INSERT INTO zrpp.tasks (id, name, details, block_description, exe, exe_params, params, priority, group_id,"
        " multithreading, profile, owner_name, state, progress)"
        " VALUES (nextval('zrpp.task_id_seq'), 'old', '-', '', 'w', '', '', 0, 0, 0, '', 'someone', 'running', 0.3);");
    // The version read is the one of migration 1.
    ASSERT_EQ(ZrTaskStoreVersion(Db()), 1);

    // The classes refuse the old store, naming both numbers.
    TZrParProcDbTaskSetup task;
    task.SetName("new", "-");
    const std::string text = MessageOf([&] { task.Post(); });
    // The expected text fills the placeholders of the resource text in order: the version found,
    // then the one needed.
    TZrMessage versions(ZrResString("global.ErrTaskStoreVersion_found_needed"));
    versions << "1" << std::to_string(ZrTaskStoreRequiredVersion());
    EXPECT_NE(text.find(versions.str()), std::string::npos) << text;

    // Upgrade returns how many migrations it applied: every one after the first.
    EXPECT_EQ(ZrTaskStoreUpgrade(Db()), ZrTaskStoreRequiredVersion() - 1);
    EXPECT_EQ(ZrTaskStoreVersion(Db()), ZrTaskStoreRequiredVersion());
    // A store that is already current gets no migrations.
    EXPECT_EQ(ZrTaskStoreUpgrade(Db()), 0);
    EXPECT_EQ(TaskField(1, "name"), "old");
    EXPECT_EQ(TaskField(1, "state"), "running");

    ASSERT_NO_THROW(task.Post());
    // The sequence continues after the old task's ID 1.
    EXPECT_EQ(task.GetID(), 2u);
    TZrParProcDbTaskControl control;
    TZrParProcTaskControl::TParProcStateParams::TTaskInfo info{TZrParProcTask::Unknown, 0.0};
    TZrParProcTaskControl::TParProcStateParams params;
    params.Tasks = {{1, &info}};
    control.QueryParProcState(params);
    // The old row reads back through the classes with its state and progress.
    EXPECT_EQ(info.State, TZrParProcTask::Running);
    EXPECT_DOUBLE_EQ(info.Progress, 0.3);

    // A store newer than the library is refused too.
    Sql("UPDATE zrpp.store_version SET version = 99;");
    const std::string newer = MessageOf([&] { ZrTaskStoreUpgrade(Db()); });
    EXPECT_NE(newer.find("99"), std::string::npos) << newer;
}

} // namespace

// QSqlDatabase loads its drivers through the application object, and the
// connection settings file lies beside the program: one lives for the run.
int main(int argc, char** argv)
{
    // Made before the tests run and kept for the whole run, as the comment above requires.
    QCoreApplication app(argc, argv);
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
