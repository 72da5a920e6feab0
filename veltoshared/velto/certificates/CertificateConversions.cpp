/*
 * Moves certificates and RSA keys between OpenSSL objects, PEM text and Windows-style certificate
 * contexts, and reads a few facts from a certificate. PEM output is written to a memory BIO and
 * copied out by one shared helper, which also logs failures. DER is the bridge between X509
 * objects and certificate contexts in both directions. Objects passed in stay the caller's, while
 * a returned X509 or context is new and must be released by the caller.
 */
#include "velto/certificates/CertificateConversions.h"


#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "velto/base/Log.h"

namespace Velto {

namespace WinCrypt = Platform::WinCrypt;

namespace {

Velto::log::Logger lg("Cert");

// The bytes of a memory BIO after a PEM write; the texts name the function that failed.
std::string takePem(BIO* bio, int written, const char* writeFailure, const char* bufferFailure)
{
    // Taken from OpenSSL's error queue before anything else can change it; it is logged only when
    // the write failed.
    unsigned long code = ERR_get_error();
    if (written != 1) {
        VELTO_LOG(lg, ERROR) << writeFailure << code;
        ERR_clear_error();
        return {};
    }
    BUF_MEM* buffer = nullptr;
    BIO_get_mem_ptr(bio, &buffer);
    code = ERR_get_error();
    if (!buffer || !buffer->data || buffer->length == 0) {
        VELTO_LOG(lg, ERROR) << bufferFailure << code;
        return {};
    }
    return std::string(buffer->data, buffer->length);
}

}  // namespace

std::string convertRSAtoPEM(EVP_PKEY* key)
{
    if (!key || EVP_PKEY_get_base_id(key) != EVP_PKEY_RSA) {
        VELTO_LOG(lg, ERROR) << "convertRSAtoPEM : provided RSA is invalid";
        return {};
    }
    BIO* bio = BIO_new(BIO_s_mem());
    if (!bio) {
        VELTO_LOG(lg, ERROR) << "convertRSAtoPEM : Failed to convert RSA* to PEM: " << ERR_get_error();
        return {};
    }
    // The traditional form of an RSA key is PKCS#1.
    const int written = PEM_write_bio_PrivateKey_traditional(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
    std::string pem = takePem(bio, written, "convertRSAtoPEM : Failed to convert RSA* to PEM: ",
                              "convertRSAtoPEM : BIO_get_mem_ptr failed, error ");
    BUF_MEM* buffer = nullptr;
    BIO_get_mem_ptr(bio, &buffer);
    // The BIO still holds the unencrypted private key after the copy was made, so its memory is
    // wiped before it is freed. The returned string is then the caller's to protect.
    if (buffer && buffer->data) {
        OPENSSL_cleanse(buffer->data, buffer->length);
    }
    BIO_free(bio);
    return pem;
}

std::string convertX509toPEM(X509* certificate)
{
    BIO* bio = BIO_new(BIO_s_mem());
    if (!bio) {
        VELTO_LOG(lg, ERROR) << "Failed to convert X509 to PEM: " << ERR_get_error();
        return {};
    }
    // A null certificate counts as a failed write, so it takes the same logging path and gives an
    // empty text.
    const int written = certificate ? PEM_write_bio_X509(bio, certificate) : 0;
    std::string pem = takePem(bio, written, "Failed to convert X509 to PEM: ", "BIO_get_mem_ptr failed, error ");
    BIO_free(bio);
    return pem;
}

std::string getPublicKey(X509* certificate)
{
    EVP_PKEY* key = certificate ? X509_get0_pubkey(certificate) : nullptr;
    if (!key) {
        return {};
    }
    const char* parameter = nullptr;
    switch (EVP_PKEY_get_base_id(key)) {
    case EVP_PKEY_RSA:
        parameter = OSSL_PKEY_PARAM_RSA_N;
        break;
    case EVP_PKEY_DSA:
        parameter = OSSL_PKEY_PARAM_PUB_KEY;
        break;
    default:
        return {};
    }
    // Starting from null makes OpenSSL allocate the number, which is why it is freed below.
    BIGNUM* number = nullptr;
    if (EVP_PKEY_get_bn_param(key, parameter, &number) != 1 || !number) {
        ERR_clear_error();
        return {};
    }
    std::string text;
    // The hex text is OpenSSL's own allocation, so it is copied and then released with
    // OPENSSL_free rather than free or delete.
    if (char* hex = BN_bn2hex(number)) {
        text = hex;
        OPENSSL_free(hex);
    }
    BN_free(number);
    return text;
}

std::string getIssuerName(X509* certificate)
{
    if (!certificate) {
        return {};
    }
    char buffer[256] = {};
    if (!X509_NAME_oneline(X509_get_issuer_name(certificate), buffer, sizeof buffer)) {
        return {};
    }
    std::string name = buffer;
    // Only the prefix goes and later parts stay: "/CN=Root/O=Org" becomes "Root/O=Org", while
    // "/O=Org/CN=Root" is left as it is.
    if (name.compare(0, 4, "/CN=") == 0) {
        name.erase(0, 4);
    }
    return name;
}

bool isCurrentlyValid(X509* certificate)
{
    if (!certificate) {
        return false;
    }
    // The comparison gives -1 for a time at or before now, 1 for a later one and 0 for a time it
    // cannot read. Testing for the exact values makes an unreadable date count as not valid.
    return X509_cmp_current_time(X509_get0_notBefore(certificate)) == -1 &&
           X509_cmp_current_time(X509_get0_notAfter(certificate)) == 1;
}

X509* toX509(WinCrypt::PCCERT_CONTEXT context)
{
    if (!context || !(context->dwCertEncodingType & WinCrypt::X509_ASN_ENCODING) || !context->pbCertEncoded ||
        context->cbCertEncoded == 0) {
        return nullptr;
    }
    // d2i_X509 moves the pointer it is given past the bytes it read, so it works on a copy and the
    // context keeps its own.
    const unsigned char* p = context->pbCertEncoded;
    X509* certificate = d2i_X509(nullptr, &p, static_cast<long>(context->cbCertEncoded));
    if (!certificate) {
        ERR_clear_error();
    }
    return certificate;
}

WinCrypt::PCCERT_CONTEXT toCertContext(X509* certificate)
{
    // With a null pointer i2d_X509 allocates the buffer itself. It is freed below whether or not a
    // context could be made from it.
    unsigned char* encoded = nullptr;
    const int length = certificate ? i2d_X509(certificate, &encoded) : -1;
    if (length < 0) {
        VELTO_LOG(lg, ERROR) << "Insufficent Memory, or invalid certificate";
        return nullptr;
    }
    WinCrypt::PCCERT_CONTEXT context =
        WinCrypt::CertCreateCertificateContext(WinCrypt::X509_ASN_ENCODING, encoded, static_cast<WinCrypt::DWORD>(length));
    OPENSSL_free(encoded);
    if (!context) {
        VELTO_LOG(lg, ERROR) << "Unable to create Windows Certificate from X509";
    }
    return context;
}

}  // namespace Velto
