/*
 * Serves the log and filter list pages, their form pages and the table of latest log events. The
 * constructor registers four paths on the site, and each request passes through one wrapper that
 * takes the page lock before a handler runs. A list page draws its rows or acts on a posted
 * button; starting an edit puts an action in the session and redirects to the form page, which
 * keeps its form and entry there until the post reads them back. Skipped entries join the same
 * cycle through Delete and Replace buttons. Session values are the link between those requests, so
 * what one step stores the next must find under the same key and type.
 */
#include "logaudit/pages/WebHandlers.h"

#include <algorithm>
#include <mutex>
#include <stdexcept>
#include <utility>

#include <boost/lexical_cast.hpp>

#include "http/server/reply.h"
#include "http/server/request.h"
#include "logaudit/Driver.h"
#include "logaudit/Event.h"
#include "logaudit/NumberedEntries.h"
#include "logaudit/pages/PageSupport.h"
#include "velto/base/common.h"
#include "velto/crypto/Uuid.h"
#include "velto/events/RecordFields.h"
#include "velto/service/EventBuffer.h"
#include "velto/service/Loadable.h"
#include "velto/settings/SettingsVocabulary.h"
#include "velto/web/ConsoleSite.h"
#include "velto/web/Field.h"
#include "velto/web/FormPage.h"
#include "velto/web/NotificationArea.h"
#include "velto/web/PageTemplate.h"
#include "velto/web/Session.h"

