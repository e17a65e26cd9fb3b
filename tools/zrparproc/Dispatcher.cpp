/*
 * Turns a command line into one command from the command tables, runs it and returns its exit
 * code. ZrToolDispatch first handles help and version, drops a leading "help", and picks the
 * longest command whose words begin the line. It then either prints help for a group or command,
 * reports an unknown word, or hands the remaining words to Run. Run parses the options, which are
 * the command's own plus --timeout for database commands and --db-* where taken. It then arms a
 * deadline that lasts while the command runs and turns every exception into one escaped stderr
 * line and an exit code.
 */
#include "Dispatcher.h"

#include "Command.h"
#include "Deadline.h"
#include "ExitCodes.h"
#include "ToolError.h"
#include "Values.h"

#include <ZrDbOptions.h>
#include <ZrMessage.h>
#include <ZrParProcTaskStoreRefusal.h>
#include <ZrTextEscape.h>

#include <cctype>
#include <chrono>
#include <exception>
#include <iostream>
#include <optional>
#include <sstream>

namespace {

// Every database command runs under a hard deadline: a server that accepts
// the connection and then stays silent would hold it for ever. The default
// lies a little above the library's own bounds (by default 10 s to connect,
// PGCONNECT_TIMEOUT, and 10 s per statement and lock wait, ZR_DB_TIMEOUT), so
// that those report first, with their reason, when they can.
const TZrOptionSpec kTimeoutOption = {"timeout", true, false};
// Used when a command sets no defaultTimeoutMs of its own (zero counts as unset).
constexpr std::uint64_t kDefaultDbTimeoutMs = 15000;
// The cap given to ZrParseUInt for --timeout when the command sets no maxTimeoutMs.
constexpr std::uint64_t kMaxDbTimeoutMs = 30000;

// A null command, as in the tool-wide help, gets the common default of 15000.
std::uint64_t DefaultTimeoutMs(const TZrCommand* command)
{
    return command && command->defaultTimeoutMs ? command->defaultTimeoutMs : kDefaultDbTimeoutMs;
}

std::uint64_t MaxTimeoutMs(const TZrCommand* command)
{
    return command && command->maxTimeoutMs ? command->maxTimeoutMs : kMaxDbTimeoutMs;
}

// "(default 15000, at most 30000" for the help texts: the common bounds, or
// those of `command`.
std::string DbTimeoutRange(const TZrCommand* command = nullptr)
{
    // The parenthesis is left open on purpose: each caller closes it with its own tail, "; db
    // upgrade more)" in the tool help and "; exit 3)" in a command's help.
    return "(default " + std::to_string(DefaultTimeoutMs(command)) + ", at most " +
           std::to_string(MaxTimeoutMs(command));
}

// Membership is decided by address: the command counts as a database command only if it lies
// inside the storage of a store group or of the db commands. This holds only for a reference into
// those vectors themselves; a copied TZrCommand never matches.
bool NeedsDatabase(const TZrCommand& command)
{
    std::vector<const std::vector<TZrCommand>*> groups = ZrStoreCommandGroups();
    groups.push_back(&ZrDbCommands());
    for (const std::vector<TZrCommand>* group : groups)
        if (&command >= group->data() && &command < group->data() + group->size())
            return true;
    return false;
}

// The commands that take the database options: those that reach the
// database, `config`, which shows what they settle to, and `wait`, which
// follows the task store unless given a states file.
bool TakesDbOptions(const TZrCommand& command)
{
    // The comparison is on the whole word string, so "config" takes the database options but
    // "config set" does not unless it reaches the database.
    const std::string words = command.words;
    return NeedsDatabase(command) || words == "config" || words == "wait";
}

std::vector<const TZrCommand*> AllCommands()
{
    // The order of this list is the order of the help listing and of the scan in FindCommand,
    // where the earlier of two equally long matches wins.
    std::vector<const std::vector<TZrCommand>*> groups = {&ZrConfigCommands(), &ZrDbCommands(), &ZrTaskCommands(),
                                                          &ZrWaitCommands()};
    for (const std::vector<TZrCommand>* group : ZrStoreCommandGroups())
        groups.push_back(group);
    std::vector<const TZrCommand*> all;
    for (const std::vector<TZrCommand>* group : groups)
        for (const TZrCommand& command : *group)
            all.push_back(&command);
    return all;
}

std::vector<TZrOptionSpec> OptionsOf(const TZrCommand& command)
{
    // The command's own specs are copied, then --timeout is added for database commands and each
    // --db-* name is added with the same flags as a single-valued option such as status's --group.
    std::vector<TZrOptionSpec> options = command.options;
    if (NeedsDatabase(command))
        options.push_back(kTimeoutOption);
    if (TakesDbOptions(command))
        for (const char* name : kZrDbOptionNames)
            options.push_back({name, true, false});
    return options;
}

// Splits on white space, so "db check" becomes {"db", "check"}.
std::vector<std::string> Words(const char* words)
{
    std::vector<std::string> out;
    std::istringstream in(words);
    for (std::string word; in >> word;)
        out.push_back(word);
    return out;
}

// The command whose words begin `args`, the longest such ("config set"
// before "config"), and how many words it took.
const TZrCommand* FindCommand(const std::vector<std::string>& args, std::size_t& used)
{
    const TZrCommand* best = nullptr;
    used = 0;
    for (const TZrCommand* command : AllCommands()) {
        const std::vector<std::string> words = Words(command->words);
        // Skips candidates no longer than the best match so far, and candidates longer than the
        // line itself. For "config set x", "config" matches with one word, then "config set"
        // replaces it with two.
        if (words.size() <= used || words.size() > args.size())
            continue;
        bool match = true;
        for (std::size_t i = 0; i < words.size() && match; ++i)
            match = words[i] == args[i];
        if (match) {
            best = command;
            used = words.size();
        }
    }
    // Null, with `used` left at 0, when no command's words begin `args`.
    return best;
}

std::string Synopsis(const TZrCommand& command)
{
    std::string text = command.words;
    // An empty synopsis adds nothing, not even the blank.
    if (*command.synopsis)
        text += std::string(" ") + command.synopsis;
    if (NeedsDatabase(command))
        text += " [--timeout MS]";
    if (TakesDbOptions(command))
        text += " [--db-* ...]";
    return text;
}

// The commands of a group ("db" for "db check"), or none.
std::vector<const TZrCommand*> GroupCommands(const std::string& group)
{
    std::vector<const TZrCommand*> commands;
    for (const TZrCommand* command : AllCommands())
        if (Words(command->words)[0] == group)
            commands.push_back(command);
    return commands;
}

void PrintToolHelp(std::ostream& out)
{
    out << "zrparproc: the operator's tool of the parallel-processing client (ZrParProcS).\n"
           "\n"
           "Usage: zrparproc COMMAND [ARGUMENTS]\n"
           "       zrparproc COMMAND --help    (the command's arguments and options)\n"
           "       zrparproc --version         (the version of the library it was built with)\n"
           "\n"
           "Commands:\n";
    for (const TZrCommand* command : AllCommands())
        out << "  " << Synopsis(*command) << "\n      " << command->summary << "\n";
    out << "\n"
           "Settings and data lie under one root directory: ZR_HOME when set, otherwise\n"
           "$XDG_CONFIG_HOME/zeralith or ~/.config/zeralith. Errors go to stderr.\n"
           "Time options are in milliseconds. The db commands and those on the task store end\n"
           "after --timeout MS "
        << DbTimeoutRange()
        << "; db upgrade more) with exit 3 when the\n"
           "server does not answer. They, config and wait take the database options --db-host,\n"
           "--db-port, --db-name and --db-username (together) and --db-password; without them the\n"
           "login is the one your login file names (config set db.username), else the configuration's.\n"
           "\n"
           "Exit codes:\n";
    for (const TZrToolExitInfo& info : kZrToolExitCodes)
        out << "  " << info.code << (info.code < 10 ? "   " : "  ") << info.meaning << "\n";
}

void PrintCommandHelp(const TZrCommand& command)
{
    std::string summary = command.summary;
    // Summaries are written lower-case for the listing; here the first letter is raised, so "show
    // the state of tasks" becomes "Show the state of tasks.".
    summary[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(summary[0])));
    std::cout << "Usage: zrparproc " << Synopsis(command) << "\n\n" << summary << ".\n";
    if (*command.details)
        std::cout << "\n" << command.details;
    if (NeedsDatabase(command))
        std::cout << "  --timeout MS   give up after MS milliseconds when the server does not answer\n"
                     "                 "
                  << DbTimeoutRange(&command) << "; exit 3)\n";
    if (TakesDbOptions(command))
        std::cout << "\nDatabase options (every command that reaches the database takes them):\n"
                  << kZrDbOptionsHelp
                  << "Without them the login is the one of your login file (zrparproc config set db.username),\n"
                     "else the configuration's; see zrparproc config.\n";
    std::cout << "\nExit codes: see zrparproc --help.\n";
}

