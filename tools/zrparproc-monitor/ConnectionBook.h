// The connections a server holds, by peer address: a bound on each address
// and on all together, so that one peer (or many) holding connections open
// cannot take every place.
#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <string>

class TZrConnectionBook {
public:
    // A held place; it is given back when the last copy goes.
    using TTicket = std::shared_ptr<void>;

    TZrConnectionBook(std::size_t maxTotal, std::size_t maxPerAddress);

    // A place for a connection from `address`, or null when that address or
    // the server holds its most already. The book must outlive its tickets.
    TTicket Admit(const std::string& address);

private:
    void Release(const std::string& address);

    const std::size_t maxTotal_;
    const std::size_t maxPerAddress_;
    std::mutex mutex_;
    std::size_t total_ = 0;
    std::map<std::string, std::size_t> byAddress_;
};
