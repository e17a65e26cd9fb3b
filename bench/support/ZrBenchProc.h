// Processor time of processes from /proc, for the benchmarks that charge the
// time of daemons and of the database server to the work they do.
#pragma once

#include <vector>

// A process's processor time in seconds: its own (user and system) and that
// of its children that ended and were waited for.
struct TZrProcTimes {
    double own = 0;
    double children = 0;
};

// False when the process is gone (or /proc cannot be read).
bool ZrProcTimes(long long pid, TZrProcTimes& times);
// The parent's process ID; 0 when the process is gone.
long long ZrProcParent(long long pid);
// The processes whose parent is `pid` now.
std::vector<long long> ZrProcChildren(long long pid);
