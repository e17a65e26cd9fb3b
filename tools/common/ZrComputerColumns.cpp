/*
 * Shows a server-only daemon's type column as "Server" and its task-limit column as empty; every
 * other column and computer uses the record's own text.
 */
#include "ZrComputerColumns.h"

std::string ZrComputerColumn(TZrParProcCompInfo& info, int storedType, TZrParProcCompInfo::TStringIndex index)
{
    if (storedType == kZrServerOnlyCompType) {
        if (index == TZrParProcCompInfo::siCompType)
            return "Server";
        if (index == TZrParProcCompInfo::siMaxParTasks)
            return std::string();
    }
    return info.GetCompInfoAsString(index);
}
