// Export macros of the two host libraries.
#pragma once

#define ZRCOREUTILS_EXPORT __attribute__((visibility("default")))
#define ZRCONFIG_EXPORT __attribute__((visibility("default")))
