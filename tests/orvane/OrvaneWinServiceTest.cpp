// The agent as a Windows service driven through the shell's wrappers in this process: the service
// thread started and joined, the started and stopped events of the event log, a shutdown without an
// event, and a stop asked for on the service thread itself.
#include <algorithm>
#include <chrono>
#include <future>
#include <string>
#include <thread>

#include <boost/system/error_code.hpp>
#include <boost/thread/exceptions.hpp>
#include <gtest/gtest.h>

#include "fakes/CryptoTestLog.h"
#include "orvane/OrvaneConfiguration.h"
#include "orvane/OrvaneWinService.h"
#include "tests/orvane/ProgramTestSupport.h"
#include "velto/platform/files/PrivateFile.h"
#include "velto/platform/eventlog/WinEventLog.h"
#include "velto/settings/RegistrySource.h"

namespace {

using namespace Velto::Platform;

// The event ids and texts of the event log, one "id text" line per report.
std::string reportedEvents()
{
    const std::string log = OrvaneTest::readText(eventLogPath());
    std::string events;
    std::size_t begin = 0;
    while (begin < log.size()) {
        const std::size_t end = log.find('\n', begin);
        const std::string line = log.substr(begin, end - begin);
        // time, source, type, id, text
        std::size_t field = 0;
        for (int i = 0; i < 3; ++i) {
            field = line.find('\t', field) + 1;
        }
        std::string rest = line.substr(field);
        rest[rest.find('\t')] = ' ';
        events += rest + "\n";
        begin = end == std::string::npos ? log.size() : end + 1;
    }
    return events;
}

class OrvaneWinServiceTest : public ::testing::Test {
protected:
    OrvaneWinServiceTest()
    {
        _layers.registerWith(_config);
        _options.passWait = [] { std::this_thread::sleep_for(std::chrono::milliseconds(10)); };
        // The console's start has tests of its own.
        _options.webConsole = false;
    }

    Velto::RegistryLayerSources _layers;
    Orvane::OrvaneConfiguration _config;
    Orvane::OrvaneServiceOptions _options;
};

TEST_F(OrvaneWinServiceTest, StartAndStopRunTheLoopOnItsThreadAndReportTheirEvents)
{
    const struct {
        const char* what;
        bool shutdown;
        std::string events;
        const char* logged;
    } cases[] = {
        {"stop", false, "105 The service was started.\n108 The service was stopped.\n",
         "Orvane Agent For Windows is Stopping"},
        // A shutdown of the machine reports no event.
        {"shutdown", true, "105 The service was started.\n", "Orvane Agent For Windows is shutting down"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        OrvaneTest::CryptoTestLog log;
        Velto::Platform::FileProblem problem;
        Velto::Platform::removeFile(eventLogPath(), problem);
        {
            Orvane::OrvaneWinService service(&_config, _options);
            service.startService(0, nullptr);
            EXPECT_EQ(service.status().dwCurrentState, SERVICE_RUNNING);
            EXPECT_TRUE(log.contains("Orvane Agent For Windows is Starting"));
            c.shutdown ? service.shutdownService() : service.Velto::WinService::stopService();
            EXPECT_EQ(service.status().dwCurrentState, SERVICE_STOPPED);
            EXPECT_FALSE(service.isRunning());
        }
        EXPECT_EQ(reportedEvents(), c.events);
        EXPECT_TRUE(log.contains(c.logged));
        // The loop ended after its shutdown, then the stop request's join returned.
        const auto messages = log.messages();
        const auto shutDown = std::find(messages.begin(), messages.end(), "Shutting down Orvane service..");
        ASSERT_NE(shutDown, messages.end());
        EXPECT_NE(std::find(shutDown, messages.end(), "Service shutdown"), messages.end());
    }
}

TEST_F(OrvaneWinServiceTest, StopOnTheServiceThreadItselfRaisesAndTheLoopStillEnds)
{
    // A service whose settings check (on the service thread) asks for the stop.
    class SelfStopping : public Orvane::OrvaneWinService {
    public:
        using OrvaneWinService::OrvaneWinService;
        bool checkSettingsChanged(std::uint32_t) override
        {
            if (!_asked) {
                _asked = true;
                try {
                    stopService();
                } catch (const boost::thread_resource_error& e) {
                    error = e.code();
                }
                asked.set_value();
            }
            return false;
        }
        boost::system::error_code error;
        std::promise<void> asked;

    private:
        bool _asked = false;
    };
    SelfStopping service(&_config, _options);
    auto asked = service.asked.get_future();
    service.startService(0, nullptr);
    asked.wait();
    // The loop ends on its own: the stop was requested before the join was refused.
    service.Velto::WinService::stopService();
    EXPECT_EQ(service.error, boost::system::errc::resource_deadlock_would_occur);
    EXPECT_EQ(service.status().dwCurrentState, SERVICE_STOPPED);
}

TEST_F(OrvaneWinServiceTest, ReportsUseTheMessageTable)
{
    Orvane::registerMessageTable();
    Orvane::OrvaneWinService::reportEvent(0x4000006B, "Orvane", "Orvane");
    Orvane::OrvaneWinService::reportEvent(0x40000064, "Orvane", "");
    Orvane::OrvaneWinService::reportEvent(0x4000006C, "Orvane", "Orvane");
    EXPECT_EQ(reportedEvents(), "107 Debug: Orvane\n100 The %1 service was installed.\n108 The service was stopped.\n");
}

}  // namespace
