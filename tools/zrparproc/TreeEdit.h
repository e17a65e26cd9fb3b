// Setting one entry of a task's parameters tree from the command line.
#pragma once

#include <ZrXIniTree.h>

#include <string>

// Applies "PATH=VALUE": PATH is "section/sub/key" (sections made when
// missing), VALUE is "[TYPE:]VALUE" as ZrParseTypedValue reads it. An entry
// already there takes the new value and type. Throws TZrUsageError for an
// empty part of PATH, a missing "=", a bad value, or a part that names an
// entry where a section is needed (or the other way round).
void ZrApplyTreeSetting(TZrXIniTree& tree, const std::string& setting);

// The x-ini tree in the file `path`. Throws TZrToolError(kExitNotFound) when
// there is no such file, the reader's error when it is no valid tree.
TZrXIniTreeHandle ZrReadTreeFile(const std::string& path);
