#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/filesystem.hpp>

#include "ServiceTestSupport.h"
#include "fakes/EmptyModuleConfiguration.h"
#include "fakes/HeldHiveWriteLock.h"
#include "fakes/ManualClock.h"
#include "velto/base/Log.h"
#include "velto/destinations/DestinationManager.h"
#include "veltoshared/velto/destinations/DestinationTestSupport.h"

namespace {

using namespace ServiceTest;
using Velto::PushResult;
using Velto::OutputConfig;
namespace fs = boost::filesystem;

// A loopback port that nothing listens on: a TCP destination there never takes an event.
std::uint16_t closedPort()
{
    boost::asio::io_context io;
    boost::asio::ip::tcp::acceptor acceptor(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
    return acceptor.local_endpoint().port();
}

std::string describe(PushResult result)
{
    return result == PushResult::Refused ? "refused" : result == PushResult::Taken ? "taken" : "taken, now full";
}

using AgentServiceTest = ServiceFixture;

TEST_F(AgentServiceTest, StartStopAndShutdownRunInOrderWithTheirLogLines)
{
    OrvaneTest::CryptoTestLog log;
    auto service = makeService();
    service->registerModule("LogAudit", std::make_shared<CountingDriver>(), nullptr);
    service->start();
    service->stop();
    service->start();
    service->shutdown();

    const std::vector<std::string> expected = {
        "Service start request received",
        "Module 'LogAudit' has been loaded",
        "Service started",
        "Service stop request received",
        "Service stopped ",
        "Service start request received",
        "Module 'LogAudit' has been loaded",
        "Service started",
        "Service shutdown request received",
        "Service stop request received",
        "Service stopped ",
        "Service shutdown",
    };
    std::vector<std::string> lines;
    for (const auto& line : generalLines(log)) {
        if (std::find(expected.begin(), expected.end(), line) != expected.end()) {
            lines.push_back(line);
        }
    }
    EXPECT_EQ(lines, expected);
    for (const auto& record : log.records()) {
        EXPECT_NE(record.severity, Velto::ERROR) << record.message;
    }
}

TEST_F(AgentServiceTest, SettingsAreSavedOnTheFirstStartAndAgainAfterAShutdown)
{
    auto service = makeService();
    const auto stored = [] { return OrvaneTest::registryText(localLayer(), "Config", "AgentLog"); };
    ASSERT_FALSE(stored());

    service->start();
    EXPECT_TRUE(stored()) << "the first start writes the loaded settings back";
    service->stop();
    config().remove("AgentLog");

    service->start();
    EXPECT_FALSE(stored()) << "a start after a stop does not save";
    service->shutdown();  // its stop saves
    EXPECT_TRUE(stored());
    config().remove("AgentLog");

    service->start();
    EXPECT_TRUE(stored()) << "the first start after a shutdown saves again";
    service->shutdown();
}

// A restart while another process holds the hive's write lock: the stop's save finds the hive busy.
// What it could not store (the agent's own state, a console change that waits for the restart) is not
// lost to the start's read of the settings: it stays in force, and once the lock is let go the next
// settings check stores it.
TEST_F(AgentServiceTest, WhatASaveCouldNotStoreWhileTheHiveWasBusyIsStoredOnceItIsFree)
{
    auto clock = std::make_shared<OrvaneTest::ManualClock>();
    Velto::AgentServiceOptions options;
    options.clock = clock->clock();
    auto service = makeService(options);
    service->start();
    settings->lockedSetString(Velto::Section::State, Velto::StateKey::AgentID, "agent-of-the-failed-save");
    settings->lockedSetNumber(Velto::Section::Network, "SyslogPriority", 6);
    {
        OrvaneTest::HeldHiveWriteLock held;
        OrvaneTest::CryptoTestLog log;
        service->stop();
        service->start();
        EXPECT_EQ(settings->lockedGetString(Velto::Section::State, Velto::StateKey::AgentID),
                  "agent-of-the-failed-save");
        EXPECT_EQ(settings->lockedGetNumber(Velto::Section::Network, "SyslogPriority"), 6u);
        // The stop's save and the start's: both find the hive busy.
        const std::string busy = "Failed to save settings: the settings in " + localLayer() +
                                 " are busy: another process holds the registry hive's write lock (error 170). "
                                 "Nothing was written; the settings stay in memory and the save is tried again "
                                 "at the next save or settings check";
        EXPECT_EQ(log.warnings(),
                  (std::vector<std::string>{busy, busy,
                                            "The stored settings are not read at this start: the registry is still "
                                            "busy and lacks changes that only the settings in memory hold, which a "
                                            "read would drop; the services start on the settings in memory"}));
    }
    EXPECT_EQ(OrvaneTest::registryText(localLayer(), "State", "AgentID"), std::string());

    clock->advance(std::chrono::seconds(2));
    EXPECT_FALSE(service->checkSettingsChanged(1));
    EXPECT_EQ(OrvaneTest::registryText(localLayer(), "State", "AgentID"), std::string("agent-of-the-failed-save"));
    EXPECT_EQ(OrvaneTest::registryText(localLayer(), "Network", "SyslogPriority"), std::string("6"));
    service->shutdown();
}

// The save of a shutdown is the last one: when it finds the hive busy, its WARNING says that nothing
// tries it again.
TEST_F(AgentServiceTest, TheSaveOfAShutdownThatFindsTheHiveBusySaysItIsNotTriedAgain)
{
    auto service = makeService();
    service->start();
    settings->lockedSetString(Velto::Section::State, Velto::StateKey::AgentID, "agent-of-the-failed-save");
    OrvaneTest::HeldHiveWriteLock held;
    OrvaneTest::CryptoTestLog log;
    service->shutdown();
    EXPECT_EQ(log.warnings(), std::vector<std::string>{"Failed to save settings: the settings in " + localLayer() +
                                                       " are busy: another process holds the registry hive's write "
                                                       "lock (error 170). Nothing was written, and the save is not "
                                                       "tried again"});
}

TEST_F(AgentServiceTest, DebugLevelOfTheCommandLineWinsOverTheConfiguredLevel)
{
    config().dword("AgentLog", 1);
    for (const std::string level : {"", "9"}) {
        SCOPED_TRACE("debug level '" + level + "'");
        OrvaneTest::CryptoTestLog log;
        auto service = makeService();
        service->setDebugLevel(level);
        service->start();
        const auto lines = generalLines(log);
        const bool started = std::find(lines.begin(), lines.end(), "Service started") != lines.end();
        EXPECT_EQ(started, !level.empty());
        service->shutdown();
    }
}

// The event sink's answer for each mix of outputs and full queues. Each queue holds two events.
TEST_F(AgentServiceTest, QueueEventResultMatrix)
{
    struct Case {
        const char* name;
        bool network;
        bool file;
        bool networkFull;
        int filePrefill;  // events already queued for the file output
        PushResult expected;
        std::size_t networkAfter;
        std::size_t fileAfter;
    };
    const Case cases[] = {
        {"no output", false, false, false, 0, PushResult::Refused, 0, 0},
        {"network and file", true, true, false, 0, PushResult::Taken, 1, 1},
        {"network only", true, false, false, 0, PushResult::Taken, 1, 0},
        {"file only", false, true, false, 0, PushResult::Taken, 0, 1},
        {"file only, now full", false, true, false, 1, PushResult::TakenNowFull, 0, 2},
        {"network full: the file output is not offered the event", true, true, true, 0, PushResult::Refused, 2, 0},
        {"file full: reported like a full network queue", true, true, false, 2, PushResult::Refused, 1, 2},
    };
    const std::uint16_t port = closedPort();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        network().dword("CacheSize", 2).remove("Destination1Host").remove("FileOutput1FileName");
        config().dword("UseUTC", 1).text("EventSourceId", "");
        if (c.network) {
            addTcpOutput(1, port);
        }
        if (c.file) {
            addFileOutput(1, "events.log");
        }
        auto service = makeService();
        service->start();
        service->stop();  // the queue groups stay; no worker takes events now
        clearAll(*service);
        const auto networkQueues = queuesOf(*service, OutputConfig::NetworkKind);
        const auto fileQueues = queuesOf(*service, OutputConfig::FileKind);
        ASSERT_EQ(networkQueues.size(), c.network ? 1u : 0u);
        ASSERT_EQ(fileQueues.size(), c.file ? 1u : 0u);
        if (c.networkFull) {
            fill(*networkQueues[0]);
        }
        for (int i = 0; i < c.filePrefill; ++i) {
            bool full = false;
            fileQueues[0]->push(fileQueues[0]->makeNode(message("earlier"), false), full);
        }

        const auto event = message("log line");
        const PushResult result = service->eventSink().offer(event);
        EXPECT_EQ(result, c.expected) << describe(result);
        if (c.network) {
            EXPECT_EQ(networkQueues[0]->size(), c.networkAfter);
        }
        if (c.file) {
            EXPECT_EQ(fileQueues[0]->size(), c.fileAfter);
        }
        // The event is stamped (UTC flag) only when some group has a queue.
        EXPECT_EQ(event->useUTC(), c.network || c.file);
        service->shutdown();
        clearAll(*service);
    }
}

// A producer that keeps its offer across retries reaches only the queues that refused the event, so no
// output receives it twice, and the event is stamped only once.
TEST_F(AgentServiceTest, RetriedOfferReachesOnlyTheQueuesThatRefused)
{
    network().dword("CacheSize", 2);
    addTcpOutput(1, closedPort());
    addFileOutput(1, "a.log");
    addFileOutput(2, "b.log");
    auto service = makeService();
    service->start();
    service->stop();
    clearAll(*service);
    const auto networkQueue = queuesOf(*service, OutputConfig::NetworkKind).at(0);
    const auto fileA = fileQueueNamed(*service, "a.log");
    const auto fileB = fileQueueNamed(*service, "b.log");
    fill(*fileB);

    const auto event = message("log line");
    Velto::EventOffer offer;
    EXPECT_EQ(service->eventSink().offer(event, offer), PushResult::Refused);
    EXPECT_EQ(offer.file.refused, (std::vector<std::shared_ptr<Velto::Queue>>{fileB}));
    const auto stamp = event->timestamp();
    EXPECT_EQ(service->eventSink().offer(event, offer), PushResult::Refused);  // still full
    EXPECT_EQ(networkQueue->size(), 1u);
    EXPECT_EQ(fileA->size(), 1u);

    fileB->removeFront(2);
    EXPECT_EQ(service->eventSink().offer(event, offer), PushResult::Taken);
    EXPECT_TRUE(offer.complete());
    EXPECT_EQ(networkQueue->size(), 1u);
    EXPECT_EQ(fileA->size(), 1u);
    EXPECT_EQ(fileB->size(), 1u);
    EXPECT_EQ(fileB->front(), event);
    EXPECT_EQ(event->timestamp(), stamp);
    service->shutdown();
    clearAll(*service);
}

// Where an agent message goes: heartbeats to every heartbeat output, other kinds to the network
// heartbeat queues and the file event queues (never the heartbeat export file).
TEST_F(AgentServiceTest, AgentMessagesRouteByKind)
{
    network().dword("CacheSize", 10);
    addTcpOutput(1, closedPort());
    addFileOutput(1, "events.log");
    config().dword("HeartBeat", 10).dword("HeartBeatFileExport", 1).text("HeartBeatOutputPath", scratch.path().string());
    auto service = makeService();
    service->start();
    service->stop();
    const auto networkQueue = queuesOf(*service, OutputConfig::NetworkKind).at(0);
    const auto eventFile = fileQueueNamed(*service, "events.log");
    const auto heartbeatFile = fileQueueNamed(*service, "TestAgent-heartbeat.log");
    ASSERT_TRUE(eventFile);
    ASSERT_TRUE(heartbeatFile);

    struct Case {
        const char* kind;
        std::size_t network;
        std::size_t eventFile;
        std::size_t heartbeatFile;
    };
    const Case cases[] = {
        {"INFO", 1, 1, 0},
        {"ERROR", 1, 1, 0},
        {"HeartBeat", 1, 1, 1},
        {"heartbeat", 1, 1, 1},
        {"HEARTBEAT", 1, 1, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.kind);
        clearAll(*service);
        EXPECT_TRUE(service->queueAgentMessage("text", c.kind));
        EXPECT_EQ(networkQueue->size(), c.network);
        EXPECT_EQ(eventFile->size(), c.eventFile);
        EXPECT_EQ(heartbeatFile->size(), c.heartbeatFile);
        const auto last = std::dynamic_pointer_cast<Velto::HeartBeatEvent>(service->getLastAgentMessage());
        ASSERT_TRUE(last);
        EXPECT_EQ(last->title(), c.kind);
        EXPECT_EQ(last->message(), "text");
        EXPECT_EQ(last->host(), settings->getHostIdentity());
        EXPECT_EQ(last->agentName(), "TestAgent");
    }

    // With every queue full, a notice still counts as delivered (and becomes the last message); a
    // heartbeat that no heartbeat queue takes is not sent.
    clearAll(*service);
    fill(*networkQueue);
    fill(*eventFile);
    fill(*heartbeatFile);
    EXPECT_TRUE(service->queueAgentMessage("marker", "INFO"));
    EXPECT_FALSE(service->queueAgentMessage("Mark", "HeartBeat"));
    EXPECT_EQ(std::dynamic_pointer_cast<Velto::HeartBeatEvent>(service->getLastAgentMessage())->message(), "marker");
    service->shutdown();
    clearAll(*service);
}

TEST_F(AgentServiceTest, NoAgentMessageWithoutHeartbeatOutputs)
{
    addTcpOutput(1, closedPort());
    addFileOutput(1, "events.log");
    config().dword("HeartBeat", 0);
    auto service = makeService();
    service->start();
    service->stop();
    clearAll(*service);
    for (const char* kind : {"HeartBeat", "INFO", "ERROR"}) {
        EXPECT_FALSE(service->queueAgentMessage("text", kind)) << kind;
    }
    EXPECT_EQ(service->getLastAgentMessage(), nullptr);
    for (const auto& entry : service->getEventCache().queues()) {
        EXPECT_TRUE(entry.second.queue->isEmpty());
    }
    service->shutdown();
    clearAll(*service);
}

// Rate-limit reports: nothing while the notify switch is off; with it on, one notice per notify interval
// with the count of the reports since the last one.
TEST_F(AgentServiceTest, RateLimitReportsBecomeOneNoticePerInterval)
{
    auto clock = std::make_shared<OrvaneTest::ManualClock>();
    Velto::AgentServiceOptions options;
    options.clock = clock->clock();
    addTcpOutput(1, closedPort());
    config().dword("HeartBeat", 10);
    network().dword("RateLimit", 500).dword("NotifyMsgLimitFrequency", 1);

    for (const bool notify : {false, true}) {
        SCOPED_TRACE(notify ? "notify on" : "notify off");
        network().dword("NotifyMsgLimit", notify ? 1 : 0);
        auto service = makeService(options);
        service->start();
        service->stop();
        const auto queue = queuesOf(*service, OutputConfig::NetworkKind).at(0);
        const auto before = service->getLastAgentMessage();
        const auto report = [&] { service->onEvent(queue, message("x"), Velto::Queue::RATE_LIMIT_REACHED); };
        const auto lastText = [&] {
            auto last = std::dynamic_pointer_cast<Velto::HeartBeatEvent>(service->getLastAgentMessage());
            return last && last != before ? last->title() + ": " + last->message() : std::string();
        };

        for (int i = 0; i < 3; ++i) {
            clock->advance(boost::posix_time::seconds(15));
            report();
            // Other kinds of report do nothing here.
            service->onEvent(queue, message("x"), Velto::Queue::RATE_LIMIT_CLEARED);
            service->onEvent(queue, message("x"), Velto::Queue::EVENT_SENT);
        }
        EXPECT_EQ(lastText(), "");
        clock->advance(boost::posix_time::seconds(16));  // 61 s after the start
        report();
        EXPECT_EQ(lastText(), notify ? "INFO: EPS event occured 4 times with EPS = 500" : "");

        // The count starts again from the notice.
        clock->advance(boost::posix_time::seconds(60));
        report();
        EXPECT_EQ(lastText(), notify ? "INFO: EPS event occured 4 times with EPS = 500" : "");
        clock->advance(boost::posix_time::seconds(1));
        report();
        EXPECT_EQ(lastText(), notify ? "INFO: EPS event occured 2 times with EPS = 500" : "");
        service->shutdown();
        clearAll(*service);
    }
}

// The destination manager's reports switch the module: 1 at start (nothing active), 0 when the
// collector accepts, 1 when it goes away, 0 when it is back.
TEST_F(AgentServiceTest, DestinationStateActivatesAndDeactivatesModules)
{
    DestinationTest::TcpCollector collector("127.0.0.1");
    addTcpOutput(1, collector.port());
    Velto::AgentServiceOptions options;
    options.destinationTimings = std::make_shared<Velto::DestinationTimings>(DestinationTest::quickTimings());
    options.destinationCheckInterval = std::chrono::milliseconds(10);
    OrvaneTest::CryptoTestLog log;
    auto service = makeService(options);
    auto driver = std::make_shared<CountingDriver>();
    service->registerModule("LogAudit", driver, nullptr);

    service->start();
    EXPECT_EQ(driver->starts, 1);
    ASSERT_TRUE(DestinationTest::waitUntil([&] { return driver->active.load(); }));
    collector.stop();
    ASSERT_TRUE(DestinationTest::waitUntil([&] { return !driver->active.load(); }));
    collector.start();
    ASSERT_TRUE(DestinationTest::waitUntil([&] { return driver->active.load(); }));
    service->stop();
    EXPECT_FALSE(driver->running);
    EXPECT_FALSE(driver->active);

    std::vector<std::string> reports;
    for (const auto& record : log.records()) {
        if (record.message == "One or more destinations have become available.") {
            EXPECT_EQ(record.severity, Velto::INFO);
            reports.push_back("0");
        } else if (record.message == "All configured destinations have become unavailable.") {
            EXPECT_EQ(record.severity, Velto::WARNING);
            reports.push_back("1");
        }
    }
    EXPECT_EQ(reports, (std::vector<std::string>{"0", "1", "0"}));
    service->shutdown();
}

// The producer that found an event queue full is told as soon as half of that queue is free again:
// the sink's one room listener, called straight from the queue.
TEST_F(AgentServiceTest, TheSinksRoomListenerHearsWhenAFullQueueGetsRoom)
{
    addFileOutput(1, "events.log");
    auto service = makeService();
    std::atomic<int> wakes{0};
    service->eventSink().setRoomListener([&wakes] { ++wakes; });
    service->start();
    service->stop();
    clearAll(*service);
    const auto queue = fileQueueNamed(*service, "events.log");
    while (service->eventSink().offer(message("line")) == PushResult::Taken) {
    }
    EXPECT_EQ(wakes, 0);
    // Woken once half the queue is free, so it refills in runs.
    queue->removeFront(queue->capacity() / 2 - 1);
    EXPECT_EQ(wakes, 0);
    queue->removeFront(1);
    EXPECT_EQ(wakes, 1);
    // A listener removed hears nothing more.
    service->eventSink().setRoomListener(nullptr);
    while (service->eventSink().offer(message("line")) == PushResult::Taken) {
    }
    queue->removeFront(queue->capacity());
    EXPECT_EQ(wakes, 1);
    service->shutdown();
    clearAll(*service);
}

// The service's sink takes events only while the groups have queues: before the first start none.
TEST_F(AgentServiceTest, TheEventSinkReachesTheQueuesOnceTheyAreBuilt)
{
    addFileOutput(1, "events.log");
    auto service = makeService();
    EXPECT_EQ(service->eventSink().offer(message("before any start")), PushResult::Refused);
    service->start();
    service->stop();
    clearAll(*service);
    EXPECT_EQ(service->eventSink().offer(message("line")), PushResult::Taken);
    EXPECT_EQ(fileQueueNamed(*service, "events.log")->size(), 1u);
    service->shutdown();
    clearAll(*service);
}

// A step that fails is logged and the rest of the start runs; the next start tries it again.
TEST_F(AgentServiceTest, FailedStartStepIsLoggedAndRetriedByTheNextStart)
{
    OrvaneTest::CryptoTestLog log;
    auto service = makeService();
    auto driver = std::make_shared<CountingDriver>();
    driver->failStart = true;
    service->registerModule("LogAudit", driver, nullptr);
    EXPECT_NO_THROW(service->start());
    EXPECT_TRUE(log.contains("AgentService: loading the modules failed: driver refused to start"));
    EXPECT_TRUE(service->getDestinationManager().isRunning());
    const auto lines = generalLines(log);
    EXPECT_EQ(lines.back(), "Service started");

    service->stop();
    driver->failStart = false;
    service->start();
    EXPECT_EQ(driver->starts, 1);
    EXPECT_TRUE(log.contains("Module 'LogAudit' has been loaded"));
    service->shutdown();
}

// Destroying a service whose destination manager runs stops and shuts it down first, so unsent events
// reach the cache files; the next service restores them into their queue before anything else.
TEST_F(AgentServiceTest, DestructionWritesTheCachesAndTheNextStartRestoresThem)
{
    addTcpOutput(1, closedPort());
    {
        OrvaneTest::CryptoTestLog log;
        auto service = makeService();
        service->start();
        clearAll(*service);
        EXPECT_EQ(service->eventSink().offer(message("unsent line")), PushResult::Taken);
        service.reset();
        EXPECT_TRUE(log.contains("AgentService::~AgentService()"));
        EXPECT_TRUE(log.contains("Service shutdown"));
    }
    std::vector<std::string> files;
    for (const auto& entry : fs::directory_iterator(cacheDir())) {
        files.push_back(entry.path().filename().string());
    }
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(files[0].rfind("TestAgent_", 0), 0u);
    EXPECT_EQ(fs::path(files[0]).extension(), ".cache");

    auto service = makeService();
    service->start();
    service->stop();
    const auto queue = queuesOf(*service, OutputConfig::NetworkKind).at(0);
    std::vector<std::shared_ptr<Velto::Event>> events;
    queue->frontRun(10, events);
    ASSERT_GE(events.size(), 1u);
    EXPECT_EQ(events[0]->toRawString(), "unsent line");
    EXPECT_FALSE(fs::exists(cacheDir() / files[0]));
    service->shutdown();
    clearAll(*service);
}

// A queue whose cache file cannot be written at shutdown is an ERROR naming the file and the count, and
// its events go back to the modules, stopped by then, so that they can read them again; a queue whose
// file was written hands nothing back.
TEST_F(AgentServiceTest, EventsOfACacheFileThatCannotBeWrittenGoBackToTheStoppedModules)
{
    addTcpOutput(1, closedPort());
    addFileOutput(1, "events.log");
    OrvaneTest::CryptoTestLog log;
    auto service = makeService();
    auto driver = std::make_shared<CountingDriver>();
    service->registerModule("LogAudit", driver, nullptr);
    service->start();
    clearAll(*service);
    const auto first = message("first unsent line");
    const auto second = message("second unsent line");
    EXPECT_EQ(service->eventSink().offer(first), PushResult::Taken);
    EXPECT_EQ(service->eventSink().offer(second), PushResult::Taken);
    // A directory where the network queue's cache file goes.
    const auto queue = queuesOf(*service, OutputConfig::NetworkKind).at(0);
    const fs::path blocked = queue->cacheFilePath(cacheDir(), "TestAgent_");
    fs::create_directory(blocked);
    service->stop();
    EXPECT_TRUE(driver->lost.empty());
    service->shutdown();

    ASSERT_EQ(driver->lost.size(), 2u);
    EXPECT_EQ(driver->lost[0], first);
    EXPECT_EQ(driver->lost[1], second);
    EXPECT_FALSE(driver->lostWhileRunning);
    EXPECT_TRUE(log.contains("Failed to write cache file"));
    EXPECT_TRUE(log.contains(blocked.filename().string()));
    EXPECT_TRUE(log.contains("2 unsent event(s)"));
    fs::remove(blocked);
}

TEST_F(AgentServiceTest, ShutdownWithEmptyQueuesWritesNoCacheFile)
{
    addTcpOutput(1, closedPort());
    addFileOutput(1, "events.log");
    auto service = makeService();
    service->start();
    service->stop();
    clearAll(*service);
    service->shutdown();
    EXPECT_TRUE(fs::is_empty(cacheDir()));
    // The groups were emptied: nothing is offered until the next start.
    EXPECT_EQ(service->eventSink().offer(message("late")), PushResult::Refused);
}

TEST_F(AgentServiceTest, PruneRemovesOnlyThisProductsCacheFiles)
{
    const std::vector<std::string> names = {"TestAgent_0123.cache", "TestAgent_old.cache", "Other_0123.cache",
                                            "TestAgent_0123.txt", "notes.cache.bak"};
    for (const auto& name : names) {
        std::ofstream(cacheDir() / name) << "x\n";
    }
    auto service = makeService();
    ASSERT_TRUE(settings->load(Velto::SettingsSource::ReadAll));
    service->pruneCacheFiles();
    std::vector<std::string> left;
    for (const auto& entry : fs::directory_iterator(cacheDir())) {
        left.push_back(entry.path().filename().string());
    }
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{"Other_0123.cache", "TestAgent_0123.txt", "notes.cache.bak"}));
}

}  // namespace

