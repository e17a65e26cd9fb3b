// The size bounds of a task description, checked before a post sends it.
#include "ZrParProcDbTaskSetup.h"

#include <string>

namespace {

using TItem = TZrXIniTree::TItem;

// The deepest nesting of sections in `tree` (a section inside 256 others is
// the 257th level), as the x-ini reader counts it. No recursion: a tree
// built in memory may be nested far deeper than any stack.
int SectionDepth(const TZrXIniTree& tree)
{
    int depth = 0;
    int deepest = 0;
    const TItem* root = tree.Root();
    const TItem* item = root->FirstChild();
    while (item) {
        if (item->IsSection() && depth + 1 > deepest)
            deepest = depth + 1;
        if (item->FirstChild()) {
            item = item->FirstChild();
            ++depth;
            continue;
        }
        while (item != root && !item->Next()) {
            item = item->Parent();
            --depth;
        }
        item = item == root ? nullptr : item->Next();
    }
    return deepest;
}

std::string TooLong(const char* what, std::size_t size, std::size_t bound)
{
    return std::string("the size of its ") + what + " is " + std::to_string(size) + " bytes; at most " +
           std::to_string(bound) + " bytes are allowed";
}

} // namespace

std::string TZrParProcDbTaskSetup::SizeProblem() const
{
    const struct {
        const char* what;
        const std::string& text;
        std::size_t bound;
    } fields[] = {{"name", Name, kMaxNameBytes},
                  {"details", Details, kMaxDetailsBytes},
                  {"Exe", Exe, kMaxExeBytes},
                  {"ExeParams", ExeParams, kMaxExeParamsBytes}};
    for (const auto& field : fields)
        if (field.text.size() > field.bound)
            return TooLong(field.what, field.text.size(), field.bound);
    if (const TZrXIniTree* params = Params.get()) {
        const int depth = SectionDepth(*params);
        if (depth > kMaxParamsDepth)
            return "its parameters nest sections " + std::to_string(depth) + " levels deep; at most " +
                   std::to_string(kMaxParamsDepth) + " levels are allowed";
    }
    return std::string();
}
