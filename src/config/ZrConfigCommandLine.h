// Taking the database connection from a parsed command line.
#pragma once

#include "ZrParProcConfigData.h"

// The part of LoadFromCommandLine that follows the parse: takes the connection
// from the values that `config.parser` holds, with LoadFromCommandLine's
// result and `ok`. Kept apart so that a parse that cannot end the process
// (QCommandLineParser::parse) can be followed by the same rules.
bool ZrTakeCommandLineConnection(TZrParProcConfigData& config, bool& ok);
