/*
 * Reads the monitor's access token from a file that ZrReadTrustedFile checks under the Secret
 * rule, and compares secrets in a time set by the expected length. TZrAccessGuard then admits a
 * request by its Bearer header or by its per-port cookie. The guard holds one login code at a time
 * under its mutex: NewLoginCode replaces it and SpendLoginCode clears it on a match, so each code
 * is taken once.
 */
#include "AccessToken.h"

#include "TrustedFile.h"

#include <QRandomGenerator>

#include <cstdio>
#include <cstring>

namespace {

bool TokenCharacter(char c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
           std::strchr("._~+/=-", c) != nullptr;
}

// The value of cookie `name` in a Cookie header ("a=1; b=2"), or empty.
std::string CookieValue(const std::string& header, const std::string& name)
{
    // Walks the pairs split at ';', skipping leading spaces, and returns the first match: for
    // "a=1; b=2" and name "b" it yields "2". A bare "b=" is passed over because the pair must be
    // longer than the name.
    std::size_t at = 0;
    while (at < header.size()) {
        std::size_t end = header.find(';', at);
        if (end == std::string::npos)
            end = header.size();
        std::size_t start = at;
        while (start < end && header[start] == ' ')
            ++start;
        const std::string pair = header.substr(start, end - start);
        if (pair.size() > name.size() && pair.compare(0, name.size(), name) == 0 && pair[name.size()] == '=')
            return pair.substr(name.size() + 1);
        at = end + 1;
    }
    return std::string();
}

} // namespace

bool ZrReadAccessToken(const std::string& path, std::string& token, std::string& error)
{
    std::string bytes;
    std::string problem;
    if (!ZrReadTrustedFile(path, TZrFileTrust::Secret, bytes, problem)) {
        error = "the token file is not used: " + problem;
        return false;
    }
    // Drops one trailing "\n" and then one "\r", so "abc\r\n" becomes "abc". Any other line break
    // stays and fails the character check below.
    if (!bytes.empty() && bytes.back() == '\n')
        bytes.pop_back();
    if (!bytes.empty() && bytes.back() == '\r')
        bytes.pop_back();
    bool valid = bytes.size() >= 16 && bytes.size() <= 1024;
    for (char c : bytes)
        valid = valid && TokenCharacter(c);
    if (!valid) {
        // The token itself is never shown.
        error = "the token in " + path + " must be one line of 16 to 1024 characters of A-Z a-z 0-9 . _ ~ + / = -";
        return false;
    }
    token = bytes;
    return true;
}

bool ZrSameSecret(const std::string& given, const std::string& expected)
{
    if (expected.empty())
        return false;
    // Every byte of `expected` is looked at whatever `given` holds.
    unsigned char differ = given.size() == expected.size() ? 0 : 1;
    for (std::size_t i = 0; i < expected.size(); ++i) {
        // The given bytes are cycled with i % size so every read stays in range: "ab" against
        // "abc" compares a, b, a. A length mismatch has already set differ.
        const char g = given.empty() ? '\0' : given[i % given.size()];
        differ |= static_cast<unsigned char>(g ^ expected[i]);
    }
    return differ == 0;
}

TZrAccessGuard::TZrAccessGuard(std::string token, int port)
    : token_(std::move(token)), cookieName_("zrparproc_monitor_" + std::to_string(port))
{
}

bool TZrAccessGuard::Admits(const std::string& cookieHeader, const std::string& authorization) const
{
    if (token_.empty())
        return true;
    const std::string bearer = "Bearer ";
    // Only the exact prefix "Bearer " with one space counts. When it is present the cookie is not
    // looked at, so a wrong Bearer token is refused even alongside a good cookie.
    if (authorization.compare(0, bearer.size(), bearer) == 0)
        return ZrSameSecret(authorization.substr(bearer.size()), token_);
    return ZrSameSecret(CookieValue(cookieHeader, cookieName_), token_);
}

std::string TZrAccessGuard::NewLoginCode()
{
    std::string code;
    char hex[17];
    // Four 64-bit values from the system generator, each printed as 16 lowercase hex digits, make
    // a 64-character code. The 17-byte buffer leaves room for the terminating NUL.
    for (int i = 0; i < 4; ++i) {
        std::snprintf(hex, sizeof hex, "%016llx",
                      static_cast<unsigned long long>(QRandomGenerator::system()->generate64()));
        code += hex;
    }
    // Only the store is locked, so a later call replaces an earlier code that was not spent.
    std::lock_guard<std::mutex> lock(mutex_);
    loginCode_ = code;
    return code;
}

bool TZrAccessGuard::SpendLoginCode(const std::string& code)
{
    std::lock_guard<std::mutex> lock(mutex_);
    // An empty stored code means none is outstanding, so every code fails until NewLoginCode runs
    // again.
    if (loginCode_.empty() || !ZrSameSecret(code, loginCode_))
        return false;
    loginCode_.clear();
    return true;
}
