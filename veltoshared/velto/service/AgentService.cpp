/*
 * Runs the agent's life cycle and joins its parts: modules produce events into the router's queue
 * groups, and the destination manager's state switches the modules on and off. start loads the
 * settings, then the modules, fills the queues from their cache files and starts the destination
 * manager last; stop takes this down, and shutdown also writes the queues to cache files. Most
 * steps run through guarded, so one failure is logged and the rest still happen. The agent's own
 * log lines return as records through the log sink, and its messages and heartbeats enter the same
 * router by queueAgentMessage.
 */
#include "velto/service/AgentService.h"

#include <exception>
#include <utility>

#include <boost/algorithm/string/case_conv.hpp>
#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/filesystem/path.hpp>

#include "velto/agent/AgentSettings.h"
#include "velto/base/Log.h"
#include "velto/destinations/DestinationManager.h"
#include "velto/queues/EventCache.h"
#include "velto/queues/QueueGroup.h"
#include "velto/service/EventRouter.h"
#include "velto/service/QueueCacheFiles.h"
#include "velto/settings/SettingsSource.h"
#include "velto/settings/SettingsVocabulary.h"

namespace Velto {

namespace {

log::Logger lg("---");

constexpr char kHeartbeatChannel[] = "HEARTBEAT";

// Ignores case, so "Heartbeat" and "HEARTBEAT" are the same kind. The answer tells the router what
// it is given and decides whether getLastHeartBeat changes.
bool isHeartbeatKind(const std::string& kind)
{
    return boost::algorithm::to_upper_copy(kind) == "HEARTBEAT";
}

}  // namespace

// Members are built in the order the class declares them, not in the order written here, so the
// event cache must be declared before the router and the destination manager that receive it. The
// level reader given to the debug log keeps the raw settings pointer, so the settings must live as
// long as it can be called.
AgentService::AgentService(AgentSettings* settings, AgentServiceOptions options)
    : _settings(settings),
      _options(std::move(options)),
      _eventCache(std::make_unique<EventCache>(1)),
      _router(std::make_unique<EventRouter>(*_eventCache)),
      _destinationManager(std::make_unique<DestinationManager>(
          _eventCache.get(), _options.destinationTimings ? *_options.destinationTimings : DestinationTimings(),
          _options.destinationCheckInterval)),
      _debugLog(
          settings->getProductName(), settings->getVersion(),
          [settings] { return std::to_string(settings->lockedGetNumber(Section::Config, ConfigKey::AgentLog)); },
          [](const std::string& level) { log::applyLogLevel(level); }, _options.clock),
      _messageLog([this](const std::string& text, const std::string& kind) { return queueAgentMessage(text, kind); },
                  &_debugLog, _options.clock, _options.console),
      _heartbeatSchedule([this](const std::string& text,
                                const std::string& kind) { return queueAgentMessage(text, kind); },
                         _messageLog, _options.clock),
      _settingsCheck(*settings, _options.clock)
{
    // The clock is read once here so that a local time that cannot be had fails the construction.
    localNow();
    // Set before start can run the manager, so that no state change is missed. Every state other
    // than DestinationAvailable counts as unavailable.
    _destinationManager->setStateCallback(
        [this](DestinationManager::State state) { onDestinationStateChanged(state == DestinationManager::DestinationAvailable); });
}

AgentService::~AgentService()
{
    // The sink calls back into this object, so it goes before the members it would reach are taken
    // down.
    _logSink.reset();
    // Only a service that was started and not stopped still has a running manager; after a normal
    // shutdown this block is skipped.
    if (_destinationManager->isRunning()) {
        VELTO_LOG(lg, DEBUG) << "AgentService::~AgentService()";
        stopServices();
        shutdownServices();
    }
    // A module whose driver still runs would hand events to groups that are about to go.
    guarded("unloading the modules", [this] { _moduleManager.unloadAll(); });
    _logSink.reset();
    guarded("stopping the debug log", [this] { _debugLog.stopDebugLog(); });
    _router->setRoomListener(nullptr);
}

void AgentService::registerModule(const std::string& name, std::shared_ptr<Loadable> module,
                                  std::shared_ptr<AgentModule::Configuration> configuration)
{
    _moduleManager.addModule(name, std::move(module));
    // A module may come without a configuration; the settings are then not told of it.
    if (configuration) {
        _settings->addModuleConfiguration(name, std::move(configuration));
    }
}

DestinationManager& AgentService::getDestinationManager()
{
    return *_destinationManager;
}

EventSink& AgentService::eventSink()
{
    return *_router;
}

boost::posix_time::ptime AgentService::localNow() const { return _options.clock.localTime(); }

boost::posix_time::ptime AgentService::utcNow() const { return _options.clock.universalTime(); }

// Only stores the level; the next start applies it, and a non-empty one wins over the AgentLog
// setting.
void AgentService::setDebugLevel(const std::string& level) { _debugLevel = level; }

// Keeps an exception from ending the sequence it is thrown in. The caller gets no result, so a
// step whose outcome matters must leave it in a variable or a member, as the heartbeat interval in
// start does.
void AgentService::guarded(const char* step, const std::function<void()>& action)
{
    try {
        action();
    } catch (const std::exception& e) {
        VELTO_LOG(lg, ERROR) << "AgentService: " << step << " failed: " << e.what();
    } catch (...) {
        VELTO_LOG(lg, ERROR) << "AgentService: " << step << " failed";
    }
}

// ----- life cycle ---------------------------------------------------------------------------------

void AgentService::start()
{
    VELTO_LOG(lg, INFO) << "Service start request received";
    // On a repeated start this drops the old sink; log lines reach onAgentLogRecord through a sink
    // again only after setUpAgentLogSink below.
    _logSink.reset();
    _settings->setBusySavesRetried(true);

    // A save that found the registry busy left the live settings holding what the store lacks: a load
    // would drop it. It is tried again first, and while it is still owed the services start on the
    // settings in memory; the settings check tries it again.
    bool owed = _settingsLoaded && _settings->saveOwed();
    // After a failed load saveOwed is not asked, and the store is read again.
    if (owed) {
        guarded("saving the settings", [this] { _settings->save(); });
        // guarded hides whether the save worked, so the settings are asked once more.
        owed = _settings->saveOwed();
    }
    if (owed) {
        VELTO_LOG(lg, WARNING) << "The stored settings are not read at this start: the registry is still busy and "
                                  "lacks changes that only the settings in memory hold, which a read would drop; the "
                                  "services start on the settings in memory";
    } else {
        loadSettings();
    }
    // A secret the load found in plain text in the local layer is sealed only in memory until saved:
    // the hive must not keep it so a moment longer than this start.
    const bool sealed = _settings->takeSealedLocalSecrets();
    // The sealed flag is fetched into a variable first; called inside this condition, it would be
    // skipped whenever _saveSettingsOnStart is already true. Without a successful load nothing is
    // saved, since that could put incomplete settings over the stored ones.
    if ((_saveSettingsOnStart || sealed) && _settingsLoaded && !owed) {
        guarded("saving the settings", [this] { _settings->save(); });
        _saveSettingsOnStart = false;
    }

    guarded("applying the log level", [this] {
        log::applyLogLevel(_debugLevel.empty()
                          ? std::to_string(_settings->lockedGetNumber(Section::Config, ConfigKey::AgentLog))
                          : _debugLevel);
    });

    guarded("setting up the agent log sink", [this] { setUpAgentLogSink(); });
    guarded("loading the modules", [this] { _moduleManager.reevaluate(); });
    _captureFailed = !modulesLoaded();

    guarded("starting the web console", [this] { setUpWebConsole(); });

    // Stays 0 when the read below fails, and the heartbeat calls then get 0.
    std::uint32_t heartbeatMinutes = 0;
    guarded("reading the heartbeat interval",
            [&] { heartbeatMinutes = _settings->lockedGetNumber(Section::Config, ConfigKey::HeartBeat); });
    {
        // Producers (the log sink's thread among them) wait here until every queue holds its cached
        // events again, so that nothing is pushed in front of them.
        const auto producers = _router->holdProducers();
        // The queues are matched to the configured outputs before the caches are restored, so that
        // cached events have queues to return to.
        guarded("setting up the event queues", [this] { setUpEventQueues(); });
        guarded("setting up the heartbeat queues", [&] { setUpHeartBeatQueues(heartbeatMinutes); });
        guarded("restoring the queue caches", [this] { restoreQueueCaches(); });
    }
    // Queued after the hold has ended, so it lands behind the restored events.
    guarded("sending the heartbeat", [&] { heartBeatTick(heartbeatMinutes, false); });

    // The notice time belongs to the destination manager's thread once it runs, so it is set first.
    guarded("reading the clock", [this] {
        const boost::posix_time::ptime now = localNow();
        // Both times begin at now, so the first EPS notice comes at the earliest one notice
        // interval after the start.
        _settingsCheck.resetCheckTime(now);
        _lastEpsNotice = now;
    });

    guarded("starting the remote-management client", [this] { startRemoteClient(); });
    // From here the state callback can activate modules on the manager's thread, so the modules
    // must be loaded and the queues filled by now.
    guarded("starting the destination manager", [this] { _destinationManager->start(); });
    // Start set the levels again; a running debug log keeps every channel at its level.
    guarded("re-applying the debug log level", [this] { _debugLog.reapplyDebugLevel(); });

    VELTO_LOG(lg, INFO) << "Service started";
}

// Clears the live settings and reads them anew, so changes not yet saved are lost; start calls it
// only when no save is owed. _settingsLoaded tells the later saves whether the settings in memory
// may be written back.
void AgentService::loadSettings()
{
    bool useUTC = false;
    std::string eventSourceId;
    bool eventSourceIdSet = false;
    _settingsLoaded = false;
    try {
        _settings->lockedClear();
        _settingsLoaded = _settings->load(SettingsSource::ReadAll);
        if (!_settingsLoaded) {
            VELTO_LOG(lg, ERROR) << "AgentService: Failed to load settings: " << _settings->loadFailure();
        }
        useUTC = _settings->lockedGetNumber(Section::Config, ConfigKey::UseUTC) != 0;
        eventSourceIdSet = _settings->getEventSourceId(eventSourceId);
    } catch (const SettingsException& e) {
        // Also reached when the load itself worked but reading a value afterwards threw; the
        // settings then count as not loaded, and stopServices does not save them.
        _settingsLoaded = false;
        VELTO_LOG(lg, ERROR) << "AgentService: Failed to load settings:" << e.what();
    } catch (const std::exception& e) {
        _settingsLoaded = false;
        VELTO_LOG(lg, ERROR) << "AgentService: Failed to load settings:" << e.what();
    }
    // Runs on every path. Values that could not be read keep their defaults from above: no UTC and
    // no event source id.
    _router->setStamps(useUTC, eventSourceIdSet, eventSourceId);
}

void AgentService::stop()
{
    stopServices();
}

// The order matters. Modules go first, so that they add no more events and their last changes are
// in the save; the last heartbeat is queued while the destination manager still runs; the sink
// goes last, so that it still gets the lines logged here. The queues stay in memory, because only
// finishShutdown writes them to files.
void AgentService::stopServices()
{
    VELTO_LOG(lg, INFO) << "Service stop request received";
    guarded("unloading the modules", [this] { _moduleManager.unloadAll(); });
    // Before the save, so that the client writes nothing the save would miss.
    guarded("stopping the remote-management client", [this] { stopRemoteClient(); });
    if (_settingsLoaded) {
        guarded("saving the settings", [this] { _settings->save(); });
    }
    VELTO_LOG(lg, INFO) << "Service stopped ";
    guarded("sending the last heartbeat", [this] {
        heartBeatTick(_settings->lockedGetNumber(Section::Config, ConfigKey::HeartBeat), true);
    });
    guarded("stopping the destination manager", [this] { _destinationManager->stop(); });
    _logSink.reset();
}

void AgentService::shutdown()
{
    VELTO_LOG(lg, INFO) << "Service shutdown request received";
    // Must come before stop, which saves the settings: that save already runs with the retry off.
    // start turns it on again.
    _settings->setBusySavesRetried(false);
    stop();
    finishShutdown();
}

// Takes the same steps as shutdown but calls stopServices directly instead of stop; the destructor
// uses this way.
void AgentService::shutdownServices()
{
    VELTO_LOG(lg, INFO) << "Service shutdown request received";
    _settings->setBusySavesRetried(false);
    stopServices();
    finishShutdown();
}

void AgentService::finishShutdown()
{
    guarded("stopping the web console", [this] { stopWebConsole(); });
    VELTO_LOG(lg, INFO) << "Service shutdown";
    // Comes after the stop, when the modules are unloaded and the destination manager has been
    // stopped, so that the queues no longer change by them while they are written.
    guarded("saving the queue caches", [this] { saveQueueCaches(); });
    // Makes the next start of this same object save the settings once after loading them.
    _saveSettingsOnStart = true;
}

// ----- queue groups -------------------------------------------------------------------------------

void AgentService::setUpEventQueues()
{
    const std::vector<OutputConfig> outputs = _settings->getDestinations();
    assignDestinations(outputs, _router->networkEvents(), _router->fileEvents());
    // Only the network event group reports to onEvent; file queues and heartbeat queues get no
    // listener here.
    _router->networkEvents().setListener(
        [this](std::shared_ptr<Queue> queue, std::shared_ptr<Event> event, Queue::CallbackType type) {
            onEvent(std::move(queue), std::move(event), type);
        });
}

void AgentService::setUpHeartBeatQueues(std::uint32_t)
{
    assignDestinations(_settings->getHeartbeatOutputs(false), _router->networkHeartbeats(), _router->fileHeartbeats());
}

// Splits the outputs by kind and keeps their order: network, file, network gives two network
// entries and one file entry. An output of another kind gets no queue. Both groups are synced even
// when their list is empty, and each gets the full cache size as its capacity.
void AgentService::assignDestinations(const std::vector<OutputConfig>& outputs, QueueGroup& networkGroup,
                                      QueueGroup& fileGroup)
{
    const std::uint64_t capacity = _settings->getCacheSize();
    std::vector<OutputConfig> network;
    std::vector<OutputConfig> file;
    for (const auto& output : outputs) {
        if (output.kind == OutputConfig::NetworkKind) {
            network.push_back(output);
        } else if (output.kind == OutputConfig::FileKind) {
            file.push_back(output);
        }
    }
    _eventCache->syncQueues(networkGroup, capacity, network);
    _eventCache->syncQueues(fileGroup, capacity, file);
}

std::string AgentService::cachePrefix() { return QueueCacheFiles::cacheFilePrefix(*_settings); }

void AgentService::restoreQueueCaches()
{
    const std::string directory = _settings->lockedGetString(Section::Config, ConfigKey::CachePath);
    // Without a cache path nothing is restored, and the queues start with what they hold in
    // memory.
    if (directory.empty()) {
        return;
    }
    _eventCache->loadCaches(boost::filesystem::path(directory), cachePrefix(), _settings->getHostIdentity(),
                           _settings->getProductName(), _settings->getVersion());
}

void AgentService::saveQueueCaches()
{
    // Declared outside the block so that the modules are called only after the producers' hold has
    // been released.
    std::vector<std::shared_ptr<Event>> lost;
    {
        const auto producers = _router->holdProducers();
        lost = QueueCacheFiles::saveQueueCaches(*_eventCache, *_settings,
                                                {&_router->networkEvents(), &_router->fileEvents(),
                                                 &_router->networkHeartbeats(), &_router->fileHeartbeats()});
    }
    // The modules were unloaded by the stop, and their read positions saved then already count these
    // events: each module moves its positions back so that it reads them again at its next start.
    _moduleManager.readAgain(lost);
}

void AgentService::pruneCacheFiles() { QueueCacheFiles::pruneCacheFiles(*_eventCache, *_settings); }

// ----- events -------------------------------------------------------------------------------------

bool AgentService::queueAgentMessage(const std::string& text, const std::string& kind)
{
    const bool heartbeat = isHeartbeatKind(kind);
    // Made before the producers' lock is taken: making it reads the settings, whose lock is never
    // taken inside that one by a producer.
    const std::shared_ptr<HeartBeatEvent> event = createHeartBeatEvent(kind, text);
    // A message the router does not take leaves both "last" values as they were, so the getters
    // report only what was really queued.
    if (!_router->queueAgentMessage(event, heartbeat)) {
        return false;
    }
    if (heartbeat) {
        VELTO_LOG_CH(lg, kHeartbeatChannel, TRACE) << event->toRawString();
        // This lock ends with the block, before the next mutex is taken, so the two are never held
        // together and need no order. A heartbeat is recorded in both places.
        std::lock_guard<std::mutex> hold(_lastHeartBeatMutex);
        _lastHeartBeat = event;
    }
    std::lock_guard<std::mutex> hold(_lastAgentMessageMutex);
    _lastAgentMessage = event;
    return true;
}

std::shared_ptr<HeartBeatEvent> AgentService::getLastHeartBeat() const
{
    // The pointer is copied under the lock, so the caller's event stays alive when a newer one
    // replaces it. It is null until the first heartbeat has been queued.
    std::lock_guard<std::mutex> hold(_lastHeartBeatMutex);
    return _lastHeartBeat;
}

std::shared_ptr<Event> AgentService::getLastAgentMessage() const
{
    std::lock_guard<std::mutex> hold(_lastAgentMessageMutex);
    return _lastAgentMessage;
}

// Used for every agent message, not only heartbeats; the kind tells them apart.
std::shared_ptr<HeartBeatEvent> AgentService::createHeartBeatEvent(const std::string& kind, const std::string& text)
{
    return std::make_shared<HeartBeatEvent>(_settings->getHostIdentity(), kind, _settings->getProductName(),
                                            _settings->getVersion(), text);
}

// Gathers rate-limit hits into one notice per interval. With a frequency of 5 minutes and the last
// notice at 10:00:00, hits at 10:01:00 and 10:05:00 are only counted, as the comparison is strict;
// a third at 10:05:01 sends "3 times" and sets the count to 0. The count is shared by the network
// queues, while frequency and limit come from the queue that was hit now. Nothing is sent without
// a new hit, so leftover hits wait for the next one.
void AgentService::onEvent(std::shared_ptr<Queue> queue, std::shared_ptr<Event>, Queue::CallbackType type)
{
    if (type != Queue::RATE_LIMIT_REACHED || !queue) {
        return;
    }
    const RateLimits limits = queue->configuration().rateLimits;
    if (!limits.notifyEnabled) {
        return;
    }
    ++_epsHits;
    const boost::posix_time::ptime now = localNow();
    if (_lastEpsNotice + boost::posix_time::minutes(limits.notifyMsgFrequency) < now) {
        queueAgentMessage("EPS event occured " + std::to_string(_epsHits) + " times with EPS = " +
                              std::to_string(limits.limit),
                          "INFO");
        _lastEpsNotice = now;
        _epsHits = 0;
    }
}

void AgentService::onDestinationStateChanged(bool destinationAvailable)
{
    // Runs on the destination manager's thread: a module's failure is logged, never left to end it.
    if (destinationAvailable) {
        VELTO_LOG(lg, INFO) << "One or more destinations have become available.";
        guarded("activating the modules", [this] { _moduleManager.activateAll(); });
    } else {
        VELTO_LOG(lg, WARNING) << "All configured destinations have become unavailable.";
        // The modules are deactivated, not unloaded, so activateAll can bring them back when a
        // destination returns.
        guarded("deactivating the modules", [this] { _moduleManager.deactivateAll(); });
    }
}

// ----- the console's capture notice ---------------------------------------------------------------

bool AgentService::modulesLoaded() const
{
    const auto& modules = _moduleManager.modules();
    // No registered module counts as not loaded, so start then sets _captureFailed as well.
    if (modules.empty()) {
        return false;
    }
    for (const auto& entry : modules) {
        if (!_moduleManager.isLoaded(entry.first)) {
            return false;
        }
    }
    return true;
}

void AgentService::attachWebsite(const void* owner, CaptureNoticeBoard board)
{
    std::lock_guard<std::mutex> hold(_websiteMutex);
    _websiteOwner = owner;
    _website = std::move(board);
}

void AgentService::detachWebsite(const void* owner)
{
    std::lock_guard<std::mutex> hold(_websiteMutex);
    // owner is only compared, never dereferenced. If B attached after A, a late detach by A does
    // not match and leaves B's board in place.
    if (_websiteOwner == owner) {
        _websiteOwner = nullptr;
        _website = nullptr;
    }
}

void AgentService::updateCaptureStatusNotice()
{
    // Asked before the lock is taken, so the mutex covers only the board.
    const bool failed = eventCaptureFailed();
    std::lock_guard<std::mutex> hold(_websiteMutex);
    if (!_website) {
        VELTO_LOG(lg, DEBUG) << "AgentService: _website is null";
        return;
    }
    // Called with the mutex held, so detachWebsite waits until a running call is over. The board
    // must not attach or detach from inside this call: the mutex is not recursive and the thread
    // would block itself.
    _website(failed, CaptureFailedNotice);
}

// ----- periodic duties ----------------------------------------------------------------------------

void AgentService::heartBeatTick(std::uint32_t minutes, bool final)
{
    _heartbeatSchedule.heartBeatTick(minutes, final);
}

bool AgentService::checkSettingsChanged(std::uint32_t checkSeconds)
{
    return _settingsCheck.checkSettingsChanged(checkSeconds);
}

// ----- the agent's own log ------------------------------------------------------------------------

void AgentService::setUpAgentLogSink()
{
    // Assigning alone would build the new sink while the old one still exists, and a record could
    // arrive twice.
    _logSink.reset();
    _logSink = std::make_unique<log::formatted_sink>(
        _settings->getProductName(), _settings->getVersion(),
        [this](const log::AgentLogRecord& record, const std::string& formatted) { onAgentLogRecord(record, formatted); });
}

void AgentService::onAgentLogRecord(const log::AgentLogRecord& record, const std::string& formatted)
{
    _messageLog.onAgentLogRecord(record, formatted);
}

void AgentService::getRecentLogRecords(std::list<AgentLogEntry>& messages, std::list<AgentLogEntry>& errors)
{
    // The heartbeat interval is read at each call, so a changed setting counts without a restart.
    _messageLog.getRecentLogRecords(messages, errors, _settings->lockedGetNumber(Section::Config, ConfigKey::HeartBeat));
}

bool AgentService::startDebugLog(const std::string& path, int minutes, std::string& errorText)
{
    return _debugLog.startDebugLog(path, minutes, errorText);
}

void AgentService::stopDebugLog() { _debugLog.stopDebugLog(); }

bool AgentService::getDebugLogRemaining(std::int64_t& seconds) { return _debugLog.getDebugLogRemaining(seconds); }

}  // namespace Velto
