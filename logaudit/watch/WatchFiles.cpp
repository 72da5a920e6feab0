#include "logaudit/watch/WatchFiles.h"

#include <algorithm>

#include <boost/algorithm/string/replace.hpp>
#include <boost/lexical_cast.hpp>

#include "velto/base/Log.h"
#include "velto/base/common.h"
#include "velto/filesystem/FileSystemFilter.h"

namespace LogAudit {

namespace {

Velto::log::Logger lg("---");

const std::int32_t WATCH_ALL = 0;
const std::int32_t WATCH_LAST = 1;
const std::int32_t WATCH_FIRST = 2;
const std::int32_t WATCH_FIRST_N = 3;
const std::int32_t WATCH_LAST_N = 4;

bool isSeparator(char16_t c)
{
    return c == u'/' || c == u'\\';
}

// Walks a path as a sequence of weights: each separator run is one 0 (below every code unit), a
// trailing run is no element at all, and -1 ends the path.
class PathCursor {
public:
    explicit PathCursor(const std::u16string& path) : _path(path) {}
    long next()
    {
        if (_index >= _path.size()) {
            return -1;
        }
        if (isSeparator(_path[_index])) {
            while (_index < _path.size() && isSeparator(_path[_index])) {
                ++_index;
            }
            return _index >= _path.size() ? -1 : 0;
        }
        return static_cast<long>(_path[_index++]) + 1;
    }

private:
    const std::u16string& _path;
    std::size_t _index = 0;
};

std::u16string withoutTrailingSeparators(const std::u16string& path)
{
    std::size_t end = path.size();
    while (end > 1 && isSeparator(path[end - 1])) {
        --end;
    }
    return path.substr(0, end);
}

}  // namespace

bool PathLess::operator()(const std::u16string& left, const std::u16string& right) const
{
    PathCursor a(left);
    PathCursor b(right);
    for (;;) {
        const long x = a.next();
        const long y = b.next();
        if (x != y) {
            return x < y;
        }
        if (x < 0) {
            return false;
        }
    }
}

std::u16string directoryOf(const std::u16string& path)
{
    const std::u16string trimmed = withoutTrailingSeparators(path);
    std::size_t end = trimmed.size();
    while (end > 0 && !isSeparator(trimmed[end - 1])) {
        --end;
    }
    return withoutTrailingSeparators(trimmed.substr(0, end));
}

bool samePath(const std::u16string& left, const std::u16string& right)
{
    return !PathLess()(left, right) && !PathLess()(right, left);
}

WatchFiles::WatchFiles(Velto::Clock clock) : _clock(std::move(clock)) {}

WatchFiles::~WatchFiles()
{
    // A kept match refers back to its file: the pair goes with the registry.
    for (const auto& directory : _directories) {
        for (const auto& file : directory.second) {
            file.second->keepMatch(nullptr);
            file.second->setFollowedTest(nullptr);
        }
    }
    for (const auto& watchPath : _leaving) {
        watchPath->keepMatch(nullptr);
        watchPath->setFollowedTest(nullptr);
    }
}

bool WatchFiles::knowsFile(const Velto::FileIdentity& identity) const
{
    if (!identity.known()) {
        return false;
    }
    for (const auto& directory : _directories) {
        for (const auto& file : directory.second) {
            if (file.second->getIdentity() == identity) {
                return true;
            }
        }
    }
    return followedElsewhere(identity, nullptr) || waitsLeft(identity) ||
           std::any_of(_finished.begin(), _finished.end(),
                       [&identity](const SavedFile& file) { return file.identity == identity; }) ||
           (_othersFollow && _othersFollow(identity));
}

bool WatchFiles::followsFile(const Velto::FileIdentity& identity) const
{
    if (!identity.known()) {
        return false;
    }
    std::lock_guard<std::mutex> guard(_lock);
    for (const auto& directory : _directories) {
        for (const auto& file : directory.second) {
            if (file.second->getIdentity() == identity) {
                return true;
            }
        }
    }
    return followedElsewhere(identity, nullptr) || waitsLeft(identity);
}

bool WatchFiles::waitsLeft(const Velto::FileIdentity& identity) const
{
    return std::any_of(_waitingLeft.begin(), _waitingLeft.end(),
                       [&identity](const WaitingLeft& waiting) { return waiting.saved.identity == identity; });
}

std::deque<WatchFiles::WaitingLeft>::iterator WatchFiles::waitingFor(const Velto::FileIdentity& identity)
{
    return std::find_if(_waitingLeft.begin(), _waitingLeft.end(),
                        [&identity](const WaitingLeft& waiting) { return waiting.saved.identity == identity; });
}

bool WatchFiles::resume(WatchPath& entry, const Velto::FileStatus& status)
{
    const Velto::FileIdentity& identity = status.identity;
    if (!identity.known()) {
        return false;
    }
    bool resumed = false;
    bool reading = false;
    for (auto directory = _directories.begin(); !resumed && directory != _directories.end(); ++directory) {
        for (const auto& file : directory->second) {
            WatchPath& other = *file.second;
            if (&other != &entry && other.getIdentity() == identity &&
                Velto::Platform::queryFileStatus(other.getPath()).identity != identity) {
                reading = other.wasSelected();
                entry.takeOver(other);
                resumed = true;
                break;
            }
        }
    }
    for (auto it = _leaving.begin(); !resumed && it != _leaving.end(); ++it) {
        if ((*it)->getIdentity() == identity) {
            reading = (*it)->isOpen();
            entry.takeOver(**it);
            _leaving.erase(it);
            resumed = true;
            break;
        }
    }
    // A file that left its path while the agent was stopped and waits for its turn goes on here from
    // its saved position; another file with its identity is not it.
    const auto waiting = resumed ? _waitingLeft.end() : waitingFor(identity);
    if (waiting != _waitingLeft.end()) {
        // An entry that holds the file open already (taken up at its name) is checked through that open.
        WatchPath::Found found = WatchPath::Found::Gone;
        if (entry.isOpen() && entry.getIdentity() == identity) {
            found = entry.goOnAsSaved(waiting->saved);
        } else if (const std::shared_ptr<WatchPath> made = WatchPath::restoreLeft(waiting->saved, status, found)) {
            entry.takeOver(*made);
        }
        if (found == WatchPath::Found::Same) {
            reading = true;
            resumed = true;
            _waitingLeft.erase(waiting);
        } else if (found == WatchPath::Found::Other) {
            // Its identity holds other bytes: found so by the start itself, it was never this file;
            // later, what the start found it holding is gone.
            _foundGone.push_back(_starting ? Gone{waiting->saved, false} : waiting->asGone());
            _waitingLeft.erase(waiting);
        } else if (found == WatchPath::Found::NoDescriptor) {
            _waitingLeft.erase(waiting);
        }
        // Gone from this name again: it waits to be looked for in its turn.
    }
    if (reading) {
        // A file this source was reading goes on being read under its new name to its end, whether
        // or not the watch type selects that name: what was written before the rename is the
        // source's (a file pushed out of the selection is read to its end so too). Marked for the
        // next selection, not selected at once: the pass that took it up looks at the selected
        // names' truncations and renames with what each followed before it.
        entry.keepReading();
    }
    // A file of that identity that is not the one read to its end is another file (its inode number
    // was reused): it is read from its start.
    const auto finished = std::find_if(_finished.begin(), _finished.end(),
                                       [&identity](const SavedFile& file) { return file.identity == identity; });
    if (finished != _finished.end()) {
        if (!resumed && WatchPath::isSavedFile(*finished, status)) {
            entry.restartAt(identity, finished->position);
            resumed = true;
        }
        _finished.erase(finished);
    }
    return resumed;
}

void WatchFiles::followRenames(bool reading, const Named* named)
{
    const auto looked = [named](const std::u16string& path) { return !named || named->count(path) != 0; };
    // A truncation first: what was not read yet is in the copy, which may be renamed again before
    // the next look. A file whose path waits for a file that left it is not read in this poll.
    std::set<std::u16string, PathLess> leftPaths = pathsWaiting();
    for (const auto& left : _leaving) {
        leftPaths.insert(left->getPath());
    }
    const auto waits = [&leftPaths](const std::u16string& path) { return leftPaths.count(path) != 0; };
    for (const auto& directory : _directories) {
        for (const auto& file : directory.second) {
            if (file.second->wasSelected() && _leaving.size() < HELD_LIMIT && looked(file.first)) {
                const bool readNow = reading && !waits(file.first);
                if (const std::shared_ptr<WatchPath> copy = file.second->followTruncation(readNow)) {
                    leave(copy);
                }
            }
        }
    }
    // Every name is looked at before any state moves: when a whole chain is renamed in one pass
    // (app.1.log to app.2.log, then app.log to app.1.log), the file a name names now is the one that
    // another renamed name still follows.
    std::vector<std::pair<std::shared_ptr<WatchPath>, Velto::FileStatus>> renamed;
    for (const auto& directory : _directories) {
        for (const auto& file : directory.second) {
            // Files that are not read have nothing to hand on or go on with.
            if (!file.second->wasSelected() || !looked(file.first)) {
                continue;
            }
            Velto::FileStatus now = Velto::Platform::queryFileStatus(file.second->getPath());
            // A path that names nothing keeps its entry reading the open file until a scan finds it
            // gone. An entry that follows no file (another name took its file over) goes on with the
            // one its path names, which may be one another entry follows.
            if (!now.error && now.identity.known() && now.identity != file.second->getIdentity()) {
                renamed.emplace_back(file.second, std::move(now));
            } else if (reading) {
                // One status query per file and poll: the change test goes on from this one.
                file.second->setPassStatus(std::move(now));
            }
        }
    }
    if (_leaving.empty()) {
        _heldLimitLogged = false;
    }
    std::vector<const std::pair<std::shared_ptr<WatchPath>, Velto::FileStatus>*> moved;
    for (const auto& entry : renamed) {
        if (entry.first->getIdentity().known()) {
            if (_leaving.size() >= HELD_LIMIT) {
                // The entry goes on with the file it has open; the one its path names now waits.
                if (!_heldLimitLogged) {
                    _heldLimitLogged = true;
                    VELTO_LOG(lg, ERROR) << "Log source " << (_directive ? _directive->getUuid() : std::string())
                                         << " holds " << HELD_LIMIT
                                         << " files that were renamed or moved away and are not read yet (its limit):"
                                            " a file that takes a followed name now is read only once they are, and"
                                            " lines of one renamed away meanwhile may be lost";
                }
                continue;
            }
            // Read to its end through the open file, unless a name of the source turns out to name it.
            // An entry that never opened its file hands on nothing when another entry follows that
            // file already (taken up at its new name): one reader, one saved record per file.
            const std::shared_ptr<WatchPath> detached = entry.first->detach();
            if (detached->isOpen() || !followedElsewhere(detached->getIdentity(), entry.first.get())) {
                leave(detached);
            }
        }
        moved.push_back(&entry);
    }
    for (const auto* entry : moved) {
        resume(*entry->first, entry->second);
    }
}

void WatchFiles::select(bool hold)
{
    const WatchDirective::WatchTypeValue watchType =
        _directive ? _directive->getWatchType() : WatchDirective::WatchTypeValue(WATCH_ALL, "1");
    std::vector<std::shared_ptr<WatchPath>> files;
    for (const auto& directory : _directories) {
        files.clear();
        for (const auto& file : directory.second) {
            files.push_back(file.second);
        }
        for (const std::size_t index : selection(watchType, files.size(), false)) {
            WatchPath& entry = *files[index];
            entry.setSelected(true);
            if (!hold || entry.isOpen()) {
                continue;
            }
            const bool followedNone = !entry.getIdentity().known();
            if (!entry.hold()) {
                if (entry.atDescriptorLimit()) {
                    // Out of descriptors: the rest would fail alike; they are tried again at the next look.
                    return;
                }
                continue;
            }
            // An entry whose file another name took over goes on with the file its path names now,
            // which another entry may have listed or still read (it left in this pass, or the chain
            // was renamed on since): then the file is taken up from that entry, not read again from
            // its start. One that another entry reads through a name it still has waits.
            if (followedNone) {
                const Velto::FileStatus now = Velto::Platform::queryFileStatus(entry.getPath());
                if (!(now.identity == entry.getIdentity() && resume(entry, now)) &&
                    followedElsewhere(entry.getIdentity(), &entry)) {
                    entry.letGo();
                }
            }
        }
    }
}

void WatchFiles::look(const Named* named)
{
    seekWaiting();
    std::lock_guard<std::mutex> guard(_lock);
    std::vector<Gone> gone = std::exchange(_foundGone, std::vector<Gone>());
    takeUpWaiting(gone);
    reportGone(gone);
    select(false);
    followRenames(false, named);
    select(true);
}

void WatchFiles::followRenamed(const std::u16string& from, const std::u16string& to)
{
    const Velto::FileStatus now = Velto::Platform::queryFileStatus(to);
    if (now.error || !now.regularFile || !now.identity.known()) {
        return;
    }
    std::lock_guard<std::mutex> guard(_lock);
    if (_leaving.size() >= HELD_LIMIT) {
        return;
    }
    // A file an entry has open is followed through it; one that was read to its end is done. An
    // entry that only listed the file (not opened yet) will not find it at its path any more.
    if (followedElsewhere(now.identity, nullptr) || findFinished(now) != _finished.end()) {
        return;
    }
    // One that left its path while the agent was stopped is read in its turn, found where it is now.
    const auto waiting = waitingFor(now.identity);
    if (waiting != _waitingLeft.end()) {
        waiting->found = now;
        waiting->toSeek = false;
        return;
    }
    // A file the source let go of stays let go of under its new name, whatever the settings took
    // meanwhile (the notice may come after a change of settings that takes the old name): its
    // record follows it.
    const auto letGo = _letGo.find(keyOf(now.identity));
    if (letGo != _letGo.end() && WatchPath::isSavedFile(letGo->second, now)) {
        letGo->second.path = now.path;
        _wentAway.erase(letGo->first);
        return;
    }
    if (!selects(from)) {
        return;
    }
    // An entry that knows the file but never opened it (listed, restored or taken back at a position,
    // or left before its turn) reads nothing of it: the file renamed away goes on where that entry
    // was, and only a file no entry knows is read from its start.
    std::shared_ptr<WatchPath> known;
    const auto knows = [&now](const std::shared_ptr<WatchPath>& entry) {
        return !entry->isOpen() && entry->getIdentity() == now.identity;
    };
    const auto left = std::find_if(_leaving.begin(), _leaving.end(), knows);
    if (left != _leaving.end()) {
        known = *left;
    }
    for (auto directory = _directories.begin(); !known && directory != _directories.end(); ++directory) {
        for (const auto& file : directory->second) {
            if (knows(file.second)) {
                known = file.second;
                break;
            }
        }
    }
    if (const std::shared_ptr<WatchPath> made = WatchPath::renamedAway(now, from, known.get())) {
        _leaving.erase(std::remove(_leaving.begin(), _leaving.end(), known), _leaving.end());
        leave(made);
    }
}

bool WatchFiles::followsDirectory(const std::u16string& directory) const
{
    std::lock_guard<std::mutex> guard(_lock);
    return _directories.count(directory) != 0;
}

std::vector<std::u16string> WatchFiles::pathsIn(const std::u16string& directory) const
{
    std::vector<std::u16string> paths;
    std::lock_guard<std::mutex> guard(_lock);
    const auto found = _directories.find(directory);
    if (found != _directories.end()) {
        for (const auto& file : found->second) {
            paths.push_back(file.first);
        }
    }
    return paths;
}

bool WatchFiles::selects(const std::u16string& path) const
{
    const auto directory = _directories.find(directoryOf(path));
    std::size_t index = 0;
    std::size_t count = 1;
    if (directory != _directories.end()) {
        // Whatever file had a name the source follows was the source's.
        const auto listed = directory->second.find(path);
        if (listed != directory->second.end() && listed->second->wasSelected()) {
            return true;
        }
        count = directory->second.size() + (listed == directory->second.end() ? 1 : 0);
        for (const auto& file : directory->second) {
            index += PathLess()(file.first, path) ? 1 : 0;
        }
    }
    const WatchDirective::WatchTypeValue watchType =
        _directive ? _directive->getWatchType() : WatchDirective::WatchTypeValue(WATCH_ALL, "1");
    const std::vector<std::size_t> chosen = selection(watchType, count, false);
    return std::find(chosen.begin(), chosen.end(), index) != chosen.end();
}

void WatchFiles::setDirective(const std::shared_ptr<WatchDirective>& directive)
{
    _directive = directive;
    _datePattern.clear();
    if (directive && (directive->getFeatures() & FileWatchDirective::DATED_FILES) != 0) {
        _datePattern = directive->getFilePattern();
    }
}

std::string WatchFiles::dateOf(const std::u16string& path) const
{
    if (_datePattern.empty()) {
        return std::string();
    }
    const std::string name = Velto::utf16ToUtf8(Velto::FileSystemFilter::fileName(path));
    std::string date;
    return Velto::matchWildcard(_datePattern, name, true, &date) ? date : std::string();
}

void WatchFiles::leave(const std::shared_ptr<WatchPath>& watchPath)
{
    watchPath->setFollowedTest([this](const Velto::FileIdentity& identity) { return knowsFile(identity); });
    watchPath->setLeaving(true);
    watchPath->setSelected(false);
    watchPath->setGrownAt(_clock.steady());
    _leaving.push_back(watchPath);
}

void WatchFiles::insertFile(const std::shared_ptr<WatchPath>& watchPath)
{
    const std::u16string& path = watchPath->getPath();
    const std::u16string directory = directoryOf(path);
    watchPath->setFollowedTest([this](const Velto::FileIdentity& identity) { return knowsFile(identity); });
    watchPath->setLeaving(false);
    ++_filesVersion;
    const bool dated = _directive && (_directive->getFeatures() & FileWatchDirective::DATED_FILES) != 0;
    auto found = _directories.find(directory);
    if (!dated || found == _directories.end()) {
        _directories[directory].emplace(path, watchPath);
        return;
    }
    FileMap& files = found->second;
    if (files.count(path) != 0) {
        return;
    }
    const std::string date = dateOf(path);
    if (!date.empty()) {
        for (const auto& entry : files) {
            if (dateOf(entry.first) > date) {
                // An older date-named file never takes the place of a newer one.
                return;
            }
        }
    }
    // Each directory of a date-named source follows its newest file; the ones before it are read to
    // their end.
    for (const auto& entry : files) {
        leave(entry.second);
    }
    files.clear();
    files.emplace(path, watchPath);
}

void WatchFiles::addFile(const Velto::FileStatus& status)
{
    std::shared_ptr<WatchPath> made;
    std::optional<std::int64_t> back;
    {
        std::lock_guard<std::mutex> guard(_lock);
        for (auto it = _leaving.begin(); it != _leaving.end(); ++it) {
            if (samePath((*it)->getPath(), status.path) &&
                (*it)->getIdentity() == status.identity) {
                // The same file came back (a scan that could not see it): it resumes where it was.
                const std::shared_ptr<WatchPath> back = *it;
                _leaving.erase(it);
                insertFile(back);
                return;
            }
        }
        const auto directory = _directories.find(directoryOf(status.path));
        if (directory != _directories.end() && directory->second.count(status.path) != 0) {
            return;
        }
        back = takenBack(status);
    }
    made = WatchPath::create(status, back.value_or(0));
    std::lock_guard<std::mutex> guard(_lock);
    // A file this source already follows or has read, found under another followed name (rotated
    // onto it), goes on where it was instead of being read again from its start.
    resume(*made, status);
    insertFile(made);
}

void WatchFiles::removeFile(const Velto::FileStatus& status)
{
    removeFile(status.path);
}

void WatchFiles::removeFile(const std::u16string& path)
{
    std::lock_guard<std::mutex> guard(_lock);
    const auto directory = _directories.find(directoryOf(path));
    if (directory == _directories.end()) {
        return;
    }
    const auto file = directory->second.find(path);
    if (file == directory->second.end()) {
        return;
    }
    leave(file->second);
    directory->second.erase(file);
    ++_filesVersion;
    if (directory->second.empty()) {
        _directories.erase(directory);
    }
}

void WatchFiles::update(const std::vector<Velto::FileStatus>& listing)
{
    std::lock_guard<std::mutex> guard(_lock);
    std::map<std::u16string, bool, PathLess> listed;
    for (const Velto::FileStatus& status : listing) {
        listed[status.path] = true;
        const auto directory = _directories.find(directoryOf(status.path));
        if (directory != _directories.end() && directory->second.count(status.path) != 0) {
            continue;
        }
        std::int64_t position = 0;
        if (const std::optional<std::int64_t> back = takenBack(status)) {
            position = *back;
        } else if (!_restored && status.size != Velto::FileStatus::UNKNOWN_SIZE) {
            position = static_cast<std::int64_t>(status.size);
        }
        const std::shared_ptr<WatchPath> made = WatchPath::create(status, position);
        // A file that left a followed path, found under another followed name, goes on where it was.
        resume(*made, status);
        insertFile(made);
    }
    for (auto directory = _directories.begin(); directory != _directories.end();) {
        for (auto file = directory->second.begin(); file != directory->second.end();) {
            if (listed.count(file->first) == 0) {
                leave(file->second);
                file = directory->second.erase(file);
                ++_filesVersion;
            } else {
                ++file;
            }
        }
        directory = directory->second.empty() ? _directories.erase(directory) : std::next(directory);
    }
    // Only the files new at the first listing after a restore were written while the agent was
    // stopped; any later listing finds the files the settings take since they changed.
    _restored = false;
    _known = true;
}

void WatchFiles::keepTakenOnly(const std::function<bool(const std::u16string&)>& takes)
{
    std::lock_guard<std::mutex> guard(_lock);
    for (auto directory = _directories.begin(); directory != _directories.end();) {
        for (auto file = directory->second.begin(); file != directory->second.end();) {
            if (takes(file->first)) {
                ++file;
                continue;
            }
            keepLetGo(*file->second);
            file = directory->second.erase(file);
            ++_filesVersion;
        }
        directory = directory->second.empty() ? _directories.erase(directory) : std::next(directory);
    }
    _leaving.erase(std::remove_if(_leaving.begin(), _leaving.end(),
                                  [this, &takes](const std::shared_ptr<WatchPath>& left) {
                                      if (takes(left->getPath())) {
                                          return false;
                                      }
                                      keepLetGo(*left);
                                      return true;
                                  }),
                   _leaving.end());
    for (auto waiting = _waitingLeft.begin(); waiting != _waitingLeft.end();) {
        if (takes(waiting->saved.path)) {
            ++waiting;
            continue;
        }
        SavedFile letGo = waiting->saved;
        letGo.path = waiting->found.path;
        keepLetGo(letGo);
        waiting = _waitingLeft.erase(waiting);
    }
}

void WatchFiles::keepLetGo(const WatchPath& watchPath)
{
    if (watchPath.getIdentity().known()) {
        keepLetGo(watchPath.save());
    }
}

void WatchFiles::keepLetGo(const SavedFile& saved)
{
    // Nothing of a file not read yet was sent: read from its start when taken back, it is sent once.
    if (saved.position == 0 && saved.pending.empty() && saved.heldRecords.empty() && saved.heldByteCount == 0) {
        return;
    }
    SavedFile letGo;
    letGo.path = saved.path;
    letGo.identity = saved.identity;
    letGo.position = saved.position;
    letGo.size = saved.size;
    letGo.check = saved.check;
    letGo.letGo = true;
    // A record of the same identity is of an earlier let-go.
    _wentAway.erase(keyOf(letGo.identity));
    _letGo[keyOf(letGo.identity)] = std::move(letGo);
}

std::optional<std::int64_t> WatchFiles::takenBack(const Velto::FileStatus& status)
{
    const auto found = _letGo.find(keyOf(status.identity));
    if (found == _letGo.end()) {
        return std::nullopt;
    }
    // A file that no longer holds the bytes read before its position is another file given the inode
    // number (made while the agent was stopped, say): it is a new file.
    const bool same = WatchPath::isSavedFile(found->second, status);
    _wentAway.erase(found->first);
    _letGo.erase(found);
    return same ? std::optional<std::int64_t>(static_cast<std::int64_t>(status.size)) : std::nullopt;
}

namespace {

// Whether path is directory or lies below it, element by element (see PathLess).
bool atOrBelow(const std::u16string& path, const std::u16string& directory)
{
    PathCursor inner(path);
    PathCursor outer(directory);
    for (;;) {
        const long element = outer.next();
        const long other = inner.next();
        if (element < 0) {
            // The same path, or a separator with more after it.
            return other <= 0;
        }
        if (other != element) {
            return false;
        }
    }
}

}  // namespace

void WatchFiles::trackFilesLetGo()
{
    std::vector<SavedFile> letGo;
    // Per record: found away at the last check, and its directory not to be listed again.
    std::vector<bool> sought;
    // The names that came into those directories since the last check: where such a record can be now.
    std::map<std::u16string, std::set<std::u16string, PathLess>, PathLess> names;
    {
        std::lock_guard<std::mutex> guard(_lock);
        if (_letGo.empty()) {
            _soughtAway.clear();
            _namesCame.clear();
            _awaitsNames = false;
            return;
        }
        for (const auto& file : _letGo) {
            letGo.push_back(file.second);
            const auto directory = _soughtAway.find(directoryOf(file.second.path));
            sought.push_back(_wentAway.count(file.first) != 0 && directory != _soughtAway.end() &&
                             directory->second.count(file.first) != 0);
        }
        names.swap(_namesCame);
    }
    std::vector<const SavedFile*> notAtPath;
    std::set<IdentityKey> away;
    std::set<std::u16string, PathLess> directories;
    // The files under the names that came, by identity, per directory: a status query per name, made
    // when a record away waits in that directory.
    std::map<std::u16string, std::map<IdentityKey, std::u16string>, PathLess> cameAs;
    std::vector<std::pair<IdentityKey, std::u16string>> cameBack;
    for (std::size_t i = 0; i < letGo.size(); ++i) {
        const SavedFile& file = letGo[i];
        const Velto::FileStatus now = Velto::Platform::queryFileStatus(file.path);
        if (!now.error && now.regularFile && now.identity == file.identity) {
            continue;
        }
        // Its directory was listed without it: it can only have come back under a name that came there
        // since, and a listing would cost the directory's size at every save.
        if (sought[i]) {
            const std::u16string directory = directoryOf(file.path);
            const auto came = names.find(directory);
            if (came != names.end() && cameAs.count(directory) == 0) {
                auto& files = cameAs[directory];
                for (const auto& name : came->second) {
                    const Velto::FileStatus status = Velto::Platform::queryFileStatus(name);
                    if (!status.error && status.regularFile && status.identity.known()) {
                        files.emplace(keyOf(status.identity), name);
                    }
                }
            }
            const auto files = cameAs.find(directory);
            const IdentityKey key = keyOf(file.identity);
            if (files != cameAs.end() && files->second.count(key) != 0) {
                cameBack.emplace_back(key, files->second.at(key));
            } else {
                away.insert(key);
            }
            continue;
        }
        notAtPath.push_back(&file);
        directories.insert(directoryOf(file.path));
    }
    if (!directories.empty()) {
        std::lock_guard<std::mutex> guard(_lock);
        for (const auto& directory : directories) {
            _soughtAway[directory];
        }
        _awaitsNames = true;
    }
    std::set<std::u16string, PathLess> unlisted;
    const std::vector<Velto::FileStatus> found =
        notAtPath.empty() ? std::vector<Velto::FileStatus>() : findByIdentity(notAtPath, &unlisted);
    for (std::size_t i = 0; i < notAtPath.size(); ++i) {
        if (!found[i].regularFile) {
            away.insert(keyOf(notAtPath[i]->identity));
        }
    }
    std::lock_guard<std::mutex> guard(_lock);
    for (std::size_t i = 0; i < notAtPath.size(); ++i) {
        const auto record = _letGo.find(keyOf(notAtPath[i]->identity));
        if (record != _letGo.end() && found[i].regularFile) {
            record->second.path = found[i].path;
        }
    }
    for (const auto& file : cameBack) {
        const auto record = _letGo.find(file.first);
        if (record != _letGo.end()) {
            record->second.path = file.second;
        }
    }
    // A file moved out of its directory and one deleted look alike: either may come back (moved back,
    // or its directory restored), so the record stays, up to the limit.
    for (auto file = _wentAway.begin(); file != _wentAway.end();) {
        file = away.count(file->first) == 0 ? _wentAway.erase(file) : std::next(file);
    }
    for (const IdentityKey& key : away) {
        if (_letGo.count(key) != 0 && _wentAway.emplace(key, _awayCount).second) {
            ++_awayCount;
        }
    }
    if (_wentAway.size() > AWAY_LIMIT) {
        const std::vector<IdentityKey> oldest = awayLongestFirst();
        for (std::size_t i = 0; i < oldest.size() - AWAY_LIMIT; ++i) {
            _wentAway.erase(oldest[i]);
            _letGo.erase(oldest[i]);
        }
    }
    // The ones just looked for in vain wait for a name in their directory, unless one came while it was
    // listed (which took the directory out) or it could not be listed (gone, say: nothing tells when it
    // is back, and a listing that fails costs little).
    for (std::size_t i = 0; i < notAtPath.size(); ++i) {
        const std::u16string directory = directoryOf(notAtPath[i]->path);
        const auto waiting = _soughtAway.find(directory);
        if (!found[i].regularFile && waiting != _soughtAway.end() && unlisted.count(directory) == 0) {
            waiting->second.insert(keyOf(notAtPath[i]->identity));
        }
    }
    // Only records still away, under the directory of their path, wait.
    for (auto directory = _soughtAway.begin(); directory != _soughtAway.end();) {
        for (auto key = directory->second.begin(); key != directory->second.end();) {
            const auto record = _letGo.find(*key);
            const bool waits = record != _letGo.end() && _wentAway.count(*key) != 0 &&
                               samePath(directoryOf(record->second.path), directory->first);
            key = waits ? std::next(key) : directory->second.erase(key);
        }
        directory = directory->second.empty() ? _soughtAway.erase(directory) : std::next(directory);
    }
    for (auto directory = _namesCame.begin(); directory != _namesCame.end();) {
        directory = _soughtAway.count(directory->first) == 0 ? _namesCame.erase(directory) : std::next(directory);
    }
    _awaitsNames = !_soughtAway.empty();
}

void WatchFiles::namesCame(const std::vector<std::u16string>& names, const std::vector<std::u16string>& trees)
{
    if (!_awaitsNames.load()) {
        return;
    }
    std::lock_guard<std::mutex> guard(_lock);
    // A file away can come back only under a name that came: the next check looks at those names, up to
    // NAMES_KEPT a directory; past that the directory is listed once instead.
    for (const auto& name : names) {
        const std::u16string directory = directoryOf(name);
        if (_soughtAway.count(directory) == 0) {
            continue;
        }
        auto& came = _namesCame[directory];
        if (came.size() < NAMES_KEPT || came.count(name) != 0) {
            came.insert(name);
        } else {
            _soughtAway.erase(directory);
            _namesCame.erase(directory);
        }
    }
    // The directories at or below a tree follow it in path order.
    for (const auto& tree : trees) {
        auto directory = _soughtAway.lower_bound(tree);
        while (directory != _soughtAway.end() && atOrBelow(directory->first, tree)) {
            _namesCame.erase(directory->first);
            directory = _soughtAway.erase(directory);
        }
    }
    _awaitsNames = !_soughtAway.empty();
}

void WatchFiles::lookForFilesLetGoAgain()
{
    std::lock_guard<std::mutex> guard(_lock);
    _soughtAway.clear();
    _namesCame.clear();
    _awaitsNames = false;
}

std::vector<WatchFiles::IdentityKey> WatchFiles::awayLongestFirst() const
{
    std::vector<std::pair<std::uint64_t, IdentityKey>> byTime;
    for (const auto& file : _wentAway) {
        byTime.emplace_back(file.second, file.first);
    }
    std::sort(byTime.begin(), byTime.end());
    std::vector<IdentityKey> keys;
    for (const auto& file : byTime) {
        keys.push_back(file.second);
    }
    return keys;
}

std::vector<std::size_t> WatchFiles::selection(const WatchDirective::WatchTypeValue& watchType, std::size_t count,
                                               bool forText)
{
    std::vector<std::size_t> chosen;
    auto all = [&](bool backwards) {
        for (std::size_t i = 0; i < count; ++i) {
            chosen.push_back(backwards ? count - 1 - i : i);
        }
    };
    if (count == 0) {
        return chosen;
    }
    switch (watchType.first) {
    case WATCH_ALL:
        all(false);
        break;
    case WATCH_LAST:
        chosen.push_back(count - 1);
        break;
    case WATCH_FIRST:
        chosen.push_back(0);
        break;
    case WATCH_FIRST_N:
    case WATCH_LAST_N: {
        const bool last = watchType.first == WATCH_LAST_N;
        std::uint32_t n = 0;
        try {
            n = boost::lexical_cast<std::uint32_t>(watchType.second);
        } catch (const boost::bad_lexical_cast&) {
            all(last && !forText);
            break;
        }
        if (n >= count) {
            all(last && !forText);
        } else if (!last) {
            for (std::size_t i = 0; i < n; ++i) {
                chosen.push_back(i);
            }
        } else if (forText) {
            for (std::size_t i = count - n; i < count; ++i) {
                chosen.push_back(i);
            }
        } else {
            for (std::size_t i = 0; i < n; ++i) {
                chosen.push_back(count - 1 - i);
            }
        }
        break;
    }
    default:
        break;
    }
    return chosen;
}

void WatchFiles::processPath(const std::shared_ptr<WatchPath>& watchPath, const Handler& handler, bool& result)
{
    if (watchPath->readIfChanged(handler, _clock)) {
        result = true;
    }
}

void WatchFiles::rememberFinished(const WatchPath& watchPath)
{
    const std::size_t kept = 64;
    if (!watchPath.getIdentity().known()) {
        return;
    }
    // Another file of the same identity would be remembered no longer.
    const auto stale = std::find_if(_finished.begin(), _finished.end(), [&watchPath](const SavedFile& finished) {
        return finished.identity == watchPath.getIdentity();
    });
    if (stale != _finished.end()) {
        _finished.erase(stale);
    }
    if (_finished.size() >= kept) {
        _finished.erase(_finished.begin());
    }
    SavedFile finished;
    const SavedFile saved = watchPath.save();
    finished.path = saved.path;
    finished.identity = saved.identity;
    finished.position = saved.position;
    finished.check = saved.check;
    _finished.push_back(std::move(finished));
}

std::vector<SavedFile>::iterator WatchFiles::findFinished(const Velto::FileStatus& status)
{
    const auto found = std::find_if(_finished.begin(), _finished.end(), [&status](const SavedFile& finished) {
        return finished.identity == status.identity;
    });
    return found != _finished.end() && WatchPath::isSavedFile(*found, status) ? found : _finished.end();
}

bool WatchFiles::pollSelected(const Handler& handler, const Named* named)
{
    const WatchDirective::WatchTypeValue watchType =
        _directive ? _directive->getWatchType() : WatchDirective::WatchTypeValue(WATCH_ALL, "1");
    seekWaiting();
    std::lock_guard<std::mutex> guard(_lock);
    std::vector<Gone> gone;
    takeUpWaiting(gone);
    select(false);
    followRenames(true, named);
    select(true);
    bool result = false;
    const auto now = _clock.steady();
    // Paths whose file that left still has lines waiting, or waits for its turn: its successor there
    // waits for them, and so does a later file that left the same path.
    std::set<std::u16string, PathLess> waiting = pathsWaiting();
    for (auto it = _leaving.begin(); it != _leaving.end();) {
        const std::shared_ptr<WatchPath> watchPath = *it;
        if (waiting.count(watchPath->getPath()) != 0) {
            ++it;
            continue;
        }
        const std::int64_t position = watchPath->getPosition();
        bool more = false;
        processPath(watchPath, handler, more);
        result = result || more;
        if (watchPath->getPosition() != position) {
            watchPath->setGrownAt(now);
        }
        if (!more && watchPath->isCaughtUp() && now - watchPath->getGrownAt() >= ROTATE_WAIT) {
            rememberFinished(*watchPath);
            it = _leaving.erase(it);
            continue;
        }
        if (more || !watchPath->isCaughtUp()) {
            waiting.insert(watchPath->getPath());
        }
        ++it;
    }
    // The places that files done left are taken by files that wait, read at once in the next pass,
    // which first looks for those that could not be opened.
    if (takeUpWaiting(gone) || _waitingToSeek.load()) {
        result = true;
    }
    gone.insert(gone.end(), _foundGone.begin(), _foundGone.end());
    _foundGone.clear();
    reportGone(gone);
    const auto mayRead = [&waiting, named](const std::shared_ptr<WatchPath>& watchPath) {
        return waiting.count(watchPath->getPath()) == 0 && (!named || named->count(watchPath->getPath()) != 0);
    };
    std::vector<std::shared_ptr<WatchPath>> files;
    for (const auto& directory : _directories) {
        files.clear();
        for (const auto& file : directory.second) {
            files.push_back(file.second);
        }
        const std::vector<std::size_t> chosen = selection(watchType, files.size(), false);
        std::vector<bool> isChosen(files.size(), false);
        for (const std::size_t index : chosen) {
            isChosen[index] = true;
        }
        // A file that a newer one pushed out of the selection is read to its end first.
        for (std::size_t i = 0; i < files.size(); ++i) {
            if (files[i]->takeKeepReading()) {
                files[i]->setSelected(true);
            }
            if (!isChosen[i] && files[i]->wasSelected() && mayRead(files[i])) {
                bool more = false;
                processPath(files[i], handler, more);
                result = result || more;
                if (!more && files[i]->isCaughtUp()) {
                    files[i]->setSelected(false);
                }
            }
        }
        for (const std::size_t index : chosen) {
            files[index]->setSelected(true);
            if (mayRead(files[index])) {
                processPath(files[index], handler, result);
            }
        }
    }
    return result;
}

std::string WatchFiles::selectedFilesText() const
{
    const WatchDirective::WatchTypeValue watchType =
        _directive ? _directive->getWatchType() : WatchDirective::WatchTypeValue(WATCH_ALL, "1");
    std::lock_guard<std::mutex> guard(_lock);
    std::string text;
    std::vector<const WatchPath*> files;
    for (const auto& directory : _directories) {
        files.clear();
        for (const auto& file : directory.second) {
            files.push_back(file.second.get());
        }
        for (const std::size_t index : selection(watchType, files.size(), true)) {
            text += files[index]->getPathText();
            text += ',';
        }
    }
    return text;
}

bool WatchFiles::followedElsewhere(const Velto::FileIdentity& identity, const WatchPath* except) const
{
    if (!identity.known()) {
        return false;
    }
    const auto follows = [&](const std::shared_ptr<WatchPath>& entry) {
        return entry.get() != except && entry->isOpen() && entry->getIdentity() == identity;
    };
    if (std::any_of(_leaving.begin(), _leaving.end(), follows)) {
        return true;
    }
    for (const auto& directory : _directories) {
        if (std::any_of(directory.second.begin(), directory.second.end(),
                        [&](const FileMap::value_type& file) { return follows(file.second); })) {
            return true;
        }
    }
    return false;
}

std::vector<SavedFile> WatchFiles::save() const
{
    const WatchDirective::WatchTypeValue watchType =
        _directive ? _directive->getWatchType() : WatchDirective::WatchTypeValue(WATCH_ALL, "1");
    std::lock_guard<std::mutex> guard(_lock);
    // One record per file: of the entries that know a file, the one that has it open (it reads it),
    // else the first.
    std::vector<const WatchPath*> entries;
    // Registered files still read to their end after they left the selection (a newer file took it,
    // or they were renamed to a name it leaves alone): saved as files that left, so that the next
    // start reads them to their end too instead of leaving them alone at their paths.
    std::vector<bool> outOfSelection;
    for (const auto& directory : _directories) {
        const std::vector<std::size_t> chosen = selection(watchType, directory.second.size(), false);
        std::size_t index = 0;
        for (const auto& file : directory.second) {
            entries.push_back(file.second.get());
            outOfSelection.push_back((file.second->wasSelected() || file.second->keepsReading()) &&
                                     std::find(chosen.begin(), chosen.end(), index) == chosen.end());
            ++index;
        }
    }
    const std::size_t registered = entries.size();
    for (const auto& watchPath : _leaving) {
        entries.push_back(watchPath.get());
    }
    std::map<std::pair<std::uint64_t, std::uint64_t>, std::size_t> chosen;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const Velto::FileIdentity identity = entries[i]->getIdentity();
        if (identity.known()) {
            const auto made = chosen.emplace(std::make_pair(identity.device, identity.inode), i);
            if (!made.second && entries[i]->isOpen() && !entries[made.first->second]->isOpen()) {
                made.first->second = i;
            }
        }
    }
    std::vector<SavedFile> saved;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const Velto::FileIdentity identity = entries[i]->getIdentity();
        if (identity.known() && chosen[std::make_pair(identity.device, identity.inode)] != i) {
            continue;
        }
        SavedFile file = entries[i]->save();
        // Files that left are saved while they are not read to their end; one read to its end has
        // nothing left.
        const bool unread = file.identity.known() && (file.size < 0 || file.unreadBytes() > 0 ||
                                                      !file.heldRecords.empty() || file.heldByteCount != 0);
        if (i < registered && outOfSelection[i] && unread) {
            file.leaving = true;
        }
        if (i < registered || unread) {
            saved.push_back(std::move(file));
        }
    }
    // The files that left while the agent was stopped and wait for their turn, as they were found.
    for (const WaitingLeft& waiting : _waitingLeft) {
        if (chosen.count(keyOf(waiting.saved.identity)) == 0) {
            saved.push_back(waiting.saved);
            saved.back().leaving = true;
            // What the start found it holding, should it be gone at the next one. The size of a file
            // not read yet stays: it says which first bytes its check covers.
            if (waiting.saved.position > 0) {
                saved.back().size = waiting.asGone().saved.size;
            }
        }
    }
    // The files let go of that are away first, the one away longest first, so that a restore keeps
    // their order (see trackFilesLetGo).
    for (const IdentityKey& key : awayLongestFirst()) {
        const auto record = _letGo.find(key);
        if (record != _letGo.end() && chosen.count(key) == 0) {
            saved.push_back(record->second);
        }
    }
    for (const auto& file : _letGo) {
        if (chosen.count(file.first) == 0 && _wentAway.count(file.first) == 0) {
            saved.push_back(file.second);
        }
    }
    return saved;
}

