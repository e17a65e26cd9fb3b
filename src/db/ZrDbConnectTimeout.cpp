#include "db/ZrOpenDb_internal.h"

#include <cerrno>
#include <climits>
#include <cstdlib>

int ZrDbConnectTimeout()
{
    // Without a time-out libpq waits for ever on a server that accepts and
    // never answers. An explicit option overrides libpq's own reading of
    // PGCONNECT_TIMEOUT, so the variable is honoured here.
    const int fallback = 10;
    const char* text = std::getenv("PGCONNECT_TIMEOUT");
    if (text == nullptr || *text < '0' || *text > '9')
        return fallback;
    char* end = nullptr;
    errno = 0;
    const long value = std::strtol(text, &end, 10);
    if (errno != 0 || *end != '\0' || value <= 0 || value > INT_MAX)
        return fallback;
    return static_cast<int>(value);
}
