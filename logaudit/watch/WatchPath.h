#pragma once
// The read state of one followed log file: its last status, encoding, the position of the next byte
// to read, the pending text that is not yet part of a complete event, and the match whose records the
// driver has not all taken yet (offered again first, so a record is neither lost nor sent twice).
//
// The file is kept open once it has been read, and followed through it: when the path names another
// file (rotation), the registry hands the open file on to the entry whose path names it now, or lets it
// leave, and this entry starts over on the file at its path. A file found shorter than the position
// (truncated) goes on in its copy, when a file of its directory holds before the position the bytes
// that were read there (copy-truncate), and is then read from its start; without a copy it drops its
// pending text and is read from its start. So is a file whose last bytes before the position are no
// longer those that were read there: truncated and at once written past the position, it did not show
// by its size.
//
// One per registered file, owned by the source's path registry (WatchFiles) and used by the driver
// thread inside the watch's poll, under the registry lock; the monitor thread makes it.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "logaudit/watch/CopySearch.h"
#include "velto/base/Clock.h"
#include "velto/platform/files/FileStatus.h"
#include "velto/platform/files/ReadOnlyFile.h"

namespace LogAudit {

class WatchMatch;

// What a followed file's read state keeps across a stop of the agent: the file (path and identity),
// the committed position and pending text, and the records of a match the driver had not all taken
// (with the leftover and byte count that commit it), so that after a start nothing is read twice.
// With them the file's size then (-1 when unknown), which tells how much of a file gone by the next
// start was never read, and whether the file had left its path (renamed or moved away) and was still
// to be read to its end, or whether the source let go of it (its settings no longer take it).
struct SavedFile {
    std::u16string path;
    Velto::FileIdentity identity;
    std::int64_t position = 0;
    std::string pending;
    std::vector<std::string> heldRecords;
    std::string heldLeftover;
    std::uint64_t heldByteCount = 0;
    std::int64_t size = -1;
    bool leaving = false;
    // A file the source let go of when its settings stopped taking it: nothing more of it is read, and
    // its identity, position and check tell it apart from any other file, so that taken back it is read
    // on from its end, never again from its start. Its path is the file's name as last seen.
    bool letGo = false;
    // A hash of the bytes before checkEnd() as they were read (at most CHECKED_BYTES of them): a file
    // of the same identity whose bytes there differ is another file (its inode number was reused, or
    // it was truncated and written again). None for an empty file, when the bytes could not be read,
    // and in records written before it was kept (those hold by identity and size alone).
    std::optional<std::uint64_t> check;

    // The most bytes a check covers.
    static constexpr std::int64_t CHECKED_BYTES = 4096;
    // Where the bytes the check covers end: at the position, or, for a file not read yet (position 0),
    // at the end of its first bytes as the save found them, so that it too is told from a new file
    // given its inode number.
    std::int64_t checkEnd() const { return position > 0 ? position : std::min(std::max<std::int64_t>(size, 0), CHECKED_BYTES); }
    // The bytes after the position (the records held included); 0 when the size is unknown.
    std::int64_t unreadBytes() const { return size > position ? size - position : 0; }
    // What of the file no queue or cache file holds, for a WARNING that it is lost ("4 bytes <of> were
    // not read and are lost"): the bytes after the held records' read (an unfinished record among them)
    // and the held records not sent yet. The records that the queues took of the held ones count
    // nowhere: their events are delivered from the queues or their cache files. Empty when nothing is
    // lost or the size is unknown.
    // With atLeast, the bytes after the saved size count as unknown ("at least 4 bytes <of>"): more may
    // have been written after the save.
    std::string lossText(const std::string& of, bool atLeast = false) const;
    // The bytes that lossText counts (0 when the size is unknown).
    std::int64_t lostBytes() const;
};

class WatchPath : public std::enable_shared_from_this<WatchPath> {
public:
    // Called with a file that counts as changed; true asks to be called again without waiting.
    typedef std::function<bool(const std::shared_ptr<WatchPath>&)> Handler;
    // Whether a file (by its identity) is followed by another entry of the source or by another
    // source: such a file is never this file's copy.
    typedef std::function<bool(const Velto::FileIdentity&)> FollowedTest;

