// What the console shows of the service's state: the status page's event source id row, the heartbeat
// line of the destinations summary, and the capture-failure notice the settings pages refresh.
#include <memory>
#include <string>

#include <boost/algorithm/string/predicate.hpp>
#include <gtest/gtest.h>

#include "tests/orvane/console/PageTestSupport.h"
#include "fakes/CryptoTestLog.h"
#include "velto/base/Log.h"
#include "velto/events/HeartBeatEvent.h"

namespace {

using boost::algorithm::contains;

// The product's service with the capture state switched by the test.
class SwitchedService : public Orvane::OrvaneService {
public:
    using Orvane::OrvaneService::OrvaneService;
    bool eventCaptureFailed() const override { return captureFailed; }
    bool captureFailed = false;
};

// These options go to the service's constructor, so that the pages under test come from the site
// the fixture builds itself.
Orvane::OrvaneServiceOptions withoutConsole()
{
    Orvane::OrvaneServiceOptions options;
    options.webConsole = false;
    return options;
}

class StatusSummaryTest : public ::testing::Test {
protected:
    StatusSummaryTest()
    {
        _layers.registerWith(_config);
        _config.load(Velto::SettingsSource::ReadAll);
    }

    OrvaneTest::CountingSite& site()
    {
        // The site is built at the first call, over the service and configuration as they then
        // are; later calls return the same one until a test resets the pointer.
        if (!_site) {
            _site = std::make_unique<OrvaneTest::CountingSite>(&_service, &_config);
        }
        return *_site;
    }
    void setHeartBeat(std::uint64_t minutes)
    {
        _config.lockedSetNumber(Velto::Section::Config, Velto::ConfigKey::HeartBeat, minutes);
    }

    OrvaneTest::FewHashIterations _fewIterations;
    Velto::RegistryLayerSources _layers;
    Orvane::OrvaneConfiguration _config;
    // Members are built in this order and destroyed in reverse: the service takes the address of
    // the configuration, and the site those of both, so each must be declared after what it points
    // to.
    SwitchedService _service{&_config, withoutConsole()};
    std::unique_ptr<OrvaneTest::CountingSite> _site;
};

TEST_F(StatusSummaryTest, EventSourceIdRowShowsTheEscapedIdOnlyWhenOneIsSet)
{
    OrvaneTest::PageBrowser browser(site());
    auto page = browser.get("/status");
    ASSERT_EQ(page.status, 200);
    EXPECT_FALSE(contains(page.content, "Event Source ID"));
    // The template's placeholder has to be replaced even when there is no row to put there, or its
    // raw name would show on the page.
    EXPECT_FALSE(contains(page.content, "@@@EventSourceIdRow@@@"));

    _config.setEventSourceIdType(1);
    _config.setEventSourceIdText("web<01>&co");
    page = browser.get("/status");
    EXPECT_TRUE(contains(page.content, "<tr><td>Event Source ID</td><td>web&lt;01&gt;&amp;co</td></tr>"))
        << page.content;

    // The text stays set; type 0 alone takes the row away again.
    _config.setEventSourceIdType(0);
    page = browser.get("/status");
    EXPECT_FALSE(contains(page.content, "Event Source ID"));
}

TEST_F(StatusSummaryTest, NoticeUpdateWithoutASiteOnlyLogs)
{
    OrvaneTest::CryptoTestLog log;
    Velto::log::applyLogLevel("9");  // the line is a DEBUG one
    _service.captureFailed = true;
    // Building the site and then destroying it makes the update run on a service whose site has
    // gone, with a failure to report. It must log and return rather than reach for the site.
    site();
    _site.reset();
    EXPECT_NO_THROW(_service.updateCaptureStatusNotice());
    EXPECT_TRUE(log.contains("AgentService: _website is null"));
}

}  // namespace
