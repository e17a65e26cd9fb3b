/*
 * Works out which database account a program connects with and turns it into the program's --db-*
 * options. ZrProgramDbArguments makes a short-lived QCoreApplication over the given options and
 * runs Load while THeldLog holds back its log records. Settle then lets the library parse the
 * command line and calls ZrSettleDbAccount to choose the login, from the command line, the login
 * file or the configuration. StoredPassword chooses the password for a named login, depending on
 * whether a trusted connection settings file loads. Any exception replays the held records before
 * it is rethrown.
 */
#include "ZrDbAccount.h"

#include "ZrAppArgv.h"
#include "ZrDbOptions.h"
#include "ZrLogReplay.h"

#include <ZrFileTrust.h>
#include <ZrLog.h>
#include <ZrParProcConfigData.h>
#include <ZrPath.h>

#include <QCoreApplication>
#include <QString>

#include <algorithm>
#include <exception>
#include <sys/stat.h>

namespace {

// The same test Load makes first, after the trust check that keeps
// LoadFromIni from logging its refusal a second time.
bool ConnectionSettingsFileInForce()
{
    if (!TZrParProcConfigData::IsIniFileExists())
        return false;
    const QString path = QCoreApplication::applicationDirPath() + QLatin1Char('/') +
                         QString::fromUtf8(TZrParProcConfigData::ConfigIniFn);
    if (ZrCheckFileTrust(TZrPath(path.toUtf8().toStdString()), TZrFileTrust::Settings).verdict !=
        TZrFileTrustVerdict::Trusted)
        return false;
    // A separate object is used so that testing whether the file loads leaves the caller's
    // configuration untouched.
    TZrParProcConfigData probe;
    return probe.LoadFromIni(TZrParProcConfigData::ConfigIniFn);
}

// The password the person keeps for `login` (see the header).
std::string StoredPassword(const std::string& login, const std::string& loadedUsername,
                           const std::string& loadedPassword, TZrDbPasswordSource& source)
{
    // No connection settings file is in force, so the password that Load produced is kept and
    // reported as the configuration's.
    if (!ConnectionSettingsFileInForce()) {
        source = TZrDbPasswordSource::Configuration;
        return loadedPassword;
    }
    // The settings file names this same login, so the password Load took from it belongs to this
    // login.
    if (login == loadedUsername) {
        source = TZrDbPasswordSource::ConnectionSettingsFile;
        return loadedPassword;
    }
    // The settings file names another account, whose password must not be used; a fresh default
    // object supplies the password file or the built-in default instead.
    const TZrParProcConfigData defaults;
    source = TZrDbPasswordSource::Default;
    try {
        const TZrPath path = TZrParProcConfigData::PwdFilename();
        struct stat st {};
        // ReadPwd would make a missing file; its answer is the default then.
        if (::lstat(path.toSysStr().c_str(), &st) != 0)
            return defaults.db_password;
        // ReadPwd is called in both cases; only the reported source depends on the trust verdict.
        if (ZrCheckFileTrust(path, TZrFileTrust::Secret).verdict == TZrFileTrustVerdict::Trusted)
            source = TZrDbPasswordSource::PasswordFile;
        // Logs why when the file is not used.
        return defaults.ReadPwd();
    } catch (const std::exception&) {
        return defaults.db_password;
    }
}

// The log records that Load writes, held back (the program's own Load writes
// them again), and written after all when the account cannot be settled.
class THeldLog {
public:
    // Every record goes into records_ from construction on, and the sink this replaces is kept so
    // that Stop can put it back.
    THeldLog() : previous_(ZrLogSetSink([this](const TZrLogRecord& r) { records_.push_back(r); })) {}
    ~THeldLog() { Stop(); }
    THeldLog(const THeldLog&) = delete;
    THeldLog& operator=(const THeldLog&) = delete;

    // Records go where they went before again; those held are kept.
    void Stop()
    {
        // stopped_ makes Stop safe to call repeatedly: the destructor after Replay or after an
        // explicit Stop restores the previous sink only once.
        if (!stopped_)
            ZrLogSetSink(previous_);
        stopped_ = true;
    }

