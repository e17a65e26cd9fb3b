// task write, task show, task rm, tasks list, tasks clean.
#include "Command.h"
#include "DirListing.h"
#include "ExitCodes.h"
#include "Output.h"
#include "ToolError.h"
#include "TreeEdit.h"
#include "TreeOutput.h"
#include "Values.h"

#include <ZrFileStream.h>
#include <ZrParProcTask.h>
#include <ZrParProcTaskFiles.h>
#include <ZrParProcWorkTask.h>
#include <ZrPath.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <iostream>

namespace fs = std::filesystem;

namespace {

// The tasks directory as a system path.
std::string TasksDir()
{
    return TZrPath(ZrGetTasksParamsPath()).toSysStr();
}

// Example: ID 31 gives the base name "0x1F" and the file "0x1F.xml" in the tasks directory.
std::string TaskFilePath(unsigned int id)
{
    return TZrPath(ZrGetTasksParamsPath() + ZrTaskFileBaseName(id) + ".xml").toSysStr();
}

// Example: 31 gives "31 (0x1F)".
std::string IdText(unsigned int id)
{
    return std::to_string(id) + " (" + ZrTaskFileBaseName(id) + ")";
}

// Uses the error_code overload, so a path that cannot be examined counts as missing instead of
// throwing.
bool Exists(const std::string& path)
{
    std::error_code ec;
    return fs::exists(path, ec);
}

int RunTaskWrite(const TZrCommandRun& run)
{
    run.args.ExpectPositionals(1, 1, "the task ID");
    const unsigned int id = ZrParseTaskId(run.args.Positionals()[0]);
    if (!run.args.Has("name"))
        throw TZrUsageError("--name is required");

    // The tree starts from --from or empty; the --set entries are then applied in order on top,
    // with number warnings on stderr.
    TZrXIniTreeHandle params =
        run.args.Has("from") ? ZrReadTreeFile(run.args.Value("from")) : var_a_legacy::make_var_a<TZrXIniTree>();
    ZrApplyTreeSettings(*params, run.args.Values("set"), "task write");

    // Written as an application writes it: the record adds "_task_name".
    var_a_legacy::var_a<TZrParProcSimpleTask*> task = TZrParProcSimpleTask::VCreate();
    // The ID must be set before the save, since the file is named from it. SaveParamToFile is
    // given only the directory; `file` is built here for the messages.
    task->SetID(id);
    task->SetName(run.args.Value("name"), task->GetDetails());
    task->SetParams(params.get());
    const std::string file = TaskFilePath(id);
    if (!task->SaveParamToFile(ZrGetTasksParamsPath()))
        throw TZrToolError(kExitFailure, "cannot write the task file " + file);
    std::cout << "task " << IdText(id) << " written to " << file << "\n";
    return kExitOk;
}

// What `task show` hands to TZrParProcWorkTask::Init: an ID becomes its
// file's base name; a text with a "/" or ending in ".xml" is a file, made
// absolute; anything else is a base name in the tasks directory, as a worker
// would be given it.
struct TTaskReference {
    // What is passed to TZrParProcWorkTask::Init.
    std::string reference;
    // The path checked for existence and printed.
    std::string file;
};

// An ID is tried first, so text that parses as an ID is always taken as one. Examples: "0x1F"
// gives {"0x1F", dir/0x1F.xml}; "a/b.xml" gives the same normalized absolute path twice; "foo"
// gives {"foo", dir/foo.xml}.
TTaskReference ResolveReference(const std::string& text)
{
    unsigned int id = 0;
    if (ZrTryParseTaskId(text, id))
        return {ZrTaskFileBaseName(id), TaskFilePath(id)};
    const bool isFile =
        text.find('/') != std::string::npos || (text.size() >= 4 && text.compare(text.size() - 4, 4, ".xml") == 0);
    if (isFile) {
        const std::string absolute = fs::absolute(text).lexically_normal().string();
        return {absolute, absolute};
    }
    return {text, TZrPath(ZrGetTasksParamsPath() + text + ".xml").toSysStr()};
}

// Existence is checked before Init, so a missing file exits with kExitNotFound and not with
// whatever error Init raises.
int RunTaskShow(const TZrCommandRun& run)
{
    run.args.ExpectPositionals(1, 1, "the task ID or file");
    const TTaskReference ref = ResolveReference(run.args.Positionals()[0]);
    if (!Exists(ref.file))
        throw TZrToolError(kExitNotFound, "no task file " + ref.file);

    TZrParProcWorkTask task;
    task.Init(ref.reference);
    const var_a_legacy::var_a<TZrXIniTree*> params = task.GetParams();
    if (run.args.Has("json")) {
        TZrJsonWriter json;
        json.BeginObject().Key("id").UInt(task.GetID()).Key("name").String(task.GetName());
        json.Key("file").String(ref.file).Key("params");
        ZrWriteTreeJson(*params, json);
        ZrToolPrintLine(json.EndObject().Text());
    } else {
        std::cout << "name: " << ZrToolQuote(task.GetName()) << "\n"
                  << "id: " << IdText(task.GetID()) << "\n"
                  << "file: " << ref.file << "\n"
                  << "params:\n";
        ZrPrintTree(*params, std::cout);
    }
    return kExitOk;
}

// After a failed delete, the file's presence decides the exit code: kExitNotFound when it is gone,
// kExitFailure when it is still there.
int RunTaskRm(const TZrCommandRun& run)
{
    run.args.ExpectPositionals(1, 1, "the task ID");
    const unsigned int id = ZrParseTaskId(run.args.Positionals()[0]);
    var_a_legacy::var_a<TZrParProcSimpleTask*> task = TZrParProcSimpleTask::VCreate();
    task->SetID(id);
    const std::string file = TaskFilePath(id);
    if (!task->DeleteParamFile(ZrGetTasksParamsPath())) {
        if (!Exists(file))
            throw TZrToolError(kExitNotFound, "no task file " + file);
        throw TZrToolError(kExitFailure, "cannot delete " + file);
    }
    std::cout << "removed " << file << "\n";
    return kExitOk;
}

struct TListedTask {
    unsigned int id = 0;
    std::string file;
    // Taken from fs::file_size; on an error that overload returns static_cast<uintmax_t>(-1).
    std::uintmax_t size = 0;
    std::string name;
    std::string problem; // why the file could not be read; empty when it could
};

// The task files of the tasks directory ("0x1F.xml"; temporary files and
// anything else are left out), by ID.
std::vector<TListedTask> ListTasks(const std::string& dir)
{
    std::vector<TListedTask> tasks;
    // Iterating without an error_code, so a missing or unreadable directory throws out of the
    // command.
    for (const fs::directory_entry& entry : fs::directory_iterator(dir)) {
        const std::string fileName = entry.path().filename().string();
        unsigned int id = 0;
        // The name must be longer than ".xml" and end in it.
        if (fileName.size() <= 4 || fileName.compare(fileName.size() - 4, 4, ".xml") != 0)
            continue;
        const std::string base = fileName.substr(0, fileName.size() - 4);
        // The round trip keeps only canonical names: "31.xml" parses to 31, but 31's base name is
        // "0x1F", so it is skipped. Anything that is not a regular file is skipped as well.
        if (!ZrTryParseTaskId(base, id) || ZrTaskFileBaseName(id) != base || !entry.is_regular_file())
            continue;
        TListedTask task;
        task.id = id;
        task.file = entry.path().string();
        std::error_code ec;
        task.size = fs::file_size(entry.path(), ec);
        // A file that cannot be read stays in the list with its problem, rather than ending the
        // listing; only std::exception is caught.
        try {
            TZrParProcWorkTask reader;
            reader.Init(task.file);
            task.name = reader.GetName();
        } catch (const std::exception& e) {
            task.problem = e.what();
        }
        tasks.push_back(std::move(task));
    }
    // Directory order is unspecified, so the list is sorted by ID.
    std::sort(tasks.begin(), tasks.end(), [](const TListedTask& a, const TListedTask& b) { return a.id < b.id; });
    return tasks;
}

int RunTasksList(const TZrCommandRun& run)
{
    run.args.ExpectPositionals(0, 0, "");
    const std::string dir = TasksDir();
    const std::vector<TListedTask> tasks = ListTasks(dir);
    if (run.args.Has("json")) {
        TZrJsonWriter json;
        json.BeginObject().Key("directory").String(dir).Key("tasks").BeginArray();
        for (const TListedTask& t : tasks) {
            json.BeginObject().Key("id").UInt(t.id).Key("file").String(t.file).Key("size").UInt(t.size);
            if (t.problem.empty())
                json.Key("name").String(t.name);
            else
                json.Key("error").String(t.problem);
            json.EndObject();
        }
        ZrToolPrintLine(json.EndArray().EndObject().Text());
        return kExitOk;
    }
    // Prints "1 task file", and "task files" for any other count, 0 included.
    std::cout << tasks.size() << (tasks.size() == 1 ? " task file in " : " task files in ") << dir << "\n";
    if (tasks.empty())
        return kExitOk;
    char line[64];
    std::snprintf(line, sizeof line, "  %-24s %10s  ", "ID", "BYTES");
    std::cout << line << "NAME\n";
    for (const TListedTask& t : tasks) {
        // %ju matches std::uintmax_t; IdText is padded to 24.
        std::snprintf(line, sizeof line, "  %-24s %10ju  ", IdText(t.id).c_str(), t.size);
        std::cout << line << (t.problem.empty() ? ZrToolQuote(t.name) : "unreadable: " + t.problem) << "\n";
    }
    return kExitOk;
}

int RunTasksClean(const TZrCommandRun& run)
{
    run.args.ExpectPositionals(0, 0, "");
    std::string dir = TasksDir();
    // Trailing slashes are stripped, keeping a lone "/", so that symlink_status sees a link itself
    // and not, through "link/", its target.
    while (dir.size() > 1 && dir.back() == '/')
        dir.pop_back();
    std::error_code ec;
    // If the status cannot be read, is_symlink is false and the path is handled as a directory.
    const bool link = fs::is_symlink(fs::symlink_status(dir, ec));
    // Snapshot of the entries before removal, compared with the one after it to report each path
    // as removed or left.
    const std::vector<std::string> before = ZrListDirectoryTree(dir);
    // A link is kept and its target emptied, when it and the target are the
    // user's own (the library refuses otherwise); a directory goes entirely.
    if (link)
        ZrTasksParamsPathCreate(true);
    else
        ZrTasksParamsPathRemove();

    const std::vector<std::string> after = ZrListDirectoryTree(dir);
    std::string left;
    for (const std::string& entry : before) {
        const std::string path = dir + "/" + entry;
        // binary_search with std::greater<> needs `after` sorted in descending order.
        if (std::binary_search(after.begin(), after.end(), entry, std::greater<>()))
            left += "\n  " + ZrToolQuote(path);
        else
            std::cout << "removed " << ZrToolQuote(path) << "\n";
    }
    // With a link, the link itself is reported as kept; when read_symlink fails, its target prints
    // as empty.
    if (link)
        std::cout << "kept the link " << ZrToolQuote(dir) << " to " << ZrToolQuote(fs::read_symlink(dir, ec).string())
                  << "\n";
    else if (Exists(dir))
        left += "\n  " + ZrToolQuote(dir);
    else
        std::cout << "removed " << ZrToolQuote(dir) << "\n";
    // Every removed path has already been printed; any path still there ends the command with
    // kExitFailure and is listed.
    if (!left.empty())
        throw TZrToolError(kExitFailure, "tasks clean: could not remove:" + left);
    return kExitOk;
}

} // namespace

