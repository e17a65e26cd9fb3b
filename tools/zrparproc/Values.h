// Reading the values that commands take on their command line. Every parser
// throws TZrUsageError with a message that names `what` and the bad text.
#pragma once

#include <ZrXIniTree.h>

#include <cstdint>
#include <string>

// "true"/"false", "yes"/"no", "on"/"off", "1"/"0", in any case.
bool ZrParseBool(const std::string& text, const std::string& what);
// Decimal digits only (no sign, no blanks), at most `max`.
std::uint64_t ZrParseUInt(const std::string& text, std::uint64_t max, const std::string& what);
// An optional "-" and decimal digits, within 64 bits.
std::int64_t ZrParseInt(const std::string& text, const std::string& what);
// The same within 32 bits (a task's priority).
int ZrParseInt32(const std::string& text, const std::string& what);
// A finite decimal number ("0.5", "-3", "1e-3").
double ZrParseDouble(const std::string& text, const std::string& what);

// A task ID: decimal ("31") or hexadecimal with "0x" ("0x1F"), 0 to
// 4294967295. False when `text` is neither.
bool ZrTryParseTaskId(const std::string& text, unsigned int& id);
unsigned int ZrParseTaskId(const std::string& text);
// The base name of a task's parameter file: "0x" and the ID in upper-case
// hexadecimal ("0x1F").
std::string ZrTaskFileBaseName(unsigned int id);

// A value for an x-ini entry, written "[TYPE:]VALUE" with TYPE one of
// string, bool, int, uint, double; without a known TYPE prefix the whole
// text is a string ("http://x" stays text; "string:uint:5" is the text
// "uint:5").
struct TZrTypedValue {
    TZrXIniTree::TType type = TZrXIniTree::xtString;
    bool typed = false; // written with a TYPE prefix ("string:" too)
    std::string text;
    bool b = false;
    std::int64_t i = 0;
    std::uint64_t u = 0;
    double d = 0.0;
};
TZrTypedValue ZrParseTypedValue(const std::string& spec, const std::string& what);
// Gives the entry `item` the value and its type.
void ZrSetTypedValue(TZrXIniTree& tree, TZrXIniTree::TItem* item, const TZrTypedValue& value);

// For a value written without a TYPE prefix that reads as a number ("10",
// "-3", "0.5", "1e3"), the form that stores it as one: "uint:10", "int:-3",
// "double:0.5"; empty for any other value.
std::string ZrNumberFormOfText(const TZrTypedValue& value);
