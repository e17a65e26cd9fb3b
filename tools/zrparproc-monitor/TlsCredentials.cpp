#include "TlsCredentials.h"

#include "TrustedFile.h"

#include <openssl/err.h>
#include <openssl/pem.h>

namespace {

struct TFreeBio {
    void operator()(BIO* bio) const { BIO_free(bio); }
};
using TBio = std::unique_ptr<BIO, TFreeBio>;

// An encrypted key is refused instead of asking for its pass phrase on a
// terminal that a service does not have.
int NoPassPhrase(char*, int, int, void*)
{
    return -1;
}

// OpenSSL's reason for the last failure, for the message.
std::string OpenSslReason()
{
    const unsigned long code = ERR_peek_last_error();
    ERR_clear_error();
    if (code == 0)
        return std::string();
    char text[256];
    ERR_error_string_n(code, text, sizeof text);
    return std::string(" (") + text + ")";
}

} // namespace

bool TZrTlsCredentials::Load(const std::string& certPath, const std::string& keyPath, std::string& error)
{
    chain_.clear();
    key_.reset();
    std::string bytes;
    std::string problem;
    if (!ZrReadTrustedFile(keyPath, TZrFileTrust::Secret, bytes, problem)) {
        error = "the TLS key file is not used: " + problem;
        return false;
    }
    {
        TBio bio(BIO_new_mem_buf(bytes.data(), static_cast<int>(bytes.size())));
        key_.reset(bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, NoPassPhrase, nullptr) : nullptr);
    }
    OPENSSL_cleanse(bytes.data(), bytes.size());
    if (!key_) {
        error = "the TLS key file " + keyPath + " holds no unencrypted PEM private key" + OpenSslReason();
        return false;
    }

    // The certificate is public, but whoever could change its file would
    // choose what the monitor presents: it follows the settings' rule.
    if (!ZrReadTrustedFile(certPath, TZrFileTrust::Settings, bytes, problem)) {
        error = "the TLS certificate file is not used: " + problem;
        key_.reset();
        return false;
    }
    TBio bio(BIO_new_mem_buf(bytes.data(), static_cast<int>(bytes.size())));
    while (X509* cert = bio ? PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr) : nullptr)
        chain_.emplace_back(cert);
    // The end of the file reads as an error too.
    ERR_clear_error();
    if (chain_.empty()) {
        error = "the TLS certificate file " + certPath + " holds no PEM certificate";
    } else if (X509_check_private_key(chain_.front().get(), key_.get()) != 1) {
        ERR_clear_error();
        error = "the key in " + keyPath + " is not the key of the certificate in " + certPath;
    } else {
        std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> trial(SSL_CTX_new(TLS_server_method()), SSL_CTX_free);
        if (trial && SetUp(*trial))
            return true;
        error = "OpenSSL refuses the certificate of " + certPath + " or its key" + OpenSslReason();
    }
    chain_.clear();
    key_.reset();
    return false;
}

bool TZrTlsCredentials::SetUp(SSL_CTX& ctx) const
{
    if (!key_ || chain_.empty())
        return false;
    if (SSL_CTX_set_min_proto_version(&ctx, TLS1_2_VERSION) != 1)
        return false;
    SSL_CTX_set_options(&ctx, SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION | SSL_OP_CIPHER_SERVER_PREFERENCE);
    if (SSL_CTX_use_certificate(&ctx, chain_.front().get()) != 1)
        return false;
    for (std::size_t i = 1; i < chain_.size(); ++i)
        if (SSL_CTX_add1_chain_cert(&ctx, chain_[i].get()) != 1)
            return false;
    return SSL_CTX_use_PrivateKey(&ctx, key_.get()) == 1 && SSL_CTX_check_private_key(&ctx) == 1;
}
