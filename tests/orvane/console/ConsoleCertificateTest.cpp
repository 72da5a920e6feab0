// The console certificate's choice at each start: configured, the agent's own by name, a new one;
// the replacement of a certificate without a private key and of the agent's own expired certificate;
// and what is logged and saved on the way.
#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fakes/CryptoTestLog.h"
#include "orvane/OrvaneConfiguration.h"
#include "orvane/console/ConsoleCertificate.h"
#include "velto/settings/RegistrySource.h"
#include "velto/settings/SettingsVocabulary.h"

namespace {

// A thumbprint in the store's form: 20 byte pairs of the digit, separated by blanks.
std::string tp(char digit)
{
    std::string id;
    for (int i = 0; i < 20; ++i) {
        // The std::string on the left makes each + append a character; digit + digit alone would
        // add two numbers. The first pair has no blank before it, so tp('a') is 20 pairs and 19
        // blanks, 59 characters.
        id += std::string(i == 0 ? "" : " ") + digit + digit;
    }
    return id;
}

// A store in memory whose creation can be refused.
class FakeStore : public Velto::CertificateStore {
public:
    // The searches return the first match, so the order of adding decides between equals.
    std::vector<Velto::CertificateInfo> certificates;
    bool refuseCreation = false;
    // Counts successful creations only, and its value gives the next certificate its id.
    int created = 0;

    // The PEM texts are built from the id, so a test can tell whose key it was given; without a
    // key the text is empty. The reference returned points into the vector and holds only until
    // the next add.
    Velto::CertificateInfo& add(const std::string& id, const std::string& name, const std::string& issuer,
                                bool valid = true, bool withKey = true)
    {
        Velto::CertificateInfo info;
        info.id = id;
        info.commonName = name;
        info.issuer = issuer;
        info.isValid = valid;
        info.certificatePem = "CERT " + id;
        info.privateKeyPem = withKey ? "KEY " + id : "";
        certificates.push_back(info);
        return certificates.back();
    }
    std::vector<Velto::CertificateInfo> getCertificates() override { return certificates; }
    // A refusal throws before the counter moves. A self-signed certificate is its own issuer, so
    // the name is used for both. The first one made gets tp('1'), the second tp('2'); certificates
    // a test adds itself need other ids.
    std::string createSelfSignedCertificate(const std::string& name) override
    {
        if (refuseCreation) {
            throw Velto::CertificateStoreException("Access is denied");
        }
        ++created;
        return add(tp(static_cast<char>('0' + created)), name, name).id;
    }
    // An unknown id ends in an exception, never in an empty record.
    Velto::CertificateInfo findById(const std::string& id) override
    {
        for (const auto& c : certificates) {
            if (c.id == id) {
                return c;
            }
        }
        throw Velto::CertificateStoreException("Certificate Not Found");
    }
    Velto::CertificateInfo findByName(const std::string& name, const std::string& issuer, bool requireValid) override
    {
        // An empty issuer matches any. A search for a valid "Velto Agent" issued by "Velto Agent"
        // passes over one from another issuer and over an expired one.
        for (const auto& c : certificates) {
            if (c.commonName == name && (issuer.empty() || c.issuer == issuer) && (!requireValid || c.isValid)) {
                return c;
            }
        }
        throw Velto::CertificateStoreException("Certificate Not Found");
    }
    bool verifyCertificate(bool, boost::asio::ssl::verify_context&, const std::string&) override { return false; }
    // Deletion does nothing, so a replaced certificate stays in the list and can still be found by
    // later searches.
    void deleteCertificate(Velto::CertificateInfo) override {}
};

// Each test gets an empty store and a configuration loaded from the registry layers. The tests
// change these two, let choose decide, and then compare the id, the log and the number of
// certificates created.
class ConsoleCertificateTest : public ::testing::Test {
protected:
    ConsoleCertificateTest()
    {
        // The sources have to be registered before the load, which reads from them.
        _layers.registerWith(_config);
        _config.load(Velto::SettingsSource::ReadAll);
    }

    // A new object for each call, as at another start: a second choice knows only what the store
    // and the configuration hold.
    Velto::CertificateInfo choose() { return Velto::ConsoleCertificate(_store, _config).choose(); }
    std::string configuredId() { return _config.lockedGetString(Velto::Section::Certificate, Velto::CertificateKey::WebCertID); }
    void configure(const std::string& id)
    {
        _config.lockedSetString(Velto::Section::Certificate, Velto::CertificateKey::WebCertID, id);
    }
    // The id as the writable layer holds it (what the next start reads).
    std::string savedId()
    {
        // The helper saves by itself, so it shows that the chosen id is in the configuration and
        // survives a save. The second configuration has sources of its own, which keeps the answer
        // from coming out of _config's memory.
        EXPECT_TRUE(_config.save()) << "save";
        Orvane::OrvaneConfiguration reread;
        Velto::RegistryLayerSources layers;
        layers.registerWith(reread);
        EXPECT_TRUE(reread.load(Velto::SettingsSource::ReadAll)) << reread.loadFailure();
        return reread.lockedGetString(Velto::Section::Certificate, Velto::CertificateKey::WebCertID);
    }
    bool logged(const OrvaneTest::CryptoTestLog& log, const std::string& text)
    {
        // Whole messages are compared, not parts of them, so the expected text must be complete.
        const auto messages = log.messages();
        return std::find(messages.begin(), messages.end(), text) != messages.end();
    }

