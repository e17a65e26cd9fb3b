// Setting one entry of a task's parameters tree from the command line.
#pragma once

#include "Values.h"

#include <ZrXIniTree.h>

#include <string>
#include <vector>

// Applies "PATH=VALUE": PATH is "section/sub/key" (sections made when
// missing), VALUE is "[TYPE:]VALUE" as ZrParseTypedValue reads it. An entry
// already there takes the new value and type. Throws TZrUsageError for an
// empty part of PATH, a missing "=", a bad value, or a part that names an
// entry where a section is needed (or the other way round).
// Returns the value as it was read.
TZrTypedValue ZrApplyTreeSetting(TZrXIniTree& tree, const std::string& setting);

// Applies each of `settings` in order. A value that reads as a number but is
// stored as text (written without TYPE) gets a warning line on stderr that
// says how to write it as a number: a worker that reads a number refuses the
// text.
void ZrApplyTreeSettings(TZrXIniTree& tree, const std::vector<std::string>& settings, const std::string& command);

// The x-ini tree in the file `path`. Throws TZrToolError(kExitNotFound) when
// there is no such file, the reader's error when it is no valid tree.
TZrXIniTreeHandle ZrReadTreeFile(const std::string& path);
