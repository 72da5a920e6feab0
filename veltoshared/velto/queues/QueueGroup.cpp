#include "velto/queues/QueueGroup.h"

#include "velto/queues/EventCache.h"

namespace Velto {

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

int QueueGroup::push(const std::shared_ptr<Event>& event)
{
    int result = 0;
    for (const auto& member : _members) {
        Queue& queue = *member.second;
        bool full = queue.isFull();
        auto node = queue.eventCache()->makeNode(event, full);
        const int r = queue.push(std::move(node), full);
        if (result == 0) {
            result = r;
        } else if (result == 2 && r == 1) {
            result = 1;
        }
    }
    return result;
}

int QueueGroup::push(const std::shared_ptr<Event>& event, PushRecord& record)
{
    int result = 0;
    record.refused.clear();
    for (const auto& member : _members) {
        if (record.taken.count(member.first) > 0) {
            continue;
        }
        Queue& queue = *member.second;
        bool full = queue.isFull();
        auto node = queue.eventCache()->makeNode(event, full);
        const int r = queue.push(std::move(node), full);
        if (r == 0) {
            record.refused.push_back(member.second);
        } else {
            record.taken.insert(member.first);
        }
        if (result == 0) {
            result = r;
        } else if (result == 2 && r == 1) {
            result = 1;
        }
    }
    return result;
}

}  // namespace Velto
