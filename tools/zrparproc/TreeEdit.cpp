/*
 * Applies "PATH=VALUE" settings from the command line to an x-ini tree, and reads such a tree from
 * a file. ZrApplyTreeSetting splits PATH, parses the value, walks the path (adding missing
 * sections) and sets the last entry. ZrApplyTreeSettings runs it for each setting in order and
 * warns when a number-looking value was stored as text. ZrReadTreeFile supplies the starting tree
 * for --from.
 */
#include "TreeEdit.h"

#include "Output.h"
#include "ToolError.h"
#include "Values.h"

#include <ZrFileStream.h>
#include <ZrPath.h>
#include <ZrTextEscape.h>

#include <filesystem>
#include <iostream>
#include <vector>

namespace {

// The most of a path or value that a warning shows.
constexpr std::size_t kShownBytes = 100;

// Splits on every "/", keeping empty parts. "a/b/c" gives {a, b, c}; "a//b" gives {a, "", b}; ""
// gives {""}; "a/" ends in "". The caller refuses the empty parts.
std::vector<std::string> SplitPath(const std::string& path)
{
    std::vector<std::string> parts;
    std::size_t start = 0;
    for (;;) {
        const std::size_t slash = path.find('/', start);
        parts.push_back(path.substr(start, slash == std::string::npos ? std::string::npos : slash - start));
        if (slash == std::string::npos)
            return parts;
        start = slash + 1;
    }
}

} // namespace

// The "=", the empty parts and the value are all checked before the tree is touched. Errors found
// while walking the path come after sections met earlier may already have been added.
TZrTypedValue ZrApplyTreeSetting(TZrXIniTree& tree, const std::string& setting)
{
    const std::size_t equals = setting.find('=');
    if (equals == std::string::npos)
        throw TZrUsageError("--set " + ZrToolQuote(setting) + ": expected PATH=VALUE");
    const std::string path = setting.substr(0, equals);
    const std::vector<std::string> parts = SplitPath(path);
    for (const std::string& part : parts)
        if (part.empty())
            throw TZrUsageError("--set " + ZrToolQuote(setting) + ": PATH has an empty part");
    const TZrTypedValue value = ZrParseTypedValue(setting.substr(equals + 1), path);

    TZrXIniTree::TItem* section = tree.Root();
    // Every part but the last names a section: it is found or added, and refused if it is an
    // entry.
    for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
        TZrXIniTree::TItem* next = tree.Find(section, parts[i]);
        if (!next)
            next = tree.AddSection(section, parts[i]);
        else if (!next->IsSection())
            throw TZrUsageError("--set " + ZrToolQuote(setting) + ": " + ZrToolQuote(parts[i]) +
                                " is an entry, not a section");
        section = next;
    }
    TZrXIniTree::TItem* entry = tree.Find(section, parts.back());
    if (entry && entry->IsSection())
        throw TZrUsageError("--set " + ZrToolQuote(setting) + ": " + ZrToolQuote(parts.back()) +
                            " is a section, not an entry");
    // A new entry starts as an empty string; ZrSetTypedValue then gives it the parsed type and
    // value, as it does for an existing entry.
    if (!entry)
        entry = tree.AddString(section, parts.back(), std::string());
    ZrSetTypedValue(tree, entry, value);
    return value;
}

void ZrApplyTreeSettings(TZrXIniTree& tree, const std::vector<std::string>& settings, const std::string& command)
{
    for (const std::string& setting : settings) {
        const TZrTypedValue value = ZrApplyTreeSetting(tree, setting);
        // Empty unless the value is text that reads as a number. Only such values get the warning.
        const std::string number = ZrNumberFormOfText(value);
        if (number.empty())
            continue;
        // Shown three times: a long path or number is cut, so that the line
        // stays a line.
        const std::string path = ZrToolEscape(ZrBoundLine(setting.substr(0, setting.find('=')), kShownBytes));
        const std::string text = ZrBoundLine(value.text, kShownBytes);
        std::cerr << "zrparproc: " << command << ": warning: " << path << "=" << text << " is stored as text; write "
                  << path << "=" << ZrBoundLine(number, kShownBytes) << " to store it as a number (or " << path
                  << "=string:" << text << " to keep it as text)\n";
    }
}

// Checked first, so a missing file exits with kExitNotFound and not with the stream's error.
TZrXIniTreeHandle ZrReadTreeFile(const std::string& path)
{
    std::error_code ec;
    if (!std::filesystem::exists(path, ec))
        throw TZrToolError(kExitNotFound, "no such file: " + path);
    TZrFileStream stream(TZrPath(path), ZrFileModeRead, ZrFileShareAll);
    return ReadZrXIniTree(stream, true, nullptr);
}
