// Module start and stop, the module's file path, resource texts and the
// names the shared library exports.
#include "module/ZrModule_Initializer.h"
#include "module/ZrModuleConstants.h"

#include <ZrConfig.h>
#include <ZrCoreUtils.h>
#include <ZrParProcS.h>

#include "ZrTestEnv.h"

#include <gmock/gmock.h>

#include <array>
#include <cstdio>
#include <memory>
#include <set>
#include <string>
#include <vector>

using ::testing::ElementsAre;

namespace {

// Records the host libraries' start and stop calls while it lives.
class HostCallRecorder {
public:
    // Installs a sink that appends each host event to calls and keeps the sink it replaced; the
    // lambda captures this, so the recorder must stay where it is while installed.
    HostCallRecorder()
    {
        previous_ = ZrSetHostTraceSink([this](const char* event) { calls.emplace_back(event); });
    }
    // Putting the earlier sink back lets recorders nest and leaves the global sink as the test
    // found it.
    ~HostCallRecorder() { ZrSetHostTraceSink(previous_); }
    std::vector<std::string> calls;

private:
    TZrHostTraceSink previous_;
};

// Every ModuleTest ends with the module fully stopped, whatever its tests started.
class ModuleTest : public ZrTempHomeTest {
protected:
    // A test may start the module more than once (twice in the first test, then once more), so one
    // stop is not enough; a count left above zero would make the next test's first start call no
    // host library.
    void TearDown() override
    {
        // Leave the module stopped for the next test.
        while (ZrModule_Initializer::getInst().InitCount() > 0)
            Deinit_ZrParProcS();
        ZrTempHomeTest::TearDown();
    }
};

TEST_F(ModuleTest, StartAndStopAreCountedAndCallTheHostInOrder)
{
    HostCallRecorder host;
    Init_ZrParProcS();
    // The second start only raises the count: the host libraries were started by the first, so
    // each is started once.
    Init_ZrParProcS();
    EXPECT_EQ(ZrModule_Initializer::getInst().InitCount(), 2u);
    EXPECT_THAT(host.calls, ElementsAre("Init_ZrConfig", "Init_ZrCoreUtils"));
    EXPECT_EQ(ZrConfigInitCount(), 1);
    EXPECT_EQ(ZrCoreUtilsInitCount(), 1);
    EXPECT_NE(pZrConfigData, nullptr);

    host.calls.clear();
    // With the count at 2, a stop only lowers it; the host libraries stay up and pZrConfigData
    // stays set.
    Deinit_ZrParProcS();
    EXPECT_TRUE(host.calls.empty());
    EXPECT_EQ(ZrModule_Initializer::getInst().InitCount(), 1u);

    // This stop takes the count from 1 to 0, so it reaches the host and clears pZrConfigData.
    Deinit_ZrParProcS();
    // The same order as at start, not the reverse.
    EXPECT_THAT(host.calls, ElementsAre("Deinit_ZrConfig", "Deinit_ZrCoreUtils"));
    EXPECT_EQ(ZrConfigInitCount(), 0);
    EXPECT_EQ(ZrCoreUtilsInitCount(), 0);
    EXPECT_EQ(pZrConfigData, nullptr);

    // A new start begins from the beginning.
    host.calls.clear();
    Init_ZrParProcS();
    EXPECT_THAT(host.calls, ElementsAre("Init_ZrConfig", "Init_ZrCoreUtils"));
}

TEST_F(ModuleTest, StopWithoutStartDoesNothing)
{
    HostCallRecorder host;
    // With the count at 0 a stop neither makes a host call nor takes the count below zero.
    Deinit_ZrParProcS();
    EXPECT_TRUE(host.calls.empty());
    EXPECT_EQ(ZrModule_Initializer::getInst().InitCount(), 0u);
}

TEST_F(ModuleTest, StartRecordsTheFileThatHoldsTheModule)
{
    Init_ZrParProcS();
    const ZrModule_Initializer& m = ZrModule_Initializer::getInst();
    // Linked statically here, so the module lives in the test program.
    EXPECT_NE(m.ModulePath().find("module_test"), std::string::npos) << m.ModulePath();
    // The directory keeps its trailing separator, so directory and file name join back to the
    // whole path.
    EXPECT_EQ(m.ModuleDir() + m.ModuleFileName(), m.ModulePath());
}

struct PathSplitCase {
    const char* path;
    const char* dir;
    const char* fileName;
    const char* ext;
};

// The extension is the text after the last dot of the file name alone: "libZrParProcS.so.5" gives
// "5", a trailing dot gives "", and "/dir.d/file" gives "" because the dot is in the directory.
// Both '/' and '\\' separate, and a path with neither has an empty directory.
TEST(ModulePathSplit, Table)
{
    const PathSplitCase cases[] = {
        {"/usr/lib/app/libZrParProcS.so", "/usr/lib/app/", "libZrParProcS.so", "so"},
        {"/usr/lib/app/libZrParProcS.so.5", "/usr/lib/app/", "libZrParProcS.so.5", "5"},
        {"/opt/lib/ZrParProcS", "/opt/lib/", "ZrParProcS", ""},
        {"/opt/lib/ZrParProcS.", "/opt/lib/", "ZrParProcS.", ""},
        {"libZrParProcS.so", "", "libZrParProcS.so", "so"},
        {"C:\\suite\\bin\\ZrParProcS.dll", "C:\\suite\\bin\\", "ZrParProcS.dll", "dll"},
        {"/dir.d/file", "/dir.d/", "file", ""},
        {"", "", "", ""},
    };
    for (const PathSplitCase& c : cases) {
        const TZrModulePathParts parts = ZrModule_Initializer::SplitModulePath(c.path);
        EXPECT_EQ(parts.dir, c.dir) << c.path;
        EXPECT_EQ(parts.fileName, c.fileName) << c.path;
        EXPECT_EQ(parts.ext, c.ext) << c.path;
    }
}

TEST_F(ModuleTest, ResourceTextsFoundAndMissing)
{
    const ZrModule_Initializer& m = ZrModule_Initializer::getInst();
    // The fallback is returned only when the key has no text; it defaults to "".
    EXPECT_EQ(m.get_resource_string("global.AbortProcessing"), "Abort processing?");
    EXPECT_EQ(m.get_resource_string("global.AbortProcessing", "fallback"), "Abort processing?");
    EXPECT_EQ(m.get_resource_string("global.NoSuchKey"), "");
    EXPECT_EQ(m.get_resource_string("global.NoSuchKey", "fallback"), "fallback");

    // The texts are kept per module name; setting, removing and resetting one changes what
    // get_resource_string returns at once, and a reset restores the file's texts.
    ZrSetResString("ZrParProcS", "global.AbortProcessing", "Stop?");
    EXPECT_EQ(m.get_resource_string("global.AbortProcessing"), "Stop?");
    ZrRemoveResString("ZrParProcS", "global.AbortProcessing");
    EXPECT_EQ(m.get_resource_string("global.AbortProcessing", "gone"), "gone");
    ZrResetResStrings("ZrParProcS");
    EXPECT_EQ(m.get_resource_string("global.AbortProcessing"), "Abort processing?");
}

TEST_F(ModuleTest, EveryKeyOfTheModuleHasAnEnglishText)
{
    const char* keys[] = {
        "global.DefaultTaskName", "global.ErrTaskCreate_name", "global.ErrParamsLoad_msg",
        "global.ErrTasksFailed_list_eos", "global.AbortProcessing", "global.WarnTasksWaiting",
        "global.DbNotOpenedError", "global.DefaultZrVer", "global.DefaultCompName",
        "global.CompTypeClient", "global.CompTypeMonitor", "global.CompTypeUnknown",
        "global.ErrTaskStoreVersion_found_needed", "global.ErrTaskStoreExists_version",
        "global.ErrTaskStoreMigration_file_reason", "global.ErrTaskStore_reason", "global.ErrTaskPost_name_reason",
        "global.ErrTaskUnknownDependence_id", "global.ErrTaskIdsUsedUp", "global.ErrTaskRunTimeLimit_ms",
        "global.WarnTaskStoreUnreachable_reason", "global.ErrTaskStoreNoKind_reason", "global.ErrTaskRetries_n",
    };
    // An empty text counts as missing here, since the default fallback is also "".
    for (const char* key : keys)
        EXPECT_NE(ZrModule_Initializer::getInst().get_resource_string(key), "") << key;
}

TEST(ModuleConstants, LoadTimeValues)
{
    EXPECT_EQ(PARAM_FILE_PATH, "ParProcTasks\\");
    // 12 letters and one backslash make 13 bytes.
    EXPECT_EQ(PARAM_FILE_PATH.size(), 13u);
    EXPECT_EQ(ParProcTaskPostDelay, 100);
}

// The dynamic symbols that libZrParProcS.so defines, demangled.
std::vector<std::string> ExportedSymbols()
{
    // ZR_TEST_LIB_DIR is a string literal joined to the command at compile time; -C demangles, so
    // C++ names come with their parameter lists.
    const std::string cmd = "nm -D --defined-only -C " ZR_TEST_LIB_DIR "/libZrParProcS.so";
    // pclose runs on every return path, including the early one when popen fails.
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(cmd.c_str(), "r"), pclose);
    std::vector<std::string> names;
    // A failed popen yields an empty list, which the export test turns into a failure.
    if (!pipe)
        return names;
    std::array<char, 4096> line{};
    while (fgets(line.data(), line.size(), pipe.get())) {
        std::string s = line.data();
        if (!s.empty() && s.back() == '\n')
            s.pop_back();
        // "<address> <type> <name>"
        const std::size_t first = s.find(' ');
        // For "0000000000012340 T Init_ZrParProcS" the spaces fall at 16 and 18; lines with fewer
        // than two spaces are skipped.
        const std::size_t second = first == std::string::npos ? first : s.find(' ', first + 1);
        if (second == std::string::npos)
            continue;
        // Everything after the second space is kept, so demangled names with spaces, such as
        // "vtable for TZrParProcTask", stay whole.
        std::string name = s.substr(second + 1);
        // Drop the symbol version ("@@ZRPARPROCS_1").
        if (const std::size_t at = name.find('@'); at != std::string::npos)
            name.erase(at);
        names.push_back(name);
    }
    return names;
}

