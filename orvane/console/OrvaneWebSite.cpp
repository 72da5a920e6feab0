/*
 * Sets up the product's console on top of the general agent site and fills its status page. The
 * constructor switches menu entries on or off and registers the paths; later requests reach
 * statusPage through the registered handler, which fills a template and hands the result to the
 * base site's frame. A restart is only requested here and is carried out by the service.
 */
#include "orvane/console/OrvaneWebSite.h"

#include <boost/date_time/posix_time/posix_time.hpp>
#include <openssl/opensslv.h>

#include "orvane/OrvaneConfiguration.h"
#include "orvane/OrvaneService.h"
#include "orvane/console/ConsoleFiles.h"
#include "orvane/console/PageOperations.h"
#include "logaudit/pages/WebHandlers.h"
#include "velto/host/System.h"

namespace Orvane {

OrvaneWebSite::OrvaneWebSite(OrvaneService* service, OrvaneConfiguration* settings, Velto::AgentWebSiteOptions options)
    : Velto::AgentWebSite(service, settings, "Orvane", std::move(options)),
      _orvaneService(service),
      _orvaneSettings(settings)
{
    setLogPageEntry(true);
    setFilterPageEntry(true);
    setGeneralConfigurationEntry(true);
    setObjectivePageEntry(false);
    pageFrame().setMarkup("rim_page", std::string(), Velto::PageTemplate::PERSISTENT);

    // One handler serves both paths below. It captures this, so it must not be called once the
    // site is gone.
    auto status = [this](Request request, Reply reply, SessionPtr session) {
        statusPage(request, reply, std::move(session));
    };
    addPage("/", status, "text/html");
    addPage("/status", status, "text/html");
    setSessionTimeout("/eventlog", Velto::SessionTimeoutRule{900, "/eventlogAutoRefresh"});
    addGeneralPages();
}

// Defined here, where WebHandlers.h is included: the unique_ptr member needs the complete type to
// delete it, and the class header only declares that type.
OrvaneWebSite::~OrvaneWebSite() = default;

void OrvaneWebSite::statusPage(Request, Reply reply, SessionPtr session)
{
    using Velto::PageTemplate;
    // Made anew for each request, so the values of one request cannot reach another.
    PageTemplate body(consoleTemplate("status.html"));
    body.set("agent_product_name", _orvaneSettings->getProductDisplayName(), PageTemplate::ONE_SHOT);
    body.set("agent_name", _orvaneSettings->getProductName(), PageTemplate::ONE_SHOT);
    body.set("agent_version", _orvaneSettings->getVersion(), PageTemplate::ONE_SHOT);
    const boost::gregorian::date built = Velto::AgentSettings::getBuildDate();
    char buildDate[64];
    // Gives for example 2024-Jun-05, with the day padded to two digits.
    std::snprintf(buildDate, sizeof buildDate, "%04d-%s-%02d", static_cast<int>(built.year()),
                  built.month().as_short_string(), static_cast<int>(built.day()));
    body.set("build_date", buildDate, PageTemplate::ONE_SHOT);
    body.set("machine", Velto::getFullyQualifiedHostName(), PageTemplate::ONE_SHOT);
    body.set("arch_type", Velto::architectureText(), PageTemplate::ONE_SHOT);
    body.set("current_user", Velto::System::instance().getProcessAccount(), PageTemplate::ONE_SHOT);
    body.set("windows_version", Velto::System::instance().getOSDescription(), PageTemplate::ONE_SHOT);
    // This text comes from the OpenSSL headers used at compile time; a shared library loaded at
    // run time may be another release.
    body.set("openssl_version", OPENSSL_VERSION_TEXT, PageTemplate::ONE_SHOT);
    body.set("BUILD_ID", Velto::buildIdentifier(), PageTemplate::ONE_SHOT);
    eventSourceIdRow(body);
    body.setMarkup("MASTER_CONFIG_INFO", masterConfigInfo(), PageTemplate::ONE_SHOT);
    body.set("current_time", currentTimeText(getClock().universalTime()),
             PageTemplate::ONE_SHOT);
    renderFrame(body.render(), reply, session);
}

void OrvaneWebSite::restartService()
{
    // Comes before the request: if it throws, no restart is asked for.
    checkConsoleCertificate();
    // The service restarts the console itself, joining this very thread's pool: waiting here for the
    // restart would never end, so the request is left for the run loop.
    _orvaneService->requestRestart();
}

}  // namespace Orvane
