// zrparproc run as a process, the way an operator or a script runs it: no
// terminal (a session of its own), ZR_HOME pointing at the test's home,
// output and exit codes checked for every command.
//
// The database tests use the cluster of the CTest fixture db_server_start
// (tests/support/pg_fixture.sh) and make their own databases in it.
#include "ZrRefusingPort.h"
#include "ZrTableLock.h"
#include "ZrTcpProxy.h"
#include "ZrTestEnv.h"
#include "db/ZrOpenDb_internal.h"

#include <ZrXIniTree.h>

#include <QByteArray>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSettings>
#include <QString>
#include <QVariant>

#include <nlohmann/json.hpp>

#include <gmock/gmock.h>

#include <arpa/inet.h>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <map>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <regex>
#include <spawn.h>
#include <sstream>
#include <string>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <tuple>
#include <unistd.h>
#include <vector>

// Runs the zrparproc tool as a child process and checks its exit code, stdout and stderr for every
// command group: help and argument parsing, config with its x-ini, password, login and connection
// settings files and their trust checks, local task files, the states file and wait, and the
// commands on the database. RunTool is the single path that starts the tool; Tool, ToolAt,
// ToolAsNobody and the store fixture's Run each build a TToolCall and get back a TToolResult.
// Three fixtures build on each other. ZrParProcToolTest gives each test a temporary home.
// ZrParProcToolDbTest adds the PostgreSQL cluster, which Cluster() reads and provisions once per
// process, and skips without it except under CI=true. ZrParProcToolStoreTest gives each test a
// database of its own, made by CreateDb and reached by a copy of the tool whose connection
// settings file names it.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

// Exit codes the tool documents.
enum {
    kOk = 0,
    kFailure = 1,
    kUsage = 2,
    kCannotConnect = 3,
    kWrongSchema = 4,
    kAborted = 5,
    kNotFound = 6,
    kRefused = 7,
    kTimedOut = 8,
    kNotChanged = 9,
    // The help test walks every code from kOk to kForbidden, so the values must stay contiguous
    // with kForbidden the highest.
    kForbidden = 10
};

struct TToolResult {
    // Stays -1 when the tool could not be started; otherwise it holds the exit status, or 128 plus
    // the signal number when the tool was killed.
    int code = -1;
    std::string out;
    std::string err;
    // Both streams together, for checks that a secret shows on neither.
    std::string All() const { return out + err; }
};

struct TToolCall {
    std::vector<std::string> args;
    std::string input;
    std::string exe = ZR_ZRPARPROC_EXE;
    // The tool is killed when it runs longer.
    std::chrono::milliseconds limit = 60s;
    // Called with everything read from stderr so far, whenever more came.
    std::function<void(const std::string&)> onStderr;
};

// Runs the tool in a session of its own (so it has no controlling terminal,
// as in CI) with `input` on stdin; kills it after `call.limit`.
TToolResult RunTool(const TToolCall& call)
{
    TToolResult result;
    int in[2], out[2], err[2];
    // Every pipe end is close-on-exec, so the tool keeps only the copies that dup2 places on 0, 1
    // and 2 (dup2 clears the flag on them) and none of the test's own ends.
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) {
        ADD_FAILURE() << "pipe2 failed";
        return result;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);

    // argv[0] is the program path, followed by the call's arguments. argStorage owns the strings
    // that argv points into, so it must outlive posix_spawn.
    std::vector<std::string> argStorage = {call.exe};
    argStorage.insert(argStorage.end(), call.args.begin(), call.args.end());
    std::vector<char*> argv;
    for (std::string& a : argStorage)
        argv.push_back(a.data());
    argv.push_back(nullptr);

    pid_t pid = -1;
    // The test's environment is passed on whole; this is how setenv and TZrScopedEnv in the tests
    // reach the tool.
    const int spawned = posix_spawn(&pid, call.exe.c_str(), &actions, &attr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    // The parent drops the child's ends at once, so its reads see end of file as soon as the tool
    // has closed its own.
    close(in[0]);
    close(out[1]);
    close(err[1]);
    if (spawned != 0) {
        ADD_FAILURE() << "cannot start " << call.exe;
        close(in[1]);
        close(out[0]);
        close(err[0]);
        return result;
    }
    // A tool that ends without reading its input (a refusal) closes the pipe
    // early: EPIPE is no failure of the test.
    if (!call.input.empty() && write(in[1], call.input.data(), call.input.size()) < 0 && errno != EPIPE)
        ADD_FAILURE() << "cannot write the tool's input";
    // Closing the write end gives the tool end of input, which set-password and --password-stdin
    // read up to.
    close(in[1]);

    // One deadline for the whole run: each poll waits only for what is left of it.
    const auto deadline = std::chrono::steady_clock::now() + call.limit;
    pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
    std::string* sinks[2] = {&result.out, &result.err};
    // The number of pipes still open; the loop ends when both have reached end of file or when the
    // deadline has passed.
    int open = 2;
    while (open > 0) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        // At the deadline the tool is killed and the loop left; its exit code then reads as 128
        // plus SIGKILL, 137.
        if (left.count() <= 0) {
            ADD_FAILURE() << "the tool did not end within " << call.limit.count() << " ms";
            kill(pid, SIGKILL);
            break;
        }
        // A failed poll, such as one cut short by a signal, is tried again with the time that is
        // left.
        if (poll(fds, 2, static_cast<int>(left.count())) < 0)
            continue;
        for (int i = 0; i < 2; ++i) {
            // POLLHUP without POLLIN still needs a read: it returns 0, which closes that pipe.
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP)))
                continue;
            char buffer[4096];
            const ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
            if (n > 0) {
                sinks[i]->append(buffer, static_cast<std::size_t>(n));
                // The callback gets all of stderr so far and runs on this thread between reads. A
                // test may therefore rewrite a file the tool reads, in step with what the tool has
                // printed, without any locking.
                if (i == 1 && call.onStderr)
                    call.onStderr(result.err);
            } else {
                close(fds[i].fd);
                fds[i].fd = -1;
                --open;
            }
        }
    }
    // After a time-out, the pipes still open are closed here.
    for (pollfd& f : fds)
        if (f.fd >= 0)
            close(f.fd);
    int status = 0;
    // Waits without a bound: after a kill the tool is gone in any case.
    waitpid(pid, &status, 0);
    result.code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return result;
}

TToolResult Tool(std::vector<std::string> args, const std::string& input = std::string())
{
    TToolCall call;
    call.args = std::move(args);
    call.input = input;
    return RunTool(call);
}

std::string Describe(const TToolResult& r)
{
    // The exit code and both streams, for failure messages.
    return "exit " + std::to_string(r.code) + "\n--- stdout:\n" + r.out + "--- stderr:\n" + r.err;
}

// A parse failure is recorded and an empty object is returned, so the callers' later checks fail
// instead of crashing.
QJsonObject ParseJson(const std::string& text)
{
    QJsonParseError error{};
    const QJsonDocument doc = QJsonDocument::fromJson(QByteArray::fromStdString(text), &error);
    EXPECT_EQ(error.error, QJsonParseError::NoError) << "not JSON: " << text;
    EXPECT_TRUE(doc.isObject()) << text;
    return doc.object();
}

// The entry of `key` in the "settings" array of `config --json`.
QJsonObject Setting(const QJsonObject& config, const char* key)
{
    for (const QJsonValue& v : config.value(QStringLiteral("settings")).toArray())
        if (v.toObject().value(QStringLiteral("key")).toString() == QLatin1String(key))
            return v.toObject();
    ADD_FAILURE() << "no setting " << key;
    return {};
}

std::string Str(const QJsonValue& value)
{
    return value.toString().toStdString();
}

std::size_t Count(const std::string& text, const std::string& needle)
{
    // Matches may overlap, because the search resumes one byte after each hit: Count("aaa", "aa")
    // is 2.
    std::size_t n = 0;
    for (std::size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1))
        ++n;
    return n;
}

std::vector<std::string> Words(const std::string& text)
{
    std::vector<std::string> words;
    std::istringstream in(text);
    // Splits on white space.
    for (std::string word; in >> word;)
        words.push_back(word);
    return words;
}

// A states file for `wait --states`: task, state, progress.
struct TReport {
    unsigned id;
    // State codes as the tool numbers them; these tests use 0 for new, 1 for running, 3 for
    // finished and 4 for failed.
    int state;
    double progress;
};

void WriteStates(const std::string& path, const std::vector<TReport>& reports)
{
    // Each task becomes a section named by its decimal ID, holding a uint state and a double
    // progress. std::to_string writes six decimals, so 0.25 becomes 0.250000.
    std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<xini version=\"1\">\n";
    for (const TReport& r : reports)
        xml += "<section name=\"" + std::to_string(r.id) + "\"><entry name=\"state\" type=\"uint\" value=\"" +
               std::to_string(r.state) + "\"/><entry name=\"progress\" type=\"double\" value=\"" +
               std::to_string(r.progress) + "\"/></section>\n";
    // Replaced in one step, as the tool's own writer does: a reader sees the
    // old file or the new one.
    const std::string temp = path + ".tmp";
    ZrWriteFile(temp, xml + "</xini>\n");
    fs::rename(temp, path);
}

// Runs the build's tool, a copy of it, or the tool as nobody, with the settings paths of the
// test's home beside them.
class ZrParProcToolTest : public ZrTempHomeTest {
protected:
    void SetUp() override
    {
        ZrTempHomeTest::SetUp();
        // An empty path means the build made no tool.
        if (std::string(ZR_ZRPARPROC_EXE).empty())
            GTEST_SKIP() << "built without the tool (ZR_BUILD_TOOLS=OFF)";
        // A tool that ends before reading its input must not end the test.
        std::signal(SIGPIPE, SIG_IGN);
    }

    // Where config set saves the settings.
    std::string XIniPath() const { return Home() + "/config/ZrParProc.x-ini"; }
    // Where config set-password stores the password.
    std::string PasswordPath() const { return Home() + "/private/.pppwd"; }
    // Where config set db.username keeps the person's own login.
    std::string LoginPath() const { return Home() + "/config/db_login.x-ini"; }
    // Task files of task write lie here, named 0x followed by the ID in upper-case hex.
    std::string TaskFile(const char* name) const { return Home() + "/data/ParProcTasks/" + name; }

    // A copy of the tool in a directory of this test's own, so that a
    // connection settings file can lie beside it: the build's bin directory
    // is shared by every test program.
    std::string CopyOfTool(const std::string& dirName = "app")
    {
        const std::string dir = Home() + "/" + dirName;
        fs::create_directories(dir);
        const std::string exe = dir + "/zrparproc";
        // Overwrites an earlier copy of the same name, as when one test asks for the same
        // directory twice.
        fs::copy_file(ZR_ZRPARPROC_EXE, exe, fs::copy_options::overwrite_existing);
        return exe;
    }

    // The connection settings file beside the copy `exe`; keys with an empty
    // value are left out.
    static void WriteConnectionSettings(const std::string& exe,
                                        const std::vector<std::pair<const char*, QVariant>>& keys)
    {
        // QSettings in INI form puts every key into the [connection] group. Keys written by
        // earlier calls stay in the file unless they are set again, so each call adds to what the
        // previous calls wrote.
        QSettings file(QString::fromStdString(fs::path(exe).parent_path().string() + "/ppdb_connection_settings.ini"),
                       QSettings::IniFormat);
        for (const auto& [key, value] : keys)
            file.setValue(QStringLiteral("connection/") + QLatin1String(key), value);
        // sync writes the file now, so the next tool that is started reads it.
        file.sync();
        ASSERT_EQ(file.status(), QSettings::NoError);
    }

    // Gives `path` and everything below it (links themselves) to nobody:
    // CI runs as root, for whom file modes stop nothing.
    static void GiveToNobody(const std::string& path)
    {
        ASSERT_TRUE(ZrGiveToNobody(path)) << path;
        // symlink_status keeps a link to a directory from being followed; the recursive walk below
        // does not follow links either.
        if (!fs::is_directory(fs::symlink_status(path)))
            return;
        for (const fs::directory_entry& e : fs::recursive_directory_iterator(path))
            ASSERT_TRUE(ZrGiveToNobody(e.path().string())) << e.path();
    }

    // The owner that files are handed back to when the tool, run as nobody, must see them as its
    // own.
    static constexpr uid_t kNobody = 65534;
    static constexpr gid_t kNogroup = 65534;

    // Runs another copy of the tool, usually one from CopyOfTool with its own connection settings
    // file.
    TToolResult ToolAt(const std::string& exe, std::vector<std::string> args, const std::string& input = {})
    {
        TToolCall call;
        call.exe = exe;
        call.args = std::move(args);
        call.input = input;
        return RunTool(call);
    }

    TToolResult ToolAsNobody(const std::vector<std::string>& args, const std::string& input = {})
    {
        TToolCall call;
        call.exe = "/usr/bin/setpriv";
        // setpriv drops the real and effective IDs to nobody and nogroup and clears the groups
        // before it runs the tool; the environment, ZR_HOME included, is kept.
        call.args = {"--reuid=nobody", "--regid=nogroup", "--clear-groups", ZR_ZRPARPROC_EXE};
        call.args.insert(call.args.end(), args.begin(), args.end());
        call.input = input;
        return RunTool(call);
    }
};

// ---------------------------------------------------------------- usage

TEST_F(ZrParProcToolTest, HelpListsEveryCommandAndEveryExitCode)
{
    const TToolResult r = Tool({"--help"});
    ASSERT_EQ(r.code, kOk) << Describe(r);
    // Each synopsis must appear in the overall help, indented by two spaces.
    for (const char* words :
         {"config [", "config set SECTION.KEY VALUE", "config set-password", "db check", "task write ID",
          "task show ID-OR-PATH", "task rm ID", "tasks list", "tasks clean", "wait ID...", "states set FILE ID STATE",
          "audit [--limit N]", "users add NAME --kind KIND...", "users list [--json]", "users rm NAME"})
        EXPECT_NE(r.out.find(std::string("  ") + words), std::string::npos) << words << "\n" << r.out;
    // Each exit code has its own line: two spaces, the number, two spaces.
    for (int code = kOk; code <= kForbidden; ++code)
        EXPECT_NE(r.out.find("\n  " + std::to_string(code) + "  "), std::string::npos) << "exit code " << code;
    EXPECT_EQ(r.err, "");
}

TEST_F(ZrParProcToolTest, EveryCommandHasItsOwnHelp)
{
    for (const std::vector<std::string>& words : std::vector<std::vector<std::string>>{{"config"},
                                                                                       {"config", "set"},
                                                                                       {"config", "set-password"},
                                                                                       {"db", "check"},
                                                                                       {"task", "write"},
                                                                                       {"task", "show"},
                                                                                       {"task", "rm"},
                                                                                       {"tasks", "list"},
                                                                                       {"tasks", "clean"},
                                                                                       {"wait"},
                                                                                       {"states", "set"},
                                                                                       {"audit"},
                                                                                       {"users", "add"},
                                                                                       {"users", "list"},
                                                                                       {"users", "rm"}}) {
        std::vector<std::string> args = words;
        args.push_back("--help");
        const TToolResult r = Tool(args);
        std::string joined;
        for (const std::string& w : words)
            joined += (joined.empty() ? "" : " ") + w;
        EXPECT_EQ(r.code, kOk) << joined << "\n" << Describe(r);
        // An rfind at position 0 checks that stdout begins with the usage line.
        EXPECT_EQ(r.out.rfind("Usage: zrparproc " + joined, 0), 0u) << r.out;
    }
    // Asking for help changes nothing, even with other arguments.
    EXPECT_EQ(Tool({"tasks", "clean", "--help"}).code, kOk);
    // help followed by the command's words gives the same usage.
    EXPECT_EQ(Tool({"help", "task", "write"}).out.rfind("Usage: zrparproc task write", 0), 0u);
}

// Every option that a command's help explains is in its synopsis, as
// zrparproc --help lists it, and in the command's row of README.md's table
// (which tells the database options and --timeout once for all commands).
TEST_F(ZrParProcToolTest, EveryOptionIsInItsSynopsisAndInTheReadme)
{
    std::vector<std::string> rows;
    {
        // Rows of README.md's tables begin with a pipe, a blank and a backtick.
        std::istringstream readme(ZrReadFile(ZR_README));
        for (std::string line; std::getline(readme, line);)
            if (line.rfind("| `", 0) == 0)
                rows.push_back(line);
    }
    // Matches a command line of the overall help: two blanks, one or two lower-case words, then
    // anything. "  task write ID ..." gives "task write". Exit code lines start with a digit and
    // option lines with a dash, so neither matches.
    const std::regex commandLine("^  ([a-z][a-z-]*(?: [a-z][a-z-]*)?)(?: .*)?$");
    const std::regex optionLine("^  (--[a-z-]+)");
    std::istringstream list(Tool({"--help"}).out);
    std::size_t commands = 0;
    for (std::string synopsis; std::getline(list, synopsis);) {
        std::smatch command;
        if (!std::regex_match(synopsis, command, commandLine))
            continue;
        ++commands;
        const std::string words = command[1];
        std::vector<std::string> args = Words(words);
        args.push_back("--help");
        // The command's own row, else its group's ("computers disable|enable").
        std::string readmeRow;
        // The first row naming the command after a backtick wins. Only when no row does is the
        // group's first word tried, so "computers disable" falls back to the row with `computers.
        for (const std::string& key : {"`" + words, "`" + args[0]})
            for (const std::string& row : rows)
                if (readmeRow.empty() && row.find(key) != std::string::npos)
                    readmeRow = row;
        EXPECT_FALSE(readmeRow.empty()) << "no README row for " << words;

        std::istringstream help(Tool(args).out);
        for (std::string line; std::getline(help, line);) {
            std::smatch option;
            // The --db-* options are left out here: the README describes them once for all
            // commands.
            if (!std::regex_search(line, option, optionLine) || option[1].str().rfind("--db-", 0) == 0)
                continue;
            // The negative look-ahead keeps an option from counting as found inside a longer
            // option that begins with the same letters.
            const std::regex named(option[1].str() + "(?![a-z-])");
            EXPECT_TRUE(std::regex_search(synopsis, named)) << words << ": " << option[1] << " not in " << synopsis;
            // The README also describes --timeout once for all commands, so only the synopsis must
            // name it.
            if (option[1] != "--timeout" && !readmeRow.empty()) {
                EXPECT_TRUE(std::regex_search(readmeRow, named))
                    << words << ": " << option[1] << " not in README.md's row " << readmeRow;
            }
        }
    }
    // A floor on the count catches a change to the help's layout that would make the regex match
    // nothing at all.
    EXPECT_GE(commands, 30u) << "the command list was not read";
}

TEST_F(ZrParProcToolTest, WrongUseEndsWithExitTwoAndAMessageOnStderr)
{
    struct TCase {
        std::vector<std::string> args;
        const char* message;
    };
    const TCase cases[] = {
        {{}, "Usage: zrparproc COMMAND"},
        {{"bogus"}, "unknown command bogus"},
        {{"db"}, "the commands are: db check"},
        {{"config", "--bogus"}, "unknown option --bogus"},
        {{"config", "extra"}, "unexpected argument extra"},
        {{"config", "--db-host", "h"}, "need --db-host, --db-port, --db-name and --db-username together"},
        {{"config", "--db-host=h", "--db-port=99999", "--db-name=n", "--db-username=u"}, "--db-port a number"},
        {{"task", "write", "1"}, "--name is required"},
        {{"task", "write", "4294967296", "--name", "x"}, "is not a task ID"},
        {{"task", "write", "1", "--name"}, "option --name needs a value"},
        {{"task", "write", "1", "--name", "a", "--name", "b"}, "--name is given more than once"},
        {{"task", "write", "1", "--name", "x", "--set", "a"}, "expected PATH=VALUE"},
        {{"task", "write", "1", "--name", "x", "--set", "a//b=1"}, "PATH has an empty part"},
        {{"task", "write", "1", "--name", "x", "--set", "a=bool:maybe"}, "is not a bool"},
        {{"task", "rm", "0xG"}, "is not a task ID"},
        {{"wait"}, "missing the IDs"},
        {{"wait", "1", "--weight", "2=1"}, "names task 2, which is not waited for"},
        {{"wait", "1", "--weight", "1=heavy"}, "is not a finite number"},
        {{"wait", "1", "--interval", "5"}, "at least 10 milliseconds"},
        {{"states", "set", "f", "1", "done"}, "is neither new, running"},
        {{"states", "set", "f", "1", "running", "half"}, "is not a finite number"},
    };
    for (const TCase& c : cases) {
        const TToolResult r = Tool(c.args);
        std::string line;
        for (const std::string& a : c.args)
            line += a + " ";
        // Wrong use means exit 2, the message on stderr and nothing on stdout.
        EXPECT_EQ(r.code, kUsage) << line << "\n" << Describe(r);
        EXPECT_NE(r.err.find(c.message), std::string::npos) << line << "\n" << Describe(r);
        EXPECT_EQ(r.out, "") << line;
    }
    // Nothing was written by any of them.
    EXPECT_FALSE(fs::exists(Home() + "/data/ParProcTasks/0x1.xml"));
}

TEST_F(ZrParProcToolTest, VersionAndHelpOfEveryCommandAndGroupExitZero)
{
    const TToolResult version = Tool({"--version"});
    EXPECT_EQ(version.code, kOk) << Describe(version);
    // The version line carries the project version the build was made with.
    EXPECT_EQ(version.out, std::string("zrparproc ") + ZR_PROJECT_VERSION + "\n");

    struct TCase {
        std::vector<std::string> args;
        const char* usage; // what stdout begins with
    };
    // --help wins over an invalid --timeout given before it, and over a -1 after --, which would
    // otherwise be taken as a value.
    const TCase cases[] = {
        {{"-h"}, "zrparproc: the operator's tool"},
        {{"db", "--help"}, "Usage: zrparproc db COMMAND"},
        {{"help", "db"}, "Usage: zrparproc db COMMAND"},
        {{"task", "-h"}, "Usage: zrparproc task COMMAND"},
        {{"tasks", "--help"}, "Usage: zrparproc tasks COMMAND"},
        {{"states", "--help"}, "Usage: zrparproc states COMMAND"},
        {{"db", "check", "-h"}, "Usage: zrparproc db check [--json] [--timeout MS]"},
        {{"wait", "1", "--timeout", "x", "--help"}, "Usage: zrparproc wait"},
        {{"config", "set", "a.b", "--help", "--", "-1"}, "Usage: zrparproc config set"},
    };
    for (const TCase& c : cases) {
        const TToolResult r = Tool(c.args);
        EXPECT_EQ(r.code, kOk) << c.args[0] << " " << c.args[1] << "\n" << Describe(r);
        EXPECT_EQ(r.out.rfind(c.usage, 0), 0u) << r.out;
        EXPECT_EQ(r.err, "");
    }
    const TToolResult group = Tool({"db", "--help"});
    // The group's help lists its commands with their options.
    EXPECT_NE(group.out.find("  db check [--json]"), std::string::npos) << group.out;
    EXPECT_NE(Tool({"db", "check", "--help"}).out.find("--timeout MS"), std::string::npos);
}

TEST_F(ZrParProcToolTest, WhatTheParserRefusesEndsWithExitTwo)
{
    struct TCase {
        std::vector<std::string> args;
        const char* message;
    };
    // The same checks as the wrong-use test, for refusals made by the option parser itself: a
    // value given to a flag, repeats, unknown or mis-cased options, and --timeout values out of
    // range.
    const TCase cases[] = {
        {{"config", "--json=yes"}, "option --json takes no value"},
        {{"config", "--json", "--json"}, "option --json is given more than once"},
        {{"config", "-x"}, "unknown option -x"},
        {{"config", "--bogus=1"}, "unknown option --bogus"},
        {{"tasks", "list", "--JSON"}, "unknown option --JSON"},
        {{"db", "check", "--timeout"}, "option --timeout needs a value"},
        {{"db", "check", "--timeout", "0"}, "--timeout: at least 1 millisecond"},
        {{"db", "check", "--timeout", "30001"}, "--timeout"},
        {{"db", "check", "--timeout=-5"}, "--timeout"},
        {{"wait", "1", "--timeout", "soon"}, "--timeout"},
        {{"db"}, "the commands are: db check"},
        {{"db", "--version"}, "the commands are: db check"},
    };
    for (const TCase& c : cases) {
        const TToolResult r = Tool(c.args);
        std::string line;
        for (const std::string& a : c.args)
            line += a + " ";
        EXPECT_EQ(r.code, kUsage) << line << "\n" << Describe(r);
        EXPECT_NE(r.err.find(c.message), std::string::npos) << line << "\n" << Describe(r);
        EXPECT_EQ(r.out, "") << line;
    }
    // After "--" everything is a positional, also what looks like an option.
    const TToolResult ended = Tool({"task", "write", "3", "--name", "x", "--", "--set"});
    EXPECT_EQ(ended.code, kUsage) << Describe(ended);
    EXPECT_NE(ended.err.find("unexpected argument --set"), std::string::npos) << ended.err;
}

