// One pass over the plain form of a tree document, building the tree as it
// goes. Keeping no DOM beside the tree is what bounds the memory of a load
// (the bytes plus the tree), and skipping the DOM also roughly halves the
// time. Whatever it is not sure of, it leaves to the full parser: every
// "return {}" below means "not the plain form", never "invalid".

#include "ZrXIniFastReader.h"
#include "ZrHexDigits.h"

#include <charconv>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <system_error>

namespace {

using TItem = TZrXIniTree::TItem;

const std::string_view kDeclaration = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>";

bool IsSpace(char c) noexcept
{
    return c == ' ' || c == '\n' || c == '\t';
}

void AppendUtf8(std::string& out, std::uint32_t code)
{
    if (code < 0x80) {
        out += static_cast<char>(code);
    } else if (code < 0x800) {
        out += static_cast<char>(0xC0 | code >> 6);
        out += static_cast<char>(0x80 | (code & 0x3F));
    } else if (code < 0x10000) {
        out += static_cast<char>(0xE0 | code >> 12);
        out += static_cast<char>(0x80 | (code >> 6 & 0x3F));
        out += static_cast<char>(0x80 | (code & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | code >> 18);
        out += static_cast<char>(0x80 | (code >> 12 & 0x3F));
        out += static_cast<char>(0x80 | (code >> 6 & 0x3F));
        out += static_cast<char>(0x80 | (code & 0x3F));
    }
}

// The bytes that end the plain run of an attribute value: the closing quote,
// a reference, and what only the full parser may judge (control characters,
// '<').
struct TValueStop {
    bool stop[256] = {};
    constexpr TValueStop()
    {
        for (int c = 0; c < 0x20; ++c)
            stop[c] = true;
        stop[static_cast<unsigned char>('"')] = true;
        stop[static_cast<unsigned char>('&')] = true;
        stop[static_cast<unsigned char>('<')] = true;
    }
};
constexpr TValueStop kValueStop;

// The bytes of kValueStop among the eight at `p`, tested on all of them at
// once (most values are long plain runs): the lowest set bit marks the first
// such byte. Bits above it may be wrong, as a borrow runs on into the higher
// bytes, so only the lowest one counts.
std::uint64_t ValueStops(const char* p) noexcept
{
    constexpr std::uint64_t kOnes = 0x0101010101010101ull;
    constexpr std::uint64_t kHighs = 0x8080808080808080ull;
    std::uint64_t x;
    std::memcpy(&x, p, sizeof x);
    const auto zero = [](std::uint64_t v) { return (v - kOnes) & ~v & kHighs; };
    const std::uint64_t below = (x - kOnes * 0x20) & ~x & kHighs;
    return zero(x ^ (kOnes * '"')) | zero(x ^ (kOnes * '&')) | zero(x ^ (kOnes * '<')) | below;
}

// One decoded attribute value: a view of the bytes themselves when they hold
// no reference, else of `scratch`.
struct TValue {
    std::string_view text;
    std::string scratch;
    bool present = false;
    bool hex = false;
};

// The attributes of one element, by role.
struct TAttributes {
    TValue name;
    TValue type;
    TValue value;
};

class TFastReader {
public:
    TFastReader(const char* begin, const char* end) : p_(begin), end_(end) {}

    TZrXIniTreeHandle Read()
    {
        Literal(kDeclaration);
        SkipSpace();
        if (!Literal("<xini") || !SkipSpace() || !Literal("version=\"1\""))
            return {};
        SkipSpace();
        auto tree = var_a_legacy::make_var_a<TZrXIniTree>();
        if (!Literal("/>")) {
            if (!Literal(">") || !ReadContent(*tree))
                return {};
        }
        SkipSpace();
        return p_ == end_ ? tree : TZrXIniTreeHandle();
    }

private:
    // The elements inside <xini>, up to and including </xini>.
    bool ReadContent(TZrXIniTree& tree)
    {
        TItem* section = tree.Root();
        int depth = 0;
        for (;;) {
            SkipSpace();
            if (Literal("<entry")) {
                if (!ReadAttributes(true) || !Literal("/>") || !AddEntry(tree, section))
                    return false;
            } else if (Literal("<section")) {
                if (!ReadAttributes(false) || depth >= ZrXIniMaxDepth)
                    return false;
                std::optional<std::string> name = Text(attrs_.name);
                if (!name)
                    return false;
                TItem* added = tree.AddSection(section, std::move(*name));
                if (!Literal("/>")) {
                    if (!Literal(">"))
                        return false;
                    section = added;
                    ++depth;
                }
            } else if (Literal("</section>")) {
                if (depth == 0)
                    return false;
                section = section->Parent();
                --depth;
            } else {
                return depth == 0 && Literal("</xini>");
            }
        }
    }

    // name="..." pairs after an element's name, each after at least one
    // blank, up to the "/>" or ">" (not consumed).
    bool ReadAttributes(bool entry)
    {
        attrs_.name.present = attrs_.type.present = attrs_.value.present = false;
        for (;;) {
            const bool blank = SkipSpace();
            if (p_ == end_)
                return false;
            if (*p_ == '/' || *p_ == '>')
                break;
            if (!blank)
                return false;
            // Each known name with its "=\"", compared in one go.
            TValue* slot = nullptr;
            bool hex = false;
            if (Literal("name=\"")) {
                slot = &attrs_.name;
            } else if (Literal("name-hex=\"")) {
                slot = &attrs_.name;
                hex = true;
            } else if (entry && Literal("type=\"")) {
                slot = &attrs_.type;
            } else if (entry && Literal("value=\"")) {
                slot = &attrs_.value;
            } else if (entry && Literal("value-hex=\"")) {
                slot = &attrs_.value;
                hex = true;
            }
            if (!slot || slot->present || !ReadValue(*slot))
                return false;
            slot->present = true;
            slot->hex = hex;
        }
        return attrs_.name.present && (!entry || (attrs_.type.present && attrs_.value.present));
    }

    // The value up to the closing quote, with its references decoded.
    bool ReadValue(TValue& value)
    {
        const char* const start = p_;
        const char* p = p_;
        bool references = false;
        for (;;) {
            while (end_ - p >= 8) {
                const std::uint64_t stops = ValueStops(p);
                if (stops) {
                    p += __builtin_ctzll(stops) / 8;
                    break;
                }
                p += 8;
            }
            while (p != end_ && !kValueStop.stop[static_cast<unsigned char>(*p)])
                ++p;
            if (p == end_)
                return false;
            if (*p == '"')
                break;
            // Raw control characters and '<' are the full parser's to judge.
            if (*p != '&')
                return false;
            references = true;
            ++p;
        }
        const std::string_view raw(start, static_cast<std::size_t>(p - start));
        p_ = p + 1;
        if (!references) {
            value.text = raw;
            return true;
        }
        value.scratch.clear();
        if (!Decode(raw, value.scratch))
            return false;
        value.text = value.scratch;
        return true;
    }

    static bool Decode(std::string_view raw, std::string& out)
    {
        std::size_t at = 0;
        while (at < raw.size()) {
            const std::size_t amp = raw.find('&', at);
            if (amp == std::string_view::npos) {
                out.append(raw.substr(at));
                break;
            }
            out.append(raw.substr(at, amp - at));
            const std::size_t semicolon = raw.find(';', amp);
            if (semicolon == std::string_view::npos)
                return false;
            const std::string_view name = raw.substr(amp + 1, semicolon - amp - 1);
            if (name == "lt") {
                out += '<';
            } else if (name == "gt") {
                out += '>';
            } else if (name == "amp") {
                out += '&';
            } else if (name == "quot") {
                out += '"';
            } else if (name == "apos") {
                out += '\'';
            } else if (name.size() > 1 && name[0] == '#') {
                const bool hex = name[1] == 'x';
                const std::string_view digits = name.substr(hex ? 2 : 1);
                if (digits.empty() || digits.size() > 8)
                    return false;
                std::uint32_t code = 0;
                for (char c : digits) {
                    const int digit = hex ? ZrHexDigitValue(c) : (c >= '0' && c <= '9' ? c - '0' : -1);
                    if (digit < 0)
                        return false;
                    code = code * (hex ? 16 : 10) + static_cast<std::uint32_t>(digit);
                }
                if (code == 0 || code >= 0x110000 || (code >= 0xD800 && code <= 0xDFFF))
                    return false;
                AppendUtf8(out, code);
            } else {
                return false;
            }
            at = semicolon + 1;
        }
        return true;
    }

    // The text of a name or string value, hex-decoded when it came in hex;
    // nothing for hex that is not.
    static std::optional<std::string> Text(const TValue& value)
    {
        if (!value.hex)
            return std::string(value.text);
        const std::string_view digits = value.text;
        if (digits.size() % 2 != 0)
            return std::nullopt;
        std::string out(digits.size() / 2, '\0');
        for (std::size_t i = 0; i < out.size(); ++i) {
            const int high = ZrHexDigitValue(digits[2 * i]);
            const int low = ZrHexDigitValue(digits[2 * i + 1]);
            if (high < 0 || low < 0)
                return std::nullopt;
            out[i] = static_cast<char>(high << 4 | low);
        }
        return out;
    }

    template <class T> static bool Number(std::string_view text, T& number)
    {
        const char* const end = text.data() + text.size();
        const auto result = std::from_chars(text.data(), end, number);
        return result.ec == std::errc() && result.ptr == end;
    }

    bool AddEntry(TZrXIniTree& tree, TItem* section)
    {
        std::optional<std::string> name = Text(attrs_.name);
        if (!name)
            return false;
        const std::string_view type = attrs_.type.text;
        if (type == "string") {
            std::optional<std::string> text = Text(attrs_.value);
            if (!text)
                return false;
            tree.AddString(section, std::move(*name), std::move(*text));
            return true;
        }
        if (attrs_.value.hex)
            return false;
        const std::string_view text = attrs_.value.text;
        if (type == "bool") {
            if (text != "true" && text != "false")
                return false;
            tree.AddBool(section, std::move(*name), text == "true");
        } else if (type == "uint") {
            std::uint64_t number;
            if (!Number(text, number))
                return false;
            tree.AddUInt(section, std::move(*name), number);
        } else if (type == "int") {
            std::int64_t number;
            if (!Number(text, number))
                return false;
            tree.AddInt(section, std::move(*name), number);
        } else if (type == "double") {
            double number;
            if (!Number(text, number))
                return false;
            tree.AddDouble(section, std::move(*name), number);
        } else {
            return false;
        }
        return true;
    }

    // True when it skipped at least one blank.
    bool SkipSpace() noexcept
    {
        const char* const start = p_;
        const char* p = p_;
        while (p != end_ && IsSpace(*p))
            ++p;
        p_ = p;
        return p != start;
    }

    bool Literal(std::string_view text) noexcept
    {
        if (static_cast<std::size_t>(end_ - p_) < text.size() || std::memcmp(p_, text.data(), text.size()) != 0)
            return false;
        p_ += text.size();
        return true;
    }

    const char* p_;
    const char* const end_;
    TAttributes attrs_;
};

} // namespace

TZrXIniTreeHandle ZrFastParseXIniTree(std::string_view bytes)
{
    return TFastReader(bytes.data(), bytes.data() + bytes.size()).Read();
}
