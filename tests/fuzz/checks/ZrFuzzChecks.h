// What each fuzz target checks on one input. The fuzz programs and the test
// that replays kept inputs (tests/fuzz_replay_test.cpp) run these same
// functions, so an input that once failed keeps being checked in the normal
// suite.
//
// Each returns "" when the library handled the input as its contract says,
// and otherwise what went wrong; a crash or a sanitizer report is a finding
// too. They need ZR_HOME pointing at a writable directory of the caller's,
// and the connection settings and command-line checks need a
// QCoreApplication (the settings file lies in the application's directory).
#pragma once

#include <string>
#include <string_view>
#include <vector>

// The x-ini tree reader: a document either is refused with a runtime_error
// naming its origin, or gives a tree that formats and reads back equal.
std::string ZrCheckXIniTreeInput(std::string_view bytes);
// The password file reader on a file holding `bytes`.
std::string ZrCheckPasswordFileInput(std::string_view bytes);
// The connection settings file reader on a file holding `bytes`.
std::string ZrCheckConnectionSettingsInput(std::string_view bytes);
// The work task's task ID reader on `bytes` as the reference.
std::string ZrCheckTaskIdInput(std::string_view bytes);
// The command line: the arguments are `bytes` split at NUL bytes.
std::string ZrCheckCommandLineInput(std::string_view bytes);

struct TZrFuzzTarget {
    const char* name; // also the directory of its inputs under tests/data/fuzz*/
    std::string (*check)(std::string_view bytes);
};

// Every target, in a fixed order.
const std::vector<TZrFuzzTarget>& ZrFuzzTargets();
