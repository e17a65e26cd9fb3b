/*
 * Builds the QCoreApplication a command runs under, from a program name and either plain arguments
 * or the database options that ZrProgramDbArguments settles to an account. Settle runs inside the
 * delegating constructor's argument, so a bad option throws before any member exists.
 */
#include "ToolApp.h"

#include "ToolError.h"

namespace {

// Maps TZrDbAccountError to the tool's errors: a usage fault becomes TZrUsageError, any other
// becomes kExitFailure, both keeping the library's message.
TZrProgramDbArguments Settle(const TZrCommandRun& run)
{
    try {
        return ZrProgramDbArguments(run.program, run.dbOptions);
    } catch (const TZrDbAccountError& e) {
        if (e.Usage())
            throw TZrUsageError(e.what());
        throw TZrToolError(kExitFailure, e.what());
    }
}

} // namespace

TZrToolApp::TZrToolApp(const std::string& program, const std::vector<std::string>& args)
    : argv_(program, args), app_(std::make_unique<QCoreApplication>(argv_.Argc(), argv_.Argv()))
{
}

TZrToolApp::TZrToolApp(const TZrCommandRun& run) : TZrToolApp(run.program, Settle(run)) {}

// argv_ must be built before app_, because QCoreApplication is handed argv_'s argc and argv; the
// declaration order in the class gives that.
TZrToolApp::TZrToolApp(const std::string& program, TZrProgramDbArguments settled)
    : account_(std::move(settled.account)), argv_(program, settled.arguments),
      app_(std::make_unique<QCoreApplication>(argv_.Argc(), argv_.Argv()))
{
}

TZrToolApp::~TZrToolApp() = default;
