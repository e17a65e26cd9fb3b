#include "ZrTextEscape.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>

namespace {

// The code point of the valid UTF-8 sequence of two or more bytes at `at`
// and its length, or length 0 when the bytes there are not one (overlong
// forms, surrogates and values above U+10FFFF are not).
struct TSequence {
    std::uint32_t codePoint = 0;
    std::size_t length = 0;
};

TSequence Decode(std::string_view bytes, std::size_t at)
{
    const auto lead = static_cast<unsigned char>(bytes[at]);
    std::size_t length = 0;
    std::uint32_t value = 0;
    std::uint32_t least = 0;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
        value = lead & 0x1F;
        least = 0x80;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        value = lead & 0x0F;
        least = 0x800;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        value = lead & 0x07;
        least = 0x10000;
    }
    if (length == 0 || at + length > bytes.size())
        return {};
    for (std::size_t k = 1; k < length; ++k) {
        const auto next = static_cast<unsigned char>(bytes[at + k]);
        if ((next & 0xC0) != 0x80)
            return {};
        value = (value << 6) | (next & 0x3F);
    }
    if (value < least || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF))
        return {};
    return {value, length};
}

// Code points above 0x7F that change what a line looks like: C1 controls,
// the line and paragraph separators, bidirectional overrides and isolates.
bool Hidden(std::uint32_t c)
{
    return c < 0xA0 || c == 0x2028 || c == 0x2029 || (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069);
}

void AppendHex(std::string& out, const char* prefix, unsigned value, int digits)
{
    char buffer[16];
    std::snprintf(buffer, sizeof buffer, "%s%0*X", prefix, digits, value);
    out += buffer;
}

std::string Escape(std::string_view bytes, bool quotes, bool backslashes)
{
    std::string out;
    out.reserve(bytes.size());
    for (std::size_t i = 0; i < bytes.size();) {
        const char c = bytes[i];
        const auto byte = static_cast<unsigned char>(c);
        if (byte >= 0x80) {
            const TSequence sequence = Decode(bytes, i);
            if (sequence.length == 0) {
                AppendHex(out, "\\x", byte, 2);
                ++i;
                continue;
            }
            if (Hidden(sequence.codePoint))
                AppendHex(out, "\\u", sequence.codePoint, 4);
            else
                out.append(bytes.substr(i, sequence.length));
            i += sequence.length;
            continue;
        }
        if ((quotes && c == '"') || (backslashes && c == '\\')) {
            out += '\\';
            out += c;
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\t') {
            out += "\\t";
        } else if (byte < 0x20 || byte == 0x7F) {
            AppendHex(out, "\\x", byte, 2);
        } else {
            out += c;
        }
        ++i;
    }
    return out;
}

} // namespace

std::string ZrEscapeText(std::string_view bytes)
{
    return Escape(bytes, false, true);
}

std::string ZrQuoteText(std::string_view bytes)
{
    return "\"" + Escape(bytes, true, true) + "\"";
}

std::string ZrEscapeControls(std::string_view bytes)
{
    return Escape(bytes, false, false);
}

std::string ZrBoundLine(std::string_view line, std::size_t maxBytes)
{
    maxBytes = std::max<std::size_t>(maxBytes, 64);
    if (line.size() <= maxBytes)
        return std::string(line);
    // The marker's length depends on the count it shows, which depends on
    // where the cut falls: the count of the whole line bounds it.
    const std::string longest = " [... " + std::to_string(line.size()) + " bytes cut]";
    std::size_t keep = maxBytes - longest.size();
    // A character is not split: the cut moves back to its first byte.
    while (keep > 0 && (static_cast<unsigned char>(line[keep]) & 0xC0) == 0x80)
        --keep;
    return std::string(line.substr(0, keep)) + " [... " + std::to_string(line.size() - keep) + " bytes cut]";
}
