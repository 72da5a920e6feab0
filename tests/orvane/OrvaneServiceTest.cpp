// The product service over the test's own hive: its run loop driven pass by pass (restart and stop
// requests, the gate while the services start, the settings check), the recent-events buffer, the
// configurations it applies, and the queued events that a stop saves and the next start restores.
#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/filesystem.hpp>
#include <boost/thread/lock_guard.hpp>
#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>
#include <gtest/gtest.h>

#include "fakes/CryptoTestLog.h"
#include "fakes/TempDir.h"
#include "logaudit/Configuration.h"
#include "logaudit/Event.h"
#include "orvane/OrvaneConfiguration.h"
#include "orvane/OrvaneService.h"
#include "tests/orvane/ProgramTestSupport.h"
#include "velto/crypto/PasswordAuth.h"
#include "velto/documents/AgentJSONConfigFormatter.h"
#include "velto/documents/BufferSource.h"
#include "velto/events/HeartBeatEvent.h"
#include "velto/queues/EventCache.h"
#include "velto/settings/RegistrySource.h"
#include "velto/settings/SettingsVocabulary.h"

namespace {

namespace fs = boost::filesystem;

// Holds the run loop in its wait between two passes until the test lets it go on.
class PassGate {
public:
    // The loop's side.
    void pass()
    {
        std::unique_lock<std::mutex> lock(_mutex);
        ++_passes;
        _changed.notify_all();
        _changed.wait(lock, [this] { return _open || _released >= _passes; });
    }
    // Waits until the loop waits in its pass number `count` (1 the first after a start).
    void waitForPass(unsigned count)
    {
        std::unique_lock<std::mutex> lock(_mutex);
        _changed.wait(lock, [&] { return _passes >= count; });
    }
    void releaseOne()
    {
        std::lock_guard<std::mutex> lock(_mutex);
        ++_released;
        _changed.notify_all();
    }
    // From now on no pass waits.
    void open()
    {
        std::lock_guard<std::mutex> lock(_mutex);
        _open = true;
        _changed.notify_all();
    }
    unsigned passes()
    {
        std::lock_guard<std::mutex> lock(_mutex);
        return _passes;
    }

private:
    std::mutex _mutex;
    std::condition_variable _changed;
    unsigned _passes = 0;
    unsigned _released = 0;
    bool _open = false;
};

// The product service with hooks at its start and its settings check.
class HookedService : public Orvane::OrvaneService {
public:
    HookedService(Orvane::OrvaneConfiguration* settings, Orvane::OrvaneServiceOptions options)
        : OrvaneService(settings, std::move(options))
    {
    }
    std::function<void()> beforeStart = [] {};
    std::function<bool(std::uint32_t)> settingsCheck = [](std::uint32_t) { return false; };

    void start() override
    {
        beforeStart();
        OrvaneService::start();
        std::lock_guard<std::mutex> lock(_startsMutex);
        ++_starts;
        _started.notify_all();
    }
    // Waits until the services have started count times.
    void waitForStarts(unsigned count)
    {
        std::unique_lock<std::mutex> lock(_startsMutex);
        _started.wait(lock, [&] { return _starts >= count; });
    }
    bool checkSettingsChanged(std::uint32_t checkSeconds) override { return settingsCheck(checkSeconds); }
    // The gate's own wait, for the hooks: until a requester stands at the shut gate.
    void waitForRequester() { pause(); }

private:
    std::mutex _startsMutex;
    std::condition_variable _started;
    unsigned _starts = 0;
};

class OrvaneServiceTest : public ::testing::Test {
protected:
    OrvaneServiceTest() { _layers.registerWith(_config); }
    ~OrvaneServiceTest() override
    {
        _gate.open();
        if (_loop.joinable()) {
            _service->requestStop();
            _loop.join();
        }
    }

