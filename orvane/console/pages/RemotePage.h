#pragma once
// The console's access page, "/remote": who may reach the console (allowed addresses), its password
// and lock-out limits, its port and TLS minimum, and where the agent manager is. A post is applied
// whole or not at all: every field is checked first (validators, the password rule), then the values
// are written into the live settings in one hold of the settings lock. The manager rows are read back
// by the prefix of their numbered names.
//
// No secret reaches the browser: the password field is always empty, and the manager's key field
// carries a placeholder that, posted back unchanged, keeps the stored key.
//
// The password hash the console runs with is read when the site is built (this object is built with
// it); a new password takes effect when the services restart. Runs under the site's request lock.
#include <memory>
#include <string>

#include "orvane/console/AgentWebSite.h"
#include "velto/crypto/PasswordAuth.h"
#include "velto/web/Form.h"

namespace Velto {

struct ManagerTarget;

class RemotePage {
public:
    // Text the manager key field shows in place of the stored key.
    static const char* const kKeyPlaceholder;

    RemotePage(AgentWebSite& site, AgentSettings* settings);

    void remotePage(AgentWebSite::Request request, AgentWebSite::Reply reply, AgentWebSite::SessionPtr session);
    void buildRemoteForm(Form& form);
    // The three fields of manager entry n with their rows; entry null when no manager is configured.
    std::string renderManagerBlock(Form& form, int n, const ManagerTarget* entry);
    // Throws ValidationException with nothing written when the post cannot be applied.
    void applyRemoteForm(Form& form);
    // Warns (not persistent) about the first manager entry of a form built from the stored values: a
    // port other than the manager's, and the placeholder key left in place.
    void warnManagerSettings(const Form& form);

private:
    AgentWebSite& _site;
    AgentSettings* _settings;
    PasswordAuth _runningHash;
};

}  // namespace Velto
