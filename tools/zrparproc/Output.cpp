/*
 * Three kinds of output live here: escaped text for people, JSON for scripts, and log lines.
 * TZrJsonWriter builds an nlohmann ordered_json tree in memory, so members keep the order they
 * were written in. TDocument keeps a stack of pointers to the open containers, and each value
 * lands in the innermost one. Text() serializes the finished tree in one pass.
 */
#include "Output.h"

#include <ZrTextEscape.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <vector>

#include <nlohmann/json.hpp>

std::string ZrToolQuote(std::string_view bytes)
{
    return ZrQuoteText(bytes);
}

std::string ZrToolEscape(std::string_view bytes)
{
    return ZrEscapeText(bytes);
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
        // With nothing open, the value replaces the root. Through an object, parent[key] creates
        // or reuses the member, so a repeated key overwrites the earlier value. Through an array,
        // a null placeholder is appended and then overwritten.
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
        // Only a container's slot is pushed, so later calls nest inside it until Close pops it.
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
    // An int64 and a uint64 become the tree's signed and unsigned number kinds, so neither is
    // squeezed through a double.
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

void ZrToolWriteLogRecord(const TZrLogRecord& record)
{
    // The formatted record is escaped before the line feed is added, so control bytes inside it
    // cannot split the record across lines.
    const std::string line = ZrEscapeControls(ZrLogFormat(record)) + "\n";
    std::fputs(line.c_str(), stderr);
    // With ZR_LOG_FILE unset or empty, records go to stderr only. The file is opened in append
    // mode for each record, and a failed open is silently skipped.
    if (const char* file = std::getenv("ZR_LOG_FILE"); file && *file) {
        if (std::FILE* f = std::fopen(file, "a")) {
            std::fputs(line.c_str(), f);
            std::fclose(f);
        }
    }
}
