// The destinations page of the real agent over HTTPS, with curl as the browser and in Debian's
// headless Chromium: destinations and a file output added through the page, the pending notice until
// the changes are applied, a refused post that changes nothing, and after the restart a log line that
// reaches the new collector and the new file.
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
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

// curl with a cookie jar of its own.
class Curl {
public:
    explicit Curl(std::uint16_t port) : _port(port), _dir(makeDirectory("curl-destinations")) {}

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
    // Posts name=value pairs, each URL-encoded by curl.
    Answer post(const std::string& target, const std::vector<std::pair<std::string, std::string>>& fields)
    {
        std::vector<std::string> extra;
        for (const auto& field : fields) {
            extra.push_back("--data-urlencode");
            extra.push_back(field.first + "=" + field.second);
        }
        return request(target, extra);
    }
    // Shows the destinations page and posts the fields with its form's nonce.
    Answer postDestinations(std::vector<std::pair<std::string, std::string>> fields)
    {
        const std::string page = get("/network").body;
        fields.emplace_back("nonce",
                            valueAfter(page, "id =\"NetworkConfig\"", "name=\"nonce\"  id=\"nonce\"  value=\""));
        fields.emplace_back("ui_submit", "Update Destinations");
        return post("/network", fields);
    }
    // The restart form's nonce in the frame.
    std::string restartNonce() { return valueAfter(get("/status").body, "", "name=\"nonce\" value=\""); }