void WatchFiles::restore(const std::vector<SavedFile>& saved, const std::vector<Velto::FileIdentity>& othersSaved)
{
    std::vector<std::shared_ptr<WatchPath>> restored;
    // Files that left their path, to be read from their saved position to their end before the file
    // that took it: those still at their path, then those found again by their identity.
    std::vector<WaitingLeft> left;
    // The copies of files truncated while the agent was stopped: the newest text that left, read after
    // the files that left before the stop.
    std::vector<std::shared_ptr<WatchPath>> copies;
    // Files no longer at their path (renamed or moved away before the stop, or while the agent was
    // stopped): looked for by identity in their directory, those with something left to read at the
    // save first.
    std::vector<const SavedFile*> away;
    // The others: read to their end at the save, they may have grown after it (a log rotated while the
    // agent was stopped holds what was written between the stop and the rotation).
    std::vector<const SavedFile*> readToTheirEnd;
    std::vector<Gone> gone;
    // Files at a saved path that are not the file saved there: new, or another saved file rotated onto
    // that name.
    std::vector<std::pair<std::shared_ptr<WatchPath>, Velto::FileStatus>> replaced;
    std::map<IdentityKey, SavedFile> letGo;
    std::map<IdentityKey, std::uint64_t> wentAway;
    const auto followed = [&saved, &othersSaved](const Velto::FileIdentity& identity) {
        return std::any_of(saved.begin(), saved.end(),
                           [&identity](const SavedFile& other) { return other.identity == identity; }) ||
               std::find(othersSaved.begin(), othersSaved.end(), identity) != othersSaved.end();
    };
    for (const SavedFile& file : saved) {
        if (file.letGo) {
            letGo[keyOf(file.identity)] = file;
            // In the order of the save (the ones away first, the one away longest first) until the
            // next check tells which are away (see trackFilesLetGo).
            wentAway.emplace(keyOf(file.identity), wentAway.size());
            continue;
        }
        Velto::FileStatus now = Velto::Platform::queryFileStatus(file.path);
        bool there = now.regularFile && !now.error && file.identity.known() && now.identity == file.identity;
        if (!file.leaving && now.regularFile) {
            WatchPath::Restored made = WatchPath::restore(file, now, followed);
            if (made.left) {
                // Renamed or moved away as the start looked at it: looked for by its identity below,
                // like a file that left its path while the agent was stopped.
                there = false;
                now = Velto::Platform::queryFileStatus(file.path);
                if (now.regularFile && !now.error && now.identity != file.identity) {
                    made.entry = WatchPath::create(now, 0);
                }
            }
            // Copied and truncated while the agent was stopped: what was not read is in the copy,
            // read before the file from its start.
            if (made.copy) {
                copies.push_back(made.copy);
            }
            if (made.entry) {
                restored.push_back(made.entry);
                if (!there && !made.copy && !now.error && now.identity.known()) {
                    replaced.emplace_back(restored.back(), now);
                }
            }
        }
        const bool unread = file.leaving || file.size < 0 || file.unreadBytes() > 0 || !file.heldRecords.empty();
        const bool moved = !there && file.identity.known();
        if (!moved && !(file.leaving && there)) {
            continue;
        }
        if (!moved) {
            left.push_back(waitingLeft(file, now));
        } else if (unread) {
            away.push_back(&file);
        } else {
            readToTheirEnd.push_back(&file);
        }
    }
    away.insert(away.end(), readToTheirEnd.begin(), readToTheirEnd.end());
    const std::vector<Velto::FileStatus> found = findByIdentity(away);
    for (std::size_t i = 0; i < away.size(); ++i) {
        if (found[i].regularFile) {
            left.push_back(waitingLeft(*away[i], found[i]));
        } else {
            gone.push_back(Gone{*away[i], false});
        }
    }
    {
        std::lock_guard<std::mutex> guard(_lock);
        _restored = true;
        _known = true;
        _letGo = std::move(letGo);
        _wentAway = std::move(wentAway);
        _awayCount = _wentAway.size();
        for (const auto& watchPath : restored) {
            insertFile(watchPath);
        }
        // The files restored at their path were checked through the open they are read through; those
        // the watch type does not select are not held open meanwhile.
        const WatchDirective::WatchTypeValue watchType =
            _directive ? _directive->getWatchType() : WatchDirective::WatchTypeValue(WATCH_ALL, "1");
        for (const auto& directory : _directories) {
            std::vector<WatchPath*> files;
            for (const auto& file : directory.second) {
                files.push_back(file.second.get());
            }
            std::vector<bool> chosen(files.size(), false);
            for (const std::size_t index : selection(watchType, files.size(), false)) {
                chosen[index] = true;
            }
            for (std::size_t i = 0; i < files.size(); ++i) {
                if (!chosen[i]) {
                    files[i]->release();
                }
            }
        }
        // Read to their end through the open file before the file that took their path, as they would
        // have been without the stop: as many at once as the source holds, the others in turn.
        _waitingLeft.assign(std::make_move_iterator(left.begin()), std::make_move_iterator(left.end()));
        _starting = true;
        takeUpWaiting(gone);
        for (const auto& watchPath : copies) {
            leave(watchPath);
        }
        // A saved file rotated onto another saved name goes on there, as a rename while the agent runs
        // does; the set-up listing does the same for a name that was not saved.
        for (const auto& entry : replaced) {
            resume(*entry.first, entry.second);
        }
        _starting = false;
        gone.insert(gone.end(), _foundGone.begin(), _foundGone.end());
        _foundGone.clear();
    }
    reportGone(gone);
}

