#include "velto/platform/service/ConsoleStopSignals.h"

#include <csignal>
#include <exception>

#include <pthread.h>

#include "velto/platform/service/WinService.h"

namespace Velto {
namespace Platform {

namespace {

sigset_t stopSignals()
{
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    return set;
}

}  // namespace

ConsoleStopSignals::ConsoleStopSignals(std::function<void()> onStop) : _onStop(std::move(onStop))
{
    blockServiceControlSignals();
    _thread = std::thread([this] { takeSignals(); });
}

ConsoleStopSignals::~ConsoleStopSignals()
{
    _ending = true;
    // Wakes the thread's sigwait with one of its signals, sent to that thread alone.
    pthread_kill(_thread.native_handle(), SIGTERM);
    _thread.join();
}

void ConsoleStopSignals::takeSignals()
{
    const sigset_t set = stopSignals();
    bool stopped = false;
    for (;;) {
        int signal = 0;
        if (::sigwait(&set, &signal) != 0) {
            continue;
        }
        if (_ending) {
            return;
        }
        if (!stopped) {
            stopped = true;
            try {
                _onStop();
            } catch (...) {
                // The stop request's own failure; the thread stays to be joined.
            }
        }
    }
}

}  // namespace Platform
}  // namespace Velto
