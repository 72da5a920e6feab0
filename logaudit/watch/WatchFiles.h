#pragma once
// The path registry of one log source: its files grouped by directory and sorted by path, each with
// its read state (WatchPath), and the selection of the files to read by the source's watch type (all,
// the last, the first, the first N or the last N of each directory).
//
// The registry outlives the source's watch: the driver keeps it under the source's uuid and hands it
// to the source's next watch, so positions and pending text survive a rebuild. Files that leave the
// registry (removed from the listing, renamed away, moved out, displaced by a newer date-named file) or
// the selection are read to their end before they are let go; one that left is followed through its
// open file until it has not grown for ROTATE_WAIT, and its lines go before those of the file that
// took its path.
//
// While reading waits (the driver paused, a full queue, a file ahead still unread), the files the
// source selects are still looked at on the driver's schedule: each is opened as soon as it is seen
// and its identity kept, so that one renamed or moved away before its turn is read later through the
// open file. At most HELD_LIMIT files that left wait so per source; beyond, the file a path names
// now is not taken up until they are read (one ERROR). A stop of the agent does not end the wait: the
// saved read state of a file that left is found again by its identity at the next start (restore),
// however many there are; beyond HELD_LIMIT they wait, unopened, and are read in turn as the files
// held before them are done.
//
// A file the source's settings no longer take is let go of; when something of it was read, what the
// registry knew of it (its identity, position and the check of the bytes before it) is kept, in memory
// and in the saved read state, while the file is in its directory, under whatever name, and while it
// is away from it (moved out for a while, or deleted: the two look alike), for at most AWAY_LIMIT
// files away per source, the one away longest forgotten first: taken back (the settings take it
// again, or it is renamed to a name they take), it is read on from its end, as a new source's files
// are, never again from its start, across rebuilds and stops of the agent alike.
//
// The monitor thread adds and removes files, the driver thread polls, web threads ask for the text of
// the selected files; one mutex guards the registry, held by a poll while it reads and hands records
// on.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>


#include "logaudit/directives/WatchDirective.h"
#include "logaudit/watch/WatchPath.h"
#include "velto/platform/files/FileStatus.h"

namespace LogAudit {

// Orders paths element by element, each element by its UTF-16 code units (so case-sensitively: B.log
// before a.log); '\' and '/' both separate elements and a run of them counts as one.
struct PathLess {
    bool operator()(const std::u16string& left, const std::u16string& right) const;
};

class WatchFiles {
public:
    typedef WatchPath::Handler Handler;
    typedef std::map<std::u16string, std::shared_ptr<WatchPath>, PathLess> FileMap;
    // The paths a change notification named: a look or poll given them looks at those files only.
    typedef std::set<std::u16string, PathLess> Named;

    // How long a file that left (renamed away, moved out, deleted) is still followed through the open
    // file after it last grew: a writer that reopens its log late goes on writing into it meanwhile.
    static constexpr std::chrono::seconds ROTATE_WAIT{5};
    // The most files that left and wait, open, to be read, per source (those a start found beyond it
    // wait their turn unopened).
    static constexpr std::size_t HELD_LIMIT = 256;
    // The most files let go of and away from their directory whose records a source keeps (each in
    // memory, a line of the saved read state and a status query at every save): enough for the logs
    // of a directory moved out and back, few enough that files deleted for good cost little.
    static constexpr std::size_t AWAY_LIMIT = 256;

    // The clock times the wait of files that left and dates each look at a file.
    explicit WatchFiles(Velto::Clock clock = Velto::Clock::system());
    ~WatchFiles();
    WatchFiles(const WatchFiles&) = delete;
    WatchFiles& operator=(const WatchFiles&) = delete;

    // The source whose watch type and features apply; set before the source's watch is made, while no
    // other thread uses the registry.
    void setDirective(const std::shared_ptr<WatchDirective>& directive);
    std::shared_ptr<WatchDirective> getDirective() const { return _directive; }

