// Log sources and filters that the manager pushes, as the real executable takes them: the test
// manager serves a master configuration over TLS (its authority in the machine's Root store of the
// test's state directory), the agent registers, applies it to its remote layer, acknowledges it and
// starts its services again with it, and what it then reads from its files reaches a TCP collector.
// And the agent's own document assigned back by its manager, whole or edited: what it restarts, and
// whether the manager and the console still take their keys.
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <boost/filesystem.hpp>
#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>
#include <gtest/gtest.h>

#include "fakes/TestAgentSettings.h"
#include "tests/e2e/ConsoleEndToEnd.h"
#include "tests/e2e/EndToEndSupport.h"
#include "veltoshared/velto/destinations/AuthCollector.h"
#include "veltoshared/velto/remote/RemoteTestSupport.h"
#include "velto/crypto/PasswordAuth.h"

namespace {

using namespace EndToEnd;
namespace fs = boost::filesystem;

constexpr int tcp = 1;
constexpr int tlsAuth = 3;
constexpr int syslog5424Format = 5;
constexpr int veltoV2Format = 6;
constexpr char kStart[] = "(Re)Initialising Orvane services..";

std::size_t occurrences(const std::string& text, const std::string& part)
{
    std::size_t count = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) {
        ++count;
    }
    return count;
}

std::string uuid(int number)
{
    char text[40];
    std::snprintf(text, sizeof(text), "6e2e0000-0000-4000-8000-%012d", number);
    return text;
}

// A generic-log source on the *.log files of directory, in its stored text form.
std::string sourceText(const std::string& directory, int number)
{
    return "logtype=0logval=\"\"linetype=0lineval=\"1\"watchtype=0watchval=\"1\"dirfilter=\"" + directory +
           "\"filefilter=\"*.log\"features=0state=1uuid=" + uuid(number);
}

// A source of the custom log type named logval on the *.log files of directory, in its stored text
// form: a blank in the name is refused.
std::string customSourceText(const std::string& directory, const std::string& logval, int number)
{
    return "logtype=12logval=\"" + logval + "\"linetype=0lineval=\"1\"watchtype=0watchval=\"1\"dirfilter=\"" +
           directory + "\"filefilter=\"*.log\"features=0state=1uuid=" + uuid(number);
}

// A filter in its stored text form: op "=" includes what the wildcard pattern matches, "!=" drops it.
std::string filterText(const std::string& op, const std::string& pattern, int number)
{
    return "criticality=1,6,6,6,3,3,0,0,0,0match" + op + "\"" + pattern + "\"regex=0state=1uuid=" +
           uuid(100 + number);
}

// The settings document the executable prints (--stdout), or empty when it fails.
std::string printedSettings()
{
    const std::string dir = makeDirectory("print");
    ChildProcess print;
    const bool started = print.start({std::string(ORVANE_BIN_DIR) + "/orvane", "--stdout"},
                                     {"ORVANE_STATE_DIR=" + stateDirectory()}, {"ORVANE_SERVICE"}, dir + "/out",
                                     dir + "/err");
    return started && print.stop(0) == 0 ? readFile(dir + "/out") : std::string();
}

using Sections = std::vector<std::pair<std::string, std::string>>;

// The configuration's sections of keys as JSON: each pair is "Section.Key" and its value.
std::string configuration(const Sections& values)
{
    boost::property_tree::ptree tree;
    for (const auto& [path, value] : values) {
        tree.put(path, value);
    }
    std::ostringstream text;
    boost::property_tree::write_json(text, tree, false);
    // One line: the answer carries the document as a JSON string.
    std::string line = text.str();
    line.erase(line.find_last_not_of('\n') + 1);
    return line;
}