namespace LogAudit {

namespace Pages {

const char* const kSessionInvalid = Velto::kSessionInvalidMessage;
const char* const kAction = "Action";
const char* const kUuid = "uuid";
// Holds the text "true" or "false", not a bool, because sessionText reads only std::string values.
// showForm takes anything other than "true" as the start of a new edit.
const char* const kAddRetry = "AddRetry";
const char* const kReplaces = "Replaces";
const char* const kDirective = "directive";
const char* const kFilter = "filter";

// The cast works on a pointer, so a value of another type gives null instead of an exception. The
// stored type must be exactly std::string: a bare literal put in the session would be a const
// char* and count as none, which is why beginEdit and retryForm wrap theirs.
boost::optional<std::string> sessionText(const Velto::Session& session, const std::string& key)
{
    const auto found = session.values.find(key);
    if (found == session.values.end()) {
        return boost::none;
    }
    if (const auto* text = boost::any_cast<std::string>(&found->second)) {
        return *text;
    }
    return boost::none;
}

Velto::Form sessionForm(const Velto::Session& session, const std::string& page)
{
    const std::unique_ptr<Velto::Form> form = Velto::keptForm(session, page);
    if (!form) {
        throw SessionInvalid();
    }
    return *form;
}

bool isPost(const http::server::request* request)
{
    return request->method == http::server::request::POST;
}

// The rows and the skipped table go in as markup, so any stored text in them must be escaped
// before it gets here, as skippedTable does through shownText.
void setListTemplate(Velto::ConsoleSite& site, Velto::Form& form, const char* markup, const char* rowsMarker,
                     const std::string& rows, const std::string& notApplied)
{
    Velto::PageTemplate body(markup);
    body.setMarkup(rowsMarker, rows, Velto::PageTemplate::PERSISTENT);
    body.setMarkup("NotApplied", notApplied, Velto::PageTemplate::PERSISTENT);
    body.setMarkup("GPODescription", site.policyDescription(), Velto::PageTemplate::PERSISTENT);
    form.setTemplate(body);
}

// A fresh entry is marked "LR" whatever its source says. skippedTable uses the same code to tell
// local entries from those that need the policy description.
std::string policyMarker(Velto::ConsoleSite& site, const std::string& source, bool fresh)
{
    return site.policyIndicator(fresh ? std::string("LR") : source);
}

namespace {

// The text escaped, each run longer than kLongRun without a blank in a span that may break anywhere.
std::string breakableText(const std::string& text)
{
    const char* const blanks = " \t\r\n";
    std::string markup;
    std::size_t at = 0;
    while (at < text.size()) {
        // The min turns "not found" into the end of the text, so trailing blanks give an empty run
        // and end the loop. Blanks are copied as they are; only the runs between them are escaped.
        const std::size_t word = std::min(text.find_first_not_of(blanks, at), text.size());
        markup += text.substr(at, word - at);
        const std::size_t end = std::min(text.find_first_of(blanks, word), text.size());
        const std::string run = Velto::xmlEscape(text.substr(word, end - word));
        // The length is that of the raw run, before escaping: 24 ampersands stay plain although
        // their escaped form is far longer, and a run of 25 bytes gets the span.
        markup += end - word > kLongRun ? "<span class=\"long-run\">" + run + "</span>" : run;
        at = end;
    }
    return markup;
}

}  // namespace

std::string shownText(const std::string& text)
{
    if (text.size() <= kShownWhole) {
        return breakableText(text);
    }
    // Cut between two characters, never inside the bytes of one.
    std::size_t cut = kShownWhole / 2;
    // Bytes of the form 10xxxxxx continue a UTF-8 character. If a two-byte character sits at 511
    // and 512, the cut moves from 512 to 511 and the opening leaves that character out whole. The
    // index is valid because the text is longer than twice the starting cut.
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) {
        --cut;
    }
    // The details element opens and closes in the browser without a script. Both the opening and
    // the whole text pass through breakableText, so neither reaches the page unescaped.
    return "<details class=\"long-text\"><summary><span class=\"opening\">" + breakableText(text.substr(0, cut)) +
           "\xE2\x80\xA6</span> <span class=\"show-whole\">show the whole text</span></summary>"
           "<div class=\"whole-text\">" +
           breakableText(text) + "</div></details>";
}

namespace {

// The unnamed pointer only picks the overload by entry type, so replacementFor can call one name
// for both kinds; it is passed as null and not read.
std::shared_ptr<WatchDirective> parsed(const std::string& text, WatchDirective*)
{
    return WatchDirective::fromString(text);
}

std::shared_ptr<Filter> parsed(const std::string& text, Filter*)
{
    return Filter::fromString(text, std::string());
}

}  // namespace

// The result points into the configuration's own list, so it must be used before that list
// changes. An unknown id gives null, and so does an entry that is read-only or marked sameSource;
// the latter gets no row in skippedTable, so no button there names it.
const Configuration::SkippedEntry* replaceableEntry(const Configuration& configuration, const char* section,
                                                   const std::string& id)
{
    for (const auto& entry : configuration.skippedEntries(section)) {
        if (entry.id() == id && !entry.readOnly && !entry.sameSource) {
            return &entry;
        }
    }
    return nullptr;
}

// The skipped argument must be the element of the configuration's list itself, not a copy: the
// uuid check below recognises it by address and would take a copy's original for another holder of
// the uuid, giving the replacement a new one for no reason.
template <class Entry>
std::shared_ptr<Entry> replacementFor(Configuration& configuration, const char* section,
                                      const Configuration::SkippedEntry& skipped)
{
    std::shared_ptr<Entry> replacement;
    // Parsing is tried only when nothing in the text is refused. A refused text and a parser that
    // returns null both lead to the default entry below.
    if (NumberedEntries::refusalOf(section, skipped.text).empty()) {
        replacement = parsed(skipped.text, static_cast<Entry*>(nullptr));
    }
    if (!replacement) {
        replacement = std::make_shared<Entry>();
    }
    // The agent reads a uuid as the text's last field, a run without blanks.
    bool keep = !skipped.uuid.empty() && skipped.uuid.find_first_of(" \t\r\n") == std::string::npos;
    // One other skipped entry with the same uuid is enough to clear keep, and it stays cleared for
    // the rest of the loop.
    for (const auto& other : configuration.skippedEntries(section)) {
        keep = keep && (&other == &skipped || other.uuid != skipped.uuid);
    }
    // Every section other than Log is looked up among the filters, so a further section would need
    // its own branch here.
    const bool taken = std::string(section) == Velto::Section::Log
                           ? findByUuid(configuration.getDirectives(), skipped.uuid) != nullptr
                           : findByUuid(configuration.getFilters(), skipped.uuid) != nullptr;
    replacement->setUuid(keep && !taken ? skipped.uuid : Velto::generateUuid());
    return replacement;
}

// The template's body is in this source file, so other files can link only against the
// instantiations named here. A new entry type needs its own line as well as a parsed overload.
template std::shared_ptr<WatchDirective> replacementFor<WatchDirective>(Configuration&, const char*,
                                                                        const Configuration::SkippedEntry&);
template std::shared_ptr<Filter> replacementFor<Filter>(Configuration&, const char*,
                                                        const Configuration::SkippedEntry&);

std::string skippedEntryName(const char* section, const Configuration::SkippedEntry& entry, bool sentenceStart)
{
    // A local filter saved while another layer's filters are in force has no key until it is stored.
    if (entry.key.empty()) {
        return std::string(sentenceStart ? "A" : "a") + " new " + NumberedEntries::nounOf(section);
    }
    return std::string(section) + "." + entry.key;
}

// Tells a field's name from the same letters inside a value. In X="my B=1"B=5 the head "B=" is
// first found at 6, after a blank, and passed over; the one at 10 follows a quote, so the value
// starts at 12. A head at the very start counts as following a quote.
std::size_t StoredFields::valueAt(const std::string& head) const
{
    for (std::size_t at = _text.find(head, _from); at != std::string::npos; at = _text.find(head, at + 1)) {
        const char before = at == 0 ? '"' : _text[at - 1];
        if (before == '"' || (before >= '0' && before <= '9')) {
            return at + head.size();
        }
    }
    return std::string::npos;
}

boost::optional<std::string> StoredFields::quoted(const std::string& name, const std::string& next)
{
    const std::size_t begin = valueAt(name + "=\"");
    if (begin == std::string::npos) {
        return boost::none;
    }
    // Looking for the next field's name lets a value hold quotes. In X="a"b"Y=3 with Y as next,
    // the value is a"b; with a next that does not occur it ends at the first quote and is a.
    std::size_t end = _text.find("\"" + next + "=", begin);
    if (end == std::string::npos) {
        end = _text.find('"', begin);
    }
    if (end == std::string::npos) {
        return boost::none;
    }
    // Moves past the closing quote, which valueAt can still see as the character before the next
    // name. The failing returns above leave the position alone, so a missing field does not stop
    // later ones from being read.
    _from = end + 1;
    return _text.substr(begin, end - begin);
}

boost::optional<std::string> StoredFields::run(const std::string& name, const char* characters)
{
    const std::size_t begin = valueAt(name + "=");
    if (begin == std::string::npos) {
        return boost::none;
    }
    const std::size_t end = std::min(_text.find_first_not_of(characters, begin), _text.size());
    // A name with no fitting character after it counts as not found. For number this covers an
    // empty value and one with a minus sign, as only digits are in its set.
    if (end == begin) {
        return boost::none;
    }
    _from = end;
    return _text.substr(begin, end - begin);
}

boost::optional<std::int32_t> StoredFields::number(const std::string& name)
{
    const boost::optional<std::string> digits = run(name, "0123456789");
    if (!digits) {
        return boost::none;
    }
    // 2147483647 is the largest value that fits; 2147483648 makes the cast throw and gives none.
    // By then run has already moved past the digits, so the following fields still read correctly.
    try {
        return boost::lexical_cast<std::int32_t>(*digits);
    } catch (const boost::bad_lexical_cast&) {
        return boost::none;
    }
}

}  // namespace Pages

