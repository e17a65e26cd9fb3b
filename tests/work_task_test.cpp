// The worker's task: which file Init reads, the ID it takes from the
// reference, the run command, failures, and the road of one task from the
// record that writes it to a separate worker process that reads it.
#include <ZrParProcTask.h>
#include <ZrParProcTaskFiles.h>
#include <ZrParProcWorkTask.h>

#include <ZrConfig.h>
#include <ZrFileStream.h>
#include <ZrMessage.h>
#include <ZrXIniTree.h>

#include "module/ZrModule_Initializer.h"
#include "tasks/ZrTaskId.h"

#include "ZrTestEnv.h"

#include <gmock/gmock.h>

#include <QProcess>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>

#include <atomic>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using var_a_legacy::make_var_a;
using var_a_legacy::var_a;

namespace {

// Fixture for the work-task tests. Each test gets the base fixture's setup, plus the tasks
// directory that WriteTask saves into and that bare references in Init are looked up in.
class WorkTaskTest : public ZrOwnConfigTest {
protected:
    void SetUp() override
    {
        ZrOwnConfigTest::SetUp();
        // Read only after the base setup has run. Tests that null pZrConfigData later restore it
        // to &config_.
        tasksDir_ = ZrGetTasksParamsPath();
    }

    // Writes the task's file the way an application that posts tasks does.
    void WriteTask(unsigned int id, const std::string& name, const TZrXIniTree& params)
    {
        // Goes through TZrParProcSimpleTask, as the posting side does. The file therefore carries
        // the record's "_task_name" entry and is named from the ID (31 becomes "0x1F.xml").
        const var_a<TZrParProcSimpleTask*> task = TZrParProcSimpleTask::VCreate();
        task->SetID(id);
        task->SetName(name, "-");
        task->SetParams(&params);
        // ASSERT_TRUE in a void helper returns only from the helper. The calling test carries on
        // and fails later on the missing file.
        ASSERT_TRUE(task->SaveParamToFile(tasksDir_));
    }

