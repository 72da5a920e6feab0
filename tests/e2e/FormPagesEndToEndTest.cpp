// The console's form pages in the real agent, with curl as the browser: a form's nonce is honoured
// only by the page that handed the form out. Each page's nonce is posted to every other page; the
// agent keeps running, the page shows its session warning and no setting changes. A form shown to
// the administrator outlives a crowd of clients that keep no cookies.
#include <signal.h>

#include <chrono>
#include <regex>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <boost/algorithm/string.hpp>
#include <gtest/gtest.h>

#include "tests/e2e/ConsoleEndToEnd.h"

namespace {

using namespace EndToEnd;
using boost::algorithm::contains;

constexpr char kPassword[] = "Form-Pages-1";
constexpr char kSessionWarning[] = "Your session has become invalid, please try again";
constexpr char kPending[] = "Changes have been updated but not yet applied";

class FormPagesEndToEnd : public ConsoleAgentTest {
protected:
    FormPagesEndToEnd() : ConsoleAgentTest(kPassword) {}

    // The nonce of the page's form as a browser of the session gets it: the edit pages of the log
    // module are reached through their list's Add button.
    std::string nonceOf(ConsoleClient& browser, const std::string& page)
    {
        if (page == "/setlog" || page == "/setfilter") {
            const std::string list = page == "/setlog" ? "/log" : "/filter";
            const std::string count = page == "/setlog" ? "log_count" : "filter_count";
            const auto shown = browser.get(list);
            const auto added = browser.postFields(
                list, {{"ui_add", "Add"},
                       {count, ConsoleClient::valueAfter(shown.body, "id=\"" + count + "\"", "value=\"")},
                       {"nonce", ConsoleClient::formNonce(shown.body)}});
            EXPECT_EQ(added.location(), page) << added.body;
        }
        return ConsoleClient::formNonce(browser.get(page).body);
    }

    // The settings the configuration API shows, without the encrypted keys (each export encrypts them
    // with a fresh IV).
    static std::string settingsOf(ConsoleClient& browser)
    {
        static const std::regex encrypted("(\"[A-Za-z0-9]*Key\": )\"[0-9A-F]+\"");
        return std::regex_replace(browser.get("/api/v2/config").body, encrypted, "$1\"<encrypted>\"");
    }

    // The page the answer leads to: the answer itself, or the page it sends the browser to.
    static ConsoleAnswer shownAfter(ConsoleClient& browser, const ConsoleAnswer& answer)
    {
        return answer.status == 302 ? browser.get(answer.location()) : answer;
    }

    // Starts the agent with its console open to every page without a login.
    void startWithoutPassword(ConsoleClient& browser)
    {
        _settings.set("Remote", "AccessKey", "0");
        ASSERT_TRUE(Agent::importSettings(_settings.json()));
        ASSERT_TRUE(_agent.start());
        // Without authentication the login page leads home: the console is up once the status page answers.
        ASSERT_TRUE(waitUntil([&] { return browser.get("/status", 5).status == 200; })) << _agent.output();
    }

