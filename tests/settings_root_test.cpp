// The settings root and its three directories: where they lie, and that
// directories another user could have prepared are refused, through the
// library's public API.
#include <ZrParProcConfigData.h>
#include <ZrParProcTaskFiles.h>

#include "ZrTestEnv.h"

#include <ZrConfig.h>

#include <QCoreApplication>

#include <gmock/gmock.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <unistd.h>

namespace fs = std::filesystem;
using ::testing::HasSubstr;

namespace {

// Settings away from their defaults, saved through the library.
TZrParProcConfigData Stored()
{
    TZrParProcConfigData c;
    c.client_port = 20002;
    c.max_tasks = 77;
    c.db_password = "qStoredPw4";
    return c;
}

void ExpectDefaults(const TZrParProcConfigData& c)
{
    const TZrParProcConfigData defaults;
    EXPECT_EQ(c.client_port, defaults.client_port);
    EXPECT_EQ(c.max_tasks, defaults.max_tasks);
    EXPECT_EQ(c.db_password, defaults.db_password);
}

class SettingsRootTest : public ZrOwnConfigTest {};

// A root or a directory of it that others can write (the sticky bit makes
// no difference) or that another user owns: Load keeps the defaults and logs
// why, SaveE fails, the tasks directory is not handed out.
TEST_F(SettingsRootTest, DirectoriesThatAnotherUserCouldHavePreparedAreRefused)
{
    const bool root = geteuid() == 0;
    struct TCase {
        const char* what;
        const char* dir; // below the root; "" for the root itself
        int mode;        // -1: unchanged
        bool foreign;    // given to another user
        const char* reason;
    };
    const TCase cases[] = {
        {"root o+w", "", 0777, false, "can be written by other users"},
        {"root o+w and sticky", "", 01777, false, "can be written by other users"},
        {"config o+w", "config", 0757, false, "can be written by other users"},
        {"data o+w", "data", 0703, false, "can be written by other users"},
        {"private o+w", "private", 0703, false, "can be written by other users"},
        {"root of another user", "", -1, true, "belongs to another user"},
        {"config of another user", "config", -1, true, "belongs to another user"},
    };
    int n = 0;
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.foreign && !root) {
            // CI runs as root; elsewhere the case is left out.
            if (const char* ci = std::getenv("CI"); ci && std::string(ci) == "true")
                ADD_FAILURE() << "needs root to give a directory to another user";
            continue;
        }
        const std::string home = Home() + "/root" + std::to_string(++n);
        setenv("ZR_HOME", home.c_str(), 1);
        Stored().SaveE();
        ZrGetTasksParamsPath();
        const std::string dir = *c.dir ? home + "/" + c.dir : home;
        if (c.mode >= 0)
            fs::permissions(dir, static_cast<fs::perms>(c.mode));
        if (c.foreign) {
            ASSERT_EQ(chown(dir.c_str(), 65534, 65534), 0);
        }
        const std::string xini = ZrReadFile(home + "/config/ZrParProc.x-ini");

        ZrLogCapture log;
        TZrParProcConfigData loaded;
        loaded.Load();
        const std::string sub = c.dir;
        const bool configRefused = sub != "data" && sub != "private";
        if (sub == "private") {
            EXPECT_EQ(loaded.max_tasks, 77u) << "only the password directory is refused";
            EXPECT_EQ(loaded.db_password, TZrParProcConfigData().db_password);
            EXPECT_TRUE(log.Contains(c.reason)) << "no error record";
            continue;
        }
        if (configRefused) {
            ExpectDefaults(loaded);
            EXPECT_TRUE(log.Contains(c.reason)) << "no error record";
            EXPECT_THROW(Stored().SaveE(), std::runtime_error);
            EXPECT_EQ(ZrReadFile(home + "/config/ZrParProc.x-ini"), xini);
        } else {
            EXPECT_EQ(loaded.max_tasks, 77u) << "only the data directory is refused";
        }
        if (std::string(c.dir) == "config") {
            EXPECT_NO_THROW(ZrGetTasksParamsPath());
            continue;
        }
        try {
            ZrGetTasksParamsPath();
            ADD_FAILURE() << "the tasks directory was handed out";
        } catch (const std::runtime_error& e) {
            EXPECT_THAT(e.what(), HasSubstr(dir + " "));
            EXPECT_THAT(e.what(), HasSubstr(c.reason));
        }
    }
}

// Only the root and its directories count: a root inside a shared place such
// as /tmp works.
TEST_F(SettingsRootTest, AParentThatOthersCanWriteIsNotLookedAt)
{
    const std::string shared = Home() + "/shared";
    fs::create_directory(shared);
    fs::permissions(shared, static_cast<fs::perms>(01777));
    setenv("ZR_HOME", (shared + "/mine").c_str(), 1);

    Stored().SaveE();
    ZrLogCapture log;
    TZrParProcConfigData loaded;
    loaded.Load();
    EXPECT_EQ(loaded.max_tasks, 77u);
    EXPECT_EQ(loaded.db_password, "qStoredPw4");
    EXPECT_EQ(log.Count(), 0u);
    EXPECT_EQ(ZrFileMode(shared + "/mine"), 0700) << "a root made here is the user's alone";
}

// Without ZR_HOME, XDG_CONFIG_HOME and HOME there is no root: a clear error,
// never a shared place (/tmp) instead.
TEST_F(SettingsRootTest, WithoutAnyHomeThereIsNoRoot)
{
    const TZrScopedEnv home("HOME", nullptr);
    const TZrScopedEnv xdg("XDG_CONFIG_HOME", nullptr);
    unsetenv("ZR_HOME");
    const bool tmpRootExisted = fs::exists("/tmp/.config/zeralith");
    ZrLogCapture log;

    const char* none = "none of ZR_HOME, XDG_CONFIG_HOME and HOME is set";
    for (const std::function<void()>& call :
         std::vector<std::function<void()>>{[] { ZrConfigRoot(); }, [] { ZrGetConfigString(ZrCfgConfigDir, true); },
                                            [] { ZrGetTasksParamsPath(); }, [] { Stored().SaveE(); }}) {
        try {
            call();
            ADD_FAILURE() << "no error";
        } catch (const std::runtime_error& e) {
            EXPECT_THAT(e.what(), HasSubstr(none));
        }
    }
    log.Clear();
    TZrParProcConfigData loaded;
    loaded.Load();
    ExpectDefaults(loaded);
    EXPECT_TRUE(log.Contains(none));
    EXPECT_EQ(fs::exists("/tmp/.config/zeralith"), tmpRootExisted);

    // A relative XDG_CONFIG_HOME counts as not set.
    const TZrScopedEnv relative("XDG_CONFIG_HOME", "relative/dir");
    EXPECT_THROW(ZrConfigRoot(), std::runtime_error);
    const TZrScopedEnv homeSet("HOME", Home().c_str());
    EXPECT_EQ(ZrConfigRoot(), Home() + "/.config/zeralith/");
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
