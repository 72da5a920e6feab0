/*
 * Builds four selects, gives each its options, current level and range check, then adds them to
 * the form and places their markup in one table row. Options and value must be set before the
 * loop, because render() marks the option equal to the value at that moment. Each field's name is
 * also the key of its placeholder in the template, so the two must be changed together.
 */
#include "velto/web/AlertLevelRow.h"

#include <memory>

#include "velto/validators/Validators.h"
#include "velto/web/Field.h"
#include "velto/web/Form.h"
#include "velto/web/PageTemplate.h"

namespace Velto {

namespace {

// One line of markup, as the filter page has always served it: each select after its bold label, the
// four apart by line breaks.
constexpr char kRowTemplate[] =
    "<tr class=\"set-criticality\"><td><b>Select the Alert Level</b></td><td>"
    "<b>Velto</b> @@@VeltoAlertLevel@@@<br><b>Syslog</b> @@@SyslogAlertLevel@@@<br>"
    "<b>CEF</b> @@@CefAlertLevel@@@<br><b>LEEF</b> @@@LeefAlertLevel@@@</td></tr>";

// The levels from first to last, each labelled with its own number, the ends described.
FieldOptions numberedLevels(int first, int last)
{
    FieldOptions options;
    for (int level = first; level <= last; ++level) {
        std::string label = std::to_string(level);
        // For 0 to 10 this gives "0 - Least Important", plain "1" to "9", and "10 - Most
        // Important".
        if (level == first) {
            label += " - Least Important";
        } else if (level == last) {
            label += " - Most Important";
        }
        options.emplace_back(std::to_string(level), label);
    }
    return options;
}

}  // namespace

void alertLevelRow(std::string& out, Form& form, const std::string& veltoLevel, const std::string& syslogLevel,
                   const std::string& cefLevel, const std::string& leefLevel)
{
    PageTemplate row(kRowTemplate);
    auto velto = std::make_shared<ComboBox>("VeltoAlertLevel");
    // ComboBox::render gives an option its criticality class only for these exact value and label
    // pairs, so a reworded label loses the class.
    velto->options = {{"0", "Clear"}, {"1", "Information"}, {"2", "Warning"}, {"3", "Priority"}, {"4", "Critical"}};
    auto syslog = std::make_shared<ComboBox>("SyslogAlertLevel");
    // Syslog numbers run the other way from the other three lists: 0 is the most severe.
    syslog->options = {{"0", "Emergency"}, {"1", "Alert"},  {"2", "Critical"}, {"3", "Error"},
                       {"4", "Warning"},   {"5", "Notice"}, {"6", "Info"},     {"7", "Debug"}};
    auto cef = std::make_shared<ComboBox>("CefAlertLevel");
    cef->options = numberedLevels(0, 10);
    auto leef = std::make_shared<ComboBox>("LeefAlertLevel");
    leef->options = numberedLevels(1, 10);

    velto->setValue(veltoLevel);
    syslog->setValue(syslogLevel);
    cef->setValue(cefLevel);
    leef->setValue(leefLevel);

    // ComboBox::validate first refuses a value that is not an option; this validator then checks
    // the number itself.
    velto->validators.push_back(std::make_shared<VeltoCriticalityValidator>());
    syslog->validators.push_back(std::make_shared<SyslogCriticalityValidator>());
    cef->validators.push_back(std::make_shared<CEFCriticalityValidator>());
    leef->validators.push_back(std::make_shared<LEEFCriticalityValidator>());

    for (const std::shared_ptr<ComboBox>& field : {velto, syslog, cef, leef}) {
        form.fields.push_back(field);
        row.setMarkup(field->name, field->render(), PageTemplate::ONE_SHOT);
    }
    out = row.render();
}

}  // namespace Velto
