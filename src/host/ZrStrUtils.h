// Text helpers of the core utility library.
#pragma once

#include "ZrCoreExport.h"

#include <string>

// Upper case of a UTF-8 text by Unicode rules, independent of the process
// locale ("jürgen" gives "JÜRGEN"). Bytes that are not valid UTF-8 are kept
// as they are; ASCII letters among them are still upper-cased.
ZRCOREUTILS_EXPORT std::string toupper_locale(const std::string& text);

// True when `text` is valid UTF-8 (no overlong forms, surrogates or code
// points above U+10FFFF).
ZRCOREUTILS_EXPORT bool ZrIsValidUtf8(const char* data, std::size_t size) noexcept;

namespace Zeralith {
// printf-style formatting into a std::string.
ZRCOREUTILS_EXPORT std::string ssprintf(const char* format, ...) __attribute__((format(printf, 1, 2)));
} // namespace Zeralith