namespace {

// What the pages and the events table say without a running log driver.
const char* const kModuleMissing = "Log Auditing driver has failed to load";

// Without a driver the configuration is null too, and the wrapper in the constructor answers each
// page request with the missing-module notice on that sign.
std::shared_ptr<Configuration> configurationOf(const std::shared_ptr<Driver>& driver)
{
    return driver ? driver->getConfiguration() : std::shared_ptr<Configuration>();
}

}  // namespace

WebHandlers::WebHandlers(const Velto::ModuleManager& moduleManager, const std::string& name,
                         Velto::ConsoleSite* webSite, EventBuffers* buffers)
    : WebHandlers(moduleManager, name, moduleManager.findModule<Driver>(name), webSite, buffers)
{
}

// The base is initialised before the members, so configurationOf reads logDriver before the move
// into driver empties it. A null driver is allowed; a null site is not.
WebHandlers::WebHandlers(const Velto::ModuleManager& moduleManager, const std::string& name,
                         std::shared_ptr<Driver> logDriver, Velto::ConsoleSite* webSite, EventBuffers* buffers)
    : Velto::AgentModule::WebHandlers<Configuration>(configurationOf(logDriver), webSite),
      modules(moduleManager),
      moduleName(name),
      driver(std::move(logDriver)),
      eventBuffers(buffers)
{
    if (site == nullptr) {
        throw std::invalid_argument("the log pages need the site");
    }
    // Turns a member handler into the callback the site calls. The callback captures this, so this
    // object must outlive its use. The page lock is held until the handler returns, so handlers
    // run with it already taken.
    auto bind = [this](void (WebHandlers::*handler)(Request, Reply, SessionPtr)) {
        return [this, handler](Request request, Reply reply, SessionPtr session) {
            site->updateCaptureStatusNotice();
            if (!configuration) {
                moduleMissingPage(reply, session);
                return;
            }
            PageLock hold(*this);
            (this->*handler)(request, reply, std::move(session));
        };
    };
    site->addModulePage("/log", bind(&WebHandlers::logPage));
    site->addModulePage("/setlog", bind(&WebHandlers::setLogPage));
    site->addModulePage("/filter", bind(&WebHandlers::filterPage));
    site->addModulePage("/setfilter", bind(&WebHandlers::setFilterPage));
}

