// The tasks directory and the task record's parameter files.
#include <ZrParProcTask.h>
#include <ZrParProcTaskFiles.h>

#include <ZrConfig.h>
#include <ZrMessage.h>
#include <ZrXIniTree.h>

#include "tasks/ZrTaskParamFileName.h"

#include "ZrTestEnv.h"

#include <gmock/gmock.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <set>
#include <stdexcept>
#include <string>
#include <unistd.h>

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using var_a_legacy::make_var_a;
using var_a_legacy::var_a;

namespace {

// A fresh home with a suite configuration of the test's own, not loaded yet.
class TaskFilesTest : public ZrOwnConfigTest {};

// Lists only the names directly inside dir, without recursing, so a subdirectory counts as one
// name. The std::set sorts the names, which is what lets ElementsAre compare them in a fixed
// order. An empty set means an empty directory. The non-error_code directory_iterator throws if
// dir is missing.
std::set<std::string> FilesIn(const std::string& dir)
{
    std::set<std::string> names;
    for (const fs::directory_entry& entry : fs::directory_iterator(dir))
        names.insert(entry.path().filename().string());
    return names;
}

// Nested sections and text that is not ASCII, as real parameters have.
var_a<TZrXIniTree*> SampleTree()
{
    // Each call builds a new tree. Tests compare against a fresh SampleTree() to check that a
    // record kept its tree's contents, not only its pointer.
    var_a<TZrXIniTree*> tree = make_var_a<TZrXIniTree>();
    // A null parent adds the item at the top level. Passing the returned item as the parent nests
    // "tiles" under "input".
    TZrXIniTree::TItem* input = tree->AddSection(nullptr, "input");
    tree->AddString(input, "city", "Zürich – 東京");
    TZrXIniTree::TItem* tiles = tree->AddSection(input, "tiles");
    tree->AddUInt(tiles, "count", 12);
    tree->AddBool(tiles, "overwrite", true);
    tree->AddInt(nullptr, "offset", -5);
    tree->AddDouble(nullptr, "scale", 0.25);
    return tree;
}

// Walks only the root's direct children, from FirstChild along Next until it gets null. A nested
// item with the same name is not counted, so a result of 1 shows that exactly one top-level entry
// was written.
std::size_t CountTopLevel(const TZrXIniTree& tree, const std::string& name)
{
    std::size_t count = 0;
    for (const TZrXIniTree::TItem* item = tree.Root()->FirstChild(); item; item = item->Next())
        count += item->Name() == name ? 1 : 0;
    return count;
}

// Reads the file's bytes with ZrReadFile and parses them into a new tree, also passing the path to
// the parser.
var_a<TZrXIniTree*> ReadTreeFile(const std::string& path)
{
    return ZrParseXIniTree(ZrReadFile(path), path);
}

// The name is "0x", then the id in upper-case hexadecimal without padding, then ".xml". For
// example, 26 is 1*16+10, giving "0x1A.xml". 0 still gives one digit, and the largest 32-bit
// unsigned value gives eight F's.
TEST(TaskParamFileNameTest, IsTheIdInUpperCaseHexadecimal)
{
    EXPECT_EQ(ZrTaskParamFileName(0), "0x0.xml");
    EXPECT_EQ(ZrTaskParamFileName(26), "0x1A.xml");
    EXPECT_EQ(ZrTaskParamFileName(4294967295u), "0xFFFFFFFF.xml");
}

TEST_F(TaskFilesTest, SaveAndDeleteUseTheFileNamedAfterTheId)
{
    // ZrGetTasksParamsPath also creates the directory (see the next test), so the first save finds
    // it in place.
    const std::string dir = ZrGetTasksParamsPath();
    const struct {
        unsigned int id;
        const char* file;
    } cases[] = {{0, "0x0.xml"}, {26, "0x1A.xml"}, {4294967295u, "0xFFFFFFFF.xml"}};
    // Each case saves and then deletes. The directory must hold exactly that one file in between
    // and be empty afterwards, which leaves the next case a clean start.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        const var_a<TZrParProcSimpleTask*> task = TZrParProcSimpleTask::VCreate();
        task->SetID(c.id);
        ASSERT_TRUE(task->SaveParamToFile(dir));
        EXPECT_THAT(FilesIn(TasksDirOnDisk()), ElementsAre(c.file));
        EXPECT_TRUE(task->DeleteParamFile(dir));
        EXPECT_TRUE(FilesIn(TasksDirOnDisk()).empty());
    }
}

