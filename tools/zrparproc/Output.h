// Output helpers: quoted text for people, JSON for scripts.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// `bytes` in double quotes, every byte kept readable: quote, backslash and
// control characters escaped (\n, \t, \xNN), valid UTF-8 as it is, and every
// byte that is not part of valid UTF-8 as \xNN.
std::string ZrToolQuote(std::string_view bytes);

// `bytes` as a JSON string literal. Control characters and quotes are
// escaped; a byte that is not part of valid UTF-8 becomes U+FFFD, so the
// output is always valid JSON.
std::string ZrToolJsonString(std::string_view bytes);

// Builds one JSON document on a single line; commas are placed as needed.
// The caller keeps the nesting balanced.
class TZrJsonWriter {
public:
    TZrJsonWriter& BeginObject() { return Open('{'); }
    TZrJsonWriter& EndObject() { return Close('}'); }
    TZrJsonWriter& BeginArray() { return Open('['); }
    TZrJsonWriter& EndArray() { return Close(']'); }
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

    const std::string& Text() const noexcept { return out_; }

private:
    void BeforeValue();
    TZrJsonWriter& Open(char bracket);
    TZrJsonWriter& Close(char bracket);

    std::string out_;
    std::vector<bool> first_; // per open object or array: no member written yet
    bool afterKey_ = false;
};

// Writes `text` and a line feed to stdout.
void ZrToolPrintLine(const std::string& text);
