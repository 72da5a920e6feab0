/*
 * Drives a monitor over observers of temporary directories, either on the monitor's own thread
 * between start and stop or for one cycle on the caller through scanAll. Listeners turn what a
 * scan reports into lines that the tests compare. A lister passed in the options counts directory
 * listings and lets a test act in the middle of a scan. Tests with a running thread wait for a
 * scan or a signal first, and stop the monitor before comparing counts that further cycles would
 * change.
 */
#include <atomic>
#include <fstream>
#include <functional>
#include <condition_variable>
#include <thread>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/thread/exceptions.hpp>
#include <gtest/gtest.h>

#include "RecordingListener.h"
#include "fakes/ManualClock.h"
#include "fakes/TempDir.h"
#include <boost/filesystem.hpp>
#include "velto/base/common.h"
#include "velto/filesystem/FileSystemMonitor.h"
#include "velto/filesystem/PathRecorder.h"
#include "velto/filesystem/DateBasedFileSystemFilter.h"
#include "velto/filesystem/RegularFileSystemFilter.h"

namespace {

using Lines = std::vector<std::string>;
using Velto::FileSystemFilter;
using Velto::FileSystemMonitor;
using Velto::FileSystemObserver;

// The base is its own directory pattern and has no wildcard, so this suits tests with files
// directly in one directory.
std::shared_ptr<FileSystemObserver> observe(const std::string& base)
{
    auto filter =
        std::make_shared<Velto::RegularFileSystemFilter>(base, base, "*.log", FileSystemFilter::LINEAR);
    return std::make_shared<FileSystemObserver>(Velto::utf8ToUtf16(base), filter, true);
}

// An observer of *.log files in every directory below base, at any depth.
std::shared_ptr<FileSystemObserver> observeTree(const std::string& base)
{
    // The star follows the base without a separator, so it can match nothing and take in the base
    // itself as well as the paths below it.
    auto filter =
        std::make_shared<Velto::RegularFileSystemFilter>(base, base + "*", "*.log", FileSystemFilter::LINEAR);
    // Without this a LINEAR filter would go by the file name alone; with it the file's directory
    // must match the pattern too.
    filter->setWildcardDirectories(true);
    return std::make_shared<FileSystemObserver>(Velto::utf8ToUtf16(base), filter, true);
}

// Calls condition until it holds or a generous limit passes; true when it held.
bool waitFor(const std::function<bool()>& condition)
{
    // A steady clock keeps the limit right when the system time is changed. The limit turns a hang
    // into a failed test, and a condition that already holds returns without a sleep.
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > limit) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// A short period lets tests that wait for several cycles finish quickly.
FileSystemMonitor::Options quick()
{
    FileSystemMonitor::Options options;
    options.period = std::chrono::milliseconds(5);
    return options;
}

TEST(FileSystemMonitorTest, TimerScansEveryObserverAndRestartsAfterStop)
{
    OrvaneTest::TempDir one;
    OrvaneTest::TempDir two;
    auto listenerOne = std::make_shared<OrvaneTest::RecordingListener>(one.path().string());
    auto listenerTwo = std::make_shared<OrvaneTest::RecordingListener>(two.path().string());
    auto observerOne = observe(one.path().string());
    auto observerTwo = observe(two.path().string());
    observerOne->addListener(listenerOne);
    observerTwo->addListener(listenerTwo);
    std::ofstream(one.file("a.log")) << "x";
    std::ofstream(two.file("b.log")) << "x";

    FileSystemMonitor monitor(quick());
    EXPECT_EQ(monitor.getPeriod(), 0);
    monitor.addObserver(observerOne);
    monitor.addObserver(observerOne);
    monitor.addObserver(observerTwo);
    monitor.start();
    EXPECT_TRUE(monitor.isMonitoring());
    // One scan could come from the start alone; the second shows that the timer repeats.
    ASSERT_TRUE(listenerOne->waitForScans(2));
    ASSERT_TRUE(listenerTwo->waitForScans(2));
    monitor.stop();
    EXPECT_FALSE(monitor.isMonitoring());
    // Added once, however many cycles ran; an observer held twice is still scanned once per cycle.
    EXPECT_EQ(listenerOne->take().front(), "added a.log");
    // Only the first line is compared, since the number of scan ends that follow depends on
    // timing.
    EXPECT_EQ(listenerTwo->take().front(), "added b.log");

    // Stopped: nothing scans. Started again: scanning goes on.
    const int scans = listenerOne->scans();
    // Removed while the monitor is stopped, so no cycle can be using the observer.
    monitor.removeObserver(observerTwo);
    monitor.start();
    ASSERT_TRUE(listenerOne->waitForScans(scans + 2));
    monitor.stop();
    // A removed observer is no longer scanned.
    const int oneScans = listenerOne->scans();
    const int twoScans = listenerTwo->scans();
    // Runs on this thread and has ended when it returns, so the counts can be compared exactly.
    monitor.scanAll();
    EXPECT_EQ(listenerOne->scans(), oneScans + 1);
    EXPECT_EQ(listenerTwo->scans(), twoScans);
}

TEST(FileSystemMonitorTest, ProductPeriodIsFiveSecondsOnceStarted)
{
    // Uses the default options. The period reads 0 whenever the monitor is not running, and in
    // whole seconds while it is.
    FileSystemMonitor monitor;
    EXPECT_EQ(monitor.getPeriod(), 0);
    monitor.start();
    EXPECT_EQ(monitor.getPeriod(), 5);
    monitor.stop();
    EXPECT_EQ(monitor.getPeriod(), 0);
}

TEST(FileSystemMonitorTest, ScanAllRunsOneCycleOnTheCaller)
{
    OrvaneTest::TempDir dir;
    auto listener = std::make_shared<OrvaneTest::RecordingListener>(dir.path().string());
    auto observer = observe(dir.path().string());
    observer->addListener(listener);
    FileSystemMonitor monitor;
    monitor.addObserver(observer);
    std::ofstream(dir.file("a.log")) << "x";
    monitor.scanAll();
    EXPECT_EQ(listener->take(), (Lines{"added a.log", "end"}));
    monitor.clearObservers();
    monitor.scanAll();
    // Without observers there is not even an end line.
    EXPECT_EQ(listener->take(), (Lines{}));
}

// A stop waits for the monitor thread, so one called on that thread would wait for itself. The
// listener calls it from a scan and notes whether the exception came.
TEST(FileSystemMonitorTest, StopFromTheMonitorThreadIsRefused)
{
    struct Stopper : Velto::FileSystemListener {
        FileSystemMonitor* monitor = nullptr;
        std::mutex mutex;
        std::condition_variable done;
        int outcome = 0;  // 1 refused, 2 not refused
        void onScanEnd(Velto::FileSystemObserver&) override
        {
            int result = 2;
            try {
                monitor->stop();
            } catch (const boost::thread_resource_error&) {
                result = 1;
            }
            std::lock_guard<std::mutex> lock(mutex);
            // Scans go on every few milliseconds, so only the first outcome is kept. The mutex is
            // taken after the call to stop and guards the value the test thread reads.
            if (outcome == 0) {
                outcome = result;
            }
            done.notify_all();
        }
    };
    OrvaneTest::TempDir dir;
    FileSystemMonitor monitor(quick());
    auto stopper = std::make_shared<Stopper>();
    stopper->monitor = &monitor;
    auto observer = observe(dir.path().string());
    observer->addListener(stopper);
    monitor.addObserver(observer);
    monitor.start();
    {
        // The block releases the mutex before the final stop. Held any longer, it could block the
        // monitor thread in onScanEnd while stop waits for that thread.
        std::unique_lock<std::mutex> lock(stopper->mutex);
        ASSERT_TRUE(stopper->done.wait_for(lock, std::chrono::seconds(30), [&] { return stopper->outcome != 0; }));
        EXPECT_EQ(stopper->outcome, 1);
    }
    // Taken off first, so that later cycles no longer call stop themselves.
    observer->removeListener(stopper);
    monitor.stop();
}

TEST(FileSystemMonitorTest, ListerAndClockReachEveryObserver)
{
    OrvaneTest::TempDir dir;
    std::ofstream(dir.file("a.log")) << "x";
    FileSystemMonitor::Options options;
    int listings = 0;
    // Counts and then does the real listing, so the scan sees the directory as it is.
    options.lister = [&](const std::string& path, std::vector<Velto::Platform::DirectoryEntry>& entries,
                         std::error_code& error) {
        ++listings;
        return Velto::Platform::listDirectory(path, entries, error);
    };
    OrvaneTest::ManualClock time{std::chrono::system_clock::now()};
    options.clock = time.clock();
    FileSystemMonitor monitor(options);
    const std::string base = dir.path().string();
    auto filter = std::make_shared<Velto::DateBasedFileSystemFilter>(base, base, "*%.log",
                                                                     FileSystemFilter::LINEAR);
    auto observer = std::make_shared<FileSystemObserver>(Velto::utf8ToUtf16(base), filter, true);
    monitor.addObserver(observer);
    // This name has digits where the pattern expects a date, so the filter must ask the clock for
    // the current day. Whether the file is then accepted does not matter here.
    std::ofstream(dir.file("a240101.log")) << "x";
    monitor.scanAll();
    // One flat directory means one listing, and a count at all shows that the observer uses the
    // lister from the monitor's options.
    EXPECT_EQ(listings, 1);
    const bool clockAsked = time.wallReadings() != 0;
    EXPECT_TRUE(clockAsked);
}

// A tree far deeper than a scan gets through before the stop: the stop ends the scan under way at its
// next entry (nothing more is listed), reports nothing removed, and the next start scans whole again.
TEST(FileSystemMonitorTest, AStopEndsAScanUnderWay)
{
    OrvaneTest::TempDir dir;
    boost::filesystem::path deep = dir.path();
    constexpr int depth = 60;
    for (int i = 0; i < depth; ++i) {
        deep /= "d" + std::to_string(i);
        boost::filesystem::create_directory(deep);
        std::ofstream((deep / "a.log").string()) << "x";
    }
    FileSystemMonitor::Options options = quick();
    // Shared between the test thread and the lister on the monitor thread, hence atomic.
    std::atomic<int> listings{0};
    std::atomic<bool> holdAtTen{false};
    std::atomic<bool> stopping{false};
    std::atomic<bool> sawInterruption{false};
    // The lister needs the monitor, but the monitor is built from the options that hold the
    // lister, so the pointer is filled in afterwards and before the first scan.
    FileSystemMonitor* monitorOf = nullptr;
    options.lister = [&](const std::string& path, std::vector<Velto::Platform::DirectoryEntry>& entries,
                         std::error_code& error) {
        // The count goes up on every call, but the hold applies only once holdAtTen is set, so the
        // first full scan passes its tenth listing without waiting.
        if (++listings == 10 && holdAtTen) {
            // Under way: the test stops the monitor now; the stop raises the interruption before it
            // waits for this thread.
            stopping = true;
            sawInterruption = waitFor([&] { return monitorOf->interrupted(); });
        }
        return Velto::Platform::listDirectory(path, entries, error);
    };
    FileSystemMonitor monitor(options);
    monitorOf = &monitor;
    const std::string base = dir.path().string();
    auto observer = observeTree(base);
    auto listener = std::make_shared<OrvaneTest::RecordingListener>(base);
    observer->addListener(listener);
    monitor.addObserver(observer);
    // A whole scan first makes all 60 files known. Only then could a scan cut short wrongly report
    // the unseen ones as removed. It lists the base and 60 directories, 61 in all.
    monitor.scanAll();
    EXPECT_EQ(listings, depth + 1);
    EXPECT_EQ(listener->take().size(), static_cast<std::size_t>(depth + 1));  // each file added, the end

    // Both are set before start, because the monitor thread reads them from its first listing on.
    listings = 0;
    holdAtTen = true;
    monitor.start();
    ASSERT_TRUE(waitFor([&] { return stopping.load(); }));
    monitor.stop();
    EXPECT_TRUE(sawInterruption);
    // The tenth listing was under way and still finished; an eleventh would mean that the scan
    // went on after the stop.
    EXPECT_EQ(listings, 10);
    // stop lowers the interruption again, otherwise the scan below would be cut short too.
    EXPECT_FALSE(monitor.interrupted());
    for (const auto& line : listener->take()) {
        EXPECT_EQ(line.find("removed"), std::string::npos) << line;
    }

    holdAtTen = false;
    listings = 0;
    monitor.scanAll();
    EXPECT_EQ(listings, depth + 1);
    monitor.stop();
}

// interrupt from another thread cuts a walk short that runs outside the monitor (a watch's set-up).
TEST(FileSystemMonitorTest, InterruptEndsAWalkOfAPreparedObserver)
{
    OrvaneTest::TempDir dir;
    boost::filesystem::path deep = dir.path();
    for (int i = 0; i < 30; ++i) {
        deep /= "d" + std::to_string(i);
        boost::filesystem::create_directory(deep);
    }
    FileSystemMonitor::Options options;
    int listings = 0;
    FileSystemMonitor* monitorOf = nullptr;
    options.lister = [&](const std::string& path, std::vector<Velto::Platform::DirectoryEntry>& entries,
                         std::error_code& error) {
        // Raised during the fifth listing, which still completes; a whole walk would need 31, for
        // the base and 30 directories.
        if (++listings == 5) {
            monitorOf->interrupt();
        }
        return Velto::Platform::listDirectory(path, entries, error);
    };
    FileSystemMonitor monitor(options);
    monitorOf = &monitor;
    const std::string base = dir.path().string();
    auto observer = observeTree(base);
    // The observer is never added to the monitor. prepare alone gives it the lister and the
    // interruption, which the count of 5 below confirms.
    monitor.prepare(*observer);
    // Answers true for every entry, so the false from the first walk comes from the interruption
    // and not from the recorder.
    struct Recorder : Velto::PathRecorder {
        bool record(const Velto::FileStatus&) override { return true; }
    } recorder;
    EXPECT_FALSE(observer->walk(recorder));
    EXPECT_EQ(listings, 5);
    // The monitor was never started; here stop serves to clear the interruption, and the same walk
    // then runs to its end.
    monitor.stop();
    EXPECT_TRUE(observer->walk(recorder));
}

}  // namespace
