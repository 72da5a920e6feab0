// The web console of the real agent over HTTPS, with curl as the browser: the login and its lock-out,
// the restart and the requests made while it runs, a stop while a restart is pending, a console that
// cannot start while the log module delivers on, and a login in Debian's headless Chromium.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <boost/algorithm/string.hpp>
#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

#include "tests/e2e/ConsoleEndToEnd.h"
#include "velto/crypto/PasswordAuth.h"
#include "velto/crypto/RandomHex.h"

namespace {

using namespace EndToEnd;
namespace fs = boost::filesystem;
using boost::algorithm::contains;

constexpr char kPassword[] = "Console-Pass-1";

class ConsoleEndToEnd : public ConsoleAgentTest {
protected:
    ConsoleEndToEnd() : ConsoleAgentTest(kPassword) {}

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
};

TEST_F(ConsoleEndToEnd, TheLoginLeadsToTheStatusPageWithANewSession)
{
    ASSERT_NO_FATAL_FAILURE(startAgent());
    ConsoleClient browser(_port);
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
    ASSERT_NO_FATAL_FAILURE(startAgent());
    ConsoleClient browser(_port);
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

// Administrators reach the console through a port forward (ssh -L 8443:127.0.0.1:<port>, so the
// browser names localhost:8443), by a name of their own and at a tunnel's address: each logs in and
// reaches its pages. Only the console's own login form counts against the lock-out: posts from
// another site's page (which any page the administrator opens could send), also with those Hosts,
// and posts without the form's fields get 403 and are not counted, so they cannot lock the
// administrator out; a proper wrong password still counts, also through an alias, and the user name
// is compared without trimming.
TEST_F(ConsoleEndToEnd, OnlyTheConsolesOwnWellFormedLoginPostsCount)
{
    ASSERT_NO_FATAL_FAILURE(startAgent());
    const std::string port = std::to_string(_port);
    const std::vector<std::string> hosts = {"localhost:8443", "console.example.net:" + port, "10.8.0.1:6162"};
    for (const std::string& host : hosts) {
        SCOPED_TRACE(host);
        ConsoleClient browser(_port);
        EXPECT_EQ(browser.post("/auth/validate", "username=velto&password=" + std::string(kPassword),
                               {"-H", "Host: " + host, "-H", "Origin: https://" + host}).location(), "/");
        const auto status = browser.request("/status", {"-H", "Host: " + host});
        EXPECT_EQ(status.status, 200);
        EXPECT_TRUE(contains(status.body, "Agent Status"));
    }

    ConsoleClient browser(_port);
    const std::string own = "https://127.0.0.1:" + port;
    const std::vector<std::string> alias{"-H", "Host: console.example.net:" + port, "-H",
                                         "Origin: https://console.example.net:" + port};
    struct Post {
        std::string name;
        std::string body;
        std::vector<std::string> extra;
    };
    std::vector<Post> refused = {
        {"another site", "username=velto&password=wrong", {"-H", "Origin: https://evil.example"}},
        {"an opaque origin", "username=velto&password=wrong", {"-H", "Origin: null"}},
        {"plain http origin", "username=velto&password=wrong", {"-H", "Origin: http://127.0.0.1:" + port}},
        {"no fields", "junk=1", {}},
        {"no password field", "username=velto", {"-H", "Origin: " + own}},
        {"no user field", "password=wrong", {}},
    };
    for (const std::string& host : hosts) {
        refused.push_back({"another site through " + host, "username=velto&password=wrong",
                           {"-H", "Host: " + host, "-H", "Origin: https://evil.example"}});
    }
    for (const Post& post : refused) {
        SCOPED_TRACE(post.name);
        EXPECT_EQ(browser.post("/auth/validate", post.body, post.extra).status, 403);
    }
    // Counted: the first two failures answer "failed", the third locks (MaxFailAttempt 3).
    EXPECT_EQ(browser.post("/auth/validate", "username=velto&password=wrong", alias).location(),
              "/auth/login?failed");
    EXPECT_EQ(browser.post("/auth/validate", "username=velto%20&password=" + std::string(kPassword)).location(),
              "/auth/login?failed");
    EXPECT_EQ(browser.login("wrong").location(), "/auth/login?locked");
    EXPECT_EQ(_agent.stop(SIGTERM), 0) << _agent.output();
}

// A password hash written in lower-case hex, as most tools write it (the salt drawn as lower-case
// text, the key derived over that text and written in lower case, 1000 iterations as "3e8"): the
// import takes it and the login accepts its password, and so after the configuration API stored
// another such hash and the console restarted.
TEST_F(ConsoleEndToEnd, AHashInLowerCaseHexOpensTheConsoleWithItsPassword)
{
    const auto lowerCaseHash = [](const std::string& password) {
        const std::string salt = boost::algorithm::to_lower_copy(genRandHexString(64));
        const std::string key = PasswordAuth::hashTypes[PasswordAuth::PBKDF2_SHA3_512].derive(1000, salt, password);
        return "0" + salt + boost::algorithm::to_lower_copy(key) + "3e8";
    };
    const std::string next = "Console-Pass-2";
    const std::string imported = lowerCaseHash(kPassword);
    ASSERT_EQ(imported.find_first_of("ABCDEF"), std::string::npos);
    _settings.set("Remote", "AccessKeyAuth", imported);
    ASSERT_NO_FATAL_FAILURE(startAgent());
    ConsoleClient browser(_port);
    EXPECT_EQ(browser.login(next).location(), "/auth/login?failed");
    ASSERT_EQ(browser.login(kPassword).location(), "/");
    EXPECT_EQ(browser.get("/status").status, 200);

    const auto applied = browser.post(
        "/api/v2/config", SettingsDocument(_settings).set("Remote", "AccessKeyAuth", lowerCaseHash(next)).json());
    EXPECT_EQ(applied.status, 200) << applied.body;
    // From the answer on the old console refuses everything: a login page is the new one's.
    ASSERT_TRUE(consoleUp()) << _agent.output();
    EXPECT_EQ(ConsoleClient(_port).login(next).location(), "/");
    EXPECT_EQ(ConsoleClient(_port).login(kPassword).location(), "/auth/login?failed");
    EXPECT_EQ(_agent.stop(SIGTERM), 0) << _agent.output();
}

// A crowd of idle connections from an address outside the allowed list is closed as each is
// accepted and holds no slot: the console goes on serving 127.0.0.1 meanwhile.
TEST_F(ConsoleEndToEnd, IdleConnectionsFromARefusedAddressLeaveTheConsoleToAllowedOnes)
{
    _settings.set("Remote", "Restrict", "1").set("Remote", "RestrictIP", "127.0.0.1");
    ASSERT_NO_FATAL_FAILURE(startAgent());
    std::vector<int> refused;
    for (int i = 0; i < 300; ++i) {
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        ASSERT_GE(fd, 0);
        refused.push_back(fd);
        sockaddr_in source{};
        source.sin_family = AF_INET;
        ::inet_pton(AF_INET, "127.0.0.2", &source.sin_addr);
        ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&source), sizeof source), 0);
        sockaddr_in console{};
        console.sin_family = AF_INET;
        console.sin_port = htons(_port);
        ::inet_pton(AF_INET, "127.0.0.1", &console.sin_addr);
        ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&console), sizeof console), 0);
    }
    ConsoleClient browser(_port);
    EXPECT_EQ(browser.get("/auth/login", 10).status, 200);
    // One generous deadline for all of them, so an agent that never closes them fails the test quickly.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    int closed = 0;
    for (const int fd : refused) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        pollfd ready{fd, POLLIN, 0};
        char byte;
        if (::poll(&ready, 1, static_cast<int>(std::max<std::int64_t>(left.count(), 0))) == 1 &&
            ::recv(fd, &byte, 1, 0) <= 0) {
            ++closed;
        }
        ::close(fd);
    }
    EXPECT_EQ(closed, 300);
    EXPECT_EQ(_agent.stop(SIGTERM), 0) << _agent.output();
}

