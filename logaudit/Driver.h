#pragma once
// The engine of the log module. When started it builds one watch per log source that is not switched
// off, registers each watch's observer with its file-system monitor (which the driver owns) and
// runs the driver thread, which polls the watches of the sources that are on. Each poll reads the new
// data of the selected files, cuts it into records and filters them; onRecords turns every accepted
// record into a log event and offers it to the service's event sink.
//
//   monitor thread: every 5 s, each observer scans its directory -> watch keeps its registry current
//   driver thread:  while active: [IIS flush] -> poll each polled watch -> onRecords -> sink.offer
//                   -> no more data waiting: sleep 1 s (or until woken), else go on at once
//                   woken by a change notification of a followed directory (a name came or went, a
//                   file was written to, a followed file was opened and held by another program: a
//                   copy of it may be under way, wherever it goes, and the writes are taken up as
//                   they come for a while): the observers look at the names it gave, then the next
//                   pass (read or look) handles those files only: follows the renames, opens the new
//                   files, reads what was written and finds truncations. Notifications are taken up
//                   at most every 50 ms, so a burst (or a busy writer) costs one pass. A lost
//                   notification is a scan of every directory (one WARNING per episode); a directory
//                   that came or went in a source's tree is looked at on its own with what lies
//                   below it, a source's own directory that went is scanned whole and watched again
//                   as soon as it is back. The 1 s
//                   pass over every file and the 5 s scan stay as the fallback.
//                   while paused: look at each polled watch (renames followed, new files opened, so
//                   that a file renamed away before reading goes on is read then) -> sleep 1 s
//   service thread: start, stop; destination manager: resume, pause (active only gates the thread)
//   web threads:    createWatch after a source was saved, getMatchingFiles, getWatchErrors
//
// Read positions are saved every few seconds while reading, at stop, and at start, which applies
// every change of settings (a kill soon after one starts from it, not from the positions of before
// it); they count the events still in the queues. That holds because those events live on only
// through the queues' cache files, written at shutdown after this driver stopped: when one cannot be
// written, the service hands its events back (readAgain) and the positions move back before them, so
// a saved position never passes an event that is neither delivered nor cached. (A process that is
// killed loses its queues, whatever the positions say.) What a source keeps of a file it let go of is
// checked at each save, a status query per file; such a file found away is looked for in its
// directory again only once a notification names something there (every directory after a loss, a
// directory watched anew, or at a start), not by a listing at every save.
//
// A source keeps its path registry (read positions and pending text) across a rebuild of its watch:
// when it is edited while the driver runs, when the driver is stopped and started, and, through the
// read-positions file in the state directory, when the process restarts; rebuilt with another
// directory or file filter, it lets go of the files it no longer takes. A source switched off is no
// longer polled; it keeps its registry or saved positions, as does an entry the agent skips whose
// stored text gives its uuid, so that switched on or mended it reads on from where it stopped. A
// source put in the place of another on the same directory and file filter (another
// uuid: a manager's or an import's new configuration, a source deleted and one added on the page)
// takes the other's registry or saved positions at the start, so its backlog is read on, once; a
// source removed while its files held lines it had not read is named at the start in one WARNING that
// says how much.
//
// Locks, in the order they are taken: the configuration's lock (start and stop), the pass lock (held
// by the driver thread for one pass over the polled watches and by createWatch while it takes a watch
// out of use), the maps' lock (the watch maps and the saved registries; held briefly), the monitor's
// mutex, an observer's mutex, a registry's lock (the driver thread, and it alone, may take another
// registry's lock under one: see othersFollow). The driver thread never takes the configuration's
// lock. No exception leaves the driver thread.
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <mutex>
#include <deque>
#include <string>
#include <system_error>
#include <vector>

#include <boost/thread/thread.hpp>

#include "logaudit/Configuration.h"
#include "logaudit/watch/ReadPositions.h"
#include "logaudit/watch/WatchFiles.h"
#include "logaudit/directives/WatchDirective.h"
#include "velto/base/Clock.h"
#include "velto/filesystem/FileSystemMonitor.h"
#include "velto/filesystem/TreeWatch.h"
#include "velto/platform/files/DirectoryWatch.h"
#include "velto/service/Driver.h"

namespace LogAudit {

class Watch;
class WatchMatch;

class Driver : public Velto::Driver<Configuration> {
public:
    // Runs a program with its arguments and returns its exit status, or -1 with the error.
    typedef std::function<int(const std::vector<std::string>& arguments, std::error_code& error)> ProgramRunner;

