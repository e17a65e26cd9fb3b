// The record of one computer of the processing system, and the throttling of
// task starts on it.
//
// Host applications create and fill the records; the library keeps none of
// its own. A record is plain data for one thread at a time: it takes no lock,
// and CanStartNewTask and UpdateTasksBeingStarted change the tasks being
// started although they are const, so a record shared between threads needs
// the caller's lock around every call, const ones included.
#pragma once

#include "ZrParProcS_export.h"

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>

class QElapsedTimer;

// The role of a computer. Any value other than ctClient and ctMonitor is
// shown as unknown.
enum TCompType : std::int32_t {
    ctUnknown = 0,
    ctClient = 1,
    ctMonitor = 2,
};

class ZRPARPROCS_EXPORT TZrParProcCompInfo {
public:
    // The column that GetCompInfoAsString renders.
    enum TStringIndex : std::int32_t {
        siCompName = 0,
        siIP = 1,
        siCompType = 2,
        siCurTasks = 3,
        siCoreNum = 4,
        siMaxParTasks = 5,
        siZrVer = 6,
    };

    // ID 0, ctUnknown, not connected, active, CoreNum from
    // QThread::idealThreadCount(), no task limit (MaxParTasks 0, so no task
    // may start), no tasks, build 0; ZrVer and CompName are the module's texts
    // "global.DefaultZrVer" and "global.DefaultCompName".
    TZrParProcCompInfo();
    // Copies every field except the tasks being started: those belong to the
    // record that started them, so the copy has none.
    TZrParProcCompInfo(const TZrParProcCompInfo& other);
    // Copies every field except the tasks being started; the target keeps
    // its own. Assigning a record to itself changes nothing.
    TZrParProcCompInfo& operator=(const TZrParProcCompInfo& other);

    void SetID(const unsigned int& id) { ID = id; }
    unsigned int GetID() const { return ID; }
    void SetCompType(TCompType type) { CompType = type; }
    TCompType GetCompType() const { return CompType; }
    void SetConnected(bool connected) { Connected = connected; }
    bool GetConnected() const { return Connected; }
    void SetCoreNum(int coreNum) { CoreNum = coreNum; }
    int GetCoreNum() const { return CoreNum; }
    // Stored as unsigned: -1 becomes 4294967295.
    void SetMaxParTasks(int n) { MaxParTasks = static_cast<std::uint32_t>(n); }
    unsigned int GetMaxParTasks() const { return MaxParTasks; }
    // Stored as unsigned: -1 becomes 4294967295.
    void SetCurTasks(int n) { CurTasks = static_cast<std::uint32_t>(n); }
    unsigned int GetCurTasks() const { return CurTasks; }
    void SetZrBuild(int build) { ZrBuild = build; }
    int GetZrBuild() const { return ZrBuild; }
    void SetActive(bool active) { Active = active; }
    bool GetActive() const { return Active; }
    void SetZrVer(const std::string& version) { ZrVer = version; }
    const std::string& GetZrVer() const { return ZrVer; }
    void SetCompName(const std::string& name) { CompName = name; }
    std::string GetCompName() const { return CompName; }

    // Does nothing: the name is only ever set through SetCompName.
    void RetrieveCompName();
    // Always "": the record keeps no address.
    std::string GetIP() const;

    // The display text of one column: the name, "" for the address, the role
    // (the module's text "global.CompTypeClient", "global.CompTypeMonitor" or
    // "global.CompTypeUnknown"), the counts as unsigned decimals, the version.
    // A monitor shows only the first three columns ("" for the others); an
    // index outside 0 to 6 gives "Unknown".
    std::string GetCompInfoAsString(TStringIndex index);
    // Writes every field but the tasks being started as one eleven-line info
    // record of level 3 to the log.
    void WriteCompToLog();

    // True when CurTasks plus the starts in progress (expired ones dropped
    // first) stay below MaxParTasks and the computer is active.
    bool CanStartNewTask() const;
    // Drops the starts whose time-out has passed.
    void UpdateTasksBeingStarted() const;
    // Counts the start of `taskId` for at most `timeoutMs` milliseconds
    // (0: until the next millisecond). Adding a task again restarts its wait
    // with the new time-out. On an allocation failure the starts stay as they
    // were.
    void AddTaskBeingStarted(unsigned int taskId, unsigned int timeoutMs);
    // Forgets the start of `taskId`; an unknown ID is ignored.
    void FreeTaskBeingStarted(unsigned int taskId);
    void IncrementCurTasks();
    // No lower bound: from 0 the count wraps to 4294967295, which blocks
    // every start until the count is set again.
    void DecrementCurTasks();

private:
    // A start in progress: its timer (started when the start was ordered) and
    // its time-out in milliseconds.
    using TStartWait = std::pair<std::shared_ptr<QElapsedTimer>, std::uint32_t>;

    std::uint32_t ID = 0;
    TCompType CompType = ctUnknown;
    bool Connected = false;
    std::int32_t CoreNum = 0;
    std::uint32_t MaxParTasks = 0;
    std::uint32_t CurTasks = 0;
    std::int32_t ZrBuild = 0;
    bool Active = true;
    std::string ZrVer;
    std::string CompName;
    // Keyed by task ID; changed by the const operations, which drop expired
    // starts.
    mutable std::map<std::uint32_t, TStartWait> TasksBeingStarted;
};
