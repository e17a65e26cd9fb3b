// The configuration library: the suite-wide configuration with its current
// profile, and the suite's standard directories.
//
// Every directory lies under one root: ZR_HOME when set, otherwise
// $XDG_CONFIG_HOME/zeralith (when absolute), otherwise ~/.config/zeralith.
// Without any of them there is no root: never a shared fallback such as /tmp.
#pragma once

#include "ZrCoreExport.h"

#include <string>

// The suite-wide configuration: "suite.x-ini" in the configuration directory,
// section "suite", text entry "profile".
class ZRCONFIG_EXPORT TZrConfigData {
public:
    TZrConfigData();

    bool getLoaded() const noexcept { return loaded_; }
    // Reads the suite configuration; a missing or unreadable file, or a
    // settings directory that is refused, leaves the profile "default" (and
    // logs why, but for a missing file). Always ends loaded.
    void Load();
    const std::string& getCurProfileName() const noexcept { return profile_; }

    void setCurProfileName(const std::string& name) { profile_ = name; }
    void setLoaded(bool loaded) noexcept { loaded_ = loaded; }

private:
    std::string profile_;
    bool loaded_ = false;
};

// The suite's configuration, made by the first Init_ZrConfig and destroyed by
// the Deinit_ZrConfig that matches it; null outside. A host may point it at a
// configuration of its own.
extern ZRCONFIG_EXPORT TZrConfigData* pZrConfigData;

extern "C" ZRCONFIG_EXPORT void Init_ZrConfig();
extern "C" ZRCONFIG_EXPORT void Deinit_ZrConfig();
extern "C" ZRCONFIG_EXPORT long ZrConfigInitCount();

// Identifiers of the suite's directories.
using TZrCfgID = int;
enum : TZrCfgID {
    ZrCfgPasswordDir = 3, // "private/": owner-only (0700)
    ZrCfgDataDir = 7,     // "data/": the tasks directory lies under it
    ZrCfgConfigDir = 9,   // "config/": configuration files
};

// The directory `id` as a text that ends with "/". With `create`, a missing
// directory is made, and the root too (0700; a failure shows later, when a
// file in it is used). Throws std::invalid_argument for an unknown
// identifier, and std::runtime_error when there is no root (see
// ZrConfigRoot) or when the root or the directory exists but belongs to
// another user or can be written by others (their parents are not looked
// at, so a root under /tmp is fine).
ZRCONFIG_EXPORT std::string ZrGetConfigString(TZrCfgID id, bool create);

// The root directory, with a final "/". Throws std::runtime_error when none
// of ZR_HOME, XDG_CONFIG_HOME (absolute) and HOME is set.
ZRCONFIG_EXPORT std::string ZrConfigRoot();
