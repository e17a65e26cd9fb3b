/*
 * Reads /proc/<pid>/stat to give a process's processor time, its parent and its current children.
 * StatFields is the only parser, and the other functions index into the field vector it fills.
 * Children are found by reading the stat file of every process.
 */
#include "ZrBenchProc.h"

#include <cctype>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <unistd.h>

namespace {

// The fields of /proc/<pid>/stat after the command name (which may hold
// spaces and parentheses): [0] is the state, [1] the parent, [11] to [14]
// utime, stime, cutime and cstime in clock ticks.
bool StatFields(long long pid, std::vector<std::string>& fields)
{
    std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(file, line))
        return false;
    // The last ')' is searched for because the command name may contain ')'. For example, "7 (a)
    // b) S 1 …" leaves " S 1 …".
    const std::size_t end = line.rfind(')');
    if (end == std::string::npos)
        return false;
    std::istringstream rest(line.substr(end + 1));
    fields.clear();
    for (std::string field; rest >> field;)
        fields.push_back(field);
    // At least 15 fields are needed so that index 14 (cstime) exists.
    return fields.size() > 14;
}

} // namespace

bool ZrProcTimes(long long pid, TZrProcTimes& times)
{
    std::vector<std::string> fields;
    if (!StatFields(pid, fields))
        return false;
    // With 100 ticks per second, utime 200 and stime 50 give own = 2.5 s.
    static const double tick = static_cast<double>(sysconf(_SC_CLK_TCK));
    times.own = (std::stod(fields[11]) + std::stod(fields[12])) / tick;
    times.children = (std::stod(fields[13]) + std::stod(fields[14])) / tick;
    return true;
}

long long ZrProcParent(long long pid)
{
    std::vector<std::string> fields;
    return StatFields(pid, fields) ? std::stoll(fields[1]) : 0;
}

std::vector<long long> ZrProcChildren(long long pid)
{
    std::vector<long long> children;
    std::error_code error;
    // With an error code, a /proc that cannot be listed yields an empty list instead of an
    // exception.
    for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
        const std::string name = entry.path().filename().string();
        if (name.empty() || !std::isdigit(static_cast<unsigned char>(name[0])))
            continue;
        const long long child = std::stoll(name);
        // A process that ends between the listing and this read has no stat file, so its parent
        // reads as 0 and it is skipped.
        if (ZrProcParent(child) == pid)
            children.push_back(child);
    }
    return children;
}
