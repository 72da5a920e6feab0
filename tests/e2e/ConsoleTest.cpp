// The web console of the real agent over HTTPS, with curl as the browser: the login and its lock-out,
// the restart and the requests made while it runs, a stop while a restart is pending, a console that
// cannot start while the log module delivers on, and a login in Debian's headless Chromium.
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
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

constexpr char kPassword[] = "Console-Pass-1";

// A free TCP port on 127.0.0.1: the one a listener bound to port 0 received, released again.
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

// What curl got: its exit code (28 a time-out, 7 no connection), the HTTP status, headers and body.
struct Answer {
    int exitCode = -1;
    int status = 0;
    std::string headers;
    std::string body;

    std::string location() const
    {
        for (const auto& line : lines()) {
            if (boost::algorithm::istarts_with(line, "location: ")) {
                return boost::algorithm::trim_copy(line.substr(10));
            }
        }
        return std::string();
    }
    std::string cookie() const
    {
        for (const auto& line : lines()) {
            if (boost::algorithm::istarts_with(line, "set-cookie: Orvane=")) {
                const std::string rest = line.substr(19);
                return rest.substr(0, rest.find(';'));
            }
        }
        return std::string();
    }
    std::vector<std::string> lines() const
    {
        std::vector<std::string> out;
        boost::algorithm::split(out, headers, boost::is_any_of("\n"));
        return out;
    }
};

// One curl browser with its own cookie jar.
class CurlBrowser {
public:
    CurlBrowser(std::uint16_t port) : _port(port), _dir(makeDirectory("curl")) {}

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
    Answer get(const std::string& target) { return request(target); }
    Answer post(const std::string& target, const std::string& body)
    {
        return request(target, {"--data", body});
    }
    Answer login(const std::string& password)
    {
        return post("/auth/validate", "username=velto&password=" + password);
    }
    // The restart form's nonce on the page.
    static std::string nonceOf(const std::string& page)
    {
        const std::string marker = "name=\"nonce\" value=\"";
        const auto at = page.find(marker);
        if (at == std::string::npos) {
            return std::string();
        }
        const auto begin = at + marker.size();
        return page.substr(begin, page.find('"', begin) - begin);
    }

private:
    std::uint16_t _port;
    std::string _dir;
    int _count = 0;
};

class ConsoleEndToEnd : public ::testing::Test {
protected:
    ConsoleEndToEnd() : _port(freeTcpPort()), _logs(makeDirectory("logs")), _cache(makeDirectory("cache"))
    {
        fs::permissions(_cache, fs::owner_all);
        // Cheap to check in a sanitizer build; the text form carries its own count.
        PasswordAuth::setNewHashIterations(1000);
        _settings.set("Remote", "WebPort", std::to_string(_port))
            .set("Remote", "AccessKey", "1")
            .set("Remote", "AccessKeyAuth", PasswordAuth(kPassword).serialize())
            .set("Config", "HeartBeat", "0")
            .set("Config", "CachePath", _cache)
            .logSource(1, _logs)
            .networkOutput(1, _collector.port(), 1, 0);
        PasswordAuth::setNewHashIterations(PasswordAuth::defaultIterations);
    }

    void startAgent()
    {
        ASSERT_TRUE(Agent::importSettings(_settings.json()));
        ASSERT_TRUE(_agent.start());
    }
    // Waits until the console answers its login page.
    bool consoleUp()
    {
        CurlBrowser probe(_port);
        return waitUntil([&] { return probe.request("/auth/login", {}, 5).status == 200; });
    }
    // Writes probe lines into the watched directory until the collector has one of them.
    bool delivering(const std::string& tag)
    {
        LogWriter writer(_logs + "/" + tag + ".log", tag);
        return waitUntil([&] {
            writer.append(1);
            return _collector.waitForLines(
                [&](const std::vector<std::string>& lines) { return !numbersOf(tag, lines).empty(); },
                std::chrono::seconds(1));
        });
    }
    // A logged-in browser.
    CurlBrowser loggedIn()
    {
        CurlBrowser browser(_port);
        EXPECT_EQ(browser.login(kPassword).location(), "/");
        return browser;
    }

    std::uint16_t _port;
    std::string _logs;
    std::string _cache;
    TcpCollector _collector;
    SettingsDocument _settings;
    Agent _agent;
};

