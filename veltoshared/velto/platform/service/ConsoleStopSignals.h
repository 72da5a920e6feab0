#pragma once
// The console's stop request: Ctrl-C (SIGINT) and SIGTERM (kill, systemctl) run a callback on a thread
// of this object's own, so that the agent in the foreground stops as cleanly as the service does.
//
// The thread takes the signals with sigwait, never in a signal handler, so they must be blocked in
// every thread of the process: program main calls blockServiceControlSignals() before any thread
// starts (the constructor blocks them in the calling thread as well). The callback runs once, at the
// first signal; later ones are taken and ignored. The destructor ends and joins the thread; the
// callback must have returned by then or return soon.
#include <atomic>
#include <functional>
#include <thread>

namespace Velto {
namespace Platform {

class ConsoleStopSignals {
public:
    explicit ConsoleStopSignals(std::function<void()> onStop);
    ~ConsoleStopSignals();
    ConsoleStopSignals(const ConsoleStopSignals&) = delete;
    ConsoleStopSignals& operator=(const ConsoleStopSignals&) = delete;

private:
    void takeSignals();

    std::function<void()> _onStop;
    std::atomic<bool> _ending{false};
    std::thread _thread;
};

}  // namespace Platform
}  // namespace Velto
