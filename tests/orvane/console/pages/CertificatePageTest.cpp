// The certificates page on the product's site: the certificates offered, "Generate", and a submit.
#include <string>

#include <boost/algorithm/string/predicate.hpp>
#include <boost/algorithm/string/replace.hpp>
#include <gtest/gtest.h>

#include "tests/orvane/console/PageTestSupport.h"
#include "velto/certificates/CertificateStore.h"
#include "velto/host/System.h"
#include "velto/web/Field.h"

namespace {

using boost::algorithm::contains;
using OrvaneTest::PageBrowser;

class CertificatePageTest : public OrvaneTest::PageTest {
protected:
    // The store belongs to the one System instance, not to the fixture, so a certificate made here
    // is also offered by the page, and one the page makes is found here.
    Velto::CertificateStore& store() { return Velto::System::instance().getCertificateStore(); }
    std::string certificate(const std::string& key)
    {
        return _config.lockedGetString(Velto::Section::Certificate, key);
    }
};

TEST_F(CertificatePageTest, AStoreWithoutKeysOffersNothing)
{
    PageBrowser browser(site());
    const auto page = browser.get("/certificate");
    ASSERT_EQ(page.status, 200);
    EXPECT_TRUE(contains(page.content, "Security Certificates"));
    EXPECT_TRUE(contains(page.content, "The agent could not find any certificates with private keys available"));
    // With nothing to choose from, the list is still drawn, but disabled.
    EXPECT_TRUE(contains(page.content, "<select   name=\"web_select\"  id=\"web_select\" disabled=\"disabled\""));
}

TEST_F(CertificatePageTest, GenerateAddsAStoreCertificateWithoutChoosingIt)
{
    PageBrowser browser(site());
    // The name of the button tells the two actions apart: web_generate makes a certificate, while
    // ui_submit in the tests below saves the choices.
    const auto reply = browser.submit("/certificate", {{"destination_preference", "ANY"},
                                                       {"destination_preference_KOV", "ANY"},
                                                       {"web_generate", "Generate"}});
    // Generating ends in a redirect, and its message shows on the page read next; a submit answers
    // with the page directly.
    ASSERT_EQ(reply.status, 302);
    EXPECT_EQ(reply.location, "/certificate");
    const auto certificates = store().getCertificates();
    ASSERT_EQ(certificates.size(), 1u);
    EXPECT_EQ(certificates[0].commonName, "Velto Agent");
    // Making a certificate does not select it: the id stays empty until a submit names one.
    EXPECT_EQ(certificate(Velto::CertificateKey::WebCertID), "");

    const auto page = browser.get("/certificate");
    EXPECT_TRUE(contains(page.content, "Self Signed certificate successfully created and installed"));
    // The store separates the parts of an id with spaces and the page shows colons, so an id "ab
    // cd" would be listed as "Velto Agent (ab:cd)".
    const std::string label = "Velto Agent (" + boost::algorithm::replace_all_copy(certificates[0].id, " ", ":") + ")";
    EXPECT_TRUE(contains(page.content, label));
}

TEST_F(CertificatePageTest, CertificatesAreListedByNameInByteOrderAndASubmitWritesTheChoice)
{
    // The names differ only in the case of the first letter, and the lower-case one is made first.
    // In byte order "A" (65) comes before "a" (97), so neither the order of creation nor a
    // comparison that ignores case is sure to give the expected list.
    const std::string lower = store().createSelfSignedCertificate("agent");
    const std::string upper = store().createSelfSignedCertificate("Agent");
    PageBrowser browser(site());
    const auto page = browser.get("/certificate");
    // The leading ">" ties the match to the start of an option's text, so that "agent (" inside a
    // longer name does not count.
    const auto upperAt = page.content.find(">Agent (");
    const auto lowerAt = page.content.find(">agent (");
    ASSERT_NE(upperAt, std::string::npos);
    ASSERT_NE(lowerAt, std::string::npos);
    EXPECT_LT(upperAt, lowerAt);

    // The form sends the id as the store returned it, with its spaces, and not the label with
    // colons; the same text must end up in WebCertID.
    const auto reply = browser.submit("/certificate", {{"web_select", lower},
                                                       {"destination_preference", "STRICT"},
                                                       {"destination_preference_KOV", "ANY"},
                                                       {"ui_submit", "Submit"}});
    EXPECT_EQ(reply.status, 200);
    EXPECT_TRUE(contains(reply.content, "Certificate Settings updated successfully"));
    EXPECT_EQ(certificate(Velto::CertificateKey::WebCertID), lower);
    EXPECT_EQ(certificate(Velto::CertificateKey::DestinationCertPreference), "STRICT");
    EXPECT_EQ(certificate(Velto::CertificateKey::DestinationCertPreferenceKOV), "ANY");
}

TEST_F(CertificatePageTest, AValueOutsideTheOptionsIsRefused)
{
    // A certificate is present so that the page has something to offer, which leaves "NONE" as the
    // value to refuse.
    store().createSelfSignedCertificate("Velto Agent");
    const std::string before = certificate(Velto::CertificateKey::DestinationCertPreference);
    PageBrowser browser(site());
    const auto reply = browser.submit("/certificate", {{"destination_preference", "NONE"},
                                                       {"destination_preference_KOV", "ANY"},
                                                       {"ui_submit", "Submit"}});
    // An accepted submit answers 200 as well, so the message and the unchanged setting are what
    // show the refusal.
    EXPECT_EQ(reply.status, 200);
    EXPECT_TRUE(contains(reply.content, Velto::kNotAnOptionMessage));
    EXPECT_EQ(certificate(Velto::CertificateKey::DestinationCertPreference), before);
}

}  // namespace
