/*
 * Wraps Boost.Log in Impl structs. A Logger holds a thread-safe Boost logger for one channel; a
 * Record opens one log record, lets the caller write into its stream and hands it to the Boost
 * core in push(), at the latest from its destructor.
 */
#include "velto/Log.h"

#include <boost/log/attributes/constant.hpp>
#include <boost/log/core.hpp>
#include <boost/log/sources/record_ostream.hpp>
#include <boost/log/sources/severity_channel_logger.hpp>
#include <boost/log/trivial.hpp>

namespace Velto {
namespace log {

namespace blog = boost::log;
using LibraryLogger = blog::sources::severity_channel_logger_mt<blog::trivial::severity_level, std::string>;

struct Logger::Impl {
    explicit Impl(const std::string& channel) : logger(blog::keywords::channel = channel) {}
    LibraryLogger logger;
};

// Impl reads _channel and not the parameter, which has been moved from by then.
Logger::Logger(std::string channel) : _channel(std::move(channel)), _impl(new Impl(_channel)) {}

Logger::~Logger() = default;

struct Record::Impl {
    explicit Impl(blog::record&& r) : record(std::move(r)), stream(record) {}
    // Must stay declared before stream, which is built on it.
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
    // A record refused by the filters comes back empty; _impl then stays null and push() does
    // nothing.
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
    // The flush completes the message before the record is moved out; the reset below turns a
    // second push() into a no-op.
    _impl->stream.flush();
    blog::core::get()->push_record(std::move(_impl->record));
    _impl.reset();
}

}  // namespace log
}  // namespace Velto