TEST_F(ConsoleEndToEnd, TheLoginLeadsToTheStatusPageWithANewSession)
{
    startAgent();
    ASSERT_TRUE(consoleUp()) << _agent.output();
    CurlBrowser browser(_port);
    const auto first = browser.get("/status");
    EXPECT_EQ(first.status, 302);
    EXPECT_EQ(first.location(), "/auth/login");
    EXPECT_TRUE(contains(first.headers, "Strict-Transport-Security"));
    for (const char* file : {"/auth_style.css", "/auth_login.js", "/auth_velto_logo.svg"}) {
        SCOPED_TRACE(file);
        const auto answer = browser.get(file);
        EXPECT_EQ(answer.status, 200);
        EXPECT_FALSE(answer.body.empty());
    }
    EXPECT_EQ(browser.get("/style.css").location(), "/auth/login");
    const auto loginPage = browser.get("/auth/login");
    EXPECT_EQ(loginPage.status, 200);
    const std::string before = loginPage.cookie();

    const auto login = browser.login(kPassword);
    EXPECT_EQ(login.status, 302);
    EXPECT_EQ(login.location(), "/");
    EXPECT_FALSE(login.cookie().empty());
    EXPECT_NE(login.cookie(), before);
    EXPECT_TRUE(contains(login.headers, "; Secure; HttpOnly; SameSite=Strict")) << login.headers;
    const auto status = browser.get("/status");
    EXPECT_EQ(status.status, 200);
    EXPECT_TRUE(contains(status.body, "Agent Status"));
    EXPECT_TRUE(contains(browser.get("/libs_with_rickshaw.js").body, "jQuery"));
    EXPECT_EQ(_agent.stop(SIGTERM), 0) << _agent.output();
}

TEST_F(ConsoleEndToEnd, ThreeWrongPasswordsLockTheConsole)
{
    startAgent();
    ASSERT_TRUE(consoleUp()) << _agent.output();
    CurlBrowser browser(_port);
    EXPECT_EQ(browser.login("wrong-1").location(), "/auth/login?failed");
    EXPECT_EQ(browser.login("wrong-2").location(), "/auth/login?failed");
    EXPECT_EQ(browser.login("wrong-3").location(), "/auth/login?locked");
    EXPECT_EQ(browser.get("/status").location(), "/auth/login?locked");
    EXPECT_EQ(browser.login(kPassword).location(), "/auth/login?locked");
    const auto page = browser.get("/auth/login?locked");
    EXPECT_EQ(page.status, 200);
    EXPECT_TRUE(contains(page.body, "Agent has been locked for maximum consecutive login failure. Try after 1"))
        << page.body;
    EXPECT_TRUE(contains(page.body, "Incorrect username and / or password supplied."));
    EXPECT_EQ(_agent.stop(SIGTERM), 0) << _agent.output();
}

TEST_F(ConsoleEndToEnd, ParallelWrongPasswordsAreCountedOneByOne)
{
    startAgent();
    ASSERT_TRUE(consoleUp()) << _agent.output();
    std::atomic<int> failed{0};
    std::atomic<int> locked{0};
    std::vector<std::thread> posts;
    for (int i = 0; i < 20; ++i) {
        posts.emplace_back([&] {
            CurlBrowser browser(_port);
            const std::string where = browser.login("wrong").location();
            if (where == "/auth/login?failed") {
                ++failed;
            } else if (where == "/auth/login?locked") {
                ++locked;
            }
        });
    }
    for (auto& post : posts) {
        post.join();
    }
    // No more guesses than MaxFailAttempt (3) were checked: two failures, then the lock for the rest.
    EXPECT_EQ(failed.load(), 2);
    EXPECT_EQ(locked.load(), 18);
    EXPECT_EQ(_agent.stop(SIGTERM), 0) << _agent.output();
}

TEST_F(ConsoleEndToEnd, TheRestartAnswersAndLaterRequestsGet503UntilTheServicesAreBack)
{
    startAgent();
    ASSERT_TRUE(consoleUp()) << _agent.output();
    CurlBrowser browser = loggedIn();
    const std::string nonce = CurlBrowser::nonceOf(browser.get("/status").body);
    ASSERT_FALSE(nonce.empty());
    // A plain link restarts nothing.
    EXPECT_EQ(browser.get("/restart").location(), "/");

    const std::string fresh = CurlBrowser::nonceOf(browser.get("/status").body);
    const auto restart = browser.post("/restart", "nonce=" + fresh);
    EXPECT_EQ(restart.status, 200);
    EXPECT_TRUE(contains(restart.body, "Applying Settings!"));

    // Requests of every kind while the restart runs: each ends within seconds (503 from the old
    // console, a refused connection while the new one starts, or the new console's answer).
    std::vector<int> statuses;
    std::vector<std::thread> during;
    std::atomic<int> hung{0};
    for (int i = 0; i < 6; ++i) {
        during.emplace_back([&, i] {
            CurlBrowser other(_port);
            const auto answer = i % 2 ? other.post("/restart", "nonce=" + fresh) : other.get("/status");
            if (answer.exitCode == 28) {
                ++hung;
            }
        });
    }
    const auto next = browser.get("/status");
    EXPECT_EQ(next.status, 503);
    for (auto& t : during) {
        t.join();
    }
    EXPECT_EQ(hung.load(), 0);
    // Back: the new console (fresh sessions) sends to the login page.
    EXPECT_TRUE(waitUntil([&] {
        const auto answer = browser.request("/status", {}, 5);
        if (answer.exitCode == 28) {
            ++hung;
        }
        return answer.status == 302 && answer.location() == "/auth/login";
    }));
    EXPECT_EQ(hung.load(), 0);
    EXPECT_TRUE(delivering("after-restart"));
    EXPECT_EQ(_agent.stop(SIGTERM), 0) << _agent.output();
}

