/*
 * Drives the agent's web console by running curl and node as child processes and reading back the
 * files they write. A ConsoleClient turns each call into one curl run, and its cookie jar on disk
 * carries the session from one run to the next. The form helpers cut nonces out of a page fetched
 * earlier, so a page has to be read before its form can be posted. ConsoleAgentTest prepares the
 * settings in its constructor; startAgent must then import them and start the agent before a
 * client can log in or a browser script can run.
 */
#include "tests/e2e/ConsoleEndToEnd.h"

#include <cstdlib>

#include <boost/algorithm/string.hpp>
#include <boost/filesystem.hpp>

#include "fakes/ShownFields.h"
#include "velto/crypto/PasswordAuth.h"

namespace EndToEnd {

namespace fs = boost::filesystem;

namespace {

std::vector<std::string> headerLines(const std::string& headers)
{
    // HTTP header lines end in CR LF, so each piece keeps its CR; location() trims it off.
    std::vector<std::string> lines;
    boost::algorithm::split(lines, headers, boost::is_any_of("\n"));
    return lines;
}

}  // namespace

// Gives the target of the first Location header, in any letter case, or an empty string. Tests use
// it to recognise redirects, for instance "/" after a successful login.
std::string ConsoleAnswer::location() const
{
    for (const auto& line : headerLines(headers)) {
        if (boost::algorithm::istarts_with(line, "location: ")) {
            return boost::algorithm::trim_copy(line.substr(10));
        }
    }
    return std::string();
}

std::string ConsoleAnswer::cookie() const
{
    for (const auto& line : headerLines(headers)) {
        if (boost::algorithm::istarts_with(line, "set-cookie: Orvane=")) {
            // The prefix is 19 characters long, cookie name and equals sign included: "set-cookie:
            // Orvane=abc; Path=/" gives "abc".
            const std::string rest = line.substr(19);
            return rest.substr(0, rest.find(';'));
        }
    }
    return std::string();
}

ConsoleClient::ConsoleClient(std::uint16_t port) : _port(port), _dir(makeDirectory("curl")) {}

ConsoleAnswer ConsoleClient::request(const std::string& target, const std::vector<std::string>& extra, int maxSeconds)
{
    // Numbered files keep an answer from picking up the headers or body of an earlier request when
    // curl writes none.
    const std::string tag = std::to_string(_count++);
    // -k accepts the console's self-signed certificate. The jar is both read and written, which
    // keeps the session across processes. Without -L curl does not follow redirects, so location()
    // can see them.
    std::vector<std::string> argv{"/usr/bin/curl", "-sk", "--max-time", std::to_string(maxSeconds),
                                  "-o", _dir + "/body" + tag, "-D", _dir + "/headers" + tag,
                                  "-w", "%{http_code}", "-b", _dir + "/jar", "-c", _dir + "/jar"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    argv.push_back("https://127.0.0.1:" + std::to_string(_port) + target);
    ChildProcess curl;
    ConsoleAnswer answer;
    if (!curl.start(argv, {}, {}, _dir + "/out" + tag, _dir + "/err" + tag)) {
        return answer;
    }
    // Waits 30 seconds longer than curl's own limit, so that a slow console shows up as curl's
    // time-out code and not as a child still running.
    waitUntil([&] { return curl.exitCode() != -1; }, std::chrono::seconds(maxSeconds + 30));
    answer.exitCode = curl.exitCode();
    // curl writes 000 when it got no HTTP answer, which becomes status 0.
    answer.status = std::atoi(readFile(_dir + "/out" + tag).c_str());
    if (fs::exists(_dir + "/headers" + tag)) {
        answer.headers = readFile(_dir + "/headers" + tag);
    }
    if (fs::exists(_dir + "/body" + tag)) {
        answer.body = readFile(_dir + "/body" + tag);
    }
    return answer;
}

ConsoleAnswer ConsoleClient::post(const std::string& target, const std::string& body,
                                  const std::vector<std::string>& extra)
{
    // --data-binary makes curl send a POST and leaves line breaks alone. A body that begins with @
    // would be taken as the name of a file to send.
    std::vector<std::string> args{"--data-binary", body};
    args.insert(args.end(), extra.begin(), extra.end());
    return request(target, args);
}

ConsoleAnswer ConsoleClient::postFields(const std::string& target,
                                        const std::vector<std::pair<std::string, std::string>>& fields)
{
    std::vector<std::string> extra;
    // curl encodes only what follows the first equals sign, so field names must already be fit for
    // a form. An empty list adds no data, and the request would be a GET.
    for (const auto& field : fields) {
        extra.push_back("--data-urlencode");
        extra.push_back(field.first + "=" + field.second);
    }
    return request(target, extra);
}

ConsoleAnswer ConsoleClient::postShown(const std::string& target, const std::string& shownPage,
                                       const std::vector<std::pair<std::string, std::string>>& fields)
{
    auto posted = OrvaneTest::withShownFields(shownPage, fields);
    // The nonce comes from the same page as the fields, so the caller must pass the page that
    // holds the form being posted.
    posted.emplace_back("nonce", formNonce(shownPage));
    return postFields(target, posted);
}

ConsoleAnswer ConsoleClient::login(const std::string& password)
{
    return post("/auth/validate", "username=velto&password=" + password);
}

std::string ConsoleClient::formNonce(const std::string& page)
{
    // The two nonce fields are told apart by their exact markup, down to the two spaces before
    // value here and the single one in restartNonce. A change to the console's HTML makes these
    // return an empty string.
    return valueAfter(page, "", "id=\"nonce\"  value=\"");
}

std::string ConsoleClient::restartNonce(const std::string& page)
{
    return valueAfter(page, "", "name=\"nonce\" value=\"");
}

std::string ConsoleClient::valueAfter(const std::string& page, const std::string& start, const std::string& marker)
{
    // A start text that the page does not contain is no failure: the search then covers the whole
    // page.
    const auto from = start.empty() ? 0 : page.find(start);
    const auto at = page.find(marker, from == std::string::npos ? 0 : from);
    if (at == std::string::npos) {
        return std::string();
    }
    const auto begin = at + marker.size();
    return page.substr(begin, page.find('"', begin) - begin);
}

ConsoleAgentTest::ConsoleAgentTest(std::string password, bool watchLogs)
    : _password(std::move(password)), _port(freeTcpPort()), _logs(makeDirectory("logs")),
      _cache(makeDirectory("cache"))
{
    fs::permissions(_cache, fs::owner_all);
    // Cheap to check in a sanitizer build; the text form carries its own count.
    PasswordAuth::setNewHashIterations(1000);
    _settings.set("Remote", "WebPort", std::to_string(_port))
        .set("Remote", "AccessKey", "1")
        .set("Remote", "AccessKeyAuth", PasswordAuth(_password).serialize())
        .set("Config", "HeartBeat", "0")
        .set("Config", "CachePath", _cache);
    if (watchLogs) {
        _settings.logSource(1, _logs);
    }
    _settings.networkOutput(1, _collector.port(), 1, 0);
    // The iteration count is a static setting that outlives this fixture, so it is put back once
    // the password has been hashed.
    PasswordAuth::setNewHashIterations(PasswordAuth::defaultIterations);
}

void ConsoleAgentTest::startAgent()
{
    ASSERT_TRUE(Agent::importSettings(_settings.json()));
    ASSERT_TRUE(_agent.start());
    ASSERT_TRUE(consoleUp()) << _agent.output();
}

bool ConsoleAgentTest::consoleUp()
{
    // One client serves all the tries, each limited to 5 seconds so that a hanging connection does
    // not use up the wait. Any status but 200 means trying again.
    ConsoleClient probe(_port);
    return waitUntil([&] { return probe.request("/auth/login", {}, 5).status == 200; });
}

ConsoleClient ConsoleAgentTest::loggedIn()
{
    ConsoleClient browser(_port);
    // ASSERT needs a function that returns void, so a failed login is recorded here and the caller
    // goes on with a client that has no session.
    EXPECT_EQ(browser.login(_password).location(), "/");
    return browser;
}

void ConsoleAgentTest::requireBrowser()
{
    ASSERT_TRUE(fs::exists(std::string(ORVANE_SOURCE_DIR) + "/tests/node_modules/playwright-core"))
        << "the browser driver is missing: run scripts/deps.sh";
    ASSERT_TRUE(fs::exists("/usr/bin/chromium")) << "Chromium is missing: run scripts/deps.sh";
}

ConsoleAgentTest::ScriptRun ConsoleAgentTest::runBrowserScript(const std::string& script,
                                                               const std::vector<std::string>& arguments,
                                                               std::chrono::seconds limit)
{
    const std::string dir = makeDirectory("browser");
    // The scripts receive the console's address first, then the password, then the caller's
    // arguments.
    std::vector<std::string> argv{"/usr/bin/node", std::string(ORVANE_SOURCE_DIR) + "/tests/browser/" + script,
                                  "https://127.0.0.1:" + std::to_string(_port), _password};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    ChildProcess node;
    ScriptRun run;
    if (!node.start(argv, {"HOME=" + dir}, {}, dir + "/out", dir + "/err")) {
        run.output = "node did not start";
        return run;
    }
    // On a time-out ended stays false, which lets a caller tell a script that hung from one that
    // failed.
    run.ended = waitUntil([&] { return node.exitCode() != -1; }, limit);
    run.exitCode = node.exitCode();
    run.output = readFile(dir + "/out") + readFile(dir + "/err");
    return run;
}

std::string ConsoleAgentTest::screenshotDirectory()
{
    const std::string output = std::string(ORVANE_BIN_DIR) + "/../test-output/console";
    fs::create_directories(output);
    return output;
}

}  // namespace EndToEnd
