/*
 * Loads the settings the way the applications do and works out which source gave each field of
 * ZrConfigFields(), plus a status for each file consulted. ZrLoadConfig checks the trust of the
 * connection settings file, the x-ini file and the password file before it calls Load. It runs
 * Load with the log captured and then fills in sources and statuses. A connection settings file in
 * force ends the work early; an absent or refused x-ini file leaves the defaults.
 * ZrApplyConfigCommandLine must follow ZrLoadConfig, because it reads the sources, loadedUsername
 * and loadedPassword that ZrLoadConfig left. ZrRequireStoredSettingsLoaded reads the
 * connectionFileInForce and xiniUnreadable flags that ZrLoadConfig set.
 */
#include "ConfigLoad.h"

#include "Output.h"
#include "ToolError.h"

#include <ZrConfig.h>
#include <ZrDbOptions.h>
#include <ZrFileTrust.h>
#include <ZrLog.h>
#include <ZrLogReplay.h>
#include <ZrPath.h>
#include <ZrXIniFile.h>

#include <QCoreApplication>
#include <QFileInfo>
#include <QSettings>
#include <QString>

#include <exception>
#include <filesystem>
#include <sys/stat.h>

namespace {

// The text that Load's own failure record carries (the host's
// "Error in function %1: %2" with this function name).
const char kLoadFailureMark[] = "TZrParProcConfigData::Load()";

// Load(), with the log records it writes held back until it is done, so that
// its fallback to the defaults can be told from a clean load.
std::vector<TZrLogRecord> LoadWatchingTheLog(TZrParProcConfigData& data)
{
    std::vector<TZrLogRecord> records;
    // The sink is swapped for one that only collects, and the previous sink is put back on both
    // the normal and the throwing path, so the log is never left pointing at the local vector.
    TZrLogSink previous = ZrLogSetSink([&records](const TZrLogRecord& r) { records.push_back(r); });
    try {
        data.Load();
    } catch (...) {
        ZrLogSetSink(previous);
        // Replaying after the sink is restored means the records still reach the log even when
        // Load throws; the exception is then rethrown unchanged.
        ZrReplayLogRecords(records);
        throw;
    }
    ZrLogSetSink(previous);
    ZrReplayLogRecords(records);
    return records;
}

bool FileExists(const std::string& path)
{
    std::error_code ec;
    // The error_code overload returns false instead of throwing on a filesystem error. exists
    // follows links, so a dangling link counts as absent here, unlike in SomethingAt.
    return !path.empty() && std::filesystem::exists(path, ec);
}

// Something at the path, a dangling link included.
bool SomethingAt(const std::string& path)
{
    struct stat st {};
    // lstat does not follow a final symbolic link, so a link whose target is gone still counts as
    // present.
    return !path.empty() && ::lstat(path.c_str(), &st) == 0;
}

void SetFile(TZrConsultedFile& file, const char* token, const std::string& status)
{
    file.token = token;
    file.status = status;
}

// A file that is there but is not used: why, and the command that mends it.
// False when `check` has nothing against it.
bool SetRefused(TZrConsultedFile& file, const TZrFileTrustCheck& check, const std::string& consequence)
{
    // Missing and Trusted verdicts return false and leave `file` untouched, so the caller picks
    // the status.
    if (check.verdict == TZrFileTrustVerdict::Untrusted)
        SetFile(file, "untrusted", "not trusted, " + consequence + ": " + check.problem);
    else if (check.verdict == TZrFileTrustVerdict::Unreadable)
        SetFile(file, "unreadable", "unreadable, " + consequence + ": " + check.problem);
    else
        return false;
    return true;
}

// What the login file line of `config` says.
void ShowLoginFile(TZrLoadedConfig& config)
{
    const TZrDbLoginFile& file = config.account.file;
    TZrConsultedFile& shown = config.loginFile;
    // When the command line gave the login, the file is still located only to show its path.
    if (!config.account.fileRead) {
        const TZrDbLoginFile found = ZrReadDbLoginFile();
        shown.path = found.path;
        SetFile(shown, "not_read", "not read: the command line gives the login");
        return;
    }
    shown.path = file.path;
    // An empty path means no login file location was found; file.problem gives the reason.
    if (file.path.empty()) {
        SetFile(shown, "not_read", "not read: " + file.problem);
        return;
    }
    const std::string refused = "so the programs refuse to connect until it is mended or removed";
    // The login file's own verdict is wrapped in a check so that it gets the same untrusted and
    // unreadable wording as the settings files.
    if (SetRefused(shown, TZrFileTrustCheck{file.verdict, file.problem, false}, refused))
        return;
    if (file.verdict == TZrFileTrustVerdict::Missing)
        SetFile(shown, "absent", "absent");
    else if (file.username.empty())
        SetFile(shown, "read", "read: it names no login");
    else
        SetFile(shown, "read", "read: it names the login " + ZrToolQuote(file.username));
}

// Where the password of the settled account comes from; `loaded` is where
// Load took it from.
TZrConfigSource PasswordSource(TZrDbPasswordSource source, TZrConfigSource loaded)
{
    // Only the four listed password sources change the result; any other value keeps the source
    // that Load gave the field.
    switch (source) {
    case TZrDbPasswordSource::CommandLine:
        return TZrConfigSource::CommandLine;
    case TZrDbPasswordSource::ConnectionSettingsFile:
        return TZrConfigSource::ConnectionSettingsFile;
    case TZrDbPasswordSource::PasswordFile:
        return TZrConfigSource::PasswordFile;
    case TZrDbPasswordSource::Default:
        return TZrConfigSource::Default;
    default:
        return loaded;
    }
}

} // namespace

