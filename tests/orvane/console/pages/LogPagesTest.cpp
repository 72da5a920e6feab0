// The log module's console pages driven request by request through the product's site (no server):
// the log sources list and form, the filter list and form, the "Log Events" table, the general and
// recent-events pages, the refusal of actions on policy entries, stale session entries, and the lock
// order against the module's start and stop.
#include <atomic>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <boost/algorithm/string/predicate.hpp>
#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

#include "fakes/CertificateTestSupport.h"
#include "fakes/TempDir.h"
#include "fakes/TestAgentSettings.h"
#include "logaudit/Driver.h"
#include "logaudit/Event.h"
#include "orvane/console/PageTestSupport.h"
#include "velto/service/EventBuffer.h"
#include "velto/settings/SettingsVocabulary.h"

namespace {

using boost::algorithm::contains;
using Fields = std::vector<http::server::header>;
using OrvaneTest::PageBrowser;

// A redirect gives its target and a drawn page gives the empty string, so comparing the result
// with "/log" checks both that the reply was a 302 and where it leads.
std::string location(const http::server::reply& reply)
{
    return reply.status == 302 ? reply.location : std::string();
}

// The entry of a list's table of entries not taken (its values and its reason) that holds the text.
std::string entryHolding(const std::string& page, const std::string& text)
{
    // The first place the text stands decides the entry, so callers pass a text that is particular
    // to one entry, such as its reason.
    const auto at = page.find(text);
    if (at == std::string::npos) {
        return std::string();
    }
    // The nearest "<tbody" before the text and the nearest "</tbody>" after it bound the entry;
    // the closing tag itself is left out. A missing bound gives the empty string, on which the
    // callers' contains() checks fail.
    const auto begin = page.rfind("<tbody", at);
    const auto end = page.find("</tbody>", at);
    return begin == std::string::npos || end == std::string::npos ? std::string() : page.substr(begin, end - begin);
}

// The value the form's enabled control of the name shows, or "<none>".
std::string shownValue(const std::string& page, const std::string& name)
{
    for (const auto& field : OrvaneTest::shownFields(page)) {
        if (field.first == name) {
            return field.second;
        }
    }
    return "<none>";
}

// Whether the form's check box of the name is checked.
bool boxChecked(const std::string& page, const std::string& name)
{
    // The tag must begin with exactly these two attributes, and " checked " is looked for only up
    // to the tag's closing '>', so a later box cannot answer for this one. An absent box reads as
    // unchecked: an expectation of false does not prove that the box is there.
    const auto at = page.find("<input type=\"checkbox\" name=\"" + name + "\"");
    return at != std::string::npos && page.substr(at, page.find('>', at) - at).find(" checked ") != std::string::npos;
}

// Fixture for the log module's pages. Tests put sources and filters straight into the module's
// configuration, or seed the stored settings and load them, then drive the pages with a
// PageBrowser and compare three things: the reply, the site's messages and the configuration.
// Entries put in directly skip the forms' validators, so they can hold texts a form would refuse.
class LogPagesTest : public OrvaneTest::PageTest {
protected:
    LogPagesTest()
    {
        // The module is looked up but not started here; a test that needs it running calls
        // reevaluate() and activateAll() itself.
        _module = _service.getModuleManager().findModule<LogAudit::Driver>(Velto::Product::LogAuditModule);
        _logConfiguration = _module->getConfiguration();
        // Tests count and compare the whole filter list, so it has to start empty. This is done
        // before site() is called.
        _logConfiguration->getFilters().clear();
        site();
    }
    // Some tests leave the driver loaded or active. The destructor's body runs before the members
    // are destroyed, so the modules are unloaded while the temporary directory and the
    // configuration pointers still exist.
    ~LogPagesTest() override { _service.getModuleManager().unloadAll(); }

    // Appends a source directly to the list and returns the same object the list holds, so a test
    // can compare pointers to see whether an entry was replaced. A policy source is read-only and
    // marked "SGP", a local one is marked "LR". The path need not exist, since no form checks it.
    std::shared_ptr<LogAudit::WatchDirective> addSource(const std::string& path, bool policy)
    {
        auto directive = std::make_shared<LogAudit::WatchDirective>();
        directive->set(0, LogAudit::makeLogType(0, ""), LogAudit::makeWatchType(0, "1"),
                       LogAudit::makeLineType(0, "1"), path, "*.log");
        directive->setState(true);
        if (policy) {
            directive->setReadOnly(true);
            directive->setSource("SGP");
        } else {
            directive->setSource("LR");
        }
        _logConfiguration->getDirectives().push_back(directive);
        return directive;
    }
    // The filter counterpart of addSource: an including filter, appended at the end, whose policy
    // flag decides both read-only and the "AGP" or "LR" mark. Order matters to the caller, because
    // the list's order is what the move buttons change.
    std::shared_ptr<LogAudit::Filter> addFilter(const std::string& text, bool policy)
    {
        auto filter = std::make_shared<LogAudit::Filter>();
        filter->setPattern(LogAudit::Filter::INCLUDE, text, 0);
        filter->setState(true);
        filter->setReadOnly(policy);
        filter->setSource(policy ? "AGP" : "LR");
        _logConfiguration->getFilters().push_back(filter);
        return filter;
    }
    // The texts come in list order, so one comparison with a vector checks content, count and
    // order together.
    std::vector<std::string> filterTexts()
    {
        std::vector<std::string> out;
        for (const auto& filter : _logConfiguration->getFilters()) {
            out.push_back(filter->getMatchText());
        }
        return out;
    }
    // A new source posted on the form, as a browser does: Add on the list, then the form's fields.
    http::server::reply postNewSource(PageBrowser& browser, const std::string& type, const std::string& custom,
                                      const std::string& lines, const std::string& input, const std::string& path)
    {
        // The Add has to come first: it leaves in the session the action that /setlog needs, and
        // without one that page redirects to "/log". The caller gets the reply to the second post.
        browser.submit("/log", {{"ui_add", "Add"}});
        return browser.submit("/setlog", {{"str_log_type", type},
                                          {"custom_log_type", custom},
                                          {"multiline", lines},
                                          {"multiline_input", input},
                                          {"str_log_name", path},
                                          {"directory_files_options", "0"},
                                          {"ui_ChangeConfiguration", "Change Configuration"}});
    }
    // Each message becomes one line of level, colon and text, for instance "2:Your session has
    // become invalid, please try again", so a test can check the level with the text. The texts
    // are read from the site and not from a page, so quotes are not escaped here as they are in
    // page content.
    std::string messages()
    {
        std::string out;
        for (const auto& message : _site->notificationArea().getMessages()) {
            out += std::to_string(message.level) + ":" + message.text + "\n";
        }
        return out;
    }

