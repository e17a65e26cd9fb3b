// Describing a task for the processing system and posting it.
#pragma once

#include "ZrParProcS_export.h"

#include <cstdint>
#include <string>

class TZrXIniTree;

// What an application fills in to have a task run. The operations are the
// interface's slots in order; an implementation is destroyed through its own
// type (the destructor is protected and not virtual).
class TZrParProcTaskSetup {
public:
    // Multithreading mode of a task: stored and handed on, never interpreted
    // by this library. 0 is the default of every new description.
    enum TMTType : std::int32_t {
        mtDefault = 0,
    };

    virtual void SetPriority(int priority) = 0;
    virtual void SetName(const std::string& name, const std::string& details) = 0;
    virtual void SetBlockDescription(const std::string& description) = 0;
    virtual void SetExe(const std::string& exe) = 0;
    virtual void SetExeParams(const std::string& exeParams) = 0;
    // Keeps a deep copy of `params`, which must not be null and is not retained.
    virtual void SetParams(const TZrXIniTree* params) = 0;
    virtual void SetGroupID(unsigned long groupId) = 0;
    // Adds `id` to the tasks this one waits for; an ID already there is kept once.
    virtual void SetTaskDependence(unsigned long id) = 0;
    virtual void SetMultithreading(TMTType mode) = 0;
    virtual void Post() = 0;
    virtual void PostEx() = 0;

protected:
    TZrParProcTaskSetup() = default;
    TZrParProcTaskSetup(const TZrParProcTaskSetup&) = default;
    TZrParProcTaskSetup& operator=(const TZrParProcTaskSetup&) = default;
    ~TZrParProcTaskSetup() = default;
};
static_assert(sizeof(TZrParProcTaskSetup::TMTType) == 4, "TMTType is a 32-bit enumeration");
