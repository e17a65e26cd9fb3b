// Output helpers: quoted text for people, JSON for scripts.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

// `bytes` in double quotes, every byte kept readable: quote, backslash and
// control characters escaped (\n, \t, \xNN, \u0080 to \u009F), valid UTF-8
// as it is, and every byte that is not part of valid UTF-8 as \xNN.
std::string ZrToolQuote(std::string_view bytes);

// The same without the quotes around it, for a text from outside (a
// database server's) within a line: backslash and control characters
// escaped, so the text cannot move the cursor or end the line.
std::string ZrToolEscape(std::string_view bytes);

// `bytes` as a JSON string literal. Control characters and quotes are
// escaped; a byte that is not part of valid UTF-8 becomes U+FFFD, so the
// output is always valid JSON.
std::string ZrToolJsonString(std::string_view bytes);

// Builds one JSON document, written on a single line by Text(). Integers
// keep all their 64 bits. The caller keeps the nesting balanced.
class TZrJsonWriter {
public:
    TZrJsonWriter();
    ~TZrJsonWriter();
    TZrJsonWriter(const TZrJsonWriter&) = delete;
    TZrJsonWriter& operator=(const TZrJsonWriter&) = delete;

    TZrJsonWriter& BeginObject();
    TZrJsonWriter& EndObject() { return Close(); }
    TZrJsonWriter& BeginArray();
    TZrJsonWriter& EndArray() { return Close(); }
    // The name of the next member of the current object.
    TZrJsonWriter& Key(std::string_view name);

    TZrJsonWriter& String(std::string_view bytes);
    TZrJsonWriter& Bool(bool value);
    TZrJsonWriter& Int(std::int64_t value);
    TZrJsonWriter& UInt(std::uint64_t value);
    // A finite value in its shortest exact form; JSON has no NaN or infinity,
    // so those are written as the strings "nan", "inf" and "-inf".
    TZrJsonWriter& Double(double value);
    TZrJsonWriter& Null();

    std::string Text() const;

private:
    struct TDocument;
    TZrJsonWriter& Close();

    std::unique_ptr<TDocument> doc_;
};

// Writes `text` and a line feed to stdout.
void ZrToolPrintLine(const std::string& text);
