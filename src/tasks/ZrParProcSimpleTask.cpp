/*
 * Keeps a task record's fields in one object: the setters store values with few rules and the
 * getters return copies, except GetParams, which hands out a raw pointer into the owned tree. The
 * default constructor gives the record a tree, and the data/size constructor delegates to it and
 * then stamps the creation time. Progress is capped from above only. Each non-empty owner name is
 * also collected, upper-cased, into OwnerNames, and setting another name never removes an earlier
 * one.
 */
#include "ZrParProcTask.h"

#include <ZrStrUtils.h>

using var_a_legacy::make_var_a;
using var_a_legacy::var_a;

namespace {

// Ceiling of stored progress; values above it are cut down to it.
constexpr double kFullProgress = 100.0;

// Caps only from above: 130 gives 100, while -5 and NaN come back unchanged, since NaN > 100 is
// false.
double CapProgress(double progress)
{
    return progress > kFullProgress ? kFullProgress : progress;
}

} // namespace

// A record always has a tree, so that readers and the file writer never meet
// an empty handle.
TZrParProcSimpleTask::TZrParProcSimpleTask()
{
    Params = make_var_a<TZrXIniTree>();
}

// Both arguments are ignored; the delegated constructor makes the tree first, then the creation
// time is set to now.
TZrParProcSimpleTask::TZrParProcSimpleTask(const char*, unsigned long) : TZrParProcSimpleTask()
{
    CreateTime = TZrDateTime::Current();
}

// Factory wrappers that build the record inside a var_a handle; the second one passes its
// arguments to the constructor that ignores them.
var_a<TZrParProcSimpleTask*> TZrParProcSimpleTask::VCreate()
{
    return make_var_a<TZrParProcSimpleTask>();
}

var_a<TZrParProcSimpleTask*> TZrParProcSimpleTask::VCreate(const char* data, unsigned long size)
{
    return make_var_a<TZrParProcSimpleTask>(data, size);
}

void TZrParProcSimpleTask::SetID(const unsigned int& id)
{
    ID = id;
}

void TZrParProcSimpleTask::SetPriority(int priority)
{
    Priority = priority;
}

void TZrParProcSimpleTask::SetName(const std::string& name, const std::string& details)
{
    Name = name;
    Details = details;
}

void TZrParProcSimpleTask::SetExe(const std::string& exe)
{
    Exe = exe;
}

void TZrParProcSimpleTask::SetExeParams(const std::string& exeParams)
{
    ExeParams = exeParams;
}

// `params` must not be null, because it is dereferenced without a check.
void TZrParProcSimpleTask::SetParams(const TZrXIniTree* params)
{
    // The copy is complete before the old tree is let go, so a throwing copy
    // leaves the record as it was.
    Params = params->CreateCopy();
}

void TZrParProcSimpleTask::SetState(TZrParProcTask::TState state)
{
    State = state;
}

// No lower bound: a negative value is stored as given, and IncreaseProgress treats it as a reset.
void TZrParProcSimpleTask::SetProgress(double progress)
{
    Progress = CapProgress(progress);
}

void TZrParProcSimpleTask::IncreaseProgress(double delta)
{
    // A negative stored progress restarts from 0 and drops this delta (-1 plus 10 gives 0);
    // otherwise the sum is capped (95 plus 10 gives 100).
    Progress = CapProgress(Progress < 0.0 ? 0.0 : Progress + delta);
}

void TZrParProcSimpleTask::SetElapsedTime(double elapsed)
{
    ElapsedTime = elapsed;
}

void TZrParProcSimpleTask::SetLeftTime(double left)
{
    LeftTime = left;
}

void TZrParProcSimpleTask::SetCurrentTimeAsCreateTime()
{
    CreateTime = TZrDateTime::Current();
}

void TZrParProcSimpleTask::SetCurrentTimeAsRunTime()
{
    RunTime = TZrDateTime::Current();
}

void TZrParProcSimpleTask::SetCreateTime(const TZrDateTime& time)
{
    CreateTime = time;
}

void TZrParProcSimpleTask::SetRunTime(const TZrDateTime& time)
{
    RunTime = time;
}

// Taken by value and moved last, after its upper-cased copy is added; an empty name clears
// OwnerName but adds nothing to OwnerNames.
void TZrParProcSimpleTask::SetOwnerName(std::string name)
{
    if (!name.empty())
        OwnerNames.insert(toupper_locale(name));
    OwnerName = std::move(name);
}

void TZrParProcSimpleTask::SetCompID(unsigned int compId)
{
    CompID = compId;
}

void TZrParProcSimpleTask::SetGroupID(unsigned long groupId)
{
    GroupID = groupId;
}

// Adds one ID to the set, where a duplicate is kept once; SetTaskDependencies replaces the whole
// set instead.
void TZrParProcSimpleTask::SetTaskDependence(unsigned long id)
{
    TaskDependence.insert(id);
}

void TZrParProcSimpleTask::SetTaskDependencies(const std::set<unsigned long>& ids)
{
    TaskDependence = ids;
}

void TZrParProcSimpleTask::SetProfile(const std::string& profile)
{
    Profile = profile;
}

unsigned int TZrParProcSimpleTask::GetID() const
{
    return ID;
}

std::string TZrParProcSimpleTask::GetName() const
{
    return Name;
}

std::string TZrParProcSimpleTask::GetExe() const
{
    return Exe;
}

std::string TZrParProcSimpleTask::GetExeParams() const
{
    return ExeParams;
}

std::string TZrParProcSimpleTask::GetDetails() const
{
    return Details;
}

std::string TZrParProcSimpleTask::GetOwnerName() const
{
    return OwnerName;
}

std::string TZrParProcSimpleTask::GetProfile() const
{
    return Profile;
}

// Non-owning pointer; it dangles once Params is replaced by SetParams or LoadParamFromFile.
TZrXIniTree* TZrParProcSimpleTask::GetParams() const
{
    return Params.get();
}

int TZrParProcSimpleTask::GetPriority() const
{
    return Priority;
}

unsigned long TZrParProcSimpleTask::GetGroupID() const
{
    return GroupID;
}

// Returns a copy, so callers cannot change the record's dependencies through it.
std::set<unsigned long> TZrParProcSimpleTask::GetTaskDependence() const
{
    return TaskDependence;
}

TZrParProcTask::TState TZrParProcSimpleTask::GetState() const
{
    return State;
}

double TZrParProcSimpleTask::GetProgress() const
{
    return Progress;
}

double TZrParProcSimpleTask::GetElapsedTime() const
{
    return ElapsedTime;
}

double TZrParProcSimpleTask::GetLeftTime() const
{
    return LeftTime;
}

TZrDateTime TZrParProcSimpleTask::GetCreateTime() const
{
    return CreateTime;
}

TZrDateTime TZrParProcSimpleTask::GetRunTime() const
{
    return RunTime;
}

unsigned int TZrParProcSimpleTask::GetCompID() const
{
    return CompID;
}
