/*
 * Runs a DestinationManager against loopback collectors and checks the states it hands to its
 * callback as destinations come and go. Each test registers a queue for an output in an
 * EventCache, sets the callback, starts the manager and then polls a StateLog, because the reports
 * arrive while the test thread waits. In these runs 0 is reported once the destination is
 * available and 1 when the only one is lost.
 */
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <shared_mutex>
#include <vector>

#include "DestinationTestSupport.h"
#include "velto/destinations/DestinationManager.h"

namespace {

using namespace DestinationTest;
using Velto::DestinationManager;

// Records every state the manager reports.
struct StateLog {
    // Guards states, which the manager's callback appends to while the test thread polls.
    std::mutex mutex;
    std::vector<int> states;
    void add(DestinationManager::State state)
    {
        std::lock_guard<std::mutex> lock(mutex);
        states.push_back(state);
    }
    std::vector<int> get()
    {
        // Returns a copy, so the caller can compare it after the lock is released.
        std::lock_guard<std::mutex> lock(mutex);
        return states;
    }
};

std::shared_ptr<Velto::Queue> registerQueue(Velto::EventCache& registry, const Velto::OutputConfig& config)
{
    // Held exclusively over the getQueue call and released only when the returned pointer has been
    // built.
    std::unique_lock<std::shared_mutex> lock(registry.lock());
    return registry.getQueue(64, config);
}

TEST(DestinationManagerTest, StateFollowsDestinationsAsTheyComeAndGo)
{
    TcpCollector collector("127.0.0.1");
    Velto::EventCache registry(1);
    auto queue = registerQueue(registry, networkOutput(Velto::TCP, "127.0.0.1", collector.port()));
    StateLog log;
    // Declared after the registry and the log, so it is destroyed before them; the callback holds
    // the log by reference.
    DestinationManager manager(&registry, quickTimings(), std::chrono::milliseconds(10));
    manager.setStateCallback([&](DestinationManager::State state) { log.add(state); });
    manager.start();

    ASSERT_TRUE(waitUntil([&] { return log.get().size() >= 1; }));
    EXPECT_EQ(log.get(), (std::vector<int>{0}));
    ASSERT_EQ(manager.destinations().size(), 1u);
    EXPECT_EQ(manager.destinations()[0]->name(), "127.0.0.1:" + std::to_string(collector.port()) + " (TCP)");

    collector.stop();
    ASSERT_TRUE(waitUntil([&] { return log.get().size() >= 2; }));
    // Comparing the whole list, not just its last entry, also catches a state reported twice by
    // the checks that run every 10 ms.
    EXPECT_EQ(log.get(), (std::vector<int>{0, 1}));

    collector.start();
    ASSERT_TRUE(waitUntil([&] { return log.get().size() >= 3; }));
    EXPECT_EQ(log.get(), (std::vector<int>{0, 1, 0}));

    // Events pushed now reach the collector through the manager's worker.
    const std::string expected = offer(*queue, heartbeats(0, 3));
    // TCP is a byte stream and may deliver in pieces, so wait for the full length before comparing
    // contents.
    ASSERT_TRUE(waitUntil([&] { return collector.received().size() >= expected.size(); }));
    EXPECT_EQ(collector.received(), expected);

    // A stop ends with state 1 without a callback; the next start reports 0 again.
    manager.stop();
    EXPECT_TRUE(manager.destinations().empty());
    EXPECT_EQ(log.get(), (std::vector<int>{0, 1, 0}));
    manager.start();
    ASSERT_TRUE(waitUntil([&] { return log.get().size() >= 4; }));
    EXPECT_EQ(log.get(), (std::vector<int>{0, 1, 0, 0}));
    manager.stop();
}

TEST(DestinationManagerTest, ADestinationThatConnectsIsReportedAtOnceNotAtTheNextCheck)
{
    TcpCollector collector("127.0.0.1");
    Velto::EventCache registry(1);
    registerQueue(registry, networkOutput(Velto::TCP, "127.0.0.1", collector.port()));
    StateLog log;
    // The first check makes the worker before its connection is up; the next one is an hour away.
    DestinationManager manager(&registry, quickTimings(), std::chrono::hours(1));
    manager.setStateCallback([&](DestinationManager::State state) { log.add(state); });
    manager.start();
    // waitUntil gives up after 20 s, far short of the hour, so a report left to the next check
    // would fail here.
    ASSERT_TRUE(waitUntil([&] { return !log.get().empty(); }));
    EXPECT_EQ(log.get(), (std::vector<int>{0}));
    manager.stop();
}

TEST(DestinationManagerTest, UdpOutputMakesADestinationAvailable)
{
    UdpCollector collector("::1");
    Velto::EventCache registry(1);
    auto queue = registerQueue(registry, networkOutput(Velto::UDP, "::1", collector.port()));
    StateLog log;
    DestinationManager manager(&registry, quickTimings(), std::chrono::milliseconds(10));
    manager.setStateCallback([&](DestinationManager::State state) { log.add(state); });
    manager.start();
    ASSERT_TRUE(waitUntil([&] { return !log.get().empty(); }));
    EXPECT_EQ(log.get(), (std::vector<int>{0}));
    offer(*queue, heartbeats(0, 4));
    ASSERT_TRUE(waitUntil([&] { return collector.datagrams().size() >= 4; }));
    manager.stop();
}

}  // namespace
