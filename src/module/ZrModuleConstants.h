// Load-time constants of the module.
#pragma once

#include <string>

// Name of the tasks subdirectory; its separator is a backslash, which the
// host's paths accept as well as "/". Internal linkage: one copy per user.
static const std::string PARAM_FILE_PATH("ParProcTasks\\");
