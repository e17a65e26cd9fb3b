// The core utility and configuration host libraries, apart from x-ini trees.
#include <ZrConfig.h>
#include <ZrCoreUtils.h>

#include "ZrTestEnv.h"

#include <gmock/gmock.h>

#include <atomic>
#include <csignal>
#include <filesystem>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

using namespace var_a_legacy;

namespace {

// Counts live instances in a shared atomic counter, so the tests can tell exactly when var_a
// destroys the object it holds: construction adds one and destruction takes one away.
struct Counted {
    static std::atomic<int> alive;
    explicit Counted(int v) : value(v) { ++alive; }
    ~Counted() { --alive; }
    int value;
};
// Starts at zero. Both VarA tests rely on every earlier instance having been destroyed, so an
// object left alive by one test shows up as a wrong count in the next.
std::atomic<int> Counted::alive{0};

// Its constructor always throws, so make_var_a has to let the exception out instead of returning a
// handle.
struct Throws {
    Throws() { throw std::runtime_error("constructor failed"); }
};

TEST(VarA, OneAllocationCountedAndDestroyedOnLastRelease)
{
    {
        // The next check compares the object's address with the embedded storage of item(). It
        // passes only when the control block and the object come from one allocation.
        var_a<Counted*> a = make_var_a<Counted>(7);
        EXPECT_EQ(a.use_count(), 1);
        // The object lies right behind its control block.
        EXPECT_EQ(reinterpret_cast<char*>(a.get()),
                  reinterpret_cast<char*>(static_cast<TEmbedded_var_a_item<Counted>*>(a.item())->storage));
        // A copy shares ownership, so the count goes from 1 to 2.
        var_a<Counted*> b = a;
        EXPECT_EQ(a.use_count(), 2);
        EXPECT_EQ(b->value, 7);
        // A move hands ownership over without changing the count: b becomes empty and c still
        // reports 2.
        var_a<Counted*> c = std::move(b);
        EXPECT_FALSE(b);
        EXPECT_EQ(c.use_count(), 2);
        // After a is dropped, c is the only owner left, so exactly one Counted must still be
        // alive.
        a.reset();
        EXPECT_EQ(Counted::alive, 1);
    }
    // Leaving the block destroys c, the last owner, which must run ~Counted and bring the count
    // back to 0.
    EXPECT_EQ(Counted::alive, 0);
    // A default-constructed handle owns nothing: it tests false and reports a use count of 0.
    var_a<Counted*> empty;
    EXPECT_FALSE(empty);
    EXPECT_EQ(empty.use_count(), 0);
    EXPECT_THROW(make_var_a<Throws>(), std::runtime_error);
}

TEST(VarA, CountsStayExactWhenManyThreadsCopyAndRelease)
{
    // Eight threads each run 200000 rounds of two copies and two releases on one object. A lost
    // increment or decrement would leave the count off from 1 or free the object too early.
    var_a<Counted*> shared = make_var_a<Counted>(1);
    constexpr int kThreads = 8;
    constexpr int kRounds = 200000;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&shared] {
            for (int i = 0; i < kRounds; ++i) {
                var_a<Counted*> copy = shared;
                var_a<Counted*> second = copy;
                // ASSERT inside the lambda ends only that round's lambda, but it still records the
                // failure.
                ASSERT_EQ(second->value, 1);
            }
        });
    for (std::thread& t : threads)
        t.join();
    // After every join only `shared` owns the object, so the count must be exactly 1 again.
    EXPECT_EQ(shared.use_count(), 1);
    EXPECT_EQ(Counted::alive, 1);
    shared.reset();
    EXPECT_EQ(Counted::alive, 0);
}

