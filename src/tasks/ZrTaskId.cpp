/*
 * Derives a task ID from a task file reference by stripping the directory and a final ".xml",
 * trying the "0x" hexadecimal form first and falling back to leading decimal digits.
 */
#include "ZrTaskId.h"

#include <cstdint>

namespace {

int HexDigitValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

bool IsDecimalDigit(char c)
{
    return c >= '0' && c <= '9';
}

std::string TaskFileBaseName(const std::string& task)
{
    // Both separators count, so POSIX and Windows paths work alike.
    const std::size_t sep = task.find_last_of("/\\");
    std::string name = sep == std::string::npos ? task : task.substr(sep + 1);
    // The match is case-sensitive: "0x1F.XML" keeps its suffix, fails the hex parse at the '.',
    // and then gives 0.
    static const std::string kExtension = ".xml";
    if (name.size() >= kExtension.size() &&
        name.compare(name.size() - kExtension.size(), kExtension.size(), kExtension) == 0)
        name.resize(name.size() - kExtension.size());
    return name;
}

} // namespace

unsigned int ZrTaskIdFromReference(const std::string& task)
{
    const std::string name = TaskFileBaseName(task);

    // The form the task record gives its files; eight digits hold every ID.
    if (name.size() > 2 && name.size() <= 2 + 8 && name.compare(0, 2, "0x") == 0) {
        std::uint32_t id = 0;
        std::size_t i = 2;
        for (; i < name.size() && HexDigitValue(name[i]) >= 0; ++i)
            id = id << 4 | static_cast<std::uint32_t>(HexDigitValue(name[i]));
        // Anything else after "0x" falls through to the decimal parse, which reads the "0", stops
        // at the 'x' and gives 0.
        if (i == name.size())
            return id;
    }

    // Unsigned arithmetic wraps, which keeps exactly the low 32 bits however
    // long the number is.
    std::uint32_t id = 0;
    // Stops at the first non-digit: "42abc" gives 42 and "abc" gives 0.
    for (std::size_t i = 0; i < name.size() && IsDecimalDigit(name[i]); ++i)
        id = id * 10u + static_cast<std::uint32_t>(name[i] - '0');
    return id;
}
