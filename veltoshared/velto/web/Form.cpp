/*
 * Draws an HTML form from its fields, reads a post back into those same field objects and decides
 * whether the post may be accepted. The calls form a cycle: render() issues a nonce,
 * setFromRequest() records through takePostedValue() which names and which nonce came back, and
 * validate() judges those records before the fields check themselves. The flags and posted names
 * belong to one copy of a form, while fields and nonce are shared, so a nonce used up through one
 * copy is used up for the others too.
 */
#include "velto/web/Form.h"

#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>

#include "http/server/request.h"
#include "velto/base/common.h"
#include "velto/crypto/Digest.h"

namespace Velto {

const char* const kNonceMessage = "The posted form does not verify with the generated form, please try again";
const char* const kIncompletePostMessage = "The posted form lacks fields, nothing was changed: ";

Form::Form(const std::string& name, const std::string& action)
    : name(name), action(action), nonce(std::make_shared<HiddenField>("nonce"))
{
}

Form::~Form() = default;

void Form::setValue(const std::string&) {}

std::string Form::render()
{
    std::string html = "<form name=\"" + xmlEscape(name) + "\" id =\"" + xmlEscape(name) + "\" method=\"";
    if (method == GET) {
        html += "GET";
    } else if (method == POST) {
        html += "POST";
    }
    html += "\" action=\"" + xmlEscape(action) + "\">";
    for (const auto& field : fields) {
        const std::string fieldHtml = field->render();
        // With a layout the field goes in without its label, and shows only where the template has
        // a placeholder of its name. Of two fields with one name, the later HTML replaces the
        // earlier.
        if (hasLayout) {
            layout.setMarkup(field->name, fieldHtml, PageTemplate::ONE_SHOT);
        } else if (!field->label.empty()) {
            html += xmlEscape(field->label) + ":" + fieldHtml;
        } else {
            html += fieldHtml;
        }
    }
    if (hasLayout) {
        html += layout.render();
    }
    html += " " + trailer;
    nonce->regenerate();
    verified = true;
    html += nonce->render();
    return html + "</form>";
}

void Form::takePostedValue(const std::string& fieldName, const std::string& posted, bool recordButton)
{
    postedNames.insert(fieldName);
    for (const auto& field : fields) {
        if (field->name != fieldName) {
            continue;
        }
        // The loop goes on after a match, so fields sharing a name all take the value. A name
        // posted twice leaves the later value.
        field->setValue(posted);
        const auto button = std::dynamic_pointer_cast<Button>(field);
        if (recordButton && button && button->kind == Button::SUBMIT) {
            pressedButton = field;
        }
    }
    if (fieldName == nonce->name) {
        postedNonce = posted;
        // An empty nonce is one no rendering issued (or one a post already used up).
        const std::string expected = nonce->getValue();
        if (!expected.empty() && constantTimeEquals(posted, expected)) {
            noncePosted = true;
        } else {
            // Nothing in this method sets the flag back to true, so one wrong nonce spoils the
            // post even if a right one comes with it.
            verified = false;
        }
    }
}

void Form::setFromRequest(const http::server::request& request)
{
    if (method == POST && request.method != http::server::request::POST) {
        // A form that changes state is taken from a POST only, whatever body another method carries.
        verified = false;
    }
    postedNames.clear();
    postedNonce.clear();
    for (const auto& field : fields) {
        if (std::dynamic_pointer_cast<CheckBox>(field)) {
            // Browsers leave an unchecked box out of a post, so without this reset a box the user
            // cleared would keep its earlier value.
            field->setValue("0");
        }
    }
    if (request.isFormUrlEncoded()) {
        for (const auto& pair : request.formFields) {
            takePostedValue(pair.name, pair.value, true);
        }
    } else if (request.isJson()) {
        boost::property_tree::ptree document;
        try {
            request.contentAsJson(document);
        } catch (const boost::property_tree::ptree_error& e) {
            throw BadRequestException(std::string("The posted form cannot be read: ") + e.what());
        }
        // Passing false means that a JSON post naming a submit button gives that field its value
        // but does not set pressedButton.
        for (const auto& member : document) {
            // An object or array member gives the empty text.
            takePostedValue(member.first, member.second.empty() ? member.second.data() : std::string(), false);
        }
    }
}

void Form::validate()
{
    // Both flags are needed: verified starts out true, so a post without any nonce is caught only
    // by noncePosted.
    if (!verified || !noncePosted) {
        throw FormValidationException(*this, kNonceMessage);
    }
    // The nonce is used up: a post sent again (or a second post of this rendering) is refused.
    nonce->setValue(std::string());
    noncePosted = false;

    // Nothing of a post that lacks a field is taken: a left-out field would otherwise keep the value it
    // was shown with while its neighbours change, or be read as 0 or empty.
    std::string missing;
    for (const auto& field : fields) {
        // Presence is judged by name alone, so a field posted with an empty value passes here and
        // is left to its own validators.
        if (field->expectedInPost() && postedNames.count(field->name) == 0) {
            missing += (missing.empty() ? "" : ", ") + field->name;
        }
    }
    if (!missing.empty()) {
        throw FormValidationException(*this, kIncompletePostMessage + missing);
    }

    FormValidationException failure(*this);
    for (const auto& field : fields) {
        try {
            field->validate();
        } catch (const ValidationException& e) {
            failure.fieldErrors[field] = e.what();
        }
    }
    if (!failure.fieldErrors.empty()) {
        throw failure;
    }
}

void Form::setTemplate(PageTemplate pageTemplate)
{
    layout = std::move(pageTemplate);
    hasLayout = true;
}

std::shared_ptr<Field> Form::getField(const std::string& fieldName) const
{
    for (const auto& field : fields) {
        if (field->name == fieldName) {
            return field;
        }
    }
    return nullptr;
}

std::vector<std::shared_ptr<Field>> Form::getFields(const std::string& prefix) const
{
    std::vector<std::shared_ptr<Field>> found;
    for (const auto& field : fields) {
        // A name shorter than the prefix does not match, and an empty prefix matches every field.
        // "KOV1_" finds "KOV1_a" but not "KOV10_a", because the underscore is compared too.
        if (field->name.compare(0, prefix.size(), prefix) == 0) {
            found.push_back(field);
        }
    }
    return found;
}

FormValidationException::FormValidationException(const Form& form) : form(form) {}

FormValidationException::FormValidationException(const Form& form, const std::string& message)
    : ValidationException(message), form(form), message(message)
{
}

FormValidationException::~FormValidationException() = default;

const char* FormValidationException::what() const noexcept
{
    if (!message.empty()) {
        return message.c_str();
    }
    // The text is rebuilt on each call, so repeated calls do not double the lines, and a returned
    // pointer must not be used after the next call. Lines follow the map's order of field
    // pointers, not the order of the form.
    text.clear();
    for (const auto& entry : fieldErrors) {
        text += entry.first->name + ": " + entry.second + "\n";
    }
    return text.c_str();
}

}  // namespace Velto
