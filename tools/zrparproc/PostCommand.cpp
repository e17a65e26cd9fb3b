// post.
#include "ExitCodes.h"
#include "Output.h"
#include "StoreCommands.h"
#include "StoreDb.h"
#include "ToolError.h"
#include "TreeEdit.h"
#include "Values.h"

#include <ZrParProcDbTaskSetup.h>

#include <cstdint>
#include <iostream>
#include <limits>
#include <set>

namespace {

// The entry a task parameter file carries its task's name in.
const char kTaskNameEntry[] = "_task_name";

// --time-limit: 0 (none) or 100 ms to a year, as the store takes it.
long long ParseTimeLimit(const std::string& text)
{
    // 31536000000 is 365 × 86400000 ms. For example, "50" parses but is refused below, "0" means
    // no limit, and "100" is the smallest limit taken.
    const std::uint64_t ms = ZrParseUInt(text, 31536000000ULL, "--time-limit");
    if (ms != 0 && ms < 100)
        throw TZrUsageError("--time-limit: " + text + " ms is below 100 (0 means no limit)");
    return static_cast<long long>(ms);
}

// --retries: as many as the store takes.
int ParseRetries(const std::string& text)
{
    // ZrParseUInt caps the value at kMaxRetries, so the cast to int only ever sees values within
    // that bound.
    return static_cast<int>(
        ZrParseUInt(text, static_cast<std::uint64_t>(TZrParProcDbTaskSetup::kMaxRetries), "--retries"));
}

// The parameters tree: --params FILE (a task parameter file: its name entry
// becomes the task's name unless --name is given), then each --set.
TZrXIniTreeHandle ParamsTree(const TZrArguments& args, std::string& name)
{
    // Without --params, the tree starts empty, and only --set entries fill it.
    TZrXIniTreeHandle params =
        args.Has("params") ? ZrReadTreeFile(args.Value("params")) : var_a_legacy::make_var_a<TZrXIniTree>();
    // Find(nullptr, …) looks only at the top level, and only a string-typed entry counts. The
    // entry is removed even when --name wins, so it is never posted as an ordinary parameter.
    if (TZrXIniTree::TItem* entry = params->Find(nullptr, kTaskNameEntry);
        entry && entry->Type() == TZrXIniTree::xtString) {
        if (name.empty())
            name = entry->AsString();
        params->Remove(entry);
    }
    // The --set entries run after that removal, so a --set naming _task_name stays in the tree as
    // a plain parameter.
    ZrApplyTreeSettings(*params, args.Values("set"), "post");
    return params;
}

// The tasks of --after that are not in the store. The library refuses them
// too; asked first, they get the tool's own exit code.
std::vector<unsigned int> MissingTasks(TZrStoreDb& store, const std::set<unsigned int>& ids)
{
    // The ids come from a std::set, so this copy is already sorted and free of duplicates.
    std::vector<unsigned int> missing(ids.begin(), ids.end());
    if (missing.empty())
        return missing;
    // One query checks every id at once through a bigint array literal, instead of one round trip
    // per id.
    QSqlQuery q = store.Exec("SELECT id FROM zrpp.task_list WHERE id = ANY (?::bigint[])", {ZrIdArrayLiteral(missing)});
    std::set<unsigned int> present;
    while (q.next())
        present.insert(q.value(0).toUInt());
    missing.clear();
    // Walking the set again keeps the missing ids in ascending order for the message.
    for (unsigned int id : ids)
        if (!present.count(id))
            missing.push_back(id);
    return missing;
}

// The parameters as the store keeps them (x-ini text) within its system
// setting max_params_size; a store without the setting checks nothing.
void CheckParamsSize(TZrStoreDb& store, const TZrXIniTree& params)
{
    // When the settings table has no max_params_size row, the size check is skipped entirely.
    QSqlQuery q = store.Exec("SELECT value FROM zrpp.settings WHERE key = 'max_params_size'");
    if (!q.next())
        return;
    const std::uint64_t bound = q.value(0).toULongLong();
    // The size is measured on the whole tree formatted as x-ini text, the form the help text says
    // the bound applies to.
    const std::size_t size = ZrFormatXIniTree(params).size();
    if (size > bound)
        throw TZrUsageError("post: the task cannot be posted: the size of its parameters is " + std::to_string(size) +
                            " bytes; at most " + std::to_string(bound) +
                            " bytes are allowed (system setting max_params_size)");
}

int RunPost(const TZrCommandRun& run)
{
    const TZrArguments& args = run.args;
    // post takes options only; any positional argument is a usage error.
    args.ExpectPositionals(0, 0, "");
    if (!args.Has("exe") || args.Value("exe").empty())
        throw TZrUsageError("--exe is required");
    std::string name = args.Value("name");
    const TZrXIniTreeHandle params = ParamsTree(args, name);
    std::set<unsigned int> after;
    for (const std::string& text : args.Values("after")) {
        // Duplicate --after ids collapse in the set. Id 0 is refused here, before anything
        // connects.
        const unsigned int id = ZrParseTaskId(text);
        if (id == 0)
            throw TZrUsageError("--after: task IDs start at 1");
        after.insert(id);
    }
    // --priority defaults to 0, and --group defaults to 0 with the full uint64 range allowed.
    const int priority = args.Has("priority") ? ZrParseInt32(args.Value("priority"), "--priority") : 0;
    const std::uint64_t group =
        args.Has("group") ? ZrParseUInt(args.Value("group"), std::numeric_limits<std::uint64_t>::max(), "--group") : 0;
    // When the option is not given, -1 is passed on as is. The help text names the system settings
    // default_run_time_limit and default_retries as the defaults in that case.
    const long long timeLimit = args.Has("time-limit") ? ParseTimeLimit(args.Value("time-limit")) : -1;
    const int retries = args.Has("retries") ? ParseRetries(args.Value("retries")) : -1;
    // Only a positive --retries clashes with --no-retry. "--retries 0 --no-retry" is accepted.
    if (retries > 0 && args.Has("no-retry"))
        throw TZrUsageError("--retries " + std::to_string(retries) +
                            " and --no-retry: a task posted with no retry is never run again");

    TZrParProcDbTaskSetup task;
    // An empty name is not set, so the library keeps its default name.
    if (!name.empty())
        task.SetName(name, task.Details);
    task.SetExe(args.Value("exe"));
    task.SetExeParams(args.Value("exe-params"));
    task.SetParams(params.get());
    task.SetPriority(priority);
    task.SetGroupID(group);
    // Each --after id becomes one dependence, in ascending order.
    for (unsigned int id : after)
        task.SetTaskDependence(id);
    task.SetNoRetry(args.Has("no-retry"));
    task.SetRunTimeLimit(timeLimit);
    task.SetRetries(retries);
    // What needs no database is refused before connecting.
    if (const std::string problem = task.SizeProblem(); !problem.empty())
        throw TZrUsageError("post: the task cannot be posted: " + problem);

    // Everything above needs no database. The connection is made only now, so usage errors never
    // cost a login.
    TZrStoreDb store(run);
    // The size check and the missing-task check both run before Post, so either refusal leaves
    // nothing posted.
    CheckParamsSize(store, *params);
    const std::vector<unsigned int> missing = MissingTasks(store, after);
    if (!missing.empty())
        throw TZrToolError(kExitNotFound, "post: no task " + ZrIdList(missing) + " in the task store to wait for");
    // Post assigns the task's id, which both output forms read back through GetID.
    task.Post();

    if (args.Has("json")) {
        TZrJsonWriter json;
        // With --json, the output is the single line {"id":N}.
        ZrToolPrintLine(json.BeginObject().Key("id").UInt(task.GetID()).EndObject().Text());
    } else {
        // Without --json, the output is the bare id followed by a line feed.
        std::cout << task.GetID() << "\n";
    }
    return kExitOk;
}

} // namespace

