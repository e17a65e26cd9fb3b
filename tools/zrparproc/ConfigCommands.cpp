// config, config set, config set-password.
#include "Command.h"
#include "ConfigFit.h"
#include "ConfigLoad.h"
#include "ExitCodes.h"
#include "Output.h"
#include "PasswordInput.h"
#include "ToolApp.h"
#include "ToolError.h"
#include "Values.h"

#include <ZrDbLogin.h>
#include <ZrFileLock.h>

#include <algorithm>
#include <iostream>
#include <type_traits>

namespace {

// A field counts as the password when it comes from the password file; in the table of
// ZrConfigFields only db.password sets that flag. The callers then read the member with std::get
// as a std::string member pointer.
bool IsPassword(const TZrConfigField& field)
{
    return field.fromPasswordFile;
}

// The value for people: texts quoted, the password only as set or not set.
std::string ValueText(const TZrConfigField& field, const TZrParProcConfigData& data)
{
    // Only whether the password is empty is shown, never its text, so the output can be shown or
    // logged without giving the password away.
    if (IsPassword(field))
        return (data.*std::get<std::string TZrParProcConfigData::*>(field.member)).empty() ? "not set" : "set";
    return std::visit(
        [&data](auto member) -> std::string {
            const auto& value = data.*member;
            using T = std::decay_t<decltype(value)>;
            // The branch is chosen at compile time by the member's type: for example, a bool true
            // gives "true", a text gives its ZrToolQuote form, and a port of 8080 gives "8080" for
            // either integer width.
            if constexpr (std::is_same_v<T, bool>)
                return value ? "true" : "false";
            else if constexpr (std::is_same_v<T, std::string>)
                return ZrToolQuote(value);
            else
                return std::to_string(value);
        },
        field.member);
}

// Writes one or two members into a JSON object that is already open. The password gives "set" with
// a bool in place of "value", so JSON output never holds it either.
void JsonValue(TZrJsonWriter& json, const TZrConfigField& field, const TZrParProcConfigData& data)
{
    if (IsPassword(field)) {
        json.Key("set").Bool(!(data.*std::get<std::string TZrParProcConfigData::*>(field.member)).empty());
        return;
    }
    // The key is written before the visit, so whichever branch runs writes the value directly
    // after it.
    json.Key("value");
    std::visit(
        [&](auto member) {
            const auto& value = data.*member;
            using T = std::decay_t<decltype(value)>;
            if constexpr (std::is_same_v<T, bool>)
                json.Bool(value);
            else if constexpr (std::is_same_v<T, std::string>)
                json.String(value);
            else
                json.UInt(value);
        },
        field.member);
}

// Prints two blocks: the files consulted with their status, then a table of every field with its
// value and source. config.sources is read by the same index as ZrConfigFields(), so the two must
// stay in the same order.
void PrintConfigText(TZrLoadedConfig& config)
{
    const std::vector<TZrConfigField>& fields = ZrConfigFields();
    std::cout << "Files consulted:\n"
              << "  connection settings file  " << config.connectionFile.path << ": " << config.connectionFile.status
              << "\n"
              << "  x-ini file                " << config.xiniFile.path << ": " << config.xiniFile.status << "\n"
              << "  password file             " << config.passwordFile.path << ": " << config.passwordFile.status
              << "\n"
              << "  login file                " << config.loginFile.path << ": " << config.loginFile.status << "\n"
              << "  command line              "
              << (config.commandLineTaken ? "database options taken" : "no database options") << "\n\n";

    // The starting widths 3 and 5 are the lengths of the headers "KEY" and "VALUE", so the headers
    // always fit their columns.
    std::size_t keyWidth = 3, valueWidth = 5;
    std::vector<std::string> values;
    for (const TZrConfigField& field : fields) {
        // Each value text is built once and kept, so the column widths and the printed rows use
        // the same strings.
        values.push_back(ValueText(field, config.data));
        keyWidth = std::max(keyWidth, std::string(field.key).size());
        valueWidth = std::max(valueWidth, values.back().size());
    }
    auto pad = [](std::string text, std::size_t width) {
        // Pads to the column width plus two spaces of gap, and never cuts a text: for example,
        // "KEY" at width 16 becomes 18 characters, while a 20-character text at width 16 becomes
        // 22.
        text.resize(std::max(width, text.size()) + 2, ' ');
        return text;
    };
    std::cout << "Settings:\n  " << pad("KEY", keyWidth) << pad("VALUE", valueWidth) << "SOURCE\n";
    for (std::size_t i = 0; i < fields.size(); ++i)
        std::cout << "  " << pad(fields[i].key, keyWidth) << pad(values[i], valueWidth)
                  << ZrConfigSourceName(config.sources[i]) << "\n";
    // The plausibility check is run on the data after the command line has been applied.
    std::cout << "\nSeemsOk: " << (config.data.SeemsOk() ? "yes" : "no") << "\n";
}

// "status" holds the file's short token, for programs to compare; "detail" holds the readable
// status text that the text output prints.
void JsonFile(TZrJsonWriter& json, const char* name, const TZrConsultedFile& file)
{
    json.Key(name).BeginObject().Key("path").String(file.path).Key("status").String(file.token);
    json.Key("detail").String(file.status).EndObject();
}

// Builds the whole report as one JSON object and prints it as a single line, so stdout holds
// nothing else. The warnings are passed in from the caller, which has already printed them on
// stderr.
void PrintConfigJson(TZrLoadedConfig& config, const std::vector<std::string>& warnings, bool defaultPassword)
{
    const std::vector<TZrConfigField>& fields = ZrConfigFields();
    TZrJsonWriter json;
    json.BeginObject().Key("files").BeginObject();
    JsonFile(json, "connection_settings_file", config.connectionFile);
    JsonFile(json, "xini_file", config.xiniFile);
    JsonFile(json, "password_file", config.passwordFile);
    JsonFile(json, "login_file", config.loginFile);
    json.EndObject();
    json.Key("command_line").String(config.commandLineTaken ? "taken" : "none");
    json.Key("settings").BeginArray();
    for (std::size_t i = 0; i < fields.size(); ++i) {
        json.BeginObject().Key("key").String(fields[i].key).Key("field").String(fields[i].field);
        json.Key("type").String(ZrConfigFieldType(fields[i]));
        JsonValue(json, fields[i], config.data);
        // The source token comes from config.sources at the same index as the field, as in the
        // text output.
        json.Key("source").String(ZrConfigSourceToken(config.sources[i])).EndObject();
    }
    json.EndArray();
    json.Key("warnings").BeginArray();
    for (const std::string& warning : warnings)
        json.String(warning);
    json.EndArray();
    json.Key("default_password").Bool(defaultPassword);
    json.Key("seems_ok").Bool(config.data.SeemsOk()).EndObject();
    ZrToolPrintLine(json.Text());
}

// The built-in default password is known to anyone who has the suite: while
// it is in force, one line that names the setting that replaces it. Empty
// when another password is in force.
std::string DefaultPasswordWarning(const TZrLoadedConfig& config)
{
    // The built-in default is whatever a freshly constructed TZrParProcConfigData holds. Any other
    // password in force returns the empty string, which tells the caller not to warn.
    if (config.data.db_password != TZrParProcConfigData().db_password)
        return std::string();
    const std::string lead = "the database password in force is the built-in default, which anyone with the suite "
                             "knows; ";
    // This case is tested first: a password from the command line is the one in force, whichever
    // files were read.
    if (config.account.password == TZrDbPasswordSource::CommandLine)
        return lead + "it was given with --db-password: give the account's own";
    // The connection settings file's account takes its password from that
    // file; a login of the person's own, from the password file.
    const TZrDbPasswordSource source = config.account.password;
    // The password is sent to the connection settings file when it came from there, or when it
    // came from the configuration while that file is in force. Every other source is sent to
    // set-password.
    if (source == TZrDbPasswordSource::ConnectionSettingsFile ||
        (config.connectionFileInForce && source == TZrDbPasswordSource::Configuration))
        return lead +
               "set the account's own as password in the [connection] group of the connection settings "
               "file " +
               config.connectionFile.path;
    return lead + "store the account's own with 'zrparproc config set-password' (db.password)";
}

// Loads the settings, applies the command line over them, prints the warnings on stderr, and then
// prints the report as text or JSON. Warnings go to stderr, so JSON stdout stays a single object.
int RunConfig(const TZrCommandRun& run)
{
    // The command takes no positional arguments.
    run.args.ExpectPositionals(0, 0, "");
    // The library's own parser reads the database options, as in every
    // application: it gets exactly those. What the programs add to them is
    // settled here step by step, to show where each part comes from.
    TZrToolApp app(run.program, run.dbOptions);
    TZrLoadedConfig config;
    // The files are loaded first and the command line applied after, so command-line values win
    // and their source is recorded last.
    ZrLoadConfig(config);
    // Whether --db-password was given is passed on its own, so the password's source can be told
    // apart from the other database options.
    ZrApplyConfigCommandLine(config, app.App(), run.args.Has("db-password"));
    // The fit warnings are built after the command line is applied, because their database-port
    // note depends on commandLineTaken.
    const std::vector<std::string> warnings = ZrConfigFitWarnings(config);
    for (const std::string& warning : warnings)
        std::cerr << "zrparproc: warning: " << warning << "\n";
    // Computed once and used twice: printed on stderr, and passed to the JSON output as the
    // "default_password" flag.
    const std::string defaultPassword = DefaultPasswordWarning(config);
    if (!defaultPassword.empty())
        std::cerr << "zrparproc: warning: " << defaultPassword << "\n";
    if (run.args.Has("json"))
        PrintConfigJson(config, warnings, !defaultPassword.empty());
    else
        PrintConfigText(config);
    return kExitOk;
}

// Lists the keys that config set accepts. db.username comes first because it is handled apart from
// the table, where its field is not stored in the x-ini file.
std::string SettableKeys()
{
    std::string keys = "db.username";
    for (const TZrConfigField& field : ZrConfigFields())
        if (field.inXIni)
            keys += std::string(", ") + field.key;
    return keys;
}

// Converts the text by the member's type and stores it. Numbers are parsed with field.max as the
// bound, for example 65535 for server.port, and then cast to the member's own width.
void SetField(TZrParProcConfigData& data, const TZrConfigField& field, const std::string& text)
{
    std::visit(
        [&](auto member) {
            auto& value = data.*member;
            using T = std::decay_t<decltype(value)>;
            if constexpr (std::is_same_v<T, bool>)
                value = ZrParseBool(text, field.key);
            else if constexpr (std::is_same_v<T, std::string>)
                value = text;
            else
                value = static_cast<T>(ZrParseUInt(text, field.max, field.key));
        },
        field.member);
}

// This only warns: by the time it runs, the settings have already been saved.
void WarnUnlessSeemsOk(TZrParProcConfigData& data)
{
    if (!data.SeemsOk())
        std::cerr << "zrparproc: warning: these settings fail the plausibility check (SeemsOk): an autostarting "
                     "server needs a port, an autostarting client a server name and a port\n";
}

// PostgreSQL keeps 63 bytes of a name.
constexpr std::size_t kMaxLoginBytes = 63;

// config set db.username: the person's own login file, written or, for an
// empty NAME, removed. The configuration's files are not touched, so a
// connection settings file in force does not stand in the way.
int SetOwnLogin(const std::string& login)
{
    // The path is taken first, so the message names it both when the file is removed and when
    // there was none.
    const std::string path = ZrDbLoginFilePath();
    if (login.empty()) {
        // A false result is reported as "there is no" file; either way the exit code is kExitOk.
        const bool removed = ZrRemoveDbLoginFile();
        std::cout << "db.username: " << (removed ? "removed " : "there is no ") << path
                  << "; the configuration's login is in force\n";
        return kExitOk;
    }
    // Bytes are counted, not characters: a UTF-8 name of 32 two-byte characters is 64 bytes and is
    // refused.
    if (login.size() > kMaxLoginBytes)
        throw TZrUsageError("db.username: a login name has at most " + std::to_string(kMaxLoginBytes) + " bytes");
    // The cast to unsigned char keeps bytes of 0x80 and above, as in UTF-8 names, from reading as
    // negative and being refused. Only bytes below 0x20 and 0x7f (DEL) are refused.
    if (std::any_of(login.begin(), login.end(),
                    [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; }))
        throw TZrUsageError("db.username: a login name holds no control characters");
    ZrWriteDbLoginFile(login);
    std::cout << "db.username = " << ZrToolQuote(login) << " (saved in " << path << ")\n";
    return kExitOk;
}

// Changes one stored setting. It first validates the key and value, then takes the lock, loads the
// settings, changes the one field and saves everything back.
int RunConfigSet(const TZrCommandRun& run)
{
    run.args.ExpectPositionals(2, 2, "SECTION.KEY and VALUE");
    const std::string& key = run.args.Positionals()[0];
    const std::string& text = run.args.Positionals()[1];
    // db.username is sent off before the table lookup, because its field is not in the x-ini file
    // and would be refused below. No lock is taken and no file is loaded for it.
    if (key == "db.username")
        return SetOwnLogin(text);
    // Keys missing from the table, and keys kept outside the x-ini file such as db.name, are
    // refused the same way.
    const TZrConfigField* field = ZrFindConfigField(key);
    if (!field || !field->inXIni)
        throw TZrUsageError("unknown key " + ZrToolQuote(key) + "; the keys are " + SettableKeys());

    {
        // The value is parsed into a throwaway object first, so a bad value fails before the lock
        // is taken or any file is loaded.
        TZrParProcConfigData check;
        SetField(check, *field, text);
    }

    TZrToolApp app(run.program);
    // The lock on the x-ini file's path lives until the function returns, so loading, changing and
    // saving happen as one step for other writers that take the same lock.
    const TZrFileLock lock{TZrPath(ZrXIniFilePath())};
    TZrLoadedConfig config;
    ZrLoadConfig(config);
    // As the help text says, this refuses while the connection settings file is in force or the
    // x-ini file cannot be used. Saving then would write the defaults over the stored settings.
    ZrRequireStoredSettingsLoaded(config);
    SetField(config.data, *field, text);
    // The whole loaded object is written back, so every other setting keeps the value that was
    // just loaded.
    config.data.SaveE();
    // Prints the value as it now stands in the data: texts quoted and the password only as set or
    // not set.
    std::cout << key << " = " << ValueText(*field, config.data) << " (saved in " << config.xiniFile.path << ")\n";
    WarnUnlessSeemsOk(config.data);
    return kExitOk;
}

// Stores a new database password. While the connection settings file is in force it writes the
// password file alone; otherwise it saves the whole settings like config set. In both cases it
// reads the password back to check that it was stored.
int RunConfigSetPassword(const TZrCommandRun& run)
{
    run.args.ExpectPositionals(0, 0, "");
    TZrToolApp app(run.program);
    // Held while the password is typed, too: a refusal comes before the
    // question, and other writers wait (up to their bound) meanwhile.
    const TZrFileLock lock{TZrPath(ZrXIniFilePath())};
    TZrLoadedConfig config;
    ZrLoadConfig(config);
    // While a connection settings file is in force the x-ini file is neither
    // read nor written: the password file alone takes the password, for the
    // person's own login (its own password stays in that file).
    const bool ownOnly = config.connectionFileInForce;
    if (!ownOnly)
        ZrRequireStoredSettingsLoaded(config);

    // The password is asked for only after the lock is held and the refusal check has passed, so a
    // refused run never asks.
    const std::string password = ZrReadNewPassword();
    if (ownOnly) {
        // Only the password file is written; the x-ini file is left as it is.
        config.data.WritePwd(password);
    } else {
        // The password is put into the loaded data and saved with everything else, under the same
        // lock as config set.
        config.data.db_password = password;
        config.data.SaveE();
    }
    // A failed write of the password file is only logged by the library.
    if (config.data.ReadPwd() != password)
        throw TZrToolError(kExitFailure, "the password file " + config.passwordFile.path + " could not be written");
    // The message names the password file in both cases; the note in parentheses is added only
    // when the connection settings file is in force.
    std::cout << "password stored in " << config.passwordFile.path
              << (ownOnly ? " (for your own login: the connection settings file in force keeps its own)" : "") << "\n";
    return kExitOk;
}

} // namespace

