#pragma once
// This product's web console: the agent's console with the product's menu entries, its status page
// and its restart request. Made by the product service at each start of the services (createWebSite);
// runs on the web server's pool threads like its base.
#include <memory>

#include "orvane/console/AgentWebSite.h"
#include "velto/web/Form.h"

namespace LogAudit {
class WebHandlers;
}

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

    // The general settings page and the recent-events pages (GeneralPages.cpp).
    void generalPage(Request request, Reply reply, SessionPtr session);
    Velto::Form buildGeneralForm();
    void applyGeneralForm(Velto::Form& form);
    void eventLogPage(Request request, Reply reply, SessionPtr session);
    void eventLogAutoRefreshPage(Request request, Reply reply, SessionPtr session);

private:
    // Registers the general, recent-events and log module pages.
    void addGeneralPages();

    OrvaneService* _orvaneService;
    OrvaneConfiguration* _orvaneSettings;
    // The log module's pages ("/log", "/setlog", "/filter", "/setfilter").
    std::unique_ptr<LogAudit::WebHandlers> _logPages;
};

}  // namespace Orvane