WatchFiles::WaitingLeft WatchFiles::waitingLeft(const SavedFile& saved, const Velto::FileStatus& found)
{
    WaitingLeft waiting{saved, found};
    if (found.size != Velto::FileStatus::UNKNOWN_SIZE) {
        waiting.foundSize = static_cast<std::int64_t>(found.size);
    }
    return waiting;
}

WatchFiles::Gone WatchFiles::WaitingLeft::asGone() const
{
    Gone gone{saved, true};
    gone.saved.size = std::max(gone.saved.size, foundSize);
    return gone;
}

bool WatchFiles::takeUpWaiting(std::vector<Gone>& gone)
{
    if (_waitingLeft.empty()) {
        return false;
    }
    // A file that left a path another file that left waits on is taken up whatever the limit: that
    // one (left later, while running) is read only after it.
    std::set<std::u16string, PathLess> waitedOn;
    for (const auto& left : _leaving) {
        waitedOn.insert(left->getPath());
    }
    bool taken = false;
    for (auto next = _waitingLeft.begin(); next != _waitingLeft.end();) {
        if (next->toSeek) {
            ++next;
            continue;
        }
        if (_leaving.size() >= HELD_LIMIT && waitedOn.count(next->saved.path) == 0) {
            ++next;
            continue;
        }
        WatchPath::Found found = WatchPath::Found::Gone;
        const std::shared_ptr<WatchPath> watchPath = WatchPath::restoreLeft(next->saved, next->found, found);
        if (found == WatchPath::Found::NoDescriptor) {
            // Tried again at the next pass, once files were closed.
            break;
        }
        if (found == WatchPath::Found::Gone && !next->lookedAgain) {
            // Renamed again before its turn (a rotation since the start), or deleted: looked for with
            // the others that could not be opened, in one listing of their directory, not one each,
            // and not while the lock holds up the other files.
            next->toSeek = true;
            _waitingToSeek = true;
            ++next;
            continue;
        }
        if (watchPath) {
            leave(watchPath);
            // Before whatever left the same path after it (the copy of the file that took the path).
            const auto first = std::find_if(_leaving.begin(), _leaving.end(), [&watchPath](const auto& entry) {
                return samePath(entry->getPath(), watchPath->getPath());
            });
            std::rotate(first, std::prev(_leaving.end()), _leaving.end());
            taken = true;
        } else if (_starting && found == WatchPath::Found::Other) {
            // The start finds another file with its identity (written anew in place, or a new file given
            // its inode number): what is there was never this file's.
            gone.push_back(Gone{next->saved, false});
        } else {
            // Not the file the start found any more (gone, truncated, written anew, or its identity now
            // another file's): what it held then is gone.
            gone.push_back(next->asGone());
        }
        next = _waitingLeft.erase(next);
    }
    return taken;
}