// Builds the table of the three config commands once, on the first call, and returns the same
// vector afterwards. Each entry holds the command's name, usage, one-line summary, help text,
// options and handler; only "config" takes an option, --json.
const std::vector<TZrCommand>& ZrConfigCommands()
{
    static const std::vector<TZrCommand> commands = {
        {"config",
         "[--json]",
         "show the settings in force and where each came from",
         "Loads the settings as every application of the system does: the connection settings file\n"
         "beside the application when it can be read (then nothing else), otherwise the x-ini file and\n"
         "the password file; then the database options of the command line. Then the login as the\n"
         "programs (zrparproc, zrparprocd, zrparproc-monitor) settle it: without --db-* options, the\n"
         "login your login file names (config set db.username), with your stored password. Prints the\n"
         "files consulted, every setting with its source (connection settings file, x-ini file,\n"
         "password file, login file, command line, default), and the plausibility check (SeemsOk).\n"
         "The password is shown only as set or not set. A file that is not used because another user\n"
         "owns it, others could change it (or, the password file, read it) or it cannot be read is\n"
         "shown as untrusted or unreadable, with the command that mends it. A number in a file that\n"
         "does not fit where it goes (a port above 65535, a 32-bit time-out) gives a warning on stderr\n"
         "(and under \"warnings\" in JSON) with what is in force instead. While the built-in default\n"
         "password is in force, a warning on stderr names the setting that replaces it\n"
         "(\"default_password\": true in JSON).\n"
         "\n"
         "Options:\n"
         "  --json                  one JSON object on stdout\n",
         {{"json", false, false}},
         RunConfig},
        {"config set",
         "SECTION.KEY VALUE",
         "change one stored setting",
         "Loads the settings, changes one, and saves them (x-ini file and password file).\n"
         "The keys are those of the x-ini file's sections server, client and monitor, and db.username:\n"
         "  bool: server.autostart, server.write_log, client.autostart, client.write_log,\n"
         "        client.leave_task_files (true/false, yes/no, on/off, 1/0)\n"
         "  uint: server.task_interval, server.task_auto_count, server.task_start_wait_timeout\n"
         "        (at most 4294967295), server.task_min_start_count, server.task_max_start_count,\n"
         "        client.max_tasks; server.port, client.port, monitor.port (at most 65535)\n"
         "  text: server.bind, client.server_name, monitor.server_name\n"
         "  db.username NAME: your own database login, kept in your login file db_login.x-ini beside\n"
         "        the x-ini file (nothing else, no password). The programs then connect as NAME, at the\n"
         "        configuration's host, port and database, with the password of your password file\n"
         "        (config set-password); --db-* options win over it. An empty NAME removes the file.\n"
         "        Works also while a connection settings file is in force, and writes nothing else.\n"
         "The other keys are refused (exit 7) while the connection settings file is in force or the\n"
         "x-ini file cannot be used: saving would then write the defaults over the stored settings.\n"
         "Fails (exit 1), saving nothing, when the password file would have to be replaced but is not\n"
         "trusted or cannot be read (it may hold the real password), or when another process holds\n"
         "the settings' lock for longer than ZR_LOCK_TIMEOUT_MS (default 10000) milliseconds.\n",
         {},
         RunConfigSet},
        {"config set-password",
         "",
         "store the database password",
         "Reads the new password without echo on a terminal (asked twice), otherwise the first line\n"
         "of standard input, and stores it in the owner-only password file (never on the command\n"
         "line, never printed). Refused like 'config set', except that while a connection settings\n"
         "file is in force it stores the password file alone, for your own login (config set\n"
         "db.username): that file's password belongs to its own account.\n"
         "\n"
         "  printf '%s\\n' \"$PASSWORD\" | zrparproc config set-password\n",
         {},
         RunConfigSetPassword},
    };
    return commands;
}