TEST_F(ZrParProcToolTest, JsonKeepsSixtyFourBitIntegersExact)
{
    // Values at the edges of 64 bits: 2^64-1, the smallest int64, and 2^53+1, the first integer a
    // double cannot hold.
    ASSERT_EQ(Tool({"task", "write", "0x7", "--name", "big", "--set", "max=uint:18446744073709551615", "--set",
                    "min=int:-9223372036854775808", "--set", "odd=uint:9007199254740993", "--set", "half=double:0.1"})
                  .code,
              kOk);
    const TToolResult r = Tool({"task", "show", "7", "--json"});
    ASSERT_EQ(r.code, kOk) << Describe(r);
    // Parsed with nlohmann::json, which keeps 64-bit integers as integers, so any rounding through
    // a double on the tool's side would show.
    const nlohmann::json shown = nlohmann::json::parse(r.out);
    std::map<std::string, nlohmann::json> values;
    for (const nlohmann::json& param : shown.at("params"))
        values[param.at("name").get<std::string>()] = param.at("value");
    EXPECT_EQ(values["max"].get<std::uint64_t>(), 18446744073709551615u);
    EXPECT_EQ(values["min"].get<std::int64_t>(), std::numeric_limits<std::int64_t>::min());
    EXPECT_EQ(values["odd"].get<std::uint64_t>(), 9007199254740993u) << "2^53 + 1 is no double";
    EXPECT_EQ(values["half"].get<double>(), 0.1);
    // The ID given as 0x7 comes out as the number 7.
    EXPECT_EQ(shown.at("id").get<unsigned>(), 7u);
}

// ---------------------------------------------------------------- config

TEST_F(ZrParProcToolTest, ConfigWithoutFilesShowsTheDefaults)
{
    const TToolResult text = Tool({"config"});
    ASSERT_EQ(text.code, kOk) << Describe(text);
    // The absent x-ini file is named with its full path.
    EXPECT_NE(text.out.find("x-ini file                " + XIniPath() + ": absent"), std::string::npos) << text.out;
    EXPECT_TRUE(std::regex_search(text.out, std::regex("\n  client\\.server_name +\"127\\.0\\.0\\.1\" +default\n")))
        << text.out;
    // The built-in password counts as set but is never printed.
    EXPECT_TRUE(std::regex_search(text.out, std::regex("\n  db\\.password +set +default\n"))) << text.out;
    EXPECT_NE(text.out.find("SeemsOk: yes"), std::string::npos);
    EXPECT_EQ(text.out.find(ZR_DEFAULT_DB_PASSWORD), std::string::npos) << "the password shows";

    const QJsonObject json = ParseJson(Tool({"config", "--json"}).out);
    const QJsonArray settings = json.value(QStringLiteral("settings")).toArray();
    // 23 settings, each of them taken from the defaults.
    EXPECT_EQ(settings.size(), 23) << "every field of the configuration";
    for (const QJsonValue& s : settings)
        EXPECT_EQ(Str(s.toObject().value(QStringLiteral("source"))), "default")
            << Str(s.toObject().value(QLatin1String("key")));
    EXPECT_EQ(Setting(json, "client.port").value(QStringLiteral("value")).toInt(), 10000);
    EXPECT_EQ(Setting(json, "db.password").value(QStringLiteral("set")).toBool(), true);
    // In JSON the password setting has no value field at all.
    EXPECT_FALSE(Setting(json, "db.password").contains(QStringLiteral("value")));
    EXPECT_EQ(Str(json.value(QLatin1String("files"))
                      .toObject()
                      .value(QLatin1String("xini_file"))
                      .toObject()
                      .value(QLatin1String("status"))),
              "absent");
    EXPECT_EQ(json.value(QStringLiteral("seems_ok")).toBool(), true);
    EXPECT_FALSE(fs::exists(PasswordPath())) << "Load reads no password file without an x-ini file";
}

// The built-in password is known to anyone with the suite: while it is in
// force, config warns in one line naming what replaces it for the account
// in use, and says so in its JSON.
TEST_F(ZrParProcToolTest, ConfigWarnsWhileTheBuiltInPasswordIsInForce)
{
    const std::string exe = CopyOfTool();
    const std::string connectionFile = fs::path(exe).parent_path().string() + "/ppdb_connection_settings.ini";
    const std::string lead = "zrparproc: warning: the database password in force is the built-in default";
    // Runs program with args and expects exit 0 with either no warning (an empty replacement) or
    // one warning line that names the replacement and not the password. It then runs the same with
    // --json, whose default_password flag must agree.
    auto expectWarning = [&](const char* what, const std::string& program, std::vector<std::string> args,
                             const std::string& replacement) {
        const TToolResult text = ToolAt(program, args);
        EXPECT_EQ(text.code, kOk) << what << "\n" << Describe(text);
        const std::size_t at = text.err.find(lead);
        if (replacement.empty()) {
            EXPECT_EQ(at, std::string::npos) << what << "\n" << text.err;
        } else {
            ASSERT_NE(at, std::string::npos) << what << "\n" << text.err;
            // The warning line alone, up to its line feed.
            const std::string line = text.err.substr(at, text.err.find('\n', at) - at);
            EXPECT_THAT(line, HasSubstr(replacement)) << what;
            EXPECT_EQ(line.find(ZR_DEFAULT_DB_PASSWORD), std::string::npos) << "the password shows: " << line;
        }
        args.push_back("--json");
        const QJsonObject json = ParseJson(ToolAt(program, args).out);
        EXPECT_EQ(json.value(QStringLiteral("default_password")).toBool(), !replacement.empty()) << what;
    };

    // The built tool with no settings: the password comes from the defaults.
    expectWarning("the defaults", ZR_ZRPARPROC_EXE, {"config"}, "with 'zrparproc config set-password' (db.password)");
    // The built-in password given on the command line counts as in force too.
    expectWarning("given on the command line", ZR_ZRPARPROC_EXE,
                  {"config", "--db-host", "h", "--db-port", "5432", "--db-name", "d", "--db-username", "u",
                   "--db-password", ZR_DEFAULT_DB_PASSWORD},
                  "it was given with --db-password");
    // Only the copy reads this file; it names a database but no password.
    WriteConnectionSettings(exe, {{"dbname", QStringLiteral("shared")}});
    expectWarning("a connection settings file without a password", exe, {"config"},
                  "as password in the [connection] group of the connection settings file " + connectionFile);
    // Adds a password to the same file; the dbname key from the previous call stays.
    WriteConnectionSettings(exe, {{"password", QStringLiteral("Shared-pass-1")}});
    expectWarning("a connection settings file with a password", exe, {"config"}, "");
    // With the file gone, the password stored by set-password replaces the default for the built
    // tool.
    fs::remove(connectionFile);
    ASSERT_EQ(Tool({"config", "set-password"}, "Own-pass-2\n").code, kOk);
    expectWarning("a stored password", ZR_ZRPARPROC_EXE, {"config"}, "");
}

TEST_F(ZrParProcToolTest, ConfigTellsTheXIniFilePasswordFileAndCommandLineApart)
{
    // Saving one key saves every key, which the source checks below rely on.
    ASSERT_EQ(Tool({"config", "set", "client.port", "4242"}).code, kOk);
    ASSERT_EQ(Tool({"config", "set", "monitor.server_name", "monitor host"}).code, kOk);
    // Written directly, not through set-password.
    ZrWriteFile(PasswordPath(), "from-the-file");

    const QJsonObject loaded = ParseJson(Tool({"config", "--json"}).out);
    EXPECT_EQ(Setting(loaded, "client.port").value(QStringLiteral("value")).toInt(), 4242);
    EXPECT_EQ(Str(Setting(loaded, "client.port").value(QLatin1String("source"))), "xini_file");
    EXPECT_EQ(Str(Setting(loaded, "monitor.server_name").value(QLatin1String("value"))), "monitor host");
    // Saved with every key, so the x-ini file is the source of all of them
    // but the maximum start count 0, which is not saved.
    EXPECT_EQ(Str(Setting(loaded, "server.autostart").value(QLatin1String("source"))), "xini_file");
    EXPECT_EQ(Str(Setting(loaded, "server.task_max_start_count").value(QLatin1String("source"))), "default");
    EXPECT_EQ(Str(Setting(loaded, "db.password").value(QLatin1String("source"))), "password_file");
    EXPECT_EQ(Str(Setting(loaded, "db.name").value(QLatin1String("source"))), "default");
    EXPECT_EQ(Str(loaded.value(QLatin1String("files"))
                      .toObject()
                      .value(QLatin1String("password_file"))
                      .toObject()
                      .value(QLatin1String("status"))),
              "read");

    // The four --db-* options come together; --db-port sets client.port and --db-host the server
    // name.
    const TToolResult withOptions =
        Tool({"config", "--json", "--db-host=dbhost", "--db-port", "5433", "--db-name=dbname", "--db-username=dbuser"});
    ASSERT_EQ(withOptions.code, kOk) << Describe(withOptions);
    const QJsonObject line = ParseJson(withOptions.out);
    EXPECT_EQ(Str(line.value(QLatin1String("command_line"))), "taken");
    EXPECT_EQ(Setting(line, "client.port").value(QStringLiteral("value")).toInt(), 5433);
    EXPECT_EQ(Str(Setting(line, "client.port").value(QLatin1String("source"))), "command_line");
    EXPECT_EQ(Str(Setting(line, "client.server_name").value(QLatin1String("value"))), "dbhost");
    EXPECT_EQ(Str(Setting(line, "db.name").value(QLatin1String("source"))), "command_line");
    // Without --db-password the login of the command line takes the stored
    // password, as the programs connect.
    EXPECT_EQ(Setting(line, "db.password").value(QStringLiteral("set")).toBool(), true);
    EXPECT_EQ(Str(Setting(line, "db.password").value(QLatin1String("source"))), "password_file");
    EXPECT_EQ(Str(Setting(line, "server.port").value(QLatin1String("source"))), "xini_file")
        << "the command line sets the client port only";

    // A password given on the command line is used but never echoed, and a warning says so.
    const TToolResult withPassword =
        Tool({"config", "--db-host=h", "--db-port=1", "--db-name=n", "--db-username=u", "--db-password=qCmdSecret5"});
    EXPECT_EQ(withPassword.code, kOk);
    EXPECT_EQ(withPassword.out.find("qCmdSecret5"), std::string::npos);
    EXPECT_NE(withPassword.err.find("warning: a password on the command line"), std::string::npos);
}

TEST_F(ZrParProcToolTest, TheConnectionSettingsFileInForceIsShownAndNeverWrittenOver)
{
    // Makes an x-ini file and a password file whose contents must survive the refused changes
    // below.
    ASSERT_EQ(Tool({"config", "set", "client.port", "4242"}).code, kOk);
    const std::string storedXIni = ZrReadFile(XIniPath());
    ASSERT_TRUE(fs::exists(PasswordPath()));
    const std::string storedPassword = ZrReadFile(PasswordPath());

    const std::string exe = CopyOfTool();
    // Beside the copy, this file takes the place of the x-ini file and the password file for that
    // copy.
    WriteConnectionSettings(
        exe, {{"dbname", QStringLiteral("filedb")}, {"port", 6543}, {"password", QStringLiteral("qIniSecret3")}});

    const TToolResult text = ToolAt(exe, {"config"});
    ASSERT_EQ(text.code, kOk) << Describe(text);
    // The password file is shown as not read while the connection settings file is in force.
    EXPECT_NE(text.out.find("ppdb_connection_settings.ini: in force"), std::string::npos) << text.out;
    EXPECT_NE(text.out.find("not read: the connection settings file is in force"), std::string::npos);
    EXPECT_EQ(text.All().find("qIniSecret3"), std::string::npos) << "the password shows";

    const QJsonObject json = ParseJson(ToolAt(exe, {"config", "--json"}).out);
    EXPECT_EQ(Str(Setting(json, "db.name").value(QLatin1String("value"))), "filedb");
    EXPECT_EQ(Str(Setting(json, "db.name").value(QLatin1String("source"))), "connection_settings_file");
    // The file's single port fills both the client port and the server port.
    EXPECT_EQ(Str(Setting(json, "client.port").value(QLatin1String("source"))), "connection_settings_file");
    EXPECT_EQ(Str(Setting(json, "server.port").value(QLatin1String("source"))), "connection_settings_file");
    EXPECT_EQ(Setting(json, "server.port").value(QStringLiteral("value")).toInt(), 6543);
    EXPECT_EQ(Str(Setting(json, "db.password").value(QLatin1String("source"))), "connection_settings_file");
    EXPECT_EQ(Str(Setting(json, "client.server_name").value(QLatin1String("source"))), "default") << "not in the file";
    EXPECT_EQ(Str(Setting(json, "server.autostart").value(QLatin1String("source"))), "default")
        << "the x-ini file is not read";

    // config set is refused with exit 7 while the file is in force, and the message names the
    // file.
    const TToolResult set = ToolAt(exe, {"config", "set", "client.port", "5"});
    EXPECT_EQ(set.code, kRefused) << Describe(set);
    EXPECT_NE(set.err.find("connection settings file " + fs::path(exe).parent_path().string()), std::string::npos)
        << set.err;
    EXPECT_EQ(ZrReadFile(XIniPath()), storedXIni);
    EXPECT_EQ(ZrReadFile(PasswordPath()), storedPassword);

    // The password file alone takes a password: the person's own login's.
    const TToolResult password = ToolAt(exe, {"config", "set-password"}, "qNewSecret4\n");
    EXPECT_EQ(password.code, kOk) << Describe(password);
    EXPECT_THAT(password.out, HasSubstr("for your own login"));
    EXPECT_EQ(password.All().find("qNewSecret4"), std::string::npos);
    EXPECT_EQ(ZrReadFile(XIniPath()), storedXIni);
    EXPECT_EQ(ZrReadFile(PasswordPath()), "qNewSecret4");
}

TEST_F(ZrParProcToolTest, ConfigSetStoresTypedValuesAndRefusesBadOnes)
{
    struct TCase {
        const char* key;
        const char* value;
        int code;
        const char* shown; // in `config`'s JSON, as text; null when refused
    };
    // 4294967295 is the largest 32-bit value and fits, while one more is refused. Ports stop at
    // 65535. Negative counts and numbers with a leading blank are refused, and db.name and unknown
    // keys cannot be set this way.
    const TCase cases[] = {
        {"server.autostart", "no", kOk, "false"},
        {"client.leave_task_files", "TRUE", kOk, "true"},
        {"server.task_start_wait_timeout", "4294967295", kOk, "4294967295"},
        {"server.task_start_wait_timeout", "4294967296", kUsage, nullptr},
        {"server.task_interval", "18446744073709551615", kOk, "18446744073709551615"},
        {"monitor.port", "65535", kOk, "65535"},
        {"monitor.port", "65536", kUsage, nullptr},
        {"client.max_tasks", "-1", kUsage, nullptr},
        {"client.max_tasks", " 4", kUsage, nullptr},
        {"server.bind", "10.0.0.1 \"quoted\"", kOk, "10.0.0.1 \"quoted\""},
        {"client.autostart", "maybe", kUsage, nullptr},
        {"db.name", "other", kUsage, nullptr},
        {"client.flag", "false", kUsage, nullptr},
        {"client", "1", kUsage, nullptr},
    };
    for (const TCase& c : cases) {
        const TToolResult r = Tool({"config", "set", c.key, c.value});
        EXPECT_EQ(r.code, c.code) << c.key << " " << c.value << "\n" << Describe(r);
        if (!c.shown)
            continue;
        const QJsonObject setting = Setting(ParseJson(Tool({"config", "--json"}).out), c.key);
        const QJsonValue value = setting.value(QStringLiteral("value"));
        // Booleans and strings are compared as they stand; numbers go through a double and are
        // printed without decimals.
        const std::string shown = value.isBool()     ? (value.toBool() ? "true" : "false")
                                  : value.isString() ? Str(value)
                                                     : QString::number(value.toDouble(), 'f', 0).toStdString();
        // 2^64 - 1 is beyond a double's exact range; the file is checked below.
        if (std::string(c.key) != "server.task_interval") {
            EXPECT_EQ(shown, c.shown) << c.key;
        }
        EXPECT_EQ(Str(setting.value(QLatin1String("source"))), "xini_file") << c.key;
    }
    // The exact 2^64-1 is checked in the file instead.
    EXPECT_NE(ZrReadFile(XIniPath()).find("18446744073709551615"), std::string::npos);

    // A setting that makes the plausibility check fail is saved, with a warning.
    const TToolResult implausible = Tool({"config", "set", "client.server_name", ""});
    EXPECT_EQ(implausible.code, kOk);
    EXPECT_NE(implausible.err.find("SeemsOk"), std::string::npos) << implausible.err;
    EXPECT_NE(Tool({"config"}).out.find("SeemsOk: no"), std::string::npos);
}

TEST_F(ZrParProcToolTest, AnUnreadableXIniFileIsReportedAndNeverWrittenOver)
{
    fs::create_directories(Home() + "/config");
    // A truncated x-ini file: the section is never closed.
    ZrWriteFile(XIniPath(), "<xini version=\"1\"><section name=\"client\">");

    const TToolResult show = Tool({"config"});
    EXPECT_EQ(show.code, kOk) << Describe(show);
    EXPECT_NE(show.out.find("unreadable, so the defaults are in force"), std::string::npos) << show.out;
    EXPECT_NE(show.err.find("TZrParProcConfigData::Load()"), std::string::npos) << "the library's log record";

    // Both ways of saving are refused with exit 7, so a file the tool cannot read is never
    // replaced by defaults.
    for (const std::vector<std::string>& args : {std::vector<std::string>{"config", "set", "client.port", "1"},
                                                 std::vector<std::string>{"config", "set-password"}}) {
        const TToolResult r = Tool(args, "qSecret\n");
        EXPECT_EQ(r.code, kRefused) << Describe(r);
        EXPECT_NE(r.err.find("cannot be used"), std::string::npos) << r.err;
    }
    // The file is byte for byte as it was written.
    EXPECT_EQ(ZrReadFile(XIniPath()), "<xini version=\"1\"><section name=\"client\">");
}

TEST_F(ZrParProcToolTest, SetPasswordReadsStandardInputAndShowsThePasswordNowhere)
{
    ASSERT_EQ(Tool({"config", "set", "client.port", "4242"}).code, kOk);
    // A password with quotes, a message placeholder, a backslash and a non-ASCII letter; its
    // alphanumeric core is what the leak check below searches for.
    const std::string password = "Zr'pw \"%1\\qStdinSecret6\u00e4";

    std::vector<TToolResult> outputs;
    // Only the first line is taken; the second is ignored.
    outputs.push_back(Tool({"config", "set-password"}, password + "\nsecond line\n"));
    ASSERT_EQ(outputs.back().code, kOk) << Describe(outputs.back());
    EXPECT_NE(outputs.back().out.find("password stored in " + PasswordPath()), std::string::npos);
    EXPECT_EQ(ZrReadFile(PasswordPath()), password) << "the first line, without its line feed";
    EXPECT_EQ(ZrFileMode(PasswordPath()), 0600);

    outputs.push_back(Tool({"config"}));
    outputs.push_back(Tool({"config", "--json"}));
    // The compact JSON form: keys in this order with no blanks between them.
    EXPECT_NE(outputs.back().out.find("\"key\":\"client.port\",\"field\":\"client_port\",\"type\":\"uint\","
                                      "\"value\":4242"),
              std::string::npos)
        << "the other stored settings are kept";
    // Neither set-password, config nor config --json prints the password.
    for (const TToolResult& r : outputs)
        EXPECT_EQ(r.All().find("qStdinSecret6"), std::string::npos) << "the password shows:\n" << Describe(r);

    struct TBad {
        std::string input;
        const char* message;
    };
    // Empty input, an empty first line, a NUL byte, and 5000 bytes against the 4096-byte bound;
    // each is exit 2.
    const TBad bad[] = {{"", "no password given"},
                        {"\n", "no password given"},
                        {std::string("a\0b\n", 4), "NUL byte"},
                        {std::string(5000, 'x'), "longer than 4096 bytes"}};
    for (const TBad& b : bad) {
        const TToolResult r = Tool({"config", "set-password"}, b.input);
        EXPECT_EQ(r.code, kUsage) << b.message << "\n" << Describe(r);
        EXPECT_NE(r.err.find(b.message), std::string::npos) << r.err;
    }
    EXPECT_EQ(ZrReadFile(PasswordPath()), password) << "a refused password changes nothing";
}

// A password file the tool cannot read or must not believe is shown so, with
// the command that mends it, and is never written over: it may hold the real
// password. Run as nobody, as a user whose files root left behind.
TEST_F(ZrParProcToolTest, APasswordFileThatCannotBeUsedIsShownAndNeverWrittenOver)
{
    struct Case {
        const char* what;
        std::function<void()> spoil;
        const char* status;
        const char* fix;
    };
    // Each case spoils the password file one way and names the status it must get and the part of
    // the command that mends it.
    const Case cases[] = {
        {"unreadable (mode 000)", [&] { ::chmod(PasswordPath().c_str(), 0); }, "unreadable", "chmod 600"},
        {"root's after a sudo run", [&] { ::lchown(PasswordPath().c_str(), 0, 0); }, "unreadable", "chown"},
        {"an older installation's mode 0644", [&] { ::chmod(PasswordPath().c_str(), 0644); }, "untrusted", "chmod 600"},
        {"root's, readable by all",
         [&] {
             ::lchown(PasswordPath().c_str(), 0, 0);
             ::chmod(PasswordPath().c_str(), 0644);
         },
         "untrusted", "chown"},
    };
    for (const Case& row : cases) {
        // As root: makes the x-ini file and, through it, the password file, in a home that root
        // owns at this point.
        ASSERT_EQ(Tool({"config", "set", "monitor.port", "1111"}).code, kOk);
        ZrWriteFile(PasswordPath(), "Real-Secret");
        GiveToNobody(Home());
        row.spoil();
        // Read after the spoil, so an unchanged x-ini file at the end shows that nothing was
        // saved.
        const std::string xini = ZrReadFile(XIniPath());

        const TToolResult show = ToolAsNobody({"config", "--json"});
        ASSERT_EQ(show.code, kOk) << row.what << "\n" << Describe(show);
        const QJsonObject file = ParseJson(show.out)
                                     .value(QStringLiteral("files"))
                                     .toObject()
                                     .value(QStringLiteral("password_file"))
                                     .toObject();
        EXPECT_EQ(Str(file.value(QStringLiteral("status"))), row.status) << row.what;
        EXPECT_THAT(Str(file.value(QStringLiteral("detail"))), HasSubstr(row.fix)) << row.what;
        // The spoiled file is not used, so the password falls back to the default.
        EXPECT_EQ(Setting(ParseJson(show.out), "db.password").value(QStringLiteral("source")).toString(),
                  QStringLiteral("default"))
            << row.what;

        // Saving either way fails with exit 1 and the same mending hint, leaving both files as
        // they were.
        for (const std::vector<std::string>& args : {std::vector<std::string>{"config", "set", "monitor.port", "2"},
                                                     std::vector<std::string>{"config", "set-password"}}) {
            const TToolResult save = ToolAsNobody(args, "Other-Secret\n");
            EXPECT_EQ(save.code, kFailure) << row.what << "\n" << Describe(save);
            EXPECT_THAT(save.err, HasSubstr(row.fix)) << row.what;
        }
        EXPECT_EQ(ZrReadFile(PasswordPath()), "Real-Secret") << row.what;
        EXPECT_EQ(ZrReadFile(XIniPath()), xini) << row.what << ": nothing saved";
        // The next row starts without settings files.
        fs::remove_all(Home() + "/private");
        fs::remove_all(Home() + "/config");
        // Back to root, who runs the next row's first step: a settings root
        // of another user is refused.
        ASSERT_EQ(::lchown(Home().c_str(), 0, 0), 0);
        for (const fs::directory_entry& e : fs::recursive_directory_iterator(Home()))
            ASSERT_EQ(::lchown(e.path().c_str(), 0, 0), 0) << e.path();
    }
}

