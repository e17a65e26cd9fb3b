#include "ZrConfig.h"

#include "ZrDirTrust.h"

#include <ZrHostTrace.h>
#include <ZrLog.h>
#include <ZrMessage.h>
#include <ZrPath.h>
#include <ZrXIniFile.h>

#include <cerrno>
#include <cstdlib>
#include <stdexcept>
#include <sys/stat.h>

TZrConfigData* pZrConfigData = nullptr;

namespace {

long g_initCount = 0;
// The configuration that Init_ZrConfig made; pZrConfigData may point elsewhere.
TZrConfigData* g_ownConfig = nullptr;

const char kDefaultProfile[] = "default";

// Makes `dir` and its parents; the last level with `mode`, so that the umask
// can only narrow it.
void MakeDirectory(const std::string& dir, mode_t mode)
{
    ZrCreateDirectory(TZrPath(dir).Parent());
    if (::mkdir(dir.c_str(), mode) != 0 && errno != EEXIST)
        return; // the failure shows when a file in it is used
}

// A settings directory ready for use: made when asked and missing, refused
// when someone else could have prepared it.
void UseDirectory(const std::string& dir, mode_t mode, bool create)
{
    if (create && !ZrDirExists(dir))
        MakeDirectory(dir, mode);
    ZrRequireTrustedDirectory(dir);
}

} // namespace

TZrConfigData::TZrConfigData() : profile_(kDefaultProfile)
{
}

void TZrConfigData::Load()
{
    profile_ = kDefaultProfile;
    loaded_ = true;
    try {
        // Inside: a settings directory that is missing or refused is logged
        // like an unreadable file.
        const TZrPath file = TZrPath(ZrGetConfigString(ZrCfgConfigDir, true)) / TZrPath("suite.x-ini");
        if (!ZrFileExists(file))
            return;
        TZrXIniReader reader(file);
        if (TZrXIniReader::TSection suite = reader.EnterSectionS("suite")) {
            profile_ = reader.ReadS("profile", kDefaultProfile);
            reader.LeaveSection(suite);
        }
    } catch (const std::exception& e) {
        ZrLogWriteError(std::string("Cannot read the suite configuration: ") + e.what(), 3, 0);
    }
}

extern "C" void Init_ZrConfig()
{
    ZrHostTrace("Init_ZrConfig");
    if (g_initCount++ == 0 && !pZrConfigData) {
        g_ownConfig = new TZrConfigData();
        pZrConfigData = g_ownConfig;
    }
}

extern "C" void Deinit_ZrConfig()
{
    ZrHostTrace("Deinit_ZrConfig");
    if (g_initCount == 0 || --g_initCount != 0)
        return;
    if (pZrConfigData == g_ownConfig)
        pZrConfigData = nullptr;
    delete g_ownConfig;
    g_ownConfig = nullptr;
}

extern "C" long ZrConfigInitCount()
{
    return g_initCount;
}

std::string ZrConfigRoot()
{
    std::string root;
    if (const char* home = std::getenv("ZR_HOME"); home && *home) {
        root = home;
    } else if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg && *xdg == '/') {
        // A relative XDG_CONFIG_HOME is to be ignored: it would depend on the
        // working directory.
        root = std::string(xdg) + "/zeralith";
    } else if (const char* user = std::getenv("HOME"); user && *user) {
        root = std::string(user) + "/.config/zeralith";
    } else {
        // No shared place such as /tmp instead: another user could have
        // prepared it with settings that send the password to his server.
        throw std::runtime_error("No settings directory: none of ZR_HOME, XDG_CONFIG_HOME and HOME is set. "
                                 "Set ZR_HOME to a directory of your own.");
    }
    if (root.back() != '/')
        root += '/';
    return root;
}

std::string ZrGetConfigString(TZrCfgID id, bool create)
{
    const char* sub = nullptr;
    mode_t mode = 0755;
    switch (id) {
    case ZrCfgPasswordDir:
        sub = "private";
        mode = 0700;
        break;
    case ZrCfgDataDir:
        sub = "data";
        break;
    case ZrCfgConfigDir:
        sub = "config";
        break;
    default:
        throw std::invalid_argument("ZrGetConfigString: unknown directory identifier " + std::to_string(id));
    }
    const std::string root = ZrConfigRoot();
    UseDirectory(root.substr(0, root.size() - 1), 0700, create);
    const std::string dir = root + sub;
    UseDirectory(dir, mode, create);
    return dir + "/";
}
