// The log sources list ("/log"), the log source form ("/setlog") and the applying of that form.
#include <cstdlib>
#include <exception>
#include <mutex>
#include <string>
#include <vector>

#include <boost/optional.hpp>

#include "http/server/reply.h"
#include "http/server/request.h"
#include "logaudit/Driver.h"
#include "logaudit/LogTypes.h"
#include "logaudit/pages/PageSupport.h"
#include "logaudit/pages/WebHandlers.h"
#include "velto/base/Log.h"
#include "velto/base/common.h"
#include "velto/service/Loadable.h"
#include "velto/settings/SettingsVocabulary.h"
#include "velto/validators/PathValidator.h"
#include "velto/validators/Validators.h"
#include "velto/web/ConsoleSite.h"
#include "velto/web/Field.h"
#include "velto/web/NotificationArea.h"
#include "velto/web/PageTemplate.h"
#include "velto/web/Session.h"
#include "velto/web/WebValidators.h"

namespace LogAudit {

using namespace Pages;
using Velto::NotificationArea;
using Velto::PageTemplate;

namespace {

Velto::log::Logger lg("---");

const char* const kPolicySource = "The log monitor is controlled by a policy and cannot be changed";

// The log type whose form leaves the line options to the type (the form's script disables them).
constexpr std::int32_t kNcrLogTypeId = 14;

// The marks are filled from two sides: LOGS and NotApplied take the texts handed to
// setListTemplate, while ui_add and log_count carry the names of form fields. The header has eight
// columns, a number that kListRow and the colspan of the row for an empty list have to match.
const char* const kListTemplate =
    "<h1 class=\"main-header\"><i class=\"fa fa-chevron-right\"></i> Log Configuration</h1>"
    "<p>The following log files are being monitored by Velto:</p>"
    "<table class=\"orvane-log-configuration-table\"><thead><tr><th>Actions</th><th>Policy</th>"
    "<th>Log Type</th><th>Lines/Event</th><th>Log File or Directory</th><th>Log File Format</th>"
    "<th>Matching File(s)</th><th>Log Error(s)</th></tr></thead><tbody>@@@LOGS@@@</tbody></table>"
    "<p>Select this button to add a new log monitor. @@@ui_add@@@</p>@@@NotApplied@@@"
    "<div class=\"overlay file-list-viewer hidden\"><div class=\"title\"><span class=\"sub-title\"></span>"
    "<span class=\"close-overlay\">CLOSE</span></div><div class=\"content\"></div></div>"
    "@@@GPODescription@@@@@@log_count@@@";

// kListScript depends on this markup: it reads the text of the matching-files and log-errors spans
// and writes its summary into the message span directly after each. An element put between the two
// would leave next('span.message') empty, and the summary would not appear.
const char* const kListRow =
    "<tr><td>@@@Delete@@@ @@@Modify@@@</td><td>@@@Log_GPO@@@</td><td>@@@LogType@@@</td>"
    "<td>@@@LinesEvent@@@</td><td>@@@LogFileDirectory@@@</td><td>@@@LogFileFormat@@@</td>"
    "<td><span class=\"matching-files\">@@@MatchingFile@@@</span><span class=\"message\"></span></td>"
    "<td><span class=\"log-errors\">@@@LogErrors@@@</span><span class=\"message\"></span></td></tr>";

// Names are read from the spans' text, so a file name is never markup.
const char* const kListScript = R"(<script>
(function ($) {
  var lists = [];
  $('span.matching-files, span.log-errors').each(function (i) {
    var span = $(this);
    var files = span.hasClass('matching-files');
    var names = span.text().split(',').filter(function (name) { return name.length > 0; });
    lists.push(names);
    var message = span.next('span.message');
    if (names.length === 0) {
      message.text('No ' + (files ? 'matches' : 'errors'));
      return;
    }
    var view = $('<button type="button" class="view-files">View</button>');
    view.attr('data-row', i).attr('data-title', files ? 'Files' : 'Errors');
    var count = names.length + (files ? ' matching' : ' error' + (names.length > 1 ? 's' : ''));
    message.empty().append(view).append(document.createTextNode(' ' + count));
  });
  $(document).on('click', 'button.view-files', function () {
    var overlay = $('.file-list-viewer');
    overlay.find('.sub-title').text($(this).attr('data-title'));
    var content = overlay.find('.content');
    $.each(lists[Number($(this).attr('data-row'))] || [], function (index, name) {
      content.append($('<div></div>').text(name));
    });
    overlay.toggleClass('hidden');
  });
  $(document).on('click', '.close-overlay', function () {
    var overlay = $('.file-list-viewer');
    overlay.toggleClass('hidden');
    overlay.find('.content').empty();
  });
}(jQuery));
</script>)";

// The closing script element defines the globals that kFormScript reads when the page is ready.
// Renaming multiLineFormatNoInput or logNameFormatShowNumberOfFilesForIds here means renaming it
// there too, and the number_of_files class is what that script looks up to hide the count.
const char* const kFormTemplate =
    "<h1 class=\"main-header\"><i class=\"fa fa-chevron-right\"></i> Log Configuration</h1>@@@Replaces@@@"
    "<table class=\"form-table\"><thead><tr><th colspan=\"2\">The following parameters of the Velto log inputs "
    "may be set:</th></tr></thead><tbody>"
    "<tr><td>Select the Log Type</td><td>@@@str_log_type@@@ @@@custom_log_type@@@</td></tr>"
    "<tr><td>Multi-Line Format</td><td>@@@multiline@@@ @@@multiline_input@@@</td></tr>"
    "<tr><td>Send Comments<div class=\"supporting-text\">By default, lines starting with '#' will be ignored. "
    "Enable this option if you wish to collect these lines.</div></td>"
    "<td><label>@@@send_comments@@@ Yes, please include comments</label></td></tr>"
    "<tr><td>Log File or Directory</td><td>@@@str_log_name@@@</td></tr>"
    "<tr><td>Log Name Format<div class=\"supporting-text\">A percent sign (&#37;) is used to represent the date "
    "format YYMMDD. Wildcards are acceptable.<br>E.g. log names like ISALOG_20120213_WEB_000.w3c would be "
    "represented as ISALOG_20&#37;WEB*.w3c.<br>If this field is not defined, the first matching entry is "
    "used.</div></td><td>@@@str_log_format@@@ (Only used with 'Log Directory')<br>@@@directory_files_options@@@"
    "<div class=\"number_of_files add-gap-top\">Number of files (1-65535) @@@number_of_files@@@</div></td></tr>"
    "</tbody></table>@@@log_count@@@<p>@@@ui_ChangeConfiguration@@@ @@@ui_reset@@@</p>@@@GPODescription@@@"
    "<script>var logTypeFormat = true; var multiLineFormatNoInput = @@@JSON_MULTI_LINE_FORMAT_NO_INPUT@@@; "
    "var logNameFormatShowNumberOfFilesForIds = @@@JSON_LOG_NAME_FORMAT_NUM_FILES_REQUIRED@@@;</script>";

// The custom name box is shown when the last option of the type list is chosen, so the script
// relies on logTypeOptions() putting the custom type last. A disabled input is not posted by a
// browser, which is why buildLogForm gives the matching fields a setOptionalInPost condition; a
// change to one side needs the same change on the other.
const char* const kFormScript = R"(<script>
(function ($) {
  var ncr_log_id = @@@ncr_log_id@@@;
  function logType() {
    var select = $('select[name=str_log_type]');
    var custom = $('input[name=custom_log_type]');
    if (select.val() === select.find('option').last().val()) {
      custom.removeClass('hidden').prop('disabled', false);
    } else {
      custom.addClass('hidden').prop('disabled', true);
    }
    var ncr = Number(select.val()) === ncr_log_id;
    $('input[name=multiline]').prop('disabled', ncr);
    $('input[name=send_comments]').prop('disabled', ncr);
  }
  function lineType() {
    var input = $('input[name=multiline_input]');
    if (multiLineFormatNoInput.indexOf(Number($('input[name=multiline]:checked').val())) >= 0) {
      input.addClass('hidden').prop('disabled', true);
    } else {
      input.removeClass('hidden').prop('disabled', false);
    }
  }
  function filesOption() {
    var holder = $('.number_of_files');
    if (!holder.length) {
      return;
    }
    var wanted = Number($('input[name=directory_files_options]:checked').val());
    var shown = logNameFormatShowNumberOfFilesForIds.indexOf(wanted) >= 0;
    holder.toggleClass('hidden', !shown);
    holder.find('input').prop('disabled', !shown);
  }
  $(document).on('change', 'select[name=str_log_type]', logType);
  $(document).on('change', 'input[name=multiline]', lineType);
  $(document).on('change', 'input[name=directory_files_options]', filesOption);
  $(function () { logType(); lineType(); filesOption(); });
}(jQuery));
</script>)";

