#include "velto/certificates/CertificateConversions.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "fakes/CertificateTestSupport.h"

using OrvaneTest::CertSpec;
using OrvaneTest::LogCapture;
namespace W = Velto::Platform::WinCrypt;

namespace {
constexpr int ERROR = 4;
}

TEST(CertificateConversions, RsaKeyToPem)
{
    {
        LogCapture log;
        EXPECT_EQ("", Velto::convertRSAtoPEM(nullptr));
        EXPECT_TRUE(log.has("Cert", ERROR, "convertRSAtoPEM : provided RSA is invalid"));
    }
    {
        OrvaneTest::KeyPtr ec = OrvaneTest::makeEcKey();
        LogCapture log;
        EXPECT_EQ("", Velto::convertRSAtoPEM(ec.get()));
        EXPECT_TRUE(log.has("Cert", ERROR, "convertRSAtoPEM : provided RSA is invalid"));
    }
    OrvaneTest::KeyPtr rsa = OrvaneTest::makeRsaKey(1024);
    const std::string pem = Velto::convertRSAtoPEM(rsa.get());
    EXPECT_EQ(0u, pem.find("-----BEGIN RSA PRIVATE KEY-----\n"));
    EXPECT_NE(std::string::npos, pem.find("-----END RSA PRIVATE KEY-----\n"));
    EXPECT_EQ(std::string::npos, pem.find("ENCRYPTED"));
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    EVP_PKEY* back = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    ASSERT_NE(nullptr, back);
    EXPECT_EQ(1, EVP_PKEY_eq(back, rsa.get()));
    EVP_PKEY_free(back);
}

TEST(CertificateConversions, CertificateToPem)
{
    {
        LogCapture log;
        EXPECT_EQ("", Velto::convertX509toPEM(nullptr));
        EXPECT_TRUE(log.has("Cert", ERROR, "Failed to convert X509 to PEM: "));
    }
    OrvaneTest::KeyPtr key = OrvaneTest::makeEcKey();
    auto cert = OrvaneTest::makeCertificate(OrvaneTest::subjectOnly("Velto Agent"), key.get());
    const std::string pem = Velto::convertX509toPEM(cert.get());
    EXPECT_EQ(0u, pem.find("-----BEGIN CERTIFICATE-----\n"));
    auto back = OrvaneTest::fromPem(pem);
    ASSERT_TRUE(back);
    EXPECT_EQ(0, X509_cmp(back.get(), cert.get()));
}

TEST(CertificateConversions, PublicKey)
{
    OrvaneTest::KeyPtr ec = OrvaneTest::makeEcKey();
    auto ecCert = OrvaneTest::makeCertificate(OrvaneTest::subjectOnly("ec"), ec.get());
    EXPECT_EQ("", Velto::getPublicKey(ecCert.get()));
    EXPECT_EQ("", Velto::getPublicKey(nullptr));

    OrvaneTest::KeyPtr rsa = OrvaneTest::makeRsaKey(1024);
    auto rsaCert = OrvaneTest::makeCertificate(OrvaneTest::subjectOnly("rsa"), rsa.get());
    BIGNUM* modulus = nullptr;
    ASSERT_EQ(1, EVP_PKEY_get_bn_param(rsa.get(), "n", &modulus));
    char* hex = BN_bn2hex(modulus);
    const std::string text = Velto::getPublicKey(rsaCert.get());
    EXPECT_EQ(std::string(hex), text);
    EXPECT_EQ(256u, text.size());
    EXPECT_EQ(std::string::npos, text.find_first_not_of("0123456789ABCDEF"));
    OPENSSL_free(hex);
    BN_free(modulus);
}

TEST(CertificateConversions, IssuerName)
{
    OrvaneTest::KeyPtr key = OrvaneTest::makeEcKey();
    struct Case {
        std::vector<std::pair<std::string, std::string>> subject;
        std::string expected;
    } cases[] = {
        {{{"CN", "Velto Agent"}}, "Velto Agent"},
        {{{"C", "US"}, {"CN", "Velto Agent"}}, "/C=US/CN=Velto Agent"},
        {{{"CN", "Velto"}, {"O", "Org"}}, "Velto/O=Org"},
    };
    for (const Case& c : cases) {
        CertSpec spec;
        spec.subject = c.subject;
        auto cert = OrvaneTest::makeCertificate(spec, key.get());
        EXPECT_EQ(c.expected, Velto::getIssuerName(cert.get()));
    }
    // At most 255 characters (OpenSSL's one-line form stops before the attribute that does not fit).
    CertSpec spec;
    spec.subject = {{"O", std::string(60, 'o')}, {"OU", std::string(60, 'u')}, {"L", std::string(60, 'l')},
                    {"ST", std::string(60, 's')}, {"CN", std::string(60, 'c')}};
    auto cert = OrvaneTest::makeCertificate(spec, key.get());
    const std::string name = Velto::getIssuerName(cert.get());
    EXPECT_LE(name.size(), 255u) << name;
    EXPECT_EQ(0u, name.find("/O=" + std::string(60, 'o') + "/OU=" + std::string(60, 'u') + "/L="));
}

TEST(CertificateConversions, CurrentlyValid)
{
    OrvaneTest::KeyPtr key = OrvaneTest::makeEcKey();
    struct Case {
        long notBefore;
        long notAfter;
        bool valid;
    } cases[] = {
        {-3600, 3600, true},
        {24L * 3600, 48L * 3600, false},   // starts tomorrow
        {-48L * 3600, -24L * 3600, false},  // ended yesterday
    };
    for (const Case& c : cases) {
        CertSpec spec = OrvaneTest::subjectOnly("time");
        spec.notBefore = c.notBefore;
        spec.notAfter = c.notAfter;
        auto cert = OrvaneTest::makeCertificate(spec, key.get());
        EXPECT_EQ(c.valid, Velto::isCurrentlyValid(cert.get())) << c.notBefore;
    }
    EXPECT_FALSE(Velto::isCurrentlyValid(nullptr));
}

TEST(CertificateConversions, ContextsAndX509)
{
    OrvaneTest::KeyPtr key = OrvaneTest::makeEcKey();
    auto cert = OrvaneTest::makeCertificate(OrvaneTest::subjectOnly("ctx"), key.get());

    W::PCCERT_CONTEXT context = Velto::toCertContext(cert.get());
    ASSERT_NE(nullptr, context);
    EXPECT_EQ(OrvaneTest::derOf(cert.get()),
              std::vector<unsigned char>(context->pbCertEncoded, context->pbCertEncoded + context->cbCertEncoded));
    X509* back = Velto::toX509(context);
    ASSERT_NE(nullptr, back);
    EXPECT_EQ(0, X509_cmp(back, cert.get()));
    X509_free(back);

    // A context in another encoding is not decoded.
    std::vector<unsigned char> der = OrvaneTest::derOf(cert.get());
    W::CERT_CONTEXT other{W::PKCS_7_ASN_ENCODING, der.data(), static_cast<W::DWORD>(der.size()), nullptr};
    EXPECT_EQ(nullptr, Velto::toX509(&other));
    W::CERT_CONTEXT broken{W::X509_ASN_ENCODING, der.data(), 10, nullptr};
    EXPECT_EQ(nullptr, Velto::toX509(&broken));
    EXPECT_EQ(nullptr, Velto::toX509(nullptr));
    W::CertFreeCertificateContext(context);

    LogCapture log;
    EXPECT_EQ(nullptr, Velto::toCertContext(nullptr));
    EXPECT_TRUE(log.has("Cert", ERROR, "Insufficent Memory, or invalid certificate"));
}
