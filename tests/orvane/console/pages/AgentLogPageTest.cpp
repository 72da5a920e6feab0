// The agent log and heartbeat page on the product's site: the interval shown as listed or custom, the
// page's own checks, and what a post writes.
#include <string>
#include <vector>

#include <boost/algorithm/string/predicate.hpp>
#include <gtest/gtest.h>

#include "tests/orvane/console/PageTestSupport.h"
#include "fakes/TempDir.h"
#include "velto/web/Field.h"

namespace {

using boost::algorithm::contains;
using OrvaneTest::PageBrowser;
using Fields = std::vector<http::server::header>;

class AgentLogPageTest : public OrvaneTest::PageTest {
protected:
    // Values are read as text, numbers too, so the tests compare with strings such as "45".
    std::string config(const std::string& key) { return _config.lockedGetString(Velto::Section::Config, key); }
    void setConfig(const std::string& key, std::uint64_t number)
    {
        _config.lockedSetNumber(Velto::Section::Config, key, number);
    }
};

TEST_F(AgentLogPageTest, AnUnlistedIntervalShowsAsCustom)
{
    // 30 minutes has no option of its own, so the list selects "Custom" and the number moves to
    // the custom field. The 60 set further down is listed, and there the option itself is
    // selected.
    setConfig(Velto::ConfigKey::HeartBeat, 30);
    PageBrowser browser(site());
    const auto page = browser.get("/agentlog");
    ASSERT_EQ(page.status, 200);
    EXPECT_TRUE(contains(page.content, "HeartBeat &amp; Agent Log Configuration"));
    EXPECT_TRUE(contains(page.content, "<option value=\"Custom\" selected>"));
    EXPECT_TRUE(contains(page.content, "name=\"HeartbeatFrequency_custom\"  id=\"HeartbeatFrequency_custom\"  value=\"30\""));
    EXPECT_TRUE(contains(page.content, "placeholder=\"1-65535 minutes\""));
    // The levels offered are those the setting accepts.
    EXPECT_TRUE(contains(page.content, "<option value=\"3\" selected>Info</option>"));
    EXPECT_TRUE(contains(page.content, "<option value=\"9\">Trace</option>"));
    EXPECT_FALSE(contains(page.content, "Fatal"));

    setConfig(Velto::ConfigKey::HeartBeat, 60);
    const auto listed = browser.get("/agentlog");
    EXPECT_TRUE(contains(listed.content, "<option value=\"60\" selected>1 hour</option>"));
}

TEST_F(AgentLogPageTest, ThePagesChecksKeepEverythingAsItWas)
{
    // The default output path has to be a directory that exists: the page checks the path, and a
    // missing one would refuse every case for that reason instead of its own.
    OrvaneTest::TempDir dir;
    struct Case {
        Fields fields;
        const char* message;
    };
    // The custom values 0 and 70000 lie on either side of the accepted 1-65535. The missing
    // directory is refused although that case does not ask for the export, so the path is checked
    // whenever one is given. The last three cases post a value that the lists do not offer.
    const std::vector<Case> cases{
        {{{"HeartbeatFrequency", "Custom"}, {"HeartbeatFrequency_custom", ""}}, "Set HeartBeat Custom Frequency"},
        {{{"HeartbeatFrequency", "Custom"}, {"HeartbeatFrequency_custom", "0"}}, "Number not in bounds"},
        {{{"HeartbeatFrequency", "Custom"}, {"HeartbeatFrequency_custom", "70000"}}, "Number not in bounds"},
        {{{"HeartbeatFrequency", "15"}, {"HeartBeatFileExport", "1"}, {"HeartBeatOutputPath", ""}},
         "Set HearBeat Export Path"},
        {{{"HeartbeatFrequency", "15"}, {"HeartBeatOutputPath", "/no/such/directory"}}, "Directory path does not exist"},
        {{{"HeartbeatFrequency", "7"}}, Velto::kNotAnOptionMessage},
        {{{"AgentLog", "5"}, {"HeartbeatFrequency", "15"}}, Velto::kNotAnOptionMessage},
        {{{"AgentLog", "0"}, {"HeartbeatFrequency", "15"}}, Velto::kNotAnOptionMessage},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        PageBrowser browser(site());
        // Later values win: the case's fields follow the defaults.
        Fields fields{{"AgentLog", "9"}, {"HeartBeatOutputPath", dir.path().string()}};
        // A case that names a default field again overrides it: the empty HeartBeatOutputPath
        // comes after the temporary directory and is the one the page sees.
        fields.insert(fields.end(), c.fields.begin(), c.fields.end());
        const auto reply = browser.submit("/agentlog", fields);
        // A refused post answers with the page itself and the message on it; an accepted one
        // redirects with 302.
        EXPECT_EQ(reply.status, 200);
        EXPECT_TRUE(contains(reply.content, c.message));
        // These are the values from before the post. Most cases send the valid level 9 next to a
        // bad interval or path, and still the level stays 3: nothing is written unless the whole
        // form passes.
        EXPECT_EQ(config(Velto::ConfigKey::HeartBeat), "0");
        EXPECT_EQ(config(Velto::ConfigKey::AgentLog), "3");
    }
}

TEST_F(AgentLogPageTest, APostWritesTheLevelIntervalAndExport)
{
    OrvaneTest::TempDir dir;
    PageBrowser browser(site());
    // With "Custom" chosen, the number is taken from the second field, so the setting becomes 45
    // and not the word.
    auto reply = browser.submit("/agentlog", {{"AgentLog", "9"},
                                              {"HeartbeatFrequency", "Custom"},
                                              {"HeartbeatFrequency_custom", "45"},
                                              {"HeartBeatFileExport", "1"},
                                              {"HeartBeatOutputPath", dir.path().string()}});
    ASSERT_EQ(reply.status, 302);
    EXPECT_EQ(reply.location, "/agentlog");
    EXPECT_EQ(config(Velto::ConfigKey::AgentLog), "9");
    EXPECT_EQ(config(Velto::ConfigKey::HeartBeat), "45");
    EXPECT_EQ(config(Velto::ConfigKey::HeartBeatFileExport), "1");
    EXPECT_EQ(config(Velto::ConfigKey::HeartBeatOutputPath), dir.path().string());
    // The post itself only redirects; its success message appears on the next page, read through
    // the same browser and so in the same session.
    EXPECT_TRUE(contains(browser.get("/agentlog").content, "Configuration Settings updated successfully"));

    // Disabling heartbeats leaves the export settings as they are.
    reply = browser.submit("/agentlog", {{"AgentLog", "3"}, {"HeartbeatFrequency", "0"}, {"HeartBeatOutputPath", ""}});
    ASSERT_EQ(reply.status, 302);
    EXPECT_EQ(config(Velto::ConfigKey::HeartBeat), "0");
    // The post left the export box out and sent an empty path. Had the page written them, the
    // export would be off and the path lost when heartbeats are switched on again.
    EXPECT_EQ(config(Velto::ConfigKey::HeartBeatFileExport), "1");
    EXPECT_EQ(config(Velto::ConfigKey::HeartBeatOutputPath), dir.path().string());
}

TEST_F(AgentLogPageTest, APostInANewSessionShowsTheWarning)
{
    PageBrowser browser(site());
    // This is the browser's first request and it goes out with send(), with no page read before
    // it, so it arrives without an established session. The level is valid, which leaves the
    // session as the reason that nothing is written.
    const auto reply = browser.send(http::server::request::POST, "/agentlog", {{"AgentLog", "9"}});
    EXPECT_EQ(reply.status, 200);
    EXPECT_TRUE(contains(reply.content, "Your session has become invalid, please try again"));
    EXPECT_EQ(config(Velto::ConfigKey::AgentLog), "3");
}

}  // namespace
