/*
 * Keeps one append file open and moves it through the states held in `_state`. begin() and the
 * retry timer both enter at open(), which posts doOpen() to the strand; doOpen() names the file
 * after the current date and arms the timer when the open fails. send() writes at once, posts the
 * completion, then checks the date and the size. If a new file is due, it leaves the reason in
 * `_state` and posts rotate(), which renames the old file where needed and ends in doOpen().
 */
#include "velto/destinations/FileDestination.h"

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <limits>
#include <system_error>

#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/filesystem.hpp>
#include <boost/system/error_code.hpp>

#include "velto/base/Log.h"
#include "velto/base/common.h"

namespace Velto {

namespace {
log::Logger lg("DM");

const char* stateClass(FileDestination::State state)
{
    switch (state) {
    case FileDestination::Initial:
    case FileDestination::Opening:
        return "informational";
    case FileDestination::Opened:
    case FileDestination::TimedRotation:
    case FileDestination::SizeRotation:
    case FileDestination::Writing:
        return "success";
    case FileDestination::OpenFailed:
    case FileDestination::WriteFailed:
    case FileDestination::Closed:
        return "error";
    }
    return "";
}

// The size test comes first because the subtraction would wrap for a tail longer than the text. An
// empty tail matches every text, so a configured name without an extension filters nothing out.
bool endsWith(const std::string& text, const std::string& tail)
{
    return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

// Stem and extension of a file name: the extension is the last "." and what follows, unless that
// dot begins the name (".profile" is all stem).
void splitName(const boost::filesystem::path& path, std::string& stem, std::string& extension)
{
    const std::string name = path.filename().string();
    const std::size_t dot = name.rfind('.');
    // Without its own test ".." would split into "." and ".", as its last dot is at index 1. A
    // name with several dots is cut at the last: "a.tar.gz" gives "a.tar" and ".gz".
    if (dot == std::string::npos || dot == 0 || name == "..") {
        stem = name;
        extension.clear();
        return;
    }
    stem = name.substr(0, dot);
    extension = name.substr(dot);
}
}  // namespace

FileDestination::FileDestination(boost::asio::io_context& ioContext, const FileTarget& target,
                                 DestinationTimings timings, Clock clock)
    : Destination(ioContext, timings, clock),
      _strand(boost::asio::make_strand(ioContext)),
      _configuredPath(target.path.string()),
      _currentPath(_configuredPath),
      _datedNames(target.dated),
      _useUTC(target.useUTC),
      // 64 bits: the heartbeat output's 2048 MiB does not fit in 32.
      _sizeLimit(static_cast<std::uint64_t>(target.sizeLimitMiB) * 1048576u),
      _clock(std::move(clock)),
      _periodStart(_clock.wall()),
      _retryTimer(ioContext)
{
    // Reads the clock, the UTC choice and the configured path, so it has to run after the members
    // are set.
    initialisePeriodId();
}

// Pending handlers that use the object hold a shared pointer to it, so none of them is left by the
// time this runs.
FileDestination::~FileDestination()
{
    boost::system::error_code ignored;
    _retryTimer.cancel(ignored);
    Platform::FileProblem problem;
    _file.close(problem);
}

// Separate from the constructor because open() calls shared_from_this(), which works only once a
// shared pointer owns the object. The empty error code makes open() take the same path as an
// expired retry timer.
void FileDestination::begin()
{
    Destination::begin();
    open(boost::system::error_code());
}

const char* FileDestination::stateText(State state)
{
    switch (state) {
    case Initial:
        return "Initial";
    case Opening:
        return "Opening";
    case Opened:
        return "Opened";
    case OpenFailed:
        return "Open Failed";
    case TimedRotation:
        return "Timed Rotation";
    case SizeRotation:
        return "Size Rotation";
    case Writing:
        return "Writing";
    case WriteFailed:
        return "Write Failed";
    case Closed:
        return "Closed";
    }
    return "";
}

bool FileDestination::isAvailable() const
{
    const State now = _state.load();
    return now == Opened || now == Writing;
}

// One load of the state serves both the text and the availability, so the two agree even if the
// state changes meanwhile. For /var/log/app.log in state Opened the result is
// "/var/log/app.log:Opened:Available:1"; the dated name appears in name() instead.
std::string FileDestination::statusString() const
{
    const State now = _state.load();
    const bool available = now == Opened || now == Writing;
    return _configuredPath + ":" + stateText(now) + ":Available:" + (available ? "1" : "0");
}

std::string FileDestination::name() const
{
    return xmlEscape(currentPath());
}

std::string FileDestination::statusHtml() const
{
    const State now = _state.load();
    return std::string("<span class='") + stateClass(now) + "'>" + stateText(now) + "</span>";
}

std::string FileDestination::currentPath() const
{
    std::lock_guard<std::mutex> lock(_pathMutex);
    return _currentPath;
}

void FileDestination::setCurrentPath(const std::string& path)
{
    std::lock_guard<std::mutex> lock(_pathMutex);
    _currentPath = path;
}

// Cancels a pending retry but leaves the file handle as it is; the destructor closes it.
void FileDestination::close()
{
    Destination::close();
    boost::system::error_code ignored;
    _retryTimer.cancel(ignored);
}

// Packs the date into one number, so that a later day compares greater. tm counts years from 1900
// and months from 0: 5 March 2024 gives (124 + 1900) * 10000 + (2 + 1) * 100 + 5 = 20240305.
// `_useUTC` decides where midnight falls, for file names and rotation alike.
std::uint32_t FileDestination::dateOf(std::chrono::system_clock::time_point time) const
{
    const std::time_t whole = std::chrono::system_clock::to_time_t(time);
    std::tm parts{};
    if (_useUTC) {
        ::gmtime_r(&whole, &parts);
    } else {
        ::localtime_r(&whole, &parts);
    }
    return static_cast<std::uint32_t>((parts.tm_year + 1900) * 10000 + (parts.tm_mon + 1) * 100 + parts.tm_mday);
}

std::string FileDestination::dateString() const
{
    char text[16];
    std::snprintf(text, sizeof text, "%08u", static_cast<unsigned>(dateOf(_clock.wall())));
    return text;
}

// Reports a change of date once: it moves `_periodStart` to now, so the next call on the same day
// returns false. A clock set back to an earlier day gives false as well, since the kept date is
// then the greater one.
bool FileDestination::isNewPeriod()
{
    const auto now = _clock.wall();
    if (dateOf(_periodStart) >= dateOf(now)) {
        return false;
    }
    _periodStart = now;
    return true;
}

std::string FileDestination::nextPieceNumber()
{
    // A planted piece with the highest number must not wrap the counter; the rotation then finds that
    // name taken and leaves the file where it is.
    if (_periodId < std::numeric_limits<std::int32_t>::max()) {
        ++_periodId;
    }
    return std::to_string(_periodId);
}

std::string FileDestination::buildPath(const std::string& path, const std::string& suffix) const
{
    if (!_datedNames) {
        return path;
    }
    const boost::filesystem::path original(path);
    std::string stem;
    std::string extension;
    splitName(original, stem, extension);
    return (original.parent_path() / (stem + "_" + suffix + extension)).string();
}

// The names are compared as plain text: a configured name may hold any character ("a+b.log").
void FileDestination::initialisePeriodId()
{
    // Finds the highest piece number already used today, so that numbering continues after a
    // restart. For app.log on 5 March 2024 the marker is "app_20240305_": app_20240305_7.log gives
    // 7, while app_20240305.log lacks the trailing underscore and is passed over.
    const boost::filesystem::path configured(_configuredPath);
    std::string stem;
    std::string extension;
    splitName(configured, stem, extension);
    const std::string marker = stem + "_" + dateString() + "_";
    boost::filesystem::path directory = configured.parent_path();
    // A bare file name has an empty parent path, which cannot be opened as a directory.
    if (directory.empty()) {
        directory = ".";
    }
    boost::system::error_code ec;
    boost::filesystem::directory_iterator entry(directory, ec);
    for (; !ec && entry != boost::filesystem::directory_iterator(); entry.increment(ec)) {
        boost::system::error_code statusError;
        // symlink_status does not follow links, so a link is skipped even when it points to a
        // regular file.
        if (!boost::filesystem::is_regular_file(entry->symlink_status(statusError))) {
            continue;
        }
        const std::string fileName = entry->path().filename().string();
        if (!endsWith(fileName, extension)) {
            continue;
        }
        const std::string body = fileName.substr(0, fileName.size() - extension.size());
        const std::size_t at = body.rfind(marker);
        if (at == std::string::npos) {
            continue;
        }
        std::int32_t number = 0;
        if (parseInt32(body.substr(at + marker.size()), number) && number > _periodId) {
            _periodId = number;
        }
    }
    // A scan cut short gives no dependable maximum. Counting from 0 still works with dated names,
    // because rotate() steps over numbers already taken.
    if (ec) {
        _periodId = 0;
    }
}

// Entered from begin() with no error and from the retry timer with the result of the wait. A
// cancelled wait ends here without posting another open.
void FileDestination::open(const boost::system::error_code& ec)
{
    _state = Opening;
    if (ec == boost::asio::error::operation_aborted) {
        _state = OpenFailed;
        return;
    }
    if (ec) {
        _state = OpenFailed;
    }
    auto self = std::static_pointer_cast<FileDestination>(shared_from_this());
    boost::asio::post(_strand, [self] { self->doOpen(); });
}

void FileDestination::doOpen()
{
    // The name is built anew at each open, so a retry that succeeds after midnight lands in the
    // new day's file.
    const std::string path = buildPath(_configuredPath, dateString());
    setCurrentPath(path);
    Platform::FileProblem problem;
    _file.close(problem);
    if (_file.open(path, Platform::OwnedAccess::Append, true, problem)) {
        if (_openFailing) {
            _openFailing = false;
            VELTO_LOG(lg, INFO) << "DM: file output opened => " << path;
        }
        _state = Opened;
        postAvailable(boost::system::error_code());
        return;
    }
    _state = OpenFailed;
    if (!_openFailing || problem.error != _lastError) {
        VELTO_LOG(lg, WARNING) << "DM: OPEN_FAILED => " << path << " : Error code: " << problem.error << " ("
                               << std::system_category().message(problem.error)
                               << "); retried every second until it opens";
    }
    _openFailing = true;
    _lastError = problem.error;
    armRetry();
}

void FileDestination::armRetry()
{
    boost::system::error_code ignored;
    _retryTimer.cancel(ignored);
    _retryTimer.expires_after(_timings.stateStep);
    auto self = std::static_pointer_cast<FileDestination>(shared_from_this());
    _retryTimer.async_wait([self](const boost::system::error_code& ec) { self->open(ec); });
}

// Writes synchronously but hands the result over through the strand, so the completion never runs
// inside this call. The rotation check follows the write: the event that first meets a new date is
// still in the old file.
void FileDestination::send(const std::string& text, Completion completion)
{
    _state = Writing;
    const std::string path = currentPath();
    Platform::FileProblem problem;
    bool written = false;
    if (_file.isOpen()) {
        written = _file.write(text, problem);
    } else {
        // A file that is not open counts as a failed write, so the caller still gets its
        // completion.
        problem.error = EBADF;
    }
    if (!written) {
        _state = WriteFailed;
        _lastError = problem.error;
        Platform::FileProblem ignored;
        // With the file closed, further sends fail with EBADF until doOpen() has opened it again.
        _file.close(ignored);
        // The completion receives a plain io_error whatever the cause; the actual code stays in
        // `_lastError`.
        const auto failure = boost::system::errc::make_error_code(boost::system::errc::io_error);
        boost::asio::post(_strand, [completion, failure] { completion(failure); });
        VELTO_LOG(lg, WARNING) << "DM: WRITE_FAILED => " << path << " : Error code: " << _lastError;
        // A due rotation reopens the file through rotate(), so only the last branch needs the
        // timer.
        if (isNewPeriod()) {
            _state = TimedRotation;
        } else if (fileSize(path) + text.size() > _sizeLimit) {
            _state = SizeRotation;
        } else {
            // The reopen waits for the retry timer: a disk that keeps failing must not spin.
            armRetry();
        }
    } else {
        _statistics.addSample(text.size());
        // The date is tested before the size. The file already contains this event, so adding its
        // length once more asks whether another of that length would fit: with a limit of 1048576
        // bytes, a file of 1048000 bytes after a 600-byte event rotates, since 1048600 is over.
        if (isNewPeriod()) {
            _state = TimedRotation;
        } else if (fileSize(path) + text.size() > _sizeLimit) {
            _state = SizeRotation;
        } else {
            _state = Opened;
        }
        boost::asio::post(_strand, [completion] { completion(boost::system::error_code()); });
    }
    // Posted after the completion on the same strand, so the completion runs before the file is
    // swapped.
    const State now = _state.load();
    if (now == TimedRotation || now == SizeRotation) {
        auto self = std::static_pointer_cast<FileDestination>(shared_from_this());
        boost::asio::post(_strand, [self] { self->rotate(); });
    }
}

void FileDestination::rotate()
{
    Platform::FileProblem ignored;
    _file.close(ignored);
    const std::string path = currentPath();
    // send() left the reason here; it must be read before doOpen() overwrites the state.
    const State reason = _state.load();
    // When the date changes, a day without pieces keeps its unnumbered file, while a day already
    // split has its last part numbered too. `path` still carries the old date, so after
    // app_20240305_2.log the remainder becomes app_20240305_3.log.
    if (reason == SizeRotation || (reason == TimedRotation && _periodId != 0)) {
        // Never onto an existing piece: take the next number that is free.
        std::string piece = buildPath(path, nextPieceNumber());
        while (_datedNames && Platform::pathExists(piece) &&
               _periodId < std::numeric_limits<std::int32_t>::max()) {
            piece = buildPath(path, nextPieceNumber());
        }
        if (piece != path && !Platform::pathExists(piece)) {
            boost::system::error_code renameError;
            boost::filesystem::rename(path, piece, renameError);
        }
    }
    if (reason == TimedRotation) {
        // Numbering restarts with the date; a size rotation keeps counting.
        _periodId = 0;
    }
    doOpen();
}

// A failed query yields 0, so the limit is then compared with the event's length alone. A missing
// file is not logged as an error: it passes the first test and ends at the trace line.
std::uint64_t FileDestination::fileSize(const std::string& path) const
{
    boost::system::error_code ec;
    const auto status = boost::filesystem::status(path, ec);
    if (ec && ec != boost::system::errc::no_such_file_or_directory) {
        VELTO_LOG(lg, FATAL) << "FileDestination : Error occurred querying file status of " << path << ": "
                             << ec.value();
        return 0;
    }
    if (boost::filesystem::is_regular_file(status)) {
        const auto size = boost::filesystem::file_size(path, ec);
        if (ec) {
            VELTO_LOG(lg, FATAL) << "FileDestination : Failed to get size of " << path << " : " << ec.value();
            return 0;
        }
        return size;
    }
    VELTO_LOG(lg, TRACE) << "FileDestination : Invalid file : " << path;
    return 0;
}

}  // namespace Velto
