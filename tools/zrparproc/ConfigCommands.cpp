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

#include <ZrFileLock.h>

#include <algorithm>
#include <iostream>
#include <type_traits>

namespace {

bool IsPassword(const TZrConfigField& field)
{
    return field.fromPasswordFile;
}

// The value for people: texts quoted, the password only as set or not set.
std::string ValueText(const TZrConfigField& field, const TZrParProcConfigData& data)
{
    if (IsPassword(field))
        return (data.*std::get<std::string TZrParProcConfigData::*>(field.member)).empty() ? "not set" : "set";
    return std::visit(
        [&data](auto member) -> std::string {
            const auto& value = data.*member;
            using T = std::decay_t<decltype(value)>;
            if constexpr (std::is_same_v<T, bool>)
                return value ? "true" : "false";
            else if constexpr (std::is_same_v<T, std::string>)
                return ZrToolQuote(value);
            else
                return std::to_string(value);
        },
        field.member);
}

void JsonValue(TZrJsonWriter& json, const TZrConfigField& field, const TZrParProcConfigData& data)
{
    if (IsPassword(field)) {
        json.Key("set").Bool(!(data.*std::get<std::string TZrParProcConfigData::*>(field.member)).empty());
        return;
    }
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

void PrintConfigText(TZrLoadedConfig& config)
{
    const std::vector<TZrConfigField>& fields = ZrConfigFields();
    std::cout << "Files consulted:\n"
              << "  connection settings file  " << config.connectionFile.path << ": " << config.connectionFile.status
              << "\n"
              << "  x-ini file                " << config.xiniFile.path << ": " << config.xiniFile.status << "\n"
              << "  password file             " << config.passwordFile.path << ": " << config.passwordFile.status
              << "\n"
              << "  command line              "
              << (config.commandLineTaken ? "database options taken" : "no database options") << "\n\n";

    std::size_t keyWidth = 3, valueWidth = 5;
    std::vector<std::string> values;
    for (const TZrConfigField& field : fields) {
        values.push_back(ValueText(field, config.data));
        keyWidth = std::max(keyWidth, std::string(field.key).size());
        valueWidth = std::max(valueWidth, values.back().size());
    }
    auto pad = [](std::string text, std::size_t width) {
        text.resize(std::max(width, text.size()) + 2, ' ');
        return text;
    };
    std::cout << "Settings:\n  " << pad("KEY", keyWidth) << pad("VALUE", valueWidth) << "SOURCE\n";
    for (std::size_t i = 0; i < fields.size(); ++i)
        std::cout << "  " << pad(fields[i].key, keyWidth) << pad(values[i], valueWidth)
                  << ZrConfigSourceName(config.sources[i]) << "\n";
    std::cout << "\nSeemsOk: " << (config.data.SeemsOk() ? "yes" : "no") << "\n";
}

void JsonFile(TZrJsonWriter& json, const char* name, const TZrConsultedFile& file)
{
    json.Key(name).BeginObject().Key("path").String(file.path).Key("status").String(file.token);
    json.Key("detail").String(file.status).EndObject();
}

void PrintConfigJson(TZrLoadedConfig& config, const std::vector<std::string>& warnings)
{
    const std::vector<TZrConfigField>& fields = ZrConfigFields();
    TZrJsonWriter json;
    json.BeginObject().Key("files").BeginObject();
    JsonFile(json, "connection_settings_file", config.connectionFile);
    JsonFile(json, "xini_file", config.xiniFile);
    JsonFile(json, "password_file", config.passwordFile);
    json.EndObject();
    json.Key("command_line").String(config.commandLineTaken ? "taken" : "none");
    json.Key("settings").BeginArray();
    for (std::size_t i = 0; i < fields.size(); ++i) {
        json.BeginObject().Key("key").String(fields[i].key).Key("field").String(fields[i].field);
        json.Key("type").String(ZrConfigFieldType(fields[i]));
        JsonValue(json, fields[i], config.data);
        json.Key("source").String(ZrConfigSourceToken(config.sources[i])).EndObject();
    }
    json.EndArray();
    json.Key("warnings").BeginArray();
    for (const std::string& warning : warnings)
        json.String(warning);
    json.EndArray();
    json.Key("seems_ok").Bool(config.data.SeemsOk()).EndObject();
    ZrToolPrintLine(json.Text());
}

int RunConfig(const TZrCommandRun& run)
{
    run.args.ExpectPositionals(0, 0, "");
    // The library's own parser reads the database options, as in every
    // application: it gets exactly those.
    std::vector<std::string> libraryArgs;
    for (const auto& [name, value] : run.args.InOrder())
        if (name.compare(0, 3, "db-") == 0)
            libraryArgs.push_back("--" + name + "=" + value);
    if (run.args.Has("db-password"))
        std::cerr << "zrparproc: warning: a password on the command line can be seen by other users of this "
                     "machine; store it with 'zrparproc config set-password' instead\n";

    TZrToolApp app(run.program, libraryArgs);
    TZrLoadedConfig config;
    ZrLoadConfig(config);
    ZrApplyConfigCommandLine(config, app.App());
    const std::vector<std::string> warnings = ZrConfigFitWarnings(config);
    for (const std::string& warning : warnings)
        std::cerr << "zrparproc: warning: " << warning << "\n";
    if (run.args.Has("json"))
        PrintConfigJson(config, warnings);
    else
        PrintConfigText(config);
    return kExitOk;
}

std::string SettableKeys()
{
    std::string keys;
    for (const TZrConfigField& field : ZrConfigFields())
        if (field.inXIni)
            keys += std::string(keys.empty() ? "" : ", ") + field.key;
    return keys;
}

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

void WarnUnlessSeemsOk(TZrParProcConfigData& data)
{
    if (!data.SeemsOk())
        std::cerr << "zrparproc: warning: these settings fail the plausibility check (SeemsOk): an autostarting "
                     "server needs a port, an autostarting client a server name and a port\n";
}

int RunConfigSet(const TZrCommandRun& run)
{
    run.args.ExpectPositionals(2, 2, "SECTION.KEY and VALUE");
    const std::string& key = run.args.Positionals()[0];
    const std::string& text = run.args.Positionals()[1];
    const TZrConfigField* field = ZrFindConfigField(key);
    if (!field || !field->inXIni)
        throw TZrUsageError("unknown key " + ZrToolQuote(key) + "; the keys are " + SettableKeys());

    {
        TZrParProcConfigData check;
        SetField(check, *field, text);
    }

    TZrToolApp app(run.program);
    const TZrFileLock lock{TZrPath(ZrXIniFilePath())};
    TZrLoadedConfig config;
    ZrLoadConfig(config);
    ZrRequireStoredSettingsLoaded(config);
    SetField(config.data, *field, text);
    config.data.SaveE();
    std::cout << key << " = " << ValueText(*field, config.data) << " (saved in " << config.xiniFile.path << ")\n";
    WarnUnlessSeemsOk(config.data);
    return kExitOk;
}

int RunConfigSetPassword(const TZrCommandRun& run)
{
    run.args.ExpectPositionals(0, 0, "");
    TZrToolApp app(run.program);
    // Held while the password is typed, too: a refusal comes before the
    // question, and other writers wait (up to their bound) meanwhile.
    const TZrFileLock lock{TZrPath(ZrXIniFilePath())};
    TZrLoadedConfig config;
    ZrLoadConfig(config);
    ZrRequireStoredSettingsLoaded(config);

    config.data.db_password = ZrReadNewPassword();
    config.data.SaveE();
    // A failed write of the password file is only logged by the library.
    if (config.data.ReadPwd() != config.data.db_password)
        throw TZrToolError(kExitFailure, "the password file " + config.passwordFile.path + " could not be written");
    std::cout << "password stored in " << config.passwordFile.path << "\n";
    return kExitOk;
}

} // namespace

const std::vector<TZrCommand>& ZrConfigCommands()
{
    static const std::vector<TZrCommand> commands = {
        {"config",
         "[--json] [--db-host H --db-port P --db-name N --db-username U]",
         "show the settings in force and where each came from",
         "Loads the settings as every application of the system does: the connection settings file\n"
         "beside the application when it can be read (then nothing else), otherwise the x-ini file and\n"
         "the password file; then the database options of the command line. Prints the files\n"
         "consulted, every setting with its source (connection settings file, x-ini file, password\n"
         "file, command line, default), and the plausibility check (SeemsOk). The password is shown\n"
         "only as set or not set. A file that is not used because another user owns it, others could\n"
         "change it (or, the password file, read it) or it cannot be read is shown as untrusted or\n"
         "unreadable, with the command that mends it. A number in a file that does not fit where it\n"
         "goes (a port above 65535, a 32-bit time-out) gives a warning on stderr (and under\n"
         "\"warnings\" in JSON) with what is in force instead.\n"
         "\n"
         "Options:\n"
         "  --json                  one JSON object on stdout\n"
         "  --db-host, --db-port, --db-name, --db-username, --db-password\n"
         "                          the database options every application takes; host, port, name\n"
         "                          and user name go together\n",
         {{"json", false, false},
          {"db-host", true, false},
          {"db-port", true, false},
          {"db-name", true, false},
          {"db-username", true, false},
          {"db-password", true, false}},
         RunConfig},
        {"config set",
         "SECTION.KEY VALUE",
         "change one stored setting",
         "Loads the settings, changes one, and saves them (x-ini file and password file).\n"
         "The keys are those of the x-ini file's sections server, client and monitor:\n"
         "  bool: server.autostart, server.write_log, client.autostart, client.write_log,\n"
         "        client.leave_task_files (true/false, yes/no, on/off, 1/0)\n"
         "  uint: server.task_interval, server.task_auto_count, server.task_start_wait_timeout\n"
         "        (at most 4294967295), server.task_min_start_count, server.task_max_start_count,\n"
         "        client.max_tasks; server.port, client.port, monitor.port (at most 65535)\n"
         "  text: server.bind, client.server_name, monitor.server_name\n"
         "Refused (exit 7) while the connection settings file is in force or the x-ini file cannot be\n"
         "used: saving would then write the defaults over the stored settings. Fails (exit 1), saving\n"
         "nothing, when the password file would have to be replaced but is not trusted or cannot be\n"
         "read (it may hold the real password), or when another process holds the settings' lock for\n"
         "longer than ZR_LOCK_TIMEOUT_MS (default 10000) milliseconds.\n",
         {},
         RunConfigSet},
        {"config set-password",
         "",
         "store the database password",
         "Reads the new password without echo on a terminal (asked twice), otherwise the first line\n"
         "of standard input, and stores it in the owner-only password file (never on the command\n"
         "line, never printed). Refused like 'config set'.\n"
         "\n"
         "  printf '%s\\n' \"$PASSWORD\" | zrparproc config set-password\n",
         {},
         RunConfigSetPassword},
    };
    return commands;
}
