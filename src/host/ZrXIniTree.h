// x-ini trees: nested sections holding typed, named entries.
//
// A tree keeps its items in order of insertion; names may repeat, and a lookup
// finds the first item of that name. Every operation on a tree (copy, compare,
// write, destroy) walks it without recursion, so a tree of any depth is safe.
#pragma once

#include "ZrCoreExport.h"
#include "var_a.h"

#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

class TZrFileStream;
class TZrProgressHandler;

class ZRCOREUTILS_EXPORT TZrXIniTree {
public:
    enum TType : std::uint8_t { xtSection, xtString, xtBool, xtInt, xtUInt, xtDouble };

    class ZRCOREUTILS_EXPORT TItem {
    public:
        const std::string& Name() const noexcept { return name_; }
        TType Type() const noexcept { return type_; }
        bool IsSection() const noexcept { return type_ == xtSection; }

        const TItem* Parent() const noexcept { return parent_; }
        const TItem* FirstChild() const noexcept { return first_; }
        const TItem* Next() const noexcept { return next_; }
        TItem* Parent() noexcept { return parent_; }
        TItem* FirstChild() noexcept { return first_; }
        TItem* Next() noexcept { return next_; }

        // Stored values; each throws std::runtime_error when the item holds
        // another type.
        const std::string& AsString() const;
        bool AsBool() const;
        std::int64_t AsInt() const;
        std::uint64_t AsUInt() const;
        double AsDouble() const;

        // The value as text, the way the tree's file form stores it
        // ("true", "-5", "0.1", the text itself); empty for a section.
        std::string ValueText() const;

    private:
        friend class TZrXIniTree;
        std::string name_;
        std::string text_;
        union {
            bool b;
            std::int64_t i;
            std::uint64_t u;
            double d;
        } num_{};
        TType type_ = xtSection;
        TItem* parent_ = nullptr;
        TItem* first_ = nullptr;
        TItem* last_ = nullptr;
        TItem* next_ = nullptr;
    };

    TZrXIniTree();
    ~TZrXIniTree();
    TZrXIniTree(const TZrXIniTree&) = delete;
    TZrXIniTree& operator=(const TZrXIniTree&) = delete;

    // The unnamed top-level section; `nullptr` stands for it wherever a
    // section is asked for.
    TItem* Root() noexcept { return &root_; }
    const TItem* Root() const noexcept { return &root_; }

    // First child of `section` named `name`, or null.
    TItem* Find(const TItem* section, std::string_view name) const noexcept;

    // Appends a new section or entry to `section` (the root when null).
    TItem* AddSection(TItem* section, std::string name);
    TItem* AddString(TItem* section, std::string name, std::string value);
    TItem* AddBool(TItem* section, std::string name, bool value);
    TItem* AddInt(TItem* section, std::string name, std::int64_t value);
    TItem* AddUInt(TItem* section, std::string name, std::uint64_t value);
    TItem* AddDouble(TItem* section, std::string name, double value);

    // Replace an entry's value (and type). The root, and a section that holds
    // items, cannot become an entry: these throw std::logic_error for them.
    void SetString(TItem* item, std::string value);
    void SetBool(TItem* item, bool value);
    void SetInt(TItem* item, std::int64_t value);
    void SetUInt(TItem* item, std::uint64_t value);
    void SetDouble(TItem* item, double value);

    // Unlinks `item` (and its subtree) from the tree.
    void Remove(TItem* item) noexcept;

    // Number of items, the root not counted.
    std::size_t Count() const noexcept { return count_; }

    // A deep copy in a new handle (count 1).
    var_a_legacy::var_a<TZrXIniTree*> CreateCopy() const;

    // Same items, names, types and values in the same order.
    bool operator==(const TZrXIniTree& other) const noexcept;
    bool operator!=(const TZrXIniTree& other) const noexcept { return !(*this == other); }

private:
    TItem* NewItem(TItem* section, std::string&& name, TType type);
    void MakeEntry(TItem* item, TType type);

    // Raw room for `size` items; an item is built there when it is added.
    struct TBlock {
        TItem* items;
        std::size_t size;
    };

    TItem root_;
    // Items live in blocks of growing size (stable addresses, few
    // allocations); the last block holds blockUsed_ items so far.
    std::vector<TBlock> blocks_;
    std::size_t blockUsed_ = 0;
    std::size_t count_ = 0;
};

using TZrXIniTreeHandle = var_a_legacy::var_a<TZrXIniTree*>;

// The name of a type as the file form writes it: "section", "string", "bool",
// "int", "uint", "double".
ZRCOREUTILS_EXPORT const char* ZrXIniTypeName(TZrXIniTree::TType type) noexcept;

// Converts between an entry and a C++ value. Read<T> accepts an entry of T's
// kind (text, bool, signed or unsigned number, floating point) and, between
// the two integer kinds, a value that fits T; anything else throws
// std::runtime_error naming the entry.
namespace ZrXIniValue {
ZRCOREUTILS_EXPORT std::int64_t ReadInt(const TZrXIniTree::TItem& item, std::int64_t min, std::int64_t max);
ZRCOREUTILS_EXPORT std::uint64_t ReadUInt(const TZrXIniTree::TItem& item, std::uint64_t max);

template <class T>
T Read(const TZrXIniTree::TItem& item)
{
    if constexpr (std::is_same_v<T, std::string>) {
        return item.AsString();
    } else if constexpr (std::is_same_v<T, bool>) {
        return item.AsBool();
    } else if constexpr (std::is_floating_point_v<T>) {
        return static_cast<T>(item.AsDouble());
    } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
        return static_cast<T>(ReadInt(item, std::numeric_limits<T>::min(), std::numeric_limits<T>::max()));
    } else {
        static_assert(std::is_integral_v<T> && std::is_unsigned_v<T>, "unsupported x-ini value type");
        return static_cast<T>(ReadUInt(item, std::numeric_limits<T>::max()));
    }
}