class ManagedConfiguration : public ::testing::Test {
protected:
    ManagedConfiguration()
        : _server(RemoteTest::issueServer(_authority, "127.0.0.1", "IP:127.0.0.1,DNS:localhost", 2)),
          _manager(_server.certificatePem(), _server.keyPem()), _directory(makeDirectory("pushed"))
    {
        EXPECT_TRUE(OrvaneTest::addToSystemStore("Root", _authority.certificate.get()));
        const std::string cache = makeDirectory("cache");
        fs::permissions(cache, fs::owner_all);
        _settings.set("Config", "HeartBeat", "0")
            .set("Config", "CachePath", cache)
            .set("KOV", "KOV1IP", "127.0.0.1")
            .set("KOV", "KOV1Port", std::to_string(_manager.port()))
            .set("KOV", "KOV1AuthKey", RemoteTest::kManagerKey)
            .set("Certificate", "DestinationCertPreferenceKOV", "STRICT");
        _settings.networkOutput(1, _collector.port(), tcp, syslog5424Format);
    }
    // Starts the agent under a manager that pushes `values` (and tells it to ask again after `next`
    // seconds) and waits until the agent has acknowledged them and started its services again.
    void startManaged(const Sections& values, const std::string& next = "600")
    {
        RemoteTest::scriptHappyManager(_manager, configuration(values), "00:00:01");
        offer(values, "1.0.1", next);
        ASSERT_TRUE(Agent::importSettings(_settings.json()));
        ASSERT_TRUE(_agent.start());
        ASSERT_TRUE(waitUntil([&] { return _manager.count("/config/acknowledge") >= 1; })) << _agent.output();
        // The services that read the files stopped before this start, so every line written from
        // now on is read under the pushed configuration.
        ASSERT_TRUE(waitUntil([&] { return occurrences(_agent.output(), kStart) >= 2; })) << _agent.output();
    }

    // What the manager answers each request for the configuration from now on.
    void offer(const Sections& values, const std::string& version, const std::string& next)
    {
        const std::string answer = RemoteTest::configAnswer(configuration(values), true, version, next);
        _manager.on("/config", [answer](const RemoteTest::Recorded&) { return RemoteTest::json(answer); });
    }

    // Appends a line of tag to path until one reaches the collector: the source is being read.
    bool readingFrom(const std::string& path, const std::string& tag)
    {
        LogWriter probe(path, tag);
        return waitUntil([&] {
            probe.append(1);
            return waitUntil([&] { return !numbersOf(tag, _collector.lines()).empty(); },
                             std::chrono::milliseconds(250));
        });
    }

    // The acknowledgements that name a refused setting, in the order they came.
    std::vector<std::string> refusingAcknowledgements() const
    {
        std::vector<std::string> found;
        for (const auto& body : RemoteTest::acknowledgementsOf(_manager)) {
            if (body.find("settingErrorCode") != std::string::npos) {
                found.push_back(body);
            }
        }
        return found;
    }

    // Every acknowledgement, one a line, for a failure's message.
    std::string everyAcknowledgement() const
    {
        std::string text;
        for (const auto& body : RemoteTest::acknowledgementsOf(_manager)) {
            text += body + "\n";
        }
        return text;
    }

    std::string acknowledgement() const
    {
        for (const auto& request : _manager.requests()) {
            if (RemoteTest::TestManager::endsWith(request.path, "/config/acknowledge")) {
                return request.body;
            }
        }
        return std::string();
    }

    // The console's port and password: access on, with the hash of the password stored.
    void withConsolePassword()
    {
        // Cheap to check in a sanitizer build; the text form carries its own count.
        PasswordAuth::setNewHashIterations(1000);
        _settings.set("Remote", "WebPort", std::to_string(_consolePort))
            .set("Remote", "AccessKey", "1")
            .set("Remote", "AccessKeyAuth", PasswordAuth(kConsolePassword).serialize());
        PasswordAuth::setNewHashIterations(PasswordAuth::defaultIterations);
    }

    // Starts the agent under a manager that checks its key and assigns back, at each configuration
    // request (one a second), the document the request carried, edited; waits until it has answered
    // count configuration requests.
    void startAssignedBack(const std::function<void(boost::property_tree::ptree&)>& edit, std::size_t count)
    {
        RemoteTest::scriptAssigningBackManager(_manager, edit, _refused, "00:10:00", "1");
        ASSERT_TRUE(Agent::importSettings(_settings.json()));
        ASSERT_TRUE(_agent.start());
        pulls(count);
    }

    // Waits until the manager has answered count more configuration requests and taken as many
    // acknowledgements as there were requests before the last.
    void pulls(std::size_t count)
    {
        const std::size_t target = _manager.count("/config") + count;
        ASSERT_TRUE(waitUntil([&] { return _manager.count("/config") >= target; })) << _agent.output();
        ASSERT_TRUE(waitUntil([&] { return _manager.count("/config/acknowledge") + 1 >= target; }))
            << _agent.output();
    }