    // The most read from one file in one handling.
    static constexpr std::size_t READ_LIMIT = 0x10000;
    // Descriptors a followed file never takes: the last ones below the process's limit stay for
    // connections, reconnections, directory listings and the agent's own state files.
    static constexpr std::uint64_t KEEP_FREE_DESCRIPTORS = 64;

    // A file as the monitor listed it, read from position on; the encoding is detected once it is opened.
    static std::shared_ptr<WatchPath> create(const Velto::FileStatus& status, std::int64_t position);
    // A file that had the followed path and was renamed away before it was ever opened, as it is now
    // (status, at its new name): opened there at once and read under the followed path from its
    // start, or from where known (an entry that knew the file without opening it) was, taking over
    // its read state; none when it cannot be opened or is another file by now.
    static std::shared_ptr<WatchPath> renamedAway(const Velto::FileStatus& now, const std::u16string& followedPath,
                                                  WatchPath* known = nullptr);
    ~WatchPath();
    WatchPath(const WatchPath&) = delete;
    WatchPath& operator=(const WatchPath&) = delete;

    // The change test: when more was asked for, the status changed, the status is too recent to rule
    // out a rewrite, the position is below the size, or the file being read is no longer the one at
    // the path, the handler runs and its answer is kept and returned; otherwise false.
    bool readIfChanged(const Handler& handler, const Velto::Clock& clock);

    const Velto::FileStatus& getStatus() const { return _status; }
    // The status of the path as the registry's rename check in this poll found it: the change test
    // that follows takes it instead of asking the file system again.
    void setPassStatus(Velto::FileStatus status) { _passStatus = std::move(status); }
    const std::u16string& getPath() const { return _status.path; }
    // The path in UTF-8, as events name it.
    const std::string& getPathText() const { return *_pathText; }
    // The same text, for the events of this file to share.
    const std::shared_ptr<const std::string>& sharedPathText() const { return _pathText; }
    int getEncoding() const { return _encoding; }
    std::int64_t getPosition() const { return _position; }
    const std::string& getPending() const { return _pending; }
    bool getMore() const { return _more; }
    // The identity of the file being read (or, before the first read, of the file listed).
    Velto::FileIdentity getIdentity() const { return _identity; }

    // The match whose accepted records were not all taken; empty when none is kept.
    const std::shared_ptr<WatchMatch>& getKeptMatch() const { return _keptMatch; }
    void keepMatch(const std::shared_ptr<WatchMatch>& match) { _keptMatch = match; }
    // Commits a read: the position advances by byteCount and the pending text becomes leftover.
    void commit(std::uint64_t byteCount, const std::string& leftover);
    // Commits a read whose every byte was dropped (comment lines): the pending text stays.
    void advance(std::uint64_t byteCount);

    // Reads the file's new bytes after the pending text into buffer (which then starts with the
    // pending text): at most READ_LIMIT bytes, again set when more are waiting. Zero bytes that only
    // more zero bytes follow end the read (the writer may not have filled them yet); a run of zero
    // bytes that data follows is skipped and logged once, looked past as a whole: the read then covers
    // the run up to the data after it, however long. For a journal in UTF-16 (journal set and
    // encoding 3 or 4) zero units count instead of zero bytes. Returns the number of file bytes the read covers (skipped ones
    // included), by which the position advances when it is committed; 0 when there is nothing to read
    // or the file cannot be opened (logged).
    std::uint64_t readNewData(std::string& buffer, bool& again, bool journal);

    // Opens the file at the path, when none is open yet, without reading: from then on it is
    // followed through the open file wherever it is renamed or moved. False when it cannot be opened
    // (logged as a read would).
    bool hold();
    // Closes the file of an entry that did not leave, keeping what it knows of it: the next hold opens
    // it again at its path, as long as it is still the same file.
    void release();
    bool isOpen() const { return static_cast<bool>(_file); }
    // Whether the last open failed for want of descriptors.
    bool atDescriptorLimit() const { return _atDescriptorLimit; }

    // Drops the lines that start with '#' (with their line feeds) from buffer from offset on. The state
    // is this file's, so a comment line that a read cuts in two is dropped whole.
    void stripCommentLines(std::string& buffer, std::size_t offset);