namespace {

using namespace ServiceTest;
using Velto::OutputConfig;

std::vector<std::string> queuedTexts(Velto::Queue& queue)
{
    std::vector<std::shared_ptr<Velto::Event>> events;
    queue.frontRun(1000, events);
    std::vector<std::string> texts;
    for (const auto& event : events) {
        texts.push_back(event->toRawString());
    }
    return texts;
}

std::vector<std::string> containing(const std::vector<std::string>& texts, const std::string& part)
{
    std::vector<std::string> out;
    for (const auto& text : texts) {
        if (text.find(part) != std::string::npos) {
            out.push_back(text);
        }
    }
    return out;
}

using AgentServiceWiringTest = ServiceFixture;

// Restored events go first; the heartbeat announcement of the start follows them, and the heartbeat
// comes at the configured interval.
TEST_F(AgentServiceWiringTest, CachesAreRestoredBeforeTheAnnouncementAndHeartbeatsFollowTheInterval)
{
    auto clock = std::make_shared<OrvaneTest::ManualClock>();
    Velto::AgentServiceOptions options;
    options.clock = clock->clock();
    addTcpOutput(1, closedPort());
    config().dword("HeartBeat", 0);
    {
        auto first = makeService(options);
        first->start();
        first->stop();
        clearAll(*first);
        ASSERT_EQ(first->eventSink().offer(message("unsent line")), PushResult::Taken);
        first->shutdown();
    }
    config().dword("HeartBeat", 10);
    auto service = makeService(options);
    service->start();
    const auto queue = queuesOf(*service, OutputConfig::NetworkKind).at(0);
    EXPECT_EQ(queuedTexts(*queue), (std::vector<std::string>{
                                       "unsent line",
                                       "Mark - Heartbeats have been enabled and will be sent every 10 minutes(s)",
                                   }));

    clock->advance(boost::posix_time::minutes(10));
    service->heartBeatTick(10, false);  // due only strictly after the interval
    EXPECT_EQ(queue->size(), 2u);
    clock->advance(boost::posix_time::seconds(1));
    service->heartBeatTick(10, false);
    const auto texts = queuedTexts(*queue);
    ASSERT_GE(texts.size(), 3u);
    EXPECT_EQ(texts[2], "Mark");
    // Whatever follows the heartbeat are the summaries of the messages counted since the start.
    for (std::size_t i = 3; i < texts.size(); ++i) {
        EXPECT_EQ(texts[i].back(), ')') << texts[i];
        EXPECT_NE(texts[i].find(" times)"), std::string::npos) << texts[i];
    }
    std::vector<std::shared_ptr<Velto::Event>> events;
    queue->frontRun(3, events);
    const auto heartbeat = std::dynamic_pointer_cast<Velto::HeartBeatEvent>(events.at(2));
    ASSERT_TRUE(heartbeat);
    EXPECT_EQ(heartbeat->title(), "HeartBeat");
    service->shutdown();
    clearAll(*service);
}

// The service's own sink turns its ERROR records into agent messages: the first at once, the second
// with the repetitive note, the rest counted and summarised by the first error after the window.
TEST_F(AgentServiceWiringTest, RepeatedErrorsBecomeTwoEventsAndOneSummary)
{
    auto clock = std::make_shared<OrvaneTest::ManualClock>();
    Velto::AgentServiceOptions options;
    options.clock = clock->clock();
    addTcpOutput(1, closedPort());
    config().dword("HeartBeat", 10);
    auto service = makeService(options);
    Velto::log::Logger logger("Disk");

    service->start();
    for (int i = 0; i < 5; ++i) {
        VELTO_LOG(logger, ERROR) << "cannot write the spool";
    }
    service->stop();  // releasing the sink hands every queued record over
    const auto queue = queuesOf(*service, OutputConfig::NetworkKind).at(0);
    const auto errors = containing(queuedTexts(*queue), "cannot write the spool");
    ASSERT_EQ(errors.size(), 2u);
    EXPECT_EQ(errors[0].find("(repetitive"), std::string::npos);
    EXPECT_NE(errors[0].find("[Disk]"), std::string::npos);
    EXPECT_NE(errors[1].find(" (repetitive: blocked for up to 600 seconds)"), std::string::npos);

    clearAll(*service);
    service->start();
    clock->advance(boost::posix_time::seconds(601));
    VELTO_LOG(logger, ERROR) << "another failure";
    service->stop();
    const auto texts = queuedTexts(*queue);
    const auto summary = containing(texts, "cannot write the spool");
    ASSERT_EQ(summary.size(), 1u);
    EXPECT_EQ(summary[0], "cannot write the spool (5 times)");
    EXPECT_EQ(containing(texts, "another failure").size(), 1u);
    service->shutdown();
    clearAll(*service);
}

// A debug log that runs across a stop and start keeps every channel at its level; its file is framed
// by its two lines and holds the records of the service in between.
TEST_F(AgentServiceWiringTest, DebugLogSurvivesARestart)
{
    config().dword("AgentLog", 1);
    auto service = makeService();
    service->setDebugLevel("");
    const std::string path = scratch.file("debug.log");
    service->start();
    std::string error;
    ASSERT_TRUE(service->startDebugLog(path, 5, error)) << error;
    std::int64_t remaining = 0;
    EXPECT_TRUE(service->getDebugLogRemaining(remaining));
    service->stop();
    service->start();  // applies Config/AgentLog 1, then the debug log's level again
    OrvaneTest::CryptoTestLog log;
    Velto::log::Logger logger("Probe");
    VELTO_LOG(logger, DEBUG) << "probe record";
    EXPECT_TRUE(log.contains("probe record"));
    service->stop();  // the sink hands its queued records over before the log ends
    service->stopDebugLog();
    log.clear();
    VELTO_LOG(logger, DEBUG) << "probe record";
    EXPECT_FALSE(log.contains("probe record"));
    service->shutdown();

    std::ifstream in(path);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(lines.front(), "Velto debug log started");
    EXPECT_EQ(lines.back(), "Velto debug log stopped");
    EXPECT_FALSE(containing(lines, "] Service started").empty());
    EXPECT_FALSE(containing(lines, "] probe record").empty());
}

}  // namespace

