// The service shell: the states its wrappers report around each callback, what a failing callback
// leads to, and one real run under the dispatcher of this process, stopped by SIGTERM.
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fakes/CryptoTestLog.h"
#include "fakes/TempDir.h"
#include "velto/platform/service/WinServiceShell.h"

namespace {

using namespace Velto::Platform;

// A service whose callbacks do what the test says and note the state they saw.
class ScriptedService : public Velto::WinService {
public:
    ScriptedService() : WinService(u"Orvane") {}

    // The defaults do nothing rather than being empty, because calling an empty std::function
    // throws and would look like a failing callback.
    std::function<void()> onStart = [] {};
    std::function<void()> onStop = [] {};
    std::function<void()> onPause = [] {};
    std::function<void()> onContinue = [] {};
    std::function<void()> onShutdown = [] {};
    // Each callback's name with the state reported just before it ran.
    std::vector<std::string> calls;

protected:
    void OnStart(DWORD, LPWSTR*) override { call("start", onStart); }
    void OnStop() override { call("stop", onStop); }
    void OnPause() override { call("pause", onPause); }
    void OnContinue() override { call("continue", onContinue); }
    void OnShutdown() override { call("shutdown", onShutdown); }

private:
    // The entry is written before the action runs, so a callback that throws still leaves its name
    // and state in calls.
    void call(const char* name, const std::function<void()>& action)
    {
        calls.push_back(std::string(name) + "@" + std::to_string(status().dwCurrentState));
        action();
    }
};

// The suffix matters: a catch clause matches the thrown type without integer conversion, so a
// plain int 5 would not reach a handler written for unsigned long.
void throwCode() { throw 5UL; }
void throwOther() { throw std::runtime_error("no"); }

TEST(ServiceShell, EachWrapperReportsAroundItsCallback)
{
    ScriptedService service;
    EXPECT_EQ(service.status().dwCurrentState, SERVICE_START_PENDING);
    EXPECT_EQ(service.status().dwControlsAccepted, SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN);
    EXPECT_EQ(service.status().dwServiceType, SERVICE_WIN32_OWN_PROCESS);

    service.startService(0, nullptr);
    EXPECT_EQ(service.status().dwCurrentState, SERVICE_RUNNING);
    EXPECT_TRUE(service.wasStarted());
    service.pauseService();
    EXPECT_EQ(service.status().dwCurrentState, SERVICE_PAUSED);
    service.continueService();
    EXPECT_EQ(service.status().dwCurrentState, SERVICE_RUNNING);
    service.stopService();
    EXPECT_EQ(service.status().dwCurrentState, SERVICE_STOPPED);
    service.shutdownService();
    EXPECT_EQ(service.status().dwCurrentState, SERVICE_STOPPED);
    // The numbers are the Windows state codes: 2 start pending, 6 pause pending, 5 continue
    // pending, 3 stop pending, 1 stopped. Shutdown has no pending state of its own, so its
    // callback still sees the 1 left by the stop.
    EXPECT_EQ(service.calls, (std::vector<std::string>{"start@2", "pause@6", "continue@5", "stop@3", "shutdown@1"}));
}

TEST(ServiceShell, PendingReportsCountTheirCheckPointsAcrossTransitions)
{
    ScriptedService service;
    std::vector<DWORD> seen;
    service.onStart = [&] { seen.push_back(service.status().dwCheckPoint); };
    // The copied lambda refers to the same vector, so seen[0] comes from the start and seen[1]
    // from the stop.
    service.onStop = service.onStart;
    service.startService(0, nullptr);
    EXPECT_EQ(service.status().dwCheckPoint, 0u);
    service.stopService();
    EXPECT_EQ(service.status().dwCheckPoint, 0u);
    EXPECT_EQ(service.status().dwWaitHint, 0u);
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_GE(seen[0], 1u);
    // The RUNNING report in between shows check point 0 but does not reset the counter: if the
    // start saw 1, the stop sees 2.
    EXPECT_EQ(seen[1], seen[0] + 1);
}

TEST(ServiceShell, AFailingCallbackIsLoggedAndFallsBack)
{
    // In each row prepare installs the throwing callback and act calls the wrapper under test; the
    // rest is the one expected log message, the state fallen back to and the exit code. Only a
    // start that throws a code passes that code on as the exit code.
    const struct {
        const char* what;
        std::function<void(ScriptedService&)> prepare;
        std::function<void(ScriptedService&)> act;
        std::string logged;
        DWORD state;
        DWORD exitCode;
    } cases[] = {
        {"start with a code", [](ScriptedService& s) { s.onStart = throwCode; },
         [](ScriptedService& s) { s.startService(0, nullptr); }, "Service Start:5", SERVICE_STOPPED, 5},
        {"start otherwise", [](ScriptedService& s) { s.onStart = throwOther; },
         [](ScriptedService& s) { s.startService(0, nullptr); }, "Service failed to start.", SERVICE_STOPPED, 0},
        {"stop with a code", [](ScriptedService& s) { s.onStop = throwCode; },
         [](ScriptedService& s) { s.stopService(); }, "Service Stop5", SERVICE_RUNNING, 0},
        {"stop otherwise", [](ScriptedService& s) { s.onStop = throwOther; },
         [](ScriptedService& s) { s.stopService(); }, "Service failed to stop.", SERVICE_RUNNING, 0},
        {"pause with a code", [](ScriptedService& s) { s.onPause = throwCode; },
         [](ScriptedService& s) { s.pauseService(); }, "Service Pause5", SERVICE_RUNNING, 0},
        {"pause otherwise", [](ScriptedService& s) { s.onPause = throwOther; },
         [](ScriptedService& s) { s.pauseService(); }, "Service failed to pause.", SERVICE_RUNNING, 0},
        {"continue with a code", [](ScriptedService& s) { s.onContinue = throwCode; },
         [](ScriptedService& s) { s.continueService(); }, "Service Continue:5", SERVICE_PAUSED, 0},
        {"continue otherwise", [](ScriptedService& s) { s.onContinue = throwOther; },
         [](ScriptedService& s) { s.continueService(); }, "Service failed to resume", SERVICE_PAUSED, 0},
        // A failed shutdown reports nothing: the state stays what it was.
        {"shutdown with a code", [](ScriptedService& s) { s.onShutdown = throwCode; },
         [](ScriptedService& s) { s.shutdownService(); }, "Service Shutdown:5", SERVICE_RUNNING, 0},
        {"shutdown otherwise", [](ScriptedService& s) { s.onShutdown = throwOther; },
         [](ScriptedService& s) { s.shutdownService(); }, "Service failed to shutdown", SERVICE_RUNNING, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ScriptedService service;
        // This first start still has the harmless callback and succeeds, so each case begins in
        // RUNNING. The start cases therefore start a second time, and the continue cases go to
        // PAUSED without having been paused before.
        service.startService(0, nullptr);
        c.prepare(service);
        // The log is opened after the successful start, so the single expected record can only
        // come from the failing call.
        OrvaneTest::CryptoTestLog log;
        c.act(service);
        ASSERT_EQ(log.records().size(), 1u);
        EXPECT_EQ(log.records().front().message, c.logged);
        EXPECT_EQ(log.records().front().severity, 4);
        EXPECT_EQ(service.status().dwCurrentState, c.state);
        EXPECT_EQ(service.status().dwWin32ExitCode, c.exitCode);
    }
    // The services in the loop had all started once, so wasStarted after a failed first start
    // needs a fresh service.
    ScriptedService failed;
    failed.onStart = throwOther;
    failed.startService(0, nullptr);
    EXPECT_FALSE(failed.wasStarted());
}

// Under the dispatcher: the test's thread is the main thread, SIGTERM the stop control.
class ServiceShellRun : public ::testing::Test {
protected:
    void SetUp() override
    {
        // With a null set the call only reads the current mask, which TearDown puts back.
        pthread_sigmask(SIG_SETMASK, nullptr, &_previous);
        // This has to come before any SIGTERM is sent: unblocked, its default action would end the
        // test process.
        blockServiceControlSignals();
        ::setenv("ORVANE_SYSTEMD_DIR", _units.path().string().c_str(), 1);
        ::setenv("ORVANE_SERVICE", "Orvane", 1);
    }
    void TearDown() override
    {
        ::unsetenv("ORVANE_SERVICE");
        ::unsetenv("ORVANE_SYSTEMD_DIR");
        // Unblocking comes last, as a signal still pending at this point would be delivered at
        // once.
        pthread_sigmask(SIG_SETMASK, &_previous, nullptr);
    }

private:
    sigset_t _previous;
    OrvaneTest::TempDir _units;
};

TEST_F(ServiceShellRun, SigtermStopsTheStartedServiceAndTheDispatcherReturns)
{
    ScriptedService service;
    // The signal is sent while the service is still starting, yet the stop callback may run only
    // after the start: calls must read start@2, then stop@3.
    service.onStart = [] { ::kill(::getpid(), SIGTERM); };
    // Interrogate and unknown codes report nothing.
    service.onStop = [&service] {
        const SERVICE_STATUS before = service.status();
        Velto::WinService::controlHandler(SERVICE_CONTROL_INTERROGATE);
        Velto::WinService::controlHandler(200);
        EXPECT_EQ(service.status().dwCurrentState, before.dwCurrentState);
        // A repeated pending report could leave the state alone and still raise the check point,
        // so both are compared.
        EXPECT_EQ(service.status().dwCheckPoint, before.dwCheckPoint);
    };
    // The call returns only after the service has stopped, so the checks below see the final
    // state.
    ASSERT_TRUE(service.run()) << GetLastError();
    EXPECT_EQ(service.calls, (std::vector<std::string>{"start@2", "stop@3"}));
    EXPECT_EQ(service.status().dwCurrentState, SERVICE_STOPPED);
    EXPECT_TRUE(service.wasStarted());
}

TEST_F(ServiceShellRun, AProcessNotStartedAsTheServiceFails)
{
    ::setenv("ORVANE_SERVICE", "Other", 1);
    ScriptedService service;
    EXPECT_FALSE(service.run());
    EXPECT_EQ(GetLastError(), ERROR_FAILED_SERVICE_CONTROLLER_CONNECT);
    // A name that does not match ORVANE_SERVICE must be refused before the start callback gets a
    // chance to run.
    EXPECT_TRUE(service.calls.empty());
}

}  // namespace
