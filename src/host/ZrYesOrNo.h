// Questions to the user.
#pragma once

#include "ZrCoreExport.h"

#include <functional>
#include <string>

// Answers a question: true for yes. `def` is the answer proposed to the user.
using TZrYesOrNoHandler = std::function<bool(const std::string& question, bool def)>;

// Asks the user. With an installed handler, the handler answers. Otherwise the
// question goes to the controlling terminal ("[Y/n]"); without a terminal the
// answer is `def`, and a log record says so.
ZRCOREUTILS_EXPORT bool ZrYesOrNo(const std::string& question, bool def);

// Installs the handler that answers every question (an empty one restores the
// terminal); returns the previous one.
ZRCOREUTILS_EXPORT TZrYesOrNoHandler ZrSetYesOrNoHandler(TZrYesOrNoHandler handler);
