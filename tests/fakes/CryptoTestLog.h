/*
 * Attaches a Boost.Log sink to the process-wide logging core for the lifetime of an object. The
 * backend's consume() reduces a log record to a LoggedRecord and appends it to a vector guarded by
 * a mutex. The query methods start from records(), which copies that vector under the same mutex,
 * so their searches run on a snapshot and do not hold up logging.
 */
#pragma once
// Collects the agent-log records written while it lives, so tests can check messages, severities and
// channels (and that no secret reaches the log).
#include <mutex>
#include <string>
#include <vector>

#include <boost/log/attributes/value_extraction.hpp>
#include <boost/log/core.hpp>
#include <boost/log/sinks/basic_sink_backend.hpp>
#include <boost/log/sinks/sync_frontend.hpp>
#include <boost/log/trivial.hpp>
#include <boost/make_shared.hpp>

namespace OrvaneTest {

struct LoggedRecord {
    std::string message;
    std::string channel;
    // Stays -1 when the record carries no trivial severity_level; that is below trace (0), so
    // warnings() leaves such a record out.
    int severity = -1;
};

class CryptoTestLog {
public:
    CryptoTestLog() : _backend(boost::make_shared<Backend>()), _sink(boost::make_shared<Sink>(_backend))
    {
        boost::log::core::get()->add_sink(_sink);
    }
    ~CryptoTestLog() { boost::log::core::get()->remove_sink(_sink); }
    // A copy would share the sink, and the first of the two destroyed would unregister it for
    // both.
    CryptoTestLog(const CryptoTestLog&) = delete;
    CryptoTestLog& operator=(const CryptoTestLog&) = delete;

    std::vector<LoggedRecord> records() const
    {
        std::lock_guard<std::mutex> lock(_backend->mutex);
        return _backend->records;
    }
    std::vector<std::string> messages() const
    {
        std::vector<std::string> texts;
        for (const auto& r : records()) {
            texts.push_back(r.message);
        }
        return texts;
    }
    // The messages of WARNING severity or above, in order.
    std::vector<std::string> warnings() const
    {
        std::vector<std::string> texts;
        for (const auto& r : records()) {
            if (r.severity >= static_cast<int>(boost::log::trivial::warning)) {
                texts.push_back(r.message);
            }
        }
        return texts;
    }
    // Whether any record's message contains the text.
    bool contains(const std::string& text) const
    {
        for (const auto& r : records()) {
            if (r.message.find(text) != std::string::npos) {
                return true;
            }
        }
        return false;
    }
    void clear()
    {
        std::lock_guard<std::mutex> lock(_backend->mutex);
        _backend->records.clear();
    }

private:
    struct Backend : boost::log::sinks::basic_sink_backend<boost::log::sinks::synchronized_feeding> {
        void consume(const boost::log::record_view& rec)
        {
            LoggedRecord r;
            if (auto m = boost::log::extract<std::string>("Message", rec)) {
                r.message = *m;
            }
            if (auto c = boost::log::extract<std::string>("Channel", rec)) {
                r.channel = *c;
            }
            if (auto s = boost::log::extract<boost::log::trivial::severity_level>("Severity", rec)) {
                r.severity = static_cast<int>(*s);
            }
            // The synchronous frontend already serializes consume(); this lock is against
            // records() and clear(), which reach the backend without going through the frontend.
            std::lock_guard<std::mutex> lock(mutex);
            records.push_back(r);
        }
        mutable std::mutex mutex;
        std::vector<LoggedRecord> records;
    };
    using Sink = boost::log::sinks::synchronous_sink<Backend>;

    // Declared before _sink, since members initialize in declaration order and the sink is built
    // from it.
    boost::shared_ptr<Backend> _backend;
    boost::shared_ptr<Sink> _sink;
};

}  // namespace OrvaneTest
