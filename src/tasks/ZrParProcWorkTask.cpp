/*
 * Loads a worker's task from its parameter file and keeps the parameter tree, task name and ID it
 * yields, along with a one-shot run command. Init reads the whole file first and only then
 * replaces the stored state, so a failed load changes nothing. The reporting methods and Finish do
 * nothing here, leaving the reporting to derived classes.
 */
#include "ZrParProcWorkTask.h"

#include "ZrParProcTaskFiles.h"
#include "ZrTaskId.h"
#include "module/ZrModule_Initializer.h"

#include <ZrFileStream.h>
#include <ZrMessage.h>
#include <ZrPath.h>
#include <ZrXIniTree.h>

using var_a_legacy::var_a;

namespace {

struct TLoadedTask {
    var_a<TZrXIniTree*> params;
    std::string name;
};

TLoadedTask LoadTaskFile(const std::string& task)
{
    // An absolute path is used as is; otherwise a reference such as "0x1F" becomes the tasks
    // parameter directory plus "0x1F.xml".
    const std::string file = ZrIsAbsolutePath(TZrPath(task)) ? task : ZrGetTasksParamsPath() + task + ".xml";
    TZrFileStream stream(TZrPath(file), ZrFileModeRead, ZrFileShareAll);

    TLoadedTask loaded;
    loaded.params = ReadZrXIniTree(stream, true, nullptr);
    TZrXIniTreeReaderT<const TZrXIniTree*, const TZrXIniTree::TItem*> reader(loaded.params);
    // A file without a "_task_name" entry yields an empty name rather than an error.
    loaded.name = reader.Read<std::string>(reader.FindF("_task_name", nullptr), "");
    stream.Close();
    return loaded;
}

} // namespace

TZrParProcWorkTask::TZrParProcWorkTask() = default;

void TZrParProcWorkTask::Init(const std::string& task)
{
    // Tree and name are taken together only once both are read, so that a
    // failed Init leaves the work task as it was.
    TLoadedTask loaded;
    try {
        // Any failure, whether opening, reading or parsing, is rethrown as one message that
        // carries the reason.
        loaded = LoadTaskFile(task);
    } catch (...) {
        TZrMessage message(ZrResString("global.ErrParamsLoad_msg"));
        message << ZrGetExceptionReason();
        throw message;
    }
    Params_ = std::move(loaded.params);
    Name_ = std::move(loaded.name);
    // Derived from the reference itself, so "0x1F" gives 31; it is set only after the load has
    // succeeded.
    ID_ = ZrTaskIdFromReference(task);
    RunCommand_ = None;
}

var_a<TZrXIniTree*> TZrParProcWorkTask::GetParams()
{
    return Params_;
}

std::string TZrParProcWorkTask::GetName()
{
    return Name_;
}

unsigned int TZrParProcWorkTask::GetID()
{
    return ID_;
}

void TZrParProcWorkTask::SetID(const unsigned int& id)
{
    ID_ = id;
}

// Read-and-clear: a command is returned once, and later calls give None until SetFlags stores
// another.
TZrParProcTask::TTaskRunCommand TZrParProcWorkTask::GetTaskRunCommand()
{
    const TTaskRunCommand command = RunCommand_;
    RunCommand_ = None;
    return command;
}

void TZrParProcWorkTask::SetFlags(TTaskRunCommand command)
{
    RunCommand_ = command;
}

// The data is ignored; the call only drops any pending command.
void TZrParProcWorkTask::UpdateFlags(const char*, unsigned long)
{
    RunCommand_ = None;
}

void TZrParProcWorkTask::ReportProgressMessage(const std::string&) {}

void TZrParProcWorkTask::ReportProgressPos(double, double, double) {}

void TZrParProcWorkTask::ReportLogMessage(const std::string&) {}

void TZrParProcWorkTask::ReportState(TState) {}

int TZrParProcWorkTask::Report(int, const std::string&) const
{
    return 0;
}

void TZrParProcWorkTask::Finish() {}
