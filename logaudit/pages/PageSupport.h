#pragma once
// What the log module's pages share: the session values they keep between requests and the texts
// they show. Each page keeps its form under its own key through the console's form flow
// (velto/web/FormPage.h). Used on the thread serving a request, under the site's request lock.
#include <memory>
#include <string>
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

// The entry that replaces the section's skipped local entry of the id on the form page: the stored
// one, when the agent can read its text (one behind a gap keeps its uuid, and with it its read
// positions), else a fresh one; none when the id names no skipped local entry. Defined for
// WatchDirective ("Log") and Filter ("Filter").
template <class Entry>
std::shared_ptr<Entry> replacementFor(const Configuration& configuration, const char* section, const std::string& id);

// Gives a list's form its page: the rows under the marker and the description of the policy markers.
void setListTemplate(Velto::ConsoleSite& site, Velto::Form& form, const char* markup, const char* rowsMarker,
                     const std::string& rows);

// "<span ...>" markers of the layer an entry came from: "LR" for an entry not yet saved.
std::string policyMarker(Velto::ConsoleSite& site, const std::string& source, bool fresh);

}  // namespace Pages
}  // namespace LogAudit
