#pragma once
// The queue registry: one queue per queue key (the output's id), with the number of queue groups
// that list it, under one reader-writer lock.
//
// The agent service owns one registry (node policy 1) for its whole life and runs its work on the
// service thread while the destination manager is stopped: syncQueues when the outputs change, the
// cache files at start (loadCaches, before anything is pushed) and at shutdown (saveCaches). The
// destination manager takes a snapshot of the queues (queues) to build its workers.
//
// Locks, in the order they may be taken: `registryLock`, then a queue's mutex.
#include <cstdint>
#include <memory>
#include <set>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include <boost/container/flat_map.hpp>
#include <boost/filesystem/path.hpp>

#include "velto/events/Event.h"
#include "velto/outputs/OutputConfig.h"
#include "velto/queues/Queue.h"

namespace Velto {

class QueueGroup;

class EventCache {
public:
    struct Entry {
        std::uint64_t uses = 0;
        std::shared_ptr<Queue> queue;
    };
    using Snapshot = std::vector<std::pair<std::string, Entry>>;
    using LegacyMap = Queue::LegacyMap;

    explicit EventCache(std::int32_t policy);
    ~EventCache();
    EventCache(const EventCache&) = delete;
    EventCache& operator=(const EventCache&) = delete;

    std::int32_t policy() const { return _policy; }
    // The registry lock.
    std::shared_mutex& lock() { return _registryLock; }

    // The caller holds lock() exclusively. An existing entry gains a use (capacity and configuration
    // are then not applied); otherwise the queue is made with `uses` 1.
    std::shared_ptr<Queue> getQueue(std::uint64_t capacity, const OutputConfig& config);
    // Given to every queue of the registry, now and later (Queue::setRoomListener).
    void setRoomListener(Queue::RoomListener listener);

    // The caller holds lock() exclusively. Erases the queue's entry whatever its uses.
    void releaseQueue(const std::shared_ptr<Queue>& queue);

    // Makes the group hold exactly one queue per distinct key of the list, each with the capacity.
    // A queue that leaves the registry hands its nodes to the registered queue of the same target
    // and format (an output whose rate limits changed keeps its queued events).
    void syncQueues(QueueGroup& group, std::uint64_t capacity, const std::vector<OutputConfig>& configs);

    // A copy of every entry in key order.
    Snapshot queues();

    // ----- cache files ----------------------------------------------------------------------------
    // Reads the legacy shared cache file (prefix + "Event.cache") into `map`; false when it is corrupt.
    // The file is never deleted here.
    static bool loadLegacyCache(const boost::filesystem::path& directory, const std::string& prefix,
                                const std::string& host, const std::string& product, const std::string& version,
                                LegacyMap& map);
    // Restores every queue from its file, then removes every other cache file of this prefix. A queue
    // whose file fails to load stays without its cached nodes; the other queues are restored. True.
    bool loadCaches(const boost::filesystem::path& directory, const std::string& prefix, const std::string& host,
                    const std::string& product, const std::string& version);
    // Writes every non-empty queue to its file. Returns the events of the queues whose file could not
    // be written (each such failure is an ERROR naming the file and the count), oldest first per
    // queue; an event held by several such queues is listed once per queue.
    std::vector<std::shared_ptr<Event>> saveCaches(const boost::filesystem::path& directory,
                                                   const std::string& prefix);
    // Removes every regular file of the directory itself whose extension is exactly ".cache" and whose
    // name contains the prefix. Takes lock() itself.
    void removeStaleCaches(const boost::filesystem::path& directory, const std::string& prefix);
    // The same, except the files of the registry's queues. Takes lock() itself.
    void removeUnusedCaches(const boost::filesystem::path& directory, const std::string& prefix);
    // The same for a caller that holds lock(); the files in `keep` stay.
    void removeStaleCachesLocked(const boost::filesystem::path& directory, const std::string& prefix,
                                 const std::set<boost::filesystem::path>& keep = {});

private:
    std::shared_mutex _registryLock;
    boost::container::flat_map<std::string, Entry> _entries;
    Queue::RoomListener _roomListener;
    const std::int32_t _policy;
};

}  // namespace Velto
