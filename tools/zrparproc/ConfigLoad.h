// Loading the settings as every application does (Load, then the command
// line), and finding out where each field came from by watching what each
// step read and changed.
#pragma once

#include "ConfigFields.h"

#include <ZrDbAccount.h>
#include <ZrParProcConfigData.h>

#include <string>
#include <vector>

class QCoreApplication;

enum class TZrConfigSource { Default, ConnectionSettingsFile, XIniFile, PasswordFile, LoginFile, CommandLine };

// "connection settings file", ...; and the form for JSON,
// "connection_settings_file", ...
const char* ZrConfigSourceName(TZrConfigSource source);
const char* ZrConfigSourceToken(TZrConfigSource source);

// One file that loading consults: where it is and what loading did with it.
struct TZrConsultedFile {
    std::string path;
    std::string status; // for people: "in force", "absent", ...
    std::string token;  // for scripts: "in_force", "absent", "untrusted", "unreadable", ...
};

struct TZrLoadedConfig {
    TZrParProcConfigData data;
    std::vector<TZrConfigSource> sources; // one per entry of ZrConfigFields()

    TZrConsultedFile connectionFile;
    TZrConsultedFile xiniFile;
    TZrConsultedFile passwordFile;
    TZrConsultedFile loginFile; // the person's own (ZrDbLogin.h)
    bool connectionFileInForce = false;
    bool xiniUnreadable = false; // present, but Load fell back to the defaults
    std::string xiniProblem;

    bool commandLineTaken = false;
    // The account as Load gave it, and as the programs settle it.
    std::string loadedUsername;
    std::string loadedPassword;
    TZrDbAccount account;
};

// Load() into `config` and the source of every field. Needs the
// QCoreApplication. Log records written while loading still reach the log.
void ZrLoadConfig(TZrLoadedConfig& config);

// The x-ini file as Load and SaveE name it. A command that loads, changes
// and saves holds TZrFileLock on it throughout, so that no other process's
// change falls between its load and its save.
std::string ZrXIniFilePath();

// LoadFromCommandLine with `app`'s arguments (the five database options,
// `passwordGiven` when --db-password is among them), then the account as the
// programs settle it: the person's login file when the command line gives no
// login, and the stored password of a login the person names. Throws
// TZrUsageError when the options are incomplete or the port is invalid; a
// login file that must not be used is shown, not thrown.
void ZrApplyConfigCommandLine(TZrLoadedConfig& config, QCoreApplication& app, bool passwordGiven);

// Throws TZrToolError(kExitRefused) when saving would write over stored
// settings that Load did not read: the connection settings file is in force,
// or the x-ini file could not be read.
void ZrRequireStoredSettingsLoaded(const TZrLoadedConfig& config);
