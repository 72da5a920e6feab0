#include "velto/agent/AgentModuleConfiguration.h"

namespace Velto {
namespace AgentModule {

Configuration::~Configuration() = default;

}  // namespace AgentModule
}  // namespace Velto
