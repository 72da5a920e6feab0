// Following files: a watch over a temporary directory of real files, polled the way the driver polls it,
// with a record sink of the test's own that answers as the event sink would.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <functional>
#include <memory>
#include <random>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <sys/resource.h>
#include <unistd.h>

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

#include "fakes/CertificateTestSupport.h"
#include "fakes/CryptoTestLog.h"
#include "fakes/DeletedOnOpen.h"
#include "fakes/ManualClock.h"
#include "fakes/TempDir.h"
#include "fakes/TestFiles.h"
#include "logaudit/Filter.h"
#include "logaudit/watch/Watch.h"
#include "logaudit/directives/WatchDirective.h"
#include "logaudit/watch/WatchFiles.h"
#include "logaudit/records/WatchMatch.h"
#include "logaudit/watch/WatchPath.h"
#include "velto/base/common.h"
#include "velto/filesystem/FileSystemObserver.h"
#include "velto/platform/files/ReadOnlyFile.h"

namespace {

using LogAudit::Watch;
using LogAudit::WatchDirective;
using LogAudit::WatchFiles;
using LogAudit::WatchMatch;
using LogAudit::WatchPath;

void writeFile(const std::string& path, const std::string& content, bool append = true)
{
    append ? OrvaneTest::appendFile(path, content) : OrvaneTest::writeFile(path, content);
}

void overwriteAt(const std::string& path, std::streamoff offset, const std::string& content)
{
    std::fstream out(path, std::ios::binary | std::ios::in | std::ios::out);
    out.seekp(offset);
    out << content;
}

std::string lines(std::size_t count, std::size_t length)
{
    std::string text;
    for (std::size_t i = 0; i < count; ++i) {
        text += std::string(length - 1, static_cast<char>('a' + i % 26)) + "\n";
    }
    return text;
}

struct Taken {
    std::string path;
    std::string text;
    bool operator==(const Taken& other) const { return path == other.path && text == other.text; }
};

// A watch of one source over a temporary directory. The sink answers true unless a test sets its
// answer; the record callback takes records the way the driver does.
class WatchFixture : public ::testing::Test {
protected:
    std::shared_ptr<WatchDirective> makeDirective(std::uint32_t features = 0, std::int32_t watchType = 0,
                                                  const std::string& watchValue = "1", std::int32_t logType = 0,
                                                  const std::string& fileFilter = "*.log")
    {
        auto directive = std::make_shared<WatchDirective>();
        directive->set(features, LogAudit::makeLogType(logType, ""), LogAudit::makeWatchType(watchType, watchValue),
                       LogAudit::makeLineType(0, "1"), dir.path().string(), fileFilter);
        directive->setStateNumber(1);
        return directive;
    }

    std::shared_ptr<Watch> makeWatch(const std::shared_ptr<WatchDirective>& directive,
                                     std::shared_ptr<WatchFiles> registry = nullptr)
    {
        files = registry ? registry : std::make_shared<WatchFiles>(time.clock());
        files->setDirective(directive);
        auto made = std::make_shared<Watch>(
            files, [this](const std::shared_ptr<WatchMatch>& match) { return takeRecords(match); }, 16384, true);
        EXPECT_TRUE(made->setup(directive));
        auto all = std::make_shared<LogAudit::Filter>();
        all->setStateNumber(1);
        made->setFilters({all});
        watches.push_back(made);
        return made;
    }

    // The observer holds its watch as a listener until the watch is torn down, as the driver does.
    void TearDown() override
    {
        for (const auto& watch : watches) {
            watch->teardown();
        }
    }

    // The driver's handling: each accepted record goes to the sink; the first refusal keeps the rest.
    Velto::PushResult takeRecords(const std::shared_ptr<WatchMatch>& match)
    {
        ++callbacks;
        while (const WatchMatch::Accepted* accepted = match->front()) {
            const Velto::PushResult answer = sink ? sink() : Velto::PushResult::Taken;
            if (answer == Velto::PushResult::Refused) {
                return answer;
            }
            taken.push_back({match->getPathText(), std::string(match->textOf(*accepted))});
            const bool remain = match->popFront();
            if (answer == Velto::PushResult::TakenNowFull) {
                return remain ? Velto::PushResult::Refused : answer;
            }
        }
        return Velto::PushResult::Taken;
    }

    std::vector<std::string> texts() const
    {
        std::vector<std::string> result;
        for (const Taken& t : taken) {
            result.push_back(t.text);
        }
        return result;
    }

    std::string file(const std::string& name) const { return dir.file(name); }
    std::shared_ptr<WatchPath> entry(const std::string& name) const
    {
        return files->findFile(Velto::utf8ToUtf16(file(name)));
    }
    // One timed scan of the monitor.
    void scan(const std::shared_ptr<Watch>& watch) { watch->getObserver()->scan(true, nullptr); }

    // A stop and start of the agent: the watch's registry saves its read states and goes, and a new
    // watch of the directive goes on from them in a registry of its own.
    std::shared_ptr<Watch> restart(const std::shared_ptr<Watch>& watch,
                                   const std::shared_ptr<WatchDirective>& directive)
    {
        const std::vector<LogAudit::SavedFile> saved = files->save();
        watch->teardown();
        auto registry = std::make_shared<WatchFiles>(time.clock());
        registry->restore(saved);
        return makeWatch(directive, registry);
    }
    // An emptied directory, nothing taken yet: for a test that goes through several cases.
    void startOver()
    {
        boost::filesystem::remove_all(dir.path());
        boost::filesystem::create_directories(dir.path());
        taken.clear();
    }
    // For the numbered chain: an emptied directory with an empty app.log, watched and scanned once.
    std::shared_ptr<Watch> startChain()
    {
        startOver();
        writeFile(file("app.log"), "");
        const auto watch = makeWatch(makeDirective());
        scan(watch);
        return watch;
    }
    // Appends count lines to app.log ("line N", numbered on from written), each noted in written.
    void appendNumbered(std::vector<std::string>& written, int count)
    {
        for (int i = 0; i < count; ++i) {
            written.push_back("line " + std::to_string(written.size()));
            writeFile(file("app.log"), written.back() + "\n");
        }
    }
    // The rotation'th rotation of the chain the way logrotate renames it: app.N.log to app.N+1.log from
    // the highest number down, then app.log to app.1.log; between runs after each rename, with its two
    // paths.
    void rotateChain(int rotation,
                     const std::function<void(const std::string&, const std::string&)>& between =
                         [](const std::string&, const std::string&) {})
    {
        for (int n = rotation; n >= 1; --n) {
            const std::string from = file(n == 1 ? "app.log" : "app." + std::to_string(n - 1) + ".log");
            const std::string to = file("app." + std::to_string(n) + ".log");
            boost::filesystem::rename(from, to);
            between(from, to);
        }
    }
    // Every line written was read, once.
    void expectReadOnce(std::vector<std::string> written)
    {
        std::vector<std::string> read = texts();
        std::sort(read.begin(), read.end());
        std::sort(written.begin(), written.end());
        EXPECT_EQ(read, written);
    }

    // The name of the i'th of many logs: f000, f001, ...
    static std::string logName(std::size_t i)
    {
        std::string number = std::to_string(i);
        return "f" + std::string(3 - number.size(), '0') + number;
    }
    // count logs f000.log ... are each read one line ("fNNN one") under directive; the agent stops (the
    // read states saved are returned); each log gets a line ("fNNN two") and is rotated as logrotate's
    // create does (or, copied, as its copytruncate does), the new log getting a line ("fNNN three").
    // Each line goes to written.
    std::vector<LogAudit::SavedFile> readThenRotatedWhileStopped(const std::shared_ptr<WatchDirective>& directive,
                                                                 std::size_t count, std::vector<std::string>& written,
                                                                 bool copied = false)
    {
        for (std::size_t i = 0; i < count; ++i) {
            writeFile(file(logName(i) + ".log"), "");
        }
        const auto before = makeWatch(directive);
        for (std::size_t i = 0; i < count; ++i) {
            writeFile(file(logName(i) + ".log"), logName(i) + " one\n");
            written.push_back(logName(i) + " one");
        }
        before->poll();
        const std::vector<LogAudit::SavedFile> saved = files->save();
        before->teardown();
        for (std::size_t i = 0; i < count; ++i) {
            writeFile(file(logName(i) + ".log"), logName(i) + " two\n");
            if (copied) {
                boost::filesystem::copy_file(file(logName(i) + ".log"), file(logName(i) + ".log.1"));
                boost::filesystem::resize_file(file(logName(i) + ".log"), 0);
            } else {
                boost::filesystem::rename(file(logName(i) + ".log"), file(logName(i) + ".log.1"));
            }
            writeFile(file(logName(i) + ".log"), logName(i) + " three\n");
            written.push_back(logName(i) + " two");
            written.push_back(logName(i) + " three");
        }
        return saved;
    }

    // count logs read and rotated while the agent was stopped (see readThenRotatedWhileStopped), then a
    // start: a registry restored from what was saved and a watch on it, polled once, which holds the
    // first HELD_LIMIT rotated files while the others wait. The lines "fNNN two" of the logs from
    // lostFrom on leave written: their rotated files are made away with while they wait.
    std::shared_ptr<Watch> startedWithFilesWaiting(std::size_t count, std::size_t lostFrom,
                                                   std::vector<std::string>& written)
    {
        const auto directive = makeDirective();
        const std::vector<LogAudit::SavedFile> saved = readThenRotatedWhileStopped(directive, count, written);
        for (std::size_t i = lostFrom; i < count; ++i) {
            written.erase(std::find(written.begin(), written.end(), logName(i) + " two"));
        }
        auto registry = std::make_shared<WatchFiles>(time.clock());
        registry->restore(saved);
        const auto after = makeWatch(directive, registry);
        after->poll();
        EXPECT_EQ(registry->leavingCount(), WatchFiles::HELD_LIMIT);
        return after;
    }