// Settings files that another user owns or that others could change are
// not used; files of root are (root could change anything anyway).
TEST_F(ZrParProcToolTest, SettingsFilesOthersCouldChangeAreShownAsUntrusted)
{
    ASSERT_EQ(Tool({"config", "set", "monitor.port", "1111"}).code, kOk);
    ::chmod(XIniPath().c_str(), 0664);
    const TToolResult xini = Tool({"config", "--json"});
    const QJsonObject files = ParseJson(xini.out).value(QStringLiteral("files")).toObject();
    EXPECT_EQ(Str(files.value(QStringLiteral("xini_file")).toObject().value(QStringLiteral("status"))), "untrusted");
    EXPECT_THAT(Str(files.value(QStringLiteral("xini_file")).toObject().value(QStringLiteral("detail"))),
                HasSubstr("chmod go-w " + XIniPath()));
    EXPECT_EQ(Tool({"config", "set", "monitor.port", "2"}).code, kRefused);
    ::chmod(XIniPath().c_str(), 0644);

    const std::string exe = CopyOfTool();
    // Only hostname is written, so the server name alone shows whether the file was used.
    WriteConnectionSettings(exe, {{"hostname", QStringLiteral("db.example")}});
    const std::string connection = Home() + "/app/ppdb_connection_settings.ini";
    ::chmod(connection.c_str(), 0646);
    const TToolResult writable = ToolAt(exe, {"config", "--json"});
    const QJsonObject refused = ParseJson(writable.out)
                                    .value(QStringLiteral("files"))
                                    .toObject()
                                    .value(QStringLiteral("connection_settings_file"))
                                    .toObject();
    EXPECT_EQ(Str(refused.value(QStringLiteral("status"))), "untrusted") << Describe(writable);
    EXPECT_EQ(Str(Setting(ParseJson(writable.out), "client.server_name").value(QStringLiteral("value"))), "127.0.0.1");

    // Root's file, read by nobody: in force.
    ::chmod(connection.c_str(), 0644);
    // The home goes to nobody and the connection file back to root with mode 0644; nobody's tool
    // must use that file.
    GiveToNobody(Home());
    ::lchown(connection.c_str(), 0, 0);
    TToolCall call;
    call.exe = "/usr/bin/setpriv";
    call.args = {"--reuid=nobody", "--regid=nogroup", "--clear-groups", exe, "config", "--json"};
    const TToolResult rootsFile = RunTool(call);
    EXPECT_EQ(Str(Setting(ParseJson(rootsFile.out), "client.server_name").value(QStringLiteral("value"))), "db.example")
        << Describe(rootsFile);
}

// The person's own login: kept in a file of its own, which neither the
// x-ini file nor a connection settings file in force stands in the way of
// and which neither is touched by; shown with its source; removed by an
// empty name.
TEST_F(ZrParProcToolTest, ConfigSetDbUsernameKeepsTheOwnLoginInAFileOfItsOwn)
{
    const std::string exe = CopyOfTool();
    WriteConnectionSettings(exe, {{"dbname", QStringLiteral("shared_db")},
                                  {"username", QStringLiteral("shared_account")},
                                  {"password", QStringLiteral("qSharedPass7")}});
    const std::string connection = ZrReadFile(Home() + "/app/ppdb_connection_settings.ini");

    // Only the login file is written: no x-ini file appears, and the connection file is unchanged.
    const TToolResult set = ToolAt(exe, {"config", "set", "db.username", "alice"});
    ASSERT_EQ(set.code, kOk) << Describe(set);
    EXPECT_EQ(set.out, "db.username = \"alice\" (saved in " + LoginPath() + ")\n");
    // Neither group nor others may write the login file.
    EXPECT_EQ(ZrFileMode(LoginPath()) & 022, 0) << "writable by group or others";
    EXPECT_THAT(ZrReadFile(LoginPath()), HasSubstr("value=\"alice\""));
    EXPECT_FALSE(fs::exists(XIniPath())) << "nothing else is written";
    EXPECT_EQ(ZrReadFile(Home() + "/app/ppdb_connection_settings.ini"), connection);

    const QJsonObject shown = ParseJson(ToolAt(exe, {"config", "--json"}).out);
    EXPECT_EQ(Str(Setting(shown, "db.username").value(QLatin1String("value"))), "alice");
    EXPECT_EQ(Str(Setting(shown, "db.username").value(QLatin1String("source"))), "login_file");
    // Not the shared account's password: the person's own, none stored yet.
    EXPECT_EQ(Str(Setting(shown, "db.password").value(QLatin1String("source"))), "default");
    EXPECT_EQ(Str(Setting(shown, "db.name").value(QLatin1String("source"))), "connection_settings_file");
    EXPECT_EQ(Str(shown.value(QLatin1String("files"))
                      .toObject()
                      .value(QLatin1String("login_file"))
                      .toObject()
                      .value(QLatin1String("status"))),
              "read");
    const TToolResult text = ToolAt(exe, {"config"});
    // The text form shows the login with its source, login file.
    EXPECT_TRUE(std::regex_search(text.out, std::regex("\n  db\\.username +\"alice\" +login file\n"))) << text.out;
    EXPECT_THAT(text.out,
                HasSubstr("login file                " + LoginPath() + ": read: it names the login \"alice\""));

    // The command line wins over the file, and then takes no password of the
    // shared account either.
    const QJsonObject line = ParseJson(
        ToolAt(exe, {"config", "--json", "--db-host=h", "--db-port=1", "--db-name=n", "--db-username=bob"}).out);
    EXPECT_EQ(Str(Setting(line, "db.username").value(QLatin1String("value"))), "bob");
    EXPECT_EQ(Str(Setting(line, "db.username").value(QLatin1String("source"))), "command_line");
    EXPECT_EQ(Str(Setting(line, "db.password").value(QLatin1String("source"))), "default");

    // A name with a line feed and a name of 64 characters are both refused with exit 2, and the
    // file keeps the earlier login.
    for (const std::string& bad : {std::string("a\nb"), std::string(64, 'x')}) {
        const TToolResult refused = Tool({"config", "set", "db.username", bad});
        EXPECT_EQ(refused.code, kUsage) << Describe(refused);
    }
    EXPECT_THAT(ZrReadFile(LoginPath()), HasSubstr("value=\"alice\""));

    // An empty name removes the file; the connection file's account and its password come back
    // into force.
    const TToolResult removed = ToolAt(exe, {"config", "set", "db.username", ""});
    ASSERT_EQ(removed.code, kOk) << Describe(removed);
    EXPECT_THAT(removed.out, HasSubstr("removed " + LoginPath()));
    EXPECT_FALSE(fs::exists(LoginPath()));
    const QJsonObject after = ParseJson(ToolAt(exe, {"config", "--json"}).out);
    EXPECT_EQ(Str(Setting(after, "db.username").value(QLatin1String("value"))), "shared_account");
    EXPECT_EQ(Str(Setting(after, "db.username").value(QLatin1String("source"))), "connection_settings_file");
    EXPECT_EQ(Str(Setting(after, "db.password").value(QLatin1String("source"))), "connection_settings_file");
    EXPECT_EQ(ToolAt(exe, {"config", "set", "db.username", ""}).code, kOk) << "nothing to remove is no error";
}

// A login file that another user could have written is not believed, and
// no other account is taken in its place: the commands that connect refuse,
// saying why and how to mend it. Run as nobody, as a user whose files root
// left behind.
TEST_F(ZrParProcToolTest, ALoginFileOthersCouldChangeIsRefusedAndNothingConnects)
{
    struct TCase {
        const char* what;
        std::function<void()> spoil;
        const char* fix;
    };
    // Writable by others, writable by the group, or owned by an unrelated uid: each makes the file
    // untrusted.
    const TCase cases[] = {
        {"writable by others", [&] { ::chmod(LoginPath().c_str(), 0646); }, "chmod go-w"},
        {"writable by the group", [&] { ::chmod(LoginPath().c_str(), 0664); }, "chmod go-w"},
        {"another user's", [&] { ::lchown(LoginPath().c_str(), 12345, 12345); }, "chown"},
    };
    for (const TCase& c : cases) {
        // As root: the file is made afresh, then the home goes to nobody and the case spoils the
        // file.
        ASSERT_EQ(Tool({"config", "set", "db.username", "mallory"}).code, kOk);
        GiveToNobody(Home());
        c.spoil();

        const TToolResult shown = ToolAsNobody({"config", "--json"});
        ASSERT_EQ(shown.code, kOk) << c.what << "\n" << Describe(shown);
        const QJsonObject config = ParseJson(shown.out);
        const QJsonObject file =
            config.value(QStringLiteral("files")).toObject().value(QStringLiteral("login_file")).toObject();
        EXPECT_EQ(Str(file.value(QStringLiteral("status"))), "untrusted") << c.what;
        EXPECT_THAT(Str(file.value(QStringLiteral("detail"))), HasSubstr(c.fix)) << c.what;
        // The untrusted file's login is not used; the source falls back to the default.
        EXPECT_EQ(Str(Setting(config, "db.username").value(QLatin1String("source"))), "default") << c.what;

        // Both commands stop with exit 1 before they try to connect, naming the file and how to
        // mend it.
        for (const std::vector<std::string>& args :
             {std::vector<std::string>{"status"}, std::vector<std::string>{"db", "check"}}) {
            const TToolResult refused = ToolAsNobody(args);
            EXPECT_EQ(refused.code, kFailure) << c.what << "\n" << Describe(refused);
            EXPECT_THAT(refused.err, HasSubstr("the login file " + LoginPath() + " is not used")) << c.what;
            EXPECT_THAT(refused.err, HasSubstr(c.fix)) << c.what;
            EXPECT_THAT(refused.err, Not(HasSubstr("cannot connect"))) << c.what;
        }
        // Written anew by its owner, it is believed again.
        ::lchown(LoginPath().c_str(), kNobody, kNogroup);
        ASSERT_EQ(ToolAsNobody({"config", "set", "db.username", "alice"}).code, kOk) << c.what;
        EXPECT_EQ(Str(Setting(ParseJson(ToolAsNobody({"config", "--json"}).out), "db.username")
                          .value(QLatin1String("value"))),
                  "alice")
            << c.what;

        // Back to root for the next row.
        fs::remove_all(Home() + "/config");
        ASSERT_EQ(::lchown(Home().c_str(), 0, 0), 0);
        for (const fs::directory_entry& e : fs::recursive_directory_iterator(Home()))
            ASSERT_EQ(::lchown(e.path().c_str(), 0, 0), 0) << e.path();
    }
}

// Changes made at once by many processes are all kept: each waits for the
// lock beside the file; one that waits too long fails and says so.
TEST_F(ZrParProcToolTest, ParallelChangesAreAllKept)
{
    const std::string states = Home() + "/states.xml";
    // Ten distinct keys, each with a value that tells it apart from the others.
    const std::vector<std::pair<std::string, std::string>> settings = {
        {"server.task_interval", "11"}, {"server.task_auto_count", "12"},
        {"server.port", "13"},          {"client.port", "14"},
        {"client.max_tasks", "15"},     {"monitor.port", "16"},
        {"server.bind", "10.0.0.17"},   {"client.server_name", "c18"},
        {"monitor.server_name", "m19"}, {"server.task_min_start_count", "20"}};
    // Sized up front so that each thread writes only its own slot.
    std::vector<TToolResult> results(20);
    std::vector<std::thread> callers;
    // For each index, one process adds task i+1 to the same states file and another sets its own
    // x-ini key, twenty processes at once. A read-modify-write without the lock would drop a
    // section or a key.
    for (std::size_t i = 0; i < 10; ++i) {
        callers.emplace_back([&, i] {
            results[i] = Tool({"states", "set", states, std::to_string(i + 1), "running", "0.5"});
        });
        callers.emplace_back([&, i] {
            results[10 + i] = Tool({"config", "set", settings[i].first, settings[i].second});
        });
    }
    for (std::thread& t : callers)
        t.join();
    for (const TToolResult& r : results)
        EXPECT_EQ(r.code, kOk) << Describe(r);

    const TZrXIniTreeHandle tree = ZrParseXIniTree(ZrReadFile(states), states);
    // All ten sections are in the states file.
    for (unsigned id = 1; id <= 10; ++id)
        EXPECT_NE(tree->Find(nullptr, std::to_string(id)), nullptr) << "task " << id << " lost";
    const QJsonObject config = ParseJson(Tool({"config", "--json"}).out);
    for (const auto& [key, value] : settings) {
        const QJsonValue stored = Setting(config, key.c_str()).value(QStringLiteral("value"));
        // Strings as they stand and numbers through toULongLong, each compared with the text that
        // was set.
        EXPECT_EQ(stored.isString() ? Str(stored) : std::to_string(stored.toVariant().toULongLong()), value) << key;
    }
}

TEST_F(ZrParProcToolTest, AChangeThatCannotGetTheLockFailsAndChangesNothing)
{
    const std::string states = Home() + "/states.xml";
    ASSERT_EQ(Tool({"states", "set", states, "1", "running"}).code, kOk);
    const std::string before = ZrReadFile(states);
    // flock works on a descriptor opened read-only; holding the lock here blocks the tool's
    // writer.
    const int held = ::open((Home() + "/.states.xml.lock").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(held, 0) << "the lock file beside the states file";
    ASSERT_EQ(::flock(held, LOCK_EX), 0);

    // Inherited by the tool through RunTool's environment, and removed right after so that no
    // later test waits only 50 ms.
    setenv("ZR_LOCK_TIMEOUT_MS", "50", 1);
    const TToolResult r = Tool({"states", "set", states, "2", "running"});
    unsetenv("ZR_LOCK_TIMEOUT_MS");
    ::close(held);
    EXPECT_EQ(r.code, kFailure) << Describe(r);
    EXPECT_THAT(r.err, HasSubstr("ZR_LOCK_TIMEOUT_MS"));
    // The failed change left the file as it was.
    EXPECT_EQ(ZrReadFile(states), before);
}

// Numbers kept as the library's rules say, but not what they claim to be:
// each gets a warning that says what is in force.
TEST_F(ZrParProcToolTest, ConfigWarnsOfEveryNumberThatDoesNotFit)
{
    fs::create_directories(Home() + "/config");
    {
        TZrXIniTree tree;
        TZrXIniTree::TItem* server = tree.AddSection(nullptr, "server");
        // 4294967301 is 2^32 + 5: the stored number does not fit its 32-bit field, and its low 32
        // bits, 5, are in force.
        tree.SetUInt(tree.AddString(server, "task_start_wait_timeout", ""), 4294967301u);
        // 70000 fits in 32 bits but is no port; it is kept as it is.
        tree.SetUInt(tree.AddString(server, "port", ""), 70000);
        TZrXIniTree::TItem* client = tree.AddSection(nullptr, "client");
        // 4294972832 is 2^32 + 5536, so the database connection is given 5536.
        tree.SetUInt(tree.AddString(client, "port", ""), 4294972832u);
        TZrXIniTree::TItem* monitor = tree.AddSection(nullptr, "monitor");
        // 65535 is the highest port and gets no warning.
        tree.SetUInt(tree.AddString(monitor, "port", ""), 65535);
        ZrWriteFile(XIniPath(), ZrFormatXIniTree(tree));
    }
    const TToolResult xini = Tool({"config", "--json"});
    ASSERT_EQ(xini.code, kOk) << Describe(xini);
    const std::vector<std::string> expected = {
        "server.task_start_wait_timeout 4294967301 does not fit in 32 bits; its low 32 bits, 5, are in force",
        "server.port 70000 is above 65535, the highest port; it is kept as it is",
        "client.port 4294972832 is above 65535, the highest port; it is kept as it is, and the database connection "
        "is given port 5536 (its low 32 bits, as a signed number)"};
    std::vector<std::string> shown;
    for (const QJsonValue& w : ParseJson(xini.out).value(QStringLiteral("warnings")).toArray())
        shown.push_back(Str(w));
    // The warnings in JSON come in this order, and each appears again on stderr with the tool's
    // prefix.
    EXPECT_EQ(shown, expected);
    for (const std::string& w : expected)
        EXPECT_THAT(xini.err, HasSubstr("zrparproc: warning: " + w));

    const std::string exe = CopyOfTool();
    // Port texts for the connection settings file and the warning each one gives; 5432 gives none.
    const std::pair<QVariant, std::string> ports[] = {
        {QStringLiteral("70000"), "connection/port 70000 is above 65535, the highest port; client_port and "
                                  "server_port hold 70000, and the database connection is given port 70000"},
        {QStringLiteral("-1"), "connection/port -1 is negative; client_port and server_port hold "
                               "18446744073709551615 (the number widened with its sign), and the database "
                               "connection is given port -1 (its low 32 bits, as a signed number)"},
        {QStringLiteral("4294967296"), "connection/port \"4294967296\" does not fit in a signed 32-bit number; "
                                       "client_port and server_port hold 0, and the database connection is given "
                                       "port 0"},
        {QStringLiteral("4294972832"), "connection/port \"4294972832\" does not fit in a signed 32-bit number; "
                                       "client_port and server_port hold 5536, and the database connection is given "
                                       "port 5536"},
        {QStringLiteral("99999999999999999999"),
         "connection/port \"99999999999999999999\" does not fit in a signed 32-bit number; client_port and "
         "server_port hold 0, and the database connection is given port 0"},
        {QStringLiteral("abc"), "connection/port \"abc\" is not a number; client_port and server_port hold 0, and "
                                "the database connection is given port 0"},
        {QStringLiteral("5432"), ""},
    };
    for (const auto& [port, warning] : ports) {
        // Only the port key changes between rows; the rest of the file stays.
        WriteConnectionSettings(exe, {{"port", port}});
        const QJsonArray warnings =
            ParseJson(ToolAt(exe, {"config", "--json"}).out).value(QStringLiteral("warnings")).toArray();
        if (warning.empty()) {
            EXPECT_TRUE(warnings.isEmpty()) << port.toString().toStdString();
        } else {
            ASSERT_EQ(warnings.size(), 1) << warning;
            EXPECT_EQ(Str(warnings.at(0)), warning);
        }
    }
}

// ---------------------------------------------------------------- tasks

TEST_F(ZrParProcToolTest, TaskWriteShowListRmCleanWalkTheTasksDirectory)
{
    const std::string fromFile = Home() + "/params.xml";
    // A parameter file with a section and a _task_name that --name replaces.
    ZrWriteFile(fromFile, "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<xini version=\"1\">"
                          "<section name=\"input\"><entry name=\"path\" type=\"string\" value=\"/data/in\"/></section>"
                          "<entry name=\"_task_name\" type=\"string\" value=\"replaced\"/></xini>\n");
    // 0x1f in lower-case hex. --set makes nested sections from slashes, types a value by its
    // prefix and splits at the first =, and string: keeps uint:5 as text.
    const TToolResult written = Tool({"task",
                                      "write",
                                      "0x1f",
                                      "--name",
                                      "demo",
                                      "--from",
                                      fromFile,
                                      "--set",
                                      "input/limits/count=uint:5",
                                      "--set",
                                      "input/path=/data/other",
                                      "--set",
                                      "offset=int:-3",
                                      "--set",
                                      "ratio=double:0.5",
                                      "--set",
                                      "on=bool:yes",
                                      "--set",
                                      "url=http://x:8080",
                                      "--set",
                                      "literal=string:uint:5"});
    ASSERT_EQ(written.code, kOk) << Describe(written);
    // The file is named with the ID in upper-case hex.
    EXPECT_EQ(written.out, "task 31 (0x1F) written to " + TaskFile("0x1F.xml") + "\n");

    const TToolResult shown = Tool({"task", "show", "31"});
    ASSERT_EQ(shown.code, kOk) << Describe(shown);
    // The --from file's parameters come first, in their order, and new --set paths follow.
    // input/path is replaced in place, and limits is added inside input.
    EXPECT_EQ(shown.out, "name: \"demo\"\n"
                         "id: 31 (0x1F)\n"
                         "file: " +
                             TaskFile("0x1F.xml") +
                             "\n"
                             "params:\n"
                             "  section \"input\"\n"
                             "    string \"path\" = \"/data/other\"\n"
                             "    section \"limits\"\n"
                             "      uint \"count\" = 5\n"
                             "  string \"_task_name\" = \"demo\"\n"
                             "  int \"offset\" = -3\n"
                             "  double \"ratio\" = 0.5\n"
                             "  bool \"on\" = true\n"
                             "  string \"url\" = \"http://x:8080\"\n"
                             "  string \"literal\" = \"uint:5\"\n");
    // The same task through its base name and through its path.
    EXPECT_EQ(Tool({"task", "show", "0x1F"}).out, shown.out);
    // The same output whether the task is named by ID, by base name or by file path.
    EXPECT_EQ(Tool({"task", "show", TaskFile("0x1F.xml")}).out, shown.out);

    const QJsonObject json = ParseJson(Tool({"task", "show", "0x1F", "--json"}).out);
    EXPECT_EQ(json.value(QStringLiteral("id")).toInt(), 31);
    EXPECT_EQ(Str(json.value(QLatin1String("name"))), "demo");
    const QJsonArray params = json.value(QStringLiteral("params")).toArray();
    // Seven top-level items: input, _task_name, offset, ratio, on, url and literal.
    ASSERT_EQ(params.size(), 7);
    const QJsonObject input = params[0].toObject();
    EXPECT_EQ(Str(input.value(QLatin1String("type"))), "section");
    // Item 1 of input is the limits section, whose item 0 is count.
    EXPECT_EQ(Str(input.value(QLatin1String("items"))
                      .toArray()[1]
                      .toObject()
                      .value(QLatin1String("items"))
                      .toArray()[0]
                      .toObject()
                      .value(QLatin1String("name"))),
              "count");
    EXPECT_EQ(input.value(QLatin1String("items"))
                  .toArray()[1]
                  .toObject()
                  .value(QLatin1String("items"))
                  .toArray()[0]
                  .toObject()
                  .value(QLatin1String("value"))
                  .toInt(),
              5);
    EXPECT_EQ(params[2].toObject().value(QLatin1String("value")).toInt(), -3);
    EXPECT_EQ(params[3].toObject().value(QLatin1String("value")).toDouble(), 0.5);
    EXPECT_EQ(params[4].toObject().value(QLatin1String("value")).toBool(), true);

    // A second task, a file that is no tree, and files that are not task files.
    ASSERT_EQ(Tool({"task", "write", "7", "--name", "seven"}).code, kOk);
    // 0x5.xml has a task file's name but holds no tree. notes.txt and 0x05.xml, with its leading
    // zero, are not task files, so three files are listed.
    ZrWriteFile(TaskFile("0x5.xml"), "not a tree");
    ZrWriteFile(TaskFile("notes.txt"), "x");
    ZrWriteFile(TaskFile("0x05.xml"), "not the name of task 5");
    const TToolResult list = Tool({"tasks", "list"});
    ASSERT_EQ(list.code, kOk) << Describe(list);
    EXPECT_NE(list.out.find("3 task files in"), std::string::npos) << list.out;
    const std::size_t five = list.out.find("5 (0x5)"), seven = list.out.find("7 (0x7)"),
                      big = list.out.find("31 (0x1F)");
    ASSERT_TRUE(five != std::string::npos && seven != std::string::npos && big != std::string::npos) << list.out;
    // Listed by ID: 5, 7, 31.
    EXPECT_TRUE(five < seven && seven < big) << "by ID:\n" << list.out;
    EXPECT_NE(list.out.find("unreadable: Cannot read the task parameters"), std::string::npos) << list.out;

    const QJsonObject listed = ParseJson(Tool({"tasks", "list", "--json"}).out);
    const QJsonArray tasks = listed.value(QStringLiteral("tasks")).toArray();
    ASSERT_EQ(tasks.size(), 3);
    // Task 5 comes first and carries an error instead of a name.
    EXPECT_TRUE(tasks[0].toObject().contains(QStringLiteral("error")));
    EXPECT_EQ(Str(tasks[1].toObject().value(QLatin1String("name"))), "seven");
    EXPECT_EQ(tasks[2].toObject().value(QLatin1String("size")).toInt(),
              static_cast<int>(fs::file_size(TaskFile("0x1F.xml"))));

    // A file that is no tree is a failure, not a usage error.
    EXPECT_EQ(Tool({"task", "show", "5"}).code, kFailure);

    const TToolResult removed = Tool({"task", "rm", "31"});
    EXPECT_EQ(removed.code, kOk) << Describe(removed);
    EXPECT_FALSE(fs::exists(TaskFile("0x1F.xml")));
    // A second rm of the same task, and a show of it: exit 6.
    EXPECT_EQ(Tool({"task", "rm", "31"}).code, kNotFound);
    EXPECT_EQ(Tool({"task", "show", "31"}).code, kNotFound);
    // A missing --from file is exit 6 too.
    EXPECT_EQ(Tool({"task", "write", "1", "--name", "x", "--from", Home() + "/missing.xml"}).code, kNotFound);

    // clean removes the tasks directory itself.
    EXPECT_EQ(Tool({"tasks", "clean"}).code, kOk);
    EXPECT_FALSE(fs::exists(Home() + "/data/ParProcTasks"));
    EXPECT_NE(Tool({"tasks", "list"}).out.find("0 task files in"), std::string::npos);
}

// A worker that reads a number refuses text. A value that looks like a
// number but has no type is stored as text with one warning line that says
// how to write it as a number; typed values and explicit text get none.
TEST_F(ZrParProcToolTest, SetWarnsOfEachNumberStoredAsTextAndHowToWriteIt)
{
    const std::pair<const char*, const char*> cases[] = {
        // --set, and the form that the warning proposes (none: no warning)
        {"steps=10", "steps=uint:10"},
        {"sec/offset=-3", "sec/offset=int:-3"},
        {"ratio=0.5", "ratio=double:0.5"},
        {"big=1e3", "big=double:1e3"},
        {"typed=uint:10", nullptr},
        {"text=string:10", nullptr},
        {"word=abc", nullptr},
        {"hex=0x10", nullptr},
        {"blank= 10", nullptr},
        {"empty=", nullptr},
        {"inf=inf", nullptr},
        {"flag=true", nullptr},
    };
    // All cases go into one task write, so the warnings arrive in the order of the --set options.
    std::vector<std::string> args = {"task", "write", "7", "--name", "typed"};
    std::string expected;
    for (const auto& [set, form] : cases) {
        args.push_back("--set");
        args.push_back(set);
        if (!form)
            continue;
        // The path is what comes before the first =, and the value is what follows it.
        const std::string path = std::string(set).substr(0, std::string(set).find('='));
        const std::string value = std::string(set).substr(path.size() + 1);
        expected += "zrparproc: task write: warning: " + std::string(set) + " is stored as text; write " + form +
                    " to store it as a number (or " + path + "=string:" + value + " to keep it as text)\n";
    }
    // Exit 0: the warnings do not stop the write.
    const TToolResult r = Tool(args);
    ASSERT_EQ(r.code, kOk) << Describe(r);
    EXPECT_EQ(r.err, expected);
    // Stored as written: the warning changes nothing.
    const std::string shown = Tool({"task", "show", "7"}).out;
    EXPECT_THAT(shown, HasSubstr("string \"steps\" = \"10\"\n"));

    // The help shows how each type is written.
    const TToolResult help = Tool({"post", "--help"});
    for (const char* form : {"uint:10", "int:-3", "double:0.5", "bool:true", "string:10"})
        EXPECT_THAT(help.out, HasSubstr(form));
}

// Run as nobody: a tasks directory that is a link is emptied through the
// link only when link and target are nobody's own; each removed path is
// listed, and what is refused is left whole.
TEST_F(ZrParProcToolTest, TasksCleanEmptiesALinkedDirectoryOnlyWhenItIsYours)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to run the tool as nobody";
    const std::string tasks = Home() + "/data/ParProcTasks";
    const std::string own = Home() + "/disk";
    const std::string foreign = Home() + "/foreign";
    for (const std::string& dir : {own, foreign}) {
        fs::create_directories(dir + "/sub");
        ZrWriteFile(dir + "/0x1.xml", "one");
        ZrWriteFile(dir + "/sub/0x2.xml", "two");
    }
    ZrWriteFile(Home() + "/outside", "keep");
    // A link inside the linked directory that points out of it: removed as a link, with its target
    // kept.
    fs::create_symlink(Home() + "/outside", own + "/to-outside");
    fs::create_directories(Home() + "/data");
    // The tasks directory is a link to a directory of the same user.
    fs::create_directory_symlink(own, tasks);
    GiveToNobody(Home());
    // Another user's directory that nobody may write all the same.
    ASSERT_EQ(chown(foreign.c_str(), 0, 0), 0);
    fs::permissions(foreign, fs::perms::all);

    const TToolResult cleaned = ToolAsNobody({"tasks", "clean"});
    ASSERT_EQ(cleaned.code, kOk) << Describe(cleaned);
    // Each removal is listed with its path under the link; the link itself is kept and named last.
    EXPECT_EQ(cleaned.out, "removed \"" + tasks + "/to-outside\"\n" + "removed \"" + tasks + "/sub/0x2.xml\"\n" +
                               "removed \"" + tasks + "/sub/\"\n" + "removed \"" + tasks + "/0x1.xml\"\n" +
                               "kept the link \"" + tasks + "\" to \"" + own + "\"\n");
    EXPECT_TRUE(fs::is_symlink(tasks));
    EXPECT_TRUE(fs::is_empty(own));
    EXPECT_EQ(ZrReadFile(Home() + "/outside"), "keep");

    fs::remove(tasks);
    fs::create_directory_symlink(foreign, tasks);
    // The link itself belongs to nobody, so only the owner of its target makes the difference.
    ASSERT_EQ(lchown(tasks.c_str(), kNobody, kNogroup), 0);
    const TToolResult refused = ToolAsNobody({"tasks", "clean"});
    EXPECT_EQ(refused.code, kFailure) << Describe(refused);
    EXPECT_EQ(refused.out, "");
    EXPECT_NE(refused.err.find("is a symbolic link to " + foreign + " that points to a directory of another user"),
              std::string::npos)
        << refused.err;
    EXPECT_EQ(ZrReadFile(foreign + "/0x1.xml"), "one");
    EXPECT_EQ(ZrReadFile(foreign + "/sub/0x2.xml"), "two");

    // A real directory goes whole, and the list says so.
    fs::remove(tasks);
    fs::create_directories(tasks);
    ZrWriteFile(tasks + "/0x3.xml", "three");
    GiveToNobody(tasks);
    const TToolResult removed = ToolAsNobody({"tasks", "clean"});
    EXPECT_EQ(removed.code, kOk) << Describe(removed);
    // A real directory is removed with everything in it, and the directory itself comes last in
    // the list.
    EXPECT_EQ(removed.out, "removed \"" + tasks + "/0x3.xml\"\nremoved \"" + tasks + "\"\n");
    EXPECT_FALSE(fs::exists(fs::symlink_status(tasks)));
}

