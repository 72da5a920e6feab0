#include "velto/platform/files/DirectoryWatch.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <thread>
#include <utility>

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include "velto/platform/files/FileStatus.h"

namespace Velto {
namespace Platform {

namespace {

// Names that come or go and the directory itself going, on one queue; files written to (appended,
// truncated, written and closed) on another, which a quiet time leaves to gather. Opens of the
// followed files on a third, each file's watch firing once: a writer that opens its file for every
// line (a shell's `>>`) costs a look now and then, not one per line.
const std::uint32_t NAME_CHANGES = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO;
const std::uint32_t WATCHED_NAMES = NAME_CHANGES | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;
const std::uint32_t WATCHED_OPENS = IN_OPEN | IN_ONESHOT;
const std::uint32_t WATCHED_WRITES = IN_MODIFY | IN_CLOSE_WRITE | IN_ONLYDIR;

// A file opened with no close after a write this long after: it is held open (not a shell's `>>`,
// which closes it again at once).
const std::chrono::milliseconds HELD_OPEN_AFTER(1);
// The opens of a file are watched again this long after its watch last fired at the soonest, at the
// first wait or wake within one that comes then.
const std::chrono::milliseconds OPENS_AGAIN_AFTER(20);
// While files go without a watch of opens for want of room, room is looked for this often (and at
// once when a watch ends).
const std::chrono::seconds LOOK_FOR_ROOM_EVERY(1);

// A notification queue the system refused (its limit of instances reached) is asked for again this
// often at most: another program ending frees one, and an add or wait that asks costs a call.
const std::chrono::seconds QUEUE_RETRY_EVERY(1);

// A directory that names left is looked at this often, for this long after the last one left: `rm -r`
// empties a directory before it removes it, and a removed directory that still holds an open file
// says nothing of its own going.
const std::chrono::milliseconds LOOK_AT_LEFT_EVERY(50);
const std::chrono::seconds LOOK_AT_LEFT_FOR(2);

std::string joined(const std::string& directory, const std::string& name)
{
    const bool separated = directory.empty() || directory.back() == '/' || directory.back() == '\\';
    return directory + (separated ? "" : "/") + name;
}

// Hands each notification waiting on a queue to handle; one that says the system dropped some marks
// the changes lost.
template <typename Handle>
void readEvents(int queue, DirectoryWatch::Changes& changes, Handle handle)
{
    if (queue < 0) {
        return;
    }
    alignas(struct inotify_event) char buffer[16 * 1024];
    for (;;) {
        const ssize_t got = ::read(queue, buffer, sizeof buffer);
        if (got <= 0) {
            // Nothing more (EAGAIN), or a failure that the next wait meets again.
            return;
        }
        for (ssize_t offset = 0; offset < got;) {
            const auto* event = reinterpret_cast<const struct inotify_event*>(buffer + offset);
            offset += static_cast<ssize_t>(sizeof(struct inotify_event) + event->len);
            if ((event->mask & IN_Q_OVERFLOW) != 0) {
                changes.lost = true;
            } else {
                handle(*event);
            }
        }
    }
}

}  // namespace

int DirectoryWatch::systemQueue()
{
    return ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
}

DirectoryWatch::DirectoryWatch(QueueMaker makeQueue)
    : _makeQueue(std::move(makeQueue)), _wake(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC))
{
    const auto now = std::chrono::steady_clock::now();
    if (makeNameQueues(now)) {
        makeOpensQueue(now);
    }
}

bool DirectoryWatch::makeNameQueues(std::chrono::steady_clock::time_point now)
{
    _nameQueuesAsked = now;
    _notify = _makeQueue();
    _writes = _notify < 0 ? -1 : _makeQueue();
    if (_writes >= 0) {
        _notifyError = 0;
        return true;
    }
    // Past the system's limit of notification instances, most likely: every add says so. A names'
    // queue alone would hold an instance that the writes' may need.
    _notifyError = errno;
    if (_notify >= 0) {
        ::close(_notify);
        _notify = -1;
    }
    return false;
}

void DirectoryWatch::makeOpensQueue(std::chrono::steady_clock::time_point now)
{
    _opensQueueAsked = now;
    _opens = _makeQueue();
    if (_opens < 0) {
        return;
    }
    // None of the followed files had its opens watched: all are watched now (one not there yet once
    // its name comes).
    for (const auto& file : _openFiles) {
        _dueOpens[file.first] = now;
    }
    armOpens(now);
}

DirectoryWatch::~DirectoryWatch()
{
    if (_notify >= 0) {
        ::close(_notify);
    }
    if (_writes >= 0) {
        ::close(_writes);
    }
    if (_opens >= 0) {
        ::close(_opens);
    }
    if (_wake >= 0) {
        ::close(_wake);
    }
}

bool DirectoryWatch::add(const std::string& directory, std::error_code& error)
{
    error.clear();
    if (_byPath.count(directory) != 0) {
        return true;
    }
    if (_notify < 0) {
        const auto now = std::chrono::steady_clock::now();
        if (now < _nameQueuesAsked + QUEUE_RETRY_EVERY || !makeNameQueues(now)) {
            error = std::error_code(_notifyError, std::generic_category());
            return false;
        }
        // The opens' queue was not asked for while these were missing: asked now, so that it is said
        // refused only when the system refused it.
        makeOpensQueue(now);
    }
    const std::string native = nativePath(directory);
    const int descriptor = addDirectoryWatch(_notify, native, WATCHED_NAMES);
    if (descriptor < 0) {
        error = std::error_code(errno, std::generic_category());
        return false;
    }
    if (_writeWatches.count(descriptor) == 0) {
        const int writes = addDirectoryWatch(_writes, native, WATCHED_WRITES);
        if (writes < 0) {
            error = std::error_code(errno, std::generic_category());
            if (_byDescriptor.count(descriptor) == 0) {
                ::inotify_rm_watch(_notify, descriptor);
            }
            return false;
        }
        _writeWatches[descriptor] = writes;
        _byWriteDescriptor[writes] = descriptor;
    }
    struct stat status {};
    if (_identities.count(descriptor) == 0 && ::stat(native.c_str(), &status) == 0) {
        _identities[descriptor] = std::make_pair(static_cast<std::uint64_t>(status.st_dev),
                                                 static_cast<std::uint64_t>(status.st_ino));
    }
    // Two agent paths of one directory share the system's watch (it is the directory's): both report.
    _byDescriptor[descriptor].push_back(directory);
    _byPath[directory] = descriptor;
    return true;
}

int DirectoryWatch::addDirectoryWatch(int queue, const std::string& native, std::uint32_t mask)
{
    for (;;) {
        const int descriptor = ::inotify_add_watch(queue, native.c_str(), mask);
        if (descriptor >= 0 || errno != ENOSPC || _opensByDescriptor.empty()) {
            return descriptor;
        }
        // No room: the watch of one file's opens gives way, and that file goes without until room
        // is found again.
        const auto giving = _opensByDescriptor.begin();
        const int opens = giving->first;
        for (const auto& path : giving->second) {
            _openFiles[path].descriptor = -1;
            _dueOpens.erase(path);
            _starved.insert(path);
        }
        _opensByDescriptor.erase(giving);
        ::inotify_rm_watch(_opens, opens);
    }
}

void DirectoryWatch::remove(const std::string& directory)
{
    const auto found = _byPath.find(directory);
    if (found == _byPath.end()) {
        return;
    }
    const int descriptor = found->second;
    _byPath.erase(found);
    auto& paths = _byDescriptor[descriptor];
    paths.erase(std::remove(paths.begin(), paths.end(), directory), paths.end());
    if (paths.empty()) {
        ::inotify_rm_watch(_notify, descriptor);
        forget(descriptor);
    }
}

void DirectoryWatch::forget(int descriptor)
{
    // The watches that end make room.
    _lookForRoomAt = std::chrono::steady_clock::time_point();
    const auto found = _byDescriptor.find(descriptor);
    if (found != _byDescriptor.end()) {
        for (const auto& path : found->second) {
            _byPath.erase(path);
        }
        _byDescriptor.erase(found);
    }
    _identities.erase(descriptor);
    _left.erase(descriptor);
    const auto writes = _writeWatches.find(descriptor);
    if (writes != _writeWatches.end()) {
        ::inotify_rm_watch(_writes, writes->second);
        _byWriteDescriptor.erase(writes->second);
        _writeWatches.erase(writes);
    }
}

void DirectoryWatch::dropReplaced(Changes& changes)
{
    const auto now = std::chrono::steady_clock::now();
    std::vector<int> descriptors;
    for (auto it = _left.begin(); it != _left.end();) {
        if (now >= it->second) {
            it = _left.erase(it);
        } else {
            descriptors.push_back(it->first);
            ++it;
        }
    }
    for (const int descriptor : descriptors) {
        const auto paths = _byDescriptor.find(descriptor);
        const auto identity = _identities.find(descriptor);
        if (paths == _byDescriptor.end() || identity == _identities.end()) {
            continue;
        }
        bool replaced = false;
        for (const auto& path : paths->second) {
            struct stat status {};
            replaced = replaced || ::stat(nativePath(path).c_str(), &status) != 0 ||
                       std::make_pair(static_cast<std::uint64_t>(status.st_dev),
                                      static_cast<std::uint64_t>(status.st_ino)) != identity->second;
        }
        if (replaced) {
            // Reported like a directory that said it went, whatever else this wait brought: a wait
            // that ends by its time alone has no other notification of it.
            changes.directories.insert(paths->second.begin(), paths->second.end());
            changes.whole.insert(paths->second.begin(), paths->second.end());
            ::inotify_rm_watch(_notify, descriptor);
            forget(descriptor);
        }
    }
}

void DirectoryWatch::wake()
{
    if (_wake >= 0) {
        const std::uint64_t one = 1;
        // A counter already raised stays raised; nothing else can fail here.
        (void)!::write(_wake, &one, sizeof one);
    }
}

DirectoryWatch::Changes DirectoryWatch::wait(std::chrono::milliseconds limit, std::chrono::milliseconds quiet)
{
    Changes changes;
    if (_wake < 0 && _notify < 0) {
        std::this_thread::sleep_for(limit);
        return changes;
    }
    const auto milliseconds = [](std::chrono::milliseconds time) {
        return time.count() <= 0 ? 0 : static_cast<int>(std::min<long long>(time.count(), INT32_MAX));
    };
    if (!_left.empty()) {
        limit = std::min(limit, std::chrono::duration_cast<std::chrono::milliseconds>(LOOK_AT_LEFT_EVERY));
    }
    if (!_settling.empty()) {
        collectWrites(changes);
        if (settleOpens(changes)) {
            dropReplaced(changes);
            return changes;
        }
        if (!_settling.empty()) {
            // Until it is known whether a file opened is held open (a copy being made), its writes are
            // taken up as they come.
            quiet = std::chrono::milliseconds(0);
            limit = std::min(limit, std::max(std::chrono::milliseconds(1),
                                             std::chrono::ceil<std::chrono::milliseconds>(
                                                 _settleUntil - std::chrono::steady_clock::now())));
        }
    }
    quiet = std::min(quiet, limit);
    const auto start = std::chrono::steady_clock::now();
    const auto left = [start](std::chrono::milliseconds time) {
        return std::max(std::chrono::milliseconds(0),
                        time - std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start));
    };
    for (;;) {
        // Made again by the first wait, or wake within one, that comes when it is due, never by a wake
        // of its own: a program that opens a followed file over and over costs a wake now and then,
        // and the wakes that writes bring make it again soon enough while the file is written (a copy
        // taken before a truncation cuts it off matters only then).
        // The opens' queue comes after the names' and the writes' (directories come first); once had,
        // this poll and the next include it.
        if (_opens < 0 && _notify >= 0 && std::chrono::steady_clock::now() >= _opensQueueAsked + QUEUE_RETRY_EVERY) {
            makeOpensQueue(std::chrono::steady_clock::now());
        }
        if (!_starved.empty()) {
            lookForRoom(std::chrono::steady_clock::now());
        }
        if (!_dueOpens.empty()) {
            armOpens(std::chrono::steady_clock::now());
        }
        struct pollfd descriptors[4] = {
            {_wake, POLLIN, 0}, {_notify, POLLIN, 0}, {_opens, POLLIN, 0}, {_writes, POLLIN, 0}};
        int ready = 0;
        if (left(quiet).count() > 0 && _wake >= 0) {
            // Writes gather; a wake, a name that came or went or a file opened ends the quiet time.
            ready = ::poll(descriptors, 3, milliseconds(left(quiet)));
            if (ready == 0 && left(quiet).count() > 0) {
                continue;
            }
        }
        if (ready == 0) {
            // What the quiet time gathered is reported now.
            ready = ::poll(descriptors, 4, changes.directories.empty() ? milliseconds(left(limit)) : 0);
            if (ready == 0 && changes.directories.empty() && left(limit).count() > 0) {
                continue;
            }
        } else if (ready > 0) {
            // Ended in the quiet time: what arrived meanwhile comes along.
            descriptors[1].revents = POLLIN;
            descriptors[3].revents = POLLIN;
        }
        if (ready <= 0) {
            // The time is up, or a signal or a failure ended the wait: the next wait looks again.
            break;
        }
        // Only what poll found ready is read: a wait ended by the queue's wake costs no further calls.
        if (_wake >= 0 && (descriptors[0].revents & POLLIN) != 0) {
            std::uint64_t count = 0;
            changes.woken = ::read(_wake, &count, sizeof count) == static_cast<ssize_t>(sizeof count);
        }
        bool names = false;
        if ((descriptors[1].revents & POLLIN) != 0) {
            names = collect(changes);
        }
        bool opened = false;
        if ((descriptors[2].revents & POLLIN) != 0) {
            opened = collectOpens(changes);
        }
        if ((descriptors[1].revents & POLLIN) != 0 || (descriptors[2].revents & POLLIN) != 0 ||
            (descriptors[3].revents & POLLIN) != 0) {
            collectWrites(changes);
        }
        // The agent's own watches ending (a file's open watch fired before, the file deleted) say
        // nothing: the wait goes on.
        if (names || opened || changes.woken || changes.lost || (descriptors[2].revents & POLLIN) == 0 ||
            left(limit).count() == 0 || (left(quiet).count() == 0 && !changes.directories.empty())) {
            break;
        }
    }
    // The files opened at an earlier wait are told held once their time is up (a new open waits for
    // the next wait, the file having been read meanwhile).
    settleOpens(changes);
    dropReplaced(changes);
    return changes;
}