    OrvaneTest::TempDir dir;
    // The registry's clock; it starts at the system's wall time, as the files' times are real.
    OrvaneTest::ManualClock time{std::chrono::system_clock::now()};
    std::shared_ptr<WatchFiles> files;
    std::vector<Taken> taken;
    std::function<Velto::PushResult()> sink;
    int callbacks = 0;
    std::vector<std::shared_ptr<Watch>> watches;
};

TEST_F(WatchFixture, ABacklogIsReadInBlocksOf65536WithoutWaiting)
{
    writeFile(file("app.log"), "old content is not read\n");
    const auto watch = makeWatch(makeDirective());
    writeFile(file("app.log"), lines(1000, 100));  // 100,000 bytes after the old content

    EXPECT_TRUE(watch->poll());
    EXPECT_EQ(entry("app.log")->getPosition(), 24 + 65536);
    EXPECT_EQ(taken.size(), 655u);
    EXPECT_EQ(entry("app.log")->getPending().size(), 36u);

    EXPECT_FALSE(watch->poll());
    EXPECT_EQ(entry("app.log")->getPosition(), 24 + 100000);
    ASSERT_EQ(taken.size(), 1000u);
    EXPECT_EQ(texts().front(), std::string(99, 'a'));
    EXPECT_EQ(taken.back().path, file("app.log"));
    EXPECT_FALSE(watch->poll());
    EXPECT_EQ(taken.size(), 1000u);
}

TEST_F(WatchFixture, AFileCreatedLaterIsReadFromItsFirstByte)
{
    const auto watch = makeWatch(makeDirective());
    writeFile(file("new.log"), "first\r\nsecond\nunfinished");
    scan(watch);
    watch->poll();
    EXPECT_EQ(texts(), (std::vector<std::string>{"first", "second"}));
    writeFile(file("new.log"), " line\n");
    watch->poll();
    EXPECT_EQ(texts(), (std::vector<std::string>{"first", "second", "unfinished line"}));
    EXPECT_EQ(watch->getMatchingFilesText(), file("new.log") + ",");
}

TEST_F(WatchFixture, ARefusedRecordIsOfferedAgainFirstAndThePositionWaits)
{
    writeFile(file("app.log"), "");
    const auto watch = makeWatch(makeDirective());
    writeFile(file("app.log"), "a\nb\nc\n");

    int answers = 0;
    sink = [&answers]() { return ++answers == 1 ? Velto::PushResult::Taken : Velto::PushResult::Refused; };
    EXPECT_FALSE(watch->poll());
    EXPECT_EQ(texts(), (std::vector<std::string>{"a"}));
    EXPECT_EQ(entry("app.log")->getPosition(), 0);
    EXPECT_TRUE(entry("app.log")->getKeptMatch());

    // Still refused: nothing new is read meanwhile.
    writeFile(file("app.log"), "d\n");
    EXPECT_FALSE(watch->poll());
    EXPECT_EQ(texts(), (std::vector<std::string>{"a"}));
    EXPECT_EQ(entry("app.log")->getPosition(), 0);

    sink = nullptr;
    watch->poll();
    EXPECT_EQ(texts(), (std::vector<std::string>{"a", "b", "c", "d"}));
    EXPECT_EQ(entry("app.log")->getPosition(), 8);
    EXPECT_FALSE(entry("app.log")->getKeptMatch());
}

TEST_F(WatchFixture, AFullQueueStopsTheFileForThisPollOnly)
{
    writeFile(file("app.log"), "");
    const auto watch = makeWatch(makeDirective());
    writeFile(file("app.log"), lines(1000, 100));
    // Taken, but the queue is full: the rest of the read stays with the file and the poll ends.
    sink = []() { return Velto::PushResult::TakenNowFull; };
    EXPECT_FALSE(watch->poll());
    EXPECT_EQ(taken.size(), 1u);
    EXPECT_EQ(entry("app.log")->getPosition(), 0);
    sink = nullptr;
    EXPECT_FALSE(watch->poll());
    EXPECT_EQ(taken.size(), 1000u);
    EXPECT_EQ(entry("app.log")->getPosition(), 100000);

    // The last record of a full read fills the queue: the read is committed, but no pass follows at once
    // although more is waiting.
    writeFile(file("app.log"), lines(1000, 100));
    int answers = 0;
    sink = [&answers]() { return ++answers == 655 ? Velto::PushResult::TakenNowFull : Velto::PushResult::Taken; };
    EXPECT_FALSE(watch->poll());
    EXPECT_EQ(taken.size(), 1655u);
    EXPECT_EQ(entry("app.log")->getPosition(), 165536);
    EXPECT_FALSE(watch->poll());
    EXPECT_EQ(taken.size(), 2000u);
    for (std::size_t i = 1; i < 1000; ++i) {
        ASSERT_EQ(taken[i].text, taken[1000 + i].text) << "record " << i;
        ASSERT_NE(taken[i].text, taken[i - 1].text) << "record " << i << " taken twice";
    }
}

TEST_F(WatchFixture, ATruncatedFileDropsItsPendingLineAndIsReadFromItsStart)
{
    writeFile(file("app.log"), "");
    const auto watch = makeWatch(makeDirective());
    writeFile(file("app.log"), "line1\npartial");
    watch->poll();
    EXPECT_EQ(entry("app.log")->getPending(), "partial");

    writeFile(file("app.log"), "0123456789", false);
    watch->poll();
    EXPECT_EQ(entry("app.log")->getPending(), "0123456789");
    EXPECT_EQ(entry("app.log")->getPosition(), 10);
    writeFile(file("app.log"), "\n");
    watch->poll();
    EXPECT_EQ(texts(), (std::vector<std::string>{"line1", "0123456789"}));
}

TEST_F(WatchFixture, CopyTruncateNeitherRepeatsNorLosesLines)
{
    writeFile(file("app.log"), "");
    const auto watch = makeWatch(makeDirective());
    writeFile(file("app.log"), "a\n");
    watch->poll();
    writeFile(file("app.log"), "b\n");
    watch->poll();
    // Copied away and emptied; the writer goes on before the next poll, and again after it.
    boost::filesystem::copy_file(file("app.log"), file("app.log.1"));
    writeFile(file("app.log"), "", false);
    writeFile(file("app.log"), "c\n");
    watch->poll();
    boost::filesystem::copy_file(file("app.log"), file("app.log.2"));
    writeFile(file("app.log"), "", false);
    watch->poll();
    writeFile(file("app.log"), "d\n");
    watch->poll();
    EXPECT_EQ(texts(), (std::vector<std::string>{"a", "b", "c", "d"}));
}

TEST_F(WatchFixture, AFileTruncatedAndWrittenPastItsOldLengthBeforeAPollIsReadFromItsStart)
{
    writeFile(file("app.log"), "");
    const auto watch = makeWatch(makeDirective());
    writeFile(file("app.log"), "first\n");
    watch->poll();
    writeFile(file("app.log"), "then\n");
    watch->poll();
    // Copied away and emptied; the writer goes past the old length before the next poll.
    writeFile(file("app.log"), "", false);
    writeFile(file("app.log"), "second line\nthird\n");
    watch->poll();
    writeFile(file("app.log"), "fourth\n");
    watch->poll();
    EXPECT_EQ(texts(), (std::vector<std::string>{"first", "then", "second line", "third", "fourth"}));
}

TEST_F(WatchFixture, AFileReplacedByALongerOneIsReadFromItsStart)
{
    writeFile(file("app.log"), "");
    const auto watch = makeWatch(makeDirective());
    writeFile(file("app.log"), "old\n");
    watch->poll();
    writeFile(file("app.tmp"), "first line of the new file\nsecond\n");
    boost::filesystem::rename(file("app.tmp"), file("app.log"));
    watch->poll();
    EXPECT_EQ(texts(), (std::vector<std::string>{"old", "first line of the new file", "second"}));
}

TEST_F(WatchFixture, ARotatedFileIsReadToItsEndBeforeItsSuccessor)
{
    writeFile(file("app.log"), "");
    const auto watch = makeWatch(makeDirective());
    scan(watch);
    writeFile(file("app.log"), "one\n");
    watch->poll();
    // Written just before the rename, not yet seen by a poll.
    writeFile(file("app.log"), "two\n");
    boost::filesystem::rename(file("app.log"), file("app.log.1"));
    writeFile(file("app.log"), "three\n");
    watch->poll();
    watch->poll();
    EXPECT_EQ(texts(), (std::vector<std::string>{"one", "two", "three"}));
    EXPECT_EQ(files->leavingCount(), 1u);
    time.advance(WatchFiles::ROTATE_WAIT);
    watch->poll();
    EXPECT_EQ(files->leavingCount(), 0u);

    // Renamed away with no successor: the monitor reports it removed, and what was written before the
    // rename is still read before the entry is let go.
    writeFile(file("app.log"), "four\n");
    boost::filesystem::rename(file("app.log"), file("app.log.2"));
    scan(watch);
    EXPECT_FALSE(entry("app.log"));
    EXPECT_EQ(files->leavingCount(), 1u);
    watch->poll();
    EXPECT_EQ(texts(), (std::vector<std::string>{"one", "two", "three", "four"}));
    time.advance(WatchFiles::ROTATE_WAIT);
    watch->poll();
    EXPECT_EQ(files->leavingCount(), 0u);
}

TEST_F(WatchFixture, AFileRotatedOntoAnotherFollowedNameIsNotReadTwice)
{
    // Both the live file and its rotated names match.
    writeFile(file("app.log"), "");
    const auto watch = makeWatch(makeDirective(0, 0, "1", 0, "app.log*"));
    scan(watch);
    writeFile(file("app.log"), "one\n");
    watch->poll();

    // The monitor sees the rotated file before the driver polls again.
    writeFile(file("app.log"), "two\n");
    boost::filesystem::rename(file("app.log"), file("app.log.1"));
    writeFile(file("app.log"), "three\n");
    scan(watch);
    watch->poll();
    watch->poll();
    std::vector<std::string> read = texts();
    std::sort(read.begin(), read.end());
    EXPECT_EQ(read, (std::vector<std::string>{"one", "three", "two"}));

    // The driver reads the rotated file to its end before the monitor sees it under its new name.
    writeFile(file("app.log"), "four\n");
    boost::filesystem::rename(file("app.log.1"), file("app.log.2"));
    boost::filesystem::rename(file("app.log"), file("app.log.1"));
    writeFile(file("app.log"), "five\n");
    watch->poll();
    watch->poll();
    scan(watch);
    watch->poll();
    watch->poll();
    read = texts();
    std::sort(read.begin(), read.end());
    EXPECT_EQ(read, (std::vector<std::string>{"five", "four", "one", "three", "two"}));
}

// A numbered chain under a pattern that takes all of it, every file renamed in one pass the way
// logrotate renames it (app.1.log to app.2.log, then app.log to app.1.log, then a new app.log), with
// lines still unread at each rotation: each file goes on where it was under its new name, whether the
// monitor or the driver sees the renames first.
TEST_F(WatchFixture, ANumberedChainRenamedInOnePassIsReadOnce)
{
    for (const bool scanFirst : {true, false}) {
        SCOPED_TRACE(scanFirst ? "the monitor first" : "the driver first");
        const auto watch = startChain();
        std::vector<std::string> written;
        for (int rotation = 1; rotation <= 4; ++rotation) {
            appendNumbered(written, 3);
            watch->poll();
            appendNumbered(written, 2);
            rotateChain(rotation);
            writeFile(file("app.log"), "");
            if (scanFirst) {
                scan(watch);
            }
            watch->poll();
            watch->poll();
            scan(watch);
            watch->poll();
        }
        expectReadOnce(written);
        watch->teardown();
    }
}

// The same chain, six rotations, with the monitor's scans, the driver's looks and polls, its passes on
// the names that notifications gave so far, time and a queue that takes a few records at a time
// interleaved at random between and inside the renames (one seeded sequence per case): a file a scan
// listed since the last pass, while its name was passed on in the chain, is still read once, and so is
// a file whose rename the driver heard of before the renames after it.
TEST_F(WatchFixture, ANumberedChainIsReadOnceHoweverScansLooksAndAFullQueueInterleave)
{
    std::size_t budget = 0;
    sink = [&budget]() {
        if (budget == 0) {
            return Velto::PushResult::Refused;
        }
        --budget;
        return budget == 0 ? Velto::PushResult::TakenNowFull : Velto::PushResult::Taken;
    };
    for (unsigned seed = 1; seed <= 150; ++seed) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        std::mt19937 random(seed);
        const auto watch = startChain();
        std::vector<std::string> written;
        // The names changed since the driver's last pass on names.
        WatchFiles::Named changed;
        const auto someSteps = [&] {
            for (unsigned steps = random() % 6; steps > 0; --steps) {
                switch (random() % 5) {
                case 0:
                    scan(watch);
                    break;
                case 1:
                    watch->look();
                    break;
                case 2:
                    budget = random() % 50;
                    watch->poll();
                    break;
                case 3:
                    // The notifications so far: the monitor looks at their names, then they are read.
                    watch->lookAt(std::vector<std::u16string>(changed.begin(), changed.end()));
                    budget = random() % 50;
                    watch->poll(&changed);
                    changed.clear();
                    break;
                default:
                    time.advance(std::chrono::milliseconds(random() % 3000));
                    break;
                }
            }
        };
        for (int rotation = 1; rotation <= 6; ++rotation) {
            appendNumbered(written, 40);
            changed.insert(Velto::utf8ToUtf16(file("app.log")));
            someSteps();
            appendNumbered(written, 60);
            someSteps();
            rotateChain(rotation, [&](const std::string& from, const std::string& to) {
                changed.insert(Velto::utf8ToUtf16(from));
                changed.insert(Velto::utf8ToUtf16(to));
                if (random() % 3 == 0) {
                    someSteps();
                }
            });
            writeFile(file("app.log"), "");
            changed.insert(Velto::utf8ToUtf16(file("app.log")));
            someSteps();
        }
        appendNumbered(written, 40);
        budget = written.size();
        for (int i = 0; i < 3; ++i) {
            scan(watch);
            watch->poll();
        }
        expectReadOnce(written);
        watch->teardown();
        if (HasFailure()) {
            break;
        }
    }
}