    // What an open of a saved file at a path finds: the file itself (Same); a file of its identity that
    // no longer holds what was read (Other: shorter than what was read, or other bytes before the
    // position: truncated, written anew, or its inode number given to another file); no file of its
    // identity (Gone); or no descriptor to tell (NoDescriptor, as the process's limit of open files
    // is reached).
    enum class Found { Same, Other, Gone, NoDescriptor };
    // The saved file opened at path, with what the open found: the file itself or another of its
    // identity (Same or Other), none otherwise. What decides is the open file, so that the file checked
    // is the file read, however soon after the check it is renamed or deleted.
    static std::unique_ptr<Velto::Platform::ReadOnlyFile> openSaved(const SavedFile& saved, const std::u16string& path,
                                                                    Found& found);
    // The state to save.
    SavedFile save() const;
    // A saved file found at its path at a start (now is the file there), restored through one open: the
    // entry, and the copy of the file when it was truncated while the agent was stopped.
    struct Restored {
        std::shared_ptr<WatchPath> entry;
        std::shared_ptr<WatchPath> copy;
        // The saved file left the path between the status query and the open: another file or none is
        // there now, and the saved one is to be looked for elsewhere (no entry is made).
        bool left = false;
    };
    // The saved file at its path resumes there through the open that checked it, held open: when it
    // is still the saved file, from its saved position. One truncated while the agent was stopped is
    // read on in its copy among the files of its directory (see CopySearch; a file that followed tells
    // is a source's, no copy), and then from its start; without a copy, and a file that holds other
    // bytes (written anew), are read from their start, each with a WARNING of what was lost. Any other
    // file there is read from its start (it was written while the agent was stopped). With no
    // descriptor to check it by, it resumes at its saved position and is checked at its first open.
    static Restored restore(const SavedFile& saved, const Velto::FileStatus& now,
                            const CopySearch::FollowedTest& followed);
    // The read state of a file that had left its saved path, found again (by its identity) as the file
    // found names: opened there, checked and followed through that open file, under the saved path,
    // like a file renamed away while the agent runs. Empty unless the open found it (see Found).
    static std::shared_ptr<WatchPath> restoreLeft(const SavedFile& saved, const Velto::FileStatus& found,
                                                  Found& result);
    // For an entry that holds a file open: when it is the saved file (see Found), the entry goes on
    // with it from its saved position, pending text and held records, checked through the open it
    // reads through. Gone when the entry holds no file of the saved identity.
    Found goOnAsSaved(const SavedFile& saved);
    // Whether file holds, before the saved check's end, the bytes that were read there (see
    // SavedFile::check); true for a record without a check.
    static bool holdsWhatWasRead(const SavedFile& saved, Velto::Platform::ReadOnlyFile& file);
    // The hash of a saved check (see SavedFile::check).
    static std::uint64_t savedHash(std::string_view bytes);
    // Whether the file now names is still the saved one: the same identity, at least the saved
    // position long, and holding the bytes that were read before it. A new file given the inode number
    // of a deleted one is not.
    static bool isSavedFile(const SavedFile& saved, const Velto::FileStatus& now);
    // Saved records waiting to become the kept match of the file's first handling.
    const SavedFile* getHeld() const { return _held.get(); }
    void dropHeld() { _held.reset(); }

    // Goes on with another entry's file (the same file, found under this entry's path): position,
    // pending text, kept match and open file move here, and the other entry starts over with whatever
    // file its path names.
    void takeOver(WatchPath& other);
    // A new entry under the same path that goes on with this entry's file (see takeOver); this entry
    // starts over with whatever file its path names.
    std::shared_ptr<WatchPath> detach();
    // Starts over on the file with that identity, from position (read that far already).
    void restartAt(const Velto::FileIdentity& identity, std::int64_t position);
    // Closes the file and follows none, reading nothing, until the next hold.
    void letGo();

