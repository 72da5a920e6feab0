// Directory changes as several sources and a stopped agent see them: the real executable follows
// directories of real files into a TCP collector that keeps every line, and each changed name is the
// business of the source that followed the file only. Two sources rotated together, a file moved from
// one source's directory into another's, a renamed file the source never selected, a held file
// replaced while the agent was stopped, fast rotations across a stop, one directory reached by two
// paths, a directory made again, copy-and-truncate right after a file's banner, into another
// directory (also just after a listing of the log's directory or an open of another file of it) and
// into snapshots of another name, files rewritten in place to the same length across a restart, the
// selected last file renamed out of the selection, a source on a directory whose name holds a dot, and
// one on such a directory made only after the start.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

#include "tests/e2e/EndToEndSupport.h"
#include "velto/settings/RegistrySource.h"

namespace {

using namespace EndToEnd;
namespace fs = boost::filesystem;

constexpr int tcp = 1;
constexpr int syslog5424Format = 5;

std::string describeDelivery(const std::vector<std::size_t>& numbers, std::size_t total)
{
    return "missing " + describe(missingFrom(numbers, firstNumbers(total))) + "\nduplicated " +
           describe(duplicatesIn(numbers));
}

void moveFile(const std::string& from, const std::string& to)
{
    ASSERT_EQ(std::rename(from.c_str(), to.c_str()), 0) << from << " -> " << to;
}

// Numbered lines tag-from .. tag-(from+count-1), as LogWriter writes them.
std::string numberedLines(const std::string& tag, std::size_t from, std::size_t count)
{
    std::string text;
    for (std::size_t i = from; i < from + count; ++i) {
        text += numberedLine(tag, i) + "\n";
    }
    return text;
}

// The WARNING lines of output that name path.
std::vector<std::string> warningsAbout(const std::string& output, const std::string& path)
{
    std::vector<std::string> warnings;
    std::istringstream lines(output);
    for (std::string line; std::getline(lines, line);) {
        if (line.find("[warning]") != std::string::npos && line.find(path) != std::string::npos) {
            warnings.push_back(line);
        }
    }
    return warnings;
}

// The inodes that the inotify instances of process pid watch (a line "inotify wd:N ino:HEX ..." of its
// descriptors' fdinfo per watch).
std::set<std::uint64_t> watchedInodes(pid_t pid)
{
    std::set<std::uint64_t> inodes;
    const fs::path descriptors = "/proc/" + std::to_string(pid) + "/fdinfo";
    boost::system::error_code error;
    for (fs::directory_iterator it(descriptors, error), end; !error && it != end; it.increment(error)) {
        std::istringstream lines(readFile(it->path().string()));
        for (std::string line; std::getline(lines, line);) {
            const auto at = line.find(" ino:");
            if (line.rfind("inotify wd:", 0) == 0 && at != std::string::npos) {
                inodes.insert(std::stoull(line.substr(at + 5), nullptr, 16));
            }
        }
    }
    return inodes;
}

// The agent with log sources of the test's and one TCP collector.
class WatchSources : public ::testing::Test {
protected:
    WatchSources()
    {
        const std::string cache = makeDirectory("cache");
        fs::permissions(cache, fs::owner_all);
        _settings.set("Config", "HeartBeat", "0").set("Config", "CachePath", cache);
        _settings.networkOutput(1, _collector.port(), tcp, syslog5424Format);
    }

    // A source on the files of directory that pattern matches; watchType 1 takes the last file only.
    void source(int number, const std::string& directory, const std::string& pattern, int watchType = 0)
    {
        if (watchType == 0) {
            _settings.logSource(number, directory, pattern);
            return;
        }
        char uuid[40];
        std::snprintf(uuid, sizeof(uuid), "6e2e0000-0000-4000-8000-%012d", number);
        _settings.set("Log", "Log" + std::to_string(number),
                      "logtype=0logval=\"\"linetype=0lineval=\"1\"watchtype=" + std::to_string(watchType) +
                          "watchval=\"1\"dirfilter=\"" + directory + "\"filefilter=\"" + pattern +
                          "\"features=0state=1uuid=" + uuid);
    }

    // Imports the settings, starts the agent and waits until each probe file (one per source, in
    // its directory and pattern) has a line at the collector.
    void startReading(const std::vector<std::string>& probes)
    {
        ASSERT_TRUE(Agent::importSettings(_settings.json()));
        ASSERT_TRUE(_agent.start());
        for (std::size_t i = 0; i < probes.size(); ++i) {
            const std::string tag = "probe" + std::to_string(i);
            LogWriter probe(probes[i], tag);
            ASSERT_TRUE(waitUntil([&] {
                probe.append(1);
                return waitUntil([&] { return !numbersOf(tag, _collector.lines()).empty(); },
                                 std::chrono::milliseconds(250));
            })) << probes[i] << "\n" << _agent.output();
        }
    }

    // Sources 1 and 2 on the files of directories a and b that pattern matches, read once a probe
    // file of that name has a line at the collector from each.
    void startTwoSources(const std::string& pattern, const std::string& probe)
    {
        source(1, _a, pattern);
        source(2, _b, pattern);
        startReading({_a + "/" + probe, _b + "/" + probe});
    }

    // Waits until every line of tag 0..total-1 arrived, then for a line written after them into
    // marker (a file a source reads): what any source read twice by then has arrived before it.
    bool deliveredThenSettled(const std::string& tag, std::size_t total, const std::string& marker)
    {
        const bool all = _collector.waitForLines(
            [&](const auto& lines) { return missingFrom(numbersOf(tag, lines), firstNumbers(total)).empty(); });
        const std::string markerTag = tag + "-settled";
        LogWriter settle(marker, markerTag);
        settle.append(1);
        return _collector.waitForLines([&](const auto& lines) { return !numbersOf(markerTag, lines).empty(); }) &&
               all;
    }

    // Writes a probe line into a file of each directory until one of them arrives: the sources read
    // then, and the probe that arrived ("dotted-probe" or "parent-probe") tells which directory is read.
    bool probeUntilEitherArrives(const std::string& dotted, const std::string& parent)
    {
        LogWriter dottedProbe(dotted + "/probe.log", "dotted-probe");
        LogWriter parentProbe(parent + "/probe.log", "parent-probe");
        return waitUntil([&] {
            dottedProbe.append(1);
            parentProbe.append(1);
            return _collector.waitForLines(
                [&](const auto& lines) {
                    return !numbersOf("dotted-probe", lines).empty() || !numbersOf("parent-probe", lines).empty();
                },
                std::chrono::milliseconds(250));
        });
    }

    std::vector<std::size_t> received(const std::string& tag) const { return numbersOf(tag, _collector.lines()); }

    // Waits until the lines of tag 0..total-1 all arrived.
    bool delivered(const std::string& tag, std::size_t total)
    {
        return _collector.waitForLines(
            [&](const auto& lines) { return missingFrom(numbersOf(tag, lines), firstNumbers(total)).empty(); });
    }

    // Waits until a line of tag numbered above number arrived.
    bool arrivesAfter(const std::string& tag, std::size_t number)
    {
        return _collector.waitForLines([&](const auto& lines) {
            const auto numbers = numbersOf(tag, lines);
            return std::any_of(numbers.begin(), numbers.end(), [number](std::size_t n) { return n > number; });
        });
    }

    void expectExactlyOnce(const std::string& tag, std::size_t total)
    {
        const auto numbers = received(tag);
        EXPECT_TRUE(missingFrom(numbers, firstNumbers(total)).empty() && duplicatesIn(numbers).empty())
            << tag << ": " << describeDelivery(numbers, total) << "\n" << _agent.output();
    }

