#include <fstream>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/thread/exceptions.hpp>
#include <gtest/gtest.h>

#include "RecordingListener.h"
#include "fakes/TempDir.h"
#include "velto/base/common.h"
#include "velto/filesystem/FileSystemMonitor.h"
#include "velto/filesystem/DateBasedFileSystemFilter.h"
#include "velto/filesystem/RegularFileSystemFilter.h"

namespace {

using Lines = std::vector<std::string>;
using Velto::FileSystemFilter;
using Velto::FileSystemMonitor;
using Velto::FileSystemObserver;

std::shared_ptr<FileSystemObserver> observe(const std::string& base)
{
    auto filter =
        std::make_shared<Velto::RegularFileSystemFilter>(base, base, "*.log", FileSystemFilter::LINEAR);
    return std::make_shared<FileSystemObserver>(Velto::utf8ToUtf16(base), filter, true);
}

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
    ASSERT_TRUE(listenerOne->waitForScans(2));
    ASSERT_TRUE(listenerTwo->waitForScans(2));
    monitor.stop();
    EXPECT_FALSE(monitor.isMonitoring());
    // Added once, however many cycles ran; an observer held twice is still scanned once per cycle.
    EXPECT_EQ(listenerOne->take().front(), "added a.log");
    EXPECT_EQ(listenerTwo->take().front(), "added b.log");

    // Stopped: nothing scans. Started again: scanning goes on.
    const int scans = listenerOne->scans();
    monitor.removeObserver(observerTwo);
    monitor.start();
    ASSERT_TRUE(listenerOne->waitForScans(scans + 2));
    monitor.stop();
    // A removed observer is no longer scanned.
    const int oneScans = listenerOne->scans();
    const int twoScans = listenerTwo->scans();
    monitor.scanAll();
    EXPECT_EQ(listenerOne->scans(), oneScans + 1);
    EXPECT_EQ(listenerTwo->scans(), twoScans);
}

TEST(FileSystemMonitorTest, ProductPeriodIsFiveSecondsOnceStarted)
{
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
    EXPECT_EQ(listener->take(), (Lines{}));
}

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
        std::unique_lock<std::mutex> lock(stopper->mutex);
        ASSERT_TRUE(stopper->done.wait_for(lock, std::chrono::seconds(30), [&] { return stopper->outcome != 0; }));
        EXPECT_EQ(stopper->outcome, 1);
    }
    observer->removeListener(stopper);
    monitor.stop();
}

TEST(FileSystemMonitorTest, ListerAndClockReachEveryObserver)
{
    OrvaneTest::TempDir dir;
    std::ofstream(dir.file("a.log")) << "x";
    FileSystemMonitor::Options options;
    int listings = 0;
    options.lister = [&](const std::string& path, std::vector<Velto::Platform::DirectoryEntry>& entries,
                         std::error_code& error) {
        ++listings;
        return Velto::Platform::listDirectory(path, entries, error);
    };
    bool clockAsked = false;
    options.clock = [&] {
        clockAsked = true;
        return std::chrono::system_clock::now();
    };
    FileSystemMonitor monitor(options);
    const std::string base = dir.path().string();
    auto filter = std::make_shared<Velto::DateBasedFileSystemFilter>(base, base, "*%.log",
                                                                     FileSystemFilter::LINEAR);
    auto observer = std::make_shared<FileSystemObserver>(Velto::utf8ToUtf16(base), filter, true);
    monitor.addObserver(observer);
    std::ofstream(dir.file("a240101.log")) << "x";
    monitor.scanAll();
    EXPECT_EQ(listings, 1);
    EXPECT_TRUE(clockAsked);
}

}  // namespace