    bool consoleLogsIn()
    {
        ConsoleClient browser(_consolePort);
        if (!waitUntil([&] { return browser.request("/auth/login", {}, 5).status == 200; })) {
            return false;
        }
        return browser.login(kConsolePassword).location() == "/";
    }

    static constexpr char kConsolePassword[] = "Console-Pass-42";

    OrvaneTest::TestAuthority _authority;
    RemoteTest::ServerIdentity _server;
    RemoteTest::TestManager _manager;
    TcpCollector _collector;
    SettingsDocument _settings;
    std::string _directory;
    Agent _agent;
    std::uint16_t _consolePort = freeTcpPort();
    // Requests the manager refused for a key that is not the agent's.
    std::shared_ptr<std::atomic<int>> _refused = std::make_shared<std::atomic<int>>(0);
};

TEST_F(ManagedConfiguration, APushedLogSourceIsFollowed)
{
    startManaged({{"Config.FileSize", "356"}, {"Log.Log1", sourceText(_directory, 1)}});
    EXPECT_EQ(acknowledgement(), R"({"settingErrors":[]})");
    EXPECT_TRUE(readingFrom(_directory + "/app.log", "pushed")) << _agent.output();
    EXPECT_EQ(_agent.stop(SIGTERM), 0);
    const auto remote = RemoteTest::readRemoteLayer();
    EXPECT_EQ(remote.get("Log.Log1", ""), sourceText(_directory, 1));
    EXPECT_EQ(remote.get("Config.FileSize", ""), "356");
}

TEST_F(ManagedConfiguration, APushedFilterDropsTheLinesItMatches)
{
    // The source is the local one; the filters alone come from the manager.
    _settings.logSource(1, _directory);
    startManaged({{"Config.FileSize", "356"},
                  {"Filter.Filter1", filterText("!=", "*secret*", 1)},
                  {"Filter.Filter2", filterText("=", "*", 2)}});
    const std::string path = _directory + "/app.log";
    ASSERT_TRUE(readingFrom(path, "plain")) << _agent.output();
    {
        LogWriter secret(path, "secret");
        secret.append(3);
    }
    // A line written after the secret ones: once it is in, so would they be.
    ASSERT_TRUE(readingFrom(path, "after")) << _agent.output();
    EXPECT_EQ(describe(numbersOf("secret", _collector.lines())), describe({})) << _agent.output();
    EXPECT_EQ(_agent.stop(SIGTERM), 0);
}

// A source refused for its value leaves its place to the ones after it, which are followed; one sent
// behind a gap in the numbering, which a load never reaches, is refused by name, saying so.
TEST_F(ManagedConfiguration, AnInvalidLogSourceIsRefusedByNameAndTheRestApplies)
{
    const std::string third = makeDirectory("third");
    startManaged({{"Config.FileSize", "356"},
                  {"Log.Log1", sourceText(_directory, 1)},
                  {"Log.Log2", "logtype=0 no source"},
                  {"Log.Log3", sourceText(third, 3)},
                  {"Log.Log5", sourceText(makeDirectory("fifth"), 5)}});
    EXPECT_EQ(occurrences(acknowledgement(), R"("settingErrorCode":16)"), 2u) << acknowledgement();
    EXPECT_NE(_agent.output().find("The received setting Log/Log2 is not valid and is left out"), std::string::npos)
        << _agent.output();
    EXPECT_NE(_agent.output().find("The received setting Log/Log5 is left out: the section's entries are read from "
                                   "number 1 up to the first missing number"),
              std::string::npos)
        << _agent.output();
    EXPECT_EQ(_agent.output().find("The received setting Log/Log1"), std::string::npos) << _agent.output();
    EXPECT_EQ(_agent.output().find("The received setting Log/Log3"), std::string::npos) << _agent.output();
    EXPECT_TRUE(readingFrom(_directory + "/app.log", "pushed")) << _agent.output();
    EXPECT_TRUE(readingFrom(third + "/app.log", "third")) << _agent.output();
    EXPECT_EQ(_agent.stop(SIGTERM), 0);
    const auto remote = RemoteTest::readRemoteLayer();
    EXPECT_EQ(remote.get("Log.Log1", ""), sourceText(_directory, 1));
    EXPECT_EQ(remote.get("Log.Log2", ""), sourceText(third, 3));
    EXPECT_FALSE(remote.get_optional<std::string>("Log.Log3"));
    EXPECT_FALSE(remote.get_optional<std::string>("Log.Log5"));
    EXPECT_EQ(remote.get("Config.FileSize", ""), "356");
}