    // A real directory, needed because the source form refuses a path whose parent directory does
    // not exist, and because one test scans it for matching files.
    OrvaneTest::TempDir _dir;
    std::shared_ptr<LogAudit::Driver> _module;
    // The configuration object the driver itself hands out, so a change made by a page is seen
    // here without a reload, and the other way round.
    std::shared_ptr<LogAudit::Configuration> _logConfiguration;
};

TEST_F(LogPagesTest, AnEmptyListSaysSoAndCountsNothing)
{
    PageBrowser browser(*_site);
    const auto page = browser.get("/log");
    ASSERT_EQ(page.status, 200);
    EXPECT_TRUE(contains(page.content, "<tr><td colspan='8'>There are no current log monitors active.</td></tr>"));
    // The markup is compared literally, including the double spaces between the attributes, so a
    // change of the template's spacing fails here too.
    EXPECT_TRUE(contains(page.content, "name=\"log_count\"  id=\"log_count\"  value=\"0\""));
    EXPECT_TRUE(contains(page.content, "span.matching-files"));
    const auto filters = browser.get("/filter");
    EXPECT_TRUE(contains(filters.content, "There are no current log filters active."));
    // The warning is raised although the test posts nothing: fetching the pages with an empty
    // filter list is enough.
    EXPECT_TRUE(contains(messages(), "2:Events will not be generated until a matching filter is configured."));
}

TEST_F(LogPagesTest, RowsEscapeTheirTextsAndMarkPolicySources)
{
    // The path holds the four characters '<', '>', '&' and '"'. No such directory has to exist, as
    // the source goes into the list without the form.
    addSource(_dir.path().string() + "/a<b>&\"", false);
    addSource(_dir.path().string() + "/policy", true);
    PageBrowser browser(*_site);
    const auto page = browser.get("/log");
    ASSERT_EQ(page.status, 200);
    EXPECT_TRUE(contains(page.content, "/a&lt;b&gt;&amp;&quot;"));
    // The escaped text being present does not rule out a second, raw copy elsewhere on the page,
    // so that is checked on its own.
    EXPECT_FALSE(contains(page.content, "/a<b>"));
    // A policy source's mark has the error class and a warning icon, a local one the success
    // class. The two texts below are how log type 0 and line type 0 are shown.
    EXPECT_TRUE(contains(page.content, "<span class='error'><i class='fa fa-exclamation-triangle'></i>SGP</span>"));
    EXPECT_TRUE(contains(page.content, "<span class='success'>LR</span>"));
    EXPECT_TRUE(contains(page.content, "GenericLog"));
    EXPECT_TRUE(contains(page.content, "Single Line"));
}

TEST_F(LogPagesTest, MatchingFileNamesAreShownEscaped)
{
    // This text reaches the page from the file system and not from the configuration, so its
    // escaping is checked apart from that of the path. The name ends in ".log" to fit the "*.log"
    // filter addSource sets.
    std::ofstream(_dir.file("<i>x&.log")) << "line\n";
    addSource(_dir.path().string(), false);
    // The order counts: the file and the source exist before the scan, and the page is fetched
    // after it, so the scan's match is there to be shown.
    _service.getModuleManager().reevaluate();
    _module->scanAll();
    PageBrowser browser(*_site);
    const auto page = browser.get("/log");
    ASSERT_EQ(page.status, 200);
    EXPECT_TRUE(contains(page.content, "&lt;i&gt;x&amp;.log")) << page.content;
    EXPECT_FALSE(contains(page.content, "<i>x"));
}

// Hand-made posts naming a policy source's buttons, or none at all, change nothing.
TEST_F(LogPagesTest, PostsAgainstAPolicySourceOrWithoutAButtonChangeNothing)
{
    const auto policy = addSource(_dir.path().string() + "/policy", true);
    const std::string uuid = policy->getUuid();
    // Besides the plain buttons the list holds a button whose name and value disagree ("modify-"
    // with "Delete"), an empty post, a field that is no button, and the Add button with an unknown
    // value.
    const std::vector<Fields> posts = {
        {{"delete-" + uuid, "Delete"}},
        {{"modify-" + uuid, "Modify"}},
        {{"modify-" + uuid, "Delete"}},
        {},
        {{"log_count", "7"}},
        {{"ui_add", "Frobnicate"}},
    };
    for (const auto& post : posts) {
        SCOPED_TRACE(post.empty() ? std::string("no button") : post.front().name + "=" + post.front().value);
        // Each post gets its own session, so an action one post wrongly left behind cannot hide or
        // cause the result of the next.
        PageBrowser browser(*_site);
        const auto reply = browser.submit("/log", post);
        EXPECT_EQ(location(reply), "/log");
        ASSERT_EQ(_logConfiguration->getDirectives().size(), 1u);
        // This compares pointers: a page that swapped the policy source for an equal copy would
        // fail here, although the count would still be 1.
        EXPECT_EQ(_logConfiguration->getDirectives().front(), policy);
        // No edit of the policy source was begun.
        EXPECT_EQ(location(browser.get("/setlog")), "/log");
    }
    // The loop above checks only that nothing changed; this checks that the administrator is told
    // why.
    PageBrowser browser(*_site);
    browser.submit("/log", {{"delete-" + uuid, "Delete"}});
    EXPECT_TRUE(contains(messages(), "2:The log monitor is controlled by a policy and cannot be changed"));
}

TEST_F(LogPagesTest, AddingASourceStoresItFreshAndPending)
{
    PageBrowser browser(*_site);
    ASSERT_EQ(location(browser.submit("/log", {{"ui_add", "Add"}})), "/setlog");
    const auto form = browser.get("/setlog");
    ASSERT_EQ(form.status, 200);
    EXPECT_TRUE(contains(form.content, "Generic log format(default)"));
    // The form's script gets the kinds that need special treatment: line kind 0 takes no input,
    // and the directory options 3 and 4 show the number of files. The post below uses kinds that
    // do take a value.
    EXPECT_TRUE(contains(form.content, "var multiLineFormatNoInput = [0]"));
    EXPECT_TRUE(contains(form.content, "var logNameFormatShowNumberOfFilesForIds = [3, 4]"));
    // The directory option and the number of files travel as two fields and are stored as one
    // pair: "3" and "12" become makeWatchType(3, "12"). In the same way "multiline" 1 and its
    // input "3" become the line type. The nonce is taken from the form just fetched, since send()
    // is used here with an explicit one.
    const Fields post = {{"str_log_type", "0"},         {"multiline", "1"},
                         {"multiline_input", "3"},      {"str_log_name", _dir.path().string()},
                         {"str_log_format", "*.log"},   {"directory_files_options", "3"},
                         {"number_of_files", "12"},     {"ui_ChangeConfiguration", "Change Configuration"},
                         {"send_comments", "on"},       {"nonce", PageBrowser::formNonce(form.content)}};
    EXPECT_EQ(location(browser.send(http::server::request::POST, "/setlog",
                                    PageBrowser::withShownFields(form.content, post))),
              "/log");
    ASSERT_EQ(_logConfiguration->getDirectives().size(), 1u);
    const auto stored = _logConfiguration->getDirectives().front();
    EXPECT_EQ(stored->getDirFilter(), _dir.path().string());
    EXPECT_EQ(stored->getWatchType(), LogAudit::makeWatchType(3, "12"));
    EXPECT_EQ(stored->getLineType().first, 1);
    EXPECT_EQ(stored->getLineType().second, "3");
    // The check box ends up as one bit among the features, so the bit is masked out and not
    // compared with the whole number.
    EXPECT_NE(stored->getFeatures() & LogAudit::FileWatchDirective::SEND_COMMENTS, 0u);
    EXPECT_TRUE(contains(messages(), "0:Log configuration updated successfully"));
    // Saving on the form changes the configuration object but does not apply it, and the page has
    // to say so beside its success message.
    EXPECT_TRUE(contains(messages(), "Changes have been updated but not yet applied"));
    const auto list = browser.get("/log");
    EXPECT_TRUE(contains(list.content, "<span class='success'>LR</span>"));
}

TEST_F(LogPagesTest, DrawingAnEmptyAddFormLogsNoError)
{
    // The capture is made before the browser's first request, so records written while the list is
    // posted and the form is drawn are both collected.
    OrvaneTest::LogCapture capture;
    PageBrowser browser(*_site);
    ASSERT_EQ(location(browser.submit("/log", {{"ui_add", "Add"}})), "/setlog");
    const auto form = browser.get("/setlog");
    ASSERT_EQ(form.status, 200);
    EXPECT_TRUE(contains(form.content, "name=\"str_log_name\""));
    for (const auto& record : capture.records()) {
        // The trivial severities rise from trace to fatal, so "below error" lets warnings pass and
        // fails on error and fatal. The channel and text of the offending record are printed.
        EXPECT_LT(record.severity, static_cast<int>(boost::log::trivial::error)) << record.channel << ": " << record.message;
    }
}

// The rules of the form that depend on more than one field; each rejection keeps the configuration.
TEST_F(LogPagesTest, TheSourceFormRefusesWhatItsRulesForbid)
{
    // One row is one post, with the message that refuses it; an empty message means the post is
    // stored. The path "DIR" stands for the test's directory, which is known only at run time.
    const struct {
        const char* type;
        const char* custom;
        const char* lines;
        const char* input;
        const char* path;
        const char* message;  // empty: stored
    } cases[] = {
        {"12", "", "0", "1", "", "Custom event name cannot be empty"},
        {"0", "", "0", "1", "", "'Log File or Directory' must contain 1-512 characters"},
        {"0", "", "1", "0", "DIR", "Give valid numeric value between (1-65535) for 'Fixed number of lines': 0"},
        {"0", "", "1", "65536", "DIR", "Give valid numeric value between (1-65535)"},
        {"0", "", "1", "abc", "DIR", "Give valid numeric value between (1-65535)"},
        {"0", "", "2", "", "DIR", "No or invalid input given for 'Line separating events': "},
        {"0", "", "1", "7abc", "DIR", ""},
        {"0", "x", "2", ";", "DIR", ""},
        {"12", "My_Event", "0", "junk", "DIR", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.type) + " " + c.lines + " " + c.input);
        // Emptying the list for each row lets the checks below expect exactly one source after a
        // stored post and none after a refused one.
        _logConfiguration->getDirectives().clear();
        PageBrowser browser(*_site);
        const std::string path = std::string(c.path) == "DIR" ? _dir.path().string() : c.path;
        const auto reply = postNewSource(browser, c.type, c.custom, c.lines, c.input, path);
        if (std::string(c.message).empty()) {
            EXPECT_EQ(location(reply), "/log") << messages();
            ASSERT_EQ(_logConfiguration->getDirectives().size(), 1u);
            const auto stored = _logConfiguration->getDirectives().front();
            if (std::string(c.lines) == "0") {
                EXPECT_EQ(stored->getLineType(), LogAudit::makeLineType(0, "1"));
            } else {
                EXPECT_EQ(stored->getLineType().second, c.input);
            }
            // The custom name is stored only with type 12; with another type the stored name is
            // empty whatever was posted.
            EXPECT_EQ(stored->getLogType().second, std::string(c.type) == "12" ? c.custom : "");
        } else {
            EXPECT_EQ(location(reply), "/setlog");
            // The message in the table may be just the beginning of the real one, as for 65536 and
            // "abc", where the refused value that follows is left out.
            EXPECT_TRUE(contains(messages(), c.message)) << messages();
            EXPECT_TRUE(_logConfiguration->getDirectives().empty());
            // The retry shows the posted values.
            EXPECT_TRUE(contains(browser.get("/setlog").content, "value=\"" + std::string(c.input) + "\""));
        }
    }
}

