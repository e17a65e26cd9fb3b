// The names of the temporary files that replace a file in one step:
// ".<name>.<pid>.<16 hex digits>.tmp" beside it. The writer's process ID
// tells a leftover of a writer that is gone from a write in progress.
#pragma once

#include <cstdint>
#include <string>
#include <sys/types.h>

std::string ZrTempFileName(const std::string& name, pid_t writer, std::uint64_t random);

// The writer's process ID when `entry` is exactly such a name for `name`;
// 0 otherwise.
pid_t ZrTempFileWriter(const std::string& entry, const std::string& name);
