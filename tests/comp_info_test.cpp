// The computer record: defaults, display texts, the log dump, copying, and
// the throttling of task starts.
#include <ZrParProcCompInfo.h>

#include <ZrResources.h>

#include "ZrTestEnv.h"

#include <QThread>

#include <gmock/gmock.h>

#include <array>
#include <sstream>
#include <string>
#include <vector>

using ::testing::ElementsAreArray;

namespace {

// Every resource text these tests read, replace or remove lives in this module, and TearDown
// resets the whole module.
const char* const kModule = "ZrParProcS";

// Gives an empty string when LoadResString fails or hands back no text, so a missing text compares
// equal to an empty field.
std::string ModuleText(const std::string& key)
{
    const std::string* text = nullptr;
    return LoadResString(kModule, key, &text) && text ? *text : std::string();
}

// std::getline drops each newline and yields no empty last line for text that ends with one, so a
// dump of eleven lines splits into exactly eleven entries.
std::vector<std::string> SplitLines(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

// How many starts the record counts now, found by the smallest limit that
// lets one more task start with no task running. Expired starts are dropped
// on the way, as every CanStartNewTask does.
unsigned StartsInProgress(TZrParProcCompInfo& record)
{
    // The three fields changed below are saved and restored, so the record comes back as it was
    // except for expired starts. Trace with one start in progress: limit 1 refuses (0 running plus
    // 1 start), limit 2 accepts, so the loop stops with starts = 1.
    const unsigned savedMax = record.GetMaxParTasks();
    const unsigned savedCur = record.GetCurTasks();
    const bool savedActive = record.GetActive();
    record.SetCurTasks(0);
    record.SetActive(true);
    unsigned starts = 0;
    for (;; ++starts) {
        record.SetMaxParTasks(static_cast<int>(starts + 1));
        // The bound of 1000 keeps a record that never accepts from looping forever; such a record
        // reports 1001.
        if (record.CanStartNewTask() || starts > 1000)
            break;
    }
    // The getters return unsigned values and the setters take int, so each saved value is cast
    // back for the setter.
    record.SetMaxParTasks(static_cast<int>(savedMax));
    record.SetCurTasks(static_cast<int>(savedCur));
    record.SetActive(savedActive);
    return starts;
}

// Long enough never to pass during a test.
constexpr unsigned kNeverMs = 60000;

// The fixture resets the module's texts before the base TearDown runs, so a text replaced or
// removed in one test does not reach the next.
class CompInfoTest : public ZrTempHomeTest {
protected:
    void TearDown() override
    {
        ZrResetResStrings(kModule);
        ZrTempHomeTest::TearDown();
    }

    // A client with two running tasks and room for three.
    static TZrParProcCompInfo ClientWithOnePlaceLeft()
    {
        // With two running tasks under a limit of three, a single AddTaskBeingStarted fills the
        // last place and makes CanStartNewTask refuse.
        TZrParProcCompInfo record;
        record.SetCompType(ctClient);
        record.SetCurTasks(2);
        record.SetMaxParTasks(3);
        return record;
    }
};

TEST_F(CompInfoTest, NewRecordHasTheDefaults)
{
    // Without these texts, the comparisons below would pass with two empty strings and prove
    // nothing.
    ASSERT_FALSE(ModuleText("global.DefaultCompName").empty());
    ASSERT_FALSE(ModuleText("global.DefaultZrVer").empty());

    TZrParProcCompInfo record;
    EXPECT_EQ(record.GetID(), 0u);
    EXPECT_EQ(record.GetCompType(), ctUnknown);
    EXPECT_FALSE(record.GetConnected());
    // The default core count is whatever Qt reports for this machine, so the test reads the same
    // source instead of a fixed number.
    EXPECT_EQ(record.GetCoreNum(), QThread::idealThreadCount());
    EXPECT_EQ(record.GetMaxParTasks(), 0u);
    EXPECT_EQ(record.GetCurTasks(), 0u);
    EXPECT_EQ(record.GetZrBuild(), 0);
    EXPECT_TRUE(record.GetActive());
    EXPECT_EQ(record.GetCompName(), ModuleText("global.DefaultCompName"));
    EXPECT_EQ(record.GetZrVer(), ModuleText("global.DefaultZrVer"));
    EXPECT_EQ(record.GetCompInfoAsString(TZrParProcCompInfo::siCompType), ModuleText("global.CompTypeUnknown"));
    EXPECT_EQ(record.GetIP(), "");
    // A new record has a limit of 0 parallel tasks, and a limit of 0 refuses every start.
    EXPECT_FALSE(record.CanStartNewTask()) << "a new record has no room for tasks";
}

// The defaults are read when the record is constructed. Records built earlier keep the texts they
// took, and later changes to the resources do not reach them.
TEST_F(CompInfoTest, DefaultTextsAreLookedUpWhenTheRecordIsBuilt)
{
    ZrSetResString(kModule, "global.DefaultCompName", "Rechner ohne Namen");
    ZrSetResString(kModule, "global.DefaultZrVer", "Version unbekannt");
    TZrParProcCompInfo record;
    EXPECT_EQ(record.GetCompName(), "Rechner ohne Namen");
    EXPECT_EQ(record.GetZrVer(), "Version unbekannt");

    ZrRemoveResString(kModule, "global.DefaultCompName");
    ZrRemoveResString(kModule, "global.DefaultZrVer");
    TZrParProcCompInfo withoutTexts;
    // When the key is gone, the default is an empty string.
    EXPECT_EQ(withoutTexts.GetCompName(), "");
    EXPECT_EQ(withoutTexts.GetZrVer(), "");
    EXPECT_EQ(record.GetCompName(), "Rechner ohne Namen") << "built records keep their texts";
}

TEST_F(CompInfoTest, AccessorsStoreTheirArgument)
{
    TZrParProcCompInfo record;
    // Values outside the usual ranges: the two task counts store negatives as unsigned, so -1
    // reads back as 4294967295 and -2 as 4294967294. The core count and the build number stay
    // signed.
    record.SetID(0xFFFFFFFFu);
    record.SetCompType(ctMonitor);
    record.SetConnected(true);
    record.SetCoreNum(-3);
    record.SetMaxParTasks(-1);
    record.SetCurTasks(-2);
    record.SetZrBuild(-7);
    record.SetActive(false);
    record.SetZrVer("5.2.1");
    record.SetCompName("node-07");
    // RetrieveCompName is called after SetCompName, and the name set before it must survive.
    record.RetrieveCompName();

    EXPECT_EQ(record.GetID(), 0xFFFFFFFFu);
    EXPECT_EQ(record.GetCompType(), ctMonitor);
    EXPECT_TRUE(record.GetConnected());
    EXPECT_EQ(record.GetCoreNum(), -3);
    EXPECT_EQ(record.GetMaxParTasks(), 4294967295u);
    EXPECT_EQ(record.GetCurTasks(), 4294967294u);
    EXPECT_EQ(record.GetZrBuild(), -7);
    EXPECT_FALSE(record.GetActive());
    EXPECT_EQ(record.GetZrVer(), "5.2.1");
    EXPECT_EQ(record.GetCompName(), "node-07") << "RetrieveCompName leaves the name alone";
}

// Display texts by role, for the indexes -1 to 7. The role texts are replaced
// so that a hard-coded English name would show, and "Unknown" for an index
// out of range is told apart from the unknown role's text.
TEST_F(CompInfoTest, InfoStringsByRoleAndIndex)
{
    ZrSetResString(kModule, "global.CompTypeClient", "role:client");
    ZrSetResString(kModule, "global.CompTypeMonitor", "role:monitor");
    ZrSetResString(kModule, "global.CompTypeUnknown", "role:unknown");

    // Index i is stored at position i + 1, so the index -1 sits at position 0.
    struct Row {
        TCompType type;
        std::array<const char*, 9> texts; // indexes -1 .. 7
    };
    // Both ends of the range, -1 and 7, give the literal "Unknown" and not the unknown role's
    // text. A monitor shows empty texts from index 3 onward. The role value 5 falls back to the
    // unknown role's text.
    const Row rows[] = {
        {ctUnknown, {"Unknown", "node-07", "", "role:unknown", "4", "16", "12", "5.2.1", "Unknown"}},
        {ctClient, {"Unknown", "node-07", "", "role:client", "4", "16", "12", "5.2.1", "Unknown"}},
        {ctMonitor, {"Unknown", "node-07", "", "role:monitor", "", "", "", "", ""}},
        {static_cast<TCompType>(5), {"Unknown", "node-07", "", "role:unknown", "4", "16", "12", "5.2.1", "Unknown"}},
    };

    for (const Row& row : rows) {
        TZrParProcCompInfo record;
        record.SetCompType(row.type);
        record.SetCompName("node-07");
        record.SetCurTasks(4);
        record.SetCoreNum(16);
        record.SetMaxParTasks(12);
        record.SetZrVer("5.2.1");
        for (int index = -1; index <= 7; ++index) {
            // The int is cast to the enum so that indexes outside the declared ones reach
            // GetCompInfoAsString.
            EXPECT_EQ(record.GetCompInfoAsString(static_cast<TZrParProcCompInfo::TStringIndex>(index)),
                      row.texts[static_cast<std::size_t>(index + 1)])
                << "type " << row.type << ", index " << index;
        }
    }
}

// Negative counts are shown as their unsigned values: -1 gives 4294967295 and -2 gives 4294967294.
// The core count is also shown unsigned, although its getter is signed.
TEST_F(CompInfoTest, CountsPrintAsUnsigned)
{
    TZrParProcCompInfo record;
    record.SetCompType(ctClient);
    record.SetCurTasks(-1);
    record.SetCoreNum(-1);
    record.SetMaxParTasks(-2);
    EXPECT_EQ(record.GetCompInfoAsString(TZrParProcCompInfo::siCurTasks), "4294967295");
    EXPECT_EQ(record.GetCompInfoAsString(TZrParProcCompInfo::siCoreNum), "4294967295");
    EXPECT_EQ(record.GetCompInfoAsString(TZrParProcCompInfo::siMaxParTasks), "4294967294");
}

TEST_F(CompInfoTest, DumpOfANewRecord)
{
    TZrParProcCompInfo record;
    // The capture is created after the record, so only the dump is collected, as a single log
    // record.
    ZrLogCapture log;
    record.WriteCompToLog();

    const std::vector<TZrLogRecord> records = log.Records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].kind, TZrLogKind::Info);
    // The dump is a single Info record at level 3, with its lines joined inside the text.
    EXPECT_EQ(records[0].level, 3);
    const std::string cores = std::to_string(static_cast<unsigned>(QThread::idealThreadCount()));
    const std::vector<std::string> expected = {
        "ParProcCompInfo dump:",
        "    ID:          0x00000000",
        "    CompType:    Unknown (0)",
        "    Connected:   0",
        "    CoreNum:     " + cores,
        "    MaxParTasks: 0",
        "    CurTasks:    0",
        "    ZrBuild:     0",
        "    Active:      1",
        "    ZrVer:       " + ModuleText("global.DefaultZrVer"),
        "    CompName:    " + ModuleText("global.DefaultCompName"),
    };
    EXPECT_THAT(SplitLines(records[0].text), ElementsAreArray(expected));
    // The last line has no trailing newline.
    EXPECT_NE(records[0].text.back(), '\n');
}

