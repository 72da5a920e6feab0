/*
 * Joins a directory observer, a file registry and record matchers into one log source's reader.
 * setup builds the filter and observer and fills the registry from a first walk; afterwards the
 * observer's reports add files to it and remove them. poll lets the registry choose files and call
 * back into handleFile, which turns new bytes into a match and offers it to the record callback. A
 * file's position moves past a match with records to send only after the callback has taken it, so
 * a refused match is offered again before anything newer is read.
 */
#include "logaudit/watch/Watch.h"

#include <exception>
#include <stdexcept>

#include "logaudit/LogTypes.h"
#include "logaudit/records/GenericMatch.h"
#include "logaudit/records/XMLMatchUTF8.h"
#include "logaudit/records/basic_xml_locale.h"
#include "velto/base/Log.h"
#include "velto/base/common.h"
#include "velto/filesystem/DateBasedFileSystemFilter.h"
#include "velto/filesystem/FileSystemObserver.h"
#include "velto/filesystem/RegularFileSystemFilter.h"
#include "velto/platform/files/ReadOnlyFile.h"

namespace LogAudit {

namespace {

Velto::log::Logger lg;

const std::int32_t journalMaxSize = static_cast<std::int32_t>(NCR::maxRecordSize);

// The file's committed read state now, before the read a match is made of.
std::shared_ptr<const ReadMark> markOf(const WatchPath& watchPath, const std::shared_ptr<WatchDirective>& directive)
{
    auto mark = std::make_shared<ReadMark>();
    mark->source = directive->getUuid();
    mark->identity = watchPath.getIdentity();
    mark->position = watchPath.getPosition();
    mark->pending = watchPath.getPending();
    return mark;
}

}  // namespace

bool PathRecorder::record(const Velto::FileStatus& status)
{
    // A path that vanished before its status was taken is no failure. Other errors throw, which
    // ends setup's walk before the registry is updated.
    if (status.error && !Velto::Platform::isMissingPath(status.error)) {
        throw std::system_error(status.error, "status");
    }
    if (status.regularFile) {
        _files.push_back(status);
    }
    return true;
}

Watch::Watch(const std::shared_ptr<WatchFiles>& files, RecordCallback recordCallback, std::uint32_t maxMessageSize,
             bool checkPast)
    : _maxMessageSize(maxMessageSize), _checkPast(checkPast), _files(files), _recordCallback(std::move(recordCallback))
{
}

Watch::~Watch() = default;

bool Watch::setup(const std::shared_ptr<WatchDirective>& directive)
{
    // Dropped first: if building the new filter throws, followRenamed and lookAt find none and
    // return instead of working with the previous settings.
    _fileSystemFilter.reset();
    const std::string separatorText = LineSeparator::textFor(directive->getLineType());
    try {
        const std::uint32_t features = directive->getFeatures();
        const auto mode = (features & FileWatchDirective::RECURSIVE) != 0 ? Velto::FileSystemFilter::RECURSIVE
                                                                                 : Velto::FileSystemFilter::LINEAR;
        if ((features & FileWatchDirective::DATED_FILES) != 0) {
            _fileSystemFilter = std::make_shared<Velto::DateBasedFileSystemFilter>(
                directive->getBaseDirectory(), directive->getDirPattern(), directive->getFilePattern(), mode);
        } else {
            _fileSystemFilter = std::make_shared<Velto::RegularFileSystemFilter>(
                directive->getBaseDirectory(), directive->getDirPattern(), directive->getFilePattern(), mode);
        }
        if ((features & FileWatchDirective::WILDCARD_DIRECTORIES) != 0) {
            _fileSystemFilter->setWildcardDirectories(true);
            _fileSystemFilter->setDirectoryPatternNamesFiles(directive->lastPartNamesFiles());
        }
        _separator.reset(new LineSeparator(separatorText));
        _observer = std::make_shared<Velto::FileSystemObserver>(Velto::utf8ToUtf16(directive->getBaseDirectory()),
                                                                _fileSystemFilter, _checkPast);
        _errors = std::make_shared<WatchErrors>(directive);
        _directive = directive;
        if (_prepare) {
            _prepare(*_observer);
        }
        // Needs a shared owner: without one shared_from_this throws std::bad_weak_ptr, which the
        // general handler below logs, and the walk is skipped.
        _observer->addListener(shared_from_this());
        if (_files) {
            // The registry may come from the source as it was before its settings changed.
            _files->keepTakenOnly([this](const std::u16string& path) { return takesPath(path); });
        }
        PathRecorder recorder;
        // A walk cut short (the agent stops) saw too little to tell which files are gone.
        if (_observer->walk(recorder) && _files) {
            // Without an earlier restore, a file new to the registry starts at its current size: a
            // log of 5,000 bytes is followed from byte 5,000. After a restore it starts at 0,
            // unless the registry knows it already.
            _files->update(recorder.getFiles());
        }
    } catch (const boost::regex_error& error) {
        // boost::regex_error derives from std::exception, so this handler has to stay ahead of the
        // general one; behind it, a bad expression would make setup return true.
        VELTO_LOG(lg, ERROR) << "Failed to initialise watch filter: " << error.what();
        return false;
    } catch (const std::exception& error) {
        VELTO_LOG(lg, ERROR) << "Failed to create watch directive: " << error.what();
    }
    return true;
}

bool Watch::poll(const WatchFiles::Named* named)
{
    const std::shared_ptr<Watch> self = shared_from_this();
    if (!_files) {
        return false;
    }
    // The handler runs while pollSelected holds the registry's non-recursive mutex. Nothing
    // reached from onFileChanged, the record callback included, may call a WatchFiles method that
    // takes that lock, or the driver thread blocks itself.
    return _files->pollSelected(
        [self](const std::shared_ptr<WatchPath>& watchPath) { return self->onFileChanged(watchPath); }, named);
}

void Watch::look(const WatchFiles::Named* named)
{
    if (_files) {
        _files->look(named);
    }
}

void Watch::followRenamed(const std::u16string& from, const std::u16string& to)
{
    // A date-named source's filter keeps the dates it admitted, which only its scans may change.
    if (!_files || !_fileSystemFilter || !_directive ||
        (_directive->getFeatures() & FileWatchDirective::DATED_FILES) != 0) {
        return;
    }
    // If the pattern takes app.log but not app.log.1, a rotation moves the file out of the
    // observer's sight, and the lines not read yet are reached only through this call.
    if (_fileSystemFilter->acceptFile(from) && !_fileSystemFilter->acceptFile(to)) {
        _files->followRenamed(from, to);
    }
}

void Watch::lookAt(const std::vector<std::u16string>& paths)
{
    if (!_observer || !_fileSystemFilter || !_directive) {
        return;
    }
    if ((_directive->getFeatures() & FileWatchDirective::DATED_FILES) != 0) {
        _observer->scanSafely();
    } else {
        _observer->lookAt(paths);
    }
}

bool Watch::lookAtDirectories(const std::vector<std::u16string>& paths, std::vector<std::u16string>& reported)
{
    if (!_observer || !_fileSystemFilter || !_directive) {
        return false;
    }
    if ((_directive->getFeatures() & FileWatchDirective::DATED_FILES) != 0) {
        _observer->scanSafely();
        // reported is left untouched by a whole scan; true tells the caller not to rely on it.
        return true;
    }
    _observer->lookAtDirectories(paths, &reported);
    return false;
}

bool Watch::takesName(const std::u16string& path) const
{
    // Whatever the name: the copy of a copy-and-truncate may be named anything (app.log.1, app.1.log,
    // app-20261215.log), and the lines written between the copy and the truncation are had only by a
    // reader that reads them at once.
    const std::u16string directory = directoryOf(path);
    // The registry's lock is taken only when the base directory does not match. samePath counts a
    // run of separators as one, so /var//log equals /var/log.
    return _observer && (samePath(directory, _observer->getPath()) || (_files && _files->followsDirectory(directory)));
}

bool Watch::takesPath(const std::u16string& path) const
{
    if (!_fileSystemFilter->takesName(path)) {
        return false;
    }
    const std::u16string directory = directoryOf(path);
    // With wildcard directories the name test above decides alone. Otherwise a file below the base
    // directory counts only in recursive mode. The qualified acceptDirectory call bypasses virtual
    // dispatch, so a derived filter's own override is not consulted.
    return _fileSystemFilter->hasWildcardDirectories() || samePath(directory, _observer->getPath()) ||
           (_fileSystemFilter->getMode() == Velto::FileSystemFilter::RECURSIVE &&
            _fileSystemFilter->FileSystemFilter::acceptDirectory(directory));
}

void Watch::teardown()
{
    if (_observer) {
        // shared_from_this throws once the last owner is gone, so this cannot move into the
        // destructor.
        _observer->removeListener(shared_from_this());
    }
    _observer.reset();
    // Without a registry, poll, look and the listener operations leave files alone. setup does not
    // make a new one.
    _files.reset();
}

std::string Watch::getErrorsText() const
{
    // teardown keeps the error list, so this text outlives it, while the matching files' text
    // becomes empty.
    return _errors ? _errors->toString() : std::string();
}

std::string Watch::getMatchingFilesText() const
{
    return _files ? _files->selectedFilesText() : std::string();
}

std::shared_ptr<WatchMatch> Watch::makeMatch(const std::shared_ptr<WatchPath>& watchPath) const
{
    // This log type has its own record size limit; the configured message size applies to generic
    // text alone.
    if (_directive->getLogType().first == NCR::logTypeId) {
        if (Velto::readsTwoByteUnits(watchPath->getEncoding())) {
            return std::make_shared<basic_xml_locale<char16_t>>(NCR::recordTag, journalMaxSize, _directive,
                                                                 watchPath->sharedPathText(),
                                                                 watchPath->getEncoding() == 4);
        }
        return std::make_shared<XMLMatchUTF8>(NCR::recordTag, journalMaxSize, _directive, watchPath->sharedPathText());
    }
    return std::make_shared<GenericMatch>(*_separator, static_cast<std::int32_t>(_maxMessageSize), _directive,
                                          watchPath->sharedPathText());
}

bool Watch::onFileChanged(const std::shared_ptr<WatchPath>& watchPath)
{
    try {
        return handleFile(watchPath);
    } catch (const std::exception& error) {
        // The file is tried again at a later poll; the driver thread goes on with the other files.
        VELTO_LOG(lg, ERROR) << "Failed to read file: " << watchPath->getPathText() << ": " << error.what();
    }
    // False, so a file that keeps failing does not make poll ask for an immediate repeat.
    return false;
}

// Works in a fixed order: records held over from a restore, then a match refused earlier, then new
// bytes. Reading on while a match is outstanding would start from a position that does not cover
// its bytes yet.
bool Watch::handleFile(const std::shared_ptr<WatchPath>& watchPath)
{
    if (!_directive || !_separator) {
        return false;
    }
    if (const SavedFile* held = watchPath->getHeld()) {
        const std::shared_ptr<WatchMatch> restored = makeMatch(watchPath);
        restored->restore(held->heldRecords, held->heldLeftover, held->heldByteCount);
        // Taken before the commit below, so the mark names the position the held records were read
        // from.
        restored->setMark(markOf(*watchPath, _directive));
        watchPath->dropHeld();
        if (restored->applyFilters(_filters)) {
            // Parked as a kept match, it is offered to the callback by the next block in this same
            // call.
            watchPath->keepMatch(restored);
        } else {
            watchPath->commit(restored->getByteCount(), restored->getLeftover());
        }
    }
    if (const std::shared_ptr<WatchMatch> kept = watchPath->getKeptMatch()) {
        const Velto::PushResult taken = _recordCallback(kept);
        if (taken == Velto::PushResult::Refused) {
            return false;
        }
        watchPath->keepMatch(nullptr);
        // Only now does the position pass the match's bytes; until then a save still counts them
        // as not delivered.
        watchPath->commit(kept->getByteCount(), kept->getLeftover());
        if (taken == Velto::PushResult::TakenNowFull) {
            return false;
        }
    }
    VELTO_LOG(lg, DEBUG) << "File Changed: " << watchPath->getPathText();
    // Atomic because the driver thread counts here while the monitor thread resets and logs the
    // number.
    ++_scanCount;

    const bool journal = _directive->getLogType().first == NCR::logTypeId;
    // The read goes right behind the pending text, so the matcher scans both without another copy.
    std::string text;
    bool again = false;
    const std::uint64_t count = watchPath->readNewData(text, again, journal);
    if (count == 0) {
        return false;
    }
    const bool utf16Records = journal && Velto::readsTwoByteUnits(watchPath->getEncoding());
    const std::size_t pendingSize = watchPath->getPending().size();
    if (!utf16Records && (_directive->getFeatures() & FileWatchDirective::SEND_COMMENTS) == 0) {
        watchPath->stripCommentLines(text, pendingSize);
    }
    // With 40 pending bytes and 200 new ones that are all comments, text shrinks from 240 to 40.
    // Nothing is left to match, yet the position must pass the 200 bytes or the next poll reads
    // them again.
    if (text.size() == pendingSize) {
        watchPath->advance(count);
        return again;
    }
    const std::shared_ptr<WatchMatch> match = makeMatch(watchPath);
    match->process(std::move(text), count);
    // When no record remains to be sent, the bytes are committed without asking the callback;
    // otherwise they would be read again at each poll.
    if (match->empty() || !match->applyFilters(_filters)) {
        watchPath->commit(count, match->getLeftover());
        return again;
    }
    match->setMark(markOf(*watchPath, _directive));
    const Velto::PushResult taken = _recordCallback(match);
    if (taken == Velto::PushResult::Refused) {
        watchPath->keepMatch(match);
        return false;
    }
    watchPath->commit(count, match->getLeftover());
    // A full queue overrules again: the match is committed, but the rest of the file waits for a
    // later poll.
    return taken == Velto::PushResult::TakenNowFull ? false : again;
}

void Watch::onScanBegin(Velto::FileSystemObserver&)
{
    _scanCount = 0;
    if (_fileSystemFilter) {
        VELTO_LOG(lg, DEBUG) << "Beginning Change Scan for:" << _fileSystemFilter->describe();
    }
    if (_errors) {
        _errors->clear();
    }
    if (_directive && _directive->isSingleFile()) {
        std::string path = _directive->getDirFilter();
        // Both /var/log and /var/log/ give /var/log/app.log; an empty directory adds no leading
        // separator. The check has to follow the clear above, which would erase its entry.
        if (!path.empty() && path.back() != '/' && path.back() != '\\') {
            path += '/';
        }
        path += _directive->getFileFilter();
        checkPath(Velto::utf8ToUtf16(path));
    }
}

bool Watch::checkPath(const std::u16string& path)
{
    const Velto::FileStatus status = Velto::Platform::queryFileStatus(path);
    if (!status.error) {
        return true;
    }
    if (_errors) {
        // A missing path is listed with a default error_code, so its text is the message of code
        // 0; other failures keep their own.
        _errors->add(path, Velto::Platform::isMissingPath(status.error) ? std::error_code() : status.error);
    }
    return false;
}

void Watch::onScanEnd(Velto::FileSystemObserver&)
{
    // Counts the driver's reading attempts since onScanBegin, not files this scan found: one
    // polled twice counts twice.
    VELTO_LOG(lg, DEBUG) << "Scan Finished: " << _scanCount.load() << " Files modified";
}

void Watch::onFileAdded(const Velto::FileStatus& status)
{
    if (status.error && !Velto::Platform::isMissingPath(status.error)) {
        throw std::system_error(status.error, "status");
    }
    if (status.regularFile && _files) {
        _files->addFile(status);
    }
}

void Watch::onFileRemoved(const Velto::FileStatus& status)
{
    if (_files) {
        // Reading does not end here: the registry moves the entry to its leaving files, which
        // later polls read to their end.
        _files->removeFile(status);
    }
}

void Watch::onError(const std::u16string& path, const std::error_code& error)
{
    if (_errors) {
        _errors->add(path, error);
    }
    if (_files) {
        // Treated like a removal; if the same file is reported again at this path while still
        // leaving, addFile resumes it where it was.
        _files->removeFile(path);
    }
}

}  // namespace LogAudit
