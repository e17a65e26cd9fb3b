// The library's task description for posting.
//
// Kept apart from ZrParProcTaskSetup.h: the task description that this class
// derives from needs the interface's TMTType, so the interface header cannot
// also carry this class.
#pragma once

#include "ZrParProcS_export.h"
#include "ZrParProcTask.h"
#include "ZrParProcTaskSetup.h"

#include <string>

class TZrXIniTree;

// Published for the applications that post tasks (100 at load time); the
// library itself never reads or writes it.
extern ZRPARPROCS_EXPORT int ParProcTaskPostDelay;

// A task description (the TZrTaskSerialize part, with its defaults) filled
// through the setup interface. No task server is attached: posting completes
// the description with the current configuration profile and then always
// throws. One thread at a time; the configuration is only read.
class ZRPARPROCS_EXPORT TZrParProcTaskSetupImpl : public TZrParProcTaskSetup, public TZrTaskSerialize {
public:
    // Every field at its default; Name is the current text of
    // "global.DefaultTaskName", Params an empty handle.
    TZrParProcTaskSetupImpl();
    // Not virtual: destroy an object through its own type.
    ~TZrParProcTaskSetupImpl();

    // Each setter replaces its field; none validates its argument.
    void SetPriority(int priority) override;
    void SetName(const std::string& name, const std::string& details) override;
    void SetBlockDescription(const std::string& description) override;
    void SetExe(const std::string& exe) override;
    void SetExeParams(const std::string& exeParams) override;
    // Params becomes a deep copy of `params` (which must not be null and is not
    // retained); the previous tree loses this description's reference.
    void SetParams(const TZrXIniTree* params) override;
    void SetGroupID(unsigned long groupId) override;
    // Adds `id` to the dependencies (kept once).
    void SetTaskDependence(unsigned long id) override;
    void SetMultithreading(TMTType mode) override;

    // Both post through PostExImplement (false and true) and never return
    // normally.
    void Post() override;
    void PostEx() override;

    // Throws std::runtime_error "@ZrConfigData is not initialized" when there
    // is no suite configuration (the description is then unchanged). Otherwise
    // an empty Profile takes the current profile of a loaded configuration (a
    // configuration that is not loaded is not loaded here, and the profile
    // stays set after the throw), and the TZrMessage of
    // "global.ErrTaskCreate_name" with the task's Name is thrown. `extended`
    // changes nothing. The description may be posted again, with the same
    // outcome.
    [[noreturn]] void PostExImplement(bool extended);

    // Not part of the interface: returns false at once and touches nothing.
    bool PostToWindow(bool wait, unsigned int* id);
};
