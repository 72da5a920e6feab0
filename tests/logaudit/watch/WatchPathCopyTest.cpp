// The copy search of a copy-and-truncate rotation: a followed file found truncated goes on in the copy
// that holds the bytes it was read to, among every file of its directory, with rotated copies of earlier
// rounds beside it that may hold the same bytes there.
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

#include "fakes/CryptoTestLog.h"
#include "fakes/ManualClock.h"
#include "fakes/TempDir.h"
#include "fakes/TestFiles.h"
#include "logaudit/Filter.h"
#include "logaudit/directives/WatchDirective.h"
#include "logaudit/records/WatchMatch.h"
#include "logaudit/watch/Watch.h"
#include "logaudit/watch/WatchFiles.h"
#include "logaudit/watch/WatchPath.h"
#include "velto/platform/files/FileStatus.h"

namespace {

namespace fs = boost::filesystem;

// The change time of a file in nanoseconds; 0 when there is none.
std::int64_t changeTime(const std::string& path)
{
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) {
        return 0;
    }
    return static_cast<std::int64_t>(info.st_ctim.tv_sec) * 1000000000 + info.st_ctim.tv_nsec;
}

// Waits until a file written now gets a later change time than path has: the file system's clock
// moves in ticks, and a test that orders writes by time must see the order in the times.
void afterTick(const std::string& probe, const std::string& path)
{
    const std::int64_t last = changeTime(path);
    for (int tries = 0; tries < 100000 && changeTime(probe) <= last; ++tries) {
        OrvaneTest::writeFile(probe, "");
    }
}

// One source over `*.log*` in a temporary directory, polled as the driver polls it; every record
// taken is kept.
class CopySearch : public ::testing::Test {
protected:
    CopySearch()
    {
        OrvaneTest::writeFile(path(), "");
        _directive = std::make_shared<LogAudit::WatchDirective>();
        _directive->set(0, LogAudit::makeLogType(0, ""), LogAudit::makeWatchType(0, "1"),
                        LogAudit::makeLineType(0, "1"), _dir.path().string(), "app.log");
        _directive->setStateNumber(1);
        watchOver(std::make_shared<LogAudit::WatchFiles>(_time.clock()));
    }
    ~CopySearch() override { _watch->teardown(); }

    // A watch of the source over registry, set up as the driver sets it up.
    void watchOver(const std::shared_ptr<LogAudit::WatchFiles>& registry)
    {
        _files = registry;
        _files->setDirective(_directive);
        _watch = std::make_shared<LogAudit::Watch>(
            _files,
            [this](const std::shared_ptr<LogAudit::WatchMatch>& match) {
                for (; const auto* accepted = match->front(); match->popFront()) {
                    _taken.emplace_back(match->textOf(*accepted));
                }
                return Velto::PushResult::Taken;
            },
            16384, true);
        EXPECT_TRUE(_watch->setup(_directive));
        auto all = std::make_shared<LogAudit::Filter>();
        all->setStateNumber(1);
        _watch->setFilters({all});
    }
    // The agent stops (the registry saves its read states and goes); between runs while it is
    // stopped; then it starts on the saved states.
    void restart(const std::function<void()>& between)
    {
        const std::vector<LogAudit::SavedFile> saved = _files->save();
        _watch->teardown();
        between();
        auto registry = std::make_shared<LogAudit::WatchFiles>(_time.clock());
        registry->restore(saved);
        watchOver(registry);
    }