// What a stored source text holds, as far as it reads field by field in the order of the text form.
struct StoredSource {
    // Each member stays unset when its field could not be read, which keeps "not there" apart from
    // a stored 0 or an empty text. The callers choose their own fallback for an unset member.
    boost::optional<std::int32_t> logType;
    boost::optional<std::string> logValue;
    boost::optional<std::int32_t> lineType;
    boost::optional<std::string> lineValue;
    // Same ids as the directory_files_options radio group, 0 to 4. For 3 and 4 the value beside it
    // is the number of files.
    boost::optional<std::int32_t> watchType;
    boost::optional<std::string> watchValue;
    boost::optional<std::string> dirFilter;
    boost::optional<std::string> fileFilter;
    // Bit set; the form reads FileWatchDirective::SEND_COMMENTS from it.
    boost::optional<std::int32_t> features;
};

// Pulls the fields out of one StoredFields reader, one after the other. The calls share that
// reader and follow the order of the text form, so they must not be rearranged.
StoredSource readStoredSource(const std::string& text)
{
    StoredSource read;
    StoredFields fields(text);
    read.logType = fields.number("logtype");
    // The second name passed to quoted() is the field that comes next in the text. Adding a field
    // between two others therefore also changes the call before it.
    read.logValue = fields.quoted("logval", "linetype");
    read.lineType = fields.number("linetype");
    read.lineValue = fields.quoted("lineval", "watchtype");
    read.watchType = fields.number("watchtype");
    read.watchValue = fields.quoted("watchval", "dirfilter");
    read.dirFilter = fields.quoted("dirfilter", "filefilter");
    read.fileFilter = fields.quoted("filefilter", "features");
    read.features = fields.number("features");
    return read;
}