// No settings root without ZR_HOME, XDG_CONFIG_HOME and HOME; and, run as
// nobody, none that another user owns or that others can write.
TEST_F(ZrParProcToolTest, ARootThatIsMissingOrNotTheUsersOwnStopsTheTool)
{
    {
        // All three variables are unset for this block only and restored after it.
        const TZrScopedEnv home("HOME", nullptr), xdg("XDG_CONFIG_HOME", nullptr), zr("ZR_HOME", nullptr);
        const TToolResult r = Tool({"config"});
        EXPECT_EQ(r.code, kFailure) << Describe(r);
        EXPECT_NE(r.err.find("none of ZR_HOME, XDG_CONFIG_HOME and HOME is set"), std::string::npos) << r.err;
    }
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to run the tool as nobody";
    // The home needs the others' execute bit now that the tool runs as nobody.
    fs::permissions(Home(), static_cast<fs::perms>(0755));
    struct TCase {
        const char* what;
        bool ownedByNobody;
        int mode;
        const char* reason;
    };
    // First a home still owned by root, then one that is nobody's own but writable by all (with
    // the sticky bit).
    const TCase cases[] = {
        {"another user's", false, 0755, "belongs to another user"},
        {"writable by others", true, 01777, "can be written by other users"},
    };
    for (const TCase& c : cases) {
        if (c.ownedByNobody)
            GiveToNobody(Home());
        fs::permissions(Home(), static_cast<fs::perms>(c.mode));
        const TToolResult r = ToolAsNobody({"tasks", "list"});
        EXPECT_EQ(r.code, kFailure) << c.what << "\n" << Describe(r);
        EXPECT_NE(r.err.find("The settings directory " + Home() + " " + c.reason), std::string::npos) << r.err;
    }
}

TEST_F(ZrParProcToolTest, NamesAndValuesOfAnyBytesComeOutEscaped)
{
    // A quote, a backslash, a tab, a control byte, a valid two-byte UTF-8 letter and the invalid
    // byte 0xFF.
    const std::string name = std::string("q\"b\\s\tc\x01 \xC3\xA4 bad\xFF end");
    ASSERT_EQ(Tool({"task", "write", "9", "--name", name, "--set", std::string("k\x02") + "=v\n"}).code, kOk);

    const TToolResult text = Tool({"task", "show", "9"});
    // Text output escapes control and invalid bytes and keeps valid UTF-8 as it is.
    EXPECT_NE(text.out.find("name: \"q\\\"b\\\\s\\tc\\x01 \xC3\xA4 bad\\xFF end\"\n"), std::string::npos) << text.out;
    EXPECT_NE(text.out.find("string \"k\\x02\" = \"v\\n\""), std::string::npos) << text.out;

    const QJsonObject json = ParseJson(Tool({"task", "show", "9", "--json"}).out);
    // In JSON the invalid byte becomes U+FFFD (the bytes EF BF BD), and the control characters are
    // kept.
    EXPECT_EQ(json.value(QStringLiteral("name")).toString(),
              QString::fromUtf8("q\"b\\s\tc\x01 \xC3\xA4 bad\xEF\xBF\xBD end"));
    EXPECT_EQ(json.value(QStringLiteral("params")).toArray()[0].toObject().value(QLatin1String("name")).toString(),
              QString::fromUtf8("k\x02"));
    EXPECT_EQ(json.value(QStringLiteral("params")).toArray()[0].toObject().value(QLatin1String("value")).toString(),
              QStringLiteral("v\n"));
}

// ---------------------------------------------------------------- wait

TEST_F(ZrParProcToolTest, WaitFollowsAStatesFileThatAScriptAdvances)
{
    const std::string states = Home() + "/states.xml";
    // The script starts after the wait: at first there is no file at all.
    std::thread script([&] {
        // Task 1 starts running, then task 2, then each finishes, one step every 100 ms while the
        // wait looks every 50 ms.
        const std::vector<std::vector<std::string>> steps = {
            {"1", "running", "0.2"}, {"2", "running", "0.5"}, {"1", "finished", "1"}, {"2", "finished", "1"}};
        for (const std::vector<std::string>& step : steps) {
            std::this_thread::sleep_for(100ms);
            const TToolResult r = Tool({"states", "set", states, step[0], step[1], step[2]});
            EXPECT_EQ(r.code, kOk) << Describe(r);
        }
    });
    // The wait starts before the first step, when the states file does not exist yet.
    const TToolResult r = Tool({"wait", "1", "2", "--weight", "2=3", "--states", states, "--interval", "50", "--json"});
    script.join();

    ASSERT_EQ(r.code, kOk) << Describe(r);
    const QJsonObject outcome = ParseJson(r.out);
    EXPECT_EQ(Str(outcome.value(QLatin1String("result"))), "finished");
    const QJsonArray tasks = outcome.value(QStringLiteral("tasks")).toArray();
    ASSERT_EQ(tasks.size(), 2);
    EXPECT_EQ(Str(tasks[0].toObject().value(QLatin1String("state"))), "finished");
    EXPECT_EQ(tasks[1].toObject().value(QLatin1String("weight")).toDouble(), 3.0);
    // Code 3 is finished in the states file.
    EXPECT_EQ(tasks[1].toObject().value(QLatin1String("state_code")).toInt(), 3);
    EXPECT_NE(r.err.find("Waiting: 100%\n"), std::string::npos) << "plain progress lines without a terminal";
    EXPECT_EQ(r.err.find("\r"), std::string::npos) << "no bar without a terminal";
}

TEST_F(ZrParProcToolTest, WeightsAndRelativeProgressShapeWhatTheWaitShows)
{
    struct TCase {
        std::vector<std::string> extra;
        const char* firstLine; // task 1 done, task 2 at 0
    };
    // Task 1 is finished and task 2 is at 0. Equal weights give 50%; weight 3 on task 2 gives 1 of
    // 4, that is 25%. With --relative the first line is 0%, because what was already done when the
    // wait began counts as nothing.
    const TCase cases[] = {
        {{}, "Waiting: 50%"},
        {{"--weight", "2=3"}, "Waiting: 25%"},
        {{"--weight", "0x2=3", "--relative"}, "Waiting: 0%"},
    };
    for (const TCase& c : cases) {
        const std::string states = Home() + "/states.xml";
        WriteStates(states, {{1, 3, 1.0}, {2, 1, 0.0}});
        TToolCall call;
        call.args = {"wait", "1", "2", "--states", states, "--interval", "20"};
        call.args.insert(call.args.end(), c.extra.begin(), c.extra.end());
        // Task 2 finishes once the first position has been shown.
        bool done = false;
        // Runs inside RunTool's reading loop: the first position that is seen makes task 2 finish,
        // once only.
        call.onStderr = [&](const std::string& err) {
            if (!done && err.find("Waiting: ") != std::string::npos) {
                WriteStates(states, {{1, 3, 1.0}, {2, 3, 1.0}});
                done = true;
            }
        };
        const TToolResult r = RunTool(call);
        EXPECT_EQ(r.code, kOk) << Describe(r);
        // stderr must begin with the expected first line.
        EXPECT_EQ(r.err.rfind(std::string(c.firstLine) + "\n", 0), 0u) << c.firstLine << "\n" << r.err;
        EXPECT_NE(r.err.find("Waiting: 100%"), std::string::npos) << r.err;
    }
}

TEST_F(ZrParProcToolTest, WaitWarnsOnceWhenNoTaskRunsForTheGivenTime)
{
    const std::string states = Home() + "/states.xml";
    // State 0: the task never starts running.
    WriteStates(states, {{4, 0, 0.0}});
    TToolCall call;
    // --warn-after 30 ms with a 20 ms interval makes the warning come early.
    call.args = {"wait", "4", "--states", states, "--interval", "20", "--warn-after", "30"};
    // Finishing the task after the warning ends the wait; the count shows that the warning came
    // only once.
    call.onStderr = [&](const std::string& err) {
        if (err.find("No task has been running") != std::string::npos)
            WriteStates(states, {{4, 3, 1.0}});
    };
    const TToolResult r = RunTool(call);
    EXPECT_EQ(r.code, kOk) << Describe(r);
    EXPECT_EQ(Count(r.err, "No task has been running for a while"), 1u) << r.err;
}

TEST_F(ZrParProcToolTest, AMissingOrBrokenStatesFileKeepsTheTasksWaiting)
{
    const std::string states = Home() + "/states.xml";
    // Broken: the section is never closed.
    ZrWriteFile(states, "<xini version=\"1\"><section name=\"1\">");
    TToolCall call;
    call.args = {"wait", "1", "--states", states, "--interval", "20"};
    // Once the tool says the last states stand, a valid file with task 1 finished ends the wait.
    call.onStderr = [&](const std::string& err) {
        if (err.find("the last states read stand") != std::string::npos)
            WriteStates(states, {{1, 3, 1.0}});
    };
    const TToolResult r = RunTool(call);
    EXPECT_EQ(r.code, kOk) << "a broken file is no report, not a failure\n" << Describe(r);
    EXPECT_EQ(Count(r.err, "the last states read stand"), 1u) << "the problem is logged once\n" << r.err;
}

TEST_F(ZrParProcToolTest, FailedTasksAbortTheWaitWithoutATerminal)
{
    const std::string states = Home() + "/states.xml";
    // Task 2 is in state 4, failed; task 3 is still running.
    WriteStates(states, {{1, 3, 1.0}, {2, 4, 0.3}, {3, 1, 0.5}});
    struct TCase {
        std::vector<std::string> args;
        const char* failed;
    };
    const TCase cases[] = {
        {{"wait", "1", "2", "3", "--states", states, "--interval", "20"}, "These tasks have failed: 2."},
    };
    for (const TCase& c : cases) {
        const TToolResult r = Tool(c.args);
        EXPECT_EQ(r.code, kAborted) << Describe(r);
        // The question is one record, kept on one line like every record.
        EXPECT_NE(r.err.find(std::string(c.failed) + "\\nAbort processing?"), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("answered yes"), std::string::npos) << "the proposed answer, without a terminal";
        // Without a terminal the proposed answer is taken, and stdout begins with aborted.
        EXPECT_EQ(r.out.rfind("aborted\n", 0), 0u) << r.out;
    }
    // Without a database the tasks are not failed but unknown to it: the wait
    // gives up at its time-out as a command that cannot connect.
    const TToolResult cut = Tool({"wait", "7", "3", "--interval", "20", "--timeout", "200"});
    EXPECT_EQ(cut.code, kCannotConnect) << Describe(cut);
    EXPECT_THAT(cut.out, HasSubstr("task 7: new (0)"));
    const QJsonObject outcome = ParseJson(Tool({"wait", "1", "2", "3", "--states", states, "--json"}).out);
    EXPECT_EQ(Str(outcome.value(QLatin1String("result"))), "aborted");
    const QJsonArray tasks = outcome.value(QStringLiteral("tasks")).toArray();
    ASSERT_EQ(tasks.size(), 3);
    EXPECT_EQ(Str(tasks[0].toObject().value(QLatin1String("state"))), "finished");
    EXPECT_EQ(Str(tasks[1].toObject().value(QLatin1String("state"))), "failed");
    EXPECT_EQ(Str(tasks[2].toObject().value(QLatin1String("state"))), "running");
}

TEST_F(ZrParProcToolTest, WaitGivesUpAtItsTimeoutShowsTheLastStatesAndLeavesTheTasksAlone)
{
    const std::string states = Home() + "/states.xml";
    WriteStates(states, {{1, 1, 0.25}, {2, 3, 1.0}});
    const std::string before = ZrReadFile(states);

    // Task 1 never finishes, so the wait ends at its 60 ms time-out with exit 8 and shows the last
    // states.
    const TToolResult json =
        Tool({"wait", "1", "2", "--states", states, "--timeout", "60", "--interval", "10", "--json"});
    ASSERT_EQ(json.code, kTimedOut) << Describe(json);
    const QJsonObject outcome = ParseJson(json.out);
    EXPECT_EQ(Str(outcome.value(QLatin1String("result"))), "timed_out");
    const QJsonArray tasks = outcome.value(QStringLiteral("tasks")).toArray();
    ASSERT_EQ(tasks.size(), 2);
    EXPECT_EQ(Str(tasks[0].toObject().value(QLatin1String("state"))), "running");
    EXPECT_EQ(Str(tasks[1].toObject().value(QLatin1String("state"))), "finished");
    EXPECT_NE(json.err.find("timed out after 60 ms"), std::string::npos) << json.err;

    // Even with a time-out of 0 the states are read once before the wait gives up.
    const TToolResult text = Tool({"wait", "1", "--states", states, "--timeout", "0", "--interval", "10"});
    EXPECT_EQ(text.code, kTimedOut) << Describe(text);
    EXPECT_EQ(text.out, "timed out\n  task 1: running (1)\n");
    EXPECT_EQ(ZrReadFile(states), before) << "the wait only reads the states";

    // Tasks that are done end the wait as finished, whatever the time-out.
    const TToolResult done = Tool({"wait", "2", "--states", states, "--timeout", "0", "--interval", "10"});
    EXPECT_EQ(done.code, kOk) << Describe(done);
}

TEST_F(ZrParProcToolTest, StatesSetKeepsOtherTasksAndRefusesAForeignFile)
{
    const std::string states = Home() + "/states.xml";
    // Three changes to one file: a state by name with a progress, a numeric state for the ID 0x2,
    // and FINISHED in capitals.
    ASSERT_EQ(Tool({"states", "set", states, "1", "running", "0.25"}).code, kOk);
    ASSERT_EQ(Tool({"states", "set", states, "0x2", "4"}).code, kOk);
    ASSERT_EQ(Tool({"states", "set", states, "1", "FINISHED"}).code, kOk);

    const TZrXIniTreeHandle tree = ZrParseXIniTree(ZrReadFile(states), states);
    const TZrXIniTree::TItem* one = tree->Find(nullptr, "1");
    const TZrXIniTree::TItem* two = tree->Find(nullptr, "2");
    ASSERT_TRUE(one && two);
    EXPECT_EQ(tree->Find(one, "state")->AsUInt(), 3u);
    EXPECT_EQ(tree->Find(one, "progress")->AsDouble(), 0.25) << "kept when not given";
    EXPECT_EQ(tree->Find(two, "state")->AsUInt(), 4u);
    EXPECT_EQ(tree->Find(two, "progress"), nullptr);
    // Two sections plus three entries: the state and progress of task 1 and the state of task 2.
    EXPECT_EQ(tree->Count(), 5u);

    const std::string foreign = Home() + "/foreign.xml";
    for (const char* content :
         {"no xml at all", "<xini version=\"1\"><entry name=\"x\" type=\"uint\" value=\"1\"/></xini>"}) {
        ZrWriteFile(foreign, content);
        const TToolResult r = Tool({"states", "set", foreign, "1", "running"});
        EXPECT_EQ(r.code, kFailure) << Describe(r);
        EXPECT_EQ(ZrReadFile(foreign), content) << "left alone";
    }
}

// ---------------------------------------------------------------- database

// A loopback server that completes connections (in the kernel's backlog) and
// never says a word: a client that waits for its answer waits for ever.
class TSilentPort : public TZrRefusingPort {
public:
    // Listening on the base's socket fd_ with a backlog of 8 lets up to that many connections
    // complete with no one ever accepting or answering them.
    TSilentPort()
    {
        if (listen(fd_, 8) != 0)
            ADD_FAILURE() << "cannot listen on a loopback port";
    }
};

TEST_F(ZrParProcToolTest, DbCheckGivesUpAtItsTimeoutWhenTheServerStaysSilent)
{
    const TSilentPort silent;
    const std::string exe = CopyOfTool();
    WriteConnectionSettings(exe, {{"dbname", QStringLiteral("zr_silent")},
                                  {"hostname", QStringLiteral("127.0.0.1")},
                                  {"port", silent.Port()},
                                  {"username", QStringLiteral("nobody")},
                                  {"password", QStringLiteral("qSilentPass2")}});
    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
             {"db", "check", "--timeout", "100"}, {"db", "check", "--json", "--timeout=100"}}) {
        TToolCall call;
        call.exe = exe;
        call.args = args;
        // Well below the library's own 10 s connect time-out.
        call.limit = 5s;
        const auto start = std::chrono::steady_clock::now();
        const TToolResult r = RunTool(call);
        // The tool ended well before the 5 s limit, so its own 100 ms deadline is what fired.
        EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
        EXPECT_EQ(r.code, kCannotConnect) << Describe(r);
        EXPECT_NE(r.err.find("db check: timed out: the database server did not answer within 100 ms"),
                  std::string::npos)
            << r.err;
        EXPECT_EQ(r.All().find("qSilentPass2"), std::string::npos);
    }
}

// The owner of the test databases, as Provision makes them.
const char kDbUser[] = "zrtool_user";
// Quotes, a backslash, a blank and a message place: a password that careless
// formatting would show. The alphanumeric core is what a leak check finds.
const char kDbPassword[] = "Zr'tool \"%1\\qToolPass8";
const char kDbPasswordCore[] = "qToolPass8";
// The version stored in zrtool_other; db check reports it as a mismatch.
const char kOtherVersion[] = "0000000000000000000000000000000000000000000000000000000000000000";
// A stored version that would drive a terminal: escape sequences, a bell, a
// line feed and the C1 control CSI.
const char kControlVersion[] = "v\x1b[31mred\x07\nline\xc2\x9b"
                               "2J";

// What the tool adds for a database without the processing schema.
const char kNoSchemaHint[] = "no processing schema here; make it with `zrparproc db init`";

// The cluster as the fixture's state file gives it; a non-empty problem skips or fails every
// database test.
struct TPgCluster {
    std::string dir;
    int port = 0;
    std::string problem;
};

