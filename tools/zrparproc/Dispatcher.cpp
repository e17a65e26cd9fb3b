#include "Dispatcher.h"

#include "Command.h"
#include "ExitCodes.h"
#include "ToolError.h"

#include <ZrMessage.h>

#include <cctype>
#include <exception>
#include <iostream>
#include <sstream>

namespace {

std::vector<const TZrCommand*> AllCommands()
{
    std::vector<const TZrCommand*> all;
    for (const auto* group : {&ZrConfigCommands(), &ZrDbCommands(), &ZrTaskCommands(), &ZrWaitCommands()})
        for (const TZrCommand& command : *group)
            all.push_back(&command);
    return all;
}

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
    return best;
}

std::string Synopsis(const TZrCommand& command)
{
    std::string text = command.words;
    if (*command.synopsis)
        text += std::string(" ") + command.synopsis;
    return text;
}

void PrintToolHelp(std::ostream& out)
{
    out << "zrparproc: the operator's tool of the parallel-processing client (ZrParProcS).\n"
           "\n"
           "Usage: zrparproc COMMAND [ARGUMENTS]\n"
           "       zrparproc COMMAND --help    (the command's arguments and options)\n"
           "\n"
           "Commands:\n";
    for (const TZrCommand* command : AllCommands())
        out << "  " << Synopsis(*command) << "\n      " << command->summary << "\n";
    out << "\n"
           "Settings and data lie under one root directory: ZR_HOME when set, otherwise\n"
           "$XDG_CONFIG_HOME/zeralith or ~/.config/zeralith. Errors go to stderr.\n"
           "\n"
           "Exit codes:\n";
    for (const TZrToolExitInfo& info : kZrToolExitCodes)
        out << "  " << info.code << "  " << info.meaning << "\n";
}

void PrintCommandHelp(const TZrCommand& command)
{
    std::string summary = command.summary;
    summary[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(summary[0])));
    std::cout << "Usage: zrparproc " << Synopsis(command) << "\n\n" << summary << ".\n";
    if (*command.details)
        std::cout << "\n" << command.details;
    std::cout << "\nExit codes: see zrparproc --help.\n";
}

int Fail(int code, const std::string& message)
{
    std::cout.flush();
    std::cerr << "zrparproc: " << message << "\n";
    return code;
}

int Run(const TZrCommand& command, const std::string& program, const std::vector<std::string>& rest)
{
    const std::string words = command.words;
    try {
        TZrCommandRun run{program, TZrArguments(rest, command.options)};
        if (run.args.Help()) {
            PrintCommandHelp(command);
            return kExitOk;
        }
        return command.run(run);
    } catch (const TZrUsageError& e) {
        return Fail(kExitUsage, words + ": " + e.what() + "\nTry 'zrparproc " + words + " --help'.");
    } catch (const TZrToolError& e) {
        return Fail(e.Code(), e.what());
    } catch (const TZrMessage& e) {
        return Fail(kExitFailure, e.str());
    } catch (const std::exception& e) {
        return Fail(kExitFailure, e.what());
    }
}

} // namespace

int ZrToolDispatch(const std::string& program, const std::vector<std::string>& args)
{
    if (args.empty()) {
        PrintToolHelp(std::cerr);
        return kExitUsage;
    }
    if (args[0] == "--help" || args[0] == "-h" || (args[0] == "help" && args.size() == 1)) {
        PrintToolHelp(std::cout);
        return kExitOk;
    }
    // "zrparproc help task write" is "zrparproc task write --help".
    const bool helpFirst = args[0] == "help";
    const std::vector<std::string> words(args.begin() + (helpFirst ? 1 : 0), args.end());

    std::size_t used = 0;
    const TZrCommand* command = FindCommand(words, used);
    if (!command) {
        std::string known;
        for (const TZrCommand* c : AllCommands())
            if (Words(c->words)[0] == words[0])
                known += std::string(known.empty() ? "" : ", ") + c->words;
        return Fail(kExitUsage, (known.empty() ? "unknown command " + words[0]
                                               : "unknown use of " + words[0] + "; the commands are: " + known) +
                                    "\nTry 'zrparproc --help'.");
    }
    if (helpFirst) {
        PrintCommandHelp(*command);
        return kExitOk;
    }
    return Run(*command, program,
               std::vector<std::string>(words.begin() + static_cast<std::ptrdiff_t>(used), words.end()));
}
