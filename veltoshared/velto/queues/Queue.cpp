#include "velto/queues/Queue.h"

#include <algorithm>
#include <cstring>
#include <fstream>
#include <shared_mutex>
#include <sstream>
#include <unordered_set>
#include <utility>

#include <boost/filesystem/operations.hpp>

#include "velto/base/Log.h"
#include "velto/events/HeartBeatEvent.h"
#include "velto/queues/CacheFile.h"
#include "velto/queues/EventCache.h"

namespace Velto {

namespace fs = boost::filesystem;

namespace {

log::Logger lg("---");

constexpr std::uint64_t kNeverWritten = ~std::uint64_t(0);

}  // namespace

// ----- Ring -------------------------------------------------------------------------------------

void Queue::Ring::pushBack(std::shared_ptr<EventNode> node)
{
    _slots[(_head + _count) % _slots.size()] = std::move(node);
    ++_count;
}

std::shared_ptr<EventNode> Queue::Ring::popFront()
{
    std::shared_ptr<EventNode> node = std::move(_slots[_head]);
    _head = (_head + 1) % _slots.size();
    --_count;
    return node;
}

std::shared_ptr<EventNode> Queue::Ring::erase(std::size_t i)
{
    std::shared_ptr<EventNode> node = std::move(at(i));
    for (std::size_t j = i; j + 1 < _count; ++j) {
        at(j) = std::move(at(j + 1));
    }
    --_count;
    return node;
}

void Queue::Ring::clear()
{
    while (_count > 0) {
        popFront();
    }
    _head = 0;
}

// ----- Queue ------------------------------------------------------------------------------------

Queue::Queue(std::shared_ptr<EventCache> companion, std::int32_t policy, std::uint64_t capacity,
             OutputConfig config)
    : _ring(capacity), _companion(std::move(companion)), _config(std::move(config)), _key(_config.getId()),
      _policy(policy)
{
}

Queue::~Queue() = default;

void Queue::setCapacity(std::uint64_t capacity)
{
    std::lock_guard<std::mutex> lock(_queueMutex);
    if (capacity == _ring.capacity()) {
        return;
    }
    Ring resized(capacity);
    while (!_ring.empty() && !resized.full()) {
        resized.pushBack(_ring.popFront());
    }
    _ring = std::move(resized);
}

std::uint64_t Queue::capacity() const
{
    std::lock_guard<std::mutex> lock(_queueMutex);
    return _ring.capacity();
}

void Queue::setConfiguration(const OutputConfig& config)
{
    std::lock_guard<std::mutex> lock(_queueMutex);
    _config = config;
    _key = _config.getId();
}

std::string Queue::name() const
{
    return _key;
}

bool Queue::isFull() const
{
    std::lock_guard<std::mutex> lock(_queueMutex);
    return isFullLocked();
}

int Queue::push(std::shared_ptr<EventNode> node, bool& full)
{
    if (!node) {
        return 0;
    }
    std::lock_guard<std::mutex> lock(_queueMutex);
    std::lock_guard<std::shared_mutex> nodes(_companion->lock());
    if (full) {
        return 0;
    }
    if (_ring.full()) {
        // Refused rather than pushing out an event that was already accepted; the producer keeps its
        // event and is told when there is room.
        full = true;
        _producerWaiting.store(true, std::memory_order_relaxed);
        return 0;
    }
    node->queued = 1;
    _ring.pushBack(std::move(node));
    full = _ring.full();
    if (full) {
        _producerWaiting.store(true, std::memory_order_relaxed);
    }
    if (_waiter) {
        _waiter->notify();
    }
    return full ? 2 : 1;
}

bool Queue::isEmpty() const
{
    std::lock_guard<std::mutex> lock(_queueMutex);
    return _ring.empty();
}

std::size_t Queue::size() const
{
    std::lock_guard<std::mutex> lock(_queueMutex);
    return _ring.size();
}

void Queue::waitAsync(AsyncConditional::Handler handler)
{
    std::lock_guard<std::mutex> lock(_queueMutex);
    if (!_waiter) {
        return;
    }
    if (!_ring.empty()) {
        _waiter->post(std::move(handler));
        return;
    }
    _waiter->wait(std::move(handler));
}

std::shared_ptr<Event> Queue::front() const
{
    std::lock_guard<std::mutex> lock(_queueMutex);
    if (_ring.empty() || !_ring.at(0)) {
        return nullptr;
    }
    std::lock_guard<std::shared_mutex> nodes(_companion->lock());
    return _ring.at(0)->event;
}

std::size_t Queue::frontRun(std::size_t max, std::vector<std::shared_ptr<Event>>& out) const
{
    std::lock_guard<std::mutex> lock(_queueMutex);
    std::lock_guard<std::shared_mutex> nodes(_companion->lock());
    std::size_t n = 0;
    for (; n < max && n < _ring.size(); ++n) {
        const auto& node = _ring.at(n);
        if (!node || !node->event) {
            break;
        }
        out.push_back(node->event);
    }
    return n;
}

void Queue::release(EventNode& node, bool& flag)
{
    if (node.secondId == 0) {
        node.event.reset();
        flag = false;
    }
}

void Queue::remove(const std::shared_ptr<Event>& event, bool& flag)
{
    std::shared_ptr<EventNode> removed;
    std::size_t left = 0;
    std::size_t capacity = 0;
    {
        std::lock_guard<std::mutex> lock(_queueMutex);
        std::lock_guard<std::shared_mutex> nodes(_companion->lock());
        if (_ring.empty() && !event) {
            return;
        }
        if (!_ring.empty() && (!event || (_ring.at(0) && _ring.at(0)->event == event))) {
            removed = _ring.popFront();
        } else {
            for (std::size_t i = 0; i < _ring.size(); ++i) {
                if (_ring.at(i) && _ring.at(i)->event == event) {
                    removed = _ring.erase(i);
                    break;
                }
            }
        }
        left = _ring.size();
        capacity = _ring.capacity();
        if (removed) {
            release(*removed, flag);
        } else {
            // No node holds the event: the stand-in node leaves at once (it takes a sequence number
            // like any node made for an event).
            EventNode::nextId();
            flag = false;
        }
    }
    if (removed) {
        notifyRoom(left, capacity);
    }
    // The node (and possibly the event) is freed here, outside the locks.
}

std::size_t Queue::removeFront(std::size_t count)
{
    std::vector<std::shared_ptr<EventNode>> removed;
    removed.reserve(count);
    std::size_t left = 0;
    std::size_t capacity = 0;
    {
        std::lock_guard<std::mutex> lock(_queueMutex);
        std::lock_guard<std::shared_mutex> nodes(_companion->lock());
        bool flag = true;
        while (removed.size() < count && !_ring.empty()) {
            removed.push_back(_ring.popFront());
            if (removed.back()) {
                release(*removed.back(), flag);
            }
        }
        left = _ring.size();
        capacity = _ring.capacity();
    }
    if (!removed.empty()) {
        notifyRoom(left, capacity);
    }
    return removed.size();
}

void Queue::setRoomListener(RoomListener listener)
{
    std::lock_guard<std::mutex> lock(_queueMutex);
    _roomListener = std::move(listener);
}

void Queue::notifyRoom(std::size_t left, std::size_t capacity)
{
    // Nearly every removal finds nobody waiting: one relaxed load, no lock. A waiting producer is
    // told once half the ring is free, so it refills in runs rather than one event per wake-up.
    if (!_producerWaiting.load(std::memory_order_relaxed) || left * 2 > capacity ||
        !_producerWaiting.exchange(false)) {
        return;
    }
    RoomListener listener;
    {
        std::lock_guard<std::mutex> lock(_queueMutex);
        listener = _roomListener;
    }
    if (listener) {
        listener();
    }
}

void Queue::notifyListener(std::shared_ptr<Event> event, CallbackType type)
{
    Listener listener;
    {
        std::lock_guard<std::mutex> lock(_queueMutex);
        listener = _listener;
    }
    if (listener) {
        listener(shared_from_this(), std::move(event), type);
    }
}

Queue::Listener Queue::listener() const
{
    std::lock_guard<std::mutex> lock(_queueMutex);
    return _listener;
}

std::string Queue::describe() const
{
    std::ostringstream text;
    text << "Q:" << std::hex << reinterpret_cast<std::uintptr_t>(this) << std::dec << ":" << size();
    return text.str();
}

void Queue::setWaiter(std::shared_ptr<AsyncConditional> waiter)
{
    std::lock_guard<std::mutex> lock(_queueMutex);
    _waiter = std::move(waiter);
}

bool Queue::clear()
{
    Ring dropped(0);
    {
        std::lock_guard<std::mutex> lock(_queueMutex);
        dropped = Ring(_ring.capacity());
        std::swap(dropped, _ring);
    }
    return true;
}

std::vector<std::shared_ptr<EventNode>> Queue::takeAll()
{
    std::vector<std::shared_ptr<EventNode>> nodes;
    std::lock_guard<std::mutex> lock(_queueMutex);
    nodes.reserve(_ring.size());
    while (!_ring.empty()) {
        nodes.push_back(_ring.popFront());
    }
    return nodes;
}

std::size_t Queue::adoptOlder(std::vector<std::shared_ptr<EventNode>> nodes)
{
    std::lock_guard<std::mutex> lock(_queueMutex);
    Ring merged(_ring.capacity());
    std::size_t dropped = 0;
    for (auto& node : nodes) {
        if (merged.full()) {
            ++dropped;
        } else {
            merged.pushBack(std::move(node));
        }
    }
    while (!_ring.empty()) {
        auto node = _ring.popFront();
        if (merged.full()) {
            ++dropped;
        } else {
            merged.pushBack(std::move(node));
        }
    }
    _ring = std::move(merged);
    return dropped;
}

// ----- cache file -------------------------------------------------------------------------------

fs::path Queue::cacheFilePath(const fs::path& directory, const std::string& prefix) const
{
    return directory / (prefix + _config.getTargetId() + ".cache");
}

namespace {

// id "|" secondId "|" text; a text with a line break is escaped and its id marked with "+".
std::string cacheLine(const EventNode& node)
{
    std::string text = node.event ? node.event->toRawString() : std::string();
    std::string line;
    if (text.find('\n') != std::string::npos) {
        line = "+" + std::to_string(node.id) + "|" + std::to_string(node.secondId) + "|" +
               CacheFile::escapeText(text);
    } else {
        line = std::to_string(node.id) + "|" + std::to_string(node.secondId) + "|" + text;
    }
    line += '\n';
    return line;
}

// The three fields of a queue cache line; false when the line is no record.
struct CacheRecord {
    std::uint64_t id = 0;
    std::uint64_t secondId = 0;
    std::string text;
};

bool parseCacheLine(const std::string& line, CacheRecord& record)
{
    const auto first = line.find('|');
    if (first == std::string::npos || first + 1 >= line.size()) {
        return false;
    }
    auto second = line.find('|', first + 1);
    const std::string idField = line.substr(0, first);
    const std::string secondField =
        line.substr(first + 1, second == std::string::npos ? std::string::npos : second - first - 1);
    if (CacheFile::readDecimal(idField, record.id) != CacheFile::NumberRead::OK ||
        CacheFile::readDecimal(secondField, record.secondId) != CacheFile::NumberRead::OK) {
        return false;
    }
    record.text = second == std::string::npos ? std::string() : line.substr(second + 1);
    if (!idField.empty() && idField[0] == '+') {
        record.text = CacheFile::unescapeText(record.text);
    }
    return true;
}

}  // namespace

bool Queue::saveCache(const fs::path& directory, const std::string& prefix)
{
    const fs::path path = cacheFilePath(directory, prefix);
    VELTO_LOG(lg, INFO) << "Queue: Saving Cache for queue: \"" << _config.describeTarget()
                        << "\", to file: " << CacheFile::quotedPath(path);

    std::lock_guard<std::mutex> lock(_queueMutex);
    if (_ring.empty()) {
        VELTO_LOG(lg, DEBUG) << "Queue: buffer empty no cache to save";
        return true;
    }

    // The lines already in the file stay in front of the new ones (they are older).
    std::size_t written = 0;
    const CacheFile::Filler fill = [&](const CacheFile::Sink& sink) {
        bool exists = false;
        if (CacheFile::refuseToRead(path, exists).empty() && exists) {
            // Copied in blocks, whatever the lines hold; a last line without its line break gets one.
            std::ifstream in(path.string(), std::ios::binary);
            std::string block(64u << 10, '\0');
            char last = '\n';
            while (in) {
                in.read(&block[0], static_cast<std::streamsize>(block.size()));
                const auto n = static_cast<std::size_t>(in.gcount());
                if (n == 0) {
                    break;
                }
                last = block[n - 1];
                if (!sink(block.substr(0, n))) {
                    return false;
                }
            }
            if (in.bad()) {
                return false;
            }
            if (last != '\n' && !sink("\n")) {
                return false;
            }
        }
        for (std::size_t i = 0; i < _ring.size(); ++i) {
            const auto& node = _ring.at(i);
            if (!node || node->secondId == kNeverWritten || (node->secondId == 0 && !node->event)) {
                continue;
            }
            if (!sink(cacheLine(*node))) {
                return false;
            }
            ++written;
        }
        return true;
    };
    int error = 0;
    const auto result = CacheFile::writePrivateFile(path, fill, error);
    if (result == CacheFile::WriteResult::OPEN_FAILED) {
        VELTO_LOG(lg, DEBUG) << "Queue: Unable to open cache file, path does not exists or not writable:"
                             << CacheFile::quotedPath(path);
        return false;
    }
    if (result == CacheFile::WriteResult::WRITE_FAILED) {
        // Nothing reached the file: every node stays queued with its event.
        VELTO_LOG(lg, ERROR) << "Queue: Failed to write cache to file: " << CacheFile::quotedPath(path) << " "
                             << _ring.size() << " events discarded. Error: " << std::strerror(error);
        return false;
    }
    VELTO_LOG(lg, DEBUG) << "Queue: " << written << " unsent event(s) saved";
    _ring.clear();
    return true;
}

bool Queue::loadCache(const fs::path& directory, const LegacyMap& legacy, const std::string& host,
                      const std::string& product, const std::string& version, const std::string& prefix,
                      bool* fileKept)
{
    if (fileKept) {
        *fileKept = false;
    }
    const fs::path path = cacheFilePath(directory, prefix);
    VELTO_LOG(lg, DEBUG) << "Queue: Loading Cache for queue: " << _config.describeTarget();

    bool exists = false;
    const std::string refused = CacheFile::refuseToRead(path, exists);
    if (!exists) {
        VELTO_LOG(lg, DEBUG) << "Queue: No cache file found or permissions denied to cache file:"
                             << CacheFile::quotedPath(path);
        return true;
    }
    std::ifstream in;
    if (refused.empty()) {
        in.open(path.string(), std::ios::binary);
        if (!in.is_open()) {
            VELTO_LOG(lg, DEBUG) << "Queue: No cache file found or permissions denied to cache file:"
                                 << CacheFile::quotedPath(path);
            return true;
        }
    }
    const auto reportCorrupt = [&] {
        VELTO_LOG(lg, ERROR) << "Queue: Failed to load cache for: " << _config.describeTarget() << "from "
                             << CacheFile::quotedPath(path) << " - cache corrupt, discarding cache";
    };
    if (!refused.empty()) {
        reportCorrupt();
        return false;
    }

    // The next record of the file: 1 a node, 0 the end, -1 a read failure or an over-long line.
    std::string line;
    std::size_t number = 0;
    const auto nextNode = [&](std::shared_ptr<EventNode>& node) -> int {
        for (;;) {
            const auto r = CacheFile::readLine(in, line, maxCacheLine);
            if (r == CacheFile::LineRead::END) {
                return 0;
            }
            if (r != CacheFile::LineRead::LINE) {
                return -1;
            }
            ++number;
            CacheRecord record;
            if (!parseCacheLine(line, record)) {
                VELTO_LOG(lg, WARNING) << "Queue: Skipping line " << number << " of cache file "
                                       << CacheFile::quotedPath(path) << ": not a cache record";
                continue;
            }
            if (!record.text.empty()) {
                auto event = std::make_shared<HeartBeatEvent>(host, "HeartBeat", product, version, record.text);
                node = std::make_shared<EventNode>(std::move(event), record.id);
                node->secondId = record.secondId;
                node->queued = 1;
                return 1;
            }
            const auto found = legacy.find(record.id);
            if (found != legacy.end() && found->second) {
                // A node of its own: the legacy map may name the same event twice.
                node = std::make_shared<EventNode>(*found->second);
                return 1;
            }
        }
    };

    std::size_t room = 0;
    {
        std::lock_guard<std::mutex> lock(_queueMutex);
        room = _ring.capacity() - _ring.size();
    }
    std::vector<std::shared_ptr<EventNode>> restored;
    std::shared_ptr<EventNode> firstLeft;  // the first record that does not fit
    for (;;) {
        std::shared_ptr<EventNode> node;
        const int r = nextNode(node);
        if (r < 0) {
            reportCorrupt();
            return false;
        }
        if (r == 0) {
            break;
        }
        if (restored.size() < room) {
            restored.push_back(std::move(node));
        } else {
            firstLeft = std::move(node);
            break;
        }
    }

    std::vector<std::shared_ptr<EventNode>> overflow;  // pushed out of room by a producer meanwhile
    std::size_t count = 0;
    {
        std::lock_guard<std::mutex> lock(_queueMutex);
        for (auto& node : restored) {
            if (_ring.full()) {
                overflow.push_back(std::move(node));
            } else {
                _ring.pushBack(node);
            }
        }
        count = _ring.size();
    }

    if (firstLeft || !overflow.empty()) {
        // The records that do not fit stay in the file, written resolved (they no longer depend on the
        // legacy file, which is removed); the file is replaced as a whole.
        std::size_t left = 0;
        bool readFailed = false;
        int error = 0;
        const auto result = CacheFile::writePrivateFile(
            path,
            [&](const CacheFile::Sink& sink) {
                for (const auto& node : overflow) {
                    if (!sink(cacheLine(*node))) {
                        return false;
                    }
                    ++left;
                }
                for (std::shared_ptr<EventNode> node = firstLeft; node;) {
                    if (!sink(cacheLine(*node))) {
                        return false;
                    }
                    ++left;
                    node.reset();
                    const int r = nextNode(node);
                    if (r < 0) {
                        readFailed = true;
                        return false;
                    }
                }
                return true;
            },
            error);
        if (result != CacheFile::WriteResult::OK) {
            // Nothing of this file is restored now: the records restored above leave the queue again.
            dropNodes(restored);
            if (readFailed) {
                reportCorrupt();
                return false;
            }
            VELTO_LOG(lg, ERROR) << "Queue: Failed to keep the cached event(s) that do not fit in "
                                 << CacheFile::quotedPath(path) << ", the file is left for the next start: "
                                 << std::strerror(error);
            if (fileKept) {
                *fileKept = true;
            }
            return false;
        }
        VELTO_LOG(lg, INFO) << "Queue: Loaded " << count << " event(s) from file:" << CacheFile::quotedPath(path);
        VELTO_LOG(lg, INFO) << "Queue: " << left << " cached event(s) did not fit and stay in file:"
                            << CacheFile::quotedPath(path);
        if (fileKept) {
            *fileKept = true;
        }
        return true;
    }

    VELTO_LOG(lg, INFO) << "Queue: Loaded " << count << " event(s) from file:" << CacheFile::quotedPath(path);
    in.close();
    boost::system::error_code ec;
    fs::remove(path, ec);
    if (ec) {
        VELTO_LOG(lg, ERROR) << "Queue: Failed deleting referrenced cache file: " << CacheFile::quotedPath(path)
                             << " " << ec.message();
    }
    return true;
}

void Queue::dropNodes(const std::vector<std::shared_ptr<EventNode>>& nodes)
{
    std::unordered_set<const EventNode*> drop;
    for (const auto& node : nodes) {
        drop.insert(node.get());
    }
    Ring kept(0);
    {
        std::lock_guard<std::mutex> lock(_queueMutex);
        kept = Ring(_ring.capacity());
        while (!_ring.empty()) {
            auto node = _ring.popFront();
            if (drop.count(node.get()) == 0) {
                kept.pushBack(std::move(node));
            }
        }
        std::swap(kept, _ring);
    }
}

}  // namespace Velto