    // Before a look or a read, for a file that is open: when it was truncated since it was last seen
    // or read (it is shorter than that now, or the bytes before that point are no longer those seen
    // there) and a file of its directory holds those bytes (the copy of a copy-and-truncate, whatever
    // name or number it has reached by now), returns a new entry that goes on with the copy from this
    // entry's position, with its pending text and kept match, while this entry starts over on the
    // truncated file. Otherwise none; then a file that grew past what was read is marked where it
    // ends now, unless it is about to be read (reading, and no kept match holds reading back), so
    // that its copy is found even when nothing of it was read.
    std::shared_ptr<WatchPath> followTruncation(bool reading);

    // Registry bookkeeping (under the registry lock).
    // Whether the file was among the selected ones at the last poll: a file that leaves the selection
    // is read to its end before it is left alone.
    bool wasSelected() const { return _selected; }
    void setSelected(bool selected) { _selected = selected; }
    // A file this source was reading, taken up under another name: the next selection keeps it
    // selected until it is read to its end, whether or not the watch type chooses that name.
    void keepReading() { _keepReading = true; }
    bool keepsReading() const { return _keepReading; }
    bool takeKeepReading() { return std::exchange(_keepReading, false); }
    // A file that left the registry is only read through the file already open (or, when none is,
    // the file at its path while it is still the same one), never a successor at its path.
    void setLeaving(bool leaving) { _leaving = leaving; }
    bool isLeaving() const { return _leaving; }
    // When a file that left last grew (or left), by the registry's clock.
    void setGrownAt(std::chrono::steady_clock::time_point time) { _grownAt = time; }
    std::chrono::steady_clock::time_point getGrownAt() const { return _grownAt; }
    // Nothing more to read and nothing kept: the last read found no new byte.
    bool isCaughtUp() const { return !_keptMatch && !_more && _caughtUp; }
    // Set by the registry that holds the entry (see FollowedTest).
    void setFollowedTest(FollowedTest test) { _followedTest = std::move(test); }

private:
    // The file at path when it is still the file of that identity; none otherwise, and
    // atDescriptorLimit tells whether the open failed for want of descriptors.
    static std::unique_ptr<Velto::Platform::ReadOnlyFile> openAs(const std::u16string& path,
                                                                 const Velto::FileIdentity& identity,
                                                                 bool* atDescriptorLimit = nullptr);
    // A new entry for the saved file as status names it, from its saved position, pending text and
    // held records.
    static std::shared_ptr<WatchPath> resumed(const SavedFile& saved, const Velto::FileStatus& status);
    // Goes on from the saved position, pending text and held records.
    void resumeFrom(const SavedFile& saved);
    // The WARNING of a saved file at its path that is read from its start: truncated (now shorter than
    // what was read) or no longer holding the bytes read before its position, with no copy found.
    static void reportNotSaved(const SavedFile& saved, std::int64_t size);
    // The read state of a saved file truncated while the agent was stopped (truncated is the file at
    // its path, open), found again in its copy among the files of its directory: read on in the copy,
    // through the open the search checked it by, from the saved position under the saved path, like a
    // file that left it. Empty when no file holds the bytes read before the position (or the record
    // has no check to tell).
    static std::shared_ptr<WatchPath> findSavedCopy(const SavedFile& saved, Velto::Platform::ReadOnlyFile& truncated,
                                                    const CopySearch::FollowedTest& followed);
    // Whether the open file is the saved one (see openSaved).
    static bool isSaved(const SavedFile& saved, Velto::Platform::ReadOnlyFile& file);
    // Reads through file from now on; its encoding is detected through it, when not known yet.
    void take(std::unique_ptr<Velto::Platform::ReadOnlyFile> file);
    // Follows file, which left followedPath, through its descriptor under that path.
    void followUnder(std::unique_ptr<Velto::Platform::ReadOnlyFile> file, const std::u16string& followedPath);
    WatchPath(const Velto::FileStatus& status, std::int64_t position);

