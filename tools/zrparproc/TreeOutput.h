// An x-ini tree for people and for scripts. Both walk the tree without
// recursion, so a tree of any depth is safe.
#pragma once

#include <ZrXIniTree.h>

#include <ostream>

class TZrJsonWriter;

// One line per item, indented by depth: "<type> <name>" for a section,
// "<type> <name> = <value>" for an entry; names and texts quoted.
void ZrPrintTree(const TZrXIniTree& tree, std::ostream& out, int indent = 2);

// A JSON array of the root's items, in order: {"name", "type", "value"} for
// an entry, {"name", "type": "section", "items": [...]} for a section. Names
// may repeat, so items are not made object members.
void ZrWriteTreeJson(const TZrXIniTree& tree, TZrJsonWriter& json);
