// The in-memory x-ini tree. Items live in blocks owned by the tree (stable
// addresses, one allocation per block) and are linked intrusively, so nothing
// owns a subtree: destroying a tree of any depth is destroying the blocks.

#include "ZrXIniTree.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <memory>
#include <new>
#include <system_error>

namespace {

using TItem = TZrXIniTree::TItem;

// Raised by every As accessor and by ReadInt and ReadUInt when the item's stored type is not the
// one asked for; the message gives the item's name, its actual type as ZrXIniTypeName spells it,
// and the wanted type.
[[noreturn]] void ThrowWrongType(const TItem& item, const char* wanted)
{
    throw std::runtime_error("x-ini item '" + item.Name() + "' is of type " + ZrXIniTypeName(item.Type()) + ", not " +
                             wanted);
}

// The value is shown through ValueText, so the message holds the item's own decimal text next to
// the allowed range, for example "the value 300 does not fit [0, 255]".
[[noreturn]] void ThrowDoesNotFit(const TItem& item, const std::string& range)
{
    throw std::runtime_error("x-ini entry '" + item.Name() + "': the value " + item.ValueText() + " does not fit " +
                             range);
}

// 24 bytes are enough for any 64-bit integer: the longest texts are 20 characters, such as the
// minimum int64 with its sign, so to_chars cannot run out of room and result.ptr always ends the
// digits.
template <class T> std::string IntegerText(T value)
{
    char buffer[24];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
    return std::string(buffer, result.ptr);
}

// NaN equals NaN here: a tree must compare equal to its own copy and to what
// it reads back. Otherwise the bits decide, so 0.0 and -0.0 differ.
bool SameDouble(double a, double b) noexcept
{
    // Only the sign bit of a NaN is compared, so NaN and -NaN differ, while two NaNs that differ
    // only in payload bits are equal.
    if (std::isnan(a) || std::isnan(b))
        return std::isnan(a) && std::isnan(b) && std::signbit(a) == std::signbit(b);
    // Comparing bytes, not with ==, is what makes 0.0 and -0.0 different here.
    return std::memcmp(&a, &b, sizeof a) == 0;
}

// Only the item itself is compared: for a section, type and name are enough, and its children are
// checked by the walk in operator==.
bool SameItem(const TItem& a, const TItem& b) noexcept
{
    if (a.Type() != b.Type() || a.Name() != b.Name())
        return false;
    switch (a.Type()) {
    case TZrXIniTree::xtSection:
        return true;
    case TZrXIniTree::xtString:
        return a.AsString() == b.AsString();
    case TZrXIniTree::xtBool:
        return a.AsBool() == b.AsBool();
    case TZrXIniTree::xtInt:
        return a.AsInt() == b.AsInt();
    case TZrXIniTree::xtUInt:
        return a.AsUInt() == b.AsUInt();
    case TZrXIniTree::xtDouble:
        return SameDouble(a.AsDouble(), b.AsDouble());
    }
    // Reached only for a type value outside the enumerators listed above.
    return false;
}

} // namespace

// The As accessors never convert between types: an int entry read with AsUInt throws, and ReadInt
// and ReadUInt below are where int and uint mix.
const std::string& TZrXIniTree::TItem::AsString() const
{
    if (type_ != xtString)
        ThrowWrongType(*this, "string");
    return text_;
}

bool TZrXIniTree::TItem::AsBool() const
{
    if (type_ != xtBool)
        ThrowWrongType(*this, "bool");
    return num_.b;
}

std::int64_t TZrXIniTree::TItem::AsInt() const
{
    if (type_ != xtInt)
        ThrowWrongType(*this, "int");
    return num_.i;
}

std::uint64_t TZrXIniTree::TItem::AsUInt() const
{
    if (type_ != xtUInt)
        ThrowWrongType(*this, "uint");
    return num_.u;
}

double TZrXIniTree::TItem::AsDouble() const
{
    if (type_ != xtDouble)
        ThrowWrongType(*this, "double");
    return num_.d;
}