// The source list's columns of a skipped source: log type, lines per event, path, file filter.
std::vector<std::string> storedSourceCells(const std::string& text)
{
    const StoredSource read = readStoredSource(text);
    // With none of the four shown columns readable, the result is an empty vector instead of four
    // blank cells. A log value or line value alone does not count, since neither can be shown
    // without its type number.
    if (!read.logType && !read.lineType && !read.dirFilter && !read.fileFilter) {
        return {};
    }
    // Four cells, in the order of the headings that buildLogListForm passes to skippedTable. If
    // just the log type could be read, the result is its name followed by three empty texts, so
    // the columns still line up.
    return {read.logType ? logTypeName(makeLogType(*read.logType, read.logValue.value_or(std::string())))
                         : std::string(),
            read.lineType ? lineTypeText(makeLineType(*read.lineType, read.lineValue.value_or(std::string())))
                          : std::string(),
            read.dirFilter.value_or(std::string()), read.fileFilter.value_or(std::string())};
}

// The C conversion of the number that starts a text: blanks and a sign, digits up to the first
// other character, 0 without digits; clamped so a long run of digits stays out of range.
long leadingNumber(const std::string& text)
{
    // For example "12 lines" gives 12, "abc" gives 0 and "-3" gives -3; the last two fall below
    // the lower limit of 1 that applyLogForm checks. Base 10 is fixed, so "010" is ten and not
    // eight.
    return std::strtol(text.c_str(), nullptr, 10);
}

}  // namespace

// ----- "/log" ------------------------------------------------------------------------------------------

