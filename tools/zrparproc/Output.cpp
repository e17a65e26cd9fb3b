#include "Output.h"

#include <ZrStrUtils.h>

#include <charconv>
#include <cmath>
#include <cstdio>
#include <iostream>

namespace {

// Length of the valid UTF-8 sequence of two or more bytes at `at`, or 0 when
// the bytes there are not one.
std::size_t MultiByteLength(std::string_view bytes, std::size_t at)
{
    const auto lead = static_cast<unsigned char>(bytes[at]);
    std::size_t length = 0;
    if (lead >= 0xC2 && lead <= 0xDF)
        length = 2;
    else if (lead >= 0xE0 && lead <= 0xEF)
        length = 3;
    else if (lead >= 0xF0 && lead <= 0xF4)
        length = 4;
    if (length == 0 || at + length > bytes.size() || !ZrIsValidUtf8(bytes.data() + at, length))
        return 0;
    return length;
}

void AppendHexByte(std::string& out, const char* prefix, unsigned value, int digits)
{
    char buffer[16];
    std::snprintf(buffer, sizeof buffer, "%s%0*X", prefix, digits, value);
    out += buffer;
}

} // namespace

std::string ZrToolQuote(std::string_view bytes)
{
    std::string out = "\"";
    for (std::size_t i = 0; i < bytes.size();) {
        const char c = bytes[i];
        const auto byte = static_cast<unsigned char>(c);
        if (byte >= 0x80) {
            if (const std::size_t length = MultiByteLength(bytes, i)) {
                out.append(bytes.substr(i, length));
                i += length;
            } else {
                AppendHexByte(out, "\\x", byte, 2);
                ++i;
            }
            continue;
        }
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\t') {
            out += "\\t";
        } else if (byte < 0x20 || byte == 0x7F) {
            AppendHexByte(out, "\\x", byte, 2);
        } else {
            out += c;
        }
        ++i;
    }
    return out + "\"";
}

std::string ZrToolJsonString(std::string_view bytes)
{
    std::string out = "\"";
    for (std::size_t i = 0; i < bytes.size();) {
        const char c = bytes[i];
        const auto byte = static_cast<unsigned char>(c);
        if (byte >= 0x80) {
            if (const std::size_t length = MultiByteLength(bytes, i)) {
                out.append(bytes.substr(i, length));
                i += length;
            } else {
                out += "\xEF\xBF\xBD"; // U+FFFD
                ++i;
            }
            continue;
        }
        switch (c) {
        case '"':
            out += "\\\"";
            break;
        case '\\':
            out += "\\\\";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\r':
            out += "\\r";
            break;
        case '\t':
            out += "\\t";
            break;
        case '\b':
            out += "\\b";
            break;
        case '\f':
            out += "\\f";
            break;
        default:
            if (byte < 0x20 || byte == 0x7F)
                AppendHexByte(out, "\\u", byte, 4);
            else
                out += c;
        }
        ++i;
    }
    return out + "\"";
}

void TZrJsonWriter::BeforeValue()
{
    if (afterKey_) {
        afterKey_ = false;
        return;
    }
    if (!first_.empty()) {
        if (!first_.back())
            out_ += ',';
        first_.back() = false;
    }
}

TZrJsonWriter& TZrJsonWriter::Open(char bracket)
{
    BeforeValue();
    out_ += bracket;
    first_.push_back(true);
    return *this;
}

TZrJsonWriter& TZrJsonWriter::Close(char bracket)
{
    out_ += bracket;
    first_.pop_back();
    return *this;
}

TZrJsonWriter& TZrJsonWriter::Key(std::string_view name)
{
    BeforeValue();
    out_ += ZrToolJsonString(name);
    out_ += ':';
    afterKey_ = true;
    return *this;
}

TZrJsonWriter& TZrJsonWriter::String(std::string_view bytes)
{
    BeforeValue();
    out_ += ZrToolJsonString(bytes);
    return *this;
}

TZrJsonWriter& TZrJsonWriter::Bool(bool value)
{
    BeforeValue();
    out_ += value ? "true" : "false";
    return *this;
}

TZrJsonWriter& TZrJsonWriter::Int(std::int64_t value)
{
    BeforeValue();
    out_ += std::to_string(value);
    return *this;
}

TZrJsonWriter& TZrJsonWriter::UInt(std::uint64_t value)
{
    BeforeValue();
    out_ += std::to_string(value);
    return *this;
}

TZrJsonWriter& TZrJsonWriter::Double(double value)
{
    if (std::isnan(value))
        return String("nan");
    if (std::isinf(value))
        return String(value > 0 ? "inf" : "-inf");
    BeforeValue();
    char buffer[32];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
    out_.append(buffer, result.ptr);
    return *this;
}

TZrJsonWriter& TZrJsonWriter::Null()
{
    BeforeValue();
    out_ += "null";
    return *this;
}

void ZrToolPrintLine(const std::string& text)
{
    std::cout << text << '\n';
}
