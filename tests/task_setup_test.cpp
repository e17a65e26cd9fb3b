// Task setup: filling a description through the interface and posting it,
// which completes the profile and then refuses for lack of a task server.
#include <ZrParProcTaskSetupImpl.h>

#include <ZrConfig.h>
#include <ZrMessage.h>
#include <ZrResources.h>
#include <ZrXIniTree.h>

#include "module/ZrModule_Initializer.h"

#include "ZrTestEnv.h"

#include <gmock/gmock.h>

#include <functional>
#include <set>
#include <stdexcept>
#include <string>
#include <type_traits>

// The implementation is both the interface and the description struct, so a test can call setters
// through the interface and read the resulting fields directly.
static_assert(std::is_base_of_v<TZrParProcTaskSetup, TZrParProcTaskSetupImpl> &&
              std::is_base_of_v<TZrTaskSerialize, TZrParProcTaskSetupImpl>);
// It is destroyed through its own type only: the destructor is public but not virtual, while the
// interface's destructor is not accessible at all.
static_assert(std::is_destructible_v<TZrParProcTaskSetupImpl> &&
              !std::has_virtual_destructor_v<TZrParProcTaskSetupImpl>);

namespace {

using var_a_legacy::make_var_a;
using var_a_legacy::var_a;

// The resource module whose texts the tests replace or remove; TearDown resets it.
const char* const kModule = "ZrParProcS";

// Points the suite configuration at a test's own object and restores it.
class TaskSetupTest : public ZrOwnConfigTest {
protected:
    // A loaded configuration with current profile "P", so by default posting finds a profile to
    // fill in; the posting test changes both settings per case.
    void SetUp() override
    {
        ZrOwnConfigTest::SetUp();
        config_.setCurProfileName("P");
        config_.setLoaded(true);
    }
    // Resets this module's resource texts before the base class restores the configuration.
    void TearDown() override
    {
        ZrResetResStrings(kModule);
        ZrOwnConfigTest::TearDown();
    }

