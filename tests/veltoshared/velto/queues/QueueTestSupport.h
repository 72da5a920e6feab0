#pragma once
// Outputs, events and queues for the queue tests.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "velto/events/HeartBeatEvent.h"
#include "velto/outputs/OutputConfig.h"
#include "velto/queues/EventCache.h"
#include "velto/queues/Queue.h"

namespace QueueTest {

inline Velto::OutputConfig networkOutput(const std::string& host, std::uint16_t port, std::uint32_t rateLimit = 0)
{
    Velto::OutputConfig output;
    output.network.host = host;
    output.network.port = port;
    output.network.protocol = Velto::TCP;
    if (rateLimit != 0) {
        output.rateLimits.enabled = true;
        output.rateLimits.limit = rateLimit;
    }
    return output;
}

inline Velto::OutputConfig fileOutput(const std::string& path)
{
    Velto::OutputConfig output;
    output.kind = Velto::OutputConfig::FileKind;
    output.file.path = path;
    return output;
}

inline std::shared_ptr<Velto::HeartBeatEvent> heartbeat(const std::string& message)
{
    return std::make_shared<Velto::HeartBeatEvent>("host1", "HeartBeat", "Orvane", "5.8.0", message);
}

// A queue of its own (policy 1).
inline std::shared_ptr<Velto::Queue> makeQueue(std::uint64_t capacity,
                                               const Velto::OutputConfig& config = networkOutput("192.0.2.1", 514))
{
    return std::make_shared<Velto::Queue>(1, capacity, config);
}

// Pushes one node for the event as the group push does; the queue's result.
inline Velto::PushResult offer(Velto::Queue& queue, const std::shared_ptr<Velto::Event>& event)
{
    bool full = queue.isFull();
    return queue.push(queue.makeNode(event, full), full);
}

// The messages of the queued heartbeats, oldest first.
inline std::vector<std::string> messages(const Velto::Queue& queue)
{
    std::vector<std::shared_ptr<Velto::Event>> events;
    queue.frontRun(queue.size(), events);
    std::vector<std::string> out;
    for (const auto& event : events) {
        out.push_back(event->toRawString());
    }
    return out;
}

}  // namespace QueueTest