    // The configuration that the failure tests put back into pZrConfigData after setting it to
    // nullptr.
    TZrConfigData config_;
    std::string tasksDir_;
};

// Has every value kind, a nested section, non-ASCII text, and a string with a line break, tab,
// quotes, a backslash and a control byte. A round trip through the task file has to keep all of
// these.
var_a<TZrXIniTree*> SampleTree()
{
    var_a<TZrXIniTree*> tree = make_var_a<TZrXIniTree>();
    TZrXIniTree::TItem* input = tree->AddSection(nullptr, "input");
    tree->AddString(input, "city", "Zürich – 東京");
    TZrXIniTree::TItem* tiles = tree->AddSection(input, "tiles");
    tree->AddUInt(tiles, "count", 12);
    tree->AddBool(tiles, "overwrite", true);
    tree->AddString(nullptr, "note", "line one\nline two\t\"quoted\" \\ end\x01");
    tree->AddInt(nullptr, "offset", -5);
    tree->AddDouble(nullptr, "scale", 0.25);
    return tree;
}

// A file holding `tree` as written, without the entry the task record adds.
void WriteTreeFile(const std::string& path, const TZrXIniTree& tree)
{
    // Bypasses the task record, so the file holds exactly `tree`. No "_task_name" is added, which
    // lets tests control the name entry or leave it out.
    ZrWriteFile(path, ZrFormatXIniTree(tree));
}

// A tree whose only entry is the name. Tests write several files with different names and use
// GetName() to tell which file Init opened.
var_a<TZrXIniTree*> NamedTree(const std::string& name)
{
    var_a<TZrXIniTree*> tree = make_var_a<TZrXIniTree>();
    tree->AddString(nullptr, "_task_name", name);
    return tree;
}

// The exact message a failed Init throws: the load-failure resource text followed by the reason.
// With an empty reason it gives just the prefix.
TZrMessage LoadFailure(const std::string& reason)
{
    TZrMessage message(ZrResString("global.ErrParamsLoad_msg"));
    message << reason;
    return message;
}

// A default-built work task has no tree, ID 0, an empty name and no pending command.
TEST_F(WorkTaskTest, NewWorkTaskHoldsNothing)
{
    TZrParProcWorkTask task;
    EXPECT_FALSE(task.GetParams());
    EXPECT_EQ(task.GetID(), 0u);
    EXPECT_EQ(task.GetName(), "");
    EXPECT_EQ(task.GetTaskRunCommand(), TZrParProcTask::None);
}

// Init accepts a bare base name, the absolute path under TasksDirOnDisk(), or the same file
// through tasksDir_. In every form it must give back the record's ID, name and tree, and it must
// drop any command that was set before it ran.
TEST_F(WorkTaskTest, InitReadsTheFileThatTheRecordWroteByBaseNameOrAbsolutePath)
{
    WriteTask(31, "Grüße", *SampleTree());
    var_a<TZrXIniTree*> expected = SampleTree();
    expected->AddString(nullptr, "_task_name", "Grüße");

    // tasksDir_ is joined to the file name with no slash, so the path from ZrGetTasksParamsPath
    // already ends in a separator. TasksDirOnDisk() has no trailing separator and needs the "/"
    // added.
    for (const std::string& reference : {std::string("0x1F"), TasksDirOnDisk() + "/0x1F.xml", tasksDir_ + "0x1F.xml"}) {
        SCOPED_TRACE(reference);
        TZrParProcWorkTask task;
        // A command is set before Init so that the later check for None shows Init cleared it,
        // rather than it never being set.
        task.SetFlags(static_cast<TZrParProcTask::TTaskRunCommand>(4));
        task.Init(reference);
        EXPECT_EQ(task.GetID(), 31u);
        EXPECT_EQ(task.GetName(), "Grüße");
        ASSERT_TRUE(task.GetParams());
        // SaveParamToFile adds "_task_name" after the caller's entries, and tree equality depends
        // on order. So the expected tree gets the name appended last, and Init leaves that entry
        // in the tree it hands out.
        EXPECT_EQ(*task.GetParams(), *expected) << "the tree as read, \"_task_name\" included";
        EXPECT_EQ(task.GetTaskRunCommand(), TZrParProcTask::None) << "Init clears the pending command";
    }
}

// All four files are written into the case's directory, so only the reference decides which one is
// read. "0x2A" and "42" are relative and get ".xml" added. An absolute "…/0x2A" is opened as
// given, so it reads the file without the suffix. "task-file" reads its file but yields ID 0.
TEST_F(WorkTaskTest, RelativeReferenceGetsXmlAddedAndAbsoluteIsTakenAsItIs)
{
    const std::string elsewhere = ZrMakeTempDir();
    const struct {
        std::string dir;
        std::string reference;
        const char* expectedName;
        unsigned int expectedId;
    } cases[] = {
        {TasksDirOnDisk(), "0x2A", "with .xml", 42},
        {TasksDirOnDisk(), "42", "decimal", 42},
        {elsewhere, elsewhere + "/0x2A", "without .xml", 42},
        {elsewhere, elsewhere + "/task-file", "no number", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reference);
        // Rewritten on every round, because two cases share TasksDirOnDisk() and two share
        // `elsewhere`.
        WriteTreeFile(c.dir + "/0x2A.xml", *NamedTree("with .xml"));
        WriteTreeFile(c.dir + "/0x2A", *NamedTree("without .xml"));
        WriteTreeFile(c.dir + "/42.xml", *NamedTree("decimal"));
        WriteTreeFile(c.dir + "/task-file", *NamedTree("no number"));

        TZrParProcWorkTask task;
        task.Init(c.reference);
        EXPECT_EQ(task.GetName(), c.expectedName);
        EXPECT_EQ(task.GetID(), c.expectedId);
    }
    // Only the temporary directory is removed; files in the tasks directory are left behind.
    fs::remove_all(elsewhere);
}

// The ID comes from the text after the last '/' or '\\', with one trailing ".xml" removed. If that
// text is "0x" plus one to eight hex digits, it is read as hex. Otherwise the leading decimal
// digits are read, keeping the low 32 bits, and 0 is returned when there are none. For example,
// "0x1G" and "0X1F" fail the hex form and read as decimal "0".
TEST(TaskIdTest, IdComesFromTheFileNameOfTheReference)
{
    const struct {
        const char* reference;
        unsigned int id;
    } cases[] = {
        {"0x1F", 31},
        {"/srv/work/0x1F.xml", 31},
        {"/srv/work/0x1F", 31},
        {"C:\\work\\0x1f.xml", 31},
        {"sub/dir\\0xabcDEF12", 0xABCDEF12u},
        {"0x0", 0},
        {"0xFFFFFFFF", 4294967295u},
        {"0x123456789", 0}, // nine digits: not a task file name, and "0" as a decimal
        {"0x", 0},
        {"0x1G", 0},
        {"0X1F", 0},         // the files are named with a lower-case "0x"
        {"0x1F.XML", 0},     // only ".xml" is dropped
        {"0x1F.xml.xml", 0}, // and only once
        {"42", 42},
        {"/srv/work/42.xml", 42},
        {"42abc", 42},
        {"007", 7},
        {"4294967295", 4294967295u},
        {"4294967296", 0},           // low 32 bits
        {"18446744073709551617", 1}, // longer than 64 bits: still the low 32 bits
        {"-5", 0},
        {" 5", 0},
        {"task", 0},
        {"", 0},
        {"/srv/work/", 0},
        {".xml", 0},
    };
    // The reference goes into the failure message so a wrong row can be identified.
    for (const auto& c : cases) {
        EXPECT_EQ(ZrTaskIdFromReference(c.reference), c.id) << c.reference;
    }
}

// A file with no name entry still loads. The name is empty, and the tree is exactly what was
// written, with nothing added.
TEST_F(WorkTaskTest, FileWithoutTaskNameGivesAnEmptyNameAndTheTreeAsRead)
{
    WriteTreeFile(TasksDirOnDisk() + "/0x5.xml", *SampleTree());
    TZrParProcWorkTask task;
    task.Init("0x5");
    EXPECT_EQ(task.GetName(), "");
    EXPECT_EQ(*task.GetParams(), *SampleTree());
}

// The second Init uses a decimal reference to a file written without the record. Name, ID and tree
// must all come from the new file.
TEST_F(WorkTaskTest, SecondInitReplacesTreeNameAndId)
{
    WriteTask(1, "first", *SampleTree());
    WriteTreeFile(TasksDirOnDisk() + "/7.xml", *NamedTree("second"));
    TZrParProcWorkTask task;
    task.Init("0x1");
    const var_a<TZrXIniTree*> first = task.GetParams();
    task.Init("7");
    EXPECT_EQ(task.GetName(), "second");
    EXPECT_EQ(task.GetID(), 7u);
    EXPECT_EQ(*task.GetParams(), *NamedTree("second"));
    // A use count of 1 means the work task no longer holds the first tree, so Init replaced the
    // handle rather than merging into the old tree.
    EXPECT_EQ(first.use_count(), 1) << "the previous tree is let go";
}

// GetParams hands out shared handles to the one tree it owns, not copies.
TEST_F(WorkTaskTest, GetParamsHandsOutReferencesToOneTree)
{
    WriteTask(3, "t", *SampleTree());
    TZrParProcWorkTask task;
    task.Init("0x3");
    const var_a<TZrXIniTree*> a = task.GetParams();
    const var_a<TZrXIniTree*> b = task.GetParams();
    EXPECT_EQ(a.get(), b.get());
    // Three owners: the work task, `a` and `b`.
    EXPECT_EQ(a.use_count(), 3);
}

// GetTaskRunCommand returns the pending command once and then gives None. UpdateFlags clears a
// pending command for both the byte buffer and the empty null call tried here.
TEST_F(WorkTaskTest, RunCommandIsHandedOutOnce)
{
    const auto command = static_cast<TZrParProcTask::TTaskRunCommand>(7);
    TZrParProcWorkTask task;
    task.SetFlags(command);
    EXPECT_EQ(task.GetTaskRunCommand(), command);
    EXPECT_EQ(task.GetTaskRunCommand(), TZrParProcTask::None);

    task.SetFlags(command);
    task.UpdateFlags("\x01\x02", 2);
    EXPECT_EQ(task.GetTaskRunCommand(), TZrParProcTask::None);
    task.SetFlags(command);
    task.UpdateFlags(nullptr, 0);
    EXPECT_EQ(task.GetTaskRunCommand(), TZrParProcTask::None);

    // Through the interface as the code a task runs sees it.
    task.SetFlags(command);
    // The same one-shot behaviour holds through the base interface, which is the view that running
    // task code has.
    TZrParProcTask& asTask = task;
    EXPECT_EQ(asTask.GetTaskRunCommand(), command);
}

// In a work task the report calls and Finish have no effect on the task. They write nothing to the
// log, Report returns 0 for every code tried, and the pending command survives them.
TEST_F(WorkTaskTest, ReportsAndFinishChangeNothing)
{
    WriteTask(9, "report", *SampleTree());
    TZrParProcWorkTask task;
    task.Init("0x9");
    const auto command = static_cast<TZrParProcTask::TTaskRunCommand>(2);
    task.SetFlags(command);
    // The raw pointer is kept only to check afterwards that the tree was not swapped.
    TZrXIniTree* tree = task.GetParams().get();

    // Collects log output while it exists, so Count() shows whether any report reached the log.
    ZrLogCapture log;
    TZrParProcTask& asTask = task;
    asTask.ReportProgressMessage("half way");
    asTask.ReportProgressPos(1, 2, 3);
    asTask.ReportLogMessage("a line");
    asTask.ReportState(TZrParProcTask::Failed);
    task.Finish();
    for (int code : {0, 1, -1, 1 << 30})
        EXPECT_EQ(task.Report(code, "text"), 0);

    EXPECT_EQ(task.GetParams().get(), tree);
    EXPECT_EQ(task.GetName(), "report");
    EXPECT_EQ(task.GetID(), 9u);
    EXPECT_EQ(task.GetTaskRunCommand(), command);
    EXPECT_EQ(log.Count(), 0u);
}

// A failing Init throws a TZrMessage that starts with the load-failure text. It leaves the tree,
// name, ID and pending command from the earlier successful Init exactly as they were.
TEST_F(WorkTaskTest, FailedInitThrowsTheLoadMessageAndKeepsEverything)
{
    WriteTask(1, "good", *SampleTree());
    const std::string valid = ZrReadFile(TasksDirOnDisk() + "/0x1.xml");
    const std::size_t city = valid.find("Zürich");
    ASSERT_NE(city, std::string::npos);
    std::string badUtf8 = valid;
    // city + 1 skips the "Z", and the two bytes of "ü" after it are replaced by the invalid
    // sequence. Only the encoding of the file is broken; its structure is intact.
    badUtf8.replace(city + 1, 2, "\xC3\x28");

    var_a<TZrXIniTree*> nameIsSection = SampleTree();
    // A "_task_name" that is a section, or that is a non-string entry, makes Init fail. The name
    // has to be a string entry.
    nameIsSection->AddString(nameIsSection->AddSection(nullptr, "_task_name"), "inner", "x");
    var_a<TZrXIniTree*> nameIsNumber = SampleTree();
    nameIsNumber->AddUInt(nullptr, "_task_name", 5);

    const struct {
        const char* label;
        std::function<void()> prepare; // writes "0xBAD.xml" or takes the configuration away
    } cases[] = {
        {"missing file", [] {}},
        {"empty file", [&] { ZrWriteFile(TasksDirOnDisk() + "/0xBAD.xml", ""); }},
        {"cut short", [&] { ZrWriteFile(TasksDirOnDisk() + "/0xBAD.xml", valid.substr(0, valid.size() / 2)); }},
        {"not a tree", [&] { ZrWriteFile(TasksDirOnDisk() + "/0xBAD.xml", "not a tree\n"); }},
        {"invalid UTF-8", [&] { ZrWriteFile(TasksDirOnDisk() + "/0xBAD.xml", badUtf8); }},
        {"name is a section", [&] { WriteTreeFile(TasksDirOnDisk() + "/0xBAD.xml", *nameIsSection); }},
        {"name is a number", [&] { WriteTreeFile(TasksDirOnDisk() + "/0xBAD.xml", *nameIsNumber); }},
        {"no configuration", [] { pZrConfigData = nullptr; }},
    };
    // The prefix is checked to be non-empty, so StartsWith in the loop really tests something.
    const std::string prefix = LoadFailure("").str();
    ASSERT_FALSE(prefix.empty());

    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        TZrParProcWorkTask task;
        // Each case starts from a good load of task 1, so the test can see that the failure left
        // the state unchanged.
        task.Init("0x1");
        const var_a<TZrXIniTree*> tree = task.GetParams();
        const auto command = static_cast<TZrParProcTask::TTaskRunCommand>(6);
        task.SetFlags(command);

        // Any file left by the previous case is removed first. "missing file" then really finds
        // none, and each case sees only what its own prepare step writes.
        fs::remove(TasksDirOnDisk() + "/0xBAD.xml");
        c.prepare();
        try {
            task.Init("0xBAD");
            ADD_FAILURE() << "no exception";
        } catch (const TZrMessage& e) {
            EXPECT_THAT(e.str(), StartsWith(prefix));
            // A longer message means a non-empty reason follows the prefix.
            EXPECT_GT(e.str().size(), prefix.size()) << "the reason follows";
        }
        pZrConfigData = &config_;

        EXPECT_EQ(task.GetParams().get(), tree.get());
        EXPECT_EQ(*task.GetParams(), *tree);
        EXPECT_EQ(task.GetName(), "good");
        EXPECT_EQ(task.GetID(), 1u);
        EXPECT_EQ(task.GetTaskRunCommand(), command);
    }
}

