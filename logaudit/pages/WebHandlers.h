#pragma once
// The log module's console pages: the list of log sources ("/log"), the log source form ("/setlog"),
// the list of filters ("/filter") and the filter form ("/setfilter"), and the "Log Events" table of the
// recent-events page.
//
// Made by the product's site each time the site is built and owned by it; the pages reach the site only
// through the console's interface for module pages (ConsoleSite). The handlers run on the web
// server's pool threads under the site's request lock. Each handler holds the log module's mutex and
// then the configuration's lock from its first step to its last, on every path. That is the order in
// which the module manager reaches the configuration (it starts and stops the driver under the
// module's mutex, and the driver takes the configuration's lock), so a page opened or saved while the
// services restart waits for the restart instead of deadlocking with it. A handler never takes the
// settings store's lock while it holds the configuration's (the store takes them the other way round
// when it loads and saves). The events table takes the module's mutex, then the event buffer's lock.
//
// Every page takes its posts through the console's form flow (velto/web/FormPage.h): each keeps its form
// under its own session key, and a post carrying another page's nonce is an invalid session. The log
// pages and the filter pages share the session keys "Action", "uuid" and "AddRetry": an entry the
// session names may therefore be gone or of the other kind, and the form pages then show the session
// warning and return to their list.
//
// Without a log module the four pages are still registered: they say that the module is not loaded
// and change nothing.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/optional.hpp>

#include "logaudit/Configuration.h"
#include "velto/agent/AgentModuleWebHandlers.h"
#include "velto/service/Loadable.h"
#include "velto/web/Form.h"

namespace http {
namespace server {
struct request;
class reply;
}  // namespace server
}  // namespace http

namespace Velto {
class ConsoleSite;
class Field;
class LockableBuffer;
class Session;
}  // namespace Velto

namespace LogAudit {

class Driver;

class WebHandlers : public Velto::AgentModule::WebHandlers<Configuration> {
public:
    using Request = const http::server::request*;
    using Reply = http::server::reply*;
    using SessionPtr = std::shared_ptr<Velto::Session>;
    using EventBuffers = std::map<std::string, std::unique_ptr<Velto::LockableBuffer>>;
    // Registers the four pages with the site for the driver the module manager keeps under the name
    // (none when it keeps no log driver there). Throws std::invalid_argument without a site.
    WebHandlers(const Velto::ModuleManager& modules, const std::string& moduleName, Velto::ConsoleSite* site,
                EventBuffers* eventBuffers);
    ~WebHandlers() override;

    // The "Log Events" table of the newest sent log events, newest first; marks them shown. The zone
    // suffix follows each time (the caller reads it before the module's mutex is taken).
    std::string latestLogEventsTable(const std::string& zoneSuffix);

    // The forms; the caller holds the module's mutex and the configuration's lock.
    Velto::Form buildLogListForm();
    Velto::Form buildLogForm(const std::shared_ptr<WatchDirective>& directive);
    bool applyLogForm(Velto::Form& form, const std::shared_ptr<WatchDirective>& directive);
    Velto::Form buildFilterListForm();
    Velto::Form buildFilterForm(const std::shared_ptr<Filter>& filter);
    bool applyFilterForm(Velto::Form& form, const std::shared_ptr<Filter>& filter);

private:
    // What the log source form shows: a source's settings, or what a stored text holds.
    struct LogFormValues {
        WatchDirective::LogTypeValue logType;
        WatchDirective::LineTypeValue lineType;
        WatchDirective::WatchTypeValue watchType;
        std::uint32_t features = 0;
        std::string dirFilter;
        std::string fileFilter;
    };
    // What the filter form shows: a filter's settings, or what a stored text holds.
    struct FilterFormValues {
        Filter::MatchType matchType = Filter::INCLUDE;
        std::string matchText;
        bool isRegex = false;
        Velto::EventCriticality criticality;
    };
    Velto::Form buildLogForm(const LogFormValues& values);
    Velto::Form buildLogFormFromText(const std::string& text);
    Velto::Form buildFilterForm(const FilterFormValues& values);
    Velto::Form buildFilterFormFromText(const std::string& text);

    // The pages as the site calls them, each under the page lock.
    void logPage(Request request, Reply reply, SessionPtr session);
    void setLogPage(Request request, Reply reply, SessionPtr session);
    void filterPage(Request request, Reply reply, SessionPtr session);
    void setFilterPage(Request request, Reply reply, SessionPtr session);

    // The module's mutex, then the configuration's lock (see above), held for one request; taken only
    // with a log module.
    class PageLock {
    public:
        explicit PageLock(WebHandlers& pages)
            : _module(pages.modules, pages.moduleName), _configuration(*pages.configuration)
        {
        }

    private:
        Velto::ModuleManager::Hold _module;
        std::lock_guard<Configuration> _configuration;
    };

