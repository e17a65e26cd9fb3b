// The file form of x-ini trees: UTF-8 XML.
//
//   <?xml version="1.0" encoding="UTF-8"?>
//   <xini version="1">
//     <section name="...">
//       <entry name="..." type="string|bool|int|uint|double" value="..."/>
//     </section>
//   </xini>
//
// A name or text that is not valid UTF-8, or holds a NUL byte, cannot live in
// an XML attribute; it is stored as hex in "name-hex" / "value-hex" instead.
//
// Reading: after the checks on the bytes, a document in the plain form that
// the writer gives (ZrXIniTextWriter.cpp) is read in one pass without a DOM
// (ZrXIniFastReader.cpp); any other is parsed by pugixml, whose DOM is then
// turned into the tree, and every refusal comes from that road. pugixml
// parses without recursion and the conversion is a loop too, so no input
// depth reaches the stack.

#include "ZrFileStream.h"
#include "ZrStrUtils.h"
#include "ZrHexDigits.h"
#include "ZrXIniFastReader.h"
#include "ZrXIniTree.h"

#include <pugixml.hpp>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <system_error>

namespace {

using TItem = TZrXIniTree::TItem;

// Attributes are decoded exactly as written: no whitespace conversion, so
// tabs, line breaks and blanks at either end survive (the writer stores
// control characters in attributes as character references). Fragment mode keeps
// text outside the root element, so that stray text there can be refused,
// and the doctype node is kept only to refuse it.
constexpr unsigned kParseOptions =
    pugi::parse_escapes | pugi::parse_eol | pugi::parse_cdata | pugi::parse_doctype | pugi::parse_fragment;

// Inline comparison with a literal: it runs for every attribute, where a
// library call costs more than the comparison itself.
template <std::size_t N> bool Is(const char* text, const char (&literal)[N]) noexcept
{
    for (std::size_t i = 0; i < N; ++i)
        if (text[i] != literal[i])
            return false;
    return true;
}

bool IsBlank(const char* text) noexcept
{
    for (; *text; ++text)
        if (*text != ' ' && *text != '\t' && *text != '\n' && *text != '\r')
            return false;
    return true;
}

// Turns the buffer into a tree or throws with the origin, the line and the
// reason. `data` holds `size` bytes followed by a writable zero byte, and
// pugixml parses it in place. Once it has, the buffer no longer shows where
// lines begin (character references are decoded, separators zeroed), so
// error texts count lines in `pristine`, the bytes as they were, when the
// caller has them, or else in the file read again.
class TXIniParser {
public:
    TXIniParser(char* data, std::size_t size, std::string_view pristine, const TZrPath* file, const std::string& origin)
        : data_(data), size_(size), pristine_(pristine), file_(file), origin_(origin)
    {
    }

    TZrXIniTreeHandle Parse()
    {
        CheckBytes();
        if (TZrXIniTreeHandle tree = ZrFastParseXIniTree(std::string_view(data_, size_)))
            return tree;
        pugi::xml_document doc;
        rewritten_ = true;
        // The zero byte behind the data goes to pugixml too: it drops the last
        // byte of its buffer, which would hide a stray character at the end.
        const pugi::xml_parse_result result =
            doc.load_buffer_inplace(data_, size_ + 1, kParseOptions, pugi::encoding_utf8);
        if (!result) {
            const auto offset = static_cast<std::size_t>(std::max<std::ptrdiff_t>(result.offset, 0));
            std::string what = std::string("malformed XML: ") + result.description();
            if (offset + 1 >= size_)
                what += result.status == pugi::status_end_element_mismatch
                            ? " (the file ends before the root element is closed)"
                            : " (at the end of the file)";
            Fail(offset, what);
        }
        return BuildTree(FindRoot(doc));
    }

private:
    [[noreturn]] void Fail(std::size_t offset, const std::string& what) const
    {
        std::string_view text = pristine_;
        std::string again;
        if (text.empty()) {
            text = std::string_view(data_, size_);
            if (rewritten_ && file_) {
                try {
                    TZrFileStream stream(*file_, ZrFileModeRead, ZrFileShareAll);
                    again = stream.ReadAll();
                    if (again.size() == size_)
                        text = again;
                } catch (const std::exception&) {
                    // The rewritten buffer still gives a close line number.
                }
            }
        }
        const std::size_t end = std::min(offset, text.size());
        const auto line = 1 + std::count(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(end), '\n');
        throw std::runtime_error(origin_ + ": line " + std::to_string(line) + ": " + what);
    }

    // Names and values point into the buffer, which gives their position.
    [[noreturn]] void Fail(const char* at, const std::string& what) const
    {
        const bool inside = at >= data_ && at <= data_ + size_;
        Fail(inside ? static_cast<std::size_t>(at - data_) : size_, what);
    }

