// The configuration API on the product's site: the document it reads, the documents it refuses, the
// methods it refuses, cross-site requests, one restart for concurrent posts, and a refused save.
#include <atomic>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/algorithm/string/predicate.hpp>
#include <boost/property_tree/json_parser.hpp>
#include <gtest/gtest.h>

#include "fakes/TestAgentSettings.h"
#include "tests/orvane/console/PageTestSupport.h"
#include "orvane/console/pages/ConfigApi.h"

namespace {

using boost::algorithm::contains;
using OrvaneTest::PageBrowser;

const char kPath[] = "/api/v2/config";

// Wraps the sections in a whole document. The argument is the inside of the Configuration object
// without its braces: "Remote":{"WebPort":"7171"} becomes
// {"APIVersion":"2","Configuration":{"Remote":{"WebPort":"7171"}}}. Another version is passed to
// test its refusal.
std::string document(const std::string& configuration, const std::string& version = "2")
{
    return "{\"APIVersion\":\"" + version + "\",\"Configuration\":{" + configuration + "}}";
}

// read_json throws on text that is not JSON, so an answer that is no document fails the test at
// once. The tree keeps every value as text, which is why the tests compare with strings.
boost::property_tree::ptree parse(const std::string& json)
{
    std::istringstream in(json);
    boost::property_tree::ptree tree;
    boost::property_tree::read_json(in, tree);
    return tree;
}

class ConfigApiTest : public OrvaneTest::PageTest {
protected:
    // Sends the body as it stands, with no form fields. The text need not be valid JSON, which the
    // tests of unreadable documents rely on.
    http::server::reply post(PageBrowser& browser, const std::string& body,
                             const std::vector<http::server::header>& headers = {})
    {
        return browser.send(http::server::request::POST, kPath, {}, headers, body);
    }
};

TEST_F(ConfigApiTest, GetAnswersTheSettingsDocumentWithoutSecrets)
{
    _config.lockedSetString(Velto::Section::Remote, Velto::RemoteKey::AccessKeyAuth, PasswordAuth("Secret-1").serialize());
    PageBrowser browser(site());
    const auto reply = browser.get(kPath);
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.contentType, "application/json; charset=utf-8");
    const auto tree = parse(reply.content);
    EXPECT_EQ(tree.get<std::string>("APIVersion"), "2");
    EXPECT_TRUE(tree.get_child_optional("Header"));
    // The test sets neither the port nor the attempt limit. The document carries the values in
    // effect, defaults included, and not just those the hive stores.
    EXPECT_EQ(tree.get<std::string>("Configuration.Remote.WebPort"), "6162");
    EXPECT_EQ(tree.get<std::string>("Configuration.Remote.MaxFailAttempt"), "3");
    // The hash is compared in the form the configuration holds it, which is the text a leak would
    // show.
    EXPECT_FALSE(contains(reply.content, _config.lockedGetString(Velto::Section::Remote, Velto::RemoteKey::AccessKeyAuth)));
}

TEST_F(ConfigApiTest, AValidPostIsSavedAndRestartsOnce)
{
    PageBrowser browser(site());
    const auto reply = post(browser, document("\"Remote\":{\"WebPort\":\"7171\"}"));
    EXPECT_EQ(reply.status, 200);
    // Success is told by this plain text: a document refused for one of its values also answers
    // with status 200, but with a JSON error document.
    EXPECT_EQ(reply.content, "No content");
    EXPECT_EQ(reply.contentType, "text/html; charset=utf-8");
    EXPECT_EQ(site().restarts, 1);
    // The new port has to reach both places: the hive, which is read after a restart, and the
    // configuration in memory, which a later save would write out.
    EXPECT_EQ(storedValue("Remote", "WebPort"), "7171");
    EXPECT_EQ(_config.lockedGetNumber(Velto::Section::Remote, Velto::RemoteKey::WebPort), 7171u);
    // The restart is under way: the gate answers everything else.
    EXPECT_EQ(browser.get(kPath).status, 503);
}