    std::string path(const std::string& name = "app.log") const { return _dir.file(name); }
    void expectReadFromCopy(const std::string& copyName, bool stopped, bool touchedLate);
    void polls(int count)
    {
        for (int i = 0; i < count; ++i) {
            _watch->poll();
        }
    }
    // What was taken of the lines that start with prefix.
    std::vector<std::string> taken(const std::string& prefix) const
    {
        std::vector<std::string> result;
        std::copy_if(_taken.begin(), _taken.end(), std::back_inserter(result),
                     [&prefix](const std::string& text) { return text.rfind(prefix, 0) == 0; });
        return result;
    }
    // Copy-and-truncate as logrotate does it: the numbered copies move up one (app.log.1 becomes
    // app.log.2, ...), or a date-named copy is made beside them; then the copy, then the truncation.
    // The copy is made once the file system's clock has moved past the newest file, so that the
    // copy is the file changed last, as it is when rotations are seconds apart.
    void copyTruncate(int round, bool numbered)
    {
        std::int64_t newest = changeTime(path());
        for (fs::directory_iterator it(_dir.path()), end; it != end; ++it) {
            newest = std::max(newest, changeTime(it->path().string()));
        }
        const std::string probe = path("clock-probe");
        for (int tries = 0; tries < 100000 && changeTime(probe) <= newest; ++tries) {
            OrvaneTest::writeFile(probe, "");
        }
        std::string copy = path("app.log-202601" + std::to_string(10 + round));
        if (numbered) {
            for (int n = round - 1; n >= 1; --n) {
                fs::rename(path("app.log." + std::to_string(n)), path("app.log." + std::to_string(n + 1)));
            }
            copy = path("app.log.1");
        }
        fs::copy_file(path(), copy);
        OrvaneTest::writeFile(path(), "");
    }

    OrvaneTest::TempDir _dir;
    OrvaneTest::ManualClock _time{std::chrono::system_clock::now()};
    std::shared_ptr<LogAudit::WatchDirective> _directive;
    std::shared_ptr<LogAudit::WatchFiles> _files;
    std::shared_ptr<LogAudit::Watch> _watch;
    std::vector<std::string> _taken;
};

std::string lines(const std::string& prefix, int first, int count)
{
    std::string text;
    for (int i = first; i < first + count; ++i) {
        text += prefix + std::to_string(i) + " " + std::string(40, 'x') + "\n";
    }
    return text;
}

std::vector<std::string> numbered(const std::string& prefix, int count)
{
    std::vector<std::string> result;
    for (int i = 0; i < count; ++i) {
        result.push_back(prefix + std::to_string(i) + " " + std::string(40, 'x'));
    }
    return result;
}

// Each round the file starts with the same filler (longer than the bytes compared) and is read that
// far; then new lines, and copy-and-truncate before they are read. Every earlier copy holds the same
// bytes before the read point; the copy of this round is the one changed last.
TEST_F(CopySearch, TheCopyChangedLastIsTakenAmongCopiesThatMatch)
{
    std::string fill;
    for (int i = 0; i < 80; ++i) {
        fill += std::string(99, '=') + "\n";
    }
    for (const bool numberedCopies : {false, true}) {
        SCOPED_TRACE(numberedCopies ? "numbered copies" : "date-named copies");
        for (int round = 1; round <= 6; ++round) {
            OrvaneTest::appendFile(path(), fill);
            polls(1);
            const std::string prefix = std::string(numberedCopies ? "n" : "d") + "round" + std::to_string(round) + "-";
            OrvaneTest::appendFile(path(), lines(prefix, 0, 30));
            copyTruncate(round, numberedCopies);
            polls(3);
            EXPECT_EQ(taken(prefix), numbered(prefix, 30)) << "round " << round;
        }
        for (fs::directory_iterator it(_dir.path()), end; it != end; ++it) {
            if (it->path().filename() != "app.log") {
                fs::remove(it->path());
            }
        }
    }
}

// A file that starts with a banner, copied and truncated early when little more than the banner was
// written; then a busy writer, and a second copy-and-truncate. The first copy, moved up to app.log.2
// by then, holds the banner that the read point of the first round lay behind; the second copy is the
// one that holds what was read of the file since, and is read to its end.
TEST_F(CopySearch, ASecondCopyIsFoundBesideAnEarlySmallOne)
{
    const std::string banner = "=== application 1.0 started\n=== host test\n=== log level info\n";
    OrvaneTest::appendFile(path(), banner);
    polls(1);
    OrvaneTest::appendFile(path(), lines("early-", 0, 2));
    copyTruncate(1, true);
    OrvaneTest::appendFile(path(), lines("busy-", 0, 100));
    polls(2);
    OrvaneTest::appendFile(path(), lines("busy-", 100, 200));
    copyTruncate(2, true);
    OrvaneTest::appendFile(path(), lines("after-", 0, 10));
    polls(5);
    EXPECT_EQ(taken("early-"), numbered("early-", 2));
    EXPECT_EQ(taken("busy-"), numbered("busy-", 300));
    EXPECT_EQ(taken("after-"), numbered("after-", 10));
}

