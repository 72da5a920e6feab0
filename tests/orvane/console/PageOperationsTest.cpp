// The console's shared texts: durations, the UTC offset, the status document, the policy markers and
// the escaping of values for pages and their scripts.
#include <cstdlib>
#include <ctime>
#include <sstream>

#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>
#include <gtest/gtest.h>

#include "orvane/console/AgentWebSite.h"
#include "orvane/console/PageOperations.h"

namespace {

TEST(PageOperationsTest, DurationsAreMinutesAndSecondsAlwaysPlural)
{
    // The minutes part is the whole quotient by 60 and a zero part is dropped: 899 gives 14
    // minutes and 59 seconds, 900 just 15 minutes, while 0 still prints its seconds.
    const struct {
        std::uint64_t seconds;
        const char* text;
    } cases[] = {{0, "0 seconds"},   {59, "59 seconds"}, {60, "1 minutes"},
                 {61, "1 minutes and 1 seconds"}, {900, "15 minutes"}, {899, "14 minutes and 59 seconds"}};
    for (const auto& c : cases) {
        EXPECT_EQ(Velto::formatDuration(c.seconds), c.text);
    }
}

TEST(PageOperationsTest, TheUtcOffsetHasASignHoursAndMinutes)
{
    const char* saved = std::getenv("TZ");
    // Copied before the loop, because setenv may invalidate the pointer getenv returned;
    // afterwards that pointer serves only as a null test.
    const std::string previous = saved ? saved : "";
    // POSIX zone strings count hours west of UTC as positive, so the sign flips: EST5 reads
    // UTC-05:00 and ACST-9:30 reads UTC+09:30.
    const struct {
        const char* zone;
        const char* text;
    } cases[] = {{"UTC0", "UTC+00:00"}, {"EST5", "UTC-05:00"}, {"ACST-9:30", "UTC+09:30"}};
    for (const auto& c : cases) {
        ::setenv("TZ", c.zone, 1);
        ::tzset();
        EXPECT_EQ(Velto::utcOffsetText(1718193909), c.text) << c.zone;
    }
    // TZ belongs to the whole process, so later tests would inherit the last zone. An unset
    // variable is removed again rather than left empty.
    if (saved) {
        ::setenv("TZ", previous.c_str(), 1);
    } else {
        ::unsetenv("TZ");
    }
    ::tzset();
}

TEST(PageOperationsTest, TheStatusDocumentCarriesItsMessageOnlyWhenThereIsOne)
{
    boost::property_tree::ptree ok;
    Velto::makeStatusDocument(ok, true, "");
    std::ostringstream okText;
    // With false, write_json prints compact text and still ends it with a newline, hence the \n
    // expected below.
    boost::property_tree::write_json(okText, ok, false);
    EXPECT_EQ(okText.str(), "{\"status\":\"success\"}\n");
    boost::property_tree::ptree failed;
    Velto::makeStatusDocument(failed, false, "bad");
    std::ostringstream failedText;
    boost::property_tree::write_json(failedText, failed, false);
    EXPECT_EQ(failedText.str(), "{\"status\":\"error\",\"msg\":[\"bad\"]}\n");
}

TEST(PageOperationsTest, PolicyIndicatorsMarkTheLayers)
{
    EXPECT_EQ(Velto::formatPolicyIndicator("D", false), "D");
    EXPECT_EQ(Velto::formatPolicyIndicator("LR", false), "<span class='success'>LR</span>");
    // These three layers get the warning markup only when the second argument is false; with true
    // the bare name comes back.
    for (const char* layer : {"AGP", "SGP", "Remote"}) {
        EXPECT_EQ(Velto::formatPolicyIndicator(layer, false),
                  std::string("<span class='error'><i class='fa fa-exclamation-triangle'></i>") + layer + "</span>");
        EXPECT_EQ(Velto::formatPolicyIndicator(layer, true), layer);
    }
    EXPECT_EQ(Velto::passwordToggleIcon("pw"),
              "<span id=\"pw_EYE\" name=\"pw_EYE\" toggle=\"#pw\" class=\"fa fa-fw fa-eye eye-icon toggle-password\"></span>");
    EXPECT_NE(Velto::policyDescriptionBlock().find("About Policies"), std::string::npos);
}

TEST(PageOperationsTest, ScriptValuesCannotLeaveTheirStringOrTheScript)
{
    EXPECT_EQ(Velto::scriptString("6162"), "\"6162\"");
    EXPECT_EQ(Velto::scriptString("a\"b\\c</script>&\n"), "\"a\\\"b\\\\c\\u003c/script\\u003e\\u0026\\u000a\"");
    EXPECT_EQ(Velto::escapeHtml("<a href=\"x\">&"), "&lt;a href=&quot;x&quot;&gt;&amp;");
}

}  // namespace