    Velto::RegistryLayerSources _layers;
    Orvane::OrvaneConfiguration _config;
    FakeStore _store;
};

TEST_F(ConsoleCertificateTest, AFirstStartMakesOneCertificateAndTheNextFindsItByIdentity)
{
    OrvaneTest::CryptoTestLog log;
    const auto first = choose();
    EXPECT_EQ(first.id, tp('1'));
    EXPECT_EQ(first.privateKeyPem, "KEY " + tp('1'));
    EXPECT_EQ(savedId(), tp('1'));
    EXPECT_TRUE(logged(log, "Generated new self signed host certificate with ID: '" + tp('1') + "'"));
    EXPECT_EQ(choose().id, tp('1'));
    // Still one: the second choice found the first certificate by its saved id and made none.
    EXPECT_EQ(_store.created, 1);
}

TEST_F(ConsoleCertificateTest, AnEmptyIdentityTakesTheAgentsOwnValidCertificate)
{
    // The two unsuitable certificates come first, so taking simply the first of that name would
    // fail: tp('b') has another issuer and tp('c') is not valid.
    _store.add(tp('b'), "Velto Agent", "Someone Else");
    _store.add(tp('c'), "Velto Agent", "Velto Agent", false);
    _store.add(tp('a'), "Velto Agent", "Velto Agent");
    EXPECT_EQ(choose().id, tp('a'));
    EXPECT_EQ(savedId(), tp('a'));
    EXPECT_EQ(_store.created, 0);
}

TEST_F(ConsoleCertificateTest, AConfiguredCertificateThatIsGoneFallsBackToTheAgentsOwn)
{
    OrvaneTest::CryptoTestLog log;
    _store.add(tp('a'), "Velto Agent", "Velto Agent");
    configure(tp('d'));
    EXPECT_EQ(choose().id, tp('a'));
    EXPECT_EQ(savedId(), tp('a'));
    EXPECT_TRUE(logged(log, "Successfully reverted to previously created self signed certificate with ID: '" + tp('a') + "'"));
}

TEST_F(ConsoleCertificateTest, AConfiguredCertificateThatIsGoneWithNoOwnOneIsReplacedByANewOne)
{
    OrvaneTest::CryptoTestLog log;
    configure(tp('d'));
    EXPECT_EQ(choose().id, tp('1'));
    EXPECT_EQ(savedId(), tp('1'));
    // Both steps leave their message, the failed return to an own certificate and the new one made
    // in its place; their order is not checked.
    EXPECT_TRUE(logged(log, "Failed to revert to previously created self signed certificate."));
    EXPECT_TRUE(logged(log, "Failed to find certificate with ID: '" + tp('d') + "': Generating new self signed certificate."));
}

TEST_F(ConsoleCertificateTest, ACertificateWithoutPrivateKeyIsReplaced)
{
    OrvaneTest::CryptoTestLog log;
    // The certificate is valid and from another issuer, so only the missing key can be the reason
    // for its replacement.
    _store.add(tp('e'), "console.example", "Some CA", true, false);
    configure(tp('e'));
    EXPECT_EQ(choose().id, tp('1'));
    EXPECT_EQ(savedId(), tp('1'));
    EXPECT_TRUE(logged(log, "Private key for Remote Web Console Certificate specified cannot be found. Generating new "
                            "self signed certificate."));
}

TEST_F(ConsoleCertificateTest, TheAgentsOwnExpiredCertificateIsReplacedAsAtTheFirstStart)
{
    _store.add(tp('f'), "Velto Agent", "Velto Agent", false);
    configure(tp('f'));
    EXPECT_EQ(choose().id, tp('1'));
    EXPECT_EQ(savedId(), tp('1'));
    // Someone else's expired certificate is the administrator's choice and stays.
    _store.add(tp('9'), "console.example", "Some CA", false);
    configure(tp('9'));
    EXPECT_EQ(choose().id, tp('9'));
    // The count stays at the one creation from the first half, so the second choice made nothing.
    EXPECT_EQ(_store.created, 1);
}

TEST_F(ConsoleCertificateTest, RefusedCreationsFailWithTheStoresMessageOrTheReplacementText)
{
    OrvaneTest::CryptoTestLog log;
    _store.refuseCreation = true;
    try {
        choose();
        // FAIL returns from the test and does not throw, so the handlers below see only what
        // choose throws.
        FAIL() << "no certificate can be made";
    } catch (const Velto::CertificateStoreException& e) {
        EXPECT_STREQ(e.what(), "Access is denied");
    }
    EXPECT_TRUE(logged(log, "Certificate creation exception: Access is denied"));

    _store.add(tp('e'), "console.example", "Some CA", true, false);
    configure(tp('e'));
    try {
        choose();
        FAIL() << "the keyless certificate cannot be replaced";
    } catch (const Velto::CertificateStoreException&) {
        // This handler stands first, so that an exception of the store passed on unchanged fails
        // here whether or not its type derives from std::runtime_error.
        FAIL() << "the store's error is replaced";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Failed to generate new self-signed certificate or insufficent privilege, unable to "
                               "start webserver");
    }
    // A failed replacement leaves the configured id as it was.
    EXPECT_EQ(configuredId(), tp('e'));
}

}  // namespace
