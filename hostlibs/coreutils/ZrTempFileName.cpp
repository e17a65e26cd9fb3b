/*
 * Builds ".name.pid.16 hex digits.tmp" names and parses them back, giving the writer's ID, or 0
 * when an entry does not match exactly.
 */
#include "ZrTempFileName.h"

#include <cstdio>
#include <limits>

namespace {

const char kSuffix[] = ".tmp";
constexpr std::size_t kSuffixLength = sizeof kSuffix - 1;
constexpr std::size_t kRandomDigits = 16;

bool IsHexDigit(char c)
{
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
}

} // namespace

std::string ZrTempFileName(const std::string& name, pid_t writer, std::uint64_t random)
{
    char tail[48];
    std::snprintf(tail, sizeof tail, ".%ld.%016llx%s", static_cast<long>(writer),
                  static_cast<unsigned long long>(random), kSuffix);
    return "." + name + tail;
}

pid_t ZrTempFileWriter(const std::string& entry, const std::string& name)
{
    // "." name "." pid "." random ".tmp"
    const std::size_t pidAt = 1 + name.size() + 1;
    // With the name "cfg", pidAt is 5 and the minimum is 27: one pid digit, a dot, 16 digits and
    // ".tmp".
    const std::size_t minimum = pidAt + 1 + 1 + kRandomDigits + kSuffixLength;
    if (entry.size() < minimum || entry[0] != '.' || entry.compare(1, name.size(), name) != 0 ||
        entry[pidAt - 1] != '.' || entry.compare(entry.size() - kSuffixLength, kSuffixLength, kSuffix) != 0)
        return 0;
    const std::size_t randomAt = entry.size() - kSuffixLength - kRandomDigits;
    if (entry[randomAt - 1] != '.')
        return 0;
    for (std::size_t i = randomAt; i < randomAt + kRandomDigits; ++i)
        if (!IsHexDigit(entry[i]))
            return 0;
    long long pid = 0;
    for (std::size_t i = pidAt; i < randomAt - 1; ++i) {
        // A leading zero is refused, so each ID has only one spelling.
        if (entry[i] < '0' || entry[i] > '9' || (i == pidAt && entry[i] == '0'))
            return 0;
        pid = pid * 10 + (entry[i] - '0');
        // Checking after every digit stops the value before it can pass pid_t's range.
        if (pid > std::numeric_limits<pid_t>::max())
            return 0;
    }
    return static_cast<pid_t>(pid);
}
