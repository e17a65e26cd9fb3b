// Whether a file may be believed: settings that name the server which
// receives the database password, and the password itself, are taken only
// from files that no other user could have written (or, for a secret, read).
#pragma once

#include "ZrCoreExport.h"
#include "ZrPath.h"

#include <string>

enum class TZrFileTrust {
    // A regular file of this user or of root (root could change anything
    // anyway) that neither group nor others can write. Links are followed:
    // the file they lead to is checked.
    Settings,
    // A regular file of this user, not a link, that neither group nor others
    // can read or write, of at most ZrSecretFileMaxSize bytes.
    Secret,
};

constexpr long long ZrSecretFileMaxSize = 4096;

enum class TZrFileTrustVerdict {
    Trusted,
    Missing,    // nothing there (or a directory on the way is missing)
    Unreadable, // there, but this process cannot open it
    Untrusted,  // opened, but it breaks the rule
};

struct TZrFileTrustCheck {
    TZrFileTrustVerdict verdict = TZrFileTrustVerdict::Trusted;
    // For people: the path, why the file is not used and the command that
    // mends it ("chmod 600 PATH"); empty when trusted.
    std::string problem;
    // Untrusted for its size alone: everything else about it is right.
    bool onlyTooLarge = false;
};

// Opens `path` for reading and checks the opened file (never a second look
// at the path), so that what is checked is what is read. Never waits: a FIFO
// or a device is refused without being read. Returns the descriptor
// (close-on-exec), or -1 with `check` saying why.
ZRCOREUTILS_EXPORT int ZrOpenTrustedFile(const TZrPath& path, TZrFileTrust rule, TZrFileTrustCheck& check);

// The same check, the file closed again.
ZRCOREUTILS_EXPORT TZrFileTrustCheck ZrCheckFileTrust(const TZrPath& path, TZrFileTrust rule);