// A listed file that was never opened, whose name the chain passes on before a pass comes that does
// not look at it (a pass for other names, its own notice still queued; or the rename fell between a
// pass's look at the names and its opening of the files): what the name now holds is the file another
// name still follows, read from where that one is, and the listed file is read once, at its new name.
TEST_F(WatchFixture, AListedFileWhoseNameTheChainPassedOnBeforeItWasOpenedIsReadOnce)
{
    const auto watch = startChain();
    std::vector<std::string> written;
    appendNumbered(written, 10);
    watch->poll();
    // app.1.log: a file no entry followed, listed by a scan and not opened yet.
    for (int i = 0; i < 10; ++i) {
        written.push_back("listed " + std::to_string(i));
        writeFile(file("app.1.log"), written.back() + "\n");
    }
    scan(watch);
    rotateChain(2);
    writeFile(file("app.log"), "");
    const WatchFiles::Named other{Velto::utf8ToUtf16(file("other.log"))};
    watch->poll(&other);
    appendNumbered(written, 5);
    for (int i = 0; i < 3; ++i) {
        scan(watch);
        watch->poll();
    }
    expectReadOnce(written);
}

// `create` rotation with a writer that reopens late: the rotated file, renamed within the directory or
// moved out of it, is followed through the open file while it grows, and let go once it has not grown
// for the rotate wait.
TEST_F(WatchFixture, ARotatedFileIsFollowedWhileItGrowsAndLetGoOnceQuiet)
{
    OrvaneTest::TempDir elsewhere;
    for (const std::string& away : {file("app.log.1"), elsewhere.file("app.log.1")}) {
        SCOPED_TRACE(away);
        taken.clear();
        writeFile(file("app.log"), "", false);
        const auto watch = makeWatch(makeDirective());
        scan(watch);
        writeFile(file("app.log"), "one\n");
        watch->poll();
        boost::filesystem::rename(file("app.log"), away);
        writeFile(file("app.log"), "two\n");
        watch->poll();
        watch->poll();
        EXPECT_EQ(texts(), (std::vector<std::string>{"one", "two"}));

        writeFile(away, "late\n");
        time.advance(WatchFiles::ROTATE_WAIT - std::chrono::seconds(1));
        watch->poll();
        time.advance(WatchFiles::ROTATE_WAIT - std::chrono::seconds(1));
        watch->poll();
        writeFile(away, "later\n");
        time.advance(WatchFiles::ROTATE_WAIT - std::chrono::seconds(1));
        watch->poll();
        EXPECT_EQ(texts(), (std::vector<std::string>{"one", "two", "late", "later"}));
        EXPECT_EQ(files->leavingCount(), 1u);

        time.advance(WatchFiles::ROTATE_WAIT);
        watch->poll();
        EXPECT_EQ(files->leavingCount(), 0u);
        writeFile(away, "after it was let go\n");
        watch->poll();
        EXPECT_EQ(texts().size(), 4u);
        watch->teardown();
        boost::filesystem::remove(away);
    }
}

