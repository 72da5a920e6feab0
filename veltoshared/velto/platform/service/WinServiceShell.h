#pragma once
// The general Windows service shell: it hands the calling thread to the service control dispatcher,
// registers the control handler, reports the service's state to the manager and turns each control
// into one of five callbacks. Each callback runs inside a wrapper that reports the states around it
// and turns an exception into a logged error (channel "---") and a fallback state; an exception of
// type unsigned long carries a Win32 error code.
//
//   main thread:          run() ─► dispatcher ─► controlHandler ─► stop/pause/continue/shutdownService
//   service-main thread:  serviceMain ─► RegisterServiceCtrlHandler ─► startService ─► OnStart
//
// One object per process: run() stores it as the process's service, which the dispatcher's entry
// points (they receive no object) reach. Status reports count their check points process-wide, from 1.
#include <cstdint>
#include <string>

#include "velto/platform/service/WinService.h"

namespace Velto {

class WinService {
public:
    explicit WinService(std::u16string serviceName);
    virtual ~WinService();
    WinService(const WinService&) = delete;
    WinService& operator=(const WinService&) = delete;

    // Runs the dispatcher with this service; nonzero when it ran and returned after the service
    // stopped, 0 with GetLastError when it could not (not started as the service: 1063).
    Platform::BOOL run();

    // The status last reported (for the product and tests).
    const Platform::SERVICE_STATUS& status() const { return _status; }
    const std::u16string& serviceName() const { return _serviceName; }
    // Whether the start wrapper reported the service running (a start that failed did not).
    bool wasStarted() const { return _started; }

    // The wrappers around the callbacks (see the top of this file); the dispatcher's entry points call
    // them, tests may too.
    void startService(Platform::DWORD argc, Platform::LPWSTR* argv);
    void stopService();
    void pauseService();
    void continueService();
    void shutdownService();

    // Reports state and exit code with wait hint 0; the check point is 0 for running and stopped and
    // the next count otherwise.
    void setStatus(Platform::DWORD state, Platform::DWORD exitCode = 0);

    // The process's dispatcher entry points.
    static void serviceMain(Platform::DWORD argc, Platform::LPWSTR* argv);
    static void controlHandler(Platform::DWORD control);

protected:
    virtual void OnStart(Platform::DWORD argc, Platform::LPWSTR* argv);
    virtual void OnStop();
    virtual void OnPause();
    virtual void OnContinue();
    virtual void OnShutdown();

private:
    // The wrapper of stop, pause and continue: pending, the callback, done; an exception is logged
    // (codeText before the error code, failureText otherwise) and the state falls back.
    void changeState(Platform::DWORD pending, void (WinService::*callback)(), Platform::DWORD done,
                     Platform::DWORD fallback, const char* codeText, const char* failureText);

    std::u16string _serviceName;
    Platform::SERVICE_STATUS _status;
    Platform::SERVICE_STATUS_HANDLE _statusHandle = nullptr;
    bool _started = false;
};

}  // namespace Velto
