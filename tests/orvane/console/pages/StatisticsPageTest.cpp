// The statistics page without destinations, and the chart's plot points.
#include <string>

#include <boost/algorithm/string/predicate.hpp>
#include <gtest/gtest.h>

#include "tests/orvane/console/PageTestSupport.h"
#include "orvane/console/pages/StatisticsPage.h"

namespace {

using boost::algorithm::contains;

class StatisticsPageTest : public OrvaneTest::PageTest {};

TEST_F(StatisticsPageTest, WithoutDestinationsThePageSaysNone)
{
    OrvaneTest::PageBrowser browser(site());
    const auto page = browser.get("/stats");
    ASSERT_EQ(page.status, 200);
    EXPECT_TRUE(contains(page.content, "Audit Service Statistics"));
    EXPECT_TRUE(contains(page.content, "var destinationsCount = 0;"));
    EXPECT_TRUE(contains(page.content, "<div class=\"destinations-wrapper\">none</div>"));
    EXPECT_TRUE(contains(page.content, "No events have been sent and / or no destinations have been set up."));
}

TEST(DailyPlotPointsTest, ClosedBucketsStepByTheIntervalAndTheOpenOneStandsAtNow)
{
    EXPECT_EQ(Velto::dailyPlotPoints({0.0, 12.5}, 1000, 300, 1100), "{ x: 1000, y: 0},{ x: 1100, y: 12.5}");
    EXPECT_EQ(Velto::dailyPlotPoints({1, 2, 3}, 0, 300, 650), "{ x: 0, y: 1},{ x: 300, y: 2},{ x: 650, y: 3}");
    EXPECT_EQ(Velto::dailyPlotPoints({12345678.0, 0}, 0, 300, 5), "{ x: 0, y: 1.23457e+07},{ x: 5, y: 0}");
}

}  // namespace