Velto::Form WebHandlers::buildLogListForm()
{
    // May be null when no driver is loaded. The list is still drawn from the configuration, with
    // empty texts for the matching files and the errors.
    const std::shared_ptr<Driver> loaded = loadedDriver();
    Velto::Form form("Log", "/log");
    auto add = std::make_shared<Velto::Button>(Velto::Button::SUBMIT, "ui_add");
    add->setValue("Add");
    auto count = std::make_shared<Velto::HiddenField>("log_count");

    // One template object serves all the rows. Each pass of the loop sets every mark of kListRow
    // again before render(), so a new mark in the row needs its own set call in the loop.
    PageTemplate row(kListRow);
    std::string rows;
    const DirectiveList& directives = configuration->getDirectives();
    for (const auto& directive : directives) {
        const std::string& uuid = directive->getUuid();
        // The uuid makes the button's name unique within the form. It is also put in auxText, from
        // which logPage takes it when the button is pressed, so the name never has to be taken
        // apart.
        auto modify = std::make_shared<Velto::Button>(Velto::Button::SUBMIT, "modify-" + uuid);
        modify->setValue("Modify");
        modify->setAuxText(uuid);
        // A read-only source keeps its row but has both buttons locked. logPage tests the source
        // again when a button is pressed.
        modify->setReadOnly(directive->isReadOnly());
        auto remove = std::make_shared<Velto::Button>(Velto::Button::SUBMIT, "delete-" + uuid);
        remove->setValue("Delete");
        remove->setAuxText(uuid);
        remove->setReadOnly(directive->isReadOnly());
        row.setMarkup("Modify", modify->render(), PageTemplate::ONE_SHOT);
        row.setMarkup("Delete", remove->render(), PageTemplate::ONE_SHOT);
        form.fields.push_back(modify);
        form.fields.push_back(remove);

        // The last argument is true for a source whose state is indeterminate, meaning it has not
        // been saved yet.
        row.setMarkup("Log_GPO",
                      policyMarker(*site, directive->getSource(), boost::indeterminate(directive->getState())),
                      PageTemplate::ONE_SHOT);
        row.setMarkup("LogType", shownText(logTypeName(directive->getLogType())), PageTemplate::ONE_SHOT);
        row.setMarkup("LinesEvent", shownText(lineTypeText(directive->getLineType())), PageTemplate::ONE_SHOT);
        row.setMarkup("LogFileDirectory", shownText(directive->getDirFilter()), PageTemplate::ONE_SHOT);
        row.setMarkup("LogFileFormat", shownText(directive->getFileFilter()), PageTemplate::ONE_SHOT);
        // File names and watch errors come from the disk (a name may hold '<'): escaped like every
        // other text.
        row.set("MatchingFile", loaded ? loaded->getMatchingFiles(directive) : std::string(), PageTemplate::ONE_SHOT);
        // kListScript splits this text at commas and counts the names that are not empty.
        // "a.log,b.log" in the files column becomes a View button with "2 matching", a single name
        // in this column becomes "1 error", and an empty text becomes "No errors".
        row.set("LogErrors", loaded ? loaded->getWatchErrors(directive) : std::string(), PageTemplate::ONE_SHOT);
        rows += row.render();
    }
    count->setNumber(directives.size());
    if (directives.empty()) {
        rows = "<tr><td colspan='8'>There are no current log monitors active.</td></tr>";
    }
    // True as soon as one saved source comes from a layer other than "LR". A source from "LR", or
    // one with an indeterminate state, leaves it unchanged, so an empty list gives false.
    bool policy = false;
    for (const auto& directive : directives) {
        // A source not saved yet is the local layer's.
        policy = policy || (directive->getSource() != "LR" && !boost::indeterminate(directive->getState()));
    }
    // The form is passed along with the section because the table of skipped sources belongs to
    // the same form; presses on its buttons are offered to actOnSkipped in logPage. The four
    // headings must stay in step with storedSourceCells.
    const std::string notApplied =
        skippedTable(form, Velto::Section::Log, "The following stored log monitors are not followed:",
                     {"Log Type", "Lines/Event", "Log File or Directory", "Log File Format"}, policy,
                     storedSourceCells);
    // Said only beside a row of another layer.
    if (policy) {
        site->notificationArea().setMessage("Displaying both local registry and GPO log configurations",
                                            NotificationArea::NOTICE);
    }
    form.fields.push_back(add);
    form.fields.push_back(count);

    // The script goes to the page frame and not into the form's template, so it is set on the site
    // separately from the list.
    site->pageFrame().setMarkup("SCRIPTS", kListScript, PageTemplate::ONE_SHOT);
    setListTemplate(*site, form, kListTemplate, "LOGS", rows, notApplied);
    return form;
}

