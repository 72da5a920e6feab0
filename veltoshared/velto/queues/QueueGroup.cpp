#include "velto/queues/QueueGroup.h"

#include <algorithm>

#include "velto/queues/EventCache.h"

namespace Velto {

namespace {

// The queue's push refuses a full ring itself, under the one hold of its lock that the push takes
// anyway (asking isFull first would take it twice for every event); a node made for a full ring is
// dropped unqueued.
PushResult offerTo(Queue& queue, const std::shared_ptr<Event>& event)
{
    bool full = false;
    return queue.push(queue.makeNode(event, full), full);
}

}  // namespace

QueueGroup::QueueGroup() = default;
QueueGroup::~QueueGroup() = default;

void QueueGroup::add(const std::shared_ptr<Queue>& queue)
{
    _members[queue->name()] = queue;
}

void QueueGroup::remove(const std::string& key)
{
    _members.erase(key);
}

std::set<std::string> QueueGroup::queueNames() const
{
    std::set<std::string> names;
    for (const auto& member : _members) {
        names.insert(member.first);
    }
    return names;
}

std::shared_ptr<Queue> QueueGroup::find(const std::string& key) const
{
    const auto found = _members.find(key);
    return found == _members.end() ? nullptr : found->second;
}

void QueueGroup::setListener(const Queue::Listener& listener)
{
    for (const auto& member : _members) {
        member.second->setListener(listener);
    }
}

PushResult QueueGroup::push(const std::shared_ptr<Event>& event)
{
    PushResult result = PushResult::Refused;
    for (const auto& member : _members) {
        result = mergePushResults(result, offerTo(*member.second, event));
    }
    return result;
}

PushResult QueueGroup::push(const std::shared_ptr<Event>& event, PushRecord& record)
{
    PushResult result = PushResult::Refused;
    if (record.done) {
        return result;
    }
    record.refused.clear();
    bool tookAny = false;
    for (const auto& member : _members) {
        if (!record.taken.empty() && record.taken.count(member.first) > 0) {
            continue;
        }
        const PushResult r = offerTo(*member.second, event);
        if (r == PushResult::Refused) {
            record.refused.push_back(member.second);
        } else {
            tookAny = true;
        }
        result = mergePushResults(result, r);
    }
    // Who took the event matters only to a retry, and there is one only after a refusal: the names
    // are written down then, not for every event.
    if (record.refused.empty()) {
        record.done = true;
    } else if (tookAny) {
        for (const auto& member : _members) {
            if (std::find(record.refused.begin(), record.refused.end(), member.second) == record.refused.end()) {
                record.taken.insert(member.first);
            }
        }
    }
    return result;
}

}  // namespace Velto
