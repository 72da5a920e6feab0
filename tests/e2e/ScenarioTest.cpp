// The agent as its users run it: the real executable follows a directory of growing log files and
// delivers every line to collectors written here, to a file and to rsyslog, through rotations,
// collector outages and a restart of the service.
//
// A log source reads only what is added after it was set up, so each test first writes probe lines
// into the watched directory until one arrives; the lines under test go to a file made after that,
// which the agent reads from its first byte.
#include <signal.h>

#include <algorithm>
#include <cstdio>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/filesystem.hpp>
#include <boost/regex.hpp>
#include <gtest/gtest.h>

#include "tests/e2e/EndToEndSupport.h"

namespace {

using namespace EndToEnd;
namespace fs = boost::filesystem;

// Settings numbers of the outputs.
constexpr int udp = 0;
constexpr int tcp = 1;
constexpr int syslogFormat = 1;
constexpr int syslogAltFormat = 2;
constexpr int syslog5424Format = 5;

bool arrived(const std::string& tag, std::size_t number, const std::vector<std::string>& lines)
{
    const auto numbers = numbersOf(tag, lines);
    return std::find(numbers.begin(), numbers.end(), number) != numbers.end();
}

bool hasAll(const std::string& tag, std::size_t count, const std::vector<std::string>& lines)
{
    return missingFrom(numbersOf(tag, lines), firstNumbers(count)).empty();
}

// A file made after everything before it was written: once its line arrives, the agent has scanned
// the directory and read every file again since then, so a line read twice has arrived by now.
bool settled(const std::string& logs, const std::string& tag, const std::function<std::vector<std::string>()>& received)
{
    LogWriter marker(logs + "/settled-" + tag + ".log", tag + "-settled");
    marker.append(1);
    return waitUntil([&] { return !numbersOf(tag + "-settled", received()).empty(); });
}

class EndToEndScenario : public ::testing::Test {
protected:
    EndToEndScenario() : _logs(makeDirectory("logs")), _cache(makeDirectory("cache"))
    {
        // The queue cache files go to a private directory of the test, not beside the executable.
        fs::permissions(_cache, fs::owner_all);
        _settings.logSource(1, _logs).set("Config", "HeartBeat", "0").set("Config", "CachePath", _cache);
    }

    const std::string& logs() const { return _logs; }
    const std::string& cache() const { return _cache; }
    SettingsDocument& settings() { return _settings; }

    // Imports the settings made so far, starts the agent and waits until it reads the log directory
    // (its collector receives a probe line).
    void startReading(Agent& agent, const std::function<std::vector<std::string>()>& received)
    {
        ASSERT_TRUE(Agent::importSettings(settings().json()));
        ASSERT_TRUE(agent.start());
        ASSERT_TRUE(waitUntilReading(logs(), received)) << agent.output();
    }

    // Writes probe lines into the watched directory until `received` shows one of them.
    static bool waitUntilReading(const std::string& logs, const std::function<std::vector<std::string>()>& received)
    {
        LogWriter probe(logs + "/probe.log", "probe");
        return waitUntil([&] {
            probe.append(1);
            return waitUntil([&] { return !numbersOf("probe", received()).empty(); },
                             std::chrono::milliseconds(250));
        });
    }

    // What a collector received of the numbered lines of one tag.
    struct Delivery {
        std::vector<std::size_t> numbers;  // in the order received
        std::size_t total = 0;             // lines written
        bool complete = false;             // every line arrived and the directory was scanned since
        std::string output;                // the agent's
        std::string failure() const { return failureText(numbers, firstNumbers(total)) + "\n" + output; }
    };

    // The agent follows logs()/app.log through `rounds` rotations. Each round writes a burst that the
    // agent is seen to read, then lines it has not read yet, then calls rotate(writer, round); a last
    // burst follows. Returns what a TCP collector received once every line arrived (or the wait gave
    // up) and a file made after them arrived too, so that a line read twice has arrived by then.
    Delivery deliverThroughRotations(const std::string& tag, int rounds,
                                     const std::function<void(LogWriter&, int)>& rotate)
    {
        TcpCollector collector;
        settings().networkOutput(1, collector.port(), tcp, syslog5424Format);
        Agent agent;
        Delivery delivery;
        startReading(agent, [&] { return collector.lines(); });
        if (::testing::Test::HasFatalFailure()) {
            return delivery;
        }
        LogWriter writer(logs() + "/app.log", tag);
        for (int round = 1; round <= rounds && !::testing::Test::HasFatalFailure(); ++round) {
            const std::size_t first = writer.next();
            writer.append(40);
            EXPECT_TRUE(collector.waitForLines([&](const auto& lines) { return arrived(tag, first, lines); }));
            writer.append(60);
            rotate(writer, round);
        }
        writer.append(40);
        delivery.total = writer.next();
        const bool all = collector.waitForLines([&](const auto& lines) { return hasAll(tag, delivery.total, lines); });
        delivery.complete = all && settled(logs(), tag, [&] { return collector.lines(); });
        EXPECT_EQ(agent.stop(SIGTERM), 0) << agent.output();
        delivery.numbers = numbersOf(tag, collector.lines());
        delivery.output = agent.output();
        return delivery;
    }

    // Once the writer wrote its last line of tag: waits until the collector has every one, stops the
    // agent and expects none missing (note opens the failure text).
    static void expectEveryLineArrives(Agent& agent, const TcpCollector& collector, const LogWriter& writer,
                                       const std::string& tag, const std::string& note = std::string())
    {
        const std::size_t total = writer.next();
        const bool all = collector.waitForLines([&](const auto& lines) { return hasAll(tag, total, lines); });
        EXPECT_EQ(agent.stop(SIGTERM), 0) << agent.output();
        const auto numbers = numbersOf(tag, collector.lines());
        EXPECT_TRUE(all) << note << failureText(numbers, firstNumbers(total)) << agent.output();
        EXPECT_TRUE(missingFrom(numbers, firstNumbers(total)).empty()) << failureText(numbers, firstNumbers(total));
    }

