#pragma once
// The console's agent log and heartbeat page, "/agentlog": the level of the agent's own log (applied
// at once as well), the heartbeat interval, and whether heartbeats are also written to a file in a
// chosen directory. A post is checked whole (fields, the export path and custom interval rules) before
// anything is written; the values go into the live settings in one hold of the settings lock and take
// effect when the changes are applied. Runs under the site's request lock.
#include <string>

#include "orvane/console/AgentWebSite.h"
#include "velto/web/Form.h"

namespace Velto {

class AgentLogPage {
public:
    AgentLogPage(AgentWebSite& site, AgentSettings* settings);

    void agentLogPage(AgentWebSite::Request request, AgentWebSite::Reply reply, AgentWebSite::SessionPtr session);
    void buildAgentLogForm(Form& form);
    void applyAgentLogForm(Form& form);

private:
    AgentWebSite& _site;
    AgentSettings* _settings;
};

}  // namespace Velto