// Log2, followed, is pushed again under its uuid with a custom log-type name the agent refuses (a blank
// in it), beside a new source refused the same way and a sound new one: each refusal is named once and
// acknowledged as error 16, Log2 stays in force as it was stored and reads on through the restart that
// the sound new source asks for, and the refused new source is not added. Pushed mended, Log2 reads on
// from where it was: every line written to its file meanwhile arrives once.
TEST_F(ManagedConfiguration, ASourcePushedWithARefusedValueStaysInForceAndReadsOnWhenMended)
{
    const std::string first = makeDirectory("first");
    const std::string refusedNew = makeDirectory("refused-new");
    const std::string added = makeDirectory("added");
    const std::string path = _directory + "/app.log";
    startManaged({{"Config.FileSize", "356"},
                  {"Log.Log1", sourceText(first, 1)},
                  {"Log.Log2", sourceText(_directory, 2)}},
                 "1");
    ASSERT_TRUE(readingFrom(path, "before")) << _agent.output();

    offer({{"Config.FileSize", "356"},
           {"Log.Log1", sourceText(first, 1)},
           {"Log.Log2", customSourceText(_directory, "My App", 2)},
           {"Log.Log3", customSourceText(refusedNew, "New App", 3)},
           {"Log.Log4", sourceText(added, 4)}},
          "1.0.2", "1");
    ASSERT_TRUE(waitUntil([&] { return _manager.count("/config/acknowledge") >= 2; })) << _agent.output();
    ASSERT_TRUE(waitUntil([&] { return occurrences(_agent.output(), kStart) >= 3; })) << _agent.output();
    LogWriter writer(path, "between");
    writer.append(200);
    LogWriter(refusedNew + "/app.log", "refused-new").append(20);
    ASSERT_TRUE(readingFrom(added + "/app.log", "added")) << _agent.output();
    writer.append(200);
    // The agent asks every second and acknowledges each offer it takes, an offer of the version in
    // force with no errors: only the push's own acknowledgement names the refusals.
    ASSERT_EQ(refusingAcknowledgements().size(), 1u) << everyAcknowledgement();
    const std::string refusals = refusingAcknowledgements().front();
    EXPECT_EQ(occurrences(refusals, R"("settingErrorCode":)"), 2u) << refusals;
    EXPECT_EQ(occurrences(refusals, R"("settingErrorCode":16,)"), 2u) << refusals;
    {
        const auto remote = RemoteTest::readRemoteLayer();
        EXPECT_EQ(remote.get("Log.Log1", ""), sourceText(first, 1));
        EXPECT_EQ(remote.get("Log.Log2", ""), sourceText(_directory, 2));
        EXPECT_EQ(remote.get("Log.Log3", ""), sourceText(added, 4));
        EXPECT_FALSE(remote.get_optional<std::string>("Log.Log4"));
    }

    offer({{"Config.FileSize", "356"},
           {"Log.Log1", sourceText(first, 1)},
           {"Log.Log2", customSourceText(_directory, "MyApp", 2)},
           {"Log.Log3", sourceText(added, 4)}},
          "1.0.3", "1");
    ASSERT_TRUE(waitUntil([&] { return _manager.count("/config/acknowledge") >= 3; })) << _agent.output();
    ASSERT_TRUE(waitUntil([&] { return occurrences(_agent.output(), kStart) >= 4; })) << _agent.output();
    writer.append(200);
    // A line written after them: what was read twice by then has arrived before it.
    ASSERT_TRUE(readingFrom(path, "settled")) << _agent.output();
    EXPECT_EQ(_agent.stop(SIGTERM), 0);

    const auto numbers = numbersOf("between", _collector.lines());
    const auto expected = firstNumbers(writer.next());
    EXPECT_TRUE(missingFrom(numbers, expected).empty())
        << missingFrom(numbers, expected).size() << " of " << expected.size()
        << " lines never arrived: " << describe(missingFrom(numbers, expected)) << "\n" << _agent.output();
    EXPECT_TRUE(duplicatesIn(numbers).empty()) << "duplicated " << describe(duplicatesIn(numbers));
    EXPECT_TRUE(numbersOf("refused-new", _collector.lines()).empty());
    EXPECT_EQ(refusingAcknowledgements().size(), 1u) << everyAcknowledgement();
    EXPECT_EQ(occurrences(_agent.output(), "The received setting Log/Log2 is not valid"), 1u) << _agent.output();
    EXPECT_EQ(occurrences(_agent.output(), "The received setting Log/Log3 is not valid"), 1u) << _agent.output();
    EXPECT_EQ(_agent.output().find("Log source " + uuid(2) + " was removed"), std::string::npos) << _agent.output();
    EXPECT_EQ(RemoteTest::readRemoteLayer().get("Log.Log2", ""), customSourceText(_directory, "MyApp", 2));
}

