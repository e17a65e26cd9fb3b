/*
 * Stores the task's name under "_task_name" in its parameter tree, then formats the whole tree as
 * text; a failed write throws.
 */
#include "TaskFileText.h"

#include <ZrXIniTree.h>

std::string ZrTaskFileText(TZrParProcSimpleTask& task)
{
    TZrXIniTreeWriter writer(task.Params);
    TZrXIniTree::TItem* nameEntry = writer.FindCreateFE("_task_name", nullptr);
    if (!writer.Write<std::string>(nameEntry, task.Name))
        writer.throw_not_found_w("_task_name");
    return ZrFormatXIniTree(*task.Params.get());
}
