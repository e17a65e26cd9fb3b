// Numbers in the settings files that do not fit where they go. The library
// keeps them as its rules say (a port above 65535 as it is, the low 32 bits
// of a 32-bit time-out, 0 for a port that is not a 32-bit number); the tool
// says what came of each.
#pragma once

#include "ConfigLoad.h"

#include <string>
#include <vector>

// One text per number of the files in force that does not fit, naming the
// key, the stored number and what is in force instead; empty when all fit.
std::vector<std::string> ZrConfigFitWarnings(const TZrLoadedConfig& config);