// Log1 on late/app.d with the pattern *.log, pushed while only late is there (and written to),
// beside Log2 on a directory of probes: the push is taken whole and stored as sent, nothing of late is
// read while app.d is not there, and once it is made its files are read.
TEST_F(ManagedConfiguration, APushedSourceOnADottedDirectoryMadeLaterReadsThatDirectoryNotItsParent)
{
    const std::string late = makeDirectory("late");
    const std::string dotted = late + "/app.d";
    LogWriter parent(late + "/top.log", "parent");
    parent.append(5);
    startManaged({{"Config.FileSize", "356"},
                  {"Log.Log1", sourceText(dotted, 1)},
                  {"Log.Log2", sourceText(_directory, 2)}});
    EXPECT_EQ(acknowledgement(), R"({"settingErrors":[]})");

    // A line into late, then one into the probes' directory, until five probes came: every pass
    // meanwhile read both sources, so a source on late would have sent lines of it too.
    LogWriter probe(_directory + "/probe.log", "probe");
    ASSERT_TRUE(waitUntil([&] {
        parent.append(1);
        probe.append(1);
        _collector.waitForLines([](const auto& lines) { return numbersOf("probe", lines).size() >= 5; },
                                std::chrono::milliseconds(250));
        return numbersOf("probe", _collector.lines()).size() >= 5;
    })) << _agent.output();
    ASSERT_TRUE(numbersOf("parent", _collector.lines()).empty())
        << numbersOf("parent", _collector.lines()).size() << " lines of late/top.log were read\n" << _agent.output();

    fs::create_directories(dotted);
    LogWriter(dotted + "/x.log", "dotted").append(5);
    parent.append(5);
    EXPECT_TRUE(_collector.waitForLines([](const auto& lines) {
        return missingFrom(numbersOf("dotted", lines), firstNumbers(5)).empty();
    })) << "sent " << numbersOf("dotted", _collector.lines()).size() << " of 5 lines of late/app.d/x.log\n"
        << _agent.output();
    // A line written after them: what was read twice by then has arrived before it.
    EXPECT_TRUE(readingFrom(dotted + "/settled.log", "settled")) << _agent.output();
    EXPECT_EQ(_agent.stop(SIGTERM), 0);
    const auto numbers = numbersOf("dotted", _collector.lines());
    EXPECT_TRUE(duplicatesIn(numbers).empty()) << "duplicated " << describe(duplicatesIn(numbers));
    EXPECT_TRUE(numbersOf("parent", _collector.lines()).empty());
    EXPECT_EQ(RemoteTest::readRemoteLayer().get("Log.Log1", ""), sourceText(dotted, 1));
}

