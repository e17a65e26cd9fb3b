// db check.
#include "Command.h"
#include "ConfigLoad.h"
#include "ExitCodes.h"
#include "Output.h"
#include "ToolApp.h"

#include <ZrMessage.h>
#include <ZrOpenDb.h>

#include <QSqlDatabase>
#include <QSqlError>
#include <QString>

#include <iostream>

namespace {

// A name of the tool's own, so that no connection of the application's is
// reused.
const char kConnectionName[] = "zrparproc db check";
// What OpenDb's messages from the version check begin with.
const char kCheckDbVerPrefix[] = "@void CheckDbVer(";
// The server's codes of a statement that a time-out ended: statement_timeout
// (query_canceled) and lock_timeout (lock_not_available), as the driver adds
// them to its text.
const char* const kTimedOutCodes[] = {"(57014)", "(55P03)"};
// libpq's reason when its connect time-out passed.
const char kConnectTimedOut[] = "timeout expired";

struct TCheckResult {
    TZrToolExit code = kExitOk;
    const char* token = "ok";
    std::string message;
};

bool Contains(const std::string& text, const char* part)
{
    return text.find(part) != std::string::npos;
}

// The driver's reason, which OpenDb's own message leaves out, without the
// line feeds around it.
std::string DriverReason(const QSqlDatabase& db)
{
    return db.lastError().text().trimmed().toUtf8().toStdString();
}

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
            // open() failed, or the version check refused the database (or
            // one of its statements timed out).
            result.message = e.str();
            const bool check = result.message.compare(0, sizeof kCheckDbVerPrefix - 1, kCheckDbVerPrefix) == 0;
            bool timedOut = false;
            if (check) {
                for (const char* code : kTimedOutCodes)
                    timedOut = timedOut || Contains(result.message, code);
            } else if (db.isValid() && !db.isOpen()) {
                const std::string reason = DriverReason(db);
                if (!reason.empty())
                    result.message += " Reason: " + reason;
                timedOut = Contains(reason, kConnectTimedOut);
            }
            if (timedOut) {
                result.code = kExitCannotConnect;
                result.token = "timed_out";
            } else if (check) {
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
    // The text carries what the server sent (its errors, the stored schema
    // version): escaped, so that it cannot drive the terminal.
    const std::string message = ZrToolEscape(result.message);
    if (result.code == kExitWrongSchema)
        std::cerr << "zrparproc: wrong or missing schema: " << message << "\n";
    else if (std::string(result.token) == "timed_out")
        std::cerr << "zrparproc: timed out: " << message << "\n";
    else if (result.code == kExitCannotConnect)
        std::cerr << "zrparproc: cannot connect: " << message << "\n";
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
         "or when it did not answer within the library's bounds (ZR_DB_TIMEOUT, PGCONNECT_TIMEOUT;\n"
         "10 s each by default); exit 4 when its schema version is missing or another one. The\n"
         "library's message, with the driver's reason when it cannot open, goes to stderr, control\n"
         "characters escaped.\n"
         "\n"
         "Options:\n"
         "  --json   one JSON object on stdout, status \"ok\", \"cannot_connect\", \"timed_out\" or\n"
         "           \"wrong_schema\"\n",
         {{"json", false, false}},
         RunDbCheck},
    };
    return commands;
}
