#pragma once
// The console's administration pages: the agent log and heartbeat page, the configuration API, the
// certificates page, the remote access page, the debug log page and the statistics page. Each page is
// an object of its own class, kept alive by the handler the site's page table holds; registerWith adds
// them to a site while the site is being built.
//
// Pages run on the web server's pool threads under the site's request lock (one request at a time), so
// a page object needs no lock of its own; the settings take their own mutex call by call.
#include <cstdint>
#include <memory>
#include <string>

#include "velto/settings/SettingsLock.h"
#include "velto/web/Form.h"
#include "velto/web/FormPage.h"
#include "velto/web/NotificationArea.h"
#include "velto/web/Session.h"

namespace http {
namespace server {
struct reply;
}  // namespace server
}  // namespace http

namespace Velto {

class AgentService;
class AgentSettings;
class AgentWebSite;

class AdministrationPages {
public:
    // Registers "/agentlog", "/remote", "/api/v2/config", "/veltolog", "/stats" and "/certificate".
    static void registerWith(AgentWebSite& site, AgentService* service, AgentSettings* settings);
};

// Helpers the administration pages share; they take posts through the console's form flow
// (velto/web/FormPage.h).
namespace PageSupport {

// Marks the configuration changed and logs that the named settings (what: "Remote") take effect when
// the agent restarts.
void noteSettingsSaved(AgentWebSite& site, const char* what);
// The same, then tells the administrator and sends the browser back to the page at path.
void settingsSavedRedirect(AgentWebSite& site, const char* what, http::server::reply& reply, const char* path);
// The marker of the layer that supplies section.key.
std::string policyMarker(AgentSettings& settings, const char* section, const char* key);
// Writes the value unless a read-only (policy) layer owns the key, which keeps its value; the caller
// holds the settings lock.
void writeNumber(AgentSettings& settings, SettingsLock& lock, const char* section, const std::string& key,
                 std::uint64_t number);
void writeString(AgentSettings& settings, SettingsLock& lock, const char* section, const std::string& key,
                 const std::string& text);

}  // namespace PageSupport

}  // namespace Velto
