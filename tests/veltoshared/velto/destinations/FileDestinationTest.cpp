/*
 * Checks the file destination against real files in temporary directories: day file names, size
 * and midnight rotation, retries after failed opens and writes, and its use by the destination
 * manager. Most tests use a harness that owns the I/O context and a settable clock, so dates are
 * fixed and handlers run only when the test drives them. A write that calls for rotation leaves
 * the file to be reopened, so tests wait for the open state before they look at the pieces. The
 * manager test has no context of its own to drive; it polls and guards shared data with a mutex.
 */
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <ctime>
#include <fstream>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/filesystem.hpp>

#include "fakes/CertificateTestSupport.h"
#include "fakes/ManualClock.h"
#include "fakes/TempDir.h"
#include "fakes/TestFiles.h"
#include "DestinationTestSupport.h"
#include "velto/base/common.h"
#include "velto/destinations/DestinationManager.h"
#include "velto/destinations/FileDestination.h"

namespace {

using namespace DestinationTest;
using Velto::FileDestination;
namespace fs = boost::filesystem;

// A wall time the test sets, in seconds since 1970.
Velto::Clock::WallTime at(std::int64_t seconds)
{
    return std::chrono::system_clock::from_time_t(static_cast<std::time_t>(seconds));
}

// 2024-01-31 12:00:00 UTC, and the last second of that day.
constexpr std::int64_t Noon20240131 = 1706702400;
constexpr std::int64_t LastSecond20240131 = 1706745599;

// Works out the local date independently of the destination, so the local-time cases hold in
// whatever time zone the test machine uses.
std::string localDate(std::int64_t seconds)
{
    const std::time_t whole = static_cast<std::time_t>(seconds);
    std::tm parts{};
    ::localtime_r(&whole, &parts);
    char text[16];
    std::strftime(text, sizeof text, "%Y%m%d", &parts);
    return text;
}

using OrvaneTest::readFile;
using OrvaneTest::writeFile;

// The defaults are a UTC date and a limit of 2048 MiB; tests that want rotation pass 1 MiB
// instead.
Velto::FileTarget fileTarget(const std::string& path, bool useUTC = true, std::uint32_t sizeLimitMiB = 2048)
{
    Velto::FileTarget target;
    target.path = path;
    target.useUTC = useUTC;
    target.sizeLimitMiB = sizeLimitMiB;
    return target;
}

// A destination on a test-owned I/O context, driven one event at a time like its worker drives it.
struct Harness {
    // The context and the clock come before the destination, so member destruction, which runs in
    // reverse, ends the destination first.
    boost::asio::io_context io;
    OrvaneTest::ManualClock clock;
    std::shared_ptr<FileDestination> destination;

