/*
 * Turns one fuzz input into a command line by splitting it at NUL bytes behind a program name,
 * parses it with the config's parser, then lets ZrTakeCommandLineConnection take the connection.
 * The five connection fields are first set to marker values. That shows whether a refused or
 * absent connection left them alone, and whether a taken one matches the parsed option values
 * exactly.
 */
#include "ZrFuzzChecks.h"

#include "config/ZrConfigCommandLine.h"
#include "config/ZrQtStr.h"

#include <QCommandLineParser>
#include <QStringList>

#include <cstdint>

namespace {

// The config's five connection fields, gathered so that a before and an after state compare in one
// step.
struct TConnection {
    std::string host;
    std::uint64_t port;
    std::string name;
    std::string username;
    std::string password;

    bool operator==(const TConnection& other) const
    {
        return host == other.host && port == other.port && name == other.name && username == other.username &&
               password == other.password;
    }
};

TConnection ConnectionOf(const TZrParProcConfigData& config)
{
    return {config.client_server_name, config.client_port, config.db_name, config.db_username, config.db_password};
}

} // namespace

std::string ZrCheckCommandLineInput(std::string_view bytes)
{
    QStringList args{QStringLiteral("zrfuzz")};
    std::size_t start = 0;
    // Runs while start <= size, so an empty input yields one empty argument and a trailing NUL
    // yields a trailing empty one: "a\0b" gives zrfuzz, a, b.
    while (start <= bytes.size()) {
        std::size_t end = bytes.find('\0', start);
        if (end == std::string_view::npos)
            end = bytes.size();
        args << QString::fromUtf8(bytes.data() + start, static_cast<int>(end - start));
        start = end + 1;
    }

    TZrParProcConfigData config;
    config.InitParser();
    const TConnection before = {"mark-host", 4242, "mark-db", "mark-user", "mark-password"};
    config.client_server_name = before.host;
    config.client_port = before.port;
    config.db_name = before.name;
    config.db_username = before.username;
    config.db_password = before.password;

    // Where LoadFromCommandLine's parse would end the process (an unknown
    // option, a missing value), there is nothing more to check.
    if (!config.parser->parse(args))
        return "";

    bool ok = false;
    const bool taken = ZrTakeCommandLineConnection(config, ok);
    const QCommandLineParser& parser = *config.parser;
    const auto given = [&parser](const char* option) { return parser.value(QString::fromLatin1(option)); };
    const bool anyGiven = !given("db-host").isEmpty() || !given("db-port").isEmpty() || !given("db-name").isEmpty() ||
                          !given("db-username").isEmpty();

    if (!taken) {
        if (!(ConnectionOf(config) == before))
            return "a connection that was not taken changed fields";
        // Not taken is right with ok only when no host, port, name or username was given, and
        // without ok only when one was; a password alone does not count.
        if (ok == anyGiven)
            return ok ? "a refused connection reported ok" : "a command line without a connection reported not ok";
        return "";
    }
    if (!ok)
        return "a connection was taken without ok";
    bool isNumber = false;
    const uint port = given("db-port").toUInt(&isNumber, 10);
    const TConnection expected = {QtToZrStr(given("db-host")), port, QtToZrStr(given("db-name")),
                                  QtToZrStr(given("db-username")), QtToZrStr(given("db-password"))};
    // A port such as "70000" or "8o" must never have been taken.
    if (!isNumber || port > 65535)
        return "a connection was taken with an invalid port";
    if (!(ConnectionOf(config) == expected))
        return "the connection taken differs from the command line";
    return "";
}
