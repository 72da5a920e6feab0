// A log rotated by Debian's logrotate while the agent is down: the real executable reads app.log into a
// TCP collector, is stopped (or killed once its read positions hold all it read), lines are appended,
// logrotate rotates the log by rename (`create`: app.log becomes app.log.1 and a new app.log is made)
// or by copy (`copytruncate`), lines go to the log, and the agent starts again. Every line arrives once,
// whether or not the source's file filter takes the rotated name, and so for each of more logs of one
// directory than a source holds open at once; those of them deleted while they wait their turn are
// counted in one WARNING, and those deleted as the agent opens them at its start are read on all the same.
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

#include "fakes/DeletedOnOpen.h"
#include "tests/e2e/EndToEndSupport.h"

namespace {

using namespace EndToEnd;
namespace fs = boost::filesystem;

constexpr int tcp = 1;
constexpr int syslog5424Format = 5;

std::uint64_t sizeOf(const std::string& path)
{
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 ? static_cast<std::uint64_t>(info.st_size) : 0;
}

// Debian's logrotate run once, forced, on path (a pattern names several logs) with the given way of
// rotating (`create` or `copytruncate`), one old log kept; its settings and state are kept in `files`, a
// directory of their own, as a system keeps them apart from the logs. False when it failed.
bool logrotate(const std::string& path, const std::string& how, const std::string& files)
{
    const std::string conf = files + "/app.logrotate";
    writeFile(conf, path + " {\n  " + how + "\n  rotate 1\n  missingok\n  nocompress\n}\n");
    ChildProcess process;
    if (!process.start({"/usr/sbin/logrotate", "-f", "-s", files + "/state", conf}, {}, {}, files + "/out",
                       files + "/err")) {
        return false;
    }
    return waitUntil([&] { return process.exitCode() != -1; }) && process.exitCode() == 0;
}

struct StopRotation {
    const char* name;
    // logrotate's way of rotating.
    const char* how;
    // The source's file filter: `*.log` leaves the rotated name out, `app.log*` takes it.
    const char* pattern;
    // SIGINT or SIGTERM stop the agent; SIGKILL kills it.
    int signal;
    // logrotate rotates the log once while the agent runs too: the rotation while it is stopped replaces
    // that app.log.1 (followed under `app.log*`). Not by copy under `app.log*`, which reads each copy
    // made while the agent runs as a file of its own (a limit of such patterns).
    bool rotatedBefore;
};

// The agent's settings, sending what it reads to a TCP collector of the test.
class AgentToCollector {
protected:
    AgentToCollector()
    {
        const std::string cache = makeDirectory("cache");
        fs::permissions(cache, fs::owner_all);
        _settings.set("Config", "HeartBeat", "0").set("Config", "CachePath", cache);
        _settings.networkOutput(1, _collector.port(), tcp, syslog5424Format);
    }

    TcpCollector _collector;
    SettingsDocument _settings;
    Agent _agent;
};

class RotatedWhileStopped : public AgentToCollector, public ::testing::TestWithParam<StopRotation> {
protected:
    std::vector<std::size_t> received(const std::string& tag) const { return numbersOf(tag, _collector.lines()); }

    bool delivered(const std::string& tag, std::size_t total)
    {
        return _collector.waitForLines(
            [&](const auto& lines) { return missingFrom(numbersOf(tag, lines), firstNumbers(total)).empty(); });
    }

