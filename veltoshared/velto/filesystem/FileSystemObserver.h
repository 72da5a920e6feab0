#pragma once
// One observed directory of one log source. Each scan lists the directory (flat or recursively, as
// its filter says), lets the filter decide which entries count, compares the result with the previous
// listing and tells its listeners what was added, removed or modified. A walk with a recorder hands
// the accepted entries to the recorder instead.
//
// Made by the log source's watch and held by the file-system monitor (and the watch); the monitor's
// thread scans it, the watch's builder walks it once. The observer's mutex is held for a whole scan,
// listener callbacks included; addListener, removeListener and walk take it too.
//
// Each scan and walk also keeps the directories of the tree it listed (the observed one and those below
// it that the filter lets it enter): a look takes only the paths right in one of them, and the caller
// watches them as takeDirectoryChanges hands them over (any thread).
//
// What a scan could not see is never reported removed: when a directory of the tree exists but cannot
// be listed, or an entry's status cannot be read, the entries last seen there are kept as they were.
// Only a path that is really gone (the observed directory included) loses its entries.
//
// A scan ends early, reporting nothing removed, as soon as its interruption (the monitor's, set when
// the monitor stops) is raised: a tree as large as a whole file system is not walked to its end by a
// stopping agent. A path that cannot be examined is named in one ERROR, once for the observer's life.
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <system_error>
#include <vector>

#include <boost/thread/mutex.hpp>

#include "velto/platform/files/FileStatus.h"

namespace Velto {

class FileSystemFilter;
class FileSystemListener;
class PathRecorder;

// Lists one directory the way Platform::listDirectory does (the default); tests put a failing one in.
using DirectoryLister = std::function<bool(const std::string& path, std::vector<Platform::DirectoryEntry>& entries,
                                           std::error_code& error)>;

class FileSystemObserver {
public:
    // path is the observed (base) directory; checkPast chooses the modification test (see scan).
    FileSystemObserver(const std::u16string& path, std::shared_ptr<FileSystemFilter> filter, bool checkPast);
    virtual ~FileSystemObserver();
    FileSystemObserver(const FileSystemObserver&) = delete;
    FileSystemObserver& operator=(const FileSystemObserver&) = delete;

    // Each listener is held once.
    void addListener(const std::shared_ptr<FileSystemListener>& listener);
    void removeListener(const std::shared_ptr<FileSystemListener>& listener);

    // Lists the tree once. With a recorder, the observed directory's status and every accepted entry go
    // to it (a false answer ends the scan and returns false) and the previous listing is emptied, so
    // the next scan reports every entry as added. Without one, the listing is compared with the
    // previous one and, when notify is set, listeners hear of added entries, removed entries and
    // modified ones (with checkPast, any change of size or time; without it, a changed size with a
    // later time). True when the scan reached its end.
    bool scan(bool notify, PathRecorder* recorder);
    // scan(true, none); a standard exception is logged at DEBUG and the next scan tries again.
    void scanSafely();
    // Looks at the named entries (a change notification named them) of the directories the last scan
    // listed, as a scan would: each one there that the filter accepts is reported added or modified,
    // each one of the last listing that is gone (or no longer accepted) removed; a name the filter's
    // pattern does not take costs nothing. Paths in other directories are passed over. A standard
    // exception is logged at DEBUG.
    void lookAt(const std::vector<std::u16string>& paths);
    // Looks at the named directories of the tree (a change notification said they came or went, or
    // their watch was just added), each as a scan would see it and what lies below it, and nothing
    // else: one that is there and that the scan enters is listed with its own tree, its entries
    // reported added or modified; what was seen at or below one that is gone (or no longer entered)
    // is reported removed, removals last, as a scan reports them. The listed directories are the
    // observer's from then on. A path whose parent was not listed, or the observed directory itself,
    // is passed over (a scan looks at those). reported, when given, receives the path of each entry
    // reported. A standard exception is logged at DEBUG.
    void lookAtDirectories(const std::vector<std::u16string>& paths,
                           std::vector<std::u16string>* reported = nullptr);
    // A number that changes whenever the directories the scans, walks and looks listed do. Any thread.
    std::uint64_t directoriesVersion() const { return _directoriesVersion.load(); }
    // What came and went of the directories since the last call, in order (listed: true; dropped:
    // false), so that a follower of the tree pays for what changed. The first call, and one after more
    // changes than are kept, sets whole and hands every directory as listed: the follower starts
    // afresh. One follower; any thread.
    struct DirectoryChange {
        std::u16string path;
        bool listed = true;
    };
    std::vector<DirectoryChange> takeDirectoryChanges(bool& whole);
    static constexpr std::size_t DIRECTORY_CHANGES_KEPT = 4096;
    // How many directories the scans, walks and looks listed so far: tests count them.
    std::uint64_t listings() const { return _listings.load(); }
    // scan with the recorder, notify taken from the recorder.
    bool walk(PathRecorder& recorder);

    const std::u16string& getPath() const { return _path; }
    const std::shared_ptr<FileSystemFilter>& getFilter() const { return _filter; }
    bool getCheckPast() const { return _checkPast; }

    // Replaces how directories are listed (Platform::listDirectory by default).
    void setLister(DirectoryLister lister);
    // The flag whose raising ends a scan under way (none by default).
    void setInterruption(std::shared_ptr<const std::atomic<bool>> interruption);

    // How many paths that cannot be examined are named, each once; beyond, one ERROR says so.
    static constexpr std::size_t NAMED_FAILURES = 100;

private:
    using Listing = std::map<std::u16string, FileStatus>;
    struct ScanState;

    // Whether the entry at path lies right in the observed directory or in one the scans listed: a
    // look takes only those (the observer's mutex held).
    bool parentListed(const std::u16string& path) const;
    void listTree(ScanState& state, const std::u16string& directory);
    bool handleEntry(ScanState& state, const FileStatus& status);
    // Carries the previous entries at or below path into the new listing, unreported, and the
    // directories listed there.
    void keepUnseen(ScanState& state, const std::u16string& path);
    // The directories a finished scan or walk listed become the observer's.
    void keepDirectories(std::set<std::u16string> directories);
    // The directories at or below each of roots are replaced by those a look listed there.
    void keepDirectoriesBelow(const std::vector<std::u16string>& roots, const std::set<std::u16string>& listed);
    // Notes one change for takeDirectoryChanges (directories' mutex held).
    void noteDirectoryChange(const std::u16string& path, bool listed);
    std::u16string childPath(const std::u16string& directory, const std::string& name) const;
    bool interrupted() const { return _interruption && _interruption->load(); }
    // One ERROR per path that cannot be examined (see NAMED_FAILURES).
    void reportFailure(const std::u16string& path, const std::error_code& error);

    std::u16string _path;
    std::shared_ptr<FileSystemFilter> _filter;
    bool _checkPast;
    boost::mutex _mutex;
    Listing _previous;
    std::set<std::shared_ptr<FileSystemListener>> _listeners;
    DirectoryLister _lister;
    char16_t _separator = u'/';
    std::shared_ptr<const std::atomic<bool>> _interruption;
    std::set<std::u16string> _reported;
    // Written under both mutexes, read under either.
    mutable std::mutex _directoriesMutex;
    std::set<std::u16string> _directories;
    std::atomic<std::uint64_t> _directoriesVersion{0};
    std::vector<DirectoryChange> _directoryChanges;
    // Set until the follower took every directory once, and again when changes were not kept.
    bool _directoryChangesWhole = true;
    std::atomic<std::uint64_t> _listings{0};
    bool _moreReported = false;
};

}  // namespace Velto
