// The log module's console pages in the real agent: hand-made posts against a policy source and a
// policy filter (seeded with orvane-reg) with curl, "/log" requested in a loop while the services
// restart, and a log source and filters edited in Debian's headless Chromium with their effect on
// what a collector receives, and the recent-events page.
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/algorithm/string.hpp>
#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

#include "tests/e2e/EndToEndSupport.h"
#include "velto/crypto/PasswordAuth.h"

namespace {

using namespace EndToEnd;
namespace fs = boost::filesystem;
using boost::algorithm::contains;

constexpr char kPassword[] = "Log-Pages-1";
constexpr char kPolicySource[] = "6e2e0000-0000-4000-8000-00000000aaaa";
constexpr char kPolicyFilter[] = "6e2e0000-0000-4000-8000-00000000bbbb";
const std::string kPolicyKey = "HKLM\\SOFTWARE\\Policies\\Brenmoor\\Orvane\\5.0.0.0\\";

std::uint16_t freeTcpPort()
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    std::uint16_t port = 0;
    if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
        port = ntohs(address.sin_port);
    }
    if (fd >= 0) {
        ::close(fd);
    }
    return port;
}

struct Answer {
    int exitCode = -1;
    int status = 0;
    std::string headers;
    std::string body;

    std::string location() const
    {
        std::vector<std::string> lines;
        boost::algorithm::split(lines, headers, boost::is_any_of("\n"));
        for (const auto& line : lines) {
            if (boost::algorithm::istarts_with(line, "location: ")) {
                return boost::algorithm::trim_copy(line.substr(10));
            }
        }
        return std::string();
    }
};

// One curl browser with its own cookie jar.
class Curl {
public:
    explicit Curl(std::uint16_t port) : _port(port), _dir(makeDirectory("curl")) {}

    Answer request(const std::string& target, const std::vector<std::string>& extra = {}, int maxSeconds = 20)
    {
        const std::string tag = std::to_string(_count++);
        std::vector<std::string> argv{"/usr/bin/curl", "-sk", "--max-time", std::to_string(maxSeconds),
                                      "-o", _dir + "/body" + tag, "-D", _dir + "/headers" + tag,
                                      "-w", "%{http_code}", "-b", _dir + "/jar", "-c", _dir + "/jar"};
        argv.insert(argv.end(), extra.begin(), extra.end());
        argv.push_back("https://127.0.0.1:" + std::to_string(_port) + target);
        ChildProcess curl;
        Answer answer;
        if (!curl.start(argv, {}, {}, _dir + "/out" + tag, _dir + "/err" + tag)) {
            return answer;
        }
        waitUntil([&] { return curl.exitCode() != -1; }, std::chrono::seconds(maxSeconds + 30));
        answer.exitCode = curl.exitCode();
        answer.status = std::atoi(readFile(_dir + "/out" + tag).c_str());
        if (fs::exists(_dir + "/headers" + tag)) {
            answer.headers = readFile(_dir + "/headers" + tag);
        }
        if (fs::exists(_dir + "/body" + tag)) {
            answer.body = readFile(_dir + "/body" + tag);
        }
        return answer;
    }
    Answer get(const std::string& target, int maxSeconds = 20) { return request(target, {}, maxSeconds); }
    Answer post(const std::string& target, const std::string& body) { return request(target, {"--data", body}); }
    bool login() { return post("/auth/validate", std::string("username=velto&password=") + kPassword).location() == "/"; }
    // The nonce of the page's form (the restart form of the menu has no id).
    static std::string formNonce(const std::string& page) { return valueAfter(page, "id=\"nonce\"  value=\""); }
    static std::string restartNonce(const std::string& page) { return valueAfter(page, "name=\"nonce\" value=\""); }

private:
    static std::string valueAfter(const std::string& page, const std::string& marker)
    {
        const auto at = page.find(marker);
        if (at == std::string::npos) {
            return std::string();
        }
        const auto begin = at + marker.size();
        return page.substr(begin, page.find('"', begin) - begin);
    }

    std::uint16_t _port;
    std::string _dir;
    int _count = 0;
};

class LogPagesEndToEnd : public ::testing::Test {
protected:
    LogPagesEndToEnd() : _port(freeTcpPort()), _logs(makeDirectory("logs")), _cache(makeDirectory("cache"))
    {
        fs::permissions(_cache, fs::owner_all);
        PasswordAuth::setNewHashIterations(1000);
        _settings.set("Remote", "WebPort", std::to_string(_port))
            .set("Remote", "AccessKey", "1")
            .set("Remote", "AccessKeyAuth", PasswordAuth(kPassword).serialize())
            .set("Config", "HeartBeat", "0")
            .set("Config", "CachePath", _cache)
            .networkOutput(1, _collector.port(), 1, 0);
        PasswordAuth::setNewHashIterations(PasswordAuth::defaultIterations);
    }