TEST_F(TaskFilesTest, TasksDirectoryIsTheDataDirectoryFollowedByTheSubdirectory)
{
    // Both are checked first so that the call below is seen doing the loading and the creating
    // itself.
    ASSERT_FALSE(config_.getLoaded());
    ASSERT_FALSE(fs::exists(TasksDirOnDisk()));

    const std::string dir = ZrGetTasksParamsPath();
    EXPECT_TRUE(config_.getLoaded()) << "a configuration that is not loaded is loaded first";
    // The configured data directory already ends in a slash (the next check expects Home() +
    // "/data/"). The subdirectory is appended with a trailing backslash, and the returned text is
    // compared as is.
    EXPECT_EQ(dir, ZrGetConfigString(ZrCfgDataDir, false) + "ParProcTasks\\");
    EXPECT_EQ(dir, Home() + "/data/ParProcTasks\\");
    EXPECT_TRUE(fs::is_directory(TasksDirOnDisk())) << "a missing directory is created";

    // The same text whether or not it had to be created.
    EXPECT_EQ(ZrGetTasksParamsPath(), dir);
    // Removing the directory and asking again must recreate it and give back identical text.
    fs::remove_all(TasksDirOnDisk());
    EXPECT_EQ(ZrGetTasksParamsPath(), dir);
    EXPECT_TRUE(fs::is_directory(TasksDirOnDisk()));

    // A file path is the directory followed by the file name.
    const var_a<TZrParProcSimpleTask*> task = TZrParProcSimpleTask::VCreate();
    task->SetID(26);
    // Save takes the directory text and adds the file name itself. Load instead takes a full path,
    // formed here as dir plus the file name with nothing between them.
    ASSERT_TRUE(task->SaveParamToFile(dir));
    EXPECT_TRUE(fs::is_regular_file(TasksDirOnDisk() + "/0x1A.xml"));
    EXPECT_TRUE(task->LoadParamFromFile(dir + "0x1A.xml"));
}

TEST_F(TaskFilesTest, WithoutConfigurationTheDirectoryFunctionsThrowBeforeTouchingTheDisk)
{
    // Called while the configuration is still in place, so the directory exists and can hold a
    // file before the global pointer is cleared.
    const std::string dir = ZrGetTasksParamsPath();
    ZrWriteFile(TasksDirOnDisk() + "/0x1.xml", "kept");
    pZrConfigData = nullptr;

    const struct {
        const char* label;
        std::function<void()> call;
    } cases[] = {
        {"ZrGetTasksParamsPath", [] { ZrGetTasksParamsPath(); }},
        {"ZrTasksParamsPathCreate(false)", [] { ZrTasksParamsPathCreate(false); }},
        {"ZrTasksParamsPathCreate(true)", [] { ZrTasksParamsPathCreate(true); }},
        {"ZrTasksParamsPathRemove", [] { ZrTasksParamsPathRemove(); }},
    };
    // Each function must throw exactly this message and leave the existing file in place. This
    // shows the check comes before any disk work, including the emptying that Create(true) does.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        try {
            c.call();
            ADD_FAILURE() << "no exception";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "@ZrConfigData is not initialized");
        }
        EXPECT_THAT(FilesIn(TasksDirOnDisk()), ElementsAre("0x1.xml"));
    }

    // And with no tasks directory yet, none is made.
    fs::remove_all(Home() + "/data");
    // With the whole data directory gone, the throwing call must not create it either.
    EXPECT_THROW(ZrGetTasksParamsPath(), std::runtime_error);
    EXPECT_FALSE(fs::exists(Home() + "/data"));
}