    // Marks the file just held as it is now (see hold).
    void markAsHeld();
    // Refreshes size, write time and identity from the path; true when size or time changed.
    bool refreshStatus();
    // True while a rewrite to the same length could hide behind an unchanged status.
    bool mayHideRewrite() const;
    // The file to read from, opened when needed; false when it cannot be opened, or when its path
    // names another file than the one the entry knows (the registry settles that). holding: opened
    // ahead of reading, when a file already gone is no failure.
    bool openFile(bool holding = false);
    // Starts over on another file at the path (or the same file found truncated).
    void restart();
    // The bytes of buffer from offset on that a read keeps (see readNewData); returns the file bytes
    // covered.
    std::uint64_t dropZeroGaps(std::string& buffer, std::size_t offset, std::uint64_t length, std::size_t unitSize);
    // The offset of the first byte that is not zero in the file from offset on (below length), or
    // length when there is none. Holes of a sparse file are jumped, not read.
    std::uint64_t nextDataByte(std::uint64_t offset, std::uint64_t length);
    // Whether the file no longer holds the bytes a look saw ahead of the position (it is shorter than
    // that point now, or the bytes before it differ): truncated since, perhaps written again. Read on
    // from the position, the new text would pass for the rest of the one that was seen.
    bool rewrittenBeforeSeen();
    // Remembers the bytes before the end of a read of `length` bytes at the position (the read is at
    // the end of buffer; before: the bytes before the position, when known).
    void markRead(const std::string& buffer, std::size_t length, const std::string& before);
    // The saved check of the bytes before end (see SavedFile::check); none when they cannot be read.
    static std::optional<std::uint64_t> checkBefore(Velto::Platform::ReadOnlyFile& file, std::int64_t end);
    // On a truncation found by a look or a read, however found: the copy of the file in its directory
    // that holds the bytes last known of the file (seen by a look ahead of reading, else read before
    // the position) and goes on past the position, with lost (see findCopy). Otherwise an empty file,
    // and the loss is reported: there is none (a copy compressed at once is not found), or the copy
    // ends at the position (nothing more to read in it). Asked once a truncation: found again before
    // the file is read from its start (a look while records hold the position, then the read after
    // them), it answers an empty file.
    CopySearch::Found copyOfTruncated(std::int64_t& lost);
    // On a truncation found by the read: switches to the copy (see copyOfTruncated) and sets length to
    // its size; false when there is none.
    bool followCopy(std::uint64_t& length);
    // A point of the file whose bytes before it are known: the hash of the MARK_LENGTH bytes (fewer
    // near the start) that end there (see windowHash).
    typedef CopySearch::Window Window;
    static std::uint64_t windowHash(std::string_view bytes);
    // The windows known of the text the entry reads, furthest first: the ends looks saw beyond what
    // was read (newest first), then the read mark.
    std::vector<Window> knownWindows() const;
    void noteSeen(std::int64_t end, std::size_t hash);
    void forgetSeen();
    std::int64_t seenEnd() const { return _seen.empty() ? -1 : _seen.front().end; }
    // The copy of this file among the files of its directory that hold one of the windows (see
    // CopySearch); an empty file when there is none. lost gets what was known of the file beyond the
    // copy's end: written after the copy was made, and truncated before it was read.
    CopySearch::Found findCopy(const std::vector<Window>& windows, std::int64_t& lost) const;
    // Makes this entry's file the copy taken: read up to its size then, and, when its name is not made
    // from the followed file's (it may be a log of its own written alike), read only once it was seen
    // not to change size for COPY_QUIET. lost: what the copy does not hold of what was known of the
    // file, said once the copy is read or dropped (one WARNING a truncation).
    void takeCopy(const CopySearch::Found& taken, std::int64_t lost);
    // For a copy whose name is not made from the followed file's: false while it is not known yet not
    // to change size; one that grew or shrank is read no further, and what it was to give is counted
    // as lost.
    bool copyConfirmed(std::uint64_t length);
    // The one WARNING of a truncation that took bytes no reader had yet: held by no copy, or by none at
    // all. At least that many: more may have been written after the last look. Said once a truncation,
    // however often looks find it again before the file is read from its start.
    void reportLost(std::int64_t bytes, bool copyFound);
    // The furthest the file was known to reach (windows seen, sizes looks and reads found) beyond what
    // was read.
    std::int64_t knownEnd() const;