// Hands listPage the two halves of the page: a builder that makes the form from the current
// configuration, and an action that answers a pressed button. The action either redirects, warns,
// or throws SessionInvalid for a button that fits no known case.
void WebHandlers::logPage(Request request, Reply reply, SessionPtr session)
{
    NotificationArea& notes = site->notificationArea();
    const auto act = [&](Velto::Field& button) {
        // Buttons of the skipped table come first. A true result means the press has been dealt
        // with; their entries are not among the directives, so the uuid lookup further down could
        // not find them.
        if (actOnSkipped(button, session, reply, Velto::Section::Log, "/log", "/setlog",
                         "The log monitor has been removed", kPolicySource)) {
            return;
        }
        const std::string uuid = button.auxText;
        const std::string action = button.getValue();
        // Tested before the lookup because the Add button has no uuid. Both the value and the name
        // must match, so a row button cannot start an Add.
        if (action == "Add" && button.name == "ui_add") {
            beginEdit(*session, reply, "Add", "/setlog");
            return;
        }
        if (action != "Modify" && action != "Delete") {
            throw SessionInvalid();
        }
        // The source is looked up afresh, since it may have been removed after the list was drawn,
        // for instance from another browser window. The press then ends as an invalid session and
        // changes nothing.
        const std::shared_ptr<WatchDirective> directive = findByUuid(configuration->getDirectives(), uuid);
        if (!directive) {
            throw SessionInvalid();
        }
        // Either flag is enough to refuse. The source may have become read-only after the button
        // was made, so the button's own flag does not settle it.
        if (directive->isReadOnly() || button.readOnly) {
            warnAt(reply, kPolicySource, "/log");
            return;
        }
        if (action == "Delete") {
            configuration->removeDirective(uuid);
            site->setConfigStatus(true);
            notes.add("The log monitor has been removed", NotificationArea::SUCCESS, false);
            reply->redirect("/log");
            return;
        }
        // The redirect to "/setlog" carries no id, so the session has to tell the form page which
        // source is meant. It is stored before beginEdit sends the browser there.
        session->values[kUuid] = uuid;
        beginEdit(*session, reply, "Modify", "/setlog");
    };
    listPage(request, reply, session, {"/log", [this] { return buildLogListForm(); }, act});
}

// ----- "/setlog" ---------------------------------------------------------------------------------------

Velto::Form WebHandlers::buildLogForm(const std::shared_ptr<WatchDirective>& directive)
{
    // A stored source and a skipped source's text both end in the LogFormValues overload, so the
    // fields are defined once. The initialiser goes by position: the last two values are both
    // texts, and swapping them would compile and put the path in the format field.
    return buildLogForm(LogFormValues{directive->getLogType(), directive->getLineType(), directive->getWatchType(),
                                      directive->getFeatures(), directive->getDirFilter(),
                                      directive->getFileFilter()});
}

Velto::Form WebHandlers::buildLogFormFromText(const std::string& text)
{
    // Read as a stored source is read, in the order of the text form; the values go to the form
    // without making a source of them (a source splits its path and logs what it cannot split).
    const WatchDirective defaults;
    // The reading stops short of building a source, so a text that is damaged in part still fills
    // what it can. If just the log type is readable, say 14, the form shows type 14 with the
    // default line and watch types and an empty path.
    const StoredSource read = readStoredSource(text);
    // The three type values start from a default source and are replaced where the text has them.
    // Features, path and file filter do not use those defaults: they are assigned below in any
    // case, as 0 or an empty text when unset.
    LogFormValues values{defaults.getLogType(), defaults.getLineType(), defaults.getWatchType(), 0, std::string(),
                         std::string()};
    if (read.logType) {
        values.logType = makeLogType(*read.logType, read.logValue.value_or(std::string()));
    }
    if (read.lineType) {
        values.lineType = makeLineType(*read.lineType, read.lineValue.value_or(std::string()));
    }
    if (read.watchType) {
        values.watchType = makeWatchType(*read.watchType, read.watchValue.value_or(std::string()));
    }
    // The reader gives a signed number while the features are unsigned. The conversion keeps the
    // bit pattern, so the test for SEND_COMMENTS gives the same answer on either side of it.
    values.features = static_cast<std::uint32_t>(read.features.value_or(0));
    values.dirFilter = read.dirFilter.value_or(std::string());
    values.fileFilter = read.fileFilter.value_or(std::string());
    return buildLogForm(values);
}

