// The filter list ("/filter"), the filter form ("/setfilter") and the applying of that form.
#include <exception>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/optional.hpp>
#include <boost/regex.hpp>

#include "http/server/reply.h"
#include "http/server/request.h"
#include "logaudit/pages/PageSupport.h"
#include "logaudit/pages/WebHandlers.h"
#include "velto/base/Log.h"
#include "velto/base/common.h"
#include "velto/events/RecordFields.h"
#include "velto/settings/SettingsVocabulary.h"
#include "velto/validators/Validators.h"
#include "velto/web/AlertLevelRow.h"
#include "velto/web/ConsoleSite.h"
#include "velto/web/Field.h"
#include "velto/web/NotificationArea.h"
#include "velto/web/PageTemplate.h"
#include "velto/web/Session.h"

namespace LogAudit {

using namespace Pages;
using Velto::NotificationArea;
using Velto::PageTemplate;

namespace {

Velto::log::Logger lg("---");

const char* const kPolicyFilter = "The log filter is controlled by a policy and cannot be changed";

// The marker names tie this text to buildFilterListForm: ui_add and filter_count are names of its
// fields, and FILTERS is the name it passes with the joined rows. The row for an empty list spans
// the six columns, so a new column changes that number too.
const char* const kListTemplate =
    "<h1 class=\"main-header\"><i class=\"fa fa-chevron-right\"></i> Log Filter Configuration</h1>"
    "<p>The following log filters are active:</p>"
    "<table class=\"orvane-filter-configuration-table\"><thead><tr><th>Action Required</th><th>Policy</th>"
    "<th>Criticality</th><th>User Include/Exclude</th><th>Search Term</th><th>Order</th></tr></thead>"
    "<tbody>@@@FILTERS@@@</tbody></table><p>@@@ui_add@@@</p>@@@NotApplied@@@@@@GPODescription@@@@@@filter_count@@@";

const char* const kListRow =
    "<tr class=\"row-@@@CRITICALITY@@@\"><td>@@@Delete@@@ @@@Modify@@@</td><td>@@@Filter_GPO@@@</td>"
    "<td class=\"severity-text\">@@@CRITICALITY@@@</td><td>@@@Include_Exclude@@@</td><td>@@@Search_Term@@@</td>"
    "<td>@@@Order@@@</td></tr>";

// str_match, dw_regex and str_match_type are field names: buildFilterForm makes the fields under
// them and applyFilterForm reads the post by them, so a rename has to reach all three places.
const char* const kFormTemplate =
    "<h1 class=\"main-header\"><i class=\"fa fa-chevron-right\"></i> Log Filter Configuration</h1>@@@Replaces@@@"
    "<table class=\"form-table\"><thead><tr><th colspan=\"2\">The following parameters of the VELTO log filter "
    "may be set:</th></tr></thead><tbody>"
    "<tr><td>Select the Match Type</td><td>@@@str_match_type@@@</td></tr>"
    "<tr><td>General Search Term<div class=\"supporting-text\">Wildcards accepted</div></td>"
    "<td>@@@str_match@@@ @@@dw_regex@@@ Regular expression</td></tr>"
    "@@@Criticalities@@@</tbody></table><p>@@@ui_ChangeConfiguration@@@ @@@ui_reset@@@</p>@@@filter_count@@@";

// Gives the level list the class of its chosen option, on load and again at each change. The || ''
// matters: for an option without a class jQuery would be handed undefined and leave the earlier
// class in place.
const char* const kFormScript = R"(<script>
(function ($) {
  function paint() {
    var select = $('select[name=VeltoAlertLevel]');
    select.attr('class', select.find('option:selected').attr('class') || '');
  }
  $(document).on('change', 'select[name=VeltoAlertLevel]', paint);
  $(paint);
}(jQuery));
</script>)";

// What a stored filter text holds, as far as it reads field by field.
struct StoredFilter {
    // An empty optional means that the field could not be read, which is not the same as a zero or
    // an empty text; buildFilterFormFromText fills such gaps with defaults.
    boost::optional<Velto::EventCriticality> criticality;
    Filter::MatchType matchType = Filter::INCLUDE;
    boost::optional<std::string> matchText;
    boost::optional<bool> isRegex;
};

StoredFilter readStoredFilter(const std::string& text)
{
    StoredFilter read;
    StoredFields fields(text);
    if (const auto numbers = fields.run("criticality", "0123456789,")) {
        // Repaired field by field as the load repairs them.
        Velto::RecordFields record;
        Velto::splitRecordFields(*numbers, std::string(), record);
        Velto::EventCriticality criticality;
        // The numbers go into a local first, so a parse that throws halfway leaves
        // read.criticality empty, not half filled. The other fields are still read after a
        // failure.
        try {
            Velto::parseRecordNumbers(criticality, record);
            read.criticality = criticality;
        } catch (const std::logic_error&) {
        }
    }
    // The name tells include from exclude: match! is tried only when match is missing, and EXCLUDE
    // is set only once a text was found under it. With neither, matchType stays INCLUDE without
    // meaning anything, so storedFilterCells leaves that cell blank.
    read.matchText = fields.quoted("match", "regex");
    if (!read.matchText) {
        read.matchText = fields.quoted("match!", "regex");
        if (read.matchText) {
            read.matchType = Filter::EXCLUDE;
        }
    }
    if (const auto regex = fields.number("regex")) {
        read.isRegex = *regex != 0;
    }
    return read;
}

// The filter list's columns of a skipped filter: criticality, include or exclude, search term.
std::vector<std::string> storedFilterCells(const std::string& text)
{
    const StoredFilter read = readStoredFilter(text);
    // A text with neither gives no cells at all; a regex flag alone does not count. Otherwise the
    // three cells follow the order of the headings that buildFilterListForm gives to skippedTable.
    if (!read.criticality && !read.matchText) {
        return {};
    }
    return {read.criticality ? Velto::criticalityToString(read.criticality->veltoCriticality) : std::string(),
            read.matchText ? (read.matchType == Filter::EXCLUDE ? "Exclude" : "Include") : std::string(),
            read.matchText.value_or(std::string())};
}

}  // namespace