template <class T>
void Write(TZrXIniTree& tree, TZrXIniTree::TItem* item, const T& value)
{
    if constexpr (std::is_convertible_v<const T&, std::string> && !std::is_same_v<T, bool>) {
        tree.SetString(item, std::string(value));
    } else if constexpr (std::is_same_v<T, bool>) {
        tree.SetBool(item, value);
    } else if constexpr (std::is_floating_point_v<T>) {
        tree.SetDouble(item, static_cast<double>(value));
    } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
        tree.SetInt(item, static_cast<std::int64_t>(value));
    } else {
        static_assert(std::is_integral_v<T> && std::is_unsigned_v<T>, "unsupported x-ini value type");
        tree.SetUInt(item, static_cast<std::uint64_t>(value));
    }
}
} // namespace ZrXIniValue

// Read access to a tree. `TreePtr` and `ItemPtr` are the const pointer types
// of the tree and its items. Built from a handle, the reader keeps a reference
// to the tree for its lifetime.
template <class TreePtr, class ItemPtr>
class TZrXIniTreeReaderT {
public:
    explicit TZrXIniTreeReaderT(TreePtr tree) : tree_(tree) {}
    explicit TZrXIniTreeReaderT(const TZrXIniTreeHandle& tree) : hold_(tree), tree_(tree.get()) {}

    // The item named `name` in `section` (the root when 0), or null.
    ItemPtr FindF(std::string_view name, ItemPtr section) const noexcept
    {
        return tree_ ? tree_->Find(section, name) : nullptr;
    }

    // The entry's value, or `def` when `item` is null.
    template <class T>
    T Read(ItemPtr item, const T& def) const
    {
        return item ? ZrXIniValue::Read<T>(*item) : def;
    }
    std::string Read(ItemPtr item, const char* def) const { return Read<std::string>(item, std::string(def)); }

private:
    TZrXIniTreeHandle hold_;
    TreePtr tree_;
};

using TZrXIniTreeReader = TZrXIniTreeReaderT<const TZrXIniTree*, const TZrXIniTree::TItem*>;

// Write access to a tree held by a handle (the writer keeps a reference).
class ZRCOREUTILS_EXPORT TZrXIniTreeWriter {
public:
    explicit TZrXIniTreeWriter(const TZrXIniTreeHandle& tree);

    // The item named `name` in `section` (the root when 0), created as an
    // empty text entry when missing. Throws std::runtime_error when the
    // writer holds no tree.
    TZrXIniTree::TItem* FindCreateFE(const std::string& name, TZrXIniTree::TItem* section);

    // Stores `value` in the entry; false when `item` is null or a section.
    template <class T>
    bool Write(TZrXIniTree::TItem* item, const T& value) noexcept
    {
        if (!item || item->FirstChild() || item == tree_->Root())
            return false;
        try {
            ZrXIniValue::Write(*tree_, item, value);
            return true;
        } catch (...) {
            return false;
        }
    }
    bool Write(TZrXIniTree::TItem* item, const char* value) noexcept { return Write<std::string>(item, value); }

    // Throws std::runtime_error saying that the entry `name` could not be
    // written.
    [[noreturn]] void throw_not_found_w(const std::string& name) const;

    TZrXIniTree& Tree() const noexcept { return *tree_; }

private:
    TZrXIniTreeHandle tree_;
};

// Writes `tree` to `stream` as a UTF-8 XML document. `flags` and `compact`
// are reserved (0 and false). Returns false when the stream refuses the
// bytes; the stream is not closed.
ZRCOREUTILS_EXPORT bool WriteZrXIniTree(TZrFileStream& stream, const TZrXIniTree* tree, unsigned flags = 0,
                                        bool compact = false, TZrProgressHandler* progress = nullptr);
ZRCOREUTILS_EXPORT bool WriteZrXIniTree(TZrFileStream& stream, const TZrXIniTreeHandle& tree, unsigned flags = 0,
                                        bool compact = false, TZrProgressHandler* progress = nullptr);

// Reads the rest of `stream` as a tree. `strict` is reserved (true). Throws
// std::runtime_error naming the file and the problem for anything that is not
// a complete, valid tree document.
ZRCOREUTILS_EXPORT TZrXIniTreeHandle ReadZrXIniTree(TZrFileStream& stream, bool strict = true,
                                                    TZrProgressHandler* progress = nullptr);

// The same on memory, for callers that already hold the bytes. `origin` names
// the source in error texts.
ZRCOREUTILS_EXPORT TZrXIniTreeHandle ZrParseXIniTree(std::string_view bytes, const std::string& origin);
ZRCOREUTILS_EXPORT std::string ZrFormatXIniTree(const TZrXIniTree& tree);

// Deepest nesting of sections that the reader accepts.
constexpr int ZrXIniMaxDepth = 256;
