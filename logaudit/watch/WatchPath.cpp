#include "logaudit/watch/WatchPath.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <functional>
#include <string_view>

#include "logaudit/watch/WatchFiles.h"
#include "logaudit/records/WatchMatch.h"
#include "velto/base/Log.h"
#include "velto/base/common.h"
#include "velto/platform/files/Process.h"

namespace LogAudit {

namespace {

Velto::log::Logger lg;

const std::size_t PEEK_BLOCK = 0x10000;

bool isZeroUnit(const char* data, std::size_t unitSize)
{
    for (std::size_t i = 0; i < unitSize; ++i) {
        if (data[i] != '\0') {
            return false;
        }
    }
    return true;
}

}  // namespace

std::shared_ptr<WatchPath> WatchPath::create(const Velto::FileStatus& status, std::int64_t position)
{
    return std::shared_ptr<WatchPath>(new WatchPath(status, position));
}

std::shared_ptr<WatchPath> WatchPath::renamedAway(const Velto::FileStatus& now, const std::u16string& followedPath,
                                                  WatchPath* known)
{
    auto file = openAs(now.path, now.identity);
    if (!file) {
        return nullptr;
    }
    std::shared_ptr<WatchPath> made = create(now, 0);
    if (known) {
        made->takeOver(*known);
    }
    made->followUnder(std::move(file), followedPath);
    return made;
}

std::unique_ptr<Velto::Platform::ReadOnlyFile> WatchPath::openAs(const std::u16string& path,
                                                                 const Velto::FileIdentity& identity,
                                                                 bool* atDescriptorLimit)
{
    int error = 0;
    auto file = Velto::Platform::ReadOnlyFile::open(Velto::utf16ToUtf8(path), error, KEEP_FREE_DESCRIPTORS);
    if (atDescriptorLimit) {
        *atDescriptorLimit = !file && Velto::Platform::isDescriptorLimit(error);
    }
    if (!file || file->identity() != identity) {
        return nullptr;
    }
    return file;
}

void WatchPath::followUnder(std::unique_ptr<Velto::Platform::ReadOnlyFile> file, const std::u16string& followedPath)
{
    _status.path = followedPath;
    _pathText = std::make_shared<const std::string>(Velto::utf16ToUtf8(followedPath));
    take(std::move(file));
    _identity = _file->identity();
}

void WatchPath::take(std::unique_ptr<Velto::Platform::ReadOnlyFile> file)
{
    _file = std::move(file);
    if (!_encodingKnown) {
        _encoding = Velto::detectEncoding(*_file);
        _encodingKnown = true;
    }
}

WatchPath::WatchPath(const Velto::FileStatus& status, std::int64_t position)
    : _status(status), _pathText(std::make_shared<const std::string>(Velto::utf16ToUtf8(status.path))),
      _position(position), _identity(status.identity)
{
}

WatchPath::~WatchPath() = default;

SavedFile WatchPath::save() const
{
    if (_unchecked) {
        // Not opened since its restore: nothing was read, and its saved check still tells it.
        SavedFile saved = *_unchecked;
        saved.path = _status.path;
        saved.leaving = _leaving;
        return saved;
    }
    SavedFile saved;
    saved.path = _status.path;
    saved.identity = _identity;
    saved.position = _position;
    saved.pending = _pending;
    saved.leaving = _leaving;
    std::uint64_t size = 0;
    int error = 0;
    if (_file) {
        if (_file->size(size, error)) {
            saved.size = static_cast<std::int64_t>(size);
        }
    } else if (!_status.error && _status.size != Velto::FileStatus::UNKNOWN_SIZE && _status.identity == _identity) {
        saved.size = static_cast<std::int64_t>(_status.size);
    }
    const std::int64_t checkEnd = saved.checkEnd();
    if (checkEnd > 0 && (_checkedAt != checkEnd || _checkedIdentity != _identity)) {
        _checkedAt = checkEnd;
        _checkedIdentity = _identity;
        _check.reset();
        if (_file) {
            _check = checkBefore(*_file, checkEnd);
        } else if (auto file = openAs(_status.path, _identity)) {
            _check = checkBefore(*file, checkEnd);
        }
    }
    if (checkEnd > 0) {
        saved.check = _check;
    }
    if (_keptMatch) {
        saved.heldRecords = _keptMatch->heldTexts();
        saved.heldLeftover = _keptMatch->getLeftover();
        saved.heldByteCount = _keptMatch->getByteCount();
    } else if (_held) {
        saved.heldRecords = _held->heldRecords;
        saved.heldLeftover = _held->heldLeftover;
        saved.heldByteCount = _held->heldByteCount;
    }
    return saved;
}

std::uint64_t WatchPath::savedHash(std::string_view bytes)
{
    // FNV-1a: the same value in every build, as a saved check needs.
    std::uint64_t hash = 0xcbf29ce484222325ULL;
    for (const char c : bytes) {
        hash = (hash ^ static_cast<unsigned char>(c)) * 0x100000001b3ULL;
    }
    return hash;
}

std::optional<std::uint64_t> WatchPath::checkBefore(Velto::Platform::ReadOnlyFile& file, std::int64_t end)
{
    std::string bytes;
    if (!CopySearch::readBefore(file, end, bytes)) {
        return std::nullopt;
    }
    return savedHash(bytes);
}

bool WatchPath::holdsWhatWasRead(const SavedFile& saved, Velto::Platform::ReadOnlyFile& file)
{
    return !saved.check || saved.checkEnd() <= 0 || checkBefore(file, saved.checkEnd()) == saved.check;
}

bool WatchPath::isSaved(const SavedFile& saved, Velto::Platform::ReadOnlyFile& file)
{
    std::uint64_t size = 0;
    int error = 0;
    return file.size(size, error) &&
           static_cast<std::int64_t>(size) >= saved.position + static_cast<std::int64_t>(saved.heldByteCount) &&
           holdsWhatWasRead(saved, file);
}

std::unique_ptr<Velto::Platform::ReadOnlyFile> WatchPath::openSaved(const SavedFile& saved, const std::u16string& path,
                                                                    Found& found)
{
    bool atDescriptorLimit = false;
    auto file = saved.identity.known() ? openAs(path, saved.identity, &atDescriptorLimit) : nullptr;
    if (!file) {
        found = atDescriptorLimit ? Found::NoDescriptor : Found::Gone;
        return nullptr;
    }
    found = isSaved(saved, *file) ? Found::Same : Found::Other;
    return file;
}

std::shared_ptr<WatchPath> WatchPath::findSavedCopy(const SavedFile& saved, Velto::Platform::ReadOnlyFile& truncated,
                                                    const CopySearch::FollowedTest& followed)
{
    if (!saved.check || saved.checkEnd() <= 0) {
        return nullptr;
    }
    CopySearch search;
    search.path = saved.path;
    search.setTruncated(truncated);
    search.windows.push_back(CopySearch::Window{saved.checkEnd(), *saved.check});
    search.hash = &savedHash;
    search.readEnd = saved.position + static_cast<std::int64_t>(saved.heldByteCount);
    search.followed = followed;
    search.when = " while the agent was stopped";
    CopySearch::Found copy = search.find();
    if (!copy.file) {
        return nullptr;
    }
    // The search read the window through this open: the copy is read on through it too, whatever
    // happens to its name meanwhile.
    Velto::FileStatus status;
    status.path = copy.path;
    status.regularFile = true;
    status.identity = copy.file->identity();
    status.size = static_cast<std::uint64_t>(copy.size);
    std::shared_ptr<WatchPath> watchPath = resumed(saved, status);
    watchPath->followUnder(std::move(copy.file), saved.path);
    watchPath->takeCopy(copy, 0);
    return watchPath;
}

std::int64_t SavedFile::lostBytes() const
{
    if (size < 0) {
        return 0;
    }
    const std::int64_t heldEnd = position + static_cast<std::int64_t>(heldByteCount);
    return (size > heldEnd ? size - heldEnd : 0) +
           (heldByteCount != 0 ? static_cast<std::int64_t>(heldLeftover.size()) : 0);
}

std::string SavedFile::lossText(const std::string& of, bool atLeast) const
{
    if (size < 0) {
        return std::string();
    }
    const std::int64_t unread = lostBytes();
    std::string text;
    if (unread > 0) {
        text = (atLeast ? "at least " : "") + std::to_string(unread) + " bytes " + of + " were not read";
    }
    if (!heldRecords.empty()) {
        text += (text.empty() ? "" : " and ") + std::to_string(heldRecords.size()) +
                " records read before were not sent yet";
    }
    if (!text.empty()) {
        text += unread > 0 && !heldRecords.empty() ? ": both are lost" : " and are lost";
    }
    return text;
}

bool WatchPath::isSavedFile(const SavedFile& saved, const Velto::FileStatus& now)
{
    if (now.error || !saved.identity.known() || now.identity != saved.identity ||
        now.size == Velto::FileStatus::UNKNOWN_SIZE || static_cast<std::int64_t>(now.size) < saved.position) {
        return false;
    }
    if (!saved.check || saved.checkEnd() <= 0) {
        return true;
    }
    auto file = openAs(now.path, saved.identity);
    return file && holdsWhatWasRead(saved, *file);
}

std::shared_ptr<WatchPath> WatchPath::resumed(const SavedFile& saved, const Velto::FileStatus& status)
{
    std::shared_ptr<WatchPath> watchPath = create(status, 0);
    watchPath->resumeFrom(saved);
    return watchPath;
}

void WatchPath::resumeFrom(const SavedFile& saved)
{
    _position = saved.position;
    _pending = saved.pending;
    if (!saved.heldRecords.empty() || saved.heldByteCount != 0) {
        _held.reset(new SavedFile(saved));
    }
}

void WatchPath::reportNotSaved(const SavedFile& saved, std::int64_t size)
{
    // What was written after the save, before the truncation, is not known.
    const std::string lost = saved.lossText("of the file it was", true);
    const std::int64_t readEnd = saved.position + static_cast<std::int64_t>(saved.heldByteCount);
    if (size >= 0 && size < readEnd) {
        VELTO_LOG(lg, WARNING) << "The saved read position " << readEnd << " lies past the end of "
                               << Velto::utf16ToUtf8(saved.path) << " (" << size
                               << " bytes): it was truncated while the agent was stopped and no copy of it was found "
                               << "in its directory; the file is read from its start" << (lost.empty() ? "" : ", and ")
                               << lost;
    } else {
        VELTO_LOG(lg, WARNING) << "Log file " << Velto::utf16ToUtf8(saved.path)
                               << " no longer holds the bytes it held before its saved read position "
                               << saved.position << " (it was replaced, or truncated and written again, while "
                               << "the agent was stopped, and no copy of it was found in its directory): it is "
                               << "read from its start" << (lost.empty() ? "" : ", and ") << lost;
    }
}

WatchPath::Restored WatchPath::restore(const SavedFile& saved, const Velto::FileStatus& now,
                                       const CopySearch::FollowedTest& followed)
{
    Restored restored;
    if (now.error || !saved.identity.known() || now.identity != saved.identity) {
        // Another file (or none known): written while the agent was stopped.
        restored.entry = create(now, 0);
        return restored;
    }
    Found found = Found::Gone;
    std::unique_ptr<Velto::Platform::ReadOnlyFile> file = openSaved(saved, now.path, found);
    switch (found) {
    case Found::Same:
        restored.entry = resumed(saved, now);
        restored.entry->take(std::move(file));
        restored.entry->markAsHeld();
        break;
    case Found::NoDescriptor:
        restored.entry = resumed(saved, now);
        restored.entry->_unchecked.reset(new SavedFile(saved));
        break;
    case Found::Gone:
        restored.left = true;
        break;
    case Found::Other: {
        // Copied and truncated while the agent was stopped: what was not read is in the copy, read
        // before the file from its start.
        restored.copy = findSavedCopy(saved, *file, followed);
        if (!restored.copy) {
            std::uint64_t size = 0;
            int error = 0;
            reportNotSaved(saved, file->size(size, error) ? static_cast<std::int64_t>(size) : -1);
        }
        restored.entry = create(now, 0);
        restored.entry->take(std::move(file));
        restored.entry->markAsHeld();
        break;
    }
    }
    return restored;
}

WatchPath::Found WatchPath::goOnAsSaved(const SavedFile& saved)
{
    if (!_file || !saved.identity.known() || _file->identity() != saved.identity) {
        return Found::Gone;
    }
    if (!isSaved(saved, *_file)) {
        return Found::Other;
    }
    resumeFrom(saved);
    return Found::Same;
}

std::shared_ptr<WatchPath> WatchPath::restoreLeft(const SavedFile& saved, const Velto::FileStatus& found,
                                                  Found& result)
{
    std::unique_ptr<Velto::Platform::ReadOnlyFile> file = openSaved(saved, found.path, result);
    if (result != Found::Same) {
        return nullptr;
    }
    // Named by the path it was followed at, as before the stop: its events name that path, and the
    // file that took the path is read after it.
    std::shared_ptr<WatchPath> watchPath = resumed(saved, found);
    watchPath->followUnder(std::move(file), saved.path);
    return watchPath;
}

void WatchPath::takeOver(WatchPath& other)
{
    _position = other._position;
    _pending = std::move(other._pending);
    _identity = other._identity;
    _file = std::move(other._file);
    _keptMatch = std::move(other._keptMatch);
    _held = std::move(other._held);
    _unchecked = std::move(other._unchecked);
    _lastByte = other._lastByte;
    _inComment = other._inComment;
    _markEnd = other._markEnd;
    _markHash = other._markHash;
    _seen = other._seen;
    _checkedAt = other._checkedAt;
    _checkedIdentity = other._checkedIdentity;
    _check = other._check;
    _encoding = other._encoding;
    _encodingKnown = other._encodingKnown;
    _more = other._more;
    _copyEnd = other._copyEnd;
    _sizeKnown = other._sizeKnown;
    _unconfirmed = other._unconfirmed;
    _takenAt = other._takenAt;
    _lostBeyondCopy = other._lostBeyondCopy;
    _truncationReported = other._truncationReported;
    _copyAsked = other._copyAsked;
    // What is at the other entry's path now is another file, read from its start.
    other.letGo();
}

std::shared_ptr<WatchPath> WatchPath::detach()
{
    std::shared_ptr<WatchPath> made = create(_status, 0);
    made->takeOver(*this);
    return made;
}

void WatchPath::restartAt(const Velto::FileIdentity& identity, std::int64_t position)
{
    restart();
    _position = position;
    _identity = identity;
}

void WatchPath::letGo()
{
    restart();
    _file.reset();
    _identity = Velto::FileIdentity();
    _encoding = 0;
    _encodingKnown = false;
    _more = false;
}

bool WatchPath::refreshStatus()
{
    const Velto::FileStatus now = _passStatus ? std::move(*_passStatus) : Velto::Platform::queryFileStatus(*_pathText);
    _passStatus.reset();
    _status.identity = now.identity;
    if (now.error) {
        _status.error = now.error;
        return false;
    }
    _status.error.clear();
    if (now.size == _status.size && now.lastWriteTime == _status.lastWriteTime) {
        return false;
    }
    _status.size = now.size;
    _status.lastWriteTime = now.lastWriteTime;
    return true;
}

bool WatchPath::readIfChanged(const Handler& handler, const Velto::Clock& clock)
{
    const std::int64_t lookedAt = static_cast<std::int64_t>(std::chrono::system_clock::to_time_t(clock.wall()));
    _now = clock.steady();
    bool changed = _more || _held || refreshStatus() || mayHideRewrite();
    if (!changed && _status.size != Velto::FileStatus::UNKNOWN_SIZE) {
        const auto size = static_cast<std::int64_t>(_status.size);
        changed = size != 0 && _position < size;
    }
    if (!changed && _file && (_status.error || _status.identity != _file->identity())) {
        // The open file is no longer the one at the path (rotated away or deleted): it is read while
        // it grows.
        std::uint64_t size = 0;
        int error = 0;
        changed = _file->size(size, error) &&
                  (_copyEnd < 0 ? static_cast<std::int64_t>(size) : std::min<std::int64_t>(size, _copyEnd)) > _position;
    }
    if (!changed) {
        _more = false;
        _caughtUp = true;
        return false;
    }
    _more = true;
    _lookedAt = lookedAt;
    _more = handler(shared_from_this());
    return _more;
}

bool WatchPath::mayHideRewrite() const
{
    // Write times count whole seconds, taken from a clock coarser than ours: a file truncated and
    // written again to the very length that was read, in the second of the last look (or the one
    // before), shows no change in its status. The bytes before the position tell, until a look comes
    // later than that.
    return _position > 0 && _markEnd == _position && _status.lastWriteTime + 1 >= _lookedAt;
}

void WatchPath::commit(std::uint64_t byteCount, const std::string& leftover)
{
    _position += static_cast<std::int64_t>(byteCount);
    _pending = leftover;
}

void WatchPath::advance(std::uint64_t byteCount)
{
    _position += static_cast<std::int64_t>(byteCount);
}

void WatchPath::restart()
{
    // The bytes before a position reached again are of another text: their check is made anew.
    _checkedAt = -1;
    _unchecked.reset();
    _position = 0;
    _pending.clear();
    _lastByte = '\n';
    _inComment = false;
    _zeroesUntil = 0;
    _markEnd = -1;
    _copyEnd = -1;
    _sizeKnown = -1;
    _unconfirmed = false;
    _takenAt.reset();
    _lostBeyondCopy = 0;
    _truncationReported = false;
    _copyAsked = false;
    forgetSeen();
}

bool WatchPath::hold()
{
    if (_file) {
        return true;
    }
    if (!openFile(true)) {
        return false;
    }
    markAsHeld();
    return true;
}

void WatchPath::markAsHeld()
{
    // Marked as it is now, so that a copy-and-truncate before the first read finds its copy. (A
    // file just opened has no mark yet, so nothing here can find a truncation.)
    if (_markEnd < 0 && seenEnd() < 0) {
        followTruncation(false);
    }
}

void WatchPath::release()
{
    if (!_leaving) {
        _file.reset();
    }
}

bool WatchPath::openFile(bool holding)
{
    if (_file) {
        // Read through while the path names another file, until the registry hands the file on.
        return true;
    }
    if (!_identity.known() && (_leaving || !holding)) {
        // It follows no file (another entry took its file over): whatever its path names now is
        // another entry's business once it left, and is held (and looked at by the registry) before
        // it is read otherwise.
        _caughtUp = true;
        return false;
    }
    int error = 0;
    auto file = Velto::Platform::ReadOnlyFile::open(*_pathText, error, KEEP_FREE_DESCRIPTORS);
    if (!file) {
        // What is not a regular file, or a link that may not be followed, is reported by the scan
        // that finds it (once) and leaves the registry then; so is a file gone before it was held.
        const bool refused = error == EINVAL || error == EPERM;
        _atDescriptorLimit = Velto::Platform::isDescriptorLimit(error);
        if (_atDescriptorLimit) {
            static std::atomic<bool> limitLogged{false};
            if (!limitLogged.exchange(true)) {
                VELTO_LOG(lg, ERROR) << "The agent reached its limit of open files (" << Velto::Platform::descriptorLimit()
                                     << "; LimitNOFILE of its service, or the hard limit it starts with; the last "
                                     << KEEP_FREE_DESCRIPTORS << " stay for connections and the agent's own files): "
                                     << *_pathText << " and further files wait until files are closed";
            }
        } else if (!_openLogged && !_leaving && !refused && !(holding && error == ENOENT)) {
            _openLogged = true;
            VELTO_LOG(lg, ERROR) << "Failed to open file: " << *_pathText;
        }
        return false;
    }
    _openLogged = false;
    _atDescriptorLimit = false;
    if (_identity.known() && file->identity() != _identity) {
        // The path names another file than the one this entry knows (listed, or read before a stop),
        // renamed or replaced since the registry last looked: which entry goes on with that file, and
        // where, is the registry's to settle at its next look (another entry may follow it already).
        // One that left: the file is gone, and what now has its path is another entry's business.
        return false;
    }
    if (_unchecked) {
        // Restored at its saved position when no descriptor was left to check it by: checked now.
        const std::unique_ptr<SavedFile> saved = std::move(_unchecked);
        if (!isSaved(*saved, *file)) {
            std::uint64_t size = 0;
            int sizeError = 0;
            reportNotSaved(*saved, file->size(size, sizeError) ? static_cast<std::int64_t>(size) : -1);
            restart();
            _held.reset();
        }
    }
    _identity = file->identity();
    take(std::move(file));
    return true;
}

std::uint64_t WatchPath::readNewData(std::string& buffer, bool& again, bool journal)
{
    again = false;
    buffer = _pending;
    if (!openFile()) {
        _caughtUp = true;
        return 0;
    }
    std::uint64_t length = 0;
    std::uint64_t count = 0;
    std::size_t offset = 0;
    std::int64_t got = 0;
    std::size_t unitSize = 1;
    // The bytes before the position, as the read found them.
    std::string before;
    // A file truncated and written again past the position would hand over bytes of the new text as
    // if they followed the old: the bytes before the position (when their hash is known) are read in
    // the same read as the new ones, and a read they no longer precede is done again.
    bool rewritten = false;
    for (int attempt = 0;; ++attempt) {
        int error = 0;
        if (!_file->size(length, error)) {
            _caughtUp = true;
            return 0;
        }
        if (_unconfirmed && !copyConfirmed(length)) {
            again = false;
            _caughtUp = false;
            return 0;
        }
        if (_copyEnd >= 0 && static_cast<std::int64_t>(length) > _copyEnd) {
            // What a file taken for a copy holds past the size it had then was never this file's.
            length = static_cast<std::uint64_t>(_copyEnd);
        }
        if (_encoding == 0 && _position < 4 && length >= 4) {
            // A file registered before its first four bytes were written announces its encoding now.
            _encoding = Velto::detectEncoding(*_file);
        }
        unitSize = journal && Velto::readsTwoByteUnits(_encoding) ? 2 : 1;
        if (static_cast<std::uint64_t>(_position) > length || rewritten || rewrittenBeforeSeen()) {
            // Truncated (copy-truncate, or rewritten shorter), perhaps written again past the position
            // since. What was not read yet is in the copy, when there is one; otherwise what was pending
            // belonged to the old text.
            if (followCopy(length)) {
                VELTO_LOG(lg, DEBUG) << "File truncated, reading on from its copy: " << *_pathText;
                // Asked again at once, so that the registry hands the copy on and the truncated file is
                // read from its start without waiting for the next poll.
                again = true;
                if (_unconfirmed) {
                    // Read once it is known not to grow.
                    buffer = _pending;
                    _caughtUp = false;
                    return 0;
                }
            } else {
                VELTO_LOG(lg, DEBUG) << "File truncated, reading from its start: " << *_pathText;
                restart();
                buffer.clear();
            }
        }
        count = length - static_cast<std::uint64_t>(_position);
        if (count > READ_LIMIT) {
            count = READ_LIMIT;
            again = true;
        }
        const std::size_t lead =
            _markEnd == _position && _position > 0 ? std::min<std::size_t>(static_cast<std::size_t>(_position), MARK_LENGTH) : 0;
        offset = buffer.size();
        buffer.resize(offset + lead + static_cast<std::size_t>(count));
        got = _file->readAt(static_cast<std::uint64_t>(_position) - lead, &buffer[offset], lead + static_cast<std::size_t>(count),
                            error);
        if (got < 0) {
            // A read that fails says nothing about the content; the next handling tries again.
            buffer.resize(offset);
            again = false;
            _caughtUp = true;
            return 0;
        }
        // Fewer bytes than lead: shorter than the position by now.
        rewritten = lead != 0 && (got < static_cast<std::int64_t>(lead) ||
                                  windowHash(std::string_view(buffer).substr(offset, lead)) != _markHash);
        if (!rewritten) {
            before.assign(buffer, offset, lead);
            buffer.erase(offset, lead);
            got -= static_cast<std::int64_t>(lead);
            if (got == 0) {
                buffer.resize(offset);
                again = false;
                _caughtUp = true;
                return 0;
            }
            buffer.resize(offset + static_cast<std::size_t>(got));
            if (!rewrittenBeforeSeen()) {
                break;
            }
        }
        buffer.resize(offset);
        if (attempt == 2) {
            // Rewritten at every try: the next handling tries again.
            again = true;
            _caughtUp = false;
            return 0;
        }
    }
    _sizeKnown = std::max(_sizeKnown, static_cast<std::int64_t>(length));
    markRead(buffer, static_cast<std::size_t>(got), before);
    const std::uint64_t covered = dropZeroGaps(buffer, offset, length, unitSize);
    if (covered < static_cast<std::uint64_t>(got)) {
        // Waiting at zero bytes: nothing after them yet.
        again = false;
    } else if (covered > static_cast<std::uint64_t>(got)) {
        // A run of zero bytes was looked past: the data behind it is next.
        again = true;
    }
    // Everything there is now has been read (once the read is committed).
    _caughtUp = !again;
    return covered;
}

bool WatchPath::rewrittenBeforeSeen()
{
    if (_seen.empty() || _seen.front().end <= _markEnd || _seen.front().end <= _position) {
        return false;
    }
    const Window& seen = _seen.front();
    std::uint64_t size = 0;
    int error = 0;
    if (!_file->size(size, error)) {
        return false;
    }
    if (size < static_cast<std::uint64_t>(seen.end)) {
        return true;
    }
    std::string bytes;
    // A read that fails says nothing about the content; the next one asks again.
    return CopySearch::readBefore(*_file, seen.end, bytes) && windowHash(bytes) != seen.hash;
}

void WatchPath::noteSeen(std::int64_t end, std::size_t hash)
{
    // What was read since needs no window.
    const std::int64_t read = std::max(_markEnd, _position);
    _seen.erase(std::remove_if(_seen.begin(), _seen.end(), [read](const Window& seen) { return seen.end <= read; }),
                _seen.end());
    _seen.insert(_seen.begin(), Window{end, hash});
    if (_seen.size() <= SEEN_KEPT) {
        return;
    }
    // The newest and the oldest stay; of the others the one whose neighbours lie closest together
    // goes, so that the windows spread over all that was seen: looks at every write of a busy writer
    // come a line apart, and the copy may end many lines before the newest.
    std::size_t drop = 1;
    for (std::size_t i = 2; i + 1 < _seen.size(); ++i) {
        if (_seen[i - 1].end - _seen[i + 1].end < _seen[drop - 1].end - _seen[drop + 1].end) {
            drop = i;
        }
    }
    _seen.erase(_seen.begin() + static_cast<std::ptrdiff_t>(drop));
}

void WatchPath::forgetSeen()
{
    _seen.clear();
}

std::vector<WatchPath::Window> WatchPath::knownWindows() const
{
    std::vector<Window> windows;
    for (const Window& seen : _seen) {
        if (seen.end > _markEnd && seen.end > _position) {
            windows.push_back(seen);
        }
    }
    if (_markEnd > 0) {
        windows.push_back(Window{_markEnd, _markHash});
    }
    return windows;
}

std::int64_t WatchPath::knownEnd() const
{
    return std::max({seenEnd(), _sizeKnown, _markEnd, _position});
}

void WatchPath::reportLost(std::int64_t bytes, bool copyFound)
{
    if (std::exchange(_truncationReported, true) || bytes <= 0) {
        return;
    }
    // Only the bytes some look or read found are counted: what was written after the last look, up
    // to the truncation, is not known.
    if (copyFound) {
        VELTO_LOG(lg, WARNING) << "Log file " << *_pathText << " was truncated before at least " << bytes
                               << " bytes of it were read that its copy does not hold (they were written after the "
                                  "copy was made): they are lost";
    } else {
        VELTO_LOG(lg, WARNING) << "Log file " << *_pathText << " was truncated before at least " << bytes
                               << " bytes of it were read, and no file of its directory holds them (its copy was "
                                  "removed or compressed at once, or made in another directory): they are lost";
    }
}

CopySearch::Found WatchPath::copyOfTruncated(std::int64_t& lost)
{
    lost = 0;
    if (std::exchange(_copyAsked, true)) {
        return CopySearch::Found();
    }
    CopySearch::Found copy = findCopy(knownWindows(), lost);
    if (copy.file && copy.size > _position) {
        return copy;
    }
    // A copy that ends where the read ended holds nothing more: the file is read from its start at once.
    // Without one, what was not read is gone (a copy compressed at once, or made elsewhere).
    if (copy.file) {
        reportLost(lost, true);
    } else {
        reportLost(knownEnd() - std::max(_markEnd, _position), false);
    }
    return CopySearch::Found();
}

bool WatchPath::followCopy(std::uint64_t& length)
{
    std::int64_t lost = 0;
    CopySearch::Found copy = copyOfTruncated(lost);
    if (!copy.file) {
        return false;
    }
    // Followed from here on like a file renamed away: the registry lets it leave once it is read, and
    // the entry goes on with the truncated file from its start.
    _file = std::move(copy.file);
    _identity = _file->identity();
    takeCopy(copy, lost);
    length = static_cast<std::uint64_t>(copy.size);
    return true;
}

void WatchPath::takeCopy(const CopySearch::Found& taken, std::int64_t lost)
{
    _copyEnd = taken.size;
    _unconfirmed = !taken.named;
    _takenAt.reset();
    _truncationReported = false;
    _copyAsked = false;
    _lostBeyondCopy = 0;
    if (_unconfirmed) {
        _lostBeyondCopy = lost;
    } else {
        reportLost(lost, true);
    }
}

bool WatchPath::copyConfirmed(std::uint64_t length)
{
    // Judged by what it holds: a copy only touched (its time set, nothing written) is still the copy.
    if (static_cast<std::int64_t>(length) != _copyEnd) {
        // Grown since it was taken: a log of its own that holds the same bytes; shrunk: written again.
        // Either way not the copy. What it was to give is lost with what it did not hold, as far as it
        // was known.
        const std::int64_t lost = std::max<std::int64_t>(0, _copyEnd - _position) + _lostBeyondCopy;
        VELTO_LOG(lg, WARNING) << "Log file " << *_pathText << " was truncated, and the one file of its directory "
                               << "that held the bytes last known of it "
                               << (static_cast<std::int64_t>(length) > _copyEnd
                                       ? "grew after it was taken for its copy: it is a log of its own"
                                       : "shrank after it was taken for its copy: it is not the copy")
                               << ", and is not read"
                               << (lost > 0 ? ", and at least " + std::to_string(lost) +
                                                  " bytes of the file that were not read are lost"
                                            : std::string());
        _truncationReported = true;
        _unconfirmed = false;
        _copyEnd = _position;
        _lostBeyondCopy = 0;
        return true;
    }
    if (!_takenAt) {
        _takenAt = _now;
    }
    if (_now - *_takenAt < COPY_QUIET) {
        return false;
    }
    _unconfirmed = false;
    reportLost(std::exchange(_lostBeyondCopy, 0), true);
    return true;
}

std::uint64_t WatchPath::windowHash(std::string_view bytes)
{
    return std::hash<std::string_view>()(bytes);
}

CopySearch::Found WatchPath::findCopy(const std::vector<Window>& windows, std::int64_t& lost) const
{
    CopySearch search;
    search.path = _status.path;
    if (_file) {
        search.setTruncated(*_file);
    }
    search.windows = windows;
    search.hash = &windowHash;
    search.readEnd = _position;
    search.followed = _followedTest;
    CopySearch::Found found = search.find();
    lost = found.file ? std::max<std::int64_t>(0, knownEnd() - found.size) : 0;
    return found;
}

std::shared_ptr<WatchPath> WatchPath::followTruncation(bool reading)
{
    if (!_file || _leaving) {
        return nullptr;
    }
    const bool seenAhead = seenEnd() > _markEnd;
    // Records read but not taken yet (kept, or saved at the last stop) hold the position where it is.
    const bool heldBack = _keptMatch || _held;
    if (reading && !seenAhead && !heldBack) {
        // Nothing known past what was read and nothing to mark: the read finds a truncation as it
        // reads on (see readNewData), without a look of its own.
        return nullptr;
    }
    std::uint64_t length = 0;
    std::int64_t changed = 0;
    int error = 0;
    if (!_file->size(length, changed, error)) {
        return nullptr;
    }
    // The furthest point whose bytes are known: seen by a look ahead of reading, or read.
    const std::int64_t end = seenAhead ? seenEnd() : _markEnd;
    const std::uint64_t hash = seenAhead ? _seen.front().hash : _markHash;
    const auto seen = static_cast<std::int64_t>(length);
    // Passes behind a full queue come often: a file not changed since its bytes were last compared
    // (same size and change time) is not read again for it.
    const bool unchanged =
        seen == _lookedSize && changed == _lookedChange && end == _lookedEnd && hash == _lookedHash;
    const bool marking = (!reading || heldBack) && seen > std::max(end, _position);
    // With nothing unread and nothing to mark, the read itself finds a truncation as it reads on.
    const bool ask = seenAhead || heldBack || marking;
    // False while a read of the bytes failed: the next look asks again.
    bool compared = true;
    if (end > 0) {
        bool truncated = seen < end;
        std::string bytes;
        if (!truncated && ask && !unchanged) {
            compared = CopySearch::readBefore(*_file, end, bytes);
            truncated = compared && windowHash(bytes) != hash;
        }
        if (truncated) {
            std::int64_t lost = 0;
            CopySearch::Found copy = copyOfTruncated(lost);
            if (copy.file) {
                VELTO_LOG(lg, DEBUG) << "File truncated, reading on from its copy: " << *_pathText;
                forgetSeen();
                std::shared_ptr<WatchPath> made = detach();
                made->_file = std::move(copy.file);
                made->_identity = made->_file->identity();
                made->takeCopy(copy, lost);
                return made;
            }
            if (heldBack) {
                // Its records are read already; the read after them finds the truncation again.
                forgetSeen();
            } else {
                VELTO_LOG(lg, DEBUG) << "File truncated, reading from its start: " << *_pathText;
                restart();
            }
            return nullptr;
        }
    }
    if (marking) {
        std::string bytes;
        if (CopySearch::readBefore(*_file, seen, bytes) && bytes.find('\0') == std::string::npos) {
            noteSeen(seen, windowHash(bytes));
        }
    }
    if (!compared) {
        return nullptr;
    }
    _sizeKnown = std::max(_sizeKnown, seen);
    _lookedSize = seen;
    _lookedChange = changed;
    _lookedEnd = seenEnd() > _markEnd ? seenEnd() : _markEnd;
    _lookedHash = seenEnd() > _markEnd ? _seen.front().hash : _markHash;
    return nullptr;
}

void WatchPath::markRead(const std::string& buffer, std::size_t length, const std::string& before)
{
    const std::int64_t end = _position + static_cast<std::int64_t>(length);
    std::string bytes;
    std::string_view window;
    // Taken from what was read wherever it can be: the file may be another text by now.
    if (length >= MARK_LENGTH || _position == 0) {
        window = std::string_view(buffer).substr(buffer.size() - std::min(length, MARK_LENGTH));
    } else if (!before.empty()) {
        bytes = before;
        bytes.append(buffer, buffer.size() - length, length);
        window = std::string_view(bytes).substr(bytes.size() - std::min(bytes.size(), MARK_LENGTH));
    } else if (CopySearch::readBefore(*_file, end, bytes)) {
        window = bytes;
    }
    if (window.empty() || window.find('\0') != std::string_view::npos) {
        _markEnd = -1;
        return;
    }
    _markEnd = end;
    _markHash = windowHash(window);
}

std::uint64_t WatchPath::nextDataByte(std::uint64_t offset, std::uint64_t length)
{
    if (_zeroesTime != _status.lastWriteTime || _zeroesLength != length) {
        // The file was written since the zeroes were seen: they may hold data now.
        _zeroesUntil = 0;
        _zeroesTime = _status.lastWriteTime;
        _zeroesLength = length;
    }
    std::uint64_t from = std::max(offset, _zeroesUntil);
    std::string block(PEEK_BLOCK, '\0');
    while (from < length) {
        from = std::min(_file->dataFrom(from), length);
        if (from == length) {
            break;
        }
        const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(PEEK_BLOCK, length - from));
        int error = 0;
        const std::int64_t got = _file->readAt(from, &block[0], want, error);
        if (got <= 0) {
            return length;
        }
        const char* begin = block.data();
        const char* end = begin + got;
        const char* found = std::find_if(begin, end, [](char c) { return c != '\0'; });
        if (found != end) {
            return from + static_cast<std::uint64_t>(found - begin);
        }
        from += static_cast<std::uint64_t>(got);
        // Remembered, so that a long run of zeroes is not read again at every poll.
        _zeroesUntil = from;
    }
    _zeroesUntil = std::max(_zeroesUntil, from);
    return length;
}