    // A file the monitor reported: read from its first byte, or from its end when it is a file the
    // source let go of. A path already registered keeps its state; a file that left the registry and
    // comes back as the same file resumes where it was.
    void addFile(const Velto::FileStatus& status);
    // The caller holds the lock.
    void insertFile(const std::shared_ptr<WatchPath>& watchPath);
    // The file leaves the registry; it is still read to its end through the file already open.
    void removeFile(const Velto::FileStatus& status);
    void removeFile(const std::u16string& path);
    // The set-up listing: files not registered yet start at their listed size (their existing content
    // is not read), except at the first listing after restore, where only the files the source let go
    // of do; registered files keep their state; registered files that are not listed leave.
    void update(const std::vector<Velto::FileStatus>& listing);
    // The source's settings changed: the files whose paths they no longer take are let go at once,
    // registered or leaving, with what was not read of them (they are no file that left its path, read
    // to its end), and kept as files let go of; the others keep their state. Called before the set-up
    // listing, so that a file the settings still take and the listing misses leaves as usual.
    void keepTakenOnly(const std::function<bool(const std::u16string&)>& takes);
    // Looks for the files let go of: one renamed in its directory is known under its new name from
    // then on; one neither at its path nor, by its identity, in its directory is away, and beyond
    // AWAY_LIMIT away, the one away longest is forgotten. Called before each save. Any thread but one
    // that holds this registry's lock. Each file is looked at under its path; one that is not there
    // is looked for in its directory (a listing) when it was there at the last check, and, once found
    // away, only under the names that came into that directory since (namesCame; a status query per
    // name), and in a listing again only when the directory or one above it came or went, or when
    // every directory may have changed (lookForFilesLetGoAgain; a registry restored from saved files
    // looks at first): what the records cost goes with their number and the names that came, not with
    // the size of their directories.
    void trackFilesLetGo();
    // Names came into or went from the directories of names (a change notification: a file found away
    // may be back there under one of them), and the directories trees came or went with what lies
    // below them: at the next check the files let go of found away are looked at under the names that
    // came into their directory, and looked for in a listing of their directory where a tree came or
    // went at or above it. A lookup per path. Any thread but one that holds this registry's lock.
    void namesCame(const std::vector<std::u16string>& names, const std::vector<std::u16string>& trees);
    // Any directory may have changed unseen (notifications lost, a start): every file let go of that is
    // away is looked for again at the next check. Any thread but one that holds this registry's lock.
    void lookForFilesLetGoAgain();
    // Whether a file let go of waits, away, for a name in its directory: namesCame has something to do.
    // Any thread.
    bool awaitsNames() const { return _awaitsNames.load(); }
    // How many directory listings the registry has made so far to find files by their identity (at a
    // restore, for files that wait their turn, for the files let go of): tests count them. Any thread.
    std::uint64_t directoriesSearched() const { return _directoriesSearched.load(); }

    // While reading waits: follows renames as a poll does and opens every selected file not open yet,
    // reading nothing. With named, only those files are looked at for renames.
    void look(const Named* named = nullptr);
    // The file that had the path `from`, a name of the source, has the name `to` now, out of the
    // source (a change notification). Only a file this source selects is its business: one that no
    // entry has open (renamed away before it was ever opened) from a name the watch type selects
    // among the names of its directory (a selected entry's, or a name that came after the last
    // listing), is opened there at once and read from its start, as a file that left `from`. Any
    // other file, another source's or one the watch type leaves alone, is not touched.
    void followRenamed(const std::u16string& from, const std::u16string& to);
    // Whether a registered file lies in directory. Any thread.
    bool followsDirectory(const std::u16string& directory) const;
    // The paths of the registered files in directory. Any thread.
    std::vector<std::u16string> pathsIn(const std::u16string& directory) const;

    // Hands each selected file to the handler through its change test, directory by directory in path
    // order, after the files that are leaving (see above) had their turn. True when a file asked to be
    // handled again at once. With named (a pass for what notifications named), only the files that
    // left and the selected files named are handed on: a notice costs work for its own file only.
    // Files that wait their turn and could not be opened at it are first looked for together (see
    // takeUpWaiting), outside the registry's lock.
    bool pollSelected(const Handler& handler, const Named* named = nullptr);
    // The selected files' paths in UTF-8, each followed by ",".
    std::string selectedFilesText() const;

