#include "velto/destinations/NetworkDestination.h"

namespace Velto {

namespace {

struct StateForm {
    const char* text;
    const char* cssClass;
    const char* html;
};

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

NetworkDestination::NetworkDestination(boost::asio::io_context& ioContext, DestinationTimings timings)
    : Destination(ioContext, timings), _stateTimer(ioContext), _strand(ioContext)
{
}

NetworkDestination::~NetworkDestination()
{
    cancelStateTimer();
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

std::string NetworkDestination::stateText() const
{
    const State state = _state.load();
    const StateForm& form = stateForms[static_cast<std::size_t>(state)];
    std::string text = form.text;
    if (isDelay(state)) {
        const auto expiry = std::chrono::steady_clock::time_point(
            std::chrono::steady_clock::duration(_stateExpiry.load()));
        const auto left = std::chrono::duration_cast<std::chrono::seconds>(expiry - std::chrono::steady_clock::now());
        text += std::to_string(left.count()) + ")";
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
        const auto expiry = std::chrono::steady_clock::time_point(
            std::chrono::steady_clock::duration(_stateExpiry.load()));
        const auto left = std::chrono::duration_cast<std::chrono::seconds>(expiry - std::chrono::steady_clock::now());
        html += std::to_string(left.count()) + ")";
    }
    html += "</span>";
    return html;
}

}  // namespace Velto