// A save the form refuses, after one it took, shows its refusal and no success: the notice of the save
// before it was shown with the page after that save and is not shown again.
TEST_F(LogPagesTest, ARefusedSaveAfterAGoodOneShowsNoSuccess)
{
    // These messages are looked for in the page's content, so their quotes are written as &#39;,
    // unlike those in the tests that read messages().
    const struct {
        const char* type;
        const char* lines;
        const char* input;
        const char* message;
    } refused[] = {
        {"0", "1", "abc", "Give valid numeric value between (1-65535) for &#39;Fixed number of lines&#39;: abc"},
        {"0", "2", "", "No or invalid input given for &#39;Line separating events&#39;: "},
        {"12", "0", "1", "Custom event name cannot be empty"},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.message);
        _logConfiguration->getDirectives().clear();
        PageBrowser browser(*_site);
        const std::string dir = _dir.path().string();
        ASSERT_EQ(location(postNewSource(browser, "0", "", "1", "3", dir)), "/log");
        // Fetching the list matters beyond the check: it is the page on which the success notice
        // is shown. Without this request the notice would still be waiting when the refused save
        // is drawn.
        EXPECT_TRUE(contains(browser.get("/log").content, "Log configuration updated successfully"));
        // The same browser is used, so both saves belong to one session, which is where a notice
        // shown twice would come from.
        ASSERT_EQ(location(postNewSource(browser, c.type, "", c.lines, c.input, dir)), "/setlog");
        const auto retry = browser.get("/setlog");
        EXPECT_TRUE(contains(retry.content, c.message)) << retry.content;
        EXPECT_FALSE(contains(retry.content, "Log configuration updated successfully"));
        // The icon is checked as well as the text, so a success block with another wording would
        // also be found.
        EXPECT_FALSE(contains(retry.content, "fa-check")) << "a success block";
        // The one source left is that of the good save: the refused post neither added one nor
        // removed it.
        EXPECT_EQ(_logConfiguration->getDirectives().size(), 1u);
    }
}

// The fields' own validators, run by the form before any rule of the page.
TEST_F(LogPagesTest, TheSourceFormsFieldsRefuseBadValues)
{
    const std::string dir = _dir.path().string();
    const struct {
        std::string name;
        std::string value;
        std::string message;
    } cases[] = {
        {"str_log_name", dir + "/" + std::string(1024 - dir.size() - 1, 'a'), "str_log_name"},
        {"str_log_name", dir + "/missing/deeper/x.log", "parent directory for file does not exist"},
        {"str_log_name", dir + "/a|b", "str_log_name"},
        {"number_of_files", "0", "number_of_files"},
        {"number_of_files", "70000", "number_of_files"},
        {"custom_log_type", "a b", "Only alphanumeric characters, underscores, hyphens and periods are allowed"},
        {"custom_log_type", "a/b", "Only alphanumeric characters, underscores, hyphens and periods are allowed"},
        {"str_log_type", "99", "custom_log_type"},
        {"multiline", "7", "multiline"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name + "=" + c.value);
        PageBrowser browser(*_site);
        browser.submit("/log", {{"ui_add", "Add"}});
        // These fields make a post the form would take: type 12 with a name, an existing directory
        // and a number of files. One bad value is then the sole reason for the refusal.
        Fields post = {{"str_log_type", "12"},
                       {"custom_log_type", "Name"},
                       {"multiline", "0"},
                       {"str_log_name", dir},
                       {"directory_files_options", "3"},
                       {"number_of_files", "2"},
                       {"ui_ChangeConfiguration", "Change Configuration"}};
        // The bad value is appended and not exchanged, because the last value of a name wins. The
        // post thus holds the field twice where the list above already names it.
        post.push_back({c.name, c.value});
        EXPECT_EQ(location(browser.submit("/setlog", post)), "/setlog");
        // No row is stored, so the list stays empty from one row to the next without being
        // cleared.
        EXPECT_TRUE(_logConfiguration->getDirectives().empty());
        EXPECT_FALSE(messages().empty());
        EXPECT_TRUE(c.name == "str_log_type" || c.name == "multiline" || contains(messages(), c.message))
            << messages();
    }
}

TEST_F(LogPagesTest, AModifyShowsTheStoredSource)
{
    auto source = addSource(_dir.path().string(), false);
    // The source gets values unlike those addSource gives it, so what the form shows must come
    // from this source and not from defaults: custom name "My_Type", 7 files, separator ";;".
    source->set(0, LogAudit::makeLogType(12, "My_Type"), LogAudit::makeWatchType(4, "7"),
                LogAudit::makeLineType(2, ";;"), _dir.path().string(), "x*.log");
    PageBrowser browser(*_site);
    ASSERT_EQ(location(browser.submit("/log", {{"modify-" + source->getUuid(), "Modify"}})), "/setlog");
    const auto form = browser.get("/setlog");
    ASSERT_EQ(form.status, 200);
    EXPECT_TRUE(contains(form.content, "value=\"My_Type\"")) << form.content;
    EXPECT_TRUE(contains(form.content, "value=\"7\""));
    EXPECT_TRUE(contains(form.content, "value=\";;\""));
    EXPECT_TRUE(contains(form.content, "var ncr_log_id = 14;"));
    // Saved unchanged, the source keeps its place and its settings.
    EXPECT_EQ(location(browser.send(http::server::request::POST, "/setlog",
                                    PageBrowser::withShownFields(form.content, {{"str_log_type", "12"},
                                     {"custom_log_type", "My_Type"},
                                     {"multiline", "2"},
                                     {"multiline_input", ";;"},
                                     {"str_log_name", _dir.path().string()},
                                     {"str_log_format", "x*.log"},
                                     {"directory_files_options", "4"},
                                     {"number_of_files", "7"},
                                     {"ui_ChangeConfiguration", "Change Configuration"},
                                     {"nonce", PageBrowser::formNonce(form.content)}}))),
              "/log");
    ASSERT_EQ(_logConfiguration->getDirectives().size(), 1u);
    const auto stored = _logConfiguration->getDirectives().front();
    // The saved entry has the same uuid but is another object: a save puts a new source in the old
    // one's place and leaves the old object alone. That is why the test's own pointer still holds
    // the values from before the save.
    EXPECT_EQ(stored->getUuid(), source->getUuid());
    EXPECT_NE(stored, source);
    // Comparing the whole text form catches a setting that got lost on its way through the form,
    // even one this test does not name.
    EXPECT_EQ(stored->toString(), [&] {
        LogAudit::WatchDirective copy(*source);
        return copy.toString();
    }());
}

