/*
 * Lets the administrator pick the console's certificate, generate a new one and choose how
 * strictly peers are verified. The form is rebuilt from the certificate store and the settings on
 * each request, so a certificate added since the last visit appears in the list. A post takes one
 * of two paths, told apart by the pressed button: generating touches the store and redirects,
 * while submitting writes three settings under one lock and renders the page in the same reply.
 * Store exceptions become a notice or a placeholder entry instead of failing the request.
 */
#include "orvane/console/pages/CertificatePage.h"

#include <algorithm>
#include <cctype>

#include "orvane/console/pages/AdministrationPages.h"
#include "orvane/console/ConsoleFiles.h"
#include "velto/agent/AgentSettings.h"
#include "velto/base/Log.h"
#include "velto/certificates/CertificateStore.h"
#include "velto/host/System.h"
#include "velto/settings/SettingsLock.h"
#include "velto/settings/SettingsVocabulary.h"

namespace Velto {

namespace {

log::Logger lg("---");

// The first text of each pair is what is written to the settings, the second just a label;
// changing a value here would leave already stored preferences without a matching option.
const FieldOptions& verificationOptions()
{
    static const FieldOptions options{{"ANY", "Accept Any - Ideal for self signed certificates"},
                                      {"STRICT", "Strict Checking - Verifies entire certificate chain"}};
    return options;
}

// Makes an id readable in the list by turning each whitespace character into a colon: "AB CD EF"
// becomes "AB:CD:EF". It works on its own copy, so the option's value keeps the id as the store
// spells it. The cast is needed because isspace is undefined for negative char values.
std::string withColons(std::string thumbprint)
{
    for (char& c : thumbprint) {
        if (std::isspace(static_cast<unsigned char>(c))) {
            c = ':';
        }
    }
    return thumbprint;
}

}  // namespace

CertificatePage::CertificatePage(AgentWebSite& site, AgentSettings* settings) : _site(site), _settings(settings) {}

void CertificatePage::certificatePage(AgentWebSite::Request request, AgentWebSite::Reply reply,
                                      AgentWebSite::SessionPtr session)
{
    _site.updateCaptureStatusNotice();
    NotificationArea& notices = _site.notificationArea();
    auto form = std::make_unique<Form>("CertificateConfig", "/certificate");
    buildCertificateForm(*form);
    if (request->method == http::server::request::POST &&
        acceptPostedForm(*session, *request, notices, form, [&](Form& posted) {
            try {
                // A form can be posted without a named button, so the pointer is tested first.
                // Generating returns before applyCertificateForm, so changes made to the other
                // fields in the same post are not saved, and the new certificate is not selected
                // by this step.
                if (posted.pressedButton && posted.pressedButton->name == "web_generate") {
                    System::instance().getCertificateStore().createSelfSignedCertificate("Velto Agent");
                    notices.setMessage("Self Signed certificate successfully created and installed",
                                       NotificationArea::SUCCESS);
                    // The redirect makes the browser fetch the page anew, which lists the new
                    // certificate; reloading it then does not create another.
                    reply->redirect("/certificate");
                    return true;
                }
                // Saving does not redirect. The callback returns false after success as well as
                // after a store error, and the page is rendered below with the matching notice.
                applyCertificateForm(posted);
                PageSupport::noteSettingsSaved(_site, "Certificate");
                notices.add("Certificate Settings updated successfully", NotificationArea::SUCCESS, false);
            } catch (const CertificateStoreException& e) {
                notices.setMessage(e.what(), NotificationArea::ERROR);
            }
            return false;
        }) == PostOutcome::Answered) {
        return;
    }
    keepForm(*session, *form);
    _site.renderFrame(form->render(), reply, session);
}

void CertificatePage::buildCertificateForm(Form& form)
{
    AgentSettings& settings = *_settings;
    PageTemplate layout(Orvane::consoleTemplate("certificate.html"));
    form = Form("CertificateConfig", "/certificate");

    auto web = std::make_shared<ComboBox>("web_select");
    // Keeps a store that could not be read apart from one that is merely empty; the vector is
    // empty in both cases, but the administrator sees a different text.
    bool storeOpen = true;
    std::vector<CertificateInfo> certificates;
    try {
        certificates = System::instance().getCertificateStore().getCertificates();
    } catch (const CertificateStoreException& e) {
        VELTO_LOG(lg, WARNING) << "The certificate store cannot be listed: " << e.what();
        storeOpen = false;
    }
    if (!storeOpen) {
        web->options = {{"", "Certificate Store Unavailable"}};
        web->setValue(std::string());
        web->setReadOnly(true);
        layout.setMarkup("web_select_GPO", std::string(), PageTemplate::PERSISTENT);
    } else {
        // Sorts by common name, byte by byte, so capitals come before small letters. Certificates
        // sharing a name, such as several generated ones, keep the order the store gave them; the
        // id in the label tells them apart.
        std::stable_sort(certificates.begin(), certificates.end(),
                         [](const CertificateInfo& a, const CertificateInfo& b) { return a.commonName < b.commonName; });
        for (const auto& certificate : certificates) {
            // A TLS server must prove it holds the private key, so a certificate without one could
            // not be presented and is not offered.
            if (!certificate.privateKeyPem.empty()) {
                web->options.emplace_back(certificate.id,
                                          certificate.commonName + " (" + withColons(certificate.id) + ")");
            }
        }
        // Tests the options and not the certificates: a store holding nothing but certificates
        // without keys also ends here.
        if (web->options.empty()) {
            web->options = {{"", "The agent could not find any certificates with private keys available"}};
            web->setValue(std::string());
            web->setReadOnly(true);
        } else {
            web->setValue(settings.lockedGetString(Section::Certificate, CertificateKey::WebCertID));
            web->setReadOnly(settings.lockedIsReadOnly(Section::Certificate, CertificateKey::WebCertID));
        }
        layout.setMarkup("web_select_GPO",
                         PageSupport::policyMarker(settings, Section::Certificate, CertificateKey::WebCertID),
                         PageTemplate::PERSISTENT);
    }
    form.fields.push_back(web);

    // Builds one verification list. The field name also gives the template key, so
    // "destination_preference" needs a "destination_preference_GPO" placeholder in
    // certificate.html.
    auto preference = [&](const char* name, const char* key) {
        auto field = std::make_shared<ComboBox>(name);
        field->options = verificationOptions();
        field->setValue(settings.lockedGetString(Section::Certificate, key));
        field->setReadOnly(settings.lockedIsReadOnly(Section::Certificate, key));
        layout.setMarkup(std::string(name) + "_GPO", PageSupport::policyMarker(settings, Section::Certificate, key),
                         PageTemplate::PERSISTENT);
        form.fields.push_back(field);
    };
    preference("destination_preference", CertificateKey::DestinationCertPreference);
    preference("destination_preference_KOV", CertificateKey::DestinationCertPreferenceKOV);

    // Both this and "ui_submit" submit the same form; the post callback compares this name, so the
    // two must stay equal.
    auto generate = std::make_shared<Button>(Button::SUBMIT, "web_generate");
    generate->setValue("Generate");
    auto submit = std::make_shared<Button>(Button::SUBMIT, "ui_submit");
    submit->setValue("Submit");
    auto reset = std::make_shared<Button>(Button::RESET, "ui_reset");
    reset->setValue("Reset");
    form.fields.push_back(generate);
    form.fields.push_back(submit);
    form.fields.push_back(reset);
    form.setTemplate(layout);
}

void CertificatePage::applyCertificateForm(Form& form)
{
    const std::string web = form.getField("web_select")->getValue();
    const std::string destination = form.getField("destination_preference")->getValue();
    const std::string manager = form.getField("destination_preference_KOV")->getValue();
    // Held until the function returns, so the three values change together for anyone else who
    // takes this lock.
    SettingsLock lock(*_settings);
    PageSupport::writeString(*_settings, lock, Section::Certificate, CertificateKey::WebCertID, web);
    PageSupport::writeString(*_settings, lock, Section::Certificate, CertificateKey::DestinationCertPreference,
                             destination);
    PageSupport::writeString(*_settings, lock, Section::Certificate, CertificateKey::DestinationCertPreferenceKOV,
                             manager);
}

}  // namespace Velto