    static std::string valueAfter(const std::string& page, const std::string& start, const std::string& marker)
    {
        const auto from = start.empty() ? 0 : page.find(start);
        const auto at = page.find(marker, from == std::string::npos ? 0 : from);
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

std::vector<std::pair<std::string, std::string>> networkRow(int n, const std::string& host, std::uint16_t port,
                                                            const std::string& protocol, const std::string& key = "")
{
    const std::string prefix = "NetworkOutput" + std::to_string(n) + "_";
    std::vector<std::pair<std::string, std::string>> fields{{prefix + "DNSNAME", host},
                                                            {prefix + "PORT", std::to_string(port)},
                                                            {prefix + "PROTOCOL", protocol},
                                                            {prefix + "FORMAT", "VELTO"},
                                                            {prefix + "DELIMITER", "\t"}};
    if (!key.empty()) {
        fields.emplace_back(prefix + "PROTOCOL_TLSAUTHKEY", key);
    }
    return fields;
}

class DestinationsEndToEnd : public ::testing::Test {
protected:
    DestinationsEndToEnd()
        : _port(freeTcpPort()), _logs(makeDirectory("logs")), _cache(makeDirectory("cache")), _out(makeDirectory("out"))
    {
        fs::permissions(_cache, fs::owner_all);
        PasswordAuth::setNewHashIterations(1000);
        _settings.set("Remote", "WebPort", std::to_string(_port))
            .set("Remote", "AccessKey", "1")
            .set("Remote", "AccessKeyAuth", PasswordAuth(kPassword).serialize())
            .set("Config", "HeartBeat", "0")
            .set("Config", "CachePath", _cache)
            .logSource(1, _logs)
            .networkOutput(1, _first.port(), 1, 0);
        PasswordAuth::setNewHashIterations(PasswordAuth::defaultIterations);
    }

    void startAgent()
    {
        ASSERT_TRUE(Agent::importSettings(_settings.json()));
        ASSERT_TRUE(_agent.start());
        Curl probe(_port);
        ASSERT_TRUE(waitUntil([&] { return probe.get("/auth/login").status == 200; })) << _agent.output();
    }
    Curl loggedIn()
    {
        Curl curl(_port);
        EXPECT_EQ(curl.post("/auth/validate", {{"username", "velto"}, {"password", kPassword}}).location(), "/");
        return curl;
    }
    // Applies the pending changes and waits for the new console.
    void applyChanges(Curl& curl)
    {
        const auto restart = curl.post("/restart", {{"nonce", curl.restartNonce()}});
        ASSERT_EQ(restart.status, 200);
        ASSERT_TRUE(waitUntil([&] {
            const auto answer = curl.get("/status");
            return answer.status == 302 && answer.location() == "/auth/login";
        })) << _agent.output();
    }
    // Whether some file below the output directory holds a line of the tag.
    bool fileHas(const std::string& tag)
    {
        for (fs::recursive_directory_iterator it(_out), end; it != end; ++it) {
            if (fs::is_regular_file(it->path()) && contains(readFile(it->path().string()), "e2e-" + tag + "-")) {
                return true;
            }
        }
        return false;
    }

    std::uint16_t _port;
    std::string _logs;
    std::string _cache;
    std::string _out;
    TcpCollector _first;
    TcpCollector _second;
    SettingsDocument _settings;
    Agent _agent;
};

TEST_F(DestinationsEndToEnd, DestinationsAddedWithCurlReceiveLogLinesAfterTheChangesAreApplied)
{
    startAgent();
    Curl curl = loggedIn();
    const std::uint16_t closedPort = freeTcpPort();

    // A TLS_AUTH destination and a file output, then a TCP collector in the next empty row.
    auto first = networkRow(2, "127.0.0.1", closedPort, "TLS_AUTH", "E2e-Key-9876");
    first.emplace_back("FileOutput1_FILENAME", _out + "/events.log");
    first.emplace_back("FileOutput1_FORMAT", "JSON");
    first.emplace_back("FileOutput1_DELIMITER", "\t");
    ASSERT_EQ(curl.postDestinations(first).location(), "/network");
    ASSERT_EQ(curl.postDestinations(networkRow(3, "127.0.0.1", _second.port(), "TCP")).location(), "/network");

    const auto page = curl.get("/network");
    EXPECT_TRUE(contains(page.body, "value=\"" + std::to_string(_first.port()) + "\""));
    EXPECT_TRUE(contains(page.body, "value=\"" + std::to_string(closedPort) + "\""));
    EXPECT_TRUE(contains(page.body, "value=\"" + std::to_string(_second.port()) + "\""));
    EXPECT_TRUE(contains(page.body, "value=\"" + _out + "/events.log\""));
    EXPECT_TRUE(contains(page.body, "name=\"NetworkOutput4_DNSNAME\""));
    EXPECT_FALSE(contains(page.body, "E2e-Key-9876"));
    EXPECT_TRUE(contains(page.body, "Changes have been updated but not yet applied"));
    EXPECT_TRUE(contains(curl.get("/status").body, "Changes have been updated but not yet applied"));

    // A duplicate row is refused with the page's text; the post changes nothing.
    const auto refused = curl.postDestinations(networkRow(4, "127.0.0.1", _second.port(), "TCP"));
    EXPECT_EQ(refused.status, 200);
    EXPECT_TRUE(contains(refused.body, "A destination with this address, port and protocol has already been "
                                       "configured.127.0.0.1:" +
                                           std::to_string(_second.port())));

    applyChanges(curl);
    Curl after = loggedIn();
    const auto applied = after.get("/network");
    EXPECT_FALSE(contains(applied.body, "Changes have been updated but not yet applied"));
    EXPECT_TRUE(contains(applied.body, "value=\"" + std::to_string(_second.port()) + "\""));
    EXPECT_TRUE(contains(applied.body, "name=\"NetworkOutput4_DNSNAME\""));
    EXPECT_FALSE(contains(applied.body, "name=\"NetworkOutput5_DNSNAME\""));

    LogWriter writer(_logs + "/app.log", "added");
    EXPECT_TRUE(waitUntil([&] {
        writer.append(1);
        return _second.waitForLines(
            [](const std::vector<std::string>& lines) { return !numbersOf("added", lines).empty(); },
            std::chrono::seconds(1));
    })) << _agent.output();
    EXPECT_TRUE(waitUntil([&] { return fileHas("added"); })) << _agent.output();
    EXPECT_EQ(_agent.stop(SIGTERM), 0) << _agent.output();
}

TEST_F(DestinationsEndToEnd, AHeadlessBrowserAddsADestinationAndAFileOutput)
{
    const std::string driver = std::string(ORVANE_SOURCE_DIR) + "/tests/browser/console-destinations.mjs";
    ASSERT_TRUE(fs::exists(std::string(ORVANE_SOURCE_DIR) + "/tests/node_modules/playwright-core"))
        << "the browser driver is missing: run scripts/deps.sh";
    ASSERT_TRUE(fs::exists("/usr/bin/chromium")) << "Chromium is missing: run scripts/deps.sh";
    startAgent();
    const std::string output = std::string(ORVANE_BIN_DIR) + "/../test-output/console";
    fs::create_directories(output);
    ChildProcess node;
    const std::string dir = makeDirectory("browser");
    ASSERT_TRUE(node.start({"/usr/bin/node", driver, "https://127.0.0.1:" + std::to_string(_port), kPassword,
                            std::to_string(_second.port()), _out + "/browser.log", output},
                           {"HOME=" + dir}, {}, dir + "/out", dir + "/err"));
    ASSERT_TRUE(waitUntil([&] { return node.exitCode() != -1; }, std::chrono::seconds(240)));
    ASSERT_EQ(node.exitCode(), 0) << readFile(dir + "/out") << readFile(dir + "/err");

    // The browser applied the changes: the new collector and the file receive the log.
    LogWriter writer(_logs + "/app.log", "browser");
    EXPECT_TRUE(waitUntil([&] {
        writer.append(1);
        return _second.waitForLines(
            [](const std::vector<std::string>& lines) { return !numbersOf("browser", lines).empty(); },
            std::chrono::seconds(1));
    })) << _agent.output();
    EXPECT_TRUE(waitUntil([&] { return fileHas("browser"); })) << _agent.output();
    EXPECT_EQ(_agent.stop(SIGTERM), 0) << _agent.output();
}

}  // namespace
