/*
 * Reads, finds, deletes and creates certificates in a Windows-style machine store, and decides
 * whether a TLS peer's certificate is accepted. Store operations take the object's mutex and then
 * a session, which opens the store if needed and closes it again. Listing turns each context into
 * a plain record with PEM texts, and the searches by id or name run over that list. Creation uses
 * one machine-wide key container for its certificates. Peer validation does not touch the opened
 * store: it needs a name match, then a chain to the machine's roots, then the SSL policy's
 * approval.
 */
#include "velto/certificates/CertificateStore.h"

#include <algorithm>
#include <iomanip>
#include <memory>
#include <new>
#include <regex>
#include <sstream>

#include <boost/algorithm/string/erase.hpp>
#include <boost/algorithm/string/replace.hpp>
#include <boost/algorithm/string/trim.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ssl/verify_context.hpp>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "velto/certificates/CertificateConversions.h"
#include "velto/base/Log.h"

namespace Velto {

using namespace Platform::WinCrypt;

namespace {

Velto::log::Logger lg("Cert");

// The narrow name opens or creates the key container and the wide one is recorded with the
// certificate. Both must stay equal, or the certificate would point to a container other than the
// one that holds its key.
constexpr const char* kContainerName = "Brenmoor";
constexpr const char16_t* kContainerNameWide = u"Brenmoor";
constexpr const char16_t* kFriendlyName = u"Brenmoor Certificate";

// Releases a key provider when the scope ends, unless it was released already.
class ProviderGuard {
public:
    ProviderGuard() = default;
    ~ProviderGuard() { release(); }
    ProviderGuard(const ProviderGuard&) = delete;
    ProviderGuard& operator=(const ProviderGuard&) = delete;
    // Lets an acquiring call fill in the handle. A handle already held would be overwritten
    // without being released, so this is for a guard that holds none.
    HCRYPTPROV* out() { return &_prov; }
    HCRYPTPROV get() const { return _prov; }
    // Setting the handle to null makes a second call do nothing, so an early release and the
    // destructor do not collide.
    void release()
    {
        if (_prov) {
            CryptReleaseContext(_prov, 0);
            _prov = nullptr;
        }
    }

private:
    HCRYPTPROV _prov = nullptr;
};

// Lets a unique_ptr own a certificate context; the deleter is not called for a null pointer, so a
// failed creation can be stored and tested directly.
struct ContextFree {
    void operator()(PCCERT_CONTEXT context) const { CertFreeCertificateContext(context); }
};
using ContextPtr = std::unique_ptr<const CERT_CONTEXT, ContextFree>;

struct X509Free {
    void operator()(X509* certificate) const { X509_free(certificate); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;

// The prefix brings its own "x" and the digits follow without padding: a prefix ending in "error :
// x" and the value 33 give "error : x21".
std::string hexText(const char* prefix, DWORD value)
{
    std::ostringstream text;
    text << prefix << std::hex << value;
    return text.str();
}

// Century years count only when divisible by 400: 2000 is a leap year, 2100 is not.
bool isLeapYear(unsigned year)
{
    return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

}  // namespace

// ---------------------------------------------------------------------------------------------------
// CertificateStore

CertificateStore::~CertificateStore() = default;

// The base class answers for a store with neither a name nor a file: an empty name here, then
// false and an empty path from the next two methods.
std::string CertificateStore::getStoreName()
{
    return {};
}

bool CertificateStore::isFileBased()
{
    return false;
}

boost::filesystem::path CertificateStore::getStorePath()
{
    return {};
}

// ---------------------------------------------------------------------------------------------------
// WinCertificateStore: the store handle

// Opens the store for one operation when it is closed, and closes it again at the end when it opened it.
class WinCertificateStore::Session {
public:
    // Whether the store was closed is noted before opening it, so a store that was open already
    // stays open afterwards. If opening throws, the destructor does not run, and there is no
    // handle to close.
    explicit Session(WinCertificateStore& store) : _store(store), _opened(!store.isOpen())
    {
        if (_opened) {
            _store.open();
        }
    }
    ~Session()
    {
        if (_opened) {
            _store.close();
        }
    }
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

private:
    WinCertificateStore& _store;
    bool _opened;
};

// "MY" is the Windows name of the personal certificate store.
WinCertificateStore::WinCertificateStore() : WinCertificateStore("MY") {}

WinCertificateStore::WinCertificateStore(std::string storeName) : _storeName(std::move(storeName)) {}

WinCertificateStore::~WinCertificateStore()
{
    // Waits for an operation still holding the mutex before the handle is closed. The open, close
    // and isOpen methods do not lock, so the lock is up to their callers.
    std::lock_guard<std::mutex> lock(_mutex);
    close();
}

bool WinCertificateStore::isOpen() const
{
    return _store != nullptr;
}

void WinCertificateStore::open()
{
    // Replaces the handle without closing an earlier one, so it must be called on a closed store;
    // Session makes sure of that. The handle stays null when the call fails, so isOpen still
    // answers correctly after the throw.
    _store = CertOpenStore(CERT_STORE_PROV_SYSTEM_A, 0, 0, CERT_SYSTEM_STORE_LOCAL_MACHINE, _storeName.c_str());
    if (!_store) {
        throw CertificateStoreException("Unable to open certificate store");
    }
}

// Does nothing on a closed store, which lets the destructor call it without asking first.
void WinCertificateStore::close()
{
    if (_store) {
        CertCloseStore(_store, 0);
        _store = nullptr;
    }
}

// ---------------------------------------------------------------------------------------------------
// Reading certificates

std::string WinCertificateStore::normaliseThumbprint(std::string text)
{
    // The order matters: tabs become spaces before double spaces are reduced, so a tab next to a
    // space also ends up as one separator. "0a 1b  2c\r\n" becomes "0a 1b 2c". Line breaks are
    // removed without a replacement, so a separator between lines has to come from a space or tab
    // beside them.
    boost::algorithm::trim(text);
    boost::algorithm::replace_all(text, "\t", " ");
    boost::algorithm::erase_all(text, "\n");
    boost::algorithm::erase_all(text, "\r");
    boost::algorithm::replace_all(text, "  ", " ");
    return text;
}

std::string WinCertificateStore::getThumbprint(PCCERT_CONTEXT context)
{
    // The hash is SHA-1, which is 20 bytes long.
    BYTE hash[20] = {};
    DWORD hashLength = sizeof hash;
    if (!CertGetCertificateContextProperty(context, CERT_HASH_PROP_ID, hash, &hashLength)) {
        throw CertificateStoreException("Unable to read the certificate's thumbprint");
    }
    char text[128] = {};
    DWORD length = sizeof text;
    std::string thumbprint;
    if (CryptBinaryToStringA(hash, hashLength, CRYPT_STRING_HEX | CRYPT_STRING_NOCRLF, text, &length)) {
        thumbprint.assign(text, length);
    }
    // One pair and 19 more with a separator make the 20 bytes, 59 characters in all. A text that
    // matches is returned as it is; any other, an empty one from a failed call included, leads to
    // the second format and its clean-up.
    static const std::regex pattern("^[a-f0-9]{2}([ :][a-f0-9]{2}){19}$");
    if (std::regex_match(thumbprint, pattern)) {
        return thumbprint;
    }
    // The first conversion replaced the buffer size with the length it wrote, so the full size
    // must be set again before the second.
    length = sizeof text;
    thumbprint.clear();
    if (CryptBinaryToStringA(hash, hashLength, CRYPT_STRING_HEX, text, &length)) {
        thumbprint.assign(text, length);
    }
    return normaliseThumbprint(thumbprint);
}

std::string WinCertificateStore::getCommonName(PCCERT_CONTEXT context)
{
    char name[256] = {};
    const DWORD length = CertGetNameStringA(context, CERT_NAME_SIMPLE_DISPLAY_TYPE, 0, nullptr, name, sizeof name);
    // The returned length counts the terminating null, so 1 means that no name was found.
    return length > 1 ? std::string(name) : std::string();
}

// The key passes through four forms: a provider's private key blob, a PKCS#1 DER encoding, an
// OpenSSL key and finally PEM text. The blob and the DER are each obtained in two calls, one for
// the size and one for the bytes. A failing step is logged at DEBUG level and gives an empty text
// instead of an exception, since a certificate is still listed when its key cannot be exported.
std::string WinCertificateStore::exportPrivateKey(HCRYPTKEY key, const std::string& commonName,
                                                  const std::string& id)
{
    const std::string where = " : thumbprint " + id;
    DWORD blobLength = 0;
    if (!CryptExportKey(key, nullptr, PRIVATEKEYBLOB, 0, nullptr, &blobLength)) {
        VELTO_LOG(lg, DEBUG) << "Failed to obtain HCRYPTKEY size : common name " << commonName << where;
        return {};
    }
    std::vector<BYTE> blob;
    try {
        blob.resize(blobLength);
    } catch (const std::bad_alloc&) {
        VELTO_LOG(lg, DEBUG) << "Insufficent memory to obtain private key : common name " << commonName << where;
        return {};
    }
    // Declared outside the nested steps so that the wiping at the end reaches both buffers,
    // whichever step failed.
    std::vector<BYTE> der;
    std::string pem;
    if (!CryptExportKey(key, nullptr, PRIVATEKEYBLOB, 0, blob.data(), &blobLength)) {
        VELTO_LOG(lg, DEBUG) << "Failed to export HCRYPTKEY privateKey : common name " << commonName << where;
    } else {
        DWORD derLength = 0;
        if (!CryptEncodeObjectEx(X509_ASN_ENCODING, PKCS_RSA_PRIVATE_KEY, blob.data(), 0, nullptr, nullptr,
                                 &derLength)) {
            VELTO_LOG(lg, DEBUG) << "Failed to obtain size required to encode private key : common name "
                                 << commonName << where;
        } else {
            der.resize(derLength);
            if (!CryptEncodeObjectEx(X509_ASN_ENCODING, PKCS_RSA_PRIVATE_KEY, blob.data(), 0, nullptr, der.data(),
                                     &derLength)) {
                VELTO_LOG(lg, DEBUG) << "Failed to obtain encode private key : common name " << commonName << where;
            } else {
                // d2i_PrivateKey advances the pointer it is given, so it gets a copy and der can
                // still be wiped from its start.
                const unsigned char* p = der.data();
                EVP_PKEY* rsa = d2i_PrivateKey(EVP_PKEY_RSA, nullptr, &p, static_cast<long>(derLength));
                // A failed decode gives a null key, which convertRSAtoPEM answers with an empty
                // text, so no separate test is needed here.
                pem = convertRSAtoPEM(rsa);
                EVP_PKEY_free(rsa);
            }
        }
    }
    // Both buffers hold the private key in the clear, and freeing the vectors would not erase it.
    // An empty der has size zero and is left alone.
    OPENSSL_cleanse(blob.data(), blob.size());
    OPENSSL_cleanse(der.data(), der.size());
    return pem;
}

std::string WinCertificateStore::getPrivateKey(PCCERT_CONTEXT context, const std::string& commonName,
                                               const std::string& id)
{
    HCRYPTPROV prov = nullptr;
    DWORD keySpec = 0;
    BOOL callerFree = 0;
    // The silent flag keeps the provider from showing a dialog, which nobody might be there to
    // answer. The compare flag makes the call fail when the key found does not belong to the
    // certificate's public key, so a foreign key is not exported with it.
    if (!CryptAcquireCertificatePrivateKey(context, CRYPT_ACQUIRE_SILENT_FLAG | CRYPT_ACQUIRE_COMPARE_KEY_FLAG,
                                           nullptr, &prov, &keySpec, &callerFree)) {
        // Read at once, because later calls, logging among them, may change the last error.
        const DWORD code = GetLastError();
        const std::string errorMessage = errorText(code);
        // A certificate without a private key is an ordinary case, such as an authority's
        // certificate, so it gets its own message at TRACE level.
        if (code == CRYPT_E_NO_KEY_PROPERTY) {
            VELTO_LOG(lg, TRACE) << "Private Key Not Present : common name " << commonName << " : thumbprint " << id;
        } else {
            VELTO_LOG(lg, TRACE) << "Unable to retrieve private key : error code " << errorMessage
                                 << " :  common name " << commonName << " : thumbprint " << id;
        }
        VELTO_LOG(lg, DEBUG) << "Certificate does not have private key:" << errorMessage << " :  common name "
                             << commonName << " : thumbprint " << id;
        if (callerFree && prov) {
            CryptReleaseContext(prov, 0);
        }
        return {};
    }
    VELTO_LOG(lg, TRACE) << "Certificate has a private key : common name " << commonName << " : thumbprint " << id;
    HCRYPTKEY key = nullptr;
    // One container can hold a signature key and an exchange key; keySpec, filled in above, says
    // which of them belongs to the certificate.
    if (!CryptGetUserKey(prov, keySpec, &key)) {
        VELTO_LOG(lg, TRACE) << "The certificate private key cannot be acquired : common name " << commonName
                             << " : thumbprint " << id;
        // callerFree tells whether this method owns the provider handle. A handle that it does not
        // own must be left alone, so each release below depends on it.
        if (callerFree) {
            CryptReleaseContext(prov, 0);
        }
        return {};
    }
    std::string pem = exportPrivateKey(key, commonName, id);
    // The key handle belongs to the provider, so it is destroyed before the provider is released.
    CryptDestroyKey(key);
    if (callerFree) {
        CryptReleaseContext(prov, 0);
    }
    return pem;
}

CertificateInfo WinCertificateStore::readCertificate(PCCERT_CONTEXT context)
{
    CertificateInfo info;
    // Name and thumbprint come straight from the context and are read first, so that a decoding
    // failure can say which certificate it was.
    info.commonName = getCommonName(context);
    info.id = getThumbprint(context);
    X509Ptr certificate(toX509(context));
    // A certificate that OpenSSL cannot decode is an error here, which getCertificates turns into
    // a skipped entry. A missing private key is not: it leaves privateKeyPem empty.
    if (!certificate) {
        throw CertificateStoreException("Unable to decode the certificate " + info.id);
    }
    info.certificatePem = convertX509toPEM(certificate.get());
    info.publicKey = getPublicKey(certificate.get());
    info.issuer = getIssuerName(certificate.get());
    info.isValid = isCurrentlyValid(certificate.get());
    certificate.reset();
    VELTO_LOG(lg, TRACE) << "Loaded Certificate: \n"
                         << "CN: " << info.commonName << "\n"
                         << "Thumbprint: " << info.id;
    info.privateKeyPem = getPrivateKey(context, info.commonName, info.id);
    return info;
}

std::vector<CertificateInfo> WinCertificateStore::getCertificates()
{
    // The lock is taken before the session and so is released after it: the store is closed again
    // before another thread can start its own operation.
    std::lock_guard<std::mutex> lock(_mutex);
    Session session(*this);
    VELTO_LOG(lg, TRACE) << "Enumerating Certificates";
    std::vector<CertificateInfo> certificates;
    PCCERT_CONTEXT context = nullptr;
    // The enumeration frees the context passed to it and returns the next one, so the loop must
    // not free any itself. After the last one it returns null and nothing is left to release.
    while ((context = CertEnumCertificatesInStore(_store, context)) != nullptr) {
        try {
            certificates.push_back(readCertificate(context));
        } catch (const CertificateStoreException& e) {
            // One unreadable certificate is logged and left out, so the others are still listed.
            VELTO_LOG(lg, TRACE) << "Failed loading Certificate, ignoring it: " << e.what();
        }
    }
    return certificates;
}

CertificateInfo WinCertificateStore::findById(const std::string& id)
{
    std::string wanted = id;
    // Accepts ids written with colons: "0a:1b" is looked up as "0a 1b", the form getThumbprint
    // normally gives. Letters are compared as they stand, so the id should be in lower case.
    std::replace(wanted.begin(), wanted.end(), ':', ' ');
    VELTO_LOG(lg, TRACE) << "Searching for Certificate with id of:" << wanted;
    // getCertificates locks the mutex itself. It must not be held here, as a std::mutex cannot be
    // locked twice by one thread. Each search reads the whole store anew, private keys included.
    for (CertificateInfo& certificate : getCertificates()) {
        if (certificate.id == wanted) {
            return certificate;
        }
    }
    throw CertificateStoreException("Certificate Not Found");
}

CertificateInfo WinCertificateStore::findByName(const std::string& name, const std::string& issuer, bool requireValid)
{
    VELTO_LOG(lg, TRACE) << "Searching for Certificate with name of:" << name;
    for (CertificateInfo& certificate : getCertificates()) {
        // An empty issuer accepts any issuer, and validity counts only on request. When several
        // certificates fit, the first in the store's order is returned.
        if (certificate.commonName == name && (issuer.empty() || certificate.issuer == issuer) &&
            (!requireValid || certificate.isValid)) {
            return certificate;
        }
    }
    throw CertificateStoreException("Certificate Not Found");
}

// ---------------------------------------------------------------------------------------------------
// Deleting

void WinCertificateStore::deleteCertificate(CertificateInfo certificate)
{
    // Only the id of the given record is used to find the certificate. When none has it, the
    // method returns without an error.
    std::lock_guard<std::mutex> lock(_mutex);
    Session session(*this);
    PCCERT_CONTEXT context = nullptr;
    while ((context = CertEnumCertificatesInStore(_store, context)) != nullptr) {
        try {
            if (getThumbprint(context) != certificate.id) {
                // The context is not freed before moving on, since the next enumeration call does
                // that.
                continue;
            }
        } catch (const CertificateStoreException& e) {
            VELTO_LOG(lg, TRACE) << "Failed reading Certificate, ignoring it: " << e.what();
            continue;
        }
        // The deletion releases the context it is given, so it gets its own reference and the walk
        // keeps its place when the deletion fails.
        if (CertDeleteCertificateFromStore(CertDuplicateCertificateContext(context))) {
            VELTO_LOG(lg, INFO) << "The certificate has been deleted. Continue. \n";
            // Leaving the loop means that no further enumeration call will free this context, so
            // it is done here.
            CertFreeCertificateContext(context);
            break;
        }
        // A failed deletion does not end the walk: it goes on with the next context, and the
        // caller learns of the failure from the log alone.
        VELTO_LOG(lg, ERROR) << "The deletion of the certificate failed.\n" << GetLastError();
    }
}

// ---------------------------------------------------------------------------------------------------
// Creating the console's self-signed certificate

SYSTEMTIME WinCertificateStore::selfSignedValidityEnd(const SYSTEMTIME& now)
{
    SYSTEMTIME end = now;
    end.wYear = static_cast<WORD>(end.wYear + 5);
    // 29 February does not exist in a common year, so a certificate made on 29 February 2024 ends
    // on 28 February 2029.
    if (end.wMonth == 2 && end.wDay == 29 && !isLeapYear(end.wYear)) {
        end.wDay = 28;
    }
    return end;
}

std::string WinCertificateStore::createSelfSignedCertificate(const std::string& name)
{
    // Held for the whole creation, so two threads using this object do not both find the container
    // missing and try to create it.
    std::lock_guard<std::mutex> lock(_mutex);
    VELTO_LOG(lg, TRACE) << "Generating Self Signed Certificate called " << name;

    // The key container: every self-signed certificate of this machine uses its one key pair.
    ProviderGuard provider;
    // Opening comes first so that an existing key pair is kept and reused. Only when that fails is
    // the container created, and only a new container gets a key generated.
    if (!CryptAcquireContextA(provider.out(), kContainerName, nullptr, PROV_RSA_FULL, CRYPT_MACHINE_KEYSET)) {
        // The text is built before the second attempt, which would replace the last error. If both
        // attempts fail, the exception carries both reasons.
        const std::string openFailure = "ProviderContainer could not be opened: " + errorText(GetLastError());
        if (!CryptAcquireContextA(provider.out(), kContainerName, nullptr, PROV_RSA_FULL,
                                  CRYPT_MACHINE_KEYSET | CRYPT_NEWKEYSET)) {
            throw CertificateStoreException(openFailure + ", Additionally the provider could not be created: " +
                                            errorText(GetLastError()));
        }
        HCRYPTKEY key = nullptr;
        if (!CryptGenKey(provider.get(), AT_KEYEXCHANGE, 0x8000001, &key)) {
            throw CertificateStoreException("Unable To generate public/private key for certificate");
        }
        // Only the handle is given up; the key pair stays in the container, where the certificate
        // refers to it.
        CryptDestroyKey(key);
    }

    const std::string subjectText = "CN=" + name;
    // The first call only asks for the encoded size, the second one writes into a buffer of that
    // size.
    DWORD subjectLength = 0;
    if (!CertStrToNameA(X509_ASN_ENCODING, subjectText.c_str(), CERT_X500_NAME_STR, nullptr, nullptr, &subjectLength,
                        nullptr)) {
        throw CertificateStoreException("Unable to determine length to encode self signed subjectname");
    }
    std::vector<BYTE> subject;
    try {
        subject.resize(subjectLength);
    } catch (const std::bad_alloc&) {
        throw CertificateStoreException("Insufficent memory to encode self signed subject name");
    }
    if (!CertStrToNameA(X509_ASN_ENCODING, subjectText.c_str(), CERT_X500_NAME_STR, nullptr, subject.data(),
                        &subjectLength, nullptr)) {
        throw CertificateStoreException("Unable to encode self signed subject name");
    }
    // Points into the subject vector without copying it, so the vector must stay unchanged until
    // the certificate has been created.
    CERT_NAME_BLOB subjectBlob{subjectLength, subject.data()};

    // A local copy, because the structure takes a pointer to writable text. It has to outlive the
    // last use of keyProvInfo further down.
    std::u16string container = kContainerNameWide;
    CRYPT_KEY_PROV_INFO keyProvInfo{};
    keyProvInfo.pwszContainerName = container.data();
    keyProvInfo.pwszProvName = nullptr;
    keyProvInfo.dwProvType = PROV_RSA_FULL;
    // The provider type, the machine key set and the key kind must agree with the calls that
    // opened the container and generated the key, or the key would not be found under this
    // description.
    keyProvInfo.dwFlags = CRYPT_MACHINE_KEYSET;
    keyProvInfo.cProvParam = 0;
    keyProvInfo.rgProvParam = nullptr;
    keyProvInfo.dwKeySpec = AT_KEYEXCHANGE;

    // SHA-256 with RSA: this platform has no system too old for it.
    char signatureOid[] = "1.2.840.113549.1.1.11";
    CRYPT_ALGORITHM_IDENTIFIER signatureAlgorithm{signatureOid, {0, nullptr}};

    SYSTEMTIME now{};
    // Gives UTC, which is what a certificate's validity dates are expressed in.
    GetSystemTime(&now);
    const SYSTEMTIME end = selfSignedValidityEnd(now);

    // With no provider handle as the first argument, the signing key is found through keyProvInfo.
    // The null start time lets the validity begin now; only its end is set.
    ContextPtr certificate(CertCreateSelfSignCertificate(nullptr, &subjectBlob, 0, &keyProvInfo, &signatureAlgorithm,
                                                         nullptr, &end, nullptr));
    if (!certificate) {
        throw CertificateStoreException("Failed to create self signed certificate : error code " +
                                        std::to_string(GetLastError()));
    }

    std::u16string friendlyName = kFriendlyName;
    // The size is in bytes and includes the terminating null: 20 characters give (20 + 1) * 2 =
    // 42.
    CRYPT_DATA_BLOB friendlyNameBlob{static_cast<DWORD>((friendlyName.size() + 1) * sizeof(char16_t)),
                                     reinterpret_cast<BYTE*>(friendlyName.data())};
    CertSetCertificateContextProperty(certificate.get(), CERT_FRIENDLY_NAME_PROP_ID, 0, &friendlyNameBlob);
    // The object identifier for TLS server authentication, one of the usages that
    // verifyCertificate asks a peer's certificate for.
    char usageOid[] = "1.3.6.1.5.5.7.3.1";
    LPSTR usageOids[] = {usageOid};
    CERT_ENHKEY_USAGE usage{1, usageOids};
    CertSetEnhancedKeyUsage(certificate.get(), &usage);
    // Ties the certificate to its key container, which is how getPrivateKey can find the key
    // later. The properties are set before the certificate is added, so that they go into the
    // store with it.
    CertSetCertificateContextProperty(certificate.get(), CERT_KEY_PROV_INFO_PROP_ID, 0, &keyProvInfo);

    std::string thumbprint;
    // The result is carried out of the block so that the store is closed again before a failure is
    // thrown.
    bool added = false;
    {
        Session session(*this);
        thumbprint = getThumbprint(certificate.get());
        // A certificate already in the store that counts as the same one is replaced, so a
        // repeated add does not fail on it.
        added = CertAddCertificateContextToStore(_store, certificate.get(), CERT_STORE_ADD_REPLACE_EXISTING, nullptr);
        // The key provider is not needed once the certificate is stored; the guard's destructor
        // then finds nothing to release.
        provider.release();
    }
    if (!added) {
        throw CertificateStoreException("Failed to Add certificate to the store");
    }
    return thumbprint;
}

// ---------------------------------------------------------------------------------------------------
// Peer validation

bool WinCertificateStore::match_pattern(boost::asio::ssl::verify_context& context, const std::string& host)
{
    // This is the peer's own certificate, not the one being examined at the current chain depth,
    // so each call of the callback checks the same one. It is borrowed and must not be freed.
    X509* certificate = X509_STORE_CTX_get0_cert(context.native_handle());
    if (!certificate) {
        return false;
    }
    // A null inside the host would cut the text short where it is passed as a C string, so such a
    // host is not compared at all and ends in a refusal, as an empty one does.
    if (!host.empty() && host.find('\0') == std::string::npos) {
        boost::system::error_code error;
        // Used only to tell an address from a name: whatever does not parse as an IP address is
        // treated as a name.
        boost::asio::ip::make_address(host, error);
        const bool isAddress = !error;
        if (isAddress && X509_check_ip_asc(certificate, host.c_str(), 0) == 1) {
            return true;
        }
        // A name is compared with the DNS entries, or with the common name when there are none; an address
        // that no IP entry holds is compared with the common name only when there are no alternative names.
        const bool nameCheck = !isAddress || X509_get_ext_by_NID(certificate, NID_subject_alt_name, -1) < 0;
        // Wildcards are switched off, so an entry that begins with "*." does not cover the hosts
        // below that domain.
        if (nameCheck && X509_check_host(certificate, host.data(), host.size(), X509_CHECK_FLAG_NO_WILDCARDS,
                                         nullptr) == 1) {
            return true;
        }
    }
    // From here on the answer is false; the rest only finds the common name for the log.
    const X509_NAME* subject = X509_get_subject_name(certificate);
    int index = -1;
    // Each search starts after the entry found before it, so index ends at the last common name.
    // With such entries at 0 and 3 it stops at 3, and it stays -1 when there are none.
    for (int next = X509_NAME_get_index_by_NID(subject, NID_commonName, -1); next >= 0;
         next = X509_NAME_get_index_by_NID(subject, NID_commonName, next)) {
        index = next;
    }
    if (index < 0) {
        return false;
    }
    const ASN1_STRING* data = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, index));
    if (!data || ASN1_STRING_length(data) <= 0) {
        return false;
    }
    // The string is built with its length because ASN.1 data may contain nulls.
    const std::string commonName(reinterpret_cast<const char*>(ASN1_STRING_get0_data(data)),
                                 static_cast<size_t>(ASN1_STRING_length(data)));
    VELTO_LOG(lg, ERROR) << "match_pattern failed to verify certificate. Certificate common name:  " << commonName
                         << " : Given Host " << host;
    return false;
}

bool WinCertificateStore::verifyCertificate(bool /*preverified*/, boost::asio::ssl::verify_context& context,
                                            const std::string& host)
{
    // The name check comes first, as it needs no chain. OpenSSL's own verdict is not used:
    // acceptance depends on this match and on the chain and policy checks below.
    if (!match_pattern(context, host)) {
        return false;
    }
    X509_STORE_CTX* storeContext = context.native_handle();
    X509* endEntity = X509_STORE_CTX_get0_cert(storeContext);
    if (!endEntity) {
        return false;
    }
    // The chain functions work on certificate contexts, so the peer's certificate is converted;
    // the smart pointer releases it on every return.
    ContextPtr certificate(toCertContext(endEntity));
    if (!certificate) {
        return false;
    }

    // The certificates the peer sent with its own are offered as intermediates: this platform has no
    // store of intermediate authorities or URL cache to find them in. Trust still comes only from the
    // machine's roots.
    std::unique_ptr<CertStore, BOOL (*)(HCERTSTORE)> peerCertificates(
        CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, 0, nullptr), [](HCERTSTORE s) { return CertCloseStore(s, 0); });
    // The list belongs to the store context and is only read. Without a list, or when the memory
    // store could not be opened, the chain is built without these extra certificates.
    if (STACK_OF(X509)* sent = X509_STORE_CTX_get0_untrusted(storeContext); sent && peerCertificates) {
        for (int i = 0; i < sk_X509_num(sent); ++i) {
            X509* other = sk_X509_value(sent, i);
            // The peer's own certificate is already the start of the chain and is not needed as an
            // intermediate.
            if (X509_cmp(other, endEntity) == 0) {
                continue;
            }
            // A certificate that cannot be converted is left out; if the chain needed it, building
            // the chain reports that below.
            if (ContextPtr intermediate{toCertContext(other)}) {
                CertAddCertificateContextToStore(peerCertificates.get(), intermediate.get(),
                                                 CERT_STORE_ADD_USE_EXISTING, nullptr);
            }
        }
    }