// A file looked at before any of it was read (its end seen, not read), then copied and truncated and
// written again before the read: shorter than what was seen, or longer with other bytes there. The
// read goes on in the copy from the position, not in the new text as if it were the rest of the old.
TEST_F(CopySearch, AFileTruncatedAfterALookIsReadOnInTheCopyOfWhatWasSeen)
{
    for (const int after : {10, 300}) {
        SCOPED_TRACE(std::to_string(after) + " lines written after the truncation");
        const std::string seen = lines("seen-", 0, 100);
        OrvaneTest::writeFile(path(), seen);
        fs::remove(path("app.log.1"));
        const auto entry = LogAudit::WatchPath::create(Velto::Platform::queryFileStatus(path()), 0);
        ASSERT_TRUE(entry->hold());
        copyTruncate(1, true);
        OrvaneTest::appendFile(path(), lines("after-", 0, after));
        std::string buffer;
        bool again = false;
        ASSERT_EQ(entry->readNewData(buffer, again, false), seen.size());
        EXPECT_EQ(buffer, seen);
        EXPECT_TRUE(again) << "the truncated file is read from its start next";
    }
}

// Lines 0-19 of app.log read, 20-49 not yet; app.log copied to `copy` and truncated while the watch
// runs or while it is stopped, and five lines written after; the copy's time set two seconds later,
// before the first look or after it took the copy (touchedLate); polls a tenth of a second apart:
// every line is read once, in order.
void CopySearch::expectReadFromCopy(const std::string& copyName, bool stopped, bool touchedLate)
{
    SCOPED_TRACE(copyName + (stopped ? ", while stopped" : ", while running") +
                 (touchedLate ? ", touched after it was taken" : ", touched before"));
    const std::string prefix = copyName + "-";
    const std::string copy = path(copyName);
    OrvaneTest::appendFile(path(), lines(prefix, 0, 20));
    polls(1);
    OrvaneTest::appendFile(path(), lines(prefix, 20, 30));
    const auto copyTruncate = [&] {
        fs::copy_file(path(), copy);
        OrvaneTest::writeFile(path(), "");
        OrvaneTest::appendFile(path(), lines(prefix, 50, 5));
        if (!touchedLate) {
            fs::last_write_time(copy, std::time(nullptr) + 2);
        }
    };
    if (stopped) {
        restart(copyTruncate);
    } else {
        copyTruncate();
    }
    polls(1);
    if (touchedLate) {
        fs::last_write_time(copy, std::time(nullptr) + 2);
    }
    for (int i = 0; i < 6; ++i) {
        _time.advance(std::chrono::milliseconds(100));
        polls(1);
    }
    EXPECT_EQ(taken(prefix), numbered(prefix, 55));
}

// The times of two files are not ordered to the tick: a copy made just before the truncation may
// carry a later time than the truncated file. A copy named after the file is taken all the same,
// while the agent runs and across a stop.
TEST_F(CopySearch, ACopyNamedAfterTheFileIsTakenThoughItsTimeComesAfterTheTruncation)
{
    expectReadFromCopy("app.log.1", false, false);
    expectReadFromCopy("app.log.2", true, false);
}

// A copy of another name is judged by what it holds: one only touched after it was taken (its time
// set later, nothing written) is still the copy and is read, while the watch runs and across a stop.
TEST_F(CopySearch, ACopyOfAnotherNameOnlyTouchedAfterItWasTakenIsRead)
{
    expectReadFromCopy("saved-R.copy", false, true);
    expectReadFromCopy("saved-S.copy", true, true);
}

// app.log is followed; twin.log beside it is not, and its writer writes the very lines app.log gets
// (a log tee'd to two files). app.log is copied and truncated with lines not read yet, then both go
// on. The twin holds every byte the copy holds, and more: it is no copy. Its name is not made from
// app.log's, and when it was written after the truncated app.log, it was still growing after the
// copy was made. Every line of app.log is read once, from the copy and then from app.log; a WARNING
// names the copy taken where the twin held the same bytes as it.
struct TwinCase {
    const char* copy;
    // The twin gets the lines written after the truncation last, a tick of the file system's clock
    // after app.log: it was written after app.log's truncation was made.
    bool twinWrittenLast;
    // A WARNING names the copy taken: the twin was as good a candidate by its bytes and its times.
    bool warned;
};

