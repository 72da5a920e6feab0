#pragma once
// The core of the agent: the one object that owns what moves events (the queue registry, the event
// router with the four queue groups, the destination manager), the loadable modules and the
// recent-events buffers, and that starts, stops and shuts them down in a fixed order. The product's
// service derives from it, supplies the abstract operations and drives start, stop, shutdown and the
// periodic duties from its run loop on the service thread.
//
//   service thread:  start ─► (heartBeatTick, checkSettingsChanged once a second) ─► stop ─► … ─► shutdown
//   module driver:   eventSink().offer ─► the router's network group, then file group (EventSink.h)
//   any producer:    queueAgentMessage ─► the router's heartbeat groups (and the file event group)
//   manager thread:  onEvent (rate-limit reports), onDestinationStateChanged ─► modules on or off
//
// Stop and shutdown, in this order: the modules are unloaded (reading ends; the log module saves its
// read positions, which count the events still queued), the last heartbeat is queued, the destination
// manager stops; then shutdown writes the queues to their cache files. The events of a queue whose
// file cannot be written are handed back to the modules (ModuleManager::readAgain), which move their
// read positions back before those events, so that nothing is lost (some lines may come twice).
//
// A save of the settings that finds the registry busy (another process holds its write lock) leaves what
// it could not store in the live settings, and the agent tries it again: at the next start, which does
// not load the stored settings over it while it is still owed, and at the next settings check. The save
// of a shutdown is the last one: nothing tries it again.
//
// Locks, in the order they may be taken: the router's producers' lock (shared by every push through a
// group, exclusive while start rebuilds the groups, restores the caches and sets the stamps), then the
// registry's lock and each queue's own locks. The module manager's per-module mutexes are never held
// together with the producers' lock by this class.
//
// The web console and the remote-management client have their places in the start and stop order;
// they are built by layers above this one: the product's service makes the remote-management client
// (startRemoteClient) and ends it (stopRemoteClient, before the stop saves the settings), and supplies
// the console's start and stop (setUpWebConsole, stopWebConsole), which this class calls at their places.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>

#include <boost/date_time/posix_time/ptime.hpp>
#include <boost/property_tree/ptree_fwd.hpp>

#include "velto/base/ThreadSynchronization.h"
#include "velto/events/Event.h"
#include "velto/events/HeartBeatEvent.h"
#include "velto/queues/Queue.h"
#include "velto/service/agentlog/AgentLogEntry.h"
#include "velto/service/agentlog/AgentMessageLog.h"
#include "velto/service/agentlog/DebugLog.h"
#include "velto/service/EventBuffer.h"
#include "velto/service/EventSink.h"
#include "velto/queues/PushResult.h"
#include "velto/service/HeartBeatSchedule.h"
#include "velto/service/Loadable.h"
#include "velto/base/Clock.h"
#include "velto/service/SettingsChangeCheck.h"
#include "velto/service/agentlog/formatted_sink.h"

namespace Velto {

// Held by pointer (or passed by reference) and reached in AgentService.cpp, so that includers of this
// header parse neither the settings store nor the queue registry and its groups.
class AgentSettings;
class EventCache;
class EventRouter;
class QueueGroup;
namespace AgentModule {
class Configuration;
}
// The console's site; made by the product (createWebSite) and served by the web layer.
class AgentWebSite;
// Built and driven in AgentService.cpp only, so that includers of this header do not parse Asio.
class DestinationManager;
struct DestinationTimings;

// Seams for tests; the defaults are the product's.
struct AgentServiceOptions {
    // Null: the product's timings.
    std::shared_ptr<const DestinationTimings> destinationTimings;
    std::chrono::steady_clock::duration destinationCheckInterval = std::chrono::seconds(5);
    Clock clock = Clock::system();
    // Where heartbeat records are echoed; null: standard output.
    std::ostream* console = nullptr;
};

class AgentService : public ThreadSynchronization {
public:
    using EventBuffers = std::map<std::string, std::unique_ptr<LockableBuffer>>;