// What the API gives, it takes back: a client of a password-protected agent reads the document (the
// hash shown as <hidden>), changes one key and posts it back. The change is taken, the stored hash is
// kept, and the password still opens the console; so too with password access off.
TEST_F(ConfigApiTest, ADocumentReadChangedAndPostedBackIsTakenAndKeepsThePassword)
{
    for (const std::uint32_t accessKey : {1u, 0u}) {
        SCOPED_TRACE("AccessKey " + std::to_string(accessKey));
        const std::string password = "Console-Pass-" + std::to_string(accessKey);
        const std::string hash = PasswordAuth(password).serialize();
        // Each round changes the setting to a different value, so the second cannot pass on what
        // the first one left in the hive.
        const std::string checkTime = accessKey == 1 ? "777" : "778";
        _config.lockedSetNumber(Velto::Section::Remote, Velto::RemoteKey::AccessKey, accessKey);
        _config.lockedSetString(Velto::Section::Remote, Velto::RemoteKey::AccessKeyAuth, hash);
        // The hash has to be in the hive before the post; otherwise the check of the stored value
        // below would not show that it was kept.
        ASSERT_TRUE(_config.save());
        // Each round needs a site of its own: once a post has been taken, the site answers other
        // requests with 503, and its restart count would carry over. This local object hides the
        // fixture's site().
        OrvaneTest::CountingSite site(&_service, &_config);
        PageBrowser browser(site);
        // With password access on, the API needs a logged-in session. The login page is read first
        // and then the password is posted; a redirect to "/" is the sign that it was accepted.
        if (accessKey == 1) {
            browser.get("/auth/login");
            ASSERT_EQ(browser.send(http::server::request::POST, "/auth/validate",
                                   {{"username", "velto"}, {"password", password}})
                          .location,
                      "/");
        }

        const auto read = browser.get(kPath);
        ASSERT_EQ(read.status, 200);
        EXPECT_FALSE(contains(read.content, hash));
        auto tree = parse(read.content);
        // This marker goes back in the post unchanged. The API must read it as "keep what is
        // stored": saved as a value, it would replace the hash and lock the password out.
        EXPECT_EQ(tree.get<std::string>("Configuration.Remote.AccessKeyAuth"), "<hidden>");
        tree.put("Configuration.Network.CheckTime", checkTime);
        std::ostringstream changed;
        // write_json puts every value in quotes, numbers too, so the API also has to accept
        // numbers written as text.
        boost::property_tree::write_json(changed, tree);

        const auto reply = post(browser, changed.str());
        EXPECT_EQ(reply.content, "No content");
        EXPECT_EQ(site.restarts, 1);
        EXPECT_EQ(storedValue("Network", "CheckTime"), checkTime);
        EXPECT_EQ(storedValue("Remote", "AccessKeyAuth"), hash);
        EXPECT_EQ(_config.lockedGetString(Velto::Section::Remote, Velto::RemoteKey::AccessKeyAuth), hash);
        if (accessKey == 1) {
            // This reads the hive with a new configuration and logs in on a new site, so it shows
            // that the password works from what was saved and not merely from memory.
            EXPECT_TRUE(OrvaneTest::hiveConsoleTakesPassword(password));
        }
    }
}