// Built once on first call and returned by reference; the help texts describe the handlers above.
const std::vector<TZrCommand>& ZrTaskCommands()
{
    static const std::vector<TZrCommand> commands = {
        {"task write",
         "ID --name NAME [--set PATH=VALUE]... [--from FILE]",
         "write a task's parameter file",
         "Writes the task's parameter file (\"0x1F.xml\" for ID 31) in the tasks directory as an\n"
         "application does: the parameters tree with the entry \"_task_name\" holding NAME.\n"
         "ID is decimal or hexadecimal with 0x.\n"
         "\n"
         "Options:\n"
         "  --name NAME          the task's name (required)\n"
         "  --from FILE          start from the parameters tree in FILE (an x-ini tree file)\n"
         "  --set PATH=VALUE     set one entry; PATH is section/sub/key (sections are made when\n"
         "                       missing); VALUE is text, or TYPE:VALUE with TYPE string, bool, int,\n"
         "                       uint or double (uint:5, bool:true, int:-3, double:0.5, string:7);\n"
         "                       repeatable, applied in order after --from. A value that looks like\n"
         "                       a number but has no TYPE is stored as text, with a warning\n",
         {{"name", true, false}, {"set", true, true}, {"from", true, false}},
         RunTaskWrite},
        {"task show",
         "ID-OR-PATH [--json]",
         "read a task's parameter file as a worker does",
         "Reads the task's file the way a worker started for it does (TZrParProcWorkTask::Init) and\n"
         "prints its name, ID and whole parameters tree. ID-OR-PATH is a task ID (31, 0x1F), a file's\n"
         "base name in the tasks directory, or a file path (with a \"/\" or ending in .xml).\n"
         "\n"
         "Options:\n"
         "  --json   one JSON object on stdout: id, name, file and params (an array of items)\n",
         {{"json", false, false}},
         RunTaskShow},
        {"task rm", "ID", "delete a task's parameter file", "", {}, RunTaskRm},
        {"tasks list",
         "[--json]",
         "list the task files of the tasks directory",
         "Lists the task files of the tasks directory by ID, with their size and the task name each\n"
         "holds.\n"
         "\n"
         "Options:\n"
         "  --json   one JSON object on stdout: directory and tasks (id, file, size, name or error)\n",
         {{"json", false, false}},
         RunTasksList},
        {"tasks clean",
         "",
         "remove the tasks directory with everything in it",
         "Removes the tasks directory with everything in it and lists each path it removed. Links\n"
         "inside are removed, never followed. When the tasks directory is a symbolic link (moved to\n"
         "another disk), the link stays and its target is emptied, but only when the link and the\n"
         "target are both yours; otherwise nothing is removed and the command fails.\n",
         {},
         RunTasksClean},
    };
    return commands;
}