void WatchFiles::seekWaiting()
{
    if (!_waitingToSeek.load()) {
        return;
    }
    std::vector<SavedFile> sought;
    {
        std::lock_guard<std::mutex> guard(_lock);
        _waitingToSeek = false;
        for (const WaitingLeft& waiting : _waitingLeft) {
            if (waiting.toSeek) {
                sought.push_back(waiting.saved);
            }
        }
    }
    std::vector<const SavedFile*> files;
    for (const SavedFile& file : sought) {
        files.push_back(&file);
    }
    const std::vector<Velto::FileStatus> found = findByIdentity(files);
    std::lock_guard<std::mutex> guard(_lock);
    for (std::size_t i = 0; i < sought.size(); ++i) {
        // Taken up meanwhile (at a name of the source), or told where it is by a rename notice.
        const auto waiting = waitingFor(sought[i].identity);
        if (waiting == _waitingLeft.end() || !waiting->toSeek) {
            continue;
        }
        waiting->toSeek = false;
        waiting->lookedAgain = true;
        // Where it is now; one not found is tried once more where it was, and is gone when that fails.
        if (found[i].regularFile) {
            waiting->found = found[i];
        }
    }
}

std::set<std::u16string, PathLess> WatchFiles::pathsWaiting() const
{
    std::set<std::u16string, PathLess> paths;
    for (const WaitingLeft& waiting : _waitingLeft) {
        paths.insert(waiting.saved.path);
    }
    return paths;
}

