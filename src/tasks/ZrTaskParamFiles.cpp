// The task record's parameter file: write, read, delete.
#include "ZrParProcTask.h"

#include "ZrTaskParamFileName.h"

#include <ZrFileStream.h>
#include <ZrLog.h>
#include <ZrMessage.h>
#include <ZrPath.h>
#include <ZrXIniTree.h>

namespace {

const char* const kTaskNameEntry = "_task_name";

// The level of task file and task failure records in the suite's log.
constexpr int kTaskLogLevel = 5;

} // namespace

bool TZrParProcSimpleTask::SaveParamToFile(const std::string& dir) const
{
    // Opened before the tree is touched: a file that cannot be created leaves
    // the record unchanged.
    TZrFileStream stream(TZrPath(dir + ZrTaskParamFileName(ID)), ZrFileModeWrite, ZrFileShareAll);

    TZrXIniTreeWriter writer(Params);
    TZrXIniTree::TItem* nameEntry = writer.FindCreateFE(kTaskNameEntry, nullptr);
    if (!writer.Write<std::string>(nameEntry, Name))
        writer.throw_not_found_w(kTaskNameEntry);

    // A stream released without Close() discards its temporary file, so a
    // failed write never replaces the previous file.
    if (!WriteZrXIniTree(stream, Params, 0, false, nullptr))
        return false;
    return stream.Close();
}

bool TZrParProcSimpleTask::LoadParamFromFile(const std::string& path)
{
    // An open failure passes to the caller unlogged; only a file that cannot
    // be read as a tree is absorbed here.
    TZrFileStream stream(TZrPath(path), ZrFileModeRead, ZrFileShareAll);
    try {
        Params = ReadZrXIniTree(stream, true, nullptr);
        return true;
    } catch (...) {
        TZrMessage message = ZrMsg_helper("Err_InFunction_func_msg");
        message << "TZrParProcSimpleTask::LoadParamFromFile()" << ZrGetExceptionReason();
        ZrLogWriteError(message, kTaskLogLevel, 0);
        return false;
    }
}

bool TZrParProcSimpleTask::DeleteParamFile(const std::string& dir) const
{
    return ZrDeleteFile(TZrPath(dir + ZrTaskParamFileName(ID)));
}
