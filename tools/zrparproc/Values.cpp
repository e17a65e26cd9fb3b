/*
 * Turns command-line text into checked values: bools, unsigned and signed integers, doubles, task
 * IDs and typed x-ini values, and turns a task ID back into a file base name. A refused text makes
 * the parsers throw TZrUsageError through Bad, except ZrTryParseTaskId, which returns false, and
 * ZrNumberFormOfText, which returns an empty string. The integer parsers check the characters with
 * AllDigits first and leave the conversion and overflow to std::from_chars. ZrParseTypedValue
 * picks a parser from the TYPE prefix and fills a TZrTypedValue, which ZrSetTypedValue writes into
 * a tree item.
 */
#include "Values.h"

#include "Output.h"
#include "ToolError.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <limits>

namespace {

// Lowercases a copy of its argument. The unsigned char cast keeps tolower defined for bytes above
// 0x7F.
std::string Lower(std::string text)
{
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

// Never returns, so a parser may end on a call to Bad with no return statement after it.
[[noreturn]] void Bad(const std::string& what, const std::string& text, const std::string& expected)
{
    throw TZrUsageError(what + ": " + ZrToolQuote(text) + " is not " + expected);
}

// True only when at least one character follows from and all of them are decimal digits, so an
// empty text, or "-" alone with from 1, is refused. The integer parsers do not check where
// from_chars stopped, so this test is what refuses trailing text such as "12ms".
bool AllDigits(const std::string& text, std::size_t from)
{
    return from < text.size() && std::all_of(text.begin() + static_cast<std::ptrdiff_t>(from), text.end(),
                                             [](unsigned char c) { return std::isdigit(c) != 0; });
}

} // namespace

bool ZrParseBool(const std::string& text, const std::string& what)
{
    // Case-insensitive through Lower, so "YES" and "On" pass; any other word, the empty text
    // included, is refused.
    const std::string word = Lower(text);
    if (word == "true" || word == "yes" || word == "on" || word == "1")
        return true;
    if (word == "false" || word == "no" || word == "off" || word == "0")
        return false;
    Bad(what, text, "a bool (true or false)");
}

std::uint64_t ZrParseUInt(const std::string& text, std::uint64_t max, const std::string& what)
{
    std::uint64_t value = 0;
    const char* end = text.data() + text.size();
    // from_chars reports result_out_of_range beyond 2^64-1, and value > max catches the rest. With
    // max 60000, "60001" is refused and "060000" is accepted, since leading zeros are digits.
    if (!AllDigits(text, 0) || std::from_chars(text.data(), end, value).ec != std::errc() || value > max)
        Bad(what, text, "a whole number from 0 to " + std::to_string(max));
    return value;
}

std::int64_t ZrParseInt(const std::string& text, const std::string& what)
{
    std::int64_t value = 0;
    const char* end = text.data() + text.size();
    // The "-" is skipped only for the digit test; from_chars reads it itself. "-" alone and "--5"
    // are refused, and "9223372036854775808" fails with result_out_of_range.
    if (!AllDigits(text, text.compare(0, 1, "-") == 0 ? 1 : 0) ||
        std::from_chars(text.data(), end, value).ec != std::errc())
        Bad(what, text, "a whole number within 64 bits");
    return value;
}

int ZrParseInt32(const std::string& text, const std::string& what)
{
    // Same shape as ZrParseInt. The int32_t target makes from_chars itself enforce -2147483648 to
    // 2147483647.
    std::int32_t value = 0;
    const char* end = text.data() + text.size();
    if (!AllDigits(text, text.compare(0, 1, "-") == 0 ? 1 : 0) ||
        std::from_chars(text.data(), end, value).ec != std::errc())
        Bad(what, text, "a whole number within 32 bits");
    return value;
}

double ZrParseDouble(const std::string& text, const std::string& what)
{
    double value = 0.0;
    const char* end = text.data() + text.size();
    const auto result = std::from_chars(text.data(), end, value);
    // Unlike the integer parsers, this one checks that from_chars used every character. isfinite
    // refuses "inf" and "nan", which from_chars accepts. "1e999" fails with result_out_of_range.
    if (text.empty() || result.ec != std::errc() || result.ptr != end || !std::isfinite(value))
        Bad(what, text, "a finite number");
    return value;
}

bool ZrTryParseTaskId(const std::string& text, unsigned int& id)
{
    std::uint64_t value = 0;
    const char* begin = text.data();
    const char* end = begin + text.size();
    std::from_chars_result result{};
    // The hex branch needs at least one character after the prefix. "0x" alone has size 2 and
    // falls to the decimal branch, where AllDigits refuses the "x".
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        if (!std::all_of(text.begin() + 2, text.end(), [](unsigned char c) { return std::isxdigit(c) != 0; }))
            return false;
        result = std::from_chars(begin + 2, end, value, 16);
    } else {
        if (!AllDigits(text, 0))
            return false;
        result = std::from_chars(begin, end, value, 10);
    }
    // Parsing into 64 bits lets this comparison decide the range. "4294967296" or "0x100000000"
    // gives false, while "0x1F" gives 31.
    if (result.ec != std::errc() || value > std::numeric_limits<unsigned int>::max())
        return false;
    id = static_cast<unsigned int>(value);
    return true;
}

