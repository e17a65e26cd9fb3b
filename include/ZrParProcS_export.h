// The one export macro of libZrParProcS: only names marked with it leave the
// shared library.
#pragma once

#define ZRPARPROCS_EXPORT __attribute__((visibility("default")))
