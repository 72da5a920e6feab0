/*
 * Stamps events and agent messages and pushes them into four queue groups, network before file.
 * Pushes run under a shared lock, so producers work in parallel, while changing the stamps takes
 * the same lock exclusively and waits for running pushes. An offered event carries its progress in
 * the producer's offer object, which must come back with the same event on a retry.
 */
#include "velto/service/EventRouter.h"

#include <utility>

namespace Velto {

EventRouter::EventRouter(EventCache& registry) : _registry(registry) {}

EventRouter::~EventRouter() = default;

PushResult EventRouter::offer(const std::shared_ptr<Event>& event, EventOffer& offer)
{
    std::shared_lock<std::shared_mutex> producers(_producers);
    const bool hasNetwork = !_networkEvents.isEmpty();
    const bool hasFile = !_fileEvents.isEmpty();
    if (!hasNetwork && !hasFile) {
        return PushResult::Refused;
    }
    // Queued nodes share the event with the destination workers, which may be rendering it: only an
    // event that no queue holds yet is stamped.
    if (!offer.stamped) {
        event->setTimeNow();
        event->setUseUTC(_useUTC);
        event->setEventSourceId(_eventSourceIdSet, _eventSourceId);
        offer.stamped = true;
    }
    if (hasNetwork) {
        const PushResult result = _networkEvents.push(event, offer.network);
        // A retry pushes to the network group again even when only the file group was short; a
        // Refused answer then leaves the earlier result in place, because the last line returns
        // it.
        if (result != PushResult::Refused) {
            offer.networkResult = result;
        }
        if (!offer.network.complete()) {
            return PushResult::Refused;
        }
    }
    if (hasFile) {
        const PushResult result = _fileEvents.push(event, offer.file);
        if (result != PushResult::Refused) {
            offer.fileResult = result;
        }
        if (!offer.file.complete()) {
            return PushResult::Refused;
        }
    }
    return hasNetwork ? offer.networkResult : offer.fileResult;
}

void EventRouter::setRoomListener(RoomListener listener)
{
    _registry.setRoomListener(std::move(listener));
}

bool EventRouter::queueAgentMessage(const std::shared_ptr<HeartBeatEvent>& event, bool heartbeat)
{
    std::shared_lock<std::shared_mutex> producers(_producers);
    const bool hasNetwork = !_networkHeartbeats.isEmpty();
    const bool hasFile = !_fileHeartbeats.isEmpty();
    if (!hasNetwork && !hasFile) {
        return false;
    }
    event->setUseUTC(_useUTC);
    event->setEventSourceId(_eventSourceIdSet, _eventSourceId);

    bool networkDelivered = false;
    if (hasNetwork) {
        const PushResult result = _networkHeartbeats.push(event);
        // A heartbeat counts only when taken, a notice as soon as the group has a queue. So a
        // heartbeat refused by the network group but taken by the file group still returns true.
        networkDelivered = !(heartbeat && result == PushResult::Refused);
    }
    bool fileDelivered = false;
    if (hasFile) {
        if (heartbeat) {
            fileDelivered = _fileHeartbeats.push(event) != PushResult::Refused;
        } else {
            _fileEvents.push(event);
            fileDelivered = true;
        }
    }
    return networkDelivered || fileDelivered;
}

void EventRouter::setStamps(bool useUTC, bool eventSourceIdSet, const std::string& eventSourceId)
{
    // The mutex is not recursive, so a thread that still has the lock from holdProducers must
    // release it before calling this.
    std::unique_lock<std::shared_mutex> producers(_producers);
    _useUTC = useUTC;
    _eventSourceIdSet = eventSourceIdSet;
    _eventSourceId = eventSourceIdSet ? eventSourceId : std::string();
}

}  // namespace Velto
