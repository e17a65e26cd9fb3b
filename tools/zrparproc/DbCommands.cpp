// db check.
#include "Command.h"
#include "ConfigLoad.h"
#include "ExitCodes.h"
#include "OpenDbFailure.h"
#include "Output.h"
#include "ToolApp.h"

#include <iostream>

namespace {

// A name of the tool's own, so that no connection of the application's is
// reused.
const char kConnectionName[] = "zrparproc db check";

std::string SettingsFrom(const TZrLoadedConfig& config, const TZrDbAccount& account)
{
    // A login from the command line comes with all the settings, so no file is named. Otherwise,
    // for example, login file, no connection file and x-ini read gives "login file and x-ini file
    // and password file".
    if (account.login == TZrDbLoginSource::CommandLine)
        return "command line";
    const std::string files = config.connectionFileInForce      ? "connection settings file"
                              : config.xiniFile.token == "read" ? "x-ini file and password file"
                                                                : "defaults";
    return account.login == TZrDbLoginSource::LoginFile ? "login file and " + files : files;
}

int RunDbCheck(const TZrCommandRun& run)
{
    run.args.ExpectPositionals(0, 0, "");
    TZrToolApp app(run);
    // The same loading OpenDb does, to show what it is about to use.
    TZrLoadedConfig config;
    ZrLoadConfig(config);
    bool ok = false;
    // The command line is applied over the loaded files so that the printed server, port, database
    // and user are the ones the open below uses.
    config.data.LoadFromCommandLine(app.App(), ok);
    const TZrParProcConfigData& d = config.data;
    const std::string settingsFrom = SettingsFrom(config, app.Account());

    // The tool's own connection name keeps this open apart from any connection the application has
    // already made.
    const TZrOpenDbFailure result = ZrTryOpenDb(kConnectionName);
    if (run.args.Has("json")) {
        TZrJsonWriter json;
        json.BeginObject().Key("server").String(d.client_server_name).Key("port").UInt(d.client_port);
        json.Key("database").String(d.db_name).Key("user").String(d.db_username);
        json.Key("settings_from").String(settingsFrom).Key("status").String(result.token);
        // message and hint are written only when they are non-empty, so a successful check has
        // neither key.
        if (!result.message.empty())
            json.Key("message").String(result.message);
        if (!result.hint.empty())
            json.Key("hint").String(result.hint);
        ZrToolPrintLine(json.EndObject().Text());
    } else {
        std::cout << "server:   " << d.client_server_name << ":" << d.client_port << "\n"
                  << "database: " << d.db_name << "\n"
                  << "user:     " << d.db_username << "\n"
                  << "settings: " << settingsFrom << "\n";
        if (result.code == kExitOk)
            std::cout << "schema version: matches the version this library requires\n";
    }
    // stdout is flushed before anything goes to stderr, so the report comes before the error lines
    // on one terminal.
    std::cout.flush();
    // The text carries what the server sent (its errors, the stored schema
    // version): escaped, so that it cannot drive the terminal.
    const std::string message = ZrToolEscape(result.message);
    if (result.code != kExitOk)
        std::cerr << "zrparproc: " << result.Lead() << message << "\n";
    if (!result.hint.empty())
        std::cerr << "zrparproc: " << result.hint << "\n";
    // The exit code is the one ZrTryOpenDb chose: 0 on success, 3 or 4 as the help text describes.
    return result.code;
}

} // namespace

const std::vector<TZrCommand>& ZrDbCommands()
{
    static const std::vector<TZrCommand> commands = {
        {"db check",
         "[--json]",
         "open the processing database and check its schema version",
         "Opens the processing database as applications do (OpenDb), with the configured settings,\n"
         "your own login (config set db.username) or the --db-* options, and checks that its schema\n"
         "version is the one this library requires. Prints the server, database and user (never the\n"
         "password) and where they come from.\n"
         "\n"
         "Exit 3 when the database cannot be reached or logged into (or the SQL driver is missing),\n"
         "or when it did not answer within the library's bounds (ZR_DB_TIMEOUT, PGCONNECT_TIMEOUT;\n"
         "10 s each by default); exit 4 when its schema version is missing or another one. The\n"
         "library's message, with the driver's reason when it cannot open, goes to stderr, control\n"
         "characters escaped; for a database without the processing schema a second line says to\n"
         "make it with db init.\n"
         "\n"
         "Options:\n"
         "  --json   one JSON object on stdout, status \"ok\", \"cannot_connect\", \"timed_out\" or\n"
         "           \"wrong_schema\", the library's message, and that second line as hint\n",
         {{"json", false, false}},
         RunDbCheck},
    };
    return commands;
}