TEST_F(TaskFilesTest, CreateKeepsAnExistingDirectoryOrEmptiesIt)
{
    // Called with no directory yet, so this call creates it.
    ZrTasksParamsPathCreate(false);
    ASSERT_TRUE(fs::is_directory(TasksDirOnDisk()));
    ZrWriteFile(TasksDirOnDisk() + "/0x1.xml", "one");
    fs::create_directory(TasksDirOnDisk() + "/nested");
    ZrWriteFile(TasksDirOnDisk() + "/nested/0x2.xml", "two");

    // On an existing directory, Create(false) keeps the files and the nested subdirectory, and
    // leaves file contents unchanged.
    ZrTasksParamsPathCreate(false);
    EXPECT_THAT(FilesIn(TasksDirOnDisk()), ElementsAre("0x1.xml", "nested"));
    EXPECT_EQ(ZrReadFile(TasksDirOnDisk() + "/0x1.xml"), "one");

    // Create(true) empties the directory, nested content included, but keeps the directory itself.
    ZrTasksParamsPathCreate(true);
    EXPECT_TRUE(fs::is_directory(TasksDirOnDisk()));
    EXPECT_TRUE(FilesIn(TasksDirOnDisk()).empty());

    fs::remove_all(TasksDirOnDisk());
    // Create(true) on a missing directory creates it instead of failing.
    ZrTasksParamsPathCreate(true);
    EXPECT_TRUE(fs::is_directory(TasksDirOnDisk()));
}

TEST_F(TaskFilesTest, RemoveTakesTheDirectoryWithEverythingInIt)
{
    ZrTasksParamsPathCreate(false);
    ZrWriteFile(TasksDirOnDisk() + "/0x1.xml", "one");
    fs::create_directory(TasksDirOnDisk() + "/nested");
    ZrWriteFile(TasksDirOnDisk() + "/nested/0x2.xml", "two");

    // Removes recursively: the nested subdirectory and its file go with it.
    ZrTasksParamsPathRemove();
    EXPECT_FALSE(fs::exists(TasksDirOnDisk()));
    EXPECT_TRUE(fs::is_directory(Home() + "/data")) << "only the tasks directory goes";

    // A directory that is not there is not left behind either.
    ZrTasksParamsPathRemove();
    EXPECT_FALSE(fs::exists(TasksDirOnDisk()));
}

// Outside the tasks directory: a file, and a directory with a file, that
// links inside it point to.
struct TOutside {
    std::string file;
    std::string dir;
};

// Creates base along with its "dir" subdirectory. Both files hold "keep", so ExpectOutsideIntact
// can later tell that no link was followed to delete or rewrite them.
TOutside MakeOutside(const std::string& base)
{
    fs::create_directories(base + "/dir");
    ZrWriteFile(base + "/file", "keep");
    ZrWriteFile(base + "/dir/inner", "keep");
    return {base + "/file", base + "/dir"};
}

void ExpectOutsideIntact(const TOutside& outside)
{
    EXPECT_EQ(ZrReadFile(outside.file), "keep");
    EXPECT_EQ(ZrReadFile(outside.dir + "/inner"), "keep");
}

