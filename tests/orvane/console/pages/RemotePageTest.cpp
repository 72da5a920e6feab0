// The access page on the product's site: what it shows (never a secret), the password rule, the
// lock-out limits and address list checks, whole-or-nothing posts, and the manager rows read back by
// their prefix.
#include <string>
#include <vector>

#include <boost/algorithm/string/predicate.hpp>
#include <gtest/gtest.h>

#include "tests/orvane/console/PageTestSupport.h"
#include "orvane/console/pages/RemotePage.h"
#include "velto/crypto/PasswordAuth.h"
#include "velto/settings/SettingsLock.h"

namespace {

using boost::algorithm::contains;
using OrvaneTest::PageBrowser;
using Fields = std::vector<http::server::header>;

// Posts forms to /remote through a PageBrowser and then checks both the reply and the settings
// left in _config, so a refusal is proved by its message and by the values that stayed as they
// were. An accepted post answers with a 302 redirect, a refused one with 200 and the page again.
// Posts made with submit() belong to the browser's session, while send() passes on just the fields
// it is given. A site takes the authentication setting when it is made, so the order of site() and
// the writes to _config matters.
class RemotePageTest : public OrvaneTest::PageTest {
protected:
    // The page's fields as a browser posts them unchanged, with the given ones replaced.
    static Fields post(const Fields& changes)
    {
        // The set is complete because the page refuses a post that lacks one of its enabled
        // fields. A blank KOV1_IP means no manager, and the placeholder in KOV1_AuthKey means the
        // stored key is kept. AccessKey, Restrict and AccessKeyAuth are absent, which the page
        // accepts while authentication is off.
        Fields fields{{"RestrictIP", "127.0.0.1"}, {"MaxFailAttempt", "3"}, {"Locktime", "15"},
                      {"WebPort", "6162"},         {"KOV1_IP", ""},         {"KOV1_Port", "6262"},
                      {"KOV1_AuthKey", Velto::RemotePage::kKeyPlaceholder}};
        // A change replaces the field of the same name, or is added at the end if there is none:
        // WebPort=7000 still gives seven fields, while AccessKey=1 gives an eighth.
        for (const auto& change : changes) {
            bool replaced = false;
            for (auto& field : fields) {
                if (field.name == change.name) {
                    field.value = change.value;
                    replaced = true;
                }
            }
            if (!replaced) {
                fields.push_back(change);
            }
        }
        return fields;
    }
    // Reads the stored setting rather than the page, so a test sees what a post really wrote.
    std::string remote(const std::string& key) { return _config.lockedGetString(Velto::Section::Remote, key); }
};

TEST_F(RemotePageTest, ThePageCarriesNoSecret)
{
    const std::string hash = PasswordAuth("Secret-1").serialize();
    // Only the hash is stored and AccessKey stays off, which is the state the "authentication is
    // disabled" text below reports. It also lets this browser open the page without a login.
    _config.lockedSetString(Velto::Section::Remote, Velto::RemoteKey::AccessKeyAuth, hash);
    const std::string managerKey = _config.getKOVAuthKey();
    // An empty string is contained in every page, so with an empty key the check that the page
    // does not show it could not hold.
    ASSERT_FALSE(managerKey.empty());
    PageBrowser browser(site());
    const auto page = browser.get("/remote");
    ASSERT_EQ(page.status, 200);
    EXPECT_TRUE(contains(page.content, "Access Configuration"));
    EXPECT_TRUE(contains(page.content, "KOV IP is not set"));
    EXPECT_TRUE(contains(page.content, "Password is set"));
    EXPECT_TRUE(contains(page.content, "Password is set but remote control authentication is disabled"));
    EXPECT_FALSE(contains(page.content, hash));
    EXPECT_FALSE(contains(page.content, managerKey));
    // The placeholder stands in the key field in place of the key. A browser posts it back
    // unchanged, and the page then keeps the stored key.
    EXPECT_TRUE(contains(page.content, Velto::RemotePage::kKeyPlaceholder));
    EXPECT_TRUE(contains(page.content, "KOV1_AuthKey_EYE"));
}

TEST_F(RemotePageTest, APasswordCanBeSetAndIsThenRequired)
{
    {
        PageBrowser browser(site());
        const auto reply = browser.submit("/remote", post({{"AccessKey", "1"}, {"AccessKeyAuth", "New-Secret-9"}}));
        // The success text is not in this reply but on the page fetched after the redirect, hence
        // the second request before the texts are checked.
        ASSERT_EQ(reply.status, 302);
        EXPECT_EQ(reply.location, "/remote");
        const auto after = browser.get("/remote");
        EXPECT_TRUE(contains(after.content, "Configuration Settings updated successfully"));
        EXPECT_TRUE(contains(after.content, "Changes have been updated but not yet applied"));
        EXPECT_FALSE(contains(after.content, "New-Secret-9"));
    }
    EXPECT_EQ(remote(Velto::RemoteKey::AccessKey), "1");
    // The stored string is parsed back and asked whether it matches, so the test does not depend
    // on how a password is serialized.
    PasswordAuth stored;
    stored.SetFromString(remote(Velto::RemoteKey::AccessKeyAuth));
    EXPECT_TRUE(stored.matches("New-Secret-9"));

    // The services restart: the new site asks for the password.
    _site.reset();
    // This site is made after AccessKey became 1, so a browser without a login is sent from
    // /status to the login page.
    PageBrowser browser(site());
    const auto status = browser.get("/status");
    EXPECT_EQ(status.status, 302);
    EXPECT_EQ(status.location, "/auth/login");
    // One wrong password stays below the limit of 3 failed attempts, so the right one is still
    // accepted in the next step.
    EXPECT_EQ(browser.send(http::server::request::POST, "/auth/validate",
                           {{"username", "velto"}, {"password", "wrong"}}).location,
              "/auth/login?failed");
    EXPECT_EQ(browser.send(http::server::request::POST, "/auth/validate",
                           {{"username", "velto"}, {"password", "New-Secret-9"}}).location,
              "/");
    // The same browser now gets the page itself, so the login is kept between its requests.
    EXPECT_EQ(browser.get("/remote").status, 200);
}

TEST_F(RemotePageTest, AuthenticationWithoutAPasswordIsRefusedAndNothingIsWritten)
{
    PageBrowser browser(site());
    // WebPort 7000 is valid by itself. It is posted to show that the refusal of AccessKey also
    // holds back the other fields: the port must still read 6162.
    const auto reply = browser.submit("/remote", post({{"AccessKey", "1"}, {"WebPort", "7000"}}));
    EXPECT_EQ(reply.status, 200);
    EXPECT_TRUE(contains(reply.content, "You must have a password set to enable Authentication"));
    EXPECT_EQ(remote(Velto::RemoteKey::AccessKey), "0");
    EXPECT_EQ(remote(Velto::RemoteKey::WebPort), "6162");
}

TEST_F(RemotePageTest, LockLimitsAndAddressesAreValidatedAndAPostIsAppliedWholeOrNotAtAll)
{
    // The changes are laid over a valid form, so each row has one reason to be refused. The
    // message is a part of the expected page, with its signs escaped as HTML.
    struct Case {
        Fields changes;
        const char* message;
    };
    const std::vector<Case> refused{
        {{{"MaxFailAttempt", "7"}}, "Number not in bounds. The valid range is:3 &lt;=  x  &lt;= 6"},
        {{{"MaxFailAttempt", "2"}}, "Number not in bounds. The valid range is:3 &lt;=  x  &lt;= 6"},
        {{{"MaxFailAttempt", "10"}}, "Number of characters not in bound"},
        {{{"Locktime", "14"}}, "Number not in bounds. The valid range is:15 &lt;=  x  &lt;= 60"},
        {{{"Locktime", "61"}}, "Number not in bounds. The valid range is:15 &lt;=  x  &lt;= 60"},
        {{{"Locktime", "x"}}, "Value is not a number"},
        {{{"WebPort", "70000"}}, "Number not in bounds"},
        {{{"RestrictIP", "10.0.0.1,"}}, "Empty or null IP/Hostname"},
        {{{"KOV1_IP", "manager.example"}}, ""},
    };
    for (const auto& c : refused) {
        // Uses the first change as the label of the case, so a row needs at least one change.
        SCOPED_TRACE(c.changes.front().name + "=" + c.changes.front().value);
        PageBrowser browser(site());
        Fields fields = post(c.changes);
        // A valid password and port ride along and must not be written either.
        fields.push_back({"AccessKeyAuth", "Other-Secret-1"});
        const auto reply = browser.submit("/remote", fields);
        EXPECT_EQ(reply.status, 200);
        EXPECT_TRUE(contains(reply.content, c.message));
        // This test has set no password before, so an empty value shows that the one posted with
        // the bad field was dropped.
        EXPECT_EQ(remote(Velto::RemoteKey::AccessKeyAuth), "");
        EXPECT_EQ(remote(Velto::RemoteKey::MaxFailAttempt), "3");
        EXPECT_EQ(remote(Velto::RemoteKey::LockTime), "15");
    }

    PageBrowser browser(site());
    // Both upper limits, 6 and 60, belong to the valid range. The address list is stored without
    // the blank after its comma.
    const auto reply = browser.submit(
        "/remote", post({{"MaxFailAttempt", "6"}, {"Locktime", "60"}, {"Restrict", "1"}, {"RestrictIP", "10.0.0.1, 10.0.0.2"}}));
    EXPECT_EQ(reply.status, 302);
    EXPECT_EQ(remote(Velto::RemoteKey::MaxFailAttempt), "6");
    EXPECT_EQ(remote(Velto::RemoteKey::LockTime), "60");
    EXPECT_EQ(remote(Velto::RemoteKey::Restrict), "1");
    EXPECT_EQ(remote(Velto::RemoteKey::RestrictIP), "10.0.0.1,10.0.0.2");
}

TEST_F(RemotePageTest, ManagerRowsAreReadBackByPrefixAndAnUnchangedKeyFieldKeepsTheStoredKey)
{
    // Taken before any manager exists. The first post carries the placeholder in the key field,
    // and the new row must then end up with this very key.
    const std::string storedKey = _config.getKOVAuthKey();
    PageBrowser browser(site());
    auto reply = browser.submit("/remote", post({{"KOV1_IP", "10.1.2.3"}, {"KOV1_Port", "6300"}}));
    ASSERT_EQ(reply.status, 302);
    auto managers = _config.getObjectives();
    ASSERT_EQ(managers.size(), 1u);
    EXPECT_EQ(managers[0].host, "10.1.2.3");
    EXPECT_EQ(managers[0].port, 6300);
    EXPECT_EQ(managers[0].authKey, storedKey);

    // Address and port are given again because post() starts from a blank KOV1_IP each time. Only
    // the key differs from the post before.
    reply = browser.submit("/remote", post({{"KOV1_IP", "10.1.2.3"}, {"KOV1_Port", "6300"}, {"KOV1_AuthKey", "Manager-Key-42"}}));
    ASSERT_EQ(reply.status, 302);
    managers = _config.getObjectives();
    ASSERT_EQ(managers.size(), 1u);
    EXPECT_EQ(managers[0].authKey, "Manager-Key-42");
    EXPECT_FALSE(contains(browser.get("/remote").content, "Manager-Key-42"));
}

TEST_F(RemotePageTest, ThePageWarnsAboutTheManagersPortAndThePlaceholderKeyWithoutShowingAKey)
{
    const char kKeyWarning[] = "You have not configured Velto Agent Manager Authentication key yet.";
    // Just the start of the sentence, without a port, so its absence rules out a warning about any
    // port number.
    const char kPortWarning[] = "You have configured Velto Agent Manager port to ";
    std::string placeholder;
    {
        // The lookup takes the lock as an argument. The block releases it before the settings are
        // written and the page is fetched below.
        Velto::SettingsLock lock(_config);
        placeholder = _config.getPlaceholderKOVAuthKey(lock);
    }
    ASSERT_FALSE(placeholder.empty());
    struct Case {
        const char* what;
        bool configured;
        std::uint16_t port;
        std::string key;
        bool keyWarning;
        std::string portWarning;
    };
    // The two warnings are independent: the key warning follows the placeholder key, the port
    // warning follows a port other than 6262. Without a manager the key warning still appears, and
    // the port and key of that row are not used.
    const Case cases[] = {
        {"no manager: the built-in key", false, 0, std::string(), true, std::string()},
        {"the placeholder kept on port 6262", true, 6262, placeholder, true, std::string()},
        {"a key of its own on another port", true, 6300, "Manager-Key-42", false,
         "You have configured Velto Agent Manager port to 6300, whereas Velto Agent Manager uses port 6262 as the "
         "default port."},
        {"a key of its own on port 6262", true, 6262, "Manager-Key-42", false, std::string()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<Velto::ManagerTarget> managers;
        if (c.configured) {
            Velto::ManagerTarget target;
            target.host = "10.1.2.3";
            target.port = c.port;
            target.authKey = c.key;
            managers.push_back(target);
        }
        // Replaces the whole list, so no manager of the case before remains. An empty list stands
        // for no manager.
        _config.setObjectives(managers);
        PageBrowser browser(site());
        const auto page = browser.get("/remote");
        ASSERT_EQ(page.status, 200);
        EXPECT_EQ(contains(page.content, kKeyWarning), c.keyWarning) << page.content;
        if (c.portWarning.empty()) {
            EXPECT_FALSE(contains(page.content, kPortWarning));
        } else {
            EXPECT_TRUE(contains(page.content, c.portWarning));
        }
        // Reads as "if the key warning is expected, this text must be there too"; in the other
        // cases the line passes whatever the page says.
        EXPECT_TRUE(contains(page.content, "notification-area warning") || !c.keyWarning);
        EXPECT_FALSE(contains(page.content, placeholder));
        EXPECT_FALSE(contains(page.content, "Manager-Key-42"));
        // A second visit shows each warning once.
        const auto again = browser.get("/remote");
        const auto at = again.content.find(kKeyWarning);
        // Searches again from one character after the first hit. The condition is true only if the
        // warning occurs twice, and false if it occurs once or not at all.
        EXPECT_EQ(at != std::string::npos && again.content.find(kKeyWarning, at + 1) != std::string::npos, false);
    }
}

TEST_F(RemotePageTest, APostWithoutTheSessionsFormShowsTheWarning)
{
    PageBrowser browser(site());
    // Unlike submit(), send() adds no nonce, so the form is complete in its fields but not tied to
    // the session.
    const auto reply = browser.send(http::server::request::POST, "/remote", post({{"WebPort", "7000"}}));
    EXPECT_EQ(reply.status, 200);
    EXPECT_TRUE(contains(reply.content, "Your session has become invalid, please try again"));
    EXPECT_EQ(remote(Velto::RemoteKey::WebPort), "6162");
}

// The remote access settings and the manager rows as a string, to tell that a post changed nothing.
std::string remoteState(Orvane::OrvaneConfiguration& config)
{
    std::string state;
    for (const char* key : {Velto::RemoteKey::AccessKey, Velto::RemoteKey::AccessKeyAuth, Velto::RemoteKey::Restrict,
                            Velto::RemoteKey::RestrictIP, Velto::RemoteKey::WebPort, Velto::RemoteKey::MaxFailAttempt,
                            Velto::RemoteKey::LockTime}) {
        state += std::string(key) + "=" + config.lockedGetString(Velto::Section::Remote, key) + ";";
    }
    for (const auto& manager : config.getObjectives()) {
        state += manager.host + ":" + std::to_string(manager.port) + ";";
    }
    return state;
}

// A post that leaves out any field the page shows enabled is refused whole: nothing is read as 0 or
// empty, nothing is written.
TEST_F(RemotePageTest, APostThatLacksAFieldOfTheFormIsRefusedWhole)
{
    // The site is made before authentication is switched on, so the pages answer without a login.
    site();
    _config.lockedSetNumber(Velto::Section::Remote, Velto::RemoteKey::AccessKey, 1);
    _config.lockedSetString(Velto::Section::Remote, Velto::RemoteKey::AccessKeyAuth,
                            PasswordAuth("Secret-1").serialize());
    const std::string before = remoteState(_config);
    // AccessKeyAuth is in the list because authentication is now on. Restrict and AccessKey are
    // not, as a post without them is accepted elsewhere in these tests.
    for (const char* left : {"WebPort", "RestrictIP", "MaxFailAttempt", "Locktime", "AccessKeyAuth", "KOV1_IP",
                             "KOV1_Port", "KOV1_AuthKey"}) {
        SCOPED_TRACE(left);
        PageBrowser browser(site());
        const auto page = browser.get("/remote");
        Fields fields;
        // Starts from the fields of the fetched page and copies all but one, so the omitted field
        // is the only difference from a full post.
        for (const auto& field : PageBrowser::withShownFields(page.content, {{"Restrict", "1"}, {"AccessKey", "1"}})) {
            if (field.name != left) {
                fields.push_back(field);
            }
        }
        // With the page's own nonce the post gets past the session check, and the refusal comes
        // from the missing field alone.
        fields.push_back({"nonce", PageBrowser::formNonce(page.content)});
        const auto reply = browser.send(http::server::request::POST, "/remote", fields);
        EXPECT_EQ(reply.status, 200);
        EXPECT_TRUE(contains(reply.content, std::string("The posted form lacks fields, nothing was changed: ") + left))
            << reply.content.substr(0, 2000);
        EXPECT_EQ(remoteState(_config), before);
    }
    // The same post with every field is taken.
    PageBrowser browser(site());
    EXPECT_EQ(browser.submit("/remote", {{"Restrict", "1"}, {"AccessKey", "1"}, {"WebPort", "7001"}}).status, 302);
    EXPECT_EQ(remote(Velto::RemoteKey::WebPort), "7001");
}

// The heartbeat page's form posted to the access page: the page shows its warning and writes nothing
// (the missing fields were once read as 0 and empty, dropping the console's password and address list).
TEST_F(RemotePageTest, TheAgentLogFormsNonceChangesNothing)
{
    // Made now, while authentication is off, so that both pages below open without a login.
    site();
    _config.lockedSetNumber(Velto::Section::Remote, Velto::RemoteKey::AccessKey, 1);
    _config.lockedSetString(Velto::Section::Remote, Velto::RemoteKey::AccessKeyAuth,
                            PasswordAuth("Secret-1").serialize());
    const std::string before = remoteState(_config);
    PageBrowser browser(site());
    browser.get("/remote");
    // The nonce is real and comes from the same browser's session, but it belongs to the form of
    // another page.
    const std::string nonce = PageBrowser::formNonce(browser.get("/agentlog").content);
    const auto reply = browser.send(http::server::request::POST, "/remote", {{"nonce", nonce}});
    EXPECT_EQ(reply.status, 200);
    // The post lacks every other field as well, yet the session warning is the answer expected,
    // not the one about missing fields.
    EXPECT_TRUE(contains(reply.content, "Your session has become invalid, please try again"));
    EXPECT_FALSE(contains(reply.content, "Configuration Settings updated successfully"));
    EXPECT_EQ(remoteState(_config), before);
}

}  // namespace