TEST_F(LogPagesTest, AModifyWhoseSourceIsGoneShowsTheWarning)
{
    const auto source = addSource(_dir.path().string(), false);
    PageBrowser browser(*_site);
    ASSERT_EQ(location(browser.submit("/log", {{"modify-" + source->getUuid(), "Modify"}})), "/setlog");
    // The source vanishes between the Modify and the form, so the session holds a uuid that no
    // longer leads to an entry. The form page must send the user back to the list with a warning.
    _logConfiguration->getDirectives().clear();
    EXPECT_EQ(location(browser.get("/setlog")), "/log");
    EXPECT_TRUE(contains(messages(), "2:Your session has become invalid, please try again"));
    // A new session without an action.
    PageBrowser stranger(*_site);
    EXPECT_EQ(location(stranger.get("/setlog")), "/log");
    EXPECT_EQ(location(stranger.get("/setfilter")), "/filter");
}

// The filter pages share "Action" and "uuid" with the log pages: a Modify begun on one kind never
// edits the other.
TEST_F(LogPagesTest, AFilterUuidLeftInTheSessionIsNoLogSource)
{
    const auto filter = addFilter("*", false);
    addSource(_dir.path().string(), false);
    PageBrowser browser(*_site);
    // From here the session holds the Modify action with a filter's uuid. The log form has to look
    // that uuid up among its own sources, find nothing and go back to its list.
    ASSERT_EQ(location(browser.submit("/filter", {{"modify-" + filter->getUuid(), "Modify"}})), "/setfilter");
    EXPECT_EQ(location(browser.get("/setlog")), "/log");
    // The filter form still opens after the refusal, so asking for the wrong form did not take the
    // filter's action out of the session.
    EXPECT_EQ(browser.get("/setfilter").status, 200);
    // The filter form left in the session is not the log form.
    EXPECT_EQ(location(browser.get("/setlog")), "/log");
}

TEST_F(LogPagesTest, FiltersAreAddedMovedAndDeleted)
{
    addFilter("first", false);
    addFilter("second", false);
    PageBrowser browser(*_site);
    const auto page = browser.get("/filter");
    ASSERT_EQ(page.status, 200);
    // The pointer is kept because the entry's place changes below, while its uuid, which names the
    // buttons, stays the same.
    const auto first = _logConfiguration->getFilters()[0];
    EXPECT_TRUE(contains(page.content, "movedown-" + first->getUuid()));
    EXPECT_EQ(location(browser.submit("/filter", {{"movedown-" + first->getUuid(), "Down"}})), "/filter");
    // Moving the first filter down swaps it with its neighbour, and moving it up again restores
    // the order. Both posts name the same filter by uuid and not by position.
    EXPECT_EQ(filterTexts(), (std::vector<std::string>{"second", "first"}));
    EXPECT_EQ(location(browser.submit("/filter", {{"moveup-" + first->getUuid(), "Up"}})), "/filter");
    EXPECT_EQ(filterTexts(), (std::vector<std::string>{"first", "second"}));

    ASSERT_EQ(location(browser.submit("/filter", {{"ui_add", "Add"}})), "/setfilter");
    const auto form = browser.get("/setfilter");
    ASSERT_EQ(form.status, 200);
    EXPECT_TRUE(contains(form.content, "VeltoAlertLevel"));
    // The four levels are all different, 3, 2, 7 and 9, so a value stored under the wrong
    // criticality would show in the checks below. Match type 1 is the excluding one.
    EXPECT_EQ(location(browser.send(http::server::request::POST, "/setfilter",
                                    PageBrowser::withShownFields(form.content, {{"str_match", "*error*"},
                                     {"str_match_type", "1"},
                                     {"VeltoAlertLevel", "3"},
                                     {"SyslogAlertLevel", "2"},
                                     {"CefAlertLevel", "7"},
                                     {"LeefAlertLevel", "9"},
                                     {"ui_ChangeConfiguration", "Change Configuration"},
                                     {"nonce", PageBrowser::formNonce(form.content)}}))),
              "/filter");
    ASSERT_EQ(filterTexts(), (std::vector<std::string>{"first", "second", "*error*"}));
    const auto added = _logConfiguration->getFilters()[2];
    EXPECT_EQ(added->getMatchType(), LogAudit::Filter::EXCLUDE);
    EXPECT_EQ(added->getCriticality().veltoCriticality, 3);
    EXPECT_EQ(added->getCriticality().syslogAltSeverity, 2);
    EXPECT_EQ(added->getCriticality().cefSeverity, 7);
    EXPECT_EQ(added->getCriticality().leefSeverity, 9);
    // The text fits "*error*", and because the filter excludes, the answer for it is false.
    EXPECT_EQ(added->match("an error here"), false);

    EXPECT_EQ(location(browser.submit("/filter", {{"delete-" + first->getUuid(), "Delete"}})), "/filter");
    EXPECT_EQ(filterTexts(), (std::vector<std::string>{"second", "*error*"}));
    EXPECT_TRUE(contains(messages(), "0:The log filter has been removed"));
}

// The stored entries the agent skips are listed with why (the start's words), a local one with a Delete
// and a Replace button, one of the manager's layer marked as such, and the notice of the other layers'
// sources stands only beside a row of theirs (an entry holding the uuid of a listed one is no row).
TEST_F(LogPagesTest, SkippedSourcesAreListedWithWhyAndALocalOneIsDeletedOrReplacedThere)
{
    const std::string dir = _dir.path().string();
    const auto source = [&dir](const std::string& logval, const std::string& sub, const std::string& uuid) {
        // The stored form runs its fields together without separators. The custom name decides
        // here whether an entry can be taken: "MyApp" is accepted, "My App" is refused for its
        // space.
        return "logtype=12logval=\"" + logval + "\"linetype=0lineval=\"1\"watchtype=0watchval=\"1\"dirfilter=\"" +
               dir + sub + "\"filefilter=\"*.log\"features=0state=1uuid=" + uuid;
    };
    const std::string remote = Velto::remoteSettingsKeyPath();
    const char* const notice = "Displaying both local registry and GPO log configurations";
    // Local Log1 and Log3 and the remote Log2 form one unbroken numbering across both layers, so
    // nothing lies behind a gap. The remote entry repeats the uuid d1 of Log1 and therefore gets
    // no row, which leaves the notice out too.
    OrvaneTest::RegistrySeed(Velto::localSettingsKeyPath(), "Log")
        .text("Log1", source("MyApp", "/a", "d1"))
        .text("Log3", source("MyApp", "/c", "d3"));
    OrvaneTest::RegistrySeed(remote, "Log").text("Log2", source("MyApp", "/a", "d1"));
    // The seeds write to the stored settings only; the pages see them after this load. The same
    // holds for the second round of seeds below.
    ASSERT_TRUE(_config.load(Velto::SettingsSource::ReadAll));
    PageBrowser browser(*_site);
    auto page = browser.get("/log");
    EXPECT_FALSE(contains(page.content, "skipped-entry")) << page.content;
    EXPECT_FALSE(contains(page.content, notice)) << page.content;

    // The local Log2 now fills the number but is refused, which does not stop Log3 from being
    // followed. Log4 exists in no layer, so Log5 and the remote Log7 are behind the gap.
    OrvaneTest::RegistrySeed(Velto::localSettingsKeyPath(), "Log")
        .text("Log2", source("My App", "/b", "d2"))
        .text("Log5", source("MyApp", "/e", "d5"));
    OrvaneTest::RegistrySeed(remote, "Log").remove("Log2").text("Log7", source("MyApp", "/g", "d7"));
    ASSERT_TRUE(_config.load(Velto::SettingsSource::ReadAll));
    page = browser.get("/log");
    EXPECT_TRUE(contains(page.content, "Log.Log2 in the LR layer is not a log source the agent can take ("))
        << page.content;
    EXPECT_TRUE(contains(page.content, "Log.Log5 in the LR layer is behind a gap in the numbering (no layer "
                                       "holds Log.Log4): it is not followed"));
    EXPECT_TRUE(contains(page.content, "Log.Log7 in the Remote layer is behind a gap"));
    EXPECT_TRUE(contains(page.content, "<i class='fa fa-exclamation-triangle'></i>Remote</span>"));
    EXPECT_TRUE(contains(page.content, notice));
    // Each local entry is named in its buttons by its stored key, since a skipped entry is not in
    // the list of sources.
    EXPECT_TRUE(contains(page.content, "name=\"drop-Log5\""));
    EXPECT_TRUE(contains(page.content, "name=\"replace-Log2\""));

    // The remote entry cannot be deleted even by a hand-made post that names it, while the same
    // button for the local Log5 works.
    EXPECT_EQ(location(browser.submit("/log", {{"drop-Log7", "Delete"}})), "/log");
    EXPECT_TRUE(contains(messages(), "The log monitor is controlled by a policy and cannot be changed")) << messages();
    EXPECT_EQ(location(browser.submit("/log", {{"drop-Log5", "Delete"}})), "/log");
    EXPECT_FALSE(contains(browser.get("/log").content, "Log.Log5"));
    ASSERT_EQ(location(browser.submit("/log", {{"replace-Log2", "Replace"}})), "/setlog");
    // The form starts from what the entry held: its custom name is mended.
    EXPECT_EQ(location(browser.submit("/setlog", {{"custom_log_type", "MyApp"},
                                                  {"multiline", "0"},
                                                  {"str_log_name", dir + "/b2"},
                                                  {"directory_files_options", "0"},
                                                  {"ui_ChangeConfiguration", "Change Configuration"}})),
              "/log");
    // The pages change only the loaded configuration; the stored texts can be compared after this
    // save.
    ASSERT_TRUE(_config.save());
    // The replacement takes the number of the entry it replaces, so Log2 holds the new path, Log3
    // keeps its text to the letter, and the deleted Log5 is gone.
    EXPECT_TRUE(contains(storedValue("Log", "Log2"), "dirfilter=\"" + dir + "/b2\"")) << storedValue("Log", "Log2");
    EXPECT_EQ(storedValue("Log", "Log3"), source("MyApp", "/c", "d3"));
    EXPECT_EQ(storedValue("Log", "Log5"), "<absent>");
    ASSERT_TRUE(_config.load(Velto::SettingsSource::ReadAll));
    // After the reload Log1, the mended Log2 and Log3 are followed in the order of their numbers,
    // so d3 is third. The remote Log7 still lies behind the gap and does not count.
    ASSERT_EQ(_logConfiguration->getDirectives().size(), 3u);
    EXPECT_EQ(_logConfiguration->getDirectives()[2]->getUuid(), "d3");
}