TEST(ZrPathTest, SeparatorsJoinAndParts)
{
    // toSysStr turns backslashes into forward slashes.
    EXPECT_EQ(TZrPath("/data/suite/ParProcTasks\\0x1A.xml").toSysStr(), "/data/suite/ParProcTasks/0x1A.xml");
    // A trailing separator on the left side is not doubled by the join. An empty left side gives
    // the right side alone.
    EXPECT_EQ((TZrPath("/a/b/") / TZrPath(".pppwd")).toSysStr(), "/a/b/.pppwd");
    EXPECT_EQ((TZrPath("/a/b") / TZrPath("c")).toSysStr(), "/a/b/c");
    EXPECT_EQ((TZrPath("") / TZrPath("c")).toSysStr(), "c");
    EXPECT_EQ(TZrPath("/a/b/c.xml").FileName(), "c.xml");
    EXPECT_EQ(TZrPath("/a/b/c.xml").Parent().toSysStr(), "/a/b");
    EXPECT_TRUE(ZrIsAbsolutePath(TZrPath("/srv/work/0x1F.xml")));
    // A leading backslash counts as absolute, just as a leading slash does. An empty path does
    // not.
    EXPECT_TRUE(ZrIsAbsolutePath(TZrPath("\\srv\\work")));
    EXPECT_FALSE(ZrIsAbsolutePath(TZrPath("0x1F")));
    EXPECT_FALSE(ZrIsAbsolutePath(TZrPath("")));
}

// Each test gets its own temporary home directory from ZrTempHomeTest, reached through Home().
class FileOpsTest : public ZrTempHomeTest {};

TEST_F(FileOpsTest, DirectoriesAndFiles)
{
    // Mixed separators and a trailing backslash. ZrCreateDirectory must create all three levels in
    // one call.
    const std::string dir = Home() + "/x/y\\z\\";
    EXPECT_FALSE(ZrDirExists(dir));
    EXPECT_TRUE(ZrCreateDirectory(dir));
    EXPECT_TRUE(ZrDirExists(Home() + "/x/y/z"));
    ZrWriteFile(Home() + "/x/y/z/f", "1");
    EXPECT_TRUE(ZrFileExists(Home() + "/x/y/z/f"));
    // ZrFileExists is false for a directory; ZrDirExists is the check for those.
    EXPECT_FALSE(ZrFileExists(Home() + "/x/y/z"));
    EXPECT_FALSE(ZrDeleteFile(Home() + "/x/y/z")); // never a directory
    EXPECT_TRUE(ZrDeleteFile(Home() + "/x/y/z/f"));
    // Deleting a file that is already gone reports false.
    EXPECT_FALSE(ZrDeleteFile(Home() + "/x/y/z/f"));

    // Removal takes links away without following them.
    const std::string outside = Home() + "/outside";
    ZrCreateDirectory(outside);
    ZrWriteFile(outside + "/keep", "k");
    // The link inside the tree points outside it. The recursive removal must delete the link
    // itself, so outside/keep survives.
    ASSERT_EQ(symlink(outside.c_str(), (Home() + "/x/y/z/link").c_str()), 0);
    EXPECT_TRUE(ZrRemoveDirectoryEx(Home() + "/x", true, true, nullptr));
    EXPECT_FALSE(ZrDirExists(Home() + "/x"));
    EXPECT_TRUE(ZrFileExists(outside + "/keep"));
    // Removing a directory that does not exist counts as success.
    EXPECT_TRUE(ZrRemoveDirectoryEx(Home() + "/missing", true, true, nullptr));

    // A link given as the directory, with a final separator as a directory
    // string has it: not looked through.
    ASSERT_EQ(symlink(outside.c_str(), (Home() + "/dirlink").c_str()), 0);
    // With each of the three endings, a link given as the directory is refused rather than removed
    // or followed.
    for (const char* end : {"/", "\\", ""})
        EXPECT_FALSE(ZrRemoveDirectoryEx(Home() + "/dirlink" + end, true, true, nullptr)) << end;
    EXPECT_TRUE(ZrFileExists(outside + "/keep"));
}