// ----- "/filter" ---------------------------------------------------------------------------------------

Velto::Form WebHandlers::buildFilterListForm()
{
    Velto::Form form("Filter", "/filter");
    const FilterList& filters = configuration->getFilters();
    auto count = std::make_shared<Velto::HiddenField>("filter_count");
    count->setNumber(filters.size());
    form.fields.push_back(count);
    // Made before the loop because the loop sets its read-only state, and added to the form only
    // after the rows and the skipped table.
    auto add = std::make_shared<Velto::Button>(Velto::Button::SUBMIT, "ui_add");
    add->setValue("Add");

    PageTemplate row(kListRow);
    std::string rows;
    bool first = true;
    for (const auto& filter : filters) {
        const std::string& uuid = filter->getUuid();
        const bool readOnly = filter->isReadOnly();
        // Adds a button to the form and returns its markup for the row: the page shows the one,
        // filterPage acts on the other. The uuid in the name keeps the rows' buttons apart, and
        // the aux text hands that uuid to filterPage.
        auto button = [&](const std::string& prefix, const char* value) {
            auto made = std::make_shared<Velto::Button>(Velto::Button::SUBMIT, prefix + uuid);
            made->setValue(value);
            made->setAuxText(uuid);
            made->setReadOnly(readOnly);
            form.fields.push_back(made);
            return made->render();
        };
        row.setMarkup("Modify", button("modify-", "Modify"), PageTemplate::ONE_SHOT);
        row.setMarkup("Delete", button("delete-", "Delete"), PageTemplate::ONE_SHOT);
        // One move button per row reaches any order: with filters A, B and C, A gets Down and the
        // others Up, and B goes last when C moves up.
        row.setMarkup("Order", first ? button("movedown-", "Down") : button("moveup-", "Up"), PageTemplate::ONE_SHOT);
        first = false;
        row.setMarkup("Filter_GPO",
                      policyMarker(*site, filter->getSource(), boost::indeterminate(filter->getState())),
                      PageTemplate::ONE_SHOT);
        row.set("CRITICALITY", Velto::criticalityToString(filter->getCriticality().veltoCriticality),
                PageTemplate::ONE_SHOT);
        row.set("Include_Exclude", filter->getMatchType() == Filter::EXCLUDE ? "Exclude" : "Include",
                PageTemplate::ONE_SHOT);
        row.setMarkup("Search_Term", shownText(filter->getMatchText()), PageTemplate::ONE_SHOT);
        add->setReadOnly(readOnly);
        rows += row.render();
    }
    if (filters.empty()) {
        count->setValue("0");
        rows = "<tr><td colspan='6'>There are no current log filters active.</td></tr>";
        site->notificationArea().setMessage("Events will not be generated until a matching filter is configured.",
                                            NotificationArea::WARNING);
    }
    bool policy = false;
    const std::string notApplied =
        skippedTable(form, Velto::Section::Filter, "The following stored log filters are not applied:",
                     {"Criticality", "User Include/Exclude", "Search Term"}, policy, storedFilterCells);
    form.fields.push_back(add);

    setListTemplate(*site, form, kListTemplate, "FILTERS", rows, notApplied);
    return form;
}

