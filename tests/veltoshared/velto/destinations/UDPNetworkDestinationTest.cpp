/*
 * Runs a UDP destination against a collector on loopback and compares the datagrams that arrive
 * with the formatted events. The tests offer events to the rig's queue, run its io_context until
 * the queue is empty, and then wait for the collector. The last test uses no rig and checks a
 * destination that has not finished resolving.
 */
#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "DestinationTestSupport.h"
#include "velto/destinations/UDPNetworkDestination.h"

namespace {

using namespace DestinationTest;
using Velto::UDPNetworkDestination;

// The delivery rig, started on a UDP destination to the collector.
struct UdpDelivery : Delivery {
    UdpDelivery(const std::string& address, std::uint16_t port)
    {
        start(Velto::Destination::create<UDPNetworkDestination>(io, address, port, quickTimings()),
              networkOutput(Velto::UDP, address, port));
    }
};

TEST(UDPNetworkDestinationTest, CollectorReceivesOneDatagramPerEvent)
{
    for (const std::string address : {"127.0.0.1", "::1"}) {
        SCOPED_TRACE(address);
        UdpCollector collector(address);
        UdpDelivery delivery(address, collector.port());
        const auto events = heartbeats(0, 20);
        offer(*delivery.queue, events);
        // An empty queue means that the destination is done with the events, not that the
        // collector has read them, hence the second wait.
        ASSERT_TRUE(runUntil(delivery.io, [&] { return delivery.queue->isEmpty(); }));
        ASSERT_TRUE(waitUntil([&] { return collector.datagrams().size() >= events.size(); }));
        std::vector<std::string> expected;
        for (const auto& event : events) {
            expected.push_back(event->format(delivery.queue->configuration().format));
        }
        // Loopback keeps the order of the datagrams.
        EXPECT_EQ(collector.datagrams(), expected);
        EXPECT_EQ(delivery.destination->getStatistics().totalEvents(), events.size());
        EXPECT_EQ(delivery.destination->statusString(),
                  address + ":" + std::to_string(collector.port()) + ":UDP:Connected:Available:1");
    }
}

TEST(UDPNetworkDestinationTest, DatagramTooLargeIsDroppedAndTheQueueMovesOn)
{
    UdpCollector collector("127.0.0.1");
    UdpDelivery delivery("127.0.0.1", collector.port());
    // 70000 bytes are more than a UDP datagram can carry (its length field ends at 65535), so the
    // first send fails and the second event shows that the queue goes on.
    std::vector<std::shared_ptr<Velto::Event>> events{heartbeat(std::string(70000, 'x')), heartbeat("after")};
    offer(*delivery.queue, events);
    ASSERT_TRUE(runUntil(delivery.io, [&] { return delivery.queue->isEmpty(); }));
    ASSERT_TRUE(waitUntil([&] { return !collector.datagrams().empty(); }));
    EXPECT_EQ(collector.datagrams(),
              (std::vector<std::string>{events[1]->format(delivery.queue->configuration().format)}));
    // The dropped event has left the queue but is not marked as sent.
    EXPECT_FALSE(events[0]->isSent());
    EXPECT_TRUE(events[1]->isSent());
    EXPECT_TRUE(delivery.destination->isAvailable());
}

TEST(UDPNetworkDestinationTest, SendWhileUnavailableIsRefusedAndNameEscapesTheHost)
{
    // This io_context is never run, so no resolve handler can complete and the destination stays
    // in Resolving.
    boost::asio::io_context io;
    auto destination = Velto::Destination::create<UDPNetworkDestination>(io, "a&b.invalid", 514, quickTimings());
    EXPECT_EQ(destination->statusString(), "a&b.invalid:514:UDP:Resolving:Available:0");
    EXPECT_EQ(destination->name(), "a&amp;b.invalid:514 (UDP)");
    try {
        destination->send("x\n", [](const boost::system::error_code&) {});
        ADD_FAILURE() << "send while resolving";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "UDPDestination Not Available");
    }
    destination->close();
}

}  // namespace