// Links at every level inside the tasks directory go; what they point to
// stays.
TEST_F(TaskFilesTest, LinksInsideAreRemovedNeverFollowed)
{
    const TOutside outside = MakeOutside(Home() + "/outside");
    const std::pair<const char*, std::function<void()>> operations[] = {
        {"Create(true)", [] { ZrTasksParamsPathCreate(true); }},
        {"Remove", [] { ZrTasksParamsPathRemove(); }},
    };
    // Each pass first makes the directory with Create(false), because the previous pass leaves it
    // emptied or gone.
    for (const auto& [what, operation] : operations) {
        SCOPED_TRACE(what);
        ZrTasksParamsPathCreate(false);
        const std::string dir = TasksDirOnDisk();
        fs::create_directories(dir + "/a/b");
        // Links to a file, to a directory at the top level and two levels down, and a dangling
        // link whose target never exists.
        fs::create_symlink(outside.file, dir + "/to-file");
        fs::create_directory_symlink(outside.dir, dir + "/to-dir");
        fs::create_directory_symlink(outside.dir, dir + "/a/b/to-dir");
        fs::create_symlink(dir + "/missing", dir + "/a/dangling");
        ZrWriteFile(dir + "/a/b/0x1.xml", "one");

        operation();

        ExpectOutsideIntact(outside);
        EXPECT_THAT(FilesIn(outside.dir), ElementsAre("inner"));
        // symlink_status does not follow links. After Remove the path is absent and the emptiness
        // check is skipped; after Create(true) the directory must be there and empty.
        if (fs::exists(fs::symlink_status(dir))) {
            EXPECT_TRUE(FilesIn(dir).empty());
        }
    }
}

// A tasks directory that is itself a link (moved to a bigger disk): Remove
// takes the link alone; Create(true) empties the target through the link
// only when the link and the target are both the user's own.
TEST_F(TaskFilesTest, ATasksDirectoryThatIsALink)
{
    // Giving files to another user with chown needs root.
    const bool root = geteuid() == 0;
    const uid_t other = 65534; // nobody
    struct TCase {
        const char* what;
        bool remove;        // Remove instead of Create(true)
        bool foreignLink;   // the link belongs to another user
        bool foreignTarget; // the target belongs to another user
        bool emptied;       // the target is emptied (else: left as it was)
        bool throws;
    };
    // Per case, the flags give the operation, who owns the link and the target, and the expected
    // outcome. Only Create(true) with both owned by the user empties the target, and only
    // Create(true) with a foreign link or target throws.
    const TCase cases[] = {
        {"Remove", true, false, false, false, false},
        {"Remove, foreign target", true, false, true, false, false},
        {"Create(true), both own", false, false, false, true, false},
        {"Create(true), foreign target", false, false, true, false, true},
        {"Create(true), foreign link", false, true, false, false, true},
    };
    int n = 0;
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.what);
        // Cases that need another owner are skipped without root. When CI is "true", the skip is
        // reported as a failure, so these cases cannot go unrun there.
        if ((c.foreignLink || c.foreignTarget) && !root) {
            // CI runs as root; elsewhere the case is left out.
            if (const char* ci = std::getenv("CI"); ci && std::string(ci) == "true")
                ADD_FAILURE() << "needs root to give files to another user";
            continue;
        }
        // n grows only for cases that run, giving each one a fresh target and outside directory.
        // For example, without root the first and third cases use disk1 and disk2.
        const std::string target = Home() + "/disk" + std::to_string(++n);
        const TOutside outside = MakeOutside(Home() + "/outside" + std::to_string(n));
        fs::create_directories(target + "/nested");
        ZrWriteFile(target + "/0x1.xml", "one");
        ZrWriteFile(target + "/nested/0x2.xml", "two");
        // A link inside the target: emptying through the tasks link must remove this link and keep
        // the outside file.
        fs::create_symlink(outside.file, target + "/to-file");
        fs::create_directories(Home() + "/data");
        fs::remove_all(TasksDirOnDisk());
        // The tasks directory itself is replaced by a directory symlink to the target.
        fs::create_directory_symlink(target, TasksDirOnDisk());
        if (c.foreignTarget) {
            // chown follows the link path here because it is given the target's own path; lchown
            // below changes the owner of the link itself.
            ASSERT_EQ(chown(target.c_str(), other, other), 0);
        }
        if (c.foreignLink) {
            ASSERT_EQ(lchown(TasksDirOnDisk().c_str(), other, other), 0);
        }

        bool threw = false;
        try {
            // Only TZrMessage is caught, so any other exception type fails the test.
            c.remove ? ZrTasksParamsPathRemove() : ZrTasksParamsPathCreate(true);
        } catch (const TZrMessage& m) {
            threw = true;
            // The message names the link path and its target, and must say that nothing was
            // removed.
            EXPECT_THAT(m.str(), StartsWith("@void ZrTasksParamsPathCreate(bool): the tasks directory " +
                                            TasksDirOnDisk() + " is a symbolic link to " + target));
            EXPECT_THAT(m.str(), HasSubstr("nothing was removed"));
        }
        EXPECT_EQ(threw, c.throws);
        // After Remove the link is gone. After Create(true), including a throwing call, the link
        // must still be there.
        EXPECT_EQ(fs::is_symlink(fs::symlink_status(TasksDirOnDisk())), !c.remove) << "the link";
        ExpectOutsideIntact(outside);
        if (c.emptied) {
            EXPECT_TRUE(FilesIn(target).empty());
        } else {
            // Exactly the three original names: the target's contents are untouched, including the
            // link to the outside file.
            EXPECT_THAT(FilesIn(target), ElementsAre("0x1.xml", "nested", "to-file"));
        }
    }
}