void WebHandlers::moduleMissingPage(Reply reply, const SessionPtr& session)
{
    site->notificationArea().setMessage(kModuleMissing, Velto::NotificationArea::WARNING);
    site->renderFrame(std::string(), reply, session);
}

// Both references are dropped in the body, before the members and the base are destroyed: first
// the driver, then the configuration it gave out.
WebHandlers::~WebHandlers()
{
    driver.reset();
    configuration.reset();
}

// Call this only while a ModuleManager::Hold on the module exists, as latestLogEventsTable does.
// The stored pointer being set does not show that the module is still loaded, hence the question
// to the manager.
std::shared_ptr<Driver> WebHandlers::loadedDriver() const
{
    return modules.isLoadedWhileHeld(moduleName) ? driver : nullptr;
}

void WebHandlers::listPage(Request request, Reply reply, const SessionPtr& session, const ListPage& page)
{
    using Velto::NotificationArea;
    NotificationArea& notes = site->notificationArea();
    try {
        // Built on a post too: building also sets the list's notices and scripts.
        Velto::Form form = page.build();
        std::unique_ptr<Velto::Form> posted;
        if (Pages::isPost(request)) {
            posted = Velto::postedForm(*session, *request, page.path);
            if (!posted) {
                // Nothing of the post is taken: the list is drawn afresh with the warning.
                notes.setMessage(Pages::kSessionInvalid, NotificationArea::WARNING);
            }
        }
        // Reached without a posted form on a plain request and on a post whose form could not be
        // read. Keeping the form just drawn lets the next post be matched against it, including
        // the buttons of its rows.
        if (!posted) {
            Velto::keepForm(*session, form);
            site->renderFrame(form.render(), reply, session);
            return;
        }
        posted->validate();
        const std::shared_ptr<Velto::Field> button = posted->pressedButton;
        if (!button) {
            throw Pages::SessionInvalid();
        }
        // act may throw SessionInvalid, for example from actOnSkipped when the entry is gone. The
        // handler for std::exception below then shows the session warning, while a validation
        // error keeps its own text.
        page.act(*button);
    } catch (const Velto::ValidationException& e) {
        notes.setMessage(e.what(), NotificationArea::ERROR);
        reply->redirect(page.path);
    } catch (const std::exception&) {
        warnAt(reply, Pages::kSessionInvalid, page.path);
    }
}