std::string ShellQuote(const std::string& text)
{
    // Single-quotes text for bash: each ' becomes '\'' so it's turns into 'it'\''s'.
    std::string out = "'";
    for (char c : text)
        out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

bool Shell(const std::string& command)
{
    // -1 means the shell could not be run; otherwise only a normal exit with status 0 counts as
    // success.
    const int status = std::system(command.c_str());
    return status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// This program's databases in the cluster, made once per cluster by the
// first test process that gets here (the marker lies in the cluster's own
// directory, so a new cluster gets them again).
std::string Provision(const std::string& dir)
{
    const std::string lockPath = dir + "/zrparproc_test.lock";
    // The lock file is shared with CreateDb, so test programs running at once make or change the
    // databases one at a time.
    const int lock = open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (lock < 0 || flock(lock, LOCK_EX) != 0)
        return "cannot lock " + lockPath;
    std::string problem;
    const std::string marker = dir + "/zrparproc_test.provisioned";
    if (!fs::exists(marker)) {
        // The password reaches the script through the environment, for these runs only.
        setenv("ZR_PG_PASSWORD", kDbPassword, 1);
        const std::string pg = "bash " + ShellQuote(ZR_PG_SCRIPT) + " createdb " + ShellQuote(dir) + " ";
        const std::pair<const char*, const char*> databases[] = {{"zrtool_match", kZrRequiredDbVersion},
                                                                 {"zrtool_other", kOtherVersion},
                                                                 {"zrtool_bare", "--no-schema"},
                                                                 {"zrtool_locked", kZrRequiredDbVersion},
                                                                 {"zrtool_ctrl", kControlVersion}};
        // Stops at the first database that cannot be made.
        for (const auto& [db, version] : databases)
            if (problem.empty() && !Shell(pg + db + " " + kDbUser + " " + ShellQuote(version)))
                problem = std::string("cannot create the test database ") + db;
        unsetenv("ZR_PG_PASSWORD");
        // The marker is written only when all five databases were made, so a failed run is tried
        // again by the next process.
        if (problem.empty())
            std::ofstream(marker) << "done\n";
    }
    // Closing the descriptor releases the lock.
    close(lock);
    return problem;
}

const TPgCluster& Cluster()
{
    // Read and provisioned once per test process, on first use.
    static const TPgCluster cluster = [] {
        TPgCluster c;
        std::ifstream state(ZR_PG_STATE_FILE);
        // The state file holds the cluster's directory on its first line and its port after it; a
        // missing file or a port of 0 or less counts as a problem.
        if (!(std::getline(state, c.dir) && state >> c.port) || c.port <= 0) {
            c.problem = std::string("no PostgreSQL test server (") + ZR_PG_STATE_FILE +
                        " missing): run the tests through ctest, whose fixture db_server_start starts one";
            return c;
        }
        c.problem = Provision(c.dir);
        return c;
    }();
    return cluster;
}

class ZrParProcToolDbTest : public ZrParProcToolTest {
protected:
    void SetUp() override
    {
        ZrParProcToolTest::SetUp();
        // The base may already have skipped or failed.
        if (IsSkipped() || HasFatalFailure())
            return;
        if (!Cluster().problem.empty()) {
            const char* ci = std::getenv("CI");
            if (ci && std::string(ci) == "true")
                FAIL() << Cluster().problem;
            GTEST_SKIP() << Cluster().problem;
        }
        // libpq reads PGCONNECT_TIMEOUT; the tool inherits it through RunTool.
        setenv("PGCONNECT_TIMEOUT", "10", 1);
    }
    void TearDown() override
    {
        unsetenv("PGCONNECT_TIMEOUT");
        ZrParProcToolTest::TearDown();
    }
};

TEST_F(ZrParProcToolDbTest, DbCheckTellsAMatchingDatabaseFromUnreachableAndWrongOnes)
{
    // A port where nothing accepts connections.
    TZrRefusingPort closed;
    struct TCase {
        const char* what;
        const char* db;
        int port;
        const char* password;
        int code;
        const char* status;
        const char* message; // on stderr
        bool noSchemaHint;   // the second line that says to make the schema
    };
    const TCase cases[] = {
        {"matching", "zrtool_match", Cluster().port, kDbPassword, kOk, "ok", "", false},
        {"another version", "zrtool_other", Cluster().port, kDbPassword, kWrongSchema, "wrong_schema",
         "wrong or missing schema: @void CheckDbVer(QSqlDatabase &, const QString &): Database version mismatch\\n"
         "Database version: 0000000000000000000000000000000000000000000000000000000000000000\\n"
         "Version required: 3509f09b34a939ce22f3738b17d50c9dc7ddf18e03de2dd755d268b936905edc\n",
         false},
        {"control characters in the version", "zrtool_ctrl", Cluster().port, kDbPassword, kWrongSchema, "wrong_schema",
         "Database version: v\\x1B[31mred\\x07\\nline\\u009B2J\\nVersion required: ", false},
        {"no schema", "zrtool_bare", Cluster().port, kDbPassword, kWrongSchema, "wrong_schema",
         "wrong or missing schema: @void CheckDbVer(QSqlDatabase &, const QString &): ", true},
        {"wrong password", "zrtool_match", Cluster().port, "Zr-wrong-qBadPass9", kCannotConnect, "cannot_connect",
         "cannot connect: Cannot open the processing database. Reason: ", false},
        {"no server", "zrtool_match", closed.Port(), kDbPassword, kCannotConnect, "cannot_connect",
         "cannot connect: Cannot open the processing database. Reason: ", false},
    };
    const std::string exe = CopyOfTool();
    for (const TCase& c : cases) {
        // Each case rewrites all five keys of the copy's connection file.
        WriteConnectionSettings(exe, {{"dbname", QString::fromLatin1(c.db)},
                                      {"hostname", QStringLiteral("127.0.0.1")},
                                      {"port", c.port},
                                      {"username", QString::fromLatin1(kDbUser)},
                                      {"password", QString::fromUtf8(c.password)}});
        const TToolResult text = ToolAt(exe, {"db", "check"});
        EXPECT_EQ(text.code, c.code) << c.what << "\n" << Describe(text);
        // stdout always begins with the server, the database, the user and where the settings came
        // from.
        EXPECT_EQ(text.out.rfind("server:   127.0.0.1:" + std::to_string(c.port) + "\ndatabase: " + c.db +
                                     "\nuser:     " + kDbUser + "\nsettings: connection settings file\n",
                                 0),
                  0u)
            << c.what << "\n"
            << text.out;
        if (c.code == kOk)
            EXPECT_NE(text.out.find("schema version: matches"), std::string::npos) << text.out;
        else
            EXPECT_NE(text.err.find(c.message), std::string::npos) << c.what << "\n" << text.err;
        // One line, nothing raw from the server; for an empty database the
        // tool's own hint after it.
        EXPECT_EQ(Count(text.err, "\n"), c.code == kOk ? 0u : c.noSchemaHint ? 2u : 1u) << text.err;
        EXPECT_EQ(Count(text.err, "\nzrparproc: " + std::string(kNoSchemaHint) + "\n"), c.noSchemaHint ? 1u : 0u)
            << c.what << "\n"
            << text.err;
        // Neither ESC nor BEL nor the C1 CSI bytes of the stored version reach stderr raw.
        EXPECT_EQ(text.err.find_first_of("\x1b\x07"), std::string::npos) << text.err;
        EXPECT_EQ(text.err.find("\xc2\x9b"), std::string::npos) << text.err;

        const std::map<std::string, std::string> reasons = {{"wrong password", "password authentication failed"},
                                                            {"no server", "Connection refused"}};
        if (reasons.count(c.what)) {
            EXPECT_NE(text.err.find(reasons.at(c.what)), std::string::npos) << "the driver's reason:\n" << text.err;
        }

        // The same case in JSON: the status word, the hint only for the empty database, and the
        // database and port it used.
        const TToolResult json = ToolAt(exe, {"db", "check", "--json"});
        EXPECT_EQ(json.code, c.code) << c.what;
        const QJsonObject o = ParseJson(json.out);
        EXPECT_EQ(Str(o.value(QLatin1String("status"))), c.status) << c.what;
        EXPECT_EQ(Str(o.value(QLatin1String("hint"))), c.noSchemaHint ? kNoSchemaHint : "") << c.what;
        EXPECT_EQ(Str(o.value(QLatin1String("database"))), c.db);
        EXPECT_EQ(o.value(QStringLiteral("port")).toInt(), c.port);

        // Neither output form shows the password's core or the wrong password.
        for (const TToolResult* r : {&text, &json})
            for (const char* secret : {kDbPasswordCore, "qBadPass9"})
                EXPECT_EQ(r->All().find(secret), std::string::npos) << "the password shows:\n" << Describe(*r);
    }
}

// Another session holds the table that db check reads: with ZR_DB_TIMEOUT=1
// the library's own bound ends the wait, well before the tool's deadline,
// and the tool says it timed out. The holder lets go after 8 s: the alarm.
TEST_F(ZrParProcToolDbTest, DbCheckOnALockedTableTimesOutWithinTheLibrarysBound)
{
    // Another session holds a lock on the table that db check reads, for as long as lock lives.
    const TZrTableLock lock({QStringLiteral("127.0.0.1"), Cluster().port, QStringLiteral("zrtool_locked"),
                             QString::fromLatin1(kDbUser), QString::fromUtf8(kDbPassword)},
                            QStringLiteral("public.processing_parameters"));
    ASSERT_TRUE(lock.Held()) << lock.Problem();

    const std::string exe = CopyOfTool();
    WriteConnectionSettings(exe, {{"dbname", QStringLiteral("zrtool_locked")},
                                  {"hostname", QStringLiteral("127.0.0.1")},
                                  {"port", Cluster().port},
                                  {"username", QString::fromLatin1(kDbUser)},
                                  {"password", QString::fromUtf8(kDbPassword)}});
    // Restored when bound goes out of scope.
    const TZrScopedEnv bound("ZR_DB_TIMEOUT", "1");
    for (const bool json : {false, true}) {
        TToolCall call;
        call.exe = exe;
        call.args = {"db", "check"};
        if (json)
            call.args.push_back("--json");
        // The limit lies above the 5 s checked below, so only the library's bound can explain an
        // early end.
        call.limit = 10s;
        const auto start = std::chrono::steady_clock::now();
        const TToolResult r = RunTool(call);
        EXPECT_LT(std::chrono::steady_clock::now() - start, 5s) << "the 1 s bound did not end the wait";
        EXPECT_EQ(r.code, kCannotConnect) << Describe(r);
        // The driver's message about a cancelled statement, by lock or statement time-out, follows
        // the tool's prefix.
        EXPECT_TRUE(std::regex_search(r.err, std::regex("^zrparproc: timed out: .*canceling statement due to "
                                                        "(lock|statement) timeout")))
            << r.err;
        EXPECT_EQ(r.err.find("did not answer within"), std::string::npos) << "the tool's deadline fired";
        if (json) {
            EXPECT_EQ(Str(ParseJson(r.out).value(QLatin1String("status"))), "timed_out");
        }
    }
}

// ---------------------------------------------------------------- task store

TEST_F(ZrParProcToolTest, NewCommandsRefuseWrongUseBeforeTouchingTheDatabase)
{
    struct TCase {
        std::vector<std::string> args;
        const char* message;
    };
    // 18446744073709551616 is 2^64 and 2147483648 is 2^31, each one past its field's range. Every
    // case must fail with exit 2, before any connection.
    const TCase cases[] = {
        {{"post"}, "--exe is required"},
        {{"post", "--exe", "w", "--group", "18446744073709551616"}, "--group"},
        {{"post", "--exe", "w", "--priority", "2147483648"}, "--priority"},
        {{"post", "--exe", "w", "--after", "0"}, "task IDs start at 1"},
        {{"post", "--exe", "w", "--after", "x1"}, "is not a task ID"},
        {{"post", "--exe", "w", "--set", "a"}, "expected PATH=VALUE"},
        {{"status", "--state", "done"}, "the states are: waiting, ready, starting"},
        {{"status", "--group", "-1"}, "--group"},
        {{"cancel"}, "missing the task IDs"},
        {{"rm", "4294967296"}, "is not a task ID"},
        {{"log"}, "missing the task ID"},
        {{"computers", "disable"}, "missing the computer's name"},
        {{"system", "set", "heartbeat_interval"}, "missing KEY and VALUE"},
        {{"system", "set", "heartbeat_interval", "99"}, "below its least value 100 ms"},
        {{"system", "set", "attempt_limit", "0"}, "below its least value 1"},
        {{"system", "set", "attempt_limit", "1001"}, "from 0 to 1000"},
        {{"system", "set", "retention", "-5"}, "is not a whole number"},
        {{"system", "set", "stop_grace_time", "31536000001"}, "from 0 to 31536000000"},
        {{"system"}, "the commands are: system show, system set"},
        {{"system", "set", "submitter_priority_cap", "2147483648"}, "out of its range, from -2147483648 to 2147483647"},
        {{"system", "set", "audit_retention", "99"}, "below its least value 100 ms (0 turns it off)"},
        {{"audit", "--limit", "0"}, "--limit: at least 1"},
        {{"audit", "extra"}, "unexpected argument extra"},
        {{"users", "add", "alice"}, "--kind is required"},
        {{"users", "add", "alice", "--kind", "boss"}, "\"boss\" is not a kind of login; the kinds are: submitter"},
        {{"users", "add", "1alice", "--kind", "submitter"}, "is not a login name"},
        {{"users", "add", "al\"ice", "--kind", "submitter"}, "is not a login name"},
        {{"users", "add", std::string(64, 'a'), "--kind", "submitter"}, "is not a login name"},
        {{"users", "add", "pg_alice", "--kind", "submitter"}, "PostgreSQL's own"},
        {{"users", "add", "alice", "--kind", "operator", "--computer", "pc"}, "--computer is for the kinds"},
        {{"users", "add", "pc", "--kind", "computer", "--max-tasks", "-1"}, "--max-tasks"},
        {{"users", "rm"}, "missing the login's NAME"},
        {{"db", "upgrade", "--timeout", "86400001"}, "--timeout"},
        {{"status", "--timeout", "30001"}, "--timeout"},
        {{"post", "--exe", "w", "--retries", "1001"}, "--retries: \"1001\" is not a whole number from 0 to 1000"},
        {{"post", "--exe", "w", "--retries", "-1"}, "--retries"},
        {{"post", "--exe", "w", "--retries", "2", "--no-retry"}, "--retries 2 and --no-retry"},
        {{"system", "set", "default_retries", "1001"}, "from 0 to 1000"},
        {{"system", "set", "retry_delay", "99"}, "below its least value 100 ms"},
        {{"system", "set", "retry_delay_max", "0"}, "below its least value 100 ms"},
        {{"hold"}, "missing the task IDs"},
        {{"release", "x"}, "is not a task ID"},
        {{"requeue", "1", "--with-dependents=yes"}, "--with-dependents"},
        {{"priority", "5"}, "missing the task ID and its new priority"},
        {{"priority", "5", "2147483648"}, "N: \"2147483648\" is not a whole number within 32 bits"},
        {{"priority", "5", "1", "2"}, "unexpected argument 2"},
        {{"log", "5", "--attempt", "0"}, "--attempt: attempts are counted from 1"},
        {{"log", "5", "--attempt", "-1"}, "--attempt"},
    };
    for (const TCase& c : cases) {
        const TToolResult r = Tool(c.args);
        std::string line;
        for (const std::string& a : c.args)
            line += a + " ";
        EXPECT_EQ(r.code, kUsage) << line << "\n" << Describe(r);
        EXPECT_NE(r.err.find(c.message), std::string::npos) << line << "\n" << Describe(r);
        EXPECT_EQ(r.out, "") << line;
    }
    // Each command on the task store has its own help, which lists --timeout.
    for (const char* command : {"post", "status", "log", "cancel", "rm", "hold", "release", "requeue", "priority",
                                "computers", "db init", "db upgrade", "audit", "users add", "users list", "users rm"}) {
        std::vector<std::string> args;
        std::istringstream words(command);
        for (std::string word; words >> word;)
            args.push_back(word);
        args.push_back("--help");
        const TToolResult help = Tool(args);
        EXPECT_EQ(help.code, kOk) << command;
        EXPECT_EQ(help.out.rfind(std::string("Usage: zrparproc ") + command, 0), 0u) << help.out;
        EXPECT_NE(help.out.find("--timeout MS"), std::string::npos) << command;
    }
    EXPECT_NE(Tool({"db", "upgrade", "--help"}).out.find("(default 600000, at most 86400000; exit 3)"),
              std::string::npos);

    // A password that the library would log in with of itself, and one that
    // PostgreSQL would prepare otherwise than the tool, make no login.
    for (const std::string& password : {std::string(ZR_DEFAULT_DB_PASSWORD), std::string("P\xC3\xA4sswort-1")}) {
        const TToolResult r =
            Tool({"users", "add", "alice", "--kind", "submitter", "--password-stdin"}, password + "\n");
        EXPECT_EQ(r.code, kUsage) << Describe(r);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err.find(password), std::string::npos) << r.err;
    }
    EXPECT_NE(Tool({"users", "add", "alice", "--kind", "submitter", "--password-stdin"}, ZR_DEFAULT_DB_PASSWORD "\n")
                  .err.find("the built-in default password"),
              std::string::npos);
}

TEST_F(ZrParProcToolTest, EveryCommandOnTheTaskStoreTellsAnUnreachableOrSilentServer)
{
    const TZrRefusingPort closed;
    const TSilentPort silent;
    const std::string exe = CopyOfTool();
    const std::vector<std::vector<std::string>> commands = {{"db", "init"},
                                                            {"db", "upgrade"},
                                                            {"post", "--exe", "w"},
                                                            {"status"},
                                                            {"log", "1"},
                                                            {"cancel", "1"},
                                                            {"rm", "1"},
                                                            {"hold", "1"},
                                                            {"release", "1"},
                                                            {"requeue", "1"},
                                                            {"priority", "1", "-3"},
                                                            {"computers"},
                                                            {"computers", "enable", "pc"},
                                                            {"system", "show"},
                                                            {"system", "set", "retention", "0"},
                                                            {"audit"},
                                                            {"users", "add", "alice", "--kind", "submitter"},
                                                            {"users", "list"},
                                                            {"users", "rm", "alice"}};
    // A port that refuses, with a time-out long enough for the refusal to come first, and a silent
    // port where the 100 ms time-out must fire.
    for (const auto& [port, extra, message] :
         {std::tuple<int, const char*, const char*>{closed.Port(), "--timeout=5000", "cannot connect: "},
          std::tuple<int, const char*, const char*>{silent.Port(), "--timeout=100",
                                                    ": timed out: the database server did not answer within 100 ms"}}) {
        WriteConnectionSettings(exe, {{"dbname", QStringLiteral("zr_none")},
                                      {"hostname", QStringLiteral("127.0.0.1")},
                                      {"port", port},
                                      {"username", QStringLiteral("nobody")},
                                      {"password", QStringLiteral("qNonePass3")}});
        for (std::vector<std::string> args : commands) {
            args.push_back(extra);
            TToolCall call;
            call.exe = exe;
            call.args = args;
            call.limit = 10s;
            // Every command on the task store exits 3 either way.
            const TToolResult r = RunTool(call);
            EXPECT_EQ(r.code, kCannotConnect) << args[0] << " " << extra << "\n" << Describe(r);
            EXPECT_NE(r.err.find(message), std::string::npos) << args[0] << "\n" << r.err;
            EXPECT_EQ(r.All().find("qNonePass3"), std::string::npos);
        }
    }
}

// Every command that reaches the database takes the --db-* options, and its
// --help lists them: against a port where nothing listens each says it
// cannot connect to the host and port given (exit 3), not that it does not
// know them (exit 2); wait too, once its --timeout passes without ever
// reaching the database. An incomplete set is wrong use.
TEST_F(ZrParProcToolTest, EveryCommandThatReachesTheDatabaseTakesTheDbOptions)
{
    const TZrRefusingPort closed;
    const std::string port = std::to_string(closed.Port());
    const std::vector<std::string> options = {"--db-host=127.0.0.1", "--db-port=" + port, "--db-name=zr_none",
                                              "--db-username=zr_nobody"};
    struct TCase {
        std::vector<std::string> words;
        std::vector<std::string> rest;
        int code;
    };
    const TCase cases[] = {
        {{"db", "check"}, {}, kCannotConnect},
        {{"db", "init"}, {}, kCannotConnect},
        {{"db", "upgrade"}, {}, kCannotConnect},
        {{"post"}, {"--exe", "w"}, kCannotConnect},
        {{"status"}, {}, kCannotConnect},
        {{"log"}, {"1"}, kCannotConnect},
        {{"cancel"}, {"1"}, kCannotConnect},
        {{"rm"}, {"1"}, kCannotConnect},
        {{"hold"}, {"1"}, kCannotConnect},
        {{"release"}, {"1"}, kCannotConnect},
        {{"requeue"}, {"1", "--with-dependents"}, kCannotConnect},
        {{"priority"}, {"1", "7"}, kCannotConnect},
        {{"computers"}, {}, kCannotConnect},
        {{"computers", "disable"}, {"pc"}, kCannotConnect},
        {{"computers", "enable"}, {"pc"}, kCannotConnect},
        {{"system", "show"}, {}, kCannotConnect},
        {{"system", "set"}, {"retention", "0"}, kCannotConnect},
        {{"wait"}, {"1", "--interval", "20", "--timeout", "200"}, kCannotConnect},
    };
    for (const TCase& c : cases) {
        std::string line;
        for (const std::string& w : c.words)
            line += (line.empty() ? "" : " ") + w;
        std::vector<std::string> args = c.words;
        args.insert(args.end(), c.rest.begin(), c.rest.end());

        // All four options against the closed port: each command says it cannot connect to that
        // host and port.
        std::vector<std::string> given = args;
        given.insert(given.end(), options.begin(), options.end());
        const TToolResult r = Tool(given);
        EXPECT_EQ(r.code, c.code) << line << "\n" << Describe(r);
        if (c.code == kCannotConnect) {
            EXPECT_THAT(r.err, HasSubstr("\"127.0.0.1\", port " + port)) << line;
        }

        // --db-host alone is wrong use.
        std::vector<std::string> incomplete = args;
        incomplete.push_back("--db-host=127.0.0.1");
        const TToolResult usage = Tool(incomplete);
        EXPECT_EQ(usage.code, kUsage) << line << "\n" << Describe(usage);
        EXPECT_THAT(usage.err, HasSubstr("need --db-host, --db-port, --db-name and --db-username together")) << line;

        std::vector<std::string> help = c.words;
        help.push_back("--help");
        // Each command's help lists all five options, --db-password included.
        const TToolResult h = Tool(help);
        for (const char* name : {"--db-host", "--db-port", "--db-name", "--db-username", "--db-password"})
            EXPECT_THAT(h.out, HasSubstr(name)) << line;
    }
}

std::string Lower(std::string text)
{
    // Lower-cases byte by byte with std::tolower; the cast keeps bytes above 127 from turning
    // negative.
    for (char& c : text)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// A database of the test's own, named after it, in the test cluster; the
// tool (a copy of its own) reaches it through its connection settings file.
// The daemons' part of a task's life is played by UPDATEs.
class ZrParProcToolStoreTest : public ZrParProcToolDbTest {
protected:
    void SetUp() override
    {
        ZrParProcToolDbTest::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        // The database is named zrtool_ followed by the lower-cased test name, cut to 60
        // characters to stay below PostgreSQL's 63-byte limit on names.
        db_ = ("zrtool_" + Lower(testing::UnitTest::GetInstance()->current_test_info()->name())).substr(0, 60);
        exe_ = CopyOfTool();
        UseDb(db_);
    }

    void UseDb(const std::string& db)
    {
        // Rewrites the five connection keys of the copy's file; any other keys stay.
        WriteConnectionSettings(exe_, {{"dbname", QString::fromStdString(db)},
                                       {"hostname", QStringLiteral("127.0.0.1")},
                                       {"port", Cluster().port},
                                       {"username", QString::fromLatin1(kDbUser)},
                                       {"password", QString::fromUtf8(kDbPassword)}});
    }

    // Makes the test's database afresh: `form` is scripts/pg createdb's last
    // argument. The role is shared: one process at a time changes it.
    void CreateDb(const std::string& form)
    {
        const std::string lockPath = Cluster().dir + "/zrparproc_test.lock";
        // The same lock that Provision takes, held while the database is dropped and made again.
        const int lock = open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        ASSERT_GE(lock, 0);
        ASSERT_EQ(flock(lock, LOCK_EX), 0);
        // FORCE ends other sessions on the database before it is dropped.
        Sql("DROP DATABASE IF EXISTS " + db_ + " WITH (FORCE);", "postgres");
        setenv("ZR_PG_PASSWORD", kDbPassword, 1);
        const bool made = Shell("bash " + ShellQuote(ZR_PG_SCRIPT) + " createdb " + ShellQuote(Cluster().dir) + " " +
                                db_ + " " + kDbUser + " " + ShellQuote(form));
        unsetenv("ZR_PG_PASSWORD");
        close(lock);
        ASSERT_TRUE(made) << "cannot create the database " << db_;
    }

    // Runs `sql` as the superuser; returns what it printed, values only.
    std::string Sql(const std::string& sql, const std::string& db = std::string())
    {
        const std::string input = Home() + "/input.sql";
        // tuples_only and unaligned make psql print bare values, one row per line: SELECT count(*)
        // prints 2, and a boolean prints t or f.
        ZrWriteFile(input, "\\pset tuples_only on\n\\pset format unaligned\n" + sql + "\n");
        const std::string command = "bash " + ShellQuote(ZR_PG_SCRIPT) + " sql " + ShellQuote(Cluster().dir) + " " +
                                    (db.empty() ? db_ : db) + " < " + ShellQuote(input);
        std::string out;
        FILE* pipe = popen(command.c_str(), "r");
        if (!pipe) {
            ADD_FAILURE() << "popen failed";
            return out;
        }
        char buffer[4096];
        for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;)
            out.append(buffer, n);
        const int status = pclose(pipe);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << sql << "\n" << out;
        // Trailing line feeds are dropped so that results compare with plain strings.
        while (!out.empty() && out.back() == '\n')
            out.pop_back();
        return out;
    }

    void TearDown() override
    {
        // Its grants in the test's database would keep a login from going.
        for (const std::string& login : logins_) {
            // \gexec runs each generated DROP OWNED in the test's database, where the grants are;
            // the role itself is then dropped from postgres.
            Sql("SELECT format('DROP OWNED BY %I', rolname) FROM pg_roles WHERE rolname = '" + login + "' \\gexec");
            Sql("DROP ROLE IF EXISTS " + login + ";", "postgres");
        }
        ZrParProcToolDbTest::TearDown();
    }

    // A login of `kind` with `password`, made by the store's admin (the
    // database's owner) and dropped after the test. Logins belong to the
    // whole cluster: the name begins with the test's database and holds this
    // process's ID.
    std::string MakeLogin(const std::string& kind, const std::string& password)
    {
        // Up to 40 characters of the database name, then the kind and this process's ID.
        const std::string login = db_.substr(0, 40) + "_" + kind + "_" + std::to_string(getpid());
        logins_.push_back(login);
        // The login is made as kDbUser through SET ROLE and granted every role that
        // zrpp.login_kinds lists for the kind. The password is put between single quotes, so it
        // must not contain one.
        Sql("DROP ROLE IF EXISTS " + login + ";\nSET ROLE " + kDbUser + ";\nCREATE ROLE " + login +
            " LOGIN PASSWORD '" + password + "';\nSELECT format('GRANT %I TO %I', role_name, '" + login +
            "') FROM zrpp.login_kinds WHERE kind = '" + kind + "' \\gexec");
        return login;
    }

    TToolResult Run(const std::vector<std::string>& args, const std::string& input = {})
    {
        return ToolAt(exe_, args, input);
    }

    // A login name of the test's own: roles belong to the whole cluster, so
    // it begins with the test's database's. A role of that name that an
    // earlier run left goes.
    std::string Login(const std::string& suffix)
    {
        // Up to 50 characters of the database name, then the suffix.
        const std::string login = db_.substr(0, 50) + "_" + suffix;
        Sql("DROP ROLE IF EXISTS " + login + ";", "postgres");
        return login;
    }

    // A copy of the tool of its own that logs in as `login` over TCP.
    std::string ToolAs(const std::string& login, const std::string& password)
    {
        // A directory named after the login, so copies for different logins do not share a
        // connection file.
        const std::string exe = CopyOfTool("as_" + login);
        WriteConnectionSettings(exe, {{"dbname", QString::fromStdString(db_)},
                                      {"hostname", QStringLiteral("127.0.0.1")},
                                      {"port", Cluster().port},
                                      {"username", QString::fromStdString(login)},
                                      {"password", QString::fromStdString(password)}});
        return exe;
    }

    // Adds `login` of `kinds` through the tool, as the store's admin.
    void AddLogin(const std::string& login, const std::vector<std::string>& kinds, const std::string& password)
    {
        // The password goes through stdin with --password-stdin, never on the command line.
        std::vector<std::string> args = {"users", "add", login, "--password-stdin"};
        for (const std::string& kind : kinds) {
            args.push_back("--kind");
            args.push_back(kind);
        }
        const TToolResult r = Run(args, password + "\n");
        ASSERT_EQ(r.code, kOk) << Describe(r);
    }

    // Posts a task named `name` and returns its ID.
    unsigned Post(const std::string& name, std::vector<std::string> extra = {})
    {
        std::vector<std::string> args = {"post", "--exe", "worker", "--name", name};
        args.insert(args.end(), extra.begin(), extra.end());
        const TToolResult r = Run(args);
        EXPECT_EQ(r.code, kOk) << Describe(r);
        // post prints the new ID followed by a line feed; 0 stands for a failed post.
        return r.code == kOk ? static_cast<unsigned>(std::stoul(r.out)) : 0u;
    }

    // The tasks of `status --json`, by ID.
    std::map<unsigned, nlohmann::json> Status(std::vector<std::string> ids = {})
    {
        ids.insert(ids.begin(), "status");
        ids.push_back("--json");
        // The IDs, if any, come after status and before --json.
        const TToolResult r = Run(ids);
        EXPECT_EQ(r.code, kOk) << Describe(r);
        std::map<unsigned, nlohmann::json> tasks;
        const nlohmann::json shown = nlohmann::json::parse(r.out);
        for (const nlohmann::json& t : shown.at("tasks"))
            tasks[t.at("id").get<unsigned>()] = t;
        return tasks;
    }

    std::string db_;
    std::string exe_;
    std::vector<std::string> logins_;
};

std::string Id(unsigned id)
{
    return std::to_string(id);
}

TEST_F(ZrParProcToolStoreTest, DbInitMakesAnEmptyDatabaseReadyOnceAndRefusesAForeignSchema)
{
    // An empty database: status finds no schema and exits 4.
    CreateDb("--no-schema");
    const TToolResult before = Run({"status"});
    EXPECT_EQ(before.code, kWrongSchema) << Describe(before);

    const TToolResult init = Run({"db", "init"});
    ASSERT_EQ(init.code, kOk) << Describe(init);
    EXPECT_NE(init.out.find("task store, number "), std::string::npos) << init.out;
    EXPECT_EQ(Run({"db", "check"}).code, kOk);
    // init also stores the required version that db check compares against.
    EXPECT_EQ(Sql("SELECT db_version_sha FROM public.processing_parameters"), kZrRequiredDbVersion);
    EXPECT_EQ(Run({"status"}).code, kOk);
    EXPECT_NE(Run({"db", "upgrade"}).out.find("up to date"), std::string::npos);

    const unsigned id = Post("kept");
    // A second init fails with exit 1, and the task posted before is still there.
    const TToolResult again = Run({"db", "init"});
    EXPECT_EQ(again.code, kFailure) << Describe(again);
    EXPECT_NE(again.err.find("already holds a task store"), std::string::npos) << again.err;
    EXPECT_EQ(Status().count(id), 1u) << "a second init changes nothing";

    // zrtool_other holds a processing schema of another version: exit 4.
    UseDb("zrtool_other");
    const TToolResult foreign = Run({"db", "init"});
    EXPECT_EQ(foreign.code, kWrongSchema) << Describe(foreign);
    EXPECT_NE(foreign.err.find("processing schema of another version"), std::string::npos) << foreign.err;
}

// On an empty database every command that needs the schema says how to make
// it; a schema of another version or a newer store is no empty database.
TEST_F(ZrParProcToolStoreTest, CommandsOnAnEmptyDatabaseSayToRunDbInit)
{
    CreateDb("--no-schema");
    const std::string hint = "\nzrparproc: " + std::string(kNoSchemaHint) + "\n";
    // Each command exits 4 with the hint exactly once; wait instead counts its task as failed and
    // aborts.
    const std::pair<std::vector<std::string>, int> commands[] = {
        {{"db", "upgrade"}, kWrongSchema},
        {{"status"}, kWrongSchema},
        {{"post", "--exe", "w"}, kWrongSchema},
        {{"log", "1"}, kWrongSchema},
        {{"computers"}, kWrongSchema},
        {{"users", "list"}, kWrongSchema},
        {{"wait", "1", "--interval", "20"}, kAborted},
    };
    for (const auto& [args, code] : commands) {
        const TToolResult r = Run(args);
        EXPECT_EQ(r.code, code) << args[0] << "\n" << Describe(r);
        EXPECT_EQ(Count(r.err, hint), 1u) << args[0] << "\n" << r.err;
    }

    ASSERT_EQ(Run({"db", "init"}).code, kOk);
    // A store newer than the program, here and in a database with another version, is no empty
    // database: no hint is given.
    Sql("UPDATE zrpp.store_version SET version = 99;");
    for (const std::string& db : {db_, std::string("zrtool_other")}) {
        UseDb(db);
        const TToolResult r = Run({"status"});
        EXPECT_EQ(r.code, kWrongSchema) << db << "\n" << Describe(r);
        EXPECT_EQ(r.err.find(kNoSchemaHint), std::string::npos) << db << "\n" << r.err;
    }
}

// The kinds of login are roles: a login without CREATEROLE makes no store.
TEST_F(ZrParProcToolStoreTest, DbInitWithoutCreateRoleIsRefusedWithExitTen)
{
    CreateDb("--no-schema");
    const std::string login = Login("nocr");
    // The database's owner, made without CREATEROLE.
    Sql("CREATE ROLE " + login + " LOGIN PASSWORD 'qNoCr-pw-3'; ALTER DATABASE " + db_ + " OWNER TO " + login + ";",
        "postgres");
    const std::string asLogin = ToolAs(login, "qNoCr-pw-3");
    const TToolResult init = ToolAt(asLogin, {"db", "init"});
    EXPECT_EQ(init.code, kForbidden) << Describe(init);
    EXPECT_NE(init.err.find("zrparproc: db init: The task store migration 0005_logins_and_rights.sql failed: it "
                            "makes the kinds of login as roles of the cluster, which needs a login with CREATEROLE"),
              std::string::npos)
        << init.err;
    // The migration failed as a whole: not even the version table exists.
    EXPECT_EQ(Sql("SELECT to_regclass('zrpp.store_version') IS NULL"), "t") << "nothing was made";
}

TEST_F(ZrParProcToolStoreTest, UpgradeFromTheFirstMigrationKeepsTheTasksAndOtherNumbersAreRefused)
{
    CreateDb("--no-schema");
    const std::string first = ZrReadFile(std::string(ZR_MIGRATIONS_DIR) + "/0001_task_store.sql");
    // The state after the first migration alone, made by hand as the store's owner: the version
    // table of the processing schema, the 0001 script, and one task that takes its ID from the
    // sequence.
    Sql(std::string("SET ROLE ") + kDbUser + ";\nCREATE TABLE public.processing_parameters (db_version_sha text);\n" +
        "INSERT INTO public.processing_parameters VALUES ('" + kZrRequiredDbVersion + "');\n" + first +
        "\nINSERT INTO zrpp.tasks (id, name, details, block_description, exe, exe_params, params, priority, "
        "group_id, multithreading, profile, owner_name, state) VALUES (nextval('zrpp.task_id_seq'), 'old', '-', '', "
        "'w', '', '', 0, 0, 0, '', 'u', 'ready');");

    // Every command on the store names the number it found and the one it needs.
    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{{"post", "--exe", "w"},
                                                                                      {"status"},
                                                                                      {"cancel", "1"},
                                                                                      {"rm", "1"},
                                                                                      {"log", "1"},
                                                                                      {"computers"},
                                                                                      {"system", "show"}}) {
        const TToolResult r = Run(args);
        EXPECT_EQ(r.code, kWrongSchema) << args[0] << "\n" << Describe(r);
        // Each one names the store version it found, 1, and the version it needs.
        EXPECT_NE(r.err.find("task store has version 1 (0: none); this program needs version"), std::string::npos)
            << r.err;
    }
    // wait cannot read the store, so the task counts as unknown and the wait aborts.
    const TToolResult wait = Run({"wait", "1", "--interval", "20"});
    EXPECT_EQ(wait.code, kAborted) << "an unreadable store leaves the task unknown\n" << Describe(wait);
    EXPECT_NE(wait.err.find("task store has version 1"), std::string::npos) << wait.err;

    const TToolResult upgrade = Run({"db", "upgrade"});
    ASSERT_EQ(upgrade.code, kOk) << Describe(upgrade);
    EXPECT_NE(upgrade.out.find("applied "), std::string::npos) << upgrade.out;
    // It says what the migrations did to the settings: the first store's
    // lost_computer_time (15000) is too short for the run lease.
    EXPECT_THAT(upgrade.out, HasSubstr("\nnew system setting run_lease = 10000\n"));
    EXPECT_THAT(upgrade.out, HasSubstr("\nsystem setting lost_computer_time: 15000 -> 25000 (it must be at least "
                                       "run_lease + 2 * stop_grace_time + 1000 ms + heartbeat_interval)\n"));
    // The upgraded store still holds the one task, with its name.
    const std::map<unsigned, nlohmann::json> tasks = Status();
    ASSERT_EQ(tasks.size(), 1u);
    EXPECT_EQ(tasks.at(1).at("name"), "old");
    EXPECT_NE(Run({"db", "upgrade"}).out.find("up to date"), std::string::npos);

    // A store newer than the program is refused by upgrade, which names the number.
    Sql("UPDATE zrpp.store_version SET version = 99;");
    const TToolResult newer = Run({"db", "upgrade"});
    EXPECT_EQ(newer.code, kWrongSchema) << Describe(newer);
    EXPECT_NE(newer.err.find("number 99, newer than"), std::string::npos) << newer.err;
}

