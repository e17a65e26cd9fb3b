// The database options of the programs (--db-host, --db-port, --db-name,
// --db-username, --db-password): their names and help in one place. The
// programs only collect them: the library's own parser of the configuration
// reads them (see ZrDbAccount.h for what the programs add to them).
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace CLI {
class App;
class Option;
} // namespace CLI

// The names without "--", in this order; the password last.
inline constexpr std::size_t kZrDbOptionCount = 5;
inline constexpr const char* kZrDbOptionNames[kZrDbOptionCount] = {"db-host", "db-port", "db-name", "db-username",
                                                                   "db-password"};

// The lines that describe them in a --help text (two blanks in, the
// description at column 26).
extern const char kZrDbOptionsHelp[];

// The message for a set of them that the configuration refuses.
extern const char kZrDbOptionsRule[];

// "--NAME=VALUE", as the library's parser takes it.
std::string ZrDbArgument(const std::string& name, const std::string& value);

// The options for a CLI11 application (zrparprocd, zrparproc-monitor).
class TZrDbOptions {
public:
    // Adds the options to `app`, after those added so far.
    void AddTo(CLI::App& app);
    // The options given, as "--db-host=VALUE", in the order above.
    std::vector<std::string> Arguments() const;

private:
    std::string values_[kZrDbOptionCount];
    CLI::Option* options_[kZrDbOptionCount] = {};
};
