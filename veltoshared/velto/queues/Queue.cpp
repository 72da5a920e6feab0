/*
 * Holds the undelivered events of one output in a fixed-size ring between producers and a worker.
 * A producer makes a node and pushes it; the worker reads the oldest events with front or frontRun
 * and takes them out with remove or removeFront. One mutex guards the ring, and wake-ups run both
 * ways: push notifies the waiter that waitAsync armed, and a removal calls the room listener if a
 * producer met a full ring. For the cache file, saveCache passes a snapshot of the ring to
 * QueueCacheFile, and loadCache lends it callbacks that fill the ring.
 */
#include "velto/queues/Queue.h"

#include <algorithm>
#include <shared_mutex>
#include <sstream>
#include <unordered_set>
#include <utility>

#include <boost/filesystem/operations.hpp>

#include "velto/base/Log.h"
#include "velto/queues/EventCache.h"
#include "velto/queues/QueueCacheFile.h"

namespace Velto {

namespace fs = boost::filesystem;

namespace {

log::Logger lg("---");

}  // namespace

// ----- Ring -------------------------------------------------------------------------------------

void Queue::Ring::pushBack(std::shared_ptr<EventNode> node)
{
    // Callers check full() first. On a full ring this slot is the oldest node's, and with a
    // capacity of 0 the modulo would divide by zero. With 4 slots, head 3 and count 2, the node
    // goes to slot (3 + 2) % 4 = 1.
    _slots[(_head + _count) % _slots.size()] = std::move(node);
    ++_count;
}

std::shared_ptr<EventNode> Queue::Ring::popFront()
{
    // The move leaves the slot null, so the ring does not keep a removed node or its event alive.
    // The ring must not be empty.
    std::shared_ptr<EventNode> node = std::move(_slots[_head]);
    _head = (_head + 1) % _slots.size();
    --_count;
    return node;
}

std::shared_ptr<EventNode> Queue::Ring::erase(std::size_t i)
{
    std::shared_ptr<EventNode> node = std::move(at(i));
    // Closes the gap so that the order stays oldest first: erasing position 1 of A B C D moves C
    // and D forward and leaves A C D. The cost grows with the number of later nodes.
    for (std::size_t j = i; j + 1 < _count; ++j) {
        at(j) = std::move(at(j + 1));
    }
    --_count;
    return node;
}

void Queue::Ring::clear()
{
    // Popping one by one releases each node now; resetting the count alone would leave the
    // pointers in their slots.
    while (_count > 0) {
        popFront();
    }
    _head = 0;
}

// ----- Queue ------------------------------------------------------------------------------------

Queue::Queue(std::int32_t policy, std::uint64_t capacity, OutputConfig config)
    : _ring(capacity), _config(std::move(config)), _key(_config.getId()), _policy(policy)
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
    // Moves from the front, so the oldest nodes survive: 5 nodes into a capacity of 3 keep the
    // first 3. The other 2 go with the old ring when it is replaced.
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
    // The key is a stored copy of the configuration's id, so it has to change together with the
    // configuration.
    _key = _config.getId();
}

std::string Queue::name() const
{
    return _key;
}

std::shared_ptr<EventNode> Queue::makeNode(std::shared_ptr<Event> event, bool full) const
{
    const std::uint64_t id = EventNode::nextId();
    if (full && _policy == 1) {
        return nullptr;
    }
    return std::make_shared<EventNode>(std::move(event), id);
}

bool Queue::isFull() const
{
    std::lock_guard<std::mutex> lock(_queueMutex);
    return isFullLocked();
}

PushResult Queue::push(std::shared_ptr<EventNode> node, bool& full)
{
    if (!node) {
        return PushResult::Refused;
    }
    std::lock_guard<std::mutex> lock(_queueMutex);
    // The caller's flag can refuse the node before the ring is looked at; in that case nothing
    // here changes, not even the waiting mark.
    if (full) {
        return PushResult::Refused;
    }
    if (_ring.full()) {
        // Refused rather than pushing out an event that was already accepted; the producer keeps its
        // event and is told when there is room.
        full = true;
        // Relaxed order is enough because the store happens under the queue lock: a removal that
        // takes the lock afterwards sees it when it reaches notifyRoom.
        _producerWaiting.store(true, std::memory_order_relaxed);
        return PushResult::Refused;
    }
    node->queued = 1;
    _ring.pushBack(std::move(node));
    full = _ring.full();
    if (full) {
        // The push that fills the ring sets the mark too, so a producer that stops at TakenNowFull
        // is told about room without having to be refused first.
        _producerWaiting.store(true, std::memory_order_relaxed);
    }
    // Notified under the same lock under which waitAsync tests the ring and arms the waiter, so a
    // push falls either before that test or after the arming, and no wake-up is lost.
    if (_waiter) {
        _waiter->notify();
    }
    return full ? PushResult::TakenNowFull : PushResult::Taken;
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
    // The node stays in the ring until remove is called; the returned pointer keeps the event
    // alive once the lock is released.
    return _ring.at(0)->event;
}

