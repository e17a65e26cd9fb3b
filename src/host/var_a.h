// Shared handle with an atomically counted control block.
//
// A handle is a pair of pointers: the control block and the object. Copying a
// handle adds a reference, releasing one removes it, and the last release calls
// the block's destroy function. TEmbedded_var_a_item<T> places the object right
// behind its control block, so an object and its count cost one allocation.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <new>
#include <type_traits>
#include <utility>

namespace var_a_legacy {

struct var_a_item {
    std::atomic<std::int64_t> refcount{1};
    void (*destroy)(var_a_item*) = nullptr;

    void AddRef() noexcept { refcount.fetch_add(1, std::memory_order_relaxed); }
    void Release() noexcept
    {
        // acq_rel: the thread that destroys must see every write made through
        // the other handles before they were released.
        if (refcount.fetch_sub(1, std::memory_order_acq_rel) == 1)
            destroy(this);
    }
};

// Control block with the object stored directly behind it.
template <class T>
struct TEmbedded_var_a_item : var_a_item {
    alignas(T) unsigned char storage[sizeof(T)];

    T* object() noexcept { return std::launder(reinterpret_cast<T*>(storage)); }

    // Builds T in a new block; the block holds one reference, owned by the
    // caller. If T's constructor throws, the block is freed and the exception
    // passes on.
    template <class... Args>
    static TEmbedded_var_a_item* Create(Args&&... args)
    {
        void* raw = ::operator new(sizeof(TEmbedded_var_a_item), std::align_val_t(alignof(TEmbedded_var_a_item)));
        auto* block = ::new (raw) TEmbedded_var_a_item();
        try {
            ::new (static_cast<void*>(block->storage)) T(std::forward<Args>(args)...);
        } catch (...) {
            block->~TEmbedded_var_a_item();
            ::operator delete(raw, std::align_val_t(alignof(TEmbedded_var_a_item)));
            throw;
        }
        block->destroy = &Destroy;
        return block;
    }

    static void Destroy(var_a_item* item) noexcept
    {
        auto* block = static_cast<TEmbedded_var_a_item*>(item);
        block->object()->~T();
        block->~TEmbedded_var_a_item();
        ::operator delete(static_cast<void*>(block), std::align_val_t(alignof(TEmbedded_var_a_item)));
    }

private:
    TEmbedded_var_a_item() = default;
};

template <class P>
class var_a;

// Handle to a T; empty when its control block is null.
template <class T>
class var_a<T*> {
public:
    using element_type = T;

    var_a() noexcept = default;
    var_a(std::nullptr_t) noexcept {}

    // Adopts one reference of `item`, which must keep `object` alive.
    var_a(var_a_item* item, T* object) noexcept : item_(item), object_(item ? object : nullptr) {}

    var_a(const var_a& other) noexcept : item_(other.item_), object_(other.object_)
    {
        if (item_)
            item_->AddRef();
    }
    var_a(var_a&& other) noexcept : item_(other.item_), object_(other.object_)
    {
        other.item_ = nullptr;
        other.object_ = nullptr;
    }
    // A handle to a derived object converts to a handle to its base.
    template <class U, class = std::enable_if_t<std::is_convertible_v<U*, T*>>>
    var_a(const var_a<U*>& other) noexcept : item_(other.item()), object_(other.get())
    {
        if (item_)
            item_->AddRef();
    }

    ~var_a() { reset(); }

    var_a& operator=(var_a other) noexcept
    {
        swap(other);
        return *this;
    }

    void reset() noexcept
    {
        var_a_item* item = item_;
        item_ = nullptr;
        object_ = nullptr;
        if (item)
            item->Release();
    }
    void swap(var_a& other) noexcept
    {
        std::swap(item_, other.item_);
        std::swap(object_, other.object_);
    }

    T* get() const noexcept { return object_; }
    T* operator->() const noexcept { return object_; }
    T& operator*() const noexcept { return *object_; }
    explicit operator bool() const noexcept { return item_ != nullptr; }
    var_a_item* item() const noexcept { return item_; }
    std::int64_t use_count() const noexcept { return item_ ? item_->refcount.load(std::memory_order_relaxed) : 0; }

private:
    var_a_item* item_ = nullptr;
    T* object_ = nullptr;
};

template <class T, class U>
bool operator==(const var_a<T*>& a, const var_a<U*>& b) noexcept
{
    return a.item() == b.item();
}
template <class T, class U>
bool operator!=(const var_a<T*>& a, const var_a<U*>& b) noexcept
{
    return !(a == b);
}

// Makes a T in one allocation together with its control block.
template <class T, class... Args>
var_a<T*> make_var_a(Args&&... args)
{
    auto* block = TEmbedded_var_a_item<T>::Create(std::forward<Args>(args)...);
    return var_a<T*>(block, block->object());
}

} // namespace var_a_legacy