// The document the API gives posts back: a stored log source the agent skips (one it cannot take, one
// behind a gap in the numbering) is not in it, and the ones after it are numbered on with their uuids.
// Of a section whose every entry is skipped (the one filter, which the agent cannot take) the document
// holds nothing: no section, rather than one written as a plain value.
TEST_F(ConfigApiTest, TheDocumentLeavesOutTheSourcesTheAgentSkipsAndPostsBack)
{
    // Builds a stored log source in which just the log name and the uuid vary. The same function
    // gives the seeds and the expected values, so a source must come back character for character.
    const auto source = [](const std::string& logval, const std::string& uuid) {
        return "logtype=12logval=\"" + logval +
               "\"linetype=0lineval=\"1\"watchtype=0watchval=\"1\"dirfilter=\"/var/log\"filefilter=\"*.log\""
               "features=0state=1uuid=" + uuid;
    };
    // Log2 is the one the agent cannot take, with a space in its name, and Log5 stands behind the
    // missing Log4. That leaves Log1 and Log3, which the document numbers as Log1 (d1) and Log2
    // (d3).
    OrvaneTest::RegistrySeed(Velto::localSettingsKeyPath(), "Log")
        .text("Log1", source("MyApp", "d1"))
        .text("Log2", source("My App", "d2"))
        .text("Log3", source("MyApp", "d3"))
        .text("Log5", source("MyApp", "d5"));
    // The match is a lone "(" with regex on: a group that is not closed, so it is no valid regular
    // expression.
    OrvaneTest::RegistrySeed(Velto::localSettingsKeyPath(), "Filter")
        .text("Filter1", "criticality=1,6,6,6,3,3,0,0,0,0match=\"(\"regex=1state=1uuid=f1");
    // The fixture loaded the settings in its constructor, before these entries were written, so
    // they have to be loaded again.
    ASSERT_TRUE(_config.load(Velto::SettingsSource::ReadAll));
    PageBrowser browser(site());
    const auto read = browser.get(kPath);
    ASSERT_EQ(read.status, 200);
    const auto tree = parse(read.content);
    EXPECT_FALSE(tree.get_child_optional("Configuration.Filter")) << read.content;
    EXPECT_EQ(tree.get_child("Configuration.Log").size(), 2u) << read.content;
    EXPECT_EQ(tree.get<std::string>("Configuration.Log.Log1"), source("MyApp", "d1"));
    EXPECT_EQ(tree.get<std::string>("Configuration.Log.Log2"), source("MyApp", "d3"));

    const auto reply = post(browser, read.content);
    EXPECT_EQ(reply.content, "No content");
    EXPECT_EQ(site().restarts, 1);
    // The post replaces the stored sections instead of merging into them. Log2 now holds d3, the
    // entries left over under the old numbers are gone, and so is Filter1, although the document
    // has no Filter section at all.
    EXPECT_EQ(storedValue("Log", "Log1"), source("MyApp", "d1"));
    EXPECT_EQ(storedValue("Log", "Log2"), source("MyApp", "d3"));
    EXPECT_EQ(storedValue("Log", "Log3"), "<absent>");
    EXPECT_EQ(storedValue("Log", "Log5"), "<absent>");
    EXPECT_EQ(storedValue("Filter", "Filter1"), "<absent>");
}