namespace {

using namespace ServiceTest;

using OrvaneTest::EmptyModuleConfiguration;

using AgentServiceModuleTest = ServiceFixture;

TEST_F(AgentServiceModuleTest, RegisteringAModuleWiresItsManagerEntryAndItsConfiguration)
{
    auto service = makeService();
    auto driver = std::make_shared<CountingDriver>();
    auto configuration = std::make_shared<EmptyModuleConfiguration>();
    service->registerModule("LogAudit", driver, configuration);
    EXPECT_EQ(service->getModuleManager().findModule<CountingDriver>("LogAudit"), driver);
    EXPECT_FALSE(service->getModuleManager().isLoaded("LogAudit"));
    EXPECT_EQ(settings->getModuleConfigurations().at("LogAudit"), configuration);
}

// Only heartbeats become the last heartbeat; a heartbeat that no queue takes is not remembered.
TEST_F(AgentServiceTest, LastHeartBeatIsTheLastHeartbeatQueued)
{
    network().dword("CacheSize", 10);
    addTcpOutput(1, closedPort());
    config().dword("HeartBeat", 10);
    auto service = makeService();
    EXPECT_EQ(service->getLastHeartBeat(), nullptr);
    service->start();
    ASSERT_TRUE(service->getLastHeartBeat()) << "the start announces the heartbeat interval";
    EXPECT_EQ(service->getLastHeartBeat()->message().rfind("Mark - Heartbeats have been enabled", 0), 0u);
    service->stop();
    clearAll(*service);

    ASSERT_TRUE(service->queueAgentMessage("first", "HeartBeat"));
    const auto first = service->getLastHeartBeat();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->message(), "first");
    EXPECT_EQ(first, service->getLastAgentMessage());

