// Queue groups and the queue registry: group push results, synchronising groups with output lists,
// use counts, capacities, and the queued events of an output whose rate limits change.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "QueueTestSupport.h"
#include "fakes/MemorySettingsSource.h"
#include "fakes/TestSettingsStore.h"
#include "velto/agent/OutputSettings.h"
#include "velto/queues/EventCache.h"
#include "velto/queues/QueueGroup.h"

using QueueTest::fileOutput;
using QueueTest::heartbeat;
using QueueTest::messages;
using QueueTest::networkOutput;
using Velto::PushResult;
using Velto::EventCache;
using Velto::OutputConfig;
using Velto::QueueGroup;

namespace {

std::uint64_t usesOf(EventCache& registry, const std::string& key)
{
    for (const auto& entry : registry.queues()) {
        if (entry.first == key) {
            return entry.second.uses;
        }
    }
    return 0;
}

TEST(QueueGroupTest, PushCombinesTheResultsOfItsQueues)
{
    struct Case {
        const char* name;
        std::vector<std::pair<std::uint64_t, int>> queues;  // capacity, nodes queued before
        PushResult expected;
        std::vector<std::size_t> sizesAfter;
    };
    const std::vector<Case> cases = {
        {"empty group", {}, PushResult::Refused, {}},
        {"room everywhere", {{3, 0}, {3, 1}}, PushResult::Taken, {1, 2}},
        {"one full, one with room left", {{2, 2}, {3, 0}}, PushResult::Taken, {2, 1}},
        {"every queue full", {{2, 2}, {1, 1}}, PushResult::Refused, {2, 1}},
        {"the only queue becomes full", {{2, 1}}, PushResult::TakenNowFull, {2}},
        {"one becomes full, one stays with room", {{2, 1}, {3, 0}}, PushResult::Taken, {2, 1}},
        {"both become full", {{1, 0}, {2, 1}}, PushResult::TakenNowFull, {1, 2}},
        {"capacity zero", {{0, 0}}, PushResult::Refused, {0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EventCache registry(1);
        QueueGroup group;
        std::vector<OutputConfig> outputs;
        for (std::size_t i = 0; i < c.queues.size(); ++i) {
            outputs.push_back(networkOutput("192.0.2." + std::to_string(i + 1), 514));
        }
        std::vector<std::shared_ptr<Velto::Queue>> queues;
        {
            std::unique_lock<std::shared_mutex> lock(registry.lock());
            for (std::size_t i = 0; i < c.queues.size(); ++i) {
                queues.push_back(registry.getQueue(c.queues[i].first, outputs[i]));
                group.add(queues.back());
            }
        }
        for (std::size_t i = 0; i < c.queues.size(); ++i) {
            for (int n = 0; n < c.queues[i].second; ++n) {
                QueueTest::offer(*queues[i], heartbeat("old"));
            }
        }
        auto event = heartbeat("new");
        EXPECT_EQ(group.push(event), c.expected);
        for (std::size_t i = 0; i < c.queues.size(); ++i) {
            EXPECT_EQ(queues[i]->size(), c.sizesAfter[i]) << i;
        }
        // Nothing but the queues holds the event; a refused event is held by no node.
        long holders = 0;
        for (const auto& q : queues) {
            for (const auto& m : messages(*q)) {
                holders += m == "new";
            }
        }
        EXPECT_EQ(event.use_count() - 1, holders);
    }
}

TEST(QueueGroupTest, ARetryOffersTheEventOnlyToTheQueuesThatRefusedIt)
{
    EventCache registry(1);
    QueueGroup group;
    const auto roomy = networkOutput("192.0.2.1", 514);
    const auto tight = networkOutput("192.0.2.2", 514);
    registry.syncQueues(group, 1, {roomy, tight});
    group.find(roomy.getId())->setCapacity(5);
    group.push(heartbeat("filler"));  // fills the tight queue

    auto event = heartbeat("retried");
    Velto::PushRecord record;
    EXPECT_EQ(group.push(event, record), PushResult::Taken);
    EXPECT_FALSE(record.complete());
    ASSERT_EQ(record.refused.size(), 1u);
    EXPECT_EQ(record.refused[0], group.find(tight.getId()));
    EXPECT_EQ(record.taken, std::set<std::string>{roomy.getId()});

    // Still full: the roomy queue is not offered the event again.
    EXPECT_EQ(group.push(event, record), PushResult::Refused);
    EXPECT_EQ(messages(*group.find(roomy.getId())), (std::vector<std::string>{"filler", "retried"}));

    group.find(tight.getId())->removeFront(1);
    EXPECT_EQ(group.push(event, record), PushResult::TakenNowFull);
    EXPECT_TRUE(record.complete());
    EXPECT_EQ(messages(*group.find(roomy.getId())), (std::vector<std::string>{"filler", "retried"}));
    EXPECT_EQ(messages(*group.find(tight.getId())), std::vector<std::string>{"retried"});
}

TEST(QueueGroupTest, EveryQueueGetsItsOwnNodeSharingTheOneEvent)
{
    EventCache registry(1);
    QueueGroup group;
    registry.syncQueues(group, 5, {networkOutput("192.0.2.1", 514), fileOutput("/tmp/x.log")});
    auto event = heartbeat("shared");
    EXPECT_EQ(group.push(event), PushResult::Taken);
    const auto entries = registry.queues();
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].second.queue->front(), event);
    EXPECT_EQ(entries[1].second.queue->front(), event);
    bool flag = true;
    entries[0].second.queue->remove(event, flag);
    EXPECT_EQ(entries[1].second.queue->front(), event);
}

TEST(QueueGroupTest, SyncKeepsOneQueuePerKeyWithTheLaterConfiguration)
{
    EventCache registry(1);
    QueueGroup group;
    EXPECT_TRUE(registry.queues().empty());
    auto a = networkOutput("192.0.2.1", 514);
    auto sameKey = a;
    sameKey.network.tlsAuthKey = "not part of the key";
    registry.syncQueues(group, 10, {a, sameKey, networkOutput("192.0.2.2", 514)});
    EXPECT_EQ(group.size(), 2u);
    const auto queue = group.find(a.getId());
    ASSERT_NE(queue, nullptr);
    EXPECT_EQ(queue->configuration().network.tlsAuthKey, "not part of the key");
    EXPECT_EQ(usesOf(registry, a.getId()), 1u);
    EXPECT_EQ(group.queueNames().count(a.getId()), 1u);
}

TEST(QueueGroupTest, UseCountsFollowTheGroupsThatListAKey)
{
    EventCache registry(1);
    QueueGroup events;
    QueueGroup heartbeats;
    const auto shared = networkOutput("192.0.2.1", 514);
    const auto other = fileOutput("/var/log/out.log");
    registry.syncQueues(events, 10, {shared});
    registry.syncQueues(heartbeats, 10, {shared, other});
    EXPECT_EQ(usesOf(registry, shared.getId()), 2u);
    EXPECT_EQ(usesOf(registry, other.getId()), 1u);
    EXPECT_EQ(events.find(shared.getId()), heartbeats.find(shared.getId()));

    // Syncing again with the same list changes no count.
    registry.syncQueues(events, 10, {shared});
    EXPECT_EQ(usesOf(registry, shared.getId()), 2u);

    registry.syncQueues(events, 10, {});
    EXPECT_TRUE(events.isEmpty());
    EXPECT_EQ(usesOf(registry, shared.getId()), 1u);
    const auto kept = heartbeats.find(shared.getId());
    registry.syncQueues(heartbeats, 10, {other});
    EXPECT_EQ(usesOf(registry, shared.getId()), 0u);
    EXPECT_EQ(registry.queues().size(), 1u);
    EXPECT_EQ(heartbeats.size(), 1u);
    // The queue lives on while another owner (a worker) still holds it.
    EXPECT_EQ(kept->name(), shared.getId());
}

TEST(QueueGroupTest, AKeptQueueTakesTheNewCapacityAndKeepsItsOldestNodes)
{
    EventCache registry(1);
    QueueGroup group;
    const auto output = networkOutput("192.0.2.1", 514);
    registry.syncQueues(group, 20, {output});
    for (int i = 0; i < 10; ++i) {
        group.push(heartbeat("e" + std::to_string(i)));
    }
    registry.syncQueues(group, 4, {output});
    const auto queue = group.find(output.getId());
    EXPECT_EQ(queue->capacity(), 4u);
    EXPECT_EQ(messages(*queue), (std::vector<std::string>{"e0", "e1", "e2", "e3"}));

    // A second group listing the key with another capacity resizes the same queue.
    QueueGroup other;
    registry.syncQueues(other, 6, {output});
    EXPECT_EQ(queue->capacity(), 6u);
}

TEST(QueueGroupTest, TheCacheSizeIsSplitOverTheNetworkOutputs)
{
    OrvaneTest::TestSettingsStore store;
    OrvaneTest::MemorySettingsSource local{true, "local"};
    store.schema.setDefaultNumber("Network", "CacheSize", 10000);
    store.addSource(4, &local, "LR", 5000);
    struct Case {
        std::vector<OutputConfig> outputs;
        std::uint64_t capacity;
    };
    const std::vector<Case> cases = {
        {{networkOutput("192.0.2.1", 514), networkOutput("192.0.2.2", 514), networkOutput("192.0.2.3", 514)}, 333},
        {{fileOutput("/var/log/a.log")}, 1000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.capacity);
        local.set("Network", "CacheSize", "1000");
        ASSERT_TRUE(store.load(0));
        std::uint64_t capacity = 0;
        {
            Velto::SettingsLock lock(store);
            capacity = Velto::OutputSettings::getCacheSize(lock, store, c.outputs);
        }
        EXPECT_EQ(capacity, c.capacity);
        EventCache registry(1);
        QueueGroup group;
        registry.syncQueues(group, capacity, c.outputs);
        std::vector<PushResult> results;
        for (std::uint64_t i = 0; i <= capacity; ++i) {
            results.push_back(group.push(heartbeat("e")));
        }
        EXPECT_EQ(results[capacity - 2], PushResult::Taken);
        EXPECT_EQ(results[capacity - 1], PushResult::TakenNowFull);
        EXPECT_EQ(results[capacity], PushResult::Refused);
        for (const auto& entry : registry.queues()) {
            EXPECT_EQ(entry.second.queue->capacity(), c.capacity);
            EXPECT_EQ(entry.second.queue->size(), c.capacity);
        }
    }
}

TEST(QueueGroupTest, AnOutputWhoseRateLimitChangesKeepsItsQueuedEvents)
{
    EventCache registry(1);
    QueueGroup events;
    QueueGroup heartbeats;
    const auto before = networkOutput("192.0.2.1", 514);
    const auto after = networkOutput("192.0.2.1", 514, 500);
    ASSERT_NE(before.getId(), after.getId());
    ASSERT_EQ(before.getTargetId(), after.getTargetId());
    registry.syncQueues(events, 10, {before});
    registry.syncQueues(heartbeats, 10, {before});
    events.push(heartbeat("old1"));
    events.push(heartbeat("old2"));

    // The first group moves on; the old queue still serves the other group and keeps its events.
    registry.syncQueues(events, 10, {after});
    EXPECT_EQ(messages(*events.find(after.getId())), std::vector<std::string>{});
    events.push(heartbeat("new1"));
    EXPECT_EQ(messages(*heartbeats.find(before.getId())), (std::vector<std::string>{"old1", "old2"}));

    // The last group lets go of the old queue: its events go ahead of the newer ones.
    registry.syncQueues(heartbeats, 10, {after});
    EXPECT_EQ(registry.queues().size(), 1u);
    EXPECT_EQ(usesOf(registry, after.getId()), 2u);
    EXPECT_EQ(messages(*events.find(after.getId())), (std::vector<std::string>{"old1", "old2", "new1"}));

    // An output that is really gone takes its events with it.
    QueueGroup lone;
    registry.syncQueues(lone, 10, {networkOutput("192.0.2.9", 514)});
    lone.push(heartbeat("x"));
    registry.syncQueues(lone, 10, {});
    EXPECT_EQ(messages(*events.find(after.getId())), (std::vector<std::string>{"old1", "old2", "new1"}));
}

TEST(QueueGroupTest, ListenerAndMembership)
{
    EventCache registry(1);
    QueueGroup group;
    const auto a = networkOutput("192.0.2.1", 514);
    const auto b = networkOutput("192.0.2.2", 514);
    registry.syncQueues(group, 3, {a, b});
    int calls = 0;
    group.setListener([&](std::shared_ptr<Velto::Queue>, std::shared_ptr<Velto::Event>, Velto::Queue::CallbackType) {
        ++calls;
    });
    group.find(a.getId())->notifyListener(nullptr, Velto::Queue::RATE_LIMIT_CLEARED);
    group.find(b.getId())->notifyListener(nullptr, Velto::Queue::RATE_LIMIT_CLEARED);
    EXPECT_EQ(calls, 2);
    group.remove(a.getId());
    EXPECT_EQ(group.queueNames(), std::set<std::string>{b.getId()});
    group.clear();
    EXPECT_TRUE(group.isEmpty());
    EXPECT_EQ(registry.queues().size(), 2u);  // the registry is not touched
}

}  // namespace
