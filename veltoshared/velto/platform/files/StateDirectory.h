#pragma once
// Where the platform layers keep their persistent state (registry hive, certificate store, key
// containers, event log): ORVANE_STATE_DIR when set, else /var/lib/orvane as root, else
// ${XDG_STATE_HOME:-$HOME/.local/state}/orvane. The directory is created with mode 0700 on first use.
//
// The directory and everything in it belong to the agent's account. An existing directory must be a
// real directory (no symbolic link) owned by that account that neither group nor others can write; one
// that others can only read is made private (0700). Anything else is refused, never changed: a
// directory others could write may already hold files they planted or linked.
#include <string>

namespace Velto {
namespace Platform {

// The state directory, created (0700) when missing; no trailing separator. Throws std::runtime_error
// naming the directory when it cannot be created or is refused.
std::string stateDirectory();

// A sub-directory of the state directory, created (0700) when missing, with the same checks.
std::string stateSubdirectory(const std::string& name);

}  // namespace Platform
}  // namespace Velto