// Log1 on the *.log files of a directory is read; the collector goes down, so its queue (100 events)
// fills and reading waits with most of 2,000 lines of app.log unread (a file output beside it keeps
// the destinations available, so that it is the full queue that holds reading back); then the manager
// pushes Log1 under another uuid, `files` the file filter of the new source. The collector comes back; more lines
// are written after the restart, then a line that settles what was read twice. Returns the numbers of
// the backlog's lines that arrived (expected holds all of them).
class ManagedConfigurationReplaced : public ManagedConfiguration {
protected:
    std::vector<std::size_t> replaceBehindAFullQueue(const std::string& files, std::vector<std::size_t>& expected)
    {
        _settings.set("Network", "CacheSize", "100");
        _settings.fileOutput(1, makeDirectory("out") + "/events.log", syslog5424Format);
        startManaged({{"Config.FileSize", "356"}, {"Log.Log1", sourceText(_directory, 1)}}, "1");
        const std::string path = _directory + "/app.log";
        EXPECT_TRUE(readingFrom(path, "probe")) << _agent.output();

        _collector.stop();
        LogWriter writer(path, "backlog");
        writer.append(2000);
        EXPECT_TRUE(waitUntil([&] {
            return _agent.output().find("Reading of the log files waits") != std::string::npos;
        })) << _agent.output();
        std::string replacement = sourceText(_directory, 2);
        replacement.replace(replacement.find("filefilter=\"*.log\""), std::string("filefilter=\"*.log\"").size(),
                            "filefilter=\"" + files + "\"");
        offer({{"Config.FileSize", "356"}, {"Log.Log1", replacement}}, "1.0.2", "1");
        EXPECT_TRUE(waitUntil([&] { return _manager.count("/config/acknowledge") >= 2; })) << _agent.output();
        EXPECT_TRUE(waitUntil([&] { return occurrences(_agent.output(), kStart) >= 3; })) << _agent.output();
        EXPECT_TRUE(_collector.start());
        writer.append(100);
        expected = firstNumbers(writer.next());
        // A line written after them: what was read twice by then has arrived before it.
        EXPECT_TRUE(readingFrom(path, "settled")) << _agent.output();
        EXPECT_EQ(_agent.stop(SIGTERM), 0);
        EXPECT_EQ(RemoteTest::readRemoteLayer().get("Log.Log1", ""), replacement);
        return numbersOf("backlog", _collector.lines());
    }

    // The WARNING lines that say a source was removed.
    std::vector<std::string> removals() const
    {
        std::vector<std::string> found;
        std::istringstream lines(_agent.output());
        for (std::string line; std::getline(lines, line);) {
            if (line.find("[warning]") != std::string::npos && line.find("was removed") != std::string::npos) {
                found.push_back(line);
            }
        }
        return found;
    }
};

// The new source on the same directory and file filter reads on where the old one was: every line
// arrives once, and no source is said to be removed.
TEST_F(ManagedConfigurationReplaced, ASourcePushedInThePlaceOfAnotherBehindAFullQueueReadsItsBacklogOnce)
{
    std::vector<std::size_t> expected;
    const auto numbers = replaceBehindAFullQueue("*.log", expected);
    EXPECT_TRUE(missingFrom(numbers, expected).empty())
        << missingFrom(numbers, expected).size() << " of " << expected.size()
        << " lines never arrived: " << describe(missingFrom(numbers, expected)) << "\n" << _agent.output();
    EXPECT_TRUE(duplicatesIn(numbers).empty()) << "duplicated " << describe(duplicatesIn(numbers));
    EXPECT_EQ(removals(), std::vector<std::string>()) << _agent.output();
}

// The new source follows app.log alone (another file filter): it starts at the end of app.log, as a
// new source does, and the old one's backlog is said to be lost in one WARNING that names the old
// source and counts what it had not read; nothing arrives twice.
TEST_F(ManagedConfigurationReplaced, ASourceRemovedBehindAFullQueueSaysWhatItLeftUnreadInOneWarning)
{
    std::vector<std::size_t> expected;
    const auto numbers = replaceBehindAFullQueue("app.log", expected);
    EXPECT_TRUE(duplicatesIn(numbers).empty()) << "duplicated " << describe(duplicatesIn(numbers));
    const auto warnings = removals();
    ASSERT_EQ(warnings.size(), 1u) << _agent.output();
    EXPECT_NE(warnings[0].find("Log source " + uuid(1) + " was removed"), std::string::npos) << warnings[0];
    EXPECT_NE(warnings[0].find(" of " + _directory + "/app.log were not read"), std::string::npos) << warnings[0];
}

// The agent's own document sent back whole, as a manager's console assigns an agent's configuration
// back: nothing is written or restarted at any pull, the agent's key still opens the manager, the
// console still takes its password, and the acknowledgement names only keys of this machine.
TEST_F(ManagedConfiguration, TheAgentsOwnDocumentSentBackWholeChangesNothing)
{
    withConsolePassword();
    startAssignedBack([](boost::property_tree::ptree&) {}, 6);
    EXPECT_EQ(occurrences(_agent.output(), kStart), 1u) << _agent.output();
    EXPECT_EQ(*_refused, 0) << _agent.output();
    EXPECT_TRUE(consoleLogsIn()) << _agent.output();
    const std::string first = acknowledgement();
    EXPECT_EQ(occurrences(first, R"("settingErrorCode":)"), occurrences(first, R"("settingErrorCode":16,)")) << first;
    for (const char* wrong :
         {"is not valid", "cannot be read", "looks sealed", "can take", "left unchanged", "cannot be decrypted"}) {
        EXPECT_EQ(_agent.output().find(wrong), std::string::npos) << wrong << "\n" << _agent.output();
    }
    EXPECT_EQ(_agent.stop(SIGTERM), 0);
    EXPECT_TRUE(RemoteTest::readRemoteLayer().empty());
}