    // Collects log output for the test's whole lifetime; the posting test expects nothing in it.
    ZrLogCapture log_;
};

// A tree with one top-level string entry "value", so a copy and its source can be told apart by
// that string.
var_a<TZrXIniTree*> SmallTree(const std::string& value)
{
    var_a<TZrXIniTree*> tree = make_var_a<TZrXIniTree>();
    tree->AddString(nullptr, "value", value);
    return tree;
}

// Dereferences Find's result, so the entry must exist.
std::string ValueOf(const TZrXIniTree& tree)
{
    return tree.Find(nullptr, "value")->AsString();
}

// Post() or PostEx(); both must end the same way.
struct PostCall {
    // Names the call in failure traces.
    const char* label;
    std::function<void(TZrParProcTaskSetup&)> post;
};
// Every posting test runs once per entry, so both calls are held to the same outcome.
const PostCall kPostCalls[] = {
    {"Post", [](TZrParProcTaskSetup& setup) { setup.Post(); }},
    {"PostEx", [](TZrParProcTaskSetup& setup) { setup.PostEx(); }},
};

// The text of the message that posting throws; fails the test when posting
// throws something else or nothing.
std::string PostedMessage(const PostCall& call, TZrParProcTaskSetup& setup)
{
    // A TZrMessage gives its text back, anything else thrown fails the test, and a normal return
    // fails it too.
    try {
        call.post(setup);
    } catch (const TZrMessage& message) {
        return message.c_str();
    } catch (...) {
        ADD_FAILURE() << "not a TZrMessage";
        return {};
    }
    ADD_FAILURE() << "posting returned";
    return {};
}

TEST_F(TaskSetupTest, NewDescriptionHasTheDefaults)
{
    const TZrParProcTaskSetupImpl setup;
    EXPECT_EQ(setup.Name, "New task");
    // The default name is the resource text at construction, as for the record.
    EXPECT_EQ(setup.Name, ZrResString("global.DefaultTaskName"));
    EXPECT_EQ(setup.Details, "-");
    EXPECT_EQ(setup.OwnerName, "-");
    EXPECT_EQ(setup.Priority, 0);
    EXPECT_EQ(setup.GroupID, 0ul);
    EXPECT_EQ(setup.ID, 0u);
    // Multithreading starts at 0, the value the record tests compare with mtDefault.
    EXPECT_EQ(setup.Multithreading, 0);
    EXPECT_TRUE(setup.TaskDependence.empty());
    EXPECT_EQ(setup.Profile, "");
    EXPECT_EQ(setup.BlockDescription, "");
    EXPECT_EQ(setup.Exe, "");
    EXPECT_EQ(setup.ExeParams, "");
    EXPECT_FALSE(setup.Params);
    EXPECT_EQ(setup.State, TZrParProcTask::New);
    EXPECT_TRUE(setup.CreateTime.IsZero());
}

TEST_F(TaskSetupTest, InterfaceFillsTheDescription)
{
    TZrParProcTaskSetupImpl setup;
    // Calls go through the interface, so they reach the implementation through virtual dispatch.
    TZrParProcTaskSetup& description = setup;

    description.SetPriority(-3);
    description.SetName("Render", "frame 12");
    description.SetBlockDescription("block A");
    description.SetExe("/usr/bin/render");
    description.SetExeParams("--fast");
    // A group ID above 32 bits is kept whole.
    description.SetGroupID(1ul << 40);
    // Three calls with 7 repeated give the set {3, 7}.
    description.SetTaskDependence(7);
    description.SetTaskDependence(3);
    description.SetTaskDependence(7);
    // Value 2 has no named enumerator; it is stored as given.
    description.SetMultithreading(static_cast<TZrParProcTaskSetup::TMTType>(2));

    EXPECT_EQ(setup.Priority, -3);
    EXPECT_EQ(setup.Name, "Render");
    EXPECT_EQ(setup.Details, "frame 12");
    EXPECT_EQ(setup.BlockDescription, "block A");
    EXPECT_EQ(setup.Exe, "/usr/bin/render");
    EXPECT_EQ(setup.ExeParams, "--fast");
    EXPECT_EQ(setup.GroupID, 1ul << 40);
    EXPECT_EQ(setup.TaskDependence, (std::set<unsigned long>{3, 7}));
    EXPECT_EQ(setup.Multithreading, 2);
    // No setter touches what posting or the server fills in.
    EXPECT_EQ(setup.Profile, "");
    EXPECT_EQ(setup.ID, 0u);
    EXPECT_EQ(setup.OwnerName, "-");
}

TEST_F(TaskSetupTest, SetParamsKeepsADeepCopyAndReleasesThePreviousTree)
{
    TZrParProcTaskSetupImpl setup;
    var_a<TZrXIniTree*> first = SmallTree("one");

    // The description keeps its own copy; changes to `first` afterwards and its release do not
    // reach it.
    setup.SetParams(first.get());
    first->AddString(nullptr, "extra", "added later");
    ASSERT_TRUE(setup.Params);
    EXPECT_NE(setup.Params.get(), first.get());
    EXPECT_EQ(ValueOf(*setup.Params), "one");
    EXPECT_EQ(setup.Params->Find(nullptr, "extra"), nullptr);
    first.reset();
    EXPECT_EQ(ValueOf(*setup.Params), "one");

    // A second handle to the description's first copy: two owners until SetParams replaces it.
    const var_a<TZrXIniTree*> held = setup.Params;
    EXPECT_EQ(held.use_count(), 2);
    {
        const var_a<TZrXIniTree*> second = SmallTree("two");
        // `second` is destroyed at the end of this block; the description still reads "two" from
        // its copy.
        setup.SetParams(second.get());
    }
    EXPECT_EQ(ValueOf(*setup.Params), "two");
    EXPECT_EQ(held.use_count(), 1); // the description let go of the first copy
}

TEST_F(TaskSetupTest, PostingCompletesTheProfileAndRefuses)
{
    // Missing sets pZrConfigData to null; NotLoaded points it at a configuration whose loaded flag
    // is false.
    enum Config { Missing, NotLoaded, Loaded };
    struct Case {
        const char* label;
        Config config;
        std::string profileBefore;
        std::string profileAfter;
    };
    // Only a loaded configuration fills an empty profile with its current profile "P"; a profile
    // already set stays, and without a loaded configuration nothing is filled in.
    const Case cases[] = {
        {"loaded, empty profile takes the current one", Loaded, "", "P"},
        {"loaded, a set profile stays", Loaded, "Mine", "Mine"},
        {"not loaded: nothing to take", NotLoaded, "", ""},
        {"missing", Missing, "", ""},
        {"missing, a set profile stays", Missing, "Mine", "Mine"},
    };
    for (const PostCall& call : kPostCalls) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(call.label) + ": " + c.label);
            config_.setLoaded(c.config == Loaded);
            // The global configuration pointer is set per case; the base fixture restores it after
            // the test.
            pZrConfigData = c.config == Missing ? nullptr : &config_;
            TZrParProcTaskSetupImpl setup;
            setup.SetName("Render", "frame 12");
            // Set directly on the field, since no setter touches the profile.
            setup.Profile = c.profileBefore;

