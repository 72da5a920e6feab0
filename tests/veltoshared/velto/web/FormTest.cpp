/*
 * Exercises the round trip of a form: rendering writes a fresh nonce into a hidden field, a copy
 * kept beforehand takes the posted values, and validation checks the nonce before it looks at the
 * fields. Copies share the field objects and the state of the nonce, so a copy made before
 * render() accepts what that rendering wrote, and a value posted into a copy is read back through
 * the fixture's own pointers. In the post tests setFromRequest comes first and validate after it,
 * since validate judges what the request brought.
 */
#include <algorithm>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "http/server/request.h"
#include "velto/web/Field.h"
#include "velto/web/Form.h"
#include "velto/web/WebValidators.h"

namespace {

using Velto::Form;
using Velto::FormValidationException;

// The pairs go in as already parsed form fields, in the order given and with duplicates kept, so a
// test can post one name twice.
http::server::request urlEncodedPost(const std::vector<std::pair<std::string, std::string>>& pairs)
{
    http::server::request request;
    request.method = http::server::request::POST;
    request.contentType = "application/x-www-form-urlencoded";
    for (const auto& pair : pairs) {
        request.formFields.push_back(http::server::header{pair.first, pair.second});
    }
    return request;
}

// The body is left raw in content, so setFromRequest has to parse it and can fail there.
http::server::request jsonPost(const std::string& body)
{
    http::server::request request;
    request.method = http::server::request::POST;
    request.contentType = "application/json";
    request.content = body;
    return request;
}

// The nonce value a rendering wrote into its hidden field.
std::string nonceOf(const std::string& html)
{
    // The double spaces belong to the rendered markup; the marker must match it to the character
    // or nothing is found.
    const std::string marker = "name=\"nonce\"  id=\"nonce\"  value=\"";
    const std::size_t start = html.find(marker);
    if (start == std::string::npos) {
        return std::string();
    }
    // 36 characters is the full length of a nonce, which EmptyFormRendering asserts. A rendering
    // without the field gives an empty string instead.
    return html.substr(start + marker.size(), 36);
}

// What validate throws, or "" when it accepts.
std::string validation(Form& form)
{
    // Only the validation exception is turned into text. One of another type passes through and
    // fails the test.
    try {
        form.validate();
    } catch (const FormValidationException& e) {
        return e.what();
    }
    return std::string();
}

class FormTest : public ::testing::Test {
protected:
    // The host takes at most 10 characters, a limit the tests below exceed on purpose with 11 and
    // 50.
    FormTest() : form("settings", "/save")
    {
        host = std::make_shared<Velto::TextField>("Host", 0, 10);
        enabled = std::make_shared<Velto::CheckBox>("Enabled");
        save = std::make_shared<Velto::Button>(Velto::Button::SUBMIT, "Save");
        form.fields = {host, enabled, save};
    }

    // The life of a page: keep a copy in the session, render, and hand the copy back at the post.
    std::string renderKeeping(Form& kept)
    {
        // The copy is taken before render(), so it can only know the nonce through state it shares
        // with the form. A copy holding its own nonce would refuse the post.
        kept = form;
        return form.render();
    }