    // The read state of every registered file, for the driver to keep across a stop of the agent: one
    // record per file (the entry that has it open, when two know it). A file still read to its end
    // after it left the selection is saved as one that left its path, so that it is read to its end
    // after the start too. The files let go of follow, each with its identity once: those away first,
    // the one away longest first, then those in their directory.
    std::vector<SavedFile> save() const;
    // Before the source's watch is set up: the saved files come back (see WatchPath::restore), and
    // files of the set-up listing that were not saved are read from their start, since they were
    // written while the agent was stopped. A file that had left its path, or that is no longer at its
    // path (renamed or moved away while the agent was stopped, as a rotation does), is looked for by
    // its identity in its directory and read from its saved position to its end under its saved path,
    // before the file that took the path, when it still holds the bytes read before its position
    // (SavedFile::check), whether or not something of it was left to read at the save; found under a
    // name the source takes (by the set-up listing, or at another saved file's path), it goes on there
    // as the same file. However many there are, all are looked for (one listing per directory), those
    // with something not read first; at most HELD_LIMIT are held open at once, the others wait their
    // turn (see takeUpWaiting). Each is checked by the open it is read through. Those that are gone,
    // or are another file with their identity, are counted in one WARNING with the bytes of them that
    // were not read at the save, if any; one that at its turn is not the file the start found (gone,
    // truncated, written anew, its identity another file's), with at least the bytes it held beyond
    // its saved position when the start found it. Files
    // that left are saved only while they have something left to read. A file at its path that was
    // copied and truncated while the agent was stopped is read on in its copy (found by the bytes read
    // before its position, whatever its name), after the files that left, and then from its start;
    // without a copy, one WARNING counts what was not read. othersSaved are the files the other
    // sources saved: none of them is a copy. The saved files let go of are kept as such (see
    // keepTakenOnly).
    void restore(const std::vector<SavedFile>& saved,
                 const std::vector<Velto::FileIdentity>& othersSaved = std::vector<Velto::FileIdentity>());
    // Whether the registry knows the source's files: it was restored, or it listed them once. One made
    // for a source that never listed its files (saved on the page, waiting for the restart that
    // applies it) knows nothing worth saving: its files are a new source's. Any thread.
    bool knowsItsFiles() const { return _known.load(); }

    // The registered files in path order, and the file registered under a path (empty when none).
    std::vector<std::shared_ptr<WatchPath>> getFiles() const;
    std::shared_ptr<WatchPath> findFile(const std::u16string& path) const;
    // A number that changes whenever a path comes into the registry or leaves it. Any thread.
    std::uint64_t filesVersion() const { return _filesVersion.load(); }
    // Files that left the registry and are still being read to their end.
    std::size_t leavingCount() const;

    // Tells whether another source follows a file (by its identity): such a file is never taken for
    // the copy of one of this registry's files. Set once, before the registry is shared; called on the
    // thread that polls, under this registry's lock.
    void setOthersFollow(WatchPath::FollowedTest test) { _othersFollow = std::move(test); }
    // Whether an entry of the registry follows or lists the file with that identity. Any thread but one
    // that holds this registry's lock.
    bool followsFile(const Velto::FileIdentity& identity) const;

private:
    typedef std::map<std::u16string, FileMap, PathLess> DirectoryMap;