    static std::string failureText(const std::vector<std::size_t>& numbers, const std::vector<std::size_t>& expected)
    {
        return "received " + describe(numbers) + "\nmissing " + describe(missingFrom(numbers, expected)) +
               "\nduplicated " + describe(duplicatesIn(numbers));
    }

    static std::vector<std::string> linesOf(const std::string& text)
    {
        std::vector<std::string> lines;
        std::istringstream in(text);
        for (std::string line; std::getline(in, line);) {
            lines.push_back(line);
        }
        return lines;
    }

    // Every line of the files in `dir`, the files in name order.
    static std::vector<std::string> linesOfFilesIn(const std::string& dir)
    {
        std::vector<std::string> paths;
        boost::system::error_code ec;
        for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
            paths.push_back(it->path().string());
        }
        std::sort(paths.begin(), paths.end());
        std::vector<std::string> lines;
        for (const auto& path : paths) {
            const auto more = linesOf(readFile(path));
            lines.insert(lines.end(), more.begin(), more.end());
        }
        return lines;
    }

private:
    std::string _logs;
    std::string _cache;
    SettingsDocument _settings;
};

// A text that a regular expression matches literally.
std::string literal(const std::string& text)
{
    return "\\Q" + text + "\\E";
}

// One suite per scenario, so that CTest runs them side by side.
class EndToEndAppending : public EndToEndScenario {};
class EndToEndRotation : public EndToEndScenario {};
class EndToEndCopyTruncate : public EndToEndScenario {};
class EndToEndOutage : public EndToEndScenario {};
// The rotations during an outage, each a suite of its own so that they run beside the plain outage.
class RotationsDuringAnOutage : public EndToEndScenario {
protected:
    // Numbered lines go into logs()/app.log; the collector is stopped, and while it is down the file is
    // rotated twice (`mv app.log app.log.N`, the writer makes a new app.log). With fileOutputBeside a
    // file output keeps the source reading, so the collector's queue is full meanwhile; without it no
    // output is up. Each file is rotated once the agent holds it open (its schedule: it looks every
    // second); then the collector comes back. Every line arrives.
    void rotateTwiceWhileTheCollectorIsDown(const std::string& tag, bool fileOutputBeside)
    {
        TcpCollector collector;
        settings().networkOutput(1, collector.port(), tcp, syslog5424Format);
        const std::string out = fileOutputBeside ? makeDirectory("out") : std::string();
        if (fileOutputBeside) {
            settings().fileOutput(1, out + "/events.log", syslog5424Format);
        }
        Agent agent;
        ASSERT_NO_FATAL_FAILURE(startReading(agent, [&] { return collector.lines(); }));

        const std::string path = logs() + "/app.log";
        LogWriter writer(path, tag);
        writer.append(100);
        ASSERT_TRUE(collector.waitForLines([&](const auto& lines) { return hasAll(tag, 100, lines); }))
            << agent.output();
        collector.stop();
        writer.append(300);
        if (fileOutputBeside) {
            // Read past what the collector has: its queue fills.
            ASSERT_TRUE(waitUntil([&] {
                const auto numbers = numbersOf(tag, linesOfFilesIn(out));
                return !numbers.empty() && numbers.back() >= 100;
            })) << agent.output();
        }
        for (int rotation = 1; rotation <= 2; ++rotation) {
            ASSERT_EQ(std::rename(path.c_str(), (path + "." + std::to_string(rotation)).c_str()), 0);
            writer.reopen();
            writer.append(300);
            ASSERT_TRUE(waitUntil([&] { return holdsOpen(agent.pid(), path); }))
                << "the agent never opened the file after rotation " << rotation << "\n" << agent.output();
            writer.append(100);
        }
        ASSERT_TRUE(collector.start());
        writer.append(100);
        expectEveryLineArrives(agent, collector, writer, tag);
    }
};
class EndToEndRotatedAway : public RotationsDuringAnOutage {};
class EndToEndRotatedAwayBehindAFullQueue : public RotationsDuringAnOutage {};
// Rotations faster than the agent's one-second pass: every 100 ms for 10 s, app.log is renamed out
// of the pattern (`mv app.log app.log.N`) and the writer makes a new app.log at once, so most files
// live for less than a pass. With collectorDown the collector is stopped for those 10 s and started
// again after them. Every line arrives.
class RotationsEvery100ms : public EndToEndScenario {
protected:
    void rotateEvery100msFor10s(const std::string& tag, bool collectorDown)
    {
        TcpCollector collector;
        settings().networkOutput(1, collector.port(), tcp, syslog5424Format);
        Agent agent;
        ASSERT_NO_FATAL_FAILURE(startReading(agent, [&] { return collector.lines(); }));

        const std::string path = logs() + "/app.log";
        LogWriter writer(path, tag);
        writer.append(50);
        ASSERT_TRUE(collector.waitForLines([&](const auto& lines) { return hasAll(tag, 50, lines); }))
            << agent.output();
        if (collectorDown) {
            collector.stop();
        }
        int rotations = 0;
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (std::chrono::steady_clock::now() < end) {
            // About 100 ms of lines, a few at a time.
            for (int i = 0; i < 10; ++i) {
                writer.append(5);
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
            ++rotations;
            ASSERT_EQ(std::rename(path.c_str(), (path + "." + std::to_string(rotations)).c_str()), 0);
            writer.reopen();
        }
        writer.append(50);
        if (collectorDown) {
            ASSERT_TRUE(collector.start());
        }
        expectEveryLineArrives(agent, collector, writer, tag, std::to_string(rotations) + " rotations\n");
    }
};
class EndToEndFastRotation : public RotationsEvery100ms {};
class EndToEndFastRotationDuringAnOutage : public RotationsEvery100ms {};
class EndToEndCopyTruncateBehindAFullQueue : public EndToEndScenario {};
class EndToEndServiceRestart : public EndToEndScenario {
protected:
    // Writes 100 lines that arrive, stops the collector and writes 150 more, until the file output in
    // `out` shows that the source has read past the first 100: the collector's queue holds events then.
    static void queueBehindTheStoppedCollector(Agent& agent, TcpCollector& collector, LogWriter& writer,
                                               const std::string& tag, const std::string& out)
    {
        writer.append(100);
        ASSERT_TRUE(collector.waitForLines([&](const auto& lines) { return hasAll(tag, 100, lines); }))
            << agent.output();
        collector.stop();
        writer.append(150);
        ASSERT_TRUE(waitUntil([&] { return !numbersOf(tag, linesOfFilesIn(out)).empty() &&
                                           numbersOf(tag, linesOfFilesIn(out)).back() >= 100; }))
            << agent.output();
    }
};
class EndToEndOutputs : public EndToEndScenario {};
class EndToEndRsyslog : public EndToEndScenario {};

// first .. end-1.
std::vector<std::size_t> range(std::size_t first, std::size_t end)
{
    std::vector<std::size_t> numbers;
    for (std::size_t n = first; n < end; ++n) {
        numbers.push_back(n);
    }
    return numbers;
}

// 1. Lines appended while the agent runs arrive at a TCP collector in SYSLOG_5424, in order, each
// exactly once, each as the whole line the file holds.
TEST_F(EndToEndAppending, AppendedLinesArriveInOrderExactlyOnce)
{
    TcpCollector collector;
    settings().networkOutput(1, collector.port(), tcp, syslog5424Format);
    Agent agent;
    ASSERT_NO_FATAL_FAILURE(startReading(agent, [&] { return collector.lines(); }));

    LogWriter writer(logs() + "/app.log", "s1");
    constexpr std::size_t bursts = 5;
    constexpr std::size_t burst = 120;
    for (std::size_t i = 0; i < bursts; ++i) {
        const std::size_t first = writer.next();
        writer.append(burst);
        // The next burst is written while the agent reads this one.
        ASSERT_TRUE(collector.waitForLines([&](const auto& lines) { return arrived("s1", first, lines); }))
            << agent.output();
    }
    const std::size_t total = writer.next();
    ASSERT_TRUE(collector.waitForLines([&](const auto& lines) { return hasAll("s1", total, lines); }))
        << failureText(numbersOf("s1", collector.lines()), firstNumbers(total)) << agent.output();
    EXPECT_EQ(agent.stop(SIGTERM), 0) << agent.output();

    const auto lines = collector.lines();
    const auto numbers = numbersOf("s1", lines);
    EXPECT_EQ(numbers, firstNumbers(total)) << failureText(numbers, firstNumbers(total));
    EXPECT_TRUE(collector.tornLines().empty());
    // <PRI>1 TIMESTAMP HOST APP-NAME - GenericLog - SEVERITY TAB date TAB time TAB path TAB line
    const boost::regex form("<[0-9]+>1 [0-9T:.+-]+Z? [^ ]+ [^ ]+ - GenericLog - [0-7]\t[^\t]+\t[^\t]+\t" +
                            literal(logs() + "/app.log") + "\t(e2e-s1-[0-9]{8} .*)");
    std::size_t checked = 0;
    for (const auto& line : lines) {
        if (line.find("e2e-s1-") == std::string::npos) {
            continue;
        }
        boost::smatch match;
        ASSERT_TRUE(boost::regex_match(line, match, form)) << line;
        const auto number = numbersOf("s1", {line});
        ASSERT_EQ(match[1].str(), numberedLine("s1", number.at(0)));
        ++checked;
    }
    EXPECT_EQ(checked, total);
}

// 2a. Rename rotation while lines are written: once the agent reads a file, it is renamed away (out of
// the source's pattern) with lines still unread in it, and a new file takes its name. No line is lost
// or sent twice.
TEST_F(EndToEndRotation, RenameRotationLosesAndDuplicatesNothing)
{
    TcpCollector collector;
    settings().networkOutput(1, collector.port(), tcp, syslog5424Format);
    Agent agent;
    ASSERT_NO_FATAL_FAILURE(startReading(agent, [&] { return collector.lines(); }));

    const std::string path = logs() + "/app.log";
    LogWriter writer(path, "s2");
    for (int rotation = 1; rotation <= 4; ++rotation) {
        // A file the agent has never seen could be renamed away before its scan finds it; a real log
        // file lives far longer than that, so each file is rotated only once the agent reads it.
        const std::size_t first = writer.next();
        writer.append(40);
        ASSERT_TRUE(collector.waitForLines([&](const auto& lines) { return arrived("s2", first, lines); }))
            << agent.output();
        writer.append(40);
        writer.append(40);
        ASSERT_EQ(std::rename(path.c_str(), (path + "." + std::to_string(rotation)).c_str()), 0);
        writer.reopen();
    }
    writer.append(100);
    const std::size_t total = writer.next();
    const bool all = collector.waitForLines([&](const auto& lines) { return hasAll("s2", total, lines); });
    EXPECT_EQ(agent.stop(SIGTERM), 0) << agent.output();
    const auto numbers = numbersOf("s2", collector.lines());
    EXPECT_TRUE(all) << failureText(numbers, firstNumbers(total)) << agent.output();
    EXPECT_TRUE(duplicatesIn(numbers).empty()) << failureText(numbers, firstNumbers(total));
    EXPECT_EQ(numbers.size(), total) << failureText(numbers, firstNumbers(total));
}

// Rotates the way logrotate does with `create` and `extension .log`: app.N.log becomes app.N+1.log from
// the highest number down, app.log becomes app.1.log, all in one pass, and the writer then makes a new
// app.log.
void rotateNumbered(const std::string& logs, int chainLength)
{
    for (int n = chainLength; n >= 1; --n) {
        const std::string from = logs + "/app." + std::to_string(n) + ".log";
        const std::string to = logs + "/app." + std::to_string(n + 1) + ".log";
        ASSERT_EQ(std::rename(from.c_str(), to.c_str()), 0) << from;
    }
    ASSERT_EQ(std::rename((logs + "/app.log").c_str(), (logs + "/app.1.log").c_str()), 0);
}

// 2a'. A numbered chain under a pattern that takes every file of it: each rotation renames every file
// of the chain at once, so each file's name now names the file that was one newer. Each file goes on
// where it was under its new name; none is read again from its start.
TEST_F(EndToEndRotation, ANumberedChainRenamedInOnePassIsReadOnce)
{
    const Delivery delivery = deliverThroughRotations("s2n", 6, [&](LogWriter& writer, int rotation) {
        ASSERT_NO_FATAL_FAILURE(rotateNumbered(logs(), rotation - 1));
        writer.reopen();
    });
    EXPECT_TRUE(delivery.complete) << delivery.failure();
    EXPECT_TRUE(duplicatesIn(delivery.numbers).empty()) << delivery.failure();
    EXPECT_EQ(delivery.numbers.size(), delivery.total) << delivery.failure();
}

// 2a''. `create` rotation with a writer that reopens its file late (its postrotate signal lags): the
// lines it writes meanwhile go into the rotated file, renamed within the directory or moved out of it,
// while another process of the application already logs into the new file. The rotated file is followed
// through the open file while it grows.
TEST_F(EndToEndRotation, LinesWrittenIntoARotatedFileUntilTheWriterReopensArrive)
{
    TcpCollector collector;
    settings().networkOutput(1, collector.port(), tcp, syslog5424Format);
    Agent agent;
    ASSERT_NO_FATAL_FAILURE(startReading(agent, [&] { return collector.lines(); }));

    const std::string path = logs() + "/app.log";
    const std::string elsewhere = makeDirectory("elsewhere");
    LogWriter writer(path, "s2l");
    std::vector<std::size_t> others;
    for (int rotation = 1; rotation <= 2; ++rotation) {
        const std::size_t first = writer.next();
        writer.append(40);
        ASSERT_TRUE(collector.waitForLines([&](const auto& lines) { return arrived("s2l", first, lines); }))
            << agent.output();
        writer.append(40);
        const std::string away = rotation == 1 ? path + ".1" : elsewhere + "/app.log.2";
        ASSERT_EQ(std::rename(path.c_str(), away.c_str()), 0);
        const std::string otherTag = "s2l" + std::to_string(rotation);
        LogWriter other(path, otherTag);
        other.append(1);
        // Once the other process's line arrives the agent reads the new file; the late writer keeps
        // writing into the rotated one until then, and a little after.
        ASSERT_TRUE(waitUntil([&] {
            writer.append(1);
            return waitUntil([&] { return !numbersOf(otherTag, collector.lines()).empty(); },
                             std::chrono::milliseconds(250));
        })) << agent.output();
        writer.append(20);
        writer.reopen();
        others.push_back(other.next());
    }
    writer.append(40);
    const std::size_t total = writer.next();
    const bool all = collector.waitForLines([&](const auto& lines) { return hasAll("s2l", total, lines); });
    const bool quiet = settled(logs(), "s2l", [&] { return collector.lines(); });
    EXPECT_EQ(agent.stop(SIGTERM), 0) << agent.output();
    const auto numbers = numbersOf("s2l", collector.lines());
    EXPECT_TRUE(all && quiet) << failureText(numbers, firstNumbers(total)) << agent.output();
    EXPECT_TRUE(duplicatesIn(numbers).empty()) << failureText(numbers, firstNumbers(total));
    EXPECT_EQ(numbers.size(), total) << failureText(numbers, firstNumbers(total));
    for (std::size_t i = 0; i < others.size(); ++i) {
        EXPECT_EQ(numbersOf("s2l" + std::to_string(i + 1), collector.lines()), firstNumbers(others[i]));
    }
}

// 2b. Copy-truncate rotation: the file is copied away and truncated in place. Nothing is sent twice,
// and every line that was in the file for longer than a poll before its truncation arrives (the lines
// written just before a truncation may be lost; that is the nature of copy-truncate). After each
// truncation the file first holds less than the agent had read, which is how a truncation shows.
TEST_F(EndToEndCopyTruncate, CopyTruncateDuplicatesNothingAndLosesNothingThatWasRead)
{
    TcpCollector collector;
    settings().networkOutput(1, collector.port(), tcp, syslog5424Format);
    Agent agent;
    ASSERT_NO_FATAL_FAILURE(startReading(agent, [&] { return collector.lines(); }));

    const std::string path = logs() + "/app.log";
    LogWriter writer(path, "s2t");
    std::vector<std::size_t> settled;  // lines the agent had time to read before their truncation
    const auto round = [&] {
        const std::size_t first = writer.next();
        writer.append(5);
        const std::size_t head = writer.next();
        const bool headArrived = collector.waitForLines([&](const auto& lines) {
            return missingFrom(numbersOf("s2t", lines), range(first, head)).empty();
        });
        writer.append(55);
        const std::size_t end = writer.next();
        const bool allArrived = collector.waitForLines([&](const auto& lines) {
            return missingFrom(numbersOf("s2t", lines), range(first, end)).empty();
        });
        const auto more = range(first, end);
        settled.insert(settled.end(), more.begin(), more.end());
        return headArrived && allArrived;
    };
    for (int rotation = 1; rotation <= 4; ++rotation) {
        ASSERT_TRUE(round()) << failureText(numbersOf("s2t", collector.lines()), settled) << agent.output();
        // Written just before the truncation: may or may not be read first.
        writer.append(10);
        writeFile(path + "." + std::to_string(rotation), readFile(path));
        ASSERT_EQ(::truncate(path.c_str(), 0), 0);
    }
    const bool all = round();
    EXPECT_EQ(agent.stop(SIGTERM), 0) << agent.output();
    const auto numbers = numbersOf("s2t", collector.lines());
    EXPECT_TRUE(all) << failureText(numbers, settled) << agent.output();
    EXPECT_TRUE(duplicatesIn(numbers).empty()) << failureText(numbers, settled);
    EXPECT_TRUE(std::is_sorted(numbers.begin(), numbers.end())) << failureText(numbers, settled);
}

// 2b'. Copy-truncate the way logrotate does it, the file copied away and then truncated in place, with
// lines the agent has not read yet at each rotation: they are read from the copy, from where the file
// was read to, before the truncated file is read from its start.
TEST_F(EndToEndCopyTruncate, LinesUnreadAtATruncationAreReadFromTheCopy)
{
    const Delivery delivery = deliverThroughRotations("s2u", 4, [&](LogWriter& writer, int rotation) {
        writeFile(writer.path() + "." + std::to_string(rotation), readFile(writer.path()));
        ASSERT_EQ(::truncate(writer.path().c_str(), 0), 0);
    });
    EXPECT_TRUE(delivery.complete) << delivery.failure();
    EXPECT_EQ(delivery.numbers, firstNumbers(delivery.total)) << delivery.failure();
}

// A file truncated and at once written past the length the agent had read shows no truncation by its
// size; the bytes before the read position, no longer those that were read, show it.
TEST_F(EndToEndCopyTruncate, AFileRefilledPastItsOldLengthRightAfterATruncationIsReadFromItsStart)
{
    TcpCollector collector;
    settings().networkOutput(1, collector.port(), tcp, syslog5424Format);
    Agent agent;
    ASSERT_NO_FATAL_FAILURE(startReading(agent, [&] { return collector.lines(); }));

    const std::string path = logs() + "/app.log";
    LogWriter writer(path, "s2r");
    writer.append(60);
    ASSERT_TRUE(collector.waitForLines([&](const auto& lines) { return hasAll("s2r", 60, lines); }))
        << agent.output();
    writeFile(path + ".1", readFile(path));
    ASSERT_EQ(::truncate(path.c_str(), 0), 0);
    writer.append(80);
    const bool all = collector.waitForLines([&](const auto& lines) { return hasAll("s2r", 140, lines); });
    EXPECT_EQ(agent.stop(SIGTERM), 0) << agent.output();
    const auto numbers = numbersOf("s2r", collector.lines());
    EXPECT_TRUE(all) << failureText(numbers, firstNumbers(140));
    EXPECT_TRUE(duplicatesIn(numbers).empty()) << failureText(numbers, firstNumbers(140));
}

// 3. The collector stops for a few seconds and comes back: every line arrives, in order, none lost.
TEST_F(EndToEndOutage, ACollectorOutageLosesNothing)
{
    TcpCollector collector;
    settings().networkOutput(1, collector.port(), tcp, syslog5424Format);
    Agent agent;
    ASSERT_NO_FATAL_FAILURE(startReading(agent, [&] { return collector.lines(); }));

    LogWriter writer(logs() + "/app.log", "s3");
    writer.append(100);
    ASSERT_TRUE(collector.waitForLines([&](const auto& lines) { return hasAll("s3", 100, lines); }))
        << agent.output();
    collector.stop();
    // The outage itself: lines keep coming while nobody listens.
    for (int i = 0; i < 3; ++i) {
        writer.append(50);
        std::this_thread::sleep_for(std::chrono::seconds(1));
    }
    ASSERT_TRUE(collector.start());
    writer.append(100);
    const std::size_t total = writer.next();
    const bool all = collector.waitForLines([&](const auto& lines) { return hasAll("s3", total, lines); });
    EXPECT_EQ(agent.stop(SIGTERM), 0) << agent.output();
    const auto numbers = numbersOf("s3", collector.lines());
    EXPECT_TRUE(all) << failureText(numbers, firstNumbers(total)) << agent.output();
    EXPECT_EQ(numbers, firstNumbers(total)) << failureText(numbers, firstNumbers(total));
    EXPECT_TRUE(collector.tornLines().empty());
    EXPECT_GE(collector.connectionsAccepted(), 2u);
}

// 3b. Files renamed away while the collector is down, before the agent read them: nothing is lost.
TEST_F(EndToEndRotatedAway, FilesRotatedAwayWhileTheCollectorIsDownArrive)
{
    rotateTwiceWhileTheCollectorIsDown("s3r", false);
}

// 3c. The same while the collector's queue is full (a file output keeps the source reading).
TEST_F(EndToEndRotatedAwayBehindAFullQueue, FilesRotatedAwayWhileTheQueueIsFullArrive)
{
    rotateTwiceWhileTheCollectorIsDown("s3q", true);
}

// 3d. Rotations every 100 ms, faster than a pass: every file is read, none lost.
TEST_F(EndToEndFastRotation, FilesRotatedEvery100msArrive)
{
    rotateEvery100msFor10s("s3f", false);
}

// 3e. The same while the collector is down, and it comes back after them.
TEST_F(EndToEndFastRotationDuringAnOutage, FilesRotatedEvery100msWhileTheCollectorIsDownArrive)
{
    rotateEvery100msFor10s("s3g", true);
}

// 3f. Copy-and-truncate as logrotate's chain of numbered copies does it, twice, while reading waits
// behind the collector's full queue (a file output keeps the source reading): app.log is copied to
// app.log.1 and truncated; then app.log.1 moves on to app.log.2, app.log is copied to app.log.1 and
// truncated again. Neither copy is followed by the pattern, and the first has a new name by the time
// reading goes on: each is found by what the agent had seen of the file, and every line arrives once
// the collector is back.
TEST_F(EndToEndCopyTruncateBehindAFullQueue, EveryCopyOfANumberedChainArrives)
{
    TcpCollector collector;
    settings().networkOutput(1, collector.port(), tcp, syslog5424Format);
    const std::string out = makeDirectory("out");
    settings().fileOutput(1, out + "/events.log", syslog5424Format);
    Agent agent;
    ASSERT_NO_FATAL_FAILURE(startReading(agent, [&] { return collector.lines(); }));

    const std::string tag = "s3c";
    const std::string path = logs() + "/app.log";
    LogWriter writer(path, tag);
    writer.append(100);
    ASSERT_TRUE(collector.waitForLines([&](const auto& lines) { return hasAll(tag, 100, lines); }))
        << agent.output();
    collector.stop();
    writer.append(300);
    // Read past what the collector has: its queue fills and reading waits.
    ASSERT_TRUE(waitUntil([&] {
        const auto numbers = numbersOf(tag, linesOfFilesIn(out));
        return !numbers.empty() && numbers.back() >= 100;
    })) << agent.output();

    const auto copyAndTruncate = [&] {
        writeFile(path + ".1", readFile(path));
        ASSERT_EQ(::truncate(path.c_str(), 0), 0);
    };
    ASSERT_NO_FATAL_FAILURE(copyAndTruncate());
    writer.append(300);
    // The agent keeps the copy open once it saw the truncation (it looks every second while reading
    // waits); without that the copy is only looked for when reading goes on.
    const bool copyHeld =
        waitUntil([&] { return holdsOpen(agent.pid(), path + ".1"); }, std::chrono::seconds(20));
    // The next rotation comes after the agent looked at the directory again (as logrotate's next run
    // does, seconds later): once it holds a file made now, it has seen what app.log holds.
    LogWriter later(logs() + "/later.log", tag + "-later");
    ASSERT_TRUE(waitUntil([&] { return holdsOpen(agent.pid(), later.path()); })) << agent.output();
    ASSERT_EQ(std::rename((path + ".1").c_str(), (path + ".2").c_str()), 0);
    ASSERT_NO_FATAL_FAILURE(copyAndTruncate());
    writer.append(300);

    ASSERT_TRUE(collector.start());
    writer.append(100);
    expectEveryLineArrives(agent, collector, writer, tag, copyHeld ? "" : "the first copy was not held open\n");
}

// 4. The service is stopped with SIGTERM while its collector is down, lines are appended while it is
// stopped, and it starts again with the collector back: what was queued comes from the cache files,
// the rest from the saved read positions, each line exactly once. A file output beside the collector
// keeps the source reading while the collector is away, so the collector's queue holds events at the
// stop.
TEST_F(EndToEndServiceRestart, AServiceRestartDeliversQueuedAndAppendedLinesOnce)
{
    TcpCollector collector;
    const std::string out = makeDirectory("out");
    settings().networkOutput(1, collector.port(), tcp, syslog5424Format).fileOutput(1, out + "/events.log",
                                                                                    syslog5424Format);
    Agent agent(Agent::Mode::Service);
    ASSERT_NO_FATAL_FAILURE(startReading(agent, [&] { return collector.lines(); }));

    LogWriter writer(logs() + "/app.log", "s4");
    ASSERT_NO_FATAL_FAILURE(queueBehindTheStoppedCollector(agent, collector, writer, "s4", out));
    EXPECT_EQ(agent.stop(SIGTERM), 0) << agent.output();
    // The collector's queue went to its cache file.
    const auto cached = numbersOf("s4", linesOfFilesIn(cache()));
    EXPECT_FALSE(cached.empty()) << agent.output();

    writer.append(150);  // while the agent is stopped
    const std::size_t total = writer.next();
    ASSERT_TRUE(collector.start());
    ASSERT_TRUE(agent.start());
    const bool all = collector.waitForLines([&](const auto& lines) { return hasAll("s4", total, lines); });
    // The file output, too, has every line once.
    const bool fileAll = waitUntil([&] { return hasAll("s4", total, linesOfFilesIn(out)); });
    EXPECT_EQ(agent.stop(SIGTERM), 0) << agent.output();

    const auto numbers = numbersOf("s4", collector.lines());
    EXPECT_TRUE(all) << failureText(numbers, firstNumbers(total)) << agent.output();
    EXPECT_TRUE(duplicatesIn(numbers).empty()) << failureText(numbers, firstNumbers(total));
    EXPECT_EQ(numbers.size(), total) << failureText(numbers, firstNumbers(total));
    const auto fileNumbers = numbersOf("s4", linesOfFilesIn(out));
    EXPECT_TRUE(fileAll) << failureText(fileNumbers, firstNumbers(total));
    EXPECT_EQ(fileNumbers, firstNumbers(total)) << failureText(fileNumbers, firstNumbers(total));
}

// 4b. As 4, but the collector's queue cannot be written to its cache file at the stop (a regular file
// stands where the cache directory was): the agent says so with an ERROR and moves its read positions
// back before the events it could not keep. Started again with the cache directory back, the collector
// receives every line; lines may come twice, none is missing.
TEST_F(EndToEndServiceRestart, QueuedLinesAreReadAgainWhenTheirCacheFileCannotBeWrittenAtTheStop)
{
    TcpCollector collector;
    const std::string out = makeDirectory("out");
    settings().networkOutput(1, collector.port(), tcp, syslog5424Format).fileOutput(1, out + "/events.log",
                                                                                    syslog5424Format);
    Agent agent(Agent::Mode::Service);
    ASSERT_NO_FATAL_FAILURE(startReading(agent, [&] { return collector.lines(); }));

    LogWriter writer(logs() + "/app.log", "s4b");
    ASSERT_NO_FATAL_FAILURE(queueBehindTheStoppedCollector(agent, collector, writer, "s4b", out));

    const std::string moved = cache() + ".away";
    fs::rename(cache(), moved);
    { std::ofstream(cache()) << "not a directory\n"; }
    EXPECT_EQ(agent.stop(SIGTERM), 0) << agent.output();
    const std::string stopped = agent.output();
    fs::remove(cache());
    fs::rename(moved, cache());
    EXPECT_NE(stopped.find("Failed to write cache file"), std::string::npos) << stopped;
    EXPECT_NE(stopped.find("move back"), std::string::npos) << stopped;
    EXPECT_TRUE(numbersOf("s4b", linesOfFilesIn(cache())).empty());

    writer.append(50);  // while the agent is stopped
    const std::size_t total = writer.next();
    ASSERT_TRUE(collector.start());
    ASSERT_TRUE(agent.start());
    const bool all = collector.waitForLines([&](const auto& lines) { return hasAll("s4b", total, lines); });
    const bool fileAll = waitUntil([&] { return hasAll("s4b", total, linesOfFilesIn(out)); });
    EXPECT_EQ(agent.stop(SIGTERM), 0) << agent.output();

    const auto numbers = numbersOf("s4b", collector.lines());
    EXPECT_TRUE(all) << failureText(numbers, firstNumbers(total)) << agent.output();
    EXPECT_TRUE(missingFrom(numbers, firstNumbers(total)).empty()) << failureText(numbers, firstNumbers(total));
    const auto fileNumbers = numbersOf("s4b", linesOfFilesIn(out));
    EXPECT_TRUE(fileAll) << failureText(fileNumbers, firstNumbers(total));
}

// 4c. While the collector is down (reading waits), app.log is renamed to app.log.1, out of the source's
// pattern, with lines the agent has not read yet, and the service is stopped with SIGTERM about a
// second later. Started again, with the collector back after the start, the collector receives every
// line once: the rest of app.log.1 is found again by its identity.
TEST_F(EndToEndServiceRestart, AFileRenamedAwayJustBeforeAStopDuringAnOutageIsReadAfterTheStart)
{
    TcpCollector collector;
    settings().networkOutput(1, collector.port(), tcp, syslog5424Format);
    Agent agent(Agent::Mode::Service);
    ASSERT_NO_FATAL_FAILURE(startReading(agent, [&] { return collector.lines(); }));

    const std::string path = logs() + "/app.log";
    LogWriter writer(path, "s4c");
    writer.append(100);
    ASSERT_TRUE(collector.waitForLines([&](const auto& lines) { return hasAll("s4c", 100, lines); }))
        << agent.output();
    collector.stop();
    // The agent has found the collector gone (its reconnection failed), so reading waits.
    ASSERT_TRUE(waitUntil([&] { return agent.output().find("Handle connect failed") != std::string::npos; }))
        << agent.output();
    writer.append(300);
    ASSERT_EQ(std::rename(path.c_str(), (path + ".1").c_str()), 0);
    writer.reopen();
    writer.append(100);
    // The stop comes about a second after the rotation, as an administrator's restart would.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    EXPECT_EQ(agent.stop(SIGTERM), 0) << agent.output();

    ASSERT_TRUE(agent.start());
    writer.append(100);
    ASSERT_TRUE(collector.start());
    writer.append(100);
    const std::size_t total = writer.next();
    const bool all = collector.waitForLines([&](const auto& lines) { return hasAll("s4c", total, lines); });
    const bool quiet = all && settled(logs(), "s4c", [&] { return collector.lines(); });
    EXPECT_EQ(agent.stop(SIGTERM), 0) << agent.output();

    const auto numbers = numbersOf("s4c", collector.lines());
    EXPECT_TRUE(all && quiet) << failureText(numbers, firstNumbers(total)) << agent.output();
    EXPECT_TRUE(missingFrom(numbers, firstNumbers(total)).empty()) << failureText(numbers, firstNumbers(total));
    EXPECT_TRUE(duplicatesIn(numbers).empty()) << failureText(numbers, firstNumbers(total));
}

// 5. A UDP collector and a file output fed from the same source receive the same lines.
TEST_F(EndToEndOutputs, UdpAndFileOutputsReceiveTheSameLines)
{
    UdpCollector collector;
    const std::string out = makeDirectory("out");
    settings().networkOutput(1, collector.port(), udp, syslog5424Format).fileOutput(1, out + "/events.log",
                                                                                    syslog5424Format);
    Agent agent;
    ASSERT_NO_FATAL_FAILURE(startReading(agent, [&] { return collector.lines(); }));

    LogWriter writer(logs() + "/app.log", "s5");
    for (int i = 0; i < 5; ++i) {
        writer.append(60);
        ASSERT_TRUE(waitUntil([&] { return hasAll("s5", writer.next(), linesOfFilesIn(out)); }))
            << agent.output();
    }
    const std::size_t total = writer.next();
    const bool udpAll = collector.waitForLines([&](const auto& lines) { return hasAll("s5", total, lines); });
    EXPECT_EQ(agent.stop(SIGTERM), 0) << agent.output();

    const auto fromUdp = numbersOf("s5", collector.lines());
    const auto fromFile = numbersOf("s5", linesOfFilesIn(out));
    EXPECT_TRUE(udpAll) << failureText(fromUdp, firstNumbers(total));
    EXPECT_EQ(fromFile, firstNumbers(total)) << failureText(fromFile, firstNumbers(total));
    EXPECT_EQ(fromUdp, fromFile) << failureText(fromUdp, firstNumbers(total));
    // The same rendering went both ways.
    std::vector<std::string> udpLines;
    for (const auto& line : collector.lines()) {
        if (line.find("e2e-s5-") != std::string::npos) {
            udpLines.push_back(line);
        }
    }
    std::vector<std::string> fileLines;
    for (const auto& line : linesOfFilesIn(out)) {
        if (line.find("e2e-s5-") != std::string::npos) {
            fileLines.push_back(line);
        }
    }
    EXPECT_EQ(udpLines, fileLines);
}

// 6. Debian's rsyslog receives the agent's SYSLOG (over TCP), SYSLOG_ALT (over UDP) and SYSLOG_5424
// (over TCP) events and finds in them the host, the tag and the text the agent meant. SYSLOG is sent
// with the blank after its tag and between its fields: rsyslog ends a tag only at a blank or a colon,
// so with the default tab after the tag it would take the severity, the date and part of the time as
// the tag.
TEST_F(EndToEndRsyslog, RsyslogParsesTheHostTagAndTextOfEachSyslogForm)
{
    Rsyslog rsyslog;
    ASSERT_TRUE(rsyslog.start()) << rsyslog.failure();
    TcpCollector probes;
    settings()
        .networkOutput(1, rsyslog.tcpPort(), tcp, syslogFormat, " ")
        .networkOutput(2, rsyslog.udpPort(), udp, syslogAltFormat)
        .networkOutput(3, rsyslog.tcpPort(), tcp, syslog5424Format)
        .networkOutput(4, probes.port(), tcp, syslog5424Format)
        .set("Network", "SyslogTAGTerminator", "0");
    // The same collector by another name: one address, port and protocol twice is refused.
    settings().set("Network", "Destination3Host", "localhost");
    Agent agent;
    ASSERT_NO_FATAL_FAILURE(startReading(agent, [&] { return probes.lines(); }));

    const std::string path = logs() + "/app.log";
    LogWriter writer(path, "s6");
    writer.append(20);
    const std::size_t total = writer.next();
    const auto ofLines = [&](const std::vector<Rsyslog::Message>& messages) {
        std::vector<std::string> texts;
        for (const auto& message : messages) {
            texts.push_back(message.msg);
        }
        return texts;
    };
    const bool all = rsyslog.waitForMessages([&](const std::vector<Rsyslog::Message>& messages) {
        return numbersOf("s6", ofLines(messages)).size() >= 3 * total;
    });
    EXPECT_EQ(agent.stop(SIGTERM), 0) << agent.output();
    ASSERT_TRUE(all) << numbersOf("s6", ofLines(rsyslog.messages())).size() << agent.output();

    // The host and the application the agent names in its events: the HOSTNAME and APP-NAME fields of
    // what the probe collector received.
    std::string pri, time, host, appName;
    std::istringstream(probes.lines().at(0)) >> pri >> time >> host >> appName;
    ASSERT_FALSE(appName.empty());
    std::vector<std::size_t> bySyslog, byAlt, by5424;
    for (const auto& message : rsyslog.messages()) {
        const auto number = numbersOf("s6", {message.msg});
        if (number.empty()) {
            continue;
        }
        const std::string line = numberedLine("s6", number[0]);
        EXPECT_EQ(message.host, host) << message.msg;
        if (message.msgId == "GenericLog") {
            // <PRI>1 TIMESTAMP HOST APP-NAME - GenericLog - SEVERITY TAB date TAB time TAB path TAB line
            EXPECT_EQ(message.appName, appName);
            const boost::regex text("[0-7]\t[^\t]+\t[^\t]+\t" + literal(path + "\t" + line));
            EXPECT_TRUE(boost::regex_match(message.msg, text)) << message.msg;
            by5424.push_back(number[0]);
        } else if (boost::regex_match(message.tag, boost::regex("GenericLog\\[[0-7]\\]:"))) {
            // <PRI>TIMESTAMP HOST GenericLog[SEVERITY]:date TAB time TAB path TAB line
            EXPECT_EQ(message.programName, "GenericLog");
            const boost::regex text("[^\t]+\t[^\t]+\t" + literal(path + "\t" + line));
            EXPECT_TRUE(boost::regex_match(message.msg, text)) << message.msg;
            byAlt.push_back(number[0]);
        } else {
            // <PRI>TIMESTAMP HOST GenericLog SEVERITY date time path line
            EXPECT_EQ(message.tag, "GenericLog");
            EXPECT_EQ(message.programName, "GenericLog");
            const boost::regex text(" [0-7] [^ ]+ [^ ]+ " + literal(path + " " + line));
            EXPECT_TRUE(boost::regex_match(message.msg, text)) << message.msg;
            bySyslog.push_back(number[0]);
        }
    }
    for (auto* numbers : {&bySyslog, &byAlt, &by5424}) {
        std::sort(numbers->begin(), numbers->end());
        EXPECT_EQ(*numbers, firstNumbers(total)) << failureText(*numbers, firstNumbers(total));
    }
}

// 7. A followed file whose name holds a line feed and a syslog header after it: rsyslog stores exactly
// one message for each of its lines in each syslog form, from the agent's host and under its tag,
// never one from the host and program the name names; the file output holds the line on one line.
TEST_F(EndToEndRsyslog, AFileNameCannotForgeASecondSyslogMessage)
{
    Rsyslog rsyslog;
    ASSERT_TRUE(rsyslog.start()) << rsyslog.failure();
    TcpCollector probes;
    const std::string out = makeDirectory("out");
    settings()
        .networkOutput(1, rsyslog.tcpPort(), tcp, syslogFormat, " ")
        .networkOutput(2, rsyslog.udpPort(), udp, syslogAltFormat)
        .networkOutput(3, rsyslog.tcpPort(), tcp, syslog5424Format)
        .networkOutput(4, probes.port(), tcp, syslog5424Format)
        .fileOutput(1, out + "/events.log", syslog5424Format)
        .set("Network", "SyslogTAGTerminator", "0");
    // The same collector by another name: one address, port and protocol twice is refused.
    settings().set("Network", "Destination3Host", "localhost");
    Agent agent;
    ASSERT_NO_FATAL_FAILURE(startReading(agent, [&] { return probes.lines(); }));

    LogWriter writer(logs() + "/app\n<13>Jan  1 00:00:00 forgedhost forgedprog: hello.log", "s7");
    writer.append(1);
    const std::string line = numberedLine("s7", 0);
    const auto holdingLine = [&](const std::vector<Rsyslog::Message>& messages) {
        std::vector<Rsyslog::Message> found;
        for (const auto& message : messages) {
            if (message.msg.find(line) != std::string::npos) {
                found.push_back(message);
            }
        }
        return found;
    };
    const bool all = rsyslog.waitForMessages([&](const auto& messages) { return holdingLine(messages).size() >= 3; });
    const bool inFile = waitUntil([&] { return hasAll("s7", 1, linesOfFilesIn(out)); });
    EXPECT_EQ(agent.stop(SIGTERM), 0) << agent.output();
    ASSERT_TRUE(all) << agent.output();
    ASSERT_TRUE(inFile) << agent.output();

    std::string pri, time, host;
    std::istringstream(probes.lines().at(0)) >> pri >> time >> host;
    const auto messages = holdingLine(rsyslog.messages());
    EXPECT_EQ(messages.size(), 3u);
    for (const auto& message : messages) {
        EXPECT_EQ(message.host, host) << message.msg;
    }
    for (const auto& message : rsyslog.messages()) {
        EXPECT_NE(message.host, "forgedhost") << message.msg;
        EXPECT_NE(message.programName, "forgedprog") << message.msg;
    }
    std::vector<std::string> fileLines;
    for (const auto& fileLine : linesOfFilesIn(out)) {
        if (fileLine.find("forgedhost") != std::string::npos) {
            fileLines.push_back(fileLine);
        }
    }
    ASSERT_EQ(fileLines.size(), 1u);
    EXPECT_TRUE(boost::regex_match(fileLines[0], boost::regex("<[0-9]+>1 .*" + literal(line))))
        << fileLines[0];
}

}  // namespace