// Copy-truncate: the file is copied away (under any name of its directory) and truncated in place, with
// lines not read yet and a line cut in two by the last read. They are read from the copy, from where the
// file was read to, and then the truncated file from its start, also when it is written past its old
// length before the next poll.
TEST_F(WatchFixture, ATruncatedFileIsReadOnFromItsCopyThenFromItsStart)
{
    struct Case {
        std::string copy;
        std::string after;
    };
    const std::vector<Case> cases = {
        {"app.log.1", "six\n"},
        {"app-20260101", "six, a line longer than everything read before the truncation\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.copy);
        taken.clear();
        writeFile(file("app.log"), "", false);
        const auto watch = makeWatch(makeDirective());
        writeFile(file("app.log"), "one\ntwo\nthr");
        watch->poll();
        writeFile(file("app.log"), "ee\nfour\nfive\n");
        boost::filesystem::copy_file(file("app.log"), file(c.copy));
        writeFile(file("app.log"), "", false);
        writeFile(file("app.log"), c.after);
        for (int poll = 0; poll < 4; ++poll) {
            watch->poll();
        }
        EXPECT_EQ(texts(), (std::vector<std::string>{"one", "two", "three", "four", "five",
                                                     c.after.substr(0, c.after.size() - 1)}));
        watch->teardown();
        boost::filesystem::remove(file(c.copy));
    }
}

// Reading waits (the queue refuses) while app.log is copied and truncated three times as logrotate
// does it, each time with a writer that goes on while the copy is made: the last look before the
// truncation saw lines the copy does not hold. Each copy is found all the same and read in the order
// the copies were made, then the file; only the lines in no copy are missing, and one WARNING a
// rotation counts their bytes.
TEST_F(WatchFixture, CopiesMadeWhileReadingWaitsAreReadInTurnThoughTheWriterOutranTheCopy)
{
    writeFile(file("app.log"), "");
    const auto watch = makeWatch(makeDirective(0, 0, "1", 0, "app.log"));
    scan(watch);
    sink = [] { return Velto::PushResult::Refused; };
    std::vector<std::string> expected;
    int next = 0;
    const auto write = [&](int count, bool kept) {
        for (int i = 0; i < count; ++i, ++next) {
            const std::string text = "line " + std::to_string(next) + " of the log";
            writeFile(file("app.log"), text + "\n");
            if (kept) {
                expected.push_back(text);
            }
        }
    };
    OrvaneTest::CryptoTestLog log;
    for (int rotation = 1; rotation <= 3; ++rotation) {
        write(40, true);
        watch->poll();
        const std::string copied = OrvaneTest::readFile(file("app.log"));
        // Written after the copy read its last byte, seen by a look, truncated before any read.
        write(3, false);
        watch->poll();
        for (int n = rotation - 1; n >= 1; --n) {
            boost::filesystem::rename(file("app.log." + std::to_string(n)), file("app.log." + std::to_string(n + 1)));
        }
        OrvaneTest::writeFile(file("app.log.1"), copied);
        writeFile(file("app.log"), "", false);
        watch->poll();
    }
    write(5, true);
    sink = nullptr;
    for (int pass = 0; pass < 20; ++pass) {
        watch->poll();
    }
    EXPECT_EQ(texts(), expected);
    std::size_t counted = 0;
    for (const auto& message : log.messages()) {
        counted += message.find("was truncated before at least ") != std::string::npos &&
                   message.find("bytes of it were read that its copy does not hold") != std::string::npos;
    }
    EXPECT_EQ(counted, 3u);
}

// A backlog larger than one read (the file is behind), copied and truncated before the rest is read:
// the copy was compressed at once, or made before the writer went on. Nothing was seen beyond the read
// by a look, but the read found the file's size: one WARNING says that at least the bytes known and
// held by no copy are lost (more may have been written after).
TEST_F(WatchFixture, ATruncationWhileBehindIsOneWarningOfAtLeastWhatWasKnown)
{
    struct Case {
        std::size_t copied;  // bytes of the file the copy holds; 0: no copy
        const char* warning;
    };
    const std::vector<Case> cases = {
        {0, "was truncated before at least 34464 bytes of it were read, and no file of its directory holds them"},
        {80000, "was truncated before at least 20000 bytes of it were read that its copy does not hold"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.copied);
        startOver();
        writeFile(file("app.log"), "");
        const auto watch = makeWatch(makeDirective());
        const std::string backlog = lines(1000, 100);
        writeFile(file("app.log"), backlog);
        watch->poll();
        ASSERT_EQ(entry("app.log")->getPosition(), static_cast<std::int64_t>(WatchPath::READ_LIMIT));
        OrvaneTest::CryptoTestLog log;
        if (c.copied != 0) {
            writeFile(file("app.log.1"), backlog.substr(0, c.copied), false);
        }
        writeFile(file("app.log"), "new\n", false);
        for (int poll = 0; poll < 4; ++poll) {
            watch->poll();
        }
        EXPECT_EQ(texts().back(), "new");
        const std::vector<std::string> warnings = log.warnings();
        ASSERT_EQ(warnings.size(), 1u);
        EXPECT_NE(warnings[0].find(c.warning), std::string::npos) << warnings[0];
        watch->teardown();
    }
}

// Records read and held back by a full queue, then the file copied into another directory (logrotate's
// olddir) and truncated beyond what was read: every look and poll until the records are taken finds
// the truncation again, and the loss is one WARNING all the same.
TEST_F(WatchFixture, ATruncationFoundAgainWhileRecordsAreHeldBackIsOneWarning)
{
    writeFile(file("app.log"), "");
    const auto watch = makeWatch(makeDirective());
    writeFile(file("app.log"), lines(1000, 100));
    sink = []() { return Velto::PushResult::Refused; };
    watch->poll();
    ASSERT_EQ(entry("app.log")->getKeptMatch() != nullptr, true);
    OrvaneTest::CryptoTestLog log;
    writeFile(file("app.log"), "", false);
    writeFile(file("app.log"), "new\n");
    for (int round = 0; round < 5; ++round) {
        files->look();
        watch->poll();
    }
    sink = nullptr;
    for (int poll = 0; poll < 4; ++poll) {
        watch->poll();
    }
    EXPECT_EQ(texts().back(), "new");
    const std::vector<std::string> warnings = log.warnings();
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_NE(warnings[0].find("was truncated before at least 34464 bytes of it were read, and no file of its "
                               "directory holds them"),
              std::string::npos)
        << warnings[0];
}

// Copied away, truncated and written again to the very length that was read, all within the second of
// the last poll: size and write time are as they were, and the bytes before the position tell.
TEST_F(WatchFixture, ACopyTruncateBackToTheLengthReadInTheSameSecondIsNoticed)
{
    writeFile(file("app.log"), "", false);
    const auto watch = makeWatch(makeDirective());
    writeFile(file("app.log"), "one 1\ntwo 2\n");
    watch->poll();
    const std::time_t seen = boost::filesystem::last_write_time(file("app.log"));
    writeFile(file("app.log"), "three\n");
    boost::filesystem::copy_file(file("app.log"), file("app.log.1"));
    writeFile(file("app.log"), "four 4\nfive\n", false);
    boost::filesystem::last_write_time(file("app.log"), seen);
    for (int poll = 0; poll < 3; ++poll) {
        watch->poll();
    }
    EXPECT_EQ(texts(), (std::vector<std::string>{"one 1", "two 2", "three", "four 4", "five"}));
}

TEST_F(WatchFixture, ZeroBytesWaitOnlyWhileNothingButZeroBytesFollows)
{
    OrvaneTest::LogCapture capture;
    writeFile(file("app.log"), "");
    const auto watch = makeWatch(makeDirective());
    writeFile(file("app.log"), std::string("abc\n\0\0\0", 7));
    watch->poll();
    EXPECT_EQ(texts(), (std::vector<std::string>{"abc"}));
    EXPECT_EQ(entry("app.log")->getPosition(), 4);
    watch->poll();
    EXPECT_EQ(entry("app.log")->getPosition(), 4);

    // The writer fills the zero bytes in.
    overwriteAt(file("app.log"), 4, "de\n");
    watch->poll();
    EXPECT_EQ(texts(), (std::vector<std::string>{"abc", "de"}));

    // A gap of zero bytes that data follows, longer than one read, does not hold the file up.
    writeFile(file("app.log"), std::string(100000, '\0') + "after the gap\n");
    for (int poll = 0; poll < 5 && taken.size() < 3; ++poll) {
        watch->poll();
    }
    EXPECT_EQ(texts(), (std::vector<std::string>{"abc", "de", "after the gap"}));
    writeFile(file("app.log"), std::string(10, '\0') + "again\n");
    watch->poll();
    EXPECT_EQ(texts().back(), "again");
    int warnings = 0;
    for (const auto& record : capture.records()) {
        warnings += record.message.rfind("Skipped zero bytes", 0) == 0 ? 1 : 0;
    }
    EXPECT_EQ(warnings, 1);
}

TEST_F(WatchFixture, ARunOfZeroBytesIsLookedPastOnceHoweverLong)
{
    // Written zero bytes longer than many reads, then a sparse hole of 1 GiB: each is looked past in
    // one poll, not one read of 65536 bytes at a time.
    writeFile(file("app.log"), "");
    const auto watch = makeWatch(makeDirective());
    writeFile(file("app.log"), "before\n" + std::string(8 * WatchPath::READ_LIMIT + 5, '\0') + "middle\n");
    boost::filesystem::resize_file(file("app.log"), boost::filesystem::file_size(file("app.log")) + (1ULL << 30));
    writeFile(file("app.log"), "after the hole\n");
    for (int poll = 0; poll < 10 && taken.size() < 3; ++poll) {
        watch->poll();
    }
    EXPECT_EQ(texts(), (std::vector<std::string>{"before", "middle", "after the hole"}));
    EXPECT_EQ(static_cast<std::uint64_t>(entry("app.log")->getPosition()), boost::filesystem::file_size(file("app.log")));
}

TEST_F(WatchFixture, CommentLinesAreDroppedWholeUnlessTheSourceSendsThem)
{
    writeFile(file("app.log"), "");
    writeFile(file("keep.log"), "");
    const auto watch = makeWatch(makeDirective());
    writeFile(file("app.log"), "#Fields: a b\nline # not a comment\n#comm");
    watch->poll();
    writeFile(file("app.log"), "ent cut by the read\nlast\n");
    watch->poll();
    EXPECT_EQ(texts(), (std::vector<std::string>{"line # not a comment", "last"}));

    taken.clear();
    writeFile(file("app.log"), std::string(70000, '#') + "\n");
    EXPECT_TRUE(watch->poll());
    EXPECT_EQ(entry("app.log")->getPosition(), 13 + 21 + 5 + 20 + 5 + 65536);
    EXPECT_FALSE(watch->poll());
    EXPECT_TRUE(taken.empty());

    const auto sending = makeWatch(makeDirective(LogAudit::FileWatchDirective::SEND_COMMENTS));
    writeFile(file("keep.log"), "#Fields: a b\n");
    sending->poll();
    EXPECT_EQ(texts(), (std::vector<std::string>{"#Fields: a b"}));
}

struct SelectionCase {
    std::int32_t watchType;
    std::string value;
    std::vector<std::string> readOrder;
    std::vector<std::string> listed;
};

TEST_F(WatchFixture, WatchTypesSelectFilesInPathOrder)
{
    // Path order is by code unit: B.log before a.log.
    const SelectionCase cases[] = {
        {0, "1", {"B", "a", "c", "d"}, {"B", "a", "c", "d"}},
        {1, "1", {"d"}, {"d"}},
        {2, "1", {"B"}, {"B"}},
        {3, "2", {"B", "a"}, {"B", "a"}},
        {3, "5", {"B", "a", "c", "d"}, {"B", "a", "c", "d"}},
        {3, "0", {}, {}},
        {3, "two", {"B", "a", "c", "d"}, {"B", "a", "c", "d"}},
        {3, "+1", {"B"}, {"B"}},
        {4, "2", {"d", "c"}, {"c", "d"}},
        {4, "9", {"d", "c", "a", "B"}, {"B", "a", "c", "d"}},
        {4, "x", {"d", "c", "a", "B"}, {"B", "a", "c", "d"}},
        {4, "0", {}, {}},
        {7, "1", {}, {}},
    };
    for (const char* name : {"a", "B", "c", "d"}) {
        writeFile(file(std::string(name) + ".log"), "");
    }
    for (const SelectionCase& c : cases) {
        SCOPED_TRACE(std::to_string(c.watchType) + " " + c.value);
        taken.clear();
        const auto watch = makeWatch(makeDirective(0, c.watchType, c.value));
        for (const char* name : {"a", "B", "c", "d"}) {
            writeFile(file(std::string(name) + ".log"), std::string(name) + "\n");
        }
        watch->poll();
        std::vector<std::string> read;
        for (const Taken& t : taken) {
            read.push_back(t.text);
        }
        EXPECT_EQ(read, c.readOrder);
        std::string listed;
        for (const std::string& name : c.listed) {
            listed += file(name + ".log") + ",";
        }
        EXPECT_EQ(watch->getMatchingFilesText(), listed);
        watch->teardown();
    }
}

// Also when the agent stops before the old file's last lines were read.
TEST_F(WatchFixture, AFileThatLeavesTheSelectionIsReadToItsEnd)
{
    for (const bool stopped : {false, true}) {
        startOver();
        writeFile(file("app-1.log"), "");
        const auto directive = makeDirective(0, 1);
        auto watch = makeWatch(directive);
        writeFile(file("app-1.log"), "one\n");
        watch->poll();
        // A newer file becomes the last one; what the old one got meanwhile is still read, first.
        writeFile(file("app-1.log"), "two\n");
        writeFile(file("app-2.log"), "three\n");
        scan(watch);
        if (stopped) {
            watch = restart(watch, directive);
        }
        watch->poll();
        EXPECT_EQ(texts(), (std::vector<std::string>{"one", "two", "three"})) << "stopped " << stopped;
        writeFile(file("app-1.log"), "not read any more\n");
        watch->poll();
        watch->poll();
        EXPECT_EQ(texts(), (std::vector<std::string>{"one", "two", "three"})) << "stopped " << stopped;
        EXPECT_EQ(watch->getMatchingFilesText(), file("app-2.log") + ",") << "stopped " << stopped;
        watch->teardown();
    }
}

// A source of the last file only: the selected file takes lines and is renamed at once to a name the
// source still takes but no longer selects (app-9999.log to app-0001.log, beside app-5000.log). Its
// lines are read, once, whether a look at the names the notifications gave or a scan finds the rename,
// also when the agent stops before they were read; nothing written to it after that is read.
TEST_F(WatchFixture, TheSelectedFileRenamedOutOfTheSelectionIsReadToItsEnd)
{
    const auto look = [](const std::shared_ptr<Watch>& watch, const std::string& from, const std::string& to) {
        watch->followRenamed(Velto::utf8ToUtf16(from), Velto::utf8ToUtf16(to));
        watch->lookAt({Velto::utf8ToUtf16(to), Velto::utf8ToUtf16(from)});
    };
    struct Case {
        const char* found;
        std::function<void(const std::shared_ptr<Watch>&, const std::string&, const std::string&)> notice;
        // Reading waits after the notice, and the agent stops and starts.
        bool stopped;
    };
    const std::vector<Case> cases = {
        {"by a look at the names", look, false},
        {"by a scan", [this](const std::shared_ptr<Watch>& watch, const std::string&,
                             const std::string&) { scan(watch); }, false},
        {"by a look at the names, then a stop", look, true},
    };
    for (const Case& test : cases) {
        startOver();
        writeFile(file("app-5000.log"), "");
        writeFile(file("app-9999.log"), "");
        const auto directive = makeDirective(0, 1, "1", 0, "app-*.log");
        auto watch = makeWatch(directive);
        scan(watch);
        writeFile(file("app-9999.log"), "selected\n");
        watch->poll();
        writeFile(file("app-9999.log"), "burst 1\nburst 2\nburst 3\n");
        boost::filesystem::rename(file("app-9999.log"), file("app-0001.log"));
        test.notice(watch, file("app-9999.log"), file("app-0001.log"));
        if (test.stopped) {
            watch->look();
            watch = restart(watch, directive);
        }
        watch->poll();
        watch->poll();
        writeFile(file("app-0001.log"), "not the source's any more\n");
        watch->poll();
        EXPECT_EQ(texts(), (std::vector<std::string>{"selected", "burst 1", "burst 2", "burst 3"})) << test.found;
        EXPECT_EQ(watch->getMatchingFilesText(), file("app-5000.log") + ",") << test.found;
        watch->teardown();
    }
}

std::string dated(int daysAgo)
{
    const std::time_t when = std::time(nullptr) - daysAgo * 86400;
    std::tm local{};
    localtime_r(&when, &local);
    char name[32];
    std::strftime(name, sizeof name, "u_ex%y%m%d.log", &local);
    return name;
}

TEST_F(WatchFixture, ADateNamedFileIsReadToItsEndWhenANewerOneTakesItsPlace)
{
    const std::string yesterday = dated(1);
    const std::string today = dated(0);
    writeFile(file(yesterday), "");
    const auto directive =
        makeDirective(LogAudit::FileWatchDirective::DATED_FILES, 0, "1", 0, "u_ex%.log");
    const auto watch = makeWatch(directive);
    ASSERT_TRUE(entry(yesterday));
    writeFile(file(yesterday), "late line of yesterday\n");
    writeFile(file(today), "first of today\n");
    scan(watch);
    EXPECT_FALSE(entry(yesterday));
    ASSERT_TRUE(entry(today));
    watch->poll();
    EXPECT_EQ(texts(), (std::vector<std::string>{"late line of yesterday", "first of today"}));
    // Once it has not grown for the rotate wait, yesterday's file is let go.
    time.advance(WatchFiles::ROTATE_WAIT);
    watch->poll();
    writeFile(file(yesterday), "never read\n");
    watch->poll();
    EXPECT_EQ(texts().size(), 2u);

    // An older file reported again never takes the newer one's place.
    watch->onFileAdded(Velto::Platform::queryFileStatus(file(yesterday)));
    EXPECT_FALSE(entry(yesterday));
    EXPECT_TRUE(entry(today));
}

TEST_F(WatchFixture, ANewWatchOverTheSameRegistryKeepsPositionsAndPendingText)
{
    writeFile(file("app.log"), "");
    const auto first = makeWatch(makeDirective());
    writeFile(file("app.log"), "one\ntw");
    first->poll();
    const auto registry = files;
    first->teardown();
    writeFile(file("app.log"), "o\n");
    const auto second = makeWatch(makeDirective(), registry);
    second->poll();
    EXPECT_EQ(texts(), (std::vector<std::string>{"one", "two"}));
}

// A new watch over the registry of the source as it stood before its directory or file filter
// changed: the files the new settings leave out are let go at once, the one that had left its path
// included, however they go on growing; the file they still take goes on from its position.
TEST_F(WatchFixture, ANewWatchWithOtherFiltersLetsGoOfTheFilesTheyLeaveOut)
{
    struct Case {
        const char* name;
        std::string dirBefore, fileBefore, dirAfter, fileAfter;
        std::string out, kept;
    };
    const std::vector<Case> cases{
        {"file filter narrowed", "", "*.log", "", "k*.log", "a.log", "keep.log"},
        {"tree narrowed to one of its directories", "/*", "*.log", "/k/*", "*.log", "a/deep/x.log",
         "k/deep/x.log"},
        {"wildcard directories narrowed", "/*/logs", "*.log", "/k*/logs", "*.log", "a/logs/x.log", "k/logs/x.log"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        startOver();
        const auto directive = [this](const std::string& dirFilter, const std::string& fileFilter) {
            auto made = std::make_shared<WatchDirective>();
            made->set(0, LogAudit::makeLogType(0, ""), LogAudit::makeWatchType(0, "1"), LogAudit::makeLineType(0, "1"),
                      dir.path().string() + dirFilter, fileFilter);
            made->setStateNumber(1);
            return made;
        };
        const std::string rotated = file(c.out) + ".1";
        for (const std::string& name : {c.out, c.kept}) {
            boost::filesystem::create_directories(boost::filesystem::path(file(name)).parent_path());
            writeFile(file(name), "");
        }
        writeFile(rotated, "");
        const auto before = makeWatch(directive(c.dirBefore, c.fileBefore));
        writeFile(file(c.out), "o1\n");
        writeFile(file(c.kept), "k1\n");
        before->poll();
        // Rotated away with a line not read yet, while reading waits: followed through the open file,
        // as one that left.
        writeFile(file(c.out), "o2\n");
        boost::filesystem::rename(file(c.out), rotated);
        writeFile(file(c.out), "o3\n");
        before->look();
        ASSERT_EQ(files->leavingCount(), 1u);
        const auto registry = files;
        before->teardown();

        writeFile(rotated, "o4\n");
        writeFile(file(c.out), "o5\n");
        writeFile(file(c.kept), "k2\n");
        const auto after = makeWatch(directive(c.dirAfter, c.fileAfter), registry);
        after->poll();
        after->poll();
        EXPECT_EQ(texts(), (std::vector<std::string>{"o1", "k1", "k2"}));
        EXPECT_EQ(files->getFiles().size(), 1u);
        EXPECT_EQ(files->leavingCount(), 0u);
    }
}

TEST_F(WatchFixture, SavedReadStatesResumeAfterAStopAndReadWhatCameMeanwhile)
{
    writeFile(file("app.log"), "");
    writeFile(file("held.log"), "");
    writeFile(file("replaced.log"), "");
    const auto before = makeWatch(makeDirective());
    writeFile(file("app.log"), "one\ntw");
    writeFile(file("replaced.log"), "old\n");
    before->poll();
    // The sink refuses the second record of held.log: two records are held when the agent stops.
    writeFile(file("held.log"), "a\nb\nc\n");
    int answers = 0;
    sink = [&answers]() { return ++answers != 2 ? Velto::PushResult::Taken : Velto::PushResult::Refused; };
    before->poll();
    sink = nullptr;
    EXPECT_EQ(texts(), (std::vector<std::string>{"one", "old", "a"}));
    const std::vector<LogAudit::SavedFile> saved = files->save();
    before->teardown();
    ASSERT_EQ(saved.size(), 3u);
    const LogAudit::SavedFile& held = saved[1];
    EXPECT_EQ(Velto::utf16ToUtf8(held.path), file("held.log"));
    EXPECT_EQ(held.position, 0);
    EXPECT_EQ(held.heldRecords, (std::vector<std::string>{"b", "c"}));
    EXPECT_EQ(held.heldByteCount, 6u);

    // While the agent is stopped.
    writeFile(file("app.log"), "o\nthree\n");
    writeFile(file("fresh.log"), "fresh\n");
    writeFile(file("replacement"), "new\n");
    boost::filesystem::rename(file("replacement"), file("replaced.log"));

    taken.clear();
    auto registry = std::make_shared<WatchFiles>();
    registry->restore(saved);
    const auto after = makeWatch(makeDirective(), registry);
    after->poll();
    std::vector<std::string> read = texts();
    std::sort(read.begin(), read.end());
    EXPECT_EQ(read, (std::vector<std::string>{"b", "c", "fresh", "new", "three", "two"}));
    EXPECT_EQ(entry("held.log")->getPosition(), 6);
}

// Copied and truncated while the agent was stopped, with lines written between the stop and the
// copy and after the truncation: what was not read is read on in the copy, whatever its name and
// whether the source takes that name, then the file from its start, each line once and without a
// WARNING. A copy that is gone (compressed at once) leaves one WARNING that counts what was not read.
TEST_F(WatchFixture, ACopyMadeWhileTheAgentWasStoppedIsReadOnFromTheSavedPosition)
{
    struct Case {
        const char* copy;  // empty: the copy is gone by the start
        const char* pattern;
        const char* after;  // written to the truncated file
        std::vector<std::string> expected;
        const char* warning;
    };
    const std::vector<Case> cases = {
        {"app.log.1", "app.log", "three\n", {"two", "three"}, nullptr},
        {"app.1.log", "*.log", "three\n", {"two", "three"}, nullptr},
        {"app-20261215.log", "app.log", "three\n", {"two", "three"}, nullptr},
        // Written past the old position again before the start: the bytes before it tell.
        {"app.log.1", "app.log", "three, a line longer than what was read\n",
         {"two", "three, a line longer than what was read"}, nullptr},
        {"", "app.log", "three\n", {"three"}, "at least 4 bytes of the file it was were not read and are lost"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.copy) + " " + c.after);
        startOver();
        writeFile(file("app.log"), "");
        const auto directive = makeDirective(0, 0, "1", 0, c.pattern);
        const auto before = makeWatch(directive);
        writeFile(file("app.log"), "one\n");
        before->poll();
        // Written as the agent stops.
        writeFile(file("app.log"), "two\n");
        const std::vector<LogAudit::SavedFile> saved = files->save();
        before->teardown();
        // While the agent is stopped.
        if (*c.copy != '\0') {
            boost::filesystem::copy_file(file("app.log"), file(c.copy));
        }
        writeFile(file("app.log"), c.after, false);
        taken.clear();
        OrvaneTest::CryptoTestLog log;
        auto registry = std::make_shared<WatchFiles>(time.clock());
        registry->restore(saved);
        const auto after = makeWatch(directive, registry);
        scan(after);
        for (int pass = 0; pass < 3; ++pass) {
            after->poll();
        }
        EXPECT_EQ(texts(), c.expected);
        const std::vector<std::string> warnings = log.warnings();
        if (c.warning) {
            ASSERT_EQ(warnings.size(), 1u);
            EXPECT_NE(warnings[0].find(c.warning), std::string::npos) << warnings[0];
        } else {
            EXPECT_TRUE(warnings.empty()) << warnings[0];
        }
        after->teardown();
    }
}

// A file held but not read yet when the agent stops (saved at position 0) is told by its first
// bytes: replaced while the agent was stopped by another file with its identity (an inode number given
// again, here the same file written anew), it is read from its start and one WARNING counts what of
// the saved file was lost.
TEST_F(WatchFixture, AFileNotReadYetAndReplacedWhileStoppedIsToldFromTheSavedOne)
{
    writeFile(file("app.log"), "");
    const auto directive = makeDirective();
    const auto before = makeWatch(directive);
    scan(before);
    writeFile(file("app.log"), "unread 1\nunread 2\n");
    // Reading waits: the file is held, nothing of it read.
    before->look();
    const std::vector<LogAudit::SavedFile> saved = files->save();
    ASSERT_EQ(saved.size(), 1u);
    EXPECT_EQ(saved[0].position, 0);
    before->teardown();
    writeFile(file("app.log"), "another file\n", false);
    OrvaneTest::CryptoTestLog log;
    auto registry = std::make_shared<WatchFiles>(time.clock());
    registry->restore(saved);
    const auto after = makeWatch(directive, registry);
    after->poll();
    EXPECT_EQ(texts(), (std::vector<std::string>{"another file"}));
    std::size_t counted = 0;
    for (const auto& message : log.messages()) {
        counted += message.find("at least 18 bytes of the file it was were not read and are lost") != std::string::npos;
    }
    EXPECT_EQ(counted, 1u);

    after->teardown();

    // The same file, grown meanwhile, is the saved one: read from its first byte, without a WARNING.
    startOver();
    writeFile(file("app.log"), "");
    const auto held = makeWatch(directive);
    scan(held);
    writeFile(file("app.log"), "unread 1\n");
    held->look();
    const std::vector<LogAudit::SavedFile> grown = files->save();
    held->teardown();
    writeFile(file("app.log"), "unread 2\n");
    OrvaneTest::CryptoTestLog quiet;
    registry = std::make_shared<WatchFiles>(time.clock());
    registry->restore(grown);
    const auto resumed = makeWatch(directive, registry);
    resumed->poll();
    EXPECT_EQ(texts(), (std::vector<std::string>{"unread 1", "unread 2"}));
    for (const auto& record : quiet.records()) {
        EXPECT_LT(record.severity, static_cast<int>(boost::log::trivial::warning)) << record.message;
    }
}

// The process's limit of open files reached as the agent starts: a saved file at its path cannot be
// opened to be checked then, and is restored at its saved position, to be checked by the open it is
// first read through once descriptors are free again. The one still the saved file is read on from
// there; the one written anew in place while the agent was stopped is read from its start, with the
// WARNING that says so. Neither is read twice, and the check is not lost by a save meanwhile.
TEST_F(WatchFixture, FilesTheStartCannotOpenForWantOfDescriptorsAreCheckedByTheirFirstOpen)
{
    writeFile(file("kept.log"), "");
    writeFile(file("rewritten.log"), "");
    const auto directive = makeDirective();
    const auto before = makeWatch(directive);
    writeFile(file("kept.log"), "kept one\n");
    writeFile(file("rewritten.log"), "rewritten one\n");
    before->poll();
    const std::vector<LogAudit::SavedFile> saved = files->save();
    before->teardown();
    writeFile(file("kept.log"), "kept two\n");
    writeFile(file("rewritten.log"), "another text, longer than the first\n", false);
    OrvaneTest::CryptoTestLog log;
    auto registry = std::make_shared<WatchFiles>(time.clock());
    {
        // The next descriptor the process would get leaves fewer than the agent keeps free.
        rlimit limit{};
        ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
        const int next = ::dup(0);
        ::close(next);
        rlimit lowered = limit;
        lowered.rlim_cur = static_cast<rlim_t>(next) + WatchPath::KEEP_FREE_DESCRIPTORS;
        ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
        registry->restore(saved);
        const std::vector<LogAudit::SavedFile> again = registry->save();
        ::setrlimit(RLIMIT_NOFILE, &limit);
        // Saved again before any open: still to be checked, from the same position.
        ASSERT_EQ(again.size(), saved.size());
        for (std::size_t i = 0; i < again.size(); ++i) {
            EXPECT_EQ(again[i].position, saved[i].position);
            EXPECT_EQ(again[i].check, saved[i].check);
        }
    }
    const auto after = makeWatch(directive, registry);
    after->poll();
    expectReadOnce({"kept one", "rewritten one", "kept two", "another text, longer than the first"});
    std::vector<std::string> warnings = log.warnings();
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_NE(warnings[0].find(file("rewritten.log") + " no longer holds the bytes it held before its saved read position"),
              std::string::npos)
        << warnings[0];
    after->teardown();
}

// A report written anew at each run (truncated and written again to the same length) is a new text:
// once it is read, its saved state is that of the new text, so that after a stop nothing of it is read
// again, and lines appended to it before it was renamed away are found and read.
TEST_F(WatchFixture, AFileRewrittenInPlaceToTheSameLengthIsSavedAsItsNewText)
{
    for (const bool renamed : {false, true}) {
        startOver();
        writeFile(file("report.log"), "");
        const auto directive = makeDirective();
        const auto before = makeWatch(directive);
        writeFile(file("report.log"), "run 1\n");
        before->poll();
        // Saved while the first text is read.
        files->save();
        writeFile(file("report.log"), "run 2\n", false);
        before->poll();
        EXPECT_EQ(texts(), (std::vector<std::string>{"run 1", "run 2"})) << "renamed " << renamed;
        if (renamed) {
            writeFile(file("report.log"), "unread\n");
            boost::filesystem::rename(file("report.log"), file("report.log.1"));
        }
        taken.clear();
        OrvaneTest::CryptoTestLog log;
        const auto after = restart(before, directive);
        after->poll();
        EXPECT_EQ(texts(), renamed ? std::vector<std::string>{"unread"} : std::vector<std::string>{})
            << "renamed " << renamed;
        for (const auto& record : log.records()) {
            EXPECT_LT(record.severity, static_cast<int>(boost::log::trivial::warning)) << record.message;
        }
        after->teardown();
    }
}

// Saved read positions may name more files that left their path than a source holds open: every one
// is looked for, and those that are gone are counted in one WARNING with how many files and bytes.
TEST_F(WatchFixture, FilesThatLeftAndAreGoneAreCountedInOneWarning)
{
    std::vector<LogAudit::SavedFile> saved(WatchFiles::HELD_LIMIT + 3);
    for (std::size_t i = 0; i < saved.size(); ++i) {
        saved[i].path = Velto::utf8ToUtf16(file("gone-" + std::to_string(i) + ".log"));
        saved[i].identity = Velto::FileIdentity{1, 1000 + i};
        saved[i].size = 10;
        saved[i].leaving = true;
    }
    OrvaneTest::CryptoTestLog log;
    WatchFiles registry;
    registry.restore(saved);
    const std::vector<std::string> warnings = log.warnings();
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_NE(warnings[0].find(std::to_string(saved.size()) + " log files of log source"), std::string::npos)
        << warnings[0];
    EXPECT_NE(warnings[0].find(std::to_string(saved.size() * 10) + " bytes of them were not read and are lost"),
              std::string::npos)
        << warnings[0];
    EXPECT_EQ(registry.leavingCount(), 0u);
}

// More files rotated by rename while the agent was stopped than a source holds open: each is read on
// from its saved position to its end in turn (before the file that took its name, unless the source
// takes the rotated name too), and a stop before all were read loses nothing of the rest.
TEST_F(WatchFixture, MoreFilesRenamedWhileTheAgentWasStoppedThanItHoldsAreEachReadOnInTurn)
{
    struct Case {
        const char* pattern;
        bool stoppedAgain;
    };
    const Case cases[] = {{"*.log", false}, {"*", false}, {"*.log", true}, {"*", true}};
    const std::size_t count = WatchFiles::HELD_LIMIT + 4;
    const auto name = logName;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.pattern) + (c.stoppedAgain ? ", stopped again before all were read" : ""));
        startOver();
        std::vector<std::string> written;
        const auto directive = makeDirective(0, 0, "1", 0, c.pattern);
        std::vector<LogAudit::SavedFile> saved = readThenRotatedWhileStopped(directive, count, written);
        OrvaneTest::CryptoTestLog log;
        auto registry = std::make_shared<WatchFiles>(time.clock());
        registry->restore(saved);
        auto after = makeWatch(directive, registry);
        after->poll();
        if (c.stoppedAgain) {
            saved = registry->save();
            after->teardown();
            registry = std::make_shared<WatchFiles>(time.clock());
            registry->restore(saved);
            after = makeWatch(directive, registry);
            after->poll();
        }
        for (int round = 0; round < 6; ++round) {
            time.advance(WatchFiles::ROTATE_WAIT + std::chrono::seconds(1));
            for (int pass = 0; pass < 2; ++pass) {
                after->poll();
            }
        }
        expectReadOnce(written);
        // Under a pattern that takes the rotated name, that name is a file of the source's own, read in
        // its turn among them.
        const std::vector<std::string> read = texts();
        for (std::size_t i = 0; c.pattern == std::string("*.log") && i < count; ++i) {
            const auto two = std::find(read.begin(), read.end(), name(i) + " two");
            const auto three = std::find(read.begin(), read.end(), name(i) + " three");
            EXPECT_LT(two - read.begin(), three - read.begin()) << name(i);
        }
        const std::vector<std::string> warnings = log.warnings();
        EXPECT_TRUE(warnings.empty()) << warnings[0];
        after->teardown();
    }
}