    Form form;
    // These point to the same objects as form.fields. Copying a form copies the pointers, so a
    // post into a copy shows up here.
    std::shared_ptr<Velto::TextField> host;
    std::shared_ptr<Velto::CheckBox> enabled;
    std::shared_ptr<Velto::Button> save;
};

// The action is escaped as an attribute value, while the trailer goes in as markup, just before
// the hidden nonce field.
TEST_F(FormTest, EmptyFormRendering)
{
    Form empty("f", "/a?x=<1>");
    const std::string html = empty.render();
    const std::string nonce = nonceOf(html);
    ASSERT_EQ(nonce.size(), 36u);
    EXPECT_EQ(html, "<form name=\"f\" id =\"f\" method=\"POST\" action=\"/a?x=&lt;1&gt;\"> "
                    "<input type=\"hidden\"   name=\"nonce\"  id=\"nonce\"  value=\"" + nonce + "\"></form>");
    empty.method = Form::GET;
    empty.trailer = "<b>t</b>";
    EXPECT_NE(empty.render().find("method=\"GET\""), std::string::npos);
    EXPECT_NE(empty.render().find(" <b>t</b><input type=\"hidden\""), std::string::npos);
}

TEST_F(FormTest, FieldsWithLabelsOrLayout)
{
    host->label = "Host <name>";
    host->setValue("h");
    const std::string html = form.render();
    EXPECT_NE(html.find("\">Host &lt;name&gt;:<input type=\"text\"   name=\"Host\""), std::string::npos) << html;

    // With a layout, fields appear only where a placeholder names them, and without their labels.
    // Enabled has no placeholder, so it is left out altogether.
    form.setTemplate(Velto::PageTemplate(std::string("<td>@@@Host@@@</td><td>@@@Save@@@</td>")));
    const std::string laidOut = form.render();
    EXPECT_NE(laidOut.find("<td><input type=\"text\"   name=\"Host\""), std::string::npos) << laidOut;
    EXPECT_EQ(laidOut.find("Host &lt;name&gt;"), std::string::npos);
    EXPECT_EQ(laidOut.find("Enabled"), std::string::npos);
}

TEST_F(FormTest, RenderedThenPostedValidates)
{
    Form kept("", "");
    const std::string nonce = nonceOf(renderKeeping(kept));
    Form posted = kept;
    // Host is posted twice and the last value wins. Enabled is not posted and so reads 0, and Save
    // counts as the pressed button because its name is among the fields.
    posted.setFromRequest(urlEncodedPost({{"Host", "one"}, {"Host", "two"}, {"Save", "Submit"}, {"nonce", nonce}}));
    EXPECT_EQ(validation(posted), "");
    EXPECT_EQ(host->getValue(), "two");
    EXPECT_EQ(posted.pressedButton, save);
    EXPECT_EQ(enabled->intValue(), 0);
    EXPECT_EQ(posted.getField("Host"), host);
    // getField wants the whole name, unlike getFields, which matches a beginning.
    EXPECT_EQ(posted.getField("Hos"), nullptr);
}

TEST_F(FormTest, ChangedMissingOrReusedNonceIsRefused)
{
    Form kept("", "");
    const std::string nonce = nonceOf(renderKeeping(kept));
    std::string changed = nonce;
    // Swapping the first character for a different one keeps the length and shape of the nonce, so
    // only its value can be the reason for the refusal.
    changed[0] = changed[0] == 'a' ? 'b' : 'a';

    Form other = kept;
    other.setFromRequest(urlEncodedPost({{"Host", "x"}, {"nonce", changed}}));
    EXPECT_EQ(validation(other), Velto::kNonceMessage);

    // A post without a nonce must not fall back on the one that was rendered.
    Form missing = kept;
    missing.setFromRequest(urlEncodedPost({{"Host", "x"}}));
    EXPECT_EQ(validation(missing), Velto::kNonceMessage);

    Form empty = kept;
    empty.setFromRequest(urlEncodedPost({{"Host", "x"}, {"nonce", ""}}));
    EXPECT_EQ(validation(empty), Velto::kNonceMessage);

    // The three refused posts above did not use up the nonce, so the right one is still accepted.
    // That acceptance spends it for the other copies too, and the next post with it fails.
    Form first = kept;
    first.setFromRequest(urlEncodedPost({{"Host", "x"}, {"nonce", nonce}}));
    EXPECT_EQ(validation(first), "");
    Form again = kept;
    again.setFromRequest(urlEncodedPost({{"Host", "x"}, {"nonce", nonce}}));
    EXPECT_EQ(validation(again), Velto::kNonceMessage);
}

TEST_F(FormTest, PostFormsAreTakenFromPostsOnly)
{
    Form kept("", "");
    const std::string nonce = nonceOf(renderKeeping(kept));
    // The nonce is right in each round, so the method alone causes the refusal, and it is reported
    // with the same message as a wrong nonce. The 0 stands in the list as a value that is neither
    // GET nor PUT.
    for (const std::uint32_t method : {http::server::request::GET, http::server::request::PUT, 0u}) {
        http::server::request request = urlEncodedPost({{"Host", "x"}, {"nonce", nonce}});
        request.method = method;
        Form posted = kept;
        posted.setFromRequest(request);
        EXPECT_EQ(validation(posted), Velto::kNonceMessage) << method;
    }

    // A form whose own method is GET does take its values and nonce from a GET request.
    form.method = Form::GET;
    Form getKept("", "");
    const std::string getNonce = nonceOf(renderKeeping(getKept));
    http::server::request request = urlEncodedPost({{"Host", "x"}, {"nonce", getNonce}});
    request.method = http::server::request::GET;
    getKept.setFromRequest(request);
    EXPECT_EQ(validation(getKept), "");
}

TEST_F(FormTest, OnlyTheLatestRenderingsNonceIsAccepted)
{
    Form kept("", "");
    const std::string firstNonce = nonceOf(renderKeeping(kept));
    // The form is rendered again without a new copy. The kept copy, older than both renderings,
    // must follow to the second nonce, and the failed try with the first one must not spoil it.
    const std::string secondNonce = nonceOf(form.render());
    EXPECT_NE(firstNonce, secondNonce);
    Form stale = kept;
    stale.setFromRequest(urlEncodedPost({{"nonce", firstNonce}}));
    EXPECT_EQ(validation(stale), Velto::kNonceMessage);
    Form latest = kept;
    latest.setFromRequest(urlEncodedPost({{"Host", "x"}, {"nonce", secondNonce}}));
    EXPECT_EQ(validation(latest), "");
}

TEST_F(FormTest, NonceIsCheckedBeforeAnyField)
{
    Form kept("", "");
    renderKeeping(kept);
    Form posted = kept;
    // Host is 50 characters long against a limit of 10, so there would be a field error to report.
    // That fieldErrors stays empty shows that validation stopped at the nonce.
    posted.setFromRequest(urlEncodedPost({{"Host", std::string(50, 'x')}, {"nonce", "forged"}}));
    try {
        posted.validate();
        FAIL() << "accepted";
    } catch (const FormValidationException& e) {
        EXPECT_STREQ(e.what(), Velto::kNonceMessage);
        EXPECT_TRUE(e.fieldErrors.empty());
    }
}

TEST_F(FormTest, FieldErrorsAreCollectedOneLineEach)
{
    auto port = std::make_shared<Velto::TextField>("Port", 0, 2);
    // A maximum of 0 brings no length error: the four characters of a**b are reported for their
    // format only.
    auto file = std::make_shared<Velto::TextField>("File", 0, 0);
    file->validators.push_back(std::make_shared<Velto::FileFilterValidator>());
    file->validators.push_back(std::make_shared<Velto::SimpleFileNameValidator>());
    form.fields.push_back(port);
    form.fields.push_back(file);
    Form kept("", "");
    const std::string nonce = nonceOf(renderKeeping(kept));
    Form posted = kept;
    // Three fields are wrong at once: Host has 11 characters against 10, Port has 3 against 2, and
    // File holds a pattern its validators refuse.
    posted.setFromRequest(
        urlEncodedPost({{"Host", std::string(11, 'h')}, {"Port", "123"}, {"File", "a**b"}, {"nonce", nonce}}));
    try {
        posted.validate();
        FAIL() << "accepted";
    } catch (const FormValidationException& e) {
        // There is one entry for each failing field, keyed by the field object, even though File
        // has two validators.
        ASSERT_EQ(e.fieldErrors.size(), 3u);
        EXPECT_EQ(e.fieldErrors.at(host), "Number of characters not in bound. Must be less than '10' characters");
        EXPECT_EQ(e.fieldErrors.at(file).substr(0, 37), "The file format you entered is not ac");
        const std::string text = e.what();
        EXPECT_NE(text.find("Host: Number of characters not in bound. Must be less than '10' characters\n"),
                  std::string::npos);
        EXPECT_NE(text.find("Port: Number of characters not in bound. Must be less than '2' characters\n"),
                  std::string::npos);
        // Three errors give three line ends, so each message takes exactly one line with its
        // field's name in front.
        EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 3);
        // The exception carries the form with its fields: the fixture's three plus Port and File.
        // The nonce is not counted among them.
        EXPECT_EQ(e.form.fields.size(), 5u);
    }
}

