/*
 * Holds the value of each form control, turns it into HTML and checks what comes back. A page sets
 * a field's value, options and flags, then calls render(), which reads them as they stand at that
 * moment. When a post arrives, expectedInPost() tells whether the control had to be in it, and
 * validate() applies the control's own rule, if it has one, before the attached validators. The
 * value under test is `fieldValue`; each validator receives it through setValue.
 */
#include "velto/web/Field.h"

#include <utility>

#include <boost/lexical_cast.hpp>

#include "velto/base/common.h"
#include "velto/crypto/Uuid.h"

namespace Velto {

const char* const kNotAnOptionMessage = "The value is not one of the choices offered";

namespace {

// Texts placed in double-quoted attributes and element text: the apostrophe may stay.
std::string escapeValue(const std::string& text)
{
    return xmlEscapeInto(text, false);
}

std::string criticalityClass(const std::string& value, const std::string& label)
{
    static const char* const names[][3] = {{"0", "Clear", "CLEAR"},
                                           {"1", "Information", "INFORMATION"},
                                           {"2", "Warning", "WARNING"},
                                           {"3", "Priority", "PRIORITY"},
                                           {"4", "Critical", "CRITICAL"}};
    for (const auto& entry : names) {
        // Value and label must both match, so the syslog choice "2" labelled "Critical" gets no
        // class, while the agent's own "4" labelled "Critical" does.
        if (value == entry[0] && label == entry[1]) {
            return std::string(" class=\"criticality-") + entry[2] + "\"";
        }
    }
    return std::string();
}

// ` name="value"`, or nothing for 0 (the attribute is not set).
std::string numberAttribute(const char* name, std::uint64_t value)
{
    // Zero must be left out rather than written: maxlength="0" would stop the user from typing at
    // all.
    return value == 0 ? std::string() : std::string(" ") + name + "=\"" + std::to_string(value) + "\"";
}

}  // namespace

bool isOption(const FieldOptions& options, const std::string& value)
{
    for (const auto& option : options) {
        // The comparison is of exact text, not of numbers: "01" does not match an option "1".
        if (option.first == value) {
            return true;
        }
    }
    return false;
}

Field::Field(const std::string& name, const std::string& style, const std::string& cssClass)
    : name(name), style(style), cssClass(cssClass)
{
}

Field::~Field() = default;

void Field::setValue(const std::string& text)
{
    // Only `fieldValue` changes; the inherited `value` is not what the controls render or check.
    fieldValue = text;
}

void Field::validate()
{
    for (const auto& validator : validators) {
        // A validator that rewrites its text does so in its own `value`, so the field keeps what
        // was entered. With no validators attached, every value passes here.
        validator->setValue(fieldValue);
        validator->validate();
    }
}

void Field::setNumber(std::uint64_t number)
{
    fieldValue = std::to_string(number);
}

void Field::setAuxText(const std::string& text)
{
    auxText = text;
}

bool Field::expectedInPost() const
{
    // A read-only control is rendered disabled (or, for boxes and radio buttons, may be posted
    // unchanged or not at all).
    return !readOnly && enabledByScript();
}

bool Field::enabledByScript() const
{
    // A control not marked optional is always expected. A marked one is expected only while its
    // condition exists and returns true; without a condition it may always be missing.
    return !optionalInPost || (postedWhen && postedWhen());
}

void Field::setOptionalInPost(std::function<bool()> condition)
{
    optionalInPost = true;
    postedWhen = std::move(condition);
}

std::string Field::getValue()
{
    return fieldValue;
}

int Field::intValue()
{
    // An empty text or one with a space, such as " 5", throws instead of reading as 0, so the
    // caller needs a validated value or a handler.
    return boost::lexical_cast<int>(fieldValue);
}

std::string Field::styleAttribute() const
{
    return style.empty() ? std::string() : " style=\"" + xmlEscape(style) + "\"";
}

std::string Field::classAttribute() const
{
    return cssClass.empty() ? std::string() : " class=\"" + xmlEscape(cssClass) + "\"";
}

std::string Field::titleAttribute() const
{
    return title.empty() ? std::string() : " title=\"" + xmlEscape(title) + "\"";
}

std::string Field::attributeTail() const
{
    // The leading space keeps the raw markup apart from the attribute before it; with no
    // attributes set, a lone space remains.
    return " " + attributes;
}

void Field::checkLength(std::uint32_t bound) const
{
    // The size is in bytes, so a character that takes several bytes in UTF-8 uses up several of
    // the bound. With a bound of 128, 128 bytes pass and 129 are refused.
    if (bound != 0 && fieldValue.size() > bound) {
        throw ValidationException("Number of characters not in bound. Must be less than '" + std::to_string(bound) +
                                  "' characters");
    }
}

Button::Button(int kind, const std::string& name) : Field(name, "", ""), kind(kind)
{
    // The caption is only a starting value: it is kept in `fieldValue`, so a later setValue
    // replaces it.
    switch (kind) {
    case CLICK: fieldValue = "Click"; break;
    case SUBMIT: fieldValue = "Submit"; break;
    case RESET: fieldValue = "Reset"; break;
    default: break;
    }
}

std::string Button::render()
{
    std::string html = "<input type=\"";
    switch (kind) {
    case CLICK: html += "BUTTON"; break;
    case SUBMIT: html += "SUBMIT"; break;
    case RESET: html += "RESET"; break;
    default: break;
    }
    html += "\" name=\"" + xmlEscape(name) + "\" id=\"" + xmlEscape(name) + "\" value=\"" + escapeValue(fieldValue) +
            "\"";
    html += styleAttribute() + classAttribute() + titleAttribute();
    if (readOnly) {
        html += " disabled";
    }
    return html + attributeTail() + "/>";
}

CheckBox::CheckBox(const std::string& name) : Field(name, "", "") {}

std::string CheckBox::getValue()
{
    return std::string();
}

bool CheckBox::isChecked() const
{
    // Anything but the empty text and "0" counts as checked, even "false". render() writes
    // value="1", which is what a checked box posts.
    return !fieldValue.empty() && fieldValue != "0";
}

int CheckBox::intValue()
{
    return isChecked() ? 1 : 0;
}

std::string CheckBox::render()
{
    std::string html = "<input type=\"checkbox\" name=\"" + xmlEscape(name) + "\" id=\"" + xmlEscape(name) +
                       "\" value=\"1\"" + styleAttribute() + classAttribute();
    if (isChecked()) {
        html += " checked ";
    }
    if (readOnly) {
        // Shown but not changeable, and still posted (a disabled box would read as unchecked).
        html += " onclick=\"return false\"";
    }
    html += titleAttribute();
    // The attribute's mere presence disables the box, whatever its text, and a browser does not
    // post a disabled box.
    if (!disabledText.empty()) {
        html += " disabled=\"" + xmlEscape(disabledText) + "\"";
    }
    return html + attributeTail() + ">";
}

TextField::TextField(const std::string& name, std::uint32_t size, std::uint32_t maxLength)
    : Field(name, "", ""), size(size), maxLength(maxLength)
{
}

void TextField::validate()
{
    // The maxlength attribute only restrains the browser's own control, so the posted text is
    // measured again here, before any validator sees it.
    checkLength(maxLength);
    Field::validate();
}

std::string TextField::render()
{
    std::string html = masked ? "<input type=\"password\" " : "<input type=\"text\" ";
    html += "  name=\"" + xmlEscape(name) + "\"  id=\"" + xmlEscape(name) + "\"  value=\"" + escapeValue(fieldValue) +
            "\"";
    html += styleAttribute() + classAttribute();
    html += numberAttribute("maxlength", maxLength);
    html += numberAttribute("size", size);
    html += titleAttribute();
    // Browsers do not post a disabled control, which is why expectedInPost() does not ask for a
    // read-only one.
    if (readOnly) {
        html += " disabled ";
    }
    return html + attributeTail() + ">";
}

PasswordField::PasswordField(const std::string& name) : Field(name, "", "") {}

void PasswordField::validate()
{
    // The bound is 128 unless the page changes it; 0 removes both this check and the maxlength
    // attribute.
    checkLength(maxLength);
    Field::validate();
}

std::string PasswordField::render()
{
    std::string html = "<input type=\"password\"   name=\"" + xmlEscape(name) + "\"  id=\"" + xmlEscape(name) + "\"";
    html += styleAttribute() + classAttribute();
    html += numberAttribute("maxlength", maxLength);
    html += numberAttribute("size", size);
    html += titleAttribute();
    if (readOnly) {
        html += " disabled";
    }
    return html + attributeTail() + ">";
}

TextArea::TextArea(const std::string& name) : Field(name, "", "") {}

std::string TextArea::render()
{
    std::string html = "<textarea   name=\"" + xmlEscape(name) + "\"  id=\"" + xmlEscape(name) + "\"";
    html += styleAttribute() + classAttribute();
    html += numberAttribute("maxlength", maxLength);
    html += numberAttribute("rows", rows);
    html += numberAttribute("cols", cols);
    html += titleAttribute();
    if (readOnly) {
        html += " disabled";
    }
    // The value is element content here, not an attribute. Unescaped, a value holding a closing
    // textarea tag would end the control early.
    return html + attributeTail() + ">" + escapeValue(fieldValue) + "</textarea>";
}

HiddenField::HiddenField(const std::string& name) : Field(name, "", "") {}

std::string HiddenField::render()
{
    return "<input type=\"hidden\"   name=\"" + xmlEscape(name) + "\"  id=\"" + xmlEscape(name) + "\"  value=\"" +
           escapeValue(fieldValue) + "\">";
}

void HiddenField::regenerate()
{
    // The form has to be rendered after this call for the browser to hold the new value.
    fieldValue = generateUuid();
}

ComboBox::ComboBox(const std::string& name) : Field(name, "", "") {}

void ComboBox::validate()
{
    // The choices are checked first, so a forged or outdated value never reaches the validators. A
    // select without options refuses every value.
    if (!isOption(options, fieldValue)) {
        throw ValidationException(kNotAnOptionMessage);
    }
    Field::validate();
}

std::string ComboBox::render()
{
    std::string html = "<select   name=\"" + xmlEscape(name) + "\"  id=\"" + xmlEscape(name) + "\"";
    html += styleAttribute() + classAttribute() + titleAttribute();
    if (readOnly) {
        html += " disabled=\"disabled\"";
    }
    html += attributeTail() + " >\n";
    for (const auto& option : options) {
        html += "<option value=\"" + xmlEscape(option.first) + "\"" + criticalityClass(option.first, option.second);
        // When no option equals the value, none is marked and the browser falls back to its own
        // default, normally the first option.
        if (option.first == fieldValue) {
            html += " selected";
        } else if (readOnly) {
            html += " disabled=\"disabled\"";
        }
        html += ">" + xmlEscape(option.second) + "</option>\n";
    }
    return html + " </select>\n";
}

RadioButton::RadioButton(const std::string& value, const std::string& label, const std::string& style,
                         const std::string& cssClass)
    : Field(value, style, cssClass)
{
    // The value doubles as the field's name, since the base constructor receives it as such; the
    // group supplies the name that is posted.
    fieldValue = value;
    this->label = label;
}

std::string RadioButton::render()
{
    return std::string();
}

RadioGroup::RadioGroup(const std::string& name) : Field(name, "", "") {}

void RadioGroup::validate()
{
    bool offered = isOption(options, fieldValue);
    // Buttons count only when there are no options, the same choice render() makes, so a value is
    // accepted only if its control was shown.
    if (options.empty()) {
        for (const RadioButton& button : buttons) {
            offered = offered || button.fieldValue == fieldValue;
        }
    }
    if (!offered) {
        throw ValidationException(kNotAnOptionMessage);
    }
    Field::validate();
}

std::string RadioGroup::render()
{
    // The label's class is in apostrophes, so every text here is escaped with them.
    const std::string escapedName = xmlEscape(name);
    std::string html;
    // Appends one complete choice to `html`. The label opening and the style text go in as they
    // are, so the caller must have escaped them. In a group "mode", option "1" gets the id
    // "mode_1", while all choices share the name "mode", which makes them exclusive.
    auto input = [&](const std::string& labelOpen, const std::string& styleText, const std::string& idSuffix,
                     const std::string& value, const std::string& text) {
        html += labelOpen + "<input type=\"radio\" " + styleText + titleAttribute() + " name=\"" + escapedName +
                "\" id=\"" + escapedName + "_" + xmlEscape(idSuffix) + "\" value=\"" + xmlEscape(value) + "\"";
        if (value == fieldValue) {
            html += " checked ";
        }
        // The click is cancelled instead of disabling the input, so the checked choice is still
        // posted.
        if (readOnly) {
            html += " onclick=\"return false\"";
        }
        html += attributeTail() + "> " + xmlEscape(text) + "</label>";
        if (lineBreaks) {
            html += "<br>";
        }
    };
    if (!options.empty()) {
        for (const auto& option : options) {
            input("<label class='label_" + escapedName + "_" + xmlEscape(option.first) + "'>", styleAttribute(),
                  option.first, option.first, option.second);
        }
        return html;
    }
    for (const RadioButton& button : buttons) {
        std::string labelOpen = "<label";
        if (!button.cssClass.empty()) {
            labelOpen += " class=\"" + xmlEscape(button.cssClass) + "\"";
        }
        labelOpen += ">";
        // Each button carries its own style and class, where the options above share the style of
        // the group.
        const std::string buttonStyle =
            button.style.empty() ? std::string() : " style=\"" + xmlEscape(button.style) + "\"";
        // The id is built from the label here, not from the value as for options, so labels within
        // a group need to differ for the ids to be unique.
        input(labelOpen, buttonStyle, button.label, button.fieldValue, button.label);
    }
    return html;
}

}  // namespace Velto
