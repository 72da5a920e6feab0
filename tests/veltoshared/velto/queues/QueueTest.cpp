// The bounded queue of one output: pushes and their results, refusal when full, capacity changes,
// removal, the node-drop rule, the one-shot wake-up and the listener.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "QueueTestSupport.h"
#include "velto/queues/AsyncConditional.h"
#include "velto/queues/Queue.h"

using QueueTest::heartbeat;
using QueueTest::makeQueue;
using QueueTest::messages;
using QueueTest::offer;
using Velto::PushResult;
using Velto::EventNode;
using Velto::Queue;

namespace {

// Offers e0, e1 and so on, and returns those names whatever the pushes answered, so a count above
// the free room returns names that were never queued. The numbering restarts at e0 on each call.
std::vector<std::string> fill(Queue& queue, int count)
{
    std::vector<std::string> names;
    for (int i = 0; i < count; ++i) {
        names.push_back("e" + std::to_string(i));
        offer(queue, heartbeat(names.back()));
    }
    return names;
}

// Both queues are empty here, so it is the flag passed to makeNode, not the state of the ring,
// that decides. Policy 1 answers a true flag with a null node, while policy 0 builds the node
// anyway.
TEST(QueueTest, MakeNodeRefusesAFullQueueUnderPolicyOne)
{
    const Velto::Queue policyOne(1, 4, QueueTest::networkOutput("192.0.2.1", 514));
    const Velto::Queue policyZero(0, 4, QueueTest::networkOutput("192.0.2.1", 514));
    // The id source is static and other tests draw from it, so the expectation is relative to a
    // reading taken here. If this reading is 10, the refused call accounts for 11 and the node
    // that is built gets 12.
    const auto before = Velto::EventNode::nextId();
    EXPECT_EQ(policyOne.makeNode(heartbeat("a"), true), nullptr);
    auto made = policyOne.makeNode(heartbeat("a"), false);
    ASSERT_NE(made, nullptr);
    EXPECT_EQ(made->id, before + 2);  // the refusal used up a number too
    EXPECT_NE(policyZero.makeNode(heartbeat("a"), true), nullptr);
}

TEST(QueueTest, PushReportsQueuedAndFullAndRefusesWhenFull)
{
    auto queue = makeQueue(2);
    EXPECT_TRUE(queue->isEmpty());
    EXPECT_EQ(offer(*queue, heartbeat("a")), PushResult::Taken);
    EXPECT_EQ(offer(*queue, heartbeat("b")), PushResult::TakenNowFull);
    EXPECT_TRUE(queue->isFull());
    EXPECT_EQ(offer(*queue, heartbeat("c")), PushResult::Refused);
    EXPECT_EQ(messages(*queue), (std::vector<std::string>{"a", "b"}));

    // An empty node, or a caller that already found the queue full, queues nothing.
    auto roomy = makeQueue(5);
    bool full = false;
    EXPECT_EQ(roomy->push(nullptr, full), PushResult::Refused);
    // Five slots are free, yet the true flag alone makes push refuse: it goes by what the caller
    // found and not only by the ring.
    full = true;
    EXPECT_EQ(roomy->push(std::make_shared<EventNode>(heartbeat("x")), full), PushResult::Refused);
    EXPECT_TRUE(roomy->isEmpty());
}

// A producer that found the queue full hears once when removals have freed half of it; removals
// nobody waits for stay silent.
TEST(QueueTest, RoomIsAnnouncedOnceAfterAProducerFoundTheQueueFull)
{
    auto queue = makeQueue(2);
    int rooms = 0;
    queue->setRoomListener([&rooms] { ++rooms; });
    offer(*queue, heartbeat("a"));
    // One node in a ring of two never filled it and no push was refused, so freeing the slot
    // announces nothing.
    queue->removeFront(1);
    EXPECT_EQ(rooms, 0);

    fill(*queue, 2);  // the second push fills the ring
    // Half of two is one, so this removal already reaches the threshold. The next one frees more
    // room but belongs to the same full period and stays silent.
    queue->removeFront(1);
    EXPECT_EQ(rooms, 1);
    queue->removeFront(1);
    EXPECT_EQ(rooms, 1);

    fill(*queue, 2);
    // The ring has been filled and a push refused as well, yet the removal below raises the count
    // by one only, from 1 to 2. With a null event, remove takes the oldest node.
    EXPECT_EQ(offer(*queue, heartbeat("refused")), PushResult::Refused);
    bool flag = true;
    queue->remove(nullptr, flag);
    EXPECT_EQ(rooms, 2);

    // A producer is told only once half the ring is free, so it refills in runs.
    auto wide = makeQueue(8);
    int wideRooms = 0;
    wide->setRoomListener([&wideRooms] { ++wideRooms; });
    fill(*wide, 8);
    // Three free slots out of eight are still below half; the fourth removal reaches it.
    wide->removeFront(3);
    EXPECT_EQ(wideRooms, 0);
    wide->removeFront(1);
    EXPECT_EQ(wideRooms, 1);
}

TEST(QueueTest, APushThatFindsTheRingFullIsRefusedAndReplacesNothing)
{
    // The producer saw room (full false) but the ring filled meanwhile.
    auto queue = makeQueue(2);
    fill(*queue, 2);
    // Set by hand instead of through offer, which would read isFull() first and never get this far
    // with a false flag. Push takes the flag by reference and turns it true, so the caller learns
    // that the ring filled.
    bool full = false;
    auto node = std::make_shared<EventNode>(heartbeat("late"));
    EXPECT_EQ(queue->push(node, full), PushResult::Refused);
    EXPECT_TRUE(full);
    // An accepted push leaves this count at 1, so 0 shows that the refused node was not marked as
    // queued.
    EXPECT_EQ(node->queued, 0);
    EXPECT_EQ(messages(*queue), (std::vector<std::string>{"e0", "e1"}));
}

// Nothing is removed while the producers run, and even two of them offer 800 events for 500 slots.
// So exactly 500 pushes must be accepted, and the queue must hold just those events.
TEST(QueueTest, RacingProducersNeverOverfillOrDisplaceAcceptedEvents)
{
    constexpr int kCapacity = 500;
    constexpr int kPerThread = 400;
    for (int producers : {2, 4}) {
        SCOPED_TRACE(producers);
        auto queue = makeQueue(kCapacity);
        // Sized before the threads start, so the outer vector never moves. Each thread appends
        // only to its own inner list, and the lists are read after the joins, so no lock is
        // needed.
        std::vector<std::vector<std::string>> accepted(producers);
        std::vector<std::thread> threads;
        std::atomic<bool> go{false};
        for (int t = 0; t < producers; ++t) {
            // The index is captured by value because the loop goes on changing it. The spin on the
            // flag holds the early threads back until all have been created, so that their pushes
            // overlap.
            threads.emplace_back([&, t] {
                while (!go.load()) {
                }
                for (int i = 0; i < kPerThread; ++i) {
                    const std::string name = std::to_string(t) + ":" + std::to_string(i);
                    if (offer(*queue, heartbeat(name)) != PushResult::Refused) {
                        accepted[t].push_back(name);
                    }
                }
            });
        }
        go.store(true);
        for (auto& thread : threads) {
            thread.join();
        }
        std::vector<std::string> all;
        for (const auto& list : accepted) {
            all.insert(all.end(), list.begin(), list.end());
        }
        ASSERT_EQ(all.size(), static_cast<std::size_t>(kCapacity));
        auto queued = messages(*queue);
        // The queue holds the producers' events interleaved, while the accepted lists are joined
        // thread by thread, so only the sorted contents can be compared. A displaced or doubled
        // event would still show up as a difference.
        std::sort(queued.begin(), queued.end());
        std::sort(all.begin(), all.end());
        EXPECT_EQ(queued, all);
    }
}

// Pushes 6000 events through 64 slots, so the producers keep meeting a full ring while the
// consumer drains. Order is checked per producer only, since the interleaving between producers is
// not fixed.
TEST(QueueTest, AConsumerDrainingRunsGetsEveryEventOnceInEachProducersOrder)
{
    constexpr int kProducers = 3;
    constexpr int kPerThread = 2000;
    auto queue = makeQueue(64);
    std::vector<std::thread> threads;
    for (int t = 0; t < kProducers; ++t) {
        threads.emplace_back([&, t] {
            // The index moves on only after an accepted push, so a refused event is offered again
            // under the same name and no number is skipped.
            for (int i = 0; i < kPerThread;) {
                if (offer(*queue, heartbeat(std::to_string(t) + ":" + std::to_string(i))) != PushResult::Refused) {
                    ++i;
                } else {
                    std::this_thread::yield();
                }
            }
        });
    }
    // The next number expected from each producer. When "1:25" arrives, next[1] must be 25 and
    // then becomes 26. After a mismatch it stays put, so one lost event makes the later ones of
    // that producer count as misordered too.
    std::vector<int> next(kProducers, 0);
    int misordered = 0;
    int drained = 0;
    std::vector<std::shared_ptr<Velto::Event>> run;
    while (drained < kProducers * kPerThread) {
        run.clear();
        // Reading and removing are two separate calls. They concern the same nodes because this
        // thread is the only one that removes and the producers only add behind them.
        const std::size_t n = queue->frontRun(16, run);
        for (const auto& event : run) {
            const std::string text = event->toRawString();
            const int t = std::stoi(text.substr(0, text.find(':')));
            // Checked after the producers are joined: an assertion here would leave them running.
            if (t < 0 || t >= kProducers || text != std::to_string(t) + ":" + std::to_string(next[t])) {
                ++misordered;
                continue;
            }
            ++next[t];
        }
        drained += static_cast<int>(queue->removeFront(n));
        if (n == 0) {
            std::this_thread::yield();
        }
    }
    for (auto& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(misordered, 0);
    EXPECT_TRUE(queue->isEmpty());
    EXPECT_EQ(next, std::vector<int>(kProducers, kPerThread));
}

TEST(QueueTest, AWorkerThatSleepsWhenItFindsTheQueueEmptyIsWokenForEveryPush)
{
    // The worker's emptiness check takes no lock; a push racing with it must still wake the worker
    // (through waitAsync's own check) and every event must arrive once, in order.
    constexpr int kEvents = 20000;
    boost::asio::io_context io;
    auto queue = makeQueue(64);
    queue->setWaiter(std::make_shared<Velto::AsyncConditional>(io));
    std::atomic<bool> produced{false};
    std::thread producer([&] {
        for (int i = 0; i < kEvents;) {
            if (offer(*queue, heartbeat(std::to_string(i))) != PushResult::Refused) {
                ++i;
            } else {
                std::this_thread::yield();
            }
        }
        produced.store(true);
    });
    int next = 0;
    int misordered = 0;
    std::vector<std::shared_ptr<Velto::Event>> run;
    // One pass handles at most 16 events and then posts itself again. On an empty queue it arms
    // the wait and returns, so from there on only a push can bring it back. It captures itself by
    // reference, so the variable has to outlive every run of the context.
    std::function<void()> pass = [&] {
        if (queue->isEmpty()) {
            queue->waitAsync(pass);
            return;
        }
        run.clear();
        const std::size_t n = queue->frontRun(16, run);
        for (const auto& event : run) {
            if (event->toRawString() != std::to_string(next)) {
                ++misordered;
            }
            ++next;
        }
        queue->removeFront(n);
        boost::asio::post(io, pass);
    };
    pass();
    bool lost = false;
    while (next < kEvents) {
        // Read before the context runs. Read afterwards, the flag could turn true through a push
        // made just after run() returned, and that wake-up would be taken for a lost one.
        const bool allPushed = produced.load();
        // Once run() has returned for want of work the context counts as stopped, and another
        // run() would return at once without this call.
        io.restart();
        if (io.run() == 0 && allPushed) {
            // Every push happened before this turn, yet nothing woke the worker.
            lost = true;
            break;
        }
    }
    // This cannot hang: the loop above ends only when every event has been consumed or after the
    // producer has reported its last push.
    producer.join();
    EXPECT_FALSE(lost);
    EXPECT_EQ(misordered, 0);
    EXPECT_EQ(next, kEvents);
    EXPECT_TRUE(queue->isEmpty());
    queue->setWaiter(nullptr);
}

// With no slots the queue is full and empty at the same time, so code that waits for room here
// would wait for ever.
TEST(QueueTest, CapacityZeroKeepsTheQueueEmpty)
{
    auto queue = makeQueue(0);
    EXPECT_TRUE(queue->isFull());
    EXPECT_EQ(offer(*queue, heartbeat("a")), PushResult::Refused);
    EXPECT_TRUE(queue->isEmpty());
    EXPECT_EQ(queue->front(), nullptr);
}

TEST(QueueTest, CapacityChangesKeepTheOldestNodes)
{
    struct Case {
        int count;
        std::uint64_t capacity;
        std::vector<std::string> kept;
    };
    const std::vector<Case> cases = {
        {5, 3, {"e0", "e1", "e2"}},
        {10, 4, {"e0", "e1", "e2", "e3"}},
        {3, 8, {"e0", "e1", "e2"}},
        {3, 0, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.capacity);
        auto queue = makeQueue(10);
        // Wrap the ring first so that the kept nodes do not start at the first slot.
        fill(*queue, 4);
        // Four nodes in and four out move the start along, so the case with ten nodes runs over
        // the end of the ring before the capacity changes.
        queue->removeFront(4);
        fill(*queue, c.count);
        queue->setCapacity(c.capacity);
        EXPECT_EQ(queue->capacity(), c.capacity);
        EXPECT_EQ(messages(*queue), c.kept);
        // Only the growth from 3 nodes to capacity 8 has room left; in the other cases the kept
        // nodes fill the new capacity exactly.
        if (c.capacity > c.kept.size()) {
            EXPECT_NE(offer(*queue, heartbeat("new")), PushResult::Refused);
            EXPECT_EQ(messages(*queue).back(), "new");
        }
    }
}

TEST(QueueTest, RemoveTakesTheGivenNodeAndKeepsTheOrderOfTheOthers)
{
    struct Case {
        const char* name;
        int which;  // index of the event to remove; -1 none given; -2 an event no node holds
        std::vector<std::string> left;
    };
    const std::vector<Case> cases = {
        {"oldest", 0, {"e1", "e2", "e3", "e4"}},
        {"middle", 2, {"e0", "e1", "e3", "e4"}},
        {"newest", 4, {"e0", "e1", "e2", "e3"}},
        {"no event", -1, {"e1", "e2", "e3", "e4"}},
        {"unknown event", -2, {"e0", "e1", "e2", "e3", "e4"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto queue = makeQueue(5);
        // Start the ring in its middle so that the removal crosses its end.
        fill(*queue, 3);
        queue->removeFront(3);
        std::vector<std::shared_ptr<Velto::Event>> events;
        for (int i = 0; i < 5; ++i) {
            events.push_back(heartbeat("e" + std::to_string(i)));
            offer(*queue, events.back());
        }
        std::shared_ptr<Velto::Event> target;
        if (c.which >= 0) {
            target = events[c.which];
        } else if (c.which == -2) {
            // The same text as a queued event but another object: nodes are matched by the event's
            // identity, so nothing leaves.
            target = heartbeat("e2");
        }
        bool flag = true;
        queue->remove(target, flag);
        EXPECT_EQ(messages(*queue), c.left);
        // The flag comes back false for the unknown event too, where no node left, so it does not
        // prove a removal. On an empty queue, below, it keeps the value passed in.
        EXPECT_FALSE(flag);
    }

    auto empty = makeQueue(3);
    bool flag = true;
    empty->remove(nullptr, flag);
    EXPECT_TRUE(flag);
    EXPECT_TRUE(empty->isEmpty());
}

TEST(QueueTest, ALeavingNodeDropsItsEventOnlyWhenItsSecondIdIsZero)
{
    for (std::uint64_t secondId : {std::uint64_t(0), std::uint64_t(7)}) {
        SCOPED_TRACE(secondId);
        auto queue = makeQueue(3);
        // The test keeps its own pointer to the node, so the node can still be examined after
        // leaving the queue. With second id 0 the event is gone and the flag false; with 7 the
        // event stays and the flag remains true.
        auto node = std::make_shared<EventNode>(heartbeat("a"));
        node->secondId = secondId;
        bool full = false;
        ASSERT_EQ(queue->push(node, full), PushResult::Taken);
        EXPECT_EQ(node->queued, 1);
        bool flag = true;
        queue->remove(nullptr, flag);
        EXPECT_EQ(node->event == nullptr, secondId == 0);
        EXPECT_EQ(flag, secondId != 0);
    }
}

TEST(QueueTest, FrontAndRunsReadWithoutRemoving)
{
    auto queue = makeQueue(10);
    EXPECT_EQ(queue->front(), nullptr);
    fill(*queue, 6);
    EXPECT_EQ(queue->front()->toRawString(), "e0");
    std::vector<std::shared_ptr<Velto::Event>> run;
    EXPECT_EQ(queue->frontRun(4, run), 4u);
    EXPECT_EQ(run.back()->toRawString(), "e3");
    EXPECT_EQ(queue->size(), 6u);
    EXPECT_EQ(queue->removeFront(4), 4u);
    EXPECT_EQ(messages(*queue), (std::vector<std::string>{"e4", "e5"}));
    // Asking for more than is queued is allowed: the two remaining nodes go and the result is the
    // number really removed.
    EXPECT_EQ(queue->removeFront(10), 2u);
    EXPECT_TRUE(queue->isEmpty());
}

TEST(QueueTest, DescribeEndsInTheCount)
{
    auto queue = makeQueue(10);
    fill(*queue, 7);
    const std::string text = queue->describe();
    EXPECT_EQ(text.rfind("Q:", 0), 0u);
    // Compares the last two characters, so the count has to stay a single digit.
    EXPECT_EQ(text.substr(text.size() - 2), ":7");
}

TEST(QueueTest, TheWakeUpIsPostedOnceAndNeverLost)
{
    boost::asio::io_context io;
    auto queue = makeQueue(10);
    auto waiter = std::make_shared<Velto::AsyncConditional>(io);
    int woken = 0;

    // Without a waiter the handler is dropped.
    queue->waitAsync([&] { ++woken; });
    offer(*queue, heartbeat("x"));
    io.run();
    io.restart();
    EXPECT_EQ(woken, 0);
    // The leftover node has to go, or the next wait would find it and be woken without a push.
    queue->clear();

    queue->setWaiter(waiter);
    queue->waitAsync([&] { ++woken; });
    EXPECT_EQ(io.poll(), 0u);  // nothing posted before a push
    io.restart();
    offer(*queue, heartbeat("a"));
    // The first push uses up the pending handler, so the second finds none and the count ends at
    // 1, with both nodes queued.
    offer(*queue, heartbeat("b"));
    EXPECT_EQ(woken, 0);  // never inside the push
    io.run();
    io.restart();
    EXPECT_EQ(woken, 1);
    EXPECT_EQ(queue->size(), 2u);

    // Nodes already queued: the wait returns at once, without another push.
    queue->waitAsync([&] { ++woken; });
    io.run();
    io.restart();
    EXPECT_EQ(woken, 2);

    // A handler still pending is replaced, not run.
    queue->clear();
    int replaced = 0;
    queue->waitAsync([&] { ++replaced; });
    queue->waitAsync([&] { ++woken; });
    offer(*queue, heartbeat("c"));
    io.run();
    io.restart();
    EXPECT_EQ(replaced, 0);
    EXPECT_EQ(woken, 3);

    // A removed waiter wakes nobody.
    queue->clear();
    queue->waitAsync([&] { ++woken; });
    // The wait was armed on an empty queue, so it is pending when its waiter is taken away; the
    // push that follows must not run it.
    queue->setWaiter(nullptr);
    offer(*queue, heartbeat("d"));
    io.run();
    EXPECT_EQ(woken, 3);
}

TEST(QueueTest, TheListenerHearsOfTheQueueTheEventAndTheType)
{
    auto queue = makeQueue(3);
    queue->notifyListener(nullptr, Queue::RATE_LIMIT_REACHED);  // no listener: nothing
    std::vector<std::pair<Queue*, int>> heard;
    std::shared_ptr<Velto::Event> heardEvent;
    queue->setListener([&](std::shared_ptr<Queue> q, std::shared_ptr<Velto::Event> e, Queue::CallbackType type) {
        heard.emplace_back(q.get(), type);
        heardEvent = e;
    });
    auto event = heartbeat("sent");
    queue->notifyListener(nullptr, Queue::RATE_LIMIT_REACHED);
    queue->notifyListener(event, Queue::EVENT_SENT);
    ASSERT_EQ(heard.size(), 2u);
    // The types are compared as plain numbers, 0 for RATE_LIMIT_REACHED and 2 for EVENT_SENT, so
    // reordering the enumerators fails this test.
    EXPECT_EQ(heard[0], std::make_pair(queue.get(), 0));
    EXPECT_EQ(heard[1], std::make_pair(queue.get(), 2));
    EXPECT_EQ(heardEvent, event);
}

TEST(QueueTest, ConfigurationRenamesTheQueue)
{
    const auto first = QueueTest::networkOutput("192.0.2.1", 514);
    // Host and port equal those of the first output and only the rate limit differs, so the rename
    // can be seen only because the limit is part of what getId() returns.
    const auto second = QueueTest::networkOutput("192.0.2.1", 514, 100);
    auto queue = makeQueue(3, first);
    EXPECT_EQ(queue->name(), first.getId());
    queue->setConfiguration(second);
    EXPECT_EQ(queue->name(), second.getId());
    EXPECT_EQ(queue->configuration().getId(), second.getId());
}

}  // namespace
