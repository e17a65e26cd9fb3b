// Task records: the task interface shared by every task object, the
// description of a task and the full task record.
#pragma once

#include "ZrParProcS_export.h"
#include "ZrParProcTaskSetup.h"

#include <ZrDateTime.h>
#include <ZrXIniTree.h>
#include <var_a.h>

#include <cstdint>
#include <set>
#include <string>

// What a running task presents to the code it runs. The operations are the
// interface's slots in order. There is no virtual destructor: a task object is
// destroyed through its own type, and the protected destructor keeps
// `delete` through this interface from compiling.
class TZrParProcTask {
public:
    // Fixed numbers; 2 is not used.
    enum TState : std::int32_t {
        New = 0,      // nobody has given the task a state yet
        Running = 1,  // the task is running
        Finished = 3, // ended successfully
        Failed = 4,   // ended with an error
        Unknown = 5,  // the state could not be obtained (counts as a failure)
    };

    // Commands for a running task.
    enum TTaskRunCommand : std::int32_t {
        None = 0, // no command pending
        Stop = 1, // the client asks the task to end now; the client ends the
                  // process after a grace time if it does not
    };

    // The task's parameters tree: a new reference to it.
    virtual var_a_legacy::var_a<TZrXIniTree*> GetParams() = 0;
    virtual void ReportProgressMessage(const std::string& message) = 0;
    virtual void ReportProgressPos(double a, double b, double c) = 0;
    virtual void ReportLogMessage(const std::string& message) = 0;
    virtual void ReportState(TState state) = 0;
    // The pending command; each command is handed out once.
    virtual TTaskRunCommand GetTaskRunCommand() = 0;
    virtual std::string GetName() = 0;
    virtual unsigned int GetID() = 0;
    virtual void Init(const std::string& task) = 0;

protected:
    TZrParProcTask() = default;
    TZrParProcTask(const TZrParProcTask&) = default;
    TZrParProcTask& operator=(const TZrParProcTask&) = default;
    ~TZrParProcTask() = default;
};
static_assert(sizeof(TZrParProcTask::TState) == 4 && sizeof(TZrParProcTask::TTaskRunCommand) == 4,
              "task enumerations are 32 bits wide");

// The description of a task as its author sets it up: what to run, with which
// parameters, in which group, after which tasks, for whom. A plain class of
// fields, built by the task record and by the posting object.
class TZrTaskSerialize {
public:
    // Every field at its default below. Name is the current text of the
    // resource "global.DefaultTaskName", looked up here on every construction.
    TZrTaskSerialize();

    unsigned long GroupID = 0;
    std::set<unsigned long> TaskDependence; // ascending, no repeats
    unsigned int ID = 0;                    // names the task's parameter file
    int Priority = 0;
    std::string Name; // see the constructor
    std::string BlockDescription;
    std::string Details = "-";
    std::string Exe;
    std::string ExeParams;
    TZrParProcTaskSetup::TMTType Multithreading = TZrParProcTaskSetup::mtDefault;
    std::string Profile;                      // the suite configuration profile to run under
    var_a_legacy::var_a<TZrXIniTree*> Params; // shared tree; an empty handle until set
    TZrParProcTask::TState State = TZrParProcTask::New;
    TZrDateTime CreateTime; // zero value: not set
    TZrDateTime RunTime;
    std::string OwnerName = "-";
};

// The full record of one task: its description plus what is learnt while it
// runs. Normally reached through the handle that VCreate returns. One thread at
// a time; handles to a record may be copied and released on any thread.
//
// Params is shared: a handle taken from the record keeps the same tree alive
// and sees changes made through the record. Apart from running out of memory,
// only the file operations can fail.
class ZRPARPROCS_EXPORT TZrParProcSimpleTask : public TZrTaskSerialize {
public:
    // All defaults, with a new empty parameters tree owned by the record.
    TZrParProcSimpleTask();
    // The same, and CreateTime is now. `data` and `size` are not read.
    TZrParProcSimpleTask(const char* data, unsigned long size);

