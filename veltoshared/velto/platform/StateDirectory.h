#pragma once
// Where the platform layers keep their persistent state (registry hive, certificate store, key
// containers, event log): ORVANE_STATE_DIR when set, else /var/lib/orvane as root, else
// ${XDG_STATE_HOME:-$HOME/.local/state}/orvane. The directory is created with mode 0700 on first use.
#include <string>

namespace Velto {
namespace Platform {

// The state directory, created (0700) when missing; no trailing separator. Throws std::runtime_error
// when it cannot be created.
std::string stateDirectory();

// A sub-directory of the state directory, created (0700) when missing.
std::string stateSubdirectory(const std::string& name);

}  // namespace Platform
}  // namespace Velto
