// The fixture of the processing system's tests: zrparprocd runs as real
// processes against the test cluster (a database of its own per test, or a
// cluster of its own), tasks are posted through TZrParProcDbTaskSetup, and the
// helper worker (tests/helpers/zr_test_worker) records when it ran and what
// it got. The system settings are short (100 ms heartbeats). Everything runs
// as the database's owner (an admin of the task store) unless a test makes
// logins of the kinds with MakeLogin. Header only: the test programs that use
// it define ZR_ZRPARPROCD_EXE, ZR_TEST_WORKER_EXE, ZR_PG_STATE_FILE and
// ZR_PG_SCRIPT.
#pragma once

#include <ZrOpenDb.h>
#include <ZrParProcConfigData.h>
#include <ZrParProcDbTaskSetup.h>

#include "ZrTestEnv.h"
#include "ZrTestProcess.h"
#include "db/ZrOpenDb_internal.h"

#include <ZrXIniTree.h>

#include <QCoreApplication>
#include <QSettings>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QStringList>
#include <QVariant>

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <pwd.h>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace zr_processing {

using namespace std::chrono_literals;

inline const char kUser[] = "zr_processing_tester";
inline const char kPassword[] = "proc'pw\"2";
// The password of every login that MakeLogin makes.
inline const char kLoginPassword[] = "login'pw\"3";
inline const std::string WorkerExe = ZR_TEST_WORKER_EXE;

// Each step of a test waits at most this long for the system.
constexpr auto StepTimeout = 20s;

// Puts the file `from` at `to`: a hard link, or a copy (mode 0755) where the
// two lie on different devices.
inline void ZrLinkOrCopy(const std::string& from, const std::string& to)
{
    if (link(from.c_str(), to.c_str()) == 0)
        return;
    std::filesystem::copy_file(from, to);
    std::filesystem::permissions(to, std::filesystem::perms(0755));
}

// When one worker started and ended (microseconds, monotonic clock).
struct TRunTimes {
    long long start = -1;
    long long end = -1;
};

inline std::map<unsigned, TRunTimes> ReadTimes(const std::string& file)
{
    std::map<unsigned, TRunTimes> times;
    std::ifstream in(file);
    std::string what;
    unsigned id = 0;
    long long us = 0;
    while (in >> what >> id >> us)
        (what == "start" ? times[id].start : times[id].end) = us;
    return times;
}

// The most workers that ran at once, from their records.
inline int MostAtOnce(const std::map<unsigned, TRunTimes>& times)
{
    std::vector<std::pair<long long, int>> events;
    for (const auto& [id, t] : times) {
        events.push_back({t.start, +1});
        events.push_back({t.end, -1});
    }
    // An end and a start at the same moment do not overlap.
    std::sort(events.begin(), events.end());
    int now = 0;
    int most = 0;
    for (const auto& [at, step] : events)
        most = std::max(most, now += step);
    return most;
}

class ProcessingSystemTest : public ZrTempHomeTest {
protected:
    void SetUp() override
    {
        ZrTempHomeTest::SetUp();
        std::ifstream state(ZR_PG_STATE_FILE);
        if (WorkerExe.empty() || !(std::getline(state, dir_) && state >> port_) || port_ <= 0) {
            const char* ci = std::getenv("CI");
            const std::string problem = "no PostgreSQL test server or no zrparprocd: run the tests through ctest";
            if (ci && std::string(ci) == "true")
                FAIL() << problem;
            GTEST_SKIP() << problem;
        }
        if (ownCluster_)
            StartOwnCluster();
        // Daemons need to reach their homes inside it; run as another
        // account than the test's (below), their workers leave there what
        // they saw.
        chmod(Home().c_str(), geteuid() == 0 ? 01777 : 0755);
        if (geteuid() == 0) {
            const passwd* nobody = getpwnam("nobody");
            ASSERT_NE(nobody, nullptr) << "the tests run daemons as the account nobody when run as root";
            daemonUid_ = nobody->pw_uid;
            daemonGid_ = nobody->pw_gid;
            daemonLauncher_ = {"/usr/bin/setpriv", "--reuid=" + std::to_string(daemonUid_),
                               "--regid=" + std::to_string(daemonGid_), "--clear-groups"};
        }
        db_ = dbPrefix_;
        for (char c : std::string(testing::UnitTest::GetInstance()->current_test_info()->name()))
            db_ += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        db_ = db_.substr(0, 60);
        iniName_ = "processing_system_test_" + std::to_string(getpid()) + ".ini";
        iniPath_ = QCoreApplication::applicationDirPath().toStdString() + "/" + iniName_;
        savedIni_ = TZrParProcConfigData::ConfigIniFn;
        TZrParProcConfigData::ConfigIniFn = iniName_.c_str();
        WriteConnectionSettings();
        CreateDb();
        // Short times that keep the store's rule: lost_computer_time at least
        // run_lease + 2 * stop_grace_time + the 1000 ms kill margin +
        // heartbeat_interval. The run lease outlasts a daemon held up for a
        // second by a busy machine.
        Exec("UPDATE zrpp.system_settings SET value = CASE key "
             "WHEN 'heartbeat_interval' THEN 100 WHEN 'lost_computer_time' THEN 3000 WHEN 'server_lease' THEN 400 "
             "WHEN 'run_lease' THEN 1500 WHEN 'stop_grace_time' THEN 200 WHEN 'wait_query_interval' THEN 100 "
             "ELSE value END");
        times_ = Home() + "/times";
    }

    void TearDown() override
    {
        for (auto& [name, daemon] : daemons_) {
            daemon->Signal(SIGTERM);
            daemon->WaitForExit(5s);
        }
        daemons_.clear();
        if (own_.isValid())
            own_.close();
        if (ownCluster_ && !dir_.empty()) {
            RunPg("stop " + ZrShellQuote(dir_));
            if (dir_.rfind("/tmp/zr-pg-own-", 0) == 0)
                std::system(("rm -rf " + ZrShellQuote(dir_)).c_str());
        }
        if (savedIni_) {
            TZrParProcConfigData::ConfigIniFn = savedIni_;
            unlink(iniPath_.c_str());
        }
        ZrTempHomeTest::TearDown();
    }

    void WriteConnectionSettings() const
    {
        QSettings file(QString::fromStdString(iniPath_), QSettings::IniFormat);
        file.setValue(QStringLiteral("connection/dbname"), QString::fromStdString(db_));
        file.setValue(QStringLiteral("connection/hostname"), QStringLiteral("127.0.0.1"));
        file.setValue(QStringLiteral("connection/port"), port_);
        file.setValue(QStringLiteral("connection/username"), QString::fromLatin1(kUser));
        file.setValue(QStringLiteral("connection/password"), QString::fromLatin1(kPassword));
        file.sync();
    }

    // Parallel test processes make their role and database one at a time.
    void CreateDb()
    {
        const int lock =
            open((std::string(ZR_PG_STATE_FILE) + ".task_store.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        ASSERT_GE(lock, 0);
        ASSERT_EQ(flock(lock, LOCK_EX), 0);
        const std::string command = "ZR_PG_PASSWORD=" + ZrShellQuote(kPassword) + " bash " +
                                    ZrShellQuote(ZR_PG_SCRIPT) + " createdb " + ZrShellQuote(dir_) + " " + db_ + " " +
                                    kUser + " " + kZrRequiredDbVersion + " >/dev/null";
        const int status = std::system(command.c_str());
        close(lock);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << command;
    }

    // A test that stops and starts PostgreSQL runs a cluster of its own, so
    // that the other tests' cluster stays up. Its directory is under /tmp,
    // where the server's user can enter it.
    void StartOwnCluster()
    {
        char dir[] = "/tmp/zr-pg-own-XXXXXX";
        ASSERT_NE(mkdtemp(dir), nullptr);
        chmod(dir, 0755);
        dir_ = dir;
        for (int i = 0; i < 20; ++i) {
            port_ = 20000 + static_cast<int>((static_cast<unsigned>(getpid()) * 7919u + i * 104729u) % 40000u);
            if (RunPg("start " + ZrShellQuote(dir_) + " " + std::to_string(port_)))
                return;
        }
        FAIL() << "cannot start a PostgreSQL cluster of the test's own in " << dir_;
    }

    // Stops the own cluster as a crash would (immediate), or starts it again
    // on its port.
    bool StopCluster() { return RunPg("stop " + ZrShellQuote(dir_)); }
    bool StartCluster()
    {
        own_.close();
        return RunPg("start " + ZrShellQuote(dir_) + " " + std::to_string(port_));
    }

    bool RunPg(const std::string& arguments) const
    {
        const std::string command = "bash " + ZrShellQuote(ZR_PG_SCRIPT) + " " + arguments + " >/dev/null 2>&1";
        const int status = std::system(command.c_str());
        return WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }

    // Runs `sql` as the cluster's superuser in the test's database, or in
    // `db` (a statement about the test's database, such as closing it to
    // connections, runs from another one).
    bool SuperuserSql(const std::string& sql, const std::string& db = {}) const
    {
        const std::string command = "printf '%s\\n' " + ZrShellQuote(sql) + " | bash " + ZrShellQuote(ZR_PG_SCRIPT) +
                                    " sql " + ZrShellQuote(dir_) + " " + ZrShellQuote(db.empty() ? db_ : db) +
                                    " >/dev/null";
        const int status = std::system(command.c_str());
        return WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }

    // Sets system settings (times in milliseconds).
    // In one statement: the store checks its rule on the times after it.
    void SetSettings(const std::map<std::string, long long>& values)
    {
        QStringList keys;
        QStringList settings;
        for (const auto& [key, value] : values) {
            keys << QString::fromStdString(key);
            settings << QString::number(value);
        }
        Exec("UPDATE zrpp.system_settings s SET value = n.value FROM unnest(?::text[], ?::bigint[]) AS n(key, value) "
             "WHERE s.key = n.key",
             {QStringLiteral("{") + keys.join(QLatin1Char(',')) + QStringLiteral("}"),
              QStringLiteral("{") + settings.join(QLatin1Char(',')) + QStringLiteral("}")});
    }

    QSqlQuery Exec(const std::string& sql, const QVariantList& values = {})
    {
        if (!own_.isOpen())
            OpenDb(own_, QStringLiteral("processing_system_test_own"));
        QSqlQuery q(own_);
        EXPECT_TRUE(q.prepare(QString::fromStdString(sql))) << sql;
        for (int i = 0; i < values.size(); ++i)
            q.bindValue(i, values[i]);
        EXPECT_TRUE(q.exec()) << sql << ": " << q.lastError().text().toStdString();
        return q;
    }

    // A statement that cannot be prepared (CREATE ROLE, GRANT), made whole
    // by the database's own quoting (format's %I and %L).
    void ExecUtility(const QString& sql)
    {
        QSqlQuery q(own_);
        EXPECT_TRUE(q.exec(sql)) << sql.toStdString() << ": " << q.lastError().text().toStdString();
    }

    QVariant Value(const std::string& sql, const QVariantList& values = {})
    {
        QSqlQuery q = Exec(sql, values);
        return q.next() ? q.value(0) : QVariant();
    }

    std::string TaskText(unsigned id, const char* column)
    {
        return Value(std::string("SELECT ") + column + " FROM zrpp.tasks WHERE id = ?", {id}).toString().toStdString();
    }

    bool WaitForState(unsigned id, const std::string& state)
    {
        return ZrWaitUntil([&] { return TaskText(id, "state") == state; }, StepTimeout);
    }

    // Makes a login (with kLoginPassword) that is a member of `kinds`
    // ("computer", "server", "monitor", "submitter", ...; none: a login of no
    // kind) and bound to `computer` when that is given. Roles belong to the
    // whole cluster, which the tests share: the name begins with the test
    // database's, which is the test's own. Returns the name.
    std::string MakeLogin(const std::string& suffix, const std::vector<std::string>& kinds,
                          const std::string& computer = {}, int maxTasksCap = 1000)
    {
        const std::string login = LoginPrefix() + "_" + suffix;
        const QString name = QString::fromStdString(login);
        // A role that a killed earlier run of this test left behind.
        ExecUtility(Value("SELECT format('DROP ROLE IF EXISTS %I', ?::text)", {name}).toString());
        ExecUtility(Value("SELECT format('CREATE ROLE %I LOGIN PASSWORD %L', ?::text, ?::text)",
                          {name, QString::fromLatin1(kLoginPassword)})
                        .toString());
        for (const std::string& kind : kinds)
            ExecUtility(
                Value("SELECT format('GRANT %I TO %I', role_name, ?::text) FROM zrpp.login_kinds WHERE kind = ?",
                      {name, QString::fromStdString(kind)})
                    .toString());
        if (!computer.empty())
            Exec("INSERT INTO zrpp.computer_logins (login, computer, max_tasks_cap) VALUES (?, ?, ?)",
                 {name, QString::fromStdString(computer), maxTasksCap});
        return login;
    }

    // The test database's name, cut and told apart by a hash where a role's
    // name would grow too long with a suffix.
    std::string LoginPrefix() const
    {
        if (db_.size() <= 48)
            return db_;
        char hash[9];
        std::snprintf(hash, sizeof hash, "%08x", static_cast<unsigned>(std::hash<std::string>{}(db_)));
        return db_.substr(0, 39) + "_" + hash;
    }

    std::string DaemonHome(const std::string& name) const { return Home() + "/" + name; }

    // The daemon's command line; it logs in as `login` (with kLoginPassword),
    // or as the database's owner.
    std::vector<std::string> DaemonArgs(const std::string& name, const std::string& roles, int maxTasks,
                                        const std::string& login = {}) const
    {
        std::vector<std::string> args = {ZR_ZRPARPROCD_EXE,
                                         "--name",
                                         name,
                                         "--roles",
                                         roles,
                                         "--max-tasks",
                                         std::to_string(maxTasks),
                                         "--db-host",
                                         "127.0.0.1",
                                         "--db-port",
                                         std::to_string(port_),
                                         "--db-name",
                                         db_,
                                         "--db-username",
                                         login.empty() ? std::string(kUser) : login,
                                         "--db-password",
                                         login.empty() ? kPassword : kLoginPassword};
        return args;
    }

    // `args` (a daemon's command line) to run with `home` as its ZR_HOME,
    // which is made when missing. As root, the daemon runs as another account
    // through daemonLauncher_ (workers never run as root), and its home
    // becomes that account's.
    std::vector<std::string> DaemonCommand(const std::string& home, std::vector<std::string> args) const
    {
        mkdir(home.c_str(), 0700);
        if (daemonLauncher_.empty())
            return args;
        namespace fs = std::filesystem;
        lchown(home.c_str(), daemonUid_, daemonGid_);
        for (const fs::directory_entry& entry : fs::recursive_directory_iterator(home))
            lchown(entry.path().c_str(), daemonUid_, daemonGid_);
        args.insert(args.begin(), daemonLauncher_.begin(), daemonLauncher_.end());
        return args;
    }

    // Starts a daemon with a home of its own; its output goes to
    // <home>/daemon.log.
    ZrTestProcess& StartDaemon(const std::string& name, const std::string& roles, int maxTasks = 2,
                               std::vector<std::string> extra = {}, const std::string& login = {})
    {
        std::vector<std::string> args = DaemonArgs(name, roles, maxTasks, login);
        args.insert(args.end(), extra.begin(), extra.end());
        return StartDaemonWith(name, args);
    }

    // The same with the whole command line `args` (DaemonArgs and more).
    ZrTestProcess& StartDaemonWith(const std::string& name, const std::vector<std::string>& args)
    {
        auto daemon =
            std::make_unique<ZrTestProcess>(DaemonCommand(DaemonHome(name), args),
                                            std::vector<std::string>{"ZR_HOME=" + DaemonHome(name)}, DaemonLog(name));
        ZrTestProcess& started = *daemon;
        daemons_[name] = std::move(daemon);
        return started;
    }

    // A directory of workers only, holding the test worker, for --exe-dir:
    // the build's bin/ holds the system's own programs too, and zrparprocd
    // refuses an allow-list that holds them.
    std::string WorkersDir()
    {
        const std::string dir = Home() + "/workers";
        if (mkdir(dir.c_str(), 0755) == 0)
            ZrLinkOrCopy(WorkerExe, dir + "/zr_test_worker");
        return dir;
    }

    std::string DaemonLog(const std::string& name) const { return DaemonHome(name) + "/daemon.log"; }

    // A copy of the tool `exe` with this test's connection settings file
    // beside it (the build's bin directory is shared by every test program).
    std::string ConnectedTool(const std::string& exe)
    {
        const std::string dir = Home() + "/app";
        const std::string copy = dir + "/zrparproc";
        if (mkdir(dir.c_str(), 0755) != 0)
            return copy;
        ZrLinkOrCopy(exe, copy);
        QSettings file(QString::fromStdString(dir + "/ppdb_connection_settings.ini"), QSettings::IniFormat);
        file.setValue(QStringLiteral("connection/dbname"), QString::fromStdString(db_));
        file.setValue(QStringLiteral("connection/hostname"), QStringLiteral("127.0.0.1"));
        file.setValue(QStringLiteral("connection/port"), port_);
        file.setValue(QStringLiteral("connection/username"), QString::fromLatin1(kUser));
        file.setValue(QStringLiteral("connection/password"), QString::fromLatin1(kPassword));
        file.sync();
        return copy;
    }

    // Runs the tool `exe` with `arguments` and ZR_HOME `home`; its stdout.
    // It must succeed.
    std::string ToolOutput(const std::string& exe, const std::vector<std::string>& arguments, const std::string& home)
    {
        std::vector<std::string> args = {exe};
        args.insert(args.end(), arguments.begin(), arguments.end());
        mkdir(home.c_str(), 0700);
        const std::string out = home + "/tool.out";
        unlink(out.c_str());
        ZrTestProcess tool(args, {"ZR_HOME=" + home}, out);
        EXPECT_EQ(tool.WaitForExit(StepTimeout), 0) << ZrReadFile(out);
        return ZrReadFile(out);
    }

    unsigned Post(const std::string& name, const std::string& exeParams, const std::vector<unsigned>& after = {},
                  int priority = 0, const std::string& exe = WorkerExe, const TZrXIniTree* params = nullptr)
    {
        TZrParProcDbTaskSetup task;
        task.SetName(name, "-");
        task.SetExe(exe);
        task.SetExeParams(exeParams);
        task.SetPriority(priority);
        for (const unsigned id : after)
            task.SetTaskDependence(id);
        if (params)
            task.SetParams(params);
        task.Post();
        return task.GetID();
    }

    // Worker actions that record its start and end.
    std::string Timed(const std::string& actions) const { return "--times-to " + times_ + " " + actions; }

    bool ownCluster_ = false;        // set by a derived fixture's constructor
    std::string dbPrefix_ = "zrps_"; // likewise: the test databases' names begin with it
    std::string dir_;
    int port_ = 0;
    std::string db_;
    std::string times_;
    // How daemons start when the tests run as root (DaemonCommand).
    uid_t daemonUid_ = 0;
    gid_t daemonGid_ = 0;
    std::vector<std::string> daemonLauncher_;
    std::map<std::string, std::unique_ptr<ZrTestProcess>> daemons_;

private:
    std::string iniName_;
    std::string iniPath_;
    const char* savedIni_ = nullptr;
    QSqlDatabase own_;
};

} // namespace zr_processing
