#pragma once
// The time-limited debug log that the console starts and stops: a file at a path the administrator
// gives, framed by "Velto debug log started" and "Velto debug log stopped", with one line per agent
// log record in between. While it runs every channel logs at level "9" and the process-wide debug
// output flag is set; when it ends the configured level comes back.
//
// The file belongs to the agent: it is opened for appending only when it is a regular file of the
// agent's account with one link, never through a symbolic link, and made 0600 when new.
//
// Owned by the agent service. Threads: the service's log feeding thread (writeRecord), the web
// server's threads (start, stop, remaining time), the service thread (remaining time at start,
// stop at destruction) and the stopper thread this object starts for each log. The stopper wakes
// every second (or at once when the log is stopped) and closes the log at its planned end. It is
// joined by the next start, by stopDebugLog and by the destructor, so it never outlives the object.
//
// `_debugLogMutex` guards the file and its times and is never held while a record is logged or
// while another lock of the service is taken; `_stopperMutex` guards the thread object and is
// always taken before `_debugLogMutex`, never by the stopper itself.
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include <boost/date_time/posix_time/posix_time_types.hpp>

#include "velto/platform/files/PrivateFile.h"
#include "velto/base/Clock.h"

namespace Velto {

class DebugLog {
public:
    // Applies a level text to the agent log (Velto::log::applyLogLevel in the service).
    using ApplyLevel = std::function<void(const std::string& level)>;
    // The decimal text of Config/AgentLog, read when a log ends.
    using ConfiguredLevel = std::function<std::string()>;

    // productName and version head every record line.
    DebugLog(std::string productName, std::string version, ConfiguredLevel configuredLevel,
             ApplyLevel applyLevel = ApplyLevel(), Clock clock = Clock::system(),
             boost::posix_time::time_duration stopperPeriod = boost::posix_time::seconds(1));
    // Stops a running log (stopDebugLog) and joins the stopper.
    ~DebugLog();
    DebugLog(const DebugLog&) = delete;
    DebugLog& operator=(const DebugLog&) = delete;

    // Opens the file for appending and runs the log for that many minutes. False with the error text
    // (also logged at ERROR) when the file cannot be opened or written, or a log is running already.
    bool startDebugLog(const std::string& path, int minutes, std::string& errorText);
    // Ends a running log: the debug output flag is cleared, the configured level applied again and
    // the closing line written. Nothing when no log runs.
    void stopDebugLog();
    // Seconds left (whole, truncated; 0 or less for up to a stopper period after the end). False and
    // 0 when no log runs.
    bool getDebugLogRemaining(std::int64_t& seconds);
    // Re-applies level "9" and the debug output flag when a log runs (the service's start sets the
    // levels again); false when none runs.
    bool reapplyDebugLevel();
    // Ends the log when its planned end lies in the past (what the stopper does each period); true
    // when it ended it. For tests that drive the clock.
    bool stopWhenDue();

    // One record line "<product>-<version> [<severity>][<time stamp>] <message>" while a log runs.
    void writeRecord(const std::string& severity, const std::string& timeStamp, const std::string& message);

    bool isOpen();

    static constexpr const char* debugLevel = "9";

private:
    void runStopper(std::uint64_t generation);
    // The stop steps with the configured level text (empty: levels left alone); the caller holds
    // _debugLogMutex. Returns whether a log was running.
    bool closeLocked(const std::string& level);
    // The configured level text; empty when it cannot be read (logged).
    std::string readConfiguredLevel();

    const std::string _productName;
    const std::string _version;
    ConfiguredLevel _configuredLevel;
    ApplyLevel _applyLevel;
    Clock _clock;
    const boost::posix_time::time_duration _stopperPeriod;

    std::mutex _stopperMutex;
    std::thread _stopper;

    std::mutex _debugLogMutex;
    std::condition_variable _stopperWake;
    Platform::OwnedFile _debugLogFile;
    boost::posix_time::ptime _debugLogStart;
    boost::posix_time::ptime _debugLogEnd;
    int _debugLogMinutes = 0;
    // Tells a stopper whose log has ended from the stopper of a newer one.
    std::uint64_t _generation = 0;
};

}  // namespace Velto