// The agent's own report assigned back by its manager, while the local layer holds a source the agent
// cannot take between two it follows: the report leaves that source out and numbers the one after it
// on, so that every report, the manager's layer and the settings the agent shows hold each source (each
// uuid) once, its file's lines arrive once, and only the first answer restarts the services.
TEST_F(ManagedConfiguration, TheAgentsOwnReportAssignedBackHoldsEachSourceOnce)
{
    const std::string third = makeDirectory("third");
    _settings.set("Log", "Log1", sourceText(_directory, 1));
    ASSERT_TRUE(Agent::importSettings(_settings.json()));
    const std::string refused =
        "logtype=12logval=\"My App\"linetype=0lineval=\"1\"watchtype=0watchval=\"1\"dirfilter=\"" + third +
        "\"filefilter=\"*.log\"features=0state=1uuid=" + uuid(2);
    OrvaneTest::RegistrySeed(Velto::localSettingsKeyPath(), "Log")
        .text("Log2", refused)
        .text("Log3", sourceText(third, 3));
    RemoteTest::scriptAssigningBackManager(_manager, [](boost::property_tree::ptree&) {}, _refused, "00:10:00", "1");
    ASSERT_TRUE(_agent.start());
    ASSERT_TRUE(readingFrom(third + "/app.log", "third")) << _agent.output();
    pulls(4);
    LogWriter writer(third + "/app.log", "once");
    writer.append(200);
    ASSERT_TRUE(waitUntil([&] { return numbersOf("once", _collector.lines()).size() >= 200; })) << _agent.output();
    pulls(2);
    EXPECT_TRUE(duplicatesIn(numbersOf("once", _collector.lines())).empty());

    const auto sourcesOf = [](const boost::property_tree::ptree& log) {
        std::vector<std::string> uuids;
        for (const auto& entry : log) {
            uuids.push_back(entry.second.data().substr(entry.second.data().rfind("uuid=") + 5));
        }
        std::sort(uuids.begin(), uuids.end());
        return uuids;
    };
    const std::vector<std::string> once = {uuid(1), uuid(3)};
    std::size_t reports = 0;
    for (const auto& request : _manager.requests()) {
        if (!RemoteTest::TestManager::endsWith(request.path, "/config")) {
            continue;
        }
        ++reports;
        std::istringstream in(request.body);
        boost::property_tree::ptree document;
        boost::property_tree::read_json(in, document);
        EXPECT_EQ(sourcesOf(document.get_child("Configuration.Log")), once) << request.body;
    }
    EXPECT_GE(reports, 6u);
    // The first answer puts the report into the manager's layer; the ones after it are in force already.
    EXPECT_EQ(occurrences(_agent.output(), kStart), 2u) << _agent.output();
    EXPECT_EQ(_agent.stop(SIGTERM), 0);
    EXPECT_EQ(sourcesOf(RemoteTest::readRemoteLayer().get_child("Log")), once);
    const std::string printed = printedSettings();
    std::istringstream in(printed);
    boost::property_tree::ptree document;
    boost::property_tree::read_json(in, document);
    EXPECT_EQ(sourcesOf(document.get_child("Configuration.Log")), once) << printed;
}

