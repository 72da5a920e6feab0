// The destinations page of the real agent over HTTPS, with curl as the browser and in Debian's
// headless Chromium: destinations and a file output added through the page, the pending notice until
// the changes are applied, a refused post that changes nothing, and after the restart a log line that
// reaches the new collector and the new file.
#include <signal.h>

#include <cstdlib>
#include <string>
#include <vector>

#include <boost/algorithm/string.hpp>
#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

#include "fakes/ShownFields.h"
#include "tests/e2e/ConsoleEndToEnd.h"

namespace {

using namespace EndToEnd;
namespace fs = boost::filesystem;
using boost::algorithm::contains;

constexpr char kPassword[] = "Console-Pass-1";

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

class DestinationsEndToEnd : public ConsoleAgentTest {
protected:
    DestinationsEndToEnd() : ConsoleAgentTest(kPassword), _out(makeDirectory("out")) {}

    // Shows the destinations page and posts what a browser would, changed by the fields, with its form's
    // nonce.
    static ConsoleAnswer postDestinations(ConsoleClient& curl,
                                          const std::vector<std::pair<std::string, std::string>>& given)
    {
        const std::string page = curl.get("/network").body;
        auto fields = OrvaneTest::withShownFields(page, given);
        fields.emplace_back("nonce", ConsoleClient::valueAfter(page, "id =\"NetworkConfig\"",
                                                               "name=\"nonce\"  id=\"nonce\"  value=\""));
        fields.emplace_back("ui_submit", "Update Destinations");
        return curl.postFields("/network", fields);
    }
    // Applies the pending changes and waits for the new console.
    void applyChanges(ConsoleClient& curl)
    {
        const std::string nonce = ConsoleClient::restartNonce(curl.get("/status").body);
        const auto restart = curl.postFields("/restart", {{"nonce", nonce}});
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

    std::string _out;
    TcpCollector _second;
};

TEST_F(DestinationsEndToEnd, DestinationsAddedWithCurlReceiveLogLinesAfterTheChangesAreApplied)
{
    startAgent();
    ConsoleClient curl = loggedIn();
    const std::uint16_t closedPort = freeTcpPort();

    // A TLS_AUTH destination and a file output, then a TCP collector in the next empty row.
    auto first = networkRow(2, "127.0.0.1", closedPort, "TLS_AUTH", "E2e-Key-9876");
    first.emplace_back("FileOutput1_FILENAME", _out + "/events.log");
    first.emplace_back("FileOutput1_FORMAT", "JSON");
    first.emplace_back("FileOutput1_DELIMITER", "\t");
    ASSERT_EQ(postDestinations(curl, first).location(), "/network");
    ASSERT_EQ(postDestinations(curl, networkRow(3, "127.0.0.1", _second.port(), "TCP")).location(), "/network");

    const auto page = curl.get("/network");
    EXPECT_TRUE(contains(page.body, "value=\"" + std::to_string(_collector.port()) + "\""));
    EXPECT_TRUE(contains(page.body, "value=\"" + std::to_string(closedPort) + "\""));
    EXPECT_TRUE(contains(page.body, "value=\"" + std::to_string(_second.port()) + "\""));
    EXPECT_TRUE(contains(page.body, "value=\"" + _out + "/events.log\""));
    EXPECT_TRUE(contains(page.body, "name=\"NetworkOutput4_DNSNAME\""));
    EXPECT_FALSE(contains(page.body, "E2e-Key-9876"));
    EXPECT_TRUE(contains(page.body, "Changes have been updated but not yet applied"));
    EXPECT_TRUE(contains(curl.get("/status").body, "Changes have been updated but not yet applied"));

    // A duplicate row is refused with the page's text; the post changes nothing.
    const auto refused = postDestinations(curl, networkRow(4, "127.0.0.1", _second.port(), "TCP"));
    EXPECT_EQ(refused.status, 200);
    EXPECT_TRUE(contains(refused.body, "A destination with this address, port and protocol has already been "
                                       "configured.127.0.0.1:" +
                                           std::to_string(_second.port())));

    applyChanges(curl);
    ConsoleClient after = loggedIn();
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
    ASSERT_NO_FATAL_FAILURE(requireBrowser());
    startAgent();
    const auto run = runBrowserScript("console-destinations.mjs",
                                      {std::to_string(_second.port()), _out + "/browser.log", screenshotDirectory()});
    ASSERT_TRUE(run.ended) << run.output;
    ASSERT_EQ(run.exitCode, 0) << run.output;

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