void WebHandlers::filterPage(Request request, Reply reply, SessionPtr session)
{
    NotificationArea& notes = site->notificationArea();
    // Clears warnings left from an earlier view; buildFilterListForm sets the one for an empty
    // list again if it still applies.
    notes.removeLevel(NotificationArea::WARNING);
    if (configuration->hasPolicyFilters()) {
        notes.setMessage("Local registry Log Filters were found and ignored due to GPO log filters",
                         NotificationArea::WARNING);
    }
    const auto act = [&](Velto::Field& button) {
        // Comes first because a skipped filter is not among the loaded ones: further down its
        // button would count as an unknown uuid and throw SessionInvalid. True means the press has
        // been dealt with.
        if (actOnSkipped(button, session, reply, Velto::Section::Filter, "/filter", "/setfilter",
                         "The log filter has been removed", kPolicyFilter)) {
            return;
        }
        // The label is the action: it is compared with the words set in buildFilterListForm, so
        // changing a label there means changing it here.
        const std::string action = button.getValue();
        if (button.readOnly) {
            warnAt(reply, kPolicyFilter, "/filter");
            return;
        }
        if (action == "Add" && button.name == "ui_add") {
            beginEdit(*session, reply, "Add", "/setfilter");
            return;
        }
        const std::string uuid = button.auxText;
        const std::shared_ptr<Filter> filter = findByUuid(configuration->getFilters(), uuid);
        // Catches a filter that has gone since the page was drawn as well as an unknown action.
        // Below this point filter is set and action is one of these four.
        if (!filter || (action != "Delete" && action != "Modify" && action != "Down" && action != "Up")) {
            throw SessionInvalid();
        }
        if (filter->isReadOnly()) {
            warnAt(reply, kPolicyFilter, "/filter");
            return;
        }
        if (action == "Modify") {
            session->values[kUuid] = uuid;
            beginEdit(*session, reply, "Modify", "/setfilter");
            return;
        }
        if (action == "Delete") {
            configuration->removeFilter(uuid);
            site->setConfigStatus(true);
            notes.setMessage("The log filter has been removed", NotificationArea::SUCCESS);
        } else {
            // A local filter never changes places with one a policy owns.
            const FilterList& filters = configuration->getFilters();
            std::size_t at = 0;
            while (at < filters.size() && filters[at] != filter) {
                ++at;
            }
            // For the first filter at - 1 wraps to the largest size_t, but the next test takes
            // that case out before the index is used. For the last, Down gives filters.size():
            // with three filters at is 2 and other is 3, so no neighbour is read and
            // moveFilterDown is called.
            const std::size_t other = action == "Down" ? at + 1 : at - 1;
            if (at == 0 && action == "Up") {
                // Already first.
            } else if (other < filters.size() && filters[other]->isReadOnly()) {
                warnAt(reply, kPolicyFilter, "/filter");
                return;
            } else if (action == "Down") {
                configuration->moveFilterDown(uuid);
            } else {
                configuration->moveFilterUp(uuid);
            }
            site->setConfigStatus(true);
        }
        // Redirecting after the post keeps a page reload from repeating the delete or the move.
        reply->redirect("/filter");
    };
    // The form is passed as a function, so it is built when listPage asks for it. act holds
    // references to this call's arguments and must not be kept beyond the call.
    listPage(request, reply, session, {"/filter", [this] { return buildFilterListForm(); }, act});
}

