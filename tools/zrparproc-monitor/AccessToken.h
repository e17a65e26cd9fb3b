// The access token of a monitor that is reachable from other computers.
//
// The token is read from a file that only its owner may read (the rule of the
// password file), never from the command line, where every user of the
// computer could see it. A request carries it in the cookie that the
// one-time login URL sets, or as "Authorization: Bearer TOKEN".
#pragma once

#include <mutex>
#include <string>

// Reads the token from `path`. False with `error` set when the file is not
// trusted (see ZrOpenTrustedFile, rule Secret) or the token is not 16 to
// 1024 characters of A-Z a-z 0-9 . _ ~ + / = - (one line end after it is
// dropped).
bool ZrReadAccessToken(const std::string& path, std::string& token, std::string& error);

// Whether `given` equals `expected`, in a time that depends only on the
// length of `expected`.
bool ZrSameSecret(const std::string& given, const std::string& expected);

class TZrAccessGuard {
public:
    // `token` empty: every request is let in.
    TZrAccessGuard(std::string token, int port);

    bool Enabled() const { return !token_.empty(); }
    // The cookie's name (per port: cookies do not tell ports apart).
    const std::string& CookieName() const { return cookieName_; }
    const std::string& Token() const { return token_; }

    // Whether a request with these Cookie and Authorization headers may in.
    bool Admits(const std::string& cookieHeader, const std::string& authorization) const;

    // The code of the one-time login URL; a new one on every call.
    std::string NewLoginCode();
    // True once for the code of the last NewLoginCode(); it is spent then.
    bool SpendLoginCode(const std::string& code);

private:
    std::string token_;
    std::string cookieName_;
    std::mutex mutex_;
    std::string loginCode_; // empty: spent
};
