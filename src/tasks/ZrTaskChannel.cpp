/*
 * Converts task channel lines to and from text of the form "word payload" ending in a newline.
 * Format looks up the kind's word and writes a fraction with four decimals, escaped text, or a
 * decimal number. Parse splits at the first space, looks up the word, and sets Kind only when the
 * payload checks out, so a bad line keeps the default kind of a default-constructed line. Escaping
 * backslash, newline and carriage return keeps each formatted text on one line.
 */
#include "ZrParProcTaskChannel.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <string_view>

namespace {

struct TKindWord {
    TZrTaskChannelLine::TKind kind;
    std::string_view word;
};

// One table serves both directions; a kind missing from it can be neither formatted nor parsed.
constexpr TKindWord KindWords[] = {
    {TZrTaskChannelLine::Progress, "progress"}, {TZrTaskChannelLine::Message, "message"},
    {TZrTaskChannelLine::Log, "log"},           {TZrTaskChannelLine::State, "state"},
    {TZrTaskChannelLine::Command, "command"},
};

std::string Escaped(const std::string& text)
{
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        if (c == '\\')
            out += "\\\\";
        else if (c == '\n')
            out += "\\n";
        else if (c == '\r')
            out += "\\r";
        else
            out += c;
    }
    return out;
}

// Only the three escapes are decoded; a backslash before any other character, or at the end, is
// copied as it stands.
std::string Unescaped(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        const char next = i + 1 < text.size() ? text[i + 1] : '\0';
        if (c == '\\' && (next == '\\' || next == 'n' || next == 'r')) {
            out += next == 'n' ? '\n' : next == 'r' ? '\r' : '\\';
            ++i;
        } else {
            out += c;
        }
    }
    return out;
}

// from_chars accepts no leading space or '+', so " 5" and "+5" fail, as do trailing characters
// such as "5x".
bool WholeInt(std::string_view text, int& value)
{
    const char* end = text.data() + text.size();
    const auto result = std::from_chars(text.data(), end, value);
    return !text.empty() && result.ec == std::errc() && result.ptr == end;
}

// Fixed format only, so "1e-1" stops at 'e' and fails; "nan" fails the range test because every
// comparison with NaN is false.
bool WholeFraction(std::string_view text, double& value)
{
    const char* end = text.data() + text.size();
    const auto result = std::from_chars(text.data(), end, value, std::chars_format::fixed);
    return !text.empty() && result.ec == std::errc() && result.ptr == end && value >= 0.0 && value <= 1.0;
}

} // namespace

std::string ZrTaskChannelFormat(const TZrTaskChannelLine& line)
{
    const auto word = std::find_if(std::begin(KindWords), std::end(KindWords),
                                   [&](const TKindWord& w) { return w.kind == line.Kind; });
    // An unknown kind gives an empty string, without even the newline.
    if (word == std::end(KindWords))
        return {};
    std::string out(word->word);
    out += ' ';
    switch (line.Kind) {
    case TZrTaskChannelLine::Progress: {
        // NaN is sent as 0 and values outside the range are clamped: 1.7 becomes "1.0000" and 0.5
        // becomes "0.5000".
        const double fraction = std::isnan(line.Fraction) ? 0.0 : std::clamp(line.Fraction, 0.0, 1.0);
        char buffer[32];
        const auto result = std::to_chars(buffer, buffer + sizeof buffer, fraction, std::chars_format::fixed, 4);
        out.append(buffer, result.ptr);
        break;
    }
    case TZrTaskChannelLine::Message:
    case TZrTaskChannelLine::Log:
        out += Escaped(line.Text);
        break;
    // State, Command and any other listed kind send their number in decimal.
    default:
        out += std::to_string(line.Number);
        break;
    }
    out += '\n';
    return out;
}

TZrTaskChannelLine ZrTaskChannelParse(const std::string& line)
{
    TZrTaskChannelLine parsed;
    const std::string_view text(line);
    // Only the first space splits the line, so "message a b" gives the text "a b"; a line without
    // a space, such as "progress", is rejected.
    const std::size_t space = text.find(' ');
    if (space == std::string_view::npos)
        return parsed;
    const std::string_view word = text.substr(0, space);
    const std::string_view rest = text.substr(space + 1);
    const auto known =
        std::find_if(std::begin(KindWords), std::end(KindWords), [&](const TKindWord& w) { return w.word == word; });
    if (known == std::end(KindWords))
        return parsed;

    bool ok = false;
    switch (known->kind) {
    case TZrTaskChannelLine::Progress:
        ok = WholeFraction(rest, parsed.Fraction);
        break;
    case TZrTaskChannelLine::Message:
    case TZrTaskChannelLine::Log:
        parsed.Text = Unescaped(rest);
        ok = true;
        break;
    default:
        ok = WholeInt(rest, parsed.Number);
        break;
    }
    // The kind is set last, so a failed payload leaves the default kind even when Fraction, Text
    // or Number were partly written.
    if (ok)
        parsed.Kind = known->kind;
    return parsed;
}