// While the manager's filters are in force, its filter the agent cannot take and the local filters are
// listed with why, a filter added on the page is stored in the local layer and listed as not applied,
// and a local filter deleted there leaves the local layer.
TEST_F(LogPagesTest, AFilterAddedWhileTheManagersFiltersAreInForceIsStoredAndListedAsNotApplied)
{
    const auto filter = [](const std::string& match, int regex, const std::string& uuid) {
        return "criticality=1,6,6,6,3,3,0,0,0,0match=\"" + match + "\"regex=" + std::to_string(regex) +
               "state=1uuid=" + uuid;
    };
    // The remote layer's one filter is the regular expression "(", which does not compile. It
    // still puts the remote layer in force, so the good local filter "*a*" is held back and not
    // used in its place.
    OrvaneTest::RegistrySeed(Velto::remoteSettingsKeyPath(), "Filter").text("Filter1", filter("(", 1, "m1"));
    OrvaneTest::RegistrySeed(Velto::localSettingsKeyPath(), "Filter").text("Filter1", filter("*a*", 0, "f1"));
    ASSERT_TRUE(_config.load(Velto::SettingsSource::ReadAll));
    PageBrowser browser(*_site);
    const auto page = browser.get("/filter");
    const std::string heldBack =
        "is a local filter, and the filters of the Remote layer are in force: it is not applied";
    EXPECT_TRUE(contains(page.content, "Filter.Filter1 in the Remote layer is not a filter the agent can take ("))
        << page.content;
    EXPECT_TRUE(contains(page.content, "Filter.Filter1 in the LR layer " + heldBack));

    ASSERT_EQ(location(browser.submit("/filter", {{"ui_add", "Add"}})), "/setfilter");
    const auto form = browser.get("/setfilter");
    EXPECT_EQ(location(browser.send(http::server::request::POST, "/setfilter",
                                    PageBrowser::withShownFields(form.content, {{"str_match", "*x*"},
                                     {"str_match_type", "0"},
                                     {"VeltoAlertLevel", "1"},
                                     {"SyslogAlertLevel", "6"},
                                     {"CefAlertLevel", "3"},
                                     {"LeefAlertLevel", "3"},
                                     {"ui_ChangeConfiguration", "Change Configuration"},
                                     {"nonce", PageBrowser::formNonce(form.content)}}))),
              "/filter");
    // Until it is saved the added filter has no number, so its row calls it "A new filter"; after
    // the save and reload further down it is called Filter.Filter2.
    const std::string added = entryHolding(browser.get("/filter").content, "A new filter in the LR layer " + heldBack);
    EXPECT_TRUE(contains(added, ">*x*</td>")) << added;
    ASSERT_TRUE(_config.save());
    EXPECT_EQ(storedValue("Filter", "Filter1"), filter("*a*", 0, "f1"));
    // The expected text stops at "uuid=", because the new filter's uuid is made when it is added
    // and cannot be known here.
    EXPECT_TRUE(contains(storedValue("Filter", "Filter2"), "match=\"*x*\"regex=0state=1uuid="))
        << storedValue("Filter", "Filter2");
    ASSERT_TRUE(_config.load(Velto::SettingsSource::ReadAll));
    EXPECT_TRUE(contains(browser.get("/filter").content, "Filter.Filter2 in the LR layer " + heldBack));

    // The first local filter deleted there: the other is numbered on in the local layer.
    EXPECT_EQ(location(browser.submit("/filter", {{"drop-local-Filter1", "Delete"}})), "/filter");
    ASSERT_TRUE(_config.save());
    // The remaining filter moves from number 2 to number 1 in the local layer, so that the
    // deletion leaves no gap there.
    EXPECT_TRUE(contains(storedValue("Filter", "Filter1"), "match=\"*x*\"")) << storedValue("Filter", "Filter1");
    EXPECT_EQ(storedValue("Filter", "Filter2"), "<absent>");
}

// The rows of the filters the agent does not apply show what each holds as the other rows do
// (criticality, include or exclude, search term, escaped), so that a row's reason names a filter the
// administrator knows: the local filters held back by the manager's filters, and one behind a gap.
TEST_F(LogPagesTest, NotAppliedFilterRowsShowTheirMatchTexts)
{
    const auto filter = [](int criticality, const std::string& match, const std::string& uuid) {
        // The match part is passed in with its operator, as "match=" makes an including filter and
        // "match!=" an excluding one. The first number is the level the row shows.
        return "criticality=" + std::to_string(criticality) + ",6,6,6,3,3,0,0,0,0" + match + "regex=0state=1uuid=" +
               uuid;
    };
    // The remote layer has Filter1 and Filter3, and the local Filter2 does not close that gap:
    // filters are numbered within their layer, unlike log sources, whose numbering runs across the
    // layers.
    OrvaneTest::RegistrySeed(Velto::remoteSettingsKeyPath(), "Filter")
        .text("Filter1", filter(1, "match=\"m*\"", "m1"))
        .text("Filter3", filter(2, "match=\"gap*\"", "m3"));
    OrvaneTest::RegistrySeed(Velto::localSettingsKeyPath(), "Filter")
        .text("Filter1", filter(3, "match!=\"*a*\"", "f1"))
        .text("Filter2", filter(4, "match=\"<i>x</i>\"", "f2"));
    ASSERT_TRUE(_config.load(Velto::SettingsSource::ReadAll));
    PageBrowser browser(*_site);
    const std::string page = browser.get("/filter").content;
    // The levels of the seeds above come out as words: 2 as WARNING, 3 as PRIORITY and 4 as
    // CRITICAL. Each cell text starts with '>' so that the word must end the cell's opening tag.
    const struct {
        const char* reason;
        const char* cells;
    } rows[] = {
        {"Filter.Filter3 in the Remote layer is behind a gap", ">WARNING</td><td>Include</td><td>gap*</td>"},
        {"Filter.Filter1 in the LR layer is a local filter", ">PRIORITY</td><td>Exclude</td><td>*a*</td>"},
        {"Filter.Filter2 in the LR layer is a local filter",
         ">CRITICAL</td><td>Include</td><td>&lt;i&gt;x&lt;/i&gt;</td>"},
    };
    for (const auto& row : rows) {
        // Cutting out the one entry ties the reason to its own values; on the whole page the cells
        // of another row could satisfy the check.
        const std::string shown = entryHolding(page, row.reason);
        EXPECT_TRUE(contains(shown, "skipped-entry")) << row.reason << "\n" << page;
        EXPECT_TRUE(contains(shown, row.cells)) << shown;
    }
    EXPECT_FALSE(contains(page, "<i>x")) << page;
}

