#pragma once
// The queue cache files as the agent service uses them: one file per queue in Config/CachePath,
// named with the product name followed by "_". The service writes them at shutdown and the command
// line's prune option deletes the stale ones; the files themselves belong to the queues
// (Velto::QueueCacheFile, through the registry Velto::EventCache), which also log every failure of
// the directory. Stateless; called on the service thread (or by program entry before the service
// runs).
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

namespace Velto {

class AgentSettings;
class Event;
class EventCache;
class QueueGroup;

class QueueCacheFiles {
public:
    // The product name followed by "_".
    static std::string cacheFilePrefix(AgentSettings& settings);

    // Removes every regular ".cache" file of Config/CachePath whose name contains the prefix and
    // that no queue of the registry uses (program entry calls it while the registry has no queue).
    static void pruneCacheFiles(EventCache& eventCache, AgentSettings& settings);

    // Writes every non-empty queue to its file in Config/CachePath, then empties the groups of their
    // queues, in the order given (the service's network event, file event, network heartbeat and
    // file heartbeat groups). Returns the events that should have gone to a file that could not be
    // written (EventCache::saveCaches): they are gone from the groups, and only their producer can
    // read them again.
    static std::vector<std::shared_ptr<Event>> saveQueueCaches(EventCache& eventCache, AgentSettings& settings,
                                std::initializer_list<QueueGroup*> groups);
};

}  // namespace Velto