TEST_F(TaskFilesTest, SaveWritesTheTreeWithOneTaskNameEntryThatFollowsTheName)
{
    const std::string dir = ZrGetTasksParamsPath();
    const var_a<TZrParProcSimpleTask*> task = TZrParProcSimpleTask::VCreate();
    var_a<TZrXIniTree*> params = SampleTree();
    // A stale top-level "_task_name" entry that the save must overwrite with the record's name,
    // not add to.
    params->AddString(nullptr, "_task_name", "stale");
    task->SetParams(params.get());
    task->SetID(31);
    task->SetName("Grüße", "details are not stored");

    ASSERT_TRUE(task->SaveParamToFile(dir));
    const std::string file = TasksDirOnDisk() + "/0x1F.xml";
    var_a<TZrXIniTree*> stored = ReadTreeFile(file);
    // Exactly one top-level entry, holding the name given in SetName. The details text passed as
    // the second argument is not written.
    EXPECT_EQ(CountTopLevel(*stored, "_task_name"), 1u);
    EXPECT_EQ(stored->Find(nullptr, "_task_name")->AsString(), "Grüße");
    // The record's own tree carries the entry too, and is what was written.
    EXPECT_EQ(*stored, *task->GetParams());
    EXPECT_EQ(task->GetParams()->Count(), params->Count());

    task->SetName("second", "-");
    // A second save rewrites the same file with the new name, still as a single entry.
    ASSERT_TRUE(task->SaveParamToFile(dir));
    stored = ReadTreeFile(file);
    EXPECT_EQ(CountTopLevel(*stored, "_task_name"), 1u);
    EXPECT_EQ(stored->Find(nullptr, "_task_name")->AsString(), "second");
    EXPECT_THAT(FilesIn(TasksDirOnDisk()), ElementsAre("0x1F.xml")) << "no temporary file is left";

    // A record without the entry gets it added.
    const var_a<TZrParProcSimpleTask*> plain = TZrParProcSimpleTask::VCreate();
    plain->SetID(1);
    ASSERT_TRUE(plain->SaveParamToFile(dir));
    // A record whose tree lacks the entry gets one holding the default name, the same "New task" a
    // fresh record reports from GetName.
    EXPECT_EQ(plain->GetParams()->Find(nullptr, "_task_name")->AsString(), "New task");
}

