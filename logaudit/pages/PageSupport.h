#pragma once
// What the log module's pages share: the session values they keep between requests and the texts
// they show. Each page keeps its form under its own key through the console's form flow
// (velto/web/FormPage.h). Used on the thread serving a request, under the site's request lock.
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <boost/optional.hpp>

#include "logaudit/Configuration.h"
#include "velto/web/ConsoleSite.h"
#include "velto/web/Form.h"
#include "velto/web/FormPage.h"
#include "velto/web/Session.h"

namespace http {
namespace server {
struct request;
}  // namespace server
}  // namespace http

namespace LogAudit {
namespace Pages {

extern const char* const kSessionInvalid;

// Session keys; the log and filter pages share the first three.
extern const char* const kAction;
extern const char* const kUuid;
extern const char* const kAddRetry;
// The id of the skipped entry that an edit under the action "Replace" replaces.
extern const char* const kReplaces;
extern const char* const kDirective;
extern const char* const kFilter;

// A page's session lost what it needs (no form, no entry, no action): the page's warning.
class SessionInvalid : public std::runtime_error {
public:
    SessionInvalid() : std::runtime_error(kSessionInvalid) {}
};

// The session's text under the key, or none (a value of another kind counts as none).
boost::optional<std::string> sessionText(const Velto::Session& session, const std::string& key);
// A copy of the form the page at the path keeps; throws SessionInvalid when it keeps none.
Velto::Form sessionForm(const Velto::Session& session, const std::string& page);
// The session's value of type T under the key; throws SessionInvalid when absent, empty or of
// another kind.
template <class T>
std::shared_ptr<T> sessionEntry(const Velto::Session& session, const std::string& key)
{
    const auto found = session.values.find(key);
    if (found == session.values.end()) {
        throw SessionInvalid();
    }
    const auto* value = boost::any_cast<std::shared_ptr<T>>(&found->second);
    if (value == nullptr || !*value) {
        throw SessionInvalid();
    }
    return *value;
}

// The entry of the list with the uuid, or none.
template <class Entry>
std::shared_ptr<Entry> findByUuid(const std::vector<std::shared_ptr<Entry>>& entries, const std::string& uuid)
{
    for (const auto& entry : entries) {
        if (entry && entry->getUuid() == uuid) {
            return entry;
        }
    }
    return nullptr;
}

bool isPost(const http::server::request* request);

// The section's skipped entry of the id that a page may delete or replace (a listed one of the local
// layer), or none.
const Configuration::SkippedEntry* replaceableEntry(const Configuration& configuration, const char* section,
                                                   const std::string& id);
// The entry that replaces the section's skipped entry on the form page: the stored one, when the agent
// can read its text, else a fresh one. It keeps the uuid the stored text gives, and with it the read
// positions the agent keeps under it, unless another stored entry of the section holds that uuid (one
// the agent takes, in whatever layer, or another skipped one): saved under it, the replacement would
// stand for that entry, so it gets a new one. Defined for WatchDirective ("Log") and Filter ("Filter").
template <class Entry>
std::shared_ptr<Entry> replacementFor(Configuration& configuration, const char* section,
                                      const Configuration::SkippedEntry& skipped);
// What the pages call a skipped entry: its key with the section ("Log.Log3"), or "a new filter" for a
// local filter not stored yet ("A new filter" at the start of a sentence).
std::string skippedEntryName(const char* section, const Configuration::SkippedEntry& entry, bool sentenceStart);

// Reads a stored entry's text field by field, so that a page can show what an entry the agent cannot
// take holds. Each field is looked for after the last one read, where the text form writes a field's
// name: at the start, or right after a quote or a digit. A quoted value ends at the quote before the
// name of the field the text form writes next, else at the next quote. A field not found is none.
class StoredFields {
public:
    explicit StoredFields(std::string text) : _text(std::move(text)) {}
    // The value written name="value"; next names the field the text form writes after it.
    boost::optional<std::string> quoted(const std::string& name, const std::string& next);
    // The characters of the set written right after "name=" (none without one).
    boost::optional<std::string> run(const std::string& name, const char* characters);
    // The number written name=digits; none too when it is too large for 32 bits.
    boost::optional<std::int32_t> number(const std::string& name);

private:
    // Where the value after the head (a name, '=' and for a quoted value '"') starts, or npos.
    std::size_t valueAt(const std::string& head) const;

    std::string _text;
    std::size_t _from = 0;
};

// A stored value, or a sentence quoting one, as the pages show it: escaped, each run of more than
// kLongRun characters without a blank (a path, a regular expression) free to break anywhere while
// every other word breaks only at a blank, and a text longer than kShownWhole (more than any form
// takes) cut, its whole one click away. So no stored value widens a page.
constexpr std::size_t kLongRun = 24;
constexpr std::size_t kShownWhole = 1024;
std::string shownText(const std::string& text);

// Gives a list's form its page: the rows under the marker, the table of the entries not taken under
// "NotApplied" and the description of the policy markers.
void setListTemplate(Velto::ConsoleSite& site, Velto::Form& form, const char* markup, const char* rowsMarker,
                     const std::string& rows, const std::string& notApplied);

// "<span ...>" markers of the layer an entry came from: "LR" for an entry not yet saved.
std::string policyMarker(Velto::ConsoleSite& site, const std::string& source, bool fresh);

}  // namespace Pages
}  // namespace LogAudit
