#pragma once
// Change notifications for a set of directories, the counterpart of a directory-change notification
// handle: the system says at once when a name in a watched directory comes (created, renamed or moved
// in), goes (deleted, renamed or moved out) or names a file that was written and closed, and when a
// watched directory itself goes. The notifications only say where to look; they carry no status.
//
// Work is per notification, never per write: a file that is only appended to (a log being written)
// raises none, so a busy log costs nothing here.
//
// What the system could not keep (its queue overflowed) is reported as lost, and the caller looks at
// everything. A directory that cannot be watched (the system's limit of watches reached) is refused
// with the error; the caller falls back to looking on its own schedule.
//
// One thread adds, removes and waits (the log driver's); wake may be called from any thread.
#include <chrono>
#include <map>
#include <set>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

namespace Velto {
namespace Platform {

class DirectoryWatch {
public:
    // What a wait brought.
    struct Changes {
        // The watched directories (as they were added) where a name came or went, or a file was written
        // and closed, or that went themselves.
        std::set<std::string> directories;
        // Names renamed within or between watched directories, as (old path, new path) agent paths,
        // in the order they were renamed: the file that had the old name has the new one.
        std::vector<std::pair<std::string, std::string>> renamed;
        // The system dropped notifications: any watched directory may have changed.
        bool lost = false;
        // wake was called.
        bool woken = false;
        bool any() const { return lost || !directories.empty(); }
    };

    DirectoryWatch();
    ~DirectoryWatch();
    DirectoryWatch(const DirectoryWatch&) = delete;
    DirectoryWatch& operator=(const DirectoryWatch&) = delete;

    // False when the system gives no notifications at all (every add then fails alike).
    bool usable() const { return _notify >= 0; }

    // Watches a directory (an agent path); true when it is watched (already or now), false with the
    // system's error otherwise. A directory that goes (deleted, renamed) is no longer watched once its
    // change was reported: add it again when it is back.
    bool add(const std::string& directory, std::error_code& error);
    void remove(const std::string& directory);
    bool watches(const std::string& directory) const { return _byPath.count(directory) != 0; }
    std::set<std::string> watched() const;

    // Waits at most limit for a notification or a wake, then returns everything that arrived meanwhile
    // (a zero limit only collects what is there).
    Changes wait(std::chrono::milliseconds limit);
    // Ends a wait under way, or the next one, at once. Any thread.
    void wake();

private:
    void collect(Changes& changes);
    void forget(int descriptor);

    int _notify = -1;
    int _notifyError = 0;
    int _wake = -1;
    std::map<int, std::string> _byDescriptor;
    std::map<std::string, int> _byPath;
};

}  // namespace Platform
}  // namespace Velto
