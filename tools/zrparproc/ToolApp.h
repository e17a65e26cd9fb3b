// The QCoreApplication of one command. The library needs one: the connection
// settings file lies beside the application, OpenDb loads the SQL driver, and
// the command line of the configuration is read from the application's
// arguments.
#pragma once

#include "Command.h"

#include <ZrAppArgv.h>
#include <ZrDbAccount.h>

#include <QCoreApplication>

#include <memory>
#include <string>
#include <vector>

class TZrToolApp {
public:
    // The application's arguments are `program` followed by `args`.
    explicit TZrToolApp(const std::string& program, const std::vector<std::string>& args = {});
    // For a command that reaches the database: the arguments are the
    // database options of `run` settled to the account the programs connect
    // with (ZrDbAccount.h), so that the library's parser and OpenDb, also
    // inside the library's classes, use that login. Throws TZrUsageError for
    // options that break the rule, TZrToolError(kExitFailure) for a login
    // file that must not be used.
    explicit TZrToolApp(const TZrCommandRun& run);
    ~TZrToolApp();
    TZrToolApp(const TZrToolApp&) = delete;
    TZrToolApp& operator=(const TZrToolApp&) = delete;

    QCoreApplication& App() noexcept { return *app_; }
    // How the account was settled (all Configuration for the first form).
    const TZrDbAccount& Account() const noexcept { return account_; }

private:
    TZrToolApp(const std::string& program, TZrProgramDbArguments settled);

    TZrDbAccount account_;
    TZrAppArgv argv_;
    std::unique_ptr<QCoreApplication> app_;
};