    ASSERT_TRUE(service->queueAgentMessage("a notice", "INFO"));
    EXPECT_EQ(service->getLastHeartBeat(), first);

    ASSERT_TRUE(service->queueAgentMessage("second", "heartbeat"));
    EXPECT_EQ(service->getLastHeartBeat()->message(), "second");

    clearAll(*service);
    fill(*queuesOf(*service, OutputConfig::NetworkKind).at(0));
    EXPECT_FALSE(service->queueAgentMessage("refused", "HeartBeat"));
    EXPECT_EQ(service->getLastHeartBeat()->message(), "second");
    service->shutdown();
    clearAll(*service);
}

// The capture notice follows the last start: failed while a module could not be loaded or none is
// registered, cleared by a start that loads them all; only the attached board is told.
TEST_F(AgentServiceTest, CaptureNoticeFollowsTheModulesOfTheLastStart)
{
    OrvaneTest::CryptoTestLog log;
    Velto::log::applyLogLevel("9");  // the line without a board is a DEBUG one
    auto service = makeService();
    service->updateCaptureStatusNotice();
    EXPECT_TRUE(log.contains("AgentService: _website is null"));

    std::vector<bool> told;
    std::string notice;
    const int owner = 0;
    service->attachWebsite(&owner, [&](bool failed, const std::string& text) {
        told.push_back(failed);
        notice = text;
    });
    const auto update = [&] {
        service->updateCaptureStatusNotice();
        return told.empty() ? std::string("none") : told.back() ? "failed" : "working";
    };
    EXPECT_EQ(update(), "working") << "nothing has been started yet";

    service->start();
    EXPECT_EQ(update(), "failed") << "no module is registered";
    EXPECT_EQ(notice, Velto::AgentService::CaptureFailedNotice);
    service->stop();

    auto driver = std::make_shared<CountingDriver>();
    driver->failStart = true;
    service->registerModule("LogAudit", driver, nullptr);
    service->start();
    EXPECT_EQ(update(), "failed") << "the module did not load";
    service->stop();

    driver->failStart = false;
    service->start();
    EXPECT_EQ(update(), "working");

    // Another owner's detach leaves the board; the owner's own detach ends the calls.
    const int other = 0;
    service->detachWebsite(&other);
    const std::size_t calls = told.size();
    service->updateCaptureStatusNotice();
    EXPECT_EQ(told.size(), calls + 1);
    service->detachWebsite(&owner);
    service->updateCaptureStatusNotice();
    EXPECT_EQ(told.size(), calls + 1);
    service->shutdown();
}

}  // namespace