    void startAgent()
    {
        ASSERT_TRUE(Agent::importSettings(_settings.json()));
        ASSERT_TRUE(_agent.start());
        ASSERT_TRUE(consoleUp()) << _agent.output();
    }
    // Waits until the console answers its login page.
    bool consoleUp()
    {
        Curl probe(_port);
        return waitUntil([&] { return probe.request("/auth/login", {}, 5).status == 200; });
    }
    bool reg(const std::vector<std::string>& args)
    {
        std::vector<std::string> argv{std::string(ORVANE_BIN_DIR) + "/orvane-reg"};
        argv.insert(argv.end(), args.begin(), args.end());
        const std::string dir = makeDirectory("reg");
        ChildProcess tool;
        if (!tool.start(argv, {"ORVANE_STATE_DIR=" + stateDirectory()}, {}, dir + "/out", dir + "/err")) {
            return false;
        }
        waitUntil([&] { return tool.exitCode() != -1; });
        return tool.exitCode() == 0;
    }
    // Asks for a restart as the menu does and waits for the new console.
    void restart()
    {
        Curl browser(_port);
        ASSERT_TRUE(browser.login());
        const std::string nonce = Curl::restartNonce(browser.get("/status").body);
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
    // Runs one step of the browser driver; true when it succeeded.
    bool browserStep(const std::vector<std::string>& step)
    {
        const std::string driver = std::string(ORVANE_SOURCE_DIR) + "/tests/browser/log-pages.mjs";
        const std::string dir = makeDirectory("browser");
        std::vector<std::string> argv{"/usr/bin/node", driver, "https://127.0.0.1:" + std::to_string(_port),
                                      kPassword};
        argv.insert(argv.end(), step.begin(), step.end());
        ChildProcess node;
        if (!node.start(argv, {"HOME=" + dir}, {}, dir + "/out", dir + "/err")) {
            return false;
        }
        waitUntil([&] { return node.exitCode() != -1; }, std::chrono::seconds(180));
        const bool ok = node.exitCode() == 0;
        EXPECT_TRUE(ok) << step.front() << ": " << readFile(dir + "/out") << readFile(dir + "/err");
        return ok;
    }

    std::uint16_t _port;
    std::string _logs;
    std::string _cache;
    TcpCollector _collector;
    SettingsDocument _settings;
    Agent _agent;
};

TEST_F(LogPagesEndToEnd, HandMadePostsAgainstPolicyEntriesChangeNothingAndNeverFail)
{
    const std::string source = "logtype=0logval=\"\"linetype=0lineval=\"1\"watchtype=0watchval=\"1\"dirfilter=\"" +
                               _logs + "\"filefilter=\"*.log\"features=0state=1uuid=" + kPolicySource;
    const std::string filter =
        std::string("criticality=1,6,6,6,3,3,0,0,0,0match=\"*\"regex=0state=1uuid=") + kPolicyFilter;
    ASSERT_TRUE(reg({"add", kPolicyKey + "Log", "Log1", "REG_SZ", source}));
    ASSERT_TRUE(reg({"add", kPolicyKey + "Filter", "Filter1", "REG_SZ", filter}));
    startAgent();
    Curl browser(_port);
    ASSERT_TRUE(browser.login());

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
        const std::string nonce = Curl::formNonce(browser.get(post.first).body);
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
        Curl browser(_port);
        while (!done) {
            const auto answer = browser.get("/log", 20);
            if (answer.exitCode == 28) {
                ++hung;
            } else if (answer.status >= 500 && answer.status != 503) {
                ++failed;
            } else if (answer.status == 302 && answer.location() == "/auth/login") {
                browser.login();
            } else if (answer.status == 200) {
                ++shown;
            }
        }
    });
    for (int i = 0; i < 3; ++i) {
        restart();
    }
    done = true;
    loop.join();
    EXPECT_EQ(hung.load(), 0);
    EXPECT_EQ(failed.load(), 0);
    EXPECT_GT(shown.load(), 0);
    EXPECT_EQ(_agent.stop(SIGTERM), 0) << _agent.output();
}

TEST_F(LogPagesEndToEnd, ASourceAndFiltersEditedInABrowserDecideWhatArrives)
{
    ASSERT_TRUE(fs::exists(std::string(ORVANE_SOURCE_DIR) + "/tests/node_modules/playwright-core"))
        << "the browser driver is missing: run scripts/deps.sh";
    ASSERT_TRUE(fs::exists("/usr/bin/chromium")) << "Chromium is missing: run scripts/deps.sh";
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

}  // namespace