TEST_F(FileOpsTest, WriteStreamReplacesTheFileOnlyOnClose)
{
    const std::string file = Home() + "/f.txt";
    ZrWriteFile(file, "old");
    // A non-default mode lets the check after Close show whether replacing the file kept it.
    chmod(file.c_str(), 0640);
    {
        // Until Close, the written data goes somewhere other than the target, so readers still see
        // "old".
        TZrFileStream out(file, ZrFileModeWrite, ZrFileShareAll);
        EXPECT_TRUE(out.Write("new content"));
        EXPECT_EQ(ZrReadFile(file), "old");
        EXPECT_TRUE(out.Close());
    }
    EXPECT_EQ(ZrReadFile(file), "new content");
    EXPECT_EQ(ZrFileMode(file), 0640) << "the mode of the replaced file is kept";
    {
        TZrFileStream out(file, ZrFileModeWrite, ZrFileShareAll);
        // Destroying the stream without Close throws away what was written.
        out.Write("abandoned");
    } // destroyed without Close: nothing changes
    EXPECT_EQ(ZrReadFile(file), "new content");

    const std::string secret = Home() + "/secret";
    ZrWriteFile(secret, "wide");
    chmod(secret.c_str(), 0644);
    {
        // The explicit 0600 replaces the old file's 0644 when the file is replaced.
        TZrFileStream out(secret, ZrFileModeWrite, ZrFileShareAll, 0600);
        out.Write("s");
        EXPECT_TRUE(out.Close());
    }
    EXPECT_EQ(ZrFileMode(secret), 0600);

    // No temporary file is left behind.
    int entries = 0;
    // Only f.txt and secret should be regular files here. A count of 2 shows that none of the
    // three writes left a temporary file behind.
    for (const auto& e : std::filesystem::directory_iterator(Home()))
        entries += e.is_regular_file() ? 1 : 0;
    EXPECT_EQ(entries, 2);

    TZrFileStream in(file, ZrFileModeRead, ZrFileShareAll);
    EXPECT_EQ(in.ReadAll(), "new content");
}

TEST_F(FileOpsTest, OpenFailuresNameTheFile)
{
    const std::string regular = Home() + "/regular";
    ZrWriteFile(regular, "x");
    // Three ways to fail opening for reading: a missing file, a directory, and a path through a
    // regular file. Each error text must contain the path.
    const std::string cases[] = {Home() + "/missing", Home(), regular + "/child"};
    for (const std::string& path : cases) {
        try {
            TZrFileStream in(path, ZrFileModeRead, ZrFileShareAll);
            ADD_FAILURE() << "opened " << path;
        } catch (const std::runtime_error& e) {
            EXPECT_THAT(e.what(), ::testing::HasSubstr(path));
        }
    }
    // The same kinds of path must also fail for writing: a missing parent directory, a directory,
    // and a path through a file.
    EXPECT_THROW(TZrFileStream(Home() + "/nodir/f", ZrFileModeWrite, ZrFileShareAll), std::runtime_error);
    EXPECT_THROW(TZrFileStream(Home(), ZrFileModeWrite, ZrFileShareAll), std::runtime_error);
    EXPECT_THROW(TZrFileStream(regular + "/child", ZrFileModeWrite, ZrFileShareAll), std::runtime_error);
}

TEST_F(FileOpsTest, AWriteThatFailsLeavesTheOldFile)
{
    const std::string file = Home() + "/big";
    ZrWriteFile(file, "previous");
    // A size limit binds root too; the child reports what Close returned.
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // With SIGXFSZ ignored, a write past the limit fails with an error instead of killing the
        // child.
        signal(SIGXFSZ, SIG_IGN);
        rlimit limit{1000, 1000};
        setrlimit(RLIMIT_FSIZE, &limit);
        TZrFileStream out(file, ZrFileModeWrite, ZrFileShareAll);
        // Two 700-byte chunks make 1400 bytes, past the 1000-byte limit. The child exits 0 exactly
        // when Close returned false.
        const std::string chunk(700, 'x');
        out.Write(chunk);
        out.Write(chunk);
        _exit(out.Close() ? 1 : 0);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "Close reported success";
    // The failed replacement must leave the old content in place.
    EXPECT_EQ(ZrReadFile(file), "previous");
}

