/*
 * Sends each event as one datagram to the first address the host resolves to. Resolving takes the
 * place of connecting: handleResolve picks the endpoint and opens the socket, and each send then
 * ends in handleSend, which returns to Connected or enters the retry delay. The text given to
 * send() must stay alive until its completion runs.
 */
#include "velto/destinations/UDPNetworkDestination.h"

#include <limits>
#include <stdexcept>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>

#include "velto/base/Log.h"

namespace Velto {

namespace {
log::Logger lg("TCP");
}  // namespace

UDPNetworkDestination::UDPNetworkDestination(boost::asio::io_context& ioContext, std::string host,
                                             std::int32_t port, DestinationTimings timings)
    : NetworkDestination(ioContext, std::move(host), port, "UDPNetworkDestination", timings),
      _resolver(ioContext),
      _socket(ioContext)
{
}

UDPNetworkDestination::~UDPNetworkDestination() = default;

void UDPNetworkDestination::step()
{
    boost::system::error_code ignored;
    switch (state()) {
    case Initial:
        resolve(_resolver, [this](boost::asio::ip::udp::resolver::results_type results) {
            handleResolve(std::move(results));
        });
        break;
    case ResolveFailed:
        retryAfterDelay(ResolveDelay);
        break;
    case SendFailed:
        // Closed before the retry because handleResolve opens the socket, and opening one that is
        // already open fails.
        _socket.close(ignored);
        retryAfterDelay(ConnectDelay);
        break;
    case Disconnected:
        setStateValue(Initial);
        break;
    default:
        break;
    }
}

void UDPNetworkDestination::onStateTimer(const boost::system::error_code& ec, State target)
{
    if (ec) {
        return;
    }
    boost::system::error_code ignored;
    // Also the send time limit, with SendFailed as target: closing ends the pending send with an
    // error, so handleSend still runs and the caller gets its completion.
    _socket.close(ignored);
    setStateValue(target);
    step();
}

void UDPNetworkDestination::handleResolve(boost::asio::ip::udp::resolver::results_type results)
{
    setStateValue(Connected);
    postAvailable(boost::system::error_code());
    // Takes the first address without trying the others, so the results must not be empty.
    _endpoint = results.begin()->endpoint();
    boost::system::error_code openError;
    // Opened for the family of the collector's address, so IPv6 collectors can be reached.
    _socket.open(_endpoint.protocol(), openError);
    if (openError) {
        VELTO_LOG(lg, ERROR) << "UDPNetworkDestination : Handle resolve destination failed " << _host << ":" << _port
                             << " : " << openError.message();
    }
}

void UDPNetworkDestination::send(const std::string& text, Completion completion)
{
    if (!isAvailable()) {
        // Thrown before the state, the timer or the socket is touched, so a refused send leaves
        // the destination as it was and its completion never runs.
        throw std::runtime_error("UDPDestination Not Available");
    }
    // Kept for the log line in handleSend, which no longer has the text and gets no useful byte
    // count on failure.
    _messageSize = text.size();
    setStateValue(Sending);
    auto self = std::static_pointer_cast<UDPNetworkDestination>(shared_from_this());
    armStateTimer(_timings.sendTimeout,
                  [self](const boost::system::error_code& ec) { self->onStateTimer(ec, SendFailed); });
    _socket.async_send_to(
        boost::asio::buffer(text), _endpoint,
        boost::asio::bind_executor(_strand, [self, completion = std::move(completion)](
                                                const boost::system::error_code& ec, std::size_t bytes) mutable {
            self->handleSend(ec, bytes, std::move(completion));
        }));
}

void UDPNetworkDestination::handleSend(const boost::system::error_code& ec, std::size_t bytes,
                                       Completion completion)
{
    cancelStateTimer();
    // Over IPv4 a datagram carries at most 65507 bytes, so a text of 70000 ends here. The
    // completion still receives the error, although the state returns to Connected.
    if (ec == boost::asio::error::message_size) {
        // No retry can ever carry it; the socket is fine, so the destination stays connected.
        VELTO_LOG(lg, ERROR) << "UDPNetworkDestination :  Event dropped, too large for one datagram : "
                             << _messageSize << " bytes to " << _host << ":" << _port;
        setStateValue(Connected);
    } else if (ec) {
        VELTO_LOG(lg, TRACE) << "UDPNetworkDestination :  Error while sending the data : " << ec.value() << " : "
                             << ec.message();
        setStateValue(SendFailed);
        // Closes the socket and starts the retry delay before the completion is posted, so the
        // caller finds the destination already out of Connected.
        step();
    } else {
        if (bytes <= std::numeric_limits<std::uint32_t>::max()) {
            _statistics.addSample(static_cast<std::uint32_t>(bytes));
        }
        setStateValue(Connected);
    }
    // Posted, so the caller's code runs after this handler has returned and not in the middle of
    // it.
    boost::asio::post(_ioContext, std::bind(std::move(completion), ec));
}

}  // namespace Velto
