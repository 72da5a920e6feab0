#pragma once
// What the units of the certificate-store layer share, and nothing the product uses: the per-thread last
// error, the OpenSSL handles, the certificate records kept in a store directory, store and context
// objects. The layer is split by concern:
// - WinCertificateStoreErrors.cpp: the last error and the error texts;
// - WinCertificateStoreFiles.cpp: the files of a store directory (certificate, metadata) and the file
//   helpers the key containers use too;
// - WinCertificateStore.cpp: store handles, contexts, properties, names;
// - WinCertificateStoreKeys.cpp: key containers, keys, self-signed certificates;
// - WinCertificateStoreChains.cpp: chain building and the SSL policy (peer validation).
// Every unit may be called from any thread; the locks are named where the data are.
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include "velto/platform/certstore/WinCertificateStore.h"

namespace Velto {
namespace Platform {
namespace WinCrypt {
namespace detail {

// ---------------------------------------------------------------------------------------------------
// Errors

// Sets the calling thread's last error; always FALSE, so failures read `return fail(code);`.
BOOL fail(DWORD code);

// The layer's code of a system error number (ERROR_FILE_NOT_FOUND, ERROR_ACCESS_DENIED, ...), or
// `otherwise` for numbers without a code of their own.
DWORD errnoCode(int error, DWORD otherwise);

// ---------------------------------------------------------------------------------------------------
// OpenSSL and text helpers

struct X509Free {
    void operator()(X509* x) const { X509_free(x); }
};
struct PkeyFree {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct BioFree {
    void operator()(BIO* b) const { BIO_free(b); }
};
struct NameFree {
    void operator()(X509_NAME* n) const { X509_NAME_free(n); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;
using BioPtr = std::unique_ptr<BIO, BioFree>;
using NamePtr = std::unique_ptr<X509_NAME, NameFree>;

// The certificate of exactly these DER bytes; null for anything else (trailing bytes included).
X509Ptr decodeCertificate(const std::vector<BYTE>& der);
std::vector<BYTE> sha1(const std::vector<BYTE>& data);
// Lower-case hexadecimal digits.
std::string toHex(const std::vector<BYTE>& bytes);
// The UTF-16 text a wide pointer names; empty for null.
std::u16string fromWide(LPCWSTR text);
// Writes the size needed into *length, and the bytes when the buffer is there and large enough (the
// Win32 size protocol).
BOOL copyOut(const void* source, DWORD size, void* buffer, DWORD* length);

// ---------------------------------------------------------------------------------------------------
// Files

// A plain name usable as one file name: no separators, no "." or "..", no control characters.
bool isPlainName(const std::string& name);
// Reads a file of our own (never through a link, never another account's); error is an errno value.
bool readFile(const std::string& path, std::string& content, int& error);
// Replaces (or creates) directory/name with content, privately (0600) and atomically.
bool replaceFile(const std::string& directory, const std::string& name, const std::string& content, int& error);
// Creates directory/name with content; EEXIST when the name exists in any form (a symbolic link
// included, which is never followed).
bool createFileExclusive(const std::string& directory, const std::string& name, const std::string& content,
                         int& error);

// ---------------------------------------------------------------------------------------------------
// Stored certificates

struct KeyProvInfo {
    std::u16string container;
    std::u16string provider;
    DWORD provType = 0;
    DWORD flags = 0;
    DWORD keySpec = 0;
};

// The stored form of a key provider record handed in by a caller.
KeyProvInfo keyProvFrom(const CRYPT_KEY_PROV_INFO& in);

struct Properties {
    std::optional<std::u16string> friendlyName;  // without the terminating zero
    std::optional<KeyProvInfo> keyProv;
    std::optional<std::vector<std::string>> enhancedKeyUsage;
};

struct StoredCert {
    std::vector<BYTE> der;
    Properties properties;
    std::uint64_t sequence = 0;
};

// One directory of certificates, a system store's backing: <thumbprint>.pem beside <thumbprint>.meta.
// Callers that change it hold storeFilesMutex().
class StoreDirectory {
public:
    explicit StoreDirectory(std::string path) : _path(std::move(path)) {}

    const std::string& path() const { return _path; }

    // (sequence, thumbprint) of every entry, in creation order.
    std::vector<std::pair<std::uint64_t, std::string>> list() const;
    std::optional<StoredCert> load(const std::string& thumbprint) const;
    // After every entry, and never the number of an entry deleted just before (a walk may stand on
    // it): the clock in nanoseconds when that is later.
    std::uint64_t nextSequence() const;
    // The certificate file first, then the metadata that makes the entry visible.
    bool save(const std::string& thumbprint, const StoredCert& cert, int& error) const;
    bool saveMetadata(const std::string& thumbprint, const StoredCert& cert, int& error) const;
    bool remove(const std::string& thumbprint, int& error) const;

private:
    std::string _path;
};

// Adding and deleting in system stores are serialised within the process.
std::mutex& storeFilesMutex();

// "MY", "Root" and "CA" in their canonical case; other names as given.
std::string canonicalStoreName(const std::string& name);

}  // namespace detail

// ---------------------------------------------------------------------------------------------------
// Store handles and contexts

struct CertStore {
    std::atomic<int> refs{1};
    bool memory = false;
    std::unique_ptr<detail::StoreDirectory> directory;
    std::mutex mutex;  // a memory store's entries
    std::map<std::string, detail::StoredCert> entries;
    std::uint64_t nextSequence = 1;
};

namespace detail {

struct Context : CERT_CONTEXT {
    std::atomic<int> refs{1};
    std::vector<BYTE> der;
    std::string thumbprint;  // hexadecimal
    std::uint64_t sequence = 0;
    mutable std::mutex mutex;  // properties
    Properties properties;
};

Context* contextOf(PCCERT_CONTEXT context);
// A new context (one reference) of the record, holding a reference to its store (null: in no store).
PCCERT_CONTEXT makeContext(CertStore* store, const StoredCert& cert);
// A copy of the context's properties, taken under its lock.
Properties propertiesOf(PCCERT_CONTEXT context);
// The store's certificates in creation order (memory store: a copy).
std::vector<std::pair<std::uint64_t, std::string>> listStore(CertStore* store);
std::optional<StoredCert> loadFromStore(CertStore* store, const std::string& thumbprint);

}  // namespace detail
}  // namespace WinCrypt
}  // namespace Platform
}  // namespace Velto
