#pragma once
// The one answer to "did the queues take it?", from a queue's push up to the producer, and what a
// producer keeps of an offer while it retries.
//
//   Queue::push ─► QueueGroup::push (merged over the group) ─► EventSink::offer (network group, then
//   file group) ─► the log driver (a refused record stays first; a full queue ends the pass)
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace Velto {

class Queue;

enum class PushResult {
    Refused,       // not queued (every queue full, or none there): the producer keeps the event
    Taken,         // queued, and a queue that took it still has room
    TakenNowFull,  // queued, and the queues that took it are full now
};

// Several queues' answers together: the first queue that took the event decides, and one with room
// left outweighs one that is full now.
inline PushResult mergePushResults(PushResult soFar, PushResult next)
{
    if (soFar == PushResult::Refused) {
        return next;
    }
    return soFar == PushResult::TakenNowFull && next == PushResult::Taken ? PushResult::Taken : soFar;
}

// What became of one event offered to a group, kept by its producer across retries, so that a retry
// offers the event only to the queues that did not take it and no output receives it twice.
struct PushRecord {
    // The keys of the queues that hold a node for the event, written down once a queue refused it
    // (only a retry reads them; an event every queue took at once leaves this empty).
    std::set<std::string> taken;
    // The queues that refused it at the last offer (they were full); empty once every queue took it.
    std::vector<std::shared_ptr<Queue>> refused;
    // Every queue of the group took the event: a later offer (made again because another group
    // refused it) pushes nothing.
    bool done = false;

    bool complete() const { return refused.empty(); }
};

// What became of one event offered to the event groups, kept by its producer while it retries: a
// retry offers the event only to the queues that did not take it, so no output receives it twice.
// Owned by the producer (the log driver keeps one with the record it could not hand on).
struct EventOffer {
    PushRecord network;
    PushRecord file;
    // The last answer of each group that took the event.
    PushResult networkResult = PushResult::Refused;
    PushResult fileResult = PushResult::Refused;
    // The event was stamped at its first offer; a retry leaves the queued event untouched.
    bool stamped = false;

    // Every queue of both groups holds the event.
    bool complete() const { return network.complete() && file.complete(); }
};

}  // namespace Velto
