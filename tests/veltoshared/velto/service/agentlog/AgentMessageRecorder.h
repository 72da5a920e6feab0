#pragma once
// Records the agent messages a service helper queues, as the service's queueAgentMessage would get
// them, and answers with a result the test chooses. Thread-safe: a helper may queue from its own
// thread.
#include <mutex>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "velto/service/agentlog/AgentMessageQueue.h"

namespace ServiceTest {

struct AgentMessage {
    std::string text;
    std::string kind;
    bool operator==(const AgentMessage& other) const { return text == other.text && kind == other.kind; }
};

inline std::ostream& operator<<(std::ostream& out, const AgentMessage& m)
{
    return out << "{\"" << m.text << "\", " << m.kind << "}";
}

class AgentMessageRecorder {
public:
    Velto::AgentMessageQueue queue()
    {
        return [this](const std::string& text, const std::string& kind) {
            std::lock_guard<std::mutex> lock(_mutex);
            _sent.push_back({text, kind});
            return _answer;
        };
    }

    // The messages queued since the last take, and forgets them.
    std::vector<AgentMessage> take()
    {
        std::lock_guard<std::mutex> lock(_mutex);
        return std::exchange(_sent, {});
    }

    void answer(bool value)
    {
        std::lock_guard<std::mutex> lock(_mutex);
        _answer = value;
    }

private:
    std::mutex _mutex;
    std::vector<AgentMessage> _sent;
    bool _answer = true;
};

}  // namespace ServiceTest
