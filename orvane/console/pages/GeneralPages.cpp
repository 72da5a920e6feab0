// The product's general settings page ("/general"), its recent-events page ("/eventlog") with the
// refresh target ("/eventlogAutoRefresh"), and the log module's pages the site carries.
#include "http/server/reply.h"
#include "http/server/request.h"
#include "logaudit/pages/WebHandlers.h"
#include "orvane/OrvaneConfiguration.h"
#include "orvane/OrvaneService.h"
#include "orvane/console/OrvaneWebSite.h"
#include "velto/base/Log.h"
#include "velto/settings/SettingsVocabulary.h"
#include "velto/web/Field.h"
#include "velto/web/FormPage.h"
#include "velto/web/NotificationArea.h"
#include "velto/web/PageTemplate.h"
#include "velto/web/Session.h"

namespace Orvane {

namespace {

Velto::log::Logger lg("---");

// The names between the @@@ marks tie this markup to buildGeneralForm: IISLogFlush, ui_submit and
// ui_reset are the names of its fields, while IISLogFlush_GPO and GPODescription are set on the
// template directly. A name changed here has to change there too.
const char* const kGeneralTemplate =
    "<h1 class=\"main-header\"><i class=\"fa fa-chevron-right\"></i> General Configuration</h1>"
    "<table class=\"form-table\"><thead><tr><th colspan=\"3\">The following general configuration parameters of "
    "the Velto agent are set to the following values:</th></tr></thead><tbody>"
    "<tr><td>IIS Log Flushing?<div class=\"supporting-text\">Warning: may cause performance impacts</div></td>"
    "<td>@@@IISLogFlush@@@ Enable</td><td>@@@IISLogFlush_GPO@@@</td></tr>"
    "</tbody></table><p>@@@ui_submit@@@ @@@ui_reset@@@</p>@@@GPODescription@@@";

// eventLogPage fills both marks for each request, the first from the site's destination summary
// and the second from the log module's table.
const char* const kEventLogTemplate =
    "<h1 class=\"main-header\"><i class=\"fa fa-chevron-right\"></i> Latest Events</h1>"
    "@@@DESTINATIONS_AND_HEARTBEATS@@@@@@EVENTS_VIEW@@@";

}  // namespace

// Has to run before a request for /eventlog is handled, because eventLogPage dereferences
// _logPages, which is created here. The handlers keep a plain pointer to this site, so the site
// must outlive them.
void OrvaneWebSite::addGeneralPages()
{
    // Turns a member function into a page handler. The inner lambda copies the member pointer
    // instead of referring to it: the handler is called after bind has returned, when its
    // parameter no longer exists.
    auto bind = [this](void (OrvaneWebSite::*handler)(Request, Reply, SessionPtr)) {
        return [this, handler](Request request, Reply reply, SessionPtr session) {
            (this->*handler)(request, reply, std::move(session));
        };
    };
    addPage("/general", bind(&OrvaneWebSite::generalPage), "text/html");
    addPage("/eventlog", bind(&OrvaneWebSite::eventLogPage), "text/html");
    addPage("/eventlogAutoRefresh", bind(&OrvaneWebSite::eventLogAutoRefreshPage), "text/html");
    // Registered with or without a log module: without one the pages say so.
    _logPages = std::make_unique<LogAudit::WebHandlers>(_orvaneService->getModuleManager(),
                                                        Velto::Product::LogAuditModule, this,
                                                        &_orvaneService->getEventBuffers());
}

// Reads the stored setting at each call, so a form built after a save shows the saved value. The
// path given to the form has to match the one addGeneralPages registers for generalPage, or the
// post goes elsewhere.
Velto::Form OrvaneWebSite::buildGeneralForm()
{
    using Velto::PageTemplate;
    namespace Section = Velto::Section;
    namespace ConfigKey = Velto::ConfigKey;
    Velto::Form form("GeneralConfig", "/general");
    auto flush = std::make_shared<Velto::CheckBox>("IISLogFlush");
    flush->setNumber(_orvaneSettings->lockedGetNumber(Section::Config, ConfigKey::IISLogFlush));
    flush->setReadOnly(_orvaneSettings->lockedIsReadOnly(Section::Config, ConfigKey::IISLogFlush));
    const std::string source = _orvaneSettings->lockedGetKeySource(Section::Config, ConfigKey::IISLogFlush);
    auto submit = std::make_shared<Velto::Button>(Velto::Button::SUBMIT, "ui_submit");
    submit->setValue("Change Configuration");
    auto reset = std::make_shared<Velto::Button>(Velto::Button::RESET, "ui_reset");
    reset->setValue("Reset Form");
    form.fields = {flush, submit, reset};

    PageTemplate body(kGeneralTemplate);
    body.setMarkup("IISLogFlush_GPO", Velto::formatPolicyIndicator(source, false), PageTemplate::PERSISTENT);
    body.setMarkup("GPODescription", Velto::policyDescriptionBlock(), PageTemplate::PERSISTENT);
    form.setTemplate(body);
    return form;
}

// Stores exactly 0 or 1: a missing field or a 0 gives 0, and another number, say 5, gives 1.
void OrvaneWebSite::applyGeneralForm(Velto::Form& form)
{
    const auto flush = form.getField("IISLogFlush");
    _orvaneSettings->lockedSetNumber(Velto::Section::Config, Velto::ConfigKey::IISLogFlush,
                                     flush && flush->intValue() != 0 ? 1 : 0);
}

void OrvaneWebSite::generalPage(Request request, Reply reply, SessionPtr session)
{
    using Velto::NotificationArea;
    updateCaptureStatusNotice();
    auto form = std::make_unique<Velto::Form>(buildGeneralForm());
    if (request->method == http::server::request::POST) {
        const Velto::PostOutcome outcome =
            Velto::acceptPostedForm(*session, *request, notificationArea(), form, [&](Velto::Form& posted) {
                // The setting is written first: should this throw, the lines below do not run, and
                // no success message or changed status is left behind.
                applyGeneralForm(posted);
                setConfigStatus(true);
                VELTO_LOG(lg, INFO) << " General configurations updated : agent restart required to apply changes";
                notificationArea().setMessage("Configuration Settings updated successfully",
                                              NotificationArea::SUCCESS);
                reply->redirect("/general");
                return true;
            });
        // The callback has already set the redirect on the reply, so nothing more may be written
        // to it.
        if (outcome == Velto::PostOutcome::Answered) {
            return;
        }
        // The page's notice is shown with the page drawn afresh.
        reply->redirect("/general");
        return;
    }
    // Reached for requests other than a post. The session gets the same form object that is
    // rendered on the next line.
    Velto::keepForm(*session, *form);
    renderFrame(form->render(), reply, session);
}

void OrvaneWebSite::eventLogPage(Request, Reply reply, SessionPtr session)
{
    using Velto::PageTemplate;
    updateCaptureStatusNotice();
    PageTemplate page(kEventLogTemplate);
    page.setMarkup("DESTINATIONS_AND_HEARTBEATS", destinationsAndHeartbeats(), PageTemplate::ONE_SHOT);
    // The zone suffix reads the settings: taken here, before the table takes the module's mutex, which
    // the store's lock must never wait inside.
    const std::string zoneSuffix = appendUtcOffset(std::string());
    page.setMarkup("EVENTS_VIEW", _logPages->latestLogEventsTable(zoneSuffix), PageTemplate::ONE_SHOT);
    // Set on the reply before the frame is rendered, so that the page asks for its own renewal.
    reply->setRefresh(getRefreshPath("/eventlog"));
    renderFrame(page.render(), reply, session);
}

void OrvaneWebSite::eventLogAutoRefreshPage(Request, Reply reply, SessionPtr)
{
    // Draws nothing itself: the redirect leads back to eventLogPage, which builds the table and
    // sets the next refresh.
    reply->redirect("/eventlog");
}

}  // namespace Orvane