TEST_F(ZrParProcToolStoreTest, PostStoresWhatItIsGivenAndStatusShowsItWithExactJson)
{
    CreateDb(kZrRequiredDbVersion);
    // A task file whose parameters post reads through --params.
    ASSERT_EQ(Tool({"task", "write", "5", "--name", "from file", "--set", "a/b=uint:7"}).code, kOk);
    const std::string exeParams = "-x 'a b' ; $(y) \"q\"";
    // An empty name takes the parameter file's name; 18446744073709551615 is the largest 64-bit
    // group.
    const unsigned first = Post("", {"--params", TaskFile("0x5.xml"), "--exe-params", exeParams, "--group",
                                     "18446744073709551615", "--priority", "-3", "--set", "c=double:0.5"});
    const std::string name = "n\x01l\nx \xC3\xA4";
    // A name with a control byte, a line feed and a UTF-8 letter; --after makes the task wait for
    // the first one.
    const unsigned second = Post(name, {"--after", Id(first), "--group", "9007199254740993"});
    ASSERT_NE(second, 0u);

    std::map<unsigned, nlohmann::json> tasks = Status();
    ASSERT_EQ(tasks.size(), 2u);
    EXPECT_EQ(tasks[first].at("name"), "from file") << "the name of the parameter file";
    EXPECT_EQ(tasks[first].at("state"), "ready");
    EXPECT_EQ(tasks[first].at("priority"), -3);
    EXPECT_EQ(tasks[first].at("group").get<std::uint64_t>(), 18446744073709551615u);
    EXPECT_EQ(tasks[second].at("group").get<std::uint64_t>(), 9007199254740993u) << "2^53 + 1 is no double";
    EXPECT_EQ(tasks[second].at("state"), "waiting");
    EXPECT_EQ(tasks[second].at("wait_state"), 0);
    EXPECT_EQ(tasks[second].at("name"), name);
    EXPECT_TRUE(tasks[second].at("computer").is_null());
    EXPECT_TRUE(tasks[second].at("created_at").is_string());
    // The shell characters of the exe parameters are stored as given.
    EXPECT_EQ(Sql("SELECT exe_params FROM zrpp.tasks WHERE id = " + Id(first)), exeParams);
    const std::string params = Sql("SELECT params FROM zrpp.tasks WHERE id = " + Id(first));
    EXPECT_NE(params.find("\"b\""), std::string::npos) << params;
    EXPECT_NE(params.find("\"c\""), std::string::npos) << params;
    EXPECT_EQ(params.find("_task_name"), std::string::npos) << "the name is a column, not a parameter\n" << params;

    const TToolResult text = Run({"status", Id(second)});
    EXPECT_EQ(text.code, kOk) << Describe(text);
    // Control bytes come out escaped, and UTF-8 as it is.
    EXPECT_NE(text.out.find("\"n\\x01l\\nx \xC3\xA4\""), std::string::npos) << text.out;
    EXPECT_EQ(text.out.find(name), std::string::npos) << "no raw control characters";

    // Filters: a group, states given more than once, and a state no task has.
    EXPECT_EQ(Status({"--group", "9007199254740993"}).size(), 1u);
    EXPECT_EQ(Status({"--state", "ready", "--state", "running"}).count(first), 1u);
    EXPECT_EQ(Status({"--state", "finished"}).size(), 0u);

    // An unknown ID among known ones gives exit 6, and the JSON lists it under unknown.
    const TToolResult unknown = Run({"status", Id(first), "424242", "--json"});
    EXPECT_EQ(unknown.code, kNotFound) << Describe(unknown);
    EXPECT_EQ(nlohmann::json::parse(unknown.out).at("unknown"), nlohmann::json::array({424242}));
    EXPECT_NE(unknown.err.find("no task 424242"), std::string::npos);

    // One unknown dependency refuses the whole post with exit 6.
    const TToolResult orphan = Run({"post", "--exe", "w", "--after", Id(first), "--after", "424242"});
    EXPECT_EQ(orphan.code, kNotFound) << Describe(orphan);
    const TToolResult json = Run({"post", "--exe", "w", "--json"});
    ASSERT_EQ(json.code, kOk) << Describe(json);
    // The next post gets the ID right after the second task's.
    EXPECT_EQ(nlohmann::json::parse(json.out).at("id").get<unsigned>(), second + 1)
        << "the refused post stored nothing";
}

// The warning of a number stored as text leaves the post and its exit status
// as they are.
TEST_F(ZrParProcToolStoreTest, PostWarnsOfANumberStoredAsTextAndPostsTheTask)
{
    CreateDb(kZrRequiredDbVersion);
    // One untyped number and one typed number: one warning, exit 0.
    const TToolResult r = Run({"post", "--exe", "w", "--set", "steps=10", "--set", "step_ms=uint:5"});
    ASSERT_EQ(r.code, kOk) << Describe(r);
    EXPECT_EQ(r.err, "zrparproc: post: warning: steps=10 is stored as text; write steps=uint:10 to store it as a "
                     "number (or steps=string:10 to keep it as text)\n");
    EXPECT_EQ(Status().count(static_cast<unsigned>(std::stoul(r.out))), 1u);
}

// post refuses a task beyond a size bound with exit 2, naming the field, its
// size and the bound: what needs no database before connecting, the size of
// the parameters against the store's setting. Nothing is stored.
TEST_F(ZrParProcToolStoreTest, PostRefusesATaskBeyondItsSizeBoundsAndStoresNothing)
{
    CreateDb(kZrRequiredDbVersion);
    // The store's bound on the size of the parameters for this test.
    ASSERT_EQ(Run({"system", "set", "max_params_size", "262144"}).code, kOk);
    // A --set path of `depth` sections with an entry at the bottom.
    const auto deep = [](int depth) {
        std::string path;
        for (int i = 0; i < depth; ++i)
            path += "s/";
        // deep(2) is s/s/key=1: two sections and an entry.
        return path + "key=1";
    };
    ZrWriteFile(Home() + "/named.xml", "<xini version=\"1\"><entry name=\"_task_name\" type=\"string\" value=\"" +
                                           std::string(4097, 'n') + "\"/></xini>");
    // A value of 262144 bytes plus the XML around it, which is over the store's bound.
    ZrWriteFile(Home() + "/big.xml", "<xini version=\"1\"><entry name=\"v\" type=\"string\" value=\"" +
                                         std::string(262144, 'p') + "\"/></xini>");
    struct TCase {
        const char* what;
        std::vector<std::string> args;
        int code;
        std::string says;
    };
    const TCase cases[] = {
        {"name at its bound", {"--name", std::string(4096, 'n')}, kOk, ""},
        {"name a byte over",
         {"--name", std::string(4097, 'n')},
         kUsage,
         "the size of its name is 4097 bytes; at most 4096 bytes are allowed"},
        {"name of the parameter file", {"--params", Home() + "/named.xml"}, kUsage, "its name is 4097 bytes"},
        {"Exe a byte over", {"--exe", std::string(4097, 'e')}, kUsage, "the size of its Exe is 4097 bytes"},
        {"ExeParams at its bound", {"--exe-params", std::string(65536, 'x')}, kOk, ""},
        {"ExeParams a byte over",
         {"--exe-params", std::string(65537, 'x')},
         kUsage,
         "the size of its ExeParams is 65537 bytes; at most 65536"},
        {"sections as deep as the reader reads", {"--set", deep(256)}, kOk, ""},
        {"sections a level deeper",
         {"--set", deep(257)},
         kUsage,
         "its parameters nest sections 257 levels deep; at most 256 levels are allowed"},
        {"sections 30000 deep", {"--set", deep(30000)}, kUsage, "30000 levels deep"},
        {"parameters over the store's setting",
         {"--params", Home() + "/big.xml"},
         kUsage,
         "at most 262144 bytes are allowed (system setting max_params_size)"},
    };
    int stored = 0;
    for (const TCase& c : cases) {
        std::vector<std::string> args = {"post"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        // Cases that do not give --exe get a valid one.
        if (c.args[0] != "--exe")
            args.insert(args.end(), {"--exe", "worker"});
        const TToolResult r = Run(args);
        EXPECT_EQ(r.code, c.code) << c.what << "\n" << Describe(r).substr(0, 2000);
        EXPECT_NE(r.err.find(c.says), std::string::npos) << c.what << "\n" << r.err.substr(0, 2000);
        // A refused field is not repeated in the message.
        EXPECT_LT(r.err.size(), 1000u) << c.what << ": the message does not repeat the field";
        stored += r.code == kOk ? 1 : 0;
    }
    // Only the cases that exited 0 stored a task.
    EXPECT_EQ(Sql("SELECT count(*) FROM zrpp.tasks"), std::to_string(stored));

    // What needs no database is refused without one.
    UseDb("zr_none_such");
    const TToolResult offline = Run({"post", "--exe", std::string(4097, 'e')});
    EXPECT_EQ(offline.code, kUsage) << Describe(offline);
}

TEST_F(ZrParProcToolStoreTest, CancelEndsWaitingTasksAtOnceAndAsksRunningOnesToStop)
{
    CreateDb(kZrRequiredDbVersion);
    struct TCase {
        const char* state;
        const char* after; // state after the cancel
        const char* stopRequest;
        int code;
    };
    // Tasks not yet running end as cancelled at once; a running task gets a cancel stop request;
    // an ended task is left as it is, with exit 9.
    const TCase cases[] = {
        {"waiting", "cancelled", "", kOk},     {"ready", "cancelled", "", kOk}, {"starting", "cancelled", "", kOk},
        {"running", "running", "cancel", kOk}, {"finished", "finished", "", 9}, {"failed", "failed", "", 9},
    };
    for (const TCase& c : cases) {
        const unsigned id = Post(c.state);
        // The daemons' part is played by SQL, which sets the state and a computer.
        Sql("UPDATE zrpp.tasks SET state = '" + std::string(c.state) + "', computer = 'pc1' WHERE id = " + Id(id));
        const TToolResult r = Run({"cancel", Id(id)});
        EXPECT_EQ(r.code, c.code) << c.state << "\n" << Describe(r);
        const nlohmann::json task = Status({Id(id)}).at(id);
        EXPECT_EQ(task.at("state"), c.after) << c.state;
        EXPECT_EQ(task.at("stop_request").is_null() ? "" : task.at("stop_request").get<std::string>(), c.stopRequest)
            << c.state;
    }

    // The tasks that wait for a cancelled one fail with it, and theirs too.
    const unsigned parent = Post("parent");
    const unsigned child = Post("child", {"--after", Id(parent)});
    const unsigned grandchild = Post("grandchild", {"--after", Id(child)});
    // The parent twice and an unknown ID: the parent is cancelled, and the unknown ID makes it
    // exit 6.
    const TToolResult r = Run({"cancel", Id(parent), Id(parent), "424242"});
    EXPECT_EQ(r.code, kNotFound) << "the known ones are cancelled all the same\n" << Describe(r);
    EXPECT_NE(r.out.find("task " + Id(parent) + ": cancelled\n2 waiting tasks that depended on them failed"),
              std::string::npos)
        << r.out;
    std::map<unsigned, nlohmann::json> tasks = Status({Id(parent), Id(child), Id(grandchild)});
    EXPECT_NE(tasks[parent].at("reason").get<std::string>().find("cancelled by "), std::string::npos);
    EXPECT_EQ(tasks[child].at("state"), "failed");
    EXPECT_EQ(tasks[child].at("reason"), "dependency " + Id(parent) + " was cancelled");
    EXPECT_EQ(tasks[grandchild].at("reason"), "dependency " + Id(child) + " failed");
    // Cancelling a task that is already cancelled is no error.
    const TToolResult again = Run({"cancel", Id(parent)});
    EXPECT_EQ(again.code, kOk) << "already cancelled\n" << Describe(again);
}

// log shows the output as the worker wrote it: its lines stay lines, quotes,
// backslashes and UTF-8 stay; other control characters are escaped.
TEST_F(ZrParProcToolStoreTest, RmRemovesTasksAndLogShowsTheOutputAsWritten)
{
    CreateDb(kZrRequiredDbVersion);
    const unsigned parent = Post("parent");
    const unsigned child = Post("child", {"--after", Id(parent)});
    const unsigned running = Post("running");
    Sql("UPDATE zrpp.tasks SET state = 'running', computer = 'pc1' WHERE id = " + Id(running));
    // A ready parent with a waiting child, a running task and an unknown ID.
    const TToolResult rm = Run({"rm", Id(parent), Id(running), "424242"});
    EXPECT_EQ(rm.code, kNotFound) << Describe(rm);
    std::map<unsigned, nlohmann::json> tasks = Status();
    EXPECT_EQ(tasks.count(parent), 0u);
    EXPECT_EQ(tasks.at(child).at("reason"), "dependency " + Id(parent) + " was deleted");
    EXPECT_EQ(tasks.at(running).at("stop_request"), "delete") << "its computer removes it once it stopped";

    // An output tail with a tab, quotes, a backslash, a non-ASCII letter, ESC, BEL and a CR before
    // the last line feed.
    Sql("UPDATE zrpp.tasks SET state = 'failed', exit_status = 2, reason = 'exit status 2', "
        "output_tail = E'line one\\n\\tsaid \"q\" in C:\\\\dir \\u00e4ber\\n\\x1b[31mred\\x07\\r\\n' WHERE id = " +
        Id(running));
    const TToolResult log = Run({"log", Id(running)});
    EXPECT_EQ(log.code, kOk) << Describe(log);
    // Each line is indented by two blanks; tab, ESC, BEL and CR are escaped, and quotes and the
    // backslash stay as written.
    EXPECT_EQ(log.out, "task " + Id(running) +
                           ": failed\nreason: \"exit status 2\"\noutput (its last part):\n"
                           "  line one\n  \\tsaid \"q\" in C:\\dir \u00e4ber\n  \\x1B[31mred\\x07\\x0D\n");
    const nlohmann::json json = nlohmann::json::parse(Run({"log", Id(running), "--json"}).out);
    // JSON gives the tail unchanged.
    EXPECT_EQ(json.at("output"), "line one\n\tsaid \"q\" in C:\\dir \u00e4ber\n\x1b[31mred\x07\r\n");
    EXPECT_EQ(json.at("exit_status"), 2);
    EXPECT_EQ(Run({"log", "424242"}).code, kNotFound);
}

// post --retries stores the task's budget; without it the task takes the
// system setting default_retries of the moment. status shows the budget,
// the lost attempts and a pending retry.
TEST_F(ZrParProcToolStoreTest, PostStoresRetriesAndStatusShowsAPendingRetry)
{
    CreateDb(kZrRequiredDbVersion);
    const unsigned plain = Post("plain");
    const unsigned three = Post("three", {"--retries", "3"});
    const unsigned most = Post("most", {"--retries", "1000"});
    // Changed after three posts, so only later posts without --retries take 2.
    ASSERT_EQ(Run({"system", "set", "default_retries", "2"}).code, kOk);
    const unsigned byDefault = Post("by default");
    const unsigned none = Post("none", {"--retries", "0"});
    const std::map<unsigned, nlohmann::json> tasks = Status();
    for (const auto& [id, retries] :
         {std::pair<unsigned, int>{plain, 0}, {three, 3}, {most, 1000}, {byDefault, 2}, {none, 0}}) {
        const nlohmann::json& t = tasks.at(id);
        EXPECT_EQ(t.at("retries"), retries) << t.at("name");
        EXPECT_EQ(t.at("retries_used"), 0);
        EXPECT_EQ(t.at("lost_attempts"), 0);
        EXPECT_EQ(t.at("held"), false);
        EXPECT_TRUE(t.at("retry_at").is_null());
        EXPECT_FALSE(t.contains("attempts")) << "a list of every task shows no history";
    }
    // There is no retries line for a task with nothing to say about them.
    EXPECT_EQ(Run({"status", Id(plain)}).out.find("retries"), std::string::npos) << "nothing to say";

    // A failed run of `three` waits for its retry.
    Sql("UPDATE zrpp.tasks SET retries_used = 1, lost_attempts = 2, attempt = 3, "
        "retry_at = '2999-01-02 03:04:05+00' WHERE id = " +
        Id(three));
    const nlohmann::json waiting = Status({Id(three)}).at(three);
    EXPECT_EQ(waiting.at("retries_used"), 1);
    EXPECT_EQ(waiting.at("lost_attempts"), 2);
    EXPECT_EQ(waiting.at("retry_at"), "2999-01-02T03:04:05.000Z");
    EXPECT_THAT(
        Run({"status", Id(three)}).out,
        HasSubstr("\n           retries used 1 of 3, lost attempts 2, retry due at 2999-01-02T03:04:05.000Z\n"));
}

// hold, release, requeue and priority change a task only in the states
// they are for, say what they did to each task, and exit 9 when they left
// one as it was.
TEST_F(ZrParProcToolStoreTest, HoldReleaseRequeueAndPriorityChangeOnlyWhatTheyAreFor)
{
    CreateDb(kZrRequiredDbVersion);
    struct TCase {
        const char* state;
        bool held;
        std::vector<std::string> command; // the ID goes after the first word
        std::string says;                 // after "task ID: "
        int code;
        const char* field; // of status --json, and its value after
        nlohmann::json after;
    };
    const std::string notHeld = "; not held (only a waiting or ready task can be)";
    const std::string notRequeued = "; not requeued (only a failed or cancelled task can be)";
    const std::string priorityLeft = "; priority left as it is (only a waiting or ready task's can change)";
    // For each command: the states it changes, the message for those it leaves alone, and the
    // field that shows the outcome.
    const TCase cases[] = {
        {"waiting", false, {"hold"}, "held", kOk, "held", true},
        {"ready", false, {"hold"}, "held", kOk, "held", true},
        {"ready", true, {"hold"}, "held", kOk, "held", true},
        {"starting", false, {"hold"}, "starting" + notHeld, 9, "held", false},
        {"running", false, {"hold"}, "running" + notHeld, 9, "held", false},
        {"finished", false, {"hold"}, "finished" + notHeld, 9, "held", false},
        {"ready", true, {"release"}, "released", kOk, "held", false},
        {"waiting", true, {"release"}, "released", kOk, "held", false},
        {"ready", false, {"release"}, "not held; left as it is", 9, "held", false},
        {"failed", false, {"requeue"}, "requeued", kOk, "state", "ready"},
        {"cancelled", false, {"requeue"}, "requeued", kOk, "state", "ready"},
        {"running", false, {"requeue"}, "running" + notRequeued, 9, "state", "running"},
        {"finished", false, {"requeue"}, "finished" + notRequeued, 9, "state", "finished"},
        {"ready", false, {"priority", "-5"}, "priority -5", kOk, "priority", -5},
        {"waiting", true, {"priority", "2147483647"}, "priority 2147483647", kOk, "priority", 2147483647},
        {"running", false, {"priority", "9"}, "running" + priorityLeft, 9, "priority", 0},
    };
    for (const TCase& c : cases) {
        const std::string what = c.command[0] + " of a " + c.state + (c.held ? ", held" : "") + " task";
        const unsigned id = Post(what);
        // The state and the hold flag are set by SQL before the command runs.
        Sql("UPDATE zrpp.tasks SET state = '" + std::string(c.state) + "', held = " + (c.held ? "true" : "false") +
            " WHERE id = " + Id(id));
        std::vector<std::string> args = c.command;
        // The ID goes after the command word, so {priority, -5} becomes priority ID -5.
        args.insert(args.begin() + 1, Id(id));
        const TToolResult r = Run(args);
        EXPECT_EQ(r.code, c.code) << what << "\n" << Describe(r);
        EXPECT_EQ(r.out, "task " + Id(id) + ": " + c.says + "\n") << what;
        // For a running task the priority stays at the default, 0.
        EXPECT_EQ(Status({Id(id)}).at(id).at(c.field), c.after) << what;
    }

    // Status marks a held task; one unknown ID of several is exit 6, and the
    // others are held all the same.
    const unsigned ready = Post("ready");
    // One known and one unknown ID: exit 6, and the known task is held.
    const TToolResult partly = Run({"hold", Id(ready), "424242"});
    EXPECT_EQ(partly.code, kNotFound) << Describe(partly);
    EXPECT_EQ(partly.err, "zrparproc: hold: no task 424242 in the task store\n");
    EXPECT_THAT(Run({"status", Id(ready)}).out, HasSubstr(" ready, held "));
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"release", "424242"}, {"requeue", "424242"}, {"priority", "424242", "1"}}) {
        const TToolResult r = Run(args);
        EXPECT_EQ(r.code, kNotFound) << args[0] << "\n" << Describe(r);
        EXPECT_EQ(r.err, "zrparproc: " + args[0] + ": no task 424242 in the task store\n");
    }
}

