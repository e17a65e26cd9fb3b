// Output helpers: quoted text for people, JSON for scripts.
#pragma once

#include <ZrLog.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

// `bytes` in double quotes, every byte kept readable (ZrQuoteText of
// ZrTextEscape.h, the escape every program of the suite shares).
std::string ZrToolQuote(std::string_view bytes);

// The same without the quotes around it (ZrEscapeText), for a text from
// outside within a line: it cannot move the cursor or end the line.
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

// Where the tool's log records go: as the suite's default sink writes them
// (stderr, and the file named by ZR_LOG_FILE), each on one line whatever
// text from outside it carries.
void ZrToolWriteLogRecord(const TZrLogRecord& record);
