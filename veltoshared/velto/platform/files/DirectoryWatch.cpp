#include "velto/platform/files/DirectoryWatch.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <thread>

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include "velto/platform/files/FileStatus.h"

namespace Velto {
namespace Platform {

namespace {

// Names that come or go, files written and closed (a truncation made through an open, a copy
// finished), and the directory itself going. Appends (IN_MODIFY) are left out on purpose.
const std::uint32_t WATCHED_CHANGES = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_CLOSE_WRITE |
                                      IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;

}  // namespace

DirectoryWatch::DirectoryWatch()
    : _notify(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)), _wake(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC))
{
    if (_notify < 0) {
        // Past the system's limit of notification instances, most likely: every add says so.
        _notifyError = errno;
    }
}

DirectoryWatch::~DirectoryWatch()
{
    if (_notify >= 0) {
        ::close(_notify);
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
        error = std::error_code(_notifyError, std::generic_category());
        return false;
    }
    const int descriptor = ::inotify_add_watch(_notify, nativePath(directory).c_str(), WATCHED_CHANGES);
    if (descriptor < 0) {
        error = std::error_code(errno, std::generic_category());
        return false;
    }
    // Two agent paths of one directory share the system's watch; the later one names it.
    const auto known = _byDescriptor.find(descriptor);
    if (known != _byDescriptor.end()) {
        _byPath.erase(known->second);
    }
    _byDescriptor[descriptor] = directory;
    _byPath[directory] = descriptor;
    return true;
}

void DirectoryWatch::remove(const std::string& directory)
{
    const auto found = _byPath.find(directory);
    if (found == _byPath.end()) {
        return;
    }
    ::inotify_rm_watch(_notify, found->second);
    _byDescriptor.erase(found->second);
    _byPath.erase(found);
}

std::set<std::string> DirectoryWatch::watched() const
{
    std::set<std::string> paths;
    for (const auto& entry : _byPath) {
        paths.insert(entry.first);
    }
    return paths;
}

void DirectoryWatch::forget(int descriptor)
{
    const auto found = _byDescriptor.find(descriptor);
    if (found != _byDescriptor.end()) {
        _byPath.erase(found->second);
        _byDescriptor.erase(found);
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

DirectoryWatch::Changes DirectoryWatch::wait(std::chrono::milliseconds limit)
{
    Changes changes;
    if (_wake < 0 && _notify < 0) {
        std::this_thread::sleep_for(limit);
        return changes;
    }
    struct pollfd descriptors[2] = {{_wake, POLLIN, 0}, {_notify, POLLIN, 0}};
    const int timeout = limit.count() <= 0 ? 0 : static_cast<int>(std::min<long long>(limit.count(), INT32_MAX));
    const int ready = ::poll(descriptors, 2, timeout);
    if (ready <= 0) {
        // The time is up, or a signal or a failure ended the wait: the next wait looks again.
        return changes;
    }
    // Only what poll found ready is read: a wait ended by the queue's wake costs no further calls.
    if (_wake >= 0 && (descriptors[0].revents & POLLIN) != 0) {
        std::uint64_t count = 0;
        changes.woken = ::read(_wake, &count, sizeof count) == static_cast<ssize_t>(sizeof count);
    }
    if ((descriptors[1].revents & POLLIN) != 0) {
        collect(changes);
    }
    return changes;
}

void DirectoryWatch::collect(Changes& changes)
{
    if (_notify < 0) {
        return;
    }
    alignas(struct inotify_event) char buffer[16 * 1024];
    // The old name of each rename under way, by its cookie (the new name follows at once).
    std::map<std::uint32_t, std::string> movedFrom;
    for (;;) {
        const ssize_t got = ::read(_notify, buffer, sizeof buffer);
        if (got <= 0) {
            // Nothing more (EAGAIN), or a failure that the next wait meets again.
            return;
        }
        for (ssize_t offset = 0; offset < got;) {
            const auto* event = reinterpret_cast<const struct inotify_event*>(buffer + offset);
            offset += static_cast<ssize_t>(sizeof(struct inotify_event) + event->len);
            if ((event->mask & IN_Q_OVERFLOW) != 0) {
                changes.lost = true;
                continue;
            }
            const auto found = _byDescriptor.find(event->wd);
            if (found == _byDescriptor.end()) {
                continue;
            }
            changes.directories.insert(found->second);
            if ((event->mask & (IN_MOVED_FROM | IN_MOVED_TO)) != 0 && event->len > 0) {
                const std::string path = found->second + (found->second.empty() || found->second.back() == '/' ||
                                                                  found->second.back() == '\\'
                                                              ? ""
                                                              : "/") +
                                         event->name;
                if ((event->mask & IN_MOVED_FROM) != 0) {
                    movedFrom[event->cookie] = path;
                } else {
                    const auto from = movedFrom.find(event->cookie);
                    if (from != movedFrom.end()) {
                        changes.renamed.emplace_back(from->second, path);
                        movedFrom.erase(from);
                    }
                }
            }
            if ((event->mask & IN_MOVE_SELF) != 0) {
                // The watch would follow the directory to its new name; the path is watched afresh.
                ::inotify_rm_watch(_notify, event->wd);
                forget(event->wd);
            } else if ((event->mask & IN_IGNORED) != 0) {
                forget(event->wd);
            }
        }
    }
}

}  // namespace Platform
}  // namespace Velto