    // What tests replace; the defaults are the product's.
    struct Options {
        Velto::FileSystemMonitor::Options monitor;
        // The sleep of the driver thread when no file has more data waiting.
        std::chrono::milliseconds pollInterval = std::chrono::seconds(1);
        // Read positions are written at least this often while the driver reads (and at stop).
        std::chrono::milliseconds saveInterval = std::chrono::seconds(5);
        // The IIS log-flush command runs at most this often.
        std::chrono::milliseconds flushInterval = std::chrono::seconds(1);
        // A full queue that holds reading back is reported at most this often (with the number of
        // times it was not).
        std::chrono::milliseconds heldBackReportInterval = std::chrono::minutes(1);
        // Runs the flush command (the platform's posix_spawn by default).
        ProgramRunner runProgram;
        // Makes the directory watch's notification queues (the system's by default).
        Velto::Platform::DirectoryWatch::QueueMaker makeQueue;
        // The read-positions file (the state directory's by default).
        std::string positionsFile;
        // The time of the intervals above and of the files' waits and looks (the date-based sources'
        // filters read monitor.clock).
        Velto::Clock clock;
        // The steps of a stop and a start, each told as it is reached (on the service thread): the
        // stop saved the positions and let the watches go; the start rebuilt the watches (registries
        // kept or restored, files listed); the start is about to run the monitor, the directory watch
        // and the driver thread. Tests hold a restart at a step while files change.
        enum class Step { Stopped, Rebuilt, Starting };
        std::function<void(Step)> atStep;
    };

    // Events go to the sink, which outlives the driver; the driver listens to it for room in the queues.
    Driver(std::shared_ptr<Configuration> configuration, Velto::EventSink& sink);
    Driver(std::shared_ptr<Configuration> configuration, Velto::EventSink& sink, Options options);
    // Releases the watches; the owner stops a started driver first.
    ~Driver() override;

    // Builds the watches, starts the monitor and the driver thread. Raises boost::thread_resource_error
    // when the thread cannot be made.
    void start() override;
    // Ends the monitor and the driver thread, saves the read positions and releases the watches.
    // Raises boost::thread_resource_error on the driver thread.
    void stop() override;
    // Any thread: a scan or walk of the source directories under way (start's included) ends at once,
    // so that a stop requested meanwhile is not held up by a large tree. The stop that follows ends it.
    void interrupt();
    void resume() override;
    void pause() override;

    // Builds (or rebuilds) the watch of one source; the source keeps its registry. Wakes the driver
    // thread, which follows the source's directory and reads its files at once.
    void createWatch(const std::shared_ptr<WatchDirective>& directive);
    // The comma-separated files the source's watch selects, and its error text; empty without a watch.
    std::string getMatchingFiles(const std::shared_ptr<WatchDirective>& directive);
    std::string getWatchErrors(const std::shared_ptr<WatchDirective>& directive);

    // The record callback of every watch (driver thread): offers the match's accepted records to the
    // sink in order. Taken when all were taken, TakenNowFull when all were taken and a
    // queue is now full, Refused when the first one left was not taken (it stays first).
    Velto::PushResult onRecords(const std::shared_ptr<WatchMatch>& matcher);

    // Told, while stopped, the events the queues could not keep (their cache file could not be written
    // at shutdown): for each file whose records are among them, the saved read state moves back to
    // where the first such record's read began (its pending text with it; records held after it are
    // dropped), and the read-positions file is written again, so that the next start reads them again.
    // Records after that point that were delivered come twice; none is lost. Events of other modules
    // are ignored. What cannot be read again (the file is no longer followed, or the event came from a
    // cache file) is an ERROR.
    void readAgain(const std::vector<std::shared_ptr<Velto::Event>>& lost) override;

    // Ends the driver thread's current sleep at once; the sink's room listener (a destination has taken
    // events, so a queue that was full has room again). Any thread.
    void wake();

    // One monitor cycle now: every observer scans its directory (tests, instead of the timer).
    void scanAll() { _monitor.scanAll(); }
    // Passes of the driver thread ended so far (tests wait for them).
    std::uint64_t passes() const { return _passes.load(); }
    // How many directories the sources' scans and looks, and the checks of the files they let go of,
    // have listed so far (tests count them).
    std::uint64_t directoriesListed() const;

