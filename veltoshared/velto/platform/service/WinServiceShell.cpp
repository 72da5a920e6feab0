/*
 * Connects one service object with the Windows service control dispatcher and keeps the service
 * manager informed of its state. The object publishes itself in an atomic pointer before the
 * dispatcher starts, because the static entry points receive no object and find it there. The
 * service-main entry must obtain the status handle first, since every later report goes through
 * it. Start and control requests then run the virtual callbacks between state reports, all made
 * from one status record, and exceptions are caught in the wrappers so that they don't reach the
 * dispatcher.
 */
#include "velto/platform/service/WinServiceShell.h"

#include <atomic>
#include <vector>

#include "velto/base/Log.h"

namespace Velto {

using namespace Platform;

namespace {

log::Logger lg("---");

// The process's service, written by run() before the dispatcher starts its threads.
std::atomic<WinService*> processService{nullptr};
// Check points of pending reports: the start wrapper (service-main thread) and the control wrappers
// (main thread) share it, so it is atomic.
std::atomic<DWORD> checkPoint{1};

}  // namespace

WinService::WinService(std::u16string serviceName) : _serviceName(std::move(serviceName)), _status{}
{
    // Only the local record is filled here; nothing is reported until setStatus runs, which
    // changes state, exit code, wait hint and check point but leaves the service type and the
    // accepted controls as set here.
    _status.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
    _status.dwCurrentState = SERVICE_START_PENDING;
    _status.dwControlsAccepted = SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN;
}

WinService::~WinService()
{
    // The exchange clears the pointer only while it still names this object, so destroying one
    // service can't unregister another that ran later. It needs a local variable because a failed
    // exchange overwrites the expected value.
    WinService* self = this;
    processService.compare_exchange_strong(self, nullptr);
}

BOOL WinService::run()
{
    processService = this;
    // The table takes a writable, zero-terminated name, so the string is copied into a buffer. The
    // buffer outlives its use because the dispatcher call blocks until the service has stopped.
    std::vector<WCHAR> name(_serviceName.begin(), _serviceName.end());
    name.push_back(0);
    const SERVICE_TABLE_ENTRYW table[] = {{name.data(), &WinService::serviceMain}, {nullptr, nullptr}};
    return StartServiceCtrlDispatcherW(table);
}

void WinService::serviceMain(DWORD argc, LPWSTR* argv)
{
    WinService* service = processService;
    if (!service) {
        return;
    }
    // Registration has to come before startService, whose first act is to report START_PENDING
    // through this handle.
    service->_statusHandle = RegisterServiceCtrlHandlerW(service->_serviceName.c_str(), &WinService::controlHandler);
    if (!service->_statusHandle) {
        // Nothing can be reported without the handle; the dispatcher ends once this returns.
        VELTO_LOG(lg, ERROR) << "The control handler could not be installed. Error Code: " << GetLastError();
        return;
    }
    service->startService(argc, argv);
}

void WinService::controlHandler(DWORD control)
{
    WinService* service = processService;
    if (!service) {
        return;
    }
    switch (control) {
    case SERVICE_CONTROL_STOP:
        service->stopService();
        break;
    case SERVICE_CONTROL_PAUSE:
        service->pauseService();
        break;
    case SERVICE_CONTROL_CONTINUE:
        service->continueService();
        break;
    case SERVICE_CONTROL_SHUTDOWN:
        service->shutdownService();
        break;
    default:
        break;
    }
}

void WinService::setStatus(DWORD state, DWORD exitCode)
{
    _status.dwWin32ExitCode = exitCode;
    _status.dwCurrentState = state;
    _status.dwWaitHint = 0;
    // Running and stopped are settled states and report 0. Other states, paused included, take the
    // next number: a first start and stop report 1 for START_PENDING, 0 for RUNNING, 2 for
    // STOP_PENDING and 0 for STOPPED.
    _status.dwCheckPoint = state == SERVICE_RUNNING || state == SERVICE_STOPPED ? 0 : checkPoint.fetch_add(1);
    SetServiceStatus(_statusHandle, &_status);
}

void WinService::startService(DWORD argc, LPWSTR* argv)
{
    try {
        setStatus(SERVICE_START_PENDING);
        OnStart(argc, argv);
        setStatus(SERVICE_RUNNING);
        // Set after OnStart has returned and RUNNING has been reported, so an exception from
        // OnStart leaves it false.
        _started = true;
    } catch (unsigned long error) {
        VELTO_LOG(lg, ERROR) << "Service Start:" << error;
        // The thrown code becomes the exit code, which tells the service manager why the start
        // ended.
        setStatus(SERVICE_STOPPED, static_cast<DWORD>(error));
    } catch (...) {
        VELTO_LOG(lg, ERROR) << "Service failed to start.";
        setStatus(SERVICE_STOPPED);
    }
}

void WinService::changeState(DWORD pending, void (WinService::*callback)(), DWORD done, DWORD fallback,
                             const char* codeText, const char* failureText)
{
    try {
        // The member pointer still dispatches virtually, so a derived class's override runs. The
        // done state is reported only if the callback returns; an exception leads to the fallback
        // state, and its code goes to the log, not into the exit code.
        setStatus(pending);
        (this->*callback)();
        setStatus(done);
    } catch (unsigned long error) {
        VELTO_LOG(lg, ERROR) << codeText << error;
        setStatus(fallback);
    } catch (...) {
        VELTO_LOG(lg, ERROR) << failureText;
        setStatus(fallback);
    }
}

void WinService::stopService()
{
    // The current state is read as an argument, before changeState overwrites it with
    // STOP_PENDING. A failed stop therefore returns to the state held before the request, for
    // example PAUSED for a paused service.
    changeState(SERVICE_STOP_PENDING, &WinService::OnStop, SERVICE_STOPPED, _status.dwCurrentState, "Service Stop",
                "Service failed to stop.");
}

void WinService::pauseService()
{
    changeState(SERVICE_PAUSE_PENDING, &WinService::OnPause, SERVICE_PAUSED, SERVICE_RUNNING, "Service Pause",
                "Service failed to pause.");
}

void WinService::continueService()
{
    changeState(SERVICE_CONTINUE_PENDING, &WinService::OnContinue, SERVICE_RUNNING, SERVICE_PAUSED,
                "Service Continue:", "Service failed to resume");
}

void WinService::shutdownService()
{
    // No pending state is reported before the callback, and an exception is only logged, so the
    // last reported state stands.
    try {
        OnShutdown();
        setStatus(SERVICE_STOPPED);
    } catch (unsigned long error) {
        VELTO_LOG(lg, ERROR) << "Service Shutdown:" << error;
    } catch (...) {
        VELTO_LOG(lg, ERROR) << "Service failed to shutdown";
    }
}

void WinService::OnStart(DWORD, LPWSTR*) {}
void WinService::OnStop() {}
void WinService::OnPause() {}
void WinService::OnContinue() {}
void WinService::OnShutdown() {}

}  // namespace Velto
