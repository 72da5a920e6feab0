/*
 * Drives the plain TCP destination against loopback collectors and checks which bytes arrive, in
 * what order, and what stays queued when something goes wrong. The destination advances only while
 * the test runs delivery.io, whereas the collectors work on their own threads, so a test uses
 * runUntil when the destination must act and waitUntil when it only waits for bytes already sent.
 * Retry, rate limit and write deadline are observed through the queue, the listener and the
 * connection counts. The timings are shortened or stretched so that the timer under test decides
 * the result.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "DestinationTestSupport.h"
#include "velto/destinations/TCPNetworkDestination.h"

namespace {

using namespace DestinationTest;
using Velto::NetworkDestination;
using Velto::TCPNetworkDestination;

// A TCP destination whose tick the test gives by hand.
class HandTickedTCP : public TCPNetworkDestination {
public:
    HandTickedTCP(boost::asio::io_context& io, const std::string& host, std::int32_t port,
                  Velto::DestinationTimings timings)
        : TCPNetworkDestination(io, host, port, timings)
    {
    }
    // Calls the tick handler with a success code, as if the timer had expired, so a test decides
    // exactly when the rate limit is renewed.
    void tickNow() { onTick(boost::system::error_code()); }
    std::uint64_t drainReads() const { return _drainReads; }
    std::uint64_t drainedBytes() const { return _drainedBytes; }
};

TEST(TCPNetworkDestinationTest, CollectorReceivesTheExactBytesOfARunInOrder)
{
    // The same run goes over IPv4 and IPv6. The status string joins host and port without
    // brackets, so the second pass starts with "::1:".
    for (const std::string address : {"127.0.0.1", "::1"}) {
        SCOPED_TRACE(address);
        TcpCollector collector(address);
        Delivery delivery;
        const auto config = networkOutput(Velto::TCP, address, collector.port());
        delivery.start(Velto::Destination::create<TCPNetworkDestination>(delivery.io, address, collector.port(),
                                                                         quickTimings()),
                       config);
        // More than one write carries, queued before the destination connects.
        const std::string expected = offer(*delivery.queue, heartbeats(0, 600));
        ASSERT_TRUE(runUntil(delivery.io, [&] { return collector.received().size() >= expected.size(); }));
        EXPECT_EQ(collector.received(), expected);
        // The last bytes can reach the collector before the write completion is handled here, so
        // the statistics are read only once the queue is empty.
        EXPECT_TRUE(runUntil(delivery.io, [&] { return delivery.queue->isEmpty(); }));
        EXPECT_EQ(delivery.destination->getStatistics().totalEvents(), 600u);
        EXPECT_EQ(delivery.destination->getStatistics().totalBytes(), static_cast<double>(expected.size()));
        EXPECT_EQ(collector.connectionsAccepted(), 1u);
        EXPECT_EQ(delivery.destination->statusString(),
                  address + ":" + std::to_string(collector.port()) + ":TCP:Connected:Available:1");
    }
}

TEST(TCPNetworkDestinationTest, CollectorThatTalksBackIsDrainedInBlocksWhileEveryEventIsDelivered)
{
    // Far more than the socket buffers hold: the destination reads it while it sends.
    const std::size_t talkBack = 4u << 20;
    TcpCollector collector("127.0.0.1", talkBack);
    Delivery delivery;
    auto destination =
        Velto::Destination::create<HandTickedTCP>(delivery.io, "127.0.0.1", collector.port(), quickTimings());
    delivery.start(destination, networkOutput(Velto::TCP, "127.0.0.1", collector.port()));
    const std::string expected = offer(*delivery.queue, heartbeats(0, 600));

    // Both directions must finish. If the destination stopped reading while it sent, the drained
    // count would stall and the wait would fail.
    ASSERT_TRUE(runUntil(delivery.io, [&] {
        return collector.received().size() >= expected.size() &&
               destination->drainedBytes() >= talkBack;
    }));
    EXPECT_EQ(collector.received(), expected);
    EXPECT_TRUE(runUntil(delivery.io, [&] { return delivery.queue->isEmpty(); }));
    EXPECT_EQ(destination->drainedBytes(), talkBack);
    // A read may come back with less than a block when it overtakes the collector; on average each
    // still takes a good share of one.
    EXPECT_LE(destination->drainReads(),
              4 * talkBack / TCPNetworkDestination::drainBlockSize);
    EXPECT_TRUE(destination->isAvailable());
}

TEST(TCPNetworkDestinationTest, CollectorRestartedOnTheSamePortGetsEveryEventInOrder)
{
    TcpCollector collector("127.0.0.1");
    Delivery delivery;
    const auto config = networkOutput(Velto::TCP, "127.0.0.1", collector.port());
    delivery.start(Velto::Destination::create<TCPNetworkDestination>(delivery.io, "127.0.0.1", collector.port(),
                                                                     quickTimings()),
                   config);
    std::string expected = offer(*delivery.queue, heartbeats(0, 5));
    // The first five events must have arrived before the collector stops. Otherwise some could be
    // lost or sent twice, and the exact comparison at the end would not hold.
    ASSERT_TRUE(runUntil(delivery.io, [&] { return collector.received().size() >= expected.size(); }));

    collector.stop();
    // The drain read notices the closed connection without any write.
    ASSERT_TRUE(runUntil(delivery.io, [&] { return !delivery.destination->isAvailable(); }));
    expected += offer(*delivery.queue, heartbeats(5, 5));
    for (int i = 0; i < 10; ++i) {
        // An io_context that has run out of work stays stopped, and run_for would then return at
        // once. The restart makes each of the ten rounds, about 50 ms in all, give the retries a
        // chance to run.
        delivery.io.restart();
        delivery.io.run_for(5ms);
    }
    // Failed reconnects must leave the queue untouched, so all five new events are still waiting.
    EXPECT_EQ(delivery.queue->size(), 5u);

    collector.start();
    ASSERT_TRUE(runUntil(delivery.io, [&] { return collector.received().size() >= expected.size(); }));
    EXPECT_EQ(collector.received(), expected);
    // At least two connections, one before and one after the restart. The exact number is not
    // fixed.
    EXPECT_GE(collector.connectionsAccepted(), 2u);
    EXPECT_TRUE(runUntil(delivery.io, [&] { return delivery.queue->isEmpty(); }));
}

TEST(TCPNetworkDestinationTest, CollectorThatIsDownIsRetriedUntilItListens)
{
    std::uint16_t port = 0;
    {
        // Borrows a free port and gives it up at the end of the block, so that connecting to it is
        // refused.
        TcpCollector probe("127.0.0.1");
        port = probe.port();
    }
    Delivery delivery;
    auto destination =
        Velto::Destination::create<TCPNetworkDestination>(delivery.io, "127.0.0.1", port, quickTimings());
    delivery.start(destination, networkOutput(Velto::TCP, "127.0.0.1", port));
    // A connect that is refused leads to the delay and a new attempt.
    ASSERT_TRUE(runUntil(delivery.io, [&] {
        return std::static_pointer_cast<NetworkDestination>(destination)->state() == NetworkDestination::ConnectDelay;
    }));
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    // The text stops at the bracket because the seconds after it change.
    EXPECT_EQ(destination->statusString().rfind("127.0.0.1:" + std::to_string(port) + ":TCP:Connect Delay (", 0), 0u);
    EXPECT_EQ(destination->name(), "127.0.0.1:" + std::to_string(port) + " (TCP)");
}

TEST(TCPNetworkDestinationTest, RateLimitOfTwoLetsTwoEventsThroughPerTick)
{
    TcpCollector collector("127.0.0.1");
    Delivery delivery;
    auto timings = quickTimings();
    timings.tick = std::chrono::hours(1);  // the test gives the ticks
    auto destination = Velto::Destination::create<HandTickedTCP>(delivery.io, "127.0.0.1", collector.port(), timings);
    // The last argument is the limit of two events per tick.
    const auto config = networkOutput(Velto::TCP, "127.0.0.1", collector.port(), 2);
    std::vector<int> notices;
    int sentAtFirstBlock = -1;
    int sent = 0;
    delivery.start(destination, config);
    // Installed before any event is offered, so no sent event or notice is missed. Sent events are
    // only counted. Other notices are stored as numbers, and the count at the first block is kept
    // apart because sending goes on after later ticks.
    delivery.queue->setListener([&](std::shared_ptr<Velto::Queue>, std::shared_ptr<Velto::Event>,
                                    Velto::Queue::CallbackType type) {
        if (type == Velto::Queue::EVENT_SENT) {
            ++sent;
            return;
        }
        if (type == Velto::Queue::RATE_LIMIT_REACHED && sentAtFirstBlock < 0) {
            sentAtFirstBlock = sent;
        }
        notices.push_back(type);
    });
    const auto events = heartbeats(0, 5);
    const std::string expected = offer(*delivery.queue, events);
    // Formatted with the output's own format, so it equals the start of the expected stream and
    // can be compared byte for byte.
    const std::string firstTwo = events[0]->format(config.format) + events[1]->format(config.format);

    ASSERT_TRUE(runUntil(delivery.io, [&] { return sentAtFirstBlock >= 0; }));
    EXPECT_EQ(sentAtFirstBlock, 2);
    // Retries while blocked give no further notice and send nothing.
    for (int i = 0; i < 10; ++i) {
        delivery.io.restart();
        delivery.io.run_for(5ms);
    }
    EXPECT_EQ(sent, 2);
    // RATE_LIMIT_REACHED is stored as 0. It must be reported once per block, however often the
    // destination retries while blocked.
    EXPECT_EQ(notices, (std::vector<int>{0}));
    ASSERT_TRUE(waitUntil([&] { return collector.received().size() >= firstTwo.size(); }));
    EXPECT_EQ(collector.received(), firstTwo);

    destination->tickNow();
    // The first tick gives notice 1, lets events 3 and 4 through and then blocks again on event 5,
    // which adds another 0. The wait needs both conditions because that last notice comes after
    // the fourth event.
    ASSERT_TRUE(runUntil(delivery.io, [&] { return sent == 4 && notices.size() == 3; }));
    EXPECT_EQ(notices, (std::vector<int>{0, 1, 0}));
    destination->tickNow();
    ASSERT_TRUE(runUntil(delivery.io, [&] { return sent == 5; }));
    // The second tick adds 1 and releases event 5. The queue is then empty with one of the two
    // places unused, so no further 0 follows.
    EXPECT_EQ(notices, (std::vector<int>{0, 1, 0, 1}));
    ASSERT_TRUE(waitUntil([&] { return collector.received().size() >= expected.size(); }));
    EXPECT_EQ(collector.received(), expected);
}

// Accepts connections and never reads from them.
class SilentCollector : public CollectorThread {
public:
    SilentCollector()
        : _acceptor(_io, [this](boost::asio::ip::tcp::socket socket) {
              // The socket is kept open in the list. Dropping it would close the connection, and
              // the destination would see a hang-up instead of a peer that does not read.
              _sockets.push_back(std::make_shared<boost::asio::ip::tcp::socket>(std::move(socket)));
              ++_connections;
          })
    {
        call([this] {
            // Port 0 asks the system for a free port, and listen returns the one chosen. Listening
            // starts in the constructor body, after the members declared below _acceptor are
            // initialised, because its handler uses them.
            _port = _acceptor.listen({boost::asio::ip::make_address("127.0.0.1"), 0}).port();
        });
    }
    ~SilentCollector()
    {
        call([this] {
            _acceptor.close();
            _sockets.clear();
        });
    }
    std::uint16_t port() const { return _port; }
    int connections() const { return _connections.load(); }

private:
    LoopbackAcceptor _acceptor;
    std::vector<std::shared_ptr<boost::asio::ip::tcp::socket>> _sockets;
    std::uint16_t _port = 0;
    // Atomic because the test reads the count while new connections may be adding to it.
    std::atomic<int> _connections{0};
};

TEST(TCPNetworkDestinationTest, CollectorThatStopsReadingIsClosedAtTheWriteDeadline)
{
    SilentCollector collector;
    Delivery delivery;
    auto timings = quickTimings();
    // Short enough to expire during the test, since this deadline is the only thing that frees the
    // stuck write.
    timings.sendTimeout = std::chrono::milliseconds(100);
    delivery.start(Velto::Destination::create<TCPNetworkDestination>(delivery.io, "127.0.0.1", collector.port(),
                                                                     timings),
                   networkOutput(Velto::TCP, "127.0.0.1", collector.port()));
    // Far more than the socket buffers hold, so the write cannot finish.
    const auto events = std::vector<std::shared_ptr<Velto::Event>>{heartbeat(std::string(16u << 20, 'x'))};
    offer(*delivery.queue, events);
    // The stuck write is abandoned, the destination reconnects and tries the same event again.
    ASSERT_TRUE(runUntil(delivery.io, [&] { return collector.connections() >= 2; }));
    // An abandoned write does not count as delivery: the event stays in the queue and unsent,
    // ready for the next connection.
    EXPECT_EQ(delivery.queue->size(), 1u);
    EXPECT_FALSE(events[0]->isSent());
}

TEST(TCPNetworkDestinationTest, HostIsEscapedInTheNameOnly)
{
    boost::asio::io_context io;
    // The io_context is not run, so the name is not looked up to the end and the state stays at
    // Resolving.
    auto destination = Velto::Destination::create<TCPNetworkDestination>(io, "a&b.invalid", 514, quickTimings());
    // The name is HTML-escaped, turning & into &amp;, while the status string keeps the host as
    // given.
    EXPECT_EQ(destination->name(), "a&amp;b.invalid:514 (TCP)");
    EXPECT_EQ(destination->statusString(), "a&b.invalid:514:TCP:Resolving:Available:0");
    destination->close();
    io.stop();
}

}  // namespace