    std::string describeDelivery(const std::string& tag, std::size_t total) const
    {
        const auto numbers = received(tag);
        return tag + ": missing " + describe(missingFrom(numbers, firstNumbers(total))) + "\nduplicated " +
               describe(duplicatesIn(numbers)) + "\n" + _agent.output();
    }
};

// 200 lines are read (with a rotation after the first 100, for some cases); the agent stops (or is
// killed once its saved position covers them); 200 lines are appended; logrotate rotates (an earlier
// rotated file goes); 200 lines go to the log; the agent starts: each of the 600 arrives once, with no
// WARNING about the logs.
TEST_P(RotatedWhileStopped, EachLineArrivesOnce)
{
    const StopRotation rotation = GetParam();
    const std::string logs = makeDirectory("logs");
    const std::string path = logs + "/app.log";
    _settings.logSource(1, logs, rotation.pattern);
    const std::string rotateFiles = makeDirectory("logrotate");
    LogWriter writer(path, "rotated");
    ASSERT_TRUE(Agent::importSettings(_settings.json()));
    ASSERT_TRUE(_agent.start());
    // A new source starts at the end of its files: probe lines until one arrives.
    LogWriter probe(path, "probe");
    ASSERT_TRUE(waitUntil([&] {
        probe.append(1);
        return _collector.waitForLines([](const auto& lines) { return !numbersOf("probe", lines).empty(); },
                                       std::chrono::milliseconds(250));
    })) << _agent.output();
    writer.append(100);
    ASSERT_TRUE(delivered("rotated", writer.next())) << describeDelivery("rotated", writer.next());
    if (rotation.rotatedBefore) {
        ASSERT_TRUE(logrotate(path, rotation.how, rotateFiles));
        writer.reopen();
    }
    writer.append(100);
    ASSERT_TRUE(delivered("rotated", writer.next())) << describeDelivery("rotated", writer.next());
    if (rotation.signal == SIGKILL) {
        // What was read is saved by now: nothing of it may come again.
        ASSERT_TRUE(waitUntil([&] { return savedPosition(path) == static_cast<long long>(sizeOf(path)); }))
            << _agent.output();
        EXPECT_EQ(_agent.stop(SIGKILL), 128 + SIGKILL);
    } else {
        ASSERT_EQ(_agent.stop(rotation.signal), 0) << _agent.output();
    }

    writer.append(200);
    ASSERT_TRUE(logrotate(path, rotation.how, rotateFiles));
    // A writer that logs by name opens the log again after a rotation by rename; one of copytruncate
    // goes on in the file it has open.
    writer.reopen();
    writer.append(200);
    ASSERT_TRUE(_agent.start());

    ASSERT_TRUE(delivered("rotated", writer.next())) << describeDelivery("rotated", writer.next());
    // A line written after them into app.log: whatever was read twice has arrived before it.
    LogWriter settle(path, "settled");
    settle.append(1);
    ASSERT_TRUE(_collector.waitForLines([&](const auto& lines) { return !numbersOf("settled", lines).empty(); }))
        << _agent.output();
    EXPECT_EQ(_agent.stop(SIGTERM), 0);
    const auto numbers = received("rotated");
    EXPECT_TRUE(missingFrom(numbers, firstNumbers(writer.next())).empty() && duplicatesIn(numbers).empty())
        << describeDelivery("rotated", writer.next());
    std::istringstream output(_agent.output());
    for (std::string line; std::getline(output, line);) {
        EXPECT_FALSE(line.find("[warning]") != std::string::npos && line.find(logs) != std::string::npos) << line;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Logrotate, RotatedWhileStopped,
    ::testing::Values(
        StopRotation{"RenamedOutOfTheFileFilter", "create", "*.log", SIGINT, false},
        StopRotation{"RenamedIntoTheFileFilter", "create", "app.log*", SIGTERM, false},
        StopRotation{"RenamedIntoTheFileFilterOverAnEarlierRotation", "create", "app.log*", SIGINT, true},
        StopRotation{"CopiedOutOfTheFileFilter", "copytruncate", "*.log", SIGINT, true},
        StopRotation{"CopiedIntoTheFileFilter", "copytruncate", "app.log*", SIGTERM, false},
        StopRotation{"RenamedOutOfTheFileFilterAfterAKill", "create", "*.log", SIGKILL, true},
        StopRotation{"RenamedIntoTheFileFilterAfterAKill", "create", "app.log*", SIGKILL, true}),
    [](const ::testing::TestParamInfo<StopRotation>& info) { return std::string(info.param.name); });

// More logs in one directory than a source holds open at once (256).
constexpr std::size_t manyLogs = 300;
// Lines of each log: read before the stop, appended while the agent is down, in the new log.
constexpr std::size_t linesRead = 5;
constexpr std::size_t linesAppended = 3;
constexpr std::size_t linesInNewLog = 2;

std::string logName(std::size_t log)
{
    char name[16];
    std::snprintf(name, sizeof(name), "f%03zu.log", log);
    return name;
}

// The tag of log's lines ("f007" for f007.log).
std::string logTag(std::size_t log)
{
    return logName(log).substr(0, 4);
}

// How often each of the first `lines` lines of every log arrived, from what the collector received.
class Arrivals {
public:
    Arrivals(const std::vector<std::string>& received, std::size_t lines)
        : _counts(manyLogs, std::vector<std::size_t>(lines, 0))
    {
        for (const std::string& line : received) {
            std::size_t log = 0;
            std::size_t number = 0;
            const std::size_t at = line.find("e2e-f");
            if (at != std::string::npos && std::sscanf(line.c_str() + at, "e2e-f%3zu-%8zu", &log, &number) == 2 &&
                log < manyLogs && number < lines) {
                ++_counts[log][number];
            }
        }
    }

    std::size_t lost() const { return count([](std::size_t times) { return times == 0; }); }
    std::size_t times(std::size_t log, std::size_t number) const { return _counts[log][number]; }
    std::size_t twice() const { return count([](std::size_t times) { return times > 1; }); }

    // The lines lost and those that arrived more than once, by log, the first few logs of each named.
    std::string describe() const
    {
        return "lost " + listing([](std::size_t times) { return times == 0; }) + "\narrived more than once " +
               listing([](std::size_t times) { return times > 1; });
    }

private:
    template <class Test>
    std::size_t count(Test test) const
    {
        std::size_t lines = 0;
        for (const auto& log : _counts) {
            for (const std::size_t times : log) {
                lines += test(times) ? 1 : 0;
            }
        }
        return lines;
    }

    template <class Test>
    std::string listing(Test test) const
    {
        constexpr std::size_t named = 8;
        std::string text;
        std::size_t logs = 0;
        for (std::size_t log = 0; log < _counts.size(); ++log) {
            std::string numbers;
            for (std::size_t number = 0; number < _counts[log].size(); ++number) {
                numbers += test(_counts[log][number]) ? " " + std::to_string(number) : "";
            }
            if (!numbers.empty() && logs++ < named) {
                text += "; " + logName(log) + numbers;
            }
        }
        return std::to_string(count(test)) + " lines of " + std::to_string(logs) + " logs" + text +
               (logs > named ? "; ..." : "");
    }

    std::vector<std::vector<std::size_t>> _counts;
};

struct ManyRotations {
    const char* name;
    // The source's file filter: `*.log` leaves the rotated names out, `*` takes them.
    const char* pattern;
    // SIGINT stops the agent; SIGKILL kills it once its saved positions cover every log.
    int signal;
    // What becomes of a rotated file that waits its turn, when a test makes it go (see
    // RotatedAwayWhileWaiting): it is deleted, unless this is set.
    void (*madeAway)(const std::string& path) = nullptr;
};

class ManyRenamedWhileStopped : public AgentToCollector, public ::testing::TestWithParam<ManyRotations> {
protected:
    Arrivals arrivals(std::size_t lines) const { return Arrivals(_collector.lines(), lines); }

    // Waits until the first `lines` lines of every log arrived, as long as lines keep coming: after the
    // start the logs beyond those held open are read in turn, some seconds apart, so the wait ends only
    // once none came for a step's patience.
    bool arrived(std::size_t lines)
    {
        return whileLinesCome([lines](const auto& received) { return Arrivals(received, lines).lost() == 0; },
                              patience);
    }

    // Waits until condition holds for the lines received, or none came for `quiet`; whether it held.
    bool whileLinesCome(const std::function<bool(const std::vector<std::string>&)>& condition,
                        std::chrono::milliseconds quiet)
    {
        std::size_t count = 0;
        auto came = std::chrono::steady_clock::now();
        waitUntil(
            [&] {
                const std::vector<std::string> received = _collector.lines();
                if (received.size() != count) {
                    count = received.size();
                    came = std::chrono::steady_clock::now();
                }
                return condition(received) || std::chrono::steady_clock::now() - came > quiet;
            },
            std::chrono::minutes(10));
        return condition(_collector.lines());
    }

    // Whether the saved read positions cover every log to its end.
    static bool savedToTheirEnd(const std::vector<std::string>& paths)
    {
        const auto positions = savedPositions();
        for (const std::string& path : paths) {
            const auto saved = positions.find(inodeOf(path));
            if (saved == positions.end() || saved->second != static_cast<long long>(sizeOf(path))) {
                return false;
            }
        }
        return true;
    }

    // 300 logs f000.log ... f299.log in the source's directory (paths), 5 lines each, are read; the agent
    // stops (or is killed once its saved positions cover every log); 3 lines are appended to each (their
    // bytes in appended); logrotate `create` renames each to f<n>.log.1 and makes a new f<n>.log, which
    // gets 2 lines; beforeStart runs with the logs' directory; the agent starts.
    void rotatedWhileStopped(const ManyRotations& rotation, std::vector<std::string>& paths,
                             std::vector<std::uint64_t>& appended,
                             const std::function<void(const std::string&)>& beforeStart = nullptr)
    {
        const std::string logs = makeDirectory("logs");
        _settings.logSource(1, logs, rotation.pattern);
        const std::string rotateFiles = makeDirectory("logrotate");
        std::vector<std::unique_ptr<LogWriter>> writers;
        for (std::size_t log = 0; log < manyLogs; ++log) {
            paths.push_back(logs + "/" + logName(log));
            writers.push_back(std::make_unique<LogWriter>(paths.back(), logTag(log)));
        }
        ASSERT_TRUE(Agent::importSettings(_settings.json()));
        ASSERT_TRUE(_agent.start());
        // A new source starts at the end of its files: probe lines until one arrives.
        LogWriter probe(paths.front(), "probe");
        ASSERT_TRUE(waitUntil([&] {
            probe.append(1);
            return _collector.waitForLines([](const auto& lines) { return !numbersOf("probe", lines).empty(); },
                                           std::chrono::milliseconds(250));
        })) << _agent.output();
        for (const auto& writer : writers) {
            writer->append(linesRead);
        }
        ASSERT_TRUE(arrived(linesRead)) << arrivals(linesRead).describe() << "\n" << warnings();
        if (rotation.signal == SIGKILL) {
            // What was read is saved by now: nothing of it may come again.
            ASSERT_TRUE(waitUntil([&] { return savedToTheirEnd(paths); })) << readFile(positionsFile());
            EXPECT_EQ(_agent.stop(SIGKILL), 128 + SIGKILL);
        } else {
            ASSERT_EQ(_agent.stop(rotation.signal), 0) << _agent.output();
        }

        for (std::size_t log = 0; log < manyLogs; ++log) {
            const std::uint64_t read = sizeOf(paths[log]);
            writers[log]->append(linesAppended);
            appended.push_back(sizeOf(paths[log]) - read);
        }
        ASSERT_TRUE(logrotate(logs + "/*.log", "create", rotateFiles));
        for (const auto& writer : writers) {
            writer->reopen();
            writer->append(linesInNewLog);
        }
        if (beforeStart) {
            beforeStart(logs);
        }
        ASSERT_TRUE(_agent.start());
    }

    // A line written after the others into the last log, read last: what was read twice in path order
    // has arrived before it; then a while without lines, twice the wait of a log read after it was
    // renamed, and the agent stops.
    void settleThenStop(const std::string& last)
    {
        LogWriter settle(last, "settled");
        settle.append(1);
        EXPECT_TRUE(_collector.waitForLines([&](const auto& lines) { return !numbersOf("settled", lines).empty(); }))
            << warnings();
        whileLinesCome([](const auto&) { return false; }, std::chrono::seconds(10));
        EXPECT_EQ(_agent.stop(SIGTERM), 0);
    }

    // What the agent warned of, or failed at.
    std::string warnings() const
    {
        std::string text;
        std::istringstream output(_agent.output());
        for (std::string line; std::getline(output, line);) {
            if (line.find("[warning]") != std::string::npos || line.find("[error]") != std::string::npos ||
                line.find("Sanitizer") != std::string::npos) {
                text += line + "\n";
            }
        }
        return text.empty() ? "the agent warned of nothing\n" : "the agent's warnings and errors:\n" + text;
    }
};

// 300 logs rotated while the agent is down (see rotatedWhileStopped): each of the 3,000 lines arrives
// once, the logs beyond those held open at once included.
TEST_P(ManyRenamedWhileStopped, EachLineArrivesOnce)
{
    std::vector<std::string> paths;
    std::vector<std::uint64_t> appended;
    ASSERT_NO_FATAL_FAILURE(rotatedWhileStopped(GetParam(), paths, appended));

    constexpr std::size_t linesEach = linesRead + linesAppended + linesInNewLog;
    arrived(linesEach);
    settleThenStop(paths.back());
    const Arrivals tally = arrivals(linesEach);
    EXPECT_TRUE(tally.lost() == 0 && tally.twice() == 0)
        << "of the " << manyLogs * linesEach << " lines of the " << manyLogs << " logs, " << tally.describe() << "\n"
        << warnings();
}

INSTANTIATE_TEST_SUITE_P(
    Logrotate, ManyRenamedWhileStopped,
    ::testing::Values(ManyRotations{"RenamedOutOfTheFileFilter", "*.log", SIGINT},
                      ManyRotations{"RenamedIntoTheFileFilter", "*", SIGINT},
                      ManyRotations{"RenamedOutOfTheFileFilterAfterAKill", "*.log", SIGKILL},
                      ManyRotations{"RenamedIntoTheFileFilterAfterAKill", "*", SIGKILL}),
    [](const ::testing::TestParamInfo<ManyRotations>& info) { return std::string(info.param.name); });

// The same with every rotated file f<n>.log.1 deleted the moment the agent opens it (a cleanup job
// racing the start): the agent reads each through the open that found it the file it read before the
// stop, those held open at the start and those that wait their turn alike, whether the file filter
// takes the rotated names or not. Each line arrives once, and nothing says a file was replaced or lost.
class DeletedAsOpened : public ManyRenamedWhileStopped {};

TEST_P(DeletedAsOpened, EachLineArrivesOnceAndNothingIsSaidLost)
{
    std::vector<std::string> paths;
    std::vector<std::uint64_t> appended;
    std::unique_ptr<OrvaneTest::DeletedOnOpen> deleter;
    ASSERT_NO_FATAL_FAILURE(rotatedWhileStopped(GetParam(), paths, appended, [&deleter](const std::string& logs) {
        deleter = std::make_unique<OrvaneTest::DeletedOnOpen>(logs, ".log.1");
    }));
    ASSERT_TRUE(deleter->started()) << deleter->error();
    constexpr std::size_t linesEach = linesRead + linesAppended + linesInNewLog;
    arrived(linesEach);
    settleThenStop(paths.back());
    EXPECT_EQ(deleter->deleted(), manyLogs);
    const Arrivals tally = arrivals(linesEach);
    EXPECT_TRUE(tally.lost() == 0 && tally.twice() == 0)
        << "of the " << manyLogs * linesEach << " lines of the " << manyLogs << " logs, " << tally.describe() << "\n"
        << warnings();
    std::istringstream output(_agent.output());
    for (std::string line; std::getline(output, line);) {
        const bool said = line.find("no longer holds") != std::string::npos ||
                          line.find("before it was read to its end") != std::string::npos ||
                          line.find("before they were read to their end") != std::string::npos;
        EXPECT_FALSE(said) << line;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Logrotate, DeletedAsOpened,
    ::testing::Values(ManyRotations{"Stopped", "*.log", SIGINT}, ManyRotations{"Killed", "*.log", SIGKILL},
                      ManyRotations{"RenamedIntoTheFileFilter", "*", SIGINT}),
    [](const ::testing::TestParamInfo<ManyRotations>& info) { return std::string(info.param.name); });

// The same under `*.log`, and right after the start, while the logs beyond those held open wait their
// turn, their rotated files f<n>.log.1 are deleted (logrotate's rotate count, or an administrator),
// compressed in place by gzip, truncated, or replaced by a new file of the name: the lines appended to
// them while the agent was down are lost, and one WARNING counts those files and at least their bytes;
// every other line arrives once.
class RotatedAwayWhileWaiting : public ManyRenamedWhileStopped {};

void compressedInPlace(const std::string& path)
{
    ChildProcess gzip;
    ASSERT_TRUE(gzip.start({"/usr/bin/gzip", "-f", path}, {}, {}, path + ".gzip-out", path + ".gzip-err"));
    ASSERT_TRUE(waitUntil([&] { return gzip.exitCode() != -1; }));
    ASSERT_EQ(gzip.exitCode(), 0) << readFile(path + ".gzip-err");
}

void truncated(const std::string& path)
{
    fs::resize_file(path, 0);
}

void replaced(const std::string& path)
{
    fs::remove(path);
    writeFile(path, "a new file under the rotated name\n");
}

TEST_P(RotatedAwayWhileWaiting, TheirLossIsCountedInOneWarningAndEveryOtherLineArrivesOnce)
{
    std::vector<std::string> paths;
    std::vector<std::uint64_t> appended;
    ASSERT_NO_FATAL_FAILURE(rotatedWhileStopped(GetParam(), paths, appended));
    // The rotated files of the logs held open first are being read: the others wait, some seconds.
    ASSERT_TRUE(_collector.waitForLines(
        [](const auto& lines) { return Arrivals(lines, linesRead + 1).lost() < manyLogs; }))
        << warnings();
    constexpr std::size_t firstDeleted = 260;
    for (std::size_t log = firstDeleted; log < manyLogs; ++log) {
        if (GetParam().madeAway) {
            ASSERT_NO_FATAL_FAILURE(GetParam().madeAway(paths[log] + ".1"));
        } else {
            fs::remove(paths[log] + ".1");
        }
    }

    constexpr std::size_t linesEach = linesRead + linesAppended + linesInNewLog;
    // The lines missing: by log those appended to a deleted file, and how many others.
    const auto missing = [](const std::vector<std::string>& received) {
        std::vector<std::size_t> lost(manyLogs, 0);
        std::size_t others = 0;
        const Arrivals tally(received, linesEach);
        for (std::size_t log = 0; log < manyLogs; ++log) {
            for (std::size_t number = 0; number < linesEach; ++number) {
                if (tally.times(log, number) == 0) {
                    const bool appendedLine = number >= linesRead && number < linesRead + linesAppended;
                    ++(log >= firstDeleted && appendedLine ? lost[log] : others);
                }
            }
        }
        return std::make_pair(lost, others);
    };
    whileLinesCome([&](const auto& lines) { return missing(lines).second == 0; }, patience);
    settleThenStop(paths.back());

    // Each line once, but those appended to the deleted files; of each of those files, all or nothing
    // (deleted before its turn, or read before it was deleted).
    const Arrivals tally = arrivals(linesEach);
    const auto [lost, others] = missing(_collector.lines());
    EXPECT_TRUE(others == 0 && tally.twice() == 0) << tally.describe();
    std::size_t lostLogs = 0;
    std::uint64_t lostBytes = 0;
    for (std::size_t log = firstDeleted; log < manyLogs; ++log) {
        EXPECT_TRUE(lost[log] == 0 || lost[log] == linesAppended) << logName(log) << ": " << lost[log];
        lostLogs += lost[log] != 0 ? 1 : 0;
        lostBytes += lost[log] != 0 ? appended[log] : 0;
    }
    // Deleted within the seconds the first ones are held: they still waited.
    ASSERT_GT(lostLogs, 0u) << warnings();
    std::size_t counted = 0;
    std::istringstream output(_agent.output());
    for (std::string line; std::getline(output, line);) {
        if (line.find("[warning]") == std::string::npos ||
            line.find("before they were read to their end") == std::string::npos) {
            continue;
        }
        ++counted;
        EXPECT_NE(line.find(std::to_string(lostLogs) + " log files of log source"), std::string::npos) << line;
        EXPECT_NE(line.find("at least " + std::to_string(lostBytes) + " bytes of them were not read and are lost"),
                  std::string::npos)
            << line;
    }
    EXPECT_EQ(counted, 1u) << warnings();
}

INSTANTIATE_TEST_SUITE_P(
    Logrotate, RotatedAwayWhileWaiting,
    ::testing::Values(ManyRotations{"Stopped", "*.log", SIGINT}, ManyRotations{"Killed", "*.log", SIGKILL},
                      ManyRotations{"CompressedInPlace", "*.log", SIGINT, compressedInPlace},
                      ManyRotations{"Truncated", "*.log", SIGINT, truncated},
                      ManyRotations{"Replaced", "*.log", SIGINT, replaced}),
    [](const ::testing::TestParamInfo<ManyRotations>& info) { return std::string(info.param.name); });

}  // namespace
