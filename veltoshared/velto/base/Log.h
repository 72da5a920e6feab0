#pragma once
// The agent's own diagnostic log.
//
// Every record carries a severity and a channel name ("---" is the general channel). Modules own one
// `Velto::log::Logger` each (a namespace-scope object is fine) and write through VELTO_LOG, which builds
// the message text only when the level in force lets the record pass:
//
//     static Velto::log::Logger lg("Settings");
//     VELTO_LOG(lg, INFO) << "Loaded " << count << " keys";
//     VELTO_LOG_CH(lg, "Cert", WARNING) << "...";   // another channel for one record
//
// The logging library (Boost.Log) stays inside Log.cpp; LogSink.h exposes the record-level pieces
// (the line formatter) to the few places that need them. Any thread may log.
#include <atomic>
#include <map>
#include <memory>
#include <ostream>
#include <string>

namespace Velto {

// Agent-log severity; the numbers equal the logging library's trivial severity levels.
enum severity_level { TRACE = 0, DEBUG = 1, INFO = 2, WARNING = 3, ERROR = 4, FATAL = 5 };

// True while the agent runs in console mode or a debug log is running: some paths then log more
// (the finished JSON event lines, for one). Set by the agent service, read anywhere without a lock.
extern std::atomic<bool> debugOutput;

namespace log {

// A multi-thread severity-and-channel logger with a default channel.
class Logger {
public:
    explicit Logger(std::string channel = "---");
    ~Logger();
    Logger(const Logger&) = delete;
    Logger& operator=(const Logger&) = delete;

    const std::string& channel() const { return _channel; }

private:
    friend class Record;
    struct Impl;
    std::string _channel;
    std::unique_ptr<Impl> _impl;
};

// One record being written. Opened only when the core's filter lets it pass; pushed to the sinks by
// push() or, at the latest, by the destructor.
class Record {
public:
    Record(const Logger& logger, severity_level level);
    Record(const Logger& logger, const std::string& channel, severity_level level);
    ~Record();
    Record(const Record&) = delete;
    Record& operator=(const Record&) = delete;

    explicit operator bool() const { return static_cast<bool>(_impl); }
    std::ostream& stream();
    void push();

private:
    struct Impl;
    std::unique_ptr<Impl> _impl;
};

// Adds the common attributes and the console sink (standard error). Called once by program main.
void setUpConsoleLog(const std::string& productName, const std::string& version);

// Installs one threshold: an empty channel sets the global threshold, any other channel one entry of
// the per-channel filter.
void setLogLevel(const std::string& channel, severity_level level);

// Applies a level text: a number, a "Channel:level" list or one lower-case level name. False when a
// level name in it was not recognised.
bool applyLogLevel(const std::string& level);

// For a program that reports in its own words and uses the framework only as a library: no record
// is written anywhere from now on.
void turnLogOff();

// For tests only: brings the log back to its state at program start (no sink, no filter, no common
// attributes, an empty channel map), so that one test's log set-up does not reach the next test.
void resetLogForTests();

// Upper-case severity name ("TRACE" for a number outside 0..5).
std::string severityName(int level);

// Lower-case library name of a severity (its decimal number outside 0..5).
std::string librarySeverityName(int level);

// The named choices of the "AgentLog" setting: 1 "Error", 2 "Warning", 3 "Info", 8 "Debug", 9 "Trace".
const std::map<int, std::string>& levelNames();

}  // namespace log
}  // namespace Velto

#define VELTO_LOG(logger, level)                                                         \
    for (::Velto::log::Record velto_log_record_((logger), ::Velto::level); velto_log_record_; \
         velto_log_record_.push())                                                        \
    velto_log_record_.stream()

#define VELTO_LOG_CH(logger, channel, level)                                                        \
    for (::Velto::log::Record velto_log_record_((logger), (channel), ::Velto::level); velto_log_record_; \
         velto_log_record_.push())                                                                   \
    velto_log_record_.stream()
