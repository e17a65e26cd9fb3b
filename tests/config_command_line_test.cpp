// The configuration's command line: the database options, the application's
// own options, and the paths that end the process.
#include <ZrParProcConfigData.h>

#include "ZrTestEnv.h"

#include <QCommandLineOption>
#include <QCoreApplication>

#include <gmock/gmock.h>

#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

using ::testing::HasSubstr;
using ::testing::Not;

namespace {

// A QCoreApplication whose command line is "<program> args...".
class CommandLineApp {
public:
    // Every string goes into args_ before any data() pointer is taken, because later push_backs
    // could move the strings. argv ends with a null pointer that argc does not count.
    explicit CommandLineApp(const std::vector<std::string>& args)
    {
        args_.push_back("config_command_line_test");
        args_.insert(args_.end(), args.begin(), args.end());
        for (std::string& arg : args_)
            argv_.push_back(arg.data());
        argv_.push_back(nullptr);
        argc_ = static_cast<int>(args_.size());
        app_ = std::make_unique<QCoreApplication>(argc_, argv_.data());
    }
    QCoreApplication& App() { return *app_; }

private:
    // QCoreApplication keeps references to argc and argv. app_ is declared last so it is destroyed
    // first, while the storage it points into still exists.
    std::vector<std::string> args_;
    std::vector<char*> argv_;
    int argc_ = 0;
    std::unique_ptr<QCoreApplication> app_;
};

// The five fields that the command line feeds.
struct ConnectionFields {
    std::string host;
    std::uint64_t port;
    std::string name;
    std::string username;
    std::string password;
};

// These values play the part of the configuration read earlier; a command line that is not taken
// must leave all five unchanged.
const ConnectionFields kFromFiles = {"file-host", 1234, "file-db", "file-user", "file-password"};

ConnectionFields FieldsOf(const TZrParProcConfigData& c)
{
    return {c.client_server_name, c.client_port, c.db_name, c.db_username, c.db_password};
}

void ExpectFields(const ConnectionFields& actual, const ConnectionFields& expected, const std::string& what)
{
    EXPECT_EQ(actual.host, expected.host) << what;
    EXPECT_EQ(actual.port, expected.port) << what;
    EXPECT_EQ(actual.name, expected.name) << what;
    EXPECT_EQ(actual.username, expected.username) << what;
    EXPECT_EQ(actual.password, expected.password) << what;
}

struct CommandLineCase {
    const char* what;
    std::vector<std::string> args;
    bool taken;
    bool ok;
    ConnectionFields expected;
};

// Host, name and username must all be given and valid. The port and password are optional: a
// missing password becomes empty.
TEST(ConfigCommandLineTest, DatabaseOptionsAreTakenOnlyAsACompleteValidSet)
{
    const std::vector<std::string> complete = {"--db-host=db.example", "--db-name=prod", "--db-username=alice"};
    // Returns the complete set with `more` appended, so each case varies only the port and the
    // password.
    auto with = [&](std::vector<std::string> more) {
        std::vector<std::string> args = complete;
        args.insert(args.end(), more.begin(), more.end());
        return args;
    };
    // `taken` is the return of LoadFromCommandLine, and `ok` is the flag it sets. The password
    // alone is not taken but is still ok. A partial or invalid set is neither taken nor ok. Ports
    // 0 and 65535 are accepted; 65536, "abc" and -1 are refused.
    const CommandLineCase cases[] = {
        {"no option", {}, false, true, kFromFiles},
        {"password only", {"--db-password=secret"}, false, true, kFromFiles},
        {"host and port only", {"--db-host=h", "--db-port=5432"}, false, false, kFromFiles},
        {"complete but an empty name",
         {"--db-host=h", "--db-port=1", "--db-name=", "--db-username=u"},
         false,
         false,
         kFromFiles},
        {"port 0", with({"--db-port=0", "--db-password=pw"}), true, true, {"db.example", 0, "prod", "alice", "pw"}},
        {"port 65535",
         with({"--db-port", "65535", "--db-password", "pw"}),
         true,
         true,
         {"db.example", 65535, "prod", "alice", "pw"}},
        {"port 65536", with({"--db-port=65536", "--db-password=pw"}), false, false, kFromFiles},
        {"port abc", with({"--db-port=abc", "--db-password=pw"}), false, false, kFromFiles},
        {"negative port", with({"--db-port=-1"}), false, false, kFromFiles},
        {"without password", with({"--db-port=5432"}), true, true, {"db.example", 5432, "prod", "alice", ""}},
        {"UTF-8 values",
         {"--db-host=h\xC3\xB6st", "--db-port=5", "--db-name=d", "--db-username=\xC3\xBC", "--db-password=p w"},
         true,
         true,
         {"h\xC3\xB6st", 5, "d", "\xC3\xBC", "p w"}},
    };
    for (const CommandLineCase& row : cases) {
        CommandLineApp app(row.args);
        TZrParProcConfigData config;
        config.client_server_name = kFromFiles.host;
        config.client_port = kFromFiles.port;
        config.db_name = kFromFiles.name;
        config.db_username = kFromFiles.username;
        config.db_password = kFromFiles.password;

        // The flag starts at the opposite of the expected value, so the check below shows that
        // LoadFromCommandLine wrote it.
        bool ok = !row.ok;
        EXPECT_EQ(config.LoadFromCommandLine(app.App(), ok), row.taken) << row.what;
        EXPECT_EQ(ok, row.ok) << row.what;
        ExpectFields(FieldsOf(config), row.expected, row.what);
        // server_port still holds 10000 after every case.
        EXPECT_EQ(config.server_port, 10000u) << row.what << ": the server port is not the command line's";
    }
}

// An option that was not given counts as not set, and its value reads as empty rather than its
// declared default "fast". Values given as "=value" or as a separate argument, including UTF-8,
// come back unchanged.
TEST(ConfigCommandLineTest, ApplicationOptionsAnswerAboutTheParsedCommandLine)
{
    struct Case {
        std::vector<std::string> args;
        bool set;
        std::string value;
    };
    const Case cases[] = {
        {{}, false, ""}, // the declared default is not a given value
        {{"--mode=slow"}, true, "slow"},
        {{"--mode", "sl\xC3\xB6w"}, true, "sl\xC3\xB6w"},
    };
    for (const Case& row : cases) {
        CommandLineApp app(row.args);
        TZrParProcConfigData config;
        QCommandLineOption mode(QStringLiteral("mode"), QStringLiteral("Mode."), QStringLiteral("mode"),
                                QStringLiteral("fast"));
        // The option is added before LoadFromCommandLine, which parses the command line and only
        // then can answer about it.
        ASSERT_TRUE(config.AddOptionToParser(mode));
        bool ok = false;
        config.LoadFromCommandLine(app.App(), ok);
        EXPECT_TRUE(ok);
        EXPECT_EQ(config.IsOptionSet(mode), row.set) << row.value;
        EXPECT_EQ(config.GetParserOptionValue(mode), row.value);
    }
}

// "db-host" is already one of the configuration's own options and "help" is taken by the help
// option, so both are refused.
TEST(ConfigCommandLineTest, AnOptionNameInUseIsRefused)
{
    TZrParProcConfigData config;
    QCommandLineOption host(QStringLiteral("db-host"), QStringLiteral("Mine."), QStringLiteral("x"));
    QCommandLineOption help(QStringLiteral("help"));
    EXPECT_FALSE(config.AddOptionToParser(host));
    EXPECT_FALSE(config.AddOptionToParser(help));
}

struct ChildResult {
    int exitCode = -1;  // -1 when the child did not exit normally
    std::string output; // stdout and stderr together
};

// Runs `body` in a child process with stdout and stderr collected.
ChildResult RunInChild(const std::function<void()>& body)
{
    // A single pipe collects both of the child's streams, so the output keeps the order in which
    // they were written.
    int fds[2];
    if (::pipe(fds) != 0) {
        ADD_FAILURE() << "pipe failed";
        return {};
    }
    std::fflush(nullptr); // or the child would print the parent's pending output again
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(fds[0]);
        ::dup2(fds[1], STDOUT_FILENO);
        ::dup2(fds[1], STDERR_FILENO);
        // If the body returns, the exit code 99 marks it. _exit skips the atexit handlers and
        // static destructors the child inherited from the test process.
        body();
        ::_exit(99); // the body was to end the process
    }
    ::close(fds[1]);
    ChildResult result;
    char buffer[4096];
    ssize_t n;
    // read returns 0 only after every write end is closed, which is why the parent closes its own
    // write end first.
    while ((n = ::read(fds[0], buffer, sizeof buffer)) > 0)
        result.output.append(buffer, static_cast<std::size_t>(n));
    ::close(fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    // A child ended by a signal keeps the exit code -1.
    if (WIFEXITED(status))
        result.exitCode = WEXITSTATUS(status);
    return result;
}

// Help and command-line errors end the process, so the parse runs in a child.
ChildResult ParseInChild(const std::vector<std::string>& args)
{
    return RunInChild([&] {
        CommandLineApp app(args);
        TZrParProcConfigData config;
        bool ok = false;
        config.LoadFromCommandLine(app.App(), ok);
    });
}

void ExpectHelpText(const ChildResult& child)
{
    // The help exits with 0 and lists --help but not --version. It lists the five database options
    // in this order, each followed by its description.
    EXPECT_EQ(child.exitCode, 0) << child.output;
    EXPECT_THAT(child.output, HasSubstr("--help"));
    EXPECT_THAT(child.output, Not(HasSubstr("--version")));
    const char* const lines[][2] = {
        {"--db-host <db-host>", "Database host address."},
        {"--db-port <db-port>", "Database port."},
        {"--db-name <db-name>", "Database name."},
        {"--db-username <db-username>", "Database username."},
        {"--db-password <db-password>", "Database password."},
    };
    std::size_t previous = 0;
    for (const auto& line : lines) {
        const std::size_t at = child.output.find(line[0]);
        ASSERT_NE(at, std::string::npos) << line[0] << " in:\n" << child.output;
        EXPECT_GT(at, previous) << line[0] << " out of order";
        // The description is searched from the option's own position onward, so it must come after
        // that option.
        EXPECT_NE(child.output.find(line[1], at), std::string::npos) << line[1];
        previous = at;
    }
}

TEST(ConfigCommandLineTest, HelpPrintsTheOptionsAndExitsWithZero)
{
    ExpectHelpText(ParseInChild({"--help"}));
    // The short form -h also prints the help, even after another option.
    ExpectHelpText(ParseInChild({"--db-host=h", "-h"}));
}

TEST(ConfigCommandLineTest, ShowHelpPrintsTheOptionsAndExitsWithZero)
{
    ExpectHelpText(RunInChild([] {
        CommandLineApp app({});
        TZrParProcConfigData config;
        config.ShowHelp();
    }));
}

// An unknown option and an option with no value both exit with 1, and the output names the option.
TEST(ConfigCommandLineTest, CommandLineErrorsExitWithOne)
{
    const std::pair<std::vector<std::string>, const char*> cases[] = {
        {{"--bogus"}, "bogus"}, {{"--db-host"}, "db-host"}, // no value
    };
    for (const auto& [args, named] : cases) {
        const ChildResult child = ParseInChild(args);
        EXPECT_EQ(child.exitCode, 1) << child.output;
        EXPECT_THAT(child.output, HasSubstr(named));
    }
}

} // namespace