// ----- "/setfilter" ------------------------------------------------------------------------------------

Velto::Form WebHandlers::buildFilterForm(const std::shared_ptr<Filter>& filter)
{
    // A live filter and a stored text both come down to FilterFormValues, so the fields are laid
    // out in one place.
    return buildFilterForm(FilterFormValues{filter->getMatchType(), filter->getMatchText(), filter->getIsRegex() != 0,
                                            filter->getCriticality()});
}

Velto::Form WebHandlers::buildFilterFormFromText(const std::string& text)
{
    // A damaged text still gives a complete form: if only the criticality can be read, it is shown
    // beside the term and regex flag of a default Filter. The match type needs no fallback, as
    // readStoredFilter starts it at INCLUDE.
    const StoredFilter read = readStoredFilter(text);
    const Filter defaults;
    // The match text is shown as it is written, even a regular expression that does not compile: the
    // form's post says what is wrong with it.
    return buildFilterForm(FilterFormValues{read.matchType, read.matchText.value_or(defaults.getMatchText()),
                                            read.isRegex.value_or(defaults.getIsRegex() != 0),
                                            read.criticality.value_or(defaults.getCriticality())});
}

Velto::Form WebHandlers::buildFilterForm(const FilterFormValues& values)
{
    Velto::Form form("Filter", "/setfilter");
    auto match = std::make_shared<Velto::TextField>("str_match", 60, 512);
    match->setValue(values.matchText);
    auto regex = std::make_shared<Velto::CheckBox>("dw_regex");
    regex->setValue(values.isRegex ? "on" : "");
    auto matchType = std::make_shared<Velto::RadioGroup>("str_match_type");
    // The option values have to equal the numbers of Filter::MatchType, since the choice is set
    // from the enum's number. On the way back applyFilterForm takes 1 as EXCLUDE and anything else
    // as INCLUDE.
    matchType->options = {{"0", "Include"}, {"1", "Exclude"}};
    matchType->lineBreaks = false;
    matchType->setValue(std::to_string(static_cast<std::int32_t>(values.matchType)));
    // Replaces the whole list, so it has to come before alertLevelRow, which is handed the form,
    // and before the push_back calls below.
    form.fields = {match, regex, matchType};

    const Velto::EventCriticality& criticality = values.criticality;
    std::string criticalities;
    Velto::alertLevelRow(criticalities, form, std::to_string(criticality.veltoCriticality),
                         std::to_string(criticality.syslogSeverity), std::to_string(criticality.cefSeverity),
                         std::to_string(criticality.leefSeverity));

    auto count = std::make_shared<Velto::HiddenField>("filter_count");
    count->setNumber(configuration->getFilters().size());
    auto submit = std::make_shared<Velto::Button>(Velto::Button::SUBMIT, "ui_ChangeConfiguration");
    submit->setValue("Change Configuration");
    auto reset = std::make_shared<Velto::Button>(Velto::Button::RESET, "ui_reset");
    reset->setValue("Reset Form");
    form.fields.push_back(count);
    form.fields.push_back(submit);
    form.fields.push_back(reset);

    PageTemplate body(kFormTemplate);
    body.setMarkup("Criticalities", criticalities, PageTemplate::PERSISTENT);
    form.setTemplate(body);
    return form;
}