bool DirectoryWatch::settleOpens(Changes& changes)
{
    if (_settling.empty()) {
        return false;
    }
    const bool held = std::any_of(_settling.begin(), _settling.end(), [this](const std::string& path) {
        const auto open = _openCounts.find(path);
        return open != _openCounts.end() && open->second.first > 0;
    });
    // A shell's `>>` writes and closes the file again within a moment.
    if (held && std::chrono::steady_clock::now() < _settleUntil) {
        return false;
    }
    for (const auto& path : _settling) {
        const auto open = _openCounts.find(path);
        if (open != _openCounts.end() && open->second.first > 0) {
            changes.held.insert(path);
            changes.directories.insert(open->second.second);
        }
        // Told once: a file opened and never closed after a write (read only) is not counted for ever.
        if (open != _openCounts.end()) {
            _openCounts.erase(open);
        }
    }
    _settling.clear();
    return !changes.held.empty();
}

bool DirectoryWatch::collect(Changes& changes)
{
    bool names = false;
    // The directory and old name of each rename under way, by its cookie (the new name follows at once).
    std::map<std::uint32_t, std::pair<int, std::string>> movedFrom;
    const auto lookAtLeftUntil = std::chrono::steady_clock::now() + LOOK_AT_LEFT_FOR;
    readEvents(_notify, changes, [&](const struct inotify_event& event) {
        const auto found = _byDescriptor.find(event.wd);
        if (found == _byDescriptor.end() || found->second.empty()) {
            return;
        }
        names = true;
        changes.directories.insert(found->second.begin(), found->second.end());
        if ((event.mask & (IN_DELETE | IN_MOVED_FROM)) != 0) {
            _left[event.wd] = lookAtLeftUntil;
        }
        if (event.len > 0 && (event.mask & IN_ISDIR) != 0) {
            for (const auto& directory : found->second) {
                changes.directoryNames.insert(joined(directory, event.name));
            }
        } else if (event.len > 0) {
            const auto now = std::chrono::steady_clock::now();
            for (const auto& directory : found->second) {
                const std::string path = joined(directory, event.name);
                changes.named.insert(path);
                // Another file may have the name now: its opens are watched.
                if (_openFiles.count(path) != 0) {
                    openWatchDue(path, now);
                }
            }
        }
        if ((event.mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED)) != 0) {
            changes.whole.insert(found->second.begin(), found->second.end());
        }
        if ((event.mask & (IN_MOVED_FROM | IN_MOVED_TO)) != 0 && event.len > 0) {
            if ((event.mask & IN_MOVED_FROM) != 0) {
                movedFrom[event.cookie] = std::make_pair(event.wd, std::string(event.name));
            } else {
                const auto from = movedFrom.find(event.cookie);
                const auto fromPaths = from == movedFrom.end() ? _byDescriptor.end()
                                                               : _byDescriptor.find(from->second.first);
                if (fromPaths != _byDescriptor.end()) {
                    const std::string to = joined(found->second.front(), event.name);
                    for (const auto& directory : fromPaths->second) {
                        changes.renamed.emplace_back(joined(directory, from->second.second), to);
                    }
                }
                if (from != movedFrom.end()) {
                    movedFrom.erase(from);
                }
            }
        }
        if ((event.mask & IN_MOVE_SELF) != 0) {
            // The watch would follow the directory to its new name; the path is watched afresh.
            ::inotify_rm_watch(_notify, event.wd);
            forget(event.wd);
        } else if ((event.mask & IN_IGNORED) != 0) {
            forget(event.wd);
        }
    });
    return names;
}

