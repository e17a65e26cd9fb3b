/*
 * Compares ZrTaskIdFromReference with a second, independent reading of its rules. It then checks
 * that a name made by ZrTaskParamFileName reads back to its ID when bare, when cut by four
 * characters, and when under a directory named by the input with either separator.
 */
#include "ZrFuzzChecks.h"

#include "tasks/ZrTaskId.h"
#include "tasks/ZrTaskParamFileName.h"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace {

// The reader's rules, written out once more in another way.
unsigned int ExpectedId(const std::string& reference)
{
    std::string name = reference.substr(reference.find_last_of("/\\") + 1);
    if (name.size() >= 4 && name.compare(name.size() - 4, 4, ".xml") == 0)
        name.erase(name.size() - 4);

    // A 0x prefix with one to eight hex digits is read as hex, so dir/0x1F.xml gives 31; anything
    // else falls to the decimal reading below.
    const std::string digits = name.size() > 2 && name.rfind("0x", 0) == 0 ? name.substr(2) : std::string();
    if (!digits.empty() && digits.size() <= 8 &&
        std::all_of(digits.begin(), digits.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); }))
        return static_cast<unsigned int>(std::strtoul(digits.c_str(), nullptr, 16));

    std::uint64_t id = 0;
    for (char c : name) {
        if (c < '0' || c > '9')
            break;
        // Leading decimal digits wrap modulo 2^32, so "4294967297ab" gives 1; a name without them
        // gives 0.
        id = (id * 10 + static_cast<std::uint64_t>(c - '0')) % (std::uint64_t{1} << 32);
    }
    return static_cast<unsigned int>(id);
}

} // namespace

std::string ZrCheckTaskIdInput(std::string_view bytes)
{
    const std::string reference(bytes);
    const unsigned int id = ZrTaskIdFromReference(reference);
    const unsigned int expected = ExpectedId(reference);
    if (id != expected)
        return "ID " + std::to_string(id) + " where the rules give " + std::to_string(expected);

    // The name the task record gives its file names the same ID again, in
    // whatever directory it lies.
    std::uint32_t fileId = 0;
    // The ID comes from the input's first bytes, up to four, in host byte order, with missing
    // bytes left zero.
    std::memcpy(&fileId, reference.data(), std::min(reference.size(), sizeof fileId));
    const std::string fileName = ZrTaskParamFileName(fileId);
    const std::string baseName = fileName.substr(0, fileName.size() - 4);
    for (const std::string& path : {fileName, baseName, reference + "/" + fileName, reference + "\\" + baseName}) {
        if (ZrTaskIdFromReference(path) != fileId)
            return "the file name " + fileName + " does not give its ID back";
    }
    return "";
}
