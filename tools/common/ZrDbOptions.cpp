#include "ZrDbOptions.h"

#include <CLI/CLI.hpp>

namespace {

// The password last: PasswordGiven looks at it.
const char* const kNames[] = {"db-host", "db-port", "db-name", "db-username", "db-password"};
static_assert(std::size(kNames) == 5);

} // namespace

void TZrDbOptions::AddTo(CLI::App& app)
{
    for (std::size_t i = 0; i < kCount; ++i)
        options_[i] = app.add_option(std::string("--") + kNames[i], values_[i],
                                     "Database connection (give host, port, name and user name together).");
}

std::vector<std::string> TZrDbOptions::Arguments() const
{
    std::vector<std::string> arguments;
    for (std::size_t i = 0; i < kCount; ++i)
        if (options_[i] && options_[i]->count() > 0)
            arguments.push_back(std::string("--") + kNames[i] + "=" + values_[i]);
    return arguments;
}

bool TZrDbOptions::PasswordGiven() const
{
    return options_[kCount - 1] && options_[kCount - 1]->count() > 0;
}