// Files rotated while the agent was stopped that wait their turn beyond the files a source holds open
// and are deleted before it: what each held beyond its saved position when the start found it is
// counted in one WARNING (at least that much: it may have grown since), and they are looked for
// together, in one listing of their directory, not one each. Those renamed again meanwhile are found
// in that listing and read; every other line arrives once.
TEST_F(WatchFixture, FilesWaitingTheirTurnThatGoAwayAreLookedForTogetherAndCountedInOneWarning)
{
    const std::size_t count = WatchFiles::HELD_LIMIT + 40;
    const std::size_t renamedFrom = WatchFiles::HELD_LIMIT + 5;
    const std::size_t deletedFrom = WatchFiles::HELD_LIMIT + 10;
    const auto name = logName;
    std::vector<std::string> written;
    OrvaneTest::CryptoTestLog log;
    // The lines appended to the rotated files that are deleted below are not read.
    const auto after = startedWithFilesWaiting(count, deletedFrom, written);
    const std::shared_ptr<WatchFiles> registry = files;
    ASSERT_EQ(registry->leavingCount(), WatchFiles::HELD_LIMIT);
    const std::uint64_t listed = registry->directoriesSearched();
    // While the first ones are read: the next rotation renames some of those that wait, and deletes
    // the rest of them (logrotate's rotate count, or an administrator).
    for (std::size_t i = renamedFrom; i < count; ++i) {
        if (i < deletedFrom) {
            boost::filesystem::rename(file(name(i) + ".log.1"), file(name(i) + ".log.2"));
        } else {
            boost::filesystem::remove(file(name(i) + ".log.1"));
        }
    }
    for (int round = 0; round < 4; ++round) {
        time.advance(WatchFiles::ROTATE_WAIT + std::chrono::seconds(1));
        for (int pass = 0; pass < 3; ++pass) {
            after->poll();
        }
    }
    expectReadOnce(written);
    EXPECT_LE(registry->directoriesSearched() - listed, 1u);
    const std::vector<std::string> warnings = log.warnings();
    ASSERT_EQ(warnings.size(), 1u);
    const std::size_t deleted = count - deletedFrom;
    EXPECT_NE(warnings[0].find(std::to_string(deleted) + " log files of log source"), std::string::npos)
        << warnings[0];
    // Each held "fNNN two\n" beyond its saved position.
    EXPECT_NE(warnings[0].find("at least " + std::to_string(deleted * 9) + " bytes of them were not read and are lost"),
              std::string::npos)
        << warnings[0];
    EXPECT_EQ(registry->leavingCount(), 0u);
    after->teardown();
}

