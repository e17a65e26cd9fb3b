#pragma once

#include <ZrParProcTask.h>

#include <string>

// The text that SaveParamToFile writes for `task`, made in memory for a
// supervised worker, whose file the supervisor's child writes into the
// worker's own directory. Sets "_task_name" in the task's tree the same way;
// throws the writer's exception when it cannot.
std::string ZrTaskFileText(TZrParProcSimpleTask& task);
