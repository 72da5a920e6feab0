// The console's administration pages on the real agent over HTTPS, with curl as the browser: the
// configuration API (read, refusals, an applied document), a certificate generated on the
// certificates page and presented after the restart, and the statistics chart in headless Chromium.
#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include <boost/algorithm/string.hpp>
#include <boost/filesystem.hpp>
#include <boost/regex.hpp>
#include <gtest/gtest.h>

#include "tests/e2e/ConsoleEndToEnd.h"

namespace {

using namespace EndToEnd;
namespace fs = boost::filesystem;
using boost::algorithm::contains;

// The fixture stores a hash of this in the settings, and the tests log in with the text itself.
// ConsoleClient::login puts it into the form body unencoded, so it must hold no character with a
// meaning there, such as &, + or %.
constexpr char kPassword[] = "Admin-Pass-1";

// gtest builds a new fixture for each test, so no test sees the agent, port or directories of
// another. The base constructor's watchLogs stays at its default of true, which the statistics
// test relies on: its lines reach the collector through the followed log directory.
class AdministrationEndToEnd : public ConsoleAgentTest {
protected:
    AdministrationEndToEnd() : ConsoleAgentTest(kPassword) {}

    // Once a restart is under way the old console answers 503 to everything: a login page means the
    // new one is up.
    bool consoleRestarted() { return consoleUp(); }
    // The SHA-1 fingerprint of the certificate the console presents, as "AB:CD:…".
    std::string presentedFingerprint()
    {
        const std::string dir = makeDirectory("tls");
        ChildProcess client;
        // s_client would go on reading its standard input after the handshake; /dev/null ends the
        // session at once. x509 then picks the certificate out of what s_client printed.
        const std::string command = "/usr/bin/openssl s_client -connect 127.0.0.1:" + std::to_string(_port) +
                                    " </dev/null 2>/dev/null | /usr/bin/openssl x509 -noout -fingerprint -sha1";
        if (!client.start({"/bin/sh", "-c", command}, {}, {}, dir + "/out", dir + "/err")) {
            return std::string();
        }
        // An exit code of -1 stands for a child that is still running. The result of the wait is
        // not looked at: without output the fingerprint below is simply empty.
        waitUntil([&] { return client.exitCode() != -1; }, std::chrono::seconds(60));
        const std::string out = readFile(dir + "/out");
        const auto at = out.find('=');
        // openssl prints a label, an equals sign and the digest, so "Fingerprint=AB:CD" and a line
        // end become "AB:CD". Without an equals sign the result is empty, which a caller has to
        // tell from a real fingerprint.
        return at == std::string::npos ? std::string() : boost::algorithm::trim_copy(out.substr(at + 1));
    }
};

TEST_F(AdministrationEndToEnd, TheConfigurationApiReadsRefusesAndAppliesADocument)
{
    // An ASSERT inside a helper returns from that helper alone. The macro around the call is what
    // ends the test when the agent did not start.
    ASSERT_NO_FATAL_FAILURE(startAgent());
    ConsoleClient browser = loggedIn();

    const auto document = browser.get("/api/v2/config");
    EXPECT_EQ(document.status, 200);
    EXPECT_TRUE(contains(document.headers, "application/json; charset=utf-8"));
    EXPECT_TRUE(contains(document.body, "\"APIVersion\": \"2\""));
    EXPECT_TRUE(contains(document.body, "\"WebPort\": \"" + std::to_string(_port) + "\""));

    EXPECT_EQ(browser.request("/api/v2/config", {"-X", "PUT", "--data-binary", "{}"}).status, 400);
    // set() changes the fixture's own document as well, so the copy made for the next refusal also
    // holds the 5 and differs from this text in the host only.
    const std::string changed = _settings.set("Remote", "MaxFailAttempt", "5").json();
    // The same text is accepted further down with the console's own origin, so the 403 can only
    // come from the foreign Origin header.
    EXPECT_EQ(browser.post("/api/v2/config", changed, {"-H", "Origin: https://elsewhere.example"}).status, 403);
    // Working on a copy keeps the bad host out of _settings. A readable document with a bad value
    // is answered with 200 and an error in the body, while text that is no JSON at all gets 400.
    const auto refused = browser.post("/api/v2/config", SettingsDocument(_settings).set("Network", "Destination1Host", "bad host!").json());
    EXPECT_EQ(refused.status, 200);
    EXPECT_TRUE(contains(refused.body, "\"status\": \"error\"")) << refused.body;
    // A document the client got wrong is the client's error, with the reason.
    const auto unreadable = browser.post("/api/v2/config", "not a document");
    EXPECT_EQ(unreadable.status, 400);
    EXPECT_TRUE(contains(unreadable.body, "\"status\": \"error\"")) << unreadable.body;
    EXPECT_TRUE(contains(unreadable.body, "Failed to read json")) << unreadable.body;

    const auto applied = browser.post("/api/v2/config", changed,
                                      {"-H", "Origin: https://127.0.0.1:" + std::to_string(_port)});
    EXPECT_EQ(applied.status, 200);
    EXPECT_EQ(applied.body, "No content");
    ASSERT_TRUE(consoleRestarted()) << _agent.output();
    // Logs in anew, with an empty cookie jar, instead of relying on a session from before the
    // restart.
    ConsoleClient after = loggedIn();
    const auto reread = after.get("/api/v2/config");
    EXPECT_TRUE(contains(reread.body, "\"MaxFailAttempt\": \"5\"")) << reread.body;
    // The host refused earlier must have left no trace in the stored configuration.
    EXPECT_TRUE(contains(reread.body, "\"Destination1Host\": \"127.0.0.1\"")) << reread.body;
    EXPECT_EQ(_agent.stop(SIGTERM), 0) << _agent.output();
}

// The document the API gives comes back in: read, one key changed, posted back as it is (the password
// hash shown as <hidden>), it is taken, and after the restart the password still opens the console.
TEST_F(AdministrationEndToEnd, TheConfigurationApiTakesBackTheDocumentItGave)
{
    ASSERT_NO_FATAL_FAILURE(startAgent());
    ConsoleClient browser = loggedIn();
    const auto document = browser.get("/api/v2/config");
    ASSERT_EQ(document.status, 200);
    EXPECT_TRUE(contains(document.body, "\"AccessKeyAuth\": \"<hidden>\"")) << document.body;
    const boost::regex checkTime("\"CheckTime\": \"[0-9]+\"");
    // regex_replace returns its input unchanged when nothing matches. Without this check the test
    // could post an unchanged document and fail only at the reread, far from the cause.
    ASSERT_TRUE(boost::regex_search(document.body, checkTime)) << document.body;
    const std::string changed = boost::regex_replace(document.body, checkTime, "\"CheckTime\": \"777\"");

    const auto applied = browser.post("/api/v2/config", changed);
    EXPECT_EQ(applied.status, 200);
    EXPECT_EQ(applied.body, "No content");
    ASSERT_TRUE(consoleRestarted()) << _agent.output();
    ConsoleClient after(_port);
    // This login is the proof that the posted "<hidden>" did not replace the stored hash.
    ASSERT_EQ(after.login(kPassword).location(), "/");
    const auto reread = after.get("/api/v2/config");
    EXPECT_TRUE(contains(reread.body, "\"CheckTime\": \"777\"")) << reread.body;
    EXPECT_EQ(_agent.stop(SIGTERM), 0) << _agent.output();
}

TEST_F(AdministrationEndToEnd, AGeneratedCertificateIsPresentedAfterTheRestart)
{
    ASSERT_NO_FATAL_FAILURE(startAgent());
    // Taken before anything is generated, so that the end of the test can show that the
    // certificate really changed.
    const std::string before = presentedFingerprint();
    ASSERT_FALSE(before.empty());
    ConsoleClient browser = loggedIn();

    auto page = browser.get("/certificate");
    ASSERT_EQ(page.status, 200);
    const auto generated = browser.postShown("/certificate", page.body,
                                             {{"destination_preference", "ANY"},
                                              {"destination_preference_KOV", "ANY"},
                                              {"web_generate", "Generate"}});
    ASSERT_EQ(generated.location(), "/certificate") << generated.body;
    // The client does not follow redirects, so the page with the outcome has to be fetched
    // separately. It also supplies the list of certificates and the nonce for the next form.
    page = browser.get("/certificate");
    EXPECT_TRUE(contains(page.body, "Self Signed certificate successfully created and installed"));

    // The new certificate is the one whose id is not selected yet.
    std::string newId;
    std::string::size_type at = 0;
    const std::string marker = "<option value=\"";
    // Each round moves past the marker it found, so the search goes forward and ends at the last
    // option of the page.
    while ((at = page.body.find(marker, at)) != std::string::npos) {
        at += marker.size();
        const std::string value = page.body.substr(at, page.body.find('"', at) - at);
        const auto tagEnd = page.body.find('>', at);
        // An id is a SHA-1 fingerprint in hex: 20 bytes of two digits with 19 separators make 59
        // characters, which leaves out options such as "ANY". The word "selected" is looked for
        // only up to the end of the same tag. If several options qualified, the last would win.
        if (value.size() == 59 && !contains(page.body.substr(at, tagEnd - at), "selected")) {
            newId = value;
        }
    }
    ASSERT_FALSE(newId.empty()) << page.body;
    std::string query = newId;
    // The body is posted as it is, and form encoding writes a space as a plus sign.
    boost::algorithm::replace_all(query, " ", "+");
    const auto chosen = browser.post("/certificate", "web_select=" + query +
                                                         "&destination_preference=ANY&destination_preference_KOV=ANY"
                                                         "&ui_submit=Submit&nonce=" + ConsoleClient::formNonce(page.body));
    EXPECT_EQ(chosen.status, 200);
    EXPECT_TRUE(contains(chosen.body, "Certificate Settings updated successfully")) << chosen.body;

    // The menu's restart form has a nonce field of its own, read from the page shown last. The
    // selected certificate is presented only once the console has restarted.
    const auto restart = browser.post("/restart", "nonce=" + ConsoleClient::restartNonce(chosen.body));
    EXPECT_EQ(restart.status, 200);
    ASSERT_TRUE(consoleRestarted()) << _agent.output();
    // The page writes the id with spaces and openssl with colons in upper case: "ab cd" has to
    // become "AB:CD" before the two can be compared.
    std::string expected = boost::algorithm::to_upper_copy(newId);
    boost::algorithm::replace_all(expected, " ", ":");
    EXPECT_EQ(presentedFingerprint(), expected);
    EXPECT_NE(expected, before);
    EXPECT_EQ(_agent.stop(SIGTERM), 0) << _agent.output();
}

TEST_F(AdministrationEndToEnd, TheStatisticsChartRendersInAHeadlessBrowser)
{
    ASSERT_NO_FATAL_FAILURE(requireBrowser());
    ASSERT_NO_FATAL_FAILURE(startAgent());
    // Something to chart: lines through the destination.
    LogWriter writer(_logs + "/stats.log", "stats");
    // Each round writes five more lines and waits up to a second, so the test does not depend on
    // when the agent begins to follow the new file.
    ASSERT_TRUE(waitUntil([&] {
        writer.append(5);
        return _collector.waitForLines([](const std::vector<std::string>& lines) { return lines.size() >= 5; },
                                       std::chrono::seconds(1));
    }));
    const std::string output = screenshotDirectory();
    // The directory outlives the test run. A picture left by an earlier run would satisfy the
    // existence check below.
    fs::remove(output + "/console-stats.png");
    const auto run = runBrowserScript("console-stats.mjs", {output});
    ASSERT_TRUE(run.ended) << run.output;
    EXPECT_EQ(run.exitCode, 0) << run.output;
    EXPECT_TRUE(fs::exists(output + "/console-stats.png"));
    std::cout << "statistics page screenshot: " << fs::canonical(output).string() << "/console-stats.png" << std::endl;
    EXPECT_EQ(_agent.stop(SIGTERM), 0) << _agent.output();
}

TEST_F(AdministrationEndToEnd, ANewPasswordSetOnTheAccessPageIsRequiredAfterTheRestart)
{
    ASSERT_NO_FATAL_FAILURE(startAgent());
    ConsoleClient browser = loggedIn();
    const auto page = browser.get("/remote");
    ASSERT_EQ(page.status, 200);
    EXPECT_FALSE(contains(page.body, "AccessKeyAuth\"  value")) << "the password field carries a value";
    // A complete form body written by hand, so its values must already be URL-encoded: the last
    // one reads "(stored key unchanged)". WebPort keeps the current port, as the test looks for
    // the console there after the restart.
    const std::string fields = "Restrict=0&RestrictIP=127.0.0.1&AccessKey=1&AccessKeyAuth=Changed-Pass-2"
                               "&MaxFailAttempt=4&Locktime=20&WebPort=" + std::to_string(_port) +
                               "&KOV1_IP=&KOV1_Port=6262&KOV1_AuthKey=%28stored+key+unchanged%29";
    // A limit of 7 is out of bounds and is refused with the form shown again; the valid post takes
    // its nonce from that page.
    const auto bad = browser.postShown("/remote", page.body,
                                       {{"Restrict", "0"}, {"AccessKey", "1"}, {"MaxFailAttempt", "7"},
                                        {"Locktime", "20"}});
    EXPECT_EQ(bad.status, 200);
    EXPECT_TRUE(contains(bad.body, "Number not in bounds")) << bad.body;
    const auto saved = browser.post("/remote", fields + "&nonce=" + ConsoleClient::formNonce(bad.body));
    EXPECT_EQ(saved.location(), "/remote") << saved.body;
    const auto pending = browser.get("/remote");
    EXPECT_TRUE(contains(pending.body, "Changes have been updated but not yet applied"));
    EXPECT_FALSE(contains(pending.body, "Changed-Pass-2"));

    EXPECT_EQ(browser.post("/restart", "nonce=" + ConsoleClient::restartNonce(pending.body)).status, 200);
    ASSERT_TRUE(consoleRestarted()) << _agent.output();
    // Separate clients have separate cookie jars, so the attempt with the old password cannot
    // influence the login with the new one.
    ConsoleClient old(_port);
    EXPECT_NE(old.login(kPassword).location(), "/");
    ConsoleClient fresh(_port);
    EXPECT_EQ(fresh.get("/remote").location(), "/auth/login");
    EXPECT_EQ(fresh.login("Changed-Pass-2").location(), "/");
    const auto after = fresh.get("/remote");
    EXPECT_EQ(after.status, 200);
    EXPECT_TRUE(contains(after.body, "Password is set"));
    // The 4 of the accepted form is stored, not the 7 that was refused.
    EXPECT_TRUE(contains(after.body, "name=\"MaxFailAttempt\"  id=\"MaxFailAttempt\"  value=\"4\"")) << after.body;
    EXPECT_EQ(_agent.stop(SIGTERM), 0) << _agent.output();
}

TEST_F(AdministrationEndToEnd, TheDebugLogPageWritesATimedLogFile)
{
    ASSERT_NO_FATAL_FAILURE(startAgent());
    const std::string dir = makeDirectory("debuglog");
    ConsoleClient browser = loggedIn();
    const auto page = browser.get("/veltolog");
    ASSERT_EQ(page.status, 200);
    // The directory goes into the body unencoded, so its path must not contain characters special
    // to a form.
    const auto started = browser.post("/veltolog", "debug_output_path=" + dir + "&debug_output_duration=1&ui_start_log=Start+Debug+Log"
                                                   "&nonce=" + ConsoleClient::formNonce(page.body));
    EXPECT_EQ(started.location(), "/veltolog") << started.body;
    const auto running = browser.get("/veltolog");
    EXPECT_TRUE(contains(running.body, "Debug log is running and will finish in ")) << running.body;
    EXPECT_TRUE(contains(running.body, "Stop Debug Log"));
    std::string file;
    // The directory was made for this test, so the one entry expected in it is the debug log.
    for (const auto& entry : fs::directory_iterator(dir)) {
        file = entry.path().string();
    }
    ASSERT_FALSE(file.empty());
    // regex_match has to cover the whole name, as in VeltoDebug_01-02-2030_03_04_05.log.
    EXPECT_TRUE(boost::regex_match(fs::path(file).filename().string(),
                                   boost::regex("VeltoDebug_\\d{2}-\\d{2}-\\d{4}_\\d{2}_\\d{2}_\\d{2}\\.log")));
    EXPECT_EQ(fs::status(file).permissions() & 0777, 0600);
    // Pages visited while it runs leave records in it; stopping closes it.
    browser.get("/status");
    // The same field starts and stops the log; its value decides. The file is read only after
    // this, since the closing line is written by the stop.
    const auto stopped = browser.post("/veltolog", "ui_start_log=Stop+Debug+Log&nonce=" + ConsoleClient::formNonce(running.body));
    EXPECT_EQ(stopped.location(), "/veltolog");
    const std::string text = readFile(file);
    EXPECT_TRUE(boost::algorithm::starts_with(text, "Velto debug log started\n")) << text;
    EXPECT_TRUE(boost::algorithm::ends_with(text, "Velto debug log stopped\n")) << text;
    // The opening and closing lines account for two line ends, so a third proves that at least one
    // record was written between them.
    EXPECT_GT(std::count(text.begin(), text.end(), '\n'), 2) << text;
    EXPECT_EQ(_agent.stop(SIGTERM), 0) << _agent.output();
}

}  // namespace