    // Whether changes a wait brought start the prompt take-up of writes (PROMPT_AFTER_NAMES): a name
    // came, went or was renamed, whatever it is, in a polled source's directory (a copy-and-truncate's
    // copy may have any name). Names elsewhere start nothing. Driver thread, or tests.
    bool namesASourceTakes(const Velto::Platform::DirectoryWatch::Changes& changes) const;
    // Whether changes a wait brought start the prompt take-up of writes too: a file a polled source
    // follows was opened by another program and held open (a copy of it being made, wherever the copy
    // goes: the writes from then on are read before a truncation can cut them off). A file opened is
    // read at once in any case: what was written before the copy began is read before it ends.
    // Driver thread, or tests.
    bool opensFollowedFiles(const Velto::Platform::DirectoryWatch::Changes& changes) const;
    // Whether changes a wait brought keep the prompt take-up of writes going: a file that no polled
    // source follows was written in such a source's directory (a copy being made). Driver thread, or
    // tests.
    bool writesBesideFollowedFiles(const Velto::Platform::DirectoryWatch::Changes& changes) const;

    // The uuids of the watches built and of those polled (for the log pages and tests).
    std::vector<std::string> watchedSources() const;
    std::vector<std::string> polledSources() const;

private:
    void run();
    void runSafely();
    // Tells the step reached to the test's seam, if any.
    void reached(Options::Step step) const;
    void rebuildWatches();
    void releaseWatches();
    void dropWatches();
    // One pass over the polled watches (only the files named, when named is given); true when a file
    // asked to be read again at once.
    bool pollWatches(const WatchFiles::Named* named);
    // Whether a wait brought opens and nothing else: no name, write, loss, wake or directory to look
    // at whole.
    static bool onlyOpens(const Velto::Platform::DirectoryWatch::Changes& changes);
    // Whether the files changes tell opened (or held open) give a pass something to do: a file a
    // polled source follows, or reads on under another name, whose status (identity, size, last
    // write) is not the one an earlier open of it found and had read. One status query per such file;
    // an open of a file no source follows costs nothing more. Driver thread.
    bool opensBringNews(const Velto::Platform::DirectoryWatch::Changes& changes);
    // While paused: each polled watch follows renames and opens new files, reading nothing.
    void lookAtWatches(const WatchFiles::Named* named);
    // Keeps the change notifications on the polled sources' trees (see Velto::TreeWatch); the files
    // the looks at newly watched directories found are named for the next pass (driver thread). True
    // when a source's directory that is back after it went was scanned whole.
    bool followDirectories();
    // Tells the directory watch the files whose opens matter: those the polled sources have registered
    // in their watched directories, at any level (driver thread). Made anew when notices were lost,
    // a source's own directory went or was scanned whole, or a source was taken up or let go, since
    // the last time, and when a registry took or let go of a file, which is looked for every
    // OPEN_FILES_EVERY (the monitor's scan finds files too); a name that came or went, and the files
    // a directory that came or went brought or took, are told on their own (watchOpensOfNamedFiles).
    void watchOpensOfFollowedFiles();
    // Tells the directory watch whether each file named since (a name came, went or was renamed) is
    // followed: the cost of a name is that name's, whatever the number of files followed.
    void watchOpensOfNamedFiles();
    // Says once when followed files' opens go unwatched for want of room in the system's watches or
    // of a notification queue (every followed file while the directory watch has none), and once when
    // they are all watched again.
    void reportUnwatchedOpens();
    // Whether a polled source's registry took or let go of a file since the opens were last told
    // whole (a scan finds files no notice named).
    bool followedFilesChanged() const;
    std::vector<std::pair<const WatchFiles*, std::uint64_t>> filesVersions() const;
    // The watched directory of the file at path, as the watch was given it; empty when none.
    std::string watchedDirectoryOf(const std::u16string& path) const;
    // The observers of the directories that changed look at the names that came or went, and at the
    // directories that came or went (each with what lies below it; a source's own directory that went
    // is scanned whole, every directory when notifications were lost), so that the next pass sees the
    // names as they are; that pass handles the files named only, unless a whole pass is due (driver
    // thread).
    void lookAgain(const Velto::Platform::DirectoryWatch::Changes& changes, bool whole);
    // The registries that keep files let go of that are away learn where names came (the names and the
    // directories that came or went the changes tell; every directory when everyDirectory is set), so
    // that such a file is looked for in its directory only once something came there (see
    // WatchFiles::trackFilesLetGo). Takes the maps' lock, then each registry's alone.
    void tellFilesLetGo(const Velto::Platform::DirectoryWatch::Changes& changes, bool everyDirectory);
    void flushLogBuffer();
    // Where the sources' files are read to: the watches' registries and the saved ones; sources
    // receives where each of them reads.
    SavedPositions collectPositions(SavedSources& sources);
    // The registry of a watch that the positions and a restart of the services keep: a polled watch's,
    // and that of a watch of a source saved on the page (polled from the restart that applies it) when
    // it knows the source's files, restored or taken over from the watch it replaced. A source added on
    // the page has nothing kept: at that restart it is a new source, which takes the place of a source
    // removed from the same directory and file filter and reads on where that one got to, or reads its
    // files from their end (maps' lock held).
    std::shared_ptr<WatchFiles> registryKept(const std::string& uuid, const Watch& watch) const;
    void savePositions();
    // A registry for a source from the read-positions file (the registry decides which saved states
    // still hold).
    std::shared_ptr<WatchFiles> restoreFiles(const std::shared_ptr<WatchDirective>& directive,
                                             const std::vector<SavedFile>& saved);
    // Before the watches are built: a source that is not configured any more hands its registry or
    // saved positions to a new source on the same directory and file filter that has none of its
    // own; one that no source takes is reported when its files held lines it had not read.
    void takeOverReplacedSources();
    // Where a source that read before reads, from its registry or the positions file (maps' lock held).
    std::optional<SavedSource> placeOf(const std::string& uuid) const;
    // The uuids of the sources switched off and of the skipped entries whose stored text gives one:
    // their files wait for them. Under the configuration's lock.
    std::set<std::string> sourcesSetAside() const;
    // One WARNING for a removed source whose files held lines it had not read, saying how much.
    static void reportRemoved(const std::string& uuid, std::vector<SavedFile> files);
    // The source that reads for uuid now: uuid, or the source that took its place.
    std::string currentSource(const std::string& uuid) const;
    // The watch of a uuid in the all-watches map, or none.
    std::shared_ptr<Watch> findWatch(const std::string& uuid) const;
    // Whether a source other than uuid follows the file with that identity: a registry asks it in a
    // pass (driver thread, under its own lock), of the registries of that pass, so that no file another
    // source follows is taken for a copy. Each registry's lock is taken alone by every other thread,
    // so the driver thread may hold two.
    bool othersFollow(const std::string& uuid, const Velto::FileIdentity& identity) const;
    // The registries of the watches of one pass, kept for othersFollow while it lasts.
    class PassFiles {
    public:
        PassFiles(Driver& driver, const std::vector<std::pair<std::string, std::shared_ptr<Watch>>>& watches);
        ~PassFiles();
        PassFiles(const PassFiles&) = delete;
        PassFiles& operator=(const PassFiles&) = delete;

