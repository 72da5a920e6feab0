#pragma once
// The agent's web console: the site the HTTPS server hands every request to. It builds the page table
// (pages, aliases and the fixed files), the page frame with its menu, the login page and the
// notification area, keeps the cached login state and the lock-out, and runs the gate every request
// passes before its page (login, lock-out, restart in progress).
//
// Made by the product service at each start of the services (the product's site derives from it) and
// dropped when the console stops; every value read from the settings at construction reflects the
// settings of that start. Pages run on the server's pool threads, one request at a time: the site's
// request lock (WebSite) is held from the session lookup through the gate and the page, which serialises
// the frame, the notification area, the login template and the login state. `_restartMutex` guards only
// the restart-in-progress flag and is taken inside the request lock, never around it.
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include <boost/date_time/posix_time/ptime.hpp>

#include "orvane/console/LoginLock.h"
#include "velto/crypto/PasswordAuth.h"
#include "velto/web/ConsoleSite.h"
#include "velto/web/NotificationArea.h"
#include "velto/web/PageTemplate.h"
#include "velto/web/WebSite.h"

namespace Velto {

class AgentService;
class AgentSettings;
class DestinationManager;
class Event;
class EventCache;

// The markup of the layer that supplies a field's value: raw gives the name for a "data-policy" cell.
std::string formatPolicyIndicator(const std::string& source, bool raw);
// The eye icon beside a password input that shows or hides it.
std::string passwordToggleIcon(const std::string& fieldId);
// The legend of the policy markers under every settings form.
std::string policyDescriptionBlock();
// "AMD64 binary on 64 bit arch".
std::string architectureText();

// Seams for tests; the defaults are the product's.
struct AgentWebSiteOptions {
    // The time of the sessions, the lock-out and the pages.
    Clock clock = Clock::system();
};

class AgentWebSite : public WebSite, public ConsoleSite {
public:
    using Request = const http::server::request*;
    using Reply = http::server::reply*;
    using SessionPtr = std::shared_ptr<Session>;

    // The fixed login name.
    static constexpr char LoginUser[] = "velto";

    // Reads the login state and the debug-log settings; a settings error leaves the constructor.
    AgentWebSite(AgentService* service, AgentSettings* settings, const std::string& siteName,
                 AgentWebSiteOptions options = AgentWebSiteOptions());
    ~AgentWebSite() override;

    // ----- pages (the site's handlers) ------------------------------------------------------------
    virtual void statusPage(Request request, Reply reply, SessionPtr session) = 0;
    virtual void restartPage(Request request, Reply reply, SessionPtr session);
    virtual void restartService() = 0;
    // The status page's event source id row: the id, escaped, when the settings have one, else empty.
    virtual void eventSourceIdRow(PageTemplate& body);
    virtual void setOperatingSystemKeys();

    void loginPage(Request request, Reply reply, SessionPtr session);
    void validateLogin(Request request, Reply reply, SessionPtr session);
    // The gate before every page and file; true when it completed the reply.
    bool checkRequest(Request request, Reply reply, SessionPtr session);
    bool isUserAuthorized(const std::string& user, const std::string& password);
    // A request of the console's own pages: no Origin (tools; browsers on a plain navigation), or an
    // Origin that is "https://" and the request's Host, whatever name and port the Host gives:
    // administrators reach the console through port forwards, names of their own and tunnels, while a
    // page whose name was pointed at this machine never gets the console's certificate accepted for
    // that name, so its requests never arrive. The login and the configuration API take only such
    // requests.
    static bool fromOwnOrigin(const http::server::request& request);

    // ----- applying changes -----------------------------------------------------------------------
    void setConfigStatus(bool pending) override;
    bool tryBeginRestart();
    bool isRestartInProgress();
    // Puts the remembered console certificate id back when the configured one names no certificate.
    void checkConsoleCertificate();
    void setRememberedCertificateId(const std::string& id) { _rememberedCertificateId = id; }

    // ----- shared page operations -----------------------------------------------------------------
    std::string appendUtcOffset(const std::string& text);
    std::string currentTimeText(const boost::posix_time::ptime& utc);
    void initialEvtSourceIdInfo(std::int32_t& type, std::string& text);
    std::string destinationsAndHeartbeats();
    // Refreshes the service's capture-failure notice in the notification area; every settings page
    // calls it before it builds its page.
    void updateCaptureStatusNotice() override;
    // For a page that posts warnings of its own: drops the old warnings and errors first, then refreshes
    // the capture notice, so that the notice stays.
    void restartNoticesWithCapture();
    std::string masterConfigInfo();

    // Renders the body into the frame and the frame into the reply.
    void renderFrame(const std::string& body, Reply reply, const SessionPtr& session) override;

    PageTemplate& pageFrame() override { return _frame; }
    NotificationArea& notificationArea() override { return _notifications; }

    // ----- what a module's pages use (ConsoleSite) ------------------------------------------------
    void addModulePage(const std::string& path, PageHandler handler) override;
    std::string policyIndicator(const std::string& source) override;
    std::string policyDescription() override;
    bool isAuthenticationEnabled() const { return _authenticationEnabled; }
    LoginLock& loginLock() { return _loginLock; }

protected:
    // An address the console does not serve: a 404 drawn inside the frame, so the menu stays.
    void pageNotFound(const http::server::request& request, http::server::reply& reply,
                      const std::shared_ptr<Session>& session) override;

    // Menu entries: each stores its entry, or empty text when off.
    void setGeneralConfigurationEntry(bool on);
    void setLogPageEntry(bool on);
    void setFilterPageEntry(bool on);
    void setObjectivePageEntry(bool on);
    // The common keys of the frame, set for every request that reaches a page.
    void setFrameKeys();

    AgentService* service() const { return _service; }
    AgentSettings* settings() const { return _settings; }

private:
    void unlockRedirect(Reply reply);

    PageTemplate _frame;
    AgentService* _service;
    NotificationArea _notifications;
    AgentSettings* _settings;
    EventCache* _eventCache;
    DestinationManager* _destinationManager;
    bool _restartInProgress = false;
    std::mutex _restartMutex;
    PageTemplate _loginTemplate;
    std::uint8_t _eventSourceIdSet = 0;
    bool _authenticationEnabled = false;
    PasswordAuth _passwordHash;
    LoginLock _loginLock;
    std::string _debugLogPath;
    std::uint32_t _debugLogDuration = 0;
    std::string _rememberedCertificateId;
    AgentWebSiteOptions _options;
};

}  // namespace Velto
