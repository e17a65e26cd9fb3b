// The task file of a supervised worker, made in memory (TaskFileText.h).
#include "TaskFileText.h"

#include <ZrXIniTree.h>

#include "ZrTestEnv.h"
#include "tasks/ZrTaskParamFileName.h"

#include <gmock/gmock.h>

#include <filesystem>
#include <string>
#include <unistd.h>

namespace {

// The text is the file's, byte for byte, with the same "_task_name" entry,
// for a tree of parameters (one with a name of its own already) and for none.
TEST(TaskFileTextTest, IsWhatTheLibraryWritesIntoTheFile)
{
    char dirTemplate[] = "/tmp/zr-task-file-text-XXXXXX";
    ASSERT_NE(mkdtemp(dirTemplate), nullptr);
    const std::string dir = std::string(dirTemplate) + "/";

    const var_a_legacy::var_a<TZrXIniTree*> tree = var_a_legacy::make_var_a<TZrXIniTree>();
    TZrXIniTree::TItem* input = tree->AddSection(nullptr, "input");
    tree->AddString(input, "text", "a < b & Zürich – 東京");
    tree->AddUInt(input, "count", 12);
    tree->AddString(nullptr, "_task_name", "old");
    tree->AddDouble(nullptr, "scale", 0.25);
    const struct {
        const char* name;
        const TZrXIniTree* params; // null: none
    } cases[] = {{"Grüße", tree.get()}, {"plain", nullptr}};
    unsigned id = 0;
    for (const auto& c : cases) {
        var_a_legacy::var_a<TZrParProcSimpleTask*> task = TZrParProcSimpleTask::VCreate();
        task->SetID(++id);
        task->SetName(c.name, "-");
        if (c.params)
            task->SetParams(c.params);
        const std::string text = ZrTaskFileText(*task.get());
        EXPECT_EQ(ZrParseXIniTree(text, "text")->Find(nullptr, "_task_name")->AsString(), c.name);
        ASSERT_TRUE(task->SaveParamToFile(dir));
        EXPECT_EQ(text, ZrReadFile(dir + ZrTaskParamFileName(id))) << c.name;
    }
    std::filesystem::remove_all(dirTemplate);
}

} // namespace
