// The parts the end-to-end scenarios stand on, each proved on its own: child processes and their
// ends, the collectors, the numbered lines, settings documents imported by the real executable, and
// rsyslog parsing the three syslog forms the agent sends.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>
#include <gtest/gtest.h>

#include "tests/e2e/EndToEndSupport.h"

namespace {

using namespace EndToEnd;

// Puts known input through the helpers of EndToEndSupport.h and compares what comes out with
// values worked out by hand. Each test makes the directories, collectors or processes it needs
// itself, so no fixture ties one to another. Text goes in through sendTcp, sendUdp, a LogWriter or
// a settings document; where a child process or a socket is on the other side, the test waits for
// a condition before it compares, because the result arrives later than the call that caused it.
// The last two tests run real programs: the agent's executable and rsyslog.
TEST(EndToEndHarness, AChildEndsWithItsCodeOrSignalAndOneThatDoesNotStopIsKilled)
{
    const std::string dir = makeDirectory("child");
    // Signal 0 goes with the script that ends by itself, so its own exit code is expected. A death
    // by signal is expected as a shell reports it: 128 plus the number, 143 for SIGTERM.
    struct Case {
        std::string script;
        int signal;
        int expected;
    };
    // Each script says it is ready (its trap set) by writing the file "ready".
    const std::vector<Case> cases{
        {"exit 3", 0, 3},
        {"touch ready; exec sleep 60", SIGTERM, 128 + SIGTERM},
        {"trap 'exit 0' TERM; touch ready; while :; do sleep 0.01; done", SIGTERM, 0},
    };
    const std::string ready = dir + "/ready";
    const auto startIn = [&](ChildProcess& child, const std::string& script) {
        // A marker left by the script before would end the wait at once. SIGTERM could then reach
        // the shell before its trap is set, and the third case would give 143 instead of 0.
        std::remove(ready.c_str());
        // The script changes into the directory first, so its relative "touch ready" creates the
        // very file polled here. "exit 3" never creates it and is not waited for.
        return child.start({"/bin/sh", "-c", "cd '" + dir + "' && " + script}, {}, {}, dir + "/out", dir + "/err") &&
               (script.find("ready") == std::string::npos ||
                waitUntil([&] { return ::access(ready.c_str(), F_OK) == 0; }));
    };
    for (const auto& c : cases) {
        ChildProcess child;
        ASSERT_TRUE(startIn(child, c.script)) << c.script;
        EXPECT_EQ(child.stop(c.signal), c.expected) << c.script;
        EXPECT_FALSE(child.running());
    }
    // A child that ignores the signal is killed when the bound passes, and reported as not stopped.
    ChildProcess stubborn;
    ASSERT_TRUE(startIn(stubborn, "trap '' TERM; touch ready; while :; do sleep 0.01; done"));
    // -1 is neither an exit code nor 128 plus a signal, so a forced kill cannot be mistaken for an
    // end of the child's own.
    EXPECT_EQ(stubborn.stop(SIGTERM, std::chrono::milliseconds(300)), -1);
    EXPECT_FALSE(stubborn.running());
}

TEST(EndToEndHarness, TheTcpCollectorKeepsLinesPerConnectionAndTornEnds)
{
    TcpCollector collector;
    ASSERT_TRUE(sendTcp(collector.port(), "one\ntwo\n"));
    ASSERT_TRUE(sendTcp(collector.port(), "three\nfour without end"));
    ASSERT_TRUE(collector.waitForLines([](const std::vector<std::string>& lines) { return lines.size() == 3; }));
    // The unfinished text is not among the three lines counted above, and it can only be known as
    // torn once its connection ends, so it needs a wait of its own.
    ASSERT_TRUE(waitUntil([&] { return collector.tornLines().size() == 1; }));
    EXPECT_EQ(collector.tornLines(), std::vector<std::string>{"four without end"});
    std::vector<std::string> lines = collector.lines();
    // The two connections may be served in either order; sorted, the lines compare as "one",
    // "three", "two".
    std::sort(lines.begin(), lines.end());
    EXPECT_EQ(lines, (std::vector<std::string>{"one", "three", "two"}));
    EXPECT_EQ(collector.connectionsAccepted(), 2u);
}

TEST(EndToEndHarness, TheTcpCollectorStopsAndStartsAgainOnTheSamePort)
{
    TcpCollector collector;
    const std::uint16_t port = collector.port();
    ASSERT_TRUE(sendTcp(port, "before\n"));
    ASSERT_TRUE(collector.waitForLines([](const std::vector<std::string>& lines) { return lines.size() == 1; }));
    collector.stop();
    EXPECT_FALSE(sendTcp(port, "while stopped\n"));
    ASSERT_TRUE(collector.start());
    EXPECT_EQ(collector.port(), port);
    ASSERT_TRUE(sendTcp(port, "after\n"));
    // The count goes on over the stop: "before" is still held, so the new line makes two, and the
    // text sent while stopped is not among them.
    ASSERT_TRUE(collector.waitForLines([](const std::vector<std::string>& lines) { return lines.size() == 2; }));
    EXPECT_EQ(collector.lines(), (std::vector<std::string>{"before", "after"}));
}

TEST(EndToEndHarness, TheUdpCollectorKeepsOneLinePerDatagram)
{
    UdpCollector collector;
    ASSERT_TRUE(sendUdp(collector.port(), "first\n"));
    ASSERT_TRUE(sendUdp(collector.port(), "second"));
    ASSERT_TRUE(collector.waitForLines([](const std::vector<std::string>& lines) { return lines.size() == 2; }));
    EXPECT_EQ(collector.lines(), (std::vector<std::string>{"first", "second"}));
}

TEST(EndToEndHarness, NumberedLinesAreFoundAgainInsideWhatAReceiverKeeps)
{
    const std::string line = numberedLine("abc", 42, 180);
    // The length asked for covers the whole line, prefix included; 42 is padded to eight digits.
    EXPECT_EQ(line.size(), 180u);
    EXPECT_EQ(line.rfind("e2e-abc-00000042 ", 0), 0u);
    EXPECT_EQ(line.find('\n'), std::string::npos);
    EXPECT_NE(line.back(), ' ');

    const std::vector<std::string> received{
        "<12>1 2026-01-01T00:00:00Z host Orvane - GenericLog - 4\t" + numberedLine("abc", 3),
        "unrelated", numberedLine("other", 1), "x " + numberedLine("abc", 1), numberedLine("abc", 3)};
    const std::vector<std::size_t> numbers = numbersOf("abc", received);
    // Numbers come in the order received, repeats included, whatever stands before the line; the
    // line tagged "other" is passed over.
    EXPECT_EQ(numbers, (std::vector<std::size_t>{3, 1, 3}));
    EXPECT_EQ(duplicatesIn(numbers), std::vector<std::size_t>{3});
    // firstNumbers(4) is 0 to 3; with 3 and 1 received, 0 and 2 are left.
    EXPECT_EQ(missingFrom(numbers, firstNumbers(4)), (std::vector<std::size_t>{0, 2}));
}

TEST(EndToEndHarness, TheLogWriterAppendsWholeNumberedLinesAndReopensAfterARename)
{
    const std::string dir = makeDirectory("writer");
    LogWriter writer(dir + "/app.log", "w");
    EXPECT_EQ(writer.append(3), 3u);
    ASSERT_EQ(std::rename((dir + "/app.log").c_str(), (dir + "/app.log.1").c_str()), 0);
    // An open file follows a rename, so a writer still holding it would put the next lines into
    // app.log.1.
    writer.reopen();
    // append returns the total written so far, and the numbering goes on: 3 and 4 land in the new
    // file.
    EXPECT_EQ(writer.append(2), 5u);
    const auto linesOf = [](const std::string& text) {
        std::vector<std::string> lines;
        std::istringstream in(text);
        for (std::string line; std::getline(in, line);) {
            lines.push_back(line);
        }
        return lines;
    };
    EXPECT_EQ(numbersOf("w", linesOf(readFile(dir + "/app.log.1"))), (std::vector<std::size_t>{0, 1, 2}));
    EXPECT_EQ(numbersOf("w", linesOf(readFile(dir + "/app.log"))), (std::vector<std::size_t>{3, 4}));
}

// The document the scenarios import goes through the real executable and comes back in its export.
TEST(EndToEndHarness, ASettingsDocumentImportsThroughTheExecutable)
{
    const std::string logs = makeDirectory("logs");
    SettingsDocument document;
    document.logSource(1, logs)
        .networkOutput(1, 6514, 1, 5)
        .networkOutput(2, 6515, 0, 2, " ")
        .fileOutput(1, logs + "/out/events.log", 0)
        .set("Config", "HeartBeat", "0");
    ASSERT_TRUE(Agent::importSettings(document.json()));

    const std::string exported = makeDirectory("export") + "/settings.json";
    ChildProcess exporter;
    // The export has to read the same state directory the import wrote to.
    ASSERT_TRUE(exporter.start({std::string(ORVANE_BIN_DIR) + "/orvane", "-j", exported},
                               {"ORVANE_STATE_DIR=" + stateDirectory()}, {}, exported + ".out", exported + ".err"));
    ASSERT_EQ(exporter.stop(0), 0) << readFile(exported + ".err");
    boost::property_tree::ptree tree;
    std::istringstream in(readFile(exported));
    boost::property_tree::read_json(in, tree);
    const auto& network = tree.get_child("Configuration.Network");
    // The empty default turns a missing key into a failed comparison instead of an exception.
    EXPECT_EQ(network.get("Destination1Port", ""), "6514");
    EXPECT_EQ(network.get("Destination1SocketType", ""), "1");
    EXPECT_EQ(network.get("Destination1Format", ""), "5");
    // Output 1 was given no delimiter, so this is the default, a tab.
    EXPECT_EQ(network.get("Destination1Delimiter", ""), "\t");
    EXPECT_EQ(network.get("Destination2Format", ""), "2");
    EXPECT_EQ(network.get("Destination2Delimiter", ""), " ");
    EXPECT_EQ(network.get("FileOutput1FileName", ""), logs + "/out/events.log");
    const std::string source = tree.get("Configuration.Log.Log1", "");
    EXPECT_NE(source.find("dirfilter=\"" + logs + "\""), std::string::npos) << source;
    EXPECT_NE(source.find("filefilter=\"*.log\""), std::string::npos) << source;
}

// rsyslog as the test runs it parses the three syslog forms into the fields the scenarios compare:
// host, tag (program name) and text.
TEST(EndToEndHarness, RsyslogReceivesOverTcpAndUdpAndReportsTheParsedFields)
{
    Rsyslog rsyslog;
    ASSERT_TRUE(rsyslog.start()) << rsyslog.failure();
    ASSERT_TRUE(sendTcp(rsyslog.tcpPort(), "<12>Dec 13 19:40:01 hostA GenericLog 4 first text\n"
                                           "<12>1 2026-12-13T19:40:01.123+00:00 hostB Orvane - GenericLog - "
                                           "4\tsecond\ttext\n"));
    ASSERT_TRUE(sendUdp(rsyslog.udpPort(), "<12>Dec  3 19:40:01 hostC GenericLog[4]:third\ttext\n"));
    ASSERT_TRUE(rsyslog.waitForMessages([](const std::vector<Rsyslog::Message>& m) { return m.size() == 3; }))
        << rsyslog.messages().size();
    std::vector<Rsyslog::Message> messages = rsyslog.messages();
    // TCP and UDP arrive independently, so the order is not fixed; the host names differ and give
    // each message a known index.
    std::sort(messages.begin(), messages.end(),
              [](const Rsyslog::Message& a, const Rsyslog::Message& b) { return a.host < b.host; });

    EXPECT_EQ(messages[0].host, "hostA");
    EXPECT_EQ(messages[0].programName, "GenericLog");
    // No colon closes this tag, so it ends at the blank, which stays at the head of the text.
    EXPECT_EQ(messages[0].msg, " 4 first text");

    EXPECT_EQ(messages[1].host, "hostB");
    EXPECT_EQ(messages[1].appName, "Orvane");
    EXPECT_EQ(messages[1].msgId, "GenericLog");
    // rsyslog by default rewrites received control characters as escapes such as #011; here the
    // tabs must come through unchanged.
    EXPECT_EQ(messages[1].msg, "4\tsecond\ttext");

    EXPECT_EQ(messages[2].host, "hostC");
    // The tag keeps the bracketed number and the colon, while the program name stops before the
    // bracket.
    EXPECT_EQ(messages[2].tag, "GenericLog[4]:");
    EXPECT_EQ(messages[2].programName, "GenericLog");
    EXPECT_EQ(messages[2].msg, "third\ttext");
}

}  // namespace