TEST_F(ConsoleEndToEnd, ParallelWrongPasswordsAreCountedOneByOne)
{
    ASSERT_NO_FATAL_FAILURE(startAgent());
    std::atomic<int> failed{0};
    std::atomic<int> locked{0};
    std::vector<std::thread> posts;
    for (int i = 0; i < 20; ++i) {
        posts.emplace_back([&] {
            ConsoleClient browser(_port);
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
    ASSERT_NO_FATAL_FAILURE(startAgent());
    ConsoleClient browser = loggedIn();
    const std::string nonce = ConsoleClient::restartNonce(browser.get("/status").body);
    ASSERT_FALSE(nonce.empty());
    // A plain link restarts nothing.
    EXPECT_EQ(browser.get("/restart").location(), "/");

    const std::string fresh = ConsoleClient::restartNonce(browser.get("/status").body);
    const auto restart = browser.post("/restart", "nonce=" + fresh);
    EXPECT_EQ(restart.status, 200);
    EXPECT_TRUE(contains(restart.body, "Applying Settings!"));

    // The old console's answer: 503 with a retry time and a small page that reloads itself (asked first,
    // while the old console surely still answers).
    const auto next = browser.get("/status");
    EXPECT_EQ(next.status, 503);
    EXPECT_TRUE(contains(next.headers, "Retry-After: 5")) << next.headers;
    EXPECT_TRUE(contains(next.body, "<meta http-equiv=\"refresh\" content=\"5\">")) << next.body;
    EXPECT_TRUE(contains(next.body, "href=\"/style.css\""));

    // Requests of every kind while the restart runs: each ends within seconds (503 from the old
    // console, a refused connection while the new one starts, or the new console's answer).
    std::vector<int> statuses;
    std::vector<std::thread> during;
    std::atomic<int> hung{0};
    for (int i = 0; i < 6; ++i) {
        during.emplace_back([&, i] {
            ConsoleClient other(_port);
            const auto answer = i % 2 ? other.post("/restart", "nonce=" + fresh) : other.get("/status");
            if (answer.exitCode == 28) {
                ++hung;
            }
        });
    }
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
    ASSERT_NO_FATAL_FAILURE(startAgent());
    ASSERT_TRUE(delivering("before-stop"));
    ConsoleClient browser = loggedIn();
    const std::string nonce = ConsoleClient::restartNonce(browser.get("/status").body);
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
    ASSERT_NO_FATAL_FAILURE(requireBrowser());
    ASSERT_NO_FATAL_FAILURE(startAgent());
    const std::string output = screenshotDirectory();
    fs::remove(output + "/console-status.png");
    const auto run = runBrowserScript("console-login.mjs", {output});
    ASSERT_TRUE(run.ended) << run.output;
    EXPECT_EQ(run.exitCode, 0) << run.output;
    EXPECT_TRUE(fs::exists(output + "/console-status.png"));
    EXPECT_EQ(_agent.stop(SIGTERM), 0) << _agent.output();
}

}  // namespace