    // Requests the target `count` times in one curl run that keeps no cookies; the number of answers
    // with status 200.
    int cookielessGets(const std::string& target, int count)
    {
        const std::string dir = makeDirectory("cookieless");
        std::vector<std::string> argv{"/usr/bin/curl", "-sk", "--max-time", "600", "-w", "%{http_code}\n"};
        for (int i = 0; i < count; ++i) {
            argv.insert(argv.end(), {"-o", "/dev/null", "https://127.0.0.1:" + std::to_string(_port) + target});
        }
        ChildProcess curl;
        if (!curl.start(argv, {}, {}, dir + "/out", dir + "/err")) {
            return 0;
        }
        waitUntil([&] { return curl.exitCode() != -1; }, std::chrono::seconds(660));
        std::istringstream statuses(readFile(dir + "/out"));
        int ok = 0;
        for (std::string status; std::getline(statuses, status);) {
            ok += status == "200" ? 1 : 0;
        }
        return ok;
    }
};

TEST_F(FormPagesEndToEnd, EveryPagesNonceIsRefusedByEveryOtherPageWithoutHarm)
{
    ASSERT_NO_FATAL_FAILURE(startAgent());
    ConsoleClient browser = loggedIn();
    const std::string settingsBefore = settingsOf(browser);
    ASSERT_TRUE(contains(settingsBefore, "\"RestrictIP\": \"127.0.0.1\"")) << settingsBefore;

    const std::vector<std::string> pages{"/agentlog", "/remote", "/veltolog", "/certificate", "/network",
                                         "/general",  "/log",    "/setlog",   "/filter",      "/setfilter"};
    for (const auto& from : pages) {
        for (const auto& to : pages) {
            if (from == to) {
                continue;
            }
            SCOPED_TRACE(from + " -> " + to);
            const std::string nonce = nonceOf(browser, from);
            ASSERT_FALSE(nonce.empty());
            const auto answer = browser.post(to, "nonce=" + nonce);
            ASSERT_EQ(answer.exitCode, 0) << _agent.output();
            ASSERT_TRUE(_agent.running()) << _agent.output();
            ASSERT_TRUE(answer.status == 200 || answer.status == 302) << answer.status;
            const auto shown = shownAfter(browser, answer);
            EXPECT_EQ(shown.status, 200);
            EXPECT_TRUE(contains(shown.body, kSessionWarning)) << shown.body;
            EXPECT_FALSE(contains(shown.body, kPending));
        }
    }
    EXPECT_EQ(settingsOf(browser), settingsBefore);
    EXPECT_FALSE(contains(browser.get("/status").body, kPending));
    EXPECT_EQ(_agent.stop(SIGTERM), 0) << _agent.output();
}

// The crash of a page reading fields its form does not have: the remote access form posted to the
// debug log page, without a login (authentication off).
TEST_F(FormPagesEndToEnd, TheRemoteFormsNonceAtTheDebugLogPageLeavesTheAgentRunning)
{
    ConsoleClient browser(_port);
    ASSERT_NO_FATAL_FAILURE(startWithoutPassword(browser));
    const std::string nonce = ConsoleClient::formNonce(browser.get("/remote").body);
    ASSERT_FALSE(nonce.empty());
    const auto answer = browser.post("/veltolog", "nonce=" + nonce);
    ASSERT_EQ(answer.exitCode, 0);
    EXPECT_TRUE(contains(shownAfter(browser, answer).body, kSessionWarning));
    EXPECT_TRUE(_agent.running()) << _agent.output();
    EXPECT_EQ(browser.get("/status").status, 200) << _agent.output();
    EXPECT_EQ(_agent.stop(SIGTERM), 0) << _agent.output();
}

// Without a password every client's session is anonymous: a crowd of requests that keep no cookie,
// each leaving a form in a session of its own, fills the session table but does not push out the
// administrator's session, so the form the administrator was shown is still taken.
TEST_F(FormPagesEndToEnd, CookielessRequestsLeaveTheAdministratorsFormInPlace)
{
    ConsoleClient browser(_port);
    ASSERT_NO_FATAL_FAILURE(startWithoutPassword(browser));
    const auto shown = browser.get("/remote");
    ASSERT_FALSE(ConsoleClient::formNonce(shown.body).empty());
    EXPECT_EQ(cookielessGets("/remote", 1100), 1100) << _agent.output();
    const auto answer = browser.postShown("/remote", shown.body, {});
    EXPECT_EQ(answer.location(), "/remote") << answer.body;
    const auto after = shownAfter(browser, answer);
    EXPECT_FALSE(contains(after.body, kSessionWarning));
    EXPECT_TRUE(contains(after.body, kPending)) << after.body;
    EXPECT_EQ(_agent.stop(SIGTERM), 0) << _agent.output();
}

}  // namespace