// Sections give an empty string, and string entries give their raw text, unescaped.
std::string TZrXIniTree::TItem::ValueText() const
{
    switch (type_) {
    case xtSection:
        return std::string();
    case xtString:
        return text_;
    case xtBool:
        return num_.b ? "true" : "false";
    case xtInt:
        return IntegerText(num_.i);
    case xtUInt:
        return IntegerText(num_.u);
    case xtDouble: {
        // Without a format, to_chars gives the shortest text that reads back
        // as the same double ("inf", "-inf" and "nan" included).
        char buffer[32];
        const auto result = std::to_chars(buffer, buffer + sizeof buffer, num_.d);
        return std::string(buffer, result.ptr);
    }
    }
    return std::string();
}

TZrXIniTree::TZrXIniTree() = default;

// A new block is opened only when the last one is full, so every block before the last holds size
// built items and only the last holds blockUsed_; items unlinked by Remove are still built and are
// destroyed here too.
TZrXIniTree::~TZrXIniTree()
{
    for (std::size_t b = 0; b < blocks_.size(); ++b) {
        const std::size_t built = b + 1 == blocks_.size() ? blockUsed_ : blocks_[b].size;
        std::destroy_n(blocks_[b].items, built);
        ::operator delete(blocks_[b].items);
    }
}

// Only the direct children of the section are searched, in order, and with duplicate names the
// first one wins; a null section means the root.
TZrXIniTree::TItem* TZrXIniTree::Find(const TItem* section, std::string_view name) const noexcept
{
    const TItem* parent = section ? section : &root_;
    for (TItem* child = parent->first_; child; child = child->next_)
        if (child->name_ == name)
            return child;
    return nullptr;
}

// The item is appended after the parent's last child through last_, so adding costs the same
// whatever the number of siblings, and children keep the order they were added in.
TZrXIniTree::TItem* TZrXIniTree::NewItem(TItem* section, std::string&& name, TType type)
{
    TItem* parent = section ? section : &root_;
    if (parent->type_ != xtSection)
        throw std::logic_error("x-ini entry '" + parent->name_ + "' is not a section and cannot hold items");
    if (blocks_.empty() || blockUsed_ == blocks_.back().size) {
        // Doubling from a small first block: a tree of a few items stays
        // small, a large one costs few allocations and wastes at most one
        // block's tail. The room stays raw until used, so that the memory of
        // a block is written once, when its items are added.
        constexpr std::size_t kFirstBlock = 16;
        constexpr std::size_t kLargestBlock = 1024;
        // Block sizes run 16, 32, 64, 128, 256, 512, then 1024 each: the first six blocks hold
        // 1008 items.
        const std::size_t size = blocks_.empty() ? kFirstBlock : std::min(2 * blocks_.back().size, kLargestBlock);
        // Grown first, so that a failing push_back cannot lose the block.
        if (blocks_.size() == blocks_.capacity())
            blocks_.reserve(std::max<std::size_t>(8, 2 * blocks_.size()));
        blocks_.push_back(TBlock{static_cast<TItem*>(::operator new(size * sizeof(TItem))), size});
        blockUsed_ = 0;
    }
    // Built in place in the raw block; blockUsed_ is raised only after construction succeeds, so
    // the destructor never destroys a slot that was not built.
    TItem& item = *::new (static_cast<void*>(blocks_.back().items + blockUsed_)) TItem();
    ++blockUsed_;
    item.name_ = std::move(name);
    item.type_ = type;
    item.parent_ = parent;
    if (parent->last_)
        parent->last_->next_ = &item;
    else
        parent->first_ = &item;
    parent->last_ = &item;
    // count_ counts every linked item below the root, and operator== relies on it.
    ++count_;
    return &item;
}

TZrXIniTree::TItem* TZrXIniTree::AddSection(TItem* section, std::string name)
{
    return NewItem(section, std::move(name), xtSection);
}

TZrXIniTree::TItem* TZrXIniTree::AddString(TItem* section, std::string name, std::string value)
{
    TItem* item = NewItem(section, std::move(name), xtString);
    item->text_ = std::move(value);
    return item;
}

TZrXIniTree::TItem* TZrXIniTree::AddBool(TItem* section, std::string name, bool value)
{
    TItem* item = NewItem(section, std::move(name), xtBool);
    item->num_.b = value;
    return item;
}

TZrXIniTree::TItem* TZrXIniTree::AddInt(TItem* section, std::string name, std::int64_t value)
{
    TItem* item = NewItem(section, std::move(name), xtInt);
    item->num_.i = value;
    return item;
}

TZrXIniTree::TItem* TZrXIniTree::AddUInt(TItem* section, std::string name, std::uint64_t value)
{
    TItem* item = NewItem(section, std::move(name), xtUInt);
    item->num_.u = value;
    return item;
}