const std::vector<TwinCase> TWIN_CASES = {
    {"app.log.R", false, true},
    {"app.log.R", true, false},
    {"saved-copy", true, false},
};

// What of expected read lacks or holds twice, or holds out of order; empty when it is expected.
std::string readOnce(const std::vector<std::string>& read, const std::vector<std::string>& expected)
{
    std::string text;
    for (const std::string& line : expected) {
        const auto times = std::count(read.begin(), read.end(), line);
        if (times != 1) {
            text += line.substr(0, line.find(' ')) + " read " + std::to_string(times) + " times; ";
        }
    }
    if (text.empty() && read != expected) {
        text = "read out of order";
    }
    return text;
}

class TwinBeside : public CopySearch {
protected:
    // An emptied directory with empty app.log and twin.log, watched afresh.
    void startOver()
    {
        _watch->teardown();
        std::vector<fs::path> names;
        std::copy(fs::directory_iterator(_dir.path()), fs::directory_iterator(), std::back_inserter(names));
        for (const auto& name : names) {
            fs::remove(name);
        }
        _taken.clear();
        OrvaneTest::writeFile(path(), "");
        OrvaneTest::writeFile(path("twin.log"), "");
        watchOver(std::make_shared<LogAudit::WatchFiles>(_time.clock()));
    }
    void writeBoth(int first, int count)
    {
        OrvaneTest::appendFile(path(), lines("line-", first, count));
        OrvaneTest::appendFile(path("twin.log"), lines("line-", first, count));
    }
    // Lines after the truncation, into both files in the case's order.
    void writeAfter(const TwinCase& c, int first, int count)
    {
        if (c.twinWrittenLast) {
            OrvaneTest::appendFile(path(), lines("line-", first, count));
            afterTick(path("clock-probe"), path());
            OrvaneTest::appendFile(path("twin.log"), lines("line-", first, count));
        } else {
            OrvaneTest::appendFile(path("twin.log"), lines("line-", first, count));
            OrvaneTest::appendFile(path(), lines("line-", first, count));
        }
    }
    void copyAndTruncate(const TwinCase& c)
    {
        fs::copy_file(path(), path(c.copy));
        OrvaneTest::writeFile(path(), "");
    }
    // Polls a tenth of a second apart: a copy of another name than app.log's is read once it was
    // seen not to grow for a while.
    void pollsOverTime(int count)
    {
        for (int i = 0; i < count; ++i) {
            _time.advance(std::chrono::milliseconds(100));
            polls(1);
        }
    }
    // Lines 0-49 read, then `unread` lines not read yet, the case's copy-and-truncate while the watch
    // runs or while it is stopped, ten lines into both files, `quiet` polls a tenth of a second
    // apart, ten more: every line of app.log is read once, and a WARNING names the copy as the case
    // says.
    void expectEachLineOnce(const TwinCase& c, bool stopped, int unread = 30, int quiet = 4)
    {
        SCOPED_TRACE(std::string(c.copy) + (c.twinWrittenLast ? ", twin written last" : ", app.log written last") +
                     (stopped ? ", while stopped" : ", while running"));
        startOver();
        writeBoth(0, 50);
        polls(1);
        writeBoth(50, unread);
        OrvaneTest::CryptoTestLog log;
        const int after = 50 + unread;
        const auto copyTruncate = [&] {
            copyAndTruncate(c);
            writeAfter(c, after, 10);
        };
        if (stopped) {
            restart(copyTruncate);
        } else {
            copyTruncate();
        }
        pollsOverTime(quiet);
        writeBoth(after + 10, 10);
        pollsOverTime(4);
        EXPECT_EQ(readOnce(taken("line-"), numbered("line-", after + 20)), "");
        EXPECT_EQ(warningsNaming(log, path(c.copy)), c.warned ? 1u : 0u);
    }
    // The WARNINGs of log that name the copy.
    static std::size_t warningsNaming(const OrvaneTest::CryptoTestLog& log, const std::string& copy)
    {
        std::size_t count = 0;
        for (const auto& record : log.records()) {
            count += record.severity >= static_cast<int>(boost::log::trivial::warning) &&
                     record.message.find(copy) != std::string::npos;
        }
        return count;
    }
};