// The agent's own document sent back with one setting changed: one restart puts it in force, no pull
// after it restarts anything, and both keys still open what they opened: the manager's and the
// console's.
TEST_F(ManagedConfiguration, TheAgentsOwnDocumentWithOneEditRestartsOnce)
{
    withConsolePassword();
    startAssignedBack([](boost::property_tree::ptree& configuration) { configuration.put("Config.FileSize", "300"); },
                      1);
    ASSERT_TRUE(waitUntil([&] { return occurrences(_agent.output(), kStart) >= 2; })) << _agent.output();
    pulls(6);
    EXPECT_EQ(occurrences(_agent.output(), kStart), 2u) << _agent.output();
    EXPECT_EQ(*_refused, 0) << _agent.output();
    EXPECT_TRUE(consoleLogsIn()) << _agent.output();
    for (const char* wrong :
         {"is not valid", "cannot be read", "looks sealed", "can take", "left unchanged", "cannot be decrypted"}) {
        EXPECT_EQ(_agent.output().find(wrong), std::string::npos) << wrong << "\n" << _agent.output();
    }
    EXPECT_EQ(_agent.stop(SIGTERM), 0);
    const auto remote = RemoteTest::readRemoteLayer();
    EXPECT_EQ(remote.get("Config.FileSize", ""), "300");
    EXPECT_FALSE(remote.get_optional<std::string>("Config.AgentKey"));
}

// The agent's own document sent back without its agent key and with one setting changed: the keys it
// carries sealed cannot be read and are left out, and the ones in force stay. After the restart that
// puts the document in force, the authenticated-TLS destination still presents its own key: its
// collector reads every opening of the exchange and receives the lines written after the restart.
TEST_F(ManagedConfiguration, TheAgentsOwnDocumentWithoutItsAgentKeyKeepsTheDestinationsKey)
{
    DestinationTest::AuthCollector collector([](int) { return DestinationTest::Answer::Properly; });
    // The collector's certificate is its own.
    _settings.set("Certificate", "DestinationCertPreference", "ANY")
        .networkOutput(2, collector.collector->port(), tlsAuth, veltoV2Format)
        .set("Network", "Destination2TLSAuthKey", DestinationTest::authKeyText)
        .logSource(1, _directory);
    startAssignedBack(
        [](boost::property_tree::ptree& configuration) {
            configuration.get_child("Config").erase("AgentKey");
            configuration.put("Config.FileSize", "300");
        },
        1);
    ASSERT_TRUE(waitUntil([&] { return occurrences(_agent.output(), kStart) >= 2; })) << _agent.output();
    EXPECT_NE(_agent.output().find("The received setting Network/Destination2TLSAuthKey is left out and the value "
                                   "in force stays"),
              std::string::npos)
        << _agent.output();
    LogWriter probe(_directory + "/app.log", "after-restart");
    EXPECT_TRUE(waitUntil([&] {
        probe.append(1);
        return waitUntil([&] { return collector.collector->received().find("after-restart") != std::string::npos; },
                         std::chrono::milliseconds(250));
    })) << _agent.output();
    const auto openings = collector.openings();
    EXPECT_FALSE(openings.empty());
    EXPECT_EQ(std::count(openings.begin(), openings.end(), "undecodable"), 0) << _agent.output();
    for (const char* wrong : {"cannot be decrypted", "Invalid Auth key"}) {
        EXPECT_EQ(_agent.output().find(wrong), std::string::npos) << wrong << "\n" << _agent.output();
    }
    EXPECT_EQ(_agent.stop(SIGTERM), 0);
    EXPECT_EQ(RemoteTest::readRemoteLayer().get("Config.FileSize", ""), "300");
}

// Password access turned on by the manager without a password hash anywhere would lock the console:
// the refusal is named in the log and acknowledged, and nothing restarts.
TEST_F(ManagedConfiguration, PasswordAccessWithoutAHashIsRefusedInTheAcknowledgement)
{
    startAssignedBack([](boost::property_tree::ptree& configuration) { configuration.put("Remote.AccessKey", "1"); },
                      4);
    EXPECT_NE(_agent.output().find("The received setting Remote/AccessKey is left out: Remote.AccessKeyAuth: no "
                                   "password hash while Remote.AccessKey is 1"),
              std::string::npos)
        << _agent.output();
    const std::string first = acknowledgement();
    EXPECT_EQ(occurrences(first, R"("settingErrorCode":)"), occurrences(first, R"("settingErrorCode":16,)")) << first;
    EXPECT_EQ(occurrences(first, R"("settingErrorCode":16,)"),
              occurrences(_agent.output(), "belongs to this machine alone and is left out") + 1)
        << first;
    EXPECT_EQ(occurrences(_agent.output(), kStart), 1u) << _agent.output();
    EXPECT_EQ(_agent.stop(SIGTERM), 0);
    EXPECT_FALSE(RemoteTest::readRemoteLayer().get_optional<std::string>("Remote.AccessKey"));
}

}  // namespace
