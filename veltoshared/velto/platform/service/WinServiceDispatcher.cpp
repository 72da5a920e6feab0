// The service control dispatcher: running a service in this process and bringing it its controls.
//
//   systemd / kill ──signal──> signal thread (sigwait) ──control──> queue
//                                                                     │
//   calling thread (StartServiceCtrlDispatcher) <── waits on ─────────┘
//        │ runs the handler with each control
//        │ starts; ends once SERVICE_STOPPED is reported
//        v
//   service-main thread: RegisterServiceCtrlHandler, SetServiceStatus, the service's own start
//
// The queue holds a control while the service has no handler yet or is in a pending state, and drops
// one the service does not accept, as the Windows manager would not send it.
#include <cerrno>
#include <csignal>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <functional>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include <pthread.h>
#include <unistd.h>

#include "velto/base/common.h"
#include "velto/platform/service/WinServiceInternal.h"

// The handle a service reports its state with stands for the running dispatcher.
struct Velto::Platform::SERVICE_STATUS_HANDLE__ {};

namespace Velto {
namespace Platform {

using ServiceDetail::fail;
using ServiceDetail::sameName;

namespace {

struct Dispatcher : SERVICE_STATUS_HANDLE__ {
    std::string name;
    std::condition_variable changed;
    LPHANDLER_FUNCTION handler = nullptr;
    LPHANDLER_FUNCTION_EX handlerEx = nullptr;
    LPVOID context = nullptr;
    bool registered = false;
    SERVICE_STATUS status{};
    std::deque<DWORD> controls;
    bool mainReturned = false;
    bool ending = false;
};

// Guards `active` and everything in it.
std::mutex dispatcherMutex;
Dispatcher* active = nullptr;
// Keeps one report's record write and its effect on the dispatcher together.
std::mutex reportMutex;

sigset_t controlSignals()
{
    sigset_t set;
    sigemptyset(&set);
    for (const int signal : {SIGTERM, SIGINT, SIGUSR1, SIGUSR2, SIGPWR}) {
        sigaddset(&set, signal);
    }
    return set;
}

DWORD controlOf(int signal)
{
    switch (signal) {
    case SIGUSR1:
        return SERVICE_CONTROL_PAUSE;
    case SIGUSR2:
        return SERVICE_CONTROL_CONTINUE;
    case SIGPWR:
        return SERVICE_CONTROL_SHUTDOWN;
    default:
        return SERVICE_CONTROL_STOP;
    }
}

bool isPending(DWORD state)
{
    return state == SERVICE_START_PENDING || state == SERVICE_STOP_PENDING || state == SERVICE_PAUSE_PENDING ||
           state == SERVICE_CONTINUE_PENDING;
}

bool accepts(DWORD accepted, DWORD control)
{
    switch (control) {
    case SERVICE_CONTROL_STOP:
        return accepted & SERVICE_ACCEPT_STOP;
    case SERVICE_CONTROL_PAUSE:
    case SERVICE_CONTROL_CONTINUE:
        return accepted & SERVICE_ACCEPT_PAUSE_CONTINUE;
    case SERVICE_CONTROL_SHUTDOWN:
        return accepted & SERVICE_ACCEPT_SHUTDOWN;
    default:
        return false;
    }
}

void takeSignals(Dispatcher* dispatcher, sigset_t set)
{
    for (;;) {
        int signal = 0;
        if (::sigwait(&set, &signal) != 0) {
            continue;
        }
        std::lock_guard<std::mutex> lock(dispatcherMutex);
        if (dispatcher->ending) {
            return;
        }
        dispatcher->controls.push_back(controlOf(signal));
        dispatcher->changed.notify_all();
    }
}

// Runs the handler with each control it may have, until the service has stopped.
void deliverControls(Dispatcher& dispatcher)
{
    std::unique_lock<std::mutex> lock(dispatcherMutex);
    for (;;) {
        if (dispatcher.status.dwCurrentState == SERVICE_STOPPED) {
            return;
        }
        // A service main that returned without a handler can never be stopped: nothing to wait for.
        if (dispatcher.mainReturned && !dispatcher.registered) {
            return;
        }
        if (!dispatcher.controls.empty() && dispatcher.registered && !isPending(dispatcher.status.dwCurrentState)) {
            const DWORD control = dispatcher.controls.front();
            dispatcher.controls.pop_front();
            if (!accepts(dispatcher.status.dwControlsAccepted, control)) {
                continue;
            }
            const LPHANDLER_FUNCTION handler = dispatcher.handler;
            const LPHANDLER_FUNCTION_EX handlerEx = dispatcher.handlerEx;
            const LPVOID context = dispatcher.context;
            lock.unlock();
            try {
                if (handlerEx) {
                    handlerEx(control, 0, nullptr, context);
                } else if (handler) {
                    handler(control);
                }
            } catch (...) {
                // A handler's failure is the service's own; the dispatcher goes on.
            }
            lock.lock();
            continue;
        }
        dispatcher.changed.wait(lock);
    }
}

// The dispatcher for the named service, its main run by runMain on a thread of its own.
BOOL dispatch(const std::string& name, const std::function<void()>& runMain)
{
    Dispatcher dispatcher;
    dispatcher.name = name;
    dispatcher.status.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
    dispatcher.status.dwCurrentState = SERVICE_START_PENDING;
    {
        std::lock_guard<std::mutex> lock(dispatcherMutex);
        if (active) {
            return fail(ERROR_SERVICE_ALREADY_RUNNING);
        }
        active = &dispatcher;
    }
    const auto deactivate = [&dispatcher] {
        std::lock_guard<std::mutex> lock(dispatcherMutex);
        if (active == &dispatcher) {
            active = nullptr;
        }
    };

    // Blocked before the threads start, so they inherit the mask and sigwait alone takes the signals.
    const sigset_t set = controlSignals();
    sigset_t previous;
    pthread_sigmask(SIG_BLOCK, &set, &previous);

    std::thread signals;
    std::thread main;
    try {
        signals = std::thread(takeSignals, &dispatcher, set);
        main = std::thread([&dispatcher, &runMain] {
            runMain();
            std::lock_guard<std::mutex> lock(dispatcherMutex);
            dispatcher.mainReturned = true;
            dispatcher.changed.notify_all();
        });
    } catch (const std::system_error&) {
        if (signals.joinable()) {
            {
                std::lock_guard<std::mutex> lock(dispatcherMutex);
                dispatcher.ending = true;
            }
            pthread_kill(signals.native_handle(), SIGUSR2);
            signals.join();
        }
        deactivate();
        pthread_sigmask(SIG_SETMASK, &previous, nullptr);
        return fail(static_cast<DWORD>(ERROR_NOT_ENOUGH_MEMORY));
    }

    deliverControls(dispatcher);

    {
        std::lock_guard<std::mutex> lock(dispatcherMutex);
        dispatcher.ending = true;
    }
    // Wakes the signal thread's sigwait with a signal of its set, sent to it alone.
    pthread_kill(signals.native_handle(), SIGUSR2);
    signals.join();
    main.join();
    deactivate();
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    return 1;
}

// The first table entry that ORVANE_SERVICE names; -1 when the process was not started as a service.
template <typename Entry, typename NameOf>
int startedEntry(const Entry* table, NameOf nameOf)
{
    const char* service = std::getenv("ORVANE_SERVICE");
    if (!service || !*service) {
        return -1;
    }
    for (int i = 0; table[i].lpServiceName; ++i) {
        if (sameName(nameOf(table[i].lpServiceName), service)) {
            return i;
        }
    }
    return -1;
}

SERVICE_STATUS_HANDLE registerHandler(const std::string& name, LPHANDLER_FUNCTION handler,
                                      LPHANDLER_FUNCTION_EX handlerEx, LPVOID context)
{
    if (!handler && !handlerEx) {
        SetLastError(static_cast<DWORD>(ERROR_INVALID_PARAMETER));
        return nullptr;
    }
    std::lock_guard<std::mutex> lock(dispatcherMutex);
    if (!active || !sameName(active->name, name)) {
        SetLastError(ERROR_SERVICE_NOT_IN_EXE);
        return nullptr;
    }
    active->handler = handler;
    active->handlerEx = handlerEx;
    active->context = context;
    active->registered = true;
    active->changed.notify_all();
    return active;
}

}  // namespace

void blockServiceControlSignals() noexcept
{
    const sigset_t set = controlSignals();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void unblockServiceControlSignals() noexcept
{
    const sigset_t set = controlSignals();
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
}

BOOL StartServiceCtrlDispatcherA(const SERVICE_TABLE_ENTRYA* lpServiceStartTable) noexcept
{
    try {
        if (!lpServiceStartTable) {
            return fail(static_cast<DWORD>(ERROR_INVALID_PARAMETER));
        }
        const int index = startedEntry(lpServiceStartTable, [](LPSTR name) { return std::string(name); });
        if (index < 0) {
            return fail(ERROR_FAILED_SERVICE_CONTROLLER_CONNECT);
        }
        const SERVICE_TABLE_ENTRYA entry = lpServiceStartTable[index];
        std::string name(entry.lpServiceName);
        std::vector<char> argument(name.begin(), name.end());
        argument.push_back('\0');
        LPSTR argv[] = {argument.data(), nullptr};
        return dispatch(name, [&] { entry.lpServiceProc(1, argv); });
    } catch (...) {
        return fail(static_cast<DWORD>(ERROR_NOT_ENOUGH_MEMORY));
    }
}

BOOL StartServiceCtrlDispatcherW(const SERVICE_TABLE_ENTRYW* lpServiceStartTable) noexcept
{
    try {
        if (!lpServiceStartTable) {
            return fail(static_cast<DWORD>(ERROR_INVALID_PARAMETER));
        }
        const int index = startedEntry(lpServiceStartTable, [](LPWSTR name) { return utf16ToUtf8(name); });
        if (index < 0) {
            return fail(ERROR_FAILED_SERVICE_CONTROLLER_CONNECT);
        }
        const SERVICE_TABLE_ENTRYW entry = lpServiceStartTable[index];
        const std::string name = utf16ToUtf8(entry.lpServiceName);
        std::u16string wide = utf8ToUtf16(name);
        std::vector<WCHAR> argument(wide.begin(), wide.end());
        argument.push_back(0);
        LPWSTR argv[] = {argument.data(), nullptr};
        return dispatch(name, [&] { entry.lpServiceProc(1, argv); });
    } catch (...) {
        return fail(static_cast<DWORD>(ERROR_NOT_ENOUGH_MEMORY));
    }
}

SERVICE_STATUS_HANDLE RegisterServiceCtrlHandlerA(LPCSTR lpServiceName, LPHANDLER_FUNCTION lpHandlerProc) noexcept
{
    try {
        return registerHandler(lpServiceName ? lpServiceName : "", lpHandlerProc, nullptr, nullptr);
    } catch (...) {
        SetLastError(static_cast<DWORD>(ERROR_NOT_ENOUGH_MEMORY));
        return nullptr;
    }
}

SERVICE_STATUS_HANDLE RegisterServiceCtrlHandlerW(LPCWSTR lpServiceName, LPHANDLER_FUNCTION lpHandlerProc) noexcept
{
    try {
        return registerHandler(utf16ToUtf8(lpServiceName), lpHandlerProc, nullptr, nullptr);
    } catch (...) {
        SetLastError(static_cast<DWORD>(ERROR_NOT_ENOUGH_MEMORY));
        return nullptr;
    }
}

SERVICE_STATUS_HANDLE RegisterServiceCtrlHandlerExA(LPCSTR lpServiceName, LPHANDLER_FUNCTION_EX lpHandlerProc,
                                                    LPVOID lpContext) noexcept
{
    try {
        return registerHandler(lpServiceName ? lpServiceName : "", nullptr, lpHandlerProc, lpContext);
    } catch (...) {
        SetLastError(static_cast<DWORD>(ERROR_NOT_ENOUGH_MEMORY));
        return nullptr;
    }
}

SERVICE_STATUS_HANDLE RegisterServiceCtrlHandlerExW(LPCWSTR lpServiceName, LPHANDLER_FUNCTION_EX lpHandlerProc,
                                                    LPVOID lpContext) noexcept
{
    try {
        return registerHandler(utf16ToUtf8(lpServiceName), nullptr, lpHandlerProc, lpContext);
    } catch (...) {
        SetLastError(static_cast<DWORD>(ERROR_NOT_ENOUGH_MEMORY));
        return nullptr;
    }
}

BOOL SetServiceStatus(SERVICE_STATUS_HANDLE hServiceStatus, LPSERVICE_STATUS lpServiceStatus) noexcept
{
    try {
        if (!lpServiceStatus) {
            return fail(static_cast<DWORD>(ERROR_INVALID_PARAMETER));
        }
        const SERVICE_STATUS status = *lpServiceStatus;
        if (status.dwCurrentState < SERVICE_STOPPED || status.dwCurrentState > SERVICE_PAUSED) {
            return fail(ERROR_INVALID_DATA);
        }
        std::lock_guard<std::mutex> report(reportMutex);
        std::string name;
        {
            std::lock_guard<std::mutex> lock(dispatcherMutex);
            if (!hServiceStatus || hServiceStatus != active) {
                return fail(static_cast<DWORD>(ERROR_INVALID_HANDLE));
            }
            name = active->name;
        }
        // The record first: once the dispatcher sees SERVICE_STOPPED it may return, and whoever
        // started it then finds the state written.
        const LONG written = ServiceDetail::writeServiceState(name, status, static_cast<DWORD>(::getpid()));
        {
            std::lock_guard<std::mutex> lock(dispatcherMutex);
            if (hServiceStatus == active) {
                active->status = status;
                active->changed.notify_all();
            }
        }
        return written == ERROR_SUCCESS ? 1 : fail(static_cast<DWORD>(written));
    } catch (...) {
        return fail(static_cast<DWORD>(ERROR_NOT_ENOUGH_MEMORY));
    }
}

}  // namespace Platform
}  // namespace Velto
