// Text from outside (task names, Exe, reasons, messages, computer names, a
// database server's words) made safe to write within one line of a log or a
// terminal. Plain C++: every program of the suite uses it, the supervisor too.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// `bytes` with every byte kept readable: backslash and control characters
// escaped (\n, \t, \xNN for the other C0 ones and DEL, \u0080 to \u009F for
// C1, which terminals obey too, \u2028 and \u2029, which some viewers take
// for line ends, and the bidirectional overrides and isolates, which reorder
// what a line shows), valid UTF-8 otherwise as it is, and every byte that is
// not part of valid UTF-8 as \xNN. The result holds no line break and no
// escape sequence a terminal would act on.
std::string ZrEscapeText(std::string_view bytes);

// The same in double quotes, with double quotes inside escaped too.
std::string ZrQuoteText(std::string_view bytes);

// The same with backslashes left as they are: for a whole line whose parts
// from outside were escaped already, so that whatever else it holds (a
// database's message of several lines) cannot break it either.
std::string ZrEscapeControls(std::string_view bytes);

// `line` cut to at most `maxBytes` bytes (at a character's start), ending in
// a marker that says how many bytes were cut; as it is when it fits.
// `maxBytes` is at least 64.
std::string ZrBoundLine(std::string_view line, std::size_t maxBytes);
