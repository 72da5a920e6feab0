// The log module's console pages in the real agent: hand-made posts against a policy source and a
// policy filter (seeded with orvane-reg) with curl, "/log" requested in a loop while the services
// restart, and a log source and filters edited in Debian's headless Chromium with their effect on
// what a collector receives, and the recent-events page.
#include <signal.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/algorithm/string.hpp>
#include <boost/filesystem.hpp>
#include <boost/optional/optional_io.hpp>
#include <gtest/gtest.h>

#include "fakes/TestAgentSettings.h"
#include "tests/e2e/ConsoleEndToEnd.h"

namespace {

using namespace EndToEnd;
namespace fs = boost::filesystem;
using boost::algorithm::contains;

constexpr char kPassword[] = "Log-Pages-1";
constexpr char kPolicySource[] = "6e2e0000-0000-4000-8000-00000000aaaa";
constexpr char kPolicyFilter[] = "6e2e0000-0000-4000-8000-00000000bbbb";
const std::string kPolicyKey = "HKLM\\SOFTWARE\\Policies\\Brenmoor\\Orvane\\5.0.0.0\\";

class LogPagesEndToEnd : public ConsoleAgentTest {
protected:
    // The log sources are each test's own.
    LogPagesEndToEnd() : ConsoleAgentTest(kPassword, false) {}

