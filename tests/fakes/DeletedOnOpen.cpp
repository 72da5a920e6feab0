/*
 * Answers fanotify open-permission events on one directory from a background thread. The
 * constructor creates the group, marks the directory and only then starts run(), which polls,
 * reads a batch of events, unlinks matching files and allows the opens. The destructor raises
 * _stop, joins the thread and closes the group last, so run() does not touch a closed descriptor.
 */
#include "fakes/DeletedOnOpen.h"

#include <cerrno>
#include <cstring>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/fanotify.h>
#include <unistd.h>

namespace OrvaneTest {

DeletedOnOpen::DeletedOnOpen(const std::string& directory, const std::string& suffix) : _suffix(suffix)
{
    // Permission events need a content class; FAN_NONBLOCK keeps read() from blocking, so run()
    // gets back to checking _stop.
    _descriptor = ::fanotify_init(FAN_CLASS_CONTENT | FAN_CLOEXEC | FAN_NONBLOCK, O_RDONLY | O_LARGEFILE);
    if (_descriptor < 0) {
        _error = std::string("fanotify_init: ") + std::strerror(errno);
        return;
    }
    if (::fanotify_mark(_descriptor, FAN_MARK_ADD, FAN_OPEN_PERM | FAN_EVENT_ON_CHILD, AT_FDCWD, directory.c_str()) !=
        0) {
        _error = std::string("fanotify_mark: ") + std::strerror(errno);
        ::close(_descriptor);
        _descriptor = -1;
        return;
    }
    _started = true;
    _thread = std::thread([this] { run(); });
}

DeletedOnOpen::~DeletedOnOpen()
{
    _stop = true;
    if (_thread.joinable()) {
        _thread.join();
    }
    if (_descriptor >= 0) {
        // Opens still held are let through as the group closes.
        ::close(_descriptor);
    }
}

void DeletedOnOpen::run()
{
    std::vector<char> buffer(64 * 1024);
    while (!_stop) {
        pollfd ready{_descriptor, POLLIN, 0};
        // The 20 ms timeout bounds how long an idle thread takes to notice _stop.
        if (::poll(&ready, 1, 20) <= 0) {
            continue;
        }
        const ssize_t got = ::read(_descriptor, buffer.data(), buffer.size());
        if (got <= 0) {
            continue;
        }
        auto* event = reinterpret_cast<const fanotify_event_metadata*>(buffer.data());
        for (ssize_t left = got; FAN_EVENT_OK(event, left); event = FAN_EVENT_NEXT(event, left)) {
            if (event->fd < 0) {
                continue;
            }
            char path[4096] = {};
            const std::string link = "/proc/self/fd/" + std::to_string(event->fd);
            const ssize_t length = ::readlink(link.c_str(), path, sizeof(path) - 1);
            const std::string name(path, length > 0 ? static_cast<std::size_t>(length) : 0);
            // With suffix ".pem", "/t/a.pem" has 8 characters, so the last 4, from offset 4, are
            // compared.
            if (name.size() > _suffix.size() && name.compare(name.size() - _suffix.size(), _suffix.size(), _suffix) == 0 &&
                ::unlink(name.c_str()) == 0) {
                ++_deleted;
            }
            // Sent for non-matching files too, and after the unlink, because the opener stays
            // blocked until this answer.
            fanotify_response response{event->fd, FAN_ALLOW};
            if (::write(_descriptor, &response, sizeof(response)) < 0) {
                // Nothing to do: the group's close lets the open through.
            }
            ::close(event->fd);
        }
    }
}

}  // namespace OrvaneTest