std::vector<Velto::FileStatus> WatchFiles::findByIdentity(const std::vector<const SavedFile*>& files,
                                                         std::set<std::u16string, PathLess>* unlisted)
{
    std::vector<Velto::FileStatus> found(files.size());
    std::map<std::u16string, std::vector<std::size_t>, PathLess> byDirectory;
    for (std::size_t i = 0; i < files.size(); ++i) {
        byDirectory[directoryOf(files[i]->path)].push_back(i);
    }
    for (const auto& directory : byDirectory) {
        const std::u16string& sample = files[directory.second.front()]->path;
        if (directory.first.empty() || directory.first.size() >= sample.size()) {
            continue;
        }
        // Names are joined with the separator the saved path uses.
        std::u16string prefix = directory.first;
        if (!isSeparator(prefix.back())) {
            prefix += sample[directory.first.size()];
        }
        std::vector<Velto::Platform::DirectoryEntry> entries;
        std::error_code error;
        ++_directoriesSearched;
        if (!Velto::Platform::listDirectory(Velto::utf16ToUtf8(directory.first), entries, error)) {
            if (unlisted) {
                unlisted->insert(directory.first);
            }
            continue;
        }
        std::size_t left = directory.second.size();
        for (std::size_t e = 0; e < entries.size() && left != 0; ++e) {
            if (entries[e].symbolicLink) {
                continue;
            }
            const Velto::FileStatus status =
                Velto::Platform::queryFileStatus(prefix + Velto::utf8ToUtf16(entries[e].name));
            if (status.error || !status.regularFile || !status.identity.known()) {
                continue;
            }
            for (const std::size_t i : directory.second) {
                if (!found[i].regularFile && files[i]->identity == status.identity) {
                    found[i] = status;
                    --left;
                }
            }
        }
    }
    return found;
}