// False means that a message is in the notification area and no new pattern was set; true means
// the filter was changed and saved. The term is tried on a copy, and the filter itself is touched
// only once the copy has passed.
bool WebHandlers::applyFilterForm(Velto::Form& form, const std::shared_ptr<Filter>& filter)
{
    NotificationArea& notes = site->notificationArea();
    if (!filter) {
        notes.setMessage("Error saving log filter configuration", NotificationArea::ERROR);
        return false;
    }
    // A missing field reads as an empty text. For the search term that is refused below; for a
    // level std::stoi throws invalid_argument, which is caught.
    auto value = [&form](const char* name) {
        const auto field = form.getField(name);
        return field ? field->getValue() : std::string();
    };
    const std::string matchText = value("str_match");
    const auto typeField = form.getField("str_match_type");
    const std::int32_t matchType = typeField ? typeField->intValue() : 0;
    const auto regexField = form.getField("dw_regex");
    const bool isRegex = regexField && regexField->intValue() != 0;
    if (matchText.empty()) {
        notes.setMessage("'General Search Term' must contain 1-512 characters", NotificationArea::ERROR);
        return false;
    }
    // Used only in the error message, to show the expression that a wildcard term became;
    // setPattern gets the term as typed.
    const std::string compiled = isRegex ? matchText : Velto::wildcardToRegex(matchText, false);
    // Set on a copy first: a pattern that does not compile leaves the filter as it was.
    Filter candidate(*filter);
    try {
        candidate.setPattern(matchType == 1 ? Filter::EXCLUDE : Filter::INCLUDE, matchText, isRegex ? 1 : 0);
    } catch (const std::exception& e) {
        notes.setMessage("Failed to compile regular expression: " + compiled + ": " + e.what(),
                         NotificationArea::ERROR);
        return false;
    }
    const std::string problem = candidate.storageProblem();
    if (!problem.empty()) {
        notes.setMessage(problem, NotificationArea::ERROR);
        return false;
    }
    filter->setPattern(matchType == 1 ? Filter::EXCLUDE : Filter::INCLUDE, matchText, isRegex ? 1 : 0);

    Velto::EventCriticality criticality;
    // The first level that does not convert ends the block: it and those after it keep the
    // starting values of EventCriticality, and the filter is saved all the same.
    try {
        criticality.veltoCriticality = std::stoi(value("VeltoAlertLevel"));
        criticality.syslogSeverity = std::stoi(value("SyslogAlertLevel"));
        // One syslog choice is read from the form, and the other two severities follow it.
        criticality.syslogAltSeverity = criticality.syslogSeverity;
        criticality.rfc5424Severity = criticality.syslogSeverity;
        criticality.cefSeverity = std::stoi(value("CefAlertLevel"));
        criticality.leefSeverity = std::stoi(value("LeefAlertLevel"));
    } catch (const std::invalid_argument& e) {
        VELTO_LOG(lg, ERROR) << "Criticality conversion error - Invalid Argument: " << e.what()
                             << " Default criticalities will be used.";
    } catch (const std::out_of_range& e) {
        VELTO_LOG(lg, ERROR) << "Criticality conversion error - Out of Range: " << e.what()
                             << " Default criticalities will be used.";
    }
    filter->setCriticality(criticality);
    configuration->saveFilter(filter);
    return true;
}

