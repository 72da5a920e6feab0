// The destinations page driven request by request through the product's site (no server): the rows
// and their numbering, the whole-or-nothing apply of a post, the stored keys that never reach the
// page, the refused select values, the warnings about the stored outputs and the event options.
#include <unistd.h>

#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <boost/algorithm/string/predicate.hpp>
#include <boost/date_time/posix_time/posix_time.hpp>
#include <gtest/gtest.h>

#include "fakes/ManualClock.h"
#include "fakes/TempDir.h"
#include "fakes/TestAgentSettings.h"
#include "velto/base/common.h"
#include "orvane/console/pages/DestinationWarnings.h"
#include "orvane/console/OrvaneWebSite.h"
#include "tests/orvane/console/PageTestSupport.h"
#include "velto/settings/SettingsVocabulary.h"
#include "velto/host/NetworkAdapter.h"
#include "velto/web/AlertLevelRow.h"
#include "velto/web/Form.h"

namespace {

using boost::algorithm::contains;
using Velto::OutputConfig;

// One browser of the site: keeps its session cookie between requests.
class Browser : public OrvaneTest::PageBrowser {
public:
    using PageBrowser::PageBrowser;

    // Shows the page, then posts what a browser would (the fields given over the values shown) with the
    // form's nonce and the submit button.
    http::server::reply post(const std::vector<http::server::header>& given)
    {
        // The page is fetched first on every call, so the session holds a fresh form and the nonce
        // sent belongs to it. Tests that need a missing or wrong nonce call send() directly
        // instead.
        const std::string page = get("/network").content;
        auto fields = withShownFields(page, given);
        fields.push_back({"nonce", nonceOf(page)});
        fields.push_back({"ui_submit", "Update Destinations"});
        return send(http::server::request::POST, "/network", fields);
    }

    // Returns the text between the marker and the next double quote, searching from the given
    // position, so a caller can first move to the right element. A missing marker gives an empty
    // string. Without a closing quote the rest of the page is returned, since substr cuts an
    // overlong count.
    static std::string valueAfter(const std::string& page, std::size_t from, const std::string& marker)
    {
        const auto at = page.find(marker, from);
        if (at == std::string::npos) {
            return std::string();
        }
        const auto begin = at + marker.size();
        return page.substr(begin, page.find('"', begin) - begin);
    }

    // Reads the nonce of the destinations form. The search starts at that form's id, so a nonce
    // field placed earlier on the page is passed over; if the id is not there it starts at the
    // top. An empty result means no nonce was found.
    static std::string nonceOf(const std::string& page)
    {
        const auto form = page.find("id =\"NetworkConfig\"");
        const std::string marker = "name=\"nonce\"  id=\"nonce\"  value=\"";
        const auto at = page.find(marker, form == std::string::npos ? 0 : form);
        if (at == std::string::npos) {
            return std::string();
        }
        const auto begin = at + marker.size();
        return page.substr(begin, page.find('"', begin) - begin);
    }
};

// Adds to the settings fixture a site on a manual clock, builders for the posted rows, and short
// readers for the Network section. Tests post through a Browser and then check both the reply and
// the stored settings.
class DestinationsPageTest : public OrvaneTest::SettingsTest {
protected:
    // Builds the site on first use and returns the same one afterwards. A test can therefore
    // prepare registry and settings before its first Browser, and several browsers in one test
    // share one site while each has its own session.
    Orvane::OrvaneWebSite& site()
    {
        if (!_site) {
            Velto::AgentWebSiteOptions options;
            options.clock = _time.clock();
            _site = std::make_unique<Orvane::OrvaneWebSite>(&_service, &_config, options);
        }
        return *_site;
    }
    // Reads the stored setting, not the page. Numbers come back as text here, which is why ports
    // and types are compared with strings such as "6164".
    std::string network(const std::string& key) { return _config.lockedGetString(Velto::Section::Network, key); }
    // Tells a key that is gone from one that is stored empty, a difference network() alone may not
    // show.
    bool hasNetwork(const std::string& key) { return _config.lockedHasNetworkKey(key); }

    // The fields of a network row.
    static std::vector<http::server::header> networkRow(int n, const std::string& host, const std::string& port,
                                                        const std::string& protocol, const std::string& format,
                                                        const std::string& key = std::string(),
                                                        const std::string& delimiter = "\t")
    {
        // Field names carry the row number, counted from one: n = 2 gives NetworkOutput2_DNSNAME,
        // NetworkOutput2_PORT and so on.
        const std::string prefix = "NetworkOutput" + std::to_string(n) + "_";
        std::vector<http::server::header> fields{{prefix + "DNSNAME", host},
                                                 {prefix + "PORT", port},
                                                 {prefix + "PROTOCOL", protocol},
                                                 {prefix + "FORMAT", format},
                                                 {prefix + "DELIMITER", delimiter}};
        // With no key given the field is left out of the list rather than sent empty, so post()
        // falls back on whatever the page shows for it.
        if (!key.empty()) {
            fields.push_back({prefix + "PROTOCOL_TLSAUTHKEY", key});
        }
        return fields;
    }
    // The same for a file row, which has no port, protocol or key. The delimiter defaults to a
    // tab, as it does for network rows.
    static std::vector<http::server::header> fileRow(int n, const std::string& path, const std::string& format,
                                                     const std::string& delimiter = "\t")
    {
        const std::string prefix = "FileOutput" + std::to_string(n) + "_";
        return {{prefix + "FILENAME", path}, {prefix + "FORMAT", format}, {prefix + "DELIMITER", delimiter}};
    }
    // Puts the fields of several rows into one list, in the order given, so that a single post can
    // change both tables at once.
    static std::vector<http::server::header> join(std::vector<std::vector<http::server::header>> parts)
    {
        std::vector<http::server::header> all;
        for (auto& part : parts) {
            all.insert(all.end(), part.begin(), part.end());
        }
        return all;
    }
    // The messages of the page's notification area, as the frame shows them.
    static bool shows(const http::server::reply& reply, const std::string& text)
    {
        return contains(reply.content, text);
    }

