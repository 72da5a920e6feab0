// The console's administration pages on the real agent over HTTPS, with curl as the browser: the
// configuration API (read, refusals, an applied document), a certificate generated on the
// certificates page and presented after the restart, and the statistics chart in headless Chromium.
#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/algorithm/string.hpp>
#include <boost/filesystem.hpp>
#include <boost/regex.hpp>
#include <gtest/gtest.h>

#include "tests/e2e/EndToEndSupport.h"
#include "velto/crypto/PasswordAuth.h"

namespace {

using namespace EndToEnd;
namespace fs = boost::filesystem;
using boost::algorithm::contains;

constexpr char kPassword[] = "Admin-Pass-1";

std::uint16_t freeConsolePort()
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

    Answer request(const std::string& target, const std::vector<std::string>& extra = {})
    {
        const std::string tag = std::to_string(_count++);
        std::vector<std::string> argv{"/usr/bin/curl", "-sk", "--max-time", "20", "-o", _dir + "/body" + tag,
                                      "-D", _dir + "/headers" + tag, "-w", "%{http_code}", "-b", _dir + "/jar",
                                      "-c", _dir + "/jar"};
        argv.insert(argv.end(), extra.begin(), extra.end());
        argv.push_back("https://127.0.0.1:" + std::to_string(_port) + target);
        ChildProcess curl;
        Answer answer;
        if (!curl.start(argv, {}, {}, _dir + "/out" + tag, _dir + "/err" + tag)) {
            return answer;
        }
        waitUntil([&] { return curl.exitCode() != -1; }, std::chrono::seconds(60));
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
    Answer post(const std::string& target, const std::string& body, const std::vector<std::string>& extra = {})
    {
        std::vector<std::string> args{"--data-binary", body};
        args.insert(args.end(), extra.begin(), extra.end());
        return request(target, args);
    }
    bool login(const std::string& password)
    {
        return post("/auth/validate", "username=velto&password=" + password).location() == "/";
    }
    // The nonce of the page's own form, or of the frame's restart form.
    static std::string formNonce(const std::string& page) { return after(page, "name=\"nonce\"  id=\"nonce\"  value=\""); }
    static std::string restartNonce(const std::string& page) { return after(page, "name=\"nonce\" value=\""); }

private:
    static std::string after(const std::string& page, const std::string& marker)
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

class AdministrationEndToEnd : public ::testing::Test {
protected:
    AdministrationEndToEnd() : _port(freeConsolePort()), _logs(makeDirectory("logs")), _cache(makeDirectory("cache"))
    {
        fs::permissions(_cache, fs::owner_all);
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
    bool consoleUp()
    {
        Curl probe(_port);
        return waitUntil([&] { return probe.get("/auth/login").status == 200; });
    }
    // Once a restart is under way the old console answers 503 to everything: a login page means the
    // new one is up.
    bool consoleRestarted() { return consoleUp(); }
    Curl loggedIn()
    {
        Curl browser(_port);
        EXPECT_TRUE(browser.login(kPassword));
        return browser;
    }
    // The SHA-1 fingerprint of the certificate the console presents, as "AB:CD:…".
    std::string presentedFingerprint()
    {
        const std::string dir = makeDirectory("tls");
        ChildProcess client;
        const std::string command = "/usr/bin/openssl s_client -connect 127.0.0.1:" + std::to_string(_port) +
                                    " </dev/null 2>/dev/null | /usr/bin/openssl x509 -noout -fingerprint -sha1";
        if (!client.start({"/bin/sh", "-c", command}, {}, {}, dir + "/out", dir + "/err")) {
            return std::string();
        }
        waitUntil([&] { return client.exitCode() != -1; }, std::chrono::seconds(60));
        const std::string out = readFile(dir + "/out");
        const auto at = out.find('=');
        return at == std::string::npos ? std::string() : boost::algorithm::trim_copy(out.substr(at + 1));
    }

    std::uint16_t _port;
    std::string _logs;
    std::string _cache;
    TcpCollector _collector;
    SettingsDocument _settings;
    Agent _agent;
};

TEST_F(AdministrationEndToEnd, TheConfigurationApiReadsRefusesAndAppliesADocument)
{
    startAgent();
    ASSERT_TRUE(consoleUp()) << _agent.output();
    Curl browser = loggedIn();

    const auto document = browser.get("/api/v2/config");
    EXPECT_EQ(document.status, 200);
    EXPECT_TRUE(contains(document.headers, "application/json; charset=utf-8"));
    EXPECT_TRUE(contains(document.body, "\"APIVersion\": \"2\""));
    EXPECT_TRUE(contains(document.body, "\"WebPort\": \"" + std::to_string(_port) + "\""));

    EXPECT_EQ(browser.request("/api/v2/config", {"-X", "PUT", "--data-binary", "{}"}).status, 400);
    const std::string changed = _settings.set("Remote", "MaxFailAttempt", "5").json();
    EXPECT_EQ(browser.post("/api/v2/config", changed, {"-H", "Origin: https://elsewhere.example"}).status, 403);
    const auto refused = browser.post("/api/v2/config", SettingsDocument(_settings).set("Network", "Destination1Host", "bad host!").json());
    EXPECT_EQ(refused.status, 200);
    EXPECT_TRUE(contains(refused.body, "\"status\": \"error\"")) << refused.body;
    EXPECT_EQ(browser.post("/api/v2/config", "not a document").status, 500);

    const auto applied = browser.post("/api/v2/config", changed,
                                      {"-H", "Origin: https://127.0.0.1:" + std::to_string(_port)});
    EXPECT_EQ(applied.status, 200);
    EXPECT_EQ(applied.body, "No content");
    ASSERT_TRUE(consoleRestarted()) << _agent.output();
    Curl after = loggedIn();
    const auto reread = after.get("/api/v2/config");
    EXPECT_TRUE(contains(reread.body, "\"MaxFailAttempt\": \"5\"")) << reread.body;
    EXPECT_TRUE(contains(reread.body, "\"Destination1Host\": \"127.0.0.1\"")) << reread.body;
    EXPECT_EQ(_agent.stop(SIGTERM), 0) << _agent.output();
}

TEST_F(AdministrationEndToEnd, AGeneratedCertificateIsPresentedAfterTheRestart)
{
    startAgent();
    ASSERT_TRUE(consoleUp()) << _agent.output();
    const std::string before = presentedFingerprint();
    ASSERT_FALSE(before.empty());
    Curl browser = loggedIn();

    auto page = browser.get("/certificate");
    ASSERT_EQ(page.status, 200);
    const auto generated = browser.post("/certificate", "destination_preference=ANY&destination_preference_KOV=ANY"
                                                        "&web_generate=Generate&nonce=" + Curl::formNonce(page.body));
    ASSERT_EQ(generated.location(), "/certificate") << generated.body;
    page = browser.get("/certificate");
    EXPECT_TRUE(contains(page.body, "Self Signed certificate successfully created and installed"));

    // The new certificate is the one whose id is not selected yet.
    std::string newId;
    std::string::size_type at = 0;
    const std::string marker = "<option value=\"";
    while ((at = page.body.find(marker, at)) != std::string::npos) {
        at += marker.size();
        const std::string value = page.body.substr(at, page.body.find('"', at) - at);
        const auto tagEnd = page.body.find('>', at);
        if (value.size() == 59 && !contains(page.body.substr(at, tagEnd - at), "selected")) {
            newId = value;
        }
    }
    ASSERT_FALSE(newId.empty()) << page.body;
    std::string query = newId;
    boost::algorithm::replace_all(query, " ", "+");
    const auto chosen = browser.post("/certificate", "web_select=" + query +
                                                         "&destination_preference=ANY&destination_preference_KOV=ANY"
                                                         "&ui_submit=Submit&nonce=" + Curl::formNonce(page.body));
    EXPECT_EQ(chosen.status, 200);
    EXPECT_TRUE(contains(chosen.body, "Certificate Settings updated successfully")) << chosen.body;

    const auto restart = browser.post("/restart", "nonce=" + Curl::restartNonce(chosen.body));
    EXPECT_EQ(restart.status, 200);
    ASSERT_TRUE(consoleRestarted()) << _agent.output();
    std::string expected = boost::algorithm::to_upper_copy(newId);
    boost::algorithm::replace_all(expected, " ", ":");
    EXPECT_EQ(presentedFingerprint(), expected);
    EXPECT_NE(expected, before);
    EXPECT_EQ(_agent.stop(SIGTERM), 0) << _agent.output();
}

TEST_F(AdministrationEndToEnd, TheStatisticsChartRendersInAHeadlessBrowser)
{
    const std::string driver = std::string(ORVANE_SOURCE_DIR) + "/tests/browser/console-stats.mjs";
    ASSERT_TRUE(fs::exists(std::string(ORVANE_SOURCE_DIR) + "/tests/node_modules/playwright-core"))
        << "the browser driver is missing: run scripts/deps.sh";
    ASSERT_TRUE(fs::exists("/usr/bin/chromium")) << "Chromium is missing: run scripts/deps.sh";
    startAgent();
    ASSERT_TRUE(consoleUp()) << _agent.output();
    // Something to chart: lines through the destination.
    LogWriter writer(_logs + "/stats.log", "stats");
    ASSERT_TRUE(waitUntil([&] {
        writer.append(5);
        return _collector.waitForLines([](const std::vector<std::string>& lines) { return lines.size() >= 5; },
                                       std::chrono::seconds(1));
    }));
    const std::string output = std::string(ORVANE_BIN_DIR) + "/../test-output/console";
    fs::create_directories(output);
    fs::remove(output + "/console-stats.png");
    ChildProcess node;
    const std::string dir = makeDirectory("browser");
    ASSERT_TRUE(node.start({"/usr/bin/node", driver, "https://127.0.0.1:" + std::to_string(_port), kPassword, output},
                           {"HOME=" + dir}, {}, dir + "/out", dir + "/err"));
    ASSERT_TRUE(waitUntil([&] { return node.exitCode() != -1; }, std::chrono::seconds(180)));
    EXPECT_EQ(node.exitCode(), 0) << readFile(dir + "/out") << readFile(dir + "/err");
    EXPECT_TRUE(fs::exists(output + "/console-stats.png"));
    std::cout << "statistics page screenshot: " << fs::canonical(output).string() << "/console-stats.png" << std::endl;
    EXPECT_EQ(_agent.stop(SIGTERM), 0) << _agent.output();
}

TEST_F(AdministrationEndToEnd, ANewPasswordSetOnTheAccessPageIsRequiredAfterTheRestart)
{
    startAgent();
    ASSERT_TRUE(consoleUp()) << _agent.output();
    Curl browser = loggedIn();
    const auto page = browser.get("/remote");
    ASSERT_EQ(page.status, 200);
    EXPECT_FALSE(contains(page.body, "AccessKeyAuth\"  value")) << "the password field carries a value";
    const std::string fields = "Restrict=0&RestrictIP=127.0.0.1&AccessKey=1&AccessKeyAuth=Changed-Pass-2"
                               "&MaxFailAttempt=4&Locktime=20&WebPort=" + std::to_string(_port) +
                               "&KOV1_IP=&KOV1_Port=6262&KOV1_AuthKey=%28stored+key+unchanged%29";
    const auto bad = browser.post("/remote", "Restrict=0&RestrictIP=127.0.0.1&AccessKey=1&MaxFailAttempt=7&Locktime=20"
                                             "&WebPort=" + std::to_string(_port) + "&nonce=" + Curl::formNonce(page.body));
    EXPECT_EQ(bad.status, 200);
    EXPECT_TRUE(contains(bad.body, "Number not in bounds")) << bad.body;
    const auto saved = browser.post("/remote", fields + "&nonce=" + Curl::formNonce(bad.body));
    EXPECT_EQ(saved.location(), "/remote") << saved.body;
    const auto pending = browser.get("/remote");
    EXPECT_TRUE(contains(pending.body, "Changes have been updated but not yet applied"));
    EXPECT_FALSE(contains(pending.body, "Changed-Pass-2"));

    EXPECT_EQ(browser.post("/restart", "nonce=" + Curl::restartNonce(pending.body)).status, 200);
    ASSERT_TRUE(consoleRestarted()) << _agent.output();
    Curl old(_port);
    EXPECT_FALSE(old.login(kPassword));
    Curl fresh(_port);
    EXPECT_EQ(fresh.get("/remote").location(), "/auth/login");
    EXPECT_TRUE(fresh.login("Changed-Pass-2"));
    const auto after = fresh.get("/remote");
    EXPECT_EQ(after.status, 200);
    EXPECT_TRUE(contains(after.body, "Password is set"));
    EXPECT_TRUE(contains(after.body, "name=\"MaxFailAttempt\"  id=\"MaxFailAttempt\"  value=\"4\"")) << after.body;
    EXPECT_EQ(_agent.stop(SIGTERM), 0) << _agent.output();
}

TEST_F(AdministrationEndToEnd, TheDebugLogPageWritesATimedLogFile)
{
    startAgent();
    ASSERT_TRUE(consoleUp()) << _agent.output();
    const std::string dir = makeDirectory("debuglog");
    Curl browser = loggedIn();
    const auto page = browser.get("/veltolog");
    ASSERT_EQ(page.status, 200);
    const auto started = browser.post("/veltolog", "debug_output_path=" + dir + "&debug_output_duration=1&ui_start_log=Start+Debug+Log"
                                                   "&nonce=" + Curl::formNonce(page.body));
    EXPECT_EQ(started.location(), "/veltolog") << started.body;
    const auto running = browser.get("/veltolog");
    EXPECT_TRUE(contains(running.body, "Debug log is running and will finish in ")) << running.body;
    EXPECT_TRUE(contains(running.body, "Stop Debug Log"));
    std::string file;
    for (const auto& entry : fs::directory_iterator(dir)) {
        file = entry.path().string();
    }
    ASSERT_FALSE(file.empty());
    EXPECT_TRUE(boost::regex_match(fs::path(file).filename().string(),
                                   boost::regex("VeltoDebug_\\d{2}-\\d{2}-\\d{4}_\\d{2}_\\d{2}_\\d{2}\\.log")));
    EXPECT_EQ(fs::status(file).permissions() & 0777, 0600);
    // Pages visited while it runs leave records in it; stopping closes it.
    browser.get("/status");
    const auto stopped = browser.post("/veltolog", "ui_start_log=Stop+Debug+Log&nonce=" + Curl::formNonce(running.body));
    EXPECT_EQ(stopped.location(), "/veltolog");
    const std::string text = readFile(file);
    EXPECT_TRUE(boost::algorithm::starts_with(text, "Velto debug log started\n")) << text;
    EXPECT_TRUE(boost::algorithm::ends_with(text, "Velto debug log stopped\n")) << text;
    EXPECT_GT(std::count(text.begin(), text.end(), '\n'), 2) << text;
    EXPECT_EQ(_agent.stop(SIGTERM), 0) << _agent.output();
}

}  // namespace
