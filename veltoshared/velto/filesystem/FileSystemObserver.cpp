/*
 * Finds what changed in a directory tree by comparing a fresh listing with the one kept from the
 * last scan. A scan lists the tree from the base through listTree, which passes accepted entries
 * to handleEntry; that reports additions and changes, while removals are worked out once the
 * listing is complete. lookAt and lookAtDirectories do the same for named paths between scans. All
 * of them hold _mutex throughout, callbacks included. The listed directories are also guarded by
 * _directoriesMutex, so takeDirectoryChanges can hand them to a follower without waiting for a
 * scan.
 */
#include "velto/filesystem/FileSystemObserver.h"

#include <stdexcept>

#include <boost/system/system_error.hpp>

#include "velto/base/Log.h"
#include "velto/base/common.h"
#include "velto/filesystem/FileSystemFilter.h"
#include "velto/filesystem/FileSystemListener.h"
#include "velto/filesystem/PathRecorder.h"

namespace Velto {

namespace {

Velto::log::Logger lg("---");

bool isSeparator(char16_t c)
{
    return c == u'/' || c == u'\\';
}

// Whether path lies below directory (or is it).
bool isAtOrBelow(const std::u16string& path, const std::u16string& directory)
{
    // A text prefix alone is not enough: "logs/x.log" starts with "logs/x", but the next character
    // is "." and not a separator. A match also proves that path is at least as long as directory,
    // so the index below stays in range. A directory such as "/" already ends with its separator,
    // so "/var" counts as below it.
    if (path.compare(0, directory.size(), directory) != 0) {
        return false;
    }
    return path.size() == directory.size() || isSeparator(path[directory.size()]) ||
           (!directory.empty() && isSeparator(directory.back()));
}

// The length of the directory part of path, trailing separators left out; npos when path names no
// entry in a directory.
std::size_t directoryLength(const std::u16string& path)
{
    std::size_t end = path.find_last_of(u"/\\");
    if (end == std::u16string::npos || end + 1 == path.size()) {
        return std::u16string::npos;
    }
    // A run of separators counts as one: in "a/b//c" the last separator is at 4 and the loop steps
    // back to 3, leaving "a/b". For "/var" the result is 0, so a root's child has an empty
    // directory part.
    while (end > 0 && isSeparator(path[end - 1])) {
        --end;
    }
    return end;
}

// Whether path names an entry right in directory.
bool isChildOf(const std::u16string& path, const std::u16string& directory)
{
    const std::size_t end = directoryLength(path);
    if (end == std::u16string::npos) {
        return false;
    }
    // The directory's own trailing separators are dropped too: "/logs//" and the entry "/logs/a"
    // both give 5 and match, and "/" gives 0 like its child "/var".
    std::size_t length = directory.size();
    while (length > 0 && isSeparator(directory[length - 1])) {
        --length;
    }
    return end == length && path.compare(0, end, directory, 0, length) == 0;
}

}  // namespace

// One scan's working state: the new listing and how the scan reports.
struct FileSystemObserver::ScanState {
    bool notify = false;
    PathRecorder* recorder = nullptr;
    // Receives the path of each entry reported (a look's caller), when set.
    std::vector<std::u16string>* reported = nullptr;
    // Accepted entries by path, which become the new _previous when a scan completes. Entries
    // handed to a recorder are not put here.
    Listing listing;
    // Directories whose listing succeeded, plus those keepUnseen carries over.
    std::set<std::u16string> directories;
    // An interruption sets it as well; the caller then drops this state and leaves _previous and
    // _directories as they were.
    bool ended = false;  // the recorder asked to stop
};

FileSystemObserver::FileSystemObserver(const std::u16string& path, std::shared_ptr<FileSystemFilter> filter,
                                       bool checkPast)
    : _path(path), _filter(std::move(filter)), _checkPast(checkPast), _lister(&Platform::listDirectory)
{
    // The backslash is used only for a path that holds no slash: "C:\logs" gets "\", while
    // "C:\logs/app" gets "/".
    const bool slash = path.find(u'/') != std::u16string::npos;
    _separator = !slash && path.find(u'\\') != std::u16string::npos ? u'\\' : u'/';
}

FileSystemObserver::~FileSystemObserver() = default;

void FileSystemObserver::addListener(const std::shared_ptr<FileSystemListener>& listener)
{
    boost::mutex::scoped_lock lock(_mutex);
    _listeners.insert(listener);
}

void FileSystemObserver::removeListener(const std::shared_ptr<FileSystemListener>& listener)
{
    boost::mutex::scoped_lock lock(_mutex);
    _listeners.erase(listener);
}

void FileSystemObserver::setInterruption(std::shared_ptr<const std::atomic<bool>> interruption)
{
    // The mutex guards only the replacing of the pointer; the flag itself is atomic and can be
    // raised while a scan holds the mutex.
    boost::mutex::scoped_lock lock(_mutex);
    _interruption = std::move(interruption);
}

void FileSystemObserver::reportFailure(const std::u16string& path, const std::error_code& error)
{
    // A tree scanned every few seconds would say the same thing at every scan.
    if (_reported.count(path) != 0) {
        return;
    }
    // Once NAMED_FAILURES paths are remembered, the next new one gives a single summary line and
    // _moreReported silences the rest, which bounds both the set and the log.
    if (_reported.size() >= NAMED_FAILURES) {
        if (!_moreReported) {
            _moreReported = true;
            VELTO_LOG(lg, ERROR) << "Failed to monitor the directory: more than " << NAMED_FAILURES << " paths below "
                                 << utf16ToUtf8(_path) << " cannot be examined; the others are not named";
        }
        return;
    }
    _reported.insert(path);
    VELTO_LOG(lg, ERROR) << "Failed to monitor the directory: " << error.message() << ": " << utf16ToUtf8(path);
}

void FileSystemObserver::setLister(DirectoryLister lister)
{
    boost::mutex::scoped_lock lock(_mutex);
    // An empty lister puts the platform's back, so listTree can call _lister without testing it.
    _lister = lister ? std::move(lister) : DirectoryLister(&Platform::listDirectory);
}

bool FileSystemObserver::walk(PathRecorder& recorder)
{
    // False means that the recorder stopped the walk or an interruption cut it short. Exceptions
    // reach the caller here, unlike in scanSafely.
    return scan(recorder.getNotify(), &recorder);
}

void FileSystemObserver::scanSafely()
{
    try {
        // An exception that ends the scan before its listing is taken over leaves _previous
        // unchanged, so the next scan compares with the old listing again.
        scan(true, nullptr);
    } catch (const std::exception& e) {
        VELTO_LOG(lg, DEBUG) << "Error: " << e.what();
    }
}

void FileSystemObserver::lookAt(const std::vector<std::u16string>& paths)
{
    try {
        boost::mutex::scoped_lock lock(_mutex);
        ScanState state;
        state.notify = true;
        for (const auto& path : paths) {
            // A path counts only if a scan would have reached it, that is, if its directory was
            // listed. The name is tested before the status is queried, which spares a query for
            // files the filter refuses.
            if (!parentListed(path) || !_filter->acceptFile(path)) {
                continue;
            }
            const FileStatus status = Platform::queryFileStatus(path);
            if (status.error && !Platform::isMissingPath(status.error)) {
                // What cannot be examined now is not known to be gone.
                reportFailure(path, status.error);
                continue;
            }
            const auto previous = _previous.find(path);
            if (!status.error && _filter->acceptStatus(status)) {
                // handleEntry compares with _previous to tell a new file from a changed one, so
                // the new status may be stored only afterwards.
                handleEntry(state, status);
                _previous[path] = status;
            } else if (previous != _previous.end()) {
                // Reached when the file is missing, or is there but no longer passes the filter.
                // The status is copied because erasing the entry destroys the one the iterator
                // refers to.
                const FileStatus gone = previous->second;
                _previous.erase(previous);
                for (const auto& listener : _listeners) {
                    listener->onFileRemoved(gone);
                }
            }
        }
    } catch (const std::exception& e) {
        VELTO_LOG(lg, DEBUG) << "Error: " << e.what();
    }
}

void FileSystemObserver::lookAtDirectories(const std::vector<std::u16string>& paths,
                                           std::vector<std::u16string>* reported)
{
    try {
        boost::mutex::scoped_lock lock(_mutex);
        ScanState state;
        state.notify = true;
        state.reported = reported;
        const std::set<std::u16string> named(paths.begin(), paths.end());
        // A directory below another named one is looked at with it.
        const auto namedAbove = [&named](const std::u16string& path) {
            // Climbs one directory at a time: for "/l/a/b" it tries "/l/a", then "/l", and stops
            // at the root's empty part. If "/l/a" is named too, "/l/a/b" is skipped here.
            for (std::size_t end = directoryLength(path); end != std::u16string::npos && end > 0;
                 end = directoryLength(path.substr(0, end))) {
                if (named.count(path.substr(0, end)) != 0) {
                    return true;
                }
            }
            return false;
        };
        std::vector<std::u16string> roots;
        for (const auto& path : named) {
            if (!parentListed(path) || namedAbove(path)) {
                continue;
            }
            const FileStatus status = Platform::queryFileStatus(path);
            if (status.error && !Platform::isMissingPath(status.error)) {
                // What cannot be examined now is not known to be gone.
                reportFailure(path, status.error);
                continue;
            }
            // A missing directory is a root as well: nothing is listed for it, so the pass over
            // _previous below finds all its entries gone. One that could not be examined never
            // gets here and keeps its entries.
            roots.push_back(path);
            if (status.error) {
                continue;
            }
            const bool accepted = _filter->acceptStatus(status);
            if (accepted) {
                handleEntry(state, status);
            }
            // With wildcard directories a refused directory is still entered, since one further
            // down may match. Symbolic links are not followed.
            if (status.type == FileStatus::DIRECTORY && !status.symbolicLink &&
                (accepted || _filter->hasWildcardDirectories())) {
                listTree(state, path);
            }
            if (state.ended || interrupted()) {
                // Cut short: what was not looked at is not known to be gone.
                return;
            }
        }
        if (roots.empty()) {
            return;
        }
        std::vector<FileStatus> gone;
        // Known entries under a root that the new listing lacks are gone. They are only collected
        // here; their callbacks run after _previous and the directories hold the new state.
        for (const auto& root : roots) {
            for (auto entry = _previous.lower_bound(root);
                 entry != _previous.end() && entry->first.compare(0, root.size(), root) == 0;) {
                if (isAtOrBelow(entry->first, root) && state.listing.count(entry->first) == 0) {
                    gone.push_back(entry->second);
                    entry = _previous.erase(entry);
                } else {
                    ++entry;
                }
            }
        }
        // Merged and not swapped in as scan does, because this listing covers the roots alone and
        // entries elsewhere must stay.
        for (auto& entry : state.listing) {
            _previous[entry.first] = std::move(entry.second);
        }
        keepDirectoriesBelow(roots, state.directories);
        for (const auto& status : gone) {
            if (reported != nullptr) {
                reported->push_back(status.path);
            }
            for (const auto& listener : _listeners) {
                listener->onFileRemoved(status);
            }
        }
    } catch (const std::exception& e) {
        VELTO_LOG(lg, DEBUG) << "Error: " << e.what();
    }
}

bool FileSystemObserver::scan(bool notify, PathRecorder* recorder)
{
    boost::mutex::scoped_lock lock(_mutex);
    ScanState state;
    state.notify = notify;
    state.recorder = recorder;
    for (const auto& listener : _listeners) {
        listener->onScanBegin(*this);
    }

    const FileStatus base = Platform::queryFileStatus(_path);
    bool listBase = true;
    if (base.error) {
        for (const auto& listener : _listeners) {
            listener->onError(_path, base.error);
        }
        // A missing base leaves the listing empty, so everything known is reported removed. With
        // another error the known entries are carried over and nothing is.
        if (!Platform::isMissingPath(base.error)) {
            // The directory is there but could not be examined: what was seen in it stays.
            keepUnseen(state, _path);
            listBase = false;
        }
    } else if (base.type == FileStatus::DIRECTORY && recorder != nullptr && !recorder->record(base)) {
        return false;
    }
    if (listBase && base.type == FileStatus::DIRECTORY) {
        listTree(state, _path);
    }
    if (interrupted()) {
        // Cut short: what was not looked at is not known to be gone.
        state.ended = true;
    }
    if (state.ended) {
        // Neither _previous nor _directories has been touched yet, so the next scan compares with
        // the last complete one and may report again what this one already reported. A scan that
        // stops early does not call onScanEnd.
        return false;
    }
    keepDirectories(std::move(state.directories));

    if (notify) {
        for (const auto& entry : _previous) {
            if (state.listing.count(entry.first) == 0) {
                for (const auto& listener : _listeners) {
                    listener->onFileRemoved(entry.second);
                }
            }
        }
    }
    // Replaced only after the loop above, which needs the old listing to find removals and passes
    // its last known statuses to the listeners.
    _previous = std::move(state.listing);
    for (const auto& listener : _listeners) {
        listener->onScanEnd(*this);
    }
    return true;
}

bool FileSystemObserver::parentListed(const std::u16string& path) const
{
    // The observed directory itself counts before its first listing, and whatever separators end it.
    if (isChildOf(path, _path)) {
        return true;
    }
    // _directories is written with both mutexes held, so reading it under _mutex alone is enough.
    // Cutting the separators makes "/l/a//f" look up "/l/a", the form in which listTree stores it.
    const std::size_t end = directoryLength(path);
    return end != std::u16string::npos && _directories.count(path.substr(0, end)) != 0;
}

void FileSystemObserver::listTree(ScanState& state, const std::u16string& directory)
{
    if (interrupted()) {
        state.ended = true;
        return;
    }
    std::vector<Platform::DirectoryEntry> entries;
    std::error_code error;
    if (!_lister(utf16ToUtf8(directory), entries, error)) {
        if (error && !Platform::isMissingPath(error)) {
            // A directory that exists but cannot be read: its entries are not known to be gone.
            reportFailure(directory, error);
            keepUnseen(state, directory);
        }
        // A directory that is gone (the base included) takes its entries with it.
        return;
    }
    // Added only after a successful listing, because parentListed takes membership to mean that
    // the directory's entries have been looked at.
    state.directories.insert(directory);
    ++_listings;
    for (const auto& entry : entries) {
        if (interrupted()) {
            state.ended = true;
            return;
        }
        const std::u16string path = childPath(directory, entry.name);
        const FileStatus status = Platform::queryFileStatus(path);
        bool accepted = false;
        // An entry that vanished between the listing and this query is left out and so counts as
        // removed if it was known. Any other error keeps it, with everything known below it.
        if (status.error) {
            if (!Platform::isMissingPath(status.error)) {
                reportFailure(path, status.error);
                keepUnseen(state, path);
            }
            continue;
        }
        accepted = _filter->acceptStatus(status);
        if (accepted && !handleEntry(state, status)) {
            state.ended = true;
            return;
        }
        // The status follows links, so a link to a directory has the type DIRECTORY too; the
        // entry's own flag tells them apart. Entering such links could make the walk endless when
        // one points to a directory above it.
        if (status.type == FileStatus::DIRECTORY && !entry.symbolicLink &&
            (accepted || _filter->hasWildcardDirectories())) {
            listTree(state, path);
            if (state.ended) {
                return;
            }
        }
    }
}

bool FileSystemObserver::handleEntry(ScanState& state, const FileStatus& status)
{
    // A walk only feeds the recorder and calls no listener for the entry. As the entry stays out
    // of the listing, the next scan finds it unknown and reports it as added.
    if (state.recorder != nullptr) {
        return state.recorder->record(status);
    }
    // Stored before the listeners run, so an entry whose listener throws a system error still
    // counts as known and is not added anew by the next scan.
    state.listing[status.path] = status;
    const auto previous = _previous.find(status.path);
    try {
        if (previous != _previous.end()) {
            // The new status replaces the old one even when the chosen test sees no modification,
            // so the next comparison starts from the latest status and not from the last one
            // reported.
            const bool modified = _checkPast ? FileStatus::differs(previous->second, status)
                                             : FileStatus::grewAndNewer(previous->second, status);
            if (modified && state.notify) {
                if (state.reported != nullptr) {
                    state.reported->push_back(status.path);
                }
                for (const auto& listener : _listeners) {
                    listener->onFileModified(previous->second, status);
                }
            }
        } else if (state.notify) {
            if (state.reported != nullptr) {
                state.reported->push_back(status.path);
            }
            for (const auto& listener : _listeners) {
                listener->onFileAdded(status);
            }
        }
    } catch (const std::system_error& e) {
        // A listener could not examine the entry; the rest of the tree is still looked at.
        reportFailure(status.path, e.code());
    } catch (const boost::system::system_error& e) {
        // Boost's error is carried over by its number under the standard system category, since
        // reportFailure takes a std::error_code.
        reportFailure(status.path, std::error_code(e.code().value(), std::system_category()));
    }
    return true;
}

void FileSystemObserver::keepDirectories(std::set<std::u16string> directories)
{
    std::lock_guard<std::mutex> lock(_directoriesMutex);
    if (directories == _directories) {
        return;
    }
    // Both sets are in order: one walk over them finds what came and what went.
    auto before = _directories.begin();
    auto now = directories.begin();
    // With {a, b} before and {b, c} now, a is smaller than b and is noted as gone, b advances both
    // sides, and c is noted as new once the old set has ended.
    while (before != _directories.end() || now != directories.end()) {
        if (now == directories.end() || (before != _directories.end() && *before < *now)) {
            noteDirectoryChange(*before++, false);
        } else if (before == _directories.end() || *now < *before) {
            noteDirectoryChange(*now++, true);
        } else {
            ++before;
            ++now;
        }
    }
    _directories = std::move(directories);
    // Moves once per changed set, however many directories came or went; an equal set returned
    // above without moving it.
    ++_directoriesVersion;
}

void FileSystemObserver::keepDirectoriesBelow(const std::vector<std::u16string>& roots,
                                              const std::set<std::u16string>& listed)
{
    std::lock_guard<std::mutex> lock(_directoriesMutex);
    bool changed = false;
    for (const auto& root : roots) {
        for (auto directory = _directories.lower_bound(root);
             directory != _directories.end() && directory->compare(0, root.size(), root) == 0;) {
            // Directories outside the roots were not looked at and stay. The change is noted
            // before the erase, which would destroy the path being noted.
            if (isAtOrBelow(*directory, root) && listed.count(*directory) == 0) {
                noteDirectoryChange(*directory, false);
                directory = _directories.erase(directory);
                changed = true;
            } else {
                ++directory;
            }
        }
    }
    for (const auto& directory : listed) {
        // insert tells whether the directory is new, so one that was already known is neither
        // noted nor counted as a change.
        if (_directories.insert(directory).second) {
            noteDirectoryChange(directory, true);
            changed = true;
        }
    }
    if (changed) {
        ++_directoriesVersion;
    }
}

void FileSystemObserver::noteDirectoryChange(const std::u16string& path, bool listed)
{
    // Callers hold _directoriesMutex. Once the list has overflowed, single changes are pointless
    // until takeDirectoryChanges has handed out the whole set.
    if (_directoryChangesWhole) {
        return;
    }
    if (_directoryChanges.size() >= DIRECTORY_CHANGES_KEPT) {
        // The follower takes them all again instead.
        _directoryChanges.clear();
        _directoryChangesWhole = true;
        return;
    }
    _directoryChanges.push_back(DirectoryChange{path, listed});
}

std::vector<FileSystemObserver::DirectoryChange> FileSystemObserver::takeDirectoryChanges(bool& whole)
{
    std::lock_guard<std::mutex> lock(_directoriesMutex);
    // When whole is set, the result is the complete set, each directory marked as listed, and must
    // replace what the follower holds; otherwise it is a list of changes to apply in order. Taking
    // resets both, so each change is handed out once and a second follower would miss it.
    whole = _directoryChangesWhole;
    std::vector<DirectoryChange> changes;
    if (whole) {
        changes.reserve(_directories.size());
        for (const auto& directory : _directories) {
            changes.push_back(DirectoryChange{directory, true});
        }
    } else {
        changes.swap(_directoryChanges);
    }
    _directoryChangesWhole = false;
    _directoryChanges.clear();
    return changes;
}

void FileSystemObserver::keepUnseen(ScanState& state, const std::u16string& path)
{
    // Copies what is known at or below path into the new state, so that the comparison with
    // _previous does not take it for gone.
    for (auto directory = _directories.lower_bound(path);
         directory != _directories.end() && directory->compare(0, path.size(), path) == 0; ++directory) {
        if (isAtOrBelow(*directory, path)) {
            state.directories.insert(*directory);
        }
    }
    // Every path below lies among those that start with the directory's text; others ("x.log" beside
    // directory "x") sort among them too and are skipped.
    for (auto entry = _previous.lower_bound(path);
         entry != _previous.end() && entry->first.compare(0, path.size(), path) == 0; ++entry) {
        if (isAtOrBelow(entry->first, path)) {
            // insert leaves an entry already in the new listing alone, so an old status never
            // replaces a fresh one.
            state.listing.insert(*entry);
        }
    }
}

std::u16string FileSystemObserver::childPath(const std::u16string& directory, const std::string& name) const
{
    std::u16string path = directory;
    // A root keeps its single separator: "/" and "var" give "/var", while "/logs" and "a" give
    // "/logs/a".
    if (path.empty() || !isSeparator(path.back())) {
        path += _separator;
    }
    path += utf8ToUtf16(name);
    return path;
}

}  // namespace Velto
