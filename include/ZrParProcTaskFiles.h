// The tasks directory, where each task's parameter file lies.
#pragma once

#include "ZrParProcS_export.h"

#include <string>

// The tasks directory: the suite's data directory followed by "ParProcTasks\"
// (the host's paths accept "\" as a separator). It always ends with that
// backslash, so a file path is the directory followed by the file name.
// Loads the suite configuration when it is not loaded yet, and creates the
// directory when it is missing (a failure to create it shows later, when a
// file in it is used). Throws std::runtime_error "@ZrConfigData is not
// initialized" when there is no suite configuration.
ZRPARPROCS_EXPORT std::string ZrGetTasksParamsPath();

// Makes sure the tasks directory exists; with `recreate` an existing one is
// removed with everything in it and created again empty. Throws as
// ZrGetTasksParamsPath does; failures on the file system are not reported.
ZRPARPROCS_EXPORT void ZrTasksParamsPathCreate(bool recreate);

// Removes the tasks directory with everything in it. Throws as
// ZrGetTasksParamsPath does; failures on the file system are not reported.
ZRPARPROCS_EXPORT void ZrTasksParamsPathRemove();