// Worked values for the dump: ID 31 prints as eight uppercase hex digits, 0x0000001F. The role 5
// prints as "Unknown (5)". CurTasks -1 prints unsigned. The "%" in the version and the name comes
// out as written.
TEST_F(CompInfoTest, DumpOfAFilledRecord)
{
    // The dump keeps its English role names whatever the display texts say.
    ZrSetResString(kModule, "global.CompTypeUnknown", "role:unknown");
    TZrParProcCompInfo record;
    record.SetID(31);
    record.SetCompType(static_cast<TCompType>(5));
    record.SetConnected(true);
    record.SetCoreNum(8);
    record.SetMaxParTasks(6);
    record.SetCurTasks(-1);
    record.SetZrBuild(1234);
    record.SetActive(false);
    record.SetZrVer("5.2.1 (100% build)");
    record.SetCompName("rack%s-node");
    // The dump has no line for starts in progress, so this start leaves the eleven lines
    // unchanged.
    record.AddTaskBeingStarted(9, kNeverMs);

    ZrLogCapture log;
    record.WriteCompToLog();

    const std::vector<TZrLogRecord> records = log.Records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].level, 3);
    // clang-format off
    const std::vector<std::string> expected = {
        "ParProcCompInfo dump:",
        "    ID:          0x0000001F",
        "    CompType:    Unknown (5)",
        "    Connected:   1",
        "    CoreNum:     8",
        "    MaxParTasks: 6",
        "    CurTasks:    4294967295",
        "    ZrBuild:     1234",
        "    Active:      0",
        "    ZrVer:       5.2.1 (100% build)",
        "    CompName:    rack%s-node",
    };
    // clang-format on
    EXPECT_THAT(SplitLines(records[0].text), ElementsAreArray(expected));
}

