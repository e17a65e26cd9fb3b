#include "ZrFuzzChecks.h"

#include <ZrXIniTree.h>

#include <stdexcept>

std::string ZrCheckXIniTreeInput(std::string_view bytes)
{
    static const std::string kOrigin = "fuzz input";
    TZrXIniTreeHandle tree;
    try {
        tree = ZrParseXIniTree(bytes, kOrigin);
    } catch (const std::runtime_error& e) {
        // A refusal must say where the bad bytes came from.
        const std::string what = e.what();
        if (what.rfind(kOrigin + ": ", 0) != 0)
            return "refusal does not name the origin: " + what;
        return "";
    }
    if (!tree)
        return "the reader gave no tree";

    const std::string text = ZrFormatXIniTree(*tree);
    TZrXIniTreeHandle again;
    try {
        again = ZrParseXIniTree(text, "formatted tree");
    } catch (const std::runtime_error& e) {
        return std::string("a tree that was read does not read back once written: ") + e.what();
    }
    if (*again != *tree)
        return "the tree read back differs from the tree written";
    if (ZrFormatXIniTree(*again) != text)
        return "writing the tree read back gives other bytes";
    return "";
}
