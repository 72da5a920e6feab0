// The console's one form-page flow: each page keeps its form under its own key, a post finds only the
// form of its page, a nonce of another page's form is an invalid session, and a post that lacks a field
// its form expects is refused whole before anything is taken.
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "http/server/request.h"
#include "velto/web/Field.h"
#include "velto/web/Form.h"
#include "velto/web/FormPage.h"
#include "velto/web/NotificationArea.h"
#include "velto/web/PageTemplate.h"
#include "velto/web/Session.h"

namespace {

using Velto::Form;
using Velto::PostOutcome;
using Pairs = std::vector<std::pair<std::string, std::string>>;

http::server::request post(const Pairs& pairs)
{
    http::server::request request;
    request.method = http::server::request::POST;
    request.contentType = "application/x-www-form-urlencoded";
    for (const auto& pair : pairs) {
        request.formFields.push_back(http::server::header{pair.first, pair.second});
    }
    return request;
}

std::string nonceOf(const std::string& html)
{
    const std::string marker = "name=\"nonce\"  id=\"nonce\"  value=\"";
    const std::size_t start = html.find(marker);
    return start == std::string::npos ? std::string() : html.substr(start + marker.size(), 36);
}

// A page's form: a port every post carries, an address its script may disable while the box is
// unchecked, the box, a button.
Form portForm(const std::string& page)
{
    Form form("config", page);
    auto port = std::make_shared<Velto::TextField>("Port", 0, 5);
    port->setValue("6161");
    auto box = std::make_shared<Velto::CheckBox>("Restrict");
    auto address = std::make_shared<Velto::TextField>("Address", 0, 64);
    address->setValue("127.0.0.1");
    address->setOptionalInPost([box] { return box->isChecked(); });
    auto save = std::make_shared<Velto::Button>(Velto::Button::SUBMIT, "Save");
    form.fields = {port, box, address, save};
    return form;
}

class FormPageTest : public ::testing::Test {
protected:
    FormPageTest() : notices(&frame, "PERSIST", "ONCE") {}

    // A GET of the page: keeps its form and returns the nonce it was rendered with.
    std::string show(const std::string& page)
    {
        Form form = portForm(page);
        Velto::keepForm(session, form);
        return nonceOf(form.render());
    }

    // A post to the page; `taken` holds the values the page's own step got.
    PostOutcome send(const std::string& page, const Pairs& pairs)
    {
        auto form = std::make_unique<Form>(portForm(page));
        return Velto::acceptPostedForm(session, post(pairs), notices, form, [&](Form& posted) {
            taken = posted.getField("Port")->getValue() + " " + posted.getField("Address")->getValue();
            return true;
        });
    }

    std::string lastMessage() const
    {
        return notices.getMessages().empty() ? std::string() : notices.getMessages().back().text;
    }

    Velto::Session session;
    Velto::PageTemplate frame;
    Velto::NotificationArea notices;
    std::string taken;
};

TEST_F(FormPageTest, EachPageKeepsItsFormUnderItsOwnKey)
{
    show("/remote");
    show("/agentlog");
    ASSERT_TRUE(Velto::keptForm(session, "/remote"));
    EXPECT_EQ(Velto::keptForm(session, "/remote")->action, "/remote");
    EXPECT_EQ(Velto::keptForm(session, "/agentlog")->action, "/agentlog");
    EXPECT_FALSE(Velto::keptForm(session, "/veltolog"));
    EXPECT_NE(Velto::formKeyOf("/remote"), Velto::formKeyOf("/agentlog"));
}

// Each page's nonce posted to every other page, with or without a form of that page kept.
TEST_F(FormPageTest, AnotherPagesNonceIsAnInvalidSessionAndNothingIsTaken)
{
    const std::vector<std::string> pages{"/remote", "/agentlog", "/veltolog"};
    for (const auto& from : pages) {
        for (const auto& to : pages) {
            if (from == to) {
                continue;
            }
            for (const bool targetShown : {false, true}) {
                SCOPED_TRACE(from + " -> " + to + (targetShown ? " (shown)" : ""));
                session.values.clear();
                if (targetShown) {
                    show(to);
                }
                const std::string nonce = show(from);
                taken.clear();
                EXPECT_EQ(send(to, {{"Port", "1"}, {"Address", "x"}, {"Save", "Submit"}, {"nonce", nonce}}),
                          PostOutcome::SessionInvalid);
                EXPECT_TRUE(taken.empty());
                EXPECT_EQ(lastMessage(), Velto::kSessionInvalidMessage);
                // The other page's nonce was not used up: its own post still verifies.
                EXPECT_EQ(send(from, {{"Port", "2"}, {"Address", "y"}, {"Save", "Submit"}, {"nonce", nonce}}),
                          PostOutcome::Answered);
                EXPECT_EQ(taken, "2 y");
            }
        }
    }
}

TEST_F(FormPageTest, APostThatLacksAFieldIsRefusedWhole)
{
    const struct {
        Pairs fields;
        PostOutcome outcome;
        std::string taken;
        std::string message;
    } cases[] = {
        // Every field a browser posts.
        {{{"Port", "1"}, {"Restrict", "1"}, {"Address", "a"}}, PostOutcome::Answered, "1 a", ""},
        // The address is left out while the box is unchecked (disabled): it keeps what was shown.
        {{{"Port", "1"}}, PostOutcome::Answered, "1 127.0.0.1", ""},
        // No port.
        {{{"Restrict", "1"}, {"Address", "a"}}, PostOutcome::Refused, "", "lacks fields, nothing was changed: Port"},
        // The box checked: the address belongs to the post.
        {{{"Port", "1"}, {"Restrict", "1"}}, PostOutcome::Refused, "", "lacks fields, nothing was changed: Address"},
        // Nothing but the nonce.
        {{}, PostOutcome::Refused, "", "lacks fields, nothing was changed: Port"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        Pairs fields = c.fields;
        fields.emplace_back("nonce", show("/remote"));
        taken.clear();
        EXPECT_EQ(send("/remote", fields), c.outcome);
        EXPECT_EQ(taken, c.taken);
        if (!c.message.empty()) {
            EXPECT_NE(lastMessage().find(c.message), std::string::npos) << lastMessage();
        }
    }
}

TEST_F(FormPageTest, AStaleOrMissingNonceOfThePageItselfIsRefused)
{
    const std::string stale = show("/remote");
    show("/remote");
    EXPECT_EQ(send("/remote", {{"Port", "1"}, {"nonce", stale}}), PostOutcome::Refused);
    EXPECT_EQ(lastMessage(), Velto::kNonceMessage);
    EXPECT_EQ(send("/remote", {{"Port", "1"}}), PostOutcome::Refused);
    EXPECT_EQ(lastMessage(), Velto::kNonceMessage);
    EXPECT_TRUE(taken.empty());
    // No form of the page at all.
    EXPECT_EQ(send("/agentlog", {{"Port", "1"}}), PostOutcome::SessionInvalid);
}

}  // namespace
