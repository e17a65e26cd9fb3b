#include "ZrFuzzChecks.h"

#include <ZrConfig.h>
#include <ZrFileStream.h>
#include <ZrXIniTree.h>

#include <cstdio>
#include <fstream>
#include <stdexcept>

namespace {

// The tree in `bytes`, or null with the refusal's text (without the origin
// that the reader puts first) in `error`.
template <class Read> TZrXIniTreeHandle Attempt(Read read, const std::string& origin, std::string& error)
{
    try {
        return read();
    } catch (const std::runtime_error& e) {
        const std::string what = e.what();
        error = what.rfind(origin + ": ", 0) == 0 ? what.substr(origin.size() + 2)
                                                  : "refusal does not name the origin: " + what;
        return TZrXIniTreeHandle();
    }
}

} // namespace

std::string ZrCheckXIniTreeInput(std::string_view bytes)
{
    static const std::string kOrigin = "fuzz input";
    std::string error;
    const TZrXIniTreeHandle tree = Attempt([&] { return ZrParseXIniTree(bytes, kOrigin); }, kOrigin, error);

    // The same bytes read from a file give the same tree or the same refusal,
    // line number included (the file reader counts lines differently).
    const std::string path = ZrConfigRoot() + "fuzz-input.xml";
    // A new file each time: truncating one makes the file system flush it
    // on close, which would slow every input down many times.
    std::remove(path.c_str());
    std::ofstream(path, std::ios::binary | std::ios::trunc)
        .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    std::string fileError;
    const TZrXIniTreeHandle fromFile = Attempt(
        [&] {
            TZrFileStream stream(path, ZrFileModeRead, ZrFileShareAll);
            return ReadZrXIniTree(stream);
        },
        path, fileError);
    if (fileError != error)
        return "memory and file readers differ: \"" + error + "\" and \"" + fileError + "\"";
    if (!tree)
        return error.rfind("refusal does not name", 0) == 0 ? error : "";
    if (!fromFile || *fromFile != *tree)
        return "the file reader gave another tree";

    // A comment after the root keeps the meaning but takes the document off
    // the reader's quick road for the plain form: the full parser must agree.
    std::string generalError;
    const std::string commented = std::string(bytes) + "<!---->";
    const TZrXIniTreeHandle general =
        Attempt([&] { return ZrParseXIniTree(commented, kOrigin); }, kOrigin, generalError);
    if (!general)
        return "the full parser refuses what the quick road read: " + generalError;
    if (*general != *tree)
        return "the full parser gives another tree than the quick road";

    const std::string text = ZrFormatXIniTree(*tree);
    std::string againError;
    const TZrXIniTreeHandle again =
        Attempt([&] { return ZrParseXIniTree(text, "formatted tree"); }, "formatted tree", againError);
    if (!again)
        return "a tree that was read does not read back once written: " + againError;
    if (*again != *tree)
        return "the tree read back differs from the tree written";
    if (ZrFormatXIniTree(*again) != text)
        return "writing the tree read back gives other bytes";
    return "";
}
