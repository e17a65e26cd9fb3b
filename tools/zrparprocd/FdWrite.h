// Writes a whole buffer to a descriptor: short writes are continued and
// EINTR retried. False on any other error (the disk full, a closed pipe).
#pragma once

#include <cerrno>
#include <cstddef>
#include <string>
#include <unistd.h>

inline bool ZrWriteAll(int fd, const char* data, std::size_t size)
{
    while (size > 0) {
        const ssize_t n = write(fd, data, size);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

inline bool ZrWriteAll(int fd, const std::string& text)
{
    return ZrWriteAll(fd, text.data(), text.size());
}
