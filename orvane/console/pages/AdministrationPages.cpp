/*
 * Connects the administration paths to their page objects and gives pages shared steps for saving
 * settings. registerWith makes one object per path and addHandler wraps it with its member
 * function, so a request goes from the site's page table to that object. The PageSupport functions
 * report a finished save or write a single value; the write functions work under a SettingsLock
 * that the caller passes in.
 */
#include "orvane/console/pages/AdministrationPages.h"

#include "http/server/reply.h"
#include "orvane/console/pages/AgentLogPage.h"
#include "orvane/console/AgentWebSite.h"
#include "orvane/console/pages/CertificatePage.h"
#include "orvane/console/pages/ConfigApi.h"
#include "orvane/console/pages/DebugLogPage.h"
#include "orvane/console/pages/RemotePage.h"
#include "orvane/console/pages/StatisticsPage.h"
#include "velto/agent/AgentSettings.h"
#include "velto/base/Log.h"

namespace Velto {

namespace {

log::Logger lg("---");

}  // namespace

namespace PageSupport {

void noteSettingsSaved(AgentWebSite& site, const char* what)
{
    site.setConfigStatus(true);
    VELTO_LOG(lg, INFO) << what
                        << " Configuration Settings updated successfully : agent restart required to apply changes";
}

// Call this after the settings are saved: it logs, sets the message and redirects, but writes no
// setting itself.
void settingsSavedRedirect(AgentWebSite& site, const char* what, http::server::reply& reply, const char* path)
{
    noteSettingsSaved(site, what);
    site.notificationArea().setMessage("Configuration Settings updated successfully", NotificationArea::SUCCESS);
    reply.redirect(path);
}

std::string policyMarker(AgentSettings& settings, const char* section, const char* key)
{
    return formatPolicyIndicator(settings.lockedGetKeySource(section, key), false);
}

void writeNumber(AgentSettings& settings, SettingsLock& lock, const char* section, const std::string& key,
                 std::uint64_t number)
{
    // A read-only key is skipped without an error, so a form holding some fixed values can still
    // store the others. The test and the write use the same lock, which the caller keeps for both.
    if (!settings.isReadOnly(lock, section, key)) {
        settings.setNumber(lock, section, key, number);
    }
}

void writeString(AgentSettings& settings, SettingsLock& lock, const char* section, const std::string& key,
                 const std::string& text)
{
    // Same rule as in writeNumber: the caller gets no sign that the value was skipped.
    if (!settings.isReadOnly(lock, section, key)) {
        settings.setString(lock, section, key, text);
    }
}

}  // namespace PageSupport

namespace {

// The page table keeps the page object alive through the handler.
template <class Page>
void addHandler(AgentWebSite& site, const char* path, const char* contentType, std::shared_ptr<Page> page,
                void (Page::*handler)(AgentWebSite::Request, AgentWebSite::Reply, AgentWebSite::SessionPtr))
{
    // The one page object serves every request for its path, so data kept in its members is shared
    // between sessions.
    site.addPage(
        path,
        [page, handler](AgentWebSite::Request request, AgentWebSite::Reply reply, AgentWebSite::SessionPtr session) {
            ((*page).*handler)(request, reply, std::move(session));
        },
        contentType);
}

}  // namespace

void AdministrationPages::registerWith(AgentWebSite& site, AgentService* service, AgentSettings* settings)
{
    addHandler(site, "/agentlog", "text/html", std::make_shared<AgentLogPage>(site, settings),
               &AgentLogPage::agentLogPage);
    addHandler(site, "/remote", "text/html", std::make_shared<RemotePage>(site, settings),
               &RemotePage::remotePage);
    addHandler(site, "/api/v2/config", "application/json", std::make_shared<ConfigApi>(site, settings),
               &ConfigApi::configApi);
    // Takes the site's own clock, so a clock given to the site reaches this page too.
    addHandler(site, "/veltolog", "text/html", std::make_shared<DebugLogPage>(site, service, settings, site.getClock()),
               &DebugLogPage::debugLogPage);
    addHandler(site, "/stats", "text/html", std::make_shared<StatisticsPage>(site, service),
               &StatisticsPage::statisticsPage);
    addHandler(site, "/certificate", "text/html", std::make_shared<CertificatePage>(site, settings),
               &CertificatePage::certificatePage);
}

}  // namespace Velto