// Draws the form page for a new edit or for a retry. A new edit builds the entry and form and
// stores both in the session; a retry uses what is already there. SessionInvalid is not caught
// here, so the calling handler must deal with it.
template <class Entry>
void WebHandlers::showForm(Reply reply, const SessionPtr& session, const std::string& action,
                           const FormPage<Entry>& page)
{
    const std::string uuid = Pages::sessionText(*session, Pages::kUuid).value_or(std::string());
    const bool retry = Pages::sessionText(*session, Pages::kAddRetry).value_or(std::string()) == "true";
    // On a retry the kept form holds what the user typed and the session still holds the entry.
    // Building them again would discard that input, and for an added entry change its uuid as
    // well.
    if (!retry) {
        std::shared_ptr<Entry> entry;
        boost::optional<Velto::Form> form;
        if (action == "Modify") {
            entry = page.copy(uuid);
            if (!entry || entry->isReadOnly()) {
                // Gone since the list was shown, the uuid of the other kind of entry left under the
                // shared keys, or an entry a policy owns.
                warnAt(reply, Pages::kSessionInvalid, page.listPath);
                return;
            }
        } else if (action == "Add") {
            entry = page.fresh();
        } else if (action == "Replace") {
            const Configuration::SkippedEntry* skipped = Pages::replaceableEntry(
                *configuration, page.section, Pages::sessionText(*session, Pages::kReplaces).value_or(std::string()));
            if (skipped == nullptr) {
                warnAt(reply, Pages::kSessionInvalid, page.listPath);
                return;
            }
            // The entry and the form come from the stored text separately: the entry may be a
            // default one when the text cannot be parsed, yet the form still shows the fields that
            // could be read.
            entry = Pages::replacementFor<Entry>(*configuration, page.section, *skipped);
            // The agent may not take the stored text as a whole: the form shows what it reads of it.
            form = page.buildFromText(skipped->text);
            // The reason quotes what the agent could not take, which may be longer than the page is wide.
            Velto::PageTemplate replaces("<div class=\"replaced-entry\">@@@Text@@@</div>");
            replaces.setMarkup("Text",
                               Pages::shownText(std::string("This ") + page.noun + " replaces " +
                                                Pages::skippedEntryName(page.section, *skipped, false) + ", which " +
                                                skipped->reason + "."),
                               Velto::PageTemplate::ONE_SHOT);
            form->layout.setMarkup("Replaces", replaces.render(), Velto::PageTemplate::PERSISTENT);
        } else {
            throw Pages::SessionInvalid();
        }
        entry->setState(boost::indeterminate);
        // Only Replace has filled form by now; Add and Modify build theirs from the entry.
        Velto::keepForm(*session, form ? *form : page.build(entry));
        // For Add and Replace this overwrites the uuid left by an earlier edit, so that the key
        // and the stored entry agree. The entry must be stored as std::shared_ptr<Entry>, the
        // exact type sessionEntry asks for in postedEntry.
        session->values[Pages::kUuid] = entry->getUuid();
        session->values[page.entryKey] = entry;
    }
    // Read back from the session so that new edits and retries share one path. A retry whose form
    // is gone throws here.
    Velto::Form form = Pages::sessionForm(*session, page.formPath);
    site->pageFrame().setMarkup("SCRIPTS", page.script, Velto::PageTemplate::ONE_SHOT);
    site->renderFrame(form.render(), reply, session);
}

// Gives the entry being edited and fills form with the posted one. A null result means the reply
// has already been redirected and the caller must just return; form is then unchanged. A missing
// action, form or entry throws instead.
template <class Entry>
std::shared_ptr<Entry> WebHandlers::postedEntry(Request request, Reply reply, const Velto::Session& session,
                                                Velto::Form& form, const FormPage<Entry>& page)
{
    // An edit under way is the session's: without it the post belongs to no edit of this page.
    if (!Pages::sessionText(session, Pages::kAction)) {
        throw Pages::SessionInvalid();
    }
    const std::unique_ptr<Velto::Form> posted = Velto::postedForm(session, *request, page.formPath);
    if (!posted) {
        throw Pages::SessionInvalid();
    }
    const auto entry = Pages::sessionEntry<Entry>(session, page.entryKey);
    // An entry a policy owns is never replaced by a page's copy, whatever the post says.
    const auto stored = page.find(entry->getUuid());
    if (entry->isReadOnly() || (stored && stored->isReadOnly())) {
        warnAt(reply, page.policyWarning, page.listPath);
        return nullptr;
    }
    form = *posted;
    return entry;
}