    // Indices into a directory's files, in the order they are handled (the watch type's rule).
    static std::vector<std::size_t> selection(const WatchDirective::WatchTypeValue& watchType, std::size_t count,
                                              bool forText);
    void leave(const std::shared_ptr<WatchPath>& watchPath);
    // Whether an entry other than except has the file with that identity open (one that left, or a
    // registered one). Lock held.
    bool followedElsewhere(const Velto::FileIdentity& identity, const WatchPath* except) const;
    // Whether the watch type selects path among the names of its directory (the name counted when it
    // was not listed). Lock held.
    bool selects(const std::u16string& path) const;
    // For each saved file, the status of the file with its identity in its directory (not a regular
    // file when there is none): one listing per directory. unlisted, when given, receives the
    // directories that could not be listed. Each listing counts (directoriesSearched).
    std::vector<Velto::FileStatus> findByIdentity(const std::vector<const SavedFile*>& files,
                                                  std::set<std::u16string, PathLess>* unlisted = nullptr);
    // Whether an entry of the registry knows the file with that identity, or read it to its end a
    // moment ago: it is no copy of another entry's file (see WatchPath::FollowedTest). Lock held.
    bool knowsFile(const Velto::FileIdentity& identity) const;
    // A saved file that cannot be read any more. With atLeast, what it held was seen after the save (a
    // file waiting its turn, by its size when the start found it): more may have come since.
    struct Gone {
        SavedFile saved;
        bool atLeast = false;
    };
    // The one WARNING for the saved files that are gone with something not read: the file named, or how
    // many files and bytes. Nothing when none is.
    void reportGone(const std::vector<Gone>& gone) const;
    // A file that had left its path at a stop of the agent, found at the start in its directory (found),
    // that waits for its turn among the files held open (HELD_LIMIT).
    struct WaitingLeft {
        SavedFile saved;
        Velto::FileStatus found;
        // The size the start found it at (found names it elsewhere once it is looked for again).
        std::int64_t foundSize = -1;
        // Could not be opened at its turn: waits to be looked for with the others (seekWaiting).
        bool toSeek = false;
        // Looked for in its directory once more, renamed again before its turn.
        bool lookedAgain = false;
        // What of it is lost when it is gone: the bytes it held beyond its saved position when found.
        Gone asGone() const;
    };
    static WaitingLeft waitingLeft(const SavedFile& saved, const Velto::FileStatus& found);
    // Opens the files that wait, in order, while fewer than HELD_LIMIT files that left are held and
    // descriptors are left: each is read from its saved position to its end, through the open that
    // checked it, before the file that took its path, and before another that left that path after
    // it. One that cannot be opened waits to be looked for once more (renamed again before its turn),
    // with the others (seekWaiting). One that is not the file the start found (gone after it was
    // looked for, or its identity now a file with other bytes: truncated, written anew, compressed in
    // place) goes to gone with at least the bytes the start found it holding; one the start itself
    // (restore) finds holding other bytes than were read, at its saved size: what is there was never
    // its. True when it took one up. Lock held.
    bool takeUpWaiting(std::vector<Gone>& gone);
    // Looks for the files that wait to be looked for once more, all at once: one listing per
    // directory, outside the lock. Takes the lock.
    void seekWaiting();
    // The paths whose file that left still waits to be read: the files now at them wait too. Lock held.
    std::set<std::u16string, PathLess> pathsWaiting() const;
    // Whether a file that left with that identity waits for its turn, and the one that does (end() when
    // none). Lock held.
    bool waitsLeft(const Velto::FileIdentity& identity) const;
    std::deque<WaitingLeft>::iterator waitingFor(const Velto::FileIdentity& identity);
    // For date-named files: the six date digits of a name, empty when it holds none.
    std::string dateOf(const std::u16string& path) const;
    void processPath(const std::shared_ptr<WatchPath>& watchPath, const Handler& handler, bool& result);
    // Files read to their end, as saved (identity, position reached and the check of the bytes before
    // it), the newest last; a few are kept so that a rotated file found again under a followed name is
    // not read twice.
    void rememberFinished(const WatchPath& watchPath);
    // The remembered file that status names (see WatchPath::isSavedFile); end() when none.
    std::vector<SavedFile>::iterator findFinished(const Velto::FileStatus& status);
    // Hands entry the read state of the file the status names when another entry follows it under a
    // path that no longer names it, when it is leaving, or when it was read to its end a moment ago;
    // true when it did. A file that was being read stays selected until it is read to its end. Lock
    // held.
    bool resume(WatchPath& entry, const Velto::FileStatus& status);
    // Before a poll: every selected file whose path names another file than the one it follows hands
    // that file on to the entry whose path names it now, or lets it leave, and goes on with whatever
    // file its path names; one found truncated lets the copy it goes on in leave (see
    // WatchPath::followTruncation; reading: a poll, not a look). Lock held.
    void followRenames(bool reading, const Named* named);
    // Marks the files the watch type selects; with hold, also opens every one that follows no open
    // file yet. The selection is marked before renames are followed as well: a file a scan listed
    // since the last pass is followed from then on, and a name that now names a file another entry
    // follows goes on where that entry was instead of being opened and read from its start. Lock held.
    void select(bool hold);
    // Where a file the registry takes up starts when the source let go of it: at its end now. Empty
    // when it is no file let go of (or another file with its inode number). The record goes either
    // way. Lock held.
    std::optional<std::int64_t> takenBack(const Velto::FileStatus& status);
    // Keeps what the registry knew of a file it lets go of (see keepTakenOnly). Lock held.
    void keepLetGo(const WatchPath& watchPath);
    void keepLetGo(const SavedFile& saved);

