#pragma once
// What the units of Velto::AgentSettings share and nothing else uses: the layer names the agent's
// rules know, the agent-key length and the host-name cache. Not for inclusion outside agent/.
#include <cstddef>
#include <string>

namespace Velto {
namespace AgentSettingsDetail {

// The layer names the agent's rules know.
inline constexpr char kLocalLayer[] = "LR";
inline constexpr char kSuperGroupPolicyLayer[] = "SGP";
inline constexpr char kRemoteLayer[] = "Remote";

// Bytes of a random agent key, and of the value key derived from it.
inline constexpr std::size_t kAgentKeyBytes = 32;

inline bool startsWith(const std::string& text, const std::string& prefix)
{
    return text.size() >= prefix.size() && text.compare(0, prefix.size(), prefix) == 0;
}

// The host's fully qualified name is resolved outside the settings lock (name resolution may take
// seconds) and kept for the code that holds it. learnFullyQualifiedName resolves and keeps it;
// fullyQualifiedName gives the kept name, or the short host name while none was learned;
// hostNameKnown tells whether one was learned.
std::string learnFullyQualifiedName();
std::string fullyQualifiedName();
bool hostNameKnown();

}  // namespace AgentSettingsDetail
}  // namespace Velto