// The reason in the message is the text of the exception that TZrFileStream throws for the same
// missing path. Without a configuration, the reason is the text checked below.
TEST_F(WorkTaskTest, FailureMessageIsTheResourceTextWithTheReason)
{
    // An absolute path into a directory that does not exist, so opening the file must fail.
    const std::string missing = Home() + "/nowhere/0x1F.xml";
    std::string reason;
    try {
        TZrFileStream stream(missing, ZrFileModeRead, ZrFileShareAll);
    } catch (const std::exception& e) {
        reason = e.what();
    }
    ASSERT_FALSE(reason.empty());

    TZrParProcWorkTask task;
    try {
        task.Init(missing);
        ADD_FAILURE() << "no exception";
    } catch (const TZrMessage& e) {
        EXPECT_EQ(e.str(), LoadFailure(reason).str());
        EXPECT_EQ(e.str(), "Cannot read the task parameters: " + reason);
    }

    pZrConfigData = nullptr;
    try {
        task.Init("0x1F");
        ADD_FAILURE() << "no exception";
    } catch (const TZrMessage& e) {
        EXPECT_EQ(e.str(), "Cannot read the task parameters: @ZrConfigData is not initialized");
    }
    pZrConfigData = &config_;
}

// Per-thread copies and moves of the handle must keep the reference count right and the tree
// readable. Afterwards only the original two owners should remain.
TEST_F(WorkTaskTest, ParamsHandlesCopiedAndReleasedOnSeveralThreads)
{
    WriteTask(12, "threads", *SampleTree());
    TZrParProcWorkTask task;
    task.Init("0xC");
    const var_a<TZrXIniTree*> held = task.GetParams();

    constexpr int kThreads = 4;
    constexpr int kRounds = 20000;
    std::atomic<int> wrongReads{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // `mine` is copied from GetParams on the main thread when each thread is created. Inside
        // the thread, only the copying and moving run at the same time as the other threads.
        threads.emplace_back([&wrongReads, mine = task.GetParams()] {
            for (int i = 0; i < kRounds; ++i) {
                var_a<TZrXIniTree*> a = mine;
                var_a<TZrXIniTree*> b = std::move(a);
                if (b->Find(nullptr, "_task_name") == nullptr)
                    wrongReads.fetch_add(1);
            }
        });
    }
    for (std::thread& thread : threads)
        thread.join();

    EXPECT_EQ(wrongReads.load(), 0);
    // All threads are joined, so their lambdas and the handles they captured are gone. What
    // remains is the work task's own handle and `held`.
    EXPECT_EQ(held.use_count(), 2) << "the work task and this handle";
}

