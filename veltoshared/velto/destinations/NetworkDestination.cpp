/*
 * Holds the connection state and turns it into the status texts, and supplies the resolve-failure
 * and retry-delay steps that subclasses share. begin() starts the machine through the subclass's
 * step(); a shared step sets the new state first and then calls step() or arms the state timer,
 * whose handler goes to onStateTimer(). The readers work from the atomic state and expiry alone,
 * together with the host and port.
 */
#include "velto/destinations/NetworkDestination.h"

#include "velto/base/Log.h"
#include "velto/base/common.h"

namespace Velto {

namespace {

log::Logger lg("TCP");

struct StateForm {
    const char* text;
    const char* cssClass;
    const char* html;
};

// Indexed by the numeric State value, so the rows must stay in the order of the enumeration, one
// for each state. The two delay rows end in an open parenthesis that delayLeft() closes.
const StateForm stateForms[] = {
    {"Initial", "error", "Initial"},
    {"Resolving", "success", "Resolving"},
    {"Resolve Failed", "error", "Resolve Failed"},
    {"Resolve Delay (", "error", "Resolve Delay ("},
    {"Connecting", "informational", "Connecting"},
    {"Connect Failed", "error", "Connect Failed"},
    {"Connect Delay (", "error", "Connect Delay ("},
    {"Connected", "success", "Connected"},
    {"Disconnected", "error", "Disconnected"},
    {"Sending", "success", "Sending"},
    {"Send Failed", "error", "Send Failed"},
    {"Handshake", "success", "Handshake"},
    {"Handshake Failed", "error", "Handshake Failed"},
    {"Authenticating TLS", "success", "Authenticating"},
    {"TLS Authentication Failed", "error", "Authentication Failed"},
};

bool isDelay(NetworkDestination::State state)
{
    return state == NetworkDestination::ResolveDelay || state == NetworkDestination::ConnectDelay;
}

}  // namespace

// The port is narrowed to 16 bits without a check, so it must already lie in 0 to 65535.
// `_logName` keeps the pointer only; the text has to outlive the object.
NetworkDestination::NetworkDestination(boost::asio::io_context& ioContext, std::string host, std::int32_t port,
                                       const char* logName, DestinationTimings timings)
    : Destination(ioContext, timings),
      _host(std::move(host)),
      _port(static_cast<std::uint16_t>(port)),
      _stateTimer(ioContext),
      _strand(ioContext),
      _logName(logName)
{
}

NetworkDestination::~NetworkDestination()
{
    cancelStateTimer();
}

void NetworkDestination::begin()
{
    Destination::begin();
    step();
}

std::string NetworkDestination::statusString() const
{
    return _host + ":" + std::to_string(_port) + ":" + kind() + ":" + stateText();
}

std::string NetworkDestination::name() const
{
    return xmlEscape(_host) + ":" + std::to_string(_port) + " (" + kind() + ")";
}

// Reached from the resolve handler on an error or an empty result. The state is stored before
// step(), which decides from it what comes next.
void NetworkDestination::resolveFailed()
{
    VELTO_LOG(lg, ERROR) << _logName << " :  Handle resolve destination failed " << _host << ":" << _port;
    setStateValue(ResolveFailed);
    step();
}

// The wait holds a shared pointer, so the object lives until the handler has run. A cancelled wait
// reaches onStateTimer() too, with its error code.
void NetworkDestination::retryAfterDelay(State delayState)
{
    setStateValue(delayState);
    auto self = std::static_pointer_cast<NetworkDestination>(shared_from_this());
    armStateTimer(_timings.retryDelay, [self](const boost::system::error_code& ec) { self->onStateTimer(ec, Initial); });
}

void NetworkDestination::cancelStateTimer()
{
    boost::system::error_code ignored;
    _stateTimer.cancel(ignored);
}

bool NetworkDestination::isAvailable() const
{
    const State state = _state.load();
    return state == Connected || state == Sending;
}

// The cast drops the fraction: with 4.9 seconds left the result is "4)", and the status reads
// "Connect Delay (4)".
std::string NetworkDestination::delayLeft() const
{
    const auto expiry =
        std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(_stateExpiry.load()));
    // The expiry is on the state timer's own clock, so it is read here too.
    const auto left =
        std::chrono::duration_cast<std::chrono::seconds>(expiry - boost::asio::steady_timer::clock_type::now());
    return std::to_string(left.count()) + ")";
}

std::string NetworkDestination::stateText() const
{
    // Read once, so that the text, the countdown and the availability flag describe the same
    // state.
    const State state = _state.load();
    const StateForm& form = stateForms[static_cast<std::size_t>(state)];
    std::string text = form.text;
    if (isDelay(state)) {
        text += delayLeft();
    }
    text += ":Available:";
    text += (state == Connected || state == Sending) ? "1" : "0";
    return text;
}

std::string NetworkDestination::statusHtml() const
{
    const State state = _state.load();
    const StateForm& form = stateForms[static_cast<std::size_t>(state)];
    std::string html = "<span class='";
    html += form.cssClass;
    html += "'>";
    html += form.html;
    if (isDelay(state)) {
        html += delayLeft();
    }
    html += "</span>";
    return html;
}

}  // namespace Velto
