#include "velto/service/agentlog/formatted_sink.h"

#include <exception>
#include <iostream>

#include <boost/log/attributes/value_extraction.hpp>
#include <boost/log/core.hpp>
#include <boost/log/sinks/async_frontend.hpp>
#include <boost/log/sinks/basic_sink_backend.hpp>
#include <boost/log/sinks/unbounded_fifo_queue.hpp>
#include <boost/log/trivial.hpp>
#include <boost/make_shared.hpp>

#include "velto/base/LogSink.h"

namespace Velto {
namespace log {

namespace blog = boost::log;

sink_backend::sink_backend(AgentLogCallback callback) : _callback(std::move(callback)) {}

void sink_backend::consume(const AgentLogRecord& record, const std::string& formatted) const
{
    try {
        _callback(record, formatted);
    } catch (const std::exception& e) {
        // The agent log cannot report its own failure through itself without feeding it again.
        std::cerr << "Agent log record dropped: " << e.what() << std::endl;
    } catch (...) {
        std::cerr << "Agent log record dropped: unknown exception" << std::endl;
    }
}

namespace {

// The library's side of the backend: one record at a time (the asynchronous frontend feeds it from
// one thread), formatted by the frontend.
class LibraryBackend : public blog::sinks::basic_formatted_sink_backend<char, blog::sinks::synchronized_feeding> {
public:
    explicit LibraryBackend(AgentLogCallback callback) : _backend(std::move(callback)) {}

    void consume(const blog::record_view& view, const string_type& formatted)
    {
        const auto& values = view.attribute_values();
        AgentLogRecord record;
        if (const auto ts = blog::extract<boost::posix_time::ptime>("TimeStamp", values)) {
            record.timeStamp = *ts;
        }
        if (const auto ch = blog::extract<std::string>("Channel", values)) {
            record.channel = *ch;
        }
        if (const auto sev = blog::extract<blog::trivial::severity_level>("Severity", values)) {
            record.severity = static_cast<int>(*sev);
        }
        if (const auto msg = blog::extract<std::string>("Message", values)) {
            record.message = *msg;
        }
        _backend.consume(record, formatted);
    }

private:
    sink_backend _backend;
};

using AsyncSink = blog::sinks::asynchronous_sink<LibraryBackend, blog::sinks::unbounded_fifo_queue>;

}  // namespace

struct formatted_sink::Impl {
    boost::shared_ptr<AsyncSink> sink;
};

formatted_sink::formatted_sink(const std::string& productName, const std::string& version,
                               AgentLogCallback callback)
    : _impl(new Impl)
{
    auto backend = boost::make_shared<LibraryBackend>(std::move(callback));
    _impl->sink = boost::make_shared<AsyncSink>(backend);
    _impl->sink->set_formatter(sink_formatter(productName, version));
    blog::core::get()->add_sink(_impl->sink);
}

formatted_sink::~formatted_sink()
{
    // No new record reaches the sink once it left the core; the feeding thread ends, and the records
    // still queued are handed over on this thread.
    blog::core::get()->remove_sink(_impl->sink);
    _impl->sink->stop();
    _impl->sink->flush();
}

void formatted_sink::flush()
{
    _impl->sink->flush();
}

}  // namespace log
}  // namespace Velto
