/*
 * Holds the help text and the rule message, and binds the five --db-* options to a CLI11
 * application, turning those given back into "--name=value" strings for the library's parser.
 */
#include "ZrDbOptions.h"

#include <CLI/CLI.hpp>

const char kZrDbOptionsHelp[] =
    "  --db-host H, --db-port P, --db-name N, --db-username U\n"
    "                          the database to connect to and the login; the four go together\n"
    "                          and win over the settings files\n"
    "  --db-password PW        the login's password (others can see it in the process list;\n"
    "                          without it your stored password is used)\n";

const char kZrDbOptionsRule[] = "the database options need --db-host, --db-port, --db-name and --db-username "
                                "together, and --db-port a number from 0 to 65535";

std::string ZrDbArgument(const std::string& name, const std::string& value)
{
    // For example, ("db-port", "5432") gives "--db-port=5432"; an empty value still gives
    // "--db-port=".
    return "--" + name + "=" + value;
}

void TZrDbOptions::AddTo(CLI::App& app)
{
    for (std::size_t i = 0; i < kZrDbOptionCount; ++i)
        options_[i] = app.add_option(std::string("--") + kZrDbOptionNames[i], values_[i],
                                     "Database connection (give host, port, name and user name together).");
}

std::vector<std::string> TZrDbOptions::Arguments() const
{
    std::vector<std::string> arguments;
    for (std::size_t i = 0; i < kZrDbOptionCount; ++i)
        if (options_[i] && options_[i]->count() > 0)
            arguments.push_back(ZrDbArgument(kZrDbOptionNames[i], values_[i]));
    return arguments;
}
