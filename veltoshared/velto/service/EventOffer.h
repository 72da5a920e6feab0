#pragma once
// What became of one event offered to the event groups, kept by its producer while it retries: a
// retry offers the event only to the queues that did not take it, so no output receives it twice.
// Owned by the producer (the log driver keeps one with the record it could not hand on).
#include "velto/queues/QueueGroup.h"

namespace Velto {

struct EventOffer {
    PushRecord network;
    PushRecord file;
    // The last push result of each group (QueueGroup::push: 0, 1 or 2).
    int networkResult = 0;
    int fileResult = 0;
    // The event was stamped at its first offer; a retry leaves the queued event untouched.
    bool stamped = false;

    // Every queue of both groups holds the event.
    bool complete() const { return network.complete() && file.complete(); }
};

}  // namespace Velto
