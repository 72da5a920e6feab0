#pragma once
// One agent-manager endpoint, as the settings name it and the remote client uses it; a plain value.
#include <string>

#include "velto/outputs/OutputConfig.h"

namespace Velto {

// A TLS target (protocol 2, no TLS authentication key) and the plain authentication key of the
// manager connection.
struct ManagerTarget : public NetworkTarget {
    std::string authKey;
};

}  // namespace Velto
