#include "db/ZrOpenDb_internal.h"

#include <cerrno>
#include <climits>
#include <cstdlib>

namespace {

// The environment variable `name` as a positive whole number of seconds, or
// `fallback` when it is unset or anything else.
int SecondsFromEnvironment(const char* name, int fallback)
{
    const char* text = std::getenv(name);
    if (text == nullptr || *text < '0' || *text > '9')
        return fallback;
    char* end = nullptr;
    errno = 0;
    const long value = std::strtol(text, &end, 10);
    if (errno != 0 || *end != '\0' || value <= 0 || value > INT_MAX)
        return fallback;
    return static_cast<int>(value);
}

} // namespace

int ZrDbConnectTimeout()
{
    // Without a time-out libpq waits for ever on a server that accepts and
    // never answers. An explicit option overrides libpq's own reading of
    // PGCONNECT_TIMEOUT, so the variable is honoured here.
    return SecondsFromEnvironment("PGCONNECT_TIMEOUT", 10);
}

int ZrDbTimeout()
{
    // Kept in milliseconds by the server, which must fit its 32-bit setting.
    constexpr int kMaxSeconds = INT_MAX / 1000;
    const int seconds = SecondsFromEnvironment("ZR_DB_TIMEOUT", 10);
    return seconds > kMaxSeconds ? kMaxSeconds : seconds;
}
