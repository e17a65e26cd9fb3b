// Writing a tree in its file form (see ZrXIniIO.cpp for the form itself).
//
// The bytes are those that pugixml gives for the same document (indented by
// two blanks, or on one line for a tree nested deeper than ZrXIniMaxDepth):
// same escaping, same empty-element tags. They are produced straight from the
// tree instead of through a pugixml document, which would copy every name and
// value once more and cost several times the writing itself.

#include "ZrFileStream.h"
#include "ZrStrUtils.h"
#include "ZrXIniTree.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <memory>
#include <string>

namespace {

using TItem = TZrXIniTree::TItem;

const char* const kHexDigits = "0123456789abcdef";

// A name or text that is not valid UTF-8, or holds a NUL byte, cannot live in
// an XML attribute; it is stored as hex instead.
bool FitsAttribute(const std::string& text) noexcept
{
    return std::memchr(text.data(), '\0', text.size()) == nullptr && ZrIsValidUtf8(text.data(), text.size());
}

// The bytes that attribute values escape: control characters and & < ".
struct TEscapeTable {
    bool special[256] = {};
    constexpr TEscapeTable()
    {
        for (int c = 0; c < 0x20; ++c)
            special[c] = true;
        special[static_cast<unsigned char>('&')] = true;
        special[static_cast<unsigned char>('<')] = true;
        special[static_cast<unsigned char>('"')] = true;
    }
};
constexpr TEscapeTable kEscape;

// Deepest section nesting of the tree: the writer's choice of layout.
int SectionDepth(const TZrXIniTree& tree) noexcept
{
    int depth = 0;
    int deepest = 0;
    const TItem* item = tree.Root()->FirstChild();
    while (item) {
        if (item->IsSection() && depth + 1 > deepest)
            deepest = depth + 1;
        if (item->FirstChild()) {
            item = item->FirstChild();
            ++depth;
            continue;
        }
        while (!item->Next()) {
            item = item->Parent();
            if (item == tree.Root())
                return deepest;
            --depth;
        }
        item = item->Next();
    }
    return deepest;
}

// Formats the document into a buffer of its own and hands the bytes to
// `sink` in chunks of about kChunk bytes; stops with false as soon as `sink`
// refuses. Bytes are placed through a cursor, with room made once per item
// for the most that item can take: appending piece by piece to a string
// checks the capacity for every piece and costs more than the formatting.
template <class TSink> class TTextWriter {
public:
    explicit TTextWriter(TSink sink) : sink_(sink) {}

    bool Write(const TZrXIniTree& tree)
    {
        // Indenting costs a line's depth in blanks, which makes a very deep
        // file quadratic in size; such a tree is written on one line.
        indent_ = SectionDepth(tree) <= ZrXIniMaxDepth;
        const TItem* item = tree.Root()->FirstChild();
        Room(128);
        Put("<?xml version=\"1.0\" encoding=\"UTF-8\"?>");
        NewLine();
        if (!item) {
            Put("<xini version=\"1\"");
            CloseEmpty();
            return Flush();
        }
        Put("<xini version=\"1\">");
        NewLine();
        std::size_t depth = 1;
        while (item) {
            if (used_ >= kChunk && !Flush())
                return false;
            const bool section = item->IsSection();
            const bool text = item->Type() == TZrXIniTree::xtString;
            Room(2 * depth + kItemTail);
            Indent(depth);
            if (section)
                Put("<section");
            else
                Put("<entry");
            TextAttribute("name", "name-hex", item->Name());
            if (!section) {
                Put(" type=\"");
                Put(ZrXIniTypeName(item->Type()));
                Put("\"");
                if (text) {
                    TextAttribute("value", "value-hex", item->AsString());
                } else {
                    Put(" value=\"");
                    Value(*item);
                    Put("\"");
                }
            }
            if (item->FirstChild()) {
                Put(">");
                NewLine();
                item = item->FirstChild();
                ++depth;
                continue;
            }
            CloseEmpty();
            while (!item->Next()) {
                item = item->Parent();
                --depth;
                Room(2 * depth + 16);
                Indent(depth);
                if (item == tree.Root()) {
                    Put("</xini>");
                    NewLine();
                    return Flush();
                }
                Put("</section>");
                NewLine();
            }
            item = item->Next();
        }
        return Flush();
    }

private:
    static constexpr std::size_t kChunk = 1 << 16;
    // Tags, the type, a number and the end of an item take less than this;
    // texts make their own room and leave this much behind them.
    static constexpr std::size_t kItemTail = 128;

    // Makes room for `bytes` more at the cursor.
    void Room(std::size_t bytes)
    {
        if (used_ + bytes <= size_)
            return;
        // Uninitialised: zeroing bytes that are about to be written costs as
        // much as a small document.
        const std::size_t size = std::max({2 * size_, used_ + bytes, std::size_t{4096}});
        std::unique_ptr<char[]> larger(new char[size]);
        if (used_)
            std::memcpy(larger.get(), buffer_.get(), used_);
        buffer_ = std::move(larger);
        size_ = size;
    }

    bool Flush()
    {
        const bool taken = sink_(buffer_.get(), used_);
        used_ = 0;
        return taken;
    }

    void Put(const char* text, std::size_t size)
    {
        std::memcpy(&buffer_[used_], text, size);
        used_ += size;
    }
    template <std::size_t N> void Put(const char (&literal)[N]) { Put(literal, N - 1); }
    void Put(const char* text) { Put(text, std::strlen(text)); }

    void NewLine()
    {
        if (indent_)
            buffer_[used_++] = '\n';
    }

    void Indent(std::size_t depth)
    {
        if (!indent_)
            return;
        std::memset(&buffer_[used_], ' ', 2 * depth);
        used_ += 2 * depth;
    }

    void CloseEmpty()
    {
        if (indent_)
            Put(" />\n");
        else
            Put("/>");
    }

    // The text form of a number or bool, as TItem::ValueText gives it (the
    // shortest that reads back exactly for a double).
    void Value(const TItem& item)
    {
        char* const at = &buffer_[used_];
        char* end = at;
        switch (item.Type()) {
        case TZrXIniTree::xtBool:
            end = item.AsBool() ? std::copy_n("true", 4, at) : std::copy_n("false", 5, at);
            break;
        case TZrXIniTree::xtInt:
            end = std::to_chars(at, at + 24, item.AsInt()).ptr;
            break;
        case TZrXIniTree::xtUInt:
            end = std::to_chars(at, at + 24, item.AsUInt()).ptr;
            break;
        case TZrXIniTree::xtDouble:
            end = std::to_chars(at, at + 32, item.AsDouble()).ptr;
            break;
        default:
            break;
        }
        used_ += static_cast<std::size_t>(end - at);
    }

    // ` plain="text"` or ` hex="hex digits"`, with room made slice by slice so
    // that a huge text never needs several times its size at once.
    void TextAttribute(const char* plain, const char* hex, const std::string& text)
    {
        constexpr std::size_t kSlice = 4096;
        // "&quot;" is the longest form of one byte.
        constexpr std::size_t kMostPerByte = 6;
        const bool fits = FitsAttribute(text);
        Room(16);
        Put(" ");
        Put(fits ? plain : hex);
        Put("=\"");
        for (std::size_t at = 0; at < text.size(); at += kSlice) {
            const std::size_t size = std::min(kSlice, text.size() - at);
            Room(kMostPerByte * size + 16);
            if (fits)
                Escaped(text.data() + at, size);
            else
                Hex(text.data() + at, size);
        }
        Put("\"");
        Room(kItemTail);
    }

    void Hex(const char* text, std::size_t size)
    {
        char* out = &buffer_[used_];
        for (std::size_t i = 0; i < size; ++i) {
            const auto byte = static_cast<unsigned char>(text[i]);
            *out++ = kHexDigits[byte >> 4];
            *out++ = kHexDigits[byte & 0x0F];
        }
        used_ += 2 * size;
    }

    void Escaped(const char* p, std::size_t size)
    {
        const char* const end = p + size;
        while (p < end) {
            const char* run = p;
            while (p < end && !kEscape.special[static_cast<unsigned char>(*p)])
                ++p;
            Put(run, static_cast<std::size_t>(p - run));
            if (p == end)
                break;
            const auto c = static_cast<unsigned char>(*p++);
            switch (c) {
            case '&':
                Put("&amp;");
                break;
            case '<':
                Put("&lt;");
                break;
            case '"':
                Put("&quot;");
                break;
            default: {
                // Always two digits: "&#09;".
                const char reference[] = {'&', '#', static_cast<char>('0' + c / 10), static_cast<char>('0' + c % 10),
                                          ';'};
                Put(reference, sizeof reference);
            }
            }
        }
    }

    TSink sink_;
    std::unique_ptr<char[]> buffer_;
    std::size_t size_ = 0;
    std::size_t used_ = 0;
    bool indent_ = true;
};

template <class TSink> bool WriteText(const TZrXIniTree& tree, TSink sink)
{
    return TTextWriter<TSink>(sink).Write(tree);
}

} // namespace

bool WriteZrXIniTree(TZrFileStream& stream, const TZrXIniTree* tree, unsigned /*flags*/, bool /*compact*/,
                     TZrProgressHandler* /*progress*/)
{
    const auto sink = [&stream](const char* bytes, std::size_t size) { return stream.Write(bytes, size); };
    if (tree)
        return WriteText(*tree, sink);
    return WriteText(TZrXIniTree(), sink);
}

bool WriteZrXIniTree(TZrFileStream& stream, const TZrXIniTreeHandle& tree, unsigned flags, bool compact,
                     TZrProgressHandler* progress)
{
    return WriteZrXIniTree(stream, tree.get(), flags, compact, progress);
}

std::string ZrFormatXIniTree(const TZrXIniTree& tree)
{
    std::string text;
    WriteText(tree, [&text](const char* bytes, std::size_t size) {
        text.append(bytes, size);
        return true;
    });
    return text;
}