// Rotated files deleted the moment the agent opens them at its start (a cleanup job racing it): the
// open that found each one the file read before the stop is the one it is read through, so each is
// read on from its saved position, never again from its start, and nothing says it was replaced. The
// cases: more logs rotated by rename (logrotate's create) than a source holds open, so that some wait
// their turn, under a pattern that leaves the rotated names out (each opened at its turn) and one that
// takes them (those that wait are opened at their names); and one log copied and truncated, whose copy
// is deleted as the copy search opens it (the search opens every file of the directory, so the copies
// of other logs would go with it).
TEST_F(WatchFixture, RotatedFilesDeletedAsTheStartOpensThemAreReadOnFromTheirSavedPosition)
{
    struct Case {
        const char* name;
        const char* pattern;
        bool copied;
        std::size_t count;
    };
    const Case cases[] = {{"create, *.log", "*.log", false, WatchFiles::HELD_LIMIT + 4},
                          {"create, *", "*", false, WatchFiles::HELD_LIMIT + 4},
                          {"copytruncate", "*.log", true, 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        startOver();
        std::vector<std::string> written;
        const auto directive = makeDirective(0, 0, "1", 0, c.pattern);
        const std::vector<LogAudit::SavedFile> saved = readThenRotatedWhileStopped(directive, c.count, written, c.copied);
        OrvaneTest::CryptoTestLog log;
        OrvaneTest::DeletedOnOpen deleter(dir.path().string(), ".log.1");
        ASSERT_TRUE(deleter.started()) << deleter.error();
        auto registry = std::make_shared<WatchFiles>(time.clock());
        registry->restore(saved);
        const auto after = makeWatch(directive, registry);
        for (int round = 0; round < 3; ++round) {
            for (int pass = 0; pass < 2; ++pass) {
                after->poll();
            }
            time.advance(WatchFiles::ROTATE_WAIT + std::chrono::seconds(1));
        }
        EXPECT_EQ(deleter.deleted(), c.count);
        expectReadOnce(written);
        const std::vector<std::string> warnings = log.warnings();
        EXPECT_TRUE(warnings.empty()) << warnings.size() << " WARNINGs, the first: " << warnings[0];
        after->teardown();
    }
}

// Rotated files that wait their turn beyond the files a source holds open, and that at their turn are
// no longer the file the start found: compressed in place (the compressed file has the identity the
// rotated one had, as a new file given its freed inode number does), truncated, written anew in place,
// or deleted and a new file made under the name. The start found each one holding the lines written
// before the rotation: those are counted as lost, at least that many bytes, over however many
// WARNINGs the passes give; every other line is read once.
TEST_F(WatchFixture, WaitingFilesThatAreNotTheFileTheStartFoundAtTheirTurnAreCountedWithWhatItFound)
{
    struct Change {
        const char* name;
        std::function<void(const std::string&)> make;
    };
    const std::string other = "something else entirely\n";
    const std::vector<Change> changes = {
        {"compressed in place",
         [&other](const std::string& path) {
             boost::filesystem::rename(path, path + ".gz");
             writeFile(path + ".gz", other, false);
         }},
        {"truncated", [](const std::string& path) { boost::filesystem::resize_file(path, 0); }},
        {"written anew in place", [&other](const std::string& path) { writeFile(path, other + other, false); }},
        {"deleted and made again",
         [&other](const std::string& path) {
             boost::filesystem::remove(path);
             writeFile(path, other + other, false);
         }},
    };
    const std::size_t each = 5;
    const std::size_t count = WatchFiles::HELD_LIMIT + changes.size() * each;
    const auto name = logName;
    std::vector<std::string> written;
    OrvaneTest::CryptoTestLog log;
    const auto after = startedWithFilesWaiting(count, WatchFiles::HELD_LIMIT, written);
    const std::shared_ptr<WatchFiles> registry = files;
    ASSERT_EQ(registry->leavingCount(), WatchFiles::HELD_LIMIT);
    for (std::size_t i = WatchFiles::HELD_LIMIT; i < count; ++i) {
        changes[(i - WatchFiles::HELD_LIMIT) / each].make(file(name(i) + ".log.1"));
    }
    for (int round = 0; round < 4; ++round) {
        time.advance(WatchFiles::ROTATE_WAIT + std::chrono::seconds(1));
        for (int pass = 0; pass < 3; ++pass) {
            after->poll();
        }
    }
    expectReadOnce(written);
    // "N log files of log source ... at least B bytes of them ..." or, for one, "at least B bytes of it".
    std::size_t lostFiles = 0;
    std::size_t lostBytes = 0;
    for (const std::string& warning : log.warnings()) {
        std::smatch found;
        ASSERT_TRUE(std::regex_search(warning, found, std::regex("at least ([0-9]+) bytes of (them|it) were not read")))
            << warning;
        lostBytes += std::stoul(found[1]);
        std::smatch files;
        lostFiles += std::regex_search(warning, files, std::regex("^([0-9]+) log files of log source"))
                         ? std::stoul(files[1])
                         : 1;
    }
    EXPECT_EQ(lostFiles, changes.size() * each);
    // Each held "fNNN two\n" beyond its saved position.
    EXPECT_EQ(lostBytes, changes.size() * each * 9);
    EXPECT_EQ(registry->leavingCount(), 0u);
    after->teardown();
}

TEST_F(WatchFixture, AFileThatComesBackAsTheSameFileResumesWhereItWas)
{
    writeFile(file("app.log"), "");
    const auto watch = makeWatch(makeDirective());
    writeFile(file("app.log"), "one\n");
    watch->poll();
    const auto status = Velto::Platform::queryFileStatus(file("app.log"));
    watch->onFileRemoved(status);
    watch->onFileAdded(status);
    ASSERT_TRUE(entry("app.log"));
    EXPECT_EQ(entry("app.log")->getPosition(), 4);
    writeFile(file("app.log"), "two\n");
    watch->poll();
    EXPECT_EQ(texts(), (std::vector<std::string>{"one", "two"}));
}

// A file read to its end and let go is remembered by its identity, so that it is not read again when
// it comes back under a followed name. Once it is deleted the file system may give its inode number to
// a new file, whose first line is as long as the old one's: that file is another one, read whole.
TEST_F(WatchFixture, ANewFileWithTheInodeOfOneReadAndLetGoIsReadWhole)
{
    enum Then { NEW_FILE, NEW_FILE_RENAMED_AWAY_UNOPENED, SAME_FILE_BACK };
    struct Case {
        const char* name;
        Then then;
        const char* expected;
    };
    const Case cases[] = {
        {"deleted, its inode given to a new file", NEW_FILE, "first 1|other 1"},
        {"deleted, its inode given to a new file renamed away before it was opened", NEW_FILE_RENAMED_AWAY_UNOPENED,
         "first 1|other 1"},
        {"the same file renamed back", SAME_FILE_BACK, "first 1"}};
    std::string notReused;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        startOver();
        writeFile(file("one.log"), "");
        const auto watch = makeWatch(makeDirective());
        scan(watch);
        writeFile(file("one.log"), "first 1\n");
        watch->poll();
        boost::filesystem::rename(file("one.log"), file("one.old"));
        scan(watch);
        watch->poll();
        time.advance(WatchFiles::ROTATE_WAIT + std::chrono::seconds(1));
        watch->poll();
        ASSERT_EQ(files->leavingCount(), 0u);
        const auto inode = Velto::Platform::queryFileStatus(file("one.old")).identity;
        if (c.then == SAME_FILE_BACK) {
            boost::filesystem::rename(file("one.old"), file("two.log"));
        } else {
            boost::filesystem::remove(file("one.old"));
            // Files made until one gets the freed inode number; the others stay aside.
            for (int spare = 0; spare < 64; ++spare) {
                writeFile(file("two.log"), "other 1\n");
                if (Velto::Platform::queryFileStatus(file("two.log")).identity == inode) {
                    break;
                }
                boost::filesystem::rename(file("two.log"), file("spare-" + std::to_string(spare)));
            }
            if (Velto::Platform::queryFileStatus(file("two.log")).identity != inode) {
                notReused += std::string(" (") + c.name + ")";
                watch->teardown();
                continue;
            }
        }
        if (c.then == NEW_FILE_RENAMED_AWAY_UNOPENED) {
            boost::filesystem::rename(file("two.log"), file("two.log.1"));
            watch->followRenamed(Velto::utf8ToUtf16(file("two.log")), Velto::utf8ToUtf16(file("two.log.1")));
        }
        scan(watch);
        watch->poll();
        std::string read;
        for (const std::string& text : texts()) {
            read += (read.empty() ? "" : "|") + text;
        }
        EXPECT_EQ(read, c.expected);
        watch->teardown();
    }
    if (!notReused.empty()) {
        GTEST_SKIP() << "this file system gave no new file the freed inode number" << notReused;
    }
}