    TcpCollector _collector;
    SettingsDocument _settings;
    Agent _agent;
    const std::string _a = makeDirectory("a");
    const std::string _b = makeDirectory("b");
};

// One suite per case, so that CTest runs them side by side.
class WatchSourcesRotatedTogether : public WatchSources {};
class WatchSourcesMovedBetween : public WatchSources {};
class WatchSourcesUnselected : public WatchSources {};
class WatchSourcesHeldAcrossAStop : public WatchSources {};
class WatchSourcesFastRotationsAcrossAStop : public WatchSources {};
class WatchSourcesTwoPaths : public WatchSources {};
class WatchSourcesHeldLossCounted : public WatchSources {};
class WatchSourcesDirectoryMadeAgain : public WatchSources {};
class WatchSourcesDirectoryMadeAgainPromptly : public WatchSources {};
class WatchSourcesBannerCopyTruncate : public WatchSources {};
class WatchSourcesRewrittenInPlace : public WatchSources {};
class WatchSourcesReportRewritten : public WatchSources {};
class WatchSourcesLastFileRenamed : public WatchSources {};
class WatchSourcesCopiesWhileWaiting : public WatchSources {};
class WatchSourcesCopiesWhileStopped : public WatchSources {};
class WatchSourcesDottedDirectory : public WatchSources {};
class WatchSourcesLateDottedDirectory : public WatchSources {};
// What comes in the log's directory just before each copy of app.log: nothing, logrotate's own listing
// (its settings name `logs/*.log`), a listing of the directory, or an open of a file no source follows.
enum class BeforeCopy { Nothing, Glob, Listing, OtherOpen };
// A log copied into another directory: its lines' tag, the directory of its app.log, the source that
// follows it (its directory filter when not that directory, and its file pattern), and what comes
// just before each copy.
struct OldDirCase {
    std::string tag;
    std::string logs;
    std::string sourceDirectory;
    std::string files;
    BeforeCopy before;
};
class WatchSourcesCopiesInOldDir : public WatchSources {
protected:
    void expectLogrotateCopiesArrive(const OldDirCase& test, LogWriter& writer, const std::string& old);
    void expectReadOnTheCopiersOpen(const OldDirCase& test, LogWriter& writer, LogWriter& control,
                                    const std::string& old);
};
class WatchSourcesSnapshots : public WatchSources {};
class WatchSourcesWatchBudget : public WatchSources {};
class WatchSourcesNarrowed : public WatchSources {};
class WatchSourcesSetAside : public WatchSources {};

// Sources a/app.log and b/app.log; five rounds of 200 lines into each, then `mv a/app.log a/app.log.N`
// and `mv b/app.log b/app.log.N` one right after the other. Each line arrives once.
TEST_F(WatchSourcesRotatedTogether, TwoSourcesRotatedAtOnceSendEachLineOnce)
{
    ASSERT_NO_FATAL_FAILURE(startTwoSources("app.log", "app.log"));
    LogWriter writerA(_a + "/app.log", "wa");
    LogWriter writerB(_b + "/app.log", "wb");
    for (int round = 1; round <= 5; ++round) {
        writerA.append(200);
        writerB.append(200);
        ASSERT_NO_FATAL_FAILURE(moveFile(_a + "/app.log", _a + "/app.log." + std::to_string(round)));
        ASSERT_NO_FATAL_FAILURE(moveFile(_b + "/app.log", _b + "/app.log." + std::to_string(round)));
        writerA.reopen();
        writerB.reopen();
    }
    EXPECT_TRUE(deliveredThenSettled("wa", 1000, _a + "/app.log"));
    EXPECT_TRUE(deliveredThenSettled("wb", 1000, _b + "/app.log"));
    EXPECT_EQ(_agent.stop(SIGTERM), 0);
    expectExactlyOnce("wa", 1000);
    expectExactlyOnce("wb", 1000);
}

// Sources a/*.log and b/*.log; 500 lines into a/app.log, read; `mv a/app.log b/app.log.1` (out of
// either pattern): nothing arrives again.
TEST_F(WatchSourcesMovedBetween, AFileMovedIntoAnotherSourcesDirectoryIsNotReadAgain)
{
    ASSERT_NO_FATAL_FAILURE(startTwoSources("*.log", "probe.log"));
    LogWriter writer(_a + "/app.log", "mv");
    writer.append(500);
    ASSERT_TRUE(_collector.waitForLines(
        [&](const auto& lines) { return missingFrom(numbersOf("mv", lines), firstNumbers(500)).empty(); }))
        << _agent.output();
    ASSERT_NO_FATAL_FAILURE(moveFile(_a + "/app.log", _b + "/app.log.1"));
    EXPECT_TRUE(deliveredThenSettled("mv", 500, _b + "/settled.log"));
    EXPECT_TRUE(deliveredThenSettled("mv", 500, _a + "/settled.log"));
    EXPECT_EQ(_agent.stop(SIGTERM), 0);
    expectExactlyOnce("mv", 500);
}

// A source of the last file only (watch type 1): app-2.log is read, app-1.log (older, 300 lines) is
// not; `mv app-1.log app-1.log.old` sends none of it.
TEST_F(WatchSourcesUnselected, ARenamedFileTheSourceNeverSelectedIsNotSent)
{
    const std::string logs = makeDirectory("logs");
    source(1, logs, "*.log", 1);
    LogWriter older(logs + "/app-1.log", "old");
    older.append(300);
    ASSERT_NO_FATAL_FAILURE(startReading({logs + "/app-2.log"}));
    LogWriter selected(logs + "/app-2.log", "sel");
    ASSERT_NO_FATAL_FAILURE(moveFile(logs + "/app-1.log", logs + "/app-1.log.old"));
    selected.append(20);
    EXPECT_TRUE(deliveredThenSettled("sel", 20, logs + "/app-2.log"));
    EXPECT_EQ(_agent.stop(SIGTERM), 0);
    EXPECT_TRUE(received("old").empty()) << "sent " << received("old").size() << " lines of app-1.log\n"
                                         << _agent.output();
}

// Collector down, 300 unread lines in app.log, `mv app.log app.log.1`, stop. While the agent is
// stopped app.log.1 is deleted and other.txt takes its inode number. After the start none of
// other.txt is sent, and one WARNING names app.log and what was not read of it.
TEST_F(WatchSourcesHeldAcrossAStop, AHeldRecordIsNotTakenUpByAnotherFileWithItsInode)
{
    const std::string logs = makeDirectory("logs");
    source(1, logs, "*.log");
    ASSERT_NO_FATAL_FAILURE(startReading({logs + "/probe.log"}));
    const std::string path = logs + "/app.log";
    LogWriter writer(path, "held");
    writer.append(20);
    ASSERT_TRUE(_collector.waitForLines(
        [&](const auto& lines) { return missingFrom(numbersOf("held", lines), firstNumbers(20)).empty(); }));
    _collector.stop();
    writer.append(300);
    ASSERT_NO_FATAL_FAILURE(moveFile(path, path + ".1"));
    const std::string positions = positionsFile();
    // The agent saves its read positions every few seconds: the file that left is among them.
    EXPECT_TRUE(waitUntil([&] { return readFile(positions).find(" left ") != std::string::npos; }))
        << readFile(positions);
    ASSERT_EQ(_agent.stop(SIGTERM), 0) << _agent.output();
    const std::uint64_t inode = inodeOf(path + ".1");
    ASSERT_TRUE(fs::remove(path + ".1"));

    // A few files are made in case one gets the freed inode number (some file systems hand a freed
    // number out again at once; ext4 holds it back a while); the others are kept meanwhile, so that
    // each try gets a new one. Failing that, the saved record is made to name other.txt.
    const std::string other = logs + "/other.txt";
    const std::string spares = makeDirectory("spares");
    bool reused = false;
    for (int i = 0; i < 200 && !reused; ++i) {
        const std::string made = logs + "/made-" + std::to_string(i);
        writeFile(made, "");
        reused = inodeOf(made) == inode;
        fs::rename(made, reused ? other : spares + "/" + std::to_string(i));
    }
    if (!reused) {
        writeFile(other, "");
        std::string text = readFile(positions);
        const std::string from = " " + std::to_string(inode) + " ";
        const std::size_t at = text.find(from);
        ASSERT_NE(at, std::string::npos) << text;
        text.replace(at, from.size(), " " + std::to_string(inodeOf(other)) + " ");
        writeFile(positions, text);
    }
    fs::remove_all(spares);
    LogWriter otherWriter(other, "other");
    otherWriter.append(2000);

    ASSERT_TRUE(_collector.start());
    ASSERT_TRUE(_agent.start());
    EXPECT_TRUE(deliveredThenSettled("held", 20, logs + "/settled.log")) << _agent.output();
    EXPECT_EQ(_agent.stop(SIGTERM), 0);
    EXPECT_TRUE(received("other").empty()) << "sent " << received("other").size() << " lines of other.txt"
                                           << (reused ? " (the inode number reused)" : " (the record made to name it)")
                                           << "\n" << _agent.output();
    const std::string output = _agent.output();
    const auto warnings = warningsAbout(output, path);
    EXPECT_EQ(std::count_if(warnings.begin(), warnings.end(),
                            [](const std::string& line) { return line.find("are lost") != std::string::npos; }),
              1)
        << output;
}

// The number that precedes `words` in text; 0 when it is not there.
std::size_t numberBefore(const std::string& text, const std::string& words)
{
    const std::size_t at = text.find(words);
    if (at == std::string::npos) {
        return 0;
    }
    std::size_t start = at;
    while (start > 0 && std::isdigit(static_cast<unsigned char>(text[start - 1])) != 0) {
        --start;
    }
    return start == at ? 0 : std::stoul(text.substr(start, at - start));
}

// Collector down, 300 lines written into app.log (the queue takes some of them, the read holds the
// rest), `mv app.log app.log.1`, stop, app.log.1 deleted, start, collector back: the lines the queue
// took arrive from its cache file, and the WARNING counts as lost exactly the lines that never arrive
// (the bytes never read and the records read but not sent), not those.
TEST_F(WatchSourcesHeldLossCounted, TheWarningOfAHeldFileGoneCountsOnlyWhatNoQueueHolds)
{
    const std::string logs = makeDirectory("logs");
    source(1, logs, "*.log");
    ASSERT_NO_FATAL_FAILURE(startReading({logs + "/probe.log"}));
    const std::string path = logs + "/app.log";
    _collector.stop();
    {
        LogWriter writer(path, "held");
        writer.append(300);
    }
    ASSERT_NO_FATAL_FAILURE(moveFile(path, path + ".1"));
    const std::string positions = stateDirectory() + "/logaudit/read-positions";
    // The agent saves its read positions every few seconds: the file that left is among them, with
    // the records that its read holds ("... left <check> <count> <record>...").
    const auto heldRecords = [&] {
        std::istringstream records(readFile(positions));
        for (std::string record; std::getline(records, record);) {
            std::istringstream fields(record);
            std::vector<std::string> words{std::istream_iterator<std::string>(fields), {}};
            const auto left = std::find(words.begin(), words.end(), "left");
            if (words.end() - left > 2 && left[2] != "0") {
                return true;
            }
        }
        return false;
    };
    EXPECT_TRUE(waitUntil(heldRecords)) << readFile(positions);
    ASSERT_EQ(_agent.stop(SIGTERM), 0) << _agent.output();
    // Made before app.log.1 goes, so that it cannot take the freed inode number.
    const std::string settled = "held-settled";
    LogWriter settle(logs + "/settled.log", settled);
    ASSERT_TRUE(fs::remove(path + ".1"));
    const std::size_t before = _agent.output().size();
    ASSERT_TRUE(_collector.start());
    ASSERT_TRUE(_agent.start());
    settle.append(1);
    // The queue's cache is read back before any new line is queued.
    ASSERT_TRUE(_collector.waitForLines([&](const auto& lines) { return !numbersOf(settled, lines).empty(); }))
        << _agent.output();
    EXPECT_EQ(_agent.stop(SIGTERM), 0);
    const auto numbers = received("held");
    EXPECT_TRUE(duplicatesIn(numbers).empty()) << describe(duplicatesIn(numbers));
    // Else nothing was in the queue, and the case is not the one looked at.
    EXPECT_FALSE(numbers.empty()) << _agent.output();

    std::vector<std::string> warnings;
    std::istringstream lines(_agent.output().substr(before));
    for (std::string line; std::getline(lines, line);) {
        if (line.find("[warning]") != std::string::npos && line.find(path) != std::string::npos) {
            warnings.push_back(line);
        }
    }
    ASSERT_EQ(warnings.size(), 1u) << _agent.output();
    const std::size_t lineBytes = numberedLine("held", 0).size() + 1;
    const std::size_t unread = numberBefore(warnings[0], " bytes of it were not read");
    const std::size_t unsent = numberBefore(warnings[0], " records read before were not sent");
    EXPECT_EQ(unread % lineBytes, 0u) << warnings[0];
    EXPECT_EQ(unread / lineBytes + unsent, 300 - numbers.size())
        << warnings[0] << "\n" << numbers.size() << " of the 300 lines arrived";
}

// Collector down; 30 times app.log is made with 20 lines and renamed to app.log.N 100 ms later; the
// agent is stopped and started; the collector comes back: each of the 600 lines arrives once.
TEST_F(WatchSourcesFastRotationsAcrossAStop, ThirtyRotationsInAnOutageWithAStopLoseAndRepeatNothing)
{
    const std::string logs = makeDirectory("logs");
    source(1, logs, "*.log");
    ASSERT_NO_FATAL_FAILURE(startReading({logs + "/probe.log"}));
    _collector.stop();
    const std::string path = logs + "/app.log";
    LogWriter writer(path, "fast");
    for (int rotation = 1; rotation <= 30; ++rotation) {
        if (rotation > 1) {
            writer.reopen();
        }
        writer.append(20);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        ASSERT_NO_FATAL_FAILURE(moveFile(path, path + "." + std::to_string(rotation)));
    }
    ASSERT_EQ(_agent.stop(SIGTERM), 0) << _agent.output();
    // One record per file in the read-positions file: "<uuid> <path> <device> <inode> ...".
    const std::string positions = readFile(positionsFile());
    std::vector<std::string> identities;
    std::istringstream records(positions);
    for (std::string record; std::getline(records, record);) {
        std::istringstream fields(record);
        std::string uuid, path, device, inode;
        if (fields >> uuid >> path >> device >> inode) {
            identities.push_back(uuid + " " + device + " " + inode);
        }
    }
    std::sort(identities.begin(), identities.end());
    EXPECT_EQ(std::adjacent_find(identities.begin(), identities.end()), identities.end()) << positions;
    ASSERT_TRUE(_agent.start());
    ASSERT_TRUE(_collector.start());
    EXPECT_TRUE(deliveredThenSettled("fast", 600, logs + "/settled.log"));
    EXPECT_EQ(_agent.stop(SIGTERM), 0);
    expectExactlyOnce("fast", 600);
}

// Two sources reach one directory, one by a symbolic link: a file made there is read by both (the
// note records how soon; here the wait is generous).
TEST_F(WatchSourcesTwoPaths, ANewFileIsSeenThroughBothPathsToOneDirectory)
{
    const std::string real = makeDirectory("real");
    const std::string link = scratchDirectory() + "/" + fs::unique_path("link-%%%%%%").string();
    fs::create_directory_symlink(real, link);
    source(1, real, "*.log");
    source(2, link, "*.log");
    ASSERT_NO_FATAL_FAILURE(startReading({real + "/probe.log"}));
    for (int i = 0; i < 3; ++i) {
        const std::string tag = "both" + std::to_string(i);
        LogWriter writer(real + "/new-" + std::to_string(i) + ".log", tag);
        writer.append(1);
        const auto through = [&](const std::string& dir) {
            const auto lines = _collector.lines();
            return std::any_of(lines.begin(), lines.end(), [&](const std::string& line) {
                return line.find("\t" + dir + "/new-") != std::string::npos && !numbersOf(tag, {line}).empty();
            });
        };
        EXPECT_TRUE(waitUntil([&] { return through(real) && through(link); }))
            << "through " << real << ": " << through(real) << ", through " << link << ": " << through(link) << "\n"
            << _agent.output();
    }
    EXPECT_EQ(_agent.stop(SIGTERM), 0);
    fs::remove(link);
}

// The followed directory removed and made again at once; app.log written in it at 50 lines/s and
// renamed to app.log.1 1.5 s later: every line of it arrives. Five times over, as a notice can come
// before or after the directory is watched again.
TEST_F(WatchSourcesDirectoryMadeAgain, TheFirstFileOfADirectoryMadeAgainIsReadWhole)
{
    const std::string logs = makeDirectory("logs");
    source(1, logs, "*.log");
    ASSERT_NO_FATAL_FAILURE(startReading({logs + "/probe.log"}));
    for (int round = 0; round < 5; ++round) {
        fs::remove_all(logs);
        fs::create_directory(logs);
        const std::string tag = "again" + std::to_string(round);
        {
            LogWriter writer(logs + "/app.log", tag);
            for (int i = 0; i < 75; ++i) {
                writer.append(1);
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
            ASSERT_NO_FATAL_FAILURE(moveFile(logs + "/app.log", logs + "/app.log.1"));
        }
        EXPECT_TRUE(deliveredThenSettled(tag, 75, logs + "/settled.log"))
            << "round " << round << ": " << describeDelivery(received(tag), 75) << "\n" << _agent.output();
        if (::testing::Test::HasFailure()) {
            break;
        }
    }
    EXPECT_EQ(_agent.stop(SIGTERM), 0);
    for (int round = 0; round < 5 && !::testing::Test::HasFailure(); ++round) {
        expectExactlyOnce("again" + std::to_string(round), 75);
    }
}

// The followed directory removed and made again at once, twenty times, app.log written in it at 50
// lines/s each time: its first line arrives within a second every time (the directory is watched
// again at once, and its files found then, not at the scan every few seconds), whether the
// directory's removal or its names' leaving is told first.
TEST_F(WatchSourcesDirectoryMadeAgainPromptly, TheFirstLineOfADirectoryMadeAgainArrivesWithinASecond)
{
    const std::string logs = makeDirectory("logs");
    source(1, logs, "*.log");
    ASSERT_NO_FATAL_FAILURE(startReading({logs + "/probe.log"}));
    const auto interval = std::chrono::milliseconds(20);
    std::vector<double> delays;
    for (int round = 0; round < 20; ++round) {
        fs::remove_all(logs);
        fs::create_directory(logs);
        const std::string tag = "prompt" + std::to_string(round);
        LogWriter writer(logs + "/app.log", tag);
        const auto written = std::chrono::steady_clock::now();
        writer.append(1);
        auto next = written + interval;
        bool arrived = false;
        while (!arrived && std::chrono::steady_clock::now() - written < patience) {
            const auto numbers = received(tag);
            arrived = std::find(numbers.begin(), numbers.end(), 0u) != numbers.end();
            if (!arrived && std::chrono::steady_clock::now() >= next) {
                writer.append(1);
                next += interval;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        ASSERT_TRUE(arrived) << "round " << round << "\n" << _agent.output();
        delays.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - written).count());
    }
    EXPECT_EQ(_agent.stop(SIGTERM), 0);
    std::ostringstream all;
    for (const double delay : delays) {
        all << delay << " s ";
    }
    EXPECT_LT(*std::max_element(delays.begin(), delays.end()), 1.0) << "first lines after " << all.str();
}

// app.log is read, then truncated and written again in place to the same length, and read again
// (the agent saved its position in between); the collector goes down (the agent stops reading once
// it found so), 50 lines are appended and app.log is renamed to app.log.1; stop, start, the collector back: every line arrives once, and no
// WARNING says that the file is lost.
TEST_F(WatchSourcesRewrittenInPlace, ASameLengthRewriteThenARenameInAnOutageLosesNothingAcrossARestart)
{
    const std::string logs = makeDirectory("logs");
    source(1, logs, "*.log");
    ASSERT_NO_FATAL_FAILURE(startReading({logs + "/probe.log"}));
    const std::string path = logs + "/app.log";
    writeFile(path, numberedLines("first", 0, 20));
    ASSERT_TRUE(delivered("first", 20)) << _agent.output();
    const long long length = static_cast<long long>(fs::file_size(path));
    ASSERT_TRUE(waitUntil([&] { return savedPosition(path) == length; })) << readFile(positionsFile());
    writeFile(path, numberedLines("again", 0, 20));
    ASSERT_EQ(static_cast<long long>(fs::file_size(path)), length);
    ASSERT_TRUE(delivered("again", 20)) << _agent.output();

    // Reading waits once the agent found the collector gone, which it learns by sending.
    _collector.stop();
    LogWriter trigger(logs + "/probe.log", "trigger");
    ASSERT_TRUE(waitUntil([&] {
        trigger.append(1);
        return waitUntil(
            [&] { return _agent.output().find("destinations have become unavailable") != std::string::npos; },
            std::chrono::milliseconds(250));
    })) << _agent.output();
    {
        LogWriter writer(path, "outage");
        writer.append(50);
    }
    ASSERT_NO_FATAL_FAILURE(moveFile(path, path + ".1"));
    EXPECT_TRUE(waitUntil([&] { return readFile(positionsFile()).find(" left ") != std::string::npos; }))
        << readFile(positionsFile());
    ASSERT_EQ(_agent.stop(SIGTERM), 0) << _agent.output();
    ASSERT_TRUE(_collector.start());
    ASSERT_TRUE(_agent.start());
    EXPECT_TRUE(deliveredThenSettled("outage", 50, logs + "/settled.log")) << _agent.output();
    EXPECT_EQ(_agent.stop(SIGTERM), 0);
    expectExactlyOnce("first", 20);
    expectExactlyOnce("again", 20);
    expectExactlyOnce("outage", 50);
    EXPECT_TRUE(warningsAbout(_agent.output(), path).empty()) << _agent.output();
}

// A job writes its report anew at each run (`>`: three lines of one width, the same length each
// time), and the agent saved its position after the first run was read; after three runs the agent is
// stopped and started: every run's lines arrive once, and no WARNING says the report no longer holds
// what was read.
TEST_F(WatchSourcesReportRewritten, AReportRewrittenAtEachRunIsNotSentAgainAfterARestart)
{
    const std::string logs = makeDirectory("logs");
    source(1, logs, "*.log");
    ASSERT_NO_FATAL_FAILURE(startReading({logs + "/probe.log"}));
    const std::string report = logs + "/report.log";
    for (std::size_t run = 0; run < 3; ++run) {
        writeFile(report, numberedLines("report", run * 3, 3));
        ASSERT_TRUE(delivered("report", run * 3 + 3)) << "run " << run << "\n" << _agent.output();
        if (run == 0) {
            const long long length = static_cast<long long>(fs::file_size(report));
            ASSERT_TRUE(waitUntil([&] { return savedPosition(report) == length; })) << readFile(positionsFile());
        }
    }
    ASSERT_EQ(_agent.stop(SIGTERM), 0) << _agent.output();
    ASSERT_TRUE(_agent.start());
    EXPECT_TRUE(deliveredThenSettled("report", 9, logs + "/settled.log")) << _agent.output();
    EXPECT_EQ(_agent.stop(SIGTERM), 0);
    expectExactlyOnce("report", 9);
    EXPECT_TRUE(warningsAbout(_agent.output(), report).empty()) << _agent.output();
}

// A source of the last file only (watch type 1) over app-*.log beside app-5000.log. Five times: a new
// app-9999.log (the last) is read, takes a burst of 200 lines and is renamed at once to app-000N.log,
// which is no longer the last: every line of the bursts arrives, once.
TEST_F(WatchSourcesLastFileRenamed, TheSelectedFileRenamedOutOfTheSelectionAfterABurstLosesNothing)
{
    const std::string logs = makeDirectory("logs");
    writeFile(logs + "/app-5000.log", "");
    source(1, logs, "app-*.log", 1);
    const std::string path = logs + "/app-9999.log";
    ASSERT_NO_FATAL_FAILURE(startReading({path}));
    LogWriter burst(path, "burst");
    for (int round = 1; round <= 5; ++round) {
        if (round > 1) {
            burst.reopen();
        }
        const std::string tag = "mark" + std::to_string(round);
        LogWriter mark(path, tag);
        mark.append(1);
        ASSERT_TRUE(delivered(tag, 1)) << "round " << round << "\n" << _agent.output();
        burst.append(200);
        ASSERT_NO_FATAL_FAILURE(moveFile(path, logs + "/app-000" + std::to_string(round) + ".log"));
    }
    EXPECT_TRUE(deliveredThenSettled("burst", 1000, path)) << describeDelivery(received("burst"), 1000);
    EXPECT_EQ(_agent.stop(SIGTERM), 0);
    expectExactlyOnce("burst", 1000);
}

// Copy-and-truncate as logrotate does it (`copytruncate`, numbered copies kept): the numbered copies
// move up one, the file is copied to app.log.1 and truncated in place.
void copyTruncate(const std::string& path, int rotation)
{
    for (int n = rotation - 1; n >= 1; --n) {
        fs::rename(path + "." + std::to_string(n), path + "." + std::to_string(n + 1));
    }
    fs::copy_file(path, path + ".1");
    fs::resize_file(path, 0);
}

// A file that starts with a 3-line banner; a copy-and-truncate when little more than the banner was
// written; then a busy writer and a copy-and-truncate every 200 ms (logrotate's rounds of seconds,
// scaled down). Twenty files in
// turn, each with its own copies: every line arrives, none twice. Each copy is made once the agent has
// read into what it holds (a line of it arrived), however busy the machine: a reader that never saw a
// text before it was copied and truncated cannot tell its copy, and that is no fault to find here. The
// agent may still be behind the writer then: the rest is in the copy.
TEST_F(WatchSourcesBannerCopyTruncate, NoCopyIsLostAfterAnEarlySmallCopy)
{
    const std::string logs = makeDirectory("logs");
    source(1, logs, "*.log");
    ASSERT_NO_FATAL_FAILURE(startReading({logs + "/probe.log"}));
    for (int run = 0; run < 20; ++run) {
        const std::string tag = "banner" + std::to_string(run);
        const std::string path = logs + "/run-" + std::to_string(run) + ".log";
        LogWriter writer(path, tag);
        writer.append(3);
        ASSERT_TRUE(_collector.waitForLines([&](const auto& lines) { return numbersOf(tag, lines).size() >= 3; }))
            << _agent.output();
        writer.append(2);
        copyTruncate(path, 1);
        for (int rotation = 2; rotation <= 3; ++rotation) {
            // About 4,000 lines/s for 0.2 s.
            const std::size_t first = writer.next();
            for (int burst = 0; burst < 20; ++burst) {
                writer.append(40);
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
            ASSERT_TRUE(_collector.waitForLines([&](const auto& lines) {
                const auto numbers = numbersOf(tag, lines);
                return std::any_of(numbers.begin(), numbers.end(), [first](std::size_t number) { return number >= first; });
            })) << "run " << run << ", rotation " << rotation << "\n" << _agent.output();
            copyTruncate(path, rotation);
        }
        writer.append(10);
        const std::size_t total = writer.next();
        EXPECT_TRUE(_collector.waitForLines(
            [&](const auto& lines) { return missingFrom(numbersOf(tag, lines), firstNumbers(total)).empty(); }))
            << "run " << run << ": " << describeDelivery(received(tag), total) << "\n" << _agent.output();
        if (::testing::Test::HasFailure()) {
            break;
        }
    }
    EXPECT_TRUE(deliveredThenSettled("banner0", 5, logs + "/settled.log"));
    EXPECT_EQ(_agent.stop(SIGTERM), 0);
    for (int run = 0; run < 20 && !::testing::Test::HasFailure(); ++run) {
        const std::string tag = "banner" + std::to_string(run);
        EXPECT_TRUE(duplicatesIn(received(tag)).empty()) << tag << ": duplicated " << describe(duplicatesIn(received(tag))) << "\n" << _agent.output();
    }
}

// Starts Debian's logrotate with `copytruncate` and `rotate 1000` on path, once; false when it cannot
// be started. With oldDirectory, the copies are made there, and logrotate's own files (settings, state)
// are kept in it too, not beside path, as a system keeps them elsewhere. The settings name pattern when
// one is given (`logs/*.log`: logrotate then lists the directory before it opens the file), else path;
// a prerotate command runs just before each copy.
bool startLogrotateCopyTruncate(ChildProcess& logrotate, const std::string& path,
                                const std::string& oldDirectory = std::string(),
                                const std::string& pattern = std::string(),
                                const std::string& prerotate = std::string())
{
    const std::string files =
        oldDirectory.empty() ? path : oldDirectory + "/" + fs::path(path).filename().string();
    const std::string conf = files + ".logrotate";
    if (!fs::exists(conf)) {
        writeFile(conf, (pattern.empty() ? path : pattern) + " {\n  copytruncate\n  rotate 1000\n  missingok\n  nocompress\n" +
                            (oldDirectory.empty() ? std::string() : "  olddir " + oldDirectory + "\n") +
                            (prerotate.empty() ? std::string() : "  prerotate\n    " + prerotate + "\n  endscript\n") +
                            "}\n");
    }
    // As Debian's logrotate service runs it: at nice 19 and the lowest best-effort I/O priority. On a
    // busy machine a reader at the usual priority then wakes to a copy under way before its truncation
    // does, as it would there.
    return logrotate.start({"/usr/bin/nice", "-n", "19", "/usr/bin/ionice", "-t", "-c", "2", "-n", "7",
                            "/usr/sbin/logrotate", "-f", "-s", files + ".logrotate-state", conf},
                           {}, {}, files + ".logrotate-out", files + ".logrotate-err");
}

// The same, run to its end; false when it failed.
bool logrotateCopyTruncate(const std::string& path)
{
    ChildProcess logrotate;
    return startLogrotateCopyTruncate(logrotate, path) && waitUntil([&] { return logrotate.exitCode() != -1; }) &&
           logrotate.exitCode() == 0;
}

// The numbers of tag's whole lines in the files of directory. A copy made while its file was written
// may end inside a line, whose rest was truncated away before anyone read it: that line is in no copy.
std::vector<std::size_t> numbersOnDisk(const std::string& tag, const std::string& directory)
{
    std::vector<std::string> lines;
    for (fs::directory_iterator it(directory), end; it != end; ++it) {
        std::string text = readFile(it->path().string());
        text.erase(text.find_last_of('\n') == std::string::npos ? 0 : text.find_last_of('\n') + 1);
        std::istringstream whole(text);
        for (std::string line; std::getline(whole, line);) {
            lines.push_back(line);
        }
    }
    auto numbers = numbersOf(tag, lines);
    std::sort(numbers.begin(), numbers.end());
    return numbers;
}

// The collector is down while a writer that keeps app.log open writes about 2,000 lines a second
// and logrotate copies and truncates it four times, a second apart: the writer goes on while each
// copy is made, so the agent's last look before a truncation may have seen lines the copy does not
// hold. When the collector is back, every line that a copy or the file holds arrives once.
TEST_F(WatchSourcesCopiesWhileWaiting, EveryLineTheCopiesHoldArrivesOnceAfterAnOutage)
{
    const std::string logs = makeDirectory("logs");
    const std::string path = logs + "/app.log";
    source(1, logs, "app.log");
    ASSERT_NO_FATAL_FAILURE(startReading({path}));
    LogWriter writer(path, "waits");
    writer.append(100);
    ASSERT_TRUE(delivered("waits", 100)) << _agent.output();
    _collector.stop();
    std::atomic<bool> writing{true};
    std::thread writes([&] {
        while (writing) {
            writer.append(20);
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    });
    const std::string state = makeDirectory("logrotate");
    for (int rotation = 1; rotation <= 4; ++rotation) {
        std::this_thread::sleep_for(std::chrono::seconds(1));
        EXPECT_TRUE(logrotateCopyTruncate(path)) << "rotation " << rotation;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    writing = false;
    writes.join();
    for (const char* name : {".logrotate", ".logrotate-state", ".logrotate-out", ".logrotate-err"}) {
        fs::rename(path + name, state + "/app" + name);
    }
    ASSERT_TRUE(_collector.start());
    const std::vector<std::size_t> onDisk = numbersOnDisk("waits", logs);
    EXPECT_TRUE(_collector.waitForLines(
        [&](const auto& lines) { return missingFrom(numbersOf("waits", lines), onDisk).empty(); }))
        << "missing " << describe(missingFrom(received("waits"), onDisk)) << "\n" << _agent.output();
    EXPECT_TRUE(deliveredThenSettled("waits", 0, path));
    EXPECT_EQ(_agent.stop(SIGTERM), 0);
    EXPECT_TRUE(duplicatesIn(received("waits")).empty()) << describe(duplicatesIn(received("waits")));
}

// A writer that keeps its log open and writes 10 lines every 20 ms on a thread of its own, as a busy
// application does, until it is stopped; held, it writes nothing until it is released.
class BusyWriter {
public:
    explicit BusyWriter(LogWriter& writer) : _writer(writer), _written(writer.next()), _thread([this] { run(); }) {}
    ~BusyWriter() { stop(); }
    BusyWriter(const BusyWriter&) = delete;
    BusyWriter& operator=(const BusyWriter&) = delete;

    // Once this returns nothing is written until release; the number after the last line written.
    std::size_t hold()
    {
        std::lock_guard<std::mutex> lock(_mutex);
        _held = true;
        return _writer.next();
    }
    void release()
    {
        std::lock_guard<std::mutex> lock(_mutex);
        _held = false;
    }
    // The number after the last line written: a write under way when this is asked counts.
    std::size_t next()
    {
        std::lock_guard<std::mutex> lock(_mutex);
        return _writer.next();
    }
    // The same, without waiting for a write under way.
    std::size_t written() const { return _written; }
    void stop()
    {
        _running = false;
        if (_thread.joinable()) {
            _thread.join();
        }
    }

private:
    void run()
    {
        while (_running) {
            {
                std::lock_guard<std::mutex> lock(_mutex);
                if (!_held) {
                    _writer.append(10);
                    _written = _writer.next();
                }
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }

    LogWriter& _writer;
    std::mutex _mutex;
    bool _held = false;
    std::atomic<bool> _running{true};
    std::atomic<std::size_t> _written;
    std::thread _thread;
};

// Where in lines (in the order received) the line of tag numbered number came; lines.size() when it
// did not.
std::size_t positionOf(const std::string& tag, std::size_t number, const std::vector<std::string>& lines)
{
    char head[64];
    std::snprintf(head, sizeof(head), "e2e-%s-%08zu", tag.c_str(), number);
    const auto found = std::find_if(lines.begin(), lines.end(),
                                    [&head](const std::string& line) { return line.find(head) != std::string::npos; });
    return static_cast<std::size_t>(found - lines.begin());
}

// Copy-and-truncate as copytruncate does it, through descriptor, the log opened for it: what it holds
// goes into copy, then it is truncated. False when a step failed.
bool copyThenTruncate(int descriptor, const std::string& copy)
{
    std::ofstream out(copy, std::ios::binary);
    char buffer[64 * 1024];
    for (off_t at = 0;;) {
        const ssize_t got = ::pread(descriptor, buffer, sizeof buffer, at);
        if (got < 0) {
            return false;
        }
        if (got == 0) {
            break;
        }
        out.write(buffer, got);
        at += got;
    }
    out.close();
    return out && ::ftruncate(descriptor, 0) == 0;
}

// The numbers of those lines that no copy window holds: a window [first, end) is a run of numbers
// written while a copy was made.
std::vector<std::size_t> outside(const std::vector<std::size_t>& numbers,
                                 const std::vector<std::pair<std::size_t, std::size_t>>& windows)
{
    std::vector<std::size_t> kept;
    std::copy_if(numbers.begin(), numbers.end(), std::back_inserter(kept), [&](std::size_t number) {
        return std::none_of(windows.begin(), windows.end(),
                            [number](const auto& window) { return number >= window.first && number < window.second; });
    });
    return kept;
}

// logrotate copies app.log into another directory (`olddir`) and truncates it, three times, while a
// busy writer that keeps it open writes about 500 lines (2 MB) a second: the copies are where the copy
// search does not look, so the lines must be read before each truncation. logrotate's prerotate
// script holds each copy until the test lets it go: the writer pauses, every line it wrote has
// arrived, and it goes on as logrotate copies. A line written from then until logrotate ended may be
// read only after the truncation, by any reader (how long a busy machine leaves the reader asleep is
// its own business); every other line that a copy or the file holds arrives, once.
void WatchSourcesCopiesInOldDir::expectLogrotateCopiesArrive(const OldDirCase& test, LogWriter& writer,
                                                             const std::string& old)
{
    const std::string path = test.logs + "/app.log";
    const std::string hold = makeDirectory("hold-" + test.tag);
    const std::string ready = hold + "/ready";
    const std::string go = hold + "/go";
    std::string prerotate = "touch " + ready + "\n    until [ -e " + go + " ]; do sleep 0.01; done";
    if (test.before == BeforeCopy::Listing) {
        prerotate += "\n    ls " + test.logs + " > /dev/null";
    } else if (test.before == BeforeCopy::OtherOpen) {
        prerotate += "\n    cat " + test.logs + "/other.txt > /dev/null";
    }
    BusyWriter busy(writer);
    // The lines written while each copy was made: from the release to logrotate's end.
    std::vector<std::pair<std::size_t, std::size_t>> copying;
    for (int rotation = 1; rotation <= 3; ++rotation) {
        // A log of some size, whose copy (synced before the truncation) takes logrotate a while.
        const std::size_t from = busy.written();
        ASSERT_TRUE(waitUntil([&] { return busy.written() >= from + 400; })) << "rotation " << rotation;
        fs::remove(ready);
        fs::remove(go);
        // Held from logrotate's start (slow at nice 19 on a busy machine) until the copy may begin: the
        // log does not grow meanwhile.
        const std::size_t first = busy.hold();
        ChildProcess logrotate;
        // Whatever happens, the script goes on at the end, and never outlives the test.
        struct LetGo {
            const std::string& go;
            ~LetGo()
            {
                if (!fs::exists(go)) {
                    writeFile(go, "");
                }
            }
        } letGo{go};
        ASSERT_TRUE(startLogrotateCopyTruncate(logrotate, path, old,
                                               test.before == BeforeCopy::Glob ? test.logs + "/*.log" : std::string(),
                                               prerotate))
            << "rotation " << rotation;
        const std::vector<std::size_t> required = outside(firstNumbers(first), copying);
        ASSERT_TRUE(_collector.waitForLines(
            [&](const auto& lines) { return missingFrom(numbersOf(test.tag, lines), required).empty(); }))
            << "rotation " << rotation << ": missing " << describe(missingFrom(received(test.tag), required)) << "\n"
            << _agent.output();
        ASSERT_TRUE(waitUntil([&] { return fs::exists(ready) || logrotate.exitCode() != -1; }) && fs::exists(ready))
            << "rotation " << rotation << ": " << readFile(old + "/app.log.logrotate-err");
        busy.release();
        writeFile(go, "");
        EXPECT_TRUE(waitUntil([&] { return logrotate.exitCode() != -1; }) && logrotate.exitCode() == 0)
            << "rotation " << rotation << ": " << readFile(old + "/app.log.logrotate-err");
        copying.emplace_back(first, busy.next());
    }
    busy.stop();
    std::vector<std::size_t> onDisk = numbersOnDisk(test.tag, test.logs);
    const std::vector<std::size_t> copied = numbersOnDisk(test.tag, old);
    onDisk.insert(onDisk.end(), copied.begin(), copied.end());
    std::sort(onDisk.begin(), onDisk.end());
    const std::vector<std::size_t> required = outside(onDisk, copying);
    EXPECT_TRUE(_collector.waitForLines(
        [&](const auto& lines) { return missingFrom(numbersOf(test.tag, lines), required).empty(); }))
        << "missing " << describe(missingFrom(received(test.tag), required)) << " (and "
        << missingFrom(received(test.tag), onDisk).size() - missingFrom(received(test.tag), required).size()
        << " written while a copy was made) of " << onDisk.size() << "\n"
        << _agent.output();
}

// The test copies app.log itself, as copytruncate does, in rounds with lines that nothing but the
// copier's open tells of: they are written through a link to the file from a directory no source
// follows, so the log's directory says nothing of them. The copier opens app.log and holds it open
// until those lines arrived, then copies and truncates. The agent reads on that open; a reader that
// leaves it unheeded finds the lines only at its next look at every file, which on a real copy comes
// after the truncation. That look reads control.log (written the same way, just before them) ahead of
// app.log, as the agent takes its sources in the order of their uuids: the control line would then
// arrive first. So in one round at least the lines come before the control line; a round where the
// agent was so late that its look at every file fell due meanwhile tells nothing, and another is made,
// up to twelve.
void WatchSourcesCopiesInOldDir::expectReadOnTheCopiersOpen(const OldDirCase& test, LogWriter& writer,
                                                            LogWriter& control, const std::string& old)
{
    const std::string path = test.logs + "/app.log";
    const std::string link = makeDirectory("link-" + test.tag) + "/app.log";
    fs::create_hard_link(path, link);
    const std::string tag = "open-" + test.tag;
    LogWriter unnoticed(link, tag);
    int readOnOpen = 0;
    int round = 0;
    while (round < 12 && (round < 3 || readOnOpen == 0)) {
        ++round;
        SCOPED_TRACE("round " + std::to_string(round));
        // A line through the log's own name: once it arrived, the agent has taken up all its directory
        // said (the last truncation too), and it watches app.log's opens again.
        const std::size_t mark = writer.append(1) - 1;
        ASSERT_TRUE(arrivesAfter(test.tag, mark - 1)) << _agent.output();
        ASSERT_TRUE(waitUntil([&] { return watchedInodes(_agent.pid()).count(inodeOf(path)) != 0; }))
            << "the opens of " << path << " are not watched\n" << _agent.output();
        const std::size_t controlLine = control.next();
        control.append(1);
        // One line more each round: an open that finds the file of the size and modification second it
        // had at the open before is taken to bring nothing new.
        const std::size_t first = unnoticed.next();
        unnoticed.append(4 + round);
        // The directory listed as logrotate's `logs/*.log` lists it, or another file of it opened.
        if (test.before == BeforeCopy::Glob || test.before == BeforeCopy::Listing) {
            for (fs::directory_iterator it(test.logs), end; it != end; ++it) {
            }
        } else if (test.before == BeforeCopy::OtherOpen) {
            readFile(test.logs + "/other.txt");
        }
        const int copier = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
        ASSERT_GE(copier, 0) << path;
        const bool arrived = _collector.waitForLines([&](const auto& lines) {
            return missingFrom(numbersOf(tag, lines), firstNumbers(unnoticed.next())).empty();
        });
        const auto lines = _collector.lines();
        if (arrived && positionOf(tag, first, lines) < positionOf("control", controlLine, lines)) {
            ++readOnOpen;
        }
        EXPECT_TRUE(copyThenTruncate(copier, old + "/app.log.held-" + std::to_string(round))) << path;
        ::close(copier);
        ASSERT_TRUE(arrived) << "missing " << describe(missingFrom(received(tag), firstNumbers(unnoticed.next())))
                             << "\n" << _agent.output();
        ASSERT_TRUE(_collector.waitForLines([&](const auto& lines) {
            return missingFrom(numbersOf("control", lines), firstNumbers(control.next())).empty();
        })) << _agent.output();
    }
    EXPECT_GT(readOnOpen, 0) << "in " << round << " rounds the lines of " << path
                             << " that only the copier's open told of came after the control line written before "
                                "them: they were read at the look at every file, not on the open\n"
                             << _agent.output();
}

// Each case follows its app.log with a source of its own and goes through both: logrotate's copies
// into another directory, and the test's own copies with lines only the copier's open tells of. The
// cases: a plain source; the log one and two wildcard levels down (sources on `logs/*` and
// `logs/*/*`), whose directory is watched as a plain source's is; and what comes just before each
// copy in the log's directory, none of which may keep the agent from being told that the followed
// file is opened for its copy: logrotate's settings naming `logs/*.log` (it lists the directory,
// then opens the file to copy it), a listing of the directory, and an open of a file no source
// follows. control.log, in a source of its own that each look at every file reads first, tells the
// copier's open from that look.
TEST_F(WatchSourcesCopiesInOldDir, EveryLineACopyInAnotherDirectoryHoldsArrivesOnce)
{
    const std::string one = makeDirectory("one");
    const std::string two = makeDirectory("two");
    fs::create_directories(one + "/a");
    fs::create_directories(two + "/a/b");
    const std::vector<OldDirCase> cases = {
        {"olddir", makeDirectory("logs-olddir"), std::string(), "app.log", BeforeCopy::Nothing},
        {"level-one", one + "/a", one + "/*", "app.log", BeforeCopy::Nothing},
        {"level-two", two + "/a/b", two + "/*/*", "app.log", BeforeCopy::Nothing},
        {"pattern", makeDirectory("logs-pattern"), std::string(), "*.log", BeforeCopy::Glob},
        {"listed", makeDirectory("logs-listed"), std::string(), "*.log", BeforeCopy::Listing},
        {"other", makeDirectory("logs-other"), std::string(), "*.log", BeforeCopy::OtherOpen},
    };
    // Source 1: its uuid comes before those of the cases' sources.
    const std::string controls = makeDirectory("control");
    source(1, controls, "control.log");
    std::vector<std::string> probes{controls + "/control.log"};
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const OldDirCase& test = cases[i];
        writeFile(test.logs + "/other.txt", "not followed\n");
        source(static_cast<int>(i + 2), test.sourceDirectory.empty() ? test.logs : test.sourceDirectory, test.files);
        probes.push_back(test.logs + "/app.log");
    }
    ASSERT_NO_FATAL_FAILURE(startReading(probes));
    const std::string controlLink = makeDirectory("link-control") + "/control.log";
    fs::create_hard_link(controls + "/control.log", controlLink);
    LogWriter control(controlLink, "control");
    for (const OldDirCase& test : cases) {
        SCOPED_TRACE(test.tag);
        const std::string old = makeDirectory("old-" + test.tag);
        // Lines of 4 KB: a copy takes logrotate some milliseconds, as a log of some size does.
        LogWriter writer(test.logs + "/app.log", test.tag, 4000);
        ASSERT_NO_FATAL_FAILURE(expectLogrotateCopiesArrive(test, writer, old));
        ASSERT_NO_FATAL_FAILURE(expectReadOnTheCopiersOpen(test, writer, control, old));
        EXPECT_TRUE(deliveredThenSettled(test.tag, 0, test.logs + "/app.log"));
        for (const std::string& tag : {test.tag, "open-" + test.tag}) {
            EXPECT_TRUE(duplicatesIn(received(tag)).empty()) << tag << ": " << describe(duplicatesIn(received(tag)));
        }
    }
    EXPECT_EQ(_agent.stop(SIGTERM), 0);
}

// Eight rounds; on every other one the agent is stopped, app.log is copied to app.log.N and
// truncated, a few lines are written, and the agent starts again: what the copies hold arrives,
// each line once, with no WARNING of a loss.
TEST_F(WatchSourcesCopiesWhileStopped, ACopyMadeWhileTheAgentIsStoppedIsReadFromItsSavedPosition)
{
    const std::string logs = makeDirectory("logs");
    const std::string path = logs + "/app.log";
    source(1, logs, "app.log");
    ASSERT_NO_FATAL_FAILURE(startReading({path}));
    LogWriter writer(path, "stopped");
    int copies = 0;
    for (int round = 0; round < 8; ++round) {
        writer.append(300);
        if (round % 2 == 0) {
            ASSERT_TRUE(delivered("stopped", writer.next())) << _agent.output();
            continue;
        }
        // Read up to somewhere in the middle of the round: the stop saves a position inside the file.
        ASSERT_TRUE(waitUntil([&] { return received("stopped").size() > writer.next() - 300; })) << _agent.output();
        writer.append(100);
        ASSERT_EQ(_agent.stop(SIGINT), 0) << _agent.output();
        writer.append(50);
        ASSERT_NO_FATAL_FAILURE(copyTruncate(path, ++copies));
        writer.append(20);
        ASSERT_TRUE(_agent.start());
    }
    EXPECT_TRUE(deliveredThenSettled("stopped", writer.next(), path))
        << describeDelivery(received("stopped"), writer.next()) << "\n" << _agent.output();
    EXPECT_EQ(_agent.stop(SIGTERM), 0);
    expectExactlyOnce("stopped", writer.next());
    EXPECT_TRUE(warningsAbout(_agent.output(), path).empty()) << _agent.output();
}

// A source on logs/app.d (a directory whose name holds a dot) with the pattern *.log, beside logs/y.log:
// the five lines of app.d/x.log arrive, none of y.log.
TEST_F(WatchSourcesDottedDirectory, ASourceOnADottedDirectoryReadsThatDirectoryNotItsParent)
{
    const std::string logs = makeDirectory("logs");
    const std::string dotted = logs + "/app.d";
    fs::create_directories(dotted);
    source(1, dotted, "*.log");
    ASSERT_TRUE(Agent::importSettings(_settings.json()));
    ASSERT_TRUE(_agent.start());
    // A probe line into a file of each directory until one arrives: the source reads then.
    ASSERT_TRUE(probeUntilEitherArrives(dotted, logs)) << _agent.output();
    ASSERT_TRUE(received("parent-probe").empty())
        << "logs/probe.log was read, logs/app.d/probe.log " << (received("dotted-probe").empty() ? "not" : "too")
        << "\n" << _agent.output();

    LogWriter(logs + "/y.log", "parent").append(5);
    LogWriter(dotted + "/x.log", "dotted").append(5);
    EXPECT_TRUE(deliveredThenSettled("dotted", 5, dotted + "/settled.log"))
        << "sent " << received("dotted").size() << " of 5 lines of logs/app.d/x.log\n" << _agent.output();
    EXPECT_EQ(_agent.stop(SIGTERM), 0);
    expectExactlyOnce("dotted", 5);
    EXPECT_TRUE(received("parent").empty()) << "sent " << received("parent").size() << " of 5 lines of logs/y.log";
    EXPECT_TRUE(received("parent-probe").empty());
}

// Source 1 on logs/late/app.d with the pattern *.log, imported while only logs/late is there (and
// written to): the stored source keeps its directory as given; once app.d is made, the five lines of
// app.d/x.log arrive and none of logs/late.
TEST_F(WatchSourcesLateDottedDirectory, ADottedDirectoryMadeAfterTheStartIsReadNotItsParent)
{
    const std::string late = makeDirectory("late");
    const std::string dotted = late + "/app.d";
    LogWriter parent(late + "/top.log", "parent");
    parent.append(5);
    source(1, dotted, "*.log");
    // A second source tells when the agent reads.
    source(2, _a, "*.log");
    ASSERT_NO_FATAL_FAILURE(startReading({_a + "/probe.log"}));
    parent.append(5);

    fs::create_directories(dotted);
    ASSERT_TRUE(probeUntilEitherArrives(dotted, late)) << _agent.output();
    ASSERT_TRUE(received("parent-probe").empty())
        << "logs/late/probe.log was read, logs/late/app.d/probe.log "
        << (received("dotted-probe").empty() ? "not" : "too") << "\n" << _agent.output();

    LogWriter(dotted + "/x.log", "dotted").append(5);
    parent.append(5);
    EXPECT_TRUE(deliveredThenSettled("dotted", 5, dotted + "/settled.log"))
        << "sent " << received("dotted").size() << " of 5 lines of logs/late/app.d/x.log\n" << _agent.output();
    EXPECT_EQ(_agent.stop(SIGTERM), 0);
    expectExactlyOnce("dotted", 5);
    EXPECT_TRUE(received("parent").empty()) << "sent " << received("parent").size()
                                            << " of 15 lines of logs/late/top.log";

    boost::property_tree::ptree local;
    Velto::RegistrySource(Velto::localSettingsKeyPath(), 0).read(local, Velto::SettingsSource::ReadAll);
    const std::string stored = local.get("Log.Log1", "");
    EXPECT_NE(stored.find("dirfilter=\"" + dotted + "\"filefilter=\"*.log\""), std::string::npos) << stored;
}

}  // namespace

// The system's limit of watches (60 here, in a namespace of the agent's own) is reached: 41 followed
// files in one directory take most of it with the watches of their opens when ten directories are
// made under a wildcard source. The directories come first: each of them is watched and its file read,
// one WARNING says how many followed files' opens are not watched, and another says they are watched
// again once files that were followed are deleted.
TEST_F(WatchSourcesWatchBudget, DirectoriesComeFirstWhenTheSystemsLimitOfWatchesIsReached)
{
    const std::string many = makeDirectory("many");
    for (int i = 0; i < 40; ++i) {
        writeFile(many + "/f" + std::to_string(i) + ".log", "");
    }
    const std::string tree = makeDirectory("tree");
    fs::create_directories(tree + "/a");
    source(1, many, "*.log");
    source(2, tree + "/*", "app.log");
    _agent.limitWatches(60);
    ASSERT_NO_FATAL_FAILURE(startReading({many + "/probe.log", tree + "/a/app.log"}));
    std::vector<std::string> directories{many, tree, tree + "/a"};
    for (int i = 0; i < 10; ++i) {
        directories.push_back(tree + "/d" + std::to_string(i));
        fs::create_directories(directories.back());
        LogWriter(directories.back() + "/app.log", "later" + std::to_string(i)).append(1);
    }
    for (int i = 0; i < 10; ++i) {
        EXPECT_TRUE(delivered("later" + std::to_string(i), 1)) << _agent.output();
    }
    const auto unwatched = [&] {
        std::vector<std::string> missing;
        const auto inodes = watchedInodes(_agent.pid());
        for (const auto& directory : directories) {
            if (inodes.count(inodeOf(directory)) == 0) {
                missing.push_back(directory);
            }
        }
        return missing;
    };
    EXPECT_TRUE(waitUntil([&] { return unwatched().empty(); }))
        << unwatched().size() << " directories not watched, first " << unwatched().front() << "\n"
        << _agent.output();
    EXPECT_TRUE(waitUntil([&] { return _agent.output().find("followed log files are not watched") != std::string::npos; }))
        << _agent.output();
    EXPECT_EQ(_agent.output().find("cannot be followed as they happen"), std::string::npos) << _agent.output();

    for (int i = 0; i < 30; ++i) {
        fs::remove(many + "/f" + std::to_string(i) + ".log");
    }
    EXPECT_TRUE(waitUntil([&] { return _agent.output().find("every followed log file are watched again") != std::string::npos; }))
        << _agent.output();
    EXPECT_TRUE(unwatched().empty()) << _agent.output();
    EXPECT_EQ(_agent.stop(SIGTERM), 0);
}

namespace {

std::size_t occurrences(const std::string& text, const std::string& part)
{
    std::size_t count = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) {
        ++count;
    }
    return count;
}

}  // namespace

// The system's limit of watches (30 here) is reached by directories alone when 40 are made at once
// under a wildcard source: those beyond it are said in one WARNING with how many, their files are read
// all the same, and one more WARNING says every directory is followed again once they are removed.
TEST_F(WatchSourcesWatchBudget, DirectoriesBeyondTheLimitOfWatchesAreSaidOnceWithHowMany)
{
    const std::string tree = makeDirectory("tree");
    fs::create_directories(tree + "/a");
    source(1, tree + "/*", "app.log");
    _agent.limitWatches(30);
    ASSERT_NO_FATAL_FAILURE(startReading({tree + "/a/app.log"}));
    // The agent is held while they are made, so that it finds them all in one look however busy the
    // machine is: the WARNING counts what a look finds beyond the limit.
    ASSERT_EQ(kill(_agent.pid(), SIGSTOP), 0);
    for (int i = 0; i < 40; ++i) {
        fs::create_directories(tree + "/d" + std::to_string(i));
        LogWriter(tree + "/d" + std::to_string(i) + "/app.log", "later" + std::to_string(i)).append(1);
    }
    ASSERT_EQ(kill(_agent.pid(), SIGCONT), 0);
    for (int i = 0; i < 40; ++i) {
        EXPECT_TRUE(delivered("later" + std::to_string(i), 1)) << _agent.output();
    }
    const std::string beyond = "log directories cannot be followed as they happen (No space left on device; the "
                               "system's limit of watches, fs.inotify.max_user_watches, is reached)";
    EXPECT_TRUE(waitUntil([&] { return _agent.output().find(beyond) != std::string::npos; })) << _agent.output();
    EXPECT_EQ(occurrences(_agent.output(), "cannot be followed as they happen"), 1u) << _agent.output();

    for (int i = 0; i < 40; ++i) {
        fs::remove_all(tree + "/d" + std::to_string(i));
    }
    EXPECT_TRUE(waitUntil([&] {
        return _agent.output().find("Changes in every log directory are followed as they happen again") !=
               std::string::npos;
    })) << _agent.output();
    EXPECT_EQ(_agent.stop(SIGTERM), 0);
}

// The user's limit of notification instances (2 here, in a namespace of the agent's own) leaves the
// opens of the followed files without one: one WARNING says how many go unwatched and why, the files
// are read all along, and another WARNING says they are watched again once the limit is raised.
TEST_F(WatchSourcesWatchBudget, OpensWithoutANotificationInstanceAreSaidOnceAndOnceMoreWhenWatchedAgain)
{
    const std::string logs = makeDirectory("logs");
    for (int i = 0; i < 5; ++i) {
        writeFile(logs + "/f" + std::to_string(i) + ".log", "");
    }
    source(1, logs, "*.log");
    _agent.limitInstances(2);
    ASSERT_NO_FATAL_FAILURE(startReading({logs + "/probe.log"}));
    const std::string refused = "followed log files are not watched: the system's limit of notification instances, "
                                "fs.inotify.max_user_instances, is reached";
    EXPECT_TRUE(waitUntil([&] { return _agent.output().find(refused) != std::string::npos; })) << _agent.output();

    const std::string raise = "/usr/bin/nsenter --user --target " + std::to_string(_agent.pid()) +
                              " /bin/sh -c 'echo 128 > /proc/sys/user/max_inotify_instances'";
    ASSERT_EQ(std::system(raise.c_str()), 0);
    EXPECT_TRUE(waitUntil([&] {
        return _agent.output().find("every followed log file are watched again") != std::string::npos;
    })) << _agent.output();
    EXPECT_EQ(occurrences(_agent.output(), refused), 1u) << _agent.output();
    LogWriter(logs + "/f0.log", "after").append(3);
    EXPECT_TRUE(delivered("after", 3)) << _agent.output();
    EXPECT_EQ(_agent.stop(SIGTERM), 0);
}

// Log1 on a/*.log while a/a.log is written 20 lines a second; Log1 is stored again with the file
// filter k*.log, as a hand edit or an import leaves it, and the agent's settings check (every second
// here) starts its services again: a.log's lines stop at once, however long it goes on growing, and
// keep.log, still taken, goes on from its position, each line once.
TEST_F(WatchSourcesNarrowed, ASourceNarrowedAtTheSettingsCheckLetsGoOfTheFileItLeavesOut)
{
    struct CheckTime {
        CheckTime() { ::setenv("ORVANE_CHECK_TIME", "1", 1); }
        ~CheckTime() { ::unsetenv("ORVANE_CHECK_TIME"); }
    } checkTime;
    const auto text = [this](const std::string& pattern) {
        return "logtype=0logval=\"\"linetype=0lineval=\"1\"watchtype=0watchval=\"1\"dirfilter=\"" + _a +
               "\"filefilter=\"" + pattern + "\"features=0state=1uuid=6e2e0000-0000-4000-8000-000000000001";
    };
    _settings.set("Log", "Log1", text("*.log"));
    ASSERT_NO_FATAL_FAILURE(startReading({_a + "/a.log"}));
    LogWriter keep(_a + "/keep.log", "kept");
    keep.append(5);
    ASSERT_TRUE(delivered("kept", 5)) << _agent.output();

    std::atomic<bool> writing{true};
    std::thread writer([&] {
        LogWriter narrowed(_a + "/a.log", "narrowed");
        while (writing) {
            narrowed.append(1);
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    });
    const bool arriving = waitUntil([&] { return received("narrowed").size() >= 10; });
    const bool stored = runRegistryTool(
        {"add", "HKLM\\" + Velto::localSettingsKeyPath() + "\\Log", "Log1", "REG_SZ", text("k*.log")});
    const bool reset = waitUntil([&] { return _agent.output().find("Agent Internal Reset") != std::string::npos; });
    // The services have started again once keep.log's next lines arrive: whatever of a.log was read
    // before the reset has arrived by then too.
    keep.append(5);
    const bool keptAfterReset = delivered("kept", 10);
    const std::size_t atTheReset = received("narrowed").size();
    std::this_thread::sleep_for(std::chrono::seconds(3));
    keep.append(5);
    const bool keptLater = delivered("kept", 15);
    writing = false;
    writer.join();
    ASSERT_TRUE(arriving && stored && reset && keptAfterReset && keptLater) << _agent.output();
    EXPECT_EQ(received("narrowed").size(), atTheReset) << _agent.output();
    expectExactlyOnce("kept", 15);
    EXPECT_EQ(_agent.stop(SIGTERM), 0);
}

// Log1 read three lines of a/app.log; stopped, stored by hand with a custom log type the agent cannot
// take, started (named and skipped), three lines written, stopped, stored again as it was under the
// same uuid, started: the three lines written while it was skipped arrive, once.
TEST_F(WatchSourcesSetAside, ASkippedSourceMendedUnderItsUuidReadsWhatWasWrittenMeanwhile)
{
    const std::string key = "HKLM\\" + Velto::localSettingsKeyPath() + "\\Log";
    const auto text = [this](const std::string& type) {
        return type + "linetype=0lineval=\"1\"watchtype=0watchval=\"1\"dirfilter=\"" + _a +
               "\"filefilter=\"*.log\"features=0state=1uuid=6e2e0000-0000-4000-8000-000000000001";
    };
    const std::string taken = text("logtype=0logval=\"\"");
    _settings.set("Log", "Log1", taken);
    source(2, _b, "*.log");
    // Each start is known to read once a line of a file of b of its own arrives.
    int starts = 0;
    const auto start = [&] {
        ASSERT_TRUE(_agent.start());
        const std::string tag = "start" + std::to_string(++starts);
        LogWriter probe(_b + "/" + tag + ".log", tag);
        ASSERT_TRUE(waitUntil([&] {
            probe.append(1);
            return waitUntil([&] { return !received(tag).empty(); },
                             std::chrono::milliseconds(250));
        })) << _agent.output();
    };
    ASSERT_TRUE(Agent::importSettings(_settings.json()));
    ASSERT_NO_FATAL_FAILURE(start());
    LogWriter app(_a + "/app.log", "app");
    app.append(3);
    ASSERT_TRUE(delivered("app", 3)) << _agent.output();
    ASSERT_EQ(_agent.stop(SIGTERM), 0) << _agent.output();

    ASSERT_TRUE(runRegistryTool({"add", key, "Log1", "REG_SZ", text("logtype=12logval=\"My App\"")}));
    ASSERT_NO_FATAL_FAILURE(start());
    app.append(3);
    const std::string skipped = _agent.output();
    ASSERT_EQ(_agent.stop(SIGTERM), 0) << _agent.output();
    EXPECT_NE(skipped.find("Log1"), std::string::npos) << skipped;

    ASSERT_TRUE(runRegistryTool({"add", key, "Log1", "REG_SZ", taken}));
    ASSERT_NO_FATAL_FAILURE(start());
    app.append(1);
    EXPECT_TRUE(delivered("app", 7)) << _agent.output();
    expectExactlyOnce("app", 7);
    EXPECT_EQ(_agent.stop(SIGTERM), 0);
}

// A file a source lets go of and takes back, while the agent runs (at its settings check, every second
// here) or while it is stopped, after the agent was stopped and started once (its sources come from the
// saved positions, as after any restart): no line of it arrives twice. a.log (tag "left") and
// keep.log (tag "kept") are written 20 lines a second throughout; keep.log, where both settings take
// it, arrives whole, each line once; a.log's lines go on arriving after it is taken back.
// a.log and keep.log, tagged "left" and "kept", each written a line every 50 ms on a thread of their
// own until stopped; the counts say how many lines each holds.
class TwoLogsWritten {
public:
    TwoLogsWritten(const std::string& left, const std::string& kept)
        : _thread([this, left, kept] {
              LogWriter leftLog(left, "left");
              LogWriter keptLog(kept, "kept");
              while (_writing) {
                  leftWritten = leftLog.append(1);
                  keptWritten = keptLog.append(1);
                  std::this_thread::sleep_for(std::chrono::milliseconds(50));
              }
          })
    {
    }
    ~TwoLogsWritten() { stop(); }
    TwoLogsWritten(const TwoLogsWritten&) = delete;
    TwoLogsWritten& operator=(const TwoLogsWritten&) = delete;

    void stop()
    {
        _writing = false;
        if (_thread.joinable()) {
            _thread.join();
        }
    }

    std::atomic<std::size_t> leftWritten{0};
    std::atomic<std::size_t> keptWritten{0};

private:
    std::atomic<bool> _writing{true};
    std::thread _thread;
};

struct TakenBack {
    const char* name;
    enum Change { FileFilter, Directory, WildcardDirectories } change;
    bool whileStopped;
};

class WatchSourcesTakenBack : public WatchSources, public ::testing::WithParamInterface<TakenBack> {};

TEST_P(WatchSourcesTakenBack, NoLineOfAFileALogSourceTakesBackArrivesTwice)
{
    struct CheckTime {
        CheckTime() { ::setenv("ORVANE_CHECK_TIME", "1", 1); }
        ~CheckTime() { ::unsetenv("ORVANE_CHECK_TIME"); }
    } checkTime;
    const TakenBack taken = GetParam();
    const std::string other = makeDirectory("other");
    std::string left = _a + "/a.log";
    std::string kept = _a + "/keep.log";
    std::pair<std::string, std::string> wide{_a, "*.log"};
    std::pair<std::string, std::string> narrow{_a, "k*.log"};
    if (taken.change == TakenBack::Directory) {
        narrow = {other, "*.log"};
    } else if (taken.change == TakenBack::WildcardDirectories) {
        fs::create_directories(_a + "/a/x");
        fs::create_directories(_a + "/k/x");
        left = _a + "/a/x/a.log";
        kept = _a + "/k/x/keep.log";
        wide = {_a + "/*/*", "*.log"};
        narrow = {_a + "/k*/*", "*.log"};
    }
    const bool keptThroughout = taken.change != TakenBack::Directory;
    const auto text = [](const std::pair<std::string, std::string>& place) {
        return "logtype=0logval=\"\"linetype=0lineval=\"1\"watchtype=0watchval=\"1\"dirfilter=\"" + place.first +
               "\"filefilter=\"" + place.second + "\"features=0state=1uuid=6e2e0000-0000-4000-8000-000000000001";
    };
    const auto store = [&text](const std::pair<std::string, std::string>& place) {
        return runRegistryTool(
            {"add", "HKLM\\" + Velto::localSettingsKeyPath() + "\\Log", "Log1", "REG_SZ", text(place)});
    };
    const auto resets = [this] { return occurrences(_agent.output(), "Agent Internal Reset"); };

    _settings.set("Log", "Log1", text(wide));
    ASSERT_NO_FATAL_FAILURE(startReading({kept}));
    ASSERT_EQ(_agent.stop(SIGTERM), 0) << _agent.output();
    ASSERT_TRUE(_agent.start());

    TwoLogsWritten writer(left, kept);
    bool steps = arrivesAfter("left", 10);
    const std::size_t resetsBefore = resets();
    steps = steps && store(narrow) && waitUntil([&] { return resets() > resetsBefore; });
    // Written while a.log is left out.
    std::this_thread::sleep_for(std::chrono::seconds(2));
    if (taken.whileStopped) {
        steps = steps && _agent.stop(SIGTERM) == 0 && store(wide) && _agent.start();
    } else {
        const std::size_t narrowedResets = resets();
        steps = steps && store(wide) && waitUntil([&] { return resets() > narrowedResets; });
    }
    steps = steps && arrivesAfter("left", writer.leftWritten.load()) &&
            arrivesAfter("kept", writer.keptWritten.load());
    writer.stop();
    ASSERT_TRUE(steps) << _agent.output();
    EXPECT_TRUE(deliveredThenSettled("kept", keptThroughout ? writer.keptWritten.load() : 0, left));
    const auto numbers = received("left");
    EXPECT_TRUE(duplicatesIn(numbers).empty())
        << "left: " << describeDelivery(numbers, writer.leftWritten.load());
    if (keptThroughout) {
        expectExactlyOnce("kept", writer.keptWritten.load());
    } else {
        EXPECT_TRUE(duplicatesIn(received("kept")).empty())
            << "kept: " << describeDelivery(received("kept"), writer.keptWritten.load());
    }
    EXPECT_EQ(_agent.stop(SIGTERM), 0);
}

// One instantiation per change, so that CTest runs them side by side.
INSTANTIATE_TEST_SUITE_P(FileFilter, WatchSourcesTakenBack,
                         ::testing::Values(TakenBack{"AtTheSettingsCheck", TakenBack::FileFilter, false},
                                           TakenBack{"WhileStopped", TakenBack::FileFilter, true}),
                         [](const ::testing::TestParamInfo<TakenBack>& info) { return std::string(info.param.name); });
INSTANTIATE_TEST_SUITE_P(Directory, WatchSourcesTakenBack,
                         ::testing::Values(TakenBack{"AtTheSettingsCheck", TakenBack::Directory, false},
                                           TakenBack{"WhileStopped", TakenBack::Directory, true}),
                         [](const ::testing::TestParamInfo<TakenBack>& info) { return std::string(info.param.name); });
INSTANTIATE_TEST_SUITE_P(WildcardDirectories, WatchSourcesTakenBack,
                         ::testing::Values(TakenBack{"AtTheSettingsCheck", TakenBack::WildcardDirectories, false},
                                           TakenBack{"WhileStopped", TakenBack::WildcardDirectories, true}),
                         [](const ::testing::TestParamInfo<TakenBack>& info) { return std::string(info.param.name); });

// Log1 on a/*.log while a.log and keep.log are written 20 lines a second; narrowed to k*.log and
// widened back at the settings check (every second here), and the agent is killed (SIGKILL) a second
// after the reset that takes a.log back, before its next save on the clock; lines go on being written
// for five seconds while it is down, then it starts: every line of either file written from the kill
// on arrives. What was read between the reset and the kill may come again, as after any kill.
class WatchSourcesKilledAfterTakingBack : public WatchSources {};

TEST_F(WatchSourcesKilledAfterTakingBack, WhatIsWrittenWhileTheAgentIsDownArrives)
{
    struct CheckTime {
        CheckTime() { ::setenv("ORVANE_CHECK_TIME", "1", 1); }
        ~CheckTime() { ::unsetenv("ORVANE_CHECK_TIME"); }
    } checkTime;
    const std::string left = _a + "/a.log";
    const std::string kept = _a + "/keep.log";
    const auto text = [this](const std::string& pattern) {
        return "logtype=0logval=\"\"linetype=0lineval=\"1\"watchtype=0watchval=\"1\"dirfilter=\"" + _a +
               "\"filefilter=\"" + pattern + "\"features=0state=1uuid=6e2e0000-0000-4000-8000-000000000001";
    };
    const auto storeAndReset = [&](const std::string& pattern) {
        const std::size_t before = occurrences(_agent.output(), "Agent Internal Reset");
        return runRegistryTool(
                   {"add", "HKLM\\" + Velto::localSettingsKeyPath() + "\\Log", "Log1", "REG_SZ", text(pattern)}) &&
               waitUntil([&] { return occurrences(_agent.output(), "Agent Internal Reset") > before; });
    };
    _settings.set("Log", "Log1", text("*.log"));
    ASSERT_NO_FATAL_FAILURE(startReading({kept}));

    TwoLogsWritten writer(left, kept);
    bool steps = arrivesAfter("left", 10) && storeAndReset("k*.log");
    std::this_thread::sleep_for(std::chrono::seconds(2));
    steps = steps && storeAndReset("*.log");
    std::this_thread::sleep_for(std::chrono::seconds(1));
    _agent.stop(SIGKILL);
    const bool killed = !_agent.running();
    const std::size_t leftAtTheKill = writer.leftWritten.load();
    const std::size_t keptAtTheKill = writer.keptWritten.load();
    std::this_thread::sleep_for(std::chrono::seconds(5));
    steps = steps && killed && _agent.start();
    const std::size_t leftAtTheStart = writer.leftWritten.load();
    const std::size_t keptAtTheStart = writer.keptWritten.load();
    steps = steps && arrivesAfter("left", leftAtTheStart) && arrivesAfter("kept", keptAtTheStart);
    writer.stop();
    ASSERT_TRUE(steps) << _agent.output();
    const auto expectArrived = [this](const std::string& tag, std::size_t kill, std::size_t start) {
        std::vector<std::size_t> whileDown;
        for (std::size_t number = kill; number < start; ++number) {
            whileDown.push_back(number);
        }
        _collector.waitForLines(
            [&](const auto& lines) { return missingFrom(numbersOf(tag, lines), whileDown).empty(); });
        const auto missing = missingFrom(received(tag), whileDown);
        EXPECT_TRUE(missing.empty()) << tag << ": of lines " << kill << "-" << start - 1
                                     << " (written while the agent was down), missing " << describe(missing) << "\n"
                                     << _agent.output();
    };
    expectArrived("left", leftAtTheKill, leftAtTheStart);
    expectArrived("kept", keptAtTheKill, keptAtTheStart);
    EXPECT_EQ(_agent.stop(SIGTERM), 0);
}
