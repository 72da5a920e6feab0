#pragma once
// The form in which orvane-reg writes a value into a settings layer of the hive.
//
// The hive never holds a secret in plain text, not even for a moment: an authentication key written
// into a layer (a manager's or a destination's) is sealed under the value key of the agent key the
// layers hold, as the agent seals it, before its first write; a console password that is not a
// password hash is refused. When no layer holds an agent key yet, the one the seal used is stored
// in the local layer beside it, in the same transaction. Every other value is written as given.
#include <string>

#include "velto/platform/registry/WinRegistryApi.h"

namespace Orvane {

// Matches RegistryTool::ValueForm. Throws std::runtime_error to refuse the value.
void toLayerValueForm(const std::string& root, const std::string& path, const std::string& valueName,
                      Velto::Platform::DWORD& type, std::string& data);

}  // namespace Orvane