    Velto::Clock _clock;
    std::shared_ptr<WatchDirective> _directive;
    // The file pattern of a source of date-named files; empty for any other.
    std::string _datePattern;
    mutable std::mutex _lock;
    DirectoryMap _directories;
    std::vector<std::shared_ptr<WatchPath>> _leaving;
    std::deque<WaitingLeft> _waitingLeft;
    // Files that waited their turn and were found gone by a rename that took them up (see resume):
    // counted with the others of the next pass.
    std::vector<Gone> _foundGone;
    // Set while restore takes up the files found at the start.
    bool _starting = false;
    std::atomic<std::uint64_t> _filesVersion{0};
    // Set by restore until the next set-up listing.
    bool _restored = false;
    // Set by restore and by the first set-up listing.
    std::atomic<bool> _known{false};
    // The files the source let go of (see keepTakenOnly), by device and inode number.
    typedef std::pair<std::uint64_t, std::uint64_t> IdentityKey;
    static IdentityKey keyOf(const Velto::FileIdentity& identity) { return {identity.device, identity.inode}; }
    std::map<IdentityKey, SavedFile> _letGo;
    // Those of them found away at the last check (see trackFilesLetGo), each with the count of files
    // found away before it; after a restore, every one in the order saved, until the next check.
    std::map<IdentityKey, std::uint64_t> _wentAway;
    std::uint64_t _awayCount = 0;
    // The files found away, the one away longest first. Lock held.
    std::vector<IdentityKey> awayLongestFirst() const;
    // Those found away that were looked for in their directory, by that directory, since no name came
    // into it: not looked for there again until one comes (see trackFilesLetGo). A check puts the
    // directories it lists here before it lists them, so that a name that comes meanwhile, which takes
    // the directory out, is not missed.
    std::map<std::u16string, std::set<IdentityKey>, PathLess> _soughtAway;
    // The names that came into those directories since (see namesCame), at most NAMES_KEPT a directory:
    // looked at at the next check; beyond, the directory is listed instead.
    std::map<std::u16string, std::set<std::u16string, PathLess>, PathLess> _namesCame;
    static constexpr std::size_t NAMES_KEPT = 1024;
    // Whether a file that waits its turn waits to be looked for (see seekWaiting).
    std::atomic<bool> _waitingToSeek{false};
    std::atomic<bool> _awaitsNames{false};
    std::atomic<std::uint64_t> _directoriesSearched{0};
    std::vector<SavedFile> _finished;
    bool _heldLimitLogged = false;
    WatchPath::FollowedTest _othersFollow;
};

// Directory of a path: the path without its last element and trailing separators.
std::u16string directoryOf(const std::u16string& path);
// Whether two paths name the same element sequence (see PathLess).
bool samePath(const std::u16string& left, const std::u16string& right);

}  // namespace LogAudit
