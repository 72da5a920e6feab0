/*
 * Makes a callable that turns a terminal's echo off and on again, keeping the settings to restore
 * between the two calls.
 */
#include "velto/platform/service/ConsoleEcho.h"

#include <memory>
#include <mutex>

#include <termios.h>
#include <unistd.h>

namespace Velto {
namespace Platform {

namespace {

// The terminal's settings from before the echo was turned off.
struct EchoState {
    std::mutex mutex;
    bool saved = false;
    struct termios original {};
};

}  // namespace

ConsoleEchoSwitch terminalEchoSwitch(int fd)
{
    if (::isatty(fd) != 1) {
        return ConsoleEchoSwitch();
    }
    // Copies of the returned lambda share this state, so one copy can restore what another saved.
    auto state = std::make_shared<EchoState>();
    return [fd, state](bool echo) {
        std::lock_guard<std::mutex> lock(state->mutex);
        if (!echo) {
            struct termios attributes {};
            if (::tcgetattr(fd, &attributes) != 0) {
                return;
            }
            state->original = attributes;
            state->saved = true;
            // ICANON and ISIG stay set, so line editing and Ctrl-C still work while typing is
            // hidden.
            attributes.c_lflag &= static_cast<tcflag_t>(~(ECHO | ECHOE | ECHOK | ECHONL));
            ::tcsetattr(fd, TCSANOW, &attributes);
            return;
        }
        // Without an earlier successful read of the settings, or on a repeated true, nothing is
        // written.
        if (state->saved) {
            ::tcsetattr(fd, TCSANOW, &state->original);
            state->saved = false;
        }
    };
}

ConsoleEchoSwitch standardInputEchoSwitch()
{
    return terminalEchoSwitch(STDIN_FILENO);
}

}  // namespace Platform
}  // namespace Velto