TZrXIniTree::TItem* TZrXIniTree::AddDouble(TItem* section, std::string name, double value)
{
    TItem* item = NewItem(section, std::move(name), xtDouble);
    item->num_.d = value;
    return item;
}

// A null item fails the same check as the root. An entry may change to any other entry type, and
// the numeric value is left to the calling Set method.
void TZrXIniTree::MakeEntry(TItem* item, TType type)
{
    if (!item || item == &root_)
        throw std::logic_error("the root of an x-ini tree cannot become an entry");
    // An empty section may turn into an entry (a writer creates items before
    // it knows their type); one with children would lose them.
    if (item->first_)
        throw std::logic_error("x-ini section '" + item->name_ + "' has items and cannot become an entry");
    item->type_ = type;
    // Swapping with an empty string releases the text's memory, which clear would keep.
    if (type != xtString && !item->text_.empty())
        std::string().swap(item->text_);
}

void TZrXIniTree::SetString(TItem* item, std::string value)
{
    MakeEntry(item, xtString);
    item->text_ = std::move(value);
}

void TZrXIniTree::SetBool(TItem* item, bool value)
{
    MakeEntry(item, xtBool);
    item->num_.b = value;
}

void TZrXIniTree::SetInt(TItem* item, std::int64_t value)
{
    MakeEntry(item, xtInt);
    item->num_.i = value;
}

void TZrXIniTree::SetUInt(TItem* item, std::uint64_t value)
{
    MakeEntry(item, xtUInt);
    item->num_.u = value;
}

void TZrXIniTree::SetDouble(TItem* item, double value)
{
    MakeEntry(item, xtDouble);
    item->num_.d = value;
}

void TZrXIniTree::Remove(TItem* item) noexcept
{
    if (!item || item == &root_ || !item->parent_)
        return;
    TItem* parent = item->parent_;
    TItem* previous = nullptr;
    // A singly linked list, so the previous sibling is found by scanning from the first child.
    for (TItem* child = parent->first_; child != item; child = child->next_) {
        if (!child)
            return; // not linked here: removed before
        previous = child;
    }
    if (previous)
        previous->next_ = item->next_;
    else
        parent->first_ = item->next_;
    if (parent->last_ == item)
        parent->last_ = previous;

    // The unlinked items stay in the pool until the tree goes; only the count
    // has to forget them.
    std::size_t removed = 0;
    const TItem* walk = item;
    for (;;) {
        ++removed;
        if (walk->first_) {
            walk = walk->first_;
            continue;
        }
        // Climbing stops at the item itself, because the item's next_ still points to its former
        // sibling and following it would count that sibling's items as well.
        while (walk != item && !walk->next_)
            walk = walk->parent_;
        if (walk == item)
            break;
        walk = walk->next_;
    }
    count_ -= removed;
    // The descendants keep their parent_ and links, so a pointer into the removed subtree stays
    // valid until the tree is destroyed.
    item->parent_ = nullptr;
    item->next_ = nullptr;
}

// Walks the source in preorder and keeps target on the copy of each source item's parent, so the
// NewItem appends rebuild the same order; removed items are unlinked and are not copied.
var_a_legacy::var_a<TZrXIniTree*> TZrXIniTree::CreateCopy() const
{
    auto copy = var_a_legacy::make_var_a<TZrXIniTree>();
    TItem* target = copy->Root(); // the copy of `source`'s parent
    const TItem* source = root_.first_;
    while (source) {
        TItem* item = copy->NewItem(target, std::string(source->name_), source->type_);
        item->text_ = source->text_;
        item->num_ = source->num_;
        if (source->first_) {
            target = item;
            source = source->first_;
            continue;
        }
        while (!source->next_) {
            source = source->parent_;
            // Climbing back to the root means every item has been copied.
            if (source == &root_)
                return copy;
            target = target->parent_;
        }
        source = source->next_;
    }
    return copy;
}