    void CheckBytes() const
    {
        if (size_ == 0)
            throw std::runtime_error(origin_ + ": the file is empty");
        if (const void* nul = std::memchr(data_, '\0', size_))
            Fail(static_cast<const char*>(nul), "NUL byte in the file");
        if (!ZrIsValidUtf8(data_, size_)) {
            // No UTF-8 sequence holds a line break, so the first bad line is
            // the first one that fails on its own.
            std::size_t start = 0;
            for (;;) {
                const char* end = static_cast<const char*>(std::memchr(data_ + start, '\n', size_ - start));
                const std::size_t stop = end ? static_cast<std::size_t>(end - data_) : size_;
                if (!end || !ZrIsValidUtf8(data_ + start, stop - start))
                    Fail(start, "the file is not valid UTF-8");
                start = stop + 1;
            }
        }
        CheckCharacterReferences();
    }

    // pugixml decodes "&#0;" into a string end and out-of-range references
    // into bytes that are not UTF-8; neither can stand for a character.
    void CheckCharacterReferences() const
    {
        const char* const end = data_ + size_;
        const char* p = data_;
        while ((p = static_cast<const char*>(std::memchr(p, '&', static_cast<std::size_t>(end - p))))) {
            if (++p == end || *p != '#')
                continue;
            const char* const start = p - 1;
            const char* digit = p + 1;
            const bool hex = digit < end && *digit == 'x';
            if (hex)
                ++digit;
            std::uint32_t code = 0;
            const char* q = digit;
            for (; q < end; ++q) {
                const int value = hex ? ZrHexDigitValue(*q) : (*q >= '0' && *q <= '9' ? *q - '0' : -1);
                if (value < 0)
                    break;
                code = std::min<std::uint32_t>(code * (hex ? 16 : 10) + static_cast<std::uint32_t>(value), 0x110000);
            }
            if (q == digit || q == end || *q != ';')
                continue;
            if (code == 0 || code >= 0x110000 || (code >= 0xD800 && code <= 0xDFFF))
                Fail(start, "character reference " + std::string(start, q + 1) + " names no character");
        }
    }

    pugi::xml_node FindRoot(const pugi::xml_document& doc) const
    {
        pugi::xml_node root;
        for (pugi::xml_node node = doc.first_child(); node; node = node.next_sibling()) {
            switch (node.type()) {
            case pugi::node_element:
                if (root)
                    Fail(node.name(), "more than one root element");
                root = node;
                break;
            case pugi::node_doctype:
                Fail(node.value(), "DOCTYPE declarations are not allowed");
            case pugi::node_pcdata:
            case pugi::node_cdata:
                if (!IsBlank(node.value()))
                    Fail(node.value(), "text outside the root element");
                break;
            default:
                break;
            }
        }
        if (!root)
            Fail(size_, "no root element");
        if (!Is(root.name(), "xini"))
            Fail(root.name(), std::string("the root element is <") + root.name() + ">, not <xini>");
        pugi::xml_attribute version;
        for (pugi::xml_attribute attr = root.first_attribute(); attr; attr = attr.next_attribute()) {
            if (!Is(attr.name(), "version") || version)
                Fail(attr.name(), std::string("unexpected attribute '") + attr.name() + "' of <xini>");
            version = attr;
        }
        if (!version)
            Fail(root.name(), "<xini> has no 'version' attribute");
        if (!Is(version.value(), "1"))
            Fail(version.value(), std::string("unsupported version '") + version.value() + "'");
        return root;
    }

    // The attributes of one <section> or <entry>.
    struct TAttributes {
        pugi::xml_attribute name;
        pugi::xml_attribute type;
        pugi::xml_attribute value;
        bool name_hex = false;
        bool value_hex = false;
    };

    TAttributes ReadAttributes(pugi::xml_node node, bool entry) const
    {
        TAttributes found;
        for (pugi::xml_attribute attr = node.first_attribute(); attr; attr = attr.next_attribute()) {
            const char* key = attr.name();
            pugi::xml_attribute* slot = nullptr;
            if (Is(key, "name") || Is(key, "name-hex")) {
                slot = &found.name;
                found.name_hex = key[4] != '\0';
            } else if (entry && Is(key, "type")) {
                slot = &found.type;
            } else if (entry && (Is(key, "value") || Is(key, "value-hex"))) {
                slot = &found.value;
                found.value_hex = key[5] != '\0';
            }
            if (!slot)
                Fail(key, std::string("unexpected attribute '") + key + "' of <" + node.name() + ">");
            if (*slot)
                Fail(key, std::string("attribute '") + key + "' of <" + node.name() + "> duplicates an earlier one");
            *slot = attr;
        }
        if (!found.name)
            Fail(node.name(), std::string("<") + node.name() + "> has no 'name' attribute");
        if (entry && !found.type)
            Fail(node.name(), "<entry> has no 'type' attribute");
        if (entry && !found.value)
            Fail(node.name(), "<entry> has no 'value' attribute");
        return found;
    }