void DirectoryWatch::watchOpens(const std::map<std::string, std::set<std::string>>& files)
{
    std::set<std::string> followed;
    for (const auto& directory : files) {
        for (const auto& name : directory.second) {
            followed.insert(joined(directory.first, name));
            watchOpensOf(directory.first, name);
        }
    }
    for (auto it = _openFiles.begin(); it != _openFiles.end();) {
        const std::string path = it->first;
        ++it;
        if (followed.count(path) == 0) {
            unwatchOpensOf(path);
        }
    }
}

void DirectoryWatch::watchOpensOf(const std::string& directory, const std::string& name)
{
    const std::string path = joined(directory, name);
    const auto added = _openFiles.emplace(path, OpenWatch());
    if (added.second) {
        added.first->second.directory = directory;
        _dueOpens[path] = std::chrono::steady_clock::now();
    }
}

void DirectoryWatch::unwatchOpensOf(const std::string& path)
{
    dropOpenWatch(path);
    _openFiles.erase(path);
    _dueOpens.erase(path);
    _starved.erase(path);
}

void DirectoryWatch::openWatchDue(const std::string& path, std::chrono::steady_clock::time_point now)
{
    const auto file = _openFiles.find(path);
    if (file == _openFiles.end() || _dueOpens.count(path) != 0) {
        return;
    }
    _dueOpens[path] = std::max(now, file->second.firedAt + OPENS_AGAIN_AFTER);
}