    WebHandlers(const Velto::ModuleManager& modules, const std::string& moduleName, std::shared_ptr<Driver> driver,
                Velto::ConsoleSite* site, EventBuffers* eventBuffers);

    // A page without a log module: says so and changes nothing.
    void moduleMissingPage(Reply reply, const SessionPtr& session);

    // What differs between the two lists; listPage runs the rest of a request.
    struct ListPage {
        const char* path;
        std::function<Velto::Form()> build;
        // Answers a post whose form verified and named the button pressed.
        std::function<void(Velto::Field& button)> act;
    };
    // What differs between the two form pages; postedEntry and showForm run the rest.
    template <class Entry>
    struct FormPage {
        const char* section;  // "Log" or "Filter"
        const char* noun;     // what the page calls an entry: "log monitor", "log filter"
        const char* listPath;
        const char* formPath;
        const char* entryKey;       // the session key of the entry being edited
        const char* policyWarning;  // shown for a post against an entry a policy owns
        std::function<std::shared_ptr<Entry>(const std::string& uuid)> find;  // the stored entry, or none
        std::function<std::shared_ptr<Entry>(const std::string& uuid)> copy;  // a copy of the stored entry, or none
        std::function<std::shared_ptr<Entry>()> fresh;
        std::function<Velto::Form(const std::shared_ptr<Entry>&)> build;
        // The form of what a stored text holds, as far as it reads field by field (the rest at the
        // form's defaults): the form of the entry that replaces a skipped one.
        std::function<Velto::Form(const std::string& text)> buildFromText;
        std::string script;
    };

    // A GET shows the list and keeps its form in the session; a POST reads the button pressed on that
    // form and hands it to the page. A post that does not verify shows its error on the list; one whose
    // session keeps no list form, or that carries another page's nonce, draws the list afresh with the
    // session warning.
    void listPage(Request request, Reply reply, const SessionPtr& session, const ListPage& page);
    // Shows the form of the entry the session's action names: a copy of the stored one for "Modify", a
    // new one for "Add", the replacement of a skipped entry for "Replace", or the form a refused post
    // left for another try.
    template <class Entry>
    void showForm(Reply reply, const SessionPtr& session, const std::string& action, const FormPage<Entry>& page);
    // A post to a form page: the form the page keeps, given the posted values, and the entry it edits.
    // None, after the policy warning on the list, for an entry a policy owns; throws SessionInvalid
    // when the session keeps no form of the page, the post carries another page's nonce, or the
    // session holds no entry.
    template <class Entry>
    std::shared_ptr<Entry> postedEntry(Request request, Reply reply, const Velto::Session& session, Velto::Form& form,
                                       const FormPage<Entry>& page);
    // The action a list left for its form page; none (after the session warning on the list) without one.
    boost::optional<std::string> editAction(Reply reply, const Velto::Session& session, const char* listPath);
    // Sends the browser to the form page for the action ("Add", or "Modify" once the caller has put the
    // entry's uuid in the session).
    static void beginEdit(Velto::Session& session, Reply reply, const std::string& action, const char* formPath);
    // Sends the browser back to the form page, which shows the refused form again.
    static void retryForm(Velto::Session& session, Reply reply, const Velto::Form& form, const char* formPath);
    // Shows the warning and sends the browser to the page.
    void warnAt(Reply reply, const std::string& warning, const char* path);
    // What a list shows of a skipped entry in the columns after its layer, read from its stored text
    // (texts, escaped when shown; none when it reads nothing).
    using SkippedCells = std::function<std::vector<std::string>(const std::string& text)>;
    // The section's skipped entries (those listed: one holding the uuid of a listed entry is not) in a
    // table of their own under the heading, apart from the list's table: for each, a row with a Delete
    // and a Replace button for a local one, its layer and, under the titles, what cells reads of its
    // stored text, and below it, on a line of its own, the entry named with its layer and why the
    // agent does not take it. Empty without any. Whether a row is of a layer other than the local one
    // goes to policy.
    std::string skippedTable(Velto::Form& form, const char* section, const char* heading,
                             const std::vector<const char*>& titles, bool& policy, const SkippedCells& cells);
    // Answers a list's Delete or Replace of a skipped entry (buttons "drop-<id>", "replace-<id>"), with
    // the policy warning for one a policy owns; false for any other button.
    bool actOnSkipped(Velto::Field& button, const SessionPtr& session, Reply reply, const char* section,
                      const char* listPath, const char* formPath, const char* removed, const char* policyWarning);

    // The driver while the module is loaded, else none (the caller holds the module, PageLock).
    std::shared_ptr<Driver> loadedDriver() const;

    const Velto::ModuleManager& modules;
    const std::string moduleName;
    std::shared_ptr<Driver> driver;
    EventBuffers* eventBuffers;  // not owned
};

}  // namespace LogAudit