    // Three UDP destinations, stored through the page.
    void storeThreeDestinations(Browser& browser)
    {
        // One post for each row, because the page offers just one empty row after the stored ones:
        // row 2 can be filled only once row 1 is stored. ASSERT_EQ returns from the function it
        // stands in, so this helper has to return void.
        ASSERT_EQ(browser.post(networkRow(1, "10.0.0.1", "514", "UDP", "SYSLOG", "", "|")).status, 302);
        ASSERT_EQ(browser.post(networkRow(2, "10.0.0.2", "514", "UDP", "SYSLOG", "", "|")).status, 302);
        ASSERT_EQ(browser.post(networkRow(3, "10.0.0.3", "514", "UDP", "SYSLOG", "", "|")).status, 302);
    }

    // Declared before _site, which was given its clock: members are destroyed in reverse order, so
    // the site goes first and the clock outlives it.
    OrvaneTest::ManualClock _time{boost::posix_time::time_from_string("2024-06-12 12:00:00")};
    std::unique_ptr<Orvane::OrvaneWebSite> _site;
};

TEST_F(DestinationsPageTest, WithoutOutputsEachTableHasOneEmptyRowNumberedOne)
{
    Browser browser(site());
    const auto page = browser.get("/network");
    ASSERT_EQ(page.status, 200);
    EXPECT_TRUE(shows(page, "Destination Configuration"));
    EXPECT_TRUE(shows(page, "name=\"NetworkOutput1_DNSNAME\""));
    EXPECT_TRUE(shows(page, "name=\"FileOutput1_FILENAME\""));
    // The prefix with its underscore is enough, since each field of a second row would carry it.
    EXPECT_FALSE(shows(page, "NetworkOutput2_"));
    EXPECT_FALSE(shows(page, "FileOutput2_"));
    // The empty network row comes with a port already filled in.
    EXPECT_TRUE(shows(page, "value=\"6161\""));
    // The default key is named, never shown.
    EXPECT_TRUE(shows(page, "Default Authentication Key"));
    EXPECT_FALSE(shows(page, "STOCK_PXN_LINK_WORD__MINE_BE_REVISED"));
    EXPECT_TRUE(shows(page, "id=\"event-options\""));
    // The two attributes and the hints agree: one event counts as 0.015625 MB, so 65536 events
    // make 1024 MB, the upper bound named for the cache size in megabytes.
    EXPECT_TRUE(shows(page, "data-max-cache-size=\"65536\" data-msg-size-m-str=\"0.015625\""));
    EXPECT_TRUE(shows(page, "1 - 65536 Events"));
}

TEST_F(DestinationsPageTest, AddingATlsAuthDestinationAndAFileWritesTheGroupsAndTheReloadShowsEveryRow)
{
    Browser browser(site());
    // The host is sent with a trailing space on purpose. It has to be stored without it, as the
    // check of Destination1Host below shows.
    const auto answer =
        browser.post(join({networkRow(1, "collector.example ", "6164", "TLS_AUTH", "VELTO", "Sec-Key-1234"),
                           fileRow(1, "/var/tmp/out.log", "JSON", ",")}));
    ASSERT_EQ(answer.status, 302) << answer.content;
    EXPECT_EQ(answer.location, "/network");

    EXPECT_EQ(network("Destination1Host"), "collector.example");
    EXPECT_EQ(network("Destination1Port"), "6164");
    // Protocols and formats are stored as numbers, not as the words posted: TLS_AUTH becomes 3,
    // VELTO 0 and, for the file, JSON 7. Elsewhere in these tests UDP is stored as 0 and TCP as 1.
    EXPECT_EQ(network("Destination1SocketType"), "3");
    EXPECT_EQ(network("Destination1Format"), "0");
    EXPECT_NE(network("Destination1TLSAuthKey"), "Sec-Key-1234");  // stored encrypted
    EXPECT_EQ(network("FileOutput1FileName"), "/var/tmp/out.log");
    EXPECT_EQ(network("FileOutput1Format"), "7");
    EXPECT_EQ(network("FileOutput1Delimiter"), ",");
    // The settings object hands out the key in clear text, unlike the stored value above. The
    // network destination comes before the file in the list, so index 0 is the one with the key.
    const auto outputs = _config.getDestinations();
    ASSERT_EQ(outputs.size(), 2u);
    EXPECT_EQ(outputs[0].network.tlsAuthKey, "Sec-Key-1234");

    const auto page = browser.get("/network");
    EXPECT_TRUE(shows(page, "Configuration Settings updated successfully"));
    EXPECT_TRUE(shows(page, "Changes have been updated but not yet applied"));
    EXPECT_TRUE(shows(page, "value=\"collector.example\""));
    EXPECT_TRUE(shows(page, "value=\"/var/tmp/out.log\""));
    // With one row stored in each table, the empty row moves on to number 2, ready for the next
    // entry.
    EXPECT_TRUE(shows(page, "name=\"NetworkOutput2_DNSNAME\""));
    EXPECT_TRUE(shows(page, "name=\"FileOutput2_FILENAME\""));
    // The stored key stays on the server.
    EXPECT_FALSE(shows(page, "Sec-Key-1234"));
    EXPECT_TRUE(shows(page, "type=\"password\"   name=\"NetworkOutput1_PROTOCOL_TLSAUTHKEY\""));
    EXPECT_TRUE(shows(page, "Stored Authentication Key"));
    // The pending notice stays on every page until the changes are applied.
    EXPECT_TRUE(shows(browser.get("/status"), "Changes have been updated but not yet applied"));

    // Posting the placeholder back keeps the stored key; a new key replaces it.
    ASSERT_EQ(browser.post(networkRow(1, "collector.example", "6164", "TLS_AUTH", "VELTO", "Stored Authentication Key"))
                  .status,
              302);
    // The placeholder text itself must not become the key. It stands for "unchanged", so the key
    // from the first post has to be still there.
    EXPECT_EQ(_config.getDestinations()[0].network.tlsAuthKey, "Sec-Key-1234");
    ASSERT_EQ(browser.post(networkRow(1, "collector.example", "6164", "TLS_AUTH", "VELTO", "New-Key-5678")).status,
              302);
    EXPECT_EQ(_config.getDestinations()[0].network.tlsAuthKey, "New-Key-5678");
}

TEST_F(DestinationsPageTest, ClearingTheMiddleRowRenumbersTheGroups)
{
    Browser browser(site());
    storeThreeDestinations(browser);
    ASSERT_EQ(network("Destination3Host"), "10.0.0.3");

    // Only the host of row 2 is given; the other fields go back as shown. An empty host drops the
    // row, whatever its port and format say.
    ASSERT_EQ(browser.post({{"NetworkOutput2_DNSNAME", ""}}).status, 302);
    EXPECT_EQ(network("Destination1Host"), "10.0.0.1");
    // The third destination moves up into group 2 with all its settings, the delimiter included,
    // so the numbering has no gap.
    EXPECT_EQ(network("Destination2Host"), "10.0.0.3");
    EXPECT_EQ(network("Destination2Delimiter"), "|");
    // The last group is removed rather than left behind as a copy of the one now numbered 2.
    EXPECT_FALSE(hasNetwork("Destination3Host"));
}

TEST_F(DestinationsPageTest, ARowCheckFailureShowsItsTextAndChangesNoKey)
{
    Browser browser(site());
    storeThreeDestinations(browser);
    ASSERT_EQ(browser.post(fileRow(1, "/var/tmp/a.log", "VELTO")).status, 302);
    // Both values are remembered before the loop, as the comparison needs whatever was stored and
    // not a fixed default.
    const std::string clientBefore = _config.lockedGetString("Config", "Clientname");
    const std::string rateBefore = network("RateLimit");

    struct Case {
        const char* name;
        std::vector<http::server::header> fields;
        const char* message;
    };
    // Rows 1 to 3 and file row 1 are taken, so each case uses the next free number: 4 for a
    // destination, 2 for a file. The duplicate has a trailing space, which shows that hosts are
    // compared after trimming.
    const std::vector<Case> cases = {
        {"duplicate", networkRow(4, "10.0.0.1 ", "514", "UDP", "SYSLOG", "", "|"),
         "Invalid destination - A destination with this address, port and protocol has already been "
         "configured.10.0.0.1:514"},
        {"TLS_AUTH in SYSLOG", networkRow(4, "10.0.0.9", "6164", "TLS_AUTH", "SYSLOG", "Sec-Key-1234"),
         "Must specify VELTO or VELTO V2 format with TLS_AUTH for destination: 10.0.0.9"},
        {"two-character delimiter", networkRow(4, "10.0.0.9", "514", "UDP", "CEF", "", "ab"),
         "Must specify a single character delimiter for destination: 10.0.0.9"},
        {"letter delimiter for SYSLOG", networkRow(4, "10.0.0.9", "514", "UDP", "SYSLOG", "", "x"),
         "Must specify non-alphanumeric delimiter for SYSLOG (RFC3164) destination: 10.0.0.9"},
        {"file duplicate", fileRow(2, "/var/tmp/a.log", "CEF"),
         "FileOutput2_FILENAME: Invalid File Output - A file output with this name has already been "
         "configured./var/tmp/a.log"},
        {"empty file delimiter", fileRow(2, "/var/tmp/b.log", "VELTO", ""),
         "Must specify a delimiter for destination: /var/tmp/b.log"},
        // A refused file name is told by its field, which the name itself may not show.
        {"relative file name", fileRow(2, "relative/out.log", "CEF"),
         "FileOutput2_FILENAME: relative/out.log is not absolute, only absolute paths are supported"},
        {"blank file name", fileRow(2, " ", "CEF"),
         "FileOutput2_FILENAME:   is not absolute, only absolute paths are supported"},
        {"file name without a file", fileRow(2, "/var/tmp/", "CEF"),
         "FileOutput2_FILENAME: Path does not include a file name:/var/tmp/"},
        {"file name of 1,024 characters", fileRow(2, "/var/tmp/" + std::string(1015, 'n'), "CEF"),
         "FileOutput2_FILENAME: Number of characters not in bound. Must be less than &#39;1023&#39; characters"},
        // What the file system takes: names of 255 bytes, which the output's dated files and their
        // pieces lengthen by the date and a piece number.
        {"file's own name of 1,018 characters", fileRow(2, "/tmp/" + std::string(1014, 'n') + ".log", "CEF"),
         "FileOutput2_FILENAME: Invalid File Output - the name of the file has more than 235 bytes: the output adds "
         "the date and a piece number to it, and the file system takes names of at most 255 bytes"},
        {"directory name of 256 bytes", fileRow(2, "/var/tmp/" + std::string(256, 'd') + "/b.log", "CEF"),
         "FileOutput2_FILENAME: Invalid File Output - a directory name in the path has more than 255 bytes, the "
         "most the file system takes"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A copy, since the cases are const and each post needs further fields.
        auto fields = c.fields;
        // The same post also changes global keys: they must stay as they were too.
        fields.push_back({"Clientname", "changed-name"});
        fields.push_back({"RateLimit", "77"});
        fields.push_back({"NetworkOutput2_DNSNAME", ""});
        const auto answer = browser.post(fields);
        // Status 200 means the form was drawn again with its error. A successful post answers 302.
        EXPECT_EQ(answer.status, 200);
        EXPECT_TRUE(shows(answer, c.message)) << answer.content.substr(0, 4000);
        // The page shown again keeps the rows as they were built, and the posted global values.
        EXPECT_TRUE(shows(answer, "value=\"10.0.0.3\""));
        // Row 4 is still there although row 2 was posted empty: a refused post does not renumber
        // what the user sees.
        EXPECT_TRUE(shows(answer, "name=\"NetworkOutput4_DNSNAME\""));
        EXPECT_TRUE(shows(answer, "value=\"changed-name\""));
        EXPECT_EQ(_config.lockedGetString("Config", "Clientname"), clientBefore);
        EXPECT_EQ(network("RateLimit"), rateBefore);
        EXPECT_EQ(network("Destination2Host"), "10.0.0.2");
        EXPECT_EQ(network("Destination3Host"), "10.0.0.3");
        // The file row that failed must not leave even one part of a group behind, so the key has
        // to be missing, not just empty.
        EXPECT_FALSE(hasNetwork("FileOutput2FileName"));
    }
    // A file output and a destination to the same host and port over another protocol are fine.
    ASSERT_EQ(browser.post(join({networkRow(4, "10.0.0.1", "514", "TCP", "SYSLOG", "", "|"),
                                 fileRow(2, "/var/tmp/c.log", "CEF", "x")}))
                  .status,
              302);
    EXPECT_EQ(network("Destination4SocketType"), "1");
    // A letter is accepted as delimiter here because the format is CEF. The same x was refused
    // above for a SYSLOG destination.
    EXPECT_EQ(network("FileOutput2Delimiter"), "x");
}

TEST_F(DestinationsPageTest, ValuesOutsideTheSelectsOptionsAreRefused)
{
    Browser browser(site());
    storeThreeDestinations(browser);
    const std::string facilityBefore = network("SyslogFacility");
    // Each post has one value a browser could not have picked from the select. The last one also
    // turns UseHostIP on, because the adapter is looked at only then.
    const std::vector<std::vector<http::server::header>> posts = {
        {{"SyslogFacility", "12"}},
        {{"NetworkOutput1_PROTOCOL", "X"}},
        {{"NetworkOutput1_FORMAT", "XML"}},
        {{"EventSourceIdType", "7"}},
        {{"UseHostIP", "1"}, {"HostIP", "lo|x|1|127.0.0.1"}},
    };
    for (const auto& fields : posts) {
        // The first field names the trace. In the last post that is UseHostIP, not the adapter
        // value that is refused.
        SCOPED_TRACE(fields.front().name + "=" + fields.front().value);
        auto all = fields;
        // A valid change travels with each bad value. It must be dropped too, which the empty
        // Clientname below confirms.
        all.push_back({"Clientname", "changed-name"});
        const auto answer = browser.post(all);
        EXPECT_EQ(answer.status, 200);
        // Only the word is looked for, as the message differs from field to field.
        EXPECT_TRUE(shows(answer, "critical")) << answer.content.substr(0, 3000);
        EXPECT_EQ(network("SyslogFacility"), facilityBefore);
        // 0 is the UDP stored by storeThreeDestinations, so neither the refused protocol nor the
        // refused format has touched the first destination.
        EXPECT_EQ(network("Destination1SocketType"), "0");
        EXPECT_EQ(_config.lockedGetString("Config", "Clientname"), "");
        EXPECT_EQ(_config.lockedGetNumber("Config", "EventSourceIdType"), 0u);
    }
}

TEST_F(DestinationsPageTest, TheHostAddressIsReadOnlyWhileItIsUsed)
{
    Browser browser(site());
    // Off: whatever the adapter select carries is ignored.
    const auto answer = browser.post({{"HostIP", "not an adapter"}, {"Clientname", "edge-1"}});
    // The post succeeds although the adapter text is nonsense, and the other field in it is
    // stored. With UseHostIP turned on, a bad adapter is refused, as the previous test shows.
    ASSERT_EQ(answer.status, 302) << answer.content.substr(0, 3000);
    EXPECT_EQ(_config.lockedGetString("Config", "Clientname"), "edge-1");
    EXPECT_EQ(_config.lockedGetNumber("Config", "UseHostIP"), 0u);
}

TEST_F(DestinationsPageTest, GlobalOptionsAndEventOptionsAreWrittenTogether)
{
    Browser browser(site());
    // The two cache sizes match each other: 640 events at 0.015625 MB are 10 MB. Fields not listed
    // here go back as the page shows them.
    const auto answer = browser.post({{"MaxFileSize", "100"},
                                      {"CacheSize", "640"},
                                      {"CacheSizeM", "10"},
                                      {"UseUTC", "1"},
                                      {"SyslogFacility", "16"},
                                      {"RateLimit", "500"},
                                      {"NotifyMsgLimit", "1"},
                                      {"NotifyMsgLimitFrequency", "5"},
                                      {"Checksum", "1"},
                                      {"EventSourceIdType", "1"},
                                      {"EventSourceIdInput", "site-a/web_01"}});
    ASSERT_EQ(answer.status, 302) << answer.content.substr(0, 3000);
    // Some names differ between form and settings: MaxFileSize is stored as FileSize, and
    // EventSourceIdInput as EventSourceIdText when the type is 1.
    EXPECT_EQ(_config.lockedGetNumber("Config", "FileSize"), 100u);
    EXPECT_EQ(_config.lockedGetNumber("Network", "CacheSize"), 640u);
    EXPECT_EQ(_config.lockedGetNumber("Network", "CacheSizeM"), 10u);
    EXPECT_EQ(_config.lockedGetNumber("Config", "UseUTC"), 1u);
    EXPECT_EQ(_config.lockedGetNumber("Network", "SyslogFacility"), 16u);
    EXPECT_EQ(_config.lockedGetNumber("Network", "SyslogTAGTerminator"), 0u);  // a box not posted is cleared
    EXPECT_EQ(_config.lockedGetNumber("Network", "RateLimit"), 500u);
    EXPECT_EQ(_config.lockedGetNumber("Network", "NotifyMsgLimit"), 1u);
    EXPECT_EQ(_config.lockedGetNumber("Network", "NotifyMsgLimitFrequency"), 5u);
    EXPECT_EQ(_config.lockedGetNumber("Config", "Checksum"), 1u);
    EXPECT_EQ(_config.lockedGetNumber("Config", "EventSourceIdType"), 1u);
    EXPECT_EQ(_config.lockedGetString("Config", "EventSourceIdText"), "site-a/web_01");
    std::string id;
    // Asks for the id in effect rather than the stored text, so the new id has to be in use
    // straight after the post, with no separate reload.
    EXPECT_TRUE(_config.getEventSourceId(id));
    EXPECT_EQ(id, "site-a/web_01");

    const auto page = browser.get("/network");
    EXPECT_TRUE(shows(page, "<option value=\"16\" selected>"));
    // The id is looked for in the page's script data, where it stands as a quoted string after
    // "value:", not as the attribute of an input.
    EXPECT_TRUE(shows(page, "value: \"site-a/web_01\""));
}

TEST_F(DestinationsPageTest, AFailedEventSourceIdIsShownAgainEscapedForTheScript)
{
    Browser browser(site());
    const auto answer = browser.post({{"EventSourceIdType", "1"}, {"EventSourceIdInput", "a </script><b>\"x\\"}});
    ASSERT_EQ(answer.status, 200);
    EXPECT_TRUE(shows(answer, "Invalid character in Event Source Id text")) << answer.content.substr(0, 3000);
    // The raw tags must not appear anywhere in the reply: a browser ends a script block at the
    // first closing tag, even inside a string.
    EXPECT_FALSE(shows(answer, "</script><b>"));
    EXPECT_TRUE(shows(answer, "value: \"a \\u003c/script\\u003e\\u003cb\\u003e\\\"x\\\\\""));
    EXPECT_TRUE(shows(answer, "validation_err: \"Invalid character in Event Source Id text.\""));
    EXPECT_EQ(_config.lockedGetNumber("Config", "EventSourceIdType"), 0u);
}

TEST_F(DestinationsPageTest, APostWithoutTheSessionsFormOrWithAnOldNonceChangesNothing)
{
    Browser browser(site());
    // No form of the page in the session: the page is drawn afresh with its warning.
    const auto stale = browser.send(http::server::request::POST, "/network", {{"Clientname", "x"}});
    EXPECT_EQ(stale.status, 200);
    EXPECT_TRUE(shows(stale, "Your session has become invalid, please try again"));
    EXPECT_EQ(_config.lockedGetString("Config", "Clientname"), "");
    // This request puts a form into the session. Without it the next post would end in the session
    // warning again and never reach the comparison of the nonce.
    const std::string page = browser.get("/network").content;
    const auto wrong = browser.send(http::server::request::POST, "/network",
                                    {{"Clientname", "x"}, {"nonce", "0123"}, {"ui_submit", "Update Destinations"}});
    EXPECT_EQ(wrong.status, 200);
    // This message differs from the one above: here a form exists, but the nonce does not belong
    // to it.
    EXPECT_TRUE(shows(wrong, "The posted form does not verify with the generated form, please try again"));
    EXPECT_EQ(_config.lockedGetString("Config", "Clientname"), "");
}

TEST_F(DestinationsPageTest, ThePageWarnsAboutTheStoredOutputs)
{
    Browser browser(site());
    // One wrong pairing sets off two warnings, since either half may be the mistake: the port for
    // this protocol, and the protocol for this port.
    ASSERT_EQ(browser.post(networkRow(1, "10.0.0.5", "6163", "TLS_AUTH", "VELTO")).status, 302);
    // A comma instead of the default tab, in VELTO format, is what brings up the delimiter
    // warning.
    ASSERT_EQ(browser.post(fileRow(1, "/var/tmp/v.log", "VELTO", ",")).status, 302);
    const auto page = browser.get("/network");
    EXPECT_TRUE(shows(page, "You have configured 6163 as the port for host 10.0.0.5 to use protocol TLS_AUTH, whereas "
                            "Velto Tessivar uses protocol TLS for port 6163"));
    EXPECT_TRUE(shows(page, "You have configured TLS_AUTH as the protocol for host 10.0.0.5 to a port 6163, whereas "
                            "Velto Tessivar uses port 6164 for TLS_AUTH"));
    EXPECT_TRUE(shows(page, "You have specified VELTO or VELTO V2 format for destination . If this destination is "
                            "going to a Velto Tessivar the delimiter should be set to TAB."));
}

TEST_F(DestinationsPageTest, AFileOutputThatCannotBeWrittenIsAcceptedWithAWarningNamingTheReason)
{
    OrvaneTest::TempDir dir;
    boost::filesystem::create_directories(dir.path() / "locked");
    // An ordinary file used as a folder: the path plain.txt/out.log then names a parent that
    // exists but cannot hold anything.
    std::ofstream(dir.file("plain.txt")) << "x";
    struct Case {
        std::string path;
        std::string warning;  // empty: none
    };
    std::vector<Case> cases = {
        {dir.file("missing/out.log"), "The file destination " + dir.file("missing/out.log") +
                                          " cannot be written: its folder " + dir.file("missing") + " does not exist."},
        {dir.file("plain.txt/out.log"), "The file destination " + dir.file("plain.txt/out.log") + " cannot be written: " +
                                            dir.file("plain.txt") + " is not a folder."},
        {dir.file("out.log"), std::string()},
    };
    // Only an account without the override of file permissions can be refused a folder.
    if (::geteuid() != 0) {
        // Readable and searchable but not writable, so the folder is found and only the right to
        // write is missing. The case joins the list only when that mode has an effect.
        boost::filesystem::permissions(dir.path() / "locked", boost::filesystem::owner_read | boost::filesystem::owner_exe);
        cases.push_back({dir.file("locked/out.log"), "The file destination " + dir.file("locked/out.log") +
                                                         " cannot be written: the agent may not write to its folder " +
                                                         dir.file("locked") + " (Permission denied)."});
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        // A new browser for each case starts a new session, so no notice from the case before can
        // appear in this one. The site and its settings are shared, and each post replaces file
        // row 1.
        Browser browser(site());
        const auto answer = browser.post(fileRow(1, c.path, "SYSLOG", "|"));
        // Even a path that cannot be written is accepted and stored. The problem is told as a
        // warning on the next page, not as an error of the post.
        ASSERT_EQ(answer.status, 302) << answer.content;
        EXPECT_EQ(network("FileOutput1FileName"), c.path);
        const auto page = browser.get("/network");
        EXPECT_TRUE(shows(page, "Configuration Settings updated successfully"));
        if (c.warning.empty()) {
            EXPECT_FALSE(shows(page, "cannot be written")) << page.content;
        } else {
            EXPECT_TRUE(shows(page, "<div class=\"notification-area warning\">")) << page.content;
            // The page shows the text escaped for markup, so the expected warning has to go
            // through the same escaping before the search.
            EXPECT_TRUE(shows(page, Velto::xmlEscape(c.warning))) << page.content;
        }
    }
    // Gives the owner full rights again while the directory still exists. For root, where the mode
    // was never narrowed, nothing needs undoing but the call does no harm.
    boost::filesystem::permissions(dir.path() / "locked", boost::filesystem::owner_all);
}

TEST_F(DestinationsPageTest, TheRangeHintsStateWhatTheFieldsAccept)
{
    Browser browser(site());
    const auto page = browser.get("/network");
    // The default cache of one MiB is 64 events: both lie inside what the hints name.
    EXPECT_TRUE(shows(page, "name=\"CacheSize\"  id=\"CacheSize\"  value=\"64\"")) << page.content;
    // The upper bounds for the cache name the same amount in two units: 65536 events at 64 to the
    // megabyte are 1024 MB.
    EXPECT_TRUE(shows(page, "<span class=\"hint\">1 - 65536 Events</span>"));
    EXPECT_TRUE(shows(page, "<span class=\"hint\">1 - 1024 MB</span>"));
    EXPECT_TRUE(shows(page, "<span class=\"hint\">1 - 2048 MB</span>"));
    // The lowest values the hints name are accepted.
    const auto answer = browser.post({{"CacheSize", "1"}, {"CacheSizeM", "1"}, {"MaxFileSize", "1"}});
    ASSERT_EQ(answer.status, 302) << answer.content;
    EXPECT_EQ(network("CacheSizeM"), "1");
}

TEST_F(DestinationsPageTest, PolicyOwnedRowsAreReadOnlyAndAPostLeavesThem)
{
    const std::string agp = Velto::agentGroupPolicyKeyPath(true);
    const std::string local = Velto::localSettingsKeyPath();
    // The policy holds a complete first destination, with 1 as the socket type for TCP. The local
    // seed further down uses the same group, so the two compete for it.
    OrvaneTest::RegistrySeed(agp, "Network")
        .text("Destination1Host", "policy.example.org")
        .dword("Destination1Port", 6161)
        .dword("Destination1SocketType", 1)
        .dword("Destination1Format", 0)
        .text("Destination1Delimiter", "\t");
    OrvaneTest::RegistrySeed(agp, "Config").dword("UseUTC", 1);
    OrvaneTest::RegistrySeed(local, "Network").text("Destination1Host", "local.example.org");
    // Reads the settings again now that the registry is seeded. It has to come before the page is
    // requested, or the page would show what was loaded earlier.
    _config.load(Velto::SettingsSource::ReadAll);

    Browser browser(site());
    const auto page = browser.get("/network");
    EXPECT_TRUE(
        shows(page, "Local registry network destinations were found and ignored due to GPO network desinations"));
    // The cell names the policy as the source of the value, and the input is disabled, so a
    // browser would not send it back.
    EXPECT_TRUE(shows(page, "<td data-policy=\"AGP\"><input type=\"text\"   name=\"NetworkOutput1_DNSNAME\""));
    EXPECT_TRUE(shows(page, "value=\"policy.example.org\" maxlength=\"253\" disabled"));
    // The empty row is locked too: its first group's host is the policy's.
    EXPECT_TRUE(shows(
        page, "name=\"NetworkOutput2_DNSNAME\"  id=\"NetworkOutput2_DNSNAME\"  value=\"\" maxlength=\"253\" disabled"));
    EXPECT_TRUE(shows(page, "name=\"UseUTC\" id=\"UseUTC\" value=\"1\" checked  onclick=\"return false\""));

    // The post tries to clear the policy's row, leaves its UseUTC box out, and changes two things
    // no policy owns. The first two must have no effect and the others must be stored, without the
    // post being refused.
    const auto answer = browser.post(join({{{"NetworkOutput1_DNSNAME", ""}, {"Clientname", "mine"}},
                                           fileRow(1, "/var/tmp/local.log", "CEF")}));
    ASSERT_EQ(answer.status, 302) << answer.content.substr(0, 3000);
    EXPECT_EQ(network("Destination1Host"), "policy.example.org");
    EXPECT_EQ(_config.lockedGetNumber("Config", "UseUTC"), 1u);  // the box not posted is the policy's
    EXPECT_EQ(_config.lockedGetString("Config", "Clientname"), "mine");
    // Ownership goes by table: the policy locks the network rows, even the empty one, while a
    // local file output can still be added.
    EXPECT_EQ(network("FileOutput1FileName"), "/var/tmp/local.log");
}

TEST_F(DestinationsPageTest, TheOfferedAdapterIsStoredWhenTheHostAddressIsUsed)
{
    Browser browser(site());
    const std::string page = browser.get("/network").content;
    // Moves to the adapter select first, so the option read next is taken from it and not from an
    // earlier select on the page.
    const auto select = page.find("name=\"HostIP\"");
    ASSERT_NE(select, std::string::npos);
    // Takes the first adapter the page itself offers, because the addresses depend on the machine
    // running the test. On a host without any, the check below stops the test with that reason.
    const std::string option = Browser::valueAfter(page, select, "<option value=\"");
    ASSERT_FALSE(option.empty()) << "the host has no adapter address";
    Velto::NetworkAdapter adapter;
    // The option's value packs a whole adapter into one string. Parsing it here gives the parts to
    // compare with what the post stores.
    adapter.fromString(option);
    ASSERT_EQ(browser.post({{"UseHostIP", "1"}, {"HostIP", option}}).status, 302);
    EXPECT_EQ(_config.lockedGetNumber("Config", "UseHostIP"), 1u);
    // Only two parts are kept: the first address as HostIP and the adapter's name as HostGUID.
    EXPECT_EQ(_config.lockedGetString("Config", "HostIP"), adapter.addresses.front().to_string());
    EXPECT_EQ(_config.lockedGetString("Config", "HostGUID"), adapter.name);
}

TEST_F(DestinationsPageTest, StoredEventSourceIdsAreShownWithTheirWarnings)
{
    _config.lockedSetNumber("Config", "EventSourceIdType", 1);
    // An empty text with type 1 is a stored state the page has to warn about. It is written
    // straight into the settings, with no post involved.
    _config.lockedSetString("Config", "EventSourceIdText", "");
    {
        // The refresh is given the lock as proof that the caller holds it. The inner block
        // releases it before the requests below use the settings again.
        Velto::SettingsLock lock(_config);
        _config.refreshEventSourceId(lock);
    }
    OrvaneTest::RegistrySeed(Velto::localSettingsKeyPath(), "Config");
    Browser browser(site());
    EXPECT_TRUE(shows(browser.get("/network"), "Event source Id text is empty."));

    // A registry path reaches the script with its backslashes escaped as a JSON string.
    const std::string path = "HKEY_LOCAL_MACHINE\\SOFTWARE\\Brenmoor\\Orvane\\Config\\SiteId";
    const auto answer = browser.post({{"EventSourceIdType", "2"}, {"EventSourceIdInput", path}});
    ASSERT_EQ(answer.status, 302) << answer.content.substr(0, 3000);
    // A registry path goes to EventSourceId, whereas the plain text of type 1 goes to
    // EventSourceIdText. It is stored as typed, with single backslashes.
    EXPECT_EQ(_config.lockedGetString("Config", "EventSourceId"), path);
    const auto page = browser.get("/network");
    // Four backslashes in this literal are two on the page, which the script reads as one.
    EXPECT_TRUE(shows(page, "value: \"HKEY_LOCAL_MACHINE\\\\SOFTWARE\\\\Brenmoor\\\\Orvane\\\\Config\\\\SiteId\""))
        << page.content.substr(page.content.find("evtSourceIdInfo"), 800);
    EXPECT_TRUE(shows(page, "<option value=\"2\" selected>Registry Path</option>"));
}

// ----- the warnings by themselves ------------------------------------------------------------------------

OutputConfig networkOutput(const std::string& host, std::uint16_t port, Velto::Protocol protocol,
                           Velto::EventFormatType format, const std::string& key = "real-key-1")
{
    // Builds an output directly, without page or settings, for the tests of the warning functions.
    // The delimiter keeps its default. The key is set for every protocol, and its default differs
    // from the placeholder, so the warning about a missing key appears only where a case asks for
    // it.
    OutputConfig output;
    output.kind = OutputConfig::NetworkKind;
    output.network.host = host;
    output.network.port = port;
    output.network.protocol = protocol;
    output.format.type = format;
    output.network.tlsAuthKey = key;
    return output;
}

TEST(DestinationWarnings, EachExampleGivesItsRules)
{
    using namespace Velto;
    // Handed to the function as the default key. An output that carries the same text counts as
    // having no key of its own.
    const std::string placeholder = "placeholder-key";
    const std::string rule2 = "You have configured 6163 as the port for host";
    const std::string rule4 = "this is the port the webUI of the agent is running on";
    const std::string rule5 = "whereas Velto Tessivar uses port 6164 for TLS_AUTH";
    const std::string rule7 = "whereas Velto Tessivar uses port 6161";
    const std::string rule9 = "to ports 514 or 6514 that is normally SYSLOG format";
    const std::string rule10 = "whereas SYSLOG normally uses port 514 for UDP/TCP or port 6514 for TLS.";
    const std::string rule11 = "You have not configured TLS Authentication Key yet for destination 10.0.0.5. Using "
                               "default Authentication Key.";
    const std::string nonLocal = "Please remove 127.0.0.1/localhost when a valid network destination is configured.";
    struct Case {
        const char* name;
        std::vector<OutputConfig> outputs;
        std::vector<std::string> expected;  // fragments, in order; nothing else
    };
    // VELTO over TCP to 514 gives two warnings: the port is not 6161, and 514 normally carries
    // SYSLOG. TLS_AUTH to 6163 gives the two port warnings but not the one about the key, although
    // its key is the placeholder. The own host name counts as local only in full: host.example.net
    // does, host does not.
    const std::vector<Case> cases = {
        {"syslog UDP 514", {networkOutput("10.0.0.5", 514, UDP, SYSLOG)}, {}},
        {"syslog TCP 514", {networkOutput("10.0.0.5", 514, TCP, SYSLOG)}, {}},
        {"syslog TLS 514", {networkOutput("10.0.0.5", 514, TLS, SYSLOG)}, {rule10}},
        {"syslog TLS 6514", {networkOutput("10.0.0.5", 6514, TLS, SYSLOG)}, {}},
        {"syslog UDP 6514", {networkOutput("10.0.0.5", 6514, UDP, SYSLOG)}, {rule10}},
        {"VELTO UDP 6161", {networkOutput("10.0.0.5", 6161, UDP, VELTO)}, {}},
        {"VELTO TCP 514", {networkOutput("10.0.0.5", 514, TCP, VELTO)}, {rule7, rule9}},
        {"placeholder key", {networkOutput("10.0.0.5", 6164, TLS_AUTH, VELTO, placeholder)}, {rule11}},
        {"TLS_AUTH 6163", {networkOutput("10.0.0.5", 6163, TLS_AUTH, VELTO, placeholder)}, {rule2, rule5}},
        {"local alone", {networkOutput("localhost", 6161, TCP, VELTO)}, {rule4}},
        {"local and remote",
         {networkOutput("localhost", 6161, TCP, VELTO), networkOutput("10.0.0.5", 6161, UDP, VELTO)},
         {rule4, nonLocal}},
        {"own name is local", {networkOutput("host.example.net", 6161, TCP, VELTO)}, {rule4}},
        {"short name is not", {networkOutput("host", 6161, TCP, VELTO)}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto warnings = destinationPortWarnings(c.outputs, "host.example.net", placeholder);
        // The count is fatal on a mismatch because the loop indexes both lists. It also means that
        // a warning nobody listed fails the case.
        ASSERT_EQ(warnings.size(), c.expected.size()) << (warnings.empty() ? "" : warnings.front());
        for (std::size_t i = 0; i < warnings.size(); ++i) {
            // Compared by position, so the order of the warnings is part of what is tested.
            EXPECT_TRUE(contains(warnings[i], c.expected[i])) << warnings[i];
        }
    }
}

TEST(DestinationWarnings, VeltoOutputsWithAnotherDelimiterThanTabAreNamed)
{
    using namespace Velto;
    // No format type is set on this output, yet it is the one that gets the warning: a default
    // format counts as VELTO.
    OutputConfig file;
    file.kind = OutputConfig::FileKind;
    file.format.setDelimiter(",");
    OutputConfig tabbed = networkOutput("10.0.0.5", 6161, UDP, VELTO);
    OutputConfig piped = networkOutput("10.0.0.6", 514, UDP, CEF);
    piped.format.setDelimiter("|");
    // Three outputs, one warning. The second is VELTO with its delimiter untouched, and the third
    // has a pipe but is CEF, for which the tab rule does not hold.
    const auto warnings = veltoDelimiterWarnings({file, tabbed, piped});
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0], "You have specified VELTO or VELTO V2 format for destination . If this destination is going "
                           "to a Velto Tessivar the delimiter should be set to TAB.");
}

TEST(DestinationWarnings, TheFirstManagerEntryIsChecked)
{
    using namespace Velto;
    Form form("RemoteConfig", "/remote");
    auto port = std::make_shared<TextField>("KOV1_Port");
    port->setValue("6263");
    auto key = std::make_shared<TextField>("KOV1_AuthKey");
    key->setValue("Stored Authentication Key");
    // The value is the text the user sees, while the auxiliary text holds the key behind it. The
    // check has to look at the latter, since the visible text is the same for every stored key.
    key->setAuxText("manager-placeholder");
    auto second = std::make_shared<TextField>("KOV2_Port");
    // Port 1 is not the default either, but it belongs to the second entry and must not add a
    // warning.
    second->setValue("1");
    form.fields = {port, key, second};
    const auto warnings = managerSettingsWarnings(form, "manager-placeholder");
    ASSERT_EQ(warnings.size(), 2u);
    EXPECT_EQ(warnings[0],
              "You have configured Velto Agent Manager port to 6263, whereas Velto Agent Manager uses port "
              "6262 as the default port.");
    // The second warning is about the key and must not print it.
    EXPECT_FALSE(contains(warnings[1], "manager-placeholder"));
    // The form holds the same field objects, so changing them here changes the form. With the
    // default port and a key other than the placeholder, both warnings go away.
    port->setValue("6262");
    key->setAuxText("a-real-key");
    EXPECT_TRUE(managerSettingsWarnings(form, "manager-placeholder").empty());
}

// ----- the alert-level row ---------------------------------------------------------------------------------

TEST(AlertLevelRow, FourSelectsShowTheirLevelsAndRefuseOthers)
{
    using namespace Velto;
    Form form("FilterConfig", "/filter");
    std::string row;
    // Appends the markup to the row and registers its four selects in the form. The levels are
    // given in the order Velto, Syslog, CEF, LEEF, so 3 and 10 are the valid ones here.
    alertLevelRow(row, form, "5", "3", "10", "0");
    ASSERT_EQ(form.fields.size(), 4u);
    EXPECT_EQ(form.fields[0]->name, "VeltoAlertLevel");
    EXPECT_EQ(form.fields[3]->name, "LeefAlertLevel");
    EXPECT_TRUE(contains(row, "class=\"set-criticality\""));
    EXPECT_TRUE(contains(row, "<b>Select the Alert Level</b>"));
    EXPECT_TRUE(contains(row, "criticality-CRITICAL"));
    EXPECT_TRUE(contains(row, "<option value=\"3\">Error</option>") ||
                contains(row, "<option value=\"3\" selected>Error</option>"));
    EXPECT_TRUE(contains(row, "<option value=\"10\" selected>10 - Most Important</option>"));
    // The two scales start differently. The one from 0 cannot be LEEF's, since LEEF refuses 0
    // below.
    EXPECT_TRUE(contains(row, ">0 - Least Important</option>"));
    EXPECT_TRUE(contains(row, ">1 - Least Important</option>"));
    // Velto 5 and LEEF 0 match no option: none is selected and a post of them fails.
    EXPECT_EQ(row.find("selected", row.find("VeltoAlertLevel")) > row.find("SyslogAlertLevel"), true);
    for (const auto& field : form.fields) {
        const bool valid = field->name == "SyslogAlertLevel" || field->name == "CefAlertLevel";
        // validate() reports a refused value by throwing. Both ways out are checked: returning is
        // right only for the two valid fields, and throwing only for the other two.
        try {
            field->validate();
            EXPECT_TRUE(valid) << field->name;
        } catch (const ValidationException&) {
            EXPECT_FALSE(valid) << field->name;
        }
    }
}

// Another page's form posted here: the page is drawn once, afresh, with the session warning; each of
// its persistent warnings shows once, and nothing is written.
TEST_F(DestinationsPageTest, AnotherPagesNonceDrawsThePageOnceWithItsWarnings)
{
    Browser browser(site());
    // An empty event source id text: a persistent warning of the page.
    ASSERT_EQ(browser.post({{"EventSourceIdType", "1"}, {"EventSourceIdInput", ""}}).status, 302);
    ASSERT_TRUE(shows(browser.get("/network"), "Event source Id text is empty."));
    // A real nonce from the same session, but of another page's form. Fetching that page last also
    // means the destinations form is not the one the session saw most recently.
    const std::string nonce = OrvaneTest::PageBrowser::formNonce(browser.get("/agentlog").content);
    const auto answer =
        browser.send(http::server::request::POST, "/network", {{"Clientname", "x"}, {"nonce", nonce}});
    ASSERT_EQ(answer.status, 200);
    EXPECT_TRUE(shows(answer, "Your session has become invalid, please try again"));
    const std::string warning = "Event source Id text is empty.";
    // Finds the warning once, then searches again from the next character. A second hit would mean
    // the page had collected its warnings twice while handling one request.
    const auto first = answer.content.find(warning);
    ASSERT_NE(first, std::string::npos);
    EXPECT_EQ(answer.content.find(warning, first + 1), std::string::npos) << answer.content.substr(0, 3000);
    EXPECT_EQ(_config.lockedGetString("Config", "Clientname"), "");
}

}  // namespace
