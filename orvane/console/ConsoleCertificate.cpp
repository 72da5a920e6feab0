/*
 * Settles which certificate record the web console uses and keeps the id stored in the settings in
 * step with that choice. The stored id is tried first, then a certificate the agent made earlier,
 * and a new self-signed one is created when neither can be found. The record found is then checked
 * for expiry and for a private key, and either check can replace it. Whenever a different
 * certificate is chosen its id is saved, so a later call starts from it.
 */
#include "orvane/console/ConsoleCertificate.h"

#include "velto/base/Log.h"
#include "velto/settings/Settings.h"
#include "velto/settings/SettingsVocabulary.h"

namespace Velto {

namespace {

log::Logger lg("---");

// Common name and issuer must both match. A certificate with the agent's common name but another
// issuer fails the test, so choose() leaves it in place even when it is no longer valid.
bool isAgentCertificate(const CertificateInfo& record)
{
    return record.commonName == ConsoleCertificate::AgentName && record.issuer == ConsoleCertificate::AgentName;
}

}  // namespace

ConsoleCertificate::ConsoleCertificate(CertificateStore& store, Settings& settings)
    : _store(store), _settings(settings)
{
}

CertificateInfo ConsoleCertificate::choose()
{
    std::string id = _settings.lockedGetString(Section::Certificate, CertificateKey::WebCertID);
    if (id.empty()) {
        id = findOrCreateAgentCertificate();
        remember(id);
    }

    CertificateInfo record = findConfigured(id);
    if (isAgentCertificate(record) && !record.isValid) {
        // The agent's own certificate has run out: it is replaced as at the first start, and the
        // console never serves an expired certificate of its own making.
        VELTO_LOG(lg, INFO) << "Console certificate with ID: '" << record.id << "' has expired";
        try {
            record = createAndRemember();
            VELTO_LOG(lg, INFO) << "Generated new self signed host certificate with ID: '" << record.id << "'";
        } catch (const CertificateStoreException& e) {
            VELTO_LOG(lg, INFO) << "Certificate creation exception: " << e.what();
            throw;
        }
    }

    // Unlike the expiry check, this applies to a certificate of any issuer, and the replacement's
    // id overwrites the configured one in the settings.
    if (record.privateKeyPem.empty()) {
        VELTO_LOG(lg, INFO) << "Private key for Remote Web Console Certificate specified cannot be found. "
                               "Generating new self signed certificate.";
        try {
            record = createAndRemember();
        } catch (const CertificateStoreException& e) {
            VELTO_LOG(lg, ERROR) << "Certificate creation exception: " << e.what();
            throw std::runtime_error(
                "Failed to generate new self-signed certificate or insufficent privilege, unable to start webserver");
        }
    }
    return record;
}

// Returns the id without saving it; choose() does that. A failed lookup by name is not an error
// here but leads to creation, whose failure does reach the caller.
std::string ConsoleCertificate::findOrCreateAgentCertificate()
{
    try {
        return _store.findByName(AgentName, AgentName, true).id;
    } catch (const CertificateStoreException&) {
    }
    try {
        const std::string created = _store.createSelfSignedCertificate(AgentName);
        const std::string id = _store.findById(created).id;
        VELTO_LOG(lg, INFO) << "Generated new self signed host certificate with ID: '" << id << "'";
        return id;
    } catch (const CertificateStoreException& e) {
        VELTO_LOG(lg, INFO) << "Certificate creation exception: " << e.what();
        throw;
    }
}

CertificateInfo ConsoleCertificate::findConfigured(const std::string& id)
{
    try {
        return _store.findById(id);
    } catch (const CertificateStoreException&) {
    }
    try {
        CertificateInfo own = _store.findByName(AgentName, AgentName, true);
        remember(own.id);
        VELTO_LOG(lg, INFO) << "Successfully reverted to previously created self signed certificate with ID: '"
                            << own.id << "'";
        // Wider than the catch above because the block also saves settings: a std::exception from
        // remember() leads to a new certificate too.
        return own;
    } catch (const std::exception&) {
        VELTO_LOG(lg, INFO) << "Failed to revert to previously created self signed certificate.";
    }
    VELTO_LOG(lg, INFO) << "Failed to find certificate with ID: '" << id
                        << "': Generating new self signed certificate.";
    return createAndRemember();
}

CertificateInfo ConsoleCertificate::createAndRemember()
{
    // The id is saved only once creation has succeeded, so a failure there leaves the previous id
    // in the settings.
    const std::string id = _store.createSelfSignedCertificate(AgentName);
    remember(id);
    return _store.findById(id);
}

void ConsoleCertificate::remember(const std::string& id)
{
    _settings.lockedSetString(Section::Certificate, CertificateKey::WebCertID, id);
    _settings.save();
}

}  // namespace Velto
