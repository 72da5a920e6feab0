#include "velto/certificates/CertificateStore.h"

#include <fstream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <sys/stat.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/filesystem.hpp>
#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "fakes/CertificateTestSupport.h"
#include "velto/platform/files/StateDirectory.h"

using Velto::CertificateInfo;
using Velto::CertificateStoreException;
using Velto::WinCertificateStore;
using OrvaneTest::CertSpec;
using OrvaneTest::LogCapture;
using OrvaneTest::TestAuthority;
namespace W = Velto::Platform::WinCrypt;
namespace fs = boost::filesystem;

namespace {

constexpr int TRACE = 0;
constexpr int DEBUG = 1;
constexpr int INFO = 2;
constexpr int ERROR = 4;

const std::regex idPattern("^[a-f0-9]{2}( [a-f0-9]{2}){19}$");

std::string storeDirectory(const std::string& name = "MY")
{
    return Velto::Platform::stateDirectory() + "/certstore/LocalMachine/" + name;
}

mode_t modeOf(const std::string& path)
{
    struct stat st {};
    EXPECT_EQ(0, ::lstat(path.c_str(), &st)) << path;
    return st.st_mode & 07777;
}

std::string colonForm(std::string id)
{
    for (char& c : id) {
        if (c == ' ') {
            c = ':';
        }
    }
    return id;
}

std::string upperCase(std::string text)
{
    for (char& c : text) {
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    return text;
}

template <typename F>
std::string exceptionText(F&& f)
{
    try {
        f();
    } catch (const CertificateStoreException& e) {
        return e.what();
    }
    return "<no exception>";
}

std::time_t asTime(const ASN1_TIME* time)
{
    struct tm tm {};
    ASN1_TIME_to_tm(time, &tm);
    return ::timegm(&tm);
}

// The context of the peer verification as OpenSSL sets it up for a handshake: the end-entity
// certificate and what the peer sent with it.
class PeerContext {
public:
    explicit PeerContext(X509* endEntity, std::vector<X509*> sent = {})
        : _store(X509_STORE_new()), _chain(sk_X509_new_null()), _context(X509_STORE_CTX_new())
    {
        sk_X509_push(_chain, endEntity);
        for (X509* other : sent) {
            sk_X509_push(_chain, other);
        }
        X509_STORE_CTX_init(_context, _store, endEntity, _chain);
    }
    ~PeerContext()
    {
        X509_STORE_CTX_free(_context);
        sk_X509_free(_chain);
        X509_STORE_free(_store);
    }
    boost::asio::ssl::verify_context& verifyContext() { return _verify; }

private:
    X509_STORE* _store;
    STACK_OF(X509)* _chain;
    X509_STORE_CTX* _context;
    boost::asio::ssl::verify_context _verify{_context};
};

// Adds a certificate with no key to the store "MY".
void addForeignCertificate(const CertSpec& spec)
{
    OrvaneTest::KeyPtr key = OrvaneTest::makeRsaKey(1024);
    auto cert = OrvaneTest::makeCertificate(spec, key.get());
    ASSERT_TRUE(OrvaneTest::addToSystemStore("MY", cert.get()));
}

}  // namespace

// Every test works in a state directory of its own.
// Key pairs are small (see SmallRsaKeys): the tests check that 2048 bits are asked for.
class CertificateStoreTest : public ::testing::Test {
protected:
    OrvaneTest::SmallRsaKeys _keys;

private:
};

// ---------------------------------------------------------------------------------------------------
// Listing and lookup

TEST_F(CertificateStoreTest, EmptyStore)
{
    WinCertificateStore store;
    EXPECT_TRUE(store.getCertificates().empty());
    EXPECT_EQ("Certificate Not Found", exceptionText([&] { store.findById("00 11"); }));
    EXPECT_EQ("Certificate Not Found", exceptionText([&] { store.findByName("Velto Agent", "Velto Agent", true); }));
    EXPECT_EQ("Certificate Not Found", exceptionText([&] { store.findByName("Velto Agent", "", false); }));
}

TEST_F(CertificateStoreTest, InterfaceDefaults)
{
    WinCertificateStore store;
    Velto::CertificateStore& base = store;
    EXPECT_EQ("", base.getStoreName());
    EXPECT_FALSE(base.isFileBased());
    EXPECT_TRUE(base.getStorePath().empty());
}

TEST_F(CertificateStoreTest, SelfSignedConsoleCertificate)
{
    WinCertificateStore store;
    LogCapture log;
    const std::string id = store.createSelfSignedCertificate("Velto Agent");
    EXPECT_TRUE(std::regex_match(id, idPattern)) << id;
    EXPECT_TRUE(log.has("Cert", TRACE, "Generating Self Signed Certificate called Velto Agent"));

    const std::vector<CertificateInfo> list = store.getCertificates();
    ASSERT_EQ(1u, list.size());
    const CertificateInfo& info = list.front();
    EXPECT_EQ(id, info.id);
    EXPECT_EQ("Velto Agent", info.commonName);
    EXPECT_EQ("Velto Agent", info.issuer);
    EXPECT_TRUE(info.isValid);
    EXPECT_EQ(0u, info.certificatePem.find("-----BEGIN CERTIFICATE-----\n"));
    EXPECT_EQ(0u, info.privateKeyPem.find("-----BEGIN RSA PRIVATE KEY-----\n"));
    EXPECT_TRUE(log.has("Cert", TRACE, "Loaded Certificate: \nCN: Velto Agent\nThumbprint: " + id));
    EXPECT_TRUE(log.has("Cert", TRACE, "Certificate has a private key : common name Velto Agent : thumbprint " + id));

    // The certificate: subject and issuer, SHA-256 with RSA, a 2048-bit key (asked for; the test's
    // generator makes it small), five years of validity.
    auto cert = OrvaneTest::fromPem(info.certificatePem);
    ASSERT_TRUE(cert);
    char name[256];
    X509_NAME_oneline(X509_get_subject_name(cert.get()), name, sizeof name);
    EXPECT_STREQ("/CN=Velto Agent", name);
    EXPECT_EQ(0, X509_NAME_cmp(X509_get_subject_name(cert.get()), X509_get_issuer_name(cert.get())));
    EXPECT_EQ(NID_sha256WithRSAEncryption, X509_get_signature_nid(cert.get()));
    EXPECT_EQ(std::vector<unsigned>{2048}, _keys.requested());
    EXPECT_EQ(static_cast<int>(OrvaneTest::SmallRsaKeys::kBits), EVP_PKEY_get_bits(X509_get0_pubkey(cert.get())));
    EXPECT_EQ(2, X509_get_version(cert.get()));
    const std::time_t notBefore = asTime(X509_get0_notBefore(cert.get()));
    const std::time_t notAfter = asTime(X509_get0_notAfter(cert.get()));
    struct tm start {};
    ::gmtime_r(&notBefore, &start);
    start.tm_year += 5;
    if (start.tm_mon == 1 && start.tm_mday == 29) {
        start.tm_mday = 28;
    }
    EXPECT_LE(std::llabs(static_cast<long long>(notAfter - ::timegm(&start))), 5) << "five years of validity";

    // The private key is the certificate's, and the public key text is its modulus.
    BIO* bio = BIO_new_mem_buf(info.privateKeyPem.data(), static_cast<int>(info.privateKeyPem.size()));
    EVP_PKEY* key = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    ASSERT_NE(nullptr, key);
    EXPECT_EQ(1, X509_check_private_key(cert.get(), key));
    EVP_PKEY_free(key);
    BIGNUM* modulus = nullptr;
    ASSERT_EQ(1, EVP_PKEY_get_bn_param(X509_get0_pubkey(cert.get()), "n", &modulus));
    char* hex = BN_bn2hex(modulus);
    EXPECT_EQ(std::string(hex), info.publicKey);
    OPENSSL_free(hex);
    BN_free(modulus);

    // The store's properties: friendly name, server-authentication usage, the key container.
    W::HCERTSTORE handle = W::CertOpenStore(W::CERT_STORE_PROV_SYSTEM_A, 0, 0, W::CERT_SYSTEM_STORE_LOCAL_MACHINE, "MY");
    W::PCCERT_CONTEXT context = W::CertEnumCertificatesInStore(handle, nullptr);
    ASSERT_NE(nullptr, context);
    char16_t friendly[64];
    W::DWORD length = sizeof friendly;
    ASSERT_TRUE(W::CertGetCertificateContextProperty(context, W::CERT_FRIENDLY_NAME_PROP_ID, friendly, &length));
    EXPECT_EQ(u"Brenmoor Certificate", std::u16string(friendly));
    EXPECT_EQ((std::u16string(u"Brenmoor Certificate").size() + 1) * 2, length);
    length = 0;
    ASSERT_TRUE(W::CertGetEnhancedKeyUsage(context, 0, nullptr, &length));
    std::vector<W::BYTE> usageBuffer(length);
    auto* usage = reinterpret_cast<W::CERT_ENHKEY_USAGE*>(usageBuffer.data());
    ASSERT_TRUE(W::CertGetEnhancedKeyUsage(context, 0, usage, &length));
    ASSERT_EQ(1u, usage->cUsageIdentifier);
    EXPECT_STREQ("1.3.6.1.5.5.7.3.1", usage->rgpszUsageIdentifier[0]);
    length = 0;
    ASSERT_TRUE(W::CertGetCertificateContextProperty(context, W::CERT_KEY_PROV_INFO_PROP_ID, nullptr, &length));
    std::vector<W::BYTE> provBuffer(length);
    ASSERT_TRUE(W::CertGetCertificateContextProperty(context, W::CERT_KEY_PROV_INFO_PROP_ID, provBuffer.data(), &length));
    const auto* prov = reinterpret_cast<const W::CRYPT_KEY_PROV_INFO*>(provBuffer.data());
    EXPECT_EQ(u"Brenmoor", std::u16string(prov->pwszContainerName));
    EXPECT_EQ(W::PROV_RSA_FULL, prov->dwProvType);
    EXPECT_EQ(W::CRYPT_MACHINE_KEYSET, prov->dwFlags);
    EXPECT_EQ(W::AT_KEYEXCHANGE, prov->dwKeySpec);
    W::CertFreeCertificateContext(context);
    W::CertCloseStore(handle, 0);

    // On disk: the certificate named by its thumbprint, the key private to the agent.
    std::string fileName = id;
    fileName.erase(std::remove(fileName.begin(), fileName.end(), ' '), fileName.end());
    EXPECT_TRUE(fs::is_regular_file(storeDirectory() + "/" + fileName + ".pem"));
    const std::string keys = Velto::Platform::stateDirectory() + "/keys";
    EXPECT_EQ(0700u, modeOf(keys));
    EXPECT_EQ(0600u, modeOf(keys + "/Brenmoor.pem"));
}

TEST_F(CertificateStoreTest, TwoCreationsShareTheContainerKey)
{
    WinCertificateStore store;
    const std::string first = store.createSelfSignedCertificate("Velto Agent");
    const std::string second = store.createSelfSignedCertificate("Velto Agent");
    EXPECT_NE(first, second);

    const auto list = store.getCertificates();
    ASSERT_EQ(2u, list.size());
    EXPECT_EQ(first, list[0].id);
    EXPECT_EQ(second, list[1].id);
    EXPECT_EQ(list[0].commonName, list[1].commonName);
    EXPECT_EQ(list[0].publicKey, list[1].publicKey);
    EXPECT_FALSE(list[0].privateKeyPem.empty());
    EXPECT_EQ(list[0].privateKeyPem, list[1].privateKeyPem);
    EXPECT_NE(list[0].certificatePem, list[1].certificatePem);

    // The key file written by the first creation is used unchanged by the second.
    EXPECT_EQ(1, std::distance(fs::directory_iterator(Velto::Platform::stateDirectory() + "/keys"),
                               fs::directory_iterator()));
}

TEST_F(CertificateStoreTest, FindById)
{
    WinCertificateStore store;
    const std::string other = store.createSelfSignedCertificate("Other");
    const std::string id = store.createSelfSignedCertificate("Velto Agent");
    LogCapture log;
    EXPECT_EQ(id, store.findById(id).id);
    EXPECT_EQ("Velto Agent", store.findById(colonForm(id)).commonName);
    EXPECT_TRUE(log.has("Cert", TRACE, "Searching for Certificate with id of:" + id));
    EXPECT_EQ(other, store.findById(colonForm(other)).id);
    EXPECT_EQ("Certificate Not Found", exceptionText([&] { store.findById(upperCase(id)); }));
    EXPECT_EQ("Certificate Not Found", exceptionText([&] { store.findById(upperCase(colonForm(id))); }));
    EXPECT_EQ("Certificate Not Found", exceptionText([&] { store.findById(id.substr(3)); }));
}

TEST_F(CertificateStoreTest, FindByName)
{
    WinCertificateStore store;
    CertSpec expired = OrvaneTest::subjectOnly("Velto Agent");
    expired.notBefore = -10L * 24 * 3600;
    expired.notAfter = -24L * 3600;
    addForeignCertificate(expired);
    const std::string valid = store.createSelfSignedCertificate("Velto Agent");

    const CertificateInfo first = store.findByName("Velto Agent", "", false);
    EXPECT_NE(valid, first.id);
    EXPECT_FALSE(first.isValid);
    EXPECT_EQ(valid, store.findByName("Velto Agent", "Velto Agent", true).id);
    EXPECT_EQ("Certificate Not Found", exceptionText([&] { store.findByName("Velto Agent", "Someone Else", false); }));
    EXPECT_EQ("Certificate Not Found", exceptionText([&] { store.findByName("velto agent", "", false); }));
}

TEST_F(CertificateStoreTest, CertificateWithoutPrivateKeyIsListedWithoutOne)
{
    addForeignCertificate(OrvaneTest::subjectOnly("Foreign"));
    WinCertificateStore store;
    LogCapture log;
    const auto list = store.getCertificates();
    ASSERT_EQ(1u, list.size());
    EXPECT_EQ("Foreign", list[0].commonName);
    EXPECT_TRUE(list[0].privateKeyPem.empty());
    EXPECT_FALSE(list[0].publicKey.empty());
    EXPECT_TRUE(log.has("Cert", TRACE, "Private Key Not Present : common name Foreign : thumbprint " + list[0].id));
    EXPECT_TRUE(log.has("Cert", DEBUG, "Certificate does not have private key:"));
}

TEST_F(CertificateStoreTest, UnreadableCertificateIsLeftOut)
{
    WinCertificateStore store;
    const std::string id = store.createSelfSignedCertificate("Velto Agent");
    const std::string broken(40, 'a');
    std::ofstream(storeDirectory() + "/" + broken + ".pem") << "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n";
    std::ofstream(storeDirectory() + "/" + broken + ".meta") << "sequence=9\n";
    LogCapture log;
    const auto list = store.getCertificates();
    ASSERT_EQ(1u, list.size());
    EXPECT_EQ(id, list[0].id);
    EXPECT_TRUE(log.has("Cert", TRACE, "Failed loading Certificate, ignoring it: "));
}

TEST_F(CertificateStoreTest, DeleteCertificate)
{
    WinCertificateStore store;
    const std::string keep = store.createSelfSignedCertificate("Keep");
    const std::string gone = store.createSelfSignedCertificate("Gone");

    {
        LogCapture log;
        CertificateInfo unknown;
        unknown.id = std::string(59, 'x');
        store.deleteCertificate(unknown);
        EXPECT_EQ(2u, store.getCertificates().size());
        for (const auto& record : log.records()) {
            EXPECT_EQ(std::string::npos, record.message.find("delet")) << record.message;
        }
    }
    LogCapture log;
    store.deleteCertificate(store.findById(gone));
    EXPECT_TRUE(log.has("Cert", INFO, "The certificate has been deleted. Continue. \n"));
    const auto list = store.getCertificates();
    ASSERT_EQ(1u, list.size());
    EXPECT_EQ(keep, list[0].id);
    EXPECT_EQ("Certificate Not Found", exceptionText([&] { store.findById(gone); }));
}

TEST_F(CertificateStoreTest, UnusableKeyContainerIsReportedNotReplaced)
{
    const std::string keys = Velto::Platform::stateDirectory() + "/keys";
    ASSERT_EQ(0, ::mkdir(keys.c_str(), 0700));
    std::ofstream(keys + "/Brenmoor.pem") << "not a key";
    WinCertificateStore store;
    EXPECT_EQ("ProviderContainer could not be opened: Keyset does not exist, Additionally the provider could not be "
              "created: Object already exists.",
              exceptionText([&] { store.createSelfSignedCertificate("Velto Agent"); }));
    std::ifstream in(keys + "/Brenmoor.pem");
    std::string content;
    std::getline(in, content);
    EXPECT_EQ("not a key", content);
    EXPECT_TRUE(store.getCertificates().empty());
}

TEST_F(CertificateStoreTest, SubjectThatCannotBeEncoded)
{
    WinCertificateStore store;
    EXPECT_EQ("Unable to determine length to encode self signed subjectname",
              exceptionText([&] { store.createSelfSignedCertificate("Velto, Agent"); }));
    // The mutex was released: the store still works.
    EXPECT_TRUE(store.getCertificates().empty());
}

TEST_F(CertificateStoreTest, ValidityEndsFiveYearsLater)
{
    struct Case {
        W::WORD year, month, day;
        W::WORD endYear, endMonth, endDay;
    } cases[] = {
        {2024, 3, 1, 2029, 3, 1},
        {2024, 2, 29, 2029, 2, 28},
        {2023, 12, 31, 2028, 12, 31},
        {2031, 2, 29, 2036, 2, 29},  // 2036 has a 29 February: the day is kept
    };
    for (const Case& c : cases) {
        W::SYSTEMTIME now{c.year, c.month, 5, c.day, 13, 45, 12, 250};
        const W::SYSTEMTIME end = WinCertificateStore::selfSignedValidityEnd(now);
        EXPECT_EQ(c.endYear, end.wYear);
        EXPECT_EQ(c.endMonth, end.wMonth);
        EXPECT_EQ(c.endDay, end.wDay);
        EXPECT_EQ(13, end.wHour);
        EXPECT_EQ(45, end.wMinute);
        EXPECT_EQ(12, end.wSecond);
    }
}

TEST_F(CertificateStoreTest, ThumbprintNormalisation)
{
    EXPECT_EQ("0a 1b", WinCertificateStore::normaliseThumbprint("  0a\t1b\r\n"));
    EXPECT_EQ("0a 1b", WinCertificateStore::normaliseThumbprint("0a  1b\r\n"));
    EXPECT_EQ("0a  1b", WinCertificateStore::normaliseThumbprint("0a   1b"));
}

// ---------------------------------------------------------------------------------------------------
// Peer validation

TEST_F(CertificateStoreTest, StatusTexts)
{
    EXPECT_EQ("CERT_TRUST_NO_ERROR : No error found for this certificate or chain.\n",
              WinCertificateStore::chainErrorText(0));
    EXPECT_EQ("CERT_TRUST_IS_UNTRUSTED_ROOT : The certificate or certificate chain is based on an untrusted root.",
              WinCertificateStore::chainErrorText(W::CERT_TRUST_IS_UNTRUSTED_ROOT));
    EXPECT_EQ("CERT_TRUST_IS_NOT_TIME_VALID: This certificate or one of the certificates in the certificate chain is "
              "not time-valid.",
              WinCertificateStore::chainErrorText(W::CERT_TRUST_IS_NOT_TIME_VALID));
    EXPECT_EQ("Certificate chain trust status error : x1000040",
              WinCertificateStore::chainErrorText(W::CERT_TRUST_IS_OFFLINE_REVOCATION |
                                                  W::CERT_TRUST_REVOCATION_STATUS_UNKNOWN));
    EXPECT_EQ("No information status reported.", WinCertificateStore::chainInfoText(0));
    EXPECT_EQ("CERT_TRUST_IS_SELF_SIGNED : This certificate is self-signed.",
              WinCertificateStore::chainInfoText(W::CERT_TRUST_IS_SELF_SIGNED));
    EXPECT_EQ("The certificate chain created is a complex chain.",
              WinCertificateStore::chainInfoText(W::CERT_TRUST_IS_COMPLEX_CHAIN));
    EXPECT_EQ("certificate chain info status error : x9", WinCertificateStore::chainInfoText(9));
    EXPECT_EQ("The certificate's CN name does not match the passed value",
              WinCertificateStore::policyErrorText(W::CERT_E_CN_NO_MATCH));
    EXPECT_EQ("verify status error : x800b010a", WinCertificateStore::policyErrorText(W::CERT_E_CHAINING));
}

TEST_F(CertificateStoreTest, HostCheck)
{
    OrvaneTest::KeyPtr key = OrvaneTest::makeEcKey();
    auto spec = [](std::string cn, std::string altNames) {
        CertSpec s = OrvaneTest::subjectOnly(cn);
        s.altNames = std::move(altNames);
        return s;
    };
    struct Case {
        const char* what;
        CertSpec spec;
        std::string host;
        bool accepted;
        bool logged;  // the "match_pattern failed" record
    } cases[] = {
        {"DNS entry in another case", spec("x", "DNS:LocalHost"), "localhost", true, false},
        {"no alternative names, common name", spec("Collector.Example", ""), "collector.example", true, false},
        {"no alternative names, other common name", spec("other", ""), "collector.example", false, true},
        {"common name matches, DNS entry does not", spec("localhost", "DNS:other.example"), "localhost", false, true},
        {"IPv4 entry", spec("x", "IP:127.0.0.1"), "127.0.0.1", true, false},
        {"IPv4 entry, other address", spec("x", "IP:127.0.0.2"), "127.0.0.1", false, true},
        {"IPv6 entry", spec("x", "IP:::1"), "::1", true, false},
        {"IPv4-mapped IPv6 entry is not the IPv4 host", spec("x", "IP:::ffff:127.0.0.1"), "127.0.0.1", false, true},
        {"address only in the common name, alternative names present", spec("127.0.0.1", "DNS:localhost"), "127.0.0.1",
         false, true},
        {"address in the common name, no alternative names", spec("127.0.0.1", ""), "127.0.0.1", true, false},
        {"wildcard entry", spec("x", "DNS:*.example.com"), "host.example.com", false, true},
        {"wildcard entry, same text", spec("x", "DNS:*.example.com"), "*.example.com", true, false},
        {"empty host", spec("x", "DNS:localhost"), "", false, true},
    };
    for (Case& c : cases) {
        auto cert = OrvaneTest::makeCertificate(c.spec, key.get());
        PeerContext peer(cert.get());
        LogCapture log;
        EXPECT_EQ(c.accepted, WinCertificateStore::match_pattern(peer.verifyContext(), c.host)) << c.what;
        const std::string expected = "match_pattern failed to verify certificate. Certificate common name:  " +
                                     c.spec.subject.back().second + " : Given Host " + c.host;
        EXPECT_EQ(c.logged, log.has("Cert", ERROR, expected)) << c.what;
    }

    // No common name at all: rejected without a record.
    CertSpec noName;
    noName.subject = {{"O", "Org"}};
    noName.altNames = "DNS:other";
    auto cert = OrvaneTest::makeCertificate(noName, key.get());
    PeerContext peer(cert.get());
    LogCapture log;
    EXPECT_FALSE(WinCertificateStore::match_pattern(peer.verifyContext(), "localhost"));
    EXPECT_TRUE(log.find("match_pattern").empty());
}

namespace {

// A server certificate for localhost and 127.0.0.1 from the test root, which is trusted on this machine.
struct TrustedPki {
    TestAuthority root;
    OrvaneTest::KeyPtr key = OrvaneTest::makeEcKey();

