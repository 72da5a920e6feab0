#pragma once
// Test helpers for the certificate store: a small PKI made with OpenSSL inside the test (keys,
// certificate authorities, server certificates with chosen names and validity), placing certificates
// into a store of the platform layer, and a capture of the agent log's records.
#include <cstdlib>
#include <ctime>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/log/attributes/value_extraction.hpp>
#include <boost/log/core.hpp>
#include <boost/log/sinks/basic_sink_backend.hpp>
#include <boost/log/sinks/sync_frontend.hpp>
#include <boost/log/trivial.hpp>
#include <boost/make_shared.hpp>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "fakes/TempDir.h"
#include "velto/platform/certstore/WinCertificateStore.h"

namespace OrvaneTest {

struct X509Free {
    void operator()(X509* x) const { X509_free(x); }
};
struct KeyFree {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;
using KeyPtr = std::unique_ptr<EVP_PKEY, KeyFree>;

inline KeyPtr makeEcKey()
{
    return KeyPtr(EVP_EC_gen("P-256"));
}

inline KeyPtr makeRsaKey(unsigned bits = 2048)
{
    return KeyPtr(EVP_RSA_gen(bits));
}

// What a test certificate says about itself.
struct CertSpec {
    // Subject attributes in order, e.g. {{"C", "US"}, {"CN", "localhost"}}.
    std::vector<std::pair<std::string, std::string>> subject;
    // subjectAltName value in OpenSSL's configuration form ("DNS:localhost,IP:127.0.0.1"); empty: none.
    std::string altNames;
    // extendedKeyUsage value ("serverAuth"); empty: none.
    std::string extendedKeyUsage;
    bool certificateAuthority = false;
    // Validity relative to now, in seconds.
    long notBefore = -3600;
    long notAfter = 30L * 24 * 3600;
    long serial = 1;
};

inline CertSpec subjectOnly(const std::string& commonName)
{
    CertSpec spec;
    spec.subject = {{"CN", commonName}};
    return spec;
}

// A certificate over key, signed by issuerKey with issuer's name (self-signed when issuer is null).
inline X509Ptr makeCertificate(const CertSpec& spec, EVP_PKEY* key, X509* issuer = nullptr,
                               EVP_PKEY* issuerKey = nullptr)
{
    X509Ptr cert(X509_new());
    X509_set_version(cert.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), spec.serial);
    X509_NAME* name = X509_get_subject_name(cert.get());
    for (const auto& attribute : spec.subject) {
        X509_NAME_add_entry_by_txt(name, attribute.first.c_str(), MBSTRING_UTF8,
                                   reinterpret_cast<const unsigned char*>(attribute.second.c_str()), -1, -1, 0);
    }
    X509_set_issuer_name(cert.get(), issuer ? X509_get_subject_name(issuer) : name);
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), spec.notBefore);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), spec.notAfter);
    X509_set_pubkey(cert.get(), key);

    X509V3_CTX ctx;
    X509V3_set_ctx(&ctx, issuer ? issuer : cert.get(), cert.get(), nullptr, nullptr, 0);
    auto add = [&](int nid, const std::string& value) {
        X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
        if (extension) {
            X509_add_ext(cert.get(), extension, -1);
            X509_EXTENSION_free(extension);
        }
    };
    if (spec.certificateAuthority) {
        add(NID_basic_constraints, "critical,CA:TRUE");
        add(NID_key_usage, "critical,keyCertSign,cRLSign");
    }
    if (!spec.altNames.empty()) {
        add(NID_subject_alt_name, spec.altNames);
    }
    if (!spec.extendedKeyUsage.empty()) {
        add(NID_ext_key_usage, spec.extendedKeyUsage);
    }
    X509_sign(cert.get(), issuerKey ? issuerKey : key, EVP_sha256());
    return cert;
}

inline std::vector<unsigned char> derOf(X509* cert)
{
    unsigned char* data = nullptr;
    const int length = i2d_X509(cert, &data);
    std::vector<unsigned char> der(data, data + (length > 0 ? length : 0));
    OPENSSL_free(data);
    return der;
}

inline X509Ptr fromPem(const std::string& pem)
{
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    X509Ptr cert(PEM_read_bio_X509(bio, nullptr, nullptr, nullptr));
    BIO_free(bio);
    return cert;
}

