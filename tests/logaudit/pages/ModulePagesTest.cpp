// The log module's pages in a console that is only the interface module pages see (a fake site): they
// register with or without a log module, keep each page's form apart, and a post that carries another
// page's nonce changes nothing.
#include <memory>
#include <string>
#include <vector>

#include <boost/algorithm/string/predicate.hpp>
#include <gtest/gtest.h>

#include "fakes/FakeConsoleSite.h"
#include "fakes/PageBrowser.h"
#include "logaudit/Configuration.h"
#include "logaudit/Driver.h"
#include "logaudit/pages/WebHandlers.h"
#include "velto/service/EventSink.h"
#include "velto/service/Loadable.h"

namespace {

using boost::algorithm::contains;
using Fields = std::vector<http::server::header>;
using OrvaneTest::FakeConsoleSite;
using OrvaneTest::PageBrowser;

constexpr char kModule[] = "LogAudit";
constexpr char kSessionWarning[] = "Your session has become invalid, please try again";
const std::vector<std::string> kPages{"/log", "/setlog", "/filter", "/setfilter"};

class NoSink : public Velto::EventSink {
public:
    using Velto::EventSink::offer;
    Velto::PushResult offer(const std::shared_ptr<Velto::Event>&, Velto::EventOffer&) override
    {
        return Velto::PushResult::Taken;
    }
    void setRoomListener(RoomListener) override {}
};

TEST(ModulePagesTest, WithoutALogModuleThePagesAreRegisteredSayWhyAndChangeNothing)
{
    Velto::ModuleManager modules;
    FakeConsoleSite site;
    LogAudit::WebHandlers pages(modules, kModule, &site, nullptr);
    PageBrowser browser(site);
    for (const auto& path : kPages) {
        SCOPED_TRACE(path);
        ASSERT_TRUE(site.hasPage(path));
        const auto shown = browser.get(path);
        EXPECT_EQ(shown.status, 200);
        EXPECT_TRUE(contains(shown.content, "Log Auditing driver has failed to load")) << shown.content;
        const auto posted = browser.send(http::server::request::POST, path, {{"ui_add", "Add"}, {"nonce", "x"}});
        EXPECT_TRUE(contains(posted.content, "Log Auditing driver has failed to load"));
    }
    EXPECT_EQ(site.statusChanges, 0);
    EXPECT_TRUE(contains(pages.latestLogEventsTable(""), "Log Auditing driver has failed to load"));
}

class ModulePagesWithADriverTest : public ::testing::Test {
protected:
    ModulePagesWithADriverTest()
    {
        _configuration = std::make_shared<LogAudit::Configuration>(2);
        _modules.addModule(kModule, std::make_shared<LogAudit::Driver>(_configuration, _sink));
        _pages = std::make_unique<LogAudit::WebHandlers>(_modules, kModule, &_site, nullptr);
    }

    NoSink _sink;
    std::shared_ptr<LogAudit::Configuration> _configuration;
    Velto::ModuleManager _modules;
    FakeConsoleSite _site;
    std::unique_ptr<LogAudit::WebHandlers> _pages;
};

// Each page's nonce posted to each other page of the module: the page says the session is invalid,
// and no source or filter is added.
TEST_F(ModulePagesWithADriverTest, ANonceOfAnotherPagesFormIsAnInvalidSession)
{
    PageBrowser browser(_site);
    // The nonce of the page's latest form; the edit pages are reached through their list's Add button.
    const auto nonceOf = [&browser](const std::string& page) {
        if (page == "/setlog" || page == "/setfilter") {
            EXPECT_EQ(browser.submit(page == "/setlog" ? "/log" : "/filter", {{"ui_add", "Add"}}).location, page);
        }
        return PageBrowser::formNonce(browser.get(page).content);
    };
    for (const auto& from : kPages) {
        for (const auto& to : kPages) {
            if (from == to) {
                continue;
            }
            SCOPED_TRACE(from + " -> " + to);
            const std::string nonce = nonceOf(from);
            const auto answer = browser.send(http::server::request::POST, to,
                                             {{"ui_add", "Add"},
                                              {"str_match", "x"},
                                              {"str_log_name", "/tmp"},
                                              {"ui_ChangeConfiguration", "Change Configuration"},
                                              {"nonce", nonce}});
            const std::string shown = answer.status == 302 ? browser.get(answer.location).content : answer.content;
            EXPECT_TRUE(contains(shown, kSessionWarning)) << shown;
            EXPECT_TRUE(_configuration->getDirectives().empty());
            EXPECT_TRUE(_configuration->getFilters().empty());
            EXPECT_EQ(_site.statusChanges, 0);
        }
    }
}

// The log source form without its hidden count (a field every browser posts) is refused whole.
TEST_F(ModulePagesWithADriverTest, ASourcePostWithoutAFieldOfItsFormIsRefusedWhole)
{
    PageBrowser browser(_site);
    ASSERT_EQ(browser.submit("/log", {{"ui_add", "Add"}}).location, "/setlog");
    const auto form = browser.get("/setlog");
    const auto answer = browser.send(http::server::request::POST, "/setlog",
                                     {{"str_log_type", "0"},
                                      {"multiline", "0"},
                                      {"str_log_name", "/tmp"},
                                      {"str_log_format", "*.log"},
                                      {"directory_files_options", "0"},
                                      {"ui_ChangeConfiguration", "Change Configuration"},
                                      {"nonce", PageBrowser::formNonce(form.content)}});
    EXPECT_EQ(answer.location, "/setlog");
    EXPECT_TRUE(_configuration->getDirectives().empty());
    EXPECT_TRUE(
        contains(browser.get("/setlog").content, "The posted form lacks fields, nothing was changed: log_count"));
}

}  // namespace
