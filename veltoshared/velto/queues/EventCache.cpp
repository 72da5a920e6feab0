#include "velto/queues/EventCache.h"

#include <fstream>
#include <map>
#include <mutex>

#include <boost/filesystem/operations.hpp>

#include "velto/base/Log.h"
#include "velto/events/HeartBeatEvent.h"
#include "velto/queues/CacheFile.h"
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
    const std::string key = config.getId();
    const auto found = _entries.find(key);
    if (found != _entries.end()) {
        ++found->second.uses;
        return found->second.queue;
    }
    Entry entry;
    entry.uses = 1;
    entry.companion = std::make_shared<EventCache>(_policy);
    entry.queue = std::make_shared<Queue>(entry.companion, _policy, capacity, config);
    if (_roomListener) {
        entry.queue->setRoomListener(_roomListener);
    }
    _entries.emplace(key, entry);
    return entry.queue;
}

void EventCache::setRoomListener(Queue::RoomListener listener)
{
    std::unique_lock<std::shared_mutex> lock(_registryLock);
    _roomListener = std::move(listener);
    for (auto& entry : _entries) {
        entry.second.queue->setRoomListener(_roomListener);
    }
}

void EventCache::releaseQueue(const std::shared_ptr<Queue>& queue)
{
    _entries.erase(queue->name());
}

