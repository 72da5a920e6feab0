#include "orvane/OrvaneService.h"

#include <chrono>
#include <thread>
#include <utility>

#include <boost/property_tree/ptree.hpp>

#include "logaudit/Configuration.h"
#include "logaudit/Driver.h"
#include "logaudit/Event.h"
#include "orvane/OrvaneConfiguration.h"
#include "orvane/console/OrvaneWebSite.h"
#include "orvane/console/WebConsole.h"
#include "velto/base/Log.h"
#include "velto/settings/RegistrySource.h"
#include "velto/settings/SettingsVocabulary.h"

namespace Orvane {

namespace {

Velto::log::Logger lg("---");

}  // namespace

OrvaneService::OrvaneService(OrvaneConfiguration* settings, OrvaneServiceOptions options)
    : Velto::AgentService(settings, options.agent),
      _orvaneSettings(settings),
      _options(std::move(options)),
      _logConfiguration(std::make_shared<LogAudit::Configuration>(2))
{
    if (!_options.remoteAgent.makeTemporarySettings) {
        _options.remoteAgent.makeTemporarySettings = [] { return std::make_unique<OrvaneConfiguration>(); };
    }
    if (!_options.passWait) {
        _options.passWait = [] { std::this_thread::sleep_for(std::chrono::seconds(1)); };
    }
    // The log module: its driver offers events to the service's event sink, and its configuration
    // takes part in every load, check and store of the settings.
    _logDriver = std::make_shared<LogAudit::Driver>(_logConfiguration, eventSink());
    registerModule(Velto::Product::LogAuditModule, _logDriver, _logConfiguration);
    auto logEvents = std::make_unique<Velto::EventBuffer<LogAudit::Event>>();
    _logEvents = logEvents.get();
    getEventBuffers()[Velto::Product::LogAuditModule] = std::move(logEvents);
    _webConsole = std::make_unique<WebConsole>(*settings, [this] { return createWebSite(); });
}

OrvaneService::~OrvaneService()
{
    // The console's pages reach into this service: its threads end before any member goes.
    _webConsole->stop();
    stopRemoteClient();
}

void OrvaneService::run()
{
    for (;;) {
        requestPause();
        if (_stopRequested.load()) {
            break;
        }
        // A pending console request was made before this start, which applies it.
        _restartPending.store(false);
        start();
        _running.exchange(true);
        resume();

        const std::uint32_t checkTime = _options.checkTime != 0
                                            ? _options.checkTime
                                            : _orvaneSettings->lockedGetNumber(Velto::Section::Network,
                                                                               Velto::NetworkKey::CheckTime);
        const std::uint32_t heartBeat =
            _orvaneSettings->lockedGetNumber(Velto::Section::Config, Velto::ConfigKey::HeartBeat);
        while (_running.load() && !_restartPending.load()) {
            heartBeatTick(heartBeat, false);
            if (checkSettingsChanged(checkTime)) {
                // The stop below saves the live settings, which leaves the changed ones as they are
                // stored; the start after it loads them.
                break;
            }
            _options.passWait();
        }
        stop();
    }
    resume();
    requestPause();
    shutdown();
    resume();
}

void OrvaneService::restart()
{
    checkPause();
    _running.exchange(false);
}

void OrvaneService::requestRestart()
{
    _restartPending.store(true);
}

void OrvaneService::requestStop()
{
    // A start that walks a large tree of log directories would hold the stop up for as long.
    _logDriver->interrupt();
    checkPause();
    _running.exchange(false);
    _stopRequested.exchange(true);
}

bool OrvaneService::applyConfiguration(const boost::property_tree::ptree& configuration)
{
    Velto::RegistrySource remote(Velto::remoteSettingsKeyPath(), 1);
    Velto::RemoteConfigurationImport import(*_orvaneSettings, remote, _options.remoteAgent.makeTemporarySettings);
    const Velto::ApplyResult result = import.apply(configuration);
    if (result.outcome == Velto::ApplyResult::Failed) {
        return false;
    }
    if (result.outcome == Velto::ApplyResult::Applied) {
        restart();
    }
    return true;
}

void OrvaneService::startRemoteClient()
{
    stopRemoteClient();
    // The release signer is read at each start, so a changed setting counts from the next restart.
    // What the clients remember of their reports is shared by every copy of the options: it lasts
    // as long as the service.
    Velto::RemoteOptions options = _options.remote;
    if (auto signer = Velto::configuredReleaseSigner(*_orvaneSettings)) {
        options.releaseSigner = std::move(*signer);
    }
    _remoteAgent = std::make_unique<Velto::SettingsRemoteAgent>(*_orvaneSettings, [this] { restart(); },
                                                                _options.remoteAgent);
    _remote = std::make_unique<Velto::RemoteHandler>(*_remoteAgent, std::move(options));
    _remote->start();
}

void OrvaneService::stopRemoteClient()
{
    if (_remote) {
        _remote->stop();
        _remote.reset();
    }
    _remoteAgent.reset();
}

void OrvaneService::start()
{
    VELTO_LOG(lg, INFO) << "(Re)Initialising Orvane services..";
    Velto::AgentService::start();
}

void OrvaneService::stop()
{
    VELTO_LOG(lg, INFO) << "Stopping Orvane services..";
    Velto::AgentService::stop();
}

void OrvaneService::shutdown()
{
    VELTO_LOG(lg, INFO) << "Shutting down Orvane service..";
    Velto::AgentService::shutdown();
}

bool OrvaneService::isRunning()
{
    return _running.load() && !_stopRequested.load();
}

bool OrvaneService::isActive()
{
    return isRunning();
}

void OrvaneService::onEvent(std::shared_ptr<Velto::Queue> queue, std::shared_ptr<Velto::Event> event,
                            Velto::Queue::CallbackType type)
{
    if (type == Velto::Queue::EVENT_SENT) {
        if (auto logEvent = std::dynamic_pointer_cast<LogAudit::Event>(event)) {
            std::lock_guard<Velto::LockableBuffer> hold(*_logEvents);
            _logEvents->add(logEvent);
        }
    }
    Velto::AgentService::onEvent(std::move(queue), std::move(event), type);
}

std::shared_ptr<Velto::AgentWebSite> OrvaneService::createWebSite()
{
    return std::make_shared<OrvaneWebSite>(this, _orvaneSettings);
}

void OrvaneService::setUpWebConsole()
{
    if (_options.webConsole) {
        _webConsole->setUp();
    }
}

void OrvaneService::stopWebConsole()
{
    _webConsole->stop();
}

}  // namespace Orvane