// The role value -1 prints as 4294967295, so the number in parentheses is written unsigned.
TEST_F(CompInfoTest, DumpNamesTheRolesInEnglish)
{
    ZrSetResString(kModule, "global.CompTypeClient", "role:client");
    ZrSetResString(kModule, "global.CompTypeMonitor", "role:monitor");
    const struct {
        TCompType type;
        const char* line;
    } cases[] = {
        {ctClient, "    CompType:    Client (1)"},
        {ctMonitor, "    CompType:    Monitor (2)"},
        {static_cast<TCompType>(-1), "    CompType:    Unknown (4294967295)"},
    };
    for (const auto& c : cases) {
        TZrParProcCompInfo record;
        record.SetCompType(c.type);
        ZrLogCapture log;
        record.WriteCompToLog();
        ASSERT_EQ(log.Count(), 1u);
        const std::vector<std::string> lines = SplitLines(log.Records()[0].text);
        // The dump has a header line and ten field lines, and the role is always on the third
        // line.
        ASSERT_EQ(lines.size(), 11u);
        EXPECT_EQ(lines[2], c.line);
    }
}

// The copy constructor takes every field but starts with an empty list of starts in progress.
TEST_F(CompInfoTest, CopyTakesTheFieldsButNotTheStartsInProgress)
{
    TZrParProcCompInfo source = ClientWithOnePlaceLeft();
    source.SetID(31);
    source.SetConnected(true);
    source.SetCoreNum(8);
    source.SetZrBuild(1234);
    source.SetZrVer("5.2.1");
    source.SetCompName("node-07");
    source.AddTaskBeingStarted(7, kNeverMs);
    // This confirms the start holds the last place, so the copy's CanStartNewTask returning true
    // can only come from the start not being copied.
    ASSERT_FALSE(source.CanStartNewTask());

    TZrParProcCompInfo copy(source);
    EXPECT_EQ(copy.GetID(), 31u);
    EXPECT_EQ(copy.GetCompType(), ctClient);
    EXPECT_TRUE(copy.GetConnected());
    EXPECT_EQ(copy.GetCoreNum(), 8);
    EXPECT_EQ(copy.GetMaxParTasks(), 3u);
    EXPECT_EQ(copy.GetCurTasks(), 2u);
    EXPECT_EQ(copy.GetZrBuild(), 1234);
    EXPECT_TRUE(copy.GetActive());
    EXPECT_EQ(copy.GetZrVer(), "5.2.1");
    EXPECT_EQ(copy.GetCompName(), "node-07");
    EXPECT_TRUE(copy.CanStartNewTask()) << "the copy counts only CurTasks";
    EXPECT_EQ(StartsInProgress(copy), 0u);
    EXPECT_EQ(StartsInProgress(source), 1u) << "copying leaves the source's starts alone";
}