// A value the agent would refuse, or could not read, is refused: a host its validator refuses, and a
// destination key that looks sealed but that no agent key opens (a plain key of 128 hexadecimal digits).
TEST_F(ConfigApiTest, AValueItsValidatorRefusesGivesTheErrorDocumentAndChangesNothing)
{
    struct Case {
        const char* name;
        std::string network;
        std::string refusal;  // part of the message; empty: any
    };
    // The key in the second case is 64 times "a" and 64 times "0", exactly the 128 digits at which
    // a value counts as sealed.
    const std::vector<Case> cases = {
        {"a host its validator refuses", "\"Destination1Host\":\"bad host!\"", ""},
        {"a destination key of 128 hexadecimal digits",
         "\"Destination1Host\":\"10.0.0.1\",\"Destination1SocketType\":\"3\",\"Destination1Format\":\"6\","
         "\"Destination1TLSAuthKey\":\"" +
             std::string(64, 'a') + std::string(64, '0') + "\"",
         "Network.Destination1TLSAuthKey: the value looks sealed (128 or more hexadecimal digits, the form the agent "
         "stores keys in) and no agent key opens it"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PageBrowser browser(site());
        // Every document also carries a valid new port. It must not be saved either: one bad value
        // refuses the whole document.
        const auto reply = post(browser, document("\"Remote\":{\"WebPort\":\"7171\"},\"Network\":{" + c.network + "}"));
        // A document that can be read but holds a bad value answers 200 with an error document;
        // one that cannot be read answers 400, as the next test shows.
        EXPECT_EQ(reply.status, 200);
        EXPECT_EQ(reply.contentType, "application/json; charset=utf-8");
        const auto tree = parse(reply.content);
        EXPECT_EQ(tree.get<std::string>("status"), "error");
        const auto& messages = tree.get_child("msg");
        // "msg" is a JSON array, which the tree holds as children without names, so the message is
        // the data of the first child.
        ASSERT_EQ(messages.size(), 1u);
        EXPECT_FALSE(messages.front().second.data().empty());
        EXPECT_TRUE(contains(messages.front().second.data(), c.refusal)) << messages.front().second.data();
        EXPECT_EQ(site().restarts, 0);
        // The hive still has no port of its own, while the configuration goes on giving the
        // default 6162.
        EXPECT_EQ(storedValue("Remote", "WebPort"), "<absent>");
        EXPECT_EQ(_config.lockedGetNumber(Velto::Section::Remote, Velto::RemoteKey::WebPort), 6162u);
    }
}

TEST_F(ConfigApiTest, AnUnreadableDocumentIsTheClientsErrorWithItsReasonAndChangesNothing)
{
    // One browser and one site serve all the cases, which works because a refused document starts
    // no restart; after one, the gate would answer 503.
    PageBrowser browser(site());
    // The third body lacks its last two closing braces: everything in it reads well up to the end,
    // and still nothing may be taken from it. The last one has a valid configuration but no
    // version.
    const std::pair<std::string, std::string> cases[] = {
        {std::string(), "Failed to read json"},
        {"not json", "Failed to read json"},
        {"{\"APIVersion\":\"2\",\"Configuration\":{\"Remote\":{\"WebPort\":\"7171\"}", "Failed to read json"},
        {document("\"Remote\":{\"WebPort\":\"7171\"}", "1"), "Unsupported API version:1"},
        {"{\"APIVersion\":\"2\"}", "No configuration provided"},
        {"{\"Configuration\":{\"Remote\":{\"WebPort\":\"7171\"}}}", "APIVersion"},
    };
    for (const auto& [body, reason] : cases) {
        SCOPED_TRACE(body);
        const auto reply = post(browser, body);
        EXPECT_EQ(reply.status, 400);
        EXPECT_EQ(reply.contentType, "application/json; charset=utf-8");
        const auto tree = parse(reply.content);
        EXPECT_EQ(tree.get<std::string>("status"), "error");
        ASSERT_EQ(tree.get_child("msg").size(), 1u);
        EXPECT_TRUE(contains(tree.get_child("msg").front().second.data(), reason)) << reply.content;
        // The port stands in three of the bodies. The reason may say what is wrong but must not
        // quote the document, which can hold keys.
        EXPECT_FALSE(contains(reply.content, "7171")) << "the reason repeats the document";
    }
    EXPECT_EQ(site().restarts, 0);
    EXPECT_EQ(storedValue("Remote", "WebPort"), "<absent>");
    EXPECT_EQ(_config.lockedGetNumber(Velto::Section::Remote, Velto::RemoteKey::WebPort), 6162u);
}

TEST_F(ConfigApiTest, OtherMethodsGet400)
{
    PageBrowser browser(site());
    // Each request carries a document that a POST would save, so the method is what gets it
    // refused.
    for (std::uint32_t method : {http::server::request::PUT, http::server::request::DELETE, 0u}) {
        SCOPED_TRACE(method);
        EXPECT_EQ(browser.send(method, kPath, {}, {}, document("\"Remote\":{\"WebPort\":\"7171\"}")).status, 400);
    }
    EXPECT_EQ(site().restarts, 0);
    EXPECT_EQ(storedValue("Remote", "WebPort"), "<absent>");
}

TEST_F(ConfigApiTest, ARequestFromAnotherSiteIsRefused)
{
    PageBrowser browser(site());
    // The Host is the console's own address and the Origin is another site. Reading is refused
    // like writing, since the document shows the agent's settings.
    const std::vector<http::server::header> foreign{{"Host", "127.0.0.1:6162"}, {"Origin", "https://evil.example"}};
    EXPECT_EQ(post(browser, document("\"Remote\":{\"WebPort\":\"7171\"}"), foreign).status, 403);
    EXPECT_EQ(browser.send(http::server::request::GET, kPath, {}, foreign).status, 403);
    // Browsers send the Origin "null" for pages without an origin of their own, such as sandboxed
    // frames. It names no host, so it cannot match.
    EXPECT_EQ(post(browser, document("\"Remote\":{\"WebPort\":\"7171\"}"),
                   {{"Host", "127.0.0.1:6162"}, {"Origin", "null"}}).status, 403);
    EXPECT_EQ(site().restarts, 0);
    EXPECT_EQ(storedValue("Remote", "WebPort"), "<absent>");

    // The accepted post comes last: it starts the restart, after which the gate would answer 503
    // in place of the 403 under test.
    const auto same = post(browser, document("\"Remote\":{\"WebPort\":\"7171\"}"),
                           {{"Host", "127.0.0.1:6162"}, {"Origin", "https://127.0.0.1:6162"}});
    EXPECT_EQ(same.content, "No content");
}

// An Origin that is "https://" and the request's Host is the console's own page, whatever name and
// port the Host gives (a port forward, an alias, a tunnel's address); any other Origin is refused.
TEST_F(ConfigApiTest, AnOriginThatIsTheRequestsHostIsTakenWhateverTheHostNames)
{
    PageBrowser browser(site());
    struct Case {
        std::string host;
        std::string origin;
        int status;
    };
    // The fourth case has no port on either side and still matches. In the last two a single part
    // differs, first the port and then the name, and either is enough for a refusal.
    const std::vector<Case> cases = {
        {"localhost:8443", "https://localhost:8443", 200},
        {"console.example.net:6162", "https://console.example.net:6162", 200},
        {"10.8.0.1:6162", "https://10.8.0.1:6162", 200},
        {"127.0.0.1", "https://127.0.0.1", 200},
        {"localhost:8443", "https://localhost:6162", 403},
        {"console.example.net:6162", "https://evil.example:6162", 403},
    };
    // The cases use GET, which restarts nothing, so they can share one site; the post that does
    // restart it follows the loop.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.host + " " + c.origin);
        EXPECT_EQ(browser.send(http::server::request::GET, kPath, {}, {{"Host", c.host}, {"Origin", c.origin}}).status,
                  c.status);
    }
    EXPECT_EQ(site().restarts, 0);
    const auto forwarded = post(browser, document("\"Remote\":{\"WebPort\":\"7171\"}"),
                                {{"Host", "localhost:8443"}, {"Origin", "https://localhost:8443"}});
    EXPECT_EQ(forwarded.content, "No content");
    EXPECT_EQ(site().restarts, 1);
    EXPECT_EQ(storedValue("Remote", "WebPort"), "7171");
}

