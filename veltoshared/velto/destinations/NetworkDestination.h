#pragma once
// The common base of the destinations that deliver to a collector over the network: the connection
// state with its status texts and HTML form, the state timer whose expiry the delay texts count down
// to, and the strand of the socket completions.
//
// State changes happen on the destination manager's thread. The console's threads read `stateText`
// and `statusHtml`; the state and the timer's expiry are therefore kept in atomics, written by the
// manager's thread whenever they change.
#include <atomic>
#include <cstdint>
#include <string>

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
    std::string statusHtml() const override;
    bool isAvailable() const override;
    State state() const { return _state.load(); }

protected:
    NetworkDestination(boost::asio::io_context& ioContext, DestinationTimings timings);
    ~NetworkDestination() override;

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

    boost::asio::steady_timer _stateTimer;
    boost::asio::io_context::strand _strand;

private:
    std::atomic<State> _state{Initial};
    std::atomic<std::chrono::steady_clock::rep> _stateExpiry{0};
};

}  // namespace Velto
