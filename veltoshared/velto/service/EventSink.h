#pragma once
// Where a module hands its events: the one seam between a producer (the log module's driver) and
// the queues. The log module receives it in its constructor; the agent service's EventRouter is the
// one there is.
//
// The path of one log line, thread by thread:
//
//   driver thread       Watch::poll ─► WatchFiles ─► WatchPath::readNewData (one read into the buffer
//                       behind the pending text) ─► WatchMatch::process (records cut as views of the
//                       buffer; the filters read them there) ─► Driver::onRecords: an accepted record
//                       is copied into its Event (its one copy)
//                       ─► EventSink::offer ─► QueueGroup::push (network, then file) ─► Queue::push
//                       (a node sharing the event; the worker's wake-up is posted) ─► PushResult back
//                       to the driver: Taken (read on), TakenNowFull (end the pass), Refused (the
//                       record stays first with its EventOffer; the driver sleeps until room)
//   manager thread      DestinationWorker::processQueue ─► Queue::frontRun ─► Event::format into the
//                       worker's buffer (its one rendering) ─► Destination::send writes that buffer
//                       ─► onSent ─► Queue::removeFront ─► half the queue free and a producer waiting:
//                       the room listener ─► Driver::wake (the room signal's two hops)
//
// Threads: offer runs on the producer's thread (several producers may offer at once); the room
// listener runs on a destination worker's thread, outside every lock, and must not block.
#include <functional>
#include <memory>

#include "velto/events/Event.h"
#include "velto/queues/PushResult.h"

namespace Velto {

class EventSink {
public:
    using RoomListener = std::function<void()>;

    virtual ~EventSink() = default;

    // Offers the event to the event queues. Refused means at least one queue refused it (the offer's
    // `refused` lists say which): the producer keeps the event and offers it again with the same
    // offer, which then reaches only those queues. TakenNowFull: every queue holds it and one that
    // took it is full now.
    virtual PushResult offer(const std::shared_ptr<Event>& event, EventOffer& offer) = 0;
    // The same for a producer that does not retry.
    PushResult offer(const std::shared_ptr<Event>& event)
    {
        EventOffer once;
        return offer(event, once);
    }

    // The one listener told when a queue a producer found full has room again (half of it free);
    // replaces the previous one, null removes it.
    virtual void setRoomListener(RoomListener listener) = 0;
};

}  // namespace Velto
