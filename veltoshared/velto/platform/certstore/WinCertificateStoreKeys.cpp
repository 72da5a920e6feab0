/*
 * Keeps RSA private keys as PEM files, one per named container under keys/, and offers them
 * through CryptoAPI-shaped calls. CryptAcquireContextA opens a container or announces a new one,
 * and CryptGenKey then makes the key and writes its file. Contexts and key handles are heap
 * objects the caller must release, and they share one reference-counted OpenSSL key.
 * CryptExportKey packs a key into a length-prefixed blob that CryptEncodeObjectEx turns into bare
 * DER. Certificates refer to their key by container name, so getting from one to the other reads
 * the file again.
 */
#include "velto/platform/certstore/WinCertificateStoreInternal.h"

#include <cstring>
#include <ctime>

#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>

#include "velto/base/common.h"
#include "velto/platform/files/PrivateFile.h"
#include "velto/platform/files/StateDirectory.h"

namespace Velto {
namespace Platform {
namespace WinCrypt {

using namespace detail;

// ---------------------------------------------------------------------------------------------------
// Key containers

struct CryptProv {
    std::string container;
    PkeyPtr key;  // null while a new container has no key yet
};

// Holds its own reference to the key, so a handle stays usable after the context it came from is
// released.
struct CryptKey {
    PkeyPtr key;
    DWORD keySpec = AT_KEYEXCHANGE;
};

namespace {

std::mutex& generatorMutex()
{
    static std::mutex mutex;
    return mutex;
}

RsaKeyGenerator& installedGenerator()
{
    // Empty at first, which generateRsaKey takes as the sign to use EVP_RSA_gen.
    static RsaKeyGenerator generator;
    return generator;
}

EVP_PKEY* generateRsaKey(unsigned bits)
{
    RsaKeyGenerator generator;
    {
        // Copied under the lock but run after it, so a slow key generation does not hold up other
        // threads and a generator may itself call setRsaKeyGenerator.
        std::lock_guard<std::mutex> lock(generatorMutex());
        generator = installedGenerator();
    }
    return generator ? generator(bits) : EVP_RSA_gen(bits);
}

// keys/ under the state directory: a real directory of the agent's account, mode 0700.
bool keysDirectory(std::string& path, DWORD& code)
{
    // The directory helper reports trouble by throwing, while the callers here work with codes, so
    // the exception ends at this point.
    try {
        path = stateSubdirectory("keys");
    } catch (const std::exception&) {
        code = ERROR_ACCESS_DENIED;
        return false;
    }
    return true;
}

// The key of an existing container; NTE_BAD_KEYSET when it is missing or cannot be read.
bool loadContainerKey(const std::string& container, PkeyPtr& key, DWORD& code)
{
    std::string directory;
    if (!keysDirectory(directory, code)) {
        return false;
    }
    std::string pem;
    int error = 0;
    // The container name goes into the path as it is; callers must have checked it with
    // isPlainName.
    if (!readFile(directory + "/" + container + ".pem", pem, error)) {
        code = NTE_BAD_KEYSET;
        return false;
    }
    // The BIO reads straight from pem without copying it, so pem must stay alive and unwiped until
    // parsing is done.
    BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    key.reset(bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr) : nullptr);
    // Wiped before the check below, so that text which failed to parse is cleared too.
    OPENSSL_cleanse(pem.data(), pem.size());
    if (!key) {
        code = NTE_BAD_KEYSET;
        return false;
    }
    return true;
}

}  // namespace

void setRsaKeyGenerator(RsaKeyGenerator generator)
{
    std::lock_guard<std::mutex> lock(generatorMutex());
    installedGenerator() = std::move(generator);
}

// Without CRYPT_NEWKEYSET the key file must exist and parse. With it the file must not exist, and
// the context comes back without a key and with nothing on disk until CryptGenKey.
// CRYPT_DELETEKEYSET removes the file and hands out no context, so prov may be null there.
// CRYPT_MACHINE_KEYSET and CRYPT_SILENT are accepted but change nothing here.
BOOL CryptAcquireContextA(HCRYPTPROV* prov, LPCSTR container, LPCSTR provider, DWORD provType, DWORD flags)
{
    if (prov) {
        *prov = nullptr;
    }
    constexpr DWORD known = CRYPT_NEWKEYSET | CRYPT_DELETEKEYSET | CRYPT_MACHINE_KEYSET | CRYPT_SILENT;
    if ((flags & ~known) != 0 || ((flags & CRYPT_NEWKEYSET) && (flags & CRYPT_DELETEKEYSET))) {
        return fail(NTE_BAD_FLAGS);
    }
    if (provType != PROV_RSA_FULL || (provider && *provider)) {
        return fail(NTE_BAD_TYPE);
    }
    if (!container || !isPlainName(container) || (!prov && !(flags & CRYPT_DELETEKEYSET))) {
        return fail(ERROR_INVALID_PARAMETER);
    }
    std::string directory;
    DWORD code = 0;
    if (!keysDirectory(directory, code)) {
        return fail(code);
    }
    const std::string path = directory + "/" + container + ".pem";
    if (flags & CRYPT_DELETEKEYSET) {
        FileProblem problem;
        if (!removeFile(path, problem)) {
            // Deleting a container that is not there is an error, not a no-op.
            return fail(problem.error == ENOENT ? NTE_BAD_KEYSET : errnoCode(problem.error, NTE_FAIL));
        }
        return 1;
    }
    auto handle = std::make_unique<CryptProv>();
    handle->container = container;
    if (flags & CRYPT_NEWKEYSET) {
        // An early answer only, since nothing reserves the name here. If two callers both pass,
        // the exclusive create in CryptGenKey lets one write and gives the other NTE_EXISTS.
        if (pathExists(path)) {
            return fail(NTE_EXISTS);
        }
    } else if (!loadContainerKey(container, handle->key, code)) {
        return fail(code);
    }
    *prov = handle.release();
    return 1;
}

// Frees the context, not the container: the key file stays on disk.
BOOL CryptReleaseContext(HCRYPTPROV prov, DWORD /*flags*/)
{
    if (!prov) {
        return fail(ERROR_INVALID_HANDLE);
    }
    delete prov;
    return 1;
}

// Generates the key, writes it to a file that must not exist yet, and only then attaches it to the
// context, so a failed write leaves the context without a key. The key pointer may be null; the
// key is stored all the same and CryptGetUserKey can fetch it.
BOOL CryptGenKey(HCRYPTPROV prov, DWORD algId, DWORD flags, HCRYPTKEY* key)
{
    if (key) {
        *key = nullptr;
    }
    if (!prov) {
        return fail(ERROR_INVALID_HANDLE);
    }
    if (algId != AT_KEYEXCHANGE) {
        return fail(NTE_BAD_ALGID);
    }
    if (prov->key) {
        return fail(NTE_EXISTS);
    }
    // The upper 16 bits of flags carry the key length: 0x10000000 asks for 4096 bits, 0 there
    // means 2048, and 0x02000000 (512) is refused below. The lower 16 bits are not looked at.
    const unsigned bits = (flags >> 16) ? (flags >> 16) : 2048;
    if (bits < 1024 || bits > 16384) {
        return fail(NTE_BAD_FLAGS);
    }
    PkeyPtr generated(generateRsaKey(bits));
    if (!generated) {
        return fail(NTE_FAIL);
    }
    BioPtr bio(BIO_new(BIO_s_mem()));
    if (!bio || PEM_write_bio_PrivateKey(bio.get(), generated.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1) {
        return fail(NTE_FAIL);
    }
    char* data = nullptr;
    const long size = BIO_get_mem_data(bio.get(), &data);
    // The key text now exists twice, in the BIO's buffer and in pem. The first is wiped at once;
    // pem is still needed for the write, so it has to be wiped ahead of each return from here on.
    std::string pem(data, static_cast<size_t>(size));
    OPENSSL_cleanse(data, static_cast<size_t>(size));
    std::string directory;
    DWORD code = 0;
    if (!keysDirectory(directory, code)) {
        OPENSSL_cleanse(pem.data(), pem.size());
        return fail(code);
    }
    int error = 0;
    const bool written = createFileExclusive(directory, prov->container + ".pem", pem, error);
    OPENSSL_cleanse(pem.data(), pem.size());
    if (!written) {
        return fail(error == EEXIST ? NTE_EXISTS : errnoCode(error, ERROR_WRITE_FAULT));
    }
    prov->key = std::move(generated);
    if (key) {
        auto handle = std::make_unique<CryptKey>();
        // The handle's smart pointer gives back one reference when it goes; without this extra
        // one, context and handle would both release the same reference.
        EVP_PKEY_up_ref(prov->key.get());
        handle->key.reset(prov->key.get());
        *key = handle.release();
    }
    return 1;
}

// Each call makes a new handle for the caller to free with CryptDestroyKey. A context for a new
// container has no key until CryptGenKey succeeds, and gets NTE_NO_KEY.
BOOL CryptGetUserKey(HCRYPTPROV prov, DWORD keySpec, HCRYPTKEY* key)
{
    if (!prov || !key) {
        return fail(ERROR_INVALID_PARAMETER);
    }
    *key = nullptr;
    if (keySpec != AT_KEYEXCHANGE || !prov->key) {
        return fail(NTE_NO_KEY);
    }
    auto handle = std::make_unique<CryptKey>();
    EVP_PKEY_up_ref(prov->key.get());
    handle->key.reset(prov->key.get());
    *key = handle.release();
    return 1;
}

// Drops only this handle's reference; the context's key and the key file are untouched.
BOOL CryptDestroyKey(HCRYPTKEY key)
{
    if (!key) {
        return fail(ERROR_INVALID_HANDLE);
    }
    delete key;
    return 1;
}

// The blob has a layout of its own, not the one Windows uses for PRIVATEKEYBLOB, so its reader has
// to be CryptEncodeObjectEx or something that knows the prefix. Export encrypted under expKey is
// refused.
BOOL CryptExportKey(HCRYPTKEY key, HCRYPTKEY expKey, DWORD blobType, DWORD flags, BYTE* data, DWORD* length)
{
    if (!key || !length) {
        return fail(ERROR_INVALID_PARAMETER);
    }
    if (expKey || flags || blobType != PRIVATEKEYBLOB) {
        return fail(NTE_BAD_TYPE);
    }
    if (EVP_PKEY_get_base_id(key->key.get()) != EVP_PKEY_RSA) {
        return fail(NTE_BAD_KEY_STATE);
    }
    unsigned char* der = nullptr;
    const int size = i2d_PrivateKey(key->key.get(), &der);  // PKCS#1 RSAPrivateKey for an RSA key
    if (size <= 0) {
        return fail(NTE_FAIL);
    }
    // The blob: the DER length (4 bytes, little-endian), then the DER.
    std::vector<BYTE> blob(4 + static_cast<size_t>(size));
    // Example: a DER of 1190 bytes (0x04A6) gets the prefix A6 04 00 00, and the blob is 1194
    // bytes long.
    for (int i = 0; i < 4; ++i) {
        blob[static_cast<size_t>(i)] = static_cast<BYTE>((static_cast<DWORD>(size) >> (8 * i)) & 0xff);
    }
    std::memcpy(blob.data() + 4, der, static_cast<size_t>(size));
    // OpenSSL allocated der because it was given a null pointer, so it is freed here. Both der and
    // blob hold the private key and are cleared whatever copyOut returns.
    OPENSSL_clear_free(der, static_cast<size_t>(size));
    const BOOL result = copyOut(blob.data(), static_cast<DWORD>(blob.size()), data, length);
    OPENSSL_cleanse(blob.data(), blob.size());
    return result;
}

BOOL CryptEncodeObjectEx(DWORD encodingType, LPCSTR structType, const void* structInfo, DWORD flags,
                         const void* encodePara, void* encoded, DWORD* length)
{
    if (!(encodingType & X509_ASN_ENCODING) || !structType || !structInfo || flags || encodePara || !length) {
        return fail(ERROR_INVALID_PARAMETER);
    }
    if (std::strcmp(structType, PKCS_RSA_PRIVATE_KEY) != 0) {
        return fail(ERROR_INVALID_PARAMETER);
    }
    const auto* blob = static_cast<const BYTE*>(structInfo);
    DWORD size = 0;
    // structInfo comes without a size: the caller must pass a buffer that really holds these 4
    // bytes and as many more as they state.
    for (int i = 0; i < 4; ++i) {
        size |= static_cast<DWORD>(blob[i]) << (8 * i);
    }
    if (size == 0 || size > 0x100000) {
        return fail(NTE_BAD_DATA);
    }
    const unsigned char* p = blob + 4;
    PkeyPtr key(d2i_PrivateKey(EVP_PKEY_RSA, nullptr, &p, static_cast<long>(size)));
    if (!key) {
        return fail(NTE_BAD_DATA);
    }
    unsigned char* der = nullptr;
    // Encoded anew from the parsed key rather than copied, so bytes trailing the key inside the
    // stated length are not passed on.
    const int derSize = i2d_PrivateKey(key.get(), &der);
    if (derSize <= 0) {
        return fail(NTE_FAIL);
    }
    const BOOL result = copyOut(der, static_cast<DWORD>(derSize), encoded, length);
    OPENSSL_clear_free(der, static_cast<size_t>(derSize));
    return result;
}

// The container name in the certificate's key provider property picks the file, which is read into
// a new context. That context belongs to the caller, hence callerFree is set to 1, and
// CryptReleaseContext frees it.
BOOL CryptAcquireCertificatePrivateKey(PCCERT_CONTEXT context, DWORD flags, void* /*reserved*/, HCRYPTPROV* prov,
                                       DWORD* keySpec, BOOL* callerFree)
{
    if (!context || !prov) {
        return fail(ERROR_INVALID_PARAMETER);
    }
    *prov = nullptr;
    const Properties properties = propertiesOf(context);
    if (!properties.keyProv) {
        return fail(CRYPT_E_NO_KEY_PROPERTY);
    }
    const std::string container = utf16ToUtf8(properties.keyProv->container);
    if (!isPlainName(container)) {
        return fail(NTE_BAD_KEYSET);
    }
    auto handle = std::make_unique<CryptProv>();
    handle->container = container;
    DWORD code = 0;
    if (!loadContainerKey(container, handle->key, code)) {
        return fail(code);
    }
    // The name is all that ties certificate and key together, so a container deleted and made
    // again under the same name would hold another key. A certificate that does not decode counts
    // as a mismatch.
    if (flags & CRYPT_ACQUIRE_COMPARE_KEY_FLAG) {
        X509Ptr cert = decodeCertificate(contextOf(context)->der);
        EVP_PKEY* publicKey = cert ? X509_get0_pubkey(cert.get()) : nullptr;
        if (!publicKey || EVP_PKEY_eq(publicKey, handle->key.get()) != 1) {
            return fail(NTE_BAD_PUBLIC_KEY);
        }
    }
    if (keySpec) {
        *keySpec = properties.keyProv->keySpec;
    }
    if (callerFree) {
        *callerFree = 1;
    }
    *prov = handle.release();
    return 1;
}

namespace {

bool toTimeT(const SYSTEMTIME& st, std::time_t& out)
{
    if (st.wMonth < 1 || st.wMonth > 12 || st.wDay < 1 || st.wDay > 31 || st.wHour > 23 || st.wMinute > 59 ||
        st.wSecond > 59 || st.wYear < 1950 || st.wYear > 9999) {
        return false;
    }
    struct tm utc {};
    // tm counts years from 1900 and months from 0: March 2024 becomes 124 and 2. timegm then reads
    // the fields as UTC, whatever the local time zone.
    utc.tm_year = st.wYear - 1900;
    utc.tm_mon = st.wMonth - 1;
    utc.tm_mday = st.wDay;
    utc.tm_hour = st.wHour;
    utc.tm_min = st.wMinute;
    utc.tm_sec = st.wSecond;
    out = ::timegm(&utc);
    // timegm reports failure as -1, which is also the second before 1970, so that one instant is
    // refused too.
    return out != static_cast<std::time_t>(-1);
}

}  // namespace

// A given keyProvInfo decides the key by container name and prov is then ignored; otherwise prov
// must hold a key. Without start the validity begins now, and without end it lasts 365 days from
// the beginning.
PCCERT_CONTEXT CertCreateSelfSignCertificate(HCRYPTPROV prov, const CERT_NAME_BLOB* subject, DWORD flags,
                                             const CRYPT_KEY_PROV_INFO* keyProvInfo,
                                             const CRYPT_ALGORITHM_IDENTIFIER* signatureAlgorithm,
                                             const SYSTEMTIME* start, const SYSTEMTIME* end,
                                             const CERT_EXTENSIONS* extensions)
{
    if (!subject || !subject->pbData || flags != 0 || extensions) {
        fail(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    PkeyPtr key;
    if (keyProvInfo) {
        const std::string container = utf16ToUtf8(fromWide(keyProvInfo->pwszContainerName));
        DWORD code = 0;
        if (keyProvInfo->dwKeySpec != AT_KEYEXCHANGE) {
            fail(NTE_NO_KEY);
            return nullptr;
        }
        if (!isPlainName(container) || !loadContainerKey(container, key, code)) {
            // After a refused name, code is still 0 because loadContainerKey was not called, so
            // the name is tested again to choose the error.
            fail(isPlainName(container) ? code : NTE_BAD_KEYSET);
            return nullptr;
        }
    } else if (prov && prov->key) {
        EVP_PKEY_up_ref(prov->key.get());
        key.reset(prov->key.get());
    } else {
        fail(NTE_NO_KEY);
        return nullptr;
    }
    const EVP_MD* digest = EVP_sha256();
    if (signatureAlgorithm && signatureAlgorithm->pszObjId) {
        const std::string oid = signatureAlgorithm->pszObjId;
        // sha1WithRSAEncryption; the other OID accepted is sha256WithRSAEncryption, which is also
        // the default.
        if (oid == "1.2.840.113549.1.1.5") {
            digest = EVP_sha1();
        } else if (oid != "1.2.840.113549.1.1.11") {
            fail(NTE_BAD_ALGID);
            return nullptr;
        }
    }
    const unsigned char* p = subject->pbData;
    NamePtr name(d2i_X509_NAME(nullptr, &p, static_cast<long>(subject->cbData)));
    if (!name) {
        fail(CRYPT_E_ASN1_BADTAG);
        return nullptr;
    }
    std::time_t notBefore = std::time(nullptr);
    if (start && !toTimeT(*start, notBefore)) {
        fail(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    std::time_t notAfter = notBefore + 365 * 24 * 3600;
    if (end && !toTimeT(*end, notAfter)) {
        fail(ERROR_INVALID_PARAMETER);
        return nullptr;
    }

    X509Ptr cert(X509_new());
    unsigned char serial[16];
    if (!cert || RAND_bytes(serial, sizeof serial) != 1) {
        fail(NTE_FAIL);
        return nullptr;
    }
    // Example: a first byte of 0x80 becomes 0x00, then 0x01. A set top bit would make DER put a
    // zero byte in front, and a zero first byte would be dropped.
    serial[0] &= 0x7f;
    serial[0] |= 0x01;  // positive, and always 16 bytes long
    BIGNUM* number = BN_bin2bn(serial, sizeof serial, nullptr);
    // The version field counts from 0, so 2 means version 3. Signing comes last because the
    // signature covers the fields set before it. The chain stops at the first failure, so a null
    // number is never used.
    const bool built = number && X509_set_version(cert.get(), 2) == 1 &&
                       BN_to_ASN1_INTEGER(number, X509_get_serialNumber(cert.get())) != nullptr &&
                       X509_set_subject_name(cert.get(), name.get()) == 1 &&
                       X509_set_issuer_name(cert.get(), name.get()) == 1 &&
                       ASN1_TIME_set(X509_getm_notBefore(cert.get()), notBefore) != nullptr &&
                       ASN1_TIME_set(X509_getm_notAfter(cert.get()), notAfter) != nullptr &&
                       X509_set_pubkey(cert.get(), key.get()) == 1 && X509_sign(cert.get(), key.get(), digest) > 0;
    BN_free(number);
    if (!built) {
        fail(NTE_FAIL);
        return nullptr;
    }
    unsigned char* der = nullptr;
    const int size = i2d_X509(cert.get(), &der);
    if (size <= 0) {
        fail(NTE_FAIL);
        return nullptr;
    }
    StoredCert stored;
    stored.der.assign(der, der + size);
    OPENSSL_free(der);
    // This record lets CryptAcquireCertificatePrivateKey find the key later; a certificate made
    // from prov alone starts without it.
    if (keyProvInfo) {
        stored.properties.keyProv = keyProvFrom(*keyProvInfo);
    }
    return makeContext(nullptr, stored);
}

}  // namespace WinCrypt
}  // namespace Platform
}  // namespace Velto
