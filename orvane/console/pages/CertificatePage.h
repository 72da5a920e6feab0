#pragma once
// The console's certificates page, "/certificate": chooses the certificate the console presents
// (one of the machine store's certificates with a private key), creates a new self-signed one in the
// store ("Generate"), and sets how strictly destinations and the agent manager are verified. The
// choice takes effect when the changes are applied. Runs under the site's request lock; the store
// takes its own mutex.
#include "orvane/console/AgentWebSite.h"
#include "velto/web/Form.h"

namespace Velto {

class CertificatePage {
public:
    CertificatePage(AgentWebSite& site, AgentSettings* settings);

    void certificatePage(AgentWebSite::Request request, AgentWebSite::Reply reply, AgentWebSite::SessionPtr session);
    void buildCertificateForm(Form& form);
    void applyCertificateForm(Form& form);

private:
    AgentWebSite& _site;
    AgentSettings* _settings;
};

}  // namespace Velto