    Harness(const Velto::FileTarget& target, std::int64_t now)
    {
        // The time is set before the destination exists, so it cannot pick a day from the clock's
        // starting value.
        clock.setWall(at(now));
        destination = Velto::Destination::create<FileDestination>(io, target, quickTimings(), clock.clock());
    }
    ~Harness()
    {
        if (destination) {
            // Closing cancels a pending retry wait. The context then runs for up to 20 ms so that
            // cancelled handlers finish before it is destroyed.
            destination->close();
        }
        destination.reset();
        io.restart();
        io.run_for(std::chrono::milliseconds(20));
    }
    // Waits until the file is open, sends, and waits for the completion's outcome.
    boost::system::error_code send(const std::string& text)
    {
        // Not a fatal assertion, since those need a function that returns void and this one
        // returns the outcome. Callers write ASSERT_FALSE(h.send(...)), as an error code converts
        // to false when there is no error.
        EXPECT_TRUE(runUntil(io, [&] { return destination->isAvailable(); }));
        bool done = false;
        boost::system::error_code outcome;
        // The callback writes to locals of this function, hence the wait for done before
        // returning.
        destination->send(text, [&](const boost::system::error_code& ec) {
            outcome = ec;
            done = true;
        });
        EXPECT_TRUE(runUntil(io, [&] { return done; }));
        return outcome;
    }
    bool waitOpen() { return runUntil(io, [&] { return destination->state() == FileDestination::Opened; }); }
};

TEST(FileDestinationTest, DayFileNamesCarryTheDateBeforeTheExtension)
{
    struct Case {
        std::string configured;
        bool dated;
        bool useUTC;
        std::string expected;  // "DATE" stands for the date the case's clock gives
    };
    const std::vector<Case> cases = {
        {"events.log", true, true, "events_DATE.log"},
        {"events.log", true, false, "events_DATE.log"},
        {"events", true, true, "events_DATE"},
        {"events.tar.gz", true, true, "events.tar_DATE.gz"},
        {"a+b (1).log", true, true, "a+b (1)_DATE.log"},
        {".hidden", true, true, ".hidden_DATE"},
        {"plain.log", false, true, "plain.log"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.configured + (c.useUTC ? " UTC" : " local") + (c.dated ? "" : " undated"));
        OrvaneTest::TempDir dir;
        auto target = fileTarget(dir.file(c.configured), c.useUTC);
        target.dated = c.dated;
        std::string expected = c.expected;
        // This local hides the function at() for the rest of the loop body. Only the placeholder
        // is replaced: "events_DATE.log" becomes "events_20240131.log" in the UTC case.
        const auto at = expected.find("DATE");
        if (at != std::string::npos) {
            expected.replace(at, 4, c.useUTC ? "20240131" : localDate(Noon20240131));
        }
        Harness h(target, Noon20240131);
        ASSERT_FALSE(h.send("one\n"));
        ASSERT_FALSE(h.send("two\n"));
        EXPECT_EQ(h.destination->currentPath(), dir.file(expected));
        // name() gives the path escaped for XML, whereas currentPath() gives it as it is on disk.
        EXPECT_EQ(h.destination->name(), Velto::xmlEscape(dir.file(expected)));
        // The two texts follow each other exactly as sent: the destination adds no separator, so
        // each event must bring its own line end.
        EXPECT_EQ(readFile(dir.file(expected)), "one\ntwo\n");
        struct stat info {};
        ASSERT_EQ(::stat(dir.file(expected).c_str(), &info), 0);
        // The mask drops the file type bits from st_mode; what remains must be read and write for
        // the owner and nothing for others.
        EXPECT_EQ(info.st_mode & 0777, 0600u);
        // The status shows the configured path without the date, unlike currentPath().
        EXPECT_EQ(h.destination->statusString(), dir.file(c.configured) + ":Opened:Available:1");
        EXPECT_EQ(h.destination->statusHtml(), "<span class='success'>Opened</span>");
        EXPECT_EQ(h.destination->getStatistics().totalEvents(), 2u);
    }
}

TEST(FileDestinationTest, StateTextsAndClasses)
{
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"Initial", "informational"}, {"Opening", "informational"}, {"Opened", "success"},
        {"Open Failed", "error"},     {"Timed Rotation", "success"}, {"Size Rotation", "success"},
        {"Writing", "success"},       {"Write Failed", "error"},     {"Closed", "error"},
    };
    // The index is cast to a state, so the table has to keep the order of the enum; a state
    // inserted in the middle shifts every text after it.
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(FileDestination::stateText(static_cast<FileDestination::State>(i)), expected[i].first);
    }
    // The nine states are numbered 0 to 8, so 9 is the first value without a text and must give an
    // empty string, not a null pointer.
    EXPECT_EQ(std::string(FileDestination::stateText(static_cast<FileDestination::State>(9))), "");
}

// With 1 MiB and events of 100,000 bytes, the tenth write brings the file within one event of the
// limit, so each piece holds ten events.
TEST(FileDestinationTest, FullDayFileBecomesTheNextPieceAndANewFileStarts)
{
    OrvaneTest::TempDir dir;
    // The limit is 1,048,576 bytes. After nine events the file has 900,000 and one more still
    // fits; after ten it has 1,000,000, and another 100,000 would pass the limit, so it rotates.
    // Twenty-five events thus make pieces of ten and ten, with five left in the day file.
    Harness h(fileTarget(dir.file("events.log"), true, 1), Noon20240131);
    std::vector<std::string> events;
    for (int i = 0; i < 25; ++i) {
        // Each event is filled with its own letter, so a lost, repeated or misplaced event shows
        // up in the comparison.
        events.push_back(std::string(99999, static_cast<char>('a' + i)) + "\n");
        ASSERT_FALSE(h.send(events.back()));
    }
    ASSERT_TRUE(h.waitOpen());
    // Joins events from first up to but not including last, so joined(0, 10) is the first piece.
    auto joined = [&](int first, int last) {
        std::string text;
        for (int i = first; i < last; ++i) {
            text += events[i];
        }
        return text;
    };
    EXPECT_EQ(readFile(dir.file("events_20240131_1.log")), joined(0, 10));
    EXPECT_EQ(readFile(dir.file("events_20240131_2.log")), joined(10, 20));
    EXPECT_EQ(readFile(dir.file("events_20240131.log")), joined(20, 25));
    EXPECT_FALSE(fs::exists(dir.file("events_20240131_3.log")));
}

