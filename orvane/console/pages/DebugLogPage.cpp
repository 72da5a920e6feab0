/*
 * Starts and stops a time-limited debug log and lists the agent's recent log records. The service
 * owns the running log; the page asks it for the remaining time whenever it must know whether one
 * is active, and keeps just the last path and duration, in members and in the State settings. The
 * form is built before a post is handled, so it shows the state from before the post; an answered
 * post redirects, and the following request shows the new state.
 */
#include "orvane/console/pages/DebugLogPage.h"

#include <cctype>
#include <cstdio>
#include <list>

#include <boost/date_time/posix_time/posix_time.hpp>

#include "orvane/console/pages/AdministrationPages.h"
#include "orvane/console/ConsoleFiles.h"
#include "orvane/console/PageOperations.h"
#include "velto/agent/AgentSettings.h"
#include "velto/service/AgentService.h"
#include "velto/settings/SettingsVocabulary.h"
#include "velto/validators/PathValidator.h"
#include "velto/validators/Validators.h"

namespace Velto {

namespace {

// Puts both arguments into the markup as they are, so a caller must escape text that does not come
// from a constant.
std::string font(const std::string& colour, const std::string& text)
{
    return "<font color=\"" + colour + "\">" + text + "</font>";
}

std::string upper(std::string text)
{
    for (char& c : text) {
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    return text;
}

}  // namespace

// Matches without regard to case and returns finished markup: "info" gives a blue INFO. A name
// outside the four, such as "Error", is shown in black, as spelled but escaped, because it may be
// arbitrary text.
std::string colouredSeverity(const std::string& name)
{
    const std::string key = upper(name);
    if (key == "WARNING") {
        return font("orange", "WARNING");
    }
    if (key == "INFO") {
        return font("blue", "INFO");
    }
    if (key == "DEBUG") {
        return font("brown", "DEBUG");
    }
    if (key == "TRACE") {
        return font("black", "TRACE");
    }
    return font("black", escapeHtml(name));
}

DebugLogPage::DebugLogPage(AgentWebSite& site, AgentService* service, AgentSettings* settings, Clock clock)
    : _site(site), _service(service), _settings(settings), _clock(std::move(clock))
{
    // Restores the choices saved by an earlier start, so the path field is filled in again after
    // the agent has been restarted.
    _debugOutputPath = _settings->lockedGetString(Section::State, StateKey::DebugLogPath);
    _debugOutputDuration = _settings->lockedGetNumber(Section::State, StateKey::DebugLogDuration);
}

// Names the file by local time, day first: 5 March 2024, 14:07:09 gives
// "VeltoDebug_05-03-2024_14_07_09.log". Underscores stand between the time parts because Windows
// does not allow colons in file names. The stamp takes 19 characters and fits the buffer. Two
// starts within one second would get the same name.
std::string DebugLogPage::debugLogFileName(const std::string& directory) const
{
    const boost::posix_time::ptime now = _clock.localTime();
    const auto date = now.date();
    const auto time = now.time_of_day();
    char stamp[32];
    std::snprintf(stamp, sizeof stamp, "%02d-%02d-%04d_%02d_%02d_%02d", static_cast<int>(date.day()),
                  static_cast<int>(date.month()), static_cast<int>(date.year()), static_cast<int>(time.hours()),
                  static_cast<int>(time.minutes()), static_cast<int>(time.seconds()));
    return directory + "/VeltoDebug_" + stamp + ".log";
}

void DebugLogPage::addRunningNotice()
{
    std::int64_t remaining = 0;
    // The remaining time is signed and can fall below zero as the log ends; it is clamped to 0
    // because casting -1 to an unsigned 64-bit number would announce an enormous duration.
    if (_service->getDebugLogRemaining(remaining)) {
        _site.notificationArea().add("Debug log is running and will finish in " +
                                         formatDuration(static_cast<std::uint64_t>(remaining < 0 ? 0 : remaining)),
                                     NotificationArea::WARNING, false);
    }
}

void DebugLogPage::debugLogPage(AgentWebSite::Request request, AgentWebSite::Reply reply,
                                AgentWebSite::SessionPtr session)
{
    NotificationArea& notices = _site.notificationArea();
    _site.restartNoticesWithCapture();
    auto form = std::make_unique<Form>("Velto Log", "/veltolog");
    buildDebugLogForm(*form);

    bool showRunning = true;
    if (request->method == http::server::request::POST) {
        const PostOutcome outcome =
            acceptPostedForm(*session, *request, notices, form, [&](Form& posted) {
                std::int64_t remaining = 0;
                // One button both starts and stops. The service's state at the time of the post
                // decides which, not the label the browser showed.
                if (_service->getDebugLogRemaining(remaining)) {
                    _service->stopDebugLog();
                } else {
                    const std::string path = posted.getField("debug_output_path")->getValue();
                    const int minutes = posted.getField("debug_output_duration")->intValue();
                    // Stored before the start is tried, so the administrator's path and duration
                    // are kept even if the log cannot be opened. The members serve the next form,
                    // the settings the next time the page object is constructed.
                    _debugOutputPath = path;
                    _debugOutputDuration = static_cast<std::uint32_t>(minutes);
                    _settings->lockedSetString(Section::State, StateKey::DebugLogPath, path);
                    _settings->lockedSetNumber(Section::State, StateKey::DebugLogDuration,
                                               static_cast<std::uint64_t>(minutes));
                    std::string error;
                    if (!_service->startDebugLog(debugLogFileName(path), minutes, error)) {
                        notices.add(error, NotificationArea::ERROR, false);
                    } else {
                        addRunningNotice();
                    }
                }
                // Stopping, starting and a failed start all end here. After the redirect a reload
                // repeats a GET and not the post, which would otherwise toggle the log again.
                reply->redirect("/veltolog");
                return true;
            });
        if (outcome == PostOutcome::Answered) {
            return;
        }
        // A post that was not answered renders the form again without the running notice, which is
        // left to plain requests and successful starts.
        showRunning = false;
    }
    if (showRunning) {
        addRunningNotice();
    }
    keepForm(*session, *form);
    _site.renderFrame(form->render(), reply, session);
}

void DebugLogPage::buildDebugLogForm(Form& form)
{
    std::list<AgentLogEntry> messages;
    std::list<AgentLogEntry> errors;
    _service->getRecentLogRecords(messages, errors);
    PageTemplate layout(Orvane::consoleTemplate("veltolog.html"));
    form = Form("Velto Log", "/veltolog");

    std::int64_t remaining = 0;
    // Path and duration are locked while a log runs, since they describe the log in progress and a
    // post would stop it.
    const bool running = _service->getDebugLogRemaining(remaining);
    auto path = std::make_shared<TextField>("debug_output_path", 0, 1023);
    path->validators.push_back(std::make_shared<PathValidator>(std::string(), PathValidator::KIND_DIRECTORY,
                                                               PathValidator::EMPTY_REJECTED, true));
    path->setReadOnly(running);
    path->setValue(_debugOutputPath);
    form.fields.push_back(path);

    auto duration = std::make_shared<ComboBox>("debug_output_duration");
    duration->setReadOnly(running);
    duration->validators.push_back(std::make_shared<NumberValidator<>>(1, 15));
    duration->options = {{"1", "1 minute"}, {"5", "5 minutes"}, {"10", "10 minutes"}, {"15", "15 minutes"}};
    // While a log runs, the box shows the duration it was started with. Otherwise it returns to 5
    // minutes, even if the last run took 10; the path, by contrast, is remembered.
    duration->setValue(running ? std::to_string(_debugOutputDuration) : std::string("5"));
    form.fields.push_back(duration);

    auto button = std::make_shared<Button>(Button::SUBMIT, "ui_start_log");
    button->setValue(running ? "Stop Debug Log" : "Start Debug Log");
    form.fields.push_back(button);

    // Record texts come from the log and may hold anything: they are escaped.
    std::string errorText = "Total Messages " + std::to_string(errors.size()) + "<br>";
    // Entries of the error list are red whatever their severity says, so the severity is escaped
    // here and does not go through colouredSeverity.
    for (const auto& record : errors) {
        errorText += font("red", escapeHtml(record.severity)) + " : " + escapeHtml(record.message) + "<br>";
    }
    std::string logText = "Total Messages " + std::to_string(messages.size()) + "<br>";
    // colouredSeverity already returns escaped markup; escaping its result again would show the
    // tags as text.
    for (const auto& record : messages) {
        logText += colouredSeverity(record.severity) + " : " + escapeHtml(record.message) + "<br>";
    }
    layout.setMarkup("ERRORS", errorText, PageTemplate::PERSISTENT);
    layout.setMarkup("LOGS", logText, PageTemplate::PERSISTENT);
    form.setTemplate(layout);
}

}  // namespace Velto
