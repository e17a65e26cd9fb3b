// Each person's own database login: "db_login.x-ini" in the configuration
// directory of the person's settings root, beside ZrParProc.x-ini. It names
// the login and nothing secret (the password stays in the password file).
// The configuration object of the library knows nothing of it: the programs
// apply it themselves (ZrDbAccount.h).
#pragma once

#include <ZrFileTrust.h>

#include <string>

// The file's bare name.
inline constexpr const char kZrDbLoginFileName[] = "db_login.x-ini";

// The login file as found.
struct TZrDbLoginFile {
    std::string path; // empty when the configuration directory cannot be named
    // Trusted: read. Missing: nothing there (or no directory to look in).
    // Unreadable, Untrusted: there, but not used.
    TZrFileTrustVerdict verdict = TZrFileTrustVerdict::Missing;
    // Why it is not used, with the command that mends it; or why there is
    // no directory to look in.
    std::string problem;
    std::string username; // the login it names; empty when it names none

    // There, but must not be used: a program refuses to go on rather than
    // connect with another account than the person chose.
    bool Refused() const noexcept
    {
        return verdict == TZrFileTrustVerdict::Unreadable || verdict == TZrFileTrustVerdict::Untrusted;
    }
};

// Reads the file under the same rule as the other settings files: a regular
// file of this user or of root that neither group nor others can write, and
// a valid tree. Never throws.
TZrDbLoginFile ZrReadDbLoginFile();

// The file's path, the configuration directory made when missing. Throws
// std::runtime_error when there is no settings root or it is refused.
std::string ZrDbLoginFilePath();

// Replaces the file in one step with one that names `username` (never
// writable by group or others), holding the lock beside it. Throws
// std::runtime_error naming the file.
void ZrWriteDbLoginFile(const std::string& username);

// Removes the file under the same lock; false when there was none. Throws
// std::runtime_error naming the file when it cannot be removed.
bool ZrRemoveDbLoginFile();
