#pragma once
// An agent service over test agent settings on the registry layers, a driver that records what the
// module manager does with it, and helpers to look at the service's queues.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

#include "fakes/CryptoTestLog.h"
#include "fakes/FakeHostFacts.h"
#include "fakes/ManualClock.h"
#include "fakes/TempDir.h"
#include "fakes/TestAgentSettings.h"
#include "velto/events/HeartBeatEvent.h"
#include "velto/platform/registry/WinRegistry.h"
#include "velto/queues/EventCache.h"
#include "velto/settings/RegistrySource.h"
#include "velto/settings/SettingsVocabulary.h"
#include "velto/service/AgentService.h"

namespace ServiceTest {

using namespace std::chrono_literals;

// A module that counts the operations the module manager runs on it and can be told to fail.
class CountingDriver : public Velto::Loadable {
public:
    void start() override
    {
        if (failStart) {
            throw std::runtime_error("driver refused to start");
        }
        ++starts;
        running = true;
    }
    void stop() override
    {
        ++stops;
        running = false;
    }
    void resume() override
    {
        ++resumes;
        active = true;
    }
    void pause() override
    {
        if (failPause) {
            throw std::runtime_error("driver refused to pause");
        }
        ++pauses;
        active = false;
    }
    // Keeps what the service hands back, and whether the driver was still running then.
    void readAgain(const std::vector<std::shared_ptr<Velto::Event>>& events) override
    {
        lost.insert(lost.end(), events.begin(), events.end());
        lostWhileRunning = lostWhileRunning || running;
    }

    std::atomic<int> starts{0};
    std::atomic<int> stops{0};
    std::atomic<int> resumes{0};
    std::atomic<int> pauses{0};
    std::atomic<bool> running{false};
    std::atomic<bool> active{false};
    bool failStart = false;
    bool failPause = false;
    std::vector<std::shared_ptr<Velto::Event>> lost;
    bool lostWhileRunning = false;
};

// The service with the product's part reduced to flags.
class TestService : public Velto::AgentService {
public:
    using Velto::AgentService::AgentService;
    ~TestService() override = default;

    void restart() override { ++restarts; }
    bool applyConfiguration(const boost::property_tree::ptree&) override { return false; }
    bool isRunning() override { return true; }
    bool isActive() override { return true; }
    std::shared_ptr<Velto::AgentWebSite> createWebSite() override { return nullptr; }

    int restarts = 0;
};

inline const std::string& localLayer()
{
    static const std::string path = Velto::localSettingsKeyPath();
    return path;
}

// Agent settings over the registry layers of this test's state directory, on a host with one static
// adapter, with the cache directory in a private scratch directory.
class ServiceFixture : public ::testing::Test {
protected:
    ServiceFixture()
        : facts(std::make_shared<OrvaneTest::FakeHostFacts>()), scoped(initFacts(facts)),
          settings(std::make_unique<OrvaneTest::TestAgentSettings>())
    {
        boost::filesystem::create_directories(cacheDir());
        boost::filesystem::permissions(cacheDir(), boost::filesystem::owner_all);
        layers.registerWith(*settings);
        config().dword("HeartBeat", 0).text("CachePath", cacheDir().string());
        network().dword("SyslogPriority", 5);
    }

    static std::shared_ptr<OrvaneTest::FakeHostFacts> initFacts(std::shared_ptr<OrvaneTest::FakeHostFacts> facts)
    {
        facts->adapterList.push_back(OrvaneTest::ethernet("eth0", {"10.0.0.5"}, false));
        return facts;
    }

    OrvaneTest::RegistrySeed config() { return OrvaneTest::RegistrySeed(localLayer(), "Config"); }
    OrvaneTest::RegistrySeed network() { return OrvaneTest::RegistrySeed(localLayer(), "Network"); }

    boost::filesystem::path cacheDir() const { return scratch.path() / "cache"; }

    // Network output n to a TCP port on loopback.
    void addTcpOutput(int n, std::uint16_t port)
    {
        const std::string prefix = "Destination" + std::to_string(n);
        network().text(prefix + "Host", "127.0.0.1").dword(prefix + "Port", port).dword(prefix + "SocketType", 1);
    }
    // File output k into the scratch directory.
    void addFileOutput(int k, const std::string& name)
    {
        network().text("FileOutput" + std::to_string(k) + "FileName", scratch.file(name));
    }

    std::unique_ptr<TestService> makeService(Velto::AgentServiceOptions options = Velto::AgentServiceOptions())
    {
        auto service = std::make_unique<TestService>(settings.get(), std::move(options));
        service->setDebugLevel("9");
        return service;
    }

    std::shared_ptr<OrvaneTest::FakeHostFacts> facts;
    OrvaneTest::ScopedHostFacts scoped;
    OrvaneTest::TempDir scratch;
    Velto::RegistryLayerSources layers;
    std::unique_ptr<OrvaneTest::TestAgentSettings> settings;
};

// The queues of the registry by kind: network outputs, file outputs (the heartbeat file among them).
inline std::vector<std::shared_ptr<Velto::Queue>> queuesOf(Velto::AgentService& service, std::int32_t kind)
{
    std::vector<std::shared_ptr<Velto::Queue>> out;
    for (const auto& entry : service.getEventCache().queues()) {
        if (entry.second.queue->configuration().kind == kind) {
            out.push_back(entry.second.queue);
        }
    }
    return out;
}

inline std::shared_ptr<Velto::Queue> fileQueueNamed(Velto::AgentService& service, const std::string& fileName)
{
    for (const auto& queue : queuesOf(service, Velto::OutputConfig::FileKind)) {
        if (queue->configuration().file.path.filename() == fileName) {
            return queue;
        }
    }
    return nullptr;
}

inline std::shared_ptr<Velto::HeartBeatEvent> message(const std::string& text)
{
    return std::make_shared<Velto::HeartBeatEvent>("host", "T", "TestAgent", "1.2.3", text);
}

// Fills the queue with events of its own until it is full.
inline void fill(Velto::Queue& queue)
{
    while (!queue.isFull()) {
        bool full = false;
        ASSERT_NE(queue.push(queue.makeNode(message("filler"), false), full), Velto::PushResult::Refused);
    }
}

inline void clearAll(Velto::AgentService& service)
{
    for (const auto& entry : service.getEventCache().queues()) {
        entry.second.queue->clear();
    }
}

// The messages of the records on the general channel, in order.
inline std::vector<std::string> generalLines(const OrvaneTest::CryptoTestLog& log)
{
    std::vector<std::string> out;
    for (const auto& record : log.records()) {
        if (record.channel == "---") {
            out.push_back(record.message);
        }
    }
    return out;
}

}  // namespace ServiceTest