template void WebHandlers::showForm<WatchDirective>(Reply, const SessionPtr&, const std::string&,
                                                    const FormPage<WatchDirective>&);
template void WebHandlers::showForm<Filter>(Reply, const SessionPtr&, const std::string&, const FormPage<Filter>&);
template std::shared_ptr<WatchDirective> WebHandlers::postedEntry<WatchDirective>(Request, Reply,
                                                                                  const Velto::Session&, Velto::Form&,
                                                                                  const FormPage<WatchDirective>&);
template std::shared_ptr<Filter> WebHandlers::postedEntry<Filter>(Request, Reply, const Velto::Session&, Velto::Form&,
                                                                  const FormPage<Filter>&);

// None means the warning and the redirect are already set, so the caller must return without
// touching the reply.
boost::optional<std::string> WebHandlers::editAction(Reply reply, const Velto::Session& session,
                                                     const char* listPath)
{
    boost::optional<std::string> action = Pages::sessionText(session, Pages::kAction);
    if (!action) {
        warnAt(reply, Pages::kSessionInvalid, listPath);
    }
    return action;
}

// Clearing the retry flag makes showForm build a new form instead of showing one left from an
// earlier edit. Modify also needs kUuid and Replace needs kReplaces in the session; neither is set
// here, so the caller must do it.
void WebHandlers::beginEdit(Velto::Session& session, Reply reply, const std::string& action, const char* formPath)
{
    session.values[Pages::kAction] = action;
    session.values[Pages::kAddRetry] = std::string("false");
    reply->redirect(formPath);
}

// The counterpart of beginEdit for input that was not accepted: the action, uuid and entry stay as
// they are, and only the form with the user's input is replaced.
void WebHandlers::retryForm(Velto::Session& session, Reply reply, const Velto::Form& form, const char* formPath)
{
    Velto::keepForm(session, form);
    session.values[Pages::kAddRetry] = std::string("true");
    reply->redirect(formPath);
}

// The reply is only a redirect, so the text goes to the notification area for a page drawn later.
// Nothing else should be written to the reply after this.
void WebHandlers::warnAt(Reply reply, const std::string& warning, const char* path)
{
    site->notificationArea().setMessage(warning, Velto::NotificationArea::WARNING);
    reply->redirect(path);
}