// The cases must stay parallel to ZrConfigSourceToken; Default and any unlisted value both give
// "default".
const char* ZrConfigSourceName(TZrConfigSource source)
{
    switch (source) {
    case TZrConfigSource::ConnectionSettingsFile:
        return "connection settings file";
    case TZrConfigSource::XIniFile:
        return "x-ini file";
    case TZrConfigSource::PasswordFile:
        return "password file";
    case TZrConfigSource::LoginFile:
        return "login file";
    case TZrConfigSource::CommandLine:
        return "command line";
    default:
        return "default";
    }
}

const char* ZrConfigSourceToken(TZrConfigSource source)
{
    switch (source) {
    case TZrConfigSource::ConnectionSettingsFile:
        return "connection_settings_file";
    case TZrConfigSource::XIniFile:
        return "xini_file";
    case TZrConfigSource::PasswordFile:
        return "password_file";
    case TZrConfigSource::LoginFile:
        return "login_file";
    case TZrConfigSource::CommandLine:
        return "command_line";
    default:
        return "default";
    }
}

void ZrLoadConfig(TZrLoadedConfig& config)
{
    const std::vector<TZrConfigField>& fields = ZrConfigFields();
    // Every field starts as Default, and each later step only overwrites the fields it can prove
    // came from elsewhere.
    config.sources.assign(fields.size(), TZrConfigSource::Default);

    const std::string iniName = TZrParProcConfigData::ConfigIniFn;
    // The connection settings file sits beside the executable, so the QCoreApplication must
    // already exist.
    const QString connectionPath =
        QCoreApplication::applicationDirPath() + QLatin1Char('/') + QString::fromUtf8(iniName.c_str());
    config.connectionFile.path = connectionPath.toUtf8().toStdString();
    const TZrFileTrustCheck connectionCheck =
        QFileInfo::exists(connectionPath)
            ? ZrCheckFileTrust(TZrPath(config.connectionFile.path), TZrFileTrust::Settings)
            : TZrFileTrustCheck{TZrFileTrustVerdict::Missing, {}, false};
    // Only a trusted file is probed, and it is probed on a throwaway object so that config.data is
    // filled by Load alone.
    if (connectionCheck.verdict == TZrFileTrustVerdict::Trusted) {
        // The same call Load makes first: when it succeeds, Load reads nothing else.
        TZrParProcConfigData probe;
        config.connectionFileInForce = TZrParProcConfigData::IsIniFileExists() && probe.LoadFromIni(iniName);
    }

    config.xiniFile.path = ZrXIniFilePath();
    // SomethingAt is used so that a dangling link still gets a trust verdict instead of being
    // reported absent.
    const bool xiniExists = SomethingAt(config.xiniFile.path);
    const TZrFileTrustCheck xiniCheck = ZrCheckFileTrust(TZrPath(config.xiniFile.path), TZrFileTrust::Settings);
    TZrFileTrustCheck passwordCheck{TZrFileTrustVerdict::Missing, {}, false};
    try {
        // PwdFilename may throw; the shown path then carries the reason, and passwordCheck stays
        // Missing.
        config.passwordFile.path = TZrParProcConfigData::PwdFilename().toSysStr();
        // Before Load, which creates a missing file.
        passwordCheck = ZrCheckFileTrust(TZrPath(config.passwordFile.path), TZrFileTrust::Secret);
    } catch (const std::exception& e) {
        config.passwordFile.path = std::string("(unknown: ") + e.what() + ")";
    }

    for (const TZrLogRecord& r : LoadWatchingTheLog(config.data)) {
        // Load's own error record marks its fallback to the defaults; if there are several such
        // records, the text of the last one is kept.
        if (r.kind == TZrLogKind::Error && r.text.find(kLoadFailureMark) != std::string::npos) {
            config.xiniUnreadable = true;
            config.xiniProblem = r.text;
        }
    }
    // These are kept before the command line can overwrite data, because ZrSettleDbAccount needs
    // the account exactly as Load gave it.
    config.loadedUsername = config.data.db_username;
    config.loadedPassword = config.data.db_password;

    // With the connection settings file in force, Load reads nothing else, so the other two files
    // are marked not read.
    if (config.connectionFileInForce) {
        SetFile(config.connectionFile, "in_force", "in force");
        SetFile(config.xiniFile, "skipped", "not read: the connection settings file is in force");
        SetFile(config.passwordFile, "not_read", "not read");
        // Keys that the file leaves out are given their defaults by Load.
        const QSettings settings(connectionPath, QSettings::IniFormat);
        for (std::size_t i = 0; i < fields.size(); ++i) {
            const char* key = fields[i].connectionKey;
            // Only keys actually present in the [connection] group count; fields with no
            // connectionKey, and keys the file leaves out, stay Default.
            if (key && settings.contains(QStringLiteral("connection/") + QString::fromLatin1(key)))
                config.sources[i] = TZrConfigSource::ConnectionSettingsFile;
        }
        return;
    }

    // A trusted file that exists but is not in force here means that LoadFromIni failed on it.
    if (!SetRefused(config.connectionFile, connectionCheck, "so it is not used")) {
        if (QFileInfo::exists(connectionPath))
            SetFile(config.connectionFile, "ignored", "present but not readable as a settings file: ignored");
        else
            SetFile(config.connectionFile, "absent", "absent");
    }

    // Every early return below leaves the field sources at Default, because Load used the
    // defaults.
    if (!xiniExists) {
        SetFile(config.xiniFile, "absent", "absent: the defaults are in force");
        SetFile(config.passwordFile, "not_read", "not read");
        return;
    }
    if (SetRefused(config.xiniFile, xiniCheck, "so the defaults are in force")) {
        // Setting xiniUnreadable for a refused file as well makes ZrRequireStoredSettingsLoaded
        // refuse to save over it.
        config.xiniUnreadable = true;
        config.xiniProblem = xiniCheck.problem;
        SetFile(config.passwordFile, "not_read", "not read");
        return;
    }
    if (config.xiniUnreadable) {
        SetFile(config.xiniFile, "unreadable", "unreadable, so the defaults are in force: " + config.xiniProblem);
        SetFile(config.passwordFile, "not_read", "not read");
        return;
    }

    SetFile(config.xiniFile, "read", "read");
    try {
        // A field counts as XIniFile only when both its section and its key are found.
        // LeaveSection is called only for a section that was entered.
        TZrXIniReader reader{TZrPath(config.xiniFile.path)};
        for (std::size_t i = 0; i < fields.size(); ++i) {
            if (!fields[i].inXIni)
                continue;
            if (TZrXIniReader::TSection section = reader.EnterSectionS(ZrConfigFieldSection(fields[i]))) {
                if (reader.FindF(ZrConfigFieldKey(fields[i])))
                    config.sources[i] = TZrConfigSource::XIniFile;
                reader.LeaveSection(section);
            }
        }
    } catch (const std::exception&) {
        // Load has just read it; replaced since, it can only make the
        // sources shown here less exact.
    }

    // This is tested after Load but passwordCheck before it, which separates the cases. For
    // example, Missing before and present after gives "created", and Trusted before gives "read".
    const bool passwordExists = FileExists(config.passwordFile.path);
    // A refused password file returns before the loop below, so the password fields keep their
    // earlier sources.
    if (SetRefused(config.passwordFile, passwordCheck, "so the default password is in force"))
        return;
    if (passwordCheck.verdict == TZrFileTrustVerdict::Trusted)
        SetFile(config.passwordFile, "read", "read");
    else if (passwordExists)
        SetFile(config.passwordFile, "created", "created holding the default password");
    else
        SetFile(config.passwordFile, "absent", "absent and could not be created: the default password is in force");
    if (passwordExists) {
        // Both a file that was read and one Load just created supply the password fields.
        for (std::size_t i = 0; i < fields.size(); ++i)
            if (fields[i].fromPasswordFile)
                config.sources[i] = TZrConfigSource::PasswordFile;
    }
}