TEST(ModuleExports, OnlyTheDocumentedNamesLeaveTheLibrary)
{
    const std::vector<std::string> names = ExportedSymbols();
    ASSERT_FALSE(names.empty()) << "nm found no symbols";
    const std::set<std::string> all(names.begin(), names.end());
    EXPECT_TRUE(all.count("Init_ZrParProcS")) << "entry point missing or mangled";
    EXPECT_TRUE(all.count("Deinit_ZrParProcS")) << "entry point missing or mangled";
    EXPECT_TRUE(all.count("ParProcTaskPostDelay"));

    // Prefixes ending in "(" admit only a function of exactly that name, not longer names that
    // begin the same way.
    const char* allowedPrefixes[] = {
        "Init_ZrParProcS", "Deinit_ZrParProcS", "ParProcTaskPostDelay", "ZrGetTasksParamsPath",
        "ZrTasksParamsPathCreate(", "ZrTasksParamsPathRemove(", "OpenDb(", "ZrDbReachedCount(", "ZrTaskStore", "TZrParProc",
        "typeinfo for TZrParProc", "typeinfo name for TZrParProc", "vtable for TZrParProc", "ZRPARPROCS_1",
        "ZrTaskChannelFormat", "ZrTaskChannelParse(",
    };
    for (const std::string& name : names) {
        // Checked apart from the prefixes, so a name that mentions the initializer anywhere, even
        // inside an allowed function's parameters, still fails.
        EXPECT_EQ(name.find("ZrModule_Initializer"), std::string::npos) << name;
        bool allowed = false;
        for (const char* prefix : allowedPrefixes)
            allowed = allowed || name.rfind(prefix, 0) == 0;
        EXPECT_TRUE(allowed) << "unexpected export: " << name;
    }
}

} // namespace
