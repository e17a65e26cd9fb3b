/*
 * Checks text for strict UTF-8, upper-cases strings and formats printf-style into a std::string.
 * toupper_locale relies on ZrIsValidUtf8 to pick its road: valid text goes through QString, which
 * applies Unicode case rules, while anything else keeps its bytes and only has ASCII letters
 * changed.
 */
#include "ZrStrUtils.h"

#include <QString>

#include <cstdarg>
#include <cstdio>

bool ZrIsValidUtf8(const char* data, std::size_t size) noexcept
{
    const auto* s = reinterpret_cast<const unsigned char*>(data);
    std::size_t i = 0;
    while (i < size) {
        // Skip ASCII eight bytes at a time: most text is ASCII.
        while (i + 8 <= size) {
            std::uint64_t chunk;
            __builtin_memcpy(&chunk, s + i, 8);
            // The mask tests the high bit of all eight bytes at once; any set bit means a
            // non-ASCII byte, which the checks below handle one byte at a time.
            if (chunk & 0x8080808080808080ull)
                break;
            i += 8;
        }
        if (i >= size)
            break;
        const unsigned char c = s[i];
        if (c < 0x80) {
            ++i;
            continue;
        }
        std::size_t len;
        unsigned char lo = 0x80, hi = 0xBF; // allowed range of the second byte
        // C0 and C1 could only lead overlong forms, and F5 to FF or a stray continuation byte lead
        // nothing, so all of those fall to the final else.
        if (c >= 0xC2 && c <= 0xDF) {
            len = 2;
        } else if (c >= 0xE0 && c <= 0xEF) {
            len = 3;
            if (c == 0xE0)
                lo = 0xA0; // no overlong forms
            else if (c == 0xED)
                hi = 0x9F; // no surrogates
        } else if (c >= 0xF0 && c <= 0xF4) {
            len = 4;
            if (c == 0xF0)
                lo = 0x90;
            else if (c == 0xF4)
                hi = 0x8F; // nothing above U+10FFFF
        } else {
            return false;
        }
        // The length check comes before any read past the lead byte; for example, E0 80 80 fails
        // here because 80 is below A0.
        if (i + len > size || s[i + 1] < lo || s[i + 1] > hi)
            return false;
        for (std::size_t k = 2; k < len; ++k)
            if ((s[i + k] & 0xC0) != 0x80)
                return false;
        i += len;
    }
    return true;
}

std::string toupper_locale(const std::string& text)
{
    // QString::fromUtf8 would replace bad sequences, so invalid text keeps every byte apart from
    // the ASCII letters.
    if (!ZrIsValidUtf8(text.data(), text.size())) {
        std::string out = text;
        for (char& c : out)
            if (c >= 'a' && c <= 'z')
                c = static_cast<char>(c - 'a' + 'A');
        return out;
    }
    const QByteArray upper = QString::fromUtf8(text.data(), static_cast<int>(text.size())).toUpper().toUtf8();
    return std::string(upper.constData(), static_cast<std::size_t>(upper.size()));
}

namespace Zeralith {
std::string ssprintf(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    va_list again;
    // The first vsnprintf uses up args, so the second pass needs its own copy.
    va_copy(again, args);
    char small[256];
    const int needed = std::vsnprintf(small, sizeof small, format, args);
    va_end(args);
    std::string out;
    if (needed < 0) {
        va_end(again);
        return out;
    }
    if (static_cast<std::size_t>(needed) < sizeof small) {
        out.assign(small, static_cast<std::size_t>(needed));
    } else {
        out.resize(static_cast<std::size_t>(needed));
        // needed leaves out the NUL; for 300 characters the string is resized to 300 and given 301
        // bytes, the last one for the terminator.
        std::vsnprintf(out.data(), out.size() + 1, format, again);
    }
    va_end(again);
    return out;
}
} // namespace Zeralith