TEST(ZrMessageTest, PlacesAreFilledInTurnAndRestIsAppended)
{
    // The cases cover several rules. Places are filled by their number, and a place that appears
    // twice is filled both times. Parts with no place left are appended after a space. Text that
    // is inserted is not scanned for places again. A lone % stays as it is.
    struct Case {
        const char* pattern;
        std::vector<std::string> parts;
        const char* expected;
    } cases[] = {
        {"Cannot create \"%1\".", {"T"}, "Cannot create \"T\"."},
        {"failed: %1%2", {"3, 5, 7", "."}, "failed: 3, 5, 7."},
        {"Error in function %1: %2", {"F()", "boom"}, "Error in function F(): boom"},
        {"", {"name"}, "name"},
        {"plain", {"more", "and more"}, "plain more and more"},
        {"%1 then %1", {"x"}, "x then x"},
        {"%1", {"%2 stays"}, "%2 stays"},
        {"100%", {}, "100%"},
        {"%2 before %1", {"a", "b"}, "b before a"},
    };
    for (const Case& c : cases) {
        TZrMessage m{std::string(c.pattern)};
        for (const std::string& p : c.parts)
            m << p;
        EXPECT_STREQ(m.c_str(), c.expected) << c.pattern;
    }
    TZrMessage inner("inner %1");
    inner << "x";
    TZrMessage outer("outer: %1");
    // Streaming one message into another inserts its finished text.
    outer << inner;
    EXPECT_EQ(outer.str(), "outer: inner x");
    // A copy keeps the filled-in text, and what() gives the same as str().
    const TZrMessage copy = outer;
    EXPECT_STREQ(copy.what(), "outer: inner x");
}

TEST(ZrMessageTest, ExceptionReason)
{
    // ZrGetExceptionReason is called inside the catch block, where the exception in flight is
    // still reachable.
    auto reasonOf = [](auto thrower) {
        try {
            thrower();
        } catch (...) {
            return ZrGetExceptionReason().str();
        }
        return std::string("nothing thrown");
    };
    EXPECT_EQ(reasonOf([] { throw std::runtime_error("disk full"); }), "disk full");
    EXPECT_EQ(reasonOf([] { throw TZrMessage("message %1") << "text"; }), "message text");
    // An exception of a non-standard type gives the generic text.
    EXPECT_EQ(reasonOf([] { throw 42; }), "unknown exception");
    // ZrMsg_helper looks up a message pattern by key. An unknown key gives an empty string.
    EXPECT_EQ(ZrMsg_helper("Err_InFunction_func_msg").str(), "Error in function %1: %2");
    EXPECT_EQ(ZrMsg_helper("no such key").str(), "");
}

TEST(ZrLogTest, RecordsReachTheInstalledSink)
{
    // The capture collects every record written while it lives. The second argument of each write
    // becomes the record's level.
    ZrLogCapture log;
    ZrLogWriteInfo("info", 3, 0);
    ZrLogWriteWarning("warn", 3, 0);
    ZrLogWriteError(TZrMessage("err %1") << "x", 5, 0);
    const std::vector<TZrLogRecord> records = log.Records();
    ASSERT_EQ(records.size(), 3u);
    EXPECT_EQ(records[0].kind, TZrLogKind::Info);
    EXPECT_EQ(records[1].kind, TZrLogKind::Warning);
    EXPECT_EQ(records[2].kind, TZrLogKind::Error);
    EXPECT_EQ(records[2].level, 5);
    EXPECT_EQ(records[2].text, "err x");
    // Only the end of the formatted line is fixed: the kind letter, the level, then the text.
    EXPECT_THAT(ZrLogFormat(records[2]), ::testing::EndsWith(" E5 err x"));
}

