#pragma once
// The base of a loadable module's console pages: the module's configuration and the site that shows
// them, seen only through the console's interface for module pages. The product's site makes the
// module's page set whenever it is built and owns it until it is rebuilt or destroyed; the pages run on
// the web server's pool threads under the site's request lock.
#include <memory>
#include <utility>

namespace Velto {

class ConsoleSite;

namespace AgentModule {

template <class Configuration>
class WebHandlers {
public:
    WebHandlers(std::shared_ptr<Configuration> configuration, ConsoleSite* site)
        : configuration(std::move(configuration)), site(site)
    {
    }
    virtual ~WebHandlers() = default;
    WebHandlers(const WebHandlers&) = delete;
    WebHandlers& operator=(const WebHandlers&) = delete;

protected:
    std::shared_ptr<Configuration> configuration;
    ConsoleSite* site;  // not owned
};

}  // namespace AgentModule
}  // namespace Velto
