#include "Arguments.h"

#include "ToolError.h"

#include <algorithm>
#include <cctype>

namespace {

bool LooksLikeOption(const std::string& arg)
{
    return arg.size() > 1 && arg[0] == '-' && !std::isdigit(static_cast<unsigned char>(arg[1])) && arg[1] != '.';
}

} // namespace

TZrArguments::TZrArguments(const std::vector<std::string>& args, const std::vector<TZrOptionSpec>& specs)
{
    bool optionsEnded = false;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        if (optionsEnded || !LooksLikeOption(arg)) {
            positionals_.push_back(arg);
            continue;
        }
        if (arg == "--") {
            optionsEnded = true;
            continue;
        }
        if (arg == "--help" || arg == "-h") {
            help_ = true;
            continue;
        }
        if (arg.compare(0, 2, "--") != 0)
            throw TZrUsageError("unknown option " + arg);

        const std::size_t equals = arg.find('=');
        const std::string name = arg.substr(2, equals == std::string::npos ? std::string::npos : equals - 2);
        const auto spec =
            std::find_if(specs.begin(), specs.end(), [&](const TZrOptionSpec& s) { return name == s.name; });
        if (spec == specs.end())
            throw TZrUsageError("unknown option --" + name);

        std::string value;
        if (spec->takesValue) {
            if (equals != std::string::npos)
                value = arg.substr(equals + 1);
            else if (i + 1 < args.size())
                value = args[++i];
            else
                throw TZrUsageError("option --" + name + " needs a value");
        } else if (equals != std::string::npos) {
            throw TZrUsageError("option --" + name + " takes no value");
        }
        if (!spec->repeatable && Has(name))
            throw TZrUsageError("option --" + name + " is given more than once");
        values_[name].push_back(value);
        inOrder_.emplace_back(name, value);
    }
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
