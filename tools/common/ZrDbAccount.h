// The database account the programs (zrparproc, zrparprocd,
// zrparproc-monitor) connect with. An application takes it from the
// configuration: Load, then the database options of its command line. The
// programs add each person's own login (ZrDbLogin.h) between the two:
//   1. the --db-* options of the command line, when given (all four
//      together);
//   2. otherwise the login that the person's login file names, at the host,
//      port and database of the configuration;
//   3. otherwise the configuration's own account.
// A login the person names (1 without --db-password, or 2) gets the person's
// stored password: the connection settings file's when that file is in force
// and names the same login, otherwise the one the configuration loaded from
// the password file (the file itself when a connection settings file of
// another account is in force: its password belongs to that account).
//
// The configuration object stays as the library specifies it: the programs
// hand the settled account to the library as the database options of their
// QCoreApplication, where its parser and OpenDb take it.
#pragma once

#include "ZrDbLogin.h"

#include <stdexcept>
#include <string>
#include <vector>

class TZrParProcConfigData;

enum class TZrDbLoginSource { Configuration, LoginFile, CommandLine };
enum class TZrDbPasswordSource { Configuration, CommandLine, ConnectionSettingsFile, PasswordFile, Default };

struct TZrDbAccount {
    TZrDbLoginSource login = TZrDbLoginSource::Configuration;
    TZrDbPasswordSource password = TZrDbPasswordSource::Configuration;
    // Read only when the command line took no connection.
    TZrDbLoginFile file;
    bool fileRead = false;
};

// The account cannot be settled: the options break the rule (`Usage()`), or
// the login file is there but must not be used.
class TZrDbAccountError : public std::runtime_error {
public:
    TZrDbAccountError(const std::string& message, bool usage) : std::runtime_error(message), usage_(usage) {}
    bool Usage() const noexcept { return usage_; }

private:
    bool usage_;
};

// Settles the account in `config`, which Load() filled (giving
// `loadedUsername` and `loadedPassword`) and LoadFromCommandLine then changed
// (`taken`: it took a connection; `passwordGiven`: --db-password was among
// the options). Needs the QCoreApplication. A login file that must not be
// used changes nothing and is reported in the result.
TZrDbAccount ZrSettleDbAccount(TZrParProcConfigData& config, const std::string& loadedUsername,
                               const std::string& loadedPassword, bool taken, bool passwordGiven);

struct TZrProgramDbArguments {
    // The database options for the program's QCoreApplication: all five when
    // the program names the login (1 or 2 above), else those given.
    std::vector<std::string> arguments;
    TZrDbAccount account;
};

// The database options `given` on a program's command line ("--db-host=H",
// ...) completed to the settled account. Loads the configuration in a
// QCoreApplication of its own, for the while: none may exist. The records
// that loading logs are held back (the program's own Load writes them again).
// Throws TZrDbAccountError.
TZrProgramDbArguments ZrProgramDbArguments(const std::string& program, const std::vector<std::string>& given);