    // Throws std::runtime_error "could not convert calendar time to local time" when the local time
    // cannot be had.
    explicit AgentService(AgentSettings* settings, AgentServiceOptions options = AgentServiceOptions());
    // Stops and shuts down first when the destination manager still runs, so unsent events reach the
    // cache files.
    ~AgentService() override;

    // ----- the product's part -------------------------------------------------------------------
    // Asks the run loop to stop and start all services.
    virtual void restart() = 0;
    // Applies a configuration received from the manager; false when it could not be imported.
    virtual bool applyConfiguration(const boost::property_tree::ptree& configuration) = 0;
    virtual bool isRunning() = 0;
    virtual bool isActive() = 0;
    // A new site for the console.
    virtual std::shared_ptr<AgentWebSite> createWebSite() = 0;
    // Starts the web console after the modules (stopping a running one first); stops it at shutdown.
    // The start is guarded as a whole: a console that cannot start leaves the agent collecting.
    virtual void setUpWebConsole() {}
    virtual void stopWebConsole() {}

    // ----- life cycle (service thread only) -----------------------------------------------------
    // Never throws for a failed step: each failure is logged and the remaining steps run, so the run
    // loop stays able to stop and start again.
    virtual void start();
    virtual void stop();
    virtual void shutdown();

    // ----- periodic duties (service thread) -----------------------------------------------------
    // Sends the heartbeat and announcements at the interval (minutes); `final` at stop.
    void heartBeatTick(std::uint32_t minutes, bool final);
    // True when the stored settings differ from the live ones (checked every `checkSeconds`).
    virtual bool checkSettingsChanged(std::uint32_t checkSeconds);

    // ----- events -------------------------------------------------------------------------------
    // The sink the modules get in their constructors (EventRouter::offer); it outlives them.
    EventSink& eventSink();
    // An agent message (heartbeat, notice, record summary) of the kind; false when it was not sent.
    bool queueAgentMessage(const std::string& text, const std::string& kind);
    // The last agent message that was queued, or none.
    std::shared_ptr<Event> getLastAgentMessage() const;
    // The last heartbeat (kind "HeartBeat") that was queued, or none before the first.
    std::shared_ptr<HeartBeatEvent> getLastHeartBeat() const;

    // The queue listener of the network event queues (destination manager's thread).
    virtual void onEvent(std::shared_ptr<Queue> queue, std::shared_ptr<Event> event, Queue::CallbackType type);
    // The destination manager's report (its thread): modules on when a destination is available,
    // off when none is.
    virtual void onDestinationStateChanged(bool destinationAvailable);
    virtual std::shared_ptr<HeartBeatEvent> createHeartBeatEvent(const std::string& kind, const std::string& text);

    // ----- modules and what the console reads ---------------------------------------------------
    // Stores the module under the name in the module manager and registers its configuration (when
    // given) with the settings under the same name. The module was made with eventSink() as its sink.
    // Called while the product's service is being built.
    void registerModule(const std::string& name, std::shared_ptr<Loadable> module,
                        std::shared_ptr<AgentModule::Configuration> configuration);

    // The log-level text of the command line's debug option; wins over Config/AgentLog at each start.
    void setDebugLevel(const std::string& level);

    EventCache& getEventCache() { return *_eventCache; }
    DestinationManager& getDestinationManager();
    ModuleManager& getModuleManager() { return _moduleManager; }
    EventBuffers& getEventBuffers() { return _eventBuffers; }

    // ----- the console's capture notice (console pages) -------------------------------------------
    // Shown at the top of the console's pages while event capture has failed.
    static constexpr char CaptureFailedNotice[] =
        "Event capture has failed: the event module could not be loaded. Please check the agent log.";
    // The console's notification area as this class sees it: posts the notice (level 4) when
    // `failed` is true, removes it otherwise.
    using CaptureNoticeBoard = std::function<void(bool failed, const std::string& notice)>;
    // The console's site attaches its board while it exists and detaches it (with the same owner)
    // before it goes; a detach by another owner leaves the attached board alone.
    void attachWebsite(const void* owner, CaptureNoticeBoard board);
    void detachWebsite(const void* owner);
    // Posts the capture-failure notice into the attached board while event capture has failed and
    // removes it otherwise; without a board it only logs at DEBUG.
    void updateCaptureStatusNotice();
    // True when the last start left event capture failed: no module is registered, or one could not
    // be loaded. False before the first start; the next start decides again.
    virtual bool eventCaptureFailed() const { return _captureFailed.load(); }