void EventCache::syncQueues(QueueGroup& group, std::uint64_t capacity, const std::vector<OutputConfig>& configs)
{
    std::unique_lock<std::shared_mutex> lock(_registryLock);
    const std::set<std::string> old = group.queueNames();
    group.clear();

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
        const std::shared_ptr<Queue> queue = entry->second.queue;
        const auto want = wanted.find(key);
        if (want == wanted.end()) {
            if (entry->second.uses > 0) {
                --entry->second.uses;
            }
            if (entry->second.uses == 0) {
                releaseQueue(queue);
                released.push_back(queue);
            }
            continue;
        }
        if (queue->capacity() != capacity) {
            queue->setCapacity(capacity);
        }
        queue->setConfiguration(want->second);
        wanted.erase(want);
        group.add(queue);
    }

    for (const auto& want : wanted) {
        const auto entry = _entries.find(want.first);
        std::shared_ptr<Queue> queue;
        if (entry == _entries.end()) {
            queue = getQueue(capacity, want.second);
        } else {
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
    std::shared_lock<std::shared_mutex> lock(_registryLock);
    return Snapshot(_entries.begin(), _entries.end());
}

std::shared_ptr<EventNode> EventCache::makeNode(std::shared_ptr<Event> event, bool full)
{
    const std::uint64_t id = EventNode::nextId();
    if (full && _policy == 1) {
        return nullptr;
    }
    return std::make_shared<EventNode>(std::move(event), id);
}

// ----- cache files ------------------------------------------------------------------------------

namespace {

// Splits off the next field at "|"; false when there is no "|" left.
bool nextField(const std::string& line, std::size_t& pos, std::string& field)
{
    const auto bar = line.find('|', pos);
    if (bar == std::string::npos) {
        return false;
    }
    field = line.substr(pos, bar - pos);
    pos = bar + 1;
    return true;
}

}  // namespace

bool EventCache::loadLegacyCache(const fs::path& directory, const std::string& prefix, const std::string& host,
                                 const std::string& product, const std::string& version, LegacyMap& map)
{
    const fs::path path = directory / (prefix + "Event.cache");
    VELTO_LOG(lg, DEBUG) << "EventCache: Loading event cache";
    bool exists = false;
    const std::string refused = CacheFile::refuseToRead(path, exists);
    std::ifstream in;
    if (exists && refused.empty()) {
        in.open(path.string(), std::ios::binary);
    }
    if (!exists || (refused.empty() && !in.is_open())) {
        VELTO_LOG(lg, DEBUG) << "EventCache: No cache file found or permissions denied to cache file:"
                             << CacheFile::quotedPath(path);
        return true;
    }

    bool failed = !refused.empty();
    std::string line;
    while (!failed) {
        const auto r = CacheFile::readLine(in, line, Queue::maxCacheLine);
        if (r == CacheFile::LineRead::END) {
            break;
        }
        if (r != CacheFile::LineRead::LINE) {
            failed = true;
            break;
        }
        std::size_t pos = 0;
        std::string first;
        if (!nextField(line, pos, first)) {
            break;
        }
        std::string type;
        std::string hostField;
        std::string idField;
        std::uint64_t id = 0;
        bool newLayout = false;
        const auto firstRead = CacheFile::readAutoBase(first, id);
        if (firstRead != CacheFile::NumberRead::OK) {
            if (firstRead == CacheFile::NumberRead::NOT_A_NUMBER) {
                VELTO_LOG(lg, INFO) << "EventCache: Found cache from v5.6+";
            } else {
                VELTO_LOG(lg, ERROR) << "EventCache: Failed to read event, out of range exception." << line;
            }
            newLayout = true;
            type = first;
            if (!nextField(line, pos, hostField) || !nextField(line, pos, idField)) {
                break;
            }
        }
        std::string secondField;
        std::string flagsField;
        if (!nextField(line, pos, secondField) || !nextField(line, pos, flagsField)) {
            break;
        }
        const std::string text = line.substr(pos);
        std::uint64_t secondId = 0;
        std::uint64_t flags = 0;
        if ((newLayout && CacheFile::readAutoBase(idField, id) != CacheFile::NumberRead::OK) ||
            CacheFile::readAutoBase(secondField, secondId) != CacheFile::NumberRead::OK ||
            CacheFile::readAutoBase(flagsField, flags) != CacheFile::NumberRead::OK) {
            VELTO_LOG(lg, ERROR) << "EventCache: Failed to load event from " << CacheFile::quotedPath(path);
            continue;
        }
        auto event = std::make_shared<HeartBeatEvent>(host, "HeartBeat", product, version, text);
        if (newLayout) {
            event->setType(type);
            event->setHost(hostField);
        }
        auto node = std::make_shared<EventNode>(std::move(event), id);
        node->secondId = secondId;
        node->queued = static_cast<std::uint16_t>(flags & 0xFFFFu);
        map[id] = std::move(node);
    }
    if (failed) {
        VELTO_LOG(lg, ERROR) << "EventCache: Failed to load cache from " << CacheFile::quotedPath(path)
                             << " - cache corrupt, discarding cache";
        return false;
    }
    VELTO_LOG(lg, INFO) << "EventCache: Loaded " << map.size() << " event(s) from file:" << CacheFile::quotedPath(path);
    return true;
}

bool EventCache::loadCaches(const fs::path& directory, const std::string& prefix, const std::string& host,
                            const std::string& product, const std::string& version)
{
    std::unique_lock<std::shared_mutex> lock(_registryLock);
    VELTO_LOG(lg, DEBUG) << "EventCache: Loading Cache for " << _entries.size() << " queue(s)";
    if (!fs::exists(directory)) {
        VELTO_LOG(lg, ERROR) << "EventCache: cache directory " << CacheFile::quotedPath(directory)
                             << " doesn't exist, unable to load cache if exists";
        return true;
    }
    std::set<fs::path> keep;
    for (const auto& entry : _entries) {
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
    removeStaleCachesLocked(directory, prefix, keep);
    return true;
}

void EventCache::saveCaches(const fs::path& directory, const std::string& prefix)
{
    std::unique_lock<std::shared_mutex> lock(_registryLock);
    VELTO_LOG(lg, DEBUG) << "EventCache: Saving Cache for " << _entries.size() << " queue(s)";
    std::size_t empty = 0;
    for (const auto& entry : _entries) {
        if (entry.second.queue->isEmpty()) {
            ++empty;
        } else {
            entry.second.queue->saveCache(directory, prefix);
        }
    }
    if (empty == _entries.size()) {
        VELTO_LOG(lg, DEBUG) << "EventCache: All queues are empty. Nothing to save.";
        return;
    }
    if (!fs::exists(directory)) {
        VELTO_LOG(lg, ERROR) << "EventCache: Cache directory ( " << CacheFile::quotedPath(directory)
                             << ") doesn't exist, unable to save cache";
    }
}

void EventCache::removeStaleCaches(const fs::path& directory, const std::string& prefix)
{
    std::unique_lock<std::shared_mutex> lock(_registryLock);
    removeStaleCachesLocked(directory, prefix);
}

void EventCache::removeStaleCachesLocked(const fs::path& directory, const std::string& prefix,
                                         const std::set<fs::path>& keep)
{
    VELTO_LOG(lg, DEBUG) << "EventCache: Removing stale cache files";
    boost::system::error_code ec;
    fs::directory_iterator it(directory, ec);
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
        const fs::path path = it->path();
        const fs::file_status status = it->status(ec);
        if (ec) {
            break;
        }
        if (!fs::is_regular_file(status) || path.extension().string() != ".cache" ||
            path.filename().string().find(prefix) == std::string::npos || keep.count(path) > 0) {
            continue;
        }
        VELTO_LOG(lg, DEBUG) << "EventCache: Non referenced cache file found, removing: " << CacheFile::quotedPath(path);
        boost::system::error_code removeError;
        fs::remove(path, removeError);
        if (removeError) {
            VELTO_LOG(lg, ERROR) << "EventCache: Failed deleting unreferenced cache file, ignoring for now: "
                                 << CacheFile::quotedPath(path) << " " << removeError.message();
        }
    }
    if (ec) {
        VELTO_LOG(lg, ERROR) << "Failed deleting the existing disk cache: " << ec.message();
    }
}

}  // namespace Velto