void DirectoryWatch::dropOpenWatch(const std::string& path)
{
    const auto file = _openFiles.find(path);
    if (file == _openFiles.end() || file->second.descriptor < 0) {
        return;
    }
    const int descriptor = std::exchange(file->second.descriptor, -1);
    const auto serves = _opensByDescriptor.find(descriptor);
    if (serves == _opensByDescriptor.end()) {
        return;
    }
    serves->second.erase(path);
    if (serves->second.empty()) {
        _opensByDescriptor.erase(serves);
        ::inotify_rm_watch(_opens, descriptor);
        _lookForRoomAt = std::chrono::steady_clock::time_point();
    }
}

void DirectoryWatch::lookForRoom(std::chrono::steady_clock::time_point now)
{
    if (now < _lookForRoomAt) {
        return;
    }
    // One file tries: when it finds room, the others are due and take what there is. One that is
    // not there now is watched once its name comes.
    while (!_starved.empty()) {
        const int error = armOpen(*_starved.begin());
        if (error == ENOSPC) {
            _lookForRoomAt = now + LOOK_FOR_ROOM_EVERY;
            return;
        }
        if (error == 0) {
            for (const auto& other : _starved) {
                _dueOpens[other] = now;
            }
            _starved.clear();
            return;
        }
    }
}