    char serverAuthentication[] = "1.3.6.1.5.5.7.3.1";
    char serverGatedMicrosoft[] = "1.3.6.1.4.1.311.10.3.3";
    char serverGatedNetscape[] = "2.16.840.1.113730.4.1";
    LPSTR usages[] = {serverAuthentication, serverGatedMicrosoft, serverGatedNetscape};
    CERT_CHAIN_PARA chainPara{};
    chainPara.cbSize = sizeof chainPara;
    chainPara.RequestedUsage.dwType = USAGE_MATCH_TYPE_OR;
    // Must equal the number of entries in usages. With the OR match, one of the three is enough.
    chainPara.RequestedUsage.Usage.cUsageIdentifier = 3;
    chainPara.RequestedUsage.Usage.rgpszUsageIdentifier = usages;

    PCCERT_CHAIN_CONTEXT chain = nullptr;
    // Revocation is checked for the chain without its root, and the cache-only flag keeps this
    // check from fetching anything over the network during a handshake. The null time means that
    // validity is judged as of now.
    if (!CertGetCertificateChain(HCCE_LOCAL_MACHINE, certificate.get(), nullptr, peerCertificates.get(), &chainPara,
                                 CERT_CHAIN_REVOCATION_CHECK_CHAIN_EXCLUDE_ROOT | CERT_CHAIN_CACHE_ONLY_URL_RETRIEVAL,
                                 nullptr, &chain)) {
        VELTO_LOG(lg, ERROR) << "Failed constructing a certificate chain for validation for : " << host
                             << " : Error Code : " << GetLastError();
        return false;
    }
    // Frees the chain on each of the returns below; the policy check still needs it until then.
    std::unique_ptr<const CERT_CHAIN_CONTEXT, void (*)(PCCERT_CHAIN_CONTEXT)> chainGuard(chain,
                                                                                         &CertFreeCertificateChain);
    // One set bit is enough to refuse, including those that only say that the revocation status
    // could not be determined.
    if (chain->TrustStatus.dwErrorStatus != CERT_TRUST_NO_ERROR) {
        VELTO_LOG(lg, ERROR) << "Rejecting Certificate - Unable to build trust path for : " << host
                             << " : Chain Status: " << chainErrorText(chain->TrustStatus.dwErrorStatus)
                             << " : Chain Info: " << chainInfoText(chain->TrustStatus.dwInfoStatus);
        return false;
    }

