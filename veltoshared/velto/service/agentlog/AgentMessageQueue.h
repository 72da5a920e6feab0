#pragma once
// How the service's helpers hand an agent message to the service: the text and its kind ("HeartBeat",
// "INFO" or a severity name), answered like the service's queueAgentMessage (false when no heartbeat
// output took it). The service supplies it; it must be callable from the threads that the helper's
// comment names.
#include <functional>
#include <string>

namespace Velto {

using AgentMessageQueue = std::function<bool(const std::string& text, const std::string& kind)>;

}  // namespace Velto