std::uint64_t WatchPath::dropZeroGaps(std::string& buffer, std::size_t offset, std::uint64_t length,
                                      std::size_t unitSize)
{
    const std::size_t got = buffer.size() - offset;
    // Units start at even file offsets; a byte before the first whole unit is kept as it is.
    std::size_t lead = 0;
    if (unitSize > 1) {
        lead = static_cast<std::size_t>(static_cast<std::uint64_t>(_position) % unitSize);
        lead = lead == 0 ? 0 : unitSize - lead;
    }
    char* data = &buffer[offset];
    if (std::memchr(data, '\0', got) == nullptr) {
        return got;
    }
    std::size_t write = std::min(lead, got);
    std::size_t read = write;
    std::uint64_t covered = got;
    bool skipped = false;
    while (read + unitSize <= got) {
        if (!isZeroUnit(data + read, unitSize)) {
            if (write != read) {
                std::memmove(data + write, data + read, unitSize);
            }
            write += unitSize;
            read += unitSize;
            continue;
        }
        std::size_t end = read;
        while (end + unitSize <= got && isZeroUnit(data + end, unitSize)) {
            end += unitSize;
        }
        const bool dataInBlock = end + unitSize <= got || (end < got && !isZeroUnit(data + end, got - end));
        skipped = true;
        if (dataInBlock) {
            read = end;
            continue;
        }
        // The run reaches past this read: it is looked past once, up to the unit that holds the next
        // byte that is not zero.
        std::uint64_t next = nextDataByte(static_cast<std::uint64_t>(_position) + end, length);
        if (next >= length) {
            // Only zero bytes follow: wait here until they are overwritten.
            buffer.resize(offset + write);
            return read;
        }
        next -= next % unitSize;
        covered = next - static_cast<std::uint64_t>(_position);
        read = got;
    }
    if (read < got) {
        std::memmove(data + write, data + read, got - read);
        write += got - read;
    }
    buffer.resize(offset + write);
    if (skipped) {
        _zeroesUntil = 0;
        if (!_zeroesLogged) {
            _zeroesLogged = true;
            VELTO_LOG(lg, WARNING) << "Skipped zero bytes that data follows in file: " << *_pathText;
        }
    }
    return covered;
}

void WatchPath::stripCommentLines(std::string& buffer, std::size_t offset)
{
    // Taken a line at a time: a line that stays is moved as one block, or not at all while nothing
    // before it was dropped (the usual case of a log without comments).
    char* data = &buffer[0];
    const std::size_t size = buffer.size();
    std::size_t write = offset;
    std::size_t read = offset;
    while (read < size) {
        if (_lastByte == '\n' && data[read] == '#') {
            _inComment = true;
        }
        const char* lineFeed = static_cast<const char*>(std::memchr(data + read, '\n', size - read));
        const std::size_t end = lineFeed ? static_cast<std::size_t>(lineFeed - data) + 1 : size;
        _lastByte = data[end - 1];
        if (!_inComment) {
            if (write != read) {
                std::memmove(data + write, data + read, end - read);
            }
            write += end - read;
        }
        if (lineFeed) {
            _inComment = false;
        }
        read = end;
    }
    buffer.resize(write);
}

}  // namespace LogAudit