            // Posting again changes nothing: same outcome, same profile.
            for (int attempt = 0; attempt < 2; ++attempt) {
                // Without a configuration, posting throws std::runtime_error, not TZrMessage, so
                // PostedMessage cannot be used here.
                if (c.config == Missing) {
                    try {
                        call.post(setup);
                        ADD_FAILURE() << "posting returned";
                    } catch (const std::runtime_error& e) {
                        EXPECT_STREQ(e.what(), "@ZrConfigData is not initialized");
                    }
                } else {
                    // With a configuration, posting always ends in this refusal, whether or not a
                    // profile was filled in.
                    EXPECT_EQ(PostedMessage(call, setup),
                              "Cannot create the task \"Render\": no task server is attached.");
                }
                EXPECT_EQ(setup.Profile, c.profileAfter);
            }
            EXPECT_EQ(config_.getLoaded(), c.config == Loaded); // never loaded by posting
        }
    }
    // No case writes to the log, neither the refusals nor the missing configuration.
    EXPECT_EQ(log_.Count(), 0u);
}

TEST_F(TaskSetupTest, RefusalFollowsTheResourceTextAndNamesTheTask)
{
    struct Case {
        const char* label;
        std::function<void()> setText;
        std::string expected;
    };
    // The task name replaces %1 in the resource text; when the text is empty or missing, the
    // message is the task name alone.
    const Case cases[] = {
        {"replaced text", [] { ZrSetResString(kModule, "global.ErrTaskCreate_name", "Kein Server für %1."); },
         "Kein Server für Mein Task."},
        {"empty text", [] { ZrSetResString(kModule, "global.ErrTaskCreate_name", ""); }, "Mein Task"},
        {"missing text", [] { ZrRemoveResString(kModule, "global.ErrTaskCreate_name"); }, "Mein Task"},
    };
    for (const PostCall& call : kPostCalls) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(call.label) + ": " + c.label);
            // Changes the text before the description is built and posted.
            c.setText();
            TZrParProcTaskSetupImpl setup;
            setup.SetName("Mein Task", "-");

            EXPECT_EQ(PostedMessage(call, setup), c.expected);
            // Restores the texts so the next case starts from the defaults.
            ZrResetResStrings(kModule);
        }
    }
}

TEST_F(TaskSetupTest, PostToWindowReturnsFalseAndTouchesNothing)
{
    pZrConfigData = nullptr; // would make posting throw
    TZrParProcTaskSetupImpl setup;
    unsigned int id = 77;

    // Both calls return false, with or without a place for an ID.
    EXPECT_FALSE(setup.PostToWindow(true, &id));
    EXPECT_FALSE(setup.PostToWindow(false, nullptr));

    // The ID is not written, the profile is not filled in, and nothing throws even without a
    // configuration, so PostToWindow never reaches the posting path.
    EXPECT_EQ(id, 77u);
    EXPECT_EQ(setup.Profile, "");
    EXPECT_EQ(setup.Name, "New task");
}

TEST_F(TaskSetupTest, PostDelayIsPublishedWritable)
{
    // The delay is a writable global and starts at 100.
    EXPECT_EQ(ParProcTaskPostDelay, 100);
    ParProcTaskPostDelay = 250;
    EXPECT_EQ(ParProcTaskPostDelay, 250);
    // Restored, since the global outlives this test.
    ParProcTaskPostDelay = 100;
}

} // namespace