TEST_F(CompInfoTest, AssignmentKeepsTheTargetsOwnStartsInProgress)
{
    TZrParProcCompInfo source = ClientWithOnePlaceLeft();
    source.SetID(5);
    source.SetCompName("node-05");
    source.SetZrVer("6.0");
    source.SetActive(false);
    source.AddTaskBeingStarted(1, kNeverMs);
    source.AddTaskBeingStarted(2, kNeverMs);

    TZrParProcCompInfo target;
    target.AddTaskBeingStarted(7, kNeverMs);
    // The assignment returns the target itself. The target keeps its own start for task 7 rather
    // than the source's starts for tasks 1 and 2.
    TZrParProcCompInfo& result = (target = source);

    EXPECT_EQ(&result, &target);
    EXPECT_EQ(target.GetID(), 5u);
    EXPECT_EQ(target.GetCompType(), ctClient);
    EXPECT_EQ(target.GetCompName(), "node-05");
    EXPECT_EQ(target.GetZrVer(), "6.0");
    EXPECT_EQ(target.GetCurTasks(), 2u);
    EXPECT_EQ(target.GetMaxParTasks(), 3u);
    EXPECT_FALSE(target.GetActive());
    EXPECT_EQ(StartsInProgress(target), 1u);
    target.FreeTaskBeingStarted(7);
    // Freeing task 7 empties the list, which shows the single start kept was task 7 and not one of
    // the source's.
    EXPECT_EQ(StartsInProgress(target), 0u) << "the start kept was the target's own, task 7";
    EXPECT_EQ(StartsInProgress(source), 2u);
}

