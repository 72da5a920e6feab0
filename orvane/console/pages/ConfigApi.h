#pragma once
// The console's machine interface, "/api/v2/config": GET answers the whole configuration as one JSON
// settings document (secrets hidden as every export hides them); POST replaces the writable settings
// layer with a posted document, saves it and asks for one restart of the services. Every other method
// gets 400. A request whose Origin names another site than the one it was sent to is refused with 403
// (AgentWebSite::fromOwnOrigin), so no page of another site can drive it through the administrator's
// browser.
//
// A post is applied whole or not at all: a document the validators refuse, or a save that fails,
// answers an error document and restarts nothing; after a failed save the live settings are read
// back from their sources, so the refused document is not written by a later save either.
//
// Runs on the web server's pool threads under the site's request lock; the restart flag is the
// site's (tested and set under its own mutex).
#include <memory>

#include "orvane/console/AgentWebSite.h"

namespace Velto {

class ConfigApi {
public:
    ConfigApi(AgentWebSite& site, AgentSettings* settings);

    void configApi(AgentWebSite::Request request, AgentWebSite::Reply reply, AgentWebSite::SessionPtr session);

private:
    void get(AgentWebSite::Reply reply);
    void post(const http::server::request& request, AgentWebSite::Reply reply);

    AgentWebSite& _site;
    AgentSettings* _settings;
};

}  // namespace Velto