// Besides returning markup it adds the buttons to the form's fields, so it must run before the
// form is kept, or a post could not find the pressed button. It only ever raises policy, so a
// caller can pass in a flag already set by its own rows. With no entry to show it returns an empty
// text, without heading or table.
std::string WebHandlers::skippedTable(Velto::Form& form, const char* section, const char* heading,
                                      const std::vector<const char*>& titles, bool& policy,
                                      const SkippedCells& cells)
{
    Velto::PageTemplate row("<tbody class=\"skipped-entry\"><tr><td>@@@Buttons@@@</td><td>@@@Layer@@@</td>"
                            "@@@Read@@@</tr><tr><td colspan=\"@@@Span@@@\" class=\"skipped-reason\">@@@Reason@@@"
                            "</td></tr></tbody>");
    std::string entries;
    for (const auto& entry : configuration->skippedEntries(section)) {
        if (entry.sameSource) {
            continue;
        }
        policy = policy || entry.source != "LR";
        const std::string id = entry.id();
        std::string buttons;
        // The button's name joins the prefix and the id, and its auxiliary text repeats the id: id
        // 7 gives "drop-7" and "replace-7". actOnSkipped checks name, value and id against each
        // other, so a change here must be made there too.
        for (const auto& [prefix, value] : {std::make_pair("drop-", "Delete"), std::make_pair("replace-", "Replace")}) {
            auto button = std::make_shared<Velto::Button>(Velto::Button::SUBMIT, prefix + id);
            button->setValue(value);
            button->setAuxText(id);
            button->setReadOnly(entry.readOnly);
            form.fields.push_back(button);
            buttons += (buttons.empty() ? "" : " ") + button->render();
        }
        // What the list's own rows show of an entry, as far as its stored text reads.
        std::vector<std::string> shown = cells(entry.text);
        // Keeps the cells in line with the titles: with three titles and one readable value, two
        // empty cells are added, and surplus values are dropped.
        shown.resize(titles.size());
        std::string read;
        for (const auto& text : shown) {
            read += "<td>" + Pages::shownText(text) + "</td>";
        }
        row.setMarkup("Buttons", buttons, Velto::PageTemplate::ONE_SHOT);
        row.setMarkup("Layer", Pages::policyMarker(*site, entry.source, false), Velto::PageTemplate::ONE_SHOT);
        row.setMarkup("Read", read, Velto::PageTemplate::ONE_SHOT);
        // The two extra columns are Actions and Policy: four titles make a reason cell that spans
        // six.
        row.set("Span", static_cast<std::uint32_t>(titles.size() + 2), Velto::PageTemplate::ONE_SHOT);
        // Named with its layer: the layers may each hold an entry of the same key.
        row.setMarkup("Reason",
                      Pages::shownText(Pages::skippedEntryName(section, entry, true) + " in the " + entry.source +
                                       " layer " + entry.reason),
                      Velto::PageTemplate::ONE_SHOT);
        entries += row.render();
    }
    if (entries.empty()) {
        return std::string();
    }
    std::string head = "<th>Actions</th><th>Policy</th>";
    for (const char* title : titles) {
        head += std::string("<th>") + title + "</th>";
    }
    return std::string("<p class=\"not-applied-heading\">") + heading +
           "</p><table class=\"not-applied-entries\"><thead><tr>" + head + "</tr></thead>" + entries + "</table>";
}

// False means the button is not one of skippedTable's, and the caller should go on to its own
// buttons. True means the reply is already redirected. An entry no longer listed throws
// SessionInvalid.
bool WebHandlers::actOnSkipped(Velto::Field& button, const SessionPtr& session, Reply reply, const char* section,
                               const char* listPath, const char* formPath, const char* removed,
                               const char* policyWarning)
{
    const std::string id = button.auxText;
    const std::string action = button.getValue();
    const bool drop = action == "Delete" && button.name == "drop-" + id;
    const bool replace = action == "Replace" && button.name == "replace-" + id;
    if (!drop && !replace) {
        return false;
    }
    const auto& skipped = configuration->skippedEntries(section);
    const auto found = std::find_if(skipped.begin(), skipped.end(),
                                    [&id](const Configuration::SkippedEntry& entry) { return entry.id() == id; });
    if (found == skipped.end() || found->sameSource) {
        throw Pages::SessionInvalid();
    }
    // Both are checked because the button shows the entry's state when the list was drawn and
    // found shows it now; either one being read-only stops the action.
    if (found->readOnly || button.readOnly) {
        warnAt(reply, policyWarning, listPath);
        return true;
    }
    if (drop) {
        // This changes the list that found points into, so found must not be used afterwards. The
        // id is a copy and stays valid.
        configuration->removeSkipped(section, id);
        site->setConfigStatus(true);
        site->notificationArea().setMessage(removed, Velto::NotificationArea::SUCCESS);
        reply->redirect(listPath);
        return true;
    }
    // Only the id is carried to the form page, where showForm looks the entry up again; a pointer
    // into the list might not last until that request.
    session->values[Pages::kReplaces] = id;
    beginEdit(*session, reply, "Replace", formPath);
    return true;
}