// The default 2048 MiB (the heartbeat output's) does not wrap to a tiny limit.
TEST(FileDestinationTest, LargestSizeLimitDoesNotRotateSmallFiles)
{
    OrvaneTest::TempDir dir;
    // 2048 MiB is 2^31 bytes, one more than a signed 32-bit number can hold. A limit computed in
    // that type would turn negative and every small write would rotate the file.
    Harness h(fileTarget(dir.file("hb.log"), true, 2048), Noon20240131);
    for (int i = 0; i < 3; ++i) {
        ASSERT_FALSE(h.send("beat\n"));
    }
    ASSERT_TRUE(h.waitOpen());
    EXPECT_EQ(readFile(dir.file("hb_20240131.log")), "beat\nbeat\nbeat\n");
    EXPECT_FALSE(fs::exists(dir.file("hb_20240131_1.log")));
}

TEST(FileDestinationTest, PieceNumbersContinueAfterExistingPiecesAndNeverReplaceOne)
{
    OrvaneTest::TempDir dir;
    // Today's pieces 1 to 3 from an earlier run; names that are not pieces of today do not count.
    for (const std::string name :
         {"a+b_20240131_1.log", "a+b_20240131_2.log", "a+b_20240131_3.log", "a+b_20240131_99.txt",
          "a+b_20240130_50.log", "a+b_20240131_x9.log", "aab_20240131_60.log"}) {
        // The decoys differ in one respect each: extension, day, a piece number that is not all
        // digits, and the base name. "aab" would match "a+b" if the configured name were used as a
        // regular expression without escaping. Had one of them counted, the next piece would not
        // be 4.
        writeFile(dir.file(name), "old " + name);
    }
    const std::string big(600000, 'x');
    {
        // The inner block ends this destination before the second one starts in the same
        // directory, which makes it a restart.
        Harness h(fileTarget(dir.file("a+b.log"), true, 1), Noon20240131);
        ASSERT_FALSE(h.send(big + "\n"));  // 600,001 + 600,001 > 1 MiB: rotation
        ASSERT_TRUE(h.waitOpen());
        EXPECT_EQ(readFile(dir.file("a+b_20240131_4.log")), big + "\n");
        // A piece that appears meanwhile is kept; the next rotation takes the number after it.
        writeFile(dir.file("a+b_20240131_5.log"), "planted");
        // The next number in turn is 5, but that name is now taken. A plain rename would silently
        // replace the file, so the destination has to notice it and move on to 6.
        ASSERT_FALSE(h.send(big + "\n"));
        ASSERT_TRUE(h.waitOpen());
        EXPECT_EQ(readFile(dir.file("a+b_20240131_5.log")), "planted");
        EXPECT_EQ(readFile(dir.file("a+b_20240131_6.log")), big + "\n");
    }
    // A restart finds piece 6 and goes on with 7.
    Harness h(fileTarget(dir.file("a+b.log"), true, 1), Noon20240131);
    // The new destination has no counter to carry on from, so the 7 must come from the names found
    // in the directory, including the gap left by the planted piece.
    ASSERT_FALSE(h.send(big + "\n"));
    ASSERT_TRUE(h.waitOpen());
    EXPECT_EQ(readFile(dir.file("a+b_20240131_7.log")), big + "\n");
    for (const std::string name : {"a+b_20240131_1.log", "a+b_20240131_3.log", "a+b_20240131_99.txt"}) {
        EXPECT_EQ(readFile(dir.file(name)), "old " + name);
    }
}

// A piece already at the highest number: the counter does not wrap and nothing is replaced; the
// day file stays and goes on growing.
TEST(FileDestinationTest, HighestPieceNumberIsNeverReplaced)
{
    OrvaneTest::TempDir dir;
    // 2147483647 is 2^31 - 1, the largest signed 32-bit number, so there is no next piece number
    // to take.
    writeFile(dir.file("events_20240131_2147483647.log"), "top");
    Harness h(fileTarget(dir.file("events.log"), true, 1), Noon20240131);
    const std::string big(600000, 'x');
    ASSERT_FALSE(h.send(big + "\n"));
    ASSERT_TRUE(h.waitOpen());
    // Written after the refused rotation: the text must land behind the first event, which shows
    // that the day file was neither truncated nor replaced.
    ASSERT_FALSE(h.send("more\n"));
    ASSERT_TRUE(h.waitOpen());
    EXPECT_EQ(readFile(dir.file("events_20240131_2147483647.log")), "top");
    EXPECT_EQ(readFile(dir.file("events_20240131.log")), big + "\nmore\n");
}

