// The database options of the programs (--db-host, --db-port, --db-name,
// --db-username, --db-password). The programs only collect them: the
// library's own parser of the configuration reads them.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace CLI {
class App;
class Option;
} // namespace CLI

class TZrDbOptions {
public:
    // Adds the options to `app`, after those added so far.
    void AddTo(CLI::App& app);
    // The options given, as "--db-host=VALUE", in the order above.
    std::vector<std::string> Arguments() const;
    bool PasswordGiven() const;

private:
    static constexpr std::size_t kCount = 5;
    std::string values_[kCount];
    CLI::Option* options_[kCount] = {};
};