// The example worker, run as its own process.
struct WorkerRun {
    // Stays -1, with empty output, when the worker did not finish normally.
    int exitCode = -1;
    std::string out;
    std::string err;
};

// Starts the worker program named by ZR_TASK_WORKER_EXE with ZR_HOME set to `home` and a single
// argument. It waits up to ten seconds and collects the exit code and both output streams.
WorkerRun RunWorker(const std::string& home, const std::string& argument)
{
    QProcess process;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("ZR_HOME"), QString::fromStdString(home));
    process.setProcessEnvironment(env);
    process.start(QStringLiteral(ZR_TASK_WORKER_EXE), QStringList{QString::fromStdString(argument)});
    WorkerRun run;
    // waitForFinished also returns false when the program could not be started. errorString then
    // says why.
    if (!process.waitForFinished(10000) || process.exitStatus() != QProcess::NormalExit) {
        ADD_FAILURE() << "the worker did not finish: " << process.errorString().toStdString();
        process.kill();
        // The process is killed and briefly waited for, so the QProcess is not destroyed while the
        // child still runs.
        process.waitForFinished(1000);
        return run;
    }
    run.exitCode = process.exitCode();
    run.out = process.readAllStandardOutput().toStdString();
    run.err = process.readAllStandardError().toStdString();
    return run;
}