void WatchFiles::reportGone(const std::vector<Gone>& gone) const
{
    if (gone.empty()) {
        return;
    }
    // Without a size (a file saved before sizes were) only a file that left, or records held, tell.
    const auto lossOf = [](const Gone& file) {
        return file.saved.size < 0 ? (file.saved.leaving || file.saved.heldByteCount != 0
                                          ? std::string("what was not read of it is lost")
                                          : std::string())
                                   : file.saved.lossText("of it", file.atLeast);
    };
    std::vector<const SavedFile*> lost;
    std::int64_t bytes = 0;
    std::size_t records = 0;
    bool atLeast = false;
    const Gone* first = nullptr;
    for (const Gone& file : gone) {
        if (lossOf(file).empty()) {
            continue;
        }
        first = first ? first : &file;
        lost.push_back(&file.saved);
        bytes += file.saved.lostBytes();
        records += file.saved.heldRecords.size();
        atLeast = atLeast || file.saved.size < 0 || file.atLeast;
    }
    if (lost.empty()) {
        return;
    }
    const std::string source = _directive ? _directive->getUuid() : std::string();
    if (lost.size() == 1) {
        VELTO_LOG(lg, WARNING) << "Log file " << Velto::utf16ToUtf8(lost.front()->path) << " of log source " << source
                               << " was renamed or moved away before it was read to its end and cannot be found "
                                  "again in its directory: "
                               << lossOf(*first);
        return;
    }
    std::string what;
    if (bytes > 0) {
        what = (atLeast ? "at least " : "") + std::to_string(bytes) + " bytes of them were not read";
    }
    if (records != 0) {
        what += (what.empty() ? "" : " and ") + std::to_string(records) + " records read before were not sent yet";
    }
    what = what.empty() ? std::string("what was not read of them is lost")
                        : what + (bytes > 0 && records != 0 ? ": both are lost" : " and are lost");
    // A line of bounded length, however many files.
    constexpr std::size_t named = 10;
    std::string names;
    for (std::size_t i = 0; i < lost.size() && i < named; ++i) {
        names += (i == 0 ? "" : ", ") + Velto::utf16ToUtf8(lost[i]->path);
    }
    if (lost.size() > named) {
        names += " and " + std::to_string(lost.size() - named) + " more";
    }
    VELTO_LOG(lg, WARNING) << lost.size() << " log files of log source " << source
                           << " were renamed or moved away before they were read to their end and cannot be found "
                              "again in their directory: "
                           << what << " (" << names << ")";
}

std::vector<std::shared_ptr<WatchPath>> WatchFiles::getFiles() const
{
    std::lock_guard<std::mutex> guard(_lock);
    std::vector<std::shared_ptr<WatchPath>> files;
    for (const auto& directory : _directories) {
        for (const auto& file : directory.second) {
            files.push_back(file.second);
        }
    }
    return files;
}

std::shared_ptr<WatchPath> WatchFiles::findFile(const std::u16string& path) const
{
    std::lock_guard<std::mutex> guard(_lock);
    const auto directory = _directories.find(directoryOf(path));
    if (directory == _directories.end()) {
        return nullptr;
    }
    const auto file = directory->second.find(path);
    return file == directory->second.end() ? nullptr : file->second;
}

std::size_t WatchFiles::leavingCount() const
{
    std::lock_guard<std::mutex> guard(_lock);
    return _leaving.size();
}

}  // namespace LogAudit
