/*
 * Keeps the registry of output queues, counts the uses of each and carries queued events through
 * configuration changes and restarts. Public operations take the registry lock themselves, except
 * getQueue and releaseQueue, which rely on the caller holding it because the lock can't be taken
 * twice by one thread. syncQueues compares a group's former keys with the new configurations, then
 * reuses, releases or creates queues and moves the events of released ones. Loading and saving
 * walk the same entries and leave the file format to the queues and QueueCacheFile.
 */
#include "velto/queues/EventCache.h"

#include <map>
#include <mutex>

#include <boost/filesystem/operations.hpp>

#include "velto/base/Log.h"
#include "velto/queues/QueueCacheFile.h"
#include "velto/queues/QueueGroup.h"

namespace Velto {

namespace fs = boost::filesystem;

namespace {

log::Logger lg("---");

}  // namespace

EventCache::EventCache(std::int32_t policy) : _policy(policy) {}

EventCache::~EventCache() = default;

std::shared_ptr<Queue> EventCache::getQueue(std::uint64_t capacity, const OutputConfig& config)
{
    // The key is the configuration's id, so two outputs with the same id share one queue and only
    // raise its use count.
    const std::string key = config.getId();
    const auto found = _entries.find(key);
    if (found != _entries.end()) {
        ++found->second.uses;
        return found->second.queue;
    }
    Entry entry;
    entry.uses = 1;
    entry.queue = std::make_shared<Queue>(_policy, capacity, config);
    // A listener registered earlier must also reach queues made later; setRoomListener covers just
    // those that exist when it runs.
    if (_roomListener) {
        entry.queue->setRoomListener(_roomListener);
    }
    _entries.emplace(key, entry);
    return entry.queue;
}

void EventCache::setRoomListener(Queue::RoomListener listener)
{
    std::unique_lock<std::shared_mutex> lock(_registryLock);
    // The registry keeps its own copy for future queues, and the exclusive lock keeps a queue from
    // being added between storing the listener and handing it out.
    _roomListener = std::move(listener);
    for (auto& entry : _entries) {
        entry.second.queue->setRoomListener(_roomListener);
    }
}

void EventCache::releaseQueue(const std::shared_ptr<Queue>& queue)
{
    // Only the registry's reference goes away; the queue lives on while a caller or a group still
    // holds it.
    _entries.erase(queue->name());
}

void EventCache::syncQueues(QueueGroup& group, std::uint64_t capacity, const std::vector<OutputConfig>& configs)
{
    std::unique_lock<std::shared_mutex> lock(_registryLock);
    // The names are copied before the group is cleared, because they tell which uses this group
    // has to give back or keep.
    const std::set<std::string> old = group.queueNames();
    group.clear();

    // Keying by id removes duplicates: when two configurations share an id, the later one in the
    // list wins and one use is counted.
    std::map<std::string, OutputConfig> wanted;
    for (const auto& config : configs) {
        wanted[config.getId()] = config;
    }

    std::vector<std::shared_ptr<Queue>> released;
    for (const auto& key : old) {
        const auto entry = _entries.find(key);
        if (entry == _entries.end()) {
            continue;
        }
        // This copy keeps the queue alive after its entry is erased, so that its events can still
        // be moved at the end.
        const std::shared_ptr<Queue> queue = entry->second.queue;
        const auto want = wanted.find(key);
        if (want == wanted.end()) {
            // A queue listed by two groups has 2 uses: the first group to drop it leaves 1 and the
            // queue stays registered, the second brings it to 0 and releases it.
            if (entry->second.uses > 0) {
                --entry->second.uses;
            }
            if (entry->second.uses == 0) {
                releaseQueue(queue);
                released.push_back(queue);
            }
            continue;
        }
        // The group already counted this queue, so its use count stays the same while capacity and
        // configuration are brought up to date.
        if (queue->capacity() != capacity) {
            queue->setCapacity(capacity);
        }
        queue->setConfiguration(want->second);
        // What remains in the wanted map after this loop is exactly what the group didn't have or
        // the registry had lost, which the next loop adds.
        wanted.erase(want);
        group.add(queue);
    }

    for (const auto& want : wanted) {
        const auto entry = _entries.find(want.first);
        std::shared_ptr<Queue> queue;
        if (entry == _entries.end()) {
            queue = getQueue(capacity, want.second);
        } else {
            // The queue is registered already, through another group for instance, so this group
            // adds a use and sets the capacity but leaves the configuration alone.
            ++entry->second.uses;
            queue = entry->second.queue;
            if (queue->capacity() != capacity) {
                queue->setCapacity(capacity);
            }
        }
        group.add(queue);
    }

    // An output whose key changed but not its target and format (its rate limits, say) keeps its
    // events: they move, ahead of anything queued since, to the queue that now carries the output.
    for (const auto& gone : released) {
        if (gone->isEmpty()) {
            continue;
        }
        const std::string target = gone->configuration().getTargetId();
        // The search runs after the new queues are registered and the released ones erased, so a
        // queue can't become its own heir. A match in this group ends the search; otherwise the
        // last match in key order is taken.
        std::shared_ptr<Queue> heir;
        for (const auto& entry : _entries) {
            if (entry.second.queue->configuration().getTargetId() == target) {
                heir = entry.second.queue;
                if (group.find(entry.first)) {
                    break;
                }
            }
        }
        if (!heir) {
            continue;
        }
        auto nodes = gone->takeAll();
        // Counted before the list is moved away. With 10 nodes of which 3 don't fit, the log
        // reports 7 moved and 3 discarded.
        const std::size_t count = nodes.size();
        const std::size_t dropped = heir->adoptOlder(std::move(nodes));
        VELTO_LOG(lg, INFO) << "EventCache: Moved " << count - dropped << " queued event(s) of \""
                            << heir->configuration().describeTarget() << "\" to its new queue";
        if (dropped > 0) {
            VELTO_LOG(lg, WARNING) << "EventCache: " << dropped << " queued event(s) of \""
                                   << heir->configuration().describeTarget()
                                   << "\" did not fit in its new queue and were discarded";
        }
    }
}

EventCache::Snapshot EventCache::queues()
{
    // A shared lock is enough for copying. The copied entries share ownership of the queues, so
    // they remain usable after the lock is released even if the registry drops them.
    std::shared_lock<std::shared_mutex> lock(_registryLock);
    return Snapshot(_entries.begin(), _entries.end());
}

// ----- cache files ------------------------------------------------------------------------------

bool EventCache::loadLegacyCache(const fs::path& directory, const std::string& prefix, const std::string& host,
                                 const std::string& product, const std::string& version, LegacyMap& map)
{
    return QueueCacheFile::loadLegacy(directory, prefix, host, product, version, map);
}

bool EventCache::loadCaches(const fs::path& directory, const std::string& prefix, const std::string& host,
                            const std::string& product, const std::string& version)
{
    std::unique_lock<std::shared_mutex> lock(_registryLock);
    VELTO_LOG(lg, DEBUG) << "EventCache: Loading Cache for " << _entries.size() << " queue(s)";
    if (!fs::exists(directory)) {
        VELTO_LOG(lg, ERROR) << "EventCache: cache directory " << QueueCacheFile::quotedPath(directory)
                             << " doesn't exist, unable to load cache if exists";
        // A missing directory counts as having nothing to restore, so it is logged and the result
        // is still true.
        return true;
    }
    std::set<fs::path> keep;
    for (const auto& entry : _entries) {
        // Each queue starts with a freshly read map, so nothing done to it while one queue loads
        // carries over to the next.
        LegacyMap legacy;
        // A corrupt legacy file costs only the lines that refer to it: the queue's own file is still
        // restored with what could be read.
        loadLegacyCache(directory, prefix, host, product, version, legacy);
        bool kept = false;
        entry.second.queue->loadCache(directory, legacy, host, product, version, prefix, &kept);
        if (kept) {
            keep.insert(entry.second.queue->cacheFilePath(directory, prefix));
        }
    }
    // The sweep waits until every queue has loaded, because an earlier one could delete a file
    // that a later queue still needs. Files marked as kept are spared.
    removeStaleCachesLocked(directory, prefix, keep);
    return true;
}

std::vector<std::shared_ptr<Event>> EventCache::saveCaches(const fs::path& directory, const std::string& prefix)
{
    std::vector<std::shared_ptr<Event>> unsaved;
    std::unique_lock<std::shared_mutex> lock(_registryLock);
    VELTO_LOG(lg, DEBUG) << "EventCache: Saving Cache for " << _entries.size() << " queue(s)";
    std::size_t empty = 0;
    for (const auto& entry : _entries) {
        // Empty queues are skipped and only counted; the others add the events they couldn't write
        // to the shared list.
        if (entry.second.queue->isEmpty()) {
            ++empty;
        } else {
            entry.second.queue->saveCache(directory, prefix, &unsaved);
        }
    }
    // Also true for a registry without queues, where both numbers are 0.
    if (empty == _entries.size()) {
        VELTO_LOG(lg, DEBUG) << "EventCache: All queues are empty. Nothing to save.";
        return unsaved;
    }
    // This only adds a message about the directory; the events that couldn't be saved were already
    // collected in the loop above.
    if (!fs::exists(directory)) {
        VELTO_LOG(lg, ERROR) << "EventCache: Cache directory ( " << QueueCacheFile::quotedPath(directory)
                             << ") doesn't exist, unable to save cache";
    }
    return unsaved;
}

void EventCache::removeStaleCaches(const fs::path& directory, const std::string& prefix)
{
    std::unique_lock<std::shared_mutex> lock(_registryLock);
    // With no keep set given, the default empty one applies and no file of a registered queue is
    // spared.
    removeStaleCachesLocked(directory, prefix);
}

void EventCache::removeUnusedCaches(const fs::path& directory, const std::string& prefix)
{
    std::unique_lock<std::shared_mutex> lock(_registryLock);
    std::set<fs::path> inUse;
    for (const auto& entry : _entries) {
        // The path is entered whether or not the file exists, so the set depends on the registry
        // alone and not on what is on disk.
        inUse.insert(entry.second.queue->cacheFilePath(directory, prefix));
    }
    removeStaleCachesLocked(directory, prefix, inUse);
}

void EventCache::removeStaleCachesLocked(const fs::path& directory, const std::string& prefix,
                                         const std::set<fs::path>& keep)
{
    // Takes no lock, so that loadCaches and the two public removers can call it while they hold
    // the registry lock.
    QueueCacheFile::removeStale(directory, prefix, keep);
}

}  // namespace Velto
