#include "orvane/console/WebConsole.h"

#include <exception>
#include <stdexcept>

#include "orvane/console/AgentWebSite.h"
#include "orvane/console/ConsoleCertificate.h"
#include "velto/agent/AgentSettings.h"
#include "velto/base/Log.h"
#include "velto/certificates/CertificateStore.h"
#include "velto/host/System.h"
#include "velto/settings/SettingsVocabulary.h"
#include "velto/validators/PasswordAuthStringValidator.h"

namespace Orvane {

namespace {

Velto::log::Logger lg("---");

constexpr char kUnable[] = "Unable to start Remote Web Console: ";

// Password access without a valid hash admits nobody, and the failed logins lock the console: the
// administrator learns it at the start, not from a lock-out.
void warnAccessWithoutPassword(Velto::AgentSettings& settings)
{
    using namespace Velto;
    if (settings.lockedGetNumber(Section::Remote, RemoteKey::AccessKey) != 1) {
        return;
    }
    if (!PasswordAuthStringValidator::isHash(settings.lockedGetString(Section::Remote, RemoteKey::AccessKeyAuth))) {
        VELTO_LOG(lg, ERROR) << "The console requires a password (" << Section::Remote << "." << RemoteKey::AccessKey
                             << " is 1) but " << Section::Remote << "." << RemoteKey::AccessKeyAuth
                             << " holds no valid password hash: every login will fail. Turn password access off "
                                "(by an import or orvane-reg), then set the password on the console's access page";
    }
}

}  // namespace

WebConsole::WebConsole(Velto::AgentSettings& settings, SiteFactory createSite, StoreAccess store,
                       Velto::WebServerOptions options)
    : _settings(settings), _createSite(std::move(createSite)), _store(std::move(store)), _options(std::move(options))
{
    if (!_store) {
        _store = []() -> Velto::CertificateStore& { return Velto::System::instance().getCertificateStore(); };
    }
}

WebConsole::~WebConsole()
{
    stop();
}

void WebConsole::stop()
{
    if (!_webServer) {
        return;
    }
    _webServer->stop();
    _webServer.reset();
    _website.reset();
}

void WebConsole::setUp()
{
    // The whole start is guarded: whatever fails, the agent goes on collecting without a console.
    try {
        start();
    } catch (const Velto::CertificateStoreException& e) {
        VELTO_LOG(lg, ERROR) << kUnable << e.what();
    } catch (const std::exception& e) {
        VELTO_LOG(lg, ERROR) << kUnable << e.what();
    }
}

void WebConsole::start()
{
    using namespace Velto;
    if (_settings.lockedGetNumber(Section::Remote, RemoteKey::Allow) == 0) {
        stop();
        return;
    }
    warnAccessWithoutPassword(_settings);
    const std::string port = _settings.lockedGetString(Section::Remote, RemoteKey::WebPort);
    const std::vector<std::string> allowed = _settings.getRestrictIPList();
    stop();
    _website = _createSite();
    if (!_website) {
        throw std::runtime_error("the product has no console site");
    }
    if (_settings.lockedGetNumber(Section::Remote, RemoteKey::Restrict) != 0) {
        // Names are resolved here only: a changed address of a host takes effect at the next start.
        _website->resolveAllowedHosts(allowed);
    }
    CertificateStore& store = _store();

    const CertificateInfo record = ConsoleCertificate(store, _settings).choose();
    try {
        _webServer = std::make_unique<WebServer>(port, _website.get(), _settings.isTLS13Minimum() ? 1 : 0, "0.0.0.0",
                                                 "Web", _options);
        _webServer->loadCertificate(record.certificatePem, record.privateKeyPem);
        _webServer->start();
    } catch (...) {
        // A server that did not start is stopped, its pool joined, before it goes.
        if (_webServer) {
            _webServer->stop();
            _webServer.reset();
        }
        throw;
    }
}

}  // namespace Orvane