int DirectoryWatch::armOpen(const std::string& path)
{
    auto& file = _openFiles[path];
    // The file the name has now: one that replaced it (a rotation) is watched instead.
    const int descriptor = ::inotify_add_watch(_opens, nativePath(path).c_str(), WATCHED_OPENS);
    const int error = descriptor < 0 ? errno : 0;
    if (descriptor != file.descriptor) {
        dropOpenWatch(path);
    }
    if (descriptor >= 0) {
        file.descriptor = descriptor;
        _opensByDescriptor[descriptor].insert(path);
        ++_opensWatched;
    }
    if (error == ENOSPC) {
        _starved.insert(path);
    } else {
        _starved.erase(path);
    }
    return error;
}

void DirectoryWatch::armOpens(std::chrono::steady_clock::time_point now)
{
    if (_opens < 0) {
        // No opens are told here: readers go at their usual pace.
        _dueOpens.clear();
        return;
    }
    for (auto it = _dueOpens.begin(); it != _dueOpens.end();) {
        if (now < it->second) {
            ++it;
            continue;
        }
        // A file that is not there is watched once its name comes.
        armOpen(it->first);
        it = _dueOpens.erase(it);
    }
}

bool DirectoryWatch::collectOpens(Changes& changes)
{
    bool opened = false;
    const auto now = std::chrono::steady_clock::now();
    readEvents(_opens, changes, [&](const struct inotify_event& event) {
        const auto watch = _opensByDescriptor.find(event.wd);
        if (watch == _opensByDescriptor.end()) {
            return;
        }
        // The watch fires once (or the file went): it is made again once the file was written or
        // named again.
        const std::set<std::string> paths = std::move(watch->second);
        _opensByDescriptor.erase(watch);
        for (const auto& path : paths) {
            auto& file = _openFiles[path];
            file.descriptor = -1;
            if ((event.mask & IN_OPEN) == 0) {
                // The file went, and its watch with it: room for another.
                _lookForRoomAt = std::chrono::steady_clock::time_point();
                continue;
            }
            file.firedAt = now;
            opened = true;
            auto& open = _openCounts[path];
            ++open.first;
            open.second = file.directory;
            changes.opened.insert(path);
            changes.directories.insert(file.directory);
            _settling.insert(path);
        }
    });
    if (opened) {
        _settleUntil = now + HELD_OPEN_AFTER;
    }
    return opened;
}