TEST(FileDestinationTest, FirstEventAfterMidnightEndsThePreviousDay)
{
    struct Case {
        const char* label;
        bool piecesBefore;  // the ending day already has a size piece
    };
    for (const Case c : {Case{"day without pieces", false}, Case{"day with pieces", true}}) {
        SCOPED_TRACE(c.label);
        OrvaneTest::TempDir dir;
        // The clock starts at 23:59:49 UTC on 31 January, so the first events belong to the old
        // day.
        Harness h(fileTarget(dir.file("events.log"), true, 1), LastSecond20240131 - 10);
        const std::string big(600000, 'x');
        if (c.piecesBefore) {
            ASSERT_FALSE(h.send(big + "\n"));  // becomes piece 1
        }
        ASSERT_FALSE(h.send("late\n"));
        h.clock.setWall(at(LastSecond20240131 + 1));  // 00:00:00 on 1 February
        // The day change is acted on after this write, so the event still goes to the old day's
        // file, and the one after it opens the new day.
        ASSERT_FALSE(h.send("first after midnight\n"));
        ASSERT_FALSE(h.send("second\n"));
        ASSERT_TRUE(h.waitOpen());
        EXPECT_EQ(readFile(dir.file("events_20240201.log")), "second\n");
        EXPECT_EQ(h.destination->currentPath(), dir.file("events_20240201.log"));
        // If the day already has pieces, its remaining file becomes the next one, here 2. A day
        // without pieces keeps its plain dated name and gets no number.
        if (c.piecesBefore) {
            EXPECT_EQ(readFile(dir.file("events_20240131_1.log")), big + "\n");
            EXPECT_EQ(readFile(dir.file("events_20240131_2.log")), "late\nfirst after midnight\n");
            EXPECT_FALSE(fs::exists(dir.file("events_20240131.log")));
        } else {
            EXPECT_EQ(readFile(dir.file("events_20240131.log")), "late\nfirst after midnight\n");
            EXPECT_FALSE(fs::exists(dir.file("events_20240131_1.log")));
        }
        // The new day numbers its pieces from 1 again.
        ASSERT_FALSE(h.send(big + "\n"));
        ASSERT_TRUE(h.waitOpen());
        EXPECT_EQ(readFile(dir.file("events_20240201_1.log")), "second\n" + big + "\n");
    }
}

TEST(FileDestinationTest, MissingDirectoryIsRetriedUntilItExists)
{
    OrvaneTest::TempDir dir;
    const fs::path missing = dir.path() / "later";
    Harness h(fileTarget((missing / "events.log").string()), Noon20240131);
    int woken = 0;
    // The callback counts wake-ups. It must stay silent while opens fail and fire once, without an
    // error, when the file opens.
    h.destination->setAvailableCallback([&](const boost::system::error_code& ec) {
        EXPECT_FALSE(ec);
        ++woken;
    });
    ASSERT_TRUE(runUntil(h.io, [&] { return h.destination->state() == FileDestination::OpenFailed; }));
    // lastError() holds the errno of the failed open, here for the missing directory.
    EXPECT_EQ(h.destination->lastError(), ENOENT);
    EXPECT_FALSE(h.destination->isAvailable());
    EXPECT_EQ(h.destination->statusString(), (missing / "events.log").string() + ":Open Failed:Available:0");
    EXPECT_EQ(h.destination->statusHtml(), "<span class='error'>Open Failed</span>");
    // Still failing after further retries: never created by the destination.
    h.io.restart();
    // Long enough for further retries with the quick timings, so the checks below cover repeated
    // failures and not just the first.
    h.io.run_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(fs::exists(missing));
    EXPECT_EQ(woken, 0);

    fs::create_directory(missing);
    // Nothing but the directory has changed, so the wake-up has to come from the destination's own
    // retry timer.
    ASSERT_TRUE(runUntil(h.io, [&] { return woken == 1; }));
    EXPECT_TRUE(h.destination->isAvailable());
    ASSERT_FALSE(h.send("hello\n"));
    EXPECT_EQ(readFile((missing / "events_20240131.log").string()), "hello\n");
}

