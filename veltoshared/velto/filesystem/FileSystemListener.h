#pragma once
// What a file-system observer tells the parties interested in its directory (the log module's
// watches): the beginning and end of each scan, files that appeared, vanished or changed, and a path
// that could not be examined.
//
// Every callback runs on the thread that scans (the monitor's thread for timed scans) while the
// observer's mutex is held, so a listener must not add or remove listeners or observers from inside a
// callback. All callbacks do nothing here; a listener overrides those it needs.
#include <string>
#include <system_error>

#include "velto/platform/files/FileStatus.h"

namespace Velto {

class FileSystemObserver;

class FileSystemListener {
public:
    // A scan of the observer's directory starts.
    virtual void onScanBegin(FileSystemObserver& observer);
    // That scan has ended.
    virtual void onScanEnd(FileSystemObserver& observer);
    // Never called by this system's scans.
    virtual void onScanSkipped(FileSystemObserver& observer);
    // A file (or, in recursive mode, a directory) that passes the filter appeared.
    virtual void onFileAdded(const FileStatus& status);
    // A known entry is gone; the status is the last one seen.
    virtual void onFileRemoved(const FileStatus& status);
    // A known entry's status changed (see FileSystemObserver for the test).
    virtual void onFileModified(const FileStatus& before, const FileStatus& now);
    // The observed path cannot be examined.
    virtual void onError(const std::u16string& path, const std::error_code& error);
    virtual ~FileSystemListener();
};

}  // namespace Velto
