#include "velto/service/agentlog/DebugLog.h"

#include <chrono>
#include <exception>

#include "velto/base/Log.h"
#include "velto/base/LogSink.h"

namespace Velto {

namespace {

log::Logger lg;

const char kStartedLine[] = "Velto debug log started\n";
const char kStoppedLine[] = "Velto debug log stopped\n";

}  // namespace

DebugLog::DebugLog(std::string productName, std::string version, ConfiguredLevel configuredLevel,
                   ApplyLevel applyLevel, Clock clock, boost::posix_time::time_duration stopperPeriod)
    : _productName(std::move(productName)),
      _version(std::move(version)),
      _configuredLevel(std::move(configuredLevel)),
      _applyLevel(std::move(applyLevel)),
      _clock(std::move(clock)),
      _stopperPeriod(stopperPeriod)
{
    if (!_applyLevel) {
        _applyLevel = [](const std::string& level) { log::applyLogLevel(level); };
    }
}

DebugLog::~DebugLog()
{
    stopDebugLog();
}

bool DebugLog::startDebugLog(const std::string& path, int minutes, std::string& errorText)
{
    const std::string failure = "Cannot enable the debug log : " + path +
                                " : unable to open or write to file. Please try a different log path.";
    std::lock_guard<std::mutex> stopperLock(_stopperMutex);
    bool started = false;
    {
        std::unique_lock<std::mutex> lock(_debugLogMutex);
        if (!_debugLogFile.isOpen()) {
            // The previous log has ended, so its stopper is leaving or gone; it needs only the log's
            // mutex to leave.
            if (_stopper.joinable()) {
                lock.unlock();
                _stopper.join();
                lock.lock();
            }
            Platform::OwnedFile file;
            Platform::FileProblem problem;
            if (file.open(path, Platform::OwnedAccess::Append, true, problem) && file.write(kStartedLine, problem)) {
                _debugLogFile = std::move(file);
                _debugLogMinutes = minutes;
                _debugLogStart = _clock.localTime();
                _debugLogEnd = _debugLogStart + boost::posix_time::minutes(minutes);
                ++_generation;
                debugOutput = true;
                _applyLevel(debugLevel);
                _stopper = std::thread(&DebugLog::runStopper, this, _generation);
                started = true;
            }
        }
    }
    // Logged without the log's mutex: the record comes back to writeRecord.
    if (!started) {
        errorText = failure;
        VELTO_LOG(lg, ERROR) << failure;
        return false;
    }
    VELTO_LOG(lg, INFO) << "Debug log started at " << path << " for " << minutes << " minutes";
    return true;
}

void DebugLog::stopDebugLog()
{
    const std::string level = readConfiguredLevel();
    std::lock_guard<std::mutex> stopperLock(_stopperMutex);
    {
        std::lock_guard<std::mutex> lock(_debugLogMutex);
        closeLocked(level);
    }
    _stopperWake.notify_all();
    if (_stopper.joinable() && _stopper.get_id() != std::this_thread::get_id()) {
        _stopper.join();
    }
}

bool DebugLog::getDebugLogRemaining(std::int64_t& seconds)
{
    std::lock_guard<std::mutex> lock(_debugLogMutex);
    if (!_debugLogFile.isOpen()) {
        seconds = 0;
        return false;
    }
    const auto end = _debugLogStart + boost::posix_time::minutes(_debugLogMinutes);
    seconds = (end - _clock.localTime()).total_seconds();
    return true;
}

bool DebugLog::reapplyDebugLevel()
{
    std::lock_guard<std::mutex> lock(_debugLogMutex);
    if (!_debugLogFile.isOpen()) {
        return false;
    }
    debugOutput = true;
    _applyLevel(debugLevel);
    return true;
}

bool DebugLog::stopWhenDue()
{
    const std::string level = readConfiguredLevel();
    bool stopped = false;
    {
        std::lock_guard<std::mutex> lock(_debugLogMutex);
        if (_debugLogFile.isOpen() && !(_clock.localTime() < _debugLogEnd)) {
            stopped = closeLocked(level);
        }
    }
    // Only a log it ended sends the stopper away: a stopper woken for nothing looks at a clock that may
    // have passed the end meanwhile, and ends the log in its caller's place.
    if (stopped) {
        _stopperWake.notify_all();
    }
    return stopped;
}

void DebugLog::writeRecord(const std::string& severity, const std::string& timeStamp, const std::string& message)
{
    std::lock_guard<std::mutex> lock(_debugLogMutex);
    if (!_debugLogFile.isOpen()) {
        return;
    }
    // One record, one line, whatever the message carries (as on the console).
    const std::string line = _productName + "-" + _version + " [" + severity + "][" + timeStamp + "] " +
                             log::escapeLineBreaks(message) + "\n";
    Platform::FileProblem problem;
    _debugLogFile.write(line, problem);
}

bool DebugLog::isOpen()
{
    std::lock_guard<std::mutex> lock(_debugLogMutex);
    return _debugLogFile.isOpen();
}

void DebugLog::runStopper(std::uint64_t generation)
{
    const auto period = std::chrono::microseconds(_stopperPeriod.total_microseconds());
    {
        std::unique_lock<std::mutex> lock(_debugLogMutex);
        // The clock is looked at when the stopper wakes (each period, or told), never at its start:
        // a log lasts a minute or more.
        while (_generation == generation && _debugLogFile.isOpen()) {
            _stopperWake.wait_for(lock, period);
            if (!(_clock.localTime() < _debugLogEnd)) {
                break;
            }
        }
        if (_generation != generation || !_debugLogFile.isOpen()) {
            return;
        }
    }
    // The planned end. The level is read outside the log's mutex (it takes the settings' lock).
    const std::string level = readConfiguredLevel();
    std::lock_guard<std::mutex> lock(_debugLogMutex);
    if (_generation == generation) {
        closeLocked(level);
    }
}

bool DebugLog::closeLocked(const std::string& level)
{
    if (!_debugLogFile.isOpen()) {
        return false;
    }
    debugOutput = false;
    if (!level.empty()) {
        _applyLevel(level);
    }
    Platform::FileProblem problem;
    _debugLogFile.write(kStoppedLine, problem);
    _debugLogFile.close(problem);
    return true;
}

std::string DebugLog::readConfiguredLevel()
{
    if (!_configuredLevel) {
        return std::string();
    }
    try {
        return _configuredLevel();
    } catch (const std::exception& e) {
        VELTO_LOG(lg, ERROR) << "Debug log: the configured log level could not be read: " << e.what();
        return std::string();
    }
}

}  // namespace Velto