std::size_t Queue::frontRun(std::size_t max, std::vector<std::shared_ptr<Event>>& out) const
{
    std::lock_guard<std::mutex> lock(_queueMutex);
    std::size_t n = 0;
    // The nodes stay queued. The returned count is what removeFront can be given after the sends:
    // with max 10 and 3 queued events it is 3, and with a first node that has no event it is 0.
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
    // The flag is only ever cleared here, so a caller sets it beforehand to learn whether the
    // event was dropped. A node with another secondId keeps its event for as long as the node
    // itself lives.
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
        // With nothing queued and no event named, the flag stays untouched and no sequence number
        // is used.
        if (_ring.empty() && !event) {
            return;
        }
        // Tries the front before searching, since a worker that sends in order removes the oldest
        // node. Events are matched by pointer, not by content.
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
        // Copied under the lock because notifyRoom runs after it is released, when the ring may
        // already have changed.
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
    // Allocates before the lock is taken, so that producers do not wait for it. The vector also
    // keeps the removed nodes until the function ends, which puts their destruction outside the
    // lock.
    removed.reserve(count);
    std::size_t left = 0;
    std::size_t capacity = 0;
    {
        std::lock_guard<std::mutex> lock(_queueMutex);
        // Needed for the call to release alone; its final value is not reported.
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
        // Copies the listener and calls it without the lock, so that it may use this queue again;
        // the mutex is not recursive.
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
        // shared_from_this needs a queue that is already owned by a shared pointer; otherwise it
        // throws.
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
    // size() takes the queue lock, so this must not be called while holding it.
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
        // Swaps in an empty ring of the same capacity; the old nodes are destroyed with `dropped`,
        // after the lock is released.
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
    // The older nodes go in first and the queued ones follow. With a capacity of 4, 3 older nodes
    // and 2 queued ones, the first queued node still fits, the second is dropped and 1 is
    // returned.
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
    return QueueCacheFile::pathFor(directory, prefix, _config.getTargetId());
}

bool Queue::saveCache(const fs::path& directory, const std::string& prefix,
                      std::vector<std::shared_ptr<Event>>* unsaved)
{
    const QueueCacheFile file(cacheFilePath(directory, prefix), _config.describeTarget());
    VELTO_LOG(lg, INFO) << "Queue: Saving Cache for queue: \"" << _config.describeTarget()
                        << "\", to file: " << QueueCacheFile::quotedPath(file.path());

    // Held through the whole file write, so that no node can be pushed or removed between the
    // snapshot and the clearing of the ring. Producers and the worker wait that long.
    std::lock_guard<std::mutex> lock(_queueMutex);
    if (_ring.empty()) {
        VELTO_LOG(lg, DEBUG) << "Queue: buffer empty no cache to save";
        return true;
    }
    QueueCacheFile::Nodes nodes;
    nodes.reserve(_ring.size());
    for (std::size_t i = 0; i < _ring.size(); ++i) {
        nodes.push_back(_ring.at(i));
    }
    if (!file.save(nodes)) {
        if (unsaved) {
            for (const auto& node : nodes) {
                // The same test that decides which nodes are written, so the list matches what the
                // file would have received.
                if (node && QueueCacheFile::isSaved(*node)) {
                    unsaved->push_back(node->event);
                }
            }
        }
        return false;
    }
    _ring.clear();
    return true;
}

bool Queue::loadCache(const fs::path& directory, const LegacyMap& legacy, const std::string& host,
                      const std::string& product, const std::string& version, const std::string& prefix,
                      bool* fileKept)
{
    const QueueCacheFile file(cacheFilePath(directory, prefix), _config.describeTarget());
    QueueCacheFile::Target target;
    // Each callback takes the lock for itself, so restore must not be called with it held. Between
    // room and take a producer may push, which is why take can still find the ring full.
    target.room = [this] {
        std::lock_guard<std::mutex> lock(_queueMutex);
        return _ring.capacity() - _ring.size();
    };
    target.take = [this](const QueueCacheFile::Nodes& restored, QueueCacheFile::Nodes& overflow) {
        std::lock_guard<std::mutex> lock(_queueMutex);
        for (const auto& node : restored) {
            // The lock is held for the whole loop, so once the ring is full it stays full, and
            // `overflow` receives the newest restored nodes in their order.
            if (_ring.full()) {
                overflow.push_back(node);
            } else {
                _ring.pushBack(node);
            }
        }
        return _ring.size();
    };
    target.drop = [this](const QueueCacheFile::Nodes& restored) { dropNodes(restored); };
    return file.restore(QueueCacheFile::Origin{host, product, version, &legacy}, target, fileKept);
}

void Queue::dropNodes(const std::vector<std::shared_ptr<EventNode>>& nodes)
{
    // Nodes are recognised by address, and those that have already left the ring are simply not
    // found. The set is built before the lock to keep the hold short.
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
                // The new ring has the old capacity and receives at most as many nodes as were
                // queued, so it cannot overflow.
                kept.pushBack(std::move(node));
            }
        }
        std::swap(kept, _ring);
    }
}

}  // namespace Velto
