#pragma once
// The console's destinations page ("/network"): the network and file destinations, the host name
// options, the options every destination shares and the event options, in one form.
//
// A post is applied whole or not at all. Every field is read and checked first (the form's validators,
// the checks across a row's fields, the schema's check of every key about to be written), and only
// then are the keys written, all in one hold of the settings lock: a post with one bad row changes no
// key. The change stays in memory until the administrator applies it through the restart page.
//
// Stored TLS authentication keys never reach the browser: a key field shows a placeholder text that
// is no valid key, the field keeps the real key on the server side (in the form kept in the session),
// and a posted placeholder keeps that key.
//
// Owned by the site's page table (the handler holds it); runs on the web server's pool threads under
// the site's request lock, like every page, so its uses of the site's frame and notification area are
// serialised. It takes the settings lock only through the settings' own operations, never around them.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "orvane/console/AgentWebSite.h"
#include "velto/outputs/OutputConfig.h"
#include "velto/web/Form.h"

namespace Velto {

class AgentSettings;

// Shown in a key field in place of a stored key, and read back as "keep the stored key". Holds blanks,
// which no key may hold, so it can never be mistaken for a key typed by the administrator.
inline constexpr char kStoredKeyPlaceholder[] = "Stored Authentication Key";
// Shown in the key field of the empty row: the destination gets the agent's default key.
inline constexpr char kDefaultKeyPlaceholder[] = "Default Authentication Key";

class DestinationsPage {
public:
    DestinationsPage(AgentWebSite& site, AgentSettings& settings);

    // The page's handler for the site's page table; it keeps the page alive.
    static WebSite::PageHandler handler(AgentWebSite& site, AgentSettings& settings);

    void networkPage(AgentWebSite::Request request, AgentWebSite::Reply reply, AgentWebSite::SessionPtr session);
    // Fills the form from the settings: rows, global fields, event options and the layout template.
    void buildNetworkForm(Form& form);
    // Applies a validated post; throws ValidationException (nothing written) when a check fails.
    void applyNetworkForm(Form& form);

    // The warnings about the stored outputs, added to the notification area.
    void warnDestinationPorts();
    void warnVeltoDelimiters();

    // One table row; adds the row's fields to the form. output is null for the empty row.
    std::string networkDestinationRow(Form& form, std::uint32_t n, const OutputConfig* output);
    std::string fileOutputRow(Form& form, std::uint32_t n, const OutputConfig* output);

    // The event options section: its three fields, after filling the host template.
    std::vector<std::shared_ptr<Field>> buildEventOptions(PageTemplate& host);
    // Builds the page script into the frame's "SCRIPTS".
    void setDestinationScripts(std::int32_t type, const std::string& value, const std::string& error);
    void setEventSourceIdScriptKeys(PageTemplate& script, std::int32_t type, const std::string& value,
                                    const std::string& error);
    // A non-empty text becomes a persistent warning.
    void addPersistentWarning(const std::string& text);

private:
    // The rows of the post as output records, with every check across a row's fields.
    std::vector<OutputConfig> readPostedOutputs(Form& form);

    AgentWebSite& _site;
    AgentSettings& _settings;
};

}  // namespace Velto