    Velto::FileStatus _status;
    std::optional<Velto::FileStatus> _passStatus;
    std::shared_ptr<const std::string> _pathText;
    // Detected through the file the entry reads (see take), not through an open of its own: a file is
    // opened once, however soon it is deleted or renamed after.
    int _encoding = 0;
    bool _encodingKnown = false;
    std::int64_t _position = 0;
    std::string _pending;
    bool _more = false;

    Velto::FileIdentity _identity;
    std::unique_ptr<Velto::Platform::ReadOnlyFile> _file;
    std::shared_ptr<WatchMatch> _keptMatch;
    std::unique_ptr<SavedFile> _held;
    // A saved file restored at its saved position without being checked (no descriptor was left):
    // checked by its first open, and read from its start when that finds it is not the saved file.
    std::unique_ptr<SavedFile> _unchecked;
    // Comment-line state: the last byte seen (a line feed at a line start) and whether it lies in a
    // comment line.
    char _lastByte = '\n';
    bool _inComment = false;
    // Zero bytes from the position up to here were found with nothing but zero bytes after them.
    std::uint64_t _zeroesUntil = 0;
    // A hash of the MARK_LENGTH bytes (fewer near the start) that end at _markEnd (-1: no mark), taken
    // when they were read. Log lines often end alike, so the window spans several of them. A window
    // holding a zero byte is not marked: a writer may fill zeroes in place.
    static constexpr std::size_t MARK_LENGTH = static_cast<std::size_t>(SavedFile::CHECKED_BYTES);
    std::int64_t _markEnd = -1;
    std::uint64_t _markHash = 0;
    // The same for ends of the file as looks saw them beyond what was read, newest first, spread
    // over all that was seen since the last read (see noteSeen). A copy-and-truncate's copy may end
    // before the newest (the writer went on while it was made): an older one finds it.
    static constexpr std::size_t SEEN_KEPT = 8;
    std::vector<Window> _seen;
    // The file as the last look for a truncation found it intact: its size, change time and the end
    // (with its hash) whose bytes were compared. Unchanged, its bytes need no second reading.
    std::int64_t _lookedSize = -1;
    std::int64_t _lookedChange = 0;
    std::int64_t _lookedEnd = -1;
    std::uint64_t _lookedHash = 0;
    std::int64_t _zeroesTime = 0;
    std::uint64_t _zeroesLength = 0;
    bool _zeroesLogged = false;
    bool _openLogged = false;
    bool _atDescriptorLimit = false;
    bool _selected = false;
    bool _keepReading = false;
    bool _leaving = false;
    std::chrono::steady_clock::time_point _grownAt;
    bool _caughtUp = false;
    FollowedTest _followedTest;
    // A copy is read up to the size it had when it was taken (-1: the file is no copy).
    std::int64_t _copyEnd = -1;
    // A copy of another name is read once its size stayed as it was taken for COPY_QUIET (from the
    // first look at it, by the registry's clock): a file still written to is not the copy, whatever
    // bytes it holds; one only touched is.
    static constexpr std::chrono::milliseconds COPY_QUIET{300};
    bool _unconfirmed = false;
    std::optional<std::chrono::steady_clock::time_point> _takenAt;
    // For a copy not confirmed yet: what the copy does not hold of what was known of the file.
    std::int64_t _lostBeyondCopy = 0;
    // The truncation of the text being read was reported (or found nothing lost): a look that finds it
    // again before the file is read from its start says nothing more.
    bool _truncationReported = false;
    // The copy search was asked for the truncation of the text being read (see copyOfTruncated).
    bool _copyAsked = false;
    // The registry's clock at the change test.
    std::chrono::steady_clock::time_point _now;
    // The largest size of the file that a look or a read found since it was last read from its start:
    // bytes past the read that a truncation without a copy takes away.
    std::int64_t _sizeKnown = -1;
    // The check of the bytes before _checkedAt, kept so that an unchanged position is not read again
    // at every save; made anew once the file is read from its start again (truncated, or rewritten
    // in place), even when the position comes back to the same value.
    mutable std::int64_t _checkedAt = -1;
    mutable Velto::FileIdentity _checkedIdentity;
    mutable std::optional<std::uint64_t> _check;
    // The wall clock's second when the handler last ran.
    std::int64_t _lookedAt = 0;
};

}  // namespace LogAudit
