/*
 * Runs the agent's web console: it builds the page table and the menu, draws pages into one shared
 * frame template and starts a restart asked for in the browser. The constructor reads the
 * settings, fills the frame, registers files and pages in a fixed order and attaches to the
 * service last; the destructor detaches. Page bodies go through renderFrame, which gives each
 * frame the session's restart nonce, and restartPage later uses that nonce up. Notices and the
 * configuration status belong to the site, not to a session, so they are shared by its users.
 */
#include "orvane/console/AgentWebSite.h"

#include <boost/date_time/posix_time/posix_time.hpp>

#include "orvane/console/pages/AdministrationPages.h"
#include "orvane/console/ConsoleFiles.h"
#include "orvane/console/pages/DestinationsPage.h"
#include "orvane/console/PageOperations.h"
#include "velto/agent/AgentSettings.h"
#include "velto/base/Log.h"
#include "velto/certificates/CertificateStore.h"
#include "velto/crypto/Digest.h"
#include "velto/crypto/RandomHex.h"
#include "velto/host/System.h"
#include "velto/service/AgentService.h"
#include "velto/settings/SettingsVocabulary.h"
#include "velto/validators/Validatable.h"

namespace Velto {

namespace {

log::Logger lg("---");

constexpr char kNoScripts[] = "<!-- No scripts for this page -->";
// The session value holding the nonce of the restart form the frame carries.
constexpr char kRestartNonce[] = "RestartNonce";

// Path and text enter the markup unescaped. The callers here pass literals; a value from the
// settings would have to go through escapeHtml first.
std::string menuEntry(const char* path, const char* text)
{
    return std::string("<li><a href=\"") + path + "\">" + text + "</a></li>";
}

// The fixed files in the order of the page table: the first ten before the pages, the rest after them.
constexpr std::size_t kFilesBeforePages = 10;

// Entries whose path does not begin with a slash stay out of the page table and do not count
// towards kFilesBeforePages.
bool isStaticFile(const Orvane::ConsoleFile& file)
{
    return file.path[0] == '/';
}

}  // namespace

// "D" stays plain, "LR" gets the success style and any other source the error style with a warning
// icon, so "SGP" is shown as an error span. With raw set, the source comes back as it is, without
// markup or escaping.
std::string formatPolicyIndicator(const std::string& source, bool raw)
{
    if (raw || source == "D") {
        return source;
    }
    if (source == "LR") {
        return "<span class='success'>LR</span>";
    }
    return "<span class='error'><i class='fa fa-exclamation-triangle'></i>" + escapeHtml(source) + "</span>";
}

// The field's id is escaped once and used in three attributes. For "pw" the icon gets the id and
// name "pw_EYE" and the toggle "#pw", which points back at the field.
std::string passwordToggleIcon(const std::string& fieldId)
{
    const std::string id = escapeHtml(fieldId);
    return "<span id=\"" + id + "_EYE\" name=\"" + id + "_EYE\" toggle=\"#" + id +
           "\" class=\"fa fa-fw fa-eye eye-icon toggle-password\"></span>";
}

// The legend for formatPolicyIndicator. The styles of the codes here must match the ones chosen
// there: success for LR, none for D, error for the rest.
std::string policyDescriptionBlock()
{
    return "<div class=\"gpo-description-wrapper\"><h4>About Policies</h4><ul>"
           "<li><span class='error'>Remote</span> Remote Management</li>"
           "<li><span class='error'>SGP</span> Super Group Policy</li>"
           "<li><span class='error'>AGP</span> Agent Group Policy</li>"
           "<li><span class='success'>LR</span> Local Registry</li>"
           "<li>D Default Value</li></ul>"
           "<p>Remote, SGP and AGP settings are read-only and can only be edited by group policy administrator</p>"
           "</div>";
}

std::string architectureText()
{
    return "AMD64 binary on " + std::to_string(sizeof(void*) * 8) + " bit arch";
}

// Both pointers are used without a check, so neither may be null, and the service must outlive the
// site because the destructor calls it. Since options is moved into _options, a member initialised
// from options.clock must be declared before _options, or it would read a moved-from object.
AgentWebSite::AgentWebSite(AgentService* service, AgentSettings* settings, const std::string& siteName,
                           AgentWebSiteOptions options)
    : WebSite(siteName, options.clock),
      _frame(Orvane::consoleTemplate("frame.html")),
      _service(service),
      _notifications(&_frame, "NOTIFICATIONAREA_PERSIST", "NOTIFICATIONAREA_NPERSIST"),
      _settings(settings),
      _eventCache(&service->getEventCache()),
      _destinationManager(&service->getDestinationManager()),
      _loginTemplate(Orvane::consoleTemplate("login.html")),
      _loginLock(*settings, options.clock),
      _options(std::move(options))
{
    _eventSourceIdSet = _settings->isEventSourceIdSet() ? 1 : 0;
    _authenticationEnabled = _settings->lockedGetNumber(Section::Remote, RemoteKey::AccessKey) != 0;
    const std::string hash = _settings->lockedGetString(Section::Remote, RemoteKey::AccessKeyAuth);
    // Without a stored hash, _passwordHash keeps its default-constructed state.
    if (!hash.empty()) {
        _passwordHash.SetFromString(hash);
    }

    setObjectivePageEntry(true);
    setLogPageEntry(false);
    setFilterPageEntry(false);
    setGeneralConfigurationEntry(false);
    // These frame keys get empty markup rather than no value, just as the menu entries switched
    // off above do.
    for (const char* key : {"fim_page", "rim_page", "users_and_members", "display_users", "display_groups",
                            "display_group_members", "lookup_evenID", "enumerate_MSSQL", "viewExEvents_MSSQL",
                            "domain_info", "last_logins", "viewAdvAuditPolicy_page"}) {
        _frame.setMarkup(key, std::string(), PageTemplate::PERSISTENT);
    }
    _frame.setMarkup("SCRIPTS", kNoScripts, PageTemplate::PERSISTENT);
    _frame.set("config_status", "applied", PageTemplate::PERSISTENT);

    _loginTemplate.set("agent_product_name", _settings->getProductDisplayName(), PageTemplate::PERSISTENT);
    _loginTemplate.setMarkup("SCRIPTS", kNoScripts, PageTemplate::PERSISTENT);
    _loginTemplate.set("USERNAME_MAX_LENGTH", 256u, PageTemplate::PERSISTENT);
    _loginTemplate.set("PASSWORD_MAX_LENGTH", 128u, PageTemplate::PERSISTENT);

    // The page table. The settings pages of the menu are served by their own handlers where the
    // program has them; the fixed files come first and last as the console has always listed them.
    addAlias("/", "/status");
    const auto& files = Orvane::consoleFiles();
    std::size_t registered = 0;
    auto addFile = [this](const Orvane::ConsoleFile& file) {
        addResource(file.path, reinterpret_cast<const char*>(file.data), file.size, file.contentType);
    };
    for (const auto& file : files) {
        // The counter moves only for entries that pass isStaticFile, because && stops early. For
        // "/a", "b", "/c" it is 0 at "/a" and 1 at "/c", so "b" takes up none of the ten places.
        if (isStaticFile(file) && registered++ < kFilesBeforePages) {
            addFile(file);
        }
    }
    // Turns a member function into a page handler. The closure holds this, so no handler may run
    // once the site has been destroyed.
    auto page = [this](void (AgentWebSite::*handler)(Request, Reply, SessionPtr)) {
        return [this, handler](Request request, Reply reply, SessionPtr session) {
            (this->*handler)(request, reply, std::move(session));
        };
    };
    AdministrationPages::registerWith(*this, service, settings);
    addPage("/auth/login", page(&AgentWebSite::loginPage), "text/html");
    addPage("/auth", page(&AgentWebSite::loginPage), "text/html");
    addPage("/auth/validate", page(&AgentWebSite::validateLogin), "text/html");
    // Counting starts again over the same table, so positions 0 to 9 are now skipped and the rest
    // added. Between them the two loops register each static file once.
    registered = 0;
    for (const auto& file : files) {
        if (isStaticFile(file) && registered++ >= kFilesBeforePages) {
            addFile(file);
        }
    }
    addPage("/status", page(&AgentWebSite::statusPage), "text/html");
    addPage("/restart", page(&AgentWebSite::restartPage), "text/html");
    addPage("/network", DestinationsPage::handler(*this, *settings), "text/html");
    setPreDispatchHook([this](Request request, Reply reply, SessionPtr session) {
        return checkRequest(request, reply, std::move(session));
    });

    _debugLogPath = _settings->lockedGetString(Section::State, StateKey::DebugLogPath);
    _debugLogDuration = _settings->lockedGetNumber(Section::State, StateKey::DebugLogDuration);

    // Last, so that a constructor that throws leaves nothing attached; the destructor detaches.
    _service->attachWebsite(this, [this](bool failed, const std::string& notice) {
        // The old error goes on either outcome: a success clears it, and repeated failures leave
        // one notice instead of a pile.
        _notifications.removeLevel(NotificationArea::ERROR);
        if (failed) {
            _notifications.add(notice, NotificationArea::ERROR, true);
        }
    });
}

AgentWebSite::~AgentWebSite()
{
    // The callback given to attachWebsite captures this, so the service has to let go of the site
    // before its members are destroyed.
    _service->detachWebsite(this);
}

void AgentWebSite::updateCaptureStatusNotice()
{
    _service->updateCaptureStatusNotice();
}

void AgentWebSite::restartNoticesWithCapture()
{
    // The old notices go first, so that one the service adds in answer to the update is not
    // removed with them. Other levels, such as the NOTICE about pending changes, stay.
    _notifications.removeLevel(NotificationArea::WARNING);
    _notifications.removeLevel(NotificationArea::ERROR);
    updateCaptureStatusNotice();
}

// Changes the menu only. Switching the entry off overwrites it with empty markup but leaves the
// page table alone, so a page registered at that path can still be reached. The three setters
// below work the same way.
void AgentWebSite::setGeneralConfigurationEntry(bool on)
{
    _frame.setMarkup("general_configuration", on ? menuEntry("/general", "General Configuration") : std::string(),
                     PageTemplate::PERSISTENT);
}

void AgentWebSite::setLogPageEntry(bool on)
{
    _frame.setMarkup("log_page", on ? menuEntry("/log", "Log Configuration") : std::string(),
                     PageTemplate::PERSISTENT);
}

void AgentWebSite::setFilterPageEntry(bool on)
{
    _frame.setMarkup("filter_page", on ? menuEntry("/filter", "Log Filter Configuration") : std::string(),
                     PageTemplate::PERSISTENT);
}

void AgentWebSite::setObjectivePageEntry(bool on)
{
    _frame.setMarkup("objective_page", on ? menuEntry("/objective", "Audit Policy Configuration") : std::string(),
                     PageTemplate::PERSISTENT);
}

void AgentWebSite::setOperatingSystemKeys()
{
    _frame.set("OS", _settings->getOSName(), PageTemplate::PERSISTENT);
    _frame.set("OSCSSCLASS", std::string(), PageTemplate::ONE_SHOT);
}

// Sets the keys that are the same on every page. Version "1.2" with build identifier "34" gives
// "1.2-34". The year comes from the site's clock at the time of the call, so a test clock decides
// it too.
void AgentWebSite::setFrameKeys()
{
    _frame.set("FULL_VERSION", _settings->getVersion() + "-" + buildIdentifier(), PageTemplate::PERSISTENT);
    setOperatingSystemKeys();
    _frame.set("COPYRIGHT_YEAR",
               std::to_string(static_cast<int>(_options.clock.localTime().date().year())),
               PageTemplate::PERSISTENT);
    _frame.set("agent_product_name", _settings->getProductDisplayName(), PageTemplate::PERSISTENT);
    _frame.set("AGENT_DOCUMENTATION_ID", _settings->getDocumentationId(), PageTemplate::PERSISTENT);
    _frame.set("VENDOR", _settings->getVendorInitials(), PageTemplate::PERSISTENT);
}

void AgentWebSite::eventSourceIdRow(PageTemplate& body)
{
    std::string id;
    if (_settings->getEventSourceId(id)) {
        // setMarkup takes finished HTML, so the id is escaped here. Without an id the key is set
        // to empty markup and the row disappears.
        body.setMarkup("EventSourceIdRow", "<tr><td>Event Source ID</td><td>" + escapeHtml(id) + "</td></tr>",
                       PageTemplate::ONE_SHOT);
    } else {
        body.setMarkup("EventSourceIdRow", std::string(), PageTemplate::ONE_SHOT);
    }
}

// The body is inserted as finished HTML, so callers must have escaped any values in it. Only the
// content of the reply is written; status and content type are left to the caller.
void AgentWebSite::renderFrame(const std::string& body, Reply reply, const SessionPtr& session)
{
    // Every frame carries the restart form of the menu with a nonce of this session.
    std::string nonce;
    auto found = session->values.find(kRestartNonce);
    if (found != session->values.end()) {
        // any_cast throws when the stored type differs, so this session value must be a
        // std::string wherever it is written.
        nonce = boost::any_cast<std::string>(found->second);
    } else {
        nonce = genRandHexString(32);
        // The nonce is kept and reused until restartPage erases it, so pages open in several tabs
        // of one session all carry a form that works. The first frame after that makes a new one.
        session->values[kRestartNonce] = nonce;
    }
    _frame.set("RESTART_NONCE", nonce, PageTemplate::ONE_SHOT);
    _frame.setMarkup("CONTENT", body, PageTemplate::ONE_SHOT);
    reply->content = _frame.render();
}

void AgentWebSite::pageNotFound(const http::server::request&, http::server::reply& reply,
                                const std::shared_ptr<Session>& session)
{
    renderFrame("<div class=\"page-header\"><h1>Page Not Found</h1></div>"
                "<p>The console has no page at this address. Choose a page from the menu.</p>",
                &reply, session);
    reply.setContentType("text/html");
    reply.status = 404;
}

// ----- applying changes ------------------------------------------------------------------------------

void AgentWebSite::addModulePage(const std::string& path, PageHandler handler)
{
    addPage(path, std::move(handler), "text/html");
}

std::string AgentWebSite::policyIndicator(const std::string& source)
{
    return formatPolicyIndicator(source, false);
}

std::string AgentWebSite::policyDescription()
{
    return policyDescriptionBlock();
}

void AgentWebSite::setConfigStatus(bool pending)
{
    // The whole area is emptied on both paths, so a message that should remain must be added after
    // this call, as restartPage does.
    _notifications.clear();
    if (pending) {
        _notifications.add("Changes have been updated but not yet applied", NotificationArea::NOTICE, true);
        _frame.set("config_status", "pending", PageTemplate::PERSISTENT);
    } else {
        _frame.set("config_status", "applied", PageTemplate::PERSISTENT);
    }
}

bool AgentWebSite::tryBeginRestart()
{
    // Test and set happen under one lock, so of two requests arriving together just one gets true
    // and goes on to restart the service.
    std::lock_guard<std::mutex> hold(_restartMutex);
    if (_restartInProgress) {
        return false;
    }
    _restartInProgress = true;
    return true;
}

bool AgentWebSite::isRestartInProgress()
{
    // The answer can be outdated as soon as the lock is released. Code that means to start a
    // restart must claim it with tryBeginRestart instead of testing here first.
    std::lock_guard<std::mutex> hold(_restartMutex);
    return _restartInProgress;
}

void AgentWebSite::restartPage(Request request, Reply reply, SessionPtr session)
{
    // A restart changes the agent's state: only a POST with the nonce of a form this session was given,
    // used once, may ask for it, so no link or image on another site can.
    std::string expected;
    auto found = session->values.find(kRestartNonce);
    if (found != session->values.end()) {
        expected = boost::any_cast<std::string>(found->second);
        // Erased before the method and the posted value are checked, so a GET or a wrong nonce
        // uses it up as well, and the next attempt needs a form from a newly drawn frame.
        session->values.erase(found);
    }
    std::string posted;
    for (const auto& field : request->formFields) {
        if (field.name == "nonce") {
            posted = field.value;
        }
    }
    // The test for an empty expected value matters: a session without a nonce and a form without
    // the field would otherwise compare two empty strings and pass. constantTimeEquals keeps the
    // response time from showing how much of a guess matched.
    if (request->method != http::server::request::POST || expected.empty() || !constantTimeEquals(posted, expected)) {
        // Only a POST gets the message, since it came from a form that has expired. Other methods
        // are sent back to the status page without a word.
        if (request->method == http::server::request::POST) {
            _notifications.setMessage("Your session has become invalid, please try again", NotificationArea::ERROR);
        }
        reply->redirect("/");
        return;
    }

    PageTemplate page(Orvane::consoleTemplate("restart.html"));
    page.setMarkup("PROTOCOL", scriptString("https"), PageTemplate::ONE_SHOT);
    page.setMarkup("PORT", scriptString(_settings->lockedGetString(Section::Remote, RemoteKey::WebPort)),
                   PageTemplate::ONE_SHOT);
    page.set("agent_product_name", _settings->getProductDisplayName(), PageTemplate::ONE_SHOT);
    // Must come before the success message below, because it clears the notification area.
    setConfigStatus(false);
    VELTO_LOG(lg, INFO) << "All changes have been applied to the running system";
    _notifications.setMessage("All changes have been applied to the running system", NotificationArea::SUCCESS);
    // A request that finds a restart already claimed gets the same page, but restartService is not
    // called a second time.
    if (tryBeginRestart()) {
        restartService();
    } else {
        _notifications.setMessage("Restart already in progress", NotificationArea::SUCCESS);
    }
    // The page is drawn without the frame, so this reply carries no new nonce.
    reply->content = page.render();
}

void AgentWebSite::checkConsoleCertificate()
{
    const std::string newId = _settings->lockedGetString(Section::Certificate, CertificateKey::WebCertID);
    try {
        // Two levels are needed because an exception thrown inside a handler is not caught by the
        // handlers beside it. The inner one restores the remembered id when the store cannot find
        // the new one: with "B" set and "A" remembered, WebCertID becomes "A" again and is saved.
        // The outer one logs a ValidationException from the lookup or from that restoring.
        try {
            System::instance().getCertificateStore().findById(newId);
        } catch (const CertificateStoreException&) {
            _settings->lockedSetString(Section::Certificate, CertificateKey::WebCertID, _rememberedCertificateId);
            _settings->save();
        }
    } catch (const ValidationException& e) {
        VELTO_LOG(lg, ERROR) << "cannot find the newWebCertId:" << newId
                             << " Reverting to existingWebCertID: " << _rememberedCertificateId
                             << " Error: " << e.what();
    }
}

// ----- status ----------------------------------------------------------------------------------------

std::string AgentWebSite::masterConfigInfo()
{
    auto get = [this](const char* key) { return _settings->lockedGetString(Section::State, key); };
    // The checks go from the general to the particular, and the first gap decides the answer: no
    // agent id, then no group, then no master configuration.
    if (get(StateKey::AgentID).empty()) {
        return "Off";
    }
    const std::string groupId = get(StateKey::ConfigGroupID);
    const std::string groupName = get(StateKey::ConfigGroupName);
    if (groupId.empty() || groupName.empty()) {
        return "Velto is not assigned a configuration group";
    }
    const std::string masterId = get(StateKey::MasterConfigID);
    const std::string masterName = get(StateKey::MasterConfigName);
    const std::string masterVersion = get(StateKey::MasterConfigVersion);
    // Version "0.0.0" counts as no assignment even when the id and name are filled in.
    if (masterId.empty() || masterName.empty() || masterVersion == "0.0.0") {
        return "Velto is not assigned a master configuration";
    }
    // The answers above are plain sentences, while this one is rendered HTML, so a caller has to
    // insert the result as markup for the rows to show.
    PageTemplate rows(Orvane::consoleTemplate("master_config.html"));
    rows.set("KOVC_CONFIG_GROUP_NAME", groupName, PageTemplate::ONE_SHOT);
    rows.set("KOVC_MASTER_NAME", masterName, PageTemplate::ONE_SHOT);
    rows.set("KOVC_MASTER_VERSION", masterVersion, PageTemplate::ONE_SHOT);
    rows.set("KOVC_MASTER_GROUP_CHECK_TIME", get(StateKey::LastMasterConfigCheckTime), PageTemplate::ONE_SHOT);
    rows.set("KOVC_MASTER_GROUP_APPLY_TIME", get(StateKey::LastMasterConfigApplyTime), PageTemplate::ONE_SHOT);
    // The manager's status text is HTML of the manager's making; it is shown as text all the same.
    rows.set("KOVC_MASTER_GROUP_STATUS", get(StateKey::MasterConfigError), PageTemplate::ONE_SHOT);
    return rows.render();
}

}  // namespace Velto