Velto::Form WebHandlers::buildLogForm(const LogFormValues& values)
{
    // Builds the form both for drawing and for taking a post. Some fields depend on others: the
    // read-only flags follow the values passed in, whereas the setOptionalInPost conditions look
    // at the other field's value when they are called, which by then may be a posted one.
    Velto::Form form("Log", "/setlog");
    const auto& logType = values.logType;
    const auto& lineType = values.lineType;
    const auto& watchType = values.watchType;

    auto type = std::make_shared<Velto::ComboBox>("str_log_type");
    type->options = logTypeOptions();
    type->setValue(std::to_string(logType.first));

    auto custom = std::make_shared<Velto::TextField>("custom_log_type", 0, 1023);
    custom->cssClass = "add-gap-top";
    custom->setAttributes("placeholder = \"Custom Event Name\"");
    custom->setValue(logType.second);
    // The name has a meaning just for the custom type, so it is locked for the others. kFormScript
    // does the same in the browser when another type is picked.
    custom->setReadOnly(logType.first != customLogTypeId);
    custom->validators.push_back(std::make_shared<Velto::SimpleFileNameValidator>());

    auto multiline = std::make_shared<Velto::RadioGroup>("multiline");
    // The option values are the line type ids themselves; applyLogForm checks the input according
    // to 0, 1 or 2. A new option needs a branch there.
    multiline->options = {{"0", "Single line only"},
                          {"1", "Fixed number of lines"},
                          {"2", "Line separating events (case sensitive)"}};
    multiline->setValue(std::to_string(lineType.first));

    auto multilineInput = std::make_shared<Velto::TextField>("multiline_input", 0, 1023);
    multilineInput->setValue(lineType.second);
    multilineInput->setReadOnly(lineType.first == 0);

    auto comments = std::make_shared<Velto::CheckBox>("send_comments");
    comments->setValue((values.features & FileWatchDirective::SEND_COMMENTS) != 0 ? "on" : "");

    auto path = std::make_shared<Velto::TextField>("str_log_name", 58, 1023);
    path->setValue(values.dirFilter);
    path->validators.push_back(std::make_shared<Velto::PathValidator>(std::string()));
    path->validators.push_back(std::make_shared<Velto::DirFilterValidator>());

    auto format = std::make_shared<Velto::TextField>("str_log_format", 0, 1023);
    format->setValue(values.fileFilter);
    format->validators.push_back(std::make_shared<Velto::FileFilterValidator>());

    auto files = std::make_shared<Velto::RadioGroup>("directory_files_options");
    // Ids 3 and 4 are the two choices that use number_of_files. The same pair appears in counted,
    // in the condition for numberOfFiles and in the JSON list given to the script; the four places
    // must agree.
    files->options = {{"0", "All matching files"},
                      {"1", "Last matching file"},
                      {"2", "First matching file"},
                      {"3", "Fixed number of first matching files"},
                      {"4", "Fixed number of last matching files"}};
    files->setValue(std::to_string(watchType.first));

    const bool counted = watchType.first == 3 || watchType.first == 4;
    auto numberOfFiles = std::make_shared<Velto::TextField>("number_of_files", 0, 5);
    // A stored value is shown just for the counted choices: type 3 with "5" shows an editable 5,
    // while type 1 shows a locked 1. The 1 also lies within the validator's range, so the field
    // holds an acceptable number when it is not in use.
    numberOfFiles->setValue(counted ? watchType.second : std::string("1"));
    numberOfFiles->setReadOnly(!counted);
    numberOfFiles->validators.push_back(std::make_shared<Velto::NumberValidator<>>(1, 65535));

    auto count = std::make_shared<Velto::HiddenField>("log_count");
    count->setValue("0");
    auto submit = std::make_shared<Velto::Button>(Velto::Button::SUBMIT, "ui_ChangeConfiguration");
    submit->setValue("Change Configuration");
    auto reset = std::make_shared<Velto::Button>(Velto::Button::RESET, "ui_reset");
    reset->setValue("Reset Form");

    // The form's script disables what the chosen options leave unused; a browser leaves those out.
    custom->setOptionalInPost([type] { return type->getValue() == std::to_string(customLogTypeId); });
    // Each condition is true in the cases where the script leaves the field enabled, and so where
    // the browser sends it. The lambdas hold shared pointers to the other field; capturing the
    // field itself would make a cycle that keeps it from being freed.
    multiline->setOptionalInPost([type] { return type->getValue() != std::to_string(kNcrLogTypeId); });
    multilineInput->setOptionalInPost([multiline] { return multiline->getValue() != "0"; });
    numberOfFiles->setOptionalInPost([files] {
        return files->getValue() == "3" || files->getValue() == "4";
    });

    // The same objects that the conditions captured go into the form. Replacing one by a copy
    // would leave its condition looking at a value that a post does not change.
    form.fields = {type, custom, multiline, multilineInput, comments, path, format, files, numberOfFiles,
                   count, submit, reset};

    PageTemplate body(kFormTemplate);
    body.setMarkup("GPODescription", site->policyDescription(), PageTemplate::PERSISTENT);
    // The ids for which the script hides the line input. It mirrors the multiline condition above,
    // which expects an input for anything but "0".
    body.setMarkup("JSON_MULTI_LINE_FORMAT_NO_INPUT", "[0]", PageTemplate::PERSISTENT);
    body.setMarkup("JSON_LOG_NAME_FORMAT_NUM_FILES_REQUIRED", "[3, 4]", PageTemplate::PERSISTENT);
    form.setTemplate(body);
    return form;
}