    TrustedPki() { EXPECT_TRUE(OrvaneTest::addToSystemStore("Root", root.certificate.get())); }

    static CertSpec server()
    {
        CertSpec spec = OrvaneTest::subjectOnly("localhost");
        spec.altNames = "DNS:localhost,IP:127.0.0.1";
        spec.extendedKeyUsage = "serverAuth";
        return spec;
    }
};

}  // namespace

TEST_F(CertificateStoreTest, VerifyCertificate)
{
    TrustedPki pki;
    WinCertificateStore store;
    CertSpec expiredSpec = TrustedPki::server();
    expiredSpec.notBefore = -10L * 24 * 3600;
    expiredSpec.notAfter = -3600;
    CertSpec cnOnly = TrustedPki::server();
    cnOnly.altNames = "DNS:other.example";

    auto good = pki.root.issue(TrustedPki::server(), pki.key.get());
    auto selfSigned = OrvaneTest::makeCertificate(TrustedPki::server(), pki.key.get());
    auto expired = pki.root.issue(expiredSpec, pki.key.get());
    auto wrongNames = pki.root.issue(cnOnly, pki.key.get());

    struct Case {
        const char* what;
        X509* cert;
        std::string host;
        bool accepted;
        std::string record;  // the start of the record that must be written
        int severity;
    } cases[] = {
        {"trusted, by name", good.get(), "localhost", true, "Accepting Certificate for localhost", TRACE},
        {"trusted, by address", good.get(), "127.0.0.1", true, "Accepting Certificate for 127.0.0.1", TRACE},
        {"self-signed", selfSigned.get(), "localhost", false,
         "Rejecting Certificate - Unable to build trust path for : localhost : Chain Status: "
         "CERT_TRUST_IS_UNTRUSTED_ROOT : The certificate or certificate chain is based on an untrusted root. : Chain "
         "Info: CERT_TRUST_IS_SELF_SIGNED : This certificate is self-signed.",
         ERROR},
        {"expired", expired.get(), "localhost", false,
         "Rejecting Certificate - Unable to build trust path for : localhost : Chain Status: "
         "CERT_TRUST_IS_NOT_TIME_VALID: This certificate or one of the certificates in the certificate chain is not "
         "time-valid. : Chain Info: No information status reported.",
         ERROR},
        {"wrong host", good.get(), "collector.example", false,
         "match_pattern failed to verify certificate. Certificate common name:  localhost : Given Host "
         "collector.example",
         ERROR},
        {"common name matches, alternative names do not", wrongNames.get(), "localhost", false,
         "match_pattern failed to verify certificate. Certificate common name:  localhost : Given Host localhost",
         ERROR},
    };
    for (const Case& c : cases) {
        PeerContext peer(c.cert);
        LogCapture log;
        EXPECT_EQ(c.accepted, store.verifyCertificate(true, peer.verifyContext(), c.host)) << c.what;
        EXPECT_TRUE(log.has("Cert", c.severity, c.record)) << c.what << "\n" << log.find(c.record.substr(0, 20));
    }

    // An expired self-signed certificate: both flags, the combined form of the text.
    CertSpec both = expiredSpec;
    auto expiredSelfSigned = OrvaneTest::makeCertificate(both, pki.key.get());
    PeerContext peer(expiredSelfSigned.get());
    LogCapture log;
    EXPECT_FALSE(store.verifyCertificate(false, peer.verifyContext(), "localhost"));
    EXPECT_TRUE(log.has("Cert", ERROR,
                        "Rejecting Certificate - Unable to build trust path for : localhost : Chain Status: "
                        "Certificate chain trust status error : x21 : Chain Info: "));
}

TEST_F(CertificateStoreTest, VerifyCertificateWithoutEndEntity)
{
    WinCertificateStore store;
    X509_STORE* trust = X509_STORE_new();
    X509_STORE_CTX* context = X509_STORE_CTX_new();
    X509_STORE_CTX_init(context, trust, nullptr, nullptr);
    boost::asio::ssl::verify_context verify(context);
    EXPECT_FALSE(store.verifyCertificate(true, verify, "localhost"));
    X509_STORE_CTX_free(context);
    X509_STORE_free(trust);
}

namespace {

// One TLS handshake on 127.0.0.1: a server presenting chain, a client whose verify callback is the store's
// validation for host. Returns whether the client's handshake succeeded and how often the callback ran.
bool handshake(Velto::CertificateStore& store, X509* serverCert, EVP_PKEY* serverKey, std::vector<X509*> chain,
               const std::string& host, int& callbacks)
{
    namespace ssl = boost::asio::ssl;
    using boost::asio::ip::tcp;
    boost::asio::io_context io;

    ssl::context serverContext(ssl::context::tls_server);
    SSL_CTX_use_certificate(serverContext.native_handle(), serverCert);
    SSL_CTX_use_PrivateKey(serverContext.native_handle(), serverKey);
    for (X509* extra : chain) {
        SSL_CTX_add1_chain_cert(serverContext.native_handle(), extra);
    }
    ssl::context clientContext(ssl::context::tls_client);
    clientContext.set_verify_mode(ssl::verify_peer);
    callbacks = 0;
    clientContext.set_verify_callback([&](bool preverified, ssl::verify_context& context) {
        ++callbacks;
        return store.verifyCertificate(preverified, context, host);
    });

    tcp::acceptor acceptor(io, tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
    ssl::stream<tcp::socket> server(io, serverContext);
    ssl::stream<tcp::socket> client(io, clientContext);
    boost::system::error_code clientResult = boost::asio::error::would_block;

    acceptor.async_accept(server.lowest_layer(), [&](const boost::system::error_code& error) {
        if (!error) {
            server.async_handshake(ssl::stream_base::server, [&](const boost::system::error_code&) {
                boost::system::error_code ignored;
                server.lowest_layer().close(ignored);
            });
        }
    });
    client.lowest_layer().async_connect(acceptor.local_endpoint(), [&](const boost::system::error_code& error) {
        if (error) {
            clientResult = error;
            return;
        }
        client.async_handshake(ssl::stream_base::client, [&](const boost::system::error_code& result) {
            clientResult = result;
            boost::system::error_code ignored;
            client.lowest_layer().close(ignored);
        });
    });
    io.run();
    return !clientResult;
}

}  // namespace

TEST_F(CertificateStoreTest, TlsHandshakeDecidedByTheStore)
{
    TrustedPki pki;
    WinCertificateStore store;
    // The server certificate comes through an intermediate authority that only the server sends.
    OrvaneTest::KeyPtr intermediateKey = OrvaneTest::makeEcKey();
    CertSpec intermediateSpec = OrvaneTest::subjectOnly("Orvane Test Intermediate");
    intermediateSpec.certificateAuthority = true;
    intermediateSpec.serial = 7;
    auto intermediate = pki.root.issue(intermediateSpec, intermediateKey.get());
    auto leaf = OrvaneTest::makeCertificate(TrustedPki::server(), pki.key.get(), intermediate.get(),
                                            intermediateKey.get());

    int callbacks = 0;
    EXPECT_TRUE(handshake(store, leaf.get(), pki.key.get(), {intermediate.get()}, "localhost", callbacks));
    // Once per certificate of OpenSSL's own chain (the end entity and the intermediate: the client context
    // knows no root), each time deciding on the end-entity certificate.
    EXPECT_EQ(2, callbacks);
    EXPECT_TRUE(handshake(store, leaf.get(), pki.key.get(), {intermediate.get()}, "127.0.0.1", callbacks));

    EXPECT_FALSE(handshake(store, leaf.get(), pki.key.get(), {intermediate.get()}, "collector.example", callbacks));
    EXPECT_EQ(1, callbacks);

    auto selfSigned = OrvaneTest::makeCertificate(TrustedPki::server(), pki.key.get());
    EXPECT_FALSE(handshake(store, selfSigned.get(), pki.key.get(), {}, "localhost", callbacks));
}
