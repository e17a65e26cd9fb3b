/*
 * Prints or writes as JSON a whole x-ini tree, walking it depth-first without recursion. Each loop
 * goes to an item's first child, or else calls NextAfter, which climbs out of finished sections
 * and reports each one left through a callback. ZrPrintTree uses that callback to reduce the
 * indent depth; ZrWriteTreeJson uses it to close each section's open items array and object.
 */
#include "TreeOutput.h"

#include "Output.h"

#include <string>

namespace {

using TItem = TZrXIniTree::TItem;

// The next item after `item` in document order once `item`'s own children
// are done, calling `leave` for every section that is left on the way.
template <class Leave> const TItem* NextAfter(const TItem* root, const TItem* item, Leave leave)
{
    // Climbs while the item is the last of its siblings, calling `leave` for each section climbed
    // into, never for the root. Example: after a section's last child, `leave(section)` runs and
    // the section's next sibling is returned; nullptr means the walk is done.
    while (item != root && !item->Next()) {
        item = item->Parent();
        if (item != root)
            leave(item);
    }
    return item == root ? nullptr : item->Next();
}

void WriteEntryJson(const TItem& item, TZrJsonWriter& json)
{
    json.Key("value");
    switch (item.Type()) {
    case TZrXIniTree::xtBool:
        json.Bool(item.AsBool());
        break;
    case TZrXIniTree::xtInt:
        json.Int(item.AsInt());
        break;
    case TZrXIniTree::xtUInt:
        json.UInt(item.AsUInt());
        break;
    case TZrXIniTree::xtDouble:
        json.Double(item.AsDouble());
        break;
    default:
        json.String(item.AsString());
        break;
    }
}

} // namespace

void ZrPrintTree(const TZrXIniTree& tree, std::ostream& out, int indent)
{
    const TItem* root = tree.Root();
    int depth = 0;
    // `depth` counts the sections currently entered; each line is indented by indent + 2 * depth
    // spaces.
    for (const TItem* item = root->FirstChild(); item;) {
        out << std::string(static_cast<std::size_t>(indent + 2 * depth), ' ') << ZrXIniTypeName(item->Type()) << ' '
            << ZrToolQuote(item->Name());
        if (item->IsSection())
            out << '\n';
        else if (item->Type() == TZrXIniTree::xtString)
            out << " = " << ZrToolQuote(item->AsString()) << '\n';
        else
            out << " = " << item->ValueText() << '\n';

        if (item->FirstChild()) {
            item = item->FirstChild();
            ++depth;
        } else {
            item = NextAfter(root, item, [&depth](const TItem*) { --depth; });
        }
    }
}

void ZrWriteTreeJson(const TZrXIniTree& tree, TZrJsonWriter& json)
{
    const TItem* root = tree.Root();
    json.BeginArray();
    for (const TItem* item = root->FirstChild(); item;) {
        json.BeginObject().Key("name").String(item->Name()).Key("type").String(ZrXIniTypeName(item->Type()));
        if (item->IsSection()) {
            json.Key("items").BeginArray();
            // A section with children leaves its items array and object open; NextAfter's callback
            // closes both when the walk climbs out. An empty section closes its array at once.
            if (item->FirstChild()) {
                item = item->FirstChild();
                continue;
            }
            json.EndArray();
        } else {
            WriteEntryJson(*item, json);
        }
        json.EndObject();
        // An entry or an empty section has just closed its own object. Each section left on the
        // way up then closes its items array and its object.
        item = NextAfter(root, item, [&json](const TItem*) { json.EndArray().EndObject(); });
    }
    json.EndArray();
}
