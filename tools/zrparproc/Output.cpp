#include "Output.h"

#include <ZrStrUtils.h>

#include <cmath>
#include <cstdio>
#include <iostream>
#include <vector>

#include <nlohmann/json.hpp>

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

// Every byte kept readable: control characters (C0, DEL and the C1 range
// that terminals also obey) escaped, valid UTF-8 otherwise as it is, every
// other byte as \xNN; backslashes, and with `quotes` double quotes, escaped.
std::string Escape(std::string_view bytes, bool quotes)
{
    std::string out;
    for (std::size_t i = 0; i < bytes.size();) {
        const char c = bytes[i];
        const auto byte = static_cast<unsigned char>(c);
        if (byte >= 0x80) {
            const std::size_t length = MultiByteLength(bytes, i);
            const auto second = length == 2 ? static_cast<unsigned char>(bytes[i + 1]) : 0;
            if (length == 2 && byte == 0xC2 && second < 0xA0) {
                AppendHexByte(out, "\\u", second, 4);
                i += 2;
            } else if (length) {
                out.append(bytes.substr(i, length));
                i += length;
            } else {
                AppendHexByte(out, "\\x", byte, 2);
                ++i;
            }
            continue;
        }
        if ((quotes && c == '"') || c == '\\') {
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
    return out;
}

} // namespace

std::string ZrToolQuote(std::string_view bytes)
{
    return "\"" + Escape(bytes, true) + "\"";
}

std::string ZrToolEscape(std::string_view bytes)
{
    return Escape(bytes, false);
}

namespace {

using TJson = nlohmann::ordered_json;

// One line; bytes that are not valid UTF-8 become U+FFFD.
std::string Dump(const TJson& value)
{
    return value.dump(-1, ' ', false, TJson::error_handler_t::replace);
}

} // namespace

std::string ZrToolJsonString(std::string_view bytes)
{
    return Dump(TJson(std::string(bytes)));
}

struct TZrJsonWriter::TDocument {
    TJson root;
    // The open objects and arrays, innermost last. A container's address
    // stays put while it is open: only the innermost one grows.
    std::vector<TJson*> open;
    std::string key; // of the next member, when the innermost is an object

    TZrJsonWriter& Add(TZrJsonWriter& writer, TJson value, bool opens)
    {
        TJson* slot = &root;
        if (!open.empty()) {
            TJson& parent = *open.back();
            if (parent.is_object()) {
                slot = &parent[key];
            } else {
                parent.push_back(nullptr);
                slot = &parent.back();
            }
        }
        *slot = std::move(value);
        if (opens)
            open.push_back(slot);
        return writer;
    }
};

TZrJsonWriter::TZrJsonWriter() : doc_(std::make_unique<TDocument>()) {}

TZrJsonWriter::~TZrJsonWriter() = default;

TZrJsonWriter& TZrJsonWriter::BeginObject()
{
    return doc_->Add(*this, TJson::object(), true);
}

TZrJsonWriter& TZrJsonWriter::BeginArray()
{
    return doc_->Add(*this, TJson::array(), true);
}

TZrJsonWriter& TZrJsonWriter::Close()
{
    doc_->open.pop_back();
    return *this;
}

TZrJsonWriter& TZrJsonWriter::Key(std::string_view name)
{
    doc_->key.assign(name);
    return *this;
}

TZrJsonWriter& TZrJsonWriter::String(std::string_view bytes)
{
    return doc_->Add(*this, std::string(bytes), false);
}

TZrJsonWriter& TZrJsonWriter::Bool(bool value)
{
    return doc_->Add(*this, value, false);
}

TZrJsonWriter& TZrJsonWriter::Int(std::int64_t value)
{
    return doc_->Add(*this, value, false);
}

TZrJsonWriter& TZrJsonWriter::UInt(std::uint64_t value)
{
    return doc_->Add(*this, value, false);
}

TZrJsonWriter& TZrJsonWriter::Double(double value)
{
    if (std::isnan(value))
        return String("nan");
    if (std::isinf(value))
        return String(value > 0 ? "inf" : "-inf");
    return doc_->Add(*this, value, false);
}

TZrJsonWriter& TZrJsonWriter::Null()
{
    return doc_->Add(*this, nullptr, false);
}

std::string TZrJsonWriter::Text() const
{
    return Dump(doc_->root);
}

void ZrToolPrintLine(const std::string& text)
{
    std::cout << text << '\n';
}
