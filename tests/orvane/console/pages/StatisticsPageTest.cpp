// The statistics page without destinations and with destinations named by their groups in the
// configuration, and the chart's plot points.
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <boost/algorithm/string/predicate.hpp>
#include <gtest/gtest.h>

#include "fakes/TempDir.h"
#include "tests/orvane/console/PageTestSupport.h"
#include "orvane/console/pages/StatisticsPage.h"
#include "velto/destinations/DestinationManager.h"
#include "velto/queues/EventCache.h"
#include "velto/queues/QueueGroup.h"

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

// Each section is named after the destination's group in the configuration and the sections follow
// the configuration's order (network groups, then file groups), whatever order the destination
// manager holds the destinations in. The destinations are UDP ones that send nothing.
TEST_F(StatisticsPageTest, EachDestinationIsNamedByItsGroupInTheConfiguration)
{
    OrvaneTest::TempDir files;
    const std::vector<std::uint16_t> ports = {6614, 6613, 6612, 6611};
    std::vector<Velto::OutputConfig> outputs;
    for (const std::uint16_t port : ports) {
        Velto::OutputConfig output;
        output.network.protocol = Velto::UDP;
        output.network.host = "127.0.0.1";
        output.network.port = port;
        outputs.push_back(output);
    }
    Velto::OutputConfig file;
    file.kind = Velto::OutputConfig::FileKind;
    file.file.path = files.path() / "events.log";
    outputs.push_back(file);
    // Written as the destinations page writes them, read back as a start reads them.
    _config.setDestinations(outputs);
    ASSERT_TRUE(_config.save());
    _config.lockedClear();
    ASSERT_TRUE(_config.load(Velto::SettingsSource::ReadAll));
    // Queued as the service queues them.
    Velto::QueueGroup group;
    _service.getEventCache().syncQueues(group, 64, _config.getDestinations());
    Velto::DestinationManager& manager = _service.getDestinationManager();
    manager.start();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (manager.destinations().size() < outputs.size() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    const std::size_t running = manager.destinations().size();
    OrvaneTest::PageBrowser browser(site());
    const auto page = browser.get("/stats");
    manager.stop();
    ASSERT_EQ(running, outputs.size());
    ASSERT_EQ(page.status, 200);
    std::size_t previous = 0;
    for (std::size_t i = 0; i < ports.size(); ++i) {
        const std::string n = std::to_string(i + 1);
        SCOPED_TRACE("Destination" + n);
        const auto at = page.content.find("<section class=\"destination-section\" id=\"Destination" + n + "-section\">");
        ASSERT_NE(at, std::string::npos) << page.content;
        EXPECT_GT(at, previous);
        previous = at;
        EXPECT_EQ(page.content.find("<h2>Destination " + n + " <small>127.0.0.1:" + std::to_string(ports[i]) + " (UDP)"),
                  page.content.find("<h2>", at));
        EXPECT_TRUE(contains(page.content, "id: 'Destination" + n + "', name: 'Destination " + n + "'"));
    }
    const auto fileSection = page.content.find("id=\"FileDestination1-section\"");
    ASSERT_NE(fileSection, std::string::npos);
    EXPECT_GT(fileSection, previous);
    EXPECT_EQ(page.content.find("<h2>File Destination 1 <small>"), page.content.find("<h2>", fileSection));
    EXPECT_TRUE(contains(page.content, "var destinationsCount = 5;"));
}

TEST(DailyPlotPointsTest, ClosedBucketsStepByTheIntervalAndTheOpenOneStandsAtNow)
{
    EXPECT_EQ(Velto::dailyPlotPoints({0.0, 12.5}, 1000, 300, 1100), "{ x: 1000, y: 0},{ x: 1100, y: 12.5}");
    EXPECT_EQ(Velto::dailyPlotPoints({1, 2, 3}, 0, 300, 650), "{ x: 0, y: 1},{ x: 300, y: 2},{ x: 650, y: 3}");
    EXPECT_EQ(Velto::dailyPlotPoints({12345678.0, 0}, 0, 300, 5), "{ x: 0, y: 1.23457e+07},{ x: 5, y: 0}");
}

}  // namespace