void PrintGroupHelp(const std::vector<const TZrCommand*>& commands)
{
    // The caller passes only a non-empty list; the group name is the first word of its first
    // command.
    const std::string group = Words(commands.front()->words)[0];
    std::cout << "Usage: zrparproc " << group << " COMMAND [ARGUMENTS]\n\nCommands:\n";
    for (const TZrCommand* command : commands)
        std::cout << "  " << Synopsis(*command) << "\n      " << command->summary << "\n";
    std::cout << "\nzrparproc " << group << " COMMAND --help explains one. Exit codes: see zrparproc --help.\n";
}

bool IsHelp(const std::string& arg)
{
    return arg == "--help" || arg == "-h";
}

// The deadline of a database command, from its --timeout.
std::optional<TZrDeadline> DeadlineFor(const TZrCommand& command, const TZrArguments& args)
{
    if (!NeedsDatabase(command))
        return std::nullopt;
    // An explicit --timeout is parsed with the command's maximum as the bound; otherwise the
    // command's default applies. With the common bounds, no option gives 15000 ms and "--timeout
    // 20000" gives 20000 ms.
    const std::uint64_t ms = args.Has(kTimeoutOption.name)
                                 ? ZrParseUInt(args.Value(kTimeoutOption.name), MaxTimeoutMs(&command), "--timeout")
                                 : DefaultTimeoutMs(&command);
    // Zero would make the deadline pass at once, ending the process before any work.
    if (ms == 0)
        throw TZrUsageError("--timeout: at least 1 millisecond");
    // When the deadline passes, the process ends with exit 3 and a line such as "db check: timed
    // out: the database server did not answer within 15000 ms (--timeout)".
    return std::make_optional<TZrDeadline>(std::chrono::milliseconds(ms),
                                           std::string(command.words) + ": timed out: the database server did not " +
                                               "answer within " + std::to_string(ms) + " ms (--timeout)",
                                           kExitCannotConnect);
}