// The rows of the sources the agent does not follow show what each stored text gives as the other
// rows do (log type, lines per event, path, file filter, escaped), so that two of them are told apart
// without opening their Replace forms.
TEST_F(LogPagesTest, NotFollowedSourceRowsShowWhatTheirStoredTextsGive)
{
    const std::string dir = _dir.path().string();
    // Log1 is refused for the space in its custom name, Log2 for the '<' in its path. They differ
    // in type, path and file filter, so each row can be recognised by its own cells. Type 1 is
    // shown as ApacheLog.
    OrvaneTest::RegistrySeed(Velto::localSettingsKeyPath(), "Log")
        .text("Log1", "logtype=12logval=\"My App\"linetype=0lineval=\"1\"watchtype=0watchval=\"1\"dirfilter=\"" + dir +
                          "/a\"filefilter=\"app-*.log\"features=0state=1uuid=d1")
        .text("Log2", "logtype=1logval=\"\"linetype=2lineval=\";;\"watchtype=0watchval=\"1\"dirfilter=\"" + dir +
                          "/<b>\"filefilter=\"web.log\"features=0state=1uuid=d2");
    ASSERT_TRUE(_config.load(Velto::SettingsSource::ReadAll));
    PageBrowser browser(*_site);
    const std::string page = browser.get("/log").content;
    const struct {
        const char* id;
        std::vector<std::string> cells;
    } entries[] = {
        {"Log1", {">My App<", ">" + dir + "/a<", ">app-*.log<"}},
        {"Log2", {">ApacheLog<", ">" + dir + "/&lt;b&gt;<", ">web.log<"}},
    };
    for (const auto& entry : entries) {
        // The row is taken from its Delete button up to the end of the table row, so the cells
        // must come after the button. The uuid is not used, since a stored key identifies a
        // skipped entry.
        const auto begin = page.find(std::string("name=\"drop-") + entry.id + "\"");
        // This has to stop the test: with npos the substr() below would throw instead of printing
        // the page.
        ASSERT_NE(begin, std::string::npos) << page;
        const std::string row = page.substr(begin, page.find("</tr>", begin) - begin);
        for (const auto& cell : entry.cells) {
            EXPECT_TRUE(contains(row, cell)) << cell << "\n" << row;
        }
    }
    EXPECT_FALSE(contains(page, "<b>")) << page;
}

// The Replace form of a skipped entry names the entry it replaces with why the agent skips it, and
// starts from what the stored text holds as far as the agent reads it: a field it cannot read keeps
// the form's default, and every value is escaped. Saved with one field mended, the rest is kept.
TEST_F(LogPagesTest, AReplaceFormNamesTheSkippedEntryAndStartsFromWhatItHeld)
{
    const std::string dir = _dir.path().string();
    OrvaneTest::RegistrySeed(Velto::localSettingsKeyPath(), "Log")
        // Refused for its custom name alone.
        .text("Log1", "logtype=12logval=\"My App\"linetype=2lineval=\";;\"watchtype=4watchval=\"7\"dirfilter=\"" +
                          dir + "/a\"filefilter=\"x*.log\"features=1state=1uuid=d1")
        // Refused for the '<' of its path; its log type is too large a number to read.
        .text("Log2", "logtype=99999999999logval=\"\"linetype=1lineval=\"3\"watchtype=1watchval=\"1\"dirfilter=\"" +
                          dir + "/<x>\"filefilter=\"*.txt\"features=0state=1uuid=d2")
        // Without the form of a log source (no state, no uuid).
        .text("Log3", "logtype=3logval=\"\"linetype=0lineval=\"1\"watchtype=2watchval=\"1\"dirfilter=\"" + dir +
                          "/c\"");
    OrvaneTest::RegistrySeed(Velto::localSettingsKeyPath(), "Filter")
        // Its regular expression does not compile.
        .text("Filter1", "criticality=3,2,2,2,7,9,0,0,0,0match!=\"(<x>\"regex=1state=1uuid=f1")
        // Without the form of a filter.
        .text("Filter2", "criticality=4match=\"*disk*\"regex=0");
    ASSERT_TRUE(_config.load(Velto::SettingsSource::ReadAll));
    // A case gives the list and button to press, the form that must open, the sentence naming the
    // replaced entry, the values of the controls and the state of the boxes. Where the stored text
    // lacks a field or it cannot be read, the expected value is the form's default: the log type
    // 99999999999 of Log2 becomes 0.
    const struct {
        const char* list;
        const char* id;
        const char* form;
        std::string says;
        std::vector<std::pair<std::string, std::string>> shown;
        std::vector<std::pair<std::string, bool>> boxes;
    } cases[] = {
        {"/log", "Log1", "/setlog",
         "This log monitor replaces Log.Log1, which is not a log source the agent can take (",
         {{"str_log_type", "12"}, {"custom_log_type", "My App"}, {"multiline", "2"}, {"multiline_input", ";;"},
          {"str_log_name", dir + "/a"}, {"str_log_format", "x*.log"}, {"directory_files_options", "4"},
          {"number_of_files", "7"}},
         {{"send_comments", true}}},
        {"/log", "Log2", "/setlog",
         "This log monitor replaces Log.Log2, which is not a log source the agent can take (",
         {{"str_log_type", "0"}, {"multiline", "1"}, {"multiline_input", "3"}, {"str_log_name", dir + "/<x>"},
          {"str_log_format", "*.txt"}, {"directory_files_options", "1"}},
         {{"send_comments", false}}},
        {"/log", "Log3", "/setlog",
         "This log monitor replaces Log.Log3, which is not a log source the agent can take (",
         {{"str_log_type", "3"}, {"multiline", "0"}, {"str_log_name", dir + "/c"}, {"str_log_format", ""},
          {"directory_files_options", "2"}},
         {}},
        {"/filter", "Filter1", "/setfilter",
         "This log filter replaces Filter.Filter1, which is not a filter the agent can take (",
         {{"str_match", "(<x>"}, {"str_match_type", "1"}, {"VeltoAlertLevel", "3"}, {"SyslogAlertLevel", "2"},
          {"CefAlertLevel", "7"}, {"LeefAlertLevel", "9"}},
         {{"dw_regex", true}}},
        {"/filter", "Filter2", "/setfilter",
         "This log filter replaces Filter.Filter2, which is not a filter the agent can take (",
         {{"str_match", "*disk*"}, {"str_match_type", "0"}, {"VeltoAlertLevel", "4"}},
         {{"dw_regex", false}}},
    };
    // One session goes through all the cases, so each Replace must start its form afresh; values
    // left over from the case before would fail the comparisons.
    PageBrowser browser(*_site);
    for (const auto& entry : cases) {
        SCOPED_TRACE(entry.id);
        ASSERT_EQ(location(browser.submit(entry.list, {{std::string("replace-") + entry.id, "Replace"}})), entry.form);
        const auto form = browser.get(entry.form);
        ASSERT_EQ(form.status, 200);
        EXPECT_TRUE(contains(form.content, entry.says)) << form.content;
        for (const auto& [name, value] : entry.shown) {
            EXPECT_EQ(shownValue(form.content, name), value) << name;
        }
        for (const auto& [name, checked] : entry.boxes) {
            EXPECT_EQ(boxChecked(form.content, name), checked) << name;
        }
        // The path of Log2 and the search term of Filter1 hold "<x>". The controls must show it,
        // as checked above, but the page must never carry it raw.
        EXPECT_FALSE(contains(form.content, "<x>")) << form.content;
    }

    ASSERT_EQ(location(browser.submit("/log", {{"replace-Log1", "Replace"}})), "/setlog");
    // Just the mended name and the check box are posted here; the type, lines, path, file filter
    // and number of files must come from what the form showed.
    EXPECT_EQ(location(browser.submit("/setlog", {{"custom_log_type", "MyApp"},
                                                  {"send_comments", "1"},
                                                  {"ui_ChangeConfiguration", "Change Configuration"}})),
              "/log")
        << messages();
    ASSERT_TRUE(_config.save());
    // Compared with the seed only the custom name differs, "MyApp" for "My App", and features=1
    // shows that the box was kept. The uuid is left out.
    EXPECT_TRUE(contains(storedValue("Log", "Log1"),
                         "logtype=12logval=\"MyApp\"linetype=2lineval=\";;\"watchtype=4watchval=\"7\"dirfilter=\"" +
                             dir + "/a\"filefilter=\"x*.log\"features=1state=1uuid="))
        << storedValue("Log", "Log1");
}

