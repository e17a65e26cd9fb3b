// The task interface, the task description and the task record: defaults,
// setter rules, the shared parameters tree and the record's handle.
#include <ZrParProcTask.h>
#include <ZrParProcTaskSetup.h>

#include <ZrResources.h>

#include "module/ZrModule_Initializer.h"

#include "ZrTestEnv.h"

#include <gmock/gmock.h>

#include <atomic>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

using ::testing::ElementsAre;
using var_a_legacy::make_var_a;
using var_a_legacy::var_a;

// Deleting through an interface without a virtual destructor must not compile.
static_assert(!std::is_destructible_v<TZrParProcTask>);
// The setup interface is held to the same rule: its destructor is not accessible, so `delete`
// through a TZrParProcTaskSetup pointer is a compile error as well.
static_assert(!std::is_destructible_v<TZrParProcTaskSetup>);
// Both interfaces have pure virtual members, so neither can be made on its own; the tests build
// the record or a setup implementation instead.
static_assert(std::is_abstract_v<TZrParProcTask> && std::is_abstract_v<TZrParProcTaskSetup>);
// Each enum type occupies exactly four bytes; changing an underlying type to a wider or narrower
// one breaks the build here.
static_assert(sizeof(TZrParProcTask::TState) == 4 && sizeof(TZrParProcTask::TTaskRunCommand) == 4 &&
              sizeof(TZrParProcTaskSetup::TMTType) == 4);
// The enumerator values are fixed: value 2 has no name among the states, which
// SettersStoreWhatTheyAreGiven stores through a cast, and None shares the value 0 with New.
static_assert(TZrParProcTask::New == 0 && TZrParProcTask::Running == 1 && TZrParProcTask::Finished == 3 &&
              TZrParProcTask::Failed == 4 && TZrParProcTask::Unknown == 5 && TZrParProcTask::None == 0);
// Neither the description nor the record has virtual members, so neither carries a vtable pointer,
// and RecordProbe below adds none either.
static_assert(!std::is_polymorphic_v<TZrTaskSerialize> && !std::is_polymorphic_v<TZrParProcSimpleTask>);

