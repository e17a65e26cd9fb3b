// The columns of a computer as the tools show them: the computer record's
// display texts, except for a daemon that runs the server role alone. The
// task store registers it with comp_type 0, which the record knows only as
// "Unknown" with a task limit of 0: the tools show it as "Server", without a
// task limit.
#pragma once

#include <ZrParProcCompInfo.h>

#include <string>

// The task store's comp_type of a server-only daemon.
inline constexpr int kZrServerOnlyCompType = 0;

// The display text of column `index` of `info`, whose comp_type in the task
// store is `storedType`: "Server" in the type column of a server-only daemon
// and "" (not applicable, as for a monitor) in its max_tasks column; the
// record's own text otherwise.
std::string ZrComputerColumn(TZrParProcCompInfo& info, int storedType, TZrParProcCompInfo::TStringIndex index);