    private:
        Driver& _driver;
    };
    std::vector<std::pair<std::string, std::shared_ptr<WatchFiles>>> _passFiles;

    Options _options;
    // Runs the watches' observers on its own thread; stopped before the watches are released.
    Velto::FileSystemMonitor _monitor;
    boost::thread _thread;
    // Shared by every event the driver makes.
    std::shared_ptr<const std::string> _hostText = std::make_shared<const std::string>();
    std::atomic<bool> _iisFlush{false};
    std::atomic<std::uint64_t> _passes{0};

    // The pass lock, then the maps' lock.
    std::mutex _passMutex;
    mutable std::mutex _mapsMutex;
    std::map<std::string, std::shared_ptr<Watch>> _polledWatches;
    std::map<std::string, std::shared_ptr<Watch>> _allWatches;
    std::map<std::string, std::shared_ptr<WatchFiles>> _savedFiles;
    // The sources whose watch createWatch made, not polled, with a registry of their own (added on the
    // page, waiting for the restart that applies them): what that registry listed is no read state of
    // a source in force (see registryKept).
    std::set<std::string> _notInForce;
    SavedPositions _restored;
    // Where the sources of the positions file read (while the watches are rebuilt).
    SavedSources _restoredSources;
    // The files of the positions file by source (while the watches are rebuilt): what one source
    // saved is no copy of another's.
    std::vector<std::pair<std::string, Velto::FileIdentity>> _restoredFiles;
    // Sources that took the place of others: the old uuid, the new one (the events in the queues
    // still name the old one). Written at start, read by readAgain while stopped (service thread).
    std::map<std::string, std::string> _handedOver;
    // Files moved back by readAgain: they win over the file and the registries at the next start.
    SavedPositions _movedBack;
    // Set while the watches are rebuilt from a positions file that could not be read whole.
    bool _restoreAll = false;

