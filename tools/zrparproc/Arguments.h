// The arguments of one command: options ("--name value", "--name=value",
// flags), positionals, and "--help", parsed by CLI11. Arguments are taken as
// raw bytes, so names and values reach the files exactly as typed, whatever
// the locale.
#pragma once

#include <map>
#include <string>
#include <vector>

struct TZrOptionSpec {
    const char* name; // without the leading "--"
    bool takesValue;
    bool repeatable;
};

class TZrArguments {
public:
    // Throws TZrUsageError for an unknown option, a missing value, or an
    // option given twice that may be given once. "--" ends the options; an
    // argument such as "-0.5" is a positional, not an option.
    TZrArguments(const std::vector<std::string>& args, const std::vector<TZrOptionSpec>& specs);

    bool Help() const noexcept { return help_; }
    const std::vector<std::string>& Positionals() const noexcept { return positionals_; }

    bool Has(const std::string& name) const { return values_.count(name) != 0; }
    // The value of an option given once, or `def`.
    std::string Value(const std::string& name, const std::string& def = std::string()) const;
    // Every value of a repeatable option, in the order given.
    std::vector<std::string> Values(const std::string& name) const;
    // The options as given, in order: name and value (empty for a flag).
    const std::vector<std::pair<std::string, std::string>>& InOrder() const noexcept { return inOrder_; }

    // Throws TZrUsageError unless there are between `min` and `max`
    // positionals; `what` names them in the message.
    void ExpectPositionals(std::size_t min, std::size_t max, const char* what) const;

private:
    bool help_ = false;
    std::vector<std::string> positionals_;
    std::map<std::string, std::vector<std::string>> values_;
    std::vector<std::pair<std::string, std::string>> inOrder_;
};
