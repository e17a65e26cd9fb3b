// The certificate and private key a monitor serves HTTPS with.
//
// The key is read from a file that only its owner may read (the rule of the
// password file), checked on the opened file; the certificate file, public
// by nature, may hold the certificate's chain after it.
#pragma once

#include <openssl/ssl.h>

#include <memory>
#include <string>
#include <vector>

class TZrTlsCredentials {
public:
    // Reads both PEM files. False with `error` set when the key file is not
    // trusted (see ZrOpenTrustedFile, rule Secret), a file holds no usable
    // certificate or unencrypted key, or the key is not the certificate's.
    bool Load(const std::string& certPath, const std::string& keyPath, std::string& error);

    bool Loaded() const { return key_ != nullptr; }

    // Sets `ctx` up to serve with them, TLS 1.2 or newer. False when OpenSSL
    // refuses.
    bool SetUp(SSL_CTX& ctx) const;

private:
    struct TFreeX509 {
        void operator()(X509* cert) const { X509_free(cert); }
    };
    struct TFreeKey {
        void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
    };
    std::vector<std::unique_ptr<X509, TFreeX509>> chain_; // the certificate first
    std::unique_ptr<EVP_PKEY, TFreeKey> key_;
};
