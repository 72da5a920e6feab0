#pragma once
// The machine certificate store: the web console's certificate with its private key, the console's
// self-signed certificate, and the validation of TLS peers against the machine's trust settings.
//
// `CertificateStore` is the interface; `WinCertificateStore` implements it over the certificate-store
// layer (velto/platform/certstore/WinCertificateStore.h): the local machine's store "MY", the key container
// "Brenmoor" shared by every self-signed certificate the agent makes, and the chain engine with the
// machine's trusted roots.
//
// One store object serves the process (the host facts hand it out). getCertificates,
// createSelfSignedCertificate and deleteCertificate hold the store's mutex for their whole run; findById
// and findByName only during their inner listing; verifyCertificate takes no lock and may run on
// several threads at once (TLS destinations, the remote-management client). The mutex is not
// recursive: no operation calls another locking one while it holds it.
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/filesystem/path.hpp>

#include "velto/platform/certstore/WinCertificateStore.h"

namespace boost {
namespace asio {
namespace ssl {
class verify_context;
}  // namespace ssl
}  // namespace asio
}  // namespace boost

namespace Velto {

// The store's error; its message is the text the console shows.
class CertificateStoreException : public std::runtime_error {
public:
    explicit CertificateStoreException(const std::string& message) : std::runtime_error(message) {}
};

// One certificate of the store as listed; every field is a copy.
struct CertificateInfo {
    // SHA-1 thumbprint: 20 lower-case hexadecimal byte pairs separated by single blanks.
    std::string id;
    // The subject's simple display name; empty when there is none.
    std::string commonName;
    // The certificate as PEM text; empty on failure.
    std::string certificatePem;
    // The RSA private key as unencrypted PKCS#1 PEM text; empty when there is no exportable key.
    std::string privateKeyPem;
    // The RSA modulus or DSA public value in upper-case hexadecimal; empty for other key types.
    std::string publicKey;
    // The issuer's one-line name without a leading "/CN=".
    std::string issuer;
    // True while the validity period contains the current time.
    bool isValid = false;
};

class CertificateStore {
public:
    CertificateStore() = default;
    virtual ~CertificateStore();
    CertificateStore(const CertificateStore&) = delete;
    CertificateStore& operator=(const CertificateStore&) = delete;

    // Every certificate of the store, in the store's order. A certificate that cannot be read is left
    // out. Throws CertificateStoreException when the store cannot be opened.
    virtual std::vector<CertificateInfo> getCertificates() = 0;
    // Makes a self-signed server certificate with the subject "CN=" + name, stores it and returns its id.
    virtual std::string createSelfSignedCertificate(const std::string& name) = 0;
    // The certificate with that id (byte pairs separated by blanks or colons); throws
    // CertificateStoreException "Certificate Not Found".
    virtual CertificateInfo findById(const std::string& id) = 0;
    // The first certificate with that common name, that issuer (any when empty) and, with requireValid,
    // valid now; throws CertificateStoreException "Certificate Not Found".
    virtual CertificateInfo findByName(const std::string& name, const std::string& issuer, bool requireValid) = 0;
    // Whether the TLS peer whose end-entity certificate the context verifies may be trusted for host.
    virtual bool verifyCertificate(bool preverified, boost::asio::ssl::verify_context& context,
                                   const std::string& host) = 0;
    virtual std::string getStoreName();
    virtual bool isFileBased();
    virtual boost::filesystem::path getStorePath();
    // Deletes the first certificate of the store whose thumbprint is the record's id; nothing when none is.
    virtual void deleteCertificate(CertificateInfo certificate) = 0;

protected:
    std::mutex _mutex;
};

class WinCertificateStore : public CertificateStore {
public:
    // The local machine's store "MY".
    WinCertificateStore();
    // Another system store of the local machine.
    explicit WinCertificateStore(std::string storeName);
    ~WinCertificateStore() override;

    std::vector<CertificateInfo> getCertificates() override;
    std::string createSelfSignedCertificate(const std::string& name) override;
    CertificateInfo findById(const std::string& id) override;
    CertificateInfo findByName(const std::string& name, const std::string& issuer, bool requireValid) override;
    bool verifyCertificate(bool preverified, boost::asio::ssl::verify_context& context,
                           const std::string& host) override;
    void deleteCertificate(CertificateInfo certificate) override;

    // The host check of verifyCertificate on the context's end-entity certificate: the subject
    // alternative names first (IP entries for an address, DNS entries without wildcards for a name),
    // the last common name only when the certificate has no alternative name of that kind.
    static bool match_pattern(boost::asio::ssl::verify_context& context, const std::string& host);
    // Texts of a chain's error status, a chain's information status and an SSL policy error.
    static std::string chainErrorText(Platform::WinCrypt::DWORD status);
    static std::string chainInfoText(Platform::WinCrypt::DWORD status);
    static std::string policyErrorText(Platform::WinCrypt::DWORD error);
    // The end of validity of a certificate made at now (UTC): five years later, same month, day and time;
    // 29 February becomes 28 February when the later year has no such day.
    static Platform::WinCrypt::SYSTEMTIME selfSignedValidityEnd(const Platform::WinCrypt::SYSTEMTIME& now);
    // The thumbprint text of a hexadecimal dump that is not yet in the id form: blanks at both ends
    // removed, TAB read as a blank, line breaks removed, double blanks made single.
    static std::string normaliseThumbprint(std::string text);

private:
    class Session;

    bool isOpen() const;
    void open();
    void close();

    std::string getThumbprint(Platform::WinCrypt::PCCERT_CONTEXT context);
    std::string getCommonName(Platform::WinCrypt::PCCERT_CONTEXT context);
    std::string getPrivateKey(Platform::WinCrypt::PCCERT_CONTEXT context, const std::string& commonName,
                              const std::string& id);
    std::string exportPrivateKey(Platform::WinCrypt::HCRYPTKEY key, const std::string& commonName,
                                 const std::string& id);
    CertificateInfo readCertificate(Platform::WinCrypt::PCCERT_CONTEXT context);

    std::string _storeName;
    Platform::WinCrypt::HCERTSTORE _store = nullptr;
};

}  // namespace Velto