// Renamed while the agent was stopped, as logrotate's `create` renames a log, with lines written
// between the stop and the rename: the file is found under its new name and read on from its saved
// position to its end, once, whether or not the source takes that name, and the new file at its name
// from its start. An older rotated file the rename replaced is gone without a WARNING: nothing of it
// was left unread.
TEST_F(WatchFixture, AFileRenamedWhileTheAgentWasStoppedIsReadOnFromItsSavedPosition)
{
    struct Case {
        const char* pattern;
        // An app.log.1 of an earlier rotation is there (followed, under app.log*) and replaced.
        bool rotatedBefore;
    };
    const Case cases[] = {{"*.log", false}, {"*.log", true}, {"app.log*", false}, {"app.log*", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.pattern) + (c.rotatedBefore ? " over an earlier rotation" : ""));
        startOver();
        writeFile(file("app.log"), "");
        if (c.rotatedBefore) {
            writeFile(file("app.log.1"), "rotated before\n");
        }
        const auto directive = makeDirective(0, 0, "1", 0, c.pattern);
        const auto before = makeWatch(directive);
        writeFile(file("app.log"), "one\n");
        before->poll();
        const std::vector<LogAudit::SavedFile> saved = files->save();
        before->teardown();
        // While the agent is stopped.
        writeFile(file("app.log"), "two\n");
        boost::filesystem::rename(file("app.log"), file("app.log.1"));
        writeFile(file("app.log"), "three\n");
        OrvaneTest::CryptoTestLog log;
        auto registry = std::make_shared<WatchFiles>(time.clock());
        registry->restore(saved);
        const auto after = makeWatch(directive, registry);
        after->poll();
        time.advance(WatchFiles::ROTATE_WAIT + std::chrono::seconds(1));
        scan(after);
        for (int pass = 0; pass < 2; ++pass) {
            after->poll();
        }
        expectReadOnce({"one", "two", "three"});
        const std::vector<std::string> warnings = log.warnings();
        EXPECT_TRUE(warnings.empty()) << warnings[0];
        after->teardown();
    }
}

// A file the source let go of that leaves its directory for a while (moved out and back) is still the
// one it let go of when it comes back, whether a save found it away while the agent ran or the stop
// did: taken back across a stop, it is read on from its end, nothing of it twice. Renamed in its
// directory and back, it is known under its new name meanwhile.
TEST_F(WatchFixture, AFileLetGoOfAndAwayForAWhileIsReadOnFromItsEndWhenTakenBackAcrossAStop)
{
    struct Case {
        const char* name;
        bool movedOut;
        bool backWhileStopped;
    };
    const Case cases[] = {{"moved out and back while the agent runs", true, false},
                          {"moved out, back while the agent is stopped", true, true},
                          {"renamed and back while the agent runs", false, false}};
    OrvaneTest::TempDir out;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        startOver();
        writeFile(file("a.log"), "");
        writeFile(file("keep.log"), "");
        const auto wide = makeDirective();
        const auto before = makeWatch(wide);
        writeFile(file("a.log"), "a1\n");
        writeFile(file("keep.log"), "k1\n");
        before->poll();
        const auto registry = files;
        before->teardown();
        const auto narrowed = makeWatch(makeDirective(0, 0, "1", 0, "k*.log"), registry);
        narrowed->poll();

        const std::string away = c.movedOut ? (out.path() / "a.log").string() : file("a.away");
        boost::filesystem::rename(file("a.log"), away);
        // Written while it is let go of: not the source's.
        writeFile(away, "a2\n");
        // Saves while it is away, as the driver saves.
        files->trackFilesLetGo();
        std::vector<LogAudit::SavedFile> saved = files->save();
        if (!c.backWhileStopped) {
            boost::filesystem::rename(away, file("a.log"));
            files->trackFilesLetGo();
            saved = files->save();
        }
        narrowed->teardown();
        if (c.backWhileStopped) {
            boost::filesystem::rename(away, file("a.log"));
        }
        writeFile(file("a.log"), "a3\n");

        auto restored = std::make_shared<WatchFiles>(time.clock());
        restored->restore(saved);
        const auto after = makeWatch(wide, restored);
        writeFile(file("a.log"), "a4\n");
        writeFile(file("keep.log"), "k2\n");
        after->poll();
        expectReadOnce({"a1", "k1", "a4", "k2"});
        after->teardown();
    }
}

// What the registry keeps of files it let go of that are away (not in their directory by their
// identity) is bounded: beyond AWAY_LIMIT, the one away longest goes first, in the order they went
// away (not that of their identities), which a save and a restore keep. A file let go of that is in
// its directory does not count.
TEST_F(WatchFixture, FilesLetGoOfThatAreAwayAreKeptUpToTheAwayLimitTheOneAwayLongestDroppedFirst)
{
    const std::size_t limit = WatchFiles::AWAY_LIMIT;
    const auto letGo = [this](const std::string& name, Velto::FileIdentity identity) {
        LogAudit::SavedFile record;
        record.path = Velto::utf8ToUtf16(file(name));
        record.identity = identity;
        record.position = 3;
        record.size = 3;
        record.letGo = true;
        return record;
    };
    const auto present = [this, &letGo](const std::string& name) {
        writeFile(file(name), "h1\n");
        return letGo(name, Velto::Platform::queryFileStatus(file(name)).identity);
    };
    // Saved in the order they went away, their inode numbers going down.
    std::vector<LogAudit::SavedFile> saved;
    for (std::size_t i = 0; i < limit + 3; ++i) {
        saved.push_back(letGo("gone-" + std::to_string(i) + ".log", Velto::FileIdentity{1, 5000 - i}));
    }
    saved.push_back(present("here.log"));
    const auto names = [](const std::vector<LogAudit::SavedFile>& records) {
        std::vector<std::string> paths;
        for (const auto& record : records) {
            EXPECT_TRUE(record.letGo);
            paths.push_back(boost::filesystem::path(Velto::utf16ToUtf8(record.path)).filename().string());
        }
        return paths;
    };
    const auto gone = [limit](std::size_t first, std::vector<std::string> then) {
        std::vector<std::string> paths;
        for (std::size_t i = first; i < limit + 3; ++i) {
            paths.push_back("gone-" + std::to_string(i) + ".log");
        }
        paths.insert(paths.end(), then.begin(), then.end());
        return paths;
    };
    OrvaneTest::TempDir out;

    WatchFiles registry(time.clock());
    registry.restore(saved);
    registry.trackFilesLetGo();
    EXPECT_EQ(names(registry.save()), gone(3, {"here.log"}));
    boost::filesystem::rename(file("here.log"), out.path() / "here.log");
    registry.trackFilesLetGo();
    std::vector<LogAudit::SavedFile> kept = registry.save();
    EXPECT_EQ(names(kept), gone(4, {"here.log"}));

    // Across a stop: the next file to go away drops the one away longest before the stop.
    kept.push_back(present("there.log"));
    WatchFiles again(time.clock());
    again.restore(kept);
    again.trackFilesLetGo();
    EXPECT_EQ(names(again.save()), gone(4, {"here.log", "there.log"}));
    boost::filesystem::rename(file("there.log"), out.path() / "there.log");
    again.trackFilesLetGo();
    EXPECT_EQ(names(again.save()), gone(5, {"here.log", "there.log"}));
}