TEST_F(TaskFilesTest, LoadGivesTheSavedTreeAndLeavesNameAndIdAlone)
{
    const std::string dir = ZrGetTasksParamsPath();
    const var_a<TZrParProcSimpleTask*> writer = TZrParProcSimpleTask::VCreate();
    writer->SetParams(SampleTree().get());
    writer->SetID(7);
    writer->SetName("written", "-");
    ASSERT_TRUE(writer->SaveParamToFile(dir));

    ZrLogCapture log;
    const var_a<TZrParProcSimpleTask*> reader = TZrParProcSimpleTask::VCreate();
    // Keeps the reader's initial tree. A use_count of 1 after the load means only this copy still
    // refers to it.
    const var_a<TZrXIniTree*> previous = reader->Params;
    ASSERT_TRUE(reader->LoadParamFromFile(dir + "0x7.xml"));

    EXPECT_EQ(*reader->GetParams(), *writer->GetParams());
    // Load replaces the tree only. The name stays the default and the id stays 0, even though the
    // file holds "written" and was saved under id 7.
    EXPECT_EQ(reader->GetParams()->Find(nullptr, "_task_name")->AsString(), "written");
    EXPECT_EQ(reader->GetName(), "New task");
    EXPECT_EQ(reader->GetID(), 0u);
    EXPECT_EQ(previous.use_count(), 1) << "the previous tree is let go";
    // A successful load writes nothing to the log.
    EXPECT_EQ(log.Count(), 0u);
}

TEST_F(TaskFilesTest, LoadOfAFileThatCannotBeOpenedThrowsAndLogsNothing)
{
    const std::string dir = ZrGetTasksParamsPath();
    const var_a<TZrParProcSimpleTask*> task = TZrParProcSimpleTask::VCreate();
    task->SetParams(SampleTree().get());
    TZrXIniTree* before = task->GetParams();

    ZrLogCapture log;
    // A missing file and a path that is a directory both throw std::runtime_error rather than
    // returning false. The tree keeps its pointer and contents, and nothing is logged.
    for (const std::string& path : {dir + "0x99.xml", TasksDirOnDisk()}) {
        SCOPED_TRACE(path);
        EXPECT_THROW(task->LoadParamFromFile(path), std::runtime_error);
        EXPECT_EQ(task->GetParams(), before);
        EXPECT_EQ(*task->GetParams(), *SampleTree());
    }
    EXPECT_EQ(log.Count(), 0u);
}

TEST_F(TaskFilesTest, LoadOfABadFileReturnsFalseLogsOneErrorAndKeepsTheTree)
{
    const std::string dir = ZrGetTasksParamsPath();
    const var_a<TZrParProcSimpleTask*> good = TZrParProcSimpleTask::VCreate();
    good->SetParams(SampleTree().get());
    good->SetID(1);
    ASSERT_TRUE(good->SaveParamToFile(dir));
    // A valid saved file is the base for the broken variants below.
    const std::string valid = ZrReadFile(TasksDirOnDisk() + "/0x1.xml");
    const std::size_t city = valid.find("Zürich");
    ASSERT_NE(city, std::string::npos);

    std::string badUtf8 = valid;
    // "ü" takes two bytes in UTF-8, so replacing the two bytes after the "Z" with 0xFF 0xFE, which
    // never occur in valid UTF-8, breaks only that character.
    badUtf8.replace(city + 1, 2, "\xFF\xFE");
    // Each case is a file that opens but does not parse into a tree: empty, cut to half or two
    // bytes short, key=value text, XML of another shape, or broken UTF-8.
    const struct {
        const char* label;
        std::string bytes;
    } cases[] = {
        {"empty", ""},
        {"cut short", valid.substr(0, valid.size() / 2)},
        {"cut before the last byte", valid.substr(0, valid.size() - 2)},
        {"not XML", "_task_name = plain text\n"},
        {"XML but not a tree", "<?xml version=\"1.0\"?>\n<html><body>hi</body></html>\n"},
        {"invalid UTF-8", badUtf8},
    };

    // The log text must begin with the message built from this key, the function name and an empty
    // text. The assert below keeps StartsWith from passing trivially on an empty prefix.
    TZrMessage expectedStart = ZrMsg_helper("Err_InFunction_func_msg");
    expectedStart << "TZrParProcSimpleTask::LoadParamFromFile()"
                  << "";
    ASSERT_FALSE(expectedStart.str().empty());

    const var_a<TZrParProcSimpleTask*> task = TZrParProcSimpleTask::VCreate();
    task->SetParams(SampleTree().get());
    TZrXIniTree* before = task->GetParams();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const std::string file = TasksDirOnDisk() + "/bad.xml";
        ZrWriteFile(file, c.bytes);

        // A fresh capture per case, so each case must log exactly one error record at level 5 and
        // change nothing in the record.
        ZrLogCapture log;
        EXPECT_FALSE(task->LoadParamFromFile(dir + "bad.xml"));
        EXPECT_EQ(task->GetParams(), before);
        EXPECT_EQ(*task->GetParams(), *SampleTree());

        const std::vector<TZrLogRecord> records = log.Records();
        ASSERT_EQ(records.size(), 1u);
        EXPECT_EQ(records[0].kind, TZrLogKind::Error);
        EXPECT_EQ(records[0].level, 5);
        EXPECT_THAT(records[0].text, StartsWith(expectedStart.str()));
        EXPECT_THAT(records[0].text, HasSubstr("bad.xml")) << "the reason names the file";
    }
}