// A Replace keeps the uuid the skipped entry's stored text gives (the agent keeps that source's read
// positions under it) when no other stored entry holds it, in whatever layer, taken or skipped; else
// the replacement gets a new one, and the entry that holds it stays as it was.
TEST_F(LogPagesTest, AReplaceKeepsTheUuidItReadWhenNoOtherEntryHoldsIt)
{
    const std::string dir = _dir.path().string();
    const auto source = [&dir](const std::string& logval, const std::string& sub, const std::string& uuid) {
        return "logtype=12logval=\"" + logval + "\"linetype=0lineval=\"1\"watchtype=0watchval=\"1\"dirfilter=\"" +
               dir + sub + "\"filefilter=\"*.log\"features=0state=1uuid=" + uuid;
    };
    const auto filter = [](const std::string& match, int regex, const std::string& uuid) {
        return "criticality=1,6,6,6,3,3,0,0,0,0match=\"" + match + "\"regex=" + std::to_string(regex) +
               "state=1uuid=" + uuid;
    };
    // The uuids are shared on purpose: d2 by Log2, Log3 and Log9, d4 by Log4 and Log5, r6 by the
    // local Log7 and the remote Log6, and f2 by two filters. Only d1 and f1 stand alone. Log8 is
    // missing, which puts Log9 behind a gap.
    OrvaneTest::RegistrySeed(Velto::localSettingsKeyPath(), "Log")
        .text("Log1", source("My App", "/a", "d1"))
        .text("Log2", source("MyApp", "/b", "d2"))
        .text("Log3", source("My App", "/c", "d2"))
        .text("Log4", source("My App", "/d", "d4"))
        .text("Log5", source("My App", "/e", "d4"))
        .text("Log7", source("My App", "/g", "r6"))
        // Behind a gap, and readable: the Replace form starts from the stored source itself.
        .text("Log9", source("MyApp", "/i", "d2"));
    OrvaneTest::RegistrySeed(Velto::remoteSettingsKeyPath(), "Log").text("Log6", source("My App", "/f", "r6"));
    OrvaneTest::RegistrySeed(Velto::localSettingsKeyPath(), "Filter")
        .text("Filter1", filter("(", 1, "f1"))
        .text("Filter2", filter("*b*", 0, "f2"))
        .text("Filter3", filter("(", 1, "f2"));
    ASSERT_TRUE(_config.load(Velto::SettingsSource::ReadAll));
    PageBrowser browser(*_site);
    // The order of the rows is part of the test: Log5 must be replaced before Log4, because the
    // first of the pair gives up d4 and the second may then keep it.
    const struct {
        const char* id;
        const char* value;  // the mended custom name or search term, which finds the stored entry
        const char* uuid;   // the uuid its stored text gives
        bool kept;
    } cases[] = {
        {"Log1", "AppA", "d1", true},
        // Log2 holds it.
        {"Log3", "AppC", "d2", false},
        // The skipped Log4 holds it still; once Log5's replacement has a new one, nothing else does.
        {"Log5", "AppE", "d4", false},
        {"Log4", "AppD", "d4", true},
        // The manager's skipped Log6 holds it.
        {"Log7", "AppG", "r6", false},
        {"Log9", "AppI", "d2", false},
        {"Filter1", "*a*", "f1", true},
        {"Filter3", "*c*", "f2", false},
    };
    for (const auto& entry : cases) {
        SCOPED_TRACE(entry.id);
        // rfind() with position 0 can match only at the start, so this asks whether the id begins
        // with "Log". It decides which list, form and field the case uses.
        const bool log = std::string(entry.id).rfind("Log", 0) == 0;
        const std::string list = log ? "/log" : "/filter";
        const std::string form = log ? "/setlog" : "/setfilter";
        ASSERT_EQ(location(browser.submit(list, {{std::string("replace-") + entry.id, "Replace"}})), form);
        // One field is posted, the one that made the entry unusable or, for Log9, a new name to
        // find it by; the others come from the form.
        Fields posted = log ? Fields{{"custom_log_type", entry.value}} : Fields{{"str_match", entry.value}};
        posted.push_back({"ui_ChangeConfiguration", "Change Configuration"});
        ASSERT_EQ(location(browser.submit(form, posted)), list) << messages();
    }
    ASSERT_TRUE(_config.save());
    // The stored texts by what each replacement holds.
    std::map<std::string, std::string> stored;
    // The replacements are found by their texts and not by their numbers, so the check does not
    // depend on the number a save gives them. The value is looked for with its quotes, so it must
    // be the whole name or term, and an absent number matches nothing.
    for (const char* section : {"Log", "Filter"}) {
        for (int n = 1; n <= 9; ++n) {
            const std::string text = storedValue(section, section + std::to_string(n));
            for (const auto& entry : cases) {
                if (contains(text, std::string("\"") + entry.value + "\"")) {
                    stored[entry.id] = text;
                }
            }
        }
    }
    std::set<std::string> uuids;
    for (const auto& entry : cases) {
        SCOPED_TRACE(entry.id);
        ASSERT_EQ(stored.count(entry.id), 1u);
        // The uuid is the last field of the stored text, so it runs from behind the five
        // characters of "uuid=" to the end.
        const std::string uuid = stored[entry.id].substr(stored[entry.id].rfind("uuid=") + 5);
        // This compares two truths: a kept uuid must equal the one read, and a uuid that was not
        // kept must differ from it.
        EXPECT_EQ(uuid == entry.uuid, entry.kept) << stored[entry.id];
        // insert() reports false for a value already in the set, so two replacements with the same
        // uuid fail here.
        EXPECT_TRUE(uuids.insert(uuid).second) << stored[entry.id];
    }
    EXPECT_EQ(storedValue("Log", "Log2"), source("MyApp", "/b", "d2"));
    EXPECT_EQ(storedValue("Filter", "Filter2"), filter("*b*", 0, "f2"));
    // The shared uuids stay with the entries that were not replaced, Log2, Filter2 and the remote
    // Log6, so no replacement may hold one of them.
    EXPECT_FALSE(uuids.count("d2") || uuids.count("f2") || uuids.count("r6"));
}

TEST_F(LogPagesTest, TheFilterFormRunsItsValidatorsAndSuggestsAnAnchoredForm)
{
    addFilter("keep", false);
    PageBrowser browser(*_site);
    // One Add serves the whole test: a refused post leads back to the form, whose action stays in
    // the session until a save is taken.
    browser.submit("/filter", {{"ui_add", "Add"}});
    // A valid set of choices without a search term. Each post below adds the term and the field it
    // wants to spoil.
    const Fields base = {{"str_match_type", "0"},      {"VeltoAlertLevel", "1"}, {"SyslogAlertLevel", "4"},
                         {"CefAlertLevel", "0"},       {"LeefAlertLevel", "1"},
                         {"ui_ChangeConfiguration", "Change Configuration"}};
    // Later values of a name win, so the extra fields go last.
    auto with = [&](const Fields& extra) {
        Fields all = base;
        all.insert(all.end(), extra.begin(), extra.end());
        return all;
    };
    // A regular expression that does not compile.
    EXPECT_EQ(location(browser.submit("/setfilter", with({{"str_match", "*word*"}, {"dw_regex", "on"}}))),
              "/setfilter");
    // The term "*word*" is a wildcard and no regular expression, as nothing stands before its
    // first '*'. The suggestion turns each '*' into ".*" and anchors both ends, which gives
    // "^.*word.*$".
    EXPECT_TRUE(contains(messages(), "1:Do you mean this '^.*word.*$' in Regular Expression?")) << messages();
    // An empty term.
    EXPECT_EQ(location(browser.submit("/setfilter", with({{"str_match", ""}}))), "/setfilter");
    EXPECT_TRUE(contains(messages(), "'General Search Term' must contain 1-512 characters"));
    // A level outside the select's options.
    EXPECT_EQ(location(browser.submit("/setfilter", with({{"str_match", "x"}, {"VeltoAlertLevel", "9"}}))),
              "/setfilter");
    // No nonce: the form does not verify.
    Fields noNonce = with({{"str_match", "x"}});
    // The form is fetched and the fields are sent without its nonce, through send() and not
    // submit(). The term "x" is valid, so the missing nonce is what refuses the post.
    browser.get("/setfilter");
    EXPECT_EQ(location(browser.send(http::server::request::POST, "/setfilter", noNonce)), "/setfilter");
    // After four refused posts the list is still as it was at the start.
    EXPECT_EQ(filterTexts(), (std::vector<std::string>{"keep"}));
    // The wildcard form of the same term passes.
    EXPECT_EQ(location(browser.submit("/setfilter", with({{"str_match", "*word*"}}))), "/filter");
    EXPECT_EQ(filterTexts(), (std::vector<std::string>{"keep", "*word*"}));
}

