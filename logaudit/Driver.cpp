#include "logaudit/Driver.h"

#include <algorithm>
#include <cstdio>
#include <set>

#include <boost/thread/exceptions.hpp>
#include <boost/thread/lock_guard.hpp>

#include "logaudit/Event.h"
#include "logaudit/LogTypes.h"
#include "logaudit/NCREvent.h"
#include "logaudit/watch/Watch.h"
#include "logaudit/watch/WatchFiles.h"
#include "logaudit/records/WatchMatch.h"
#include "logaudit/watch/WatchPath.h"
#include "velto/base/Log.h"
#include "velto/base/common.h"
#include "velto/filesystem/FileSystemFilter.h"
#include "velto/filesystem/FileSystemObserver.h"
#include "velto/platform/files/Process.h"
#include "velto/queues/Queue.h"

namespace LogAudit {

namespace {

Velto::log::Logger lg("---");

const std::int32_t IIS_WEB_LOG = 5;

Driver::Options withDefaults(Driver::Options options)
{
    if (!options.runProgram) {
        options.runProgram = &Velto::Platform::runProgram;
    }
    if (!options.makeQueue) {
        options.makeQueue = &Velto::Platform::DirectoryWatch::systemQueue;
    }
    return options;
}

}  // namespace

Driver::Driver(std::shared_ptr<Configuration> configuration, Velto::EventSink& sink)
    : Driver(std::move(configuration), sink, Options())
{
}

Driver::Driver(std::shared_ptr<Configuration> configuration, Velto::EventSink& sink, Options options)
    : Velto::Driver<Configuration>(std::move(configuration), sink), _options(withDefaults(std::move(options))),
      _monitor(_options.monitor), _directoryWatch(_options.makeQueue), _positions(_options.positionsFile)
{
    _sink.setRoomListener([this] { wake(); });
}

Driver::~Driver()
{
    // A thread left running would read through this object after it is gone: it is ended here even
    // though the owner should have stopped the driver.
    _sink.setRoomListener(nullptr);
    _running = false;
    wake();
    try {
        _monitor.stop();
        if (_thread.joinable() && _thread.get_id() != boost::this_thread::get_id()) {
            _thread.join();
        }
        releaseWatches();
    } catch (const std::exception& e) {
        VELTO_LOG(lg, ERROR) << "Error: " << e.what();
    }
}

void Driver::start()
{
    {
        boost::lock_guard<Configuration> guard(*_configuration);
        for (const auto& entry : _configuration->entriesNotTaken()) {
            VELTO_LOG(lg, WARNING) << entry;
        }
        _hostText = std::make_shared<const std::string>(_configuration->getHostText());
        rebuildWatches();
    }
    reached(Options::Step::Rebuilt);
    // A start is where every change of settings is applied (a file let go of or taken back, a source
    // in the place of another): saved now, it is what a process killed before the next save on the
    // clock starts from, not the positions of before the change. Any name may have come while the
    // driver was stopped: the files let go of that were away are looked for again.
    tellFilesLetGo(Velto::Platform::DirectoryWatch::Changes(), true);
    savePositions();
    reached(Options::Step::Starting);
    _monitor.start();
    // Watched before the thread runs, so that a file made right after the start is not missed.
    followDirectories();
    _running = true;
    if (_thread.joinable()) {
        _thread.detach();
    }
    _thread = boost::thread([this] { runSafely(); });
}

void Driver::stop()
{
    _running = false;
    wake();
    _monitor.stop();
    if (_thread.joinable() && _thread.get_id() == boost::this_thread::get_id()) {
        throw boost::thread_resource_error(static_cast<int>(std::errc::resource_deadlock_would_occur),
                                           "The log driver cannot stop its own thread");
    }
    if (_thread.joinable()) {
        _thread.join();
    }
    savePositions();
    releaseWatches();
    reached(Options::Step::Stopped);
}

void Driver::reached(Options::Step step) const
{
    if (_options.atStep) {
        _options.atStep(step);
    }
}

void Driver::interrupt()
{
    _monitor.interrupt();
}

void Driver::resume()
{
    _active = true;
    wake();
}

void Driver::pause()
{
    _active = false;
}

void Driver::wake()
{
    _directoryWatch.wake();
}

void Driver::rebuildWatches()
{
    // Positions saved by an earlier run of the process; registries kept in memory since the last stop
    // are newer and win.
    SavedPositions restored = _positions.load();
    {
        std::lock_guard<std::mutex> maps(_mapsMutex);
        for (auto& moved : _movedBack) {
            restored[moved.first] = std::move(moved.second);
        }
        _movedBack.clear();
        _restored = std::move(restored);
        _restoredSources = _positions.sources();
        _restoreAll = _positions.damaged();
    }
    takeOverReplacedSources();
    {
        // A file another source saved is that source's, never a copy of this one's.
        std::lock_guard<std::mutex> maps(_mapsMutex);
        for (const auto& source : _restored) {
            for (const SavedFile& file : source.second) {
                if (file.identity.known()) {
                    _restoredFiles.emplace_back(source.first, file.identity);
                }
            }
        }
    }
    for (const auto& directive : _configuration->getDirectives()) {
        if (!directive || directive->stateNumber() == 0) {
            continue;
        }
        if (directive->getLogType().first == IIS_WEB_LOG && _configuration->getIISLogFlush()) {
            _iisFlush = true;
        }
        createWatch(directive);
    }
    // A source switched off or skipped keeps its registry or saved positions, to read on from them
    // when it comes back under its uuid.
    const std::set<std::string> aside = sourcesSetAside();
    const auto keepAside = [&aside](auto& map) {
        for (auto entry = map.begin(); entry != map.end();) {
            entry = aside.count(entry->first) != 0 ? std::next(entry) : map.erase(entry);
        }
    };
    std::lock_guard<std::mutex> maps(_mapsMutex);
    keepAside(_savedFiles);
    keepAside(_restored);
    keepAside(_restoredSources);
    _restoredFiles.clear();
    _restoreAll = false;
}

std::set<std::string> Driver::sourcesSetAside() const
{
    std::set<std::string> aside;
    for (const auto& directive : _configuration->getDirectives()) {
        if (directive && directive->stateNumber() == 0) {
            aside.insert(directive->getUuid());
        }
    }
    for (const auto& entry : _configuration->skippedEntries("Log")) {
        if (!entry.uuid.empty()) {
            aside.insert(entry.uuid);
        }
    }
    return aside;
}

std::optional<SavedSource> Driver::placeOf(const std::string& uuid) const
{
    const auto saved = _savedFiles.find(uuid);
    if (saved != _savedFiles.end() && saved->second && saved->second->getDirective()) {
        const auto& directive = *saved->second->getDirective();
        return SavedSource{directive.getDirFilter(), directive.getFileFilter()};
    }
    const auto restored = _restoredSources.find(uuid);
    if (restored != _restoredSources.end()) {
        return restored->second;
    }
    return std::nullopt;
}

void Driver::takeOverReplacedSources()
{
    // A source that is no longer configured but read files before: its registry kept since the last
    // stop (the services restarted with a new configuration), or its positions from the file (the
    // process restarted).
    std::set<std::string> configured = sourcesSetAside();
    for (const auto& directive : _configuration->getDirectives()) {
        if (directive) {
            configured.insert(directive->getUuid());
        }
    }
    std::vector<std::string> gone;
    std::vector<std::pair<std::string, std::shared_ptr<WatchFiles>>> removed;
    {
        std::lock_guard<std::mutex> maps(_mapsMutex);
        for (const auto& entry : _savedFiles) {
            if (configured.count(entry.first) == 0) {
                gone.push_back(entry.first);
            }
        }
        for (const auto& entry : _restored) {
            if (configured.count(entry.first) == 0 && _savedFiles.count(entry.first) == 0) {
                gone.push_back(entry.first);
            }
        }
        // A source put in the place of another on the same directory and file filter (edited under
        // another uuid, or pushed again by a manager) goes on where the other was, as a source that
        // keeps its uuid does: its backlog is neither skipped nor read twice.
        for (const auto& directive : _configuration->getDirectives()) {
            if (!directive || directive->stateNumber() == 0 || gone.empty()) {
                continue;
            }
            const std::string uuid = directive->getUuid();
            if (_savedFiles.count(uuid) != 0 || _restored.count(uuid) != 0) {
                continue;
            }
            const SavedSource place{directive->getDirFilter(), directive->getFileFilter()};
            const auto other = std::find_if(gone.begin(), gone.end(), [&](const std::string& old) {
                const auto oldPlace = placeOf(old);
                return oldPlace && *oldPlace == place;
            });
            if (other == gone.end()) {
                continue;
            }
            const std::string old = *other;
            gone.erase(other);
            const auto saved = _savedFiles.find(old);
            if (saved != _savedFiles.end()) {
                _savedFiles[uuid] = saved->second;
                _savedFiles.erase(old);
            }
            const auto positions = _restored.find(old);
            if (positions != _restored.end()) {
                _restored[uuid] = std::move(positions->second);
                _restored.erase(old);
            }
            _handedOver[old] = uuid;
            VELTO_LOG(lg, INFO) << "Log source " << uuid << " takes the place of log source " << old
                                << " on the same directory and file filter and reads on where it was";
        }
        for (const auto& old : gone) {
            const auto saved = _savedFiles.find(old);
            removed.emplace_back(old, saved == _savedFiles.end() ? nullptr : saved->second);
        }
    }
    for (const auto& entry : removed) {
        std::vector<SavedFile> files;
        if (entry.second) {
            files = entry.second->save();
        } else {
            std::lock_guard<std::mutex> maps(_mapsMutex);
            const auto positions = _restored.find(entry.first);
            if (positions != _restored.end()) {
                files = positions->second;
            }
        }
        reportRemoved(entry.first, files);
    }
}

void Driver::reportRemoved(const std::string& uuid, std::vector<SavedFile> files)
{
    // The files may have grown since their positions were saved.
    std::vector<std::string> losses;
    for (SavedFile& file : files) {
        // What a file let go of still held was left out on purpose.
        if (file.letGo) {
            continue;
        }
        const Velto::FileStatus now = Velto::Platform::queryFileStatus(file.path);
        if (!now.error && now.identity == file.identity && now.size != Velto::FileStatus::UNKNOWN_SIZE &&
            static_cast<std::int64_t>(now.size) > file.size) {
            file.size = static_cast<std::int64_t>(now.size);
        }
        const std::string loss = file.lossText("of " + Velto::utf16ToUtf8(file.path));
        if (!loss.empty()) {
            losses.push_back(loss);
        }
    }
    if (losses.empty()) {
        return;
    }
    // A source that held many files is told in a line of bounded length.
    constexpr std::size_t named = 10;
    std::string text;
    for (std::size_t i = 0; i < losses.size() && i < named; ++i) {
        text += (i == 0 ? "" : "; ") + losses[i];
    }
    if (losses.size() > named) {
        text += "; and " + std::to_string(losses.size() - named) + " more files hold lines it had not read";
    }
    VELTO_LOG(lg, WARNING) << "Log source " << uuid << " was removed while its files held lines it had not read: "
                           << text;
}

void Driver::createWatch(const std::shared_ptr<WatchDirective>& directive)
{
    if (!directive) {
        return;
    }
    const std::string uuid = directive->getUuid();

    // The source's current watch goes out of use first, so that its observer no longer feeds the
    // registry the new watch takes over.
    std::shared_ptr<Watch> old;
    {
        std::lock_guard<std::mutex> pass(_passMutex);
        std::lock_guard<std::mutex> maps(_mapsMutex);
        const auto found = _allWatches.find(uuid);
        if (found != _allWatches.end()) {
            old = found->second;
            _allWatches.erase(found);
        }
        _polledWatches.erase(uuid);
    }
    std::shared_ptr<WatchFiles> files;
    if (old) {
        _monitor.removeObserver(old->getObserver());
        std::lock_guard<std::mutex> maps(_mapsMutex);
        files = old->getFiles();
        old->teardown();
    }
    std::vector<SavedFile> restored;
    bool known = false;
    {
        std::lock_guard<std::mutex> maps(_mapsMutex);
        if (!files) {
            const auto saved = _savedFiles.find(uuid);
            if (saved != _savedFiles.end()) {
                files = saved->second;
                _savedFiles.erase(saved);
            }
        }
        const auto positions = _restored.find(uuid);
        if (positions != _restored.end()) {
            if (!files) {
                restored = positions->second;
                known = true;
            }
            _restored.erase(positions);
        } else if (!files && _restoreAll) {
            // The saved positions could not be read whole: this source may have been in them, so
            // its files are read from their start rather than from their end.
            known = true;
        }
    }
    if (!files && known) {
        files = restoreFiles(directive, restored);
    }
    const bool fresh = !files;
    if (fresh) {
        files = std::make_shared<WatchFiles>(_options.clock);
        files->setOthersFollow(
            [this, uuid](const Velto::FileIdentity& identity) { return othersFollow(uuid, identity); });
    }
    if (directive->stateNumber() == 0) {
        // Switched off: no watch, but the registry waits for the source to be switched on again.
        std::lock_guard<std::mutex> maps(_mapsMutex);
        _savedFiles[uuid] = files;
        return;
    }

    files->setDirective(directive);
    auto watch = std::make_shared<Watch>(
        files, [this](const std::shared_ptr<WatchMatch>& matcher) { return onRecords(matcher); },
        static_cast<std::uint32_t>(_configuration->getMaxMessageSize()), _configuration->getFileCheckPast());
    watch->setObserverSetup([this](Velto::FileSystemObserver& observer) { _monitor.prepare(observer); });
    bool made = false;
    try {
        made = watch->setup(directive);
    } catch (const std::exception& e) {
        VELTO_LOG(lg, ERROR) << "Failed to create watch directive: " << e.what();
    }
    if (!made) {
        VELTO_LOG(lg, ERROR) << "Failed to create watch";
        watch->teardown();
        std::lock_guard<std::mutex> maps(_mapsMutex);
        _savedFiles[uuid] = files;
        return;
    }
    watch->setFilters(_configuration->getFilters());
    _monitor.addObserver(watch->getObserver());

    {
        std::lock_guard<std::mutex> maps(_mapsMutex);
        _allWatches[uuid] = watch;
        if (directive->stateNumber() == 1) {
            _polledWatches[uuid] = watch;
            _notInForce.erase(uuid);
        } else if (fresh) {
            _notInForce.insert(uuid);
        }
    }
    // A pass that ran while the source was out of the maps let its directory's notifications go:
    // the next pass, at once, watches the directory again and reads every file.
    if (_running) {
        wake();
    }
}

std::shared_ptr<WatchFiles> Driver::restoreFiles(const std::shared_ptr<WatchDirective>& directive,
                                                 const std::vector<SavedFile>& saved)
{
    auto files = std::make_shared<WatchFiles>(_options.clock);
    files->setOthersFollow([this, uuid = directive->getUuid()](const Velto::FileIdentity& identity) {
        return othersFollow(uuid, identity);
    });
    files->setDirective(directive);
    std::vector<Velto::FileIdentity> othersSaved;
    {
        std::lock_guard<std::mutex> maps(_mapsMutex);
        for (const auto& file : _restoredFiles) {
            if (file.first != directive->getUuid()) {
                othersSaved.push_back(file.second);
            }
        }
    }
    files->restore(saved, othersSaved);
    return files;
}

std::shared_ptr<Watch> Driver::findWatch(const std::string& uuid) const
{
    const auto found = _allWatches.find(uuid);
    return found == _allWatches.end() ? nullptr : found->second;
}

std::string Driver::getMatchingFiles(const std::shared_ptr<WatchDirective>& directive)
{
    if (!directive) {
        return std::string();
    }
    std::lock_guard<std::mutex> maps(_mapsMutex);
    const auto watch = findWatch(directive->getUuid());
    return watch ? watch->getMatchingFilesText() : std::string();
}

std::string Driver::getWatchErrors(const std::shared_ptr<WatchDirective>& directive)
{
    if (!directive) {
        return std::string();
    }
    std::lock_guard<std::mutex> maps(_mapsMutex);
    const auto watch = findWatch(directive->getUuid());
    return watch ? watch->getErrorsText() : std::string();
}

std::vector<std::string> Driver::watchedSources() const
{
    std::lock_guard<std::mutex> maps(_mapsMutex);
    std::vector<std::string> uuids;
    for (const auto& entry : _allWatches) {
        uuids.push_back(entry.first);
    }
    return uuids;
}

std::uint64_t Driver::directoriesListed() const
{
    std::lock_guard<std::mutex> maps(_mapsMutex);
    std::uint64_t listed = 0;
    for (const auto& entry : _allWatches) {
        if (const auto& observer = entry.second->getObserver()) {
            listed += observer->listings();
        }
        if (const auto& files = entry.second->getFiles()) {
            listed += files->directoriesSearched();
        }
    }
    for (const auto& entry : _savedFiles) {
        if (entry.second) {
            listed += entry.second->directoriesSearched();
        }
    }
    return listed;
}

std::vector<std::string> Driver::polledSources() const
{
    std::lock_guard<std::mutex> maps(_mapsMutex);
    std::vector<std::string> uuids;
    for (const auto& entry : _polledWatches) {
        uuids.push_back(entry.first);
    }
    return uuids;
}

void Driver::runSafely()
{
    try {
        run();
    } catch (const std::exception& e) {
        VELTO_LOG(lg, ERROR) << "Error: " << e.what();
    } catch (...) {
        VELTO_LOG(lg, ERROR) << "Error: unknown exception in the log driver";
    }
}

void Driver::run()
{
    while (_running) {
        bool more = false;
        const bool whole = _wholePass;
        const auto began = _options.clock.steady();
        try {
            // A directory scanned now may have brought files no notification named.
            const bool scanned = followDirectories();
            const WatchFiles::Named* named = whole || scanned ? nullptr : &_named;
            if (_active) {
                if (_iisFlush) {
                    flushLogBuffer();
                }
                more = pollWatches(named);
            } else {
                lookAtWatches(named);
            }
            // A registry that took or let go of a file no name told of (the monitor's scan) is
            // looked for every OPEN_FILES_EVERY, not at every pass.
            if (!_openFilesStale && !scanned && _options.clock.steady() - _openFilesAt >= OPEN_FILES_EVERY) {
                _openFilesStale = followedFilesChanged();
                _openFilesAt = _options.clock.steady();
            }
            if (_openFilesStale || scanned) {
                watchOpensOfFollowedFiles();
            } else if (!_namedForOpens.empty()) {
                watchOpensOfNamedFiles();
            }
            reportUnwatchedOpens();
            // Also while reading waits: a look follows files renamed away meanwhile, and a process
            // that ends without a stop finds them again only in a saved state.
            if (_options.clock.steady() - _lastSave >= _options.saveInterval) {
                savePositions();
            }
        } catch (const std::exception& e) {
            // The next pass tries again; a failure never ends the thread.
            VELTO_LOG(lg, ERROR) << "Error: " << e.what();
            more = false;
        }
        if (whole) {
            _lastWholePass = began;
        }
        ++_passes;
        if (!_running) {
            break;
        }
        // With more data waiting there is no wait, but what the directories said meanwhile is still
        // taken up, at most every LOOK_WHILE_READING: a pass behind a busy queue reads little, and
        // the look costs system calls that would otherwise be paid per pass. Without, the wait lasts
        // until the next whole pass, or the first notification; a write that comes within
        // LOOK_WHILE_READING of the last look waits for the rest of it, with whatever follows, unless
        // a name came or went lately.
        const auto now = _options.clock.steady();
        if (more && now < _nextLook) {
            _wholePass = true;
            continue;
        }
        const auto toMilliseconds = [](std::chrono::steady_clock::duration time) {
            return time.count() <= 0 ? std::chrono::milliseconds(0)
                                     : std::chrono::ceil<std::chrono::milliseconds>(time);
        };
        Velto::Platform::DirectoryWatch::Changes changes;
        std::chrono::steady_clock::time_point after;
        // A wait that brought only opens of files with nothing new for a pass (a program that reads
        // the directory's files over and over) is followed by the next wait, not by a pass; what the
        // opens say of a copy under way still starts the prompt take-up of writes.
        do {
            const auto waited = _options.clock.steady();
            std::chrono::milliseconds limit(0);
            std::chrono::milliseconds quiet(0);
            if (!more) {
                limit = toMilliseconds(_lastWholePass + _options.pollInterval - waited);
                if (_trees.missingLately(waited)) {
                    limit = std::min(limit, std::chrono::milliseconds(LOOK_WHILE_READING));
                }
                if (waited >= _promptUntil) {
                    quiet = toMilliseconds(_nextLook - waited);
                }
            }
            changes = _directoryWatch.wait(limit, quiet);
            after = _options.clock.steady();
            if (namesASourceTakes(changes) || opensFollowedFiles(changes) ||
                (after < _promptUntil && writesBesideFollowedFiles(changes))) {
                _promptUntil = after + PROMPT_AFTER_NAMES;
            }
        } while (_running && !more && after - _lastWholePass < _options.pollInterval && onlyOpens(changes) &&
                 !opensBringNews(changes));
        _nextLook = after + LOOK_WHILE_READING;
        // Lost notices may hide any number of files come or gone, and so does a source's own directory
        // that went (scanned whole, see lookAgain); a directory that came or went in a tree brings or
        // takes the files its look reports, and a name that came or went its own file only.
        _openFilesStale = _openFilesStale || changes.lost;
        if (changes.lost) {
            _trees.lookAgainAtAll();
        }
        _trees.went(changes.whole, after);
        _namedForOpens.insert(changes.named.begin(), changes.named.end());
        for (const auto& rename : changes.renamed) {
            _namedForOpens.insert(rename.first);
            _namedForOpens.insert(rename.second);
        }
        if (_namedForOpens.size() > NAMED_FOR_OPENS_KEPT) {
            _openFilesStale = true;
        }
        _wholePass =
            more || changes.woken || changes.lost || after - _lastWholePass >= _options.pollInterval;
        try {
            tellFilesLetGo(changes, changes.lost);
        } catch (const std::exception& e) {
            VELTO_LOG(lg, ERROR) << "Error: " << e.what();
        }
        try {
            lookAgain(changes, _wholePass);
        } catch (const std::exception& e) {
            VELTO_LOG(lg, ERROR) << "Error: " << e.what();
            _wholePass = true;
        }
    }
}

bool Driver::namesASourceTakes(const Velto::Platform::DirectoryWatch::Changes& changes) const
{
    if (changes.named.empty() && changes.renamed.empty()) {
        return false;
    }
    // Under the maps' lock, as a source saved on its page tears its old watch down under it.
    std::lock_guard<std::mutex> maps(_mapsMutex);
    const auto taken = [this](const std::string& path) {
        const std::u16string name = Velto::utf8ToUtf16(path);
        return std::any_of(_polledWatches.begin(), _polledWatches.end(),
                           [&name](const auto& entry) { return entry.second->takesName(name); });
    };
    return std::any_of(changes.named.begin(), changes.named.end(), taken) ||
           std::any_of(changes.renamed.begin(), changes.renamed.end(),
                       [&taken](const auto& rename) { return taken(rename.first) || taken(rename.second); });
}

bool Driver::opensFollowedFiles(const Velto::Platform::DirectoryWatch::Changes& changes) const
{
    if (changes.held.empty()) {
        return false;
    }
    std::lock_guard<std::mutex> maps(_mapsMutex);
    return std::any_of(changes.held.begin(), changes.held.end(), [this](const std::string& path) {
        const std::u16string name = Velto::utf8ToUtf16(path);
        return std::any_of(_polledWatches.begin(), _polledWatches.end(),
                           [&name](const auto& entry) { return entry.second->follows(name); });
    });
}

bool Driver::onlyOpens(const Velto::Platform::DirectoryWatch::Changes& changes)
{
    return !changes.lost && !changes.woken && changes.named.empty() && changes.renamed.empty() &&
           changes.written.empty() && changes.whole.empty() && changes.directoryNames.empty() &&
           (!changes.opened.empty() || !changes.held.empty());
}

bool Driver::opensBringNews(const Velto::Platform::DirectoryWatch::Changes& changes)
{
    std::set<std::string> paths(changes.opened.begin(), changes.opened.end());
    paths.insert(changes.held.begin(), changes.held.end());
    bool news = false;
    for (const auto& path : paths) {
        const std::u16string name = Velto::utf8ToUtf16(path);
        // The one look an open costs.
        Velto::FileStatus status = Velto::Platform::queryFileStatus(name);
        {
            // A file a source follows, or reads on under another name (renamed away, or the copy of a
            // truncated file); any other file is nobody's business.
            std::lock_guard<std::mutex> maps(_mapsMutex);
            const bool known =
                std::any_of(_polledWatches.begin(), _polledWatches.end(), [&name, &status](const auto& entry) {
                    const auto& files = entry.second->getFiles();
                    return entry.second->follows(name) ||
                           (!status.error && files && files->followsFile(status.identity));
                });
            if (!known) {
                continue;
            }
        }
        // Unchanged since an open of it was last looked at, and read then: nothing new (a write, or
        // a truncation, is told as a write besides). Otherwise the pass reads it and finds a
        // truncation, and the next open that finds it so again costs this look alone.
        const auto looked = _openLooks.find(path);
        if (looked != _openLooks.end() && !status.error && looked->second.identity == status.identity &&
            looked->second.size == status.size && looked->second.lastWriteTime == status.lastWriteTime) {
            continue;
        }
        if (_openLooks.size() >= OPEN_LOOKS_KEPT) {
            _openLooks.clear();
        }
        _openLooks[path] = std::move(status);
        news = true;
    }
    return news;
}

bool Driver::writesBesideFollowedFiles(const Velto::Platform::DirectoryWatch::Changes& changes) const
{
    if (changes.written.empty()) {
        return false;
    }
    std::lock_guard<std::mutex> maps(_mapsMutex);
    return std::any_of(changes.written.begin(), changes.written.end(), [this](const std::string& path) {
        const std::u16string name = Velto::utf8ToUtf16(path);
        bool beside = false;
        for (const auto& entry : _polledWatches) {
            if (entry.second->follows(name)) {
                return false;
            }
            beside = beside || entry.second->takesName(name);
        }
        return beside;
    });
}

bool Driver::followDirectories()
{
    // Taken into a vector kept from pass to pass, whose room stays: a pass allocates nothing.
    {
        std::lock_guard<std::mutex> maps(_mapsMutex);
        _observers.clear();
        for (const auto& entry : _polledWatches) {
            if (const auto& observer = entry.second->getObserver()) {
                _observers.push_back(observer);
            }
        }
    }
    const auto followed = _trees.follow(_observers, _options.clock.steady());
    _openFilesStale = _openFilesStale || followed.treesChanged;
    // Names may have come unseen in a directory watched only now (a tree taken up, a directory back
    // after it went or once room was found for its watch, one below a source's own that came).
    if (followed.treesChanged || followed.scanned || !followed.watched.empty()) {
        Velto::Platform::DirectoryWatch::Changes watched;
        watched.directoryNames.insert(followed.watched.begin(), followed.watched.end());
        tellFilesLetGo(watched, followed.treesChanged || followed.scanned);
    }
    // What the looks at new directories found, the next pass reads; the opens of the files followed
    // in a directory watched now are told (a name made there before its watch told nothing).
    for (const auto& path : followed.found) {
        _named.insert(path);
        _namedForOpens.insert(Velto::utf16ToUtf8(path));
    }
    if (!followed.watched.empty()) {
        std::lock_guard<std::mutex> maps(_mapsMutex);
        for (const auto& directory : followed.watched) {
            for (const auto& entry : _polledWatches) {
                if (const auto& files = entry.second->getFiles()) {
                    for (const auto& path : files->pathsIn(Velto::utf8ToUtf16(directory))) {
                        _namedForOpens.insert(Velto::utf16ToUtf8(path));
                    }
                }
            }
        }
    }
    return followed.scanned;
}

void Driver::watchOpensOfFollowedFiles()
{
    std::vector<std::shared_ptr<WatchFiles>> sources;
    {
        std::lock_guard<std::mutex> maps(_mapsMutex);
        for (const auto& entry : _polledWatches) {
            if (entry.second->getObserver() && entry.second->getFiles()) {
                sources.push_back(entry.second->getFiles());
            }
        }
    }
    // The files in watched directories, at any level: only their notices can say when a file's
    // opens are to be watched again.
    std::map<std::string, std::set<std::string>> files;
    _followedFiles = 0;
    for (const auto& source : sources) {
        for (const auto& file : source->getFiles()) {
            ++_followedFiles;
            const std::u16string& path = file->getPath();
            const std::string directory = watchedDirectoryOf(path);
            if (!directory.empty()) {
                files[directory].insert(Velto::utf16ToUtf8(Velto::FileSystemFilter::fileName(path)));
            }
        }
    }
    _directoryWatch.watchOpens(files);
    _openFilesStale = false;
    _filesVersions = filesVersions();
    _namedForOpens.clear();
    _openFilesAt = _options.clock.steady();
}

std::vector<std::pair<const WatchFiles*, std::uint64_t>> Driver::filesVersions() const
{
    std::vector<std::pair<const WatchFiles*, std::uint64_t>> versions;
    std::lock_guard<std::mutex> maps(_mapsMutex);
    for (const auto& entry : _polledWatches) {
        if (const auto& files = entry.second->getFiles()) {
            versions.emplace_back(files.get(), files->filesVersion());
        }
    }
    return versions;
}

bool Driver::followedFilesChanged() const
{
    return filesVersions() != _filesVersions;
}

std::string Driver::watchedDirectoryOf(const std::u16string& path) const
{
    // As the directory was given to the watch: a source's own directory may end in a separator.
    const std::string directory = Velto::utf16ToUtf8(directoryOf(path));
    for (const std::string& given : {directory, directory + "/", directory + "\\"}) {
        if (_directoryWatch.watches(given)) {
            return given;
        }
    }
    return std::string();
}

void Driver::watchOpensOfNamedFiles()
{
    std::lock_guard<std::mutex> maps(_mapsMutex);
    for (const auto& path : _namedForOpens) {
        const std::u16string name = Velto::utf8ToUtf16(path);
        const std::string directoryText = watchedDirectoryOf(name);
        const bool followed =
            !directoryText.empty() &&
            std::any_of(_polledWatches.begin(), _polledWatches.end(),
                        [&name](const auto& entry) { return entry.second->follows(name); });
        if (followed) {
            _directoryWatch.watchOpensOf(directoryText, Velto::utf16ToUtf8(Velto::FileSystemFilter::fileName(name)));
        } else {
            _directoryWatch.unwatchOpensOf(path);
        }
    }
    _namedForOpens.clear();
}

void Driver::reportUnwatchedOpens()
{
    // Without the names' queues no directory is watched, and the files of none are told: none of the
    // followed files has its opens watched, for want of a notification instance.
    const bool queueRefused = !_directoryWatch.usable() || _directoryWatch.opensQueueRefused();
    const std::size_t unwatched = _directoryWatch.usable() ? _directoryWatch.opensUnwatched() : _followedFiles;
    if (unwatched != 0 && !_opensUnwatchedSaid) {
        _opensUnwatchedSaid = true;
        VELTO_LOG(lg, WARNING) << "The opens of " << unwatched << " followed log files are not watched: "
                               << (queueRefused
                                       ? "the system's limit of notification instances, "
                                         "fs.inotify.max_user_instances, is reached"
                                       : "the system's limit of watches, fs.inotify.max_user_watches, is reached, "
                                         "and the log directories come first")
                               << ". A copy made of one of these files (a copy-and-truncate) may be missed, with "
                                  "the lines written while it is made, until they are watched again";
    } else if (unwatched == 0 && _opensUnwatchedSaid) {
        _opensUnwatchedSaid = false;
        VELTO_LOG(lg, WARNING) << "The opens of every followed log file are watched again";
    }
}

void Driver::lookAgain(const Velto::Platform::DirectoryWatch::Changes& changes, bool whole)
{
    _named.clear();
    if (!changes.any() || !_running) {
        return;
    }
    if (changes.lost) {
        const auto now = _options.clock.steady();
        if (!_lostAt || now - *_lostAt >= LOST_EPISODE) {
            VELTO_LOG(lg, WARNING) << "Change notifications of the log directories were lost (too many at once): "
                                      "every log directory is looked at again, and again at every loss until "
                                      "none was lost for a minute";
        }
        _lostAt = now;
        _monitor.scanAll();
        return;
    }
    if (!whole) {
        for (const auto* paths : {&changes.named, &changes.written, &changes.opened, &changes.held}) {
            for (const auto& path : *paths) {
                _named.insert(Velto::utf8ToUtf16(path));
            }
        }
    }
    std::vector<std::u16string> named;
    for (const auto& path : changes.named) {
        named.push_back(Velto::utf8ToUtf16(path));
    }
    // The pass lock keeps the watches in use meanwhile (a source saved from its page waits).
    std::lock_guard<std::mutex> pass(_passMutex);
    // The sources that list a directory that changed: a source's own, or one below it.
    std::vector<std::pair<std::shared_ptr<Watch>, std::shared_ptr<Velto::FileSystemObserver>>> watches;
    {
        std::lock_guard<std::mutex> maps(_mapsMutex);
        for (const auto& entry : _polledWatches) {
            const auto& observer = entry.second->getObserver();
            if (observer && _trees.listsAny(observer, changes.directories)) {
                watches.emplace_back(entry.second, observer);
            }
        }
    }
    for (const auto& watch : watches) {
        const auto& observer = watch.second;
        // A file renamed away before the driver got to it is taken up at its new name first, by the
        // sources whose directory it left (each decides whether it followed or selected the file); a
        // name that a source's files took is found by the look.
        for (const auto& rename : changes.renamed) {
            const std::u16string from = Velto::utf8ToUtf16(rename.first);
            if (_trees.lists(observer, Velto::utf16ToUtf8(directoryOf(from))) ||
                samePath(directoryOf(from), observer->getPath())) {
                watch.first->followRenamed(from, Velto::utf8ToUtf16(rename.second));
            }
        }
        if (changes.whole.count(_trees.baseOf(observer)) != 0) {
            // The source's own directory went: what is there now, the scan finds, no notification named.
            observer->scanSafely();
            _wholePass = true;
            _openFilesStale = true;
            continue;
        }
        // A directory that came or went in the tree, or went itself, is looked at on its own.
        std::vector<std::u16string> directories;
        for (const auto* paths : {&changes.directoryNames, &changes.whole}) {
            for (const auto& path : *paths) {
                const std::u16string directory = Velto::utf8ToUtf16(path);
                if (_trees.lists(observer, Velto::utf16ToUtf8(directoryOf(directory)))) {
                    directories.push_back(directory);
                }
            }
        }
        if (!directories.empty()) {
            std::vector<std::u16string> reported;
            if (watch.first->lookAtDirectories(directories, reported)) {
                _wholePass = true;
                _openFilesStale = true;
            }
            for (const auto& path : reported) {
                _named.insert(path);
                _namedForOpens.insert(Velto::utf16ToUtf8(path));
            }
        }
        if (!named.empty()) {
            watch.first->lookAt(named);
        }
    }
}

void Driver::tellFilesLetGo(const Velto::Platform::DirectoryWatch::Changes& changes, bool everyDirectory)
{
    if (!everyDirectory && changes.named.empty() && changes.renamed.empty() && changes.directoryNames.empty() &&
        changes.whole.empty()) {
        return;
    }
    // Most often no registry keeps a file let go of that is away, and a name costs nothing more.
    std::vector<std::shared_ptr<WatchFiles>> registries;
    {
        std::lock_guard<std::mutex> maps(_mapsMutex);
        const auto told = [&registries](const std::shared_ptr<WatchFiles>& files) {
            if (files && files->awaitsNames()) {
                registries.push_back(files);
            }
        };
        for (const auto& entry : _allWatches) {
            told(entry.second->getFiles());
        }
        for (const auto& entry : _savedFiles) {
            told(entry.second);
        }
    }
    if (registries.empty()) {
        return;
    }
    if (everyDirectory) {
        for (const auto& files : registries) {
            files->lookForFilesLetGoAgain();
        }
        return;
    }
    std::vector<std::u16string> names;
    for (const auto& path : changes.named) {
        names.push_back(Velto::utf8ToUtf16(path));
    }
    for (const auto& rename : changes.renamed) {
        names.push_back(Velto::utf8ToUtf16(rename.second));
    }
    std::vector<std::u16string> trees;
    for (const auto* paths : {&changes.directoryNames, &changes.whole}) {
        for (const auto& path : *paths) {
            trees.push_back(Velto::utf8ToUtf16(path));
        }
    }
    for (const auto& files : registries) {
        files->namesCame(names, trees);
    }
}

bool Driver::pollWatches(const WatchFiles::Named* named)
{
    std::lock_guard<std::mutex> pass(_passMutex);
    // Every pass, so that sent events do not wait for the next records of a source gone quiet.
    releaseMade();
    std::vector<std::pair<std::string, std::shared_ptr<Watch>>> watches;
    {
        std::lock_guard<std::mutex> maps(_mapsMutex);
        watches.assign(_polledWatches.begin(), _polledWatches.end());
    }
    PassFiles passFiles(*this, watches);
    bool more = false;
    for (const auto& entry : watches) {
        try {
            if (entry.second->poll(named)) {
                more = true;
            }
        } catch (const std::exception& e) {
            VELTO_LOG(lg, ERROR) << "Failed to read the files of log source " << entry.first << ": " << e.what();
        }
    }
    return more;
}

void Driver::lookAtWatches(const WatchFiles::Named* named)
{
    std::lock_guard<std::mutex> pass(_passMutex);
    std::vector<std::pair<std::string, std::shared_ptr<Watch>>> watches;
    {
        std::lock_guard<std::mutex> maps(_mapsMutex);
        watches.assign(_polledWatches.begin(), _polledWatches.end());
    }
    PassFiles passFiles(*this, watches);
    for (const auto& entry : watches) {
        try {
            entry.second->look(named);
        } catch (const std::exception& e) {
            VELTO_LOG(lg, ERROR) << "Failed to look at the files of log source " << entry.first << ": " << e.what();
        }
    }
}

Driver::PassFiles::PassFiles(Driver& driver,
                             const std::vector<std::pair<std::string, std::shared_ptr<Watch>>>& watches)
    : _driver(driver)
{
    for (const auto& entry : watches) {
        if (const auto& files = entry.second->getFiles()) {
            _driver._passFiles.emplace_back(entry.first, files);
        }
    }
}

Driver::PassFiles::~PassFiles()
{
    _driver._passFiles.clear();
}

bool Driver::othersFollow(const std::string& uuid, const Velto::FileIdentity& identity) const
{
    return std::any_of(_passFiles.begin(), _passFiles.end(), [&](const auto& entry) {
        return entry.first != uuid && entry.second->followsFile(identity);
    });
}

Velto::PushResult Driver::onRecords(const std::shared_ptr<WatchMatch>& matcher)
{
    if (!matcher) {
        return Velto::PushResult::Refused;
    }
    const std::shared_ptr<const std::string> path =
        matcher->sharedPathText() ? matcher->sharedPathText() : std::make_shared<const std::string>();
    const WatchDirective::LogTypeValue logType = matcher->getDirective()->getLogType();
    // One type text for the events of this match.
    std::shared_ptr<const std::string> typeName;
    releaseMade();
    while (const WatchMatch::Accepted* accepted = matcher->front()) {
        // A record that a queue refused before is offered again as the same event, so the queues that
        // took it then do not get it twice.
        WatchMatch::Offer& offer = matcher->frontOffer();
        if (!offer.event) {
            const Velto::EventCriticality criticality =
                accepted->second ? accepted->second->getCriticality() : Velto::EventCriticality();
            std::string text = matcher->takeFrontText();
            if (logType.first == NCR::logTypeId) {
                offer.event = std::make_shared<NCR::Event>(path, std::move(text), criticality, _hostText);
            } else {
                if (!typeName) {
                    typeName = std::make_shared<const std::string>(logTypeName(logType));
                }
                offer.event = std::make_shared<Event>(typeName, path, std::move(text), criticality, _hostText);
            }
            static_cast<Event&>(*offer.event).setReadMark(matcher->mark());
        }
        const Velto::PushResult taken = _sink.offer(offer.event, offer.state);
        if (taken == Velto::PushResult::Refused) {
            reportHeldBack(offer.state);
            return taken;
        }
        reportMovingAgain();
        _made.push_back(offer.event);
        const bool remaining = matcher->popFront();
        if (taken == Velto::PushResult::TakenNowFull) {
            return remaining ? Velto::PushResult::Refused : taken;
        }
    }
    return Velto::PushResult::Taken;
}

void Driver::reportHeldBack(const Velto::EventOffer& offer)
{
    std::string outputs;
    for (const auto* refused : {&offer.network.refused, &offer.file.refused}) {
        for (const auto& queue : *refused) {
            if (queue) {
                outputs += (outputs.empty() ? "" : ", ") + queue->configuration().describeTarget();
            }
        }
    }
    if (outputs.empty() || outputs == _heldBackBy) {
        return;
    }
    _heldBackBy = outputs;
    const auto now = _options.clock.steady();
    if (_heldBackSaidAt && now - *_heldBackSaidAt < _options.heldBackReportInterval) {
        _heldBackSaid = false;
        ++_heldBackUnsaid;
        return;
    }
    _heldBackSaid = true;
    _heldBackSaidAt = now;
    std::string since;
    if (_heldBackUnsaid != 0) {
        since = " (" + std::to_string(_heldBackUnsaid) + " more time(s) since the last report)";
        _heldBackUnsaid = 0;
    }
    VELTO_LOG(lg, WARNING) << "Reading of the log files waits: the queue of output " << outputs
                           << " is full. Nothing is lost; every output gets new events again once it has room"
                           << since;
}

void Driver::reportMovingAgain()
{
    if (_heldBackBy.empty()) {
        return;
    }
    if (_heldBackSaid) {
        VELTO_LOG(lg, WARNING) << "Reading of the log files goes on: the queue of output " << _heldBackBy
                               << " has room again";
    }
    _heldBackSaid = false;
    _heldBackBy.clear();
}

void Driver::releaseMade()
{
    while (!_made.empty() && (_made.front().use_count() == 1 || _made.size() > MADE_LIMIT)) {
        _made.pop_front();
    }
}

void Driver::flushLogBuffer()
{
    const auto now = _options.clock.steady();
    if (_flushRan && now - _lastFlush < _options.flushInterval) {
        return;
    }
    _flushRan = true;
    _lastFlush = now;
    std::fflush(nullptr);
    const std::vector<std::string> arguments = {
        Velto::Platform::systemWindowsDirectory() + "\\System32\\netsh", "http", "flush", "logbuffer"};
    std::error_code error;
    _options.runProgram(arguments, error);
    if (error && !_flushFailureLogged) {
        // The command is absent where there is no IIS; saying so once is enough.
        _flushFailureLogged = true;
        VELTO_LOG(lg, WARNING) << "The IIS log buffer could not be flushed: " << arguments[0] << ": "
                               << error.message();
    }
}

SavedPositions Driver::collectPositions(SavedSources& sources)
{
    std::vector<std::pair<std::string, std::shared_ptr<WatchFiles>>> registries;
    {
        std::lock_guard<std::mutex> maps(_mapsMutex);
        std::set<std::string> watched;
        for (const auto& entry : _allWatches) {
            if (const auto files = registryKept(entry.first, *entry.second)) {
                registries.emplace_back(entry.first, files);
                watched.insert(entry.first);
            }
        }
        for (const auto& entry : _savedFiles) {
            if (watched.count(entry.first) == 0 && entry.second) {
                registries.emplace_back(entry.first, entry.second);
            }
        }
    }
    SavedPositions positions;
    for (const auto& registry : registries) {
        registry.second->trackFilesLetGo();
        positions[registry.first] = registry.second->save();
        if (const auto directive = registry.second->getDirective()) {
            sources[registry.first] = SavedSource{directive->getDirFilter(), directive->getFileFilter()};
        }
    }
    // Sources restored from the file but not watched in this run keep what they had.
    std::lock_guard<std::mutex> maps(_mapsMutex);
    for (const auto& entry : _restored) {
        positions.insert(entry);
    }
    for (const auto& entry : _restoredSources) {
        sources.insert(entry);
    }
    return positions;
}

void Driver::savePositions()
{
    // No pass runs meanwhile, so every file's position is the one its last read committed.
    std::lock_guard<std::mutex> pass(_passMutex);
    _lastSave = _options.clock.steady();
    SavedSources sources;
    const SavedPositions positions = collectPositions(sources);
    _positions.save(positions, sources);
}

void Driver::readAgain(const std::vector<std::shared_ptr<Velto::Event>>& lost)
{
    // The first lost record of each file: the earliest mark of its source and identity.
    std::vector<std::shared_ptr<const ReadMark>> first;
    std::size_t fromFiles = 0;
    std::size_t unmarked = 0;
    for (const auto& event : lost) {
        const auto* logEvent = dynamic_cast<const Event*>(event.get());
        if (!logEvent) {
            continue;
        }
        const std::shared_ptr<const ReadMark>& mark = logEvent->readMark();
        if (!mark) {
            ++unmarked;
            continue;
        }
        ++fromFiles;
        const auto same = std::find_if(first.begin(), first.end(), [&](const std::shared_ptr<const ReadMark>& known) {
            return known->source == mark->source && known->identity == mark->identity;
        });
        if (same == first.end()) {
            first.push_back(mark);
        } else if (mark->position < (*same)->position) {
            *same = mark;
        }
    }
    if (unmarked != 0) {
        VELTO_LOG(lg, ERROR) << unmarked
                             << " log event(s) that came from a cache file could not be kept and cannot be read again";
    }
    if (first.empty()) {
        return;
    }
    if (_running) {
        VELTO_LOG(lg, ERROR) << fromFiles << " log event(s) could not be kept and the log driver still reads: "
                             << "they are not read again";
        return;
    }

    std::lock_guard<std::mutex> pass(_passMutex);
    SavedSources places;
    SavedPositions positions = collectPositions(places);
    std::set<std::string> sources;
    std::size_t files = 0;
    for (const auto& mark : first) {
        SavedFile* file = nullptr;
        const std::string source = currentSource(mark->source);
        const auto registry = positions.find(source);
        if (registry != positions.end()) {
            for (SavedFile& saved : registry->second) {
                if (saved.identity == mark->identity && !saved.letGo) {
                    file = &saved;
                    break;
                }
            }
        }
        if (!file) {
            VELTO_LOG(lg, ERROR) << "Log events of source " << mark->source
                                 << " could not be kept and cannot be read again: their file is no longer followed";
            continue;
        }
        // A file found truncated since was read from its start again already.
        if (mark->position <= file->position) {
            file->position = mark->position;
            // The check was of the bytes before the later position; the file is known by its
            // identity alone now.
            file->check.reset();
            file->pending = mark->pending;
            file->heldRecords.clear();
            file->heldLeftover.clear();
            file->heldByteCount = 0;
        }
        sources.insert(source);
        ++files;
    }
    if (sources.empty()) {
        return;
    }
    VELTO_LOG(lg, WARNING) << "The read positions of " << files << " file(s) move back so that " << fromFiles
                           << " log event(s) that could not be kept are read again at the next start (some lines "
                              "may be sent twice)";
    _positions.save(positions, places);
    // The registries kept in memory are newer than the file and would win at the next start.
    std::lock_guard<std::mutex> maps(_mapsMutex);
    for (const auto& source : sources) {
        _savedFiles.erase(source);
        _movedBack[source] = positions[source];
    }
}

std::string Driver::currentSource(const std::string& uuid) const
{
    // A source may have been taken over more than once; each hand-over names a new uuid.
    std::string current = uuid;
    for (std::size_t step = 0; step <= _handedOver.size(); ++step) {
        const auto next = _handedOver.find(current);
        if (next == _handedOver.end()) {
            break;
        }
        current = next->second;
    }
    return current;
}

void Driver::releaseWatches()
{
    _monitor.clearObservers();
    boost::lock_guard<Configuration> guard(*_configuration);
    dropWatches();
    _iisFlush = false;
}

void Driver::dropWatches()
{
    std::lock_guard<std::mutex> pass(_passMutex);
    std::lock_guard<std::mutex> maps(_mapsMutex);
    for (const auto& entry : _allWatches) {
        const auto files = registryKept(entry.first, *entry.second);
        if (files && _configuration->copyDirective(entry.first)) {
            _savedFiles[entry.first] = files;
        }
        entry.second->teardown();
    }
    _polledWatches.clear();
    _allWatches.clear();
    _notInForce.clear();
}

std::shared_ptr<WatchFiles> Driver::registryKept(const std::string& uuid, const Watch& watch) const
{
    const std::shared_ptr<WatchFiles>& files = watch.getFiles();
    if (!files ||
        (_polledWatches.count(uuid) == 0 && (!files->knowsItsFiles() || _notInForce.count(uuid) != 0))) {
        return nullptr;
    }
    return files;
}

}  // namespace LogAudit