void WebHandlers::setFilterPage(Request request, Reply reply, SessionPtr session)
{
    NotificationArea& notes = site->notificationArea();
    // What the shared form code needs to know about filters: postedEntry takes it for a post,
    // showForm for a view. The values go by position, and neighbours of one type, such as /filter
    // and /setfilter, could be swapped without a compile error.
    const FormPage<Filter> page{Velto::Section::Filter,
                                "log filter",
                                "/filter",
                                "/setfilter",
                                kFilter,
                                kPolicyFilter,
                                [this](const std::string& id) { return findByUuid(configuration->getFilters(), id); },
                                [this](const std::string& id) { return configuration->copyFilter(id); },
                                [] { return std::make_shared<Filter>(); },
                                [this](const std::shared_ptr<Filter>& filter) { return buildFilterForm(filter); },
                                [this](const std::string& text) { return buildFilterFormFromText(text); },
                                kFormScript};
    try {
        if (isPost(request)) {
            Velto::Form form("Filter", "/setfilter");
            const auto filter = postedEntry(request, reply, *session, form, page);
            // postedEntry was given the reply and has dealt with it when no entry comes back, so
            // nothing more is written here.
            if (!filter) {
                return;
            }
            // The nonce and every field's validators, as on the other form pages.
            try {
                form.validate();
            } catch (const Velto::ValidationException& e) {
                notes.setMessage(e.what(), NotificationArea::ERROR);
                retryForm(*session, reply, form, "/setfilter");
                return;
            }
            const auto regexField = form.getField("dw_regex");
            const auto matchField = form.getField("str_match");
            // Runs ahead of applyFilterForm so that a hint can be given. A term such as *error* is
            // a wildcard, not a regular expression, because its first * has nothing to repeat; the
            // notice shows it translated. With the box clear this test is skipped.
            if (regexField && matchField && regexField->intValue() != 0) {
                Velto::RegexValidator check;
                check.setValue(matchField->getValue());
                try {
                    check.validate();
                } catch (const Velto::ValidationException& e) {
                    notes.setMessage(e.what(), NotificationArea::ERROR);
                    notes.add("Do you mean this '" + Velto::wildcardToRegex(matchField->getValue(), false) +
                                  "' in Regular Expression?",
                              NotificationArea::NOTICE, false);
                    retryForm(*session, reply, form, "/setfilter");
                    return;
                }
            }
            if (applyFilterForm(form, filter)) {
                // Done only after applyFilterForm has saved the filter: a refused form leaves the
                // skipped text as it was, and the uuid handed over belongs to a saved filter.
                if (sessionText(*session, kAction) == std::string("Replace")) {
                    configuration->replaceSkipped(Velto::Section::Filter,
                                                  sessionText(*session, kReplaces).value_or(std::string()),
                                                  filter->getUuid());
                }
                site->setConfigStatus(true);
                notes.setMessage("Log filter configuration updated successfully", NotificationArea::SUCCESS);
                reply->redirect("/filter");
                return;
            }
            retryForm(*session, reply, form, "/setfilter");
            return;
        }
        const boost::optional<std::string> action = editAction(reply, *session, "/filter");
        if (!action) {
            return;
        }
        showForm(reply, session, *action, page);
    } catch (const Velto::ValidationException& e) {
        // Takes validation errors from outside the two inner blocks, which handle their own. The
        // std::exception handler has to stay last, since it would take any error derived from it
        // ahead of the narrower ones.
        notes.setMessage(e.what(), NotificationArea::ERROR);
        reply->redirect("/setfilter");
    } catch (const SessionInvalid&) {
        // Nothing of a post is taken: the form is drawn afresh while an edit is under way.
        warnAt(reply, kSessionInvalid, isPost(request) && sessionText(*session, kAction) ? "/setfilter" : "/");
    } catch (const std::exception&) {
        warnAt(reply, kSessionInvalid, "/");
    }
}

}  // namespace LogAudit