const std::vector<TZrCommand>& ZrPostCommands()
{
    // The table is a function-local static, built once on first call and reused after that.
    static const std::vector<TZrCommand> commands = {
        {"post",
         "--exe EXE [--exe-params TEXT] [--name NAME] [--priority N] [--group G] [--after ID]... "
         "[--retries N] [--no-retry] [--time-limit MS] [--params FILE] [--set PATH=VALUE]... [--json]",
         "post a task into the task store",
         "Posts one task into the task store of the processing database and prints its new ID.\n"
         "A task that waits for others starts once they have all finished; one that waits for a\n"
         "failed or cancelled task fails at once.\n"
         "\n"
         "Options:\n"
         "  --exe EXE            the worker program (required); a relative one is found through\n"
         "                       the PATH of the computer that runs it\n"
         "  --exe-params TEXT    the worker's arguments, split by QProcess::splitCommand's quoting\n"
         "                       rules (never a shell); the task's reference comes after them\n"
         "  --name NAME          the task's name (default: the name in --params FILE, else the\n"
         "                       library's default name)\n"
         "  --priority N         higher starts first (default 0; any 32-bit whole number; above the\n"
         "                       system setting submitter_priority_cap only for an operator)\n"
         "  --group G            the task's group, 0 to 18446744073709551615 (default 0)\n"
         "  --after ID           wait for task ID to finish first; repeatable\n"
         "  --retries N          run the task again after a failed run, up to N times, 0 to 1000\n"
         "                       (default: the system setting default_retries): a run whose worker\n"
         "                       exits with a status other than 0, dies of a signal the system did\n"
         "                       not send, or reports failure. Each retry waits the system setting\n"
         "                       retry_delay, doubled with every retry up to retry_delay_max (with\n"
         "                       some randomness). A cancel or the time limit is never retried;\n"
         "                       the tasks that wait for it fail only after its last run\n"
         "  --no-retry           fail the task instead of starting it again when its computer is\n"
         "                       lost or its start times out (those count against the system\n"
         "                       setting attempt_limit, not against --retries); not with --retries\n"
         "                       above 0\n"
         "  --time-limit MS      stop the task and fail it (\"time limit\", not tried again) when it\n"
         "                       runs longer than MS milliseconds: 0 for none, else 100 to\n"
         "                       31536000000 (default: the system setting default_run_time_limit)\n"
         "  --params FILE        start the parameters tree from FILE (an x-ini tree file, such as\n"
         "                       a task parameter file written by task write)\n"
         "  --set PATH=VALUE     set one parameter entry; repeatable, applied in order after\n"
         "                       --params. PATH is section/sub/key (sections are made when\n"
         "                       missing). VALUE is text, or TYPE:VALUE for a typed entry:\n"
         "                         uint:10      a whole number from 0\n"
         "                         int:-3       a signed whole number\n"
         "                         double:0.5   a number with a fraction\n"
         "                         bool:true    true or false (also yes/no, on/off, 1/0)\n"
         "                         string:10    text, also when it looks like a number\n"
         "                       A worker that reads a number refuses text: a value that looks\n"
         "                       like a number but has no TYPE is stored as text, with a warning\n"
         "  --json               the new ID as one JSON object on stdout\n"
         "\n"
         "Bounds: the name, its details and EXE at most 4096 bytes each, --exe-params at most 65536,\n"
         "the parameters (as x-ini text) at most the system setting max_params_size (default\n"
         "67108864), with sections nested at most 256 deep. Beyond one, nothing is posted (exit 2).\n"
         "\n"
         "Exit 6 when a task of --after is not in the store; exit 10 when the store refuses the\n"
         "login (not a submitter, or a priority above the cap).\n"
         "\n"
         "Example: 10 steps of 200 ms of the example worker (PREFIX: where the suite is installed)\n"
         "  zrparproc post --exe PREFIX/libexec/zeralith/zr_reporting_worker --name first \\\n"
         "      --set steps=uint:10 --set step_ms=uint:200\n",
         {{"exe", true, false},
          {"exe-params", true, false},
          {"name", true, false},
          {"priority", true, false},
          {"group", true, false},
          {"after", true, true},
          {"retries", true, false},
          {"no-retry", false, false},
          {"time-limit", true, false},
          {"params", true, false},
          {"set", true, true},
          {"json", false, false}},
         RunPost},
    };
    // A reference to the static table is returned, so it stays valid for the rest of the program.
    return commands;
}
