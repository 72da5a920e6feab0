/*
 * Draws and saves the settings for remote access to the console and for the agent manager's
 * address. remotePage builds the form from the stored settings on each request, adds the warnings,
 * and on a post hands applyRemoteForm to acceptPostedForm as the step that saves. applyRemoteForm
 * first collects the fields into locals and then writes them under one settings lock. The
 * manager's fields are found again by a numbered name prefix, which renderManagerBlock and
 * applyRemoteForm must build alike. The hash loaded in the constructor is separate state: it
 * decides what the page says about the password, and a save leaves it as it is.
 */
#include "orvane/console/pages/RemotePage.h"

#include <boost/algorithm/string/erase.hpp>

#include "orvane/console/pages/AdministrationPages.h"
#include "orvane/console/ConsoleFiles.h"
#include "orvane/console/pages/DestinationWarnings.h"
#include "velto/agent/AgentSettings.h"
#include "velto/settings/SettingsLock.h"
#include "velto/settings/SettingsVocabulary.h"
#include "velto/validators/AuthKeyValidator.h"
#include "velto/validators/HostValidator.h"
#include "velto/validators/Validators.h"

namespace Velto {

namespace {

using PageSupport::policyMarker;

constexpr char kPasswordOffWarning[] = "Password is set but remote control authentication is disabled";

// The manager key check, passing the placeholder that stands for the stored key.
class ManagerKeyValidator : public Validatable {
public:
    // The placeholder returns early because it is display text, not a key; without this, a post
    // that leaves the key alone would have that text checked as a key. Other values go through the
    // ordinary key check, whose exception passes straight to the caller.
    void validate() override
    {
        if (value == RemotePage::kKeyPlaceholder) {
            return;
        }
        KOVAuthKeyValidator check;
        check.setValue(value);
        check.validate();
    }
};

std::shared_ptr<TextField> textField(const std::string& name, std::uint32_t maxLength)
{
    return std::make_shared<TextField>(name, 0, maxLength);
}

std::string withoutBlanks(std::string text)
{
    boost::algorithm::erase_all(text, " ");
    return text;
}

// A field the form does not have counts as 0, which for a checkbox means off.
int fieldNumber(Form& form, const char* name)
{
    auto field = form.getField(name);
    return field ? field->intValue() : 0;
}

std::string fieldText(Form& form, const std::string& name)
{
    auto field = form.getField(name);
    return field ? field->getValue() : std::string();
}

}  // namespace

const char* const RemotePage::kKeyPlaceholder = "(stored key unchanged)";

// With no stored hash, _runningHash stays as default-constructed; buildRemoteForm later asks it
// isValid() to choose the password text. The settings pointer is used at once and kept, so it must
// not be null and must outlive this object.
RemotePage::RemotePage(AgentWebSite& site, AgentSettings* settings) : _site(site), _settings(settings)
{
    const std::string hash = _settings->lockedGetString(Section::Remote, RemoteKey::AccessKeyAuth);
    if (!hash.empty()) {
        _runningHash.SetFromString(hash);
    }
}

void RemotePage::remotePage(AgentWebSite::Request request, AgentWebSite::Reply reply, AgentWebSite::SessionPtr session)
{
    _site.updateCaptureStatusNotice();
    NotificationArea& notices = _site.notificationArea();
    // Old warnings go before the form is built, since buildRemoteForm and warnManagerSettings add
    // the current ones. Clearing later would remove those too, and not clearing would leave
    // warnings whose cause is gone.
    notices.removeLevel(NotificationArea::WARNING);
    auto form = std::make_unique<Form>("RemoteConfig", "/remote");
    buildRemoteForm(*form);
    // Has to look at the form while it still holds the stored values, that is, before a post is
    // taken into account below.
    warnManagerSettings(*form);

    // A request that is not a post stops at the first condition and goes on to be drawn. A post
    // that ends in another outcome than Answered is drawn as well, with whatever form the pointer
    // then holds, since acceptPostedForm is given the pointer itself.
    if (request->method == http::server::request::POST &&
        acceptPostedForm(*session, *request, notices, form, [&](Form& posted) {
            applyRemoteForm(posted);
            PageSupport::settingsSavedRedirect(_site, "Remote", *reply, "/remote");
            return true;
        }) == PostOutcome::Answered) {
        return;
    }
    keepForm(*session, *form);
    _site.renderFrame(form->render(), reply, session);
}

void RemotePage::buildRemoteForm(Form& form)
{
    PageTemplate layout(Orvane::consoleTemplate("remote.html"));
    PageTemplate script(Orvane::consoleTemplate("remote_script.html"));
    // Discards what the caller's form held, so building twice into one form does not double its
    // fields.
    form = Form("RemoteConfig", "/remote");
    AgentSettings& settings = *_settings;

    // Fills two marks per setting, for example Restrict_GPO with the policy marker and
    // Restrict_POLICY with the source of the value. The first argument is the name used in the
    // template, which may differ from the settings key.
    auto marker = [&](const char* field, const char* section, const char* key) {
        layout.setMarkup(std::string(field) + "_GPO", policyMarker(settings, section, key), PageTemplate::PERSISTENT);
        layout.set(std::string(field) + "_POLICY", settings.lockedGetKeySource(section, key), PageTemplate::PERSISTENT);
    };
    auto numberOf = [&](const char* section, const char* key) { return settings.lockedGetNumber(section, key); };
    auto readOnly = [&](const char* section, const char* key) { return settings.lockedIsReadOnly(section, key); };

    auto restrict = std::make_shared<CheckBox>("Restrict");
    restrict->setNumber(numberOf(Section::Remote, RemoteKey::Restrict));
    restrict->setReadOnly(readOnly(Section::Remote, RemoteKey::Restrict));
    marker("Restrict", Section::Remote, RemoteKey::Restrict);

    auto restrictIp = textField("RestrictIP", 64009);
    restrictIp->setValue(settings.lockedGetString(Section::Remote, RemoteKey::RestrictIP));
    // Locked for either of two reasons: the settings report the key as read-only, or restriction
    // is stored as off and the list has no effect.
    restrictIp->setReadOnly(readOnly(Section::Remote, RemoteKey::RestrictIP) ||
                            numberOf(Section::Remote, RemoteKey::Restrict) == 0);
    marker("RestrictIP", Section::Remote, RemoteKey::RestrictIP);

    const std::uint32_t authOn = numberOf(Section::Remote, RemoteKey::AccessKey);
    auto accessKey = std::make_shared<CheckBox>("AccessKey");
    accessKey->setNumber(authOn);
    accessKey->setReadOnly(readOnly(Section::Remote, RemoteKey::AccessKey));
    marker("AccessKey", Section::Remote, RemoteKey::AccessKey);

    // Never carries the stored hash: the browser only ever sends a new password.
    auto password = std::make_shared<PasswordField>("AccessKeyAuth");
    password->setAttributes("autocomplete=\"off\"");
    password->setReadOnly(readOnly(Section::Remote, RemoteKey::AccessKeyAuth));
    // Goes by the hash loaded at construction, not by the settings, so a password saved since then
    // does not change this text.
    if (_runningHash.isValid()) {
        layout.set("accesskey_auth", "Password is set", PageTemplate::PERSISTENT);
        if (authOn != 1) {
            _site.notificationArea().setMessage(kPasswordOffWarning, NotificationArea::WARNING);
        }
    } else {
        layout.set("accesskey_auth", "No Password is set", PageTemplate::PERSISTENT);
    }
    marker("AccessKeyAuth", Section::Remote, RemoteKey::AccessKeyAuth);

    auto maxFail = textField("MaxFailAttempt", 1);
    maxFail->setNumber(numberOf(Section::Remote, RemoteKey::MaxFailAttempt));
    // The lock-out limits can be edited just when authentication is stored as on, as with the lock
    // time below.
    maxFail->setReadOnly(readOnly(Section::Remote, RemoteKey::MaxFailAttempt) || authOn == 0);
    marker("MaxFailAttempt", Section::Remote, RemoteKey::MaxFailAttempt);
    auto lockTime = textField("Locktime", 2);
    lockTime->setNumber(numberOf(Section::Remote, RemoteKey::LockTime));
    lockTime->setReadOnly(readOnly(Section::Remote, RemoteKey::LockTime) || authOn == 0);
    marker("Locktime", Section::Remote, RemoteKey::LockTime);

    auto webPort = textField("WebPort", 5);
    webPort->setNumber(numberOf(Section::Remote, RemoteKey::WebPort));
    webPort->setReadOnly(readOnly(Section::Remote, RemoteKey::WebPort));
    marker("WebPort", Section::Remote, RemoteKey::WebPort);
    auto tls13 = std::make_shared<CheckBox>("TLS13Minimum");
    tls13->setNumber(numberOf(Section::Config, ConfigKey::TLS13Minimum));
    tls13->setReadOnly(readOnly(Section::Config, ConfigKey::TLS13Minimum));
    marker("TLS13Minimum", Section::Config, ConfigKey::TLS13Minimum);
    form.fields.push_back(tls13);

    auto submit = std::make_shared<Button>(Button::SUBMIT, "ui_submit");
    submit->setValue("Change Configuration");
    auto reset = std::make_shared<Button>(Button::RESET, "ui_reset");
    reset->setValue("Reset Form");

    // The page's script disables the address list unless restriction is on, and the lock-out fields
    // unless authentication is on: a browser then leaves them out.
    restrictIp->setOptionalInPost([restrict] { return restrict->isChecked(); });
    maxFail->setOptionalInPost([accessKey] { return accessKey->isChecked(); });
    lockTime->setOptionalInPost([accessKey] { return accessKey->isChecked(); });

    // These ranges fit the field lengths given above: 65535 has five digits, 6 has one and 60 has
    // two. Widening a range, say to 10 failed attempts, needs a longer field as well.
    webPort->validators.push_back(std::make_shared<NumberValidator<>>(1, 65535));
    restrictIp->validators.push_back(std::make_shared<HostValidatorList>(true, ",", false));
    maxFail->validators.push_back(std::make_shared<NumberValidator<>>(3, 6));
    lockTime->validators.push_back(std::make_shared<NumberValidator<>>(15, 60));

    const std::vector<ManagerTarget> managers = settings.getObjectives();
    // One group of rows is drawn, for the first configured manager. With no manager the null entry
    // still produces the rows, so that an address can be entered. The call also appends the three
    // fields to the form, so it must come after the form is reset above.
    layout.setMarkup("KOVC_DESTINATIONS",
                     renderManagerBlock(form, 1, managers.empty() ? nullptr : &managers.front()),
                     PageTemplate::PERSISTENT);
    layout.setMarkup("GPODescription", policyDescriptionBlock(), PageTemplate::PERSISTENT);

    form.setTemplate(layout);
    for (const auto& field : std::initializer_list<std::shared_ptr<Field>>{
             restrict, restrictIp, maxFail, lockTime, accessKey, password, webPort, submit, reset}) {
        form.fields.push_back(field);
    }
    // The script goes into the site's page frame, not into the form, so it has to be set before
    // renderFrame draws that frame.
    _site.pageFrame().setMarkup("SCRIPTS", script.render(), PageTemplate::ONE_SHOT);
}

// Adds the address, port and key fields to the form and returns their finished markup. The fields
// must be in the form as well as in the markup, because applyRemoteForm looks them up there by
// prefix.
std::string RemotePage::renderManagerBlock(Form& form, int n, const ManagerTarget* entry)
{
    PageTemplate block(Orvane::consoleTemplate("remote_manager.html"));
    const std::string prefix = makeNumberedKey(KOVGroup::Prefix, n, "_");
    auto ip = textField(prefix + "IP", 253);
    auto port = textField(prefix + "Port", 5);
    auto key = textField(prefix + "AuthKey", 4096);
    key->setMasked();
    // The stored key stays on the machine; the placeholder stands for it (also for the default key).
    key->setValue(kKeyPlaceholder);
    // The key the placeholder stands for stays beside the field, on the server, for the warnings.
    if (entry != nullptr) {
        ip->setValue(entry->host);
        port->setNumber(entry->port);
        key->setAuxText(entry->authKey);
        block.set("kovcip_set", std::string(), PageTemplate::ONE_SHOT);
    } else {
        // Without an entry the port still comes from the settings, under the numbered key of group
        // n, and the default key stands beside the placeholder.
        port->setValue(_settings->lockedGetString(Section::KOV, makeNumberedKey(KOVGroup::Prefix, n, KOVGroup::Port)));
        key->setAuxText(_settings->getKOVAuthKey());
        block.set("kovcip_set", "KOV IP is not set", PageTemplate::ONE_SHOT);
    }
    key->validators.push_back(std::make_shared<ManagerKeyValidator>());
    ip->validators.push_back(std::make_shared<HostValidator>(HostValidator::ADDRESS, false));
    port->validators.push_back(std::make_shared<NumberValidator<>>(1, 65535));
    form.fields.push_back(ip);
    form.fields.push_back(port);
    form.fields.push_back(key);
    // Without an entry the rows stay editable and the three policy marks are left unset.
    if (entry != nullptr) {
        const std::string ipKey = makeNumberedKey(KOVGroup::Prefix, n, KOVGroup::IP);
        const std::string portKey = makeNumberedKey(KOVGroup::Prefix, n, KOVGroup::Port);
        const std::string authKey = makeNumberedKey(KOVGroup::Prefix, n, KOVGroup::AuthKey);
        ip->setReadOnly(_settings->lockedIsReadOnly(Section::KOV, ipKey));
        port->setReadOnly(_settings->lockedIsReadOnly(Section::KOV, portKey));
        key->setReadOnly(_settings->lockedIsReadOnly(Section::KOV, authKey));
        block.setMarkup("KOVCIP_GPO", policyMarker(*_settings, Section::KOV, ipKey.c_str()), PageTemplate::ONE_SHOT);
        block.setMarkup("KOVCPort_GPO", policyMarker(*_settings, Section::KOV, portKey.c_str()), PageTemplate::ONE_SHOT);
        block.setMarkup("KOVCAuthKey_GPO", policyMarker(*_settings, Section::KOV, authKey.c_str()),
                        PageTemplate::ONE_SHOT);
    }
    // Rendering comes last: the block takes the fields' markup as text, so a value or read-only
    // state set after this point would not show in it.
    block.setMarkup("KOVCIP", ip->render(), PageTemplate::ONE_SHOT);
    block.setMarkup("KOVCPort", port->render(), PageTemplate::ONE_SHOT);
    block.setMarkup("KOVCAuthKey", key->render(), PageTemplate::ONE_SHOT);
    block.setMarkup("KOVCAuthKeyEye", passwordToggleIcon(prefix + "AuthKey"), PageTemplate::ONE_SHOT);
    return block.render();
}

void RemotePage::warnManagerSettings(const Form& form)
{
    // Copied out in a scope of its own so that the settings lock is released before the warnings
    // are worked out and added.
    std::string placeholder;
    {
        SettingsLock lock(*_settings);
        placeholder = _settings->getPlaceholderKOVAuthKey(lock);
    }
    for (const auto& warning : managerSettingsWarnings(form, placeholder)) {
        _site.notificationArea().add(warning, NotificationArea::WARNING, false);
    }
}

void RemotePage::applyRemoteForm(Form& form)
{
    // Everything is read and checked before anything is written.
    const int auth = fieldNumber(form, "AccessKey");
    auto passwordField = form.getField("AccessKeyAuth");
    const std::string password = passwordField ? passwordField->getValue() : std::string();
    std::string newHash;
    // Three cases: a typed password is hashed here, before the lock is taken; an empty one with a
    // stored hash keeps that hash; an empty one with authentication switched on and no stored hash
    // is refused. The check reads the settings and not _runningHash, so a password saved since the
    // start counts.
    if (!password.empty()) {
        newHash = PasswordAuth(password).serialize();
    } else if (auth == 1 && _settings->lockedGetString(Section::Remote, RemoteKey::AccessKeyAuth).empty()) {
        throw ValidationException("You must have a password set to enable Authentication");
    }
    const int restrict = fieldNumber(form, "Restrict");
    const std::string restrictIp = withoutBlanks(fieldText(form, "RestrictIP"));
    const int webPort = fieldNumber(form, "WebPort");
    const int maxFail = fieldNumber(form, "MaxFailAttempt");
    const int lockTime = fieldNumber(form, "Locktime");
    const int tls13 = fieldNumber(form, "TLS13Minimum");

    // Fetched before the lock below and used for each manager whose key field still holds the
    // placeholder.
    const std::string storedKey = _settings->getKOVAuthKey();
    std::vector<ManagerTarget> managers;
    // Reads groups 1, 2 and so on until a prefix has no fields. The numbers must therefore have no
    // gap: with groups 1 and 3, the loop ends at 2 and the third is not read.
    for (int n = 1;; ++n) {
        const std::string prefix = makeNumberedKey(KOVGroup::Prefix, n, "_");
        if (form.getFields(prefix).empty()) {
            break;
        }
        ManagerTarget target;
        target.host = withoutBlanks(fieldText(form, prefix + "IP"));
        // The cast does not cut off a port that passed the field's validator, whose upper limit of
        // 65535 is the largest 16-bit value. A missing field gives 0.
        target.port = static_cast<std::uint16_t>(fieldNumber(form, (prefix + "Port").c_str()));
        const std::string key = fieldText(form, prefix + "AuthKey");
        // The comparison is exact, so the text shown in the field and the one tested here have to
        // be the same constant.
        target.authKey = key == kKeyPlaceholder ? storedKey : key;
        managers.push_back(std::move(target));
    }

    {
        // One lock covers all the writes, so code that takes the same lock sees the old values or
        // the new ones, not a mixture.
        SettingsLock lock(*_settings);
        // An empty hash means that no password was typed; writing it would erase the stored one.
        if (!newHash.empty()) {
            PageSupport::writeString(*_settings, lock, Section::Remote, RemoteKey::AccessKeyAuth, newHash);
        }
        PageSupport::writeNumber(*_settings, lock, Section::Remote, RemoteKey::Restrict, static_cast<std::uint64_t>(restrict));
        PageSupport::writeString(*_settings, lock, Section::Remote, RemoteKey::RestrictIP, restrictIp);
        PageSupport::writeNumber(*_settings, lock, Section::Remote, RemoteKey::AccessKey, static_cast<std::uint64_t>(auth));
        PageSupport::writeNumber(*_settings, lock, Section::Remote, RemoteKey::WebPort, static_cast<std::uint64_t>(webPort));
        PageSupport::writeNumber(*_settings, lock, Section::Remote, RemoteKey::MaxFailAttempt, static_cast<std::uint64_t>(maxFail));
        PageSupport::writeNumber(*_settings, lock, Section::Remote, RemoteKey::LockTime, static_cast<std::uint64_t>(lockTime));
        PageSupport::writeNumber(*_settings, lock, Section::Config, ConfigKey::TLS13Minimum, static_cast<std::uint64_t>(tls13));
        _settings->writeManagerTargets(lock, managers);
    }
    // The list the next save writes; the remote client reads the list once when it starts.
    _settings->setObjectives(managers);
    // Once the hash is written the plain text has no further use, so the form object does not go
    // on carrying it.
    if (passwordField) {
        passwordField->setValue(std::string());
    }
    if (!newHash.empty() && auth == 0) {
        _site.notificationArea().setMessage(kPasswordOffWarning, NotificationArea::WARNING);
    }
}

}  // namespace Velto