TEST_F(CompInfoTest, SelfAssignmentChangesNothing)
{
    TZrParProcCompInfo record = ClientWithOnePlaceLeft();
    record.SetCompName("node-07");
    record.AddTaskBeingStarted(7, kNeverMs);
    // The record is assigned to itself through a const reference; its fields and its start in
    // progress must stay.
    const TZrParProcCompInfo& alias = record;
    record = alias;
    EXPECT_EQ(record.GetCompName(), "node-07");
    EXPECT_EQ(record.GetCurTasks(), 2u);
    EXPECT_EQ(StartsInProgress(record), 1u);
}

TEST_F(CompInfoTest, StartInProgressHoldsAPlaceUntilItExpires)
{
    TZrParProcCompInfo record = ClientWithOnePlaceLeft();
    EXPECT_TRUE(record.CanStartNewTask());
    // A timeout of 30 ms. The sleep of 45 ms below leaves a 15 ms margin before the next check.
    record.AddTaskBeingStarted(7, 30);
    EXPECT_FALSE(record.CanStartNewTask());
    // Registering a start fills a place for CanStartNewTask but leaves CurTasks unchanged.
    EXPECT_EQ(record.GetCurTasks(), 2u) << "a start is not a running task";
    QThread::msleep(45);
    EXPECT_TRUE(record.CanStartNewTask());
    EXPECT_EQ(StartsInProgress(record), 0u) << "the expired start is gone";
}

TEST_F(CompInfoTest, FreedStartGivesItsPlaceBackAtOnce)
{
    TZrParProcCompInfo record = ClientWithOnePlaceLeft();
    record.AddTaskBeingStarted(7, kNeverMs);
    ASSERT_FALSE(record.CanStartNewTask());
    // Task 8 was never added, so freeing it changes nothing and the start for task 7 keeps its
    // place.
    record.FreeTaskBeingStarted(8);
    EXPECT_FALSE(record.CanStartNewTask()) << "freeing an unknown task changes nothing";
    EXPECT_EQ(StartsInProgress(record), 1u);
    record.FreeTaskBeingStarted(7);
    EXPECT_TRUE(record.CanStartNewTask());
    EXPECT_EQ(record.GetCurTasks(), 2u);
}

TEST_F(CompInfoTest, AddingATaskAgainRestartsItsWaitWithTheNewTimeOut)
{
    TZrParProcCompInfo record = ClientWithOnePlaceLeft();
    // Timeline: the first add at 0 ms with 50 ms, the second at 40 ms with 90 ms. At 70 ms the
    // first wait would be over, but the second has 60 ms left.
    record.AddTaskBeingStarted(7, 50);
    QThread::msleep(40);
    record.AddTaskBeingStarted(7, 90);
    QThread::msleep(30);
    // 70 ms after the first call, 30 ms after the second.
    EXPECT_FALSE(record.CanStartNewTask()) << "the wait counts from the second call";
    EXPECT_EQ(StartsInProgress(record), 1u) << "one entry per task";
    // This brings the time to about 100 ms after the second add, past its 90 ms, so the place is
    // free again.
    QThread::msleep(70);
    EXPECT_TRUE(record.CanStartNewTask());
}

