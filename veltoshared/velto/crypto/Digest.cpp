/*
 * Computes SHA digests as lower-case hex through OpenSSL and compares texts in constant time. The
 * three SHA-2 and SHA-1 functions share one helper that throws on failure, whereas the two
 * SHA3-512 functions report an OpenSSL error code instead. Of those, appendDigestHex is built for
 * frequent calls and reuses its algorithm object and context.
 */
#include "velto/crypto/Digest.h"

#include <array>
#include <memory>
#include <new>

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>

#include "velto/base/common.h"

namespace Velto {

namespace {

// The buffer has room for the largest digest OpenSSL produces; length says how many bytes this
// algorithm filled, and only those become hex.
std::string evpDigestHex(const std::string& text, const EVP_MD* md)
{
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int length = 0;
    if (EVP_Digest(text.data(), text.size(), digest.data(), &length, md, nullptr) != 1) {
        // Only an allocation failure inside OpenSSL gets here.
        throw std::bad_alloc();
    }
    return bytesToHex(digest.data(), length);
}

}  // namespace

std::string sha1Hex(const std::string& text)
{
    return evpDigestHex(text, EVP_sha1());
}

std::string sha256Hex(const std::string& text)
{
    return evpDigestHex(text, EVP_sha256());
}

std::string sha512Hex(const std::string& text)
{
    return evpDigestHex(text, EVP_sha512());
}

// The caller tells success from failure by which alternative the variant holds. Context and digest
// buffer are freed by hand, so each early return has to release what exists so far.
DigestHexResult digestHex(const std::string& text)
{
    EVP_MD_CTX* context = EVP_MD_CTX_new();
    if (!context) {
        return ERR_get_error();
    }
    if (EVP_DigestInit_ex(context, EVP_sha3_512(), nullptr) != 1 ||
        EVP_DigestUpdate(context, text.data(), text.size()) != 1) {
        EVP_MD_CTX_free(context);
        return ERR_get_error();
    }
    const int size = EVP_MD_get_size(EVP_sha3_512());
    auto* digest = static_cast<unsigned char*>(OPENSSL_malloc(static_cast<std::size_t>(size)));
    if (!digest) {
        EVP_MD_CTX_free(context);
        return ERR_get_error();
    }
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(context, digest, &length) != 1) {
        OPENSSL_free(digest);
        EVP_MD_CTX_free(context);
        return ERR_get_error();
    }
    EVP_MD_CTX_free(context);
    std::string hex = bytesToHex(digest, length);
    OPENSSL_free(digest);
    return hex;
}

// An empty optional means success. The digest is finished before out is touched, so out keeps its
// content when OpenSSL reports an error.
std::optional<unsigned long> appendDigestHex(const char* data, std::size_t size, std::string& out)
{
    // An implicit fetch on every digest costs more than the digest of a short line: fetch once.
    static EVP_MD* const fetched = EVP_MD_fetch(nullptr, "SHA3-512", nullptr);
    const EVP_MD* md = fetched ? fetched : EVP_sha3_512();
    struct ContextFree {
        void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
    };
    // One context per thread, kept between calls, avoids both an allocation per digest and
    // locking; the init call below resets it each time.
    thread_local std::unique_ptr<EVP_MD_CTX, ContextFree> context(EVP_MD_CTX_new());
    if (!context) {
        return ERR_get_error();
    }
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int length = 0;
    if (EVP_DigestInit_ex2(context.get(), md, nullptr) != 1 ||
        EVP_DigestUpdate(context.get(), data, size) != 1 ||
        EVP_DigestFinal_ex(context.get(), digest.data(), &length) != 1) {
        return ERR_get_error();
    }
    static const char digits[] = "0123456789abcdef";
    const std::size_t start = out.size();
    out.resize(start + 2 * std::size_t{length});
    for (unsigned int i = 0; i < length; ++i) {
        // High half first: the byte 0xAF becomes "af".
        out[start + 2 * i] = digits[digest[i] >> 4];
        out[start + 2 * i + 1] = digits[digest[i] & 0x0f];
    }
    return std::nullopt;
}

const DigestNameTable& supportedDigestNames()
{
    static const DigestNameTable table = [] {
        DigestNameTable names;
        names.insert(DigestNameTable::value_type(1, "SHA256"));
        names.insert(DigestNameTable::value_type(2, "SHA512"));
        return names;
    }();
    return table;
}

bool constantTimeEquals(const std::string& a, const std::string& b)
{
    // The size test comes first because the comparison reads a.size() bytes from both texts. Its
    // duration depends on the length, not on where the texts differ.
    return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace Velto
