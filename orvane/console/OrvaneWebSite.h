#pragma once
// This product's web console: the agent's console with the product's menu entries, its status page
// and its restart request. Made by the product service at each start of the services (createWebSite);
// runs on the web server's pool threads like its base.
#include <memory>

#include "orvane/console/AgentWebSite.h"

namespace Orvane {

class OrvaneConfiguration;
class OrvaneService;

class OrvaneWebSite : public Velto::AgentWebSite {
public:
    OrvaneWebSite(OrvaneService* service, OrvaneConfiguration* settings,
                  Velto::AgentWebSiteOptions options = Velto::AgentWebSiteOptions());
    ~OrvaneWebSite() override;

    void statusPage(Request request, Reply reply, SessionPtr session) override;
    // Puts the console certificate right and asks the service for a restart, without waiting for it.
    void restartService() override;

private:
    OrvaneService* _orvaneService;
    OrvaneConfiguration* _orvaneSettings;
};

}  // namespace Orvane