    std::string Text(pugi::xml_attribute attr, bool hex) const
    {
        const char* text = attr.value();
        if (!hex)
            return std::string(text);
        const std::size_t length = std::strlen(text);
        if (length % 2 != 0)
            Fail(text, std::string("attribute '") + attr.name() + "' is not an even number of hex digits");
        std::string bytes(length / 2, '\0');
        for (std::size_t i = 0; i < bytes.size(); ++i) {
            const int high = ZrHexDigitValue(text[2 * i]);
            const int low = ZrHexDigitValue(text[2 * i + 1]);
            if (high < 0 || low < 0)
                Fail(text, std::string("attribute '") + attr.name() + "' holds a character that is no hex digit");
            bytes[i] = static_cast<char>(high << 4 | low);
        }
        return bytes;
    }

    template <class T> T Number(pugi::xml_attribute value, const char* type) const
    {
        const char* text = value.value();
        const char* end = text + std::strlen(text);
        T number{};
        const auto result = std::from_chars(text, end, number);
        if (result.ec != std::errc() || result.ptr != end)
            Fail(text, std::string("value '") + text + "' is not a valid " + type);
        return number;
    }

    void AddEntry(TZrXIniTree& tree, TItem* section, pugi::xml_node node) const
    {
        const TAttributes attrs = ReadAttributes(node, true);
        std::string name = Text(attrs.name, attrs.name_hex);
        const char* type = attrs.type.value();
        if (Is(type, "string")) {
            tree.AddString(section, std::move(name), Text(attrs.value, attrs.value_hex));
        } else {
            if (attrs.value_hex)
                Fail(attrs.value.name(), std::string("a ") + type + " entry keeps its value in 'value'");
            const char* text = attrs.value.value();
            if (Is(type, "bool")) {
                const bool is_true = Is(text, "true");
                if (!is_true && !Is(text, "false"))
                    Fail(text, std::string("value '") + text + "' is not a valid bool (true or false)");
                tree.AddBool(section, std::move(name), is_true);
            } else if (Is(type, "int")) {
                tree.AddInt(section, std::move(name), Number<std::int64_t>(attrs.value, type));
            } else if (Is(type, "uint")) {
                tree.AddUInt(section, std::move(name), Number<std::uint64_t>(attrs.value, type));
            } else if (Is(type, "double")) {
                tree.AddDouble(section, std::move(name), Number<double>(attrs.value, type));
            } else {
                Fail(type, std::string("unknown entry type '") + type + "'");
            }
        }
        for (pugi::xml_node child = node.first_child(); child; child = child.next_sibling()) {
            if (child.type() == pugi::node_element)
                Fail(child.name(), std::string("<entry> cannot hold <") + child.name() + ">");
            CheckNoText(child);
        }
    }

    void CheckNoText(pugi::xml_node node) const
    {
        if ((node.type() == pugi::node_pcdata || node.type() == pugi::node_cdata) && !IsBlank(node.value()))
            Fail(node.value(), "text content is not allowed here");
    }

    TZrXIniTreeHandle BuildTree(pugi::xml_node root) const
    {
        auto tree = var_a_legacy::make_var_a<TZrXIniTree>();
        TItem* section = tree->Root();
        pugi::xml_node parent = root;
        pugi::xml_node node = root.first_child();
        int depth = 0;
        for (;;) {
            if (!node) {
                if (parent == root)
                    return tree;
                node = parent.next_sibling();
                parent = parent.parent();
                section = section->Parent();
                --depth;
                continue;
            }
            if (node.type() == pugi::node_element) {
                const char* element = node.name();
                if (Is(element, "entry")) {
                    AddEntry(*tree, section, node);
                } else if (Is(element, "section")) {
                    if (depth >= ZrXIniMaxDepth)
                        Fail(element, "sections nested deeper than " + std::to_string(ZrXIniMaxDepth) + " levels");
                    const TAttributes attrs = ReadAttributes(node, false);
                    TItem* added = tree->AddSection(section, Text(attrs.name, attrs.name_hex));
                    if (node.first_child()) {
                        section = added;
                        parent = node;
                        node = node.first_child();
                        ++depth;
                        continue;
                    }
                } else {
                    Fail(element, std::string("unknown element <") + element + ">");
                }
            } else {
                CheckNoText(node);
            }
            node = node.next_sibling();
        }
    }

    char* data_;
    std::size_t size_;
    std::string_view pristine_;
    const TZrPath* file_;
    const std::string& origin_;
    bool rewritten_ = false;
};

} // namespace

TZrXIniTreeHandle ReadZrXIniTree(TZrFileStream& stream, bool /*strict*/, TZrProgressHandler* /*progress*/)
{
    std::string bytes = stream.ReadAll();
    return TXIniParser(bytes.data(), bytes.size(), {}, &stream.Path(), stream.Path().toSysStr()).Parse();
}

TZrXIniTreeHandle ZrParseXIniTree(std::string_view bytes, const std::string& origin)
{
    std::string buffer(bytes);
    return TXIniParser(buffer.data(), buffer.size(), bytes, nullptr, origin).Parse();
}