TEST_F(TaskFilesTest, DeleteReportsWhetherTheFileWasThere)
{
    const std::string dir = ZrGetTasksParamsPath();
    const var_a<TZrParProcSimpleTask*> task = TZrParProcSimpleTask::VCreate();
    task->SetID(2);
    // Another id's file, which every delete below must leave in place.
    ZrWriteFile(TasksDirOnDisk() + "/0x3.xml", "another task's file");

    // Deleting before any save reports false; after a save it reports true once, then false again.
    EXPECT_FALSE(task->DeleteParamFile(dir));
    ASSERT_TRUE(task->SaveParamToFile(dir));
    EXPECT_TRUE(task->DeleteParamFile(dir));
    EXPECT_FALSE(task->DeleteParamFile(dir));
    EXPECT_THAT(FilesIn(TasksDirOnDisk()), ElementsAre("0x3.xml"));
    // A directory that does not exist also gives false rather than an exception.
    EXPECT_FALSE(task->DeleteParamFile(Home() + "/nowhere/"));
}

TEST_F(TaskFilesTest, SaveIntoAMissingDirectoryThrowsAndChangesNothing)
{
    const std::string missing = Home() + "/nowhere/";
    const var_a<TZrParProcSimpleTask*> task = TZrParProcSimpleTask::VCreate();
    task->SetParams(SampleTree().get());

    try {
        task->SaveParamToFile(missing);
        ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& e) {
        // The message names the path built from the directory and the default id 0.
        EXPECT_THAT(e.what(), HasSubstr("nowhere/0x0.xml"));
    }
    // The failed save did not create the directory.
    EXPECT_FALSE(fs::exists(missing));
    // The failed save did not add the "_task_name" entry to the record's tree.
    EXPECT_EQ(task->GetParams()->Find(nullptr, "_task_name"), nullptr) << "the record is unchanged";
}

TEST_F(TaskFilesTest, FailedSaveLeavesThePreviousFileIntact)
{
    const std::string dir = ZrGetTasksParamsPath();
    const var_a<TZrParProcSimpleTask*> task = TZrParProcSimpleTask::VCreate();
    task->SetParams(SampleTree().get());
    task->SetID(5);
    ASSERT_TRUE(task->SaveParamToFile(dir));
    const std::string file = TasksDirOnDisk() + "/0x5.xml";
    const std::string previous = ZrReadFile(file);

    // "_task_name" as a section with items cannot take the name.
    var_a<TZrXIniTree*> params = SampleTree();
    // "_task_name" made a section holding an item, so the save throws with a message naming the
    // entry.
    params->AddString(params->AddSection(nullptr, "_task_name"), "inner", "x");
    task->SetParams(params.get());
    try {
        task->SaveParamToFile(dir);
        ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_THAT(e.what(), HasSubstr("_task_name"));
    }
    // The file from the earlier save keeps its exact bytes, and no second file is left next to it.
    EXPECT_EQ(ZrReadFile(file), previous);
    EXPECT_THAT(FilesIn(TasksDirOnDisk()), ElementsAre("0x5.xml")) << "no temporary file is left";
}

} // namespace
