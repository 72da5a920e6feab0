/*
 * Splices the event options section into the page text and handles the id's type and input fields
 * through the form they share. Arming must come before the form is validated, since it swaps the
 * input's validators; the recovery step validates that input again and so depends on the
 * validators armed earlier.
 */
#include "orvane/console/pages/EventOptions.h"

#include <memory>

#include <boost/lexical_cast.hpp>

#include "orvane/console/ConsoleFiles.h"
#include "velto/base/Log.h"
#include "velto/validators/RegistryPathValidator.h"
#include "velto/validators/Validators.h"
#include "velto/web/Form.h"

namespace Velto {

namespace {

log::Logger lg("---");

constexpr char kPlaceholder[] = "@@@EventOptions@@@";

// The posted type; -1 when it is not a number.
std::int32_t postedType(const std::shared_ptr<Field>& field)
{
    try {
        // The whole text must be a number: "2" gives 2, while "" or "2 " throws and ends as -1.
        return boost::lexical_cast<std::int32_t>(field->getValue());
    } catch (const boost::bad_lexical_cast&) {
        return -1;
    }
}

}  // namespace

std::string insertEventOptions(const std::string& pageText)
{
    std::string text = pageText;
    const auto at = text.find(kPlaceholder);
    if (at != std::string::npos) {
        // sizeof counts the terminating zero, so one is taken off to replace just the marker.
        text.replace(at, sizeof kPlaceholder - 1, Orvane::consoleTemplate("event_options.html"));
    }
    return text;
}

void updateValidatorEventSourceIdInput(Form& form)
{
    const auto typeField = form.getField("EventSourceIdType");
    if (!typeField) {
        VELTO_LOG(lg, ERROR) << "updateValidatorEventSourceIdInput: Could not find EventSourceIdType field";
        return;
    }
    const std::int32_t type = postedType(typeField);
    const auto input = form.getField("EventSourceIdInput");
    if (!input) {
        VELTO_LOG(lg, ERROR) << "updateValidatorEventSourceIdInput: Could not find EventSourceIdInput field";
        return;
    }
    // Clearing first keeps a check for another type from also running on this text.
    input->validators.clear();
    if (type == 0) {
        input->setValue(std::string());
        input->validators.push_back(std::make_shared<EventSourceIdTextValidator>());
    } else if (type == 2) {
        input->validators.push_back(std::make_shared<RegistryPathValidator>(std::string()));
    } else {
        input->validators.push_back(std::make_shared<EventSourceIdTextValidator>());
    }
}

void updateInitialEvtSourceIdInfo(Form& form, std::int32_t& type, std::string& value, std::string& error)
{
    // Set before the lookups, so an early return still leaves the caller defined values.
    type = 0;
    value.clear();
    error.clear();
    const auto typeField = form.getField("EventSourceIdType");
    if (!typeField) {
        VELTO_LOG(lg, ERROR) << "updateInitialEvtSourceIdInfo: Could not find EventSourceIdType field";
        return;
    }
    type = postedType(typeField);
    // A posted 7, or the -1 for a non-number, is shown again as type 0.
    if (type < 0 || type > 2) {
        type = 0;
    }
    const auto input = form.getField("EventSourceIdInput");
    if (!input) {
        VELTO_LOG(lg, ERROR) << "updateInitialEvtSourceIdInfo: Could not find EventSourceIdInput field";
        return;
    }
    value = input->getValue();
    try {
        input->validate();
    } catch (const ValidationException& e) {
        const std::string text = e.what();
        // "Bad path: x" becomes "Bad path."; without a colon, find gives npos and substr keeps the
        // whole message.
        error = text.substr(0, text.find(':')) + ".";
    }
}

}  // namespace Velto