    // A service whose loop waits at the gate between passes; the settings come from a document.
    void makeService(const std::string& configuration = std::string(), std::uint32_t checkTime = 0)
    {
        if (!configuration.empty()) {
            OrvaneTest::writeText(_dir.file("settings.json"), OrvaneTest::jsonDocument(configuration));
            ASSERT_EQ(OrvaneTest::runInProcess({"-p", _dir.file("settings.json")}).exitCode, 0);
        }
        Orvane::OrvaneServiceOptions options;
        options.passWait = [this] { _gate.pass(); };
        options.checkTime = checkTime;
        // The loop's own steps are under test here; the console's start has tests of its own.
        options.webConsole = false;
        _service = std::make_unique<HookedService>(&_config, options);
    }
    void runLoop()
    {
        _loop = std::thread([this] { _service->run(); });
    }
    void stopLoop()
    {
        _gate.open();
        _service->requestStop();
        _loop.join();
    }

    std::vector<std::string> lifecycle(const OrvaneTest::CryptoTestLog& log) const
    {
        std::vector<std::string> lines;
        for (const auto& message : log.messages()) {
            if (message == "(Re)Initialising Orvane services.." || message == "Stopping Orvane services.." ||
                message == "Shutting down Orvane service..") {
                lines.push_back(message);
            }
        }
        return lines;
    }

