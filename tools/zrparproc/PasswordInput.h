// Reading a new database password from the person or the script at the other
// end, never from the command line.
#pragma once

#include <string>

// On a terminal: asked twice on stderr, typed without echo. Otherwise: the
// first line of standard input, without its line feed. Throws TZrUsageError
// when the password is empty, holds a NUL byte (the password file could not
// give it back), is longer than 4096 bytes, or the two entries differ.
std::string ZrReadNewPassword();

// The first line of standard input without its line feed, terminal or not,
// checked as above.
std::string ZrReadPasswordLine();