// Adds the certificate to the local machine's system store of that name ("Root", "MY").
inline bool addToSystemStore(const std::string& storeName, X509* cert)
{
    namespace W = Velto::Platform::WinCrypt;
    const std::vector<unsigned char> der = derOf(cert);
    W::HCERTSTORE store = W::CertOpenStore(W::CERT_STORE_PROV_SYSTEM_A, 0, 0, W::CERT_SYSTEM_STORE_LOCAL_MACHINE,
                                           storeName.c_str());
    if (!store) {
        return false;
    }
    W::PCCERT_CONTEXT context =
        W::CertCreateCertificateContext(W::X509_ASN_ENCODING, der.data(), static_cast<W::DWORD>(der.size()));
    const bool added = context && W::CertAddCertificateContextToStore(store, context, W::CERT_STORE_ADD_NEW, nullptr);
    W::CertFreeCertificateContext(context);
    W::CertCloseStore(store, 0);
    return added;
}

// A small test PKI: a root authority (to be placed in "Root" by the test) and certificates it issues.
struct TestAuthority {
    KeyPtr key = makeEcKey();
    X509Ptr certificate;

    explicit TestAuthority(const std::string& name = "Orvane Test Root CA", long serial = 100)
    {
        CertSpec spec = subjectOnly(name);
        spec.certificateAuthority = true;
        spec.notAfter = 365L * 24 * 3600;
        spec.serial = serial;
        certificate = makeCertificate(spec, key.get());
    }

    X509Ptr issue(const CertSpec& spec, EVP_PKEY* subjectKey) const
    {
        return makeCertificate(spec, subjectKey, certificate.get(), key.get());
    }
};

// Makes the certificate layer's key generation produce small RSA keys (1024 bits) while it exists, so
// that tests which only need some key pair do not wait for 2048-bit generation (slow, and much slower
// under the sanitizers). It records the bit lengths the code under test asked for, so a test still sees
// that the product asks for its designed size.
class SmallRsaKeys {
public:
    static constexpr unsigned kBits = 1024;

    SmallRsaKeys()
    {
        Velto::Platform::WinCrypt::setRsaKeyGenerator([this](unsigned bits) {
            {
                std::lock_guard<std::mutex> lock(_mutex);
                _requested.push_back(bits);
            }
            return EVP_RSA_gen(kBits);
        });
    }
    ~SmallRsaKeys() { Velto::Platform::WinCrypt::setRsaKeyGenerator(nullptr); }
    SmallRsaKeys(const SmallRsaKeys&) = delete;
    SmallRsaKeys& operator=(const SmallRsaKeys&) = delete;

    // The bit lengths asked for, in order.
    std::vector<unsigned> requested() const
    {
        std::lock_guard<std::mutex> lock(_mutex);
        return _requested;
    }

private:
    mutable std::mutex _mutex;
    std::vector<unsigned> _requested;
};

// One agent log record as a sink saw it.
struct CapturedRecord {
    std::string channel;
    int severity = -1;
    std::string message;
};

// Collects every agent log record written while it exists.
class LogCapture {
public:
    LogCapture()
    {
        _sink = boost::make_shared<Sink>(boost::make_shared<Backend>());
        boost::log::core::get()->add_sink(_sink);
    }
    ~LogCapture()
    {
        boost::log::core::get()->remove_sink(_sink);
    }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<CapturedRecord> records() const { return _sink->locked_backend()->records(); }

    // Whether a record of that channel and severity has a message beginning with prefix.
    bool has(const std::string& channel, int severity, const std::string& prefix) const
    {
        for (const CapturedRecord& record : records()) {
            if (record.channel == channel && record.severity == severity &&
                record.message.compare(0, prefix.size(), prefix) == 0) {
                return true;
            }
        }
        return false;
    }

    // The first message that begins with prefix; empty when none does.
    std::string find(const std::string& prefix) const
    {
        for (const CapturedRecord& record : records()) {
            if (record.message.compare(0, prefix.size(), prefix) == 0) {
                return record.message;
            }
        }
        return {};
    }

private:
    class Backend : public boost::log::sinks::basic_sink_backend<boost::log::sinks::synchronized_feeding> {
    public:
        void consume(const boost::log::record_view& record)
        {
            CapturedRecord captured;
            if (auto channel = boost::log::extract<std::string>("Channel", record)) {
                captured.channel = *channel;
            }
            if (auto severity = boost::log::extract<boost::log::trivial::severity_level>("Severity", record)) {
                captured.severity = static_cast<int>(*severity);
            }
            if (auto message = boost::log::extract<std::string>("Message", record)) {
                captured.message = *message;
            }
            std::lock_guard<std::mutex> lock(_mutex);
            _records.push_back(captured);
        }
        std::vector<CapturedRecord> records() const
        {
            std::lock_guard<std::mutex> lock(_mutex);
            return _records;
        }

    private:
        mutable std::mutex _mutex;
        std::vector<CapturedRecord> _records;
    };
    using Sink = boost::log::sinks::synchronous_sink<Backend>;
    boost::shared_ptr<Sink> _sink;
};

}  // namespace OrvaneTest
