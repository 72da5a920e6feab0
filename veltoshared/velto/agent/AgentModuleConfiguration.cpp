/*
 * Supplies the defaults for a module configuration's optional operations: documents stay as they
 * are and entries have no identity.
 */
#include "velto/agent/AgentModuleConfiguration.h"

namespace Velto {
namespace AgentModule {

Configuration::~Configuration() = default;

void Configuration::shapeDocument(boost::property_tree::ptree&, std::vector<std::string>&)
{
}

std::string Configuration::entryIdentity(const std::string&, const std::string&) const
{
    return std::string();
}

}  // namespace AgentModule
}  // namespace Velto