    // A record built by the matching constructor in one allocation with its
    // control block; the handle holds the only reference. A throwing
    // constructor frees the block and the exception passes on.
    static var_a_legacy::var_a<TZrParProcSimpleTask*> VCreate();
    static var_a_legacy::var_a<TZrParProcSimpleTask*> VCreate(const char* data, unsigned long size);

    // Setters replace the field; none validates or logs.
    void SetID(const unsigned int& id);
    void SetPriority(int priority);
    void SetName(const std::string& name, const std::string& details);
    void SetExe(const std::string& exe);
    void SetExeParams(const std::string& exeParams);
    // Params becomes a deep copy of `params` (which must not be null and is not
    // retained); the previous tree loses the record's reference.
    void SetParams(const TZrXIniTree* params);
    void SetState(TZrParProcTask::TState state);
    // Progress in percent: values above 100 are stored as 100, negative ones
    // (not known) as given.
    void SetProgress(double progress);
    // Adds `delta` to a known progress (capped at 100); an unknown (negative)
    // progress becomes 0 and `delta` is dropped.
    void IncreaseProgress(double delta);
    void SetElapsedTime(double elapsed);
    void SetLeftTime(double left);
    void SetCurrentTimeAsCreateTime();
    void SetCurrentTimeAsRunTime();
    void SetCreateTime(const TZrDateTime& time);
    void SetRunTime(const TZrDateTime& time);
    // Sets OwnerName; a non-empty name is also remembered, upper-cased, in the
    // set of owner names, from which nothing is ever removed.
    void SetOwnerName(std::string name);
    void SetCompID(unsigned int compId);
    void SetGroupID(unsigned long groupId);
    // Adds one ID to the dependencies (kept once).
    void SetTaskDependence(unsigned long id);
    void SetTaskDependencies(const std::set<unsigned long>& ids);
    void SetProfile(const std::string& profile);

    unsigned int GetID() const;
    std::string GetName() const;
    std::string GetExe() const;
    std::string GetExeParams() const;
    std::string GetDetails() const;
    std::string GetOwnerName() const;
    std::string GetProfile() const;
    // The held tree, without a new reference: valid while the record holds it.
    TZrXIniTree* GetParams() const;
    int GetPriority() const;
    unsigned long GetGroupID() const;
    std::set<unsigned long> GetTaskDependence() const;
    TZrParProcTask::TState GetState() const;
    double GetProgress() const;
    double GetElapsedTime() const;
    double GetLeftTime() const;
    TZrDateTime GetCreateTime() const;
    TZrDateTime GetRunTime() const;
    unsigned int GetCompID() const;

    // Task parameter files ("0x%llX.xml" after the ID). `dir` ends with a
    // separator, as the tasks directory from ZrGetTasksParamsPath() does.
    //
    // Writes the parameters tree, with the top-level entry "_task_name" set to
    // the Name (in the record's own tree too), through a temporary file renamed
    // into place: a failed save leaves any previous file as it was. Throws the
    // stream's exception when the file cannot be created (the record is then
    // unchanged) and the writer's when "_task_name" cannot be written; false
    // when the tree could not be written.
    bool SaveParamToFile(const std::string& dir) const;
    // Replaces Params with the tree read from the file at `path` (a complete
    // file path). Throws the stream's exception when the file cannot be
    // opened; false, with one error logged (level 5), when it cannot be read
    // as a tree. Params is unchanged on failure; Name and ID never change.
    bool LoadParamFromFile(const std::string& path);
    // Deletes the task's file in `dir`; the result of the deletion (false for
    // a file that is not there).
    bool DeleteParamFile(const std::string& dir) const;

protected:
    std::set<std::string> OwnerNames; // upper-cased, byte-wise order
    double Progress = -1.0;           // percent; negative: not known
    double ElapsedTime = -1.0;        // negative: not known
    double LeftTime = -1.0;           // negative: not known
    unsigned int CompID = 0;          // the computer that runs the task
};
