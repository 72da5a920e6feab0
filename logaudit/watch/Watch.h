#pragma once
// The watch of one log source: it owns the source's file filter and the observer of its base
// directory and is that observer's listener, keeping the source's path registry (WatchFiles) current
// from the monitor's reports. When the driver polls it, the registry selects the files to read by the
// source's watch type; each selected file's new bytes are read (at most 65,536 per file and poll), cut
// into event texts by a matcher, filtered, and handed to the driver's record callback:
//
//   driver thread: poll -> WatchFiles::pollSelected -> WatchPath::readIfChanged -> onFileChanged
//       -> kept match first (recordCallback) -> readNewData -> matcher -> filters -> recordCallback
//
// The callback answers Taken (all taken), TakenNowFull (all taken, but a queue is full: stop reading
// this file for this poll) or Refused (not all taken: the match stays with the file and is offered
// again first; the file's position does not move).
//
// Owned by the driver through a shared pointer. The monitor thread calls the listener operations, the
// driver thread polls, web threads read the texts; the registry and the error list have their own
// locks, never held together.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include "velto/queues/PushResult.h"

#include "logaudit/Filter.h"
#include "logaudit/records/LineSeparator.h"
#include "logaudit/directives/WatchDirective.h"
#include "logaudit/watch/WatchErrors.h"
#include "logaudit/watch/WatchFiles.h"
#include "logaudit/records/WatchMatch.h"
#include "logaudit/watch/WatchPath.h"
#include "velto/filesystem/FileSystemListener.h"
#include "velto/filesystem/PathRecorder.h"

namespace Velto {
class FileSystemFilter;
class FileSystemObserver;
}  // namespace Velto

namespace LogAudit {

// Records the regular files of a walk, in walk order.
class PathRecorder : public Velto::PathRecorder {
public:
    // Raises std::system_error ("status") for a status failure other than a missing path.
    bool record(const Velto::FileStatus& status) override;
    const std::vector<Velto::FileStatus>& getFiles() const { return _files; }

private:
    std::vector<Velto::FileStatus> _files;
};

class Watch : public Velto::FileSystemListener, public std::enable_shared_from_this<Watch> {
public:
    typedef std::function<Velto::PushResult(const std::shared_ptr<WatchMatch>&)> RecordCallback;

    Watch(const std::shared_ptr<WatchFiles>& files, RecordCallback recordCallback, std::uint32_t maxMessageSize,
          bool checkPast);
    ~Watch() override;
    Watch(const Watch&) = delete;
    Watch& operator=(const Watch&) = delete;

    // Builds the file filter, separator, observer and error list for the source, registers as the
    // observer's listener, lets the registry go of the files the source no longer takes (its settings
    // changed) and walks the base directory once into the registry. False (logged) when an
    // expression does not compile; other failures are logged and leave what was done.
    bool setup(const std::shared_ptr<WatchDirective>& directive);
    void setFilters(const FilterList& filters) { _filters = filters; }
    // Called with the observer when setup has made it, before its first walk (the monitor's lister,
    // clock and interruption).
    void setObserverSetup(std::function<void(Velto::FileSystemObserver&)> prepare) { _prepare = std::move(prepare); }

    const std::shared_ptr<Velto::FileSystemObserver>& getObserver() const { return _observer; }
    const std::shared_ptr<WatchFiles>& getFiles() const { return _files; }
    const std::shared_ptr<WatchDirective>& getDirective() const { return _directive; }

    // Reads the selected files (driver thread), only those named when named is given (see
    // WatchFiles::pollSelected). True when a file asked to be read again at once.
    // Raises std::bad_weak_ptr when the watch is not owned by a shared pointer.
    bool poll(const WatchFiles::Named* named = nullptr);
    // While reading waits (driver thread): the registry follows renames and opens the selected files
    // not open yet, reading nothing.
    void look(const WatchFiles::Named* named = nullptr);
    // A change notification of the source's directory (driver thread): the file named `from` is
    // named `to` now. When the source takes the old name and not the new one, the registry takes the
    // file up at its new name if it is the source's: followed or selected by it (see
    // WatchFiles::followRenamed).
    void followRenamed(const std::u16string& from, const std::u16string& to);
    // A change notification named these paths of the source's directories (driver thread): the
    // observer looks at them alone, or scans the directory whole for a source whose files are not told
    // by their names alone (date-named files).
    void lookAt(const std::vector<std::u16string>& paths);
    // Directories that came into the source's tree or went from it (driver thread): the observer
    // looks at each with what lies below it, reported receiving the entries it reported, or scans the
    // tree whole for date-named files (then true).
    bool lookAtDirectories(const std::vector<std::u16string>& paths, std::vector<std::u16string>& reported);
    // Whether a name that came, went or was renamed at path lies where this source's files are: in
    // its directory, or a directory of a file it follows (a copy-and-truncate may be under way). The
    // caller keeps the watch from being torn down meanwhile (the driver's maps' lock).
    bool takesName(const std::u16string& path) const;
    // Whether the source's registry holds a file at path. The caller keeps the watch from being torn
    // down meanwhile.
    bool follows(const std::u16string& path) const { return _files && _files->findFile(path); }
    // Leaves the observer's listeners and lets go of the observer and the registry.
    void teardown();

    std::string getErrorsText() const;
    std::string getMatchingFilesText() const;

    // The handling of one changed file (driver thread, under the registry lock); true when it is to be
    // handled again at once.
    bool onFileChanged(const std::shared_ptr<WatchPath>& watchPath);

    // Listener operations (monitor thread).
    void onScanBegin(Velto::FileSystemObserver& observer) override;
    void onScanEnd(Velto::FileSystemObserver& observer) override;
    void onFileAdded(const Velto::FileStatus& status) override;
    void onFileRemoved(const Velto::FileStatus& status) override;
    void onError(const std::u16string& path, const std::error_code& error) override;

    // Whether a path exists with any type; otherwise it goes to the error list.
    bool checkPath(const std::u16string& path);

private:
    // Whether the source as set up takes a file at path: its name, and its directory (the base
    // directory, one of its tree, or one the wildcard directories match), whatever date a name holds.
    bool takesPath(const std::u16string& path) const;
    std::shared_ptr<WatchMatch> makeMatch(const std::shared_ptr<WatchPath>& watchPath) const;
    bool handleFile(const std::shared_ptr<WatchPath>& watchPath);

    std::shared_ptr<WatchDirective> _directive;
    FilterList _filters;
    std::shared_ptr<Velto::FileSystemFilter> _fileSystemFilter;
    std::unique_ptr<LineSeparator> _separator;
    std::uint32_t _maxMessageSize;
    bool _checkPast;
    std::shared_ptr<Velto::FileSystemObserver> _observer;
    std::atomic<std::int32_t> _scanCount{0};
    std::shared_ptr<WatchFiles> _files;
    std::shared_ptr<WatchErrors> _errors;
    RecordCallback _recordCallback;
    std::function<void(Velto::FileSystemObserver&)> _prepare;
};

}  // namespace LogAudit
