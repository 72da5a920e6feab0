#pragma once
// The fields of the console's forms. Each kind renders one HTML control whose name and id are the
// field's name, holds the value shown in the control and posted back by the browser, and runs the
// validators attached to it.
//
// Every text of the program's settings, requests or logs that a field writes into HTML is escaped
// (values, labels, titles, option texts, names); only `attributes` is written as it is, since it holds
// markup the page itself builds.
//
// Fields are shared through shared pointers by a form, the session's copy of that form and a form
// failure. They have no lock: a field is used by the thread serving its request, under the site's lock.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "velto/validators/Validatable.h"

namespace Velto {

class Field : public Validatable {
public:
    Field(const std::string& name, const std::string& style, const std::string& cssClass);
    ~Field() override;

    using Validatable::setValue;
    // The shown value becomes the text.
    void setValue(const std::string& text) override;
    // Runs the validators in order on the shown value; the first refusal leaves unchanged.
    void validate() override;
    // The shown value becomes the number's decimal digits.
    virtual void setNumber(std::uint64_t number);
    virtual void setAuxText(const std::string& text);
    virtual std::string getValue();
    // The shown value as a signed 32-bit decimal number ("+" or "-" allowed); anything else raises
    // boost::bad_lexical_cast.
    virtual int intValue();
    // The control's HTML.
    virtual std::string render() = 0;
    // Whether a browser posts this control whenever it posts the form: a control the page shows
    // enabled, which its script never disables. A post that lacks one is refused whole; a control a
    // post may leave out keeps the value it was shown with.
    virtual bool expectedInPost() const;

    void setReadOnly(bool flag) { readOnly = flag; }
    void setAttributes(const std::string& text) { attributes = text; }
    // The page's script may disable the control, so a post may leave it out; with a condition (read
    // on the posted values of the other fields), only while the condition is false.
    void setOptionalInPost(std::function<bool()> postedWhen = nullptr);

    std::string name;
    std::string style;
    std::string cssClass;
    std::string label;
    bool readOnly = false;
    std::string title;
    std::string auxText;       // data a page attaches to the field; never rendered
    std::string disabledText;  // rendered by check boxes only
    std::vector<std::shared_ptr<Validatable>> validators;
    std::string fieldValue;
    std::string attributes;  // raw markup written inside the tag
    bool optionalInPost = false;
    std::function<bool()> postedWhen;

protected:
    // " style=...", " class=..." and " title=..." for the members that are not empty.
    std::string styleAttribute() const;
    std::string classAttribute() const;
    std::string titleAttribute() const;
    // " " and `attributes`.
    std::string attributeTail() const;
    // Throws the length message when the shown value is longer than `bound` bytes (0 = no bound).
    void checkLength(std::uint32_t bound) const;
    // Whether a post must carry the control as far as its script decides (read-only aside).
    bool enabledByScript() const;
};

class Button : public Field {
public:
    enum Kind { CLICK = 0, SUBMIT = 1, RESET = 2 };
    Button(int kind, const std::string& name);
    std::string render() override;
    // Only the pressed submit button is posted.
    bool expectedInPost() const override { return false; }

    int kind;
};

class CheckBox : public Field {
public:
    explicit CheckBox(const std::string& name);
    // Always the empty text: pages read a box through intValue.
    std::string getValue() override;
    // 1 when the box is checked (a value that is neither empty nor "0"), else 0.
    int intValue() override;
    std::string render() override;
    // An unchecked box is not posted: it then reads as unchecked.
    bool expectedInPost() const override { return false; }

    bool isChecked() const;
};

class TextField : public Field {
public:
    TextField(const std::string& name, std::uint32_t size = 0, std::uint32_t maxLength = 0);
    // The length bound, then the validators.
    void validate() override;
    std::string render() override;

    void setSize(std::uint32_t value) { size = value; }
    void setMaxLength(std::uint32_t value) { maxLength = value; }
    void setMasked() { masked = true; }

    std::uint32_t size;
    std::uint32_t maxLength;  // 0 = unlimited
    bool masked = false;
};

// Never writes its value: a password is not sent back to the browser.
class PasswordField : public Field {
public:
    explicit PasswordField(const std::string& name);
    void validate() override;
    std::string render() override;

    std::uint32_t size = 0;
    std::uint32_t maxLength = 128;
};

class TextArea : public Field {
public:
    explicit TextArea(const std::string& name);
    std::string render() override;

    std::uint32_t rows = 0;
    std::uint32_t cols = 0;
    std::uint32_t maxLength = 0;
};

class HiddenField : public Field {
public:
    explicit HiddenField(const std::string& name);
    std::string render() override;
    // Never rendered disabled.
    bool expectedInPost() const override { return enabledByScript(); }
    // A new random UUID text as the value (forms use it for their nonce).
    void regenerate();
};

// (value, label) pairs in display order.
using FieldOptions = std::vector<std::pair<std::string, std::string>>;
// True when value is the value of one of the options.
bool isOption(const FieldOptions& options, const std::string& value);

class ComboBox : public Field {
public:
    explicit ComboBox(const std::string& name);
    // Refuses a value that is not one of the options, then runs the validators.
    void validate() override;
    std::string render() override;

    FieldOptions options;
};

class RadioButton : public Field {
public:
    RadioButton(const std::string& value, const std::string& label, const std::string& style,
                const std::string& cssClass);
    // Shown only through a radio group: renders nothing itself.
    std::string render() override;
    bool expectedInPost() const override { return false; }
};

class RadioGroup : public Field {
public:
    explicit RadioGroup(const std::string& name);
    // Refuses a value that is not one of the options (or buttons), then runs the validators.
    void validate() override;
    std::string render() override;

    FieldOptions options;
    std::vector<RadioButton> buttons;  // shown when `options` is empty
    bool lineBreaks = false;
};

// The message of a select or radio value that is not one of the control's choices.
extern const char* const kNotAnOptionMessage;

}  // namespace Velto
