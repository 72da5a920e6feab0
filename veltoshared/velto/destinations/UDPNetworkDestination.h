#pragma once
// Delivers rendered events to a collector as UDP datagrams, one datagram per event.
//
// "Connected" means the host has been resolved and a socket opened for the family of the resolved
// address (IPv4 or IPv6). A send that fails or does not complete in time closes the socket and,
// after the retry delay, resolves again; a datagram too large to ever send is dropped with an ERROR
// (its completion carries `message_size`, and the worker lets the event go) instead of blocking the
// queue for ever.
//
// Created by the destination manager, driven by the output's worker; runs on the manager's thread.
#include <cstdint>
#include <string>

#include <boost/asio/ip/udp.hpp>

#include "velto/destinations/NetworkDestination.h"

namespace Velto {

class UDPNetworkDestination : public NetworkDestination {
public:
    ~UDPNetworkDestination() override;

    // Throws std::runtime_error "UDPDestination Not Available" when not available.
    void send(const std::string& text, Completion completion) override;

protected:
    friend class Destination;
    UDPNetworkDestination(boost::asio::io_context& ioContext, std::string host, std::int32_t port,
                          DestinationTimings timings = DestinationTimings());

    void step() override;
    const char* kind() const override { return "UDP"; }
    // Takes the first address found and opens a socket of its family.
    void handleResolve(boost::asio::ip::udp::resolver::results_type results);
    void handleSend(const boost::system::error_code& ec, std::size_t bytes, Completion completion);
    void onStateTimer(const boost::system::error_code& ec, State target) override;

    boost::asio::ip::udp::resolver _resolver;
    boost::asio::ip::udp::socket _socket;
    boost::asio::ip::udp::endpoint _endpoint;
    // The length of the datagram in flight, for the message of one that is too large.
    std::size_t _messageSize = 0;
};

}  // namespace Velto
