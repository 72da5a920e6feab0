/*
 * Compares the HTML that form fields render with exact strings, and checks how the fields validate
 * and convert their values. A test sets a value and options on a field, then calls render,
 * intValue or validationResult; fields are themselves validatable, so the same helper serves them.
 * One shared text full of markup characters runs through the field types to show where escaping
 * applies and in which form. Attribute order and spacing are part of what is compared, so a
 * harmless change to the markup still fails here.
 */
#include <memory>
#include <string>

#include <boost/lexical_cast.hpp>
#include <gtest/gtest.h>

#include "fakes/ValidationResult.h"
#include "velto/web/Field.h"
#include "velto/web/WebValidators.h"

namespace {

using OrvaneTest::kAccepted;
using OrvaneTest::validationResult;

// Contains each character the escaping has to handle: angle brackets, double quote, ampersand,
// apostrophe and percent sign.
const std::string kHostile = "<script>\"x\" & 'y' 5%";
// The hostile text as an attribute value (apostrophe kept) and fully escaped.
const std::string kHostileValue = "&lt;script&gt;&quot;x&quot; &amp; 'y' 5&#37;";
// Expected for option and radio labels. The form above suffices inside double quotes, where an
// apostrophe cannot end the attribute.
const std::string kHostileFull = "&lt;script&gt;&quot;x&quot; &amp; &#39;y&#39; 5&#37;";

std::string lengthMessage(int bound)
{
    return "Number of characters not in bound. Must be less than '" + std::to_string(bound) + "' characters";
}

TEST(FieldTest, TextFieldRendersAsDocumented)
{
    // The second argument is the display size and the third the maximum length. Zero leaves the
    // attribute out: 0, 5 writes only maxlength="5", and 20, 0 below writes only size="20".
    Velto::TextField port("Port", 0, 5);
    port.setValue("6162");
    EXPECT_EQ(port.render(), "<input type=\"text\"   name=\"Port\"  id=\"Port\"  value=\"6162\" maxlength=\"5\" >");

    Velto::TextField full("Host", 20, 0);
    full.style = "width:1em";
    full.cssClass = "wide";
    full.title = "The host";
    full.setReadOnly(true);
    // This text goes into the tag unchanged, quotes included, so the caller must supply complete,
    // already escaped attributes.
    full.setAttributes("data-x=\"1\"");
    // Masking changes the input type to password but still writes the value, unlike PasswordField.
    full.setMasked();
    full.setValue(kHostile);
    EXPECT_EQ(full.render(), "<input type=\"password\"   name=\"Host\"  id=\"Host\"  value=\"" + kHostileValue +
                                 "\" style=\"width:1em\" class=\"wide\" size=\"20\" title=\"The host\" disabled  "
                                 "data-x=\"1\">");
}

TEST(FieldTest, LengthBoundsAndValidators)
{
    Velto::TextField field("Name", 0, 5);
    // The bound is inclusive: five characters pass with a bound of 5 and six are refused.
    EXPECT_EQ(validationResult(field, "12345"), kAccepted);
    EXPECT_EQ(validationResult(field, "123456"), lengthMessage(5));

    // No sizes are given, so the limit of 128 is the class's own default; it also shows up as
    // maxlength when rendered.
    Velto::PasswordField password("Password");
    EXPECT_EQ(validationResult(password, std::string(128, 'p')), kAccepted);
    EXPECT_EQ(validationResult(password, std::string(129, 'p')), lengthMessage(128));

    // The first refusing validator decides; the ones after it do not run.
    Velto::TextField named("File", 0, 0);
    named.validators.push_back(std::make_shared<Velto::SimpleFileNameValidator>());
    named.validators.push_back(std::make_shared<Velto::DirFilterValidator>());
    EXPECT_EQ(validationResult(named, "a?b"), "Only alphanumeric characters, underscores, hyphens and periods are allowed");
    // Passes both validators, and also shows that a maximum length of 0 means no limit, since five
    // characters are accepted.
    EXPECT_EQ(validationResult(named, "a.log"), kAccepted);
}

TEST(FieldTest, PasswordNeverWritesItsValue)
{
    Velto::PasswordField password("Password");
    password.setValue("secret");
    EXPECT_EQ(password.render(), "<input type=\"password\"   name=\"Password\"  id=\"Password\" maxlength=\"128\" >");
    password.setReadOnly(true);
    EXPECT_EQ(password.render().find("secret"), std::string::npos);
    EXPECT_NE(password.render().find(" disabled "), std::string::npos);
}

TEST(FieldTest, HiddenFieldAndNonce)
{
    Velto::HiddenField hidden("h");
    hidden.setValue(kHostile);
    EXPECT_EQ(hidden.render(), "<input type=\"hidden\"   name=\"h\"  id=\"h\"  value=\"" + kHostileValue + "\">");
    hidden.regenerate();
    // Keeps a copy, because the next regenerate call replaces the stored value.
    const std::string first = hidden.getValue();
    hidden.regenerate();
    EXPECT_EQ(first.size(), 36u);
    EXPECT_NE(first, hidden.getValue());
}

TEST(FieldTest, TextAreaEscapesItsText)
{
    Velto::TextArea area("Notes");
    area.rows = 3;
    area.cols = 40;
    area.maxLength = 100;
    // The text begins with a closing tag, which would end the element early and turn the rest into
    // page markup if it were not escaped.
    area.setValue("</textarea>" + kHostile);
    EXPECT_EQ(area.render(), "<textarea   name=\"Notes\"  id=\"Notes\" maxlength=\"100\" rows=\"3\" cols=\"40\" >"
                             "&lt;/textarea&gt;" + kHostileValue + "</textarea>");
}

TEST(FieldTest, Buttons)
{
    // The number picks the type and the default caption: 0, 1 and 2 are known, and 7 yields an
    // empty type and caption instead of an error. A later setValue replaces the caption.
    EXPECT_EQ(Velto::Button(0, "b").render(), "<input type=\"BUTTON\" name=\"b\" id=\"b\" value=\"Click\" />");
    EXPECT_EQ(Velto::Button(1, "b").render(), "<input type=\"SUBMIT\" name=\"b\" id=\"b\" value=\"Submit\" />");
    EXPECT_EQ(Velto::Button(2, "b").render(), "<input type=\"RESET\" name=\"b\" id=\"b\" value=\"Reset\" />");
    EXPECT_EQ(Velto::Button(7, "b").render(), "<input type=\"\" name=\"b\" id=\"b\" value=\"\" />");
    Velto::Button hostile(1, "b");
    hostile.setValue(kHostile);
    hostile.setReadOnly(true);
    EXPECT_EQ(hostile.render(),
              "<input type=\"SUBMIT\" name=\"b\" id=\"b\" value=\"" + kHostileValue + "\" disabled />");
}

TEST(FieldTest, CheckBoxes)
{
    Velto::CheckBox box("Enabled");
    struct Case {
        std::string value;
        int expected;
    };
    // Empty and "0" mean unchecked; the other texts tried, even "yes", mean checked. The state is
    // read through intValue, as getValue stays empty whatever was set.
    for (const Case& c : {Case{"", 0}, Case{"0", 0}, Case{"1", 1}, Case{"yes", 1}}) {
        box.setValue(c.value);
        EXPECT_EQ(box.intValue(), c.expected) << c.value;
        EXPECT_EQ(box.getValue(), "");
        EXPECT_EQ(box.render().find(" checked ") != std::string::npos, c.expected == 1) << c.value;
    }
    box.setValue("0");
    // The value attribute is "1" even for an unchecked box. A browser sends it only when the box
    // is ticked, so the state shows in the checked attribute alone.
    EXPECT_EQ(box.render(), "<input type=\"checkbox\" name=\"Enabled\" id=\"Enabled\" value=\"1\" >");
    box.setValue("1");
    // A read-only box cancels the click instead of being disabled, because browsers do not submit
    // disabled controls. Setting disabledText below switches to a real disabled attribute.
    box.setReadOnly(true);
    EXPECT_EQ(box.render(), "<input type=\"checkbox\" name=\"Enabled\" id=\"Enabled\" value=\"1\" checked  "
                            "onclick=\"return false\" >");
    box.disabledText = "disabled";
    EXPECT_NE(box.render().find(" disabled=\"disabled\" >"), std::string::npos);
}

TEST(FieldTest, ComboBoxOptionsClassesAndReadOnly)
{
    Velto::ComboBox combo("Level");
    // Two options share the value 4, and both are rendered as selected because selection compares
    // values. Their labels differ in case, and only the exact label Critical gets a criticality
    // class.
    combo.options = {{"0", "Clear"}, {"4", "Critical"}, {"4", "critical"}, {"it's", kHostile}};
    combo.setValue("4");
    EXPECT_EQ(combo.render(), "<select   name=\"Level\"  id=\"Level\"  >\n"
                              "<option value=\"0\" class=\"criticality-CLEAR\">Clear</option>\n"
                              "<option value=\"4\" class=\"criticality-CRITICAL\" selected>Critical</option>\n"
                              "<option value=\"4\" selected>critical</option>\n"
                              "<option value=\"it&#39;s\">" + kHostileFull + "</option>\n"
                              " </select>\n");
    // Read-only disables the select and each option that is not selected; the selected ones carry
    // no disabled attribute.
    combo.setReadOnly(true);
    EXPECT_EQ(combo.render(), "<select   name=\"Level\"  id=\"Level\" disabled=\"disabled\"  >\n"
                              "<option value=\"0\" class=\"criticality-CLEAR\" disabled=\"disabled\">Clear</option>\n"
                              "<option value=\"4\" class=\"criticality-CRITICAL\" selected>Critical</option>\n"
                              "<option value=\"4\" selected>critical</option>\n"
                              "<option value=\"it&#39;s\" disabled=\"disabled\">" + kHostileFull + "</option>\n"
                              " </select>\n");
}

TEST(FieldTest, SelectAndRadioValuesOutsideTheirOptionsAreRefused)
{
    Velto::ComboBox combo("Level");
    combo.options = {{"0", "Clear"}, {"1", "Information"}};
    EXPECT_EQ(validationResult(combo, "1"), kAccepted);
    EXPECT_EQ(validationResult(combo, "9"), Velto::kNotAnOptionMessage);
    // The empty value is refused too, since no option has it: a selection is required unless an
    // empty option is listed.
    EXPECT_EQ(validationResult(combo, ""), Velto::kNotAnOptionMessage);

    Velto::RadioGroup group("Mode");
    group.options = {{"tcp", "TCP"}, {"udp", "UDP"}};
    EXPECT_EQ(validationResult(group, "udp"), kAccepted);
    EXPECT_EQ(validationResult(group, "tls"), Velto::kNotAnOptionMessage);

    Velto::RadioGroup buttons("Mode");
    // A group can be filled through options or through buttons, and validation accepts values from
    // either list.
    buttons.buttons.emplace_back("a", "A", "", "");
    EXPECT_EQ(validationResult(buttons, "a"), kAccepted);
    EXPECT_EQ(validationResult(buttons, "b"), Velto::kNotAnOptionMessage);
}

TEST(FieldTest, RadioGroups)
{
    Velto::RadioGroup group("Mode");
    // The label's class attribute is in single quotes, so the apostrophe in u'p must become &#39;
    // there or it would end the attribute.
    group.options = {{"tcp", "TCP"}, {"u'p", kHostile}};
    group.setValue("tcp");
    group.lineBreaks = true;
    EXPECT_EQ(group.render(),
              "<label class='label_Mode_tcp'><input type=\"radio\"  name=\"Mode\" id=\"Mode_tcp\" value=\"tcp\" "
              "checked  > TCP</label><br>"
              "<label class='label_Mode_u&#39;p'><input type=\"radio\"  name=\"Mode\" id=\"Mode_u&#39;p\" "
              "value=\"u&#39;p\" > " + kHostileFull + "</label><br>");

    Velto::RadioGroup buttons("Kind");
    // Ids here are built from the label, as in Kind_One, whereas entries from options use the
    // value, as in Mode_tcp. An empty style or class is left out.
    buttons.buttons.emplace_back("1", "One", "color:red", "first");
    buttons.buttons.emplace_back("2", "Two", "", "");
    buttons.setValue("2");
    buttons.setReadOnly(true);
    EXPECT_EQ(buttons.render(),
              "<label class=\"first\"><input type=\"radio\"  style=\"color:red\" name=\"Kind\" id=\"Kind_One\" "
              "value=\"1\" onclick=\"return false\" > One</label>"
              "<label><input type=\"radio\"  name=\"Kind\" id=\"Kind_Two\" value=\"2\" checked  "
              "onclick=\"return false\" > Two</label>");
    EXPECT_EQ(Velto::RadioGroup("Empty").render(), "");
    // A button renders nothing by itself; the group writes its markup, since the shared name and
    // the selected value belong to the group.
    EXPECT_EQ(buttons.buttons[0].render(), "");
}

TEST(FieldTest, NumbersAndIntValue)
{
    Velto::TextField field("n", 0, 0);
    // The largest 64-bit unsigned value, which must reach the text without passing through a
    // signed or narrower type.
    field.setNumber(18446744073709551615ull);
    EXPECT_EQ(field.getValue(), "18446744073709551615");
    struct Case {
        std::string text;
        int expected;
    };
    for (const Case& c : {Case{"42", 42}, Case{"-7", -7}, Case{"+3", 3}}) {
        field.setValue(c.text);
        EXPECT_EQ(field.intValue(), c.expected);
    }
    // Empty text, trailing letters, a value too big for int and a leading blank all throw instead
    // of giving 0, so callers must be ready for the exception. A check box differs: its intValue
    // turned "yes" into 1.
    for (const std::string text : {"", "4x", "99999999999", " 1"}) {
        field.setValue(text);
        EXPECT_THROW(field.intValue(), boost::bad_lexical_cast) << text;
    }
    // Auxiliary text travels with the field for the program's own use and does not appear in the
    // markup.
    field.setAuxText("row-7");
    EXPECT_EQ(field.auxText, "row-7");
    EXPECT_EQ(field.render().find("row-7"), std::string::npos);
}

}  // namespace