TEST_F(TwinBeside, ACopyTruncateWhileBothGrowReadsEachLineOnce)
{
    for (const TwinCase& c : TWIN_CASES) {
        expectEachLineOnce(c, false);
    }
}

TEST_F(TwinBeside, ACopyTruncateWhileStoppedReadsEachLineOnce)
{
    for (const TwinCase& c : TWIN_CASES) {
        expectEachLineOnce(c, true);
    }
}

// The copy (of another name than app.log's) was made before the last lines were written and read,
// so it ends before the position; the twin, written before app.log each time, is the one file that
// holds the bytes read last and goes on past them. Taken for the copy, it is read only once it is
// seen not to grow: it grows, and is not read. Every line of app.log is read once.
TEST_F(TwinBeside, AFileWrittenOnAfterItWasTakenForTheCopyIsNotRead)
{
    startOver();
    writeBoth(0, 50);
    polls(1);
    fs::copy_file(path(), path("saved-copy"));
    writeBoth(50, 10);
    polls(1);
    OrvaneTest::CryptoTestLog log;
    OrvaneTest::writeFile(path(), "");
    OrvaneTest::appendFile(path("twin.log"), lines("line-", 60, 10));
    OrvaneTest::appendFile(path(), lines("line-", 60, 10));
    polls(1);
    writeBoth(70, 10);
    pollsOverTime(6);
    EXPECT_EQ(readOnce(taken("line-"), numbered("line-", 80)), "");
    std::size_t said = 0;
    for (const auto& message : log.messages()) {
        said += message.find("grew after it was taken for its copy: it is a log of its own, and is not read") !=
                std::string::npos;
    }
    EXPECT_EQ(said, 1u);
}

// Every line read, app.log copied to app.log.R (which ends where the read ended: nothing more to read
// in it) and truncated, then new lines into both files, twin.log first, and a quiet while. The twin
// holds the bytes read last and more, and does not grow, but the real copy is there: the twin is not
// read, while the watch runs and across a stop.
TEST_F(TwinBeside, ANamedCopyThatHoldsNothingMoreWinsOverTheTwin)
{
    for (const bool stopped : {false, true}) {
        // Quiet long enough for a file of another name to be seen not to grow.
        // The WARNING names the copy, as the twin held the same bytes.
        expectEachLineOnce({"app.log.R", false, true}, stopped, 0, 8);
    }
}

