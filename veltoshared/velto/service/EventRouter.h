#pragma once
// The agent's event sink: the four queue groups (events and agent messages, each to network and to
// file outputs), the stamps every event gets on its way in, and the lock that holds producers back
// while the service rebuilds the groups.
//
//   producer thread:  offer ─► stamp once ─► network event group, then file event group ─► PushResult
//   any producer:     queueAgentMessage ─► heartbeat groups (a notice also to the file event group)
//   service thread:   holdProducers ─► rebuild the groups, restore or save the caches, set the stamps
//
// Owned by the agent service, which outlives the modules that hold it as their sink. Locks: the
// producers' lock (shared by every push through a group, exclusive while the service holds producers
// back), then the registry's lock and each queue's own lock.
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>

#include "velto/events/HeartBeatEvent.h"
#include "velto/queues/EventCache.h"
#include "velto/queues/QueueGroup.h"
#include "velto/service/EventSink.h"

namespace Velto {

class EventRouter : public EventSink {
public:
    explicit EventRouter(EventCache& registry);
    ~EventRouter() override;
    EventRouter(const EventRouter&) = delete;
    EventRouter& operator=(const EventRouter&) = delete;

    using EventSink::offer;
    // Stamps the event at its first offer (time, UTC flag, event-source id) and offers it to the
    // network event group, then to the file event group. Refused when no group has a queue, or when
    // a queue refused it (the file group is offered the event only once every network queue holds
    // it); otherwise the network group's answer when it has queues, else the file group's.
    PushResult offer(const std::shared_ptr<Event>& event, EventOffer& offer) override;
    // Given to every queue of the registry.
    void setRoomListener(RoomListener listener) override;

    // An agent message: a heartbeat goes to the heartbeat groups, any other kind to the network
    // heartbeat group and the file event group. False when no heartbeat group has a queue, or a
    // heartbeat was refused by every group that has one.
    bool queueAgentMessage(const std::shared_ptr<HeartBeatEvent>& event, bool heartbeat);

    // Holds every producer back while the service thread rebuilds the groups or saves their queues.
    std::unique_lock<std::shared_mutex> holdProducers() { return std::unique_lock<std::shared_mutex>(_producers); }
    // The stamps of the events offered from now on (takes the producers' lock itself).
    void setStamps(bool useUTC, bool eventSourceIdSet, const std::string& eventSourceId);

    // The groups, for the service thread while it holds the producers back (or while no producer runs).
    QueueGroup& networkEvents() { return _networkEvents; }
    QueueGroup& fileEvents() { return _fileEvents; }
    QueueGroup& networkHeartbeats() { return _networkHeartbeats; }
    QueueGroup& fileHeartbeats() { return _fileHeartbeats; }

private:
    EventCache& _registry;
    mutable std::shared_mutex _producers;
    QueueGroup _networkEvents;
    QueueGroup _fileEvents;
    QueueGroup _networkHeartbeats;
    QueueGroup _fileHeartbeats;
    bool _useUTC = false;
    bool _eventSourceIdSet = false;
    std::string _eventSourceId;
};

}  // namespace Velto
