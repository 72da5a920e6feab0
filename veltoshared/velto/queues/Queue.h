#pragma once
// The bounded in-memory queue of one output.
//
// Producers on several threads (the log module's driver, the service thread, the logging library's
// feeding thread) offer nodes through QueueGroup::push; exactly one destination worker, on the
// destination manager's thread, reads the oldest event, sends it and removes it. An event leaves the
// queue only after its send succeeded. When the worker finds the queue empty it arms the one-shot
// wake-up (waitAsync); the next push posts the worker's continuation to the destination manager's I/O
// context.
//
//     producer: makeNode ─ push ──► ring ──► front / frontRun ─ send ─ remove / removeFront
//                                      └─ notify(waiter) ─► io_context ─► worker continuation
//
// A push that finds the ring full is refused: an event that was already accepted is never
// pushed out by a later one. Shrinking the capacity drops the newest nodes.
//
// Locks, in the order they may be taken: the registry's lock, then `queueMutex`, which guards the ring
// and its nodes' events. Nothing calls out (listener, handlers) while holding a lock; notify only posts.
//
// Owned through shared pointers by its registry entry, the queue groups that list it and its worker.
// At shutdown its nodes are written to its cache file and read back at the next start (before anything
// is pushed); see saveCache and loadCache, which hand the file to QueueCacheFile.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/filesystem/path.hpp>

#include "velto/events/Event.h"
#include "velto/outputs/OutputConfig.h"
#include "velto/queues/AsyncConditional.h"
#include "velto/queues/PushResult.h"
#include "velto/queues/QueueCacheFile.h"

namespace Velto {

class Queue : public std::enable_shared_from_this<Queue> {
public:
    enum CallbackType : std::int32_t {
        RATE_LIMIT_REACHED = 0,  // sending is blocked
        RATE_LIMIT_CLEARED = 1,  // sending allowed again after a block
        EVENT_SENT = 2,          // the event argument was sent
    };
    using Listener = std::function<void(std::shared_ptr<Queue>, std::shared_ptr<Event>, CallbackType)>;
    // Told that a queue a producer found full since has drained to half its capacity, so a producer
    // waiting for room (the log driver) goes on at once. Runs on the worker's thread, outside the locks.
    using RoomListener = std::function<void()>;
    // Cached nodes of the legacy shared cache file, by id.
    using LegacyMap = QueueCacheFile::LegacyMap;

    Queue(std::int32_t policy, std::uint64_t capacity, OutputConfig config);
    ~Queue();
    Queue(const Queue&) = delete;
    Queue& operator=(const Queue&) = delete;

    // ----- configuration (the registry, while no worker runs) -----------------------------------
    // Keeps the oldest min(count, capacity) nodes in order.
    void setCapacity(std::uint64_t capacity);
    std::uint64_t capacity() const;
    void setConfiguration(const OutputConfig& config);
    // Read without a lock: it changes only while no worker runs.
    const OutputConfig& configuration() const { return _config; }
    std::string name() const;
    std::int32_t policy() const { return _policy; }
    void setListener(Listener listener) { _listener = std::move(listener); }
    void setRoomListener(RoomListener listener);

    // ----- producers ----------------------------------------------------------------------------
    // A new node for the event; none when `full` is set under policy 1 (the sequence number is used up
    // all the same).
    std::shared_ptr<EventNode> makeNode(std::shared_ptr<Event> event, bool full) const;
    bool isFull() const;
    // Refused: not queued (no node, `full` already set, or the ring is full: `full` is then set);
    // Taken; TakenNowFull: queued and the queue is now full. Wakes the waiting worker.
    PushResult push(std::shared_ptr<EventNode> node, bool& full);

    // ----- the worker ---------------------------------------------------------------------------
    bool isEmpty() const;
    std::size_t size() const;
    // Arms the one-shot wake-up with the handler; when nodes are queued already the handler is posted
    // at once, so a push between the worker's isEmpty and this call is never missed. Without a waiter
    // the handler is dropped.
    void waitAsync(AsyncConditional::Handler handler);
    // The event of the oldest node; none when the queue is empty or that node has no event.
    std::shared_ptr<Event> front() const;
    // Appends the events of up to `max` oldest nodes, oldest first, under one hold of the lock; stops
    // at the first node without an event. Returns how many were appended.
    std::size_t frontRun(std::size_t max, std::vector<std::shared_ptr<Event>>& out) const;
    // Removes the event's node (the oldest with no event). A node whose secondId is 0 drops its event
    // and `flag` is set to false; otherwise `flag` is left as it was.
    void remove(const std::shared_ptr<Event>& event, bool& flag);
    // Removes up to `count` oldest nodes under one hold of the lock (after frontRun and their sends).
    std::size_t removeFront(std::size_t count);
    void notifyListener(std::shared_ptr<Event> event, CallbackType type);
    // A copy of the listener, for a caller that reports a whole run of sent events: one lock and one
    // copy per run instead of one per event.
    Listener listener() const;
    std::string describe() const;
    void setWaiter(std::shared_ptr<AsyncConditional> waiter);

