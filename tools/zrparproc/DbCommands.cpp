// db check.
#include "Command.h"
#include "ConfigLoad.h"
#include "ExitCodes.h"
#include "Output.h"
#include "StoreDb.h"
#include "ToolApp.h"

#include <ZrMessage.h>
#include <ZrOpenDb.h>

#include <QSqlDatabase>
#include <QString>

#include <iostream>

namespace {

// A name of the tool's own, so that no connection of the application's is
// reused.
const char kConnectionName[] = "zrparproc db check";

struct TCheckResult {
    TZrToolExit code = kExitOk;
    const char* token = "ok";
    std::string message;
};

TCheckResult CheckDatabase()
{
    TCheckResult result;
    const QString name = QString::fromLatin1(kConnectionName);
    {
        QSqlDatabase db;
        try {
            OpenDb(db, name);
        } catch (const TZrMessage& e) {
            // OpenDb throws three kinds of message: the driver is missing,
            // open() failed, or the version check refused the database.
            result.message = e.str();
            if (ZrOpenDbFailureCode(result.message) == kExitWrongSchema) {
                result.code = kExitWrongSchema;
                result.token = "wrong_schema";
            } else {
                result.code = kExitCannotConnect;
                result.token = "cannot_connect";
            }
        }
        db.close();
    }
    QSqlDatabase::removeDatabase(name);
    return result;
}

const char* SettingsFrom(const TZrLoadedConfig& config)
{
    if (config.connectionFileInForce)
        return "connection settings file";
    if (config.xiniFile.token == "read")
        return "x-ini file and password file";
    return "defaults";
}

int RunDbCheck(const TZrCommandRun& run)
{
    run.args.ExpectPositionals(0, 0, "");
    TZrToolApp app(run.program);
    // The same loading OpenDb does, to show what it is about to use.
    TZrLoadedConfig config;
    ZrLoadConfig(config);
    const TZrParProcConfigData& d = config.data;

    const TCheckResult result = CheckDatabase();
    if (run.args.Has("json")) {
        TZrJsonWriter json;
        json.BeginObject().Key("server").String(d.client_server_name).Key("port").UInt(d.client_port);
        json.Key("database").String(d.db_name).Key("user").String(d.db_username);
        json.Key("settings_from").String(SettingsFrom(config)).Key("status").String(result.token);
        if (!result.message.empty())
            json.Key("message").String(result.message);
        ZrToolPrintLine(json.EndObject().Text());
    } else {
        std::cout << "server:   " << d.client_server_name << ":" << d.client_port << "\n"
                  << "database: " << d.db_name << "\n"
                  << "user:     " << d.db_username << "\n"
                  << "settings: " << SettingsFrom(config) << "\n";
        if (result.code == kExitOk)
            std::cout << "schema version: matches the version this library requires\n";
    }
    std::cout.flush();
    if (result.code == kExitWrongSchema)
        std::cerr << "zrparproc: wrong or missing schema: " << result.message << "\n";
    else if (result.code == kExitCannotConnect)
        std::cerr << "zrparproc: cannot connect: " << result.message << "\n";
    return result.code;
}

} // namespace

const std::vector<TZrCommand>& ZrDbCommands()
{
    static const std::vector<TZrCommand> commands = {
        {"db check",
         "[--json]",
         "open the processing database and check its schema version",
         "Opens the processing database with the configured settings, as applications do (OpenDb;\n"
         "the command line is not consulted), and checks that its schema version is the one this\n"
         "library requires. Prints the server, database and user (never the password).\n"
         "\n"
         "Exit 3 when the database cannot be reached or logged into (or the SQL driver is missing),\n"
         "exit 4 when its schema version is missing or another one; the library's message goes to\n"
         "stderr.\n"
         "\n"
         "Options:\n"
         "  --json   one JSON object on stdout, status \"ok\", \"cannot_connect\" or \"wrong_schema\"\n",
         {{"json", false, false}},
         RunDbCheck},
    };
    return commands;
}
