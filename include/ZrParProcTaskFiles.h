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
// removed with everything in it and created again empty. Links inside are
// removed, never followed. When the tasks directory is itself a symbolic
// link, `recreate` keeps the link and empties its target, but only when the
// link and the target both belong to the effective user; otherwise it throws
// TZrMessage "@void ZrTasksParamsPathCreate(bool): " and the reason, having
// removed nothing. Throws as ZrGetTasksParamsPath does; other failures on the
// file system are not reported.
ZRPARPROCS_EXPORT void ZrTasksParamsPathCreate(bool recreate);

// Removes the tasks directory with everything in it; links inside are
// removed, never followed. When the tasks directory is a symbolic link, the
// link alone is removed and its target is left as it is. Throws as
// ZrGetTasksParamsPath does; failures on the file system are not reported.
ZRPARPROCS_EXPORT void ZrTasksParamsPathRemove();