// Turns a validated form into a stored source. Returns true once the source is saved; on false a
// message is already in the notification area and neither the source nor the configuration has
// been touched, so the caller can offer the form again.
bool WebHandlers::applyLogForm(Velto::Form& form, const std::shared_ptr<WatchDirective>& directive)
{
    NotificationArea& notes = site->notificationArea();
    if (!directive) {
        notes.add("Error saving log configuration", NotificationArea::ERROR, false);
        return false;
    }
    // A field the form does not have reads as an empty text here and as 0 in number() below, so
    // the checks that follow need no null tests.
    auto value = [&form](const char* name) {
        const auto field = form.getField(name);
        return field ? field->getValue() : std::string();
    };
    auto number = [&form](const char* name) {
        const auto field = form.getField(name);
        return field ? field->intValue() : 0;
    };
    const bool keepComments = number("send_comments") != 0;
    const std::int32_t logType = number("str_log_type");
    const std::string customName = value("custom_log_type");
    // The form's name field is not tied to the type by its validator, so the pair is checked here:
    // a custom type needs a name, and for other types an empty one is accepted.
    if (logType == customLogTypeId && customName.empty()) {
        notes.setMessage("Custom event name cannot be empty", NotificationArea::ERROR);
        return false;
    }
    const auto logTypeValue = makeLogType(logType, customName);
    const auto watchTypeValue = makeWatchType(number("directory_files_options"), value("number_of_files"));
    const std::string fileFormat = value("str_log_format");
    const std::string path = value("str_log_name");
    if (path.empty()) {
        notes.setMessage("'Log File or Directory' must contain 1-512 characters", NotificationArea::ERROR);
        return false;
    }
    const std::int32_t lineType = number("multiline");
    const std::string input = value("multiline_input");
    WatchDirective::LineTypeValue lineTypeValue(lineType, input);
    if (lineType == 1) {
        // The limits are inclusive: "1" and "65535" pass, "0" and "65536" are refused. An empty
        // input gives 0 and is refused as well. The number serves for this check; the source
        // receives the text as entered.
        const long lines = leadingNumber(input);
        if (lines < 1 || lines > 65535) {
            notes.add("Give valid numeric value between (1-65535) for 'Fixed number of lines': " + input,
                      NotificationArea::ERROR, false);
            return false;
        }
    } else if (lineType == 2) {
        if (input.empty()) {
            notes.add("No or invalid input given for 'Line separating events': " + input, NotificationArea::ERROR,
                      false);
            return false;
        }
    } else if (lineType == 0) {
        // For single lines the input is hidden and may be missing from the post, so a fixed "1"
        // replaces whatever the field holds.
        lineTypeValue = WatchDirective::LineTypeValue(0, "1");
    }

    // The source is changed only once its stored form is known to read back: a value the text form
    // cannot hold (a '"') is refused without touching the source or the configuration.
    WatchDirective candidate(*directive);
    // Takes the same arguments as the set() on the real source below. The two calls must stay
    // identical, or the check would vouch for values other than those that are saved.
    candidate.set(keepComments ? FileWatchDirective::SEND_COMMENTS : 0, logTypeValue, watchTypeValue, lineTypeValue,
                  path, fileFormat);
    const std::string problem = candidate.storageProblem();
    if (!problem.empty()) {
        notes.add(problem, NotificationArea::ERROR, false);
        return false;
    }
    directive->set(keepComments ? FileWatchDirective::SEND_COMMENTS : 0, logTypeValue, watchTypeValue, lineTypeValue,
                   path, fileFormat);
    // Saved first, then handed to the driver, which may not be loaded. In that case the source is
    // just stored and no watch is created here.
    configuration->saveDirective(directive);
    // The caller holds the module's mutex (the page lock).
    if (const std::shared_ptr<Driver> loaded = loadedDriver()) {
        loaded->createWatch(directive);
    }
    return true;
}