    // The driver thread sleeps in its wait: woken by wake() or by a change in a followed directory.
    // Touched only by the driver thread, and by start before the thread runs (wake excepted).
    Velto::Platform::DirectoryWatch _directoryWatch;
    // The directories of the polled sources' trees, kept watched. Driver thread.
    Velto::TreeWatch _trees{_directoryWatch};
    // The polled sources' observers for _trees, taken anew at each pass into the same room. Driver thread.
    std::vector<std::shared_ptr<Velto::FileSystemObserver>> _observers;
    static constexpr std::chrono::seconds OPEN_FILES_EVERY{5};
    bool _openFilesStale = true;
    std::chrono::steady_clock::time_point _openFilesAt;
    // The paths named since the opens were last told; past NAMED_FOR_OPENS_KEPT, all the files are
    // told again instead.
    static constexpr std::size_t NAMED_FOR_OPENS_KEPT = 4096;
    std::set<std::string> _namedForOpens;
    std::vector<std::pair<const WatchFiles*, std::uint64_t>> _filesVersions;
    bool _opensUnwatchedSaid = false;
    // How many files the polled sources followed when the opens were last told whole.
    std::size_t _followedFiles = 0;

    ReadPositions _positions;
    std::chrono::steady_clock::time_point _lastSave;
    // The directories' changes are taken up at most this often.
    static constexpr std::chrono::milliseconds LOOK_WHILE_READING{50};
    std::chrono::steady_clock::time_point _nextLook;
    // For this long after a name of a source's came or went in its directory (a rotation under way),
    // writes are taken up as they come: a file copied and then truncated in place loses what was
    // written between the copy and the truncation unless it was read by then.
    // The prompt take-up lasts this long after the last name, or the last write to a file no source
    // follows: long enough for a copy tool to finish between its copy and its truncation (which may
    // sync the copy first), short enough that names made and removed all the time beside a busy log
    // (an editor's or a tool's temporary files) leave most writes to be taken up together.
    static constexpr std::chrono::milliseconds PROMPT_AFTER_NAMES{250};
    std::chrono::steady_clock::time_point _promptUntil;
    // The status of each followed file as an open of it last brought it to a pass (see
    // opensBringNews); all forgotten once there are OPEN_LOOKS_KEPT (files come and go).
    static constexpr std::size_t OPEN_LOOKS_KEPT = 4096;
    std::map<std::string, Velto::FileStatus> _openLooks;
    // The next pass reads every file (the 1 s pass, a wake, a lost notification, more data waiting),
    // or only the files the notifications named.
    bool _wholePass = true;
    WatchFiles::Named _named;
    std::chrono::steady_clock::time_point _lastWholePass;
    // Lost notifications are said once per episode: again only after this long without a loss.
    static constexpr std::chrono::minutes LOST_EPISODE{1};
    std::optional<std::chrono::steady_clock::time_point> _lostAt;
    std::chrono::steady_clock::time_point _lastFlush;
    bool _flushRan = false;
    bool _flushFailureLogged = false;

    // The events this thread made and the queues took, oldest first, each let go here once nobody
    // else holds it: glibc's allocator makes a thread that frees another thread's memory wait for
    // that thread's arena, which this thread keeps busy allocating the next events. Past
    // MADE_LIMIT (a long backlog) the oldest are let go as they are, freed wherever their last
    // holder drops them. Touched only under the pass lock.
    static constexpr std::size_t MADE_LIMIT = 1024;
    std::deque<std::shared_ptr<Velto::Event>> _made;
    void releaseMade();

    // A full queue holds reading back until its destination takes events (so that nothing is lost,
    // every other output waits too): said once when reading stops, naming the outputs whose queues
    // refused the event, and once when it goes on; a queue that fills again and again (a busy source
    // behind a slower collector) is said at most once per heldBackReportInterval, with the number of
    // times since that were not. Touched only under the pass lock.
    void reportHeldBack(const Velto::EventOffer& offer);
    void reportMovingAgain();
    std::string _heldBackBy;
    bool _heldBackSaid = false;
    std::optional<std::chrono::steady_clock::time_point> _heldBackSaidAt;
    std::uint64_t _heldBackUnsaid = 0;
};

}  // namespace LogAudit