    // Asks for a restart as the menu does and waits for the new console.
    void restart()
    {
        ConsoleClient browser(_port);
        ASSERT_EQ(browser.login(kPassword).location(), "/");
        const std::string nonce = ConsoleClient::restartNonce(browser.get("/status").body);
        ASSERT_FALSE(nonce.empty());
        ASSERT_EQ(browser.post("/restart", "nonce=" + nonce).status, 200);
        // The old console's sessions end with it: a request of the old session lands on the login.
        ASSERT_TRUE(waitUntil([&] {
            const auto answer = browser.get("/status", 5);
            return answer.status == 302 && answer.location() == "/auth/login";
        })) << _agent.output();
    }
    void appendLine(const std::string& file, const std::string& text)
    {
        std::ofstream out(file, std::ios::app);
        out << text << "\n";
    }
    bool received(const std::string& text, std::chrono::milliseconds limit = patience)
    {
        return _collector.waitForLines(
            [&](const std::vector<std::string>& lines) {
                for (const auto& line : lines) {
                    if (contains(line, text)) {
                        return true;
                    }
                }
                return false;
            },
            limit);
    }
    // Whether the agent reads directory logs: a line appended to probe.log there, again and again,
    // arrives.
    bool readsFrom(const std::string& logs)
    {
        LogWriter probe(logs + "/probe.log", "probe");
        return waitUntil([&] {
            probe.append(1);
            return received("e2e-probe-", std::chrono::milliseconds(250));
        });
    }
    // Runs one step of the browser driver; true when it succeeded.
    bool browserStep(const std::vector<std::string>& step)
    {
        const auto run = runBrowserScript("log-pages.mjs", step);
        const bool ok = run.ended && run.exitCode == 0;
        EXPECT_TRUE(ok) << step.front() << ": " << run.output;
        return ok;
    }
};

TEST_F(LogPagesEndToEnd, HandMadePostsAgainstPolicyEntriesChangeNothingAndNeverFail)
{
    const std::string source = "logtype=0logval=\"\"linetype=0lineval=\"1\"watchtype=0watchval=\"1\"dirfilter=\"" +
                               _logs + "\"filefilter=\"*.log\"features=0state=1uuid=" + kPolicySource;
    const std::string filter =
        std::string("criticality=1,6,6,6,3,3,0,0,0,0match=\"*\"regex=0state=1uuid=") + kPolicyFilter;
    ASSERT_TRUE(runRegistryTool({"add", kPolicyKey + "Log", "Log1", "REG_SZ", source}));
    ASSERT_TRUE(runRegistryTool({"add", kPolicyKey + "Filter", "Filter1", "REG_SZ", filter}));
    startAgent();
    ConsoleClient browser(_port);
    ASSERT_EQ(browser.login(kPassword).location(), "/");

    const auto list = browser.get("/log");
    ASSERT_EQ(list.status, 200);
    ASSERT_TRUE(contains(list.body, std::string("delete-") + kPolicySource)) << list.body;
    EXPECT_TRUE(contains(list.body, "AGP"));
    const std::vector<std::pair<std::string, std::string>> logPosts = {
        {"/log", std::string("delete-") + kPolicySource + "=Delete"},
        {"/log", std::string("modify-") + kPolicySource + "=Modify"},
        {"/log", "log_count=1"},
        {"/filter", std::string("delete-") + kPolicyFilter + "=Delete"},
        {"/filter", std::string("modify-") + kPolicyFilter + "=Modify"},
        {"/filter", std::string("movedown-") + kPolicyFilter + "=Down"},
        {"/filter", "ui_add=Add"},
    };
    for (const auto& post : logPosts) {
        SCOPED_TRACE(post.first + " " + post.second);
        const std::string nonce = ConsoleClient::formNonce(browser.get(post.first).body);
        ASSERT_FALSE(nonce.empty());
        const auto answer = browser.post(post.first, post.second + "&nonce=" + nonce);
        EXPECT_EQ(answer.status, 302);
        EXPECT_EQ(answer.location(), post.first);
        // The same without a nonce.
        EXPECT_EQ(browser.post(post.first, post.second).status, 302);
        // No edit was begun.
        const std::string form = post.first == "/log" ? "/setlog" : "/setfilter";
        EXPECT_NE(browser.get(form).status, 500);
        EXPECT_NE(browser.post(form, "str_match=x&str_log_name=/tmp&ui_ChangeConfiguration=1").status, 500);
    }
    const auto after = browser.get("/log");
    EXPECT_TRUE(contains(after.body, std::string("delete-") + kPolicySource));
    EXPECT_TRUE(contains(browser.get("/filter").body, std::string("delete-") + kPolicyFilter));
    EXPECT_FALSE(contains(browser.get("/status").body, "Changes have been updated but not yet applied"));
    EXPECT_EQ(_agent.stop(SIGTERM), 0) << _agent.output();
}

// A restart asked for by the console turns the old console's pages away (503) while it runs; restarts
// that come from the settings check or the manager do not, and the pages' tests start and stop the
// module under page load for those.
TEST_F(LogPagesEndToEnd, TheLogPageInALoopNeverHangsWhileTheServicesRestart)
{
    _settings.logSource(1, _logs);
    startAgent();
    std::atomic<bool> done{false};
    std::atomic<int> hung{0};
    std::atomic<int> failed{0};
    std::atomic<int> shown{0};
    std::thread loop([&] {
        ConsoleClient browser(_port);
        while (!done) {
            const auto answer = browser.get("/log", 20);
            if (answer.exitCode == 28) {
                ++hung;
            } else if (answer.status >= 500 && answer.status != 503) {
                ++failed;
            } else if (answer.status == 302 && answer.location() == "/auth/login") {
                browser.login(kPassword);
            } else if (answer.status == 200) {
                ++shown;
            }
        }
    });
    // Each console, the first and the one of every restart, shows the page to the loop before it is
    // restarted or the loop ends: the loop logs in again after a restart while the next restart is
    // asked for, and on a busy machine it could otherwise lose that race every time.
    const auto shownAgain = [&] {
        const int before = shown.load();
        return waitUntil([&] { return shown.load() > before; });
    };
    for (int i = 0; i < 3; ++i) {
        EXPECT_TRUE(shownAgain()) << "before restart " << i;
        restart();
    }
    EXPECT_TRUE(shownAgain()) << "after the last restart";
    done = true;
    loop.join();
    EXPECT_EQ(hung.load(), 0);
    EXPECT_EQ(failed.load(), 0);
    EXPECT_EQ(_agent.stop(SIGTERM), 0) << _agent.output();
}

// A save on the console changes only what the administrator changed: the source and the filter stored
// behind a gap in the numbering, which the pages list with why, stay stored when a source is added and
// the console restarts the services, and the "Include *" filter in force only because no filter is
// reached is not stored; the source added is followed.
TEST_F(LogPagesEndToEnd, AConsoleSaveKeepsWhatIsStoredBehindAGapAndStoresNoDefaultFilter)
{
    const auto source = [](const std::string& directory, const std::string& uuid) {
        return "logtype=0logval=\"\"linetype=0lineval=\"1\"watchtype=0watchval=\"1\"dirfilter=\"" + directory +
               "\"filefilter=\"*.log\"features=0state=1uuid=" + uuid;
    };
    const std::string line = "criticality=1,6,6,6,3,3,0,0,0,0match=\"*line*\"regex=0state=1uuid=6e2e0000-0000-4000-"
                             "8000-0000000000f2";
    const std::string third = makeDirectory("third");
    const std::string added = makeDirectory("added");
    const std::string local = Velto::localSettingsKeyPath();
    ASSERT_TRUE(Agent::importSettings(_settings.json()));
    OrvaneTest::RegistrySeed(local, "Log")
        .text("Log1", source(_logs, "6e2e0000-0000-4000-8000-0000000000a1"))
        .text("Log3", source(third, "6e2e0000-0000-4000-8000-0000000000a3"));
    OrvaneTest::RegistrySeed(local, "Filter").text("Filter2", line);
    ASSERT_TRUE(_agent.start());
    ASSERT_TRUE(consoleUp()) << _agent.output();
    ConsoleClient browser = loggedIn();
    const auto list = browser.get("/log");
    EXPECT_TRUE(contains(list.body, "Log.Log3 in the LR layer is behind a gap in the numbering (no layer holds "
                                    "Log.Log2): it is not followed"))
        << list.body;
    EXPECT_FALSE(contains(list.body, "Displaying both local registry and GPO log configurations"));
    EXPECT_TRUE(contains(browser.get("/filter").body, "Filter.Filter2 in the LR layer is behind a gap in the "
                                                      "numbering (no layer holds Filter.Filter1): it is not applied"));

    const auto toForm = browser.postFields(
        "/log", {{"ui_add", "Add"},
                 {"log_count", ConsoleClient::valueAfter(list.body, "id=\"log_count\"", "value=\"")},
                 {"nonce", ConsoleClient::formNonce(list.body)}});
    ASSERT_EQ(toForm.location(), "/setlog") << toForm.body;
    const auto form = browser.get("/setlog");
    const auto saved = browser.postFields("/setlog", {{"str_log_type", "0"},
                                                      {"multiline", "0"},
                                                      {"str_log_name", added},
                                                      {"str_log_format", "*.log"},
                                                      {"directory_files_options", "0"},
                                                      {"log_count", "0"},
                                                      {"ui_ChangeConfiguration", "Change Configuration"},
                                                      {"nonce", ConsoleClient::formNonce(form.body)}});
    ASSERT_EQ(saved.location(), "/log") << saved.body;
    ASSERT_NO_FATAL_FAILURE(restart());
    ASSERT_TRUE(consoleUp()) << _agent.output();
    appendLine(added + "/app.log", "added-1 a line");
    ASSERT_TRUE(received("added-1")) << _agent.output();
    EXPECT_EQ(_agent.stop(SIGTERM), 0) << _agent.output();

    EXPECT_EQ(OrvaneTest::registryText(local, "Log", "Log1"), source(_logs, "6e2e0000-0000-4000-8000-0000000000a1"));
    const auto second = OrvaneTest::registryText(local, "Log", "Log2");
    ASSERT_TRUE(second);
    EXPECT_TRUE(contains(*second, "dirfilter=\"" + added + "\"")) << *second;
    EXPECT_EQ(OrvaneTest::registryText(local, "Log", "Log3"), source(third, "6e2e0000-0000-4000-8000-0000000000a3"));
    EXPECT_FALSE(OrvaneTest::registryText(local, "Filter", "Filter1"));
    EXPECT_EQ(OrvaneTest::registryText(local, "Filter", "Filter2"), line);
}

// Sources and filters the agent skips, each replaced on the console in one visit in an order that is
// not theirs, then the console's restart: each number holds the entry that replaced it, whatever the
// order of the Replaces, and the entries around them keep their numbers.
TEST_F(LogPagesEndToEnd, ReplacesMadeTogetherEachLandAtTheNumberTheyReplace)
{
    const auto source = [](const std::string& logval, const std::string& directory, const std::string& uuid) {
        return "logtype=" + std::string(logval.empty() ? "0" : "12") + "logval=\"" + logval +
               "\"linetype=0lineval=\"1\"watchtype=0watchval=\"1\"dirfilter=\"" + directory +
               "\"filefilter=\"*.log\"features=0state=1uuid=" + uuid;
    };
    const auto filter = [](const std::string& match, int regex, const std::string& uuid) {
        return "criticality=1,6,6,6,3,3,0,0,0,0match=\"" + match + "\"regex=" + std::to_string(regex) +
               "state=1uuid=" + uuid;
    };
    const std::string local = Velto::localSettingsKeyPath();
    std::vector<std::string> directories;
    for (int n = 1; n <= 6; ++n) {
        directories.push_back(makeDirectory("logs" + std::to_string(n)));
    }
    ASSERT_TRUE(Agent::importSettings(_settings.json()));
    // A blank in a custom name, or a regular expression that does not compile: the agent skips them.
    OrvaneTest::RegistrySeed(local, "Log")
        .text("Log1", source("", directories[0], "6e2e0000-0000-4000-8000-0000000001a1"))
        .text("Log2", source("", directories[1], "6e2e0000-0000-4000-8000-0000000001a2"))
        .text("Log3", source("My App", directories[2], "6e2e0000-0000-4000-8000-0000000001a3"))
        .text("Log4", source("My App", directories[3], "6e2e0000-0000-4000-8000-0000000001a4"))
        .text("Log5", source("My App", directories[4], "6e2e0000-0000-4000-8000-0000000001a5"))
        .text("Log6", source("", directories[5], "6e2e0000-0000-4000-8000-0000000001a6"));
    OrvaneTest::RegistrySeed(local, "Filter")
        .text("Filter1", filter("*one*", 0, "6e2e0000-0000-4000-8000-0000000001f1"))
        .text("Filter2", filter("(", 1, "6e2e0000-0000-4000-8000-0000000001f2"))
        .text("Filter3", filter("(", 1, "6e2e0000-0000-4000-8000-0000000001f3"))
        .text("Filter4", filter("(", 1, "6e2e0000-0000-4000-8000-0000000001f4"))
        .text("Filter5", filter("*five*", 0, "6e2e0000-0000-4000-8000-0000000001f5"));
    ASSERT_TRUE(_agent.start());
    ASSERT_TRUE(consoleUp()) << _agent.output();
    ConsoleClient browser = loggedIn();

    // Each Replace as a browser makes it: the button on the list, then the form it opens.
    const auto replace = [&](const std::string& list, const std::string& id, const std::string& formPath,
                             const std::vector<std::pair<std::string, std::string>>& fields) {
        SCOPED_TRACE(id);
        const auto shown = browser.get(list);
        const auto toForm = browser.postShown(list, shown.body, {{"replace-" + id, "Replace"}});
        ASSERT_EQ(toForm.location(), formPath) << toForm.body;
        const auto form = browser.get(formPath);
        ASSERT_EQ(form.status, 200);
        auto posted = fields;
        posted.emplace_back("ui_ChangeConfiguration", "Change Configuration");
        const auto saved = browser.postShown(formPath, form.body, posted);
        ASSERT_EQ(saved.location(), list) << saved.body;
    };
    for (const int n : {5, 3, 4}) {
        ASSERT_NO_FATAL_FAILURE(replace("/log", "Log" + std::to_string(n), "/setlog",
                                        {{"custom_log_type", "App" + std::to_string(n)}}));
    }
    for (const int n : {4, 2, 3}) {
        ASSERT_NO_FATAL_FAILURE(replace("/filter", "Filter" + std::to_string(n), "/setfilter",
                                        {{"str_match", "*replaced" + std::to_string(n) + "*"}}));
    }
    ASSERT_NO_FATAL_FAILURE(restart());
    ASSERT_TRUE(consoleUp()) << _agent.output();
    EXPECT_EQ(_agent.stop(SIGTERM), 0) << _agent.output();

    for (const int n : {1, 2, 6}) {
        EXPECT_EQ(OrvaneTest::registryText(local, "Log", "Log" + std::to_string(n)),
                  source("", directories[n - 1], "6e2e0000-0000-4000-8000-0000000001a" + std::to_string(n)));
    }
    for (const int n : {3, 4, 5}) {
        const auto stored = OrvaneTest::registryText(local, "Log", "Log" + std::to_string(n));
        ASSERT_TRUE(stored) << n;
        EXPECT_TRUE(contains(*stored, "logval=\"App" + std::to_string(n) + "\"")) << *stored;
        EXPECT_TRUE(contains(*stored, "dirfilter=\"" + directories[n - 1] + "\"")) << *stored;
    }
    EXPECT_FALSE(OrvaneTest::registryText(local, "Log", "Log7"));
    EXPECT_EQ(OrvaneTest::registryText(local, "Filter", "Filter1"),
              filter("*one*", 0, "6e2e0000-0000-4000-8000-0000000001f1"));
    for (const int n : {2, 3, 4}) {
        const auto stored = OrvaneTest::registryText(local, "Filter", "Filter" + std::to_string(n));
        ASSERT_TRUE(stored) << n;
        EXPECT_TRUE(contains(*stored, "match=\"*replaced" + std::to_string(n) + "*\"regex=0")) << *stored;
    }
    EXPECT_EQ(OrvaneTest::registryText(local, "Filter", "Filter5"),
              filter("*five*", 0, "6e2e0000-0000-4000-8000-0000000001f5"));
    EXPECT_FALSE(OrvaneTest::registryText(local, "Filter", "Filter6"));
}

// Stored values far longer than a page is wide, without a blank to break at: a custom log type of 150
// characters (taken, and in a source the agent skips), a path of 200, a search term of 187 (taken),
// a regular expression of 187 and one of 100 KB that do not compile. At 1024x768 the lists and the
// Replace forms, whose sentence quotes the stored text, fit the window, the longest value cut with
// its whole text one click away.
TEST_F(LogPagesEndToEnd, LongStoredValuesKeepThePagesWithinTheWindow)
{
    ASSERT_NO_FATAL_FAILURE(requireBrowser());
    const auto source = [](const std::string& logval, const std::string& directory, const std::string& uuid) {
        return "logtype=12logval=\"" + logval + "\"linetype=0lineval=\"1\"watchtype=0watchval=\"1\"dirfilter=\"" +
               directory + "\"filefilter=\"app_events_of_the_long_running_service_*.log\"features=0state=1uuid=" +
               uuid;
    };
    const auto filter = [](const std::string& match, int regex, const std::string& uuid) {
        return "criticality=1,6,6,6,3,3,0,0,0,0match=\"" + match + "\"regex=" + std::to_string(regex) +
               "state=1uuid=" + uuid;
    };
    const std::string logType(150, 'T');
    const std::string cut = "the-end-of-the-long-expression";
    const std::string local = Velto::localSettingsKeyPath();
    ASSERT_TRUE(Agent::importSettings(_settings.json()));
    OrvaneTest::RegistrySeed(local, "Log")
        .text("Log1", source(logType, _logs, "6e2e0000-0000-4000-8000-0000000002a1"))
        // A '!' in its custom name: skipped.
        .text("Log2", source(logType.substr(1) + "!", _logs + "/" + std::string(200, 'd'),
                             "6e2e0000-0000-4000-8000-0000000002a2"));
    OrvaneTest::RegistrySeed(local, "Filter")
        .text("Filter1", filter("*" + std::string(185, 's') + "*", 0, "6e2e0000-0000-4000-8000-0000000002f1"))
        .text("Filter2", filter("(" + std::string(186, 'r'), 1, "6e2e0000-0000-4000-8000-0000000002f2"))
        .text("Filter3", filter("(" + std::string(100 * 1024, 'r') + cut, 1, "6e2e0000-0000-4000-8000-0000000002f3"));
    ASSERT_TRUE(_agent.start());
    ASSERT_TRUE(consoleUp()) << _agent.output();
    EXPECT_TRUE(browserStep({"wide-values", cut, "Log2", "Filter2", "Filter3"}));
    EXPECT_EQ(_agent.stop(SIGTERM), 0) << _agent.output();
}

// The filters not applied while the manager's filters are in force (the manager's own that the agent
// cannot take, and the local ones) stand apart from the active filters, each reason on a line of its
// own naming the filter with its layer (the manager's and the local Filter2 apart), and at 1024x768 no
// word of the filter tables breaks inside.
TEST_F(LogPagesEndToEnd, NotAppliedFiltersStandApartEachNamedWithItsLayer)
{
    ASSERT_NO_FATAL_FAILURE(requireBrowser());
    const auto filter = [](int criticality, const std::string& match, int regex, const std::string& uuid) {
        return "criticality=" + std::to_string(criticality) + ",6,6,6,3,3,0,0,0,0match=\"" + match + "\"regex=" +
               std::to_string(regex) + "state=1uuid=" + uuid;
    };
    ASSERT_TRUE(Agent::importSettings(_settings.json()));
    OrvaneTest::RegistrySeed(Velto::remoteSettingsKeyPath(), "Filter")
        .text("Filter1", filter(2, "*Remote connection*", 0, "6e2e0000-0000-4000-8000-0000000003e1"))
        .text("Filter2", filter(3, "(WARNING|ERROR", 1, "6e2e0000-0000-4000-8000-0000000003e2"));
    OrvaneTest::RegistrySeed(Velto::localSettingsKeyPath(), "Filter")
        .text("Filter1", filter(2, "*WARNING*", 0, "6e2e0000-0000-4000-8000-0000000003f1"))
        .text("Filter2", filter(4, "*Remote login refused*", 0, "6e2e0000-0000-4000-8000-0000000003f2"));
    ASSERT_TRUE(_agent.start());
    ASSERT_TRUE(consoleUp()) << _agent.output();
    EXPECT_TRUE(browserStep({"not-applied", "Filter.Filter2 in the Remote layer", "Filter.Filter1 in the LR layer",
                             "Filter.Filter2 in the LR layer"}));
    EXPECT_EQ(_agent.stop(SIGTERM), 0) << _agent.output();
}

TEST_F(LogPagesEndToEnd, ASourceAndFiltersEditedInABrowserDecideWhatArrives)
{
    ASSERT_NO_FATAL_FAILURE(requireBrowser());
    const std::string file = _logs + "/app.log";
    appendLine(file, "first line before the source");
    startAgent();

    ASSERT_TRUE(browserStep({"add-source", _logs, "app.log"}));
    ASSERT_TRUE(consoleUp());
    appendLine(file, "keep-1 after the source");
    ASSERT_TRUE(received("keep-1")) << _agent.output();

    // An exclude filter added after the filter that includes everything decides nothing yet.
    ASSERT_TRUE(browserStep({"add-filter", "*drop*"}));
    ASSERT_TRUE(consoleUp());
    appendLine(file, "drop-1 still passes");
    ASSERT_TRUE(received("drop-1")) << _agent.output();

    // Moved first, it drops what it matches.
    ASSERT_TRUE(browserStep({"move-filter-up", "*drop*"}));
    ASSERT_TRUE(consoleUp());
    appendLine(file, "drop-2 is dropped");
    appendLine(file, "keep-2 passes");
    ASSERT_TRUE(received("keep-2")) << _agent.output();
    EXPECT_FALSE(received("drop-2", std::chrono::seconds(3)));

    // Deleted, it drops nothing again.
    ASSERT_TRUE(browserStep({"delete-filter", "*drop*"}));
    ASSERT_TRUE(consoleUp());
    appendLine(file, "drop-3 passes again");
    ASSERT_TRUE(received("drop-3")) << _agent.output();

    // The recent-events page: the new event once marked new, escaped, with the refresh header.
    appendLine(file, "event <b>bold</b> & more");
    ASSERT_TRUE(received("<b>bold</b>")) << _agent.output();
    ASSERT_TRUE(browserStep({"events", "<b>bold</b> & more"}));
    EXPECT_EQ(_agent.stop(SIGTERM), 0) << _agent.output();
}

// Log1 reads three lines of app.log; stored while the agent is stopped with a custom name that holds a
// blank, it is skipped at the next start, and three lines are written. Replaced on the page under its
// uuid (the list's button, then the form posted as a browser posts it) and restarted by the console or
// by a stop and a start of the process, it reads on where it stopped: the lines written while it was
// skipped arrive, and every line arrives once.
struct RestartRoute {
    const char* name;
    bool byConsole;
};

class LogPagesReplacedThenRestarted : public LogPagesEndToEnd, public ::testing::WithParamInterface<RestartRoute> {};

TEST_P(LogPagesReplacedThenRestarted, ASkippedSourceReplacedOnThePageReadsOnWhereItStopped)
{
    const std::string logs = makeDirectory("logs");
    const auto source = [&logs](const std::string& logval) {
        return "logtype=" + std::string(logval.empty() ? "0" : "12") + "logval=\"" + logval +
               "\"linetype=0lineval=\"1\"watchtype=0watchval=\"1\"dirfilter=\"" + logs +
               "\"filefilter=\"*.log\"features=0state=1uuid=6e2e0000-0000-4000-8000-0000000001a1";
    };
    const auto delivered = [this](std::size_t total) {
        return _collector.waitForLines(
            [&](const auto& lines) { return missingFrom(numbersOf("app", lines), firstNumbers(total)).empty(); });
    };
    const std::string local = Velto::localSettingsKeyPath();
    ASSERT_TRUE(Agent::importSettings(_settings.json()));
    OrvaneTest::RegistrySeed(local, "Log").text("Log1", source(""));
    ASSERT_TRUE(_agent.start());
    ASSERT_TRUE(readsFrom(logs)) << _agent.output();
    LogWriter app(logs + "/app.log", "app");
    app.append(3);
    ASSERT_TRUE(delivered(3)) << _agent.output();
    ASSERT_EQ(_agent.stop(SIGTERM), 0) << _agent.output();

    OrvaneTest::RegistrySeed(local, "Log").text("Log1", source("My App"));
    ASSERT_TRUE(_agent.start());
    ASSERT_TRUE(consoleUp()) << _agent.output();
    app.append(3);
    ConsoleClient browser = loggedIn();
    const auto shown = browser.get("/log");
    ASSERT_EQ(browser.postShown("/log", shown.body, {{"replace-Log1", "Replace"}}).location(), "/setlog");
    const auto form = browser.get("/setlog");
    ASSERT_EQ(form.status, 200);
    const auto saved = browser.postShown(
        "/setlog", form.body, {{"custom_log_type", "App1"}, {"ui_ChangeConfiguration", "Change Configuration"}});
    ASSERT_EQ(saved.location(), "/log") << saved.body;

    if (GetParam().byConsole) {
        ASSERT_NO_FATAL_FAILURE(restart());
        ASSERT_TRUE(consoleUp()) << _agent.output();
    } else {
        ASSERT_EQ(_agent.stop(SIGTERM), 0) << _agent.output();
        ASSERT_TRUE(_agent.start());
        ASSERT_TRUE(consoleUp()) << _agent.output();
    }
    app.append(1);
    EXPECT_TRUE(delivered(7)) << _agent.output();
    ASSERT_EQ(_agent.stop(SIGTERM), 0) << _agent.output();
    const auto stored = OrvaneTest::registryText(local, "Log", "Log1");
    EXPECT_TRUE(stored && contains(*stored, "logval=\"App1\"") &&
                contains(*stored, "uuid=6e2e0000-0000-4000-8000-0000000001a1"))
        << stored;
    const std::vector<std::size_t> numbers = numbersOf("app", _collector.lines());
    EXPECT_TRUE(missingFrom(numbers, firstNumbers(7)).empty() && duplicatesIn(numbers).empty())
        << "missing " << describe(missingFrom(numbers, firstNumbers(7))) << "\nduplicated "
        << describe(duplicatesIn(numbers)) << "\n"
        << _agent.output();
}

INSTANTIATE_TEST_SUITE_P(ByTheConsole, LogPagesReplacedThenRestarted, ::testing::Values(RestartRoute{"Console", true}),
                         [](const auto& info) { return std::string(info.param.name); });
INSTANTIATE_TEST_SUITE_P(ByAStopAndAStart, LogPagesReplacedThenRestarted,
                         ::testing::Values(RestartRoute{"Process", false}),
                         [](const auto& info) { return std::string(info.param.name); });


// Log1 on logs/*.log reads three lines of app.log. On the console (the list's buttons and the form
// posted as a browser posts them) Log1 is deleted and a source added, in one visit or in two, or a
// source is added alone on another directory; three lines are written to each file and Log1 reads
// them; the console's restart, or a stop and a start of the process, applies the changes; three
// more lines go to each file. A source added on Log1's directory and file filter takes Log1's place
// and goes on where Log1 got to: each line of app.log arrives once. A source added alone reads its
// files from where they end at the restart, as any new source does: what its file got between the
// save and the restart is not sent, what comes after is, once; Log1's lines arrive once.
struct PageChange {
    const char* name;
    enum Steps { DeletedAndAddedInOneVisit, DeletedAndAddedInTwoVisits, AddedAlone } steps;
    bool byConsole;
};

class LogPagesChangedThenRestarted : public LogPagesEndToEnd, public ::testing::WithParamInterface<PageChange> {};

TEST_P(LogPagesChangedThenRestarted, EachLineASourceInForceTookArrivesOnce)
{
    const PageChange change = GetParam();
    const std::string logs = makeDirectory("logs");
    const std::string other = makeDirectory("other");
    const std::string uuid = "6e2e0000-0000-4000-8000-0000000001a1";
    const auto linesOf = [this](const std::string& tag) { return numbersOf(tag, _collector.lines()); };
    const auto delivered = [this](const std::string& tag, std::size_t from, std::size_t to) {
        std::vector<std::size_t> expected;
        for (std::size_t number = from; number < to; ++number) {
            expected.push_back(number);
        }
        return _collector.waitForLines(
            [&](const auto& lines) { return missingFrom(numbersOf(tag, lines), expected).empty(); });
    };
    ASSERT_TRUE(Agent::importSettings(_settings.json()));
    OrvaneTest::RegistrySeed(Velto::localSettingsKeyPath(), "Log")
        .text("Log1", "logtype=0logval=\"\"linetype=0lineval=\"1\"watchtype=0watchval=\"1\"dirfilter=\"" + logs +
                          "\"filefilter=\"*.log\"features=0state=1uuid=" + uuid);
    ASSERT_TRUE(_agent.start());
    ASSERT_TRUE(consoleUp()) << _agent.output();
    ASSERT_TRUE(readsFrom(logs)) << _agent.output();
    LogWriter app(logs + "/app.log", "app");
    LogWriter added(other + "/new.log", "new");
    app.append(3);
    ASSERT_TRUE(delivered("app", 0, 3)) << _agent.output();

    ConsoleClient browser = loggedIn();
    if (change.steps != PageChange::AddedAlone) {
        const auto list = browser.get("/log");
        ASSERT_EQ(browser.postShown("/log", list.body, {{"delete-" + uuid, "Delete"}}).location(), "/log")
            << _agent.output();
    }
    if (change.steps == PageChange::DeletedAndAddedInTwoVisits) {
        browser = loggedIn();
    }
    const auto list = browser.get("/log");
    ASSERT_EQ(browser.postShown("/log", list.body, {{"ui_add", "Add"}}).location(), "/setlog");
    const auto form = browser.get("/setlog");
    ASSERT_EQ(form.status, 200);
    const auto saved = browser.postShown("/setlog", form.body,
                                         {{"str_log_name", change.steps == PageChange::AddedAlone ? other : logs},
                                          {"str_log_format", "*.log"},
                                          {"ui_ChangeConfiguration", "Change Configuration"}});
    ASSERT_EQ(saved.location(), "/log") << saved.body;
    app.append(3);
    added.append(3);
    ASSERT_TRUE(delivered("app", 3, 6)) << _agent.output();

    if (change.byConsole) {
        ASSERT_NO_FATAL_FAILURE(restart());
    } else {
        ASSERT_EQ(_agent.stop(SIGTERM), 0) << _agent.output();
        ASSERT_TRUE(_agent.start());
    }
    ASSERT_TRUE(consoleUp()) << _agent.output();
    app.append(3);
    added.append(3);
    EXPECT_TRUE(delivered("app", 0, 9)) << _agent.output();
    if (change.steps == PageChange::AddedAlone) {
        EXPECT_TRUE(delivered("new", 3, 6)) << _agent.output();
    }
    // Whatever of app.log a source sent twice came before its last line; a line of Log1's own after
    // it shows that nothing more is under way.
    app.append(1);
    EXPECT_TRUE(delivered("app", 9, 10)) << _agent.output();
    ASSERT_EQ(_agent.stop(SIGTERM), 0) << _agent.output();
    const auto numbers = linesOf("app");
    EXPECT_TRUE(missingFrom(numbers, firstNumbers(10)).empty() && duplicatesIn(numbers).empty())
        << "app: missing " << describe(missingFrom(numbers, firstNumbers(10))) << "\nduplicated "
        << describe(duplicatesIn(numbers)) << "\n" << _agent.output();
    if (change.steps == PageChange::AddedAlone) {
        EXPECT_EQ(linesOf("new"), (std::vector<std::size_t>{3, 4, 5})) << _agent.output();
    }
}

INSTANTIATE_TEST_SUITE_P(
    ByTheConsole, LogPagesChangedThenRestarted,
    ::testing::Values(PageChange{"DeletedAndAddedInOneVisit", PageChange::DeletedAndAddedInOneVisit, true},
                      PageChange{"DeletedAndAddedInTwoVisits", PageChange::DeletedAndAddedInTwoVisits, true},
                      PageChange{"AddedAlone", PageChange::AddedAlone, true}),
    [](const auto& info) { return std::string(info.param.name); });
INSTANTIATE_TEST_SUITE_P(
    ByAStopAndAStart, LogPagesChangedThenRestarted,
    ::testing::Values(PageChange{"DeletedAndAddedInOneVisit", PageChange::DeletedAndAddedInOneVisit, false},
                      PageChange{"DeletedAndAddedInTwoVisits", PageChange::DeletedAndAddedInTwoVisits, false},
                      PageChange{"AddedAlone", PageChange::AddedAlone, false}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