    OrvaneTest::TempDir _dir;
    Velto::RegistryLayerSources _layers;
    Orvane::OrvaneConfiguration _config;
    PassGate _gate;
    std::unique_ptr<HookedService> _service;
    std::thread _loop;
};

const std::string kStart = "(Re)Initialising Orvane services..";
const std::string kStop = "Stopping Orvane services..";
const std::string kShutdown = "Shutting down Orvane service..";

TEST_F(OrvaneServiceTest, AStopRequestStopsAndShutsDownOnce)
{
    OrvaneTest::CryptoTestLog log;
    makeService();
    EXPECT_FALSE(_service->isRunning());
    runLoop();
    _gate.waitForPass(1);
    EXPECT_TRUE(_service->isRunning());
    EXPECT_TRUE(_service->isActive());
    stopLoop();
    EXPECT_FALSE(_service->isRunning());
    EXPECT_FALSE(_service->isActive());
    // The shutdown stops the services once more through the core, as designed.
    EXPECT_EQ(lifecycle(log), (std::vector<std::string>{kStart, kStop, kShutdown, kStop}));
    EXPECT_EQ(log.messages().back(), "Service shutdown");
    // The loop runs once: a second run only shuts down again.
    log.clear();
    _service->run();
    EXPECT_EQ(lifecycle(log), (std::vector<std::string>{kShutdown, kStop}));
}

TEST_F(OrvaneServiceTest, TwoRestartsSeenTogetherCauseOneStopAndStart)
{
    OrvaneTest::CryptoTestLog log;
    makeService();
    runLoop();
    _gate.waitForPass(1);
    _service->restart();
    _service->restart();
    EXPECT_FALSE(_service->isRunning());
    _gate.releaseOne();
    // The next wait is the first pass after the new start.
    _gate.waitForPass(2);
    EXPECT_TRUE(_service->isRunning());
    EXPECT_EQ(lifecycle(log), (std::vector<std::string>{kStart, kStop, kStart}));
    stopLoop();
}

TEST_F(OrvaneServiceTest, ARequestWhileTheServicesStartWaitsUntilTheyHaveStarted)
{
    const struct {
        const char* what;
        bool stop;
        std::vector<std::string> expected;
    } cases[] = {
        {"restart", false, {kStart, kStop, kStart}},
        {"stop", true, {kStart, kStop, kShutdown, kStop}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        OrvaneTest::CryptoTestLog log;
        makeService();
        std::vector<std::string> order;
        std::mutex orderMutex;
        std::thread requester;
        bool first = true;
        _service->beforeStart = [&] {
            if (!first) {
                return;
            }
            first = false;
            requester = std::thread([&] {
                c.stop ? _service->requestStop() : _service->restart();
                std::lock_guard<std::mutex> lock(orderMutex);
                order.push_back("request returned");
            });
            // The requester stands at the shut gate before the services start.
            _service->waitForRequester();
        };
        runLoop();
        // The requester thread exists once the first start has begun.
        _service->waitForStarts(1);
        requester.join();
        // The request returned only after the first start had ended.
        const auto messages = log.messages();
        EXPECT_NE(std::find(messages.begin(), messages.end(), "Service started"), messages.end());
        ASSERT_EQ(order, std::vector<std::string>{"request returned"});
        _gate.open();
        if (c.stop) {
            _loop.join();
        } else {
            _service->waitForStarts(2);
            stopLoop();
        }
        auto lines = lifecycle(log);
        if (!c.stop) {
            // What the final stop added.
            lines.resize(3);
        }
        EXPECT_EQ(lines, c.expected);
        _service.reset();
    }
}

TEST_F(OrvaneServiceTest, AConsoleRestartRequestNeverWaitsAndIsHonouredOnceTheServicesHaveStarted)
{
    OrvaneTest::CryptoTestLog log;
    makeService();
    bool requestedDuringStart = false;
    _service->beforeStart = [&] {
        if (requestedDuringStart) {
            return;
        }
        requestedDuringStart = true;
        // Made while the gate is shut: it returns at once instead of waiting for the start.
        _service->requestRestart();
        _service->requestRestart();
    };
    runLoop();
    // The first start leaves at once for the pending request: one stop, one new start, then passes.
    _gate.waitForPass(1);
    EXPECT_EQ(lifecycle(log), (std::vector<std::string>{kStart, kStop, kStart}));
    EXPECT_TRUE(_service->isRunning());

    // A request while the services run ends the pass it is made in.
    log.clear();
    _service->requestRestart();
    _gate.releaseOne();
    _gate.waitForPass(2);
    EXPECT_EQ(lifecycle(log), (std::vector<std::string>{kStop, kStart}));

    // A stop request with a restart pending still ends the loop.
    _service->requestRestart();
    stopLoop();
}

TEST_F(OrvaneServiceTest, AChangeOfTheSettingsRestartsWithTheCheckTimeReadAtTheStart)
{
    OrvaneTest::CryptoTestLog log;
    makeService("{\"Network\":{\"CheckTime\":\"900\"}}");
    std::vector<std::uint32_t> intervals;
    _service->settingsCheck = [&](std::uint32_t seconds) {
        intervals.push_back(seconds);
        // The first check finds a change: the loop restarts without a pass's wait.
        return intervals.size() == 1;
    };
    runLoop();
    _gate.waitForPass(1);
    EXPECT_EQ(lifecycle(log), (std::vector<std::string>{kStart, kStop, kStart}));
    EXPECT_EQ(log.contains("Agent Internal Reset"), false);
    EXPECT_EQ(intervals, (std::vector<std::uint32_t>{900, 900}));
    stopLoop();

    // A check time given by the test wins over the setting.
    _service.reset();
    makeService(std::string(), 1);
    intervals.clear();
    _service->settingsCheck = [&](std::uint32_t seconds) {
        intervals.push_back(seconds);
        return false;
    };
    runLoop();
    _gate.waitForPass(_gate.passes() + 1);
    stopLoop();
    ASSERT_FALSE(intervals.empty());
    EXPECT_EQ(intervals.front(), 1u);
}

TEST_F(OrvaneServiceTest, OnlySentLogEventsEnterTheRecentEventsBuffer)
{
    makeService();
    auto& buffers = _service->getEventBuffers();
    ASSERT_EQ(buffers.count("LogAudit"), 1u);
    auto* buffer = dynamic_cast<Velto::EventBuffer<LogAudit::Event>*>(buffers["LogAudit"].get());
    ASSERT_NE(buffer, nullptr);

    const auto logEvent = [](const std::string& text) {
        return std::make_shared<LogAudit::Event>("Generic", "/var/log/app.log", text, Velto::EventCriticality(),
                                                 "host");
    };
    const auto sent = logEvent("sent");
    _service->onEvent(nullptr, sent, Velto::Queue::EVENT_SENT);
    // The same event reported by a second queue, another kind of report, an agent message.
    _service->onEvent(nullptr, sent, Velto::Queue::EVENT_SENT);
    _service->onEvent(nullptr, logEvent("blocked"), Velto::Queue::RATE_LIMIT_CLEARED);
    _service->onEvent(nullptr, _service->createHeartBeatEvent("HeartBeat", "Mark"), Velto::Queue::EVENT_SENT);
    std::lock_guard<Velto::LockableBuffer> hold(*buffer);
    const auto items = buffer->items();
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items.front(), sent);
}

TEST_F(OrvaneServiceTest, AnAppliedConfigurationGoesToTheRemoteLayerAndRestarts)
{
    OrvaneTest::CryptoTestLog log;
    makeService();
    runLoop();
    _gate.waitForPass(1);

    boost::property_tree::ptree configuration;
    configuration.put("Network.Destination1Host", "192.0.2.7");
    configuration.put("Network.Destination1Port", "5514");
    EXPECT_TRUE(_service->applyConfiguration(configuration));
    EXPECT_FALSE(_service->isRunning());
    const std::string remote = OrvaneTest::registryDump(Velto::remoteSettingsKeyPath());
    EXPECT_NE(remote.find("Network Destination1Host=192.0.2.7\n"), std::string::npos) << remote;
    _gate.releaseOne();
    _gate.waitForPass(2);
    EXPECT_EQ(lifecycle(log), (std::vector<std::string>{kStart, kStop, kStart}));
    // The live settings were reloaded from all layers by the new start.
    EXPECT_EQ(_config.lockedGetString(Velto::Section::Network, "Destination1Host"), "192.0.2.7");
    stopLoop();
}

TEST_F(OrvaneServiceTest, PushedLogSourcesAndFiltersLoadAsTheRemoteLayers)
{
    makeService();
    runLoop();
    _gate.waitForPass(1);

    fs::create_directories(_dir.file("logs"));
    const std::string source = "logtype=0logval=\"\"linetype=0lineval=\"1\"watchtype=0watchval=\"1\"dirfilter=\"" +
                               _dir.file("logs") + "\"filefilter=\"*.txt\"features=0state=1uuid=" +
                               "0b8c1d7e-5f3a-4c21-9e6d-2a7b4c9d1e01";
    const std::string filter = "criticality=1,6,6,6,3,3,0,0,0,0match=\"*plain*\"regex=0state=1uuid="
                               "0b8c1d7e-5f3a-4c21-9e6d-2a7b4c9d1e02";
    boost::property_tree::ptree configuration;
    configuration.put("Config.FileSize", "356");
    configuration.put("Log.Log1", source);
    configuration.put("Filter.Filter1", filter);
    EXPECT_TRUE(_service->applyConfiguration(configuration));
    const std::string remote = OrvaneTest::registryDump(Velto::remoteSettingsKeyPath());
    EXPECT_NE(remote.find("Log Log1=" + source + "\n"), std::string::npos) << remote;
    EXPECT_NE(remote.find("Filter Filter1=" + filter + "\n"), std::string::npos) << remote;
    _gate.releaseOne();
    _gate.waitForPass(2);

    // What the log pages list: the pushed entries, owned by the remote layer and not editable.
    const auto logs = std::dynamic_pointer_cast<LogAudit::Configuration>(
        _config.getModuleConfigurations().at(Velto::Product::LogAuditModule));
    ASSERT_TRUE(logs);
    {
        boost::lock_guard<LogAudit::Configuration> hold(*logs);
        ASSERT_EQ(logs->getDirectives().size(), 1u);
        EXPECT_EQ(logs->getDirectives().front()->toString(), source);
        EXPECT_EQ(logs->getDirectives().front()->getSource(), "Remote");
        EXPECT_TRUE(logs->getDirectives().front()->isReadOnly());
        ASSERT_EQ(logs->getFilters().size(), 1u);
        EXPECT_EQ(logs->getFilters().front()->getMatchText(), "*plain*");
        EXPECT_EQ(logs->getFilters().front()->getSource(), "Remote");
        EXPECT_TRUE(logs->hasPolicyLogs());
        EXPECT_TRUE(logs->hasPolicyFilters());
    }
    stopLoop();
}

// The agent's own document as its manager receives it and assigns it back: every product key and
// the log module's sections come back in as they went out, only the keys of this machine are left
// out, and since every setting is in force already nothing is written and nothing restarts.
TEST_F(OrvaneServiceTest, TheAgentsOwnDocumentComesBackWithoutARestart)
{
    OrvaneTest::CryptoTestLog log;
    fs::create_directories(_dir.file("logs"));
    const std::string source = "logtype=0logval=\"\"linetype=0lineval=\"1\"watchtype=0watchval=\"1\"dirfilter=\"" +
                               _dir.file("logs") + "\"filefilter=\"*.txt\"features=0state=1uuid=" +
                               "0b8c1d7e-5f3a-4c21-9e6d-2a7b4c9d1e03";
    boost::property_tree::ptree settings;
    settings.put("KOV.KOV1IP", "127.0.0.1");
    settings.put("KOV.KOV1AuthKey", "manager-secret-7Q");
    settings.put("Remote.AccessKey", "1");
    settings.put("Remote.AccessKeyAuth", PasswordAuth("Console-Pass-42").serialize());
    settings.put("Log.Log1", source);
    std::ostringstream json;
    boost::property_tree::write_json(json, settings, false);
    makeService(json.str());
    runLoop();
    _gate.waitForPass(1);

    Velto::AgentJSONConfigFormatter formatter(&_config);
    Velto::BufferSource document(formatter);
    ASSERT_TRUE(_config.exportTo(document));
    std::istringstream text(document.getText());
    boost::property_tree::ptree tree;
    boost::property_tree::read_json(text, tree);
    ASSERT_EQ(tree.get<std::string>("Configuration.Log.Log1", ""), source);
    const std::string remoteBefore = OrvaneTest::registryDump(Velto::remoteSettingsKeyPath());
    EXPECT_TRUE(_service->applyConfiguration(tree.get_child("Configuration")));
    EXPECT_TRUE(_service->isRunning());
    EXPECT_EQ(OrvaneTest::registryDump(Velto::remoteSettingsKeyPath()), remoteBefore);
    std::size_t thisMachine = 0;
    for (const auto& message : log.messages()) {
        if (message.rfind("The received setting", 0) == 0) {
            EXPECT_NE(message.find(" belongs to this machine alone and is left out"), std::string::npos) << message;
            ++thisMachine;
        }
    }
    EXPECT_GT(thisMachine, 0u);
    EXPECT_EQ(_config.getKOVAuthKey(), "manager-secret-7Q");
    stopLoop();
}

TEST_F(OrvaneServiceTest, AStopSavesTheQueuedEventsAndTheNextStartRestoresThem)
{
    const std::string cache = _dir.file("cache");
    fs::create_directories(cache);
    // A collector that is never there: the events stay queued.
    makeService("{\"Network\":{\"Destination1Host\":\"127.0.0.1\",\"Destination1Port\":\"1\","
                "\"Destination1SocketType\":\"1\",\"Destination1Format\":\"7\"},"
                "\"Config\":{\"CachePath\":\"" +
                cache + "/\"}}");
    runLoop();
    _gate.waitForPass(1);
    for (const char* text : {"first record", "second record"}) {
        const auto event = std::make_shared<LogAudit::Event>("Generic", "/var/log/app.log", text,
                                                             Velto::EventCriticality(), "host");
        EXPECT_NE(_service->eventSink().offer(event), Velto::PushResult::Refused);
    }
    stopLoop();
    std::vector<fs::path> files;
    for (const auto& entry : fs::directory_iterator(cache)) {
        files.push_back(entry.path());
    }
    ASSERT_EQ(files.size(), 1u);
    const std::string saved = OrvaneTest::readText(files.front().string());
    EXPECT_NE(saved.find("first record"), std::string::npos) << saved;
    EXPECT_NE(saved.find("second record"), std::string::npos) << saved;

    // A new service (a new process) finds them again at its start.
    _service.reset();
    makeService();
    runLoop();
    _gate.waitForPass(_gate.passes() + 1);
    std::size_t queued = 0;
    for (const auto& entry : _service->getEventCache().queues()) {
        queued += entry.second.queue ? entry.second.queue->size() : 0;
    }
    EXPECT_EQ(queued, 2u);
    stopLoop();
}

}  // namespace
