// Finds the command that the words of the command line name, parses its
// options, shows help, runs it, and turns errors into a line on stderr and
// an exit code.
#pragma once

#include <string>
#include <vector>

int ZrToolDispatch(const std::string& program, const std::vector<std::string>& args);
