#pragma once
// The agent service's own sink on the agent log: an asynchronous sink (an unbounded first-in first-out
// queue and a feeding thread of its own) whose backend hands every record, with the line that
// `sink_formatter` makes of it, to one callback (the service's onAgentLogRecord).
//
// `formatted_sink` adds itself to the logging core when built; destroying it removes it from the
// core, stops its feeding thread and hands the records still queued to the callback on the
// destroying thread. So the callback runs for one record at a time, in the order of the records.
// An exception that leaves the callback drops that record (noted on standard error) and the sink
// goes on. The logging library stays inside the .cpp file.
#include <functional>
#include <memory>
#include <string>

#include <boost/date_time/posix_time/ptime.hpp>
#include <boost/optional.hpp>

namespace Velto {
namespace log {

// The attributes of one record that the service reads.
struct AgentLogRecord {
    boost::optional<std::string> channel;
    // Velto::severity_level number.
    boost::optional<int> severity;
    // Local clock, as the logging core stamps it.
    boost::optional<boost::posix_time::ptime> timeStamp;
    std::string message;
};

// The record callback: the record and its formatted line (without a line end).
using AgentLogCallback = std::function<void(const AgentLogRecord& record, const std::string& formatted)>;

// The backend: turns a library record into an AgentLogRecord and calls the callback.
class sink_backend {
public:
    explicit sink_backend(AgentLogCallback callback);
    // The attributes of a library record (a boost::log::record_view), for the backend and for tests.
    void consume(const AgentLogRecord& record, const std::string& formatted) const;

private:
    AgentLogCallback _callback;
};

class formatted_sink {
public:
    formatted_sink(const std::string& productName, const std::string& version, AgentLogCallback callback);
    ~formatted_sink();
    formatted_sink(const formatted_sink&) = delete;
    formatted_sink& operator=(const formatted_sink&) = delete;

    // Waits until every record queued so far has reached the callback (for tests and shutdown).
    void flush();

private:
    struct Impl;
    std::unique_ptr<Impl> _impl;
};

}  // namespace log
}  // namespace Velto
