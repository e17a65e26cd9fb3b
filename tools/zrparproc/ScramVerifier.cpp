/*
 * Builds the text form PostgreSQL stores for a SCRAM-SHA-256 password, from a password, a salt and
 * an iteration count, and makes random salts for it. The key derivation runs PBKDF2, then two
 * HMACs and one hash, all with SHA-256.
 */
#include "ScramVerifier.h"

#include <QCryptographicHash>
#include <QMessageAuthenticationCode>
#include <QPasswordDigestor>
#include <QRandomGenerator>

#include <array>

namespace {

constexpr QCryptographicHash::Algorithm kSha256 = QCryptographicHash::Sha256;
// 32 bytes, the size of a SHA-256 output.
constexpr int kKeyLength = 32;
constexpr int kSaltLength = 16;

} // namespace

std::string ZrScramSha256Verifier(const std::string& password, const QByteArray& salt, int iterations)
{
    const QByteArray salted =
        QPasswordDigestor::deriveKeyPbkdf2(kSha256, QByteArray::fromStdString(password), salt, iterations, kKeyLength);
    const QByteArray clientKey = QMessageAuthenticationCode::hash(QByteArrayLiteral("Client Key"), salted, kSha256);
    const QByteArray storedKey = QCryptographicHash::hash(clientKey, kSha256);
    const QByteArray serverKey = QMessageAuthenticationCode::hash(QByteArrayLiteral("Server Key"), salted, kSha256);
    return "SCRAM-SHA-256$" + std::to_string(iterations) + ":" + salt.toBase64().toStdString() + "$" +
           storedKey.toBase64().toStdString() + ":" + serverKey.toBase64().toStdString();
}

QByteArray ZrScramSalt()
{
    // 16 bytes as 32-bit words: 16 / 4 = 4 words.
    std::array<quint32, kSaltLength / sizeof(quint32)> words{};
    // The count passed is in words, not bytes.
    QRandomGenerator::system()->fillRange(words.data(), static_cast<qsizetype>(words.size()));
    // The words' raw bytes become the salt; their byte order does not matter for random data.
    return QByteArray(reinterpret_cast<const char*>(words.data()), kSaltLength);
}
