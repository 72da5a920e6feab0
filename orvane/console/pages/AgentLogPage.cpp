/*
 * Shows the heartbeat and log level form and stores what the administrator posts. Each request
 * first builds a fresh form from the live settings; for a post, acceptPostedForm hands the posted
 * form to a callback that checks the rules spanning several fields, then applies the values and
 * redirects. A request the callback does not answer falls through to rendering the form. One
 * stored number, the interval in minutes, is split over two fields, a list and a custom text
 * field: buildAgentLogForm splits it and applyAgentLogForm joins it again, so the two must change
 * together.
 */
#include "orvane/console/pages/AgentLogPage.h"

#include <utility>
#include <vector>

#include "orvane/console/pages/AdministrationPages.h"
#include "orvane/console/ConsoleFiles.h"
#include "velto/agent/AgentSettings.h"
#include "velto/base/Log.h"
#include "velto/settings/SettingsLock.h"
#include "velto/settings/SettingsVocabulary.h"
#include "velto/validators/PathValidator.h"
#include "velto/validators/Validators.h"

namespace Velto {

namespace {

// Serves as both the value and the label of the extra list entry; the post checks and the
// optional-field rule compare the posted value with this same constant.
constexpr char kCustom[] = "Custom";
// In minutes, about 45 days. The placeholder, the field's validator and the check in the post
// callback share it, so the hint and the rule cannot drift apart.
constexpr std::int32_t kMaximumInterval = 65535;

// The levels the setting accepts, ascending: a level its schema would refuse is never offered.
FieldOptions levelOptions()
{
    FieldOptions options;
    for (const auto& [level, name] : agentLogLevelTable()) {
        options.emplace_back(std::to_string(level), name);
    }
    return options;
}

// The level shown when the stored one is not offered: the setting's default.
constexpr char kDefaultLevel[] = "3";

// The listed intervals (minutes, label), built once.
const FieldOptions& intervalOptions()
{
    // Values are minutes as text, so "1440" is 24 * 60, and "0" means heartbeats are off. The form
    // copies this list before adding "Custom", which therefore never counts as a listed interval.
    static const FieldOptions options{
        {"0", "Disabled"}, {"15", "15 mins"}, {"60", "1 hour"}, {"360", "6 hours"}, {"1440", "1 day"}};
    return options;
}

}  // namespace

AgentLogPage::AgentLogPage(AgentWebSite& site, AgentSettings* settings) : _site(site), _settings(settings) {}

void AgentLogPage::agentLogPage(AgentWebSite::Request request, AgentWebSite::Reply reply,
                                AgentWebSite::SessionPtr session)
{
    _site.updateCaptureStatusNotice();
    NotificationArea& notices = _site.notificationArea();
    auto form = std::make_unique<Form>("HeartBeatConfig", "/agentlog");
    buildAgentLogForm(*form);
    if (request->method == http::server::request::POST &&
        acceptPostedForm(*session, *request, notices, form, [&](Form& posted) {
            const std::string frequency = posted.getField("HeartbeatFrequency")->getValue();
            const std::string custom = posted.getField("HeartbeatFrequency_custom")->getValue();
            // The path field's own validator accepts an empty path, because without an export none
            // is needed. Only the two fields together show the error, so it is caught here, before
            // anything is written.
            if (posted.getField("HeartBeatFileExport")->intValue() != 0 &&
                posted.getField("HeartBeatOutputPath")->getValue().empty()) {
                notices.setMessage("Set HearBeat Export Path", NotificationArea::ERROR);
                return false;
            }
            if (frequency == kCustom && custom.empty()) {
                notices.setMessage("Set HeartBeat Custom Frequency", NotificationArea::ERROR);
                return false;
            }
            // The custom field carries its range validator only if the stored interval was already
            // a custom one. With 60 stored and "Custom" newly chosen it has none, so the range is
            // checked again here: 0 or 70000 must be refused before applyAgentLogForm runs.
            if (frequency == kCustom) {
                NumberValidator<> check(1, kMaximumInterval);
                check.setValue(custom);
                check.validate();
            }
            applyAgentLogForm(posted);
            PageSupport::settingsSavedRedirect(_site, "Heartbeat", *reply, "/agentlog");
            return true;
        }) == PostOutcome::Answered) {
        return;
    }
    keepForm(*session, *form);
    _site.renderFrame(form->render(), reply, session);
}

void AgentLogPage::buildAgentLogForm(Form& form)
{
    AgentSettings& settings = *_settings;
    PageTemplate layout(Orvane::consoleTemplate("agentlog.html"));
    form = Form("HeartBeatConfig", "/agentlog");
    // Pairs a template placeholder with the settings key whose supplying layer it shows; the
    // custom interval has no marker of its own because it shares the HeartBeat key with the list.
    auto marker = [&](const char* templateKey, const char* key) {
        layout.setMarkup(templateKey, PageSupport::policyMarker(settings, Section::Config, key), PageTemplate::PERSISTENT);
    };

    auto level = std::make_shared<ComboBox>("AgentLog");
    level->options = levelOptions();
    const std::string storedLevel = std::to_string(settings.lockedGetNumber(Section::Config, ConfigKey::AgentLog));
    // A stored level missing from the list would leave the box without a matching choice. Showing
    // the default changes no setting by itself; a write happens when the form is posted.
    level->setValue(isOption(level->options, storedLevel) ? storedLevel : kDefaultLevel);
    level->setReadOnly(settings.lockedIsReadOnly(Section::Config, ConfigKey::AgentLog));
    marker("AgentLog_GPO", ConfigKey::AgentLog);

    const std::uint32_t interval = settings.lockedGetNumber(Section::Config, ConfigKey::HeartBeat);
    const std::string intervalText = std::to_string(interval);
    // Decides which of the two fields shows the interval. A stored 60 is listed: the list shows "1
    // hour" and the custom field is empty and read-only. A stored 90 is not: the list shows
    // "Custom" and the custom field holds 90.
    const bool listed = isOption(intervalOptions(), intervalText);
    const bool intervalReadOnly = settings.lockedIsReadOnly(Section::Config, ConfigKey::HeartBeat);
    auto frequency = std::make_shared<ComboBox>("HeartbeatFrequency");
    frequency->options = intervalOptions();
    frequency->options.emplace_back(kCustom, kCustom);
    frequency->setValue(listed ? intervalText : kCustom);
    frequency->setReadOnly(intervalReadOnly);
    marker("HeartbeatFrequency_GPO", ConfigKey::HeartBeat);

    auto fileExport = std::make_shared<CheckBox>("HeartBeatFileExport");
    fileExport->setNumber(settings.lockedGetNumber(Section::Config, ConfigKey::HeartBeatFileExport));
    // With heartbeats off there is nothing to export. The stored export choice is still loaded
    // above, and applyAgentLogForm leaves it alone while the interval stays 0.
    if (interval == 0) {
        fileExport->setAttributes("disabled=\"true\"");
    }
    marker("HeartBeatFileExport_GPO", ConfigKey::HeartBeatFileExport);

    auto custom = std::make_shared<TextField>("HeartbeatFrequency_custom", 0, 10);
    custom->cssClass = "add-gap-top";
    custom->setAttributes("placeholder=\"1-" + std::to_string(kMaximumInterval) +
                          " minutes\"");
    custom->setValue(listed ? std::string() : intervalText);
    custom->setReadOnly(listed || intervalReadOnly);
    if (!listed) {
        custom->validators.push_back(std::make_shared<NumberValidator<>>(1, kMaximumInterval));
    }

    auto path = std::make_shared<TextField>("HeartBeatOutputPath", 0, 1023);
    path->setValue(settings.lockedGetString(Section::Config, ConfigKey::HeartBeatOutputPath));
    path->setReadOnly(interval == 0);
    path->validators.push_back(std::make_shared<PathValidator>(std::string(), PathValidator::KIND_DIRECTORY,
                                                               PathValidator::EMPTY_ACCEPTED, true));
    marker("HeartBeatOutputPath_GPO", ConfigKey::HeartBeatOutputPath);

    // The page's script disables the custom interval unless "Custom" is chosen, and the export path
    // unless heartbeats are exported: a browser then leaves them out.
    custom->setOptionalInPost([frequency] { return frequency->getValue() == kCustom; });
    // Both rules capture the shared pointers by value because they outlive this function, and they
    // read the fields when called, so the posted choice decides and not the one set above. With
    // the export ticked but the interval "0", the path may still be missing.
    path->setOptionalInPost(
        [frequency, fileExport] { return fileExport->isChecked() && frequency->getValue() != "0"; });

    auto submit = std::make_shared<Button>(Button::SUBMIT, "ui_submit");
    submit->setValue("Change Configuration");
    auto reset = std::make_shared<Button>(Button::RESET, "ui_reset");
    reset->setValue("Reset Form");
    for (const auto& field : std::initializer_list<std::shared_ptr<Field>>{level, frequency, fileExport, custom, path,
                                                                          submit, reset}) {
        form.fields.push_back(field);
    }
    layout.setMarkup("GPODescription", policyDescriptionBlock(), PageTemplate::PERSISTENT);
    form.setTemplate(layout);
    // The frame belongs to the site and not to this form, so the script is set as ONE_SHOT, unlike
    // the persistent markup of the page's own template.
    _site.pageFrame().setMarkup("SCRIPTS", Orvane::consoleTemplate("agentlog_script.html"), PageTemplate::ONE_SHOT);
}

void AgentLogPage::applyAgentLogForm(Form& form)
{
    const int level = form.getField("AgentLog")->intValue();
    const std::string frequency = form.getField("HeartbeatFrequency")->getValue();
    // Joins the two interval fields into one number: "Custom" with 90 in the text field gives 90,
    // while a listed "60" is taken from the list itself.
    auto intervalField = form.getField(frequency == kCustom ? "HeartbeatFrequency_custom" : "HeartbeatFrequency");
    const int interval = intervalField->intValue();
    const bool heartbeatsOn = intervalField->getValue() != "0";
    const int fileExport = form.getField("HeartBeatFileExport")->intValue();
    const std::string path = form.getField("HeartBeatOutputPath")->getValue();
    {
        // The form values are read before the lock is taken, so the lock covers just the writes,
        // and no other holder of it can see a new interval beside an old export path.
        SettingsLock lock(*_settings);
        PageSupport::writeNumber(*_settings, lock, Section::Config, ConfigKey::AgentLog, static_cast<std::uint64_t>(level));
        PageSupport::writeNumber(*_settings, lock, Section::Config, ConfigKey::HeartBeat, static_cast<std::uint64_t>(interval));
        // With the interval at 0 the page disables the export fields and a browser does not send
        // them. Writing them anyway would replace the stored choice and path with blanks, which
        // would be lost when heartbeats are switched on again.
        if (heartbeatsOn) {
            PageSupport::writeNumber(*_settings, lock, Section::Config, ConfigKey::HeartBeatFileExport,
                                 static_cast<std::uint64_t>(fileExport));
            PageSupport::writeString(*_settings, lock, Section::Config, ConfigKey::HeartBeatOutputPath, path);
        }
    }
    // Outside the settings lock: applying a level logs.
    log::applyLogLevel(std::to_string(level));
}

}  // namespace Velto
