#pragma once
// Finds the log module's files by polling: one thread runs an event loop whose timer fires every
// period (5 seconds) at a fixed rate and scans every registered observer, one after the other. The
// log module's driver derives from it, starts and stops it and registers one observer per watch.
//
// The monitor's mutex is held for a whole cycle; addObserver, removeObserver and clearObservers wait
// for a running cycle to end. Lock order: the log configuration's lock, the monitor's mutex, an
// observer's mutex, then the watch's locks inside the callbacks.
//
// A stop ends a scan under way at its next entry (the observers share the monitor's interruption), so
// a stop never waits for a whole tree to be walked; interrupt does the same from any thread, for a
// walk that runs outside the monitor's thread (a watch being set up).
#include <atomic>
#include <chrono>
#include <memory>
#include <set>

#include <boost/thread/mutex.hpp>
#include <boost/thread/thread.hpp>

#include "velto/filesystem/FileSystemFilter.h"
#include "velto/filesystem/FileSystemObserver.h"

namespace Velto {

class FileSystemMonitor {
public:
    // What tests replace; the defaults are the product's.
    struct Options {
        // Time between two scan cycles.
        std::chrono::milliseconds period = std::chrono::seconds(5);
        // How observers list directories; empty keeps each observer's own (the platform's).
        DirectoryLister lister;
        // The clock of every observer's filter.
        Clock clock;
    };

    FileSystemMonitor();
    explicit FileSystemMonitor(Options options);
    virtual ~FileSystemMonitor();
    FileSystemMonitor(const FileSystemMonitor&) = delete;
    FileSystemMonitor& operator=(const FileSystemMonitor&) = delete;

    // Arms the timer one period from now and starts the thread that runs the loop. Raises
    // boost::thread_resource_error when the thread cannot be made.
    void start();
    // Ends a scan under way, cancels the timer, ends the loop and joins the thread; start may follow.
    // Raises boost::thread_resource_error when called on the monitor's own thread.
    void stop();
    // Any thread: every scan and walk of an observer that shares the interruption ends at its next
    // entry, reporting nothing removed, until stop has ended.
    void interrupt();
    bool interrupted() const { return _interruption->load(); }

    // Hands an observer the monitor's lister, clock and interruption (addObserver does it too), so
    // that a walk before the observer is added is seen and cut short like a scan.
    void prepare(FileSystemObserver& observer) const;

    // Each observer is held once. addObserver hands the monitor's lister (when set) and clock to the
    // observer and its filter.
    void addObserver(const std::shared_ptr<FileSystemObserver>& observer);
    void removeObserver(const std::shared_ptr<FileSystemObserver>& observer);
    void clearObservers();

    // One cycle now, on the calling thread: every observer scanned under the monitor's mutex. The timer
    // keeps its own schedule.
    void scanAll();

    // The period in seconds: 0 until start.
    long getPeriod() const;
    bool isMonitoring() const;

private:
    struct Loop;
    void arm();
    void onTimer(bool aborted);

    std::set<std::shared_ptr<FileSystemObserver>> _observers;
    mutable boost::mutex _mutex;
    std::unique_ptr<Loop> _loop;
    std::unique_ptr<boost::thread> _thread;
    Options _options;
    bool _started = false;
    std::shared_ptr<std::atomic<bool>> _interruption = std::make_shared<std::atomic<bool>>(false);
};

}  // namespace Velto