namespace {

// Opens the record's own fields, which have no getters, to the tests.
class RecordProbe : public TZrParProcSimpleTask {
public:
    using TZrParProcSimpleTask::OwnerNames;
};

// The resource module whose texts the tests replace or remove; TearDown resets it so one test's
// text never reaches the next.
const char* const kModule = "ZrParProcS";

// Each test runs under the temporary home that ZrTempHomeTest provides, and this module's resource
// strings are restored afterwards.
class TaskRecordTest : public ZrTempHomeTest {
protected:
    void TearDown() override
    {
        // Undoes every ZrSetResString and ZrRemoveResString a test made, before the base class
        // removes the temporary home.
        ZrResetResStrings(kModule);
        ZrTempHomeTest::TearDown();
    }
};

// A shared tree with one string entry "value" inside a top-level section "section", so a copy and
// its source can be told apart by that one string.
var_a<TZrXIniTree*> SmallTree(const std::string& value)
{
    var_a<TZrXIniTree*> tree = make_var_a<TZrXIniTree>();
    // A null parent puts the section at the top level of the tree.
    TZrXIniTree::TItem* section = tree->AddSection(nullptr, "section");
    tree->AddString(section, "value", value);
    return tree;
}

// Reads the entry that SmallTree writes; both Find results are dereferenced, so the section and
// the entry must exist.
std::string ValueOf(const TZrXIniTree& tree)
{
    return tree.Find(tree.Find(nullptr, "section"), "value")->AsString();
}

TEST_F(TaskRecordTest, NewRecordHasTheDefaultsOfBothFactories)
{
    // The default task name comes from the resource text global.DefaultTaskName, which is "New
    // task" in the test environment; the later tests compare against this value.
    const std::string defaultName = ZrResString("global.DefaultTaskName");
    ASSERT_EQ(defaultName, "New task");

    // One way of making a record: `label` names it in failure traces, and `stampsCreateTime` says
    // whether that constructor sets the creation time to the current time.
    struct Factory {
        const char* label;
        std::function<var_a<TZrParProcSimpleTask*>()> make;
        bool stampsCreateTime;
    };
    // The no-argument factory leaves the creation time zero; both data forms stamp it, even with a
    // null pointer and a size of zero, and the data is not otherwise checked here.
    const Factory factories[] = {
        {"VCreate()", [] { return TZrParProcSimpleTask::VCreate(); }, false},
        {"VCreate(data, size)", [] { return TZrParProcSimpleTask::VCreate("ignored", 7); }, true},
        {"VCreate(nullptr, 0)", [] { return TZrParProcSimpleTask::VCreate(nullptr, 0); }, true},
    };
    for (const Factory& factory : factories) {
        SCOPED_TRACE(factory.label);
        // The two readings of the clock bracket the construction, so a stamped creation time must
        // lie between them.
        const TZrDateTime before = TZrDateTime::Current();
        const var_a<TZrParProcSimpleTask*> task = factory.make();
        const TZrDateTime after = TZrDateTime::Current();
        ASSERT_TRUE(task);
        // The factory returns the only handle to the new record.
        EXPECT_EQ(task.use_count(), 1);

        EXPECT_EQ(task->GetID(), 0u);
        EXPECT_EQ(task->GetPriority(), 0);
        EXPECT_EQ(task->GetGroupID(), 0ul);
        EXPECT_TRUE(task->GetTaskDependence().empty());
        EXPECT_EQ(task->GetName(), defaultName);
        EXPECT_EQ(task->GetDetails(), "-");
        EXPECT_EQ(task->GetOwnerName(), "-");
        EXPECT_EQ(task->GetExe(), "");
        EXPECT_EQ(task->GetExeParams(), "");
        EXPECT_EQ(task->GetProfile(), "");
        EXPECT_EQ(task->BlockDescription, "");
        EXPECT_EQ(task->Multithreading, 0);
        EXPECT_EQ(task->GetState(), TZrParProcTask::New);
        // Progress, elapsed time and left time all start at -1, the value the progress test treats
        // as unknown.
        EXPECT_EQ(task->GetProgress(), -1.0);
        EXPECT_EQ(task->GetElapsedTime(), -1.0);
        EXPECT_EQ(task->GetLeftTime(), -1.0);
        EXPECT_EQ(task->GetCompID(), 0u);
        EXPECT_TRUE(task->GetRunTime().IsZero());
        // Only the data constructors stamp the time, so only they are checked against the bracket;
        // the others must stay zero.
        if (factory.stampsCreateTime) {
            EXPECT_LE(before, task->GetCreateTime());
            EXPECT_LE(task->GetCreateTime(), after);
        } else {
            EXPECT_TRUE(task->GetCreateTime().IsZero());
        }

        // Present, empty, and held by the record alone.
        ASSERT_NE(task->GetParams(), nullptr);
        // A new record's tree exists and has no items.
        EXPECT_EQ(task->GetParams()->Count(), 0u);
        // The record's own handle is the only one, so releasing the record releases the tree.
        EXPECT_EQ(task->Params.use_count(), 1);
    }
}

TEST_F(TaskRecordTest, RecordsOnTheStackHaveTheSameDefaults)
{
    // RecordProbe only adds a using-declaration, so it builds exactly like the record and exposes
    // OwnerNames for reading.
    RecordProbe probe;
    // The data constructor stamps the creation time even when built on the stack.
    TZrParProcSimpleTask stamped("x", 1);
    EXPECT_TRUE(probe.OwnerNames.empty());
    EXPECT_TRUE(probe.GetCreateTime().IsZero());
    EXPECT_FALSE(stamped.GetCreateTime().IsZero());
    // Each record creates a tree of its own; two records never share one.
    EXPECT_NE(probe.GetParams(), stamped.GetParams());
}

TEST_F(TaskRecordTest, DefaultNameFollowsTheResourceTextOfTheMomentOfConstruction)
{
    // Made while the resource text still holds its default.
    const var_a<TZrParProcSimpleTask*> before = TZrParProcSimpleTask::VCreate();

    ZrSetResString(kModule, "global.DefaultTaskName", "Aufgabe ü");
    const var_a<TZrParProcSimpleTask*> changed = TZrParProcSimpleTask::VCreate();
    // A description built while the replaced text is active takes that text too, so both types
    // read the resource when they are constructed.
    TZrTaskSerialize description;

    // With the text removed, the resource lookup returns an empty string, and a record built
    // afterwards gets an empty name.
    ZrRemoveResString(kModule, "global.DefaultTaskName");
    const var_a<TZrParProcSimpleTask*> missing = TZrParProcSimpleTask::VCreate();

    // A record keeps the name it got at construction; later resource changes do not reach it.
    EXPECT_EQ(before->GetName(), "New task");
    EXPECT_EQ(changed->GetName(), "Aufgabe ü");
    EXPECT_EQ(description.Name, "Aufgabe ü");
    EXPECT_EQ(missing->GetName(), "");
}

// A bare description has the same defaults as the record, except that it has no parameters tree.
TEST_F(TaskRecordTest, DescriptionDefaults)
{
    const TZrTaskSerialize description;
    EXPECT_EQ(description.GroupID, 0ul);
    EXPECT_TRUE(description.TaskDependence.empty());
    EXPECT_EQ(description.ID, 0u);
    EXPECT_EQ(description.Priority, 0);
    EXPECT_EQ(description.Name, "New task");
    EXPECT_EQ(description.BlockDescription, "");
    EXPECT_EQ(description.Details, "-");
    EXPECT_EQ(description.Exe, "");
    EXPECT_EQ(description.ExeParams, "");
    // mtDefault is the value the record tests compare with 0.
    EXPECT_EQ(description.Multithreading, TZrParProcTaskSetup::mtDefault);
    EXPECT_EQ(description.Profile, "");
    EXPECT_FALSE(description.Params); // only the record gives itself a tree
    EXPECT_EQ(description.State, TZrParProcTask::New);
    EXPECT_TRUE(description.CreateTime.IsZero());
    EXPECT_TRUE(description.RunTime.IsZero());
    EXPECT_EQ(description.OwnerName, "-");
}

// SetProgress caps values above 100 and keeps any value below 0; IncreaseProgress adds, caps at
// 100, and on a negative (unknown) progress first sets 0 and drops the amount.
TEST_F(TaskRecordTest, ProgressIsCappedAboveAndUnknownRestartsAtZero)
{
    // Which of the two progress setters a step calls.
    enum Op { Set, Increase };
    // `value` goes to the setter; `expected` is what GetProgress must return right after.
    struct Step {
        Op op;
        double value;
        double expected;
    };
    struct Case {
        const char* label;
        std::vector<Step> steps;
    };
    // Traces: from the unknown -1, Increase 10 gives 0 and a second Increase 10 gives 10; 95 + 10
    // is capped to 100; 5 - 20 gives -15, and Increase 30 from -15 gives 0, not 15, because -15
    // counts as unknown.
    const Case cases[] = {
        {"set above 100", {{Set, 250, 100}}},
        {"set exactly 100", {{Set, 100, 100}}},
        {"set unknown", {{Set, 40, 40}, {Set, -1, -1}}},
        {"no lower bound on set", {{Set, -37.5, -37.5}}},
        {"unknown drops the first increase", {{Increase, 10, 0}, {Increase, 10, 10}}},
        {"increase is capped", {{Set, 95, 95}, {Increase, 10, 100}}},
        {"increase may go below 0", {{Set, 5, 5}, {Increase, -20, -15}}},
        {"below 0 is unknown again", {{Set, 5, 5}, {Increase, -20, -15}, {Increase, 30, 0}}},
        {"fractions add up", {{Set, 0.5, 0.5}, {Increase, 0.25, 0.75}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // A fresh record per case, so every case starts at the unknown -1.
        const var_a<TZrParProcSimpleTask*> task = TZrParProcSimpleTask::VCreate();
        for (const Step& step : c.steps) {
            if (step.op == Set)
                task->SetProgress(step.value);
            else
                task->IncreaseProgress(step.value);
            // DOUBLE_EQ because the fraction case adds 0.5 and 0.25.
            EXPECT_DOUBLE_EQ(task->GetProgress(), step.expected);
        }
    }
}

TEST_F(TaskRecordTest, DependenciesAreASetThatCanBeReplaced)
{
    const var_a<TZrParProcSimpleTask*> task = TZrParProcSimpleTask::VCreate();
    // Adding the same ID twice stores it once, because the dependencies are a std::set.
    task->SetTaskDependence(7);
    task->SetTaskDependence(7);
    EXPECT_THAT(task->GetTaskDependence(), ElementsAre(7ul));

    // An ID above 32 bits is kept whole, since the set holds unsigned long.
    task->SetTaskDependence(0xFFFFFFFFFFul);
    task->SetTaskDependence(3);
    // The set is ordered by value, not by the order of the calls.
    EXPECT_THAT(task->GetTaskDependence(), ElementsAre(3ul, 7ul, 0xFFFFFFFFFFul));

    std::set<unsigned long> replacement{11, 12};
    // SetTaskDependencies replaces the whole set rather than merging into it.
    task->SetTaskDependencies(replacement);
    // Changing the caller's set afterwards does not reach the record.
    replacement.insert(13); // the record holds its own copy
    EXPECT_THAT(task->GetTaskDependence(), ElementsAre(11ul, 12ul));

    // An empty set clears every dependency.
    task->SetTaskDependencies({});
    EXPECT_TRUE(task->GetTaskDependence().empty());
}

TEST_F(TaskRecordTest, OwnerNamesRememberEveryNonEmptyNameUpperCased)
{
    // Built on the stack through RecordProbe so OwnerNames, which has no getter, can be read.
    RecordProbe task;
    // GetOwnerName returns the last name as given, while OwnerNames keeps each distinct name in
    // upper case, so two spellings of one name collapse into a single entry.
    task.SetOwnerName("anna");
    task.SetOwnerName("Anna");
    EXPECT_EQ(task.GetOwnerName(), "Anna");
    EXPECT_THAT(task.OwnerNames, ElementsAre("ANNA"));

    // An empty name becomes the current owner but is not added to OwnerNames.
    task.SetOwnerName("");
    EXPECT_EQ(task.GetOwnerName(), "");
    EXPECT_THAT(task.OwnerNames, ElementsAre("ANNA"));

    // Upper case by Unicode rules, ordered byte-wise (Ü sorts after every ASCII letter).
    task.SetOwnerName("jürgen");
    // OwnerNames keeps every earlier name, so it grows with each new owner and is never cleared by
    // SetOwnerName.
    task.SetOwnerName("zoe");
    EXPECT_EQ(task.GetOwnerName(), "zoe");
    EXPECT_THAT(task.OwnerNames, ElementsAre("ANNA", "JÜRGEN", "ZOE"));
}

TEST_F(TaskRecordTest, SettersStoreWhatTheyAreGiven)
{
    const var_a<TZrParProcSimpleTask*> task = TZrParProcSimpleTask::VCreate();
    // The largest 32-bit ID is stored without loss.
    task->SetID(4294967295u);
    task->SetPriority(-3);
    // SetName sets the name and the details together.
    task->SetName("Render 東", "tiles 1-4");
    task->SetExe("/opt/suite/bin/render");
    task->SetExeParams("--fast \"a b\"");
    task->SetState(TZrParProcTask::Failed);
    task->SetElapsedTime(12.5);
    // A negative left time is stored unchanged; unlike the progress setters, this setter does no
    // range checking.
    task->SetLeftTime(-7);
    task->SetCreateTime(TZrDateTime(1000));
    task->SetRunTime(TZrDateTime(2000));
    task->SetCompID(9);
    // A group ID above 32 bits is stored whole.
    task->SetGroupID(0x100000000ul);
    task->SetProfile("night");

    EXPECT_EQ(task->GetID(), 4294967295u);
    EXPECT_EQ(task->GetPriority(), -3);
    EXPECT_EQ(task->GetName(), "Render 東");
    EXPECT_EQ(task->GetDetails(), "tiles 1-4");
    EXPECT_EQ(task->GetExe(), "/opt/suite/bin/render");
    EXPECT_EQ(task->GetExeParams(), "--fast \"a b\"");
    EXPECT_EQ(task->GetState(), TZrParProcTask::Failed);
    EXPECT_EQ(task->GetElapsedTime(), 12.5);
    EXPECT_EQ(task->GetLeftTime(), -7);
    EXPECT_EQ(task->GetCreateTime(), TZrDateTime(1000));
    EXPECT_EQ(task->GetRunTime(), TZrDateTime(2000));
    EXPECT_EQ(task->GetCompID(), 9u);
    EXPECT_EQ(task->GetGroupID(), 0x100000000ul);
    EXPECT_EQ(task->GetProfile(), "night");

    // A state outside the named ones is stored as given.
    task->SetState(static_cast<TZrParProcTask::TState>(2));
    // The stored value is compared as an integer, since 2 has no enumerator.
    EXPECT_EQ(task->GetState(), 2);

    // The two readings of the clock bracket both stamping calls; each stamp must lie between them.
    const TZrDateTime before = TZrDateTime::Current();
    task->SetCurrentTimeAsCreateTime();
    task->SetCurrentTimeAsRunTime();
    const TZrDateTime after = TZrDateTime::Current();
    for (const TZrDateTime stamped : {task->GetCreateTime(), task->GetRunTime()}) {
        EXPECT_LE(before, stamped);
        EXPECT_LE(stamped, after);
    }
}

TEST_F(TaskRecordTest, SetParamsKeepsADeepCopyAndLetsThePreviousTreeGo)
{
    const var_a<TZrParProcSimpleTask*> task = TZrParProcSimpleTask::VCreate();
    // Taking a copy of the public handle makes two owners of the record's first tree.
    const var_a<TZrXIniTree*> original = task->Params;
    ASSERT_EQ(original.use_count(), 2);

    var_a<TZrXIniTree*> source = SmallTree("first");
    // SetParams takes a raw pointer and stores a copy of the tree, not the pointer.
    task->SetParams(source.get());
    // The drop from two owners to one shows that the record released its previous tree when it
    // took the copy.
    EXPECT_EQ(original.use_count(), 1) << "the record still holds its previous tree";
    ASSERT_NE(task->GetParams(), source.get());
    // The copy has a different address but equal contents.
    EXPECT_EQ(*task->GetParams(), *source);

    // Changing, then destroying the caller's tree leaves the record's copy alone.
    source->SetString(source->Find(source->Find(nullptr, "section"), "value"), "changed");
    // Adds a top-level item to the source only.
    source->AddBool(nullptr, "extra", true);
    EXPECT_EQ(ValueOf(*task->GetParams()), "first");
    // Count includes nested items: the copy has the section and its entry, 2 in all, and nothing
    // of the later addition.
    EXPECT_EQ(task->GetParams()->Count(), 2u);
    source.reset();
    EXPECT_EQ(ValueOf(*task->GetParams()), "first");

    // Setting the record's own tree again copies it as well.
    TZrXIniTree* before = task->GetParams();
    task->SetParams(before);
    EXPECT_NE(task->GetParams(), before);
    EXPECT_EQ(ValueOf(*task->GetParams()), "first");
}

TEST_F(TaskRecordTest, ParamsHandleIsSharedBothWays)
{
    var_a<TZrXIniTree*> taken;
    {
        const var_a<TZrParProcSimpleTask*> task = TZrParProcSimpleTask::VCreate();
        // Params is a public shared handle; copying it gives a second owner of the same tree, not
        // a copy of the tree.
        taken = task->Params;
        EXPECT_EQ(taken.get(), task->GetParams());

        // Both sides write into one tree, so each sees what the other added.
        task->GetParams()->AddString(nullptr, "from record", "1");
        taken->AddString(nullptr, "from handle", "2");
        EXPECT_NE(taken->Find(nullptr, "from record"), nullptr);
        EXPECT_NE(task->GetParams()->Find(nullptr, "from handle"), nullptr);
        // Two owners: the record and `taken`.
        EXPECT_EQ(taken.use_count(), 2);
    }
    // The record is gone and has let its tree go; the handle keeps it alive.
    EXPECT_EQ(taken.use_count(), 1);
    // Both entries survive the record.
    EXPECT_EQ(taken->Count(), 2u);
}

TEST_F(TaskRecordTest, HandlesToOneRecordAndTreeCopiedAndReleasedOnSeveralThreads)
{
    // The test keeps one handle; each thread gets a copy through its lambda's capture.
    var_a<TZrParProcSimpleTask*> task = TZrParProcSimpleTask::VCreate();
    task->SetName("shared", "-");
    // The test's own handle to the record's tree; with the record it makes two owners.
    const var_a<TZrXIniTree*> tree = task->Params;

    constexpr int kThreads = 4;
    constexpr int kRounds = 20000;
    std::atomic<bool> go{false};
    std::atomic<int> wrongReads{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // The captures copy both handles by value, so each thread owns a reference to the record
        // and to the tree until it ends.
        threads.emplace_back([&, taskCopy = task, treeCopy = tree] {
            // The threads spin until `go` is set, so they start copying and releasing at about the
            // same moment and the reference counts are changed concurrently.
            while (!go.load())
                std::this_thread::yield();
            for (int i = 0; i < kRounds; ++i) {
                // Each round copies and releases both handles and checks that the record still
                // points at the same tree; any mismatch is counted, not asserted, because gtest
                // assertions are avoided on these threads.
                var_a<TZrParProcSimpleTask*> a = taskCopy;
                var_a<TZrParProcSimpleTask*> b = a;
                var_a<TZrXIniTree*> c = treeCopy;
                if (b->GetParams() != c.get())
                    wrongReads.fetch_add(1);
                a.reset();
            }
        });
    }
    // Releases all threads together.
    go = true;
    for (std::thread& thread : threads)
        thread.join();

    EXPECT_EQ(wrongReads.load(), 0);
    // After every thread has joined, their copies are gone and the test holds the only handle to
    // the record.
    EXPECT_EQ(task.use_count(), 1);
    // The tree is held by the record and by the test.
    EXPECT_EQ(tree.use_count(), 2);
    task.reset();
    EXPECT_EQ(tree.use_count(), 1) << "the last release destroys the record";
}

} // namespace