TEST_F(ConfigApiTest, TwoConcurrentValidPostsRestartOnce)
{
    // The site is fetched before the threads start, because site() builds it at the first call
    // without a lock and two threads could each build one.
    OrvaneTest::CountingSite& shared = site();
    // Both threads add to these counters, so they have to be atomic.
    std::atomic<int> noContent{0};
    std::atomic<int> other{0};
    auto client = [&](const std::string& port) {
        // Each client has its own browser and so its own session; the site is what they share.
        PageBrowser browser(shared);
        const auto reply = post(browser, document("\"Remote\":{\"WebPort\":\"" + port + "\"}"));
        (reply.content == "No content" ? noContent : other)++;
    };
    std::thread first(client, "7001");
    std::thread second(client, "7002");
    first.join();
    second.join();
    // Either post may win, so the test does not say which port is saved. It asks that one is taken
    // and restarts the agent, and that the other gets some other answer.
    EXPECT_EQ(shared.restarts, 1);
    EXPECT_EQ(noContent, 1);
    EXPECT_EQ(other, 1);
}

// The local layer over the hive, with writes refused as an unwritable hive refuses them.
class UnwritableLocalLayer : public Velto::RegistrySource {
public:
    UnwritableLocalLayer() : Velto::RegistrySource(Velto::localSettingsKeyPath(), 1) {}
    bool write(const boost::property_tree::ptree& tree) override
    {
        // While the flag is set, nothing reaches the hive and the caller is told of the failure.
        // Reading still works, and clearing the flag makes the layer writable again within the
        // same test.
        return unwritable ? false : Velto::RegistrySource::write(tree);
    }
    bool unwritable = false;
};

