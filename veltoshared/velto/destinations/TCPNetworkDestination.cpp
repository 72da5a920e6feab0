/*
 * Drives a connection as a state machine: step() acts on the current state, and the handlers of
 * connects, reads, writes and timers set the next one. Resolving leads to connects over the
 * addresses, and the first that succeeds to connectionReady, which starts the drain read and
 * reports readiness. A send ends in handleWrite whether it succeeds, fails or times out, and there
 * the state, the statistics and the caller's completion are settled. These handlers hold a shared
 * pointer to the destination, so a shared_ptr must own it before it is stepped.
 */
#include "velto/destinations/TCPNetworkDestination.h"

#include <limits>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>

#include "velto/base/Log.h"

namespace Velto {

namespace {
log::Logger lg("TCP");
}  // namespace

TCPNetworkDestination::TCPNetworkDestination(boost::asio::io_context& ioContext, std::string host,
                                             std::int32_t port, DestinationTimings timings)
    : NetworkDestination(ioContext, std::move(host), port, "TCPNetworkDestination", timings),
      _tcpSocket(ioContext),
      _resolver(ioContext)
{
}

TCPNetworkDestination::~TCPNetworkDestination() = default;

// May be called on a socket that is already closed, since both errors are ignored. Reads, writes
// and connects still pending end with an error, and several paths here rely on that to finish.
void TCPNetworkDestination::closeConnection()
{
    boost::system::error_code ignored;
    socket().shutdown(boost::asio::ip::tcp::socket::shutdown_both, ignored);
    socket().close(ignored);
}

void TCPNetworkDestination::step()
{
    switch (state()) {
    case Initial:
        resolve(_resolver, [this](boost::asio::ip::tcp::resolver::results_type results) {
            setStateValue(Connecting);
            // Stored before connecting, because handleConnect compares its iterator with the end
            // of this member.
            _endpoints = std::move(results);
            connectTo(_endpoints.begin());
        });
        break;
    case ResolveFailed:
        retryAfterDelay(ResolveDelay);
        break;
    case ConnectFailed:
        retryAfterDelay(ConnectDelay);
        break;
    // Starts over at once, without a retry delay: the socket is closed, the state goes back to
    // Initial and the nested step() resolves again.
    case SendFailed:
        closeConnection();
        setStateValue(Initial);
        step();
        break;
    case Disconnected:
        setStateValue(Initial);
        step();
        break;
    default:
        break;
    }
}

void TCPNetworkDestination::connectTo(boost::asio::ip::tcp::resolver::results_type::const_iterator endpoint)
{
    // Worked out before the connect, so the handler knows the address to try after this one. The
    // endpoint must not be the end iterator, as it is dereferenced below.
    auto next = std::next(endpoint);
    auto self = std::static_pointer_cast<TCPNetworkDestination>(shared_from_this());
    socket().async_connect(endpoint->endpoint(), [self, next](const boost::system::error_code& ec) {
        self->handleConnect(ec, next);
    });
}

void TCPNetworkDestination::handleConnect(const boost::system::error_code& ec,
                                          boost::asio::ip::tcp::resolver::results_type::const_iterator next)
{
    // The socket was closed on this side, which says nothing about the address, so no other
    // address is tried.
    if (ec == boost::asio::error::operation_aborted) {
        return;
    }
    if (ec) {
        if (next != _endpoints.end()) {
            closeConnection();
            connectTo(next);
            return;
        }
        VELTO_LOG(lg, ERROR) << "TCPNetworkDestination :  Handle connect failed " << _host << ":" << _port;
        // No connection was made, so step() runs directly and goes straight to the retry delay
        // instead of waiting for the state timer first.
        setStateValue(ConnectFailed);
        step();
        return;
    }
    disableCoalescing(lg, "TCPNetworkDestination");
    connectionReady();
}

void TCPNetworkDestination::disableCoalescing(const log::Logger& logger, const char* logName)
{
    boost::system::error_code optionError;
    socket().set_option(boost::asio::ip::tcp::no_delay(true), optionError);
    if (optionError) {
        // Events still go out, only later; not a reason to drop the connection.
        VELTO_LOG(logger, WARNING) << logName << " :  Cannot turn off send coalescing : " << optionError.message();
    }
}

void TCPNetworkDestination::connectionReady()
{
    setStateValue(Connected);
    // Has to change before startRead, which captures the number for its handler.
    ++_connection;
    startRead();
    postAvailable(boost::system::error_code());
}

void TCPNetworkDestination::startRead()
{
    auto self = std::static_pointer_cast<TCPNetworkDestination>(shared_from_this());
    const std::uint64_t connection = _connection;
    socket().async_read_some(boost::asio::buffer(_drainBlock),
                             [self, connection](const boost::system::error_code& ec, std::size_t bytes) {
                                 self->handleRead(ec, bytes, connection);
                             });
}

void TCPNetworkDestination::handleRead(const boost::system::error_code& ec, std::size_t bytes,
                                       std::uint64_t connection)
{
    // Aborted means this side closed the socket. The number catches the rest: a read started on
    // connection 3 that ends after connection 4 is ready must not close connection 4.
    if (ec == boost::asio::error::operation_aborted || connection != _connection) {
        return;
    }
    if (!ec) {
        ++_drainReads;
        _drainedBytes += bytes;
        startRead();
        return;
    }
    // The collector closed the connection (or it broke). Writing on would put events into a dead
    // connection, so close it now: a pending write then fails and takes the failed-send path.
    const State current = state();
    if (current == Connected) {
        VELTO_LOG(lg, TRACE) << "TCPNetworkDestination :  Connection closed by the collector " << _host << ":"
                             << _port << " : " << ec.message();
        closeConnection();
        // Goes through the virtual setState, so a TLS destination also gets a fresh stream before
        // the next attempt.
        setState(false, ConnectFailed);
    } else if (current == Sending) {
        // The state is left alone here, because the pending write now fails and handleWrite makes
        // the change. Changing it in both places would handle one failure twice.
        closeConnection();
    }
}

void TCPNetworkDestination::send(const std::string& text, Completion completion)
{
    // Holds one size per event for the statistics, here the whole text as one event, capped at the
    // 32-bit maximum. sendRun replaces it.
    _sizes.assign(1, static_cast<std::uint32_t>(
                         std::min<std::size_t>(text.size(), std::numeric_limits<std::uint32_t>::max())));
    auto self = std::static_pointer_cast<TCPNetworkDestination>(shared_from_this());
    // The read that notices a closed connection may not have run yet: events written now would be
    // taken by the socket and lost with it, so they stay queued and go out on the next connection.
    if (closedByCollector()) {
        closeConnection();
        // Set even though nothing is written, so this case takes the same way from Sending through
        // handleWrite as a write that failed.
        setStateValue(Sending);
        handleWrite(boost::asio::error::eof, 0, std::move(completion));
        return;
    }
    setStateValue(Sending);
    armStateTimer(_timings.sendTimeout, [self](const boost::system::error_code& ec) { self->onWriteTimeout(ec); });
    // Only refers to text, so the caller keeps the string alive until the completion runs. The
    // write goes on until all bytes are taken or an error occurs.
    boost::asio::async_write(
        socket(), boost::asio::buffer(text),
        boost::asio::bind_executor(_strand, [self, completion = std::move(completion)](
                                                const boost::system::error_code& ec, std::size_t bytes) mutable {
            self->handleWrite(ec, bytes, std::move(completion));
        }));
}

bool TCPNetworkDestination::closedByCollector()
{
    char byte = 0;
    boost::system::error_code ec;
    boost::system::error_code ignored;
    const bool nonBlocking = socket().non_blocking();
    socket().non_blocking(true, ec);
    // Without non-blocking mode the peek could stall the thread until the collector sends
    // something, so the answer is then "not closed" and the write has to find out.
    if (ec) {
        return false;
    }
    // A look that would wait means the connection is open; one that finds its end, that it is closed.
    socket().receive(boost::asio::buffer(&byte, 1), boost::asio::socket_base::message_peek, ec);
    socket().non_blocking(nonBlocking, ignored);
    return ec == boost::asio::error::eof;
}

void TCPNetworkDestination::sendRun(const std::string& text, const std::vector<std::uint32_t>& sizes,
                                    Completion completion)
{
    // The call is virtual, so a TLS destination writes through its stream here. The sizes can be
    // replaced afterwards because asio does not run a write handler inside the call that starts
    // it, and the early failure inside send reads no sizes.
    send(text, std::move(completion));
    _sizes.assign(sizes.begin(), sizes.end());
}

void TCPNetworkDestination::onWriteTimeout(const boost::system::error_code& ec)
{
    if (ec) {
        return;
    }
    VELTO_LOG(lg, TRACE) << "TCPNetworkDestination :  Write timed out " << _host << ":" << _port;
    // Closing ends the pending write with an error; its completion takes the failed-send path.
    closeConnection();
}

void TCPNetworkDestination::handleWrite(const boost::system::error_code& ec, std::size_t bytes,
                                        Completion completion)
{
    cancelStateTimer();
    // An aborted write counts as a failure too, unlike an aborted connect, because that is how
    // time-outs and closes by handleRead arrive.
    if (ec) {
        VELTO_LOG(lg, TRACE) << "TCPNetworkDestination :  Error while sending the data : " << ec.value() << " : "
                             << ec.message();
        setStateValue(SendFailed);
        setState(false, ConnectFailed);
    } else {
        if (bytes <= std::numeric_limits<std::uint32_t>::max()) {
            // A run of three events of 100, 200 and 300 bytes is one write of 600 bytes but adds
            // three samples.
            for (std::uint32_t size : _sizes) {
                _statistics.addSample(size);
            }
        }
        setStateValue(Connected);
    }
    // Posted, not called, so the completion never runs inside send(), even when send() fails
    // early. The state is already settled by then, so the completion sees the new one.
    boost::asio::post(_ioContext, std::bind(std::move(completion), ec));
}

// The first parameter is unused because the plain socket is opened again for each attempt. The new
// state shows at once, while closing and step() wait for the state step.
void TCPNetworkDestination::setState(bool, State newState)
{
    cancelStateTimer();
    setStateValue(newState);
    auto self = std::static_pointer_cast<TCPNetworkDestination>(shared_from_this());
    armStateTimer(_timings.stateStep,
                  [self, newState](const boost::system::error_code& ec) { self->onStateTimer(ec, newState); });
}

void TCPNetworkDestination::onStateTimer(const boost::system::error_code& ec, State boundState)
{
    if (ec) {
        return;
    }
    cancelStateTimer();
    closeConnection();
    // Sets the state the timer was armed for, so that step() acts on it whatever the value was
    // changed to meanwhile.
    setStateValue(boundState);
    step();
}

}  // namespace Velto
