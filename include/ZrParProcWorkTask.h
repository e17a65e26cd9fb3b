// The worker's side of one processing task.
#pragma once

#include "ZrParProcS_export.h"
#include "ZrParProcTask.h"

#include <string>

// A worker program started for a task makes one of these, calls Init with the
// reference it was given, and takes the parameters, name and ID from it. One
// thread at a time; handles from GetParams may be copied and released on any
// thread. Destroy it through its own type (the interface has no virtual
// destructor).
//
// The report operations do nothing here: no task server is attached.
class ZRPARPROCS_EXPORT TZrParProcWorkTask : public TZrParProcTask {
public:
    // No tree, ID 0, empty name, no command pending.
    TZrParProcWorkTask();

    // Reads the task's parameter file. `task` is either an absolute path to
    // the file, used as it is, or the file's base name in the tasks directory
    // ("0x1F" reads "<tasks directory>0x1F.xml"). The tree replaces the
    // parameters and its top-level text entry "_task_name" the name (empty
    // when missing). The ID is read from the file name in `task` (after the
    // last "/" or "\", without a final ".xml"): "0x" and one to eight
    // hexadecimal digits give that number, so the ID matches the file the task
    // record wrote; otherwise leading decimal digits give their number (low 32
    // bits); anything else gives 0. The pending command is cleared.
    //
    // Throws TZrMessage, the text of "global.ErrParamsLoad_msg" with the
    // reason, for any failure (no suite configuration, a file that cannot be
    // opened or is not a valid tree, an unreadable "_task_name"); the work task
    // then keeps everything it held.
    void Init(const std::string& task) override;

    // A further reference to the held tree (never a copy); an empty handle
    // before a successful Init.
    var_a_legacy::var_a<TZrXIniTree*> GetParams() override;
    std::string GetName() override;
    unsigned int GetID() override;
    void SetID(const unsigned int& id);

    // Returns the pending command and clears it: each command is handed out once.
    TTaskRunCommand GetTaskRunCommand() override;
    // Makes `command` the pending one.
    void SetFlags(TTaskRunCommand command);
    // Clears the pending command; `data` and `size` are not read.
    void UpdateFlags(const char* data, unsigned long size);

    // No task server is attached: these do nothing.
    void ReportProgressMessage(const std::string& message) override;
    void ReportProgressPos(double a, double b, double c) override;
    void ReportLogMessage(const std::string& message) override;
    void ReportState(TState state) override;
    int Report(int code, const std::string& text) const; // always 0
    void Finish();

private:
    TTaskRunCommand RunCommand_ = None;
    var_a_legacy::var_a<TZrXIniTree*> Params_;
    unsigned int ID_ = 0;
    std::string Name_;
};
