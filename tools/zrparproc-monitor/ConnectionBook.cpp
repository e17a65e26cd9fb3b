/*
 * Counts connections per peer address and in total under one mutex. Admit reserves a place and
 * returns a shared ticket whose deleter calls Release, so the place comes back when the last copy
 * goes.
 */
#include "ConnectionBook.h"

TZrConnectionBook::TZrConnectionBook(std::size_t maxTotal, std::size_t maxPerAddress)
    : maxTotal_(maxTotal), maxPerAddress_(maxPerAddress)
{
}

TZrConnectionBook::TTicket TZrConnectionBook::Admit(const std::string& address)
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (total_ >= maxTotal_)
            return nullptr;
        std::size_t& held = byAddress_[address];
        if (held >= maxPerAddress_)
            return nullptr;
        ++held;
        ++total_;
    }
    // The book's own pointer serves only as a non-null value. The address is captured by value so
    // Release finds the same entry.
    return TTicket(static_cast<void*>(this), [this, address](void*) { Release(address); });
}

void TZrConnectionBook::Release(const std::string& address)
{
    std::lock_guard<std::mutex> lock(mutex_);
    --total_;
    const auto it = byAddress_.find(address);
    // An entry is erased at zero so that the map does not keep every peer ever seen.
    if (it != byAddress_.end() && --it->second == 0)
        byAddress_.erase(it);
}