void DirectoryWatch::collectWrites(Changes& changes)
{
    readEvents(_writes, changes, [&](const struct inotify_event& event) {
        const auto watch = _byWriteDescriptor.find(event.wd);
        if (watch == _byWriteDescriptor.end()) {
            return;
        }
        if ((event.mask & IN_IGNORED) != 0) {
            // The directory went: its name watch says so.
            _writeWatches.erase(watch->second);
            _byWriteDescriptor.erase(watch);
            return;
        }
        const auto found = _byDescriptor.find(watch->second);
        if (found == _byDescriptor.end() || found->second.empty() || event.len == 0 ||
            (event.mask & IN_ISDIR) != 0) {
            return;
        }
        changes.directories.insert(found->second.begin(), found->second.end());
        const auto now = std::chrono::steady_clock::now();
        for (const auto& directory : found->second) {
            const std::string path = joined(directory, event.name);
            changes.written.insert(path);
            const auto followed = _openFiles.find(path);
            if (followed != _openFiles.end() && followed->second.descriptor < 0) {
                openWatchDue(path, now);
            }
            if ((event.mask & IN_CLOSE_WRITE) != 0) {
                const auto open = _openCounts.find(path);
                if (open != _openCounts.end() && --open->second.first <= 0) {
                    _openCounts.erase(open);
                }
            }
        }
    });
}

}  // namespace Platform
}  // namespace Velto