    void Replay()
    {
        Stop();
        // Stop has to come first, or the replayed records would be caught again into records_ and
        // never reach the real sink.
        ZrReplayLogRecords(records_);
        records_.clear();
    }

private:
    TZrLogSink previous_;
    std::vector<TZrLogRecord> records_;
    bool stopped_ = false;
};

bool PasswordAmong(const std::vector<std::string>& given)
{
    // The password is the last option name, so with an empty value this prefix is
    // "--db-password=", matched at the start of each given argument.
    const std::string prefix = ZrDbArgument(kZrDbOptionNames[kZrDbOptionCount - 1], "");
    return std::any_of(given.begin(), given.end(),
                       [&prefix](const std::string& arg) { return arg.compare(0, prefix.size(), prefix) == 0; });
}

// ZrProgramDbArguments after Load: `config` as Load left it.
TZrProgramDbArguments Settle(TZrParProcConfigData& config, QCoreApplication& app, const std::vector<std::string>& given)
{
    TZrProgramDbArguments result;
    // Copied before LoadFromCommandLine, which may overwrite db_username and db_password with the
    // command line's values.
    const std::string loadedUsername = config.db_username;
    const std::string loadedPassword = config.db_password;
    bool ok = false;
    // ok false means the options broke the rule, and this is reported as a usage error; taken
    // means the command line supplied a connection.
    const bool taken = config.LoadFromCommandLine(app, ok);
    if (!ok)
        throw TZrDbAccountError(kZrDbOptionsRule, true);
    result.account = ZrSettleDbAccount(config, loadedUsername, loadedPassword, taken, PasswordAmong(given));

    const TZrDbAccount& account = result.account;
    // No login was named, so the configuration's account stands; a login file that exists but is
    // refused must stop the program instead.
    if (account.login == TZrDbLoginSource::Configuration) {
        if (account.file.Refused())
            throw TZrDbAccountError(
                "the login file " + account.file.path +
                    " is not used, and no other account is taken in its place: " + account.file.problem,
                false);
        // Passed through unchanged, so the program's own parser sees exactly the options that were
        // given.
        result.arguments = given;
        return result;
    }
    // The library's parser takes a connection of four non-empty values and a
    // port up to 65535 only.
    const char* missing = config.client_server_name.empty() ? "host (client.server_name)"
                          : config.db_name.empty()          ? "database name (db.name)"
                          : config.client_port > 65535      ? "port from 0 to 65535 (client.port)"
                                                            : nullptr;
    // The first gap in the order host, database name, port is named; for example, an empty
    // client_server_name gives "host (client.server_name)".
    if (missing)
        throw TZrDbAccountError(std::string("the configuration gives no database ") + missing + " for the login " +
                                    config.db_username + " of the login file " + account.file.path +
                                    "; give the --db-* options",
                                false);
    // The values follow the order of kZrDbOptionNames, so index i pairs each value with its
    // option, for example "--db-port=5432".
    const std::string values[kZrDbOptionCount] = {config.client_server_name, std::to_string(config.client_port),
                                                  config.db_name, config.db_username, config.db_password};
    for (std::size_t i = 0; i < kZrDbOptionCount; ++i)
        result.arguments.push_back(ZrDbArgument(kZrDbOptionNames[i], values[i]));
    return result;
}

} // namespace

TZrDbAccount ZrSettleDbAccount(TZrParProcConfigData& config, const std::string& loadedUsername,
                               const std::string& loadedPassword, bool taken, bool passwordGiven)
{
    TZrDbAccount account;
    // The command line named the login: --db-password supplies the password when given, otherwise
    // the person's stored password is used.
    if (taken) {
        account.login = TZrDbLoginSource::CommandLine;
        if (passwordGiven)
            account.password = TZrDbPasswordSource::CommandLine;
        else
            config.db_password = StoredPassword(config.db_username, loadedUsername, loadedPassword, account.password);
        return account;
    }
    // The file is read only when the command line took no connection; fileRead records that it was
    // looked at.
    account.file = ZrReadDbLoginFile();
    account.fileRead = true;
    // A refused file, or one that names no login, leaves config and both Configuration sources
    // unchanged; the caller acts on Refused.
    if (account.file.Refused() || account.file.username.empty())
        return account;
    account.login = TZrDbLoginSource::LoginFile;
    config.db_username = account.file.username;
    config.db_password = StoredPassword(config.db_username, loadedUsername, loadedPassword, account.password);
    return account;
}

TZrProgramDbArguments ZrProgramDbArguments(const std::string& program, const std::vector<std::string>& given)
{
    // argv is declared before app, so it outlives app, which keeps referring to its argc and argv.
    TZrAppArgv argv(program, given);
    QCoreApplication app(argv.Argc(), argv.Argv());
    TZrParProcConfigData config;
    THeldLog held;
    try {
        config.Load();
        // Only Load's records are held; records written while settling go straight to the previous
        // sink.
        held.Stop();
        return Settle(config, app, given);
    } catch (...) {
        // Whether Load or Settle failed, the held records are written out before rethrowing, so
        // their reason is not lost.
        held.Replay();
        throw;
    }
}