namespace {

const char* const kEventsTable =
    "<h3>Log Events</h3>"
    "<table class=\"latest-events\"><thead><tr><th>&nbsp;</th><th>Date/Time</th><th>System</th><th>Type</th>"
    "<th>Strings</th></tr></thead><tbody>@@@EVENTS@@@</tbody></table>";

const char* const kEventRow =
    "<tr class=\"@@@CLASS_IS_NEW@@@ row-@@@CLASS_CRITICALITY@@@\"><td><i class=\"fa fa-bell-o\"></i></td>"
    "<td>@@@WHEN@@@</td><td>@@@HOSTNAME@@@</td><td>@@@TYPE@@@</td><td>@@@DETAILS@@@</td></tr>";

// The text goes in unescaped, so pass only fixed sentences, as the calls below do.
std::string statusRow(const std::string& text)
{
    return "<tr><td>&nbsp;</td><td colspan='9'>" + text + "</td></tr>";
}

}  // namespace

// Building the table also changes the events: each one shown is marked as displayed, so the
// "is-new" class appears only the first time. Calling this without showing the result would lose
// that mark for the user.
std::string WebHandlers::latestLogEventsTable(const std::string& zoneSuffix)
{
    using Velto::PageTemplate;
    std::unique_ptr<Velto::ModuleManager::Hold> hold;
    // The hold must be taken before loadedDriver is asked and lasts until the function returns,
    // covering all use of the driver below.
    if (driver) {
        hold = std::make_unique<Velto::ModuleManager::Hold>(modules, moduleName);
    }
    const std::shared_ptr<Driver> loaded = driver ? loadedDriver() : nullptr;
    PageTemplate table(kEventsTable);
    PageTemplate row(kEventRow);
    std::string body;
    if (!loaded || !loaded->isRunning()) {
        body = statusRow(kModuleMissing);
    } else if (!loaded->isActive()) {
        body = statusRow("No events will be generated. Please check network destinations.");
    } else {
        std::vector<std::shared_ptr<Event>> events;
        // Missing buffers, no "LogAudit" buffer and a buffer of another event type all leave the
        // list empty and end in the "currently available" row.
        if (eventBuffers != nullptr) {
            const auto found = eventBuffers->find("LogAudit");
            if (found != eventBuffers->end()) {
                if (auto* buffer = dynamic_cast<Velto::EventBuffer<Event>*>(found->second.get())) {
                    // The lock covers only the copying of the pointers. Rendering works on the
                    // copy, so the buffer is not blocked meanwhile, and the shared pointers keep
                    // the events alive if the buffer drops them.
                    std::lock_guard<Velto::LockableBuffer> bufferHold(*buffer);
                    events = buffer->items();
                }
            }
        }
        if (events.empty()) {
            body = statusRow("No events are currently available");
        }
        // Runs backwards, so the buffer's last event becomes the table's first row.
        for (auto it = events.rbegin(); it != events.rend(); ++it) {
            const std::shared_ptr<Event>& event = *it;
            if (!event || !event->isSent()) {
                continue;
            }
            // Must be read before setDisplayed at the end of the loop, or no row would be marked
            // as new.
            row.set("CLASS_IS_NEW", event->isDisplayed() ? std::string() : std::string("is-new"),
                    PageTemplate::ONE_SHOT);
            row.set("CLASS_CRITICALITY", Velto::criticalityToString(event->criticality().veltoCriticality),
                    PageTemplate::ONE_SHOT);
            // Texts set on a template are escaped as they are stored.
            row.set("WHEN", event->formatTime(" ") + zoneSuffix, PageTemplate::ONE_SHOT);
            row.set("HOSTNAME", event->host(), PageTemplate::ONE_SHOT);
            row.set("TYPE", event->type(), PageTemplate::ONE_SHOT);
            row.set("DETAILS", event->toRawString(), PageTemplate::ONE_SHOT);
            body += row.render() + "\n";
            event->setDisplayed();
        }
    }
    // The rows are finished markup whose texts were escaped when set, so they go in as markup;
    // escaping them again would show the tags as text.
    table.setMarkup("EVENTS", body, PageTemplate::ONE_SHOT);
    return table.render();
}

}  // namespace LogAudit
