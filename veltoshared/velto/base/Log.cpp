#include "velto/base/Log.h"

#include <cstdint>
#include <iostream>
#include <mutex>
#include <optional>

#include <boost/core/null_deleter.hpp>
#include <boost/log/attributes/attribute_set.hpp>
#include <boost/log/attributes/constant.hpp>
#include <boost/log/core.hpp>
#include <boost/log/expressions/attr.hpp>
#include <boost/phoenix/operator/comparison.hpp>
#include <boost/log/expressions/predicates/channel_severity_filter.hpp>
#include <boost/log/sinks/sync_frontend.hpp>
#include <boost/log/sinks/text_ostream_backend.hpp>
#include <boost/log/sources/record_ostream.hpp>
#include <boost/log/sources/severity_channel_logger.hpp>
#include <boost/log/trivial.hpp>
#include <boost/log/utility/setup/common_attributes.hpp>
#include <boost/optional.hpp>
#include <boost/regex.hpp>

#include "velto/base/LogSink.h"

namespace Velto {

std::atomic<bool> debugOutput{false};

namespace log {

namespace blog = boost::log;
using LibraryLogger = blog::sources::severity_channel_logger_mt<blog::trivial::severity_level, std::string>;

struct Logger::Impl {
    explicit Impl(const std::string& channel) : logger(blog::keywords::channel = channel) {}
    LibraryLogger logger;
};

Logger::Logger(std::string channel) : _channel(std::move(channel)), _impl(new Impl(_channel)) {}

Logger::~Logger() = default;

struct Record::Impl {
    explicit Impl(blog::record&& r) : record(std::move(r)), stream(record) {}
    blog::record record;
    blog::record_ostream stream;
};

namespace {

blog::record openRecord(LibraryLogger& logger, severity_level level, const std::string* channel)
{
    const auto sev = static_cast<blog::trivial::severity_level>(level);
    if (!channel) {
        return logger.open_record(blog::keywords::severity = sev);
    }
    // A record on another channel: a short-lived logger carries that channel attribute.
    LibraryLogger other(blog::keywords::channel = *channel);
    return other.open_record(blog::keywords::severity = sev);
}

}  // namespace

Record::Record(const Logger& logger, severity_level level)
{
    blog::record r = openRecord(logger._impl->logger, level, nullptr);
    if (r) {
        _impl.reset(new Impl(std::move(r)));
    }
}

Record::Record(const Logger& logger, const std::string& channel, severity_level level)
{
    blog::record r = openRecord(logger._impl->logger, level, &channel);
    if (r) {
        _impl.reset(new Impl(std::move(r)));
    }
}

Record::~Record()
{
    push();
}

std::ostream& Record::stream()
{
    return _impl->stream.stream();
}

void Record::push()
{
    if (!_impl) {
        return;
    }
    _impl->stream.flush();
    blog::core::get()->push_record(std::move(_impl->record));
    _impl.reset();
}

// ---------------------------------------------------------------------------------------------------
// Severity names

namespace {

constexpr const char* kLibraryNames[] = {"trace", "debug", "info", "warning", "error", "fatal"};
constexpr const char* kUpperNames[] = {"TRACE", "DEBUG", "INFO", "WARNING", "ERROR", "FATAL"};

bool inRange(int level)
{
    return level >= TRACE && level <= FATAL;
}

// The severity whose lower-case library name is exactly the text.
boost::optional<severity_level> severityFromName(const std::string& name)
{
    for (int level = TRACE; level <= FATAL; ++level) {
        if (name == kLibraryNames[level]) {
            return static_cast<severity_level>(level);
        }
    }
    return boost::none;
}

}  // namespace

std::string severityName(int level)
{
    return inRange(level) ? kUpperNames[level] : "TRACE";
}

std::string librarySeverityName(int level)
{
    return inRange(level) ? std::string(kLibraryNames[level]) : std::to_string(level);
}

const std::map<int, std::string>& levelNames()
{
    static const std::map<int, std::string> table = {
        {1, "Error"}, {2, "Warning"}, {3, "Info"}, {8, "Debug"}, {9, "Trace"},
    };
    return table;
}

// ---------------------------------------------------------------------------------------------------
// Console sink

namespace {

using ConsoleSink = blog::sinks::synchronous_sink<blog::sinks::text_ostream_backend>;

std::mutex& consoleMutex()
{
    static std::mutex mutex;
    return mutex;
}

boost::shared_ptr<ConsoleSink>& consoleSink()
{
    static boost::shared_ptr<ConsoleSink> sink;
    return sink;
}

}  // namespace

void setUpConsoleLog(const std::string& productName, const std::string& version)
{
    auto core = blog::core::get();
    // "LineID", "TimeStamp" (local clock), "ProcessID", "ThreadID"; adding them again changes nothing.
    blog::add_common_attributes();

    auto backend = boost::make_shared<blog::sinks::text_ostream_backend>();
    backend->add_stream(boost::shared_ptr<std::ostream>(&std::cerr, boost::null_deleter()));
    backend->auto_flush(true);
    auto sink = boost::make_shared<ConsoleSink>(backend);
    sink->set_formatter(sink_formatter(productName, version));

    // Called once by program main; a second call replaces the console sink rather than doubling
    // every line.
    std::lock_guard<std::mutex> lock(consoleMutex());
    if (consoleSink()) {
        core->remove_sink(consoleSink());
    }
    consoleSink() = sink;
    core->add_sink(sink);
}

// ---------------------------------------------------------------------------------------------------
// Levels
//
// The core holds one filter: either a global threshold or a copy of the process-wide channel filter.
// The channel map only grows; a global threshold leaves it alone, so the next per-channel change
// installs every earlier channel entry again. Level changes may come from several threads (program
// main, the service thread, the debug log, the console's settings page), so the map and the filter
// installation are guarded, and a whole level text is applied as one step.

namespace {

using LibrarySeverity = blog::trivial::severity_level;
using ChannelSeverityFilter =
    decltype(blog::expressions::channel_severity_filter<std::string, LibrarySeverity>("Channel", "Severity"));

const char kConversionError[] = "bad lexical cast: source type value could not be interpreted as target";

Logger& loggingLogger()
{
    static Logger lg("Logging");
    return lg;
}

std::mutex& filterMutex()
{
    static std::mutex mutex;
    return mutex;
}

std::mutex& applyMutex()
{
    static std::mutex mutex;
    return mutex;
}

ChannelSeverityFilter emptyChannelFilter()
{
    auto f = blog::expressions::channel_severity_filter<std::string, LibrarySeverity>("Channel", "Severity");
    f.set_default(false);
    return f;
}

// The process-wide channel filter; guarded by filterMutex(). Held in an optional only so that tests can
// start it afresh (the filter cannot be assigned).
std::optional<ChannelSeverityFilter>& channelSeverityFilterSlot()
{
    static std::optional<ChannelSeverityFilter> filter(emptyChannelFilter());
    return filter;
}

ChannelSeverityFilter& channelSeverityFilter()
{
    return *channelSeverityFilterSlot();
}

// The number form: an optional sign, then decimal digits whose value fits 32 bits unsigned. The value
// is read as a signed 32-bit number and the sign applied, both in 32-bit two's complement.
boost::optional<std::int32_t> parseLevelNumber(const std::string& text)
{
    std::size_t pos = 0;
    bool negative = false;
    if (!text.empty() && (text[0] == '-' || text[0] == '+')) {
        negative = text[0] == '-';
        pos = 1;
    }
    if (pos >= text.size()) {
        return boost::none;
    }
    std::uint64_t value = 0;
    for (; pos < text.size(); ++pos) {
        const char c = text[pos];
        if (c < '0' || c > '9') {
            return boost::none;
        }
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
        if (value > UINT32_MAX) {
            return boost::none;
        }
    }
    std::uint32_t bits = static_cast<std::uint32_t>(value);
    if (negative) {
        bits = 0u - bits;
    }
    return static_cast<std::int32_t>(bits);
}

severity_level thresholdOfNumber(std::int32_t number)
{
    if (number < 0 || number >= 9) {
        return TRACE;
    }
    switch (number) {
    case 0:
        return FATAL;
    case 1:
        return ERROR;
    case 2:
        return WARNING;
    case 3:
        return INFO;
    default:
        return DEBUG;  // 4 to 8
    }
}

void logInvalidLevel(const std::string& level)
{
    VELTO_LOG(loggingLogger(), FATAL) << "Invalid logging level given:" << level << kConversionError;
}

}  // namespace

void setLogLevel(const std::string& channel, severity_level level)
{
    channelSeverityFilter();  // made on the first call (thread-safe static initialisation)

    // Logged before the new filter is installed: the filter in force decides whether it is written.
    VELTO_LOG(loggingLogger(), INFO) << "Setting logging level to " << channel << (channel.empty() ? "" : ":")
                                     << librarySeverityName(level);

    const auto severity = static_cast<LibrarySeverity>(level);
    auto core = blog::core::get();
    std::lock_guard<std::mutex> lock(filterMutex());
    if (channel.empty()) {
        core->set_filter(blog::expressions::attr<LibrarySeverity>("Severity") >= severity);
    } else {
        ChannelSeverityFilter& filter = channelSeverityFilter();
        filter.add(channel, severity);
        core->set_filter(filter);  // a copy, map included
    }
}

bool applyLogLevel(const std::string& level)
{
    std::lock_guard<std::mutex> lock(applyMutex());

    if (const auto number = parseLevelNumber(level)) {
        setLogLevel(std::string(), thresholdOfNumber(*number));
        return true;
    }

    if (level.find(':') != std::string::npos) {
        setLogLevel("Logging", INFO);
        // Any text between the pairs is skipped, so "," ";" or a blank all separate them.
        static const boost::regex pairs("([a-zA-Z]+):([a-zA-Z]+)(?:,){0,1}");
        const boost::sregex_iterator end;
        for (boost::sregex_iterator it(level.begin(), level.end(), pairs); it != end; ++it) {
            const std::string name = (*it)[2].str();
            const auto severity = severityFromName(name);
            if (!severity) {
                logInvalidLevel(name);
                return false;
            }
            setLogLevel((*it)[1].str(), *severity);
        }
        return true;
    }

    const auto severity = severityFromName(level);
    if (!severity) {
        logInvalidLevel(level);
        return false;
    }
    setLogLevel(std::string(), *severity);
    return true;
}

void turnLogOff()
{
    blog::core::get()->set_logging_enabled(false);
}

void resetLogForTests()
{
    auto core = blog::core::get();
    {
        std::lock_guard<std::mutex> lock(consoleMutex());
        consoleSink().reset();
    }
    core->remove_all_sinks();
    core->set_global_attributes(blog::attribute_set());
    std::lock_guard<std::mutex> lock(filterMutex());
    channelSeverityFilterSlot().emplace(emptyChannelFilter());
    core->reset_filter();
    core->set_logging_enabled(true);
}

}  // namespace log
}  // namespace Velto
