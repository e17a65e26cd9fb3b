// The form in which PostgreSQL keeps a password for SCRAM-SHA-256, made on
// the client, so that a new login's password never reaches the server (whose
// log may hold every statement) in the clear.
#pragma once

#include <QByteArray>

#include <string>

// "SCRAM-SHA-256$<iterations>:<salt>$<StoredKey>:<ServerKey>" (base64 each;
// RFC 5802 and 7677): SaltedPassword = PBKDF2-HMAC-SHA-256 of `password` with
// `salt`, ClientKey = HMAC(SaltedPassword, "Client Key"), StoredKey =
// SHA-256(ClientKey), ServerKey = HMAC(SaltedPassword, "Server Key").
// PostgreSQL prepares a password that is not ASCII (SASLprep) before it hashes
// it; the caller keeps to ASCII, which it takes as it is.
std::string ZrScramSha256Verifier(const std::string& password, const QByteArray& salt, int iterations);

// A new random salt of 16 bytes, from the system's source.
QByteArray ZrScramSalt();