TEST(FileDestinationTest, AFailingOpenIsLoggedOncePerEpisode)
{
    OrvaneTest::TempDir dir;
    const fs::path missing = dir.path() / "later";
    const std::string path = (missing / "events.log").string();
    OrvaneTest::LogCapture capture;
    // Counts the records that begin with the failure text. Calling rfind with position 0 looks at
    // the start of the message only, so the text further inside a message does not count.
    auto failures = [&] {
        int count = 0;
        for (const auto& record : capture.records()) {
            count += record.message.rfind("DM: OPEN_FAILED => ", 0) == 0 ? 1 : 0;
        }
        return count;
    };
    Harness h(fileTarget(path), Noon20240131);
    ASSERT_TRUE(runUntil(h.io, [&] { return h.destination->state() == FileDestination::OpenFailed; }));
    // Some thirty retries (one each state step) of the same failure.
    h.io.restart();
    h.io.run_for(std::chrono::milliseconds(300));
    // The retries in the 300 ms above failed in the same way, yet a single record is expected; one
    // for each attempt would flood the log during a long outage.
    EXPECT_EQ(failures(), 1);
    const std::string message = capture.find("DM: OPEN_FAILED => ");
    // The record must give both the number and the system's text for the error.
    EXPECT_NE(message.find("Error code: " + std::to_string(ENOENT)), std::string::npos) << message;
    EXPECT_NE(message.find(std::system_category().message(ENOENT)), std::string::npos) << message;

    // The episode ends when the file opens; the next failure starts a new one.
    fs::create_directory(missing);
    ASSERT_TRUE(h.waitOpen());
    EXPECT_TRUE(capture.has("DM", static_cast<int>(boost::log::trivial::info), "DM: file output opened => "));
    ASSERT_FALSE(h.send("hello\n"));
    EXPECT_EQ(failures(), 1);
}

TEST(FileDestinationTest, ClosedDestinationStopsRetrying)
{
    OrvaneTest::TempDir dir;
    Harness h(fileTarget(dir.file("none/events.log")), Noon20240131);
    ASSERT_TRUE(runUntil(h.io, [&] { return h.destination->state() == FileDestination::OpenFailed; }));
    h.destination->close();
    // The cancelled wait ends the retries: the I/O context runs out of work.
    h.io.restart();
    // run_for() returns early when no work is left. stopped() is then true, whereas after running
    // out of time it would be false, so a retry timer armed again would be noticed.
    h.io.run_for(std::chrono::seconds(5));
    EXPECT_TRUE(h.io.stopped());
    // Closing after a failed open leaves the state as it was, so the status still tells why there
    // is no file.
    EXPECT_EQ(h.destination->state(), FileDestination::OpenFailed);
}

TEST(FileDestinationTest, SymbolicLinkAtTheDayFileIsNotFollowed)
{
    OrvaneTest::TempDir dir;
    writeFile(dir.file("elsewhere"), "keep");
    fs::create_symlink(dir.file("elsewhere"), dir.file("events_20240131.log"));
    Harness h(fileTarget(dir.file("events.log")), Noon20240131);
    ASSERT_TRUE(runUntil(h.io, [&] { return h.destination->state() == FileDestination::OpenFailed; }));
    // ELOOP is what open() reports for a symbolic link when told not to follow one, so the link is
    // refused by the open itself and its target is left alone.
    EXPECT_EQ(h.destination->lastError(), ELOOP);
    EXPECT_EQ(readFile(dir.file("elsewhere")), "keep");
}