    // ----- registry and cache files -------------------------------------------------------------
    // Drops every node; always true.
    bool clear();
    // Takes every node out, oldest first (the registry hands them to the output's new queue).
    std::vector<std::shared_ptr<EventNode>> takeAll();
    // Puts older nodes in front of the queued ones, keeping the oldest that fit; returns how many of
    // the newest were dropped for want of room.
    std::size_t adoptOlder(std::vector<std::shared_ptr<EventNode>> nodes);

    // The cache file: directory / (prefix + targetId + ".cache").
    boost::filesystem::path cacheFilePath(const boost::filesystem::path& directory, const std::string& prefix) const;
    // Adds the queue's nodes behind the lines already in its file (the file is replaced as a whole,
    // never left half-written); the queue is empty afterwards. False when the file cannot be written;
    // the nodes then stay queued with their events, and the events that should have gone to the file
    // are appended to `unsaved` (when given), so that their producer can read them again.
    bool saveCache(const boost::filesystem::path& directory, const std::string& prefix,
                   std::vector<std::shared_ptr<Event>>* unsaved = nullptr);
    // Appends the file's nodes while there is room; the records that do not fit stay in the file for
    // a later start (`fileKept` is then set), otherwise the file is deleted. A line that is no record
    // (an over-long one among them) is skipped and counted in one WARNING. False when the file is corrupt or unsafe (or the records that do not fit cannot be
    // kept): nothing of it stays in the queue and the other queues are not affected.
    bool loadCache(const boost::filesystem::path& directory, const LegacyMap& legacy, const std::string& host,
                   const std::string& product, const std::string& version, const std::string& prefix,
                   bool* fileKept = nullptr);

    // The longest cache line read back; a longer one is skipped.
    static constexpr std::size_t maxCacheLine = QueueCacheFile::maxLine;

private:
    // A fixed-capacity circular sequence; storage allocated once per capacity.
    class Ring {
    public:
        explicit Ring(std::uint64_t capacity) : _slots(capacity) {}
        std::size_t capacity() const { return _slots.size(); }
        std::size_t size() const { return _count; }
        bool full() const { return _count == _slots.size(); }
        bool empty() const { return _count == 0; }
        std::shared_ptr<EventNode>& at(std::size_t i) { return _slots[(_head + i) % _slots.size()]; }
        const std::shared_ptr<EventNode>& at(std::size_t i) const { return _slots[(_head + i) % _slots.size()]; }
        void pushBack(std::shared_ptr<EventNode> node);
        std::shared_ptr<EventNode> popFront();
        // Removes position i, moving every later node one place towards the front.
        std::shared_ptr<EventNode> erase(std::size_t i);
        void clear();

    private:
        std::vector<std::shared_ptr<EventNode>> _slots;
        std::size_t _head = 0;
        std::size_t _count = 0;
    };

    bool isFullLocked() const { return _ring.full(); }
    // Tells the room listener when a producer has been waiting for room and at most half of the
    // ring (`left` of `capacity` nodes after a removal) is taken.
    void notifyRoom(std::size_t left, std::size_t capacity);
    // Takes these nodes out again (a restore that could not finish).
    void dropNodes(const std::vector<std::shared_ptr<EventNode>>& nodes);
    // The node-drop rule of a node that leaves the queue.
    static void release(EventNode& node, bool& flag);

    mutable std::mutex _queueMutex;
    Ring _ring;
    OutputConfig _config;
    Listener _listener;
    RoomListener _roomListener;
    // A push found the ring full (or filled it) since the last removal.
    std::atomic<bool> _producerWaiting{false};
    std::shared_ptr<AsyncConditional> _waiter;
    std::string _key;
    std::int32_t _policy;
};

}  // namespace Velto