// Different counts rule out equality cheaply before any walk; after that, both trees are walked in
// lockstep preorder.
bool TZrXIniTree::operator==(const TZrXIniTree& other) const noexcept
{
    if (count_ != other.count_)
        return false;
    const TItem* a = root_.first_;
    const TItem* b = other.root_.first_;
    while (a && b) {
        if (!SameItem(*a, *b))
            return false;
        if (a->first_ || b->first_) {
            if (!a->first_ || !b->first_)
                return false;
            a = a->first_;
            b = b->first_;
            continue;
        }
        // The two walks always descend together, so they climb at equal depths and reach their
        // roots on the same step.
        while (!a->next_ && !b->next_) {
            a = a->parent_;
            b = b->parent_;
            if (a == &root_ || b == &other.root_)
                return a == &root_ && b == &other.root_;
        }
        // One item has a next sibling and the other does not, so the shapes differ.
        if (!a->next_ || !b->next_)
            return false;
        a = a->next_;
        b = b->next_;
    }
    return !a && !b;
}

namespace ZrXIniValue {

// Accepts int and uint items within the inclusive range [min, max]: a uint 5 read with [0, 10]
// gives 5, and a uint of 2^63 exceeds any int64 max and throws.
std::int64_t ReadInt(const TZrXIniTree::TItem& item, std::int64_t min, std::int64_t max)
{
    if (item.Type() == TZrXIniTree::xtInt) {
        const std::int64_t value = item.AsInt();
        if (value < min || value > max)
            ThrowDoesNotFit(item, "[" + IntegerText(min) + ", " + IntegerText(max) + "]");
        return value;
    }
    if (item.Type() == TZrXIniTree::xtUInt) {
        const std::uint64_t value = item.AsUInt();
        // No uint fits a negative max; once value is no more than a max that is not negative, the
        // cast to int64 below is exact.
        if (max < 0 || value > static_cast<std::uint64_t>(max))
            ThrowDoesNotFit(item, "[" + IntegerText(min) + ", " + IntegerText(max) + "]");
        const auto signed_value = static_cast<std::int64_t>(value);
        // min may be positive: a uint 5 read with [10, 20] throws here.
        if (signed_value < min)
            ThrowDoesNotFit(item, "[" + IntegerText(min) + ", " + IntegerText(max) + "]");
        return signed_value;
    }
    // ThrowWrongType does not return, so no return value is needed.
    ThrowWrongType(item, "int or uint");
}

// The lower bound is always 0: an int entry of -1 throws, and an int entry of 7 with max 10 gives
// 7.
std::uint64_t ReadUInt(const TZrXIniTree::TItem& item, std::uint64_t max)
{
    if (item.Type() == TZrXIniTree::xtUInt) {
        const std::uint64_t value = item.AsUInt();
        if (value > max)
            ThrowDoesNotFit(item, "[0, " + IntegerText(max) + "]");
        return value;
    }
    if (item.Type() == TZrXIniTree::xtInt) {
        const std::int64_t value = item.AsInt();
        if (value < 0 || static_cast<std::uint64_t>(value) > max)
            ThrowDoesNotFit(item, "[0, " + IntegerText(max) + "]");
        return static_cast<std::uint64_t>(value);
    }
    ThrowWrongType(item, "int or uint");
}

} // namespace ZrXIniValue

TZrXIniTreeWriter::TZrXIniTreeWriter(const TZrXIniTreeHandle& tree) : tree_(tree) {}

// Returns an existing item of that name whatever its type, section included; otherwise it adds an
// empty string entry that a Set call can retype later.
TZrXIniTree::TItem* TZrXIniTreeWriter::FindCreateFE(const std::string& name, TZrXIniTree::TItem* section)
{
    if (!tree_)
        throw std::runtime_error("cannot write the entry '" + name + "': the writer holds no tree");
    if (TZrXIniTree::TItem* item = tree_->Find(section, name))
        return item;
    return tree_->AddString(section, name, std::string());
}

void TZrXIniTreeWriter::throw_not_found_w(const std::string& name) const
{
    throw std::runtime_error("cannot write the entry '" + name + "'");
}

// These names appear in error messages and in the type attribute that the text writer emits;
// "unknown" covers values outside the enum.
const char* ZrXIniTypeName(TZrXIniTree::TType type) noexcept
{
    switch (type) {
    case TZrXIniTree::xtSection:
        return "section";
    case TZrXIniTree::xtString:
        return "string";
    case TZrXIniTree::xtBool:
        return "bool";
    case TZrXIniTree::xtInt:
        return "int";
    case TZrXIniTree::xtUInt:
        return "uint";
    case TZrXIniTree::xtDouble:
        return "double";
    }
    return "unknown";
}