TEST_F(LogPagesTest, PostsAgainstAPolicyFilterChangeNothing)
{
    // The local filter stands directly before the policy one, so its Down button would have to
    // change the policy filter's place.
    const auto local = addFilter("local", false);
    const auto policy = addFilter("policy", true);
    PageBrowser browser(*_site);
    const auto page = browser.get("/filter");
    EXPECT_TRUE(contains(page.content, "<span class='error'><i class='fa fa-exclamation-triangle'></i>AGP</span>"));
    const std::string uuid = policy->getUuid();
    const std::vector<Fields> posts = {
        {{"delete-" + uuid, "Delete"}},
        {{"modify-" + uuid, "Modify"}},
        {{"moveup-" + uuid, "Up"}},
        // A local filter does not move past one a policy owns either; nor is one added after it.
        {{"movedown-" + local->getUuid(), "Down"}},
        {{"ui_add", "Add"}},
    };
    for (const auto& post : posts) {
        SCOPED_TRACE(post.front().name);
        EXPECT_EQ(location(browser.submit("/filter", post)), "/filter");
        EXPECT_EQ(filterTexts(), (std::vector<std::string>{"local", "policy"}));
        // No post may leave an action behind in the session: the filter form would otherwise open
        // for the policy filter or for a new one.
        EXPECT_EQ(location(browser.get("/setfilter")), "/filter");
    }
    EXPECT_EQ(policy->getMatchText(), "policy");
}

TEST_F(LogPagesTest, TheEventsTableShowsSentEventsOnceAsNewEscaped)
{
    PageBrowser browser(*_site);
    // The message follows the module's state, so the three fetches have to come in this order: not
    // loaded, loaded by reevaluate() but not active, and active without events.
    EXPECT_TRUE(contains(browser.get("/eventlog").content, "Log Auditing driver has failed to load"));
    _service.getModuleManager().reevaluate();
    EXPECT_TRUE(contains(browser.get("/eventlog").content,
                         "No events will be generated. Please check network destinations."));
    _service.getModuleManager().activateAll();
    EXPECT_TRUE(contains(browser.get("/eventlog").content, "No events are currently available"));

    // A reference cast throws if the buffer holds another kind of event, and at() throws if the
    // module has no buffer, so a wrong set-up fails here and not in the checks below.
    auto& buffer = dynamic_cast<Velto::EventBuffer<LogAudit::Event>&>(
        *_service.getEventBuffers().at(Velto::Product::LogAuditModule));
    Velto::EventCriticality critical;
    critical.veltoCriticality = 4;
    // Each text of the event, type, file, message and host, holds characters that need escaping.
    // The level 4 is what the row's class shows as CRITICAL.
    auto sent = std::make_shared<LogAudit::Event>("Generic<Log>", "/var/log/a<b>.log", "it's 100% <bad> & \"so\"",
                                                  critical, "host&name");
    sent->setSent();
    auto unsent = std::make_shared<LogAudit::Event>("GenericLog", "/var/log/c.log", "not yet sent",
                                                    Velto::EventCriticality(), "host");
    {
        // The buffer is locked while both events are added, and the block ends the lock before the
        // page is fetched on this same thread.
        std::lock_guard<Velto::LockableBuffer> hold(buffer);
        buffer.add(sent);
        buffer.add(unsent);
    }
    const auto first = browser.get("/eventlog");
    ASSERT_EQ(first.status, 200);
    // The page asks the browser to return after 15 seconds by way of /eventlogAutoRefresh, which,
    // as the last check shows, redirects to the table.
    EXPECT_EQ(first.refresh, "15;url=/eventlogAutoRefresh");
    EXPECT_TRUE(contains(first.content, "<tr class=\"is-new row-CRITICAL\">")) << first.content;
    EXPECT_TRUE(contains(first.content, "host&amp;name"));
    EXPECT_TRUE(contains(first.content, "Generic&lt;Log&gt;"));
    // The percent sign is escaped too, as &#37;, along with the quotes and angle brackets.
    EXPECT_TRUE(contains(first.content, "it&#39;s 100&#37; &lt;bad&gt; &amp; &quot;so&quot;"));
    EXPECT_TRUE(contains(first.content, "/var/log/a&lt;b&gt;.log"));
    EXPECT_FALSE(contains(first.content, "not yet sent"));
    const auto second = browser.get("/eventlog");
    // The same session sees the event a second time, so it is no longer marked as new. The space
    // before "row-CRITICAL" is what remains when "is-new" is left out.
    EXPECT_TRUE(contains(second.content, "<tr class=\" row-CRITICAL\">"));
    EXPECT_FALSE(contains(second.content, "is-new"));
    EXPECT_EQ(location(browser.get("/eventlogAutoRefresh")), "/eventlog");
}

TEST_F(LogPagesTest, TheGeneralPageStoresTheSwitch)
{
    PageBrowser browser(*_site);
    const auto page = browser.get("/general");
    ASSERT_EQ(page.status, 200);
    EXPECT_TRUE(contains(page.content, "IIS Log Flushing?"));
    // A browser posts nothing for an unchecked box, so the second case has no field and must store
    // 0. It follows the case that stored 1, which shows that the switch is really turned off.
    const struct {
        Fields fields;
        std::uint32_t stored;
    } cases[] = {{{{"IISLogFlush", "on"}}, 1}, {{}, 0}};
    for (const auto& c : cases) {
        Fields post = c.fields;
        post.push_back({"ui_submit", "Change Configuration"});
        EXPECT_EQ(location(browser.submit("/general", post)), "/general");
        EXPECT_EQ(_config.lockedGetNumber(Velto::Section::Config, Velto::ConfigKey::IISLogFlush), c.stored);
        EXPECT_TRUE(contains(messages(), "0:Configuration Settings updated successfully"));
    }
    PageBrowser stranger(*_site);
    // The redirect is the same as after a good save, so only the message tells that this post,
    // from a session that never opened the page, was refused.
    EXPECT_EQ(location(stranger.send(http::server::request::POST, "/general", {{"ui_submit", "x"}})), "/general");
    EXPECT_TRUE(contains(messages(), "2:Your session has become invalid, please try again"));
}

// The module manager starts and stops the driver under the module's mutex and the driver takes the
// configuration's lock: pages opened and saved meanwhile wait, they never deadlock.
TEST_F(LogPagesTest, PagesDuringStartsAndStopsOfTheModuleNeverDeadlock)
{
    addSource(_dir.path().string(), false);
    // Written by the restarting thread and read by the page loop, hence atomic.
    std::atomic<bool> done{false};
    std::thread restarts([&] {
        // One round loads, starts and stops the driver, so the pages meet each of these steps and
        // the states between them.
        for (int i = 0; i < 30; ++i) {
            _service.getModuleManager().reevaluate();
            _service.getModuleManager().activateAll();
            _service.getModuleManager().unloadAll();
        }
        done = true;
    });
    PageBrowser browser(*_site);
    int pages = 0;
    // The loop runs as long as the restarts do, and for at least ten rounds if they finish early.
    // A deadlock shows as a test that hangs and not as a failed check.
    while (!done || pages < 10) {
        EXPECT_EQ(browser.get("/log").status, 200);
        // The Add is needed in each round, because a save that was taken ends the form's action.
        browser.submit("/log", {{"ui_add", "Add"}});
        browser.submit("/setlog", {{"str_log_type", "0"},
                                     {"multiline", "0"},
                                     {"str_log_name", _dir.path().string()},
                                     {"directory_files_options", "0"},
                                     {"ui_ChangeConfiguration", "Change Configuration"}});
        ++pages;
    }
    // The thread uses local variables by reference, so it is joined before they go out of scope,
    // and the list is read after it has ended.
    restarts.join();
    // One source was there from the start, so at least one save must have gone through during the
    // restarts or after them.
    EXPECT_GE(_logConfiguration->getDirectives().size(), 2u);
}

}  // namespace
