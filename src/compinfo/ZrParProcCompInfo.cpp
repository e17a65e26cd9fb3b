/*
 * Holds one record's identity, type, core and task counts, version and name, and renders it in two
 * ways: as text for one field chosen by index, and as a fixed English dump written to the log. The
 * default constructor takes the core count from Qt and starts ZrVer and CompName from module
 * resource strings. Copying goes through the assignment operator, so both copy the same list of
 * fields. The type reads as resource text in the per-field view and as a fixed English word in the
 * dump.
 */
#include "ZrParProcCompInfo.h"

#include "module/ZrModule_Initializer.h"

#include <ZrLog.h>
#include <ZrStrUtils.h>

#include <QElapsedTimer>
#include <QThread>

namespace {

// The conversions appear in the same order as the arguments in WriteCompToLog, and adding a line
// here means adding an argument there. ID is printed as eight zero-padded hex digits.
const char* const kDumpFormat = "ParProcCompInfo dump:\n"
                                "    ID:          0x%08X\n"
                                "    CompType:    %s (%u)\n"
                                "    Connected:   %u\n"
                                "    CoreNum:     %u\n"
                                "    MaxParTasks: %u\n"
                                "    CurTasks:    %u\n"
                                "    ZrBuild:     %u\n"
                                "    Active:      %u\n"
                                "    ZrVer:       %s\n"
                                "    CompName:    %s";

// The text is looked up on every call. Any type other than ctClient or ctMonitor gets the
// unknown-type text.
std::string CompTypeDisplayName(TCompType type)
{
    auto& module = ZrModule_Initializer::getInst();
    switch (type) {
    case ctClient:
        return module.get_resource_string("global.CompTypeClient");
    case ctMonitor:
        return module.get_resource_string("global.CompTypeMonitor");
    default:
        return module.get_resource_string("global.CompTypeUnknown");
    }
}

// The log is read by the people who maintain the system, so its dump keeps
// fixed English names whatever the display texts say.
const char* CompTypeLogName(TCompType type)
{
    switch (type) {
    case ctClient:
        return "Client";
    case ctMonitor:
        return "Monitor";
    default:
        return "Unknown";
    }
}

// Gives every numeric field in the per-field view the same plain decimal form.
std::string UnsignedText(std::uint32_t value)
{
    return Zeralith::ssprintf("%u", value);
}

} // namespace

// ZrVer and CompName hold the resource defaults until an assignment replaces them.
TZrParProcCompInfo::TZrParProcCompInfo()
    : CoreNum(QThread::idealThreadCount()),
      ZrVer(ZrModule_Initializer::getInst().get_resource_string("global.DefaultZrVer")),
      CompName(ZrModule_Initializer::getInst().get_resource_string("global.DefaultCompName"))
{
}

// The starts in progress belong to the record that ordered them: a new copy
// begins with none, as the assignment leaves them out.
TZrParProcCompInfo::TZrParProcCompInfo(const TZrParProcCompInfo& other)
{
    *this = other;
}

// Members are copied one by one, and any member not named here keeps the target's own value.
TZrParProcCompInfo& TZrParProcCompInfo::operator=(const TZrParProcCompInfo& other)
{
    if (this == &other)
        return *this;
    ID = other.ID;
    CompType = other.CompType;
    Connected = other.Connected;
    CoreNum = other.CoreNum;
    MaxParTasks = other.MaxParTasks;
    CurTasks = other.CurTasks;
    ZrBuild = other.ZrBuild;
    Active = other.Active;
    ZrVer = other.ZrVer;
    CompName = other.CompName;
    return *this;
}

void TZrParProcCompInfo::RetrieveCompName() {}

std::string TZrParProcCompInfo::GetIP() const
{
    return std::string();
}

// For example, a ctMonitor record asked for siZrVer gets an empty string, because siZrVer is not
// below siCurTasks. A negative index on any record gets "Unknown".
std::string TZrParProcCompInfo::GetCompInfoAsString(TStringIndex index)
{
    // This check runs before the range check, so a monitor asked for an index past siZrVer gets an
    // empty string, not "Unknown".
    if (index >= siCurTasks && CompType == ctMonitor)
        return std::string();
    // Taken unsigned so that negative indexes fall out with the too-large ones.
    if (static_cast<std::uint32_t>(index) > static_cast<std::uint32_t>(siZrVer))
        return "Unknown";

    switch (index) {
    case siCompName:
        return CompName;
    case siIP:
        return GetIP();
    case siCompType:
        return CompTypeDisplayName(CompType);
    case siCurTasks:
        return UnsignedText(CurTasks);
    case siCoreNum:
        return UnsignedText(static_cast<std::uint32_t>(CoreNum));
    case siMaxParTasks:
        return UnsignedText(MaxParTasks);
    case siZrVer:
        return ZrVer;
    }
    return std::string();
}

void TZrParProcCompInfo::WriteCompToLog()
{
    // The strings are passed through c_str() because the formatter takes C strings for %s.
    const std::string text = Zeralith::ssprintf(
        kDumpFormat, ID, CompTypeLogName(CompType), static_cast<unsigned>(CompType), static_cast<unsigned>(Connected),
        static_cast<unsigned>(CoreNum), MaxParTasks, CurTasks, static_cast<unsigned>(ZrBuild),
        static_cast<unsigned>(Active), ZrVer.c_str(), CompName.c_str());
    ZrLogWriteInfo(text, 3, 0);
}