// Sets the last write of path to a few milliseconds after the change time of `than`, as the file
// system's clock may set it for a copy made just before `than` was truncated (the truncation's time
// may come from a clock that lags the copy's), then waits until the clock has passed it: the copy
// was written before the truncation was seen.
void writtenJustAfter(const std::string& path, const std::string& than)
{
    const std::int64_t written = changeTime(than) + 3000000;
    struct timespec times[2] = {};
    times[0].tv_nsec = UTIME_OMIT;
    times[1].tv_sec = static_cast<std::time_t>(written / 1000000000);
    times[1].tv_nsec = static_cast<long>(written % 1000000000);
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
    while (std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
               .count() <= written) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

// Lines read, then lines not read yet (or read in part: a backlog longer than one read), app.log
// copied to a snapshot of another name beside it and truncated, and lines written again, fewer or
// more than were read: the truncation is found by the read itself. The snapshot's time may come a
// few milliseconds after the truncated file's. Every line comes once, what the snapshot holds past
// the read first; where no file holds it (the snapshot was made elsewhere), one WARNING counts what
// was known of it.
TEST_F(CopySearch, ATruncationFoundByTheReadGoesOnInASnapshotOfAnotherName)
{
    struct Case {
        const char* name;
        int unread;
        // A poll reads one READ_LIMIT of the unread lines before the truncation.
        bool partlyRead;
        int after;
        // The snapshot beside app.log: its last write a few milliseconds after the truncated file's,
        // as written; none (made in another directory).
        enum { Later, AsWritten, None } snapshot;
    };
    const std::vector<Case> cases = {
        {"fewer", 30, false, 5, Case::Later},
        {"more", 30, false, 300, Case::Later},
        {"partly", 2000, true, 5, Case::Later},
        {"ordered", 30, false, 5, Case::AsWritten},
        {"elsewhere", 2000, true, 5, Case::None},
    };
    int round = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string prefix = std::string(c.name) + "-";
        const std::string snapshot = path("snap-" + std::to_string(++round) + ".txt");
        const std::string read = lines(prefix, 0, 20);
        const std::string unread = lines(prefix, 20, c.unread);
        OrvaneTest::appendFile(path(), read);
        polls(1);
        OrvaneTest::appendFile(path(), unread);
        if (c.partlyRead) {
            polls(1);
        }
        OrvaneTest::CryptoTestLog log;
        if (c.snapshot != Case::None) {
            fs::copy_file(path(), snapshot);
        }
        OrvaneTest::writeFile(path(), "");
        OrvaneTest::appendFile(path(), lines(prefix, 20 + c.unread, c.after));
        if (c.snapshot == Case::Later) {
            writtenJustAfter(snapshot, path());
        }
        // A tenth of a second apart: a snapshot of another name is read once it was seen not to grow.
        for (int i = 0; i < 10; ++i) {
            _time.advance(std::chrono::milliseconds(100));
            polls(1);
        }
        std::vector<std::string> expected = numbered(prefix, 20 + c.unread + c.after);
        std::string warning;
        if (c.snapshot == Case::None) {
            // The lines whole in the one read are had; the rest of the backlog is gone with the truncation.
            const std::size_t readTo = read.size() + LogAudit::WatchPath::READ_LIMIT;
            const auto had =
                std::count(unread.begin(), unread.begin() + static_cast<std::ptrdiff_t>(readTo - read.size()), '\n');
            expected.erase(expected.begin() + 20 + had, expected.begin() + 20 + c.unread);
            warning = "Log file " + path() + " was truncated before at least " +
                      std::to_string(read.size() + unread.size() - readTo) +
                      " bytes of it were read, and no file of its directory holds them";
        }
        EXPECT_EQ(readOnce(taken(prefix), expected), "");
        const std::vector<std::string> warnings = log.warnings();
        ASSERT_EQ(warnings.size(), warning.empty() ? 0u : 1u);
        if (!warning.empty()) {
            EXPECT_NE(warnings[0].find(warning), std::string::npos) << warnings[0];
        }
    }
}

// A copy of another name whose size changes after it was taken (it grows, or it shrinks) is not the
// copy: dropped, with a WARNING that says how it changed and counts what was lost.
TEST_F(CopySearch, ACopyOfAnotherNameThatChangesIsDroppedWithAWarningThatCountsTheLoss)
{
    struct Case {
        const char* name;
        // Done to the copy once it was taken.
        std::function<void(const std::string& copy)> change;
        const char* warning;
    };
    const std::vector<Case> cases = {
        {"grows", [](const std::string& copy) { OrvaneTest::appendFile(copy, "its own line\n"); },
         "grew after it was taken for its copy: it is a log of its own, and is not read"},
        {"shrinks", [](const std::string& copy) { fs::resize_file(copy, fs::file_size(copy) / 2); },
         "shrank after it was taken for its copy: it is not the copy, and is not read"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string prefix = std::string(c.name) + "-";
        const std::string copy = path(std::string(c.name) + ".copy");
        OrvaneTest::appendFile(path(), lines(prefix, 0, 20));
        polls(1);
        OrvaneTest::appendFile(path(), lines(prefix, 20, 30));
        fs::copy_file(path(), copy);
        OrvaneTest::writeFile(path(), "");
        OrvaneTest::CryptoTestLog log;
        polls(1);
        c.change(copy);
        for (int i = 0; i < 6; ++i) {
            _time.advance(std::chrono::milliseconds(100));
            polls(1);
        }
        EXPECT_EQ(taken(prefix), numbered(prefix, 20));
        const std::vector<std::string> warnings = log.warnings();
        ASSERT_EQ(warnings.size(), 1u);
        EXPECT_NE(warnings[0].find(c.warning + std::string(", and at least ") +
                                   std::to_string(lines(prefix, 20, 30).size()) +
                                   " bytes of the file that were not read are lost"),
                  std::string::npos)
            << warnings[0];
    }
}

}  // namespace