// The database options given, in the form the library's parser takes.
std::vector<std::string> DbOptionsOf(const TZrArguments& args)
{
    std::vector<std::string> options;
    // InOrder keeps the order of the command line. Only names beginning "db-" are kept, and each
    // is rebuilt by ZrDbArgument into the form the library parses.
    for (const auto& [name, value] : args.InOrder())
        if (name.compare(0, 3, "db-") == 0)
            options.push_back(ZrDbArgument(name, value));
    // The last name in kZrDbOptionNames is the one this warns about as a password given on the
    // command line.
    if (args.Has(kZrDbOptionNames[kZrDbOptionCount - 1]))
        std::cerr << "zrparproc: warning: a password on the command line can be seen by other users of this "
                     "machine; store it with 'zrparproc config set-password' instead\n";
    return options;
}

// `message` may carry text from outside (a database's or a task's): it stays
// on one line; `hint` is the tool's own next line.
int Fail(int code, const std::string& message, const std::string& hint = {})
{
    // Flushing stdout first keeps lines already printed ahead of the error when both streams go to
    // one terminal.
    std::cout.flush();
    // Only `message` is escaped; `hint` is printed as given and must bring its own line end.
    std::cerr << "zrparproc: " << ZrEscapeControls(message) << "\n" << hint;
    return code;
}