TEST(ConfigApiSaveTest, APostWhoseSaveFailsAnswersAnErrorRestartsNothingAndChangesNothing)
{
    OrvaneTest::FewHashIterations fewIterations;
    // The configuration keeps a pointer to this layer, so the layer is declared first and
    // destroyed after it.
    UnwritableLocalLayer local;
    Orvane::OrvaneConfiguration config;
    config.addSource(4, &local, "LR", 0);
    config.load(Velto::SettingsSource::ReadAll);
    // 6500 is neither the default 6162 nor the posted 7171, so the checks can tell a kept value
    // from a reset one and from a refused one that slipped in. It is saved while the layer still
    // takes writes.
    config.lockedSetNumber(Velto::Section::Remote, Velto::RemoteKey::WebPort, 6500);
    ASSERT_TRUE(config.save());
    Orvane::OrvaneService service(&config);
    OrvaneTest::CountingSite site(&service, &config);
    PageBrowser browser(site);

    local.unwritable = true;
    const auto reply =
        browser.send(http::server::request::POST, kPath, {}, {}, document("\"Remote\":{\"WebPort\":\"7171\"}"));
    // A failed save is reported like a refused value, with status 200 and an error document, and
    // the agent must not restart on settings that were not stored.
    EXPECT_EQ(reply.status, 200);
    const auto tree = parse(reply.content);
    EXPECT_EQ(tree.get<std::string>("status"), "error");
    EXPECT_EQ(site.restarts, 0);
    // The configuration in memory must go back to the old port as well; if it kept 7171, the next
    // save that succeeds would store it.
    EXPECT_EQ(config.lockedGetNumber(Velto::Section::Remote, Velto::RemoteKey::WebPort), 6500u);

    // A later save (the one at the next stop) does not write the refused document either.
    local.unwritable = false;
    ASSERT_TRUE(config.save());
    // A source of its own reads the hive directly, past the configuration and its layer, so the
    // check sees what was really written.
    Velto::RegistrySource reader(Velto::localSettingsKeyPath(), 0);
    boost::property_tree::ptree stored;
    ASSERT_TRUE(reader.read(stored, Velto::SettingsSource::ReadAll));
    EXPECT_EQ(stored.get<std::string>("Remote.WebPort"), "6500");
}

TEST(ConfigApiOriginTest, SameOriginMeansHttpsAndTheHostTheRequestWasSentTo)
{
    auto request = [](std::vector<http::server::header> headers) {
        http::server::request r;
        r.headers = std::move(headers);
        return r;
    };
    // A request without an Origin counts as the console's own: clients other than browsers, such
    // as scripts, usually send none.
    EXPECT_TRUE(Velto::AgentWebSite::fromOwnOrigin(request({})));
    // Header names and host names are compared without regard to case, so "Agent" and "agent" are
    // the same host.
    EXPECT_TRUE(Velto::AgentWebSite::fromOwnOrigin(request({{"host", "Agent:6162"}, {"origin", "https://agent:6162"}})));
    EXPECT_FALSE(Velto::AgentWebSite::fromOwnOrigin(request({{"Host", "agent:6162"}, {"Origin", "http://agent:6162"}})));
    EXPECT_FALSE(Velto::AgentWebSite::fromOwnOrigin(request({{"Host", "agent:6162"}, {"Origin", "https://agent:6163"}})));
    // Without a Host there is nothing to compare the Origin with, so the request counts as
    // foreign.
    EXPECT_FALSE(Velto::AgentWebSite::fromOwnOrigin(request({{"Origin", "https://agent:6162"}})));
}

}  // namespace
