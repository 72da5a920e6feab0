#pragma once
// The agent's product service: the service core with the log module and its configuration, the
// buffer of the newest sent log events for the console, the remote configurations it applies, and
// the run loop that starts, restarts and finally shuts down every service.
//
// The run loop runs on the service thread (or on the main thread in console mode):
//
//   ┌─► shut the gate ─► stop requested? ──yes──► open, shut, shutdown, open ─► return
//   │                        │ no
//   │        start ─► running := true ─► open the gate
//   │                        │
//   │        while running: heartbeat tick, settings check (changed: leave), wait one pass
//   │                        │
//   └──────────────────── stop
//
// Restart requests (console, applied configuration) and the stop request (service shell, console
// signals) come from other threads. They meet the loop only through the flags and the gate: a
// restart or stop request made while the services start waits at the shut gate until they have
// started. The console's restart request never waits: it is left pending, and the loop honours it
// once the services have started (the console's own threads are joined while the services start,
// so a console thread waiting at the gate would never be let through).
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>

#include <boost/property_tree/ptree_fwd.hpp>

#include "velto/remote/RemoteHandler.h"
#include "velto/remote/SettingsRemoteAgent.h"
#include "velto/service/AgentService.h"

namespace LogAudit {
class Configuration;
class Driver;
class Event;
}

namespace Orvane {

class OrvaneConfiguration;
class WebConsole;

// Seams for tests; the defaults are the product's.
struct OrvaneServiceOptions {
    Velto::AgentServiceOptions agent;
    // Seconds between two settings checks in place of Network/CheckTime; 0 keeps the setting.
    std::uint32_t checkTime = 0;
    // One wait between two passes of the running loop; empty means one second of sleep.
    std::function<void()> passWait;
    // The remote-management client's seams, and those of the agent it is given (the configuration
    // check object is the product's own).
    Velto::RemoteOptions remote;
    Velto::SettingsRemoteAgentOptions remoteAgent;
    // False: the services start without the web console (tests of the run loop).
    bool webConsole = true;
};

class OrvaneService : public Velto::AgentService {
public:
    explicit OrvaneService(OrvaneConfiguration* settings, OrvaneServiceOptions options = OrvaneServiceOptions());
    ~OrvaneService() override;

    // The run loop (see the top of this file); returns after the stop request has been served.
    void run();
    // Asks the loop to stop and start every service; waits while the services are being started.
    void restart() override;
    // Asks the loop to stop and start every service without waiting (console pages): the request is
    // honoured within one pass once the services have started.
    void requestRestart();
    // Asks the loop to stop for good; waits while the services are being started.
    void requestStop();
    // Writes the configuration into the remote layer (only the keys sent, nothing of this machine's
    // own) and restarts when it changed; false when it cannot be written.
    bool applyConfiguration(const boost::property_tree::ptree& configuration) override;

    void start() override;
    void stop() override;
    void shutdown() override;
    bool isRunning() override;
    bool isActive() override;
    // Copies a sent log event into the recent-events buffer, then the core's listener.
    void onEvent(std::shared_ptr<Velto::Queue> queue, std::shared_ptr<Velto::Event> event,
                 Velto::Queue::CallbackType type) override;
    // A new product site for the console.
    std::shared_ptr<Velto::AgentWebSite> createWebSite() override;
    void setUpWebConsole() override;
    void stopWebConsole() override;
    WebConsole& webConsole() { return *_webConsole; }

    const std::shared_ptr<LogAudit::Configuration>& getLogConfiguration() const { return _logConfiguration; }

protected:
    // A new client at every start; the old one ends before the stop saves the settings.
    void startRemoteClient() override;
    void stopRemoteClient() override;

private:
    OrvaneConfiguration* _orvaneSettings;
    std::atomic<bool> _stopRequested{false};
    std::atomic<bool> _running{false};
    std::atomic<bool> _restartPending{false};
    OrvaneServiceOptions _options;
    std::shared_ptr<LogAudit::Configuration> _logConfiguration;
    // The log module's driver (registered as the module's); a stop request cuts its scans short.
    std::shared_ptr<LogAudit::Driver> _logDriver;
    std::unique_ptr<WebConsole> _webConsole;
    // The recent log events; owned by the service's buffer map, whose entry is made once, in the
    // constructor. Kept at hand because every sent event is offered to it.
    Velto::EventBuffer<LogAudit::Event>* _logEvents = nullptr;
    // Made and ended on the service thread: the client, and the agent it is given, which outlives it.
    std::unique_ptr<Velto::SettingsRemoteAgent> _remoteAgent;
    std::unique_ptr<Velto::RemoteHandler> _remote;
};

}  // namespace Orvane