TEST_F(CompInfoTest, ZeroTimeOutExpiresOneMillisecondLater)
{
    TZrParProcCompInfo record = ClientWithOnePlaceLeft();
    // An update in the same millisecond keeps the start; a few tries make
    // sure one of them lands in the millisecond of the add.
    bool keptInSameMillisecond = false;
    // Each new add of task 7 replaces its entry. The loop stops at the first check that falls in
    // the same millisecond as its add, with at most 100 tries.
    for (int attempt = 0; attempt < 100 && !keptInSameMillisecond; ++attempt) {
        record.AddTaskBeingStarted(7, 0);
        keptInSameMillisecond = !record.CanStartNewTask();
    }
    EXPECT_TRUE(keptInSameMillisecond);

    // After a 3 ms sleep, a start with timeout 0 has expired. UpdateTasksBeingStarted drops it
    // without any call to CanStartNewTask.
    record.AddTaskBeingStarted(7, 0);
    QThread::msleep(3);
    record.UpdateTasksBeingStarted();
    EXPECT_TRUE(record.CanStartNewTask());
}

// One running task plus three starts makes 4, which is not below the limit of 3. After 25 ms the
// two 10 ms starts have expired: 1 + 1 = 2, which is below 3.
TEST_F(CompInfoTest, OnlyTheExpiredOfSeveralStartsAreDropped)
{
    TZrParProcCompInfo record = ClientWithOnePlaceLeft();
    record.SetCurTasks(1);
    record.AddTaskBeingStarted(1, 10);
    record.AddTaskBeingStarted(2, kNeverMs);
    record.AddTaskBeingStarted(3, 10);
    EXPECT_FALSE(record.CanStartNewTask());
    QThread::msleep(25);
    EXPECT_TRUE(record.CanStartNewTask()) << "one running task and one start in progress leave a place";
    EXPECT_EQ(StartsInProgress(record), 1u);
    record.FreeTaskBeingStarted(2);
    EXPECT_EQ(StartsInProgress(record), 0u) << "the start left was task 2";
}

TEST_F(CompInfoTest, InactiveOrLimitlessComputerNeverTakesATask)
{
    // Inactive records refuse even with room (3 or 1000 places). A limit of 0 refuses whether or
    // not the record is active.
    const struct {
        int maxParTasks;
        int curTasks;
        bool active;
    } cases[] = {
        {3, 0, false},
        {1000, 2, false},
        {0, 0, true},
        {0, 0, false},
    };
    for (const auto& c : cases) {
        TZrParProcCompInfo record;
        record.SetMaxParTasks(c.maxParTasks);
        record.SetCurTasks(c.curTasks);
        record.SetActive(c.active);
        EXPECT_FALSE(record.CanStartNewTask())
            << "MaxParTasks " << c.maxParTasks << ", CurTasks " << c.curTasks << ", Active " << c.active;
    }
}

// Trace: 0 goes up twice and down once to 1. After freeing the start, two more decrements go 1, 0,
// then 4294967295. That count is not below the limit of 5, so the start is refused until the count
// is set back to 0.
TEST_F(CompInfoTest, CurTasksCountsAndWrapsBelowZero)
{
    TZrParProcCompInfo record;
    record.SetMaxParTasks(5);
    record.AddTaskBeingStarted(7, kNeverMs);
    record.IncrementCurTasks();
    record.IncrementCurTasks();
    record.DecrementCurTasks();
    EXPECT_EQ(record.GetCurTasks(), 1u);
    EXPECT_EQ(StartsInProgress(record), 1u) << "counting leaves the starts alone";

    record.FreeTaskBeingStarted(7);
    record.DecrementCurTasks();
    record.DecrementCurTasks();
    EXPECT_EQ(record.GetCurTasks(), 4294967295u);
    EXPECT_FALSE(record.CanStartNewTask());
    record.SetCurTasks(0);
    EXPECT_TRUE(record.CanStartNewTask());
}

// In 32-bit unsigned arithmetic, 4294967295 running plus one start would wrap to 0, which is below
// 5. The test requires a refusal, so the sum must not wrap.
TEST_F(CompInfoTest, WrappedCountPlusStartsDoesNotWrapBackUnderTheLimit)
{
    TZrParProcCompInfo record;
    record.SetMaxParTasks(5);
    record.SetCurTasks(-1);
    record.AddTaskBeingStarted(1, kNeverMs);
    EXPECT_FALSE(record.CanStartNewTask());
}

} // namespace