unsigned int ZrParseTaskId(const std::string& text)
{
    unsigned int id = 0;
    if (!ZrTryParseTaskId(text, id))
        throw TZrUsageError(ZrToolQuote(text) + " is not a task ID (0 to 4294967295, decimal or 0x hexadecimal)");
    return id;
}

std::string ZrTaskFileBaseName(unsigned int id)
{
    char buffer[16];
    // %X gives upper-case digits without leading zeros: 31 gives "0x1F" and 0 gives "0x0". 16
    // bytes hold the longest text, "0xFFFFFFFF", and its terminator.
    std::snprintf(buffer, sizeof buffer, "0x%X", id);
    return buffer;
}

TZrTypedValue ZrParseTypedValue(const std::string& spec, const std::string& what)
{
    TZrTypedValue value;
    // Only the first colon splits: "uint:5" gives the type uint and the text "5". Without a colon,
    // substr(0) keeps the whole spec.
    const std::size_t colon = spec.find(':');
    const std::string type = colon == std::string::npos ? std::string() : spec.substr(0, colon);
    const std::string text = spec.substr(colon == std::string::npos ? 0 : colon + 1);
    // typed comes from the prefix alone, so "string:10" is typed while "10" is not. That is what
    // keeps ZrNumberFormOfText from offering a number form for "string:10". An unknown prefix such
    // as "http" leaves the whole spec as text.
    value.typed = type == "bool" || type == "int" || type == "uint" || type == "double" || type == "string";
    if (type == "bool") {
        value.type = TZrXIniTree::xtBool;
        value.b = ZrParseBool(text, what);
    } else if (type == "int") {
        value.type = TZrXIniTree::xtInt;
        value.i = ZrParseInt(text, what);
    } else if (type == "uint") {
        value.type = TZrXIniTree::xtUInt;
        value.u = ZrParseUInt(text, std::numeric_limits<std::uint64_t>::max(), what);
    } else if (type == "double") {
        value.type = TZrXIniTree::xtDouble;
        value.d = ZrParseDouble(text, what);
    } else if (type == "string") {
        value.text = text;
    } else {
        value.text = spec;
    }
    return value;
}

std::string ZrNumberFormOfText(const TZrTypedValue& value)
{
    if (value.typed || value.type != TZrXIniTree::xtString)
        return std::string();
    const std::string& text = value.text;
    const char* begin = text.data();
    const char* end = begin + text.size();
    const auto whole = [end](std::from_chars_result r) { return r.ec == std::errc() && r.ptr == end; };
    std::uint64_t u = 0;
    std::int64_t i = 0;
    double d = 0.0;
    // Tries uint, then int, then double, each needing the whole text. So "10" gives uint:10, "-3"
    // (which the unsigned parse refuses) gives int:-3, and "0.5" and "1e3" give double. An empty
    // text or "nan" gives empty.
    if (whole(std::from_chars(begin, end, u)))
        return "uint:" + text;
    if (whole(std::from_chars(begin, end, i)))
        return "int:" + text;
    if (whole(std::from_chars(begin, end, d)) && std::isfinite(d))
        return "double:" + text;
    return std::string();
}

void ZrSetTypedValue(TZrXIniTree& tree, TZrXIniTree::TItem* item, const TZrTypedValue& value)
{
    switch (value.type) {
    case TZrXIniTree::xtBool:
        tree.SetBool(item, value.b);
        break;
    case TZrXIniTree::xtInt:
        tree.SetInt(item, value.i);
        break;
    case TZrXIniTree::xtUInt:
        tree.SetUInt(item, value.u);
        break;
    case TZrXIniTree::xtDouble:
        tree.SetDouble(item, value.d);
        break;
    // The default branch covers xtString, so plain and string:-prefixed values are stored as text.
    default:
        tree.SetString(item, value.text);
        break;
    }
}
