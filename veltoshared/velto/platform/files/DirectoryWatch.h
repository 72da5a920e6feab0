#pragma once
// Change notifications for a set of directories, the counterpart of a directory-change notification
// handle: the system says at once when a name in a watched directory comes (created, renamed or moved
// in), goes (deleted, renamed or moved out) or names a file that was written to, and when a watched
// directory itself goes. The notifications only say where to look, name by name; they carry no status.
//
// Writes are reported so that a reader learns of new lines when they are written. The system keeps
// one notification for a run of writes to one file that nobody has collected yet, and a wait may
// hold off collecting writes for a while (quiet), so a busy log costs a few collections a second, not
// one per write. Names that come or go are reported on a queue of their own and end a quiet time at
// once: a rotation is seen when it happens.
//
// So does an open of a file the caller follows (watchOpens), by another program or the agent: a copy
// of it may be under way, wherever the copy goes, and a reader may want to read it at once, before the
// copy's maker truncates it; the next wait says whether it is held open or was closed again at once
// after a write (a shell's `>>`). Each followed file has a watch of its own opens, so nothing else done
// in its directory (a listing, an open of another file) uses it up. It fires once and is made again
// only once the file was written or its name came again since, a few milliseconds after it fired at
// the soonest, by the first wait or wake within one that comes then: a program that opens an idle
// file over and over costs one wake, not one per open, and a writer that opens its file for every
// line costs a wake now and then, while its writes bring the wakes that matter.
//
// A directory removed while a file in it is open stays in the system, and says nothing of its own
// going, until that file is closed. So for a while after names left a directory, each wait ends within
// a short time and looks whether its paths still name it; one they no longer name is reported gone.
//
// What the system could not keep (its queue overflowed) is reported as lost, and the caller looks at
// everything. Directories come first in the system's budget of watches: a directory whose watch finds
// no room takes it from the watches of opens, one at a time, and a file whose open watch finds no
// room goes without until room is found again (looked for now and then, and whenever a watch ends);
// opensUnwatched says how many such files there are. A directory that still cannot be watched (no
// open watch left to give way) is refused with the error; the caller falls back to looking on its own
// schedule.
//
// The system may refuse a notification queue too (its limit of instances is reached). The names' and
// the writes' queues are had together or not at all: while they are missing, every add fails with the
// system's error, and an add asks for them again now and then. The opens' queue comes after them, asked
// for as soon as they are had: while it is missing, every followed file goes unwatched (opensUnwatched
// counts them all, opensQueueRefused says why), and a wait asks for it again now and then; once it is
// had, every followed file's opens are watched.
//
// A directory is watched once however many paths reach it (a link, "a/../a"): the system's watch is
// the directory's (its device and inode), and what happens in it is reported under every path it was
// added by.
//
// One thread adds, removes and waits (the log driver's); wake may be called from any thread.
#include <chrono>
#include <cstdint>
#include <functional>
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
        // The watched directories (under every path they were added by) where a name came or went, or a
        // file was written and closed, or that went themselves.
        std::set<std::string> directories;
        // Names renamed within or between watched directories, as (old path, new path) agent paths,
        // in the order they were renamed: the file that had the old name has the new one. The old
        // path is given once under each path its directory was added by.
        std::vector<std::pair<std::string, std::string>> renamed;
        // Agent paths (under every path of their directory) of the names that came or went.
        std::set<std::string> named;
        // Agent paths of the files written to (appended, or written and closed).
        std::set<std::string> written;
        // Agent paths of the files another program (or the agent) opened, and of those opened at the
        // last wait that were not closed after a write within a moment: held open, by a program that
        // copies them or a writer that keeps them open. Each one's directory is among the directories.
        std::set<std::string> opened;
        std::set<std::string> held;
        // Agent paths (under every path of their parent) of the directories that came into a watched
        // directory or went from it (made, removed, renamed, moved in or out); the parent is among the
        // directories. Each is looked at on its own: what lies below it came or went with it.
        std::set<std::string> directoryNames;
        // Watched directories that went themselves (removed, renamed, or replaced by another of their
        // path), each one among the directories too: what was below them is to be looked at again.
        std::set<std::string> whole;
        // The system dropped notifications: any watched directory may have changed.
        bool lost = false;
        // wake was called.
        bool woken = false;
        bool any() const { return lost || !directories.empty(); }
    };

    // Makes a notification queue: its descriptor, or -1 with errno (EMFILE: the system's limit of
    // notification instances is reached).
    using QueueMaker = std::function<int()>;
    // The system's own queues, which the watch makes by default.
    static int systemQueue();

    explicit DirectoryWatch(QueueMaker makeQueue = systemQueue);
    ~DirectoryWatch();
    DirectoryWatch(const DirectoryWatch&) = delete;
    DirectoryWatch& operator=(const DirectoryWatch&) = delete;

    // False while the system gives no queues of notifications (every add then fails alike).
    bool usable() const { return _notify >= 0; }

    // Watches a directory (an agent path); true when it is watched (already or now, also under another
    // path), false with the system's error otherwise. A directory that goes (deleted, renamed) is no
    // longer watched once its change was reported: add it again when it is back.
    bool add(const std::string& directory, std::error_code& error);
    // The path no longer reports; the directory's watch ends with its last path.
    void remove(const std::string& directory);
    bool watches(const std::string& directory) const { return _byPath.count(directory) != 0; }

    // Waits at most limit for a notification or a wake, then returns everything that arrived meanwhile
    // (a zero limit only collects what is there). For the first `quiet` of the limit only a wake or a
    // name that came or went ends the wait: the writes of that time are collected together after it.
    Changes wait(std::chrono::milliseconds limit, std::chrono::milliseconds quiet = std::chrono::milliseconds(0));
    // Ends a wait under way, or the next one, at once. Any thread.
    void wake();
    // The files whose opens are told: by watched directory (the path it was added by), the names of
    // the files in it the caller follows. Opens of any other file, and listings, are not told. A file
    // not there yet is watched once its name comes. Costs a walk over every file given: for a few
    // files that came or went, watchOpensOf and unwatchOpensOf cost only theirs.
    void watchOpens(const std::map<std::string, std::set<std::string>>& files);
    // The opens of one more file are told (a name in a watched directory), or no longer (its agent path).
    void watchOpensOf(const std::string& directory, const std::string& name);
    void unwatchOpensOf(const std::string& path);
    // The followed files whose opens go unwatched: for want of room in the system's watches, or all of
    // them while the opens' queue is refused.
    std::size_t opensUnwatched() const { return _opens < 0 ? _openFiles.size() : _starved.size(); }
    // The system refused the opens their queue (its limit of notification instances,
    // fs.inotify.max_user_instances, is reached, most likely), and has not given it since.
    bool opensQueueRefused() const { return _opens < 0; }
    // How many times the opens of a file were watched (again), each watch firing once: tests count them.
    std::uint64_t opensWatched() const { return _opensWatched; }