void WebHandlers::setLogPage(Request request, Reply reply, SessionPtr session)
{
    NotificationArea& notes = site->notificationArea();
    PageTemplate script(kFormScript);
    // Fills the type id into the script, so the constant in this file is the one place where it is
    // defined. It must be set before script.render() runs for the page description below.
    script.set("ncr_log_id", static_cast<std::uint32_t>(kNcrLogTypeId), PageTemplate::ONE_SHOT);
    // Describes this form to the shared helpers postedEntry and showForm: which section and paths
    // it belongs to, and how to find, copy, create and draw an entry. Initialised by position, so
    // the order of the callbacks matters.
    const FormPage<WatchDirective> page{
        Velto::Section::Log,
        "log monitor",
        "/log",
        "/setlog",
        kDirective,
        kPolicySource,
        [this](const std::string& id) { return findByUuid(configuration->getDirectives(), id); },
        [this](const std::string& id) { return configuration->copyDirective(id); },
        // A blank source: the defaults without a path split, which has no path to split yet (an empty
        // form is not an error worth a log record).
        [] { return std::make_shared<WatchDirective>(); },
        [this](const std::shared_ptr<WatchDirective>& directive) { return buildLogForm(directive); },
        [this](const std::string& text) { return buildLogFormFromText(text); },
        script.render()};

    if (isPost(request)) {
        Velto::Form form("Log", "/setlog");
        try {
            // Receives the still empty form by reference, and validate() then works on what it
            // holds. Without an entry the handler leaves at once and adds nothing to the reply.
            const auto directive = postedEntry(request, reply, *session, form, page);
            if (!directive) {
                return;
            }
            // Comes before applyLogForm, which relies on the validators for the path, the filters
            // and the file count. A failure throws and ends like a refusal by applyLogForm: a
            // message, and the form again through retryForm.
            form.validate();
            if (applyLogForm(form, directive)) {
                // The skipped entry gives way only after the new source has been saved, so a
                // refused form leaves it in place. The new uuid is passed to connect the two.
                if (sessionText(*session, kAction) == std::string("Replace")) {
                    configuration->replaceSkipped(Velto::Section::Log,
                                                  sessionText(*session, kReplaces).value_or(std::string()),
                                                  directive->getUuid());
                }
                site->setConfigStatus(true);
                notes.add("Log configuration updated successfully", NotificationArea::SUCCESS, false);
                reply->redirect("/log");
                return;
            }
            retryForm(*session, reply, form, "/setlog");
        } catch (const Velto::ValidationException& e) {
            notes.setMessage(e.what(), NotificationArea::ERROR);
            retryForm(*session, reply, form, "/setlog");
        } catch (const SessionInvalid&) {
            // Nothing of the post is taken: the form is drawn afresh while an edit is under way.
            warnAt(reply, kSessionInvalid, sessionText(*session, kAction) ? "/setlog" : "/");
        } catch (const std::exception&) {
            warnAt(reply, kSessionInvalid, "/");
        }
        return;
    }

    // Without an edit under way there is nothing to draw, and the handler returns without going on
    // to the form.
    const boost::optional<std::string> action = editAction(reply, *session, "/log");
    if (!action) {
        return;
    }
    try {
        showForm(reply, session, *action, page);
    } catch (const Velto::ValidationException& e) {
        // Leads to the start page and not back to "/setlog", because a redirect there would run
        // this same request again and could fail the same way without end.
        notes.setMessage(e.what(), NotificationArea::ERROR);
        reply->redirect("/");
    } catch (const std::exception&) {
        warnAt(reply, kSessionInvalid, "/");
    }
}

}  // namespace LogAudit
