#pragma once
// A set of queues fed together: one push offers an event to every queue of the group, each queue
// getting a node of its own that shares the one event.
//
// The agent service keeps four groups over its one registry (events and heartbeats, each to network
// and to file outputs). A group has no lock: its membership changes only while the service's
// producers are held, and concurrent pushes through it only read the members (each queue protects
// itself).
#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <boost/container/flat_map.hpp>

#include "velto/events/Event.h"
#include "velto/queues/PushResult.h"
#include "velto/queues/Queue.h"

namespace Velto {

class QueueGroup {
public:
    QueueGroup();
    virtual ~QueueGroup();

    bool isEmpty() const { return _members.empty(); }
    // Lists the queue under its name, replacing a queue listed under that key.
    void add(const std::shared_ptr<Queue>& queue);
    void remove(const std::string& key);
    // Removes every queue from the group; the registry is not touched.
    void clear() { _members.clear(); }
    std::set<std::string> queueNames() const;
    std::shared_ptr<Queue> find(const std::string& key) const;
    std::size_t size() const { return _members.size(); }
    void setListener(const Queue::Listener& listener);

    // Taken when at least one queue took the event and still had room afterwards; TakenNowFull when
    // only queues that are full now took it; Refused when no queue took it (every queue full, or the
    // group empty).
    PushResult push(const std::shared_ptr<Event>& event);
    // The same, skipping the queues that `record` says took the event already (they do not change the
    // result; once all took it, Refused and nothing is pushed), and noting which queues refused it.
    PushResult push(const std::shared_ptr<Event>& event, PushRecord& record);

private:
    boost::container::flat_map<std::string, std::shared_ptr<Queue>> _members;
};

}  // namespace Velto