TEST_F(FormTest, CheckBoxesReadZeroUnlessPosted)
{
    // The box starts checked, so the 0 after an empty post comes from the post itself. Browsers
    // leave an unchecked box out, and absence must therefore clear it.
    enabled->setValue("1");
    Form kept("", "");
    renderKeeping(kept);
    Form posted = kept;
    posted.setFromRequest(urlEncodedPost({}));
    EXPECT_EQ(enabled->intValue(), 0);
    posted.setFromRequest(urlEncodedPost({{"Enabled", "1"}}));
    EXPECT_EQ(enabled->intValue(), 1);
    // A multipart body brings no values.
    http::server::request multipart;
    multipart.contentType = "multipart/form-data; boundary=x";
    // Host keeps its value because nothing was posted for it, but the box falls back from 1 to 0:
    // boxes are reset even when the body is not read.
    host->setValue("kept");
    posted.setFromRequest(multipart);
    EXPECT_EQ(host->getValue(), "kept");
    EXPECT_EQ(enabled->intValue(), 0);
}

TEST_F(FormTest, TwoSubmitButtonsOfOneName)
{
    auto second = std::make_shared<Velto::Button>(Velto::Button::SUBMIT, "Save");
    form.fields.push_back(second);
    Form posted = form;
    posted.setFromRequest(urlEncodedPost({{"Save", "Delete"}}));
    // Both buttons match the posted name and both take its value, and the later one in the field
    // list ends up as the pressed button.
    EXPECT_EQ(posted.pressedButton, second);
    EXPECT_EQ(save->getValue(), "Delete");
    EXPECT_EQ(second->getValue(), "Delete");
}