// A requeued task goes back under the same ID with its budgets afresh; with
// --with-dependents the tasks that failed because of it wait again too.
TEST_F(ZrParProcToolStoreTest, RequeueBringsBackATaskAndOnRequestItsFailedDependents)
{
    CreateDb(kZrRequiredDbVersion);
    const unsigned parent = Post("parent", {"--retries", "2"});
    const unsigned child = Post("child", {"--after", Id(parent)});
    const unsigned grandchild = Post("grandchild", {"--after", Id(child)});
    const unsigned other = Post("other");
    ASSERT_EQ(Run({"cancel", Id(parent), Id(other)}).code, kOk);
    // As if two retries and one lost attempt had been used up over four attempts.
    Sql("UPDATE zrpp.tasks SET retries_used = 2, lost_attempts = 1, attempt = 4 WHERE id = " + Id(parent));

    const TToolResult alone = Run({"requeue", Id(parent)});
    EXPECT_EQ(alone.code, kOk) << Describe(alone);
    EXPECT_EQ(alone.out, "task " + Id(parent) + ": requeued\n");
    std::map<unsigned, nlohmann::json> tasks = Status({Id(parent), Id(child), Id(grandchild)});
    EXPECT_EQ(tasks[parent].at("state"), "ready");
    EXPECT_TRUE(tasks[parent].at("reason").is_null());
    EXPECT_TRUE(tasks[parent].at("ended_at").is_null());
    EXPECT_EQ(tasks[parent].at("retries_used"), 0);
    EXPECT_EQ(tasks[parent].at("lost_attempts"), 0);
    EXPECT_EQ(tasks[parent].at("attempt"), 4) << "the attempt number never goes back";
    EXPECT_EQ(tasks[child].at("state"), "failed") << "not without --with-dependents";

    // Cancelled again so that the next requeue has dependents that failed because of it.
    ASSERT_EQ(Run({"cancel", Id(parent)}).code, kOk);
    const TToolResult with = Run({"requeue", Id(parent), Id(other), "--with-dependents"});
    EXPECT_EQ(with.code, kOk) << Describe(with);
    EXPECT_EQ(with.out, "task " + Id(parent) + ": requeued\ntask " + Id(other) +
                            ": requeued\n2 dependent tasks that had failed with them requeued too\n");
    tasks = Status({Id(parent), Id(child), Id(grandchild)});
    EXPECT_EQ(tasks[parent].at("state"), "ready");
    for (const unsigned id : {child, grandchild}) {
        EXPECT_EQ(tasks[id].at("state"), "waiting") << id;
        EXPECT_TRUE(tasks[id].at("reason").is_null()) << id;
    }
}

// status ID shows each attempt of the task, in text and JSON; log --attempt
// shows one attempt's output while the task is kept.
TEST_F(ZrParProcToolStoreTest, StatusShowsTheAttemptsAndLogShowsTheOutputOfOne)
{
    CreateDb(kZrRequiredDbVersion);
    const unsigned id = Post("tried");
    const unsigned fresh = Post("fresh");
    // Four attempts: a failure with an exit status; a start time-out that never started, on a
    // computer name holding a line feed; a kill by a signal with empty output; and one still
    // running.
    Sql("UPDATE zrpp.tasks SET state = 'running', computer = 'pc2', attempt = 4 WHERE id = " + Id(id) + ";\n" +
        "INSERT INTO zrpp.attempts (task_id, attempt, computer, ordered_at, started_at, ended_at, outcome, "
        "exit_status, exit_signal, reason, output_tail) VALUES "
        "(" +
        Id(id) +
        ", 1, 'pc1', '2024-05-01 12:00:00+00', '2024-05-01 12:00:01+00', '2024-05-01 12:00:02.5+00', "
        "'failed', 3, NULL, 'exit status 3', E'first run\\nbell\\x07\\n'), "
        "(" +
        Id(id) +
        ", 2, E'pc\\nx', '2024-05-01 12:01:00+00', NULL, '2024-05-01 12:01:30+00', 'start time-out', "
        "NULL, NULL, 'did not start', NULL), "
        "(" +
        Id(id) +
        ", 3, 'pc1', '2024-05-01 12:02:00+00', '2024-05-01 12:02:01+00', '2024-05-01 12:02:03+00', "
        "'failed', NULL, 9, 'killed by signal 9', ''), "
        "(" +
        Id(id) +
        ", 4, 'pc2', '2024-05-01 12:03:00+00', '2024-05-01 12:03:01+00', NULL, 'running', NULL, NULL, "
        "NULL, NULL);");

    const TToolResult text = Run({"status", Id(id), Id(fresh)});
    ASSERT_EQ(text.code, kOk) << Describe(text);
    std::map<std::string, std::string> rows; // by the attempt number's column
    std::istringstream lines(text.out);
    // Attempt rows start with 11 blanks and hold the attempt number right-aligned in columns 11 to
    // 17; the map key is those 7 columns.
    for (std::string line; std::getline(lines, line);)
        if (line.size() > 18 && line.compare(0, 11, std::string(11, ' ')) == 0 && std::isdigit(line[17]))
            rows[line.substr(11, 7)] = line;
    ASSERT_EQ(rows.size(), 4u) << text.out;
    const std::vector<std::string> shown[] = {
        {"\"pc1\"", "2024-05-01T12:00:01.000Z", "2024-05-01T12:00:02.500Z", "failed", "status 3"},
        {"\"pc\\nx\"", " - ", "2024-05-01T12:01:30.000Z", "start time-out"},
        {"\"pc1\"", "failed", "signal 9"},
        {"\"pc2\"", "2024-05-01T12:03:01.000Z", "running"},
    };
    for (int attempt = 1; attempt <= 4; ++attempt) {
        char key[8];
        // %7d gives the same key: six blanks and 3 for attempt 3.
        std::snprintf(key, sizeof key, "%7d", attempt);
        for (const std::string& part : shown[attempt - 1])
            EXPECT_THAT(rows[key], HasSubstr(part)) << "attempt " << attempt;
    }
    EXPECT_THAT(text.out, HasSubstr("\n                    reason \"exit status 3\"\n"));
    EXPECT_THAT(text.out, HasSubstr("\n           no attempt yet\n")) << "the fresh task";

    const std::map<unsigned, nlohmann::json> tasks = Status({Id(id), Id(fresh)});
    // A task without attempts lists an empty array.
    EXPECT_EQ(tasks.at(fresh).at("attempts"), nlohmann::json::array());
    const nlohmann::json& attempts = tasks.at(id).at("attempts");
    ASSERT_EQ(attempts.size(), 4u);
    EXPECT_EQ(attempts[0], (nlohmann::json{{"attempt", 1},
                                           {"computer", "pc1"},
                                           {"ordered_at", "2024-05-01T12:00:00.000Z"},
                                           {"started_at", "2024-05-01T12:00:01.000Z"},
                                           {"ended_at", "2024-05-01T12:00:02.500Z"},
                                           {"outcome", "failed"},
                                           {"exit_status", 3},
                                           {"exit_signal", nullptr},
                                           {"reason", "exit status 3"}}));
    EXPECT_EQ(attempts[1].at("computer"), "pc\nx");
    EXPECT_TRUE(attempts[1].at("started_at").is_null());
    EXPECT_EQ(attempts[2].at("exit_signal"), 9);
    EXPECT_TRUE(attempts[3].at("ended_at").is_null());

    const TToolResult first = Run({"log", Id(id), "--attempt", "1"});
    EXPECT_EQ(first.code, kOk) << Describe(first);
    // The chosen attempt's output, with its lines indented and BEL escaped.
    EXPECT_EQ(first.out, "task " + Id(id) +
                             ", attempt 1: failed\nreason: \"exit status 3\"\noutput (its last part):\n"
                             "  first run\n  bell\\x07\n");
    const nlohmann::json third = nlohmann::json::parse(Run({"log", Id(id), "--attempt", "3", "--json"}).out);
    EXPECT_EQ(third, (nlohmann::json{{"id", id},
                                     {"attempt", 3},
                                     {"outcome", "failed"},
                                     {"reason", "killed by signal 9"},
                                     {"exit_status", nullptr},
                                     {"exit_signal", 9},
                                     {"output", ""}}));
    EXPECT_EQ(Run({"log", Id(id), "--attempt", "2"}).out,
              "task " + Id(id) + ", attempt 2: start time-out\nreason: \"did not start\"\nno output\n");

    // An attempt beyond those stored gives exit 6 and points at status.
    const TToolResult beyond = Run({"log", Id(id), "--attempt", "5"});
    EXPECT_EQ(beyond.code, kNotFound) << Describe(beyond);
    EXPECT_EQ(beyond.err,
              "zrparproc: log: task " + Id(id) + " has no attempt 5 (see zrparproc status " + Id(id) + ")\n");
    const TToolResult gone = Run({"log", "424242", "--attempt", "1"});
    EXPECT_EQ(gone.code, kNotFound) << Describe(gone);
    EXPECT_EQ(gone.err, "zrparproc: log: no task 424242 in the task store\n");
}

TEST_F(ZrParProcToolStoreTest, ComputersShowTheRecordsColumnsTheHeartbeatAndTheLeader)
{
    CreateDb(kZrRequiredDbVersion);
    const unsigned task = Post("on a");
    // pc-a and pc-s send a heartbeat now and pc-b did an hour ago. pc-s has comp_type 0, a server.
    // The task runs on pc-a, which holds the leader lease for a minute.
    Sql("INSERT INTO zrpp.computers (name, comp_type, cores, max_tasks, zr_version, heartbeat) VALUES "
        "('pc-a', 1, 8, 2, '5.1', now()), ('pc-b', 1, 4, 1, '5.1', now() - interval '1 hour'), "
        "('pc-s', 0, 4, 0, '5.1', now());"
        "UPDATE zrpp.tasks SET state = 'running', computer = 'pc-a' WHERE id = " +
        Id(task) +
        ";"
        "UPDATE zrpp.leader_lease SET holder = 'pc-a', expires_at = now() + interval '1 minute';");
    ASSERT_EQ(Run({"computers", "disable", "pc-b"}).code, kOk);
    const TToolResult r = Run({"computers", "--json"});
    ASSERT_EQ(r.code, kOk) << Describe(r);
    const nlohmann::json shown = nlohmann::json::parse(r.out);
    ASSERT_EQ(shown.at("computers").size(), 3u);
    const nlohmann::json& a = shown.at("computers")[0];
    const nlohmann::json& b = shown.at("computers")[1];
    // A daemon with the server role alone: no task limit applies.
    const nlohmann::json& server = shown.at("computers")[2];
    EXPECT_EQ(server.at("type"), "Server");
    // Fields come as strings; a server's task limit is empty.
    EXPECT_EQ(server.at("max_tasks"), "");
    EXPECT_EQ(server.at("cores"), "4");
    EXPECT_EQ(a.at("name"), "pc-a");
    EXPECT_EQ(a.at("type"), "Client");
    EXPECT_EQ(a.at("tasks"), "1");
    EXPECT_EQ(a.at("cores"), "8");
    EXPECT_EQ(a.at("max_tasks"), "2");
    EXPECT_EQ(a.at("version"), "5.1");
    EXPECT_EQ(a.at("ip"), "");
    EXPECT_TRUE(a.at("heartbeat").is_string());
    EXPECT_EQ(a.at("connected"), true);
    EXPECT_EQ(b.at("connected"), false) << "silent for longer than lost_computer_time";
    EXPECT_EQ(b.at("enabled"), false);
    EXPECT_EQ(shown.at("leader").at("name"), "pc-a");

    const TToolResult text = Run({"computers"});
    EXPECT_NE(text.out.find("lost, disabled\n"), std::string::npos) << text.out;
    // In text, the server shows 0 tasks and - as its limit.
    EXPECT_TRUE(std::regex_search(text.out, std::regex("\n\"pc-s\" +- +Server +0 +4 +- +\"5\\.1\""))) << text.out;
    EXPECT_TRUE(std::regex_search(text.out, std::regex("\n\"pc-a\" +- +Client +1 +8 +2 +\"5\\.1\""))) << text.out;
    EXPECT_NE(text.out.find("server leader: \"pc-a\" (lease until "), std::string::npos) << text.out;
    EXPECT_TRUE(a.at("drained").is_null());

    // A drain's reason comes from a computer: shown on one line, and ended
    // by an enable.
    Sql("UPDATE zrpp.computers SET drain_reason = E'black hole: a\\nb', drain_kind = 'black hole' "
        "WHERE name = 'pc-b';");
    // The reason keeps its line feed in JSON and shows it escaped in text.
    EXPECT_EQ(nlohmann::json::parse(Run({"computers", "--json"}).out).at("computers")[1].at("drained"),
              "black hole: a\nb");
    const std::string drained = Run({"computers"}).out;
    EXPECT_NE(drained.find("lost, disabled, drained: black hole: a\\nb\n"), std::string::npos) << drained;
    ASSERT_EQ(Run({"computers", "enable", "pc-b"}).code, kOk);
    EXPECT_EQ(Sql("SELECT enabled FROM zrpp.computers WHERE name = 'pc-b'"), "t");
    EXPECT_EQ(Sql("SELECT drain_reason IS NULL FROM zrpp.computers WHERE name = 'pc-b'"), "t");
    EXPECT_EQ(Run({"computers", "disable", "pc-z"}).code, kNotFound);

    // A lease that has run out names no leader.
    Sql("UPDATE zrpp.leader_lease SET expires_at = now() - interval '1 second';");
    EXPECT_TRUE(nlohmann::json::parse(Run({"computers", "--json"}).out).at("leader").is_null())
        << "a lease that ran out names no leader";
}

TEST_F(ZrParProcToolStoreTest, SystemSetStoresCheckedValuesAndShowListsThem)
{
    CreateDb(kZrRequiredDbVersion);
    struct TCase {
        const char* key;
        const char* value;
        int code;
    };
    // Values at each edge pass and one beyond fails; retention 99 is under its least value, and
    // 1e3 is not a whole number.
    const TCase cases[] = {
        {"heartbeat_interval", "100", kOk},
        {"retention", "0", kOk},
        {"attempt_limit", "7", kOk},
        {"default_retries", "1000", kOk},
        {"retry_delay", "100", kOk},
        {"retry_delay_max", "31536000001", kUsage},
        {"black_hole_starts", "0", kOk},
        {"black_hole_starts", "1001", kUsage},
        {"submitter_priority_cap", "-2147483648", kOk},
        {"submitter_priority_cap", "2147483648", kUsage},
        {"audit_retention", "31536000000", kOk},
        {"audit_retention", "0", kOk},
        {"audit_retention", "31536000001", kUsage},
        {"max_params_size", "4095", kUsage},
        {"max_params_size", "1073741824", kUsage},
        {"bogus", "5", kUsage},
        {"retention", "99", kUsage},
        {"wait_query_interval", "1e3", kUsage},
    };
    for (const TCase& c : cases) {
        const TToolResult r = Run({"system", "set", c.key, c.value});
        EXPECT_EQ(r.code, c.code) << c.key << " " << c.value << "\n" << Describe(r);
    }
    EXPECT_NE(Run({"system", "set", "bogus", "5"}).err.find("unknown key \"bogus\"; the keys are: attempt_limit"),
              std::string::npos);
    const TToolResult show = Run({"system", "show", "--json"});
    ASSERT_EQ(show.code, kOk) << Describe(show);
    std::map<std::string, long long> values;
    const nlohmann::json shown = nlohmann::json::parse(show.out);
    for (const nlohmann::json& s : shown.at("settings"))
        values[s.at("key").get<std::string>()] = s.at("value").get<long long>();
    // All 16 settings, with the changed values and the rest at their defaults.
    EXPECT_EQ(values.size(), 16u);
    EXPECT_EQ(values["default_retries"], 1000);
    EXPECT_EQ(values["retry_delay"], 100);
    EXPECT_EQ(values["retry_delay_max"], 300000);
    EXPECT_EQ(values["black_hole_starts"], 0);
    EXPECT_EQ(values["max_params_size"], 67108864);
    EXPECT_EQ(values["heartbeat_interval"], 100);
    EXPECT_EQ(values["run_lease"], 10000);
    EXPECT_EQ(values["retention"], 0);
    EXPECT_EQ(values["attempt_limit"], 7);
    EXPECT_EQ(values["submitter_priority_cap"], -2147483648LL);
    EXPECT_EQ(values["audit_retention"], 0);
    EXPECT_EQ(values["server_lease"], 10000) << "the others keep their defaults";
    const std::string text = Run({"system", "show"}).out;
    EXPECT_TRUE(std::regex_search(text, std::regex("\nserver_lease +10000 ms +how long"))) << text;
    EXPECT_TRUE(std::regex_search(text, std::regex("\nsubmitter_priority_cap +-2147483648 +the highest"))) << text;

    // Each change is in the audit, with the old value and the new.
    const nlohmann::json audit = nlohmann::json::parse(Run({"audit", "--limit", "2", "--json"}).out).at("audit");
    ASSERT_EQ(audit.size(), 2u);
    EXPECT_EQ(audit[0].at("action"), "system set");
    EXPECT_EQ(audit[0].at("target"), "audit_retention");
    EXPECT_EQ(audit[0].at("detail"), "31536000000 -> 0");
    EXPECT_EQ(audit[0].at("actor"), kDbUser);
    EXPECT_GT(audit[0].at("id").get<long long>(), audit[1].at("id").get<long long>()) << "newest first";

    // The times keep their rule, which a refusal names: lost_computer_time
    // (25000) >= run_lease + 2 * stop_grace_time (5000) + 1000 +
    // heartbeat_interval (100), so run_lease may grow to 13900.
    const char* const rule =
        "lost_computer_time >= run_lease + 2 * stop_grace_time + 1000 ms (kill margin) + heartbeat_interval";
    // With run_lease 10000, stop_grace_time 5000 and heartbeat_interval 100: run_lease 13901 needs
    // 25001; lost_computer_time 21099 is one under 21100; stop_grace_time 6951 needs 25002. Each
    // is refused.
    for (const auto& [key, value] :
         {std::pair{"run_lease", "13901"}, {"lost_computer_time", "21099"}, {"stop_grace_time", "6951"}}) {
        const TToolResult r = Run({"system", "set", key, value});
        EXPECT_EQ(r.code, kUsage) << key << " " << value << "\n" << Describe(r);
        EXPECT_THAT(r.err, HasSubstr(rule)) << key;
    }
    // 13900 + 10000 + 1000 + 100 is exactly 25000, which the rule allows.
    EXPECT_EQ(Run({"system", "set", "run_lease", "13900"}).code, kOk);
}

