/*
 * Checks how a network destination reports its state as plain text, as HTML and through
 * isAvailable, without opening a connection. A stub subclass with empty overrides stands in for a
 * real transport, so the tests set each state themselves with put. The io_context is not run, so
 * no handler fires, and the delay texts depend only on how much time is left on the timer when
 * they are read.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include <boost/asio/io_context.hpp>

#include "velto/destinations/NetworkDestination.h"

namespace {

using Velto::NetworkDestination;
using namespace std::chrono_literals;

// Lets the test put the destination in any state.
class StateDestination : public NetworkDestination {
public:
    explicit StateDestination(boost::asio::io_context& io)
        : NetworkDestination(io, "h", 1, "StateDestination", Velto::DestinationTimings())
    {
    }
    void send(const std::string&, Completion) override {}
    void step() override {}
    void onStateTimer(const boost::system::error_code&, State) override {}
    const char* kind() const override { return "X"; }
    void put(State state, std::chrono::steady_clock::duration delay = 0s)
    {
        setStateValue(state);
        // A zero delay skips the timer, which suits the states whose text has no countdown. The
        // handler can be empty because the tests read the time left and do not wait for the
        // expiry.
        if (delay != 0s) {
            armStateTimer(delay, [](const boost::system::error_code&) {});
        }
    }
};

TEST(NetworkDestinationTest, StateTextsAndHtmlForms)
{
    struct Case {
        NetworkDestination::State state;
        const char* text;
        const char* html;
    };
    // The two forms are worded separately: AuthenticatingTLS reads "Authenticating TLS" in the
    // text but only "Authenticating" in the HTML. The last field of the text is 1 just for
    // Connected and Sending. The delay states need an armed timer, so they have their own test.
    const Case cases[] = {
        {NetworkDestination::Initial, "Initial:Available:0", "<span class='error'>Initial</span>"},
        {NetworkDestination::Resolving, "Resolving:Available:0", "<span class='success'>Resolving</span>"},
        {NetworkDestination::ResolveFailed, "Resolve Failed:Available:0", "<span class='error'>Resolve Failed</span>"},
        {NetworkDestination::Connecting, "Connecting:Available:0", "<span class='informational'>Connecting</span>"},
        {NetworkDestination::ConnectFailed, "Connect Failed:Available:0", "<span class='error'>Connect Failed</span>"},
        {NetworkDestination::Connected, "Connected:Available:1", "<span class='success'>Connected</span>"},
        {NetworkDestination::Disconnected, "Disconnected:Available:0", "<span class='error'>Disconnected</span>"},
        {NetworkDestination::Sending, "Sending:Available:1", "<span class='success'>Sending</span>"},
        {NetworkDestination::SendFailed, "Send Failed:Available:0", "<span class='error'>Send Failed</span>"},
        {NetworkDestination::Handshake, "Handshake:Available:0", "<span class='success'>Handshake</span>"},
        {NetworkDestination::HandshakeFailed, "Handshake Failed:Available:0",
         "<span class='error'>Handshake Failed</span>"},
        {NetworkDestination::AuthenticatingTLS, "Authenticating TLS:Available:0",
         "<span class='success'>Authenticating</span>"},
        {NetworkDestination::TLSAuthenticationFailed, "TLS Authentication Failed:Available:0",
         "<span class='error'>Authentication Failed</span>"},
    };
    boost::asio::io_context io;
    auto destination = Velto::Destination::create<StateDestination>(io);
    for (const auto& c : cases) {
        destination->put(c.state);
        EXPECT_EQ(destination->stateText(), c.text);
        EXPECT_EQ(destination->statusHtml(), c.html);
        EXPECT_EQ(destination->isAvailable(), c.state == NetworkDestination::Connected ||
                                                  c.state == NetworkDestination::Sending);
    }
    destination->close();
}

TEST(NetworkDestinationTest, DelayTextsCountDownTheStateTimer)
{
    boost::asio::io_context io;
    auto destination = Velto::Destination::create<StateDestination>(io);
    // 12700 ms must show as 12, because the time left is cut to whole seconds and not rounded to
    // 13. The extra 700 ms is slack: the text stays at 12 while at least 12 s remain.
    destination->put(NetworkDestination::ResolveDelay, 12700ms);
    EXPECT_EQ(destination->stateText(), "Resolve Delay (12):Available:0");
    EXPECT_EQ(destination->statusHtml(), "<span class='error'>Resolve Delay (12)</span>");
    // Arming the timer again must replace the first expiry, so the count now starts from 29.9 s
    // and shows 29.
    destination->put(NetworkDestination::ConnectDelay, 29900ms);
    EXPECT_EQ(destination->stateText(), "Connect Delay (29):Available:0");
    destination->close();
}

}  // namespace
