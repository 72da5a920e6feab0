#pragma once
// Delivers rendered events to a collector over a plain TCP connection.
//
// Resolves the host, tries the resolved addresses in order, then writes one send at a time (one
// event, or a run of events laid end to end: the bytes on the wire are the same). A drain read
// consumes whatever the collector sends back, a block at a time, so a collector that talks back
// costs one read per block and not one per byte; when it ends (the collector closed the connection or
// the connection broke) the connection is closed at once, so a pending write fails and nothing more
// is written into a dead connection. Every write has a deadline: a collector that stops reading is
// closed and handled like a failed send. After a failure the destination waits and starts over:
//
//   Initial ─► Resolving ─► Connecting ─► Connected ◄──► Sending
//                  │             │            │              │ write failed / timed out / peer gone
//                  ▼             ▼            ▼              ▼
//           ResolveDelay   ConnectFailed ◄──────────── SendFailed
//          (retry delay)  (state step) ─► ConnectDelay (retry delay) ─► Initial
//
// Created by the destination manager, driven by the output's worker; runs on the manager's thread.
// The TLS destinations derive from it and add their handshake through the virtual steps.
#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include <boost/asio/ip/tcp.hpp>

#include "velto/destinations/NetworkDestination.h"

namespace Velto {

namespace log {
class Logger;
}  // namespace log

class TCPNetworkDestination : public NetworkDestination {
public:
    ~TCPNetworkDestination() override;

    void send(const std::string& text, Completion completion) override;
    std::size_t maxRun() const override { return runLimit; }
    void sendRun(const std::string& text, const std::vector<std::uint32_t>& sizes, Completion completion) override;

    // The most events one write carries.
    static constexpr std::size_t runLimit = 256;
    // The most bytes one drain read takes of what the collector sends back.
    static constexpr std::size_t drainBlockSize = 16 * 1024;

protected:
    friend class Destination;
    TCPNetworkDestination(boost::asio::io_context& ioContext, std::string host, std::int32_t port,
                          DestinationTimings timings = DestinationTimings());

    void step() override;
    virtual void handleConnect(const boost::system::error_code& ec,
                               boost::asio::ip::tcp::resolver::results_type::const_iterator next);
    virtual boost::asio::ip::tcp::socket& socket() { return _tcpSocket; }
    virtual void setState(bool keepStream, State state);
    const char* kind() const override { return "TCP"; }

    void closeConnection();
    // Turns off send coalescing, so each write goes out at once; a failure is logged as a warning to
    // the logger, the line beginning with logName.
    void disableCoalescing(const log::Logger& logger, const char* logName);
    // The connection is ready for events (after the handshake and the exchange, for the TLS
    // destinations): Connected, the drain read started and the worker told.
    void connectionReady();
    void connectTo(boost::asio::ip::tcp::resolver::results_type::const_iterator endpoint);
    void startRead();
    // Whether the collector has closed the connection already (its end of stream is waiting unread).
    bool closedByCollector();
    void handleRead(const boost::system::error_code& ec, std::size_t bytes, std::uint64_t connection);
    void handleWrite(const boost::system::error_code& ec, std::size_t bytes, Completion completion);
    void onStateTimer(const boost::system::error_code& ec, State state) override;
    void onWriteTimeout(const boost::system::error_code& ec);

    std::vector<std::uint32_t> _sizes;
    boost::asio::ip::tcp::socket _tcpSocket;
    boost::asio::ip::tcp::resolver _resolver;
    boost::asio::ip::tcp::resolver::results_type _endpoints;
    // What the collector sends back is read into this block and dropped.
    std::array<char, drainBlockSize> _drainBlock{};
    // Drain reads that returned bytes, and the bytes they returned (what the collector sent back).
    std::uint64_t _drainReads = 0;
    std::uint64_t _drainedBytes = 0;
    // Counts connections, so that a read ending late cannot close a newer connection.
    std::uint64_t _connection = 0;
};

}  // namespace Velto