TEST_F(FormTest, JsonBodies)
{
    Form kept("", "");
    const std::string nonce = nonceOf(renderKeeping(kept));
    Form posted = kept;
    posted.setFromRequest(jsonPost("{\"Host\":\"json\",\"Save\":\"Submit\",\"nonce\":\"" + nonce + "\"}"));
    EXPECT_EQ(host->getValue(), "json");
    // A JSON body sets field values and is held to the same nonce check, but its Save entry does
    // not count as pressing the button.
    EXPECT_EQ(posted.pressedButton, nullptr);
    EXPECT_EQ(validation(posted), "");

    // An object nested one level deep is tolerated and leaves the field empty, replacing the
    // earlier value. The next test shows that a second level is refused.
    Form nested = kept;
    nested.setFromRequest(jsonPost("{\"Host\":{\"a\":\"b\"}}"));
    EXPECT_EQ(host->getValue(), "");
}

TEST_F(FormTest, UnreadableJsonBodiesAreBadRequests)
{
    // A body cut off in the middle, an object nested two levels deep, and 100000 nested arrays,
    // which must end in an exception and not exhaust the stack.
    const std::string cases[] = {
        "{\"Host\":",
        "{\"Host\":{\"a\":{\"b\":\"c\"}}}",
        std::string(100000, '[') + std::string(100000, ']'),
    };
    for (const std::string& body : cases) {
        Form posted = form;
        // The value is set anew for each body, so finding it unchanged proves that the exception
        // came before any assignment to Host.
        host->setValue("before");
        EXPECT_THROW(posted.setFromRequest(jsonPost(body)), Velto::BadRequestException) << body.substr(0, 40);
        EXPECT_EQ(host->getValue(), "before");
    }
}

TEST_F(FormTest, FieldsAreLookedUpByTheirNamesBeginning)
{
    Form rows("rows", "/rows");
    for (const std::string name : {"KOV1_IP", "KOV1_Port", "KOV10_IP", "KOV2_IP"}) {
        rows.fields.push_back(std::make_shared<Velto::TextField>(name, 0, 0));
    }
    const auto first = rows.getFields("KOV1_");
    ASSERT_EQ(first.size(), 2u);
    EXPECT_EQ(first[0]->name, "KOV1_IP");
    EXPECT_EQ(first[1]->name, "KOV1_Port");
    // Without the underscore the beginning also matches KOV10_IP, which makes three. A caller that
    // wants a single row has to include the separator.
    EXPECT_EQ(rows.getFields("KOV1").size(), 3u);
    EXPECT_TRUE(rows.getFields("KOV3_").empty());
}

}  // namespace
