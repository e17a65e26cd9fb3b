#include "Arguments.h"

#include "ToolError.h"

#include <CLI/CLI.hpp>

namespace {

// The option that a CLI11 message names first: "--name: 1 required TEXT
// missing", "json was given a disallowed flag override".
std::string OptionNamedIn(const CLI::Error& error)
{
    const std::string text = error.what();
    const std::string name = text.substr(0, text.find_first_of(": "));
    return name.compare(0, 2, "--") == 0 ? name : "--" + name;
}

} // namespace

TZrArguments::TZrArguments(const std::vector<std::string>& args, const std::vector<TZrOptionSpec>& specs)
{
    CLI::App parser;
    parser.allow_extras(); // unknown options are reported below, in the tool's words
    parser.set_help_flag("-h,--help");
    parser.add_option("positionals", positionals_);
    std::map<const CLI::Option*, const TZrOptionSpec*> known;
    for (const TZrOptionSpec& spec : specs) {
        const std::string name = spec.name;
        CLI::Option* option = nullptr;
        if (spec.takesValue) {
            // Any text is a value, also one that begins with "-".
            option = parser.add_option("--" + name)->type_size(1)->allow_extra_args(false);
        } else {
            option = parser.add_flag("--" + name)->disable_flag_override();
        }
        // Counted below, so that a repeat gets the tool's own message.
        option->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
        known[option] = &spec;
    }

    // CLI11 takes its arguments last first.
    std::vector<std::string> reversed(args.rbegin(), args.rend());
    try {
        parser.parse(reversed);
    } catch (const CLI::CallForHelp&) {
        help_ = true;
        return;
    } catch (const CLI::ArgumentMismatch& e) {
        const std::string option = OptionNamedIn(e);
        if (std::string(e.what()).find("override") != std::string::npos)
            throw TZrUsageError("option " + option + " takes no value");
        throw TZrUsageError("option " + option + " needs a value");
    } catch (const CLI::ParseError& e) {
        throw TZrUsageError(e.what());
    }
    for (const std::string& extra : parser.remaining())
        if (extra != "--") // CLI11 keeps the end of the options among the extras
            throw TZrUsageError("unknown option " + extra.substr(0, extra.find('=')));

    // The options in the order given, each value once.
    std::map<const CLI::Option*, std::size_t> used;
    for (const CLI::Option* option : parser.parse_order()) {
        const auto spec = known.find(option);
        if (spec == known.end())
            continue;
        const std::string name = spec->second->name;
        const std::string value = spec->second->takesValue ? option->results().at(used[option]++) : std::string();
        values_[name].push_back(value);
        inOrder_.emplace_back(name, value);
    }
    for (const TZrOptionSpec& spec : specs)
        if (!spec.repeatable && Values(spec.name).size() > 1)
            throw TZrUsageError(std::string("option --") + spec.name + " is given more than once");
}

std::string TZrArguments::Value(const std::string& name, const std::string& def) const
{
    const auto it = values_.find(name);
    return it == values_.end() ? def : it->second.back();
}

std::vector<std::string> TZrArguments::Values(const std::string& name) const
{
    const auto it = values_.find(name);
    return it == values_.end() ? std::vector<std::string>() : it->second;
}

void TZrArguments::ExpectPositionals(std::size_t min, std::size_t max, const char* what) const
{
    if (positionals_.size() < min)
        throw TZrUsageError(std::string("missing ") + what);
    if (positionals_.size() > max)
        throw TZrUsageError("unexpected argument " + positionals_[max]);
}