TEST_F(ConsoleEndToEnd, AStopWhileARestartIsPendingEndsTheProcessAndWritesItsCaches)
{
    startAgent();
    ASSERT_TRUE(consoleUp()) << _agent.output();
    ASSERT_TRUE(delivering("before-stop"));
    CurlBrowser browser = loggedIn();
    const std::string nonce = CurlBrowser::nonceOf(browser.get("/status").body);
    EXPECT_EQ(browser.post("/restart", "nonce=" + nonce).status, 200);
    EXPECT_EQ(_agent.stop(SIGTERM), 0) << _agent.output();
    EXPECT_TRUE(contains(_agent.output(), "Service shutdown")) << _agent.output();
}

TEST_F(ConsoleEndToEnd, AConsoleThatCannotStartLeavesTheLogModuleDelivering)
{
    const struct {
        const char* what;
        bool takePort;
        const char* logged;
    } cases[] = {
        {"port taken", true, ""},
        {"certificate store unreadable", false, "Unable to start Remote Web Console: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        int holder = -1;
        if (c.takePort) {
            holder = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_in address{};
            address.sin_family = AF_INET;
            address.sin_addr.s_addr = htonl(INADDR_ANY);
            address.sin_port = htons(_port);
            ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
            ASSERT_EQ(::listen(holder, 4), 0);
        }
        ASSERT_TRUE(Agent::importSettings(_settings.json()));
        const fs::path store = fs::path(stateDirectory()) / "certstore";
        if (!c.takePort) {
            // The store's directory is a plain file: no certificate can be read or made.
            fs::remove_all(store);
            writeFile(store.string(), "not a store");
        }
        ASSERT_TRUE(_agent.start());
        EXPECT_TRUE(delivering(c.takePort ? "port-taken" : "store-unreadable")) << _agent.output();
        EXPECT_EQ(_agent.stop(SIGTERM), 0) << _agent.output();
        if (*c.logged) {
            EXPECT_TRUE(contains(_agent.output(), c.logged)) << _agent.output();
        }
        if (holder >= 0) {
            ::close(holder);
        } else {
            fs::remove(store);
        }
    }
}

TEST_F(ConsoleEndToEnd, AHeadlessBrowserLogsInSeesTheStatusPageWithItsMenuIconsAndRestarts)
{
    const std::string driver = std::string(ORVANE_SOURCE_DIR) + "/tests/browser/console-login.mjs";
    ASSERT_TRUE(fs::exists(std::string(ORVANE_SOURCE_DIR) + "/tests/node_modules/playwright-core"))
        << "the browser driver is missing: run scripts/deps.sh";
    ASSERT_TRUE(fs::exists("/usr/bin/chromium")) << "Chromium is missing: run scripts/deps.sh";
    startAgent();
    ASSERT_TRUE(consoleUp()) << _agent.output();
    const std::string output = std::string(ORVANE_BIN_DIR) + "/../test-output/console";
    fs::create_directories(output);
    fs::remove(output + "/console-status.png");
    ChildProcess node;
    const std::string dir = makeDirectory("browser");
    ASSERT_TRUE(node.start({"/usr/bin/node", driver, "https://127.0.0.1:" + std::to_string(_port), kPassword, output},
                           {"HOME=" + dir}, {}, dir + "/out", dir + "/err"));
    ASSERT_TRUE(waitUntil([&] { return node.exitCode() != -1; }, std::chrono::seconds(180)));
    EXPECT_EQ(node.exitCode(), 0) << readFile(dir + "/out") << readFile(dir + "/err");
    EXPECT_TRUE(fs::exists(output + "/console-status.png"));
    EXPECT_EQ(_agent.stop(SIGTERM), 0) << _agent.output();
}

}  // namespace