std::string ZrXIniFilePath()
{
    return ZrGetConfigString(ZrCfgConfigDir, true) + TZrParProcConfigData::ConfigFile;
}

void ZrApplyConfigCommandLine(TZrLoadedConfig& config, QCoreApplication& app, bool passwordGiven)
{
    bool ok = false;
    // ok is false for incomplete options or an invalid port. commandLineTaken says whether the
    // options replaced the loaded values.
    config.commandLineTaken = config.data.LoadFromCommandLine(app, ok);
    if (!ok)
        throw TZrUsageError(kZrDbOptionsRule);
    const std::vector<TZrConfigField>& fields = ZrConfigFields();
    // This snapshot is taken before the command line marks anything, so a password field whose
    // settled source is unmapped falls back to Load's source, not to CommandLine.
    const std::vector<TZrConfigSource> loaded = config.sources;
    if (config.commandLineTaken)
        for (std::size_t i = 0; i < fields.size(); ++i)
            if (fields[i].fromCommandLine)
                config.sources[i] = TZrConfigSource::CommandLine;

    config.account = ZrSettleDbAccount(config.data, config.loadedUsername, config.loadedPassword,
                                       config.commandLineTaken, passwordGiven);
    ShowLoginFile(config);
    for (std::size_t i = 0; i < fields.size(); ++i) {
        if (std::string(fields[i].key) == "db.username" && config.account.login == TZrDbLoginSource::LoginFile)
            config.sources[i] = TZrConfigSource::LoginFile;
        // This overwrites the CommandLine mark set above, because the settled account decides
        // where the password came from.
        if (fields[i].fromPasswordFile)
            config.sources[i] = PasswordSource(config.account.password, loaded[i]);
    }
    // The in-force branch of ZrLoadConfig marked the password file not read; this corrects that
    // status when the settled password came from it after all.
    if (config.account.password == TZrDbPasswordSource::PasswordFile && config.connectionFileInForce)
        SetFile(config.passwordFile, "read",
                "read for your own login (the connection settings file's password "
                "belongs to its account)");
}

void ZrRequireStoredSettingsLoaded(const TZrLoadedConfig& config)
{
    // The connection settings file is tested first, so only its message is shown when both
    // conditions hold.
    if (config.connectionFileInForce)
        throw TZrToolError(kExitRefused,
                           "the connection settings file " + config.connectionFile.path +
                               " is in force. Applications then read neither the x-ini file nor the password file, "
                               "so saving would write the defaults over the stored settings. Change the "
                               "connection settings file instead, or remove it first.");
    if (config.xiniUnreadable)
        throw TZrToolError(kExitRefused, "the x-ini file " + config.xiniFile.path +
                                             " cannot be used, so saving would replace it with the defaults. "
                                             "Repair or remove it first. (" +
                                             config.xiniProblem + ")");
}