// What the registry keeps of a file it let go of that is away costs a status query at each check, not
// a listing of its directory, however many checks come: the file is looked at under the names that
// came into that directory (a status query each), and looked for there in a listing again only when
// the directory came with what lies below it, when any directory may have changed unseen
// (notifications lost), or at a start; it is found then under the name it came back with. Names
// elsewhere, in a directory beside it whose name extends its directory's included, and a name that
// comes and goes there again and again, start no listing.
TEST_F(WatchFixture, AFileLetGoOfThatIsAwayIsLookedForInItsDirectoryOnlyOnceSomethingCameThere)
{
    OrvaneTest::TempDir out;
    const std::string parent = dir.path().parent_path().string();
    struct Case {
        const char* name;
        // Tells the registry what came; returns the registry that checks next (a new one at a start).
        std::function<std::shared_ptr<WatchFiles>(const std::shared_ptr<WatchFiles>&)> tell;
        // The listings the next check makes.
        std::uint64_t listings;
    };
    const std::vector<Case> cases{
        {"a name came into its directory",
         [this](const std::shared_ptr<WatchFiles>& registry) {
             registry->namesCame({Velto::utf8ToUtf16(file("a.back"))}, {});
             return registry;
         },
         0},
        {"its directory came with what lies below it",
         [&parent](const std::shared_ptr<WatchFiles>& registry) {
             registry->namesCame({}, {Velto::utf8ToUtf16(parent)});
             return registry;
         },
         1},
        {"notifications were lost",
         [](const std::shared_ptr<WatchFiles>& registry) {
             registry->lookForFilesLetGoAgain();
             return registry;
         },
         1},
        {"a stop and start of the agent",
         [this](const std::shared_ptr<WatchFiles>& registry) {
             auto restored = std::make_shared<WatchFiles>(time.clock());
             restored->restore(registry->save());
             return restored;
         },
         1},
    };
    const auto letGoAt = [](const std::shared_ptr<WatchFiles>& registry) {
        std::vector<std::string> paths;
        for (const auto& record : registry->save()) {
            if (record.letGo) {
                paths.push_back(Velto::utf16ToUtf8(record.path));
            }
        }
        return paths;
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        startOver();
        for (int n = 0; n < 100; ++n) {
            writeFile(file("other-" + std::to_string(n) + ".txt"), "");
        }
        writeFile(file("a.log"), "");
        writeFile(file("keep.log"), "");
        const auto wide = makeWatch(makeDirective());
        writeFile(file("a.log"), "a1\n");
        wide->poll();
        const auto registry = files;
        wide->teardown();
        const auto narrowed = makeWatch(makeDirective(0, 0, "1", 0, "k*.log"), registry);

        // Moved out: the check after it went looks for it once.
        boost::filesystem::rename(file("a.log"), out.path() / "a.log");
        registry->trackFilesLetGo();
        ASSERT_EQ(registry->directoriesSearched(), 1u);
        for (int check = 0; check < 3; ++check) {
            registry->trackFilesLetGo();
        }
        EXPECT_EQ(registry->directoriesSearched(), 1u);
        // A name no filter takes made and removed there, again and again: each a look at that name.
        for (int churn = 0; churn < 3; ++churn) {
            writeFile(file("n.tmp"), "");
            registry->namesCame({Velto::utf8ToUtf16(file("n.tmp"))}, {});
            registry->trackFilesLetGo();
            boost::filesystem::remove(file("n.tmp"));
            registry->namesCame({Velto::utf8ToUtf16(file("n.tmp"))}, {});
            registry->trackFilesLetGo();
        }
        EXPECT_EQ(registry->directoriesSearched(), 1u);

        // Back under another name: found once something came there.
        boost::filesystem::rename(out.path() / "a.log", file("a.back"));
        registry->namesCame({Velto::utf8ToUtf16((out.path() / "a.log").string())},
                            {Velto::utf8ToUtf16(dir.path().string() + "x"), Velto::utf8ToUtf16(out.path().string())});
        registry->trackFilesLetGo();
        EXPECT_EQ(registry->directoriesSearched(), 1u);
        EXPECT_EQ(letGoAt(registry), (std::vector<std::string>{file("a.log")}));
        const auto checking = c.tell(registry);
        const std::uint64_t listed = checking->directoriesSearched();
        checking->trackFilesLetGo();
        EXPECT_EQ(checking->directoriesSearched(), listed + c.listings);
        EXPECT_EQ(letGoAt(checking), (std::vector<std::string>{file("a.back")}));
        // Known under that name, it is where its record says.
        checking->trackFilesLetGo();
        EXPECT_EQ(checking->directoriesSearched(), listed + c.listings);
        narrowed->teardown();
    }
}

TEST_F(WatchFixture, NcrJournalsInUtf16AreReadAsRecords)
{
    // Only the mark is there when the watch starts: the encoding is known once four bytes are.
    writeFile(file("journal.jrn"), std::string("\xFF\xFE", 2));
    const auto watch = makeWatch(makeDirective(0, 0, "1", 14, "*.jrn"));
    ASSERT_TRUE(entry("journal.jrn"));
    EXPECT_EQ(entry("journal.jrn")->getEncoding(), 0);
    const std::u16string record = u"<JournalRec>caf\u00e9</JournalRec>\r\n";
    std::string bytes;
    for (const char16_t unit : record + u"<JournalRec>x") {
        bytes += static_cast<char>(unit & 0xFF);
        bytes += static_cast<char>(unit >> 8);
    }
    writeFile(file("journal.jrn"), bytes);
    watch->poll();
    EXPECT_EQ(entry("journal.jrn")->getEncoding(), 3);
    EXPECT_EQ(texts(), (std::vector<std::string>{"<JournalRec>caf\xc3\xa9</JournalRec>"}));
}

TEST_F(WatchFixture, ASingleFileSourceWhoseFileIsMissingIsListedOncePerScan)
{
    auto directive = std::make_shared<WatchDirective>();
    directive->set(0, LogAudit::makeLogType(0, ""), LogAudit::makeWatchType(0, "1"), LogAudit::makeLineType(0, "1"),
                   dir.path().string(), "missing.log");
    ASSERT_TRUE(directive->isSingleFile());
    const auto watch = makeWatch(directive);
    scan(watch);
    scan(watch);
    EXPECT_EQ(watch->getErrorsText(), file("missing.log") + ": " + std::error_code().message() + ",");
    EXPECT_EQ(watch->getMatchingFilesText(), "");
}

TEST(WatchEncoding, FirstBytesGiveTheEncoding)
{
    OrvaneTest::TempDir dir;
    const struct {
        std::string bytes;
        int encoding;
    } cases[] = {
        {"abcd", 1},
        {"abc", 0},
        {"\xEF\xBB\xBFx", 2},
        {"\xEF\x00\x00\x00", 0},
        {std::string("\xFF\xFEx\x00", 4), 3},
        {std::string("\xFE\xFF\x00x", 4), 4},
        {std::string("\xFF\xFE\x00\x00", 4), 5},
        {std::string("\x00\x00\xFE\xFF", 4), 6},
        {std::string("\x00\x00\xFE\x00", 4), 0},
        {"\xC3\xA9\xC3\xA9", 0},
    };
    for (const auto& c : cases) {
        writeFile(dir.file("f"), c.bytes, false);
        EXPECT_EQ(Velto::detectEncoding(Velto::Platform::queryFileStatus(dir.file("f"))), c.encoding) << c.bytes;
    }
    EXPECT_EQ(Velto::detectEncoding(Velto::Platform::queryFileStatus(dir.file("none"))), 0);
}

TEST(WatchComments, CommentLinesAreDroppedWhereverAReadCutsThem)
{
    OrvaneTest::TempDir dir;
    const struct {
        std::string text;
        std::string kept;
    } cases[] = {
        {"", ""},
        {"plain\nlines\n", "plain\nlines\n"},
        {"#c\nline\n#d\n", "line\n"},
        {"a # b\n#\n\n#x", "a # b\n\n"},
        {"##\n# \nx#\n#", "x#\n"},
        {"\n\n#only\nend", "\n\nend"},
        {std::string("z\0#\n#\0\ny", 8), std::string("z\0#\ny", 5)},
    };
    for (const auto& c : cases) {
        // Every cut of the text into two reads drops the same bytes, the kept pending text untouched.
        for (std::size_t cut = 0; cut <= c.text.size(); ++cut) {
            const auto entry = LogAudit::WatchPath::create(Velto::Platform::queryFileStatus(dir.file("none")), 0);
            std::string first = "pend#\n" + c.text.substr(0, cut);
            entry->stripCommentLines(first, 6);
            std::string second = "p" + c.text.substr(cut);
            entry->stripCommentLines(second, 1);
            EXPECT_EQ(first.substr(0, 6) + second.substr(0, 1), "pend#\np");
            EXPECT_EQ(first.substr(6) + second.substr(1), c.kept) << c.text << " cut at " << cut;
        }
    }
}

TEST(WatchFilesOrder, PathsCompareElementByElement)
{
    const LogAudit::PathLess less;
    EXPECT_TRUE(less(u"/l/B.log", u"/l/a.log"));
    EXPECT_FALSE(less(u"/l/a.log", u"/l/B.log"));
    EXPECT_FALSE(less(u"/l//a.log", u"/l/a.log"));
    EXPECT_FALSE(less(u"/l/a.log", u"C:\\l\\a.log") && less(u"C:\\l\\a.log", u"/l/a.log"));
    EXPECT_FALSE(less(u"\\l\\a.log", u"/l/a.log"));
    EXPECT_FALSE(less(u"/l/a.log", u"\\l\\a.log"));
    EXPECT_TRUE(less(u"/l/a/b", u"/l/a-b"));
    EXPECT_EQ(LogAudit::directoryOf(u"/var/log/app.log"), u"/var/log");
    EXPECT_EQ(LogAudit::directoryOf(u"C:\\logs\\\\a.log"), u"C:\\logs");
}

TEST_F(WatchFixture, TheRegistryServesTheMonitorTheDriverAndThePagesAtOnce)
{
    writeFile(file("steady.log"), "");
    const auto watch = makeWatch(makeDirective());
    std::atomic<bool> done{false};
    std::thread monitor([&]() {
        for (int i = 0; i < 300; ++i) {
            const std::string path = file("churn" + std::to_string(i % 7) + ".log");
            writeFile(path, "x\n");
            watch->onFileAdded(Velto::Platform::queryFileStatus(path));
            if (i % 3 == 0) {
                watch->onFileRemoved(Velto::Platform::queryFileStatus(path));
            }
        }
        done = true;
    });
    std::thread pages([&]() {
        while (!done) {
            watch->getMatchingFilesText();
            watch->getErrorsText();
        }
    });
    while (!done) {
        writeFile(file("steady.log"), "s\n");
        watch->poll();
    }
    monitor.join();
    pages.join();
    watch->poll();
    std::size_t steady = 0;
    for (const Taken& t : taken) {
        steady += t.path == file("steady.log") ? 1 : 0;
    }
    EXPECT_EQ(steady * 2, static_cast<std::size_t>(boost::filesystem::file_size(file("steady.log"))));
}

}  // namespace
