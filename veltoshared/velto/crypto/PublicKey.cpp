/*
 * Reads the text through an OpenSSL memory BIO and reports whether the key it holds has the plain
 * RSA type.
 */
#include "velto/crypto/PublicKey.h"

#include <climits>

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

namespace Velto {

bool isRSAPublicKeyPem(const std::string& pem)
{
    // The BIO takes its length as an int, so a longer text is refused before the cast.
    if (pem.empty() || pem.size() > static_cast<std::size_t>(INT_MAX)) {
        return false;
    }
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    if (bio == nullptr) {
        return false;
    }
    EVP_PKEY* key = PEM_read_bio_PUBKEY(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    const bool rsa = key != nullptr && EVP_PKEY_base_id(key) == EVP_PKEY_RSA;
    EVP_PKEY_free(key);
    return rsa;
}

}  // namespace Velto