    // ----- the agent's own log (sink thread, console pages) -------------------------------------
    // The record callback of the service's sink.
    void onAgentLogRecord(const log::AgentLogRecord& record, const std::string& formatted);
    // The kept records for the console's agent-log page: messages of the last Config/HeartBeat minutes
    // (10 while heartbeats are off), errors of the last 600 seconds.
    void getRecentLogRecords(std::list<AgentLogEntry>& messages, std::list<AgentLogEntry>& errors);
    bool startDebugLog(const std::string& path, int minutes, std::string& errorText);
    void stopDebugLog();
    bool getDebugLogRemaining(std::int64_t& seconds);

    // ----- cache files --------------------------------------------------------------------------
    // Removes the stale cache files of this product from Config/CachePath (command line).
    void pruneCacheFiles();

protected:
    AgentSettings* settings() const { return _settings; }
    boost::posix_time::ptime localNow() const;
    boost::posix_time::ptime utcNow() const;

    // The remote-management client's places in start and stop; nothing here.
    virtual void startRemoteClient() {}
    virtual void stopRemoteClient() {}
    // The steps of start; each is a place the product's service may refine.
    void setUpEventQueues();
    // Builds the heartbeat groups; the first tick follows once the caches are restored.
    void setUpHeartBeatQueues(std::uint32_t minutes);
    // The service's own sink on the agent log, replacing the previous one.
    void setUpAgentLogSink();
    void assignDestinations(const std::vector<OutputConfig>& outputs, QueueGroup& networkGroup, QueueGroup& fileGroup);
    // Writes the queued events to the cache files and empties the four groups (shutdown); the events
    // of a file that could not be written go back to the modules (ModuleManager::readAgain), which
    // were stopped before, so that they are read again.
    void saveQueueCaches();

private:
    // Runs one step of start or stop; a failure is logged and the next step runs.
    void guarded(const char* step, const std::function<void()>& action);
    // Whether a module is registered and every registered module is loaded.
    bool modulesLoaded() const;
    void loadSettings();
    void restoreQueueCaches();
    std::string cachePrefix();
    // This class's own stop and shutdown, also run by the destructor.
    void stopServices();
    void shutdownServices();
    void finishShutdown();

    AgentSettings* _settings;
    AgentServiceOptions _options;
    std::unique_ptr<EventCache> _eventCache;
    std::unique_ptr<EventRouter> _router;
    std::unique_ptr<DestinationManager> _destinationManager;
    ModuleManager _moduleManager;
    EventBuffers _eventBuffers;
    std::string _debugLevel;
    bool _saveSettingsOnStart = true;
    // The last start read every settings source; a save is skipped otherwise, so that a source that
    // could not be read is never written back from an incomplete picture.
    bool _settingsLoaded = false;
    DebugLog _debugLog;
    AgentMessageLog _messageLog;
    HeartBeatSchedule _heartbeatSchedule;
    SettingsChangeCheck _settingsCheck;
    mutable std::mutex _lastAgentMessageMutex;
    std::shared_ptr<Event> _lastAgentMessage;
    mutable std::mutex _lastHeartBeatMutex;
    std::shared_ptr<HeartBeatEvent> _lastHeartBeat;
    std::atomic<bool> _captureFailed{false};
    // Held while the board is called, so that a detaching site waits for a running notice update.
    std::mutex _websiteMutex;
    const void* _websiteOwner = nullptr;
    CaptureNoticeBoard _website;
    boost::posix_time::ptime _lastEpsNotice;
    std::uint32_t _epsHits = 0;
    // Last, so that it goes first: releasing it (start, stop, destruction) hands the records still
    // queued to onAgentLogRecord on the releasing thread, which reaches every member above.
    std::unique_ptr<log::formatted_sink> _logSink;
};

}  // namespace Velto