    // Each byte becomes one UTF-16 unit, which holds for ASCII host names.
    std::u16string serverName(host.begin(), host.end());
    SSL_EXTRA_CERT_CHAIN_POLICY_PARA sslPara{};
    sslPara.cbSize = sizeof sslPara;
    sslPara.dwAuthType = AUTHTYPE_SERVER;
    // Zero means that no kind of error is to be ignored by the SSL policy.
    sslPara.fdwChecks = 0;
    sslPara.pwszServerName = serverName.data();
    CERT_CHAIN_POLICY_PARA policyPara{};
    policyPara.cbSize = sizeof policyPara;
    policyPara.dwFlags = 0;
    // The policy parameters point to sslPara, which in turn points to serverName, so all three
    // must live until the call has returned.
    policyPara.pvExtraPolicyPara = &sslPara;
    CERT_CHAIN_POLICY_STATUS policyStatus{};
    policyStatus.cbSize = sizeof policyStatus;
    // The return value only says whether the policy could be checked at all. The verdict is in
    // policyStatus.dwError, so both have to be tested.
    if (!CertVerifyCertificateChainPolicy(CERT_CHAIN_POLICY_SSL, chain, &policyPara, &policyStatus)) {
        VELTO_LOG(lg, ERROR) << "Failed verifying certificate chain against requested policy for : " << host;
        return false;
    }
    if (policyStatus.dwError) {
        VELTO_LOG(lg, ERROR) << "Rejecting Certificate for " << host
                             << " - Policy Verification Failed: " << policyErrorText(policyStatus.dwError);
        return false;
    }
    VELTO_LOG(lg, TRACE) << "Accepting Certificate for " << host;
    return true;
}

std::string WinCertificateStore::chainErrorText(DWORD status)
{
    // Compares the whole status and not its separate bits, so a text appears only when a single
    // error is set. An expired certificate (0x1) under an untrusted root (0x20) gives 0x21, which
    // no case holds, and is reported as "x21".
    switch (status) {
    case CERT_TRUST_NO_ERROR:
        return "CERT_TRUST_NO_ERROR : No error found for this certificate or chain.\n";
    case CERT_TRUST_IS_NOT_TIME_VALID:
        return "CERT_TRUST_IS_NOT_TIME_VALID: This certificate or one of the certificates in the certificate chain "
               "is not time-valid.";
    case CERT_TRUST_IS_REVOKED:
        return "CERT_TRUST_IS_REVOKED : Trust for this certificate or one of the certificates in the certificate "
               "chain has been revoked.";
    case CERT_TRUST_IS_NOT_SIGNATURE_VALID:
        return "CERT_TRUST_IS_NOT_SIGNATURE_VALID : The certificate or one of the certificates in the certificate "
               "chain does not have a valid signature.";
    case CERT_TRUST_IS_NOT_VALID_FOR_USAGE:
        return "CERT_TRUST_IS_NOT_VALID_FOR_USAGE : The certificate or certificate chain is not valid in its "
               "proposed usage.";
    case CERT_TRUST_IS_UNTRUSTED_ROOT:
        return "CERT_TRUST_IS_UNTRUSTED_ROOT : The certificate or certificate chain is based on an untrusted root.";
    case CERT_TRUST_REVOCATION_STATUS_UNKNOWN:
        return "CERT_TRUST_REVOCATION_STATUS_UNKNOWN : The revocation status of the certificate or one of the "
               "certificates in the certificate chain is unknown.";
    case CERT_TRUST_IS_CYCLIC:
        return "CERT_TRUST_IS_CYCLIC : One of the certificates in the chain was issued by a certification authority "
               "that the original certificate had certified.";
    case CERT_TRUST_INVALID_EXTENSION:
        return "CERT_TRUST_INVALID_EXTENSION : One of the certificates has an extension that is not valid.";
    case CERT_TRUST_INVALID_POLICY_CONSTRAINTS:
        return "CERT_TRUST_INVALID_POLICY_CONSTRAINTS : The certificate or one of the certificates in the "
               "certificate chain has a policy constraints extension, and one of the issued certificates has a "
               "disallowed policy mapping extension or does not have a required issuance policies extension.";
    case CERT_TRUST_INVALID_BASIC_CONSTRAINTS:
        return "CERT_TRUST_INVALID_BASIC_CONSTRAINTS : The certificate or one of the certificates in the "
               "certificate chain has a basic constraints extension, and either the certificate cannot be used to "
               "issue other certificates, or the chain path length has been exceeded.";
    case CERT_TRUST_INVALID_NAME_CONSTRAINTS:
        return "CERT_TRUST_INVALID_NAME_CONSTRAINTS : The certificate or one of the certificates in the certificate "
               "chain has a name constraints extension that is not valid.";
    case CERT_TRUST_HAS_NOT_SUPPORTED_NAME_CONSTRAINT:
        return "CERT_TRUST_HAS_NOT_SUPPORTED_NAME_CONSTRAINT : The certificate or one of the certificates in the "
               "certificate chain has a name constraints extension that contains unsupported fields.";
    case CERT_TRUST_HAS_NOT_DEFINED_NAME_CONSTRAINT:
        return "CERT_TRUST_HAS_NOT_DEFINED_NAME_CONSTRAINT : The certificate or one of the certificates in the "
               "certificate chain has a name constraints extension and a name constraint is missing for one of the "
               "name choices in the end certificate.";
    case CERT_TRUST_HAS_NOT_PERMITTED_NAME_CONSTRAINT:
        return "CERT_TRUST_HAS_NOT_PERMITTED_NAME_CONSTRAINT : The certificate or one of the certificates in the "
               "certificate chain has a name constraints extension, and there is not a permitted name constraint "
               "for one of the name choices in the end certificate.";
    case CERT_TRUST_HAS_EXCLUDED_NAME_CONSTRAINT:
        return "CERT_TRUST_HAS_EXCLUDED_NAME_CONSTRAINT : The certificate or one of the certificates in the "
               "certificate chain has a name constraints extension, and one of the name choices in the end "
               "certificate is explicitly excluded.";
    case CERT_TRUST_IS_PARTIAL_CHAIN:
        return "CERT_TRUST_IS_PARTIAL_CHAIN : The certificate chain is not complete.";
    case CERT_TRUST_CTL_IS_NOT_TIME_VALID:
        return "CERT_TRUST_CTL_IS_NOT_TIME_VALID : A CTL used to create this chain was not time-valid.";
    case CERT_TRUST_CTL_IS_NOT_SIGNATURE_VALID:
        return "CERT_TRUST_CTL_IS_NOT_SIGNATURE_VALID : A CTL used to create this chain did not have a valid "
               "signature.";
    case CERT_TRUST_CTL_IS_NOT_VALID_FOR_USAGE:
        return "CERT_TRUST_CTL_IS_NOT_VALID_FOR_USAGE : A CTL used to create this chain is not valid for this "
               "usage.";
    case CERT_TRUST_IS_OFFLINE_REVOCATION:
        return "CERT_TRUST_IS_OFFLINE_REVOCATION : The revocation status of the certificate or one of the "
               "certificates in the certificate chain is either offline or stale.";
    case CERT_TRUST_NO_ISSUANCE_CHAIN_POLICY:
        return "CERT_TRUST_NO_ISSUANCE_CHAIN_POLICY : The end certificate does not have any resultant issuance "
               "policies, and one of the issuing certification authority certificates has a policy constraints "
               "extension requiring it.";
    case CERT_TRUST_IS_EXPLICIT_DISTRUST:
        return "CERT_TRUST_IS_EXPLICIT_DISTRUST : The certificate is explicitly distrusted.";
    case CERT_TRUST_HAS_NOT_SUPPORTED_CRITICAL_EXT:
        return "CERT_TRUST_HAS_NOT_SUPPORTED_CRITICAL_EXT : The certificate does not support a critical extension.";
    default:
        return hexText("Certificate chain trust status error : x", status);
    }
}

std::string WinCertificateStore::chainInfoText(DWORD status)
{
    // Works like chainErrorText on the whole value, so combined flags end in the default:
    // self-signed (0x8) with a preferred issuer (0x100) is reported as "x108".
    switch (status) {
    case 0:
        return "No information status reported.";
    case CERT_TRUST_HAS_EXACT_MATCH_ISSUER:
        return "CERT_TRUST_HAS_EXACT_MATCH_ISSUER : An exact match issuer certificate has been found for this "
               "certificate.";
    case CERT_TRUST_HAS_KEY_MATCH_ISSUER:
        return "CERT_TRUST_HAS_KEY_MATCH_ISSUER : A key match issuer certificate has been found for this "
               "certificate.";
    case CERT_TRUST_HAS_NAME_MATCH_ISSUER:
        return "CERT_TRUST_HAS_NAME_MATCH_ISSUER : A name match issuer certificate has been found for this "
               "certificate.";
    case CERT_TRUST_IS_SELF_SIGNED:
        return "CERT_TRUST_IS_SELF_SIGNED : This certificate is self-signed.";
    case CERT_TRUST_HAS_PREFERRED_ISSUER:
        return "CERT_TRUST_HAS_PREFERRED_ISSUER : The certificate or chain has a preferred issuer. This status code "
               "applies to certificates and chains.";
    case CERT_TRUST_HAS_ISSUANCE_CHAIN_POLICY:
        return "CERT_TRUST_HAS_ISSUANCE_CHAIN_POLICY : An issuance chain policy exists. This status code applies to "
               "certificates and chains.";
    case CERT_TRUST_HAS_VALID_NAME_CONSTRAINTS:
        return "CERT_TRUST_HAS_VALID_NAME_CONSTRAINTS : A valid name constraints for all namespaces, including UPN. "
               "This status code applies to certificates and chains.";
    case CERT_TRUST_IS_PEER_TRUSTED:
        return "CERT_TRUST_IS_PEER_TRUSTED : This certificate is peer trusted. This status code applies to "
               "certificates only.";
    case CERT_TRUST_HAS_CRL_VALIDITY_EXTENDED:
        return "CERT_TRUST_HAS_CRL_VALIDITY_EXTENDED : This certificate's certificate revocation list (CRL) validity "
               "has been extended. This status code applies to certificates only.";
    case CERT_TRUST_IS_FROM_EXCLUSIVE_TRUST_STORE:
        return "CERT_TRUST_IS_FROM_EXCLUSIVE_TRUST_STORE : The certificate was found in either a store pointed to by "
               "the ExclusiveRoot orhExclusiveTrustedPeople member of the CERT_CHAIN_ENGINE_CONFIG structure.";
    case CERT_TRUST_IS_COMPLEX_CHAIN:
        return "The certificate chain created is a complex chain.";
    default:
        return hexText("certificate chain info status error : x", status);
    }
}

std::string WinCertificateStore::policyErrorText(DWORD error)
{
    // These are single error codes rather than sets of bits, so an exact comparison fits. Others
    // are shown in hexadecimal, the way Windows error lists write them: CERT_E_EXPIRED appears as
    // "x800b0101".
    switch (error) {
    case CERT_E_ROLE:
        return "A certificate that can only be used as an end-entity is being used as a CA or vice versa";
    case CERT_E_PURPOSE:
        return "The certificate is being used for a purpose other than the purposes specified by its CA.";
    case CERT_E_UNTRUSTEDROOT:
        return "A certification chain processed correctly but terminated in a root certificate that is not trusted "
               "by the trust provider.";
    case CERT_E_CN_NO_MATCH:
        return "The certificate's CN name does not match the passed value";
    default:
        return hexText("verify status error : x", error);
    }
}

}  // namespace Velto
