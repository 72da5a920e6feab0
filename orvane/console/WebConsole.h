#pragma once
// The start and stop of the web console for the product service: at every start of the services it
// stops a console that still runs, makes a new site, restricts it to the allowed addresses, chooses the
// console's certificate (ConsoleCertificate) and starts the HTTPS server thread with it. A console that
// cannot start is logged as an ERROR ("Unable to start Remote Web Console: ...") and the agent runs on
// without one; a server that failed is stopped, its pool joined, before it is dropped.
//
// Owned by the product service; setUp and stop run on the service thread (stop also at shutdown and
// destruction). stop joins the server's thread and pool before it releases the site, so no page runs
// once it has returned.
#include <functional>
#include <memory>

#include "http/server/WebServer.h"

namespace Velto {
class AgentSettings;
class AgentWebSite;
class CertificateStore;
}  // namespace Velto

namespace Orvane {

class WebConsole {
public:
    using SiteFactory = std::function<std::shared_ptr<Velto::AgentWebSite>()>;
    using StoreAccess = std::function<Velto::CertificateStore&()>;

    // The store defaults to the host's machine store.
    WebConsole(Velto::AgentSettings& settings, SiteFactory createSite, StoreAccess store = StoreAccess(),
               Velto::WebServerOptions options = Velto::WebServerOptions());
    ~WebConsole();
    WebConsole(const WebConsole&) = delete;
    WebConsole& operator=(const WebConsole&) = delete;

    // Never throws: every failure ends in the ERROR line and leaves no server.
    void setUp();
    // Stops and drops the server and then the site; nothing when no server runs.
    void stop();

    const std::shared_ptr<Velto::AgentWebSite>& site() const { return _website; }
    Velto::WebServer* server() const { return _webServer.get(); }

private:
    void start();

    Velto::AgentSettings& _settings;
    SiteFactory _createSite;
    StoreAccess _store;
    Velto::WebServerOptions _options;
    std::shared_ptr<Velto::AgentWebSite> _website;
    std::unique_ptr<Velto::WebServer> _webServer;
};

}  // namespace Orvane