// A write that fails (the process's file size limit stands in for a full disk) completes with the
// input/output error; the file is reopened by the retry timer and the same event written again.
TEST(FileDestinationTest, FailedWriteIsReportedAndRetriedAfterReopen)
{
    OrvaneTest::TempDir dir;
    Harness h(fileTarget(dir.file("events.log")), Noon20240131);
    ASSERT_FALSE(h.send("first\n"));
    int woken = 0;
    // Set after the first write, so that only the reopening after the failure is counted.
    h.destination->setAvailableCallback([&](const boost::system::error_code&) { ++woken; });

    struct sigaction ignore {};
    struct sigaction previousAction {};
    // By default SIGXFSZ ends the process. With the signal ignored, the write that passes the
    // limit fails with EFBIG instead.
    ignore.sa_handler = SIG_IGN;
    ASSERT_EQ(::sigaction(SIGXFSZ, &ignore, &previousAction), 0);
    rlimit previous{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &previous), 0);
    rlimit small = previous;
    // Only the soft limit is lowered. The hard limit stays, so an unprivileged process can raise
    // the soft one again afterwards.
    small.rlim_cur = 6;  // "first\n" already fills it
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    bool done = false;
    boost::system::error_code outcome;
    // Sent directly and not through the harness, which would run the context and so the retry
    // while the limit is still in force.
    h.destination->send("again\n", [&](const boost::system::error_code& ec) {
        outcome = ec;
        done = true;
    });
    // The context has not run since the send, so the write and its failure happen inside send()
    // itself. The values are kept and checked after the limit is restored, because the limit
    // applies to every file the process writes, including redirected test output.
    const auto stateAfter = h.destination->state();
    const int errorAfter = h.destination->lastError();
    ::setrlimit(RLIMIT_FSIZE, &previous);
    ::sigaction(SIGXFSZ, &previousAction, nullptr);

    EXPECT_EQ(stateAfter, FileDestination::WriteFailed);
    EXPECT_EQ(errorAfter, EFBIG);
    EXPECT_FALSE(h.destination->isAvailable());
    ASSERT_TRUE(runUntil(h.io, [&] { return done; }));
    // The completion gets the general input/output error, while the exact cause, EFBIG, is
    // available from lastError().
    EXPECT_EQ(outcome, boost::system::errc::make_error_code(boost::system::errc::io_error));
    ASSERT_TRUE(runUntil(h.io, [&] { return woken == 1; }));
    // The caller sends the event again; the destination does not keep it. The file then holds it
    // once, so the failed attempt left no partial text behind.
    ASSERT_FALSE(h.send("again\n"));
    EXPECT_EQ(readFile(dir.file("events_20240131.log")), "first\nagain\n");
}

// Looks up the queue while holding the registry's lock exclusively, as the manager may be using
// the same registry at that moment.
std::shared_ptr<Velto::Queue> registerQueue(Velto::EventCache& registry, const Velto::OutputConfig& config)
{
    std::unique_lock<std::shared_mutex> lock(registry.lock());
    return registry.getQueue(64, config);
}

Velto::OutputConfig fileOutput(const std::string& path)
{
    Velto::OutputConfig output;
    output.kind = Velto::OutputConfig::FileKind;
    output.file = fileTarget(path, false);
    output.file.dated = false;  // the manager's destinations date by the wall clock
    return output;
}

TEST(FileDestinationTest, ManagerReportsAnOpenFileOutputAsAvailable)
{
    OrvaneTest::TempDir dir;
    Velto::EventCache registry(1);
    auto missingQueue = registerQueue(registry, fileOutput(dir.file("later/events.log")));
    std::mutex mutex;
    std::vector<int> states;
    // Returns a copy made under the mutex, so the checks never read the vector while the state
    // callback is adding to it.
    auto reported = [&] {
        std::lock_guard<std::mutex> lock(mutex);
        return states;
    };
    // Declared after the registry, the mutex and the states, so it is destroyed before the objects
    // its callback and pointer refer to.
    Velto::DestinationManager manager(&registry, quickTimings(), std::chrono::milliseconds(10));
    manager.setStateCallback([&](Velto::DestinationManager::State state) {
        std::lock_guard<std::mutex> lock(mutex);
        states.push_back(state);
    });
    manager.start();
    // A file output that cannot be opened is no available destination.
    ASSERT_TRUE(waitUntil([&] {
        const auto list = manager.destinations();
        return list.size() == 1 && list[0]->statusString().find(":Open Failed:") != std::string::npos;
    }));
    // The destination exists and is being retried, but a failed open must not produce a state
    // report.
    EXPECT_TRUE(reported().empty());

    // Added while the manager is already running, so it also has to pick up outputs that were
    // registered after its start.
    auto queue = registerQueue(registry, fileOutput(dir.file("events.log")));
    ASSERT_TRUE(waitUntil([&] { return !reported().empty(); }));
    EXPECT_EQ(reported(), (std::vector<int>{0}));

    const std::string expected = offer(*queue, heartbeats(0, 3));
    const std::string written = dir.file("events.log");
    // The size is a cheap sign that all the bytes have arrived. The exact comparison comes after
    // stop(), when the manager no longer writes, and would also catch surplus text.
    ASSERT_TRUE(waitUntil([&] { return readFile(written).size() >= expected.size(); }));
    manager.stop();
    EXPECT_EQ(readFile(written), expected);
}

}  // namespace