int Run(const TZrCommand& command, const std::string& program, const std::vector<std::string>& rest)
{
    const std::string words = command.words;
    try {
        TZrCommandRun run{program, TZrArguments(rest, OptionsOf(command)), {}};
        // --help is answered before the database options are read and before any deadline, so
        // "status --help" needs no server and prints no password warning.
        if (run.args.Help()) {
            PrintCommandHelp(command);
            return kExitOk;
        }
        run.dbOptions = DbOptionsOf(run.args);
        // The deadline lives until this scope ends, which happens when command.run returns or
        // throws, so the watchdog covers exactly the command's run.
        const std::optional<TZrDeadline> deadline = DeadlineFor(command, run.args);
        return command.run(run);
    } catch (const TZrUsageError& e) {
        // The handlers go from the most specific to the most general. A usage error names the
        // command and points to its help, and ends with exit 2.
        return Fail(kExitUsage, words + ": " + e.what(), "Try 'zrparproc " + words + " --help'.\n");
    } catch (const TZrToolError& e) {
        // The database's reason of a refusal names what was refused, not the
        // command.
        return Fail(e.Code(), (e.Code() == kExitForbidden ? words + ": " : std::string()) + e.what(),
                    e.Hint().empty() ? std::string() : "zrparproc: " + e.Hint() + "\n");
    } catch (const TZrParProcTaskStoreRefusal& e) {
        // A refusal from the task store maps to exit 10 and is prefixed with the command's words.
        return Fail(kExitForbidden, words + ": " + e.str());
    } catch (const TZrMessage& e) {
        // Library messages and any other exception end in exit 1 with their text alone.
        return Fail(kExitFailure, e.str());
    } catch (const std::exception& e) {
        return Fail(kExitFailure, e.what());
    }
}

} // namespace

int ZrToolDispatch(const std::string& program, const std::vector<std::string>& args)
{
    // With no arguments at all, the tool help goes to stderr because this is a usage error (exit
    // 2).
    if (args.empty()) {
        PrintToolHelp(std::cerr);
        return kExitUsage;
    }
    // A lone "help" is the tool help; "help" followed by more words goes on to name a command or
    // group.
    if (IsHelp(args[0]) || (args[0] == "help" && args.size() == 1)) {
        PrintToolHelp(std::cout);
        return kExitOk;
    }
    if (args[0] == "--version") {
        std::cout << "zrparproc " << ZR_TOOL_VERSION << "\n";
        return kExitOk;
    }
    // "zrparproc help task write" is "zrparproc task write --help".
    const bool helpFirst = args[0] == "help";
    // `words` is the command line without a leading "help"; it is never empty here, because a lone
    // "help" returned above.
    const std::vector<std::string> words(args.begin() + (helpFirst ? 1 : 0), args.end());

    std::size_t used = 0;
    // For "task write a.txt", this finds "task write" with used = 2, and "a.txt" becomes the rest.
    const TZrCommand* command = FindCommand(words, used);
    if (!command) {
        const std::vector<const TZrCommand*> group = GroupCommands(words[0]);
        // "zrparproc db --help" and "zrparproc help db": the group's commands.
        if (!group.empty() && ((helpFirst && words.size() == 1) || (words.size() == 2 && IsHelp(words[1])))) {
            PrintGroupHelp(group);
            return kExitOk;
        }
        // Names the group's commands, e.g. "unknown use of db; the commands are: db check, ...". A
        // word that begins no group is reported as an unknown command.
        std::string known;
        for (const TZrCommand* c : group)
            known += std::string(known.empty() ? "" : ", ") + c->words;
        return Fail(kExitUsage,
                    known.empty() ? "unknown command " + words[0]
                                  : "unknown use of " + words[0] + "; the commands are: " + known,
                    "Try 'zrparproc --help'.\n");
    }
    // "help task write" shows the command's help and ignores any words after the command.
    if (helpFirst) {
        PrintCommandHelp(*command);
        return kExitOk;
    }
    // The words after the command's own are its arguments and options.
    return Run(*command, program,
               std::vector<std::string>(words.begin() + static_cast<std::ptrdiff_t>(used), words.end()));
}
