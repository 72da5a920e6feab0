#pragma once
// The web console of the real agent as the end-to-end tests use it: a curl client with a cookie jar
// of its own, the nonces of the console's forms, and a fixture that starts the agent with its console
// on a free port and runs the browser scripts of tests/browser against it.
#include <chrono>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "tests/e2e/EndToEndSupport.h"

namespace EndToEnd {

// What curl got: its exit code (28 a time-out, 7 no connection), the HTTP status, headers and body.
struct ConsoleAnswer {
    int exitCode = -1;
    int status = 0;
    std::string headers;
    std::string body;

    std::string location() const;
    // The session cookie the answer sets, as "Orvane=…"; empty when it sets none.
    std::string cookie() const;
};

// One curl browser with its own cookie jar.
class ConsoleClient {
public:
    explicit ConsoleClient(std::uint16_t port);

    // A request ends after maxSeconds; the default leaves room for a console on a busy machine, where a save
    // that hashes a password in the sanitizer build alone can take tens of seconds.
    ConsoleAnswer request(const std::string& target, const std::vector<std::string>& extra = {}, int maxSeconds = 120);
    ConsoleAnswer get(const std::string& target, int maxSeconds = 120) { return request(target, {}, maxSeconds); }
    // Posts the body as it is.
    ConsoleAnswer post(const std::string& target, const std::string& body, const std::vector<std::string>& extra = {});
    // Posts name=value pairs, each URL-encoded by curl.
    ConsoleAnswer postFields(const std::string& target, const std::vector<std::pair<std::string, std::string>>& fields);
    // Posts what a browser would with the form of the page shown (its enabled controls as shown,
    // changed by the fields given; check boxes only as given) and the nonce of that form.
    ConsoleAnswer postShown(const std::string& target, const std::string& shownPage,
                            const std::vector<std::pair<std::string, std::string>>& fields);
    ConsoleAnswer login(const std::string& password);

    // The nonce of the page's own form, or of the menu's restart form (which has no id).
    static std::string formNonce(const std::string& page);
    static std::string restartNonce(const std::string& page);
    // The quoted value that follows the marker, looked for from the first `start` on (an empty start:
    // the whole page); empty when the page has none.
    static std::string valueAfter(const std::string& page, const std::string& start, const std::string& marker);

private:
    std::uint16_t _port;
    std::string _dir;
    int _count = 0;
};

// An agent whose console listens on a free port and takes the password; its first destination is
// _collector and, when it watches logs, its first log source the directory _logs.
class ConsoleAgentTest : public ::testing::Test {
protected:
    explicit ConsoleAgentTest(std::string password, bool watchLogs = true);

    // Imports the settings, starts the agent and waits for its console.
    void startAgent();
    // Waits until the console answers its login page.
    bool consoleUp();
    // A logged-in browser.
    ConsoleClient loggedIn();

    struct ScriptRun {
        bool ended = false;
        int exitCode = -1;
        std::string output;
    };
    // Whether the browser driver and Chromium are installed.
    static void requireBrowser();
    // Runs node on the script of tests/browser with the console's address, the password and the
    // arguments; ended is false when it could not start or did not end within the limit.
    ScriptRun runBrowserScript(const std::string& script, const std::vector<std::string>& arguments,
                               std::chrono::seconds limit = std::chrono::seconds(600));
    // Where the browser scripts leave their screenshots.
    static std::string screenshotDirectory();

    std::string _password;
    std::uint16_t _port;
    std::string _logs;
    std::string _cache;
    TcpCollector _collector;
    SettingsDocument _settings;
    Agent _agent;
};

}  // namespace EndToEnd