// An admin adds a login that then logs in over TCP with the password the
// tool made the verifier of, and posts under its own name; removed, it can no
// longer log in, and its tasks stay.
TEST_F(ZrParProcToolStoreTest, UsersAddListRmRoundTripAndTheNewLoginPostsUnderItsOwnName)
{
    CreateDb(kZrRequiredDbVersion);
    const std::string alice = Login("alice");
    const std::string pc = Login("pc");
    // A password with a single quote, a blank and double quotes, which must reach the verifier
    // unchanged.
    const std::string password = "qAlice'pw \"9";
    AddLogin(alice, {"submitter"}, password);
    // A computer login gets a task limit and no password.
    const TToolResult computer = Run({"users", "add", pc, "--kind", "computer", "--max-tasks", "4"});
    ASSERT_EQ(computer.code, kOk) << Describe(computer);
    EXPECT_EQ(computer.out, "login \"" + pc + "\" added: computer; acts for the computer \"" + pc +
                                "\", at most 4 tasks; no password (peer authentication only)\n");
    // The stored verifier must be SCRAM-SHA-256 with 4096 iterations, a 24-character salt and two
    // 44-character keys in base64, and not the password itself.
    const std::string verifier = Sql("SELECT rolpassword FROM pg_authid WHERE rolname = '" + alice + "'", "postgres");
    EXPECT_TRUE(std::regex_match(verifier, std::regex("SCRAM-SHA-256\\$4096:[A-Za-z0-9+/=]{24}\\$[A-Za-z0-9+/=]{44}:"
                                                      "[A-Za-z0-9+/=]{44}")))
        << verifier;
    EXPECT_EQ(Sql("SELECT rolpassword IS NULL FROM pg_authid WHERE rolname = '" + pc + "'", "postgres"), "t");

    const TToolResult list = Run({"users", "list", "--json"});
    ASSERT_EQ(list.code, kOk) << Describe(list);
    std::map<std::string, nlohmann::json> logins;
    const nlohmann::json listed = nlohmann::json::parse(list.out);
    for (const nlohmann::json& l : listed.at("logins"))
        logins[l.at("login").get<std::string>()] = l;
    ASSERT_EQ(logins.count(alice), 1u) << list.out;
    EXPECT_EQ(logins[alice].at("kinds"), nlohmann::json::array({"submitter"}));
    EXPECT_TRUE(logins[alice].at("computer").is_null());
    EXPECT_EQ(logins[pc].at("computer"), pc);
    EXPECT_EQ(logins[pc].at("max_tasks_cap"), 4);
    EXPECT_EQ(logins[kDbUser].at("kinds"), nlohmann::json::array({"admin"})) << "the store's maker is its admin";
    EXPECT_NE(Run({"users", "list"}).out.find("\"" + alice + "\""), std::string::npos);

    const std::string asAlice = ToolAs(alice, password);
    const TToolResult posted = ToolAt(asAlice, {"post", "--exe", "w", "--name", "hers"});
    ASSERT_EQ(posted.code, kOk) << Describe(posted);
    // The ID without its line feed.
    const std::string id = posted.out.substr(0, posted.out.size() - 1);
    const nlohmann::json task = Status({id}).at(static_cast<unsigned>(std::stoul(id)));
    EXPECT_EQ(task.at("owner"), alice);
    const passwd* user = getpwuid(geteuid());
    ASSERT_NE(user, nullptr);
    // owner_name is the system user the tool ran as; owner is the database login.
    EXPECT_EQ(task.at("owner_name"), user->pw_name) << "the user the tool ran as";
    EXPECT_NE(Run({"status", id}).out.find("posted by \"" + alice + "\""), std::string::npos);
    // A submitter may not list the logins: exit 10.
    EXPECT_EQ(ToolAt(asAlice, {"users", "list"}).code, kForbidden) << "only an admin lists the logins";

    // Adding a role that exists fails with exit 1 and changes nothing.
    const TToolResult again = Run({"users", "add", alice, "--kind", "operator"});
    EXPECT_EQ(again.code, kFailure) << Describe(again);
    EXPECT_NE(again.err.find("exists already in the cluster; nothing was changed"), std::string::npos) << again.err;

    const TToolResult rm = Run({"users", "rm", alice});
    ASSERT_EQ(rm.code, kOk) << Describe(rm);
    EXPECT_EQ(rm.out, "login \"" + alice + "\" removed (it was submitter)\n");
    // What is left: the computer login and the admin.
    EXPECT_EQ(nlohmann::json::parse(Run({"users", "list", "--json"}).out).at("logins").size(), 2u);
    // The removed login can no longer connect.
    EXPECT_EQ(ToolAt(asAlice, {"status"}).code, kCannotConnect);
    EXPECT_EQ(Status({id}).size(), 1u) << "its tasks stay";
    EXPECT_EQ(Run({"users", "rm", alice}).code, kNotFound);
    ASSERT_EQ(Run({"users", "rm", pc}).code, kOk);
    EXPECT_EQ(Sql("SELECT count(*) FROM zrpp.computer_logins"), "0");

    const nlohmann::json audit = nlohmann::json::parse(Run({"audit", "--json"}).out).at("audit");
    // Newest first: the two removals, then the computer login's add, then the first add.
    ASSERT_EQ(audit.size(), 4u);
    EXPECT_EQ(audit[3].at("action"), "users add");
    EXPECT_EQ(audit[3].at("target"), alice);
    EXPECT_EQ(audit[3].at("detail"), "submitter");
    EXPECT_EQ(audit[2].at("detail"), "computer; computer " + pc + ", at most 4 tasks");
    EXPECT_EQ(audit[1].at("action"), "users rm");
    EXPECT_EQ(audit[1].at("actor"), kDbUser);
}

// The store refuses a submitter another login's tasks and an operator's
// rights: exit 10 with the database's reason, and a batch changes nothing.
// An operator may; the audit names who did what.
TEST_F(ZrParProcToolStoreTest, AnotherLoginsTasksAreRefusedWholeWithExitTen)
{
    CreateDb(kZrRequiredDbVersion);
    const unsigned admins = Post("the admin's");
    const std::string bob = Login("bob");
    const std::string carol = Login("carol");
    AddLogin(bob, {"submitter"}, "qBob-pw-1");
    AddLogin(carol, {"operator"}, "qCarol-pw-2");
    const std::string asBob = ToolAs(bob, "qBob-pw-1");
    const TToolResult posted = ToolAt(asBob, {"post", "--exe", "w", "--name", "bob's"});
    ASSERT_EQ(posted.code, kOk) << Describe(posted);
    const unsigned bobs = static_cast<unsigned>(std::stoul(posted.out));
    // A computer whose name holds a line feed, for the disable case and for the audit's escaping.
    Sql("INSERT INTO zrpp.computers (name, comp_type, cores, max_tasks, zr_version) VALUES (E'pc\\nx', 1, 1, 1, '');");

    // The common start of the refusals that name the admin's task.
    const std::string refusal = "task " + Id(admins) + " belongs to " + kDbUser + ": " + bob + " may not ";
    struct TCase {
        std::vector<std::string> args;
        std::string err; // the whole of stderr, or a part of what follows "zrparproc: COMMAND"
    };
    // Cases with a whole stderr are compared exactly. The others check the command's prefix and a
    // part naming the task refused, and an empty part checks only the prefix.
    const TCase cases[] = {
        {{"cancel", Id(bobs), Id(admins)},
         "zrparproc: cancel: " + refusal + "cancel it (only its owner or an operator may); nothing was changed\n"},
        {{"rm", Id(bobs), Id(admins)},
         "zrparproc: rm: " + refusal + "remove it (only its owner or an operator may); nothing was changed\n"},
        {{"log", Id(admins)},
         "zrparproc: log: " + refusal +
             "read the output of it (only its owner or an operator may); nothing was changed\n"},
        {{"post", "--exe", "w", "--name", "urgent", "--priority", "1001"},
         "zrparproc: post: Cannot post the task \"urgent\": its priority 1001 is above 1000, the highest a "
         "submitter may give (system setting submitter_priority_cap; an operator may give any)\n"},
        {{"computers", "disable", "pc\nx"}, ""},
        {{"system", "set", "retention", "0"}, ""},
        {{"audit"}, ""},
        {{"users", "add", bob + "2", "--kind", "admin"}, ""},
        {{"hold", Id(bobs), Id(admins)}, "task " + Id(admins)},
        {{"release", Id(bobs), Id(admins)}, "task " + Id(admins)},
        {{"requeue", Id(bobs), Id(admins)}, "task " + Id(admins)},
        {{"priority", Id(admins), "5"}, "task " + Id(admins)},
        {{"log", Id(admins), "--attempt", "1"}, "task " + Id(admins)},
    };
    // Each refusal gives exit 10 and nothing on stdout; where a batch also holds the submitter's
    // own task, that task is left as well.
    for (const TCase& c : cases) {
        const TToolResult r = ToolAt(asBob, c.args);
        EXPECT_EQ(r.code, kForbidden) << c.args[0] << "\n" << Describe(r);
        if (c.err.rfind("zrparproc: ", 0) == 0) {
            EXPECT_EQ(r.err, c.err);
        } else {
            EXPECT_EQ(r.err.rfind("zrparproc: " + c.args[0], 0), 0u) << r.err;
            EXPECT_THAT(r.err, HasSubstr(c.err)) << "names the task refused";
        }
        EXPECT_EQ(r.out, "") << c.args[0];
    }
    std::map<unsigned, nlohmann::json> tasks = Status();
    ASSERT_EQ(tasks.size(), 2u) << "nothing was removed";
    EXPECT_EQ(tasks[bobs].at("state"), "ready") << "nor cancelled";
    EXPECT_EQ(tasks[bobs].at("held"), false) << "nor held";
    EXPECT_EQ(tasks[admins].at("priority"), 0) << "nor given another priority";
    EXPECT_EQ(Sql("SELECT enabled FROM zrpp.computers"), "t");
    // None of the refused commands was audited.
    EXPECT_EQ(Sql("SELECT count(*) FROM zrpp.audit"), "2") << "the two users add only";

    // Its own task, and everything for an operator.
    const TToolResult own = ToolAt(asBob, {"cancel", Id(bobs)});
    EXPECT_EQ(own.code, kOk) << Describe(own);
    EXPECT_EQ(own.out, "task " + Id(bobs) + ": cancelled\n");
    const std::string asCarol = ToolAs(carol, "qCarol-pw-2");
    EXPECT_EQ(ToolAt(asCarol, {"cancel", Id(admins)}).code, kOk);
    EXPECT_EQ(ToolAt(asCarol, {"computers", "disable", "pc\nx"}).code, kOk);
    EXPECT_EQ(Status({Id(admins)}).at(admins).at("reason"), "cancelled by " + carol);

    // The header, then the three newest entries, newest first: the operator's disable, the
    // operator's cancel, and the submitter's cancel.
    const TToolResult audit = ToolAt(asCarol, {"audit", "--limit", "3"});
    ASSERT_EQ(audit.code, kOk) << Describe(audit);
    std::istringstream lines(audit.out);
    std::string header, disabled, carols, bobsCancel;
    std::getline(lines, header);
    std::getline(lines, disabled);
    std::getline(lines, carols);
    std::getline(lines, bobsCancel);
    EXPECT_EQ(header.rfind("ID", 0), 0u) << audit.out;
    EXPECT_NE(disabled.find("\"" + carol + "\""), std::string::npos) << disabled;
    EXPECT_NE(disabled.find("computer disable   \"computer pc\\nx\""), std::string::npos) << "escaped\n" << disabled;
    EXPECT_NE(carols.find(" cancel "), std::string::npos) << carols;
    EXPECT_NE(bobsCancel.find("\"" + bob + "\""), std::string::npos) << bobsCancel;
    EXPECT_NE(bobsCancel.find("\"task " + Id(bobs) + "\" \"cancelled\""), std::string::npos) << bobsCancel;
    EXPECT_FALSE(std::getline(lines, header)) << "--limit 3";
}

// A submitter requeues its own task with the tasks that failed because of
// it only when it owns every one that would move; an operator may requeue
// any. A refusal names the dependent and its owner and changes nothing.
TEST_F(ZrParProcToolStoreTest, RequeueWithAnotherLoginsDependentIsRefusedWhole)
{
    CreateDb(kZrRequiredDbVersion);
    const std::string dave = Login("dave");
    AddLogin(dave, {"submitter"}, "qDave-pw-3");
    const std::string asDave = ToolAs(dave, "qDave-pw-3");
    const TToolResult posted = ToolAt(asDave, {"post", "--exe", "w", "--name", "dave's"});
    ASSERT_EQ(posted.code, kOk) << Describe(posted);
    const unsigned daves = static_cast<unsigned>(std::stoul(posted.out));
    // The admin's task waits for the submitter's, so cancelling the submitter's task fails the
    // admin's.
    const unsigned admins = Post("the admin's", {"--after", Id(daves)});
    ASSERT_EQ(ToolAt(asDave, {"cancel", Id(daves)}).code, kOk);
    ASSERT_EQ(Status({Id(admins)}).at(admins).at("state"), "failed");

    // The dependent belongs to the admin, so the whole requeue is refused with exit 10.
    const TToolResult refused = ToolAt(asDave, {"requeue", Id(daves), "--with-dependents"});
    EXPECT_EQ(refused.code, kForbidden) << Describe(refused);
    EXPECT_EQ(refused.out, "");
    EXPECT_EQ(refused.err.rfind("zrparproc: requeue: ", 0), 0u) << refused.err;
    EXPECT_THAT(refused.err, HasSubstr(Id(admins))) << "names the dependent";
    EXPECT_THAT(refused.err, HasSubstr(kDbUser)) << "and its owner";
    std::map<unsigned, nlohmann::json> tasks = Status();
    EXPECT_EQ(tasks[daves].at("state"), "cancelled") << "nothing changed";
    EXPECT_EQ(tasks[admins].at("state"), "failed");

    // Without --with-dependents, the submitter's own task comes back alone.
    const TToolResult own = ToolAt(asDave, {"requeue", Id(daves)});
    EXPECT_EQ(own.code, kOk) << "its own task alone\n" << Describe(own);
    tasks = Status();
    EXPECT_EQ(tasks[daves].at("state"), "ready");
    EXPECT_EQ(tasks[admins].at("state"), "failed");
}

// A login of its own for a person: made by the store's admin as a submitter;
// `config set db.username` and `config set-password` in the person's own
// settings root. Every command then connects as that login, also the
// library's own connections inside post and wait, and with the person's own
// password even while a connection settings file of the admin's account is
// in force. The --db-* options win over the file.
TEST_F(ZrParProcToolStoreTest, OwnLoginForEveryCommand)
{
    CreateDb(kZrRequiredDbVersion);
    const std::string password = "qOwnLoginPass4";
    // A submitter login made by SQL and dropped in TearDown.
    const std::string login = MakeLogin("submitter", password);

    // Both are stored in the test's home while the copy's connection file still names the admin's
    // account.
    ASSERT_EQ(Run({"config", "set", "db.username", login}).code, kOk);
    const TToolResult stored = Run({"config", "set-password"}, password + "\n");
    ASSERT_EQ(stored.code, kOk) << Describe(stored);
    const QJsonObject config = ParseJson(Run({"config", "--json"}).out);
    EXPECT_EQ(Str(Setting(config, "db.username").value(QLatin1String("value"))), login);
    EXPECT_EQ(Str(Setting(config, "db.username").value(QLatin1String("source"))), "login_file");
    EXPECT_EQ(Str(Setting(config, "db.password").value(QLatin1String("source"))), "password_file");

    const TToolResult check = Run({"db", "check"});
    EXPECT_EQ(check.code, kOk) << Describe(check);
    // db check names the login and both places its settings came from.
    EXPECT_THAT(check.out, HasSubstr("user:     " + login + "\nsettings: login file and connection settings file\n"));

    const unsigned id = Post("mine");
    ASSERT_NE(id, 0u);
    // The task's owner is the person's login.
    EXPECT_EQ(Sql("SELECT owner_login FROM zrpp.tasks WHERE id = " + Id(id)), login);
    EXPECT_EQ(Status({Id(id)}).at(id).at("owner"), login);
    Sql("UPDATE zrpp.tasks SET state = 'finished', progress = 1 WHERE id = " + Id(id));
    // wait connects through the library; the task was finished by SQL.
    const TToolResult waited = Run({"wait", Id(id), "--interval", "20"});
    EXPECT_EQ(waited.code, kOk) << Describe(waited);

    // The admin's account would get in: failing with a wrong password of the
    // person's own, each connection shows it is the person's login.
    ASSERT_EQ(Run({"config", "set-password"}, "qWrongPass5\n").code, kOk);
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"status"}, std::vector<std::string>{"post", "--exe", "w"}}) {
        const TToolResult refused = Run(args);
        EXPECT_EQ(refused.code, kCannotConnect) << args[0] << "\n" << Describe(refused);
        EXPECT_THAT(refused.err, HasSubstr("password authentication failed for user \"" + login + "\"")) << args[0];
    }
    // wait's connection inside the library fails the same way and ends with exit 3 at its
    // time-out.
    const TToolResult unreadable = Run({"wait", Id(id), "--interval", "20", "--timeout", "300"});
    EXPECT_EQ(unreadable.code, kCannotConnect) << "the library's connection\n" << Describe(unreadable);
    EXPECT_THAT(unreadable.err, HasSubstr("password authentication failed for user \"" + login + "\""));

    // The command line wins; a login of the connection settings file takes
    // that file's password.
    const TToolResult admin =
        Run({"db", "check", "--json", "--db-host=127.0.0.1", "--db-port=" + std::to_string(Cluster().port),
             "--db-name=" + db_, std::string("--db-username=") + kDbUser});
    EXPECT_EQ(admin.code, kOk) << Describe(admin);
    const nlohmann::json shown = nlohmann::json::parse(admin.out);
    EXPECT_EQ(shown.at("user"), kDbUser);
    EXPECT_EQ(shown.at("settings_from"), "command line");

    // Removing the login file brings back the connection file's user.
    ASSERT_EQ(Run({"config", "set", "db.username", ""}).code, kOk);
    EXPECT_THAT(Run({"db", "check"}).out, HasSubstr(std::string("user:     ") + kDbUser + "\n"));
}

TEST_F(ZrParProcToolStoreTest, WaitFollowsTheStatesOfTheTaskStore)
{
    CreateDb(kZrRequiredDbVersion);
    const ZrAlarm alarm(60);
    // The store's polling interval for wait, so that the steps below show up quickly.
    ASSERT_EQ(Run({"system", "set", "wait_query_interval", "100"}).code, kOk);
    const unsigned one = Post("one");
    const unsigned two = Post("two");
    // Plays the daemon: it starts and then finishes the tasks, 100 ms apart.
    std::thread daemon([&] {
        for (const std::string& step : {"UPDATE zrpp.tasks SET state = 'running', progress = 0.5 WHERE id = " + Id(one),
                                        "UPDATE zrpp.tasks SET state = 'finished' WHERE id = " + Id(one),
                                        "UPDATE zrpp.tasks SET state = 'finished' WHERE id = " + Id(two)}) {
            std::this_thread::sleep_for(100ms);
            Sql(step);
        }
    });
    const TToolResult r = Run({"wait", Id(one), Id(two), "--interval", "20", "--json"});
    daemon.join();
    ASSERT_EQ(r.code, kOk) << Describe(r);
    const nlohmann::json outcome = nlohmann::json::parse(r.out);
    EXPECT_EQ(outcome.at("result"), "finished");
    EXPECT_EQ(outcome.at("tasks")[1].at("state"), "finished");
    EXPECT_NE(r.err.find("Waiting: 100%"), std::string::npos) << r.err;

    // Failed, cancelled and unknown tasks fail the wait; the answer, without
    // a terminal, aborts it.
    const unsigned failed = Post("failed");
    const unsigned cancelled = Post("cancelled");
    Sql("UPDATE zrpp.tasks SET state = 'failed' WHERE id = " + Id(failed) + ";" +
        "UPDATE zrpp.tasks SET state = 'cancelled' WHERE id = " + Id(cancelled));
    // A failed, a cancelled and an unknown task each fail the wait, while the finished task is
    // still shown as finished.
    const TToolResult aborted = Run({"wait", Id(one), Id(failed), Id(cancelled), "424242", "--interval", "20"});
    EXPECT_EQ(aborted.code, kAborted) << Describe(aborted);
    EXPECT_NE(aborted.err.find("These tasks have failed: " + Id(failed) + ", " + Id(cancelled) + ", 424242."),
              std::string::npos)
        << aborted.err;
    EXPECT_NE(aborted.out.find("task " + Id(one) + ": finished (3)"), std::string::npos) << aborted.out;

    // A task no one runs: the wait times out with exit 8 and shows the task as new.
    const TToolResult timed = Run({"wait", Id(Post("never")), "--interval", "20", "--timeout", "150"});
    EXPECT_EQ(timed.code, kTimedOut) << Describe(timed);
    EXPECT_NE(timed.out.find(": new (0)"), std::string::npos) << timed.out;
}

// A wait started while the database cannot be reached counts the tasks it
// has never seen as new, not failed: it goes on and finishes once the
// database is back, and gives up as a command that cannot connect (exit 3)
// when its --timeout passes first. Qt's driver warns of the first failed
// attempt only; the repeats are counted.
TEST_F(ZrParProcToolStoreTest, AWaitDuringAnOutageGoesOnUntilTheDatabaseIsBack)
{
    CreateDb(kZrRequiredDbVersion);
    const ZrAlarm alarm(60);
    ASSERT_EQ(Run({"system", "set", "wait_query_interval", "100"}).code, kOk);
    const unsigned done = Post("done");
    Sql("UPDATE zrpp.tasks SET state = 'finished' WHERE id = " + Id(done));
    // A proxy in front of the cluster that refuses connections until it is told otherwise.
    ZrTcpProxy proxy(Cluster().port);
    ASSERT_NE(proxy.Port(), 0);
    proxy.Refuse(true);
    // The copy now reaches the database through the proxy.
    WriteConnectionSettings(exe_, {{"dbname", QString::fromStdString(db_)},
                                   {"hostname", QStringLiteral("127.0.0.1")},
                                   {"port", proxy.Port()},
                                   {"username", QString::fromLatin1(kDbUser)},
                                   {"password", QString::fromUtf8(kDbPassword)}});

    // The task the wait never saw counts as new, and the wait gives up at 300 ms as a command that
    // cannot connect.
    const TToolResult cut = Run({"wait", Id(done), "--interval", "20", "--timeout", "300"});
    EXPECT_EQ(cut.code, kCannotConnect) << Describe(cut);
    EXPECT_THAT(cut.out, HasSubstr("task " + Id(done) + ": new (0)"));
    EXPECT_THAT(cut.err, HasSubstr("the wait gave up after 300 ms: the processing database could not be reached"));

    // Let through after several failed passes (each tries to connect twice).
    const int before = proxy.Accepted();
    std::thread heal([&] {
        while (proxy.Accepted() < before + 10)
            std::this_thread::sleep_for(10ms);
        // Lets connections through again, after which the running wait must finish.
        proxy.Refuse(false);
    });
    const TToolResult r = Run({"wait", Id(done), "--interval", "20"});
    heal.join();
    EXPECT_EQ(r.code, kOk) << Describe(r);
    EXPECT_THAT(r.out, HasSubstr("all tasks finished"));
    // The driver's first warning is shown; the rest are counted in one line.
    EXPECT_EQ(Count(r.err, "unable to open database"), 1u) << r.err;
    EXPECT_TRUE(std::regex_search(r.err, std::regex("zrparproc: [1-9][0-9]* more warnings? of the database driver "
                                                    "left out")))
        << r.err;
    // One line when the database is lost and one when it can be reached again.
    EXPECT_EQ(Count(r.err, "cannot be reached"), 1u) << r.err;
    EXPECT_EQ(Count(r.err, "can be reached again"), 1u) << r.err;
}

} // namespace