private:
    // Asks for the names' and the writes' queues, both or neither; true when had.
    bool makeNameQueues(std::chrono::steady_clock::time_point now);
    // Asks for the opens' queue; once had, every followed file's opens are due.
    void makeOpensQueue(std::chrono::steady_clock::time_point now);
    // Each collects what its queue holds; collect returns whether anything came, collectOpens whether
    // a followed file was opened.
    bool collect(Changes& changes);
    bool collectOpens(Changes& changes);
    void collectWrites(Changes& changes);
    // Once the files opened at an earlier wait are all closed after a write, or HELD_OPEN_AFTER after
    // the last open, those still open go into changes.held and are settled; true when any went there.
    bool settleOpens(Changes& changes);
    // The opens of a followed file are watched again once its name came or it was written since its
    // watch fired, and no sooner than OPENS_AGAIN_AFTER after that.
    void openWatchDue(const std::string& path, std::chrono::steady_clock::time_point now);
    // Watches the opens of each followed file that is due.
    void armOpens(std::chrono::steady_clock::time_point now);
    // The file's watch of opens is no longer its own (fired, replaced or ended).
    void dropOpenWatch(const std::string& path);
    // Watches the file's opens now; 0, or the system's error (ENOSPC: no room, and the file goes
    // without until room is found).
    int armOpen(const std::string& path);
    // Adds a watch to queue, letting the watches of opens give way while the system has no room for it;
    // the watch's descriptor, or -1 with errno.
    int addDirectoryWatch(int queue, const std::string& native, std::uint32_t mask);
    // Files without a watch of opens for want of room are due again once one of them finds room.
    void lookForRoom(std::chrono::steady_clock::time_point now);
    void forget(int descriptor);
    // Ends the watch of each directory that names went from lately and that its paths no longer name
    // (it was removed or replaced), reporting it as gone.
    void dropReplaced(Changes& changes);

    QueueMaker _makeQueue;
    int _notify = -1;
    // The writes' own queue, with a watch for each watched directory.
    int _writes = -1;
    // The opens' queue (see armOpens).
    int _opens = -1;
    int _notifyError = 0;
    // When a refused queue was last asked for: the names' and writes', the opens'.
    std::chrono::steady_clock::time_point _nameQueuesAsked;
    std::chrono::steady_clock::time_point _opensQueueAsked;
    int _wake = -1;
    // The paths each system watch was added by, the first one first.
    std::map<int, std::vector<std::string>> _byDescriptor;
    // The device and inode of each watched directory: one removed while a file in it is still open
    // says it went only once that file is closed, so its paths are looked at when names go from it.
    std::map<int, std::pair<std::uint64_t, std::uint64_t>> _identities;
    // The directories names went from lately, until when they are looked at.
    std::map<int, std::chrono::steady_clock::time_point> _left;
    std::map<std::string, int> _byPath;
    // Each directory's write watch by its name watch, and the other way round.
    std::map<int, int> _writeWatches;
    std::map<int, int> _byWriteDescriptor;
    // Each followed file by its agent path: the directory path its opens are told under, its watch of
    // opens (-1 while none is armed) and when that last fired; the armed watches with the paths they
    // serve (one file may be followed under two paths); and when each file due to be watched again may
    // be.
    struct OpenWatch {
        std::string directory;
        int descriptor = -1;
        std::chrono::steady_clock::time_point firedAt;
    };
    std::map<std::string, OpenWatch> _openFiles;
    std::map<int, std::set<std::string>> _opensByDescriptor;
    std::map<std::string, std::chrono::steady_clock::time_point> _dueOpens;
    std::uint64_t _opensWatched = 0;
    // The followed files whose open watch found no room, and when room is looked for again (at once
    // after a watch ended).
    std::set<std::string> _starved;
    std::chrono::steady_clock::time_point _lookForRoomAt;
    // For the files told opened at the last wait, by agent path: the times each was told opened less
    // the times it was closed after a write since, and the directory path it was told under; and until
    // when their close is waited for.
    std::map<std::string, std::pair<int, std::string>> _openCounts;
    std::set<std::string> _settling;
    std::chrono::steady_clock::time_point _settleUntil;
};

}  // namespace Platform
}  // namespace Velto