// The worker runs with the same home and reads the file this process wrote. It prints the name,
// the decimal ID and the tree with escaped strings, and "_task_name" comes last, as the record
// appended it.
TEST_F(WorkTaskTest, SeparateWorkerProcessReadsTheTaskThatWasWritten)
{
    WriteTask(31, "Grüße aus Köln", *SampleTree());

    const WorkerRun run = RunWorker(Home(), "0x1F");
    EXPECT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(run.out, "name: \"Grüße aus Köln\"\n"
                       "id: 31\n"
                       "params:\n"
                       "  section \"input\"\n"
                       "    string \"city\" = \"Zürich – 東京\"\n"
                       "    section \"tiles\"\n"
                       "      uint \"count\" = 12\n"
                       "      bool \"overwrite\" = true\n"
                       "  string \"note\" = \"line one\\nline two\\t\\\"quoted\\\" \\\\ end\\x01\"\n"
                       "  int \"offset\" = -5\n"
                       "  double \"scale\" = 0.25\n"
                       "  string \"_task_name\" = \"Grüße aus Köln\"\n");
}

// No task was written, so the worker fails with exit code 1 and prints nothing to standard output.
// Its error text carries the load-failure prefix and the ".xml" file name that the bare reference
// turns into.
TEST_F(WorkTaskTest, SeparateWorkerProcessReportsATaskThatCannotBeRead)
{
    const WorkerRun run = RunWorker(Home(), "0x1F");
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_EQ(run.out, "");
    EXPECT_THAT(run.err, HasSubstr("Cannot read the task parameters: "));
    EXPECT_THAT(run.err, HasSubstr("0x1F.xml"));
}

} // namespace
