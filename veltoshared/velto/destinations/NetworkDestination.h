#pragma once
// The common base of the destinations that deliver to a collector over the network: the collector's
// host and port, the connection state with its status texts and HTML form, the state timer whose
// expiry the delay texts count down to, the strand of the socket completions, and the two steps every
// protocol takes alike: resolving the host, and waiting the retry delay after a failure before
// starting over from Initial. The subclasses drive the state machine through `step`.
//
// State changes happen on the destination manager's thread. The console's threads read `stateText`
// and `statusHtml`; the state and the timer's expiry are therefore kept in atomics, written by the
// manager's thread whenever they change.
#include <atomic>
#include <cstdint>
#include <string>
#include <utility>

#include <boost/asio/error.hpp>
#include <boost/asio/io_context_strand.hpp>
#include <boost/asio/steady_timer.hpp>

#include "velto/destinations/Destination.h"

namespace Velto {

class NetworkDestination : public Destination {
public:
    enum State : std::int32_t {
        Initial = 0,
        Resolving = 1,
        ResolveFailed = 2,
        ResolveDelay = 3,
        Connecting = 4,
        ConnectFailed = 5,
        ConnectDelay = 6,
        Connected = 7,
        Disconnected = 8,
        Sending = 9,
        SendFailed = 10,
        Handshake = 11,
        HandshakeFailed = 12,
        AuthenticatingTLS = 13,
        TLSAuthenticationFailed = 14,
    };

    // The state's status text, then ":Available:" and 1 or 0.
    std::string stateText() const;
    // Host, port, protocol, then the state text.
    std::string statusString() const override;
    // The escaped host, port and protocol, for the console.
    std::string name() const override;
    std::string statusHtml() const override;
    bool isAvailable() const override;
    State state() const { return _state.load(); }

protected:
    friend class Destination;
    // logName: the class name the log lines of the shared steps begin with.
    NetworkDestination(boost::asio::io_context& ioContext, std::string host, std::int32_t port, const char* logName,
                       DestinationTimings timings);
    ~NetworkDestination() override;

    // Arms the tick and takes the first step.
    void begin() override;
    // Moves the state machine on from the current state.
    virtual void step() = 0;
    // Runs when the state timer armed for `target` expires (or is cancelled).
    virtual void onStateTimer(const boost::system::error_code& ec, State target) = 0;
    // The protocol as the status text and the name show it ("TCP", "UDP", "TLS TCP").
    virtual const char* kind() const = 0;

    // Enters Resolving and resolves the host and port. A failure is logged and leads, through
    // `step`, to the retry delay; the addresses found go to onResolved.
    template <typename Resolver, typename Handler>
    void resolve(Resolver& resolver, Handler onResolved)
    {
        setStateValue(Resolving);
        auto self = shared_from_this();
        resolver.async_resolve(_host, std::to_string(_port),
                               [this, self, onResolved = std::move(onResolved)](
                                   const boost::system::error_code& ec,
                                   typename Resolver::results_type results) mutable {
                                   if (ec == boost::asio::error::operation_aborted) {
                                       return;
                                   }
                                   if (ec || results.empty()) {
                                       resolveFailed();
                                       return;
                                   }
                                   onResolved(std::move(results));
                               });
    }
    // Enters delayState (ResolveDelay or ConnectDelay) for the retry delay, then starts over from Initial.
    void retryAfterDelay(State delayState);

    void setStateValue(State state) { _state.store(state); }
    // Cancels any pending wait and arms the state timer; the delay texts count down to its expiry.
    template <typename Handler>
    void armStateTimer(std::chrono::steady_clock::duration delay, Handler&& handler)
    {
        _stateTimer.expires_after(delay);
        _stateExpiry.store(_stateTimer.expiry().time_since_epoch().count());
        _stateTimer.async_wait(std::forward<Handler>(handler));
    }
    void cancelStateTimer();

    std::string _host;
    std::uint16_t _port;
    boost::asio::steady_timer _stateTimer;
    boost::asio::io_context::strand _strand;

private:
    void resolveFailed();
    // The whole seconds left until the state timer expires, closing the delay text's parenthesis.
    std::string delayLeft() const;

    const char* _logName;
    std::atomic<State> _state{Initial};
    std::atomic<std::chrono::steady_clock::rep> _stateExpiry{0};
};

}  // namespace Velto