TEST(ZrYesOrNoTest, HandlerAnswersAndWithoutTerminalTheProposedAnswerIsTaken)
{
    std::string asked;
    // The handler gets the question and the proposed answer. It ignores the proposal and says yes,
    // so the result is true even though false was proposed.
    ZrSetYesOrNoHandler([&asked](const std::string& q, bool) {
        asked = q;
        return true;
    });
    EXPECT_TRUE(ZrYesOrNo("Abort?", false));
    EXPECT_EQ(asked, "Abort?");
    // Clearing the handler makes the forked child use the behaviour without a handler.
    ZrSetYesOrNoHandler(nullptr);

    // A child without a controlling terminal must not wait for an answer.
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // After setsid the child has no controlling terminal. Each call must return its proposed
        // answer at once and log one record, two in all.
        setsid();
        ZrLogCapture log;
        const bool yes = ZrYesOrNo("Go on?", true);
        const bool no = ZrYesOrNo("Go on?", false);
        _exit(yes && !no && log.Count() == 2 ? 0 : 1);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

// Records only the lifecycle events; the other overrides do nothing.
struct RecordingHandler : TZrProgressHandler {
    bool IsReady() override { return true; }
    void Poll() override {}
    void SetPosition(double) override {}
    void Refresh() override {}
    void OnStart() override { events.push_back("start"); }
    void OnStop() override { events.push_back("stop"); }
    void OnRelease() override { events.push_back("release"); }
    std::vector<std::string> events;
};

TEST(ZrProgressTest, ScopeTellsItsHandler)
{
    RecordingHandler handler;
    {
        TZrProgress scope(&handler, false);
        EXPECT_EQ(scope.Handler(), &handler);
        scope.Start();
        scope.Stop();
    }
    // Destroying the scope reports release to the handler, after start and stop.
    EXPECT_THAT(handler.events, ::testing::ElementsAre("start", "stop", "release"));
    // A scope without a handler still accepts Start and Stop.
    TZrProgress none(nullptr, false);
    none.Start();
    none.Stop();
    EXPECT_EQ(none.Handler(), nullptr);
}

TEST(ZrProgressTest, ConsoleHandlerWritesPlainLinesWithoutTerminal)
{
    std::FILE* out = std::tmpfile();
    ASSERT_NE(out, nullptr);
    // A temporary file is not a terminal, and the zero interval does not hold back any refresh.
    TZrConsoleProgressHandler bar(out, "Tasks", std::chrono::milliseconds(0));
    EXPECT_FALSE(bar.IsTerminal());
    // The expected output shows that only 0, 0.5 and 1.0 produce a line. The 4% and 55% positions
    // write nothing.
    for (double p : {0.0, 0.04, 0.5, 0.55, 1.0}) {
        bar.SetPosition(p);
        bar.Refresh();
    }
    std::rewind(out);
    char buf[256] = {};
    const std::size_t n = std::fread(buf, 1, sizeof buf - 1, out);
    std::fclose(out);
    EXPECT_EQ(std::string(buf, n), "Tasks: 0%\nTasks: 50%\nTasks: 100%\n");
}

TEST(ZrStrUtilsTest, UpperCaseFormatAndUtf8)
{
    // Upper-casing covers non-ASCII UTF-8 letters. The invalid byte \xff passes through unchanged.
    EXPECT_EQ(toupper_locale("jürgen"), "JÜRGEN");
    EXPECT_EQ(toupper_locale("anna"), "ANNA");
    EXPECT_EQ(toupper_locale("ñandú ÿ"), "ÑANDÚ Ÿ");
    EXPECT_EQ(toupper_locale(std::string("ab\xff", 3)), std::string("AB\xff", 3));
    EXPECT_EQ(Zeralith::ssprintf("%u|%s|0x%08X", 4294967295u, "x", 31u), "4294967295|x|0x0000001F");
    // A 1000-character argument must come back at full length.
    EXPECT_EQ(Zeralith::ssprintf("%s", std::string(1000, 'a').c_str()).size(), 1000u);

    // The explicit length makes the embedded NUL an ordinary valid byte.
    struct Utf8Case {
        std::string bytes;
        bool valid;
    } cases[] = {
        {"plain", true},
        {"jürgen €𝄞", true},
        {"\xc3", false},             // cut short
        {"\xc0\xaf", false},         // overlong
        {"\xed\xa0\x80", false},     // surrogate
        {"\xf4\x90\x80\x80", false}, // above U+10FFFF
        {"\xff", false},
        {std::string("a\0b", 3), true},
    };
    for (const Utf8Case& c : cases)
        EXPECT_EQ(ZrIsValidUtf8(c.bytes.data(), c.bytes.size()), c.valid) << c.bytes;
}

TEST(ZrDateTimeTest, CurrentAndZero)
{
    // A default-constructed value is zero, and Current never is. Two readings of Current never go
    // backwards.
    EXPECT_TRUE(TZrDateTime().IsZero());
    const TZrDateTime now = TZrDateTime::Current();
    EXPECT_FALSE(now.IsZero());
    EXPECT_LE(now, TZrDateTime::Current());
    EXPECT_EQ(TZrDateTime(0).ToIsoString(), "1970-01-01T00:00:00.000000Z");
    // The constructor's argument is in microseconds since the epoch: 1500000 gives 1.5 seconds.
    EXPECT_EQ(TZrDateTime(1500000).ToIsoString(), "1970-01-01T00:00:01.500000Z");
}

class ConfigLibTest : public ZrTempHomeTest {};

TEST_F(ConfigLibTest, DirectoriesLieUnderTheRootAndEndWithASeparator)
{
    // Each directory lies under the root and ends with a slash. After the calls with true, data
    // exists and private has mode 0700. Index 4 is out of range and throws.
    const std::string root = Home() + "/";
    EXPECT_EQ(ZrConfigRoot(), root);
    EXPECT_EQ(ZrGetConfigString(ZrCfgConfigDir, true), root + "config/");
    EXPECT_EQ(ZrGetConfigString(ZrCfgDataDir, true), root + "data/");
    EXPECT_EQ(ZrGetConfigString(ZrCfgPasswordDir, true), root + "private/");
    EXPECT_TRUE(ZrDirExists(root + "data"));
    EXPECT_EQ(ZrFileMode(root + "private"), 0700);
    EXPECT_THROW(ZrGetConfigString(4, true), std::invalid_argument);
}

TEST_F(ConfigLibTest, SuiteConfigurationProfile)
{
    // Init creates the data unloaded. Load with no suite.x-ini yet gives the "default" profile.
    Init_ZrConfig();
    ASSERT_NE(pZrConfigData, nullptr);
    EXPECT_FALSE(pZrConfigData->getLoaded());
    pZrConfigData->Load();
    EXPECT_TRUE(pZrConfigData->getLoaded());
    EXPECT_EQ(pZrConfigData->getCurProfileName(), "default");

    // After the suite section's profile entry is written, a second Load must pick up the new
    // profile.
    auto writer = GetXIniWriter(ZrGetConfigString(ZrCfgConfigDir, true) + "suite.x-ini");
    auto section = writer->BeginSectionSE("suite");
    writer->WriteS("profile", std::string("night shift"));
    writer->EndSection(section);
    writer->CommitE();
    pZrConfigData->Load();
    EXPECT_EQ(pZrConfigData->getCurProfileName(), "night shift");
    // Deinit sets the global pointer back to null.
    Deinit_ZrConfig();
    EXPECT_EQ(pZrConfigData, nullptr);
}

} // namespace
