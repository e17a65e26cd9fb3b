// The one export macro of libZrParProcS: only names marked with it leave the
// shared library.
#pragma once

// The public headers and the host's headers they include use C++17
// (std::string_view, if constexpr); an older language mode would fail deep
// inside them instead of here.
#if defined(__cplusplus) && __cplusplus < 201703L
#error "ZrParProcS needs C++17 or later: compile with -std=c++17 (CMake: the ZrParProcS::ZrParProcS target sets it)"
#endif

#define ZRPARPROCS_EXPORT __attribute__((visibility("default")))
