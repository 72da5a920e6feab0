/*
 * Turns log records into entries, passes them to the debug log, then counts them by text or queues
 * them as agent messages. Each count map keeps the first entry of a text, whose count and severity
 * later make up its summary. The recent lists keep individual records, which a console read
 * filters by the time computed from their stamp.
 */
#include "velto/service/agentlog/AgentMessageLog.h"

#include <iostream>

#include <boost/date_time/gregorian/gregorian_types.hpp>

#include "velto/base/Log.h"
#include "velto/base/LogSink.h"
#include "velto/service/agentlog/DebugLog.h"

namespace Velto {

namespace {

const char kHeartbeatChannel[] = "HEARTBEAT";

std::string summaryText(const std::string& message, std::uint64_t count)
{
    return message + " (" + std::to_string(count) + " times)";
}

}  // namespace

// The window start reads the member clock, since the parameter has been moved from by then; this
// relies on _clock being declared before _lastErrorFlush.
AgentMessageLog::AgentMessageLog(AgentMessageQueue queue, DebugLog* debugLog, Clock clock,
                                 std::ostream* console)
    : _queue(std::move(queue)),
      _debugLog(debugLog),
      _clock(std::move(clock)),
      _console(console != nullptr ? console : &std::cout),
      _lastErrorFlush(_clock.localTime())
{
}

void AgentMessageLog::onAgentLogRecord(const log::AgentLogRecord& record, const std::string& formatted)
{
    if (record.channel && *record.channel == kHeartbeatChannel) {
        *_console << formatted << std::endl;
        return;
    }

    AgentLogEntry entry;
    entry.message = record.message;
    // A record without a severity counts as TRACE, so it is counted and not queued at once.
    const int severity = record.severity.value_or(TRACE);
    entry.severity = log::severityName(severity);
    entry.timeStamp = log::timeStampText(record.timeStamp ? *record.timeStamp : _clock.localTime());
    entry.count = 1;
    // Parsing the local text back gives UTC-based units that getRecentLogRecords can compare. If
    // it throws, the record reaches neither the debug log nor the counts and lists.
    entry.time = parseLogTimeStamp(entry.timeStamp);

    if (_debugLog != nullptr) {
        _debugLog->writeRecord(entry.severity, entry.timeStamp, entry.message);
    }

    const boost::posix_time::ptime now = _clock.localTime();

    if (severity != ERROR && severity != FATAL) {
        std::lock_guard<std::mutex> lock(_recordsMutex);
        auto found = _messageCounts.find(entry.message);
        if (found != _messageCounts.end()) {
            ++found->second.count;
        } else {
            _messageCounts.emplace(entry.message, entry);
            // Checked after the insertion, so the text that exceeds the limit is in the summaries
            // too, with a count of 1.
            if (_messageCounts.size() > countLimit) {
                sendCounts(_messageCounts);
                _messageCounts.clear();
            }
        }
        appendLimited(_recentMessages, entry);
        return;
    }

    // Runs before the lookup, so the record that opens a new window is sent in full again. Exactly
    // 600 seconds after the last flush the old window still holds.
    if (_lastErrorFlush + boost::posix_time::seconds(suppressionSeconds) < now) {
        sendCounts(_errorCounts);
        _lastErrorFlush = now;
        _errorCounts.clear();
    }
    auto found = _errorCounts.find(entry.message);
    if (found == _errorCounts.end()) {
        // Queued before it is counted: if the queue throws, the next record of this text is still
        // treated as the first. A text logged three times in a window yields this line, the
        // repetitive notice and later "(3 times)".
        _queue(formatted, entry.severity);
        _errorCounts.emplace(entry.message, entry);
    } else {
        if (found->second.count == 1) {
            _queue(formatted + " (repetitive: blocked for up to " + std::to_string(suppressionSeconds) + " seconds)",
                   entry.severity);
        }
        ++found->second.count;
    }
    // Taken only now, so error messages are queued without this mutex.
    std::lock_guard<std::mutex> lock(_recordsMutex);
    appendLimited(_recentErrors, entry);
}

void AgentMessageLog::getRecentLogRecords(std::list<AgentLogEntry>& messages, std::list<AgentLogEntry>& errors,
                                          std::uint32_t heartbeatMinutes)
{
    static const boost::posix_time::ptime epoch(boost::gregorian::date(1970, 1, 1));
    const std::int64_t now = (_clock.universalTime() - epoch).total_microseconds() * 10;
    // Widened to 64 bits for the products below: 10 minutes are already 6000000000 units.
    const std::int64_t minutes = heartbeatMinutes != 0 ? heartbeatMinutes : 10;
    const std::int64_t messagesSince = now - minutes * 60 * 10000000;
    const std::int64_t errorsSince = now - static_cast<std::int64_t>(suppressionSeconds) * 10000000;

    std::lock_guard<std::mutex> lock(_recordsMutex);
    // Trims the stored list itself, so a later call with a longer period cannot bring these
    // entries back.
    _recentMessages.remove_if([&](const AgentLogEntry& e) { return e.time < messagesSince; });
    _recentErrors.remove_if([&](const AgentLogEntry& e) { return e.time < errorsSince; });
    messages = _recentMessages;
    errors = _recentErrors;
}

void AgentMessageLog::flushMessageCounts()
{
    // Held across sending and clearing, so no record is counted in between and then lost.
    std::lock_guard<std::mutex> lock(_recordsMutex);
    sendCounts(_messageCounts);
    _messageCounts.clear();
}

void AgentMessageLog::clearMessageCounts()
{
    std::lock_guard<std::mutex> lock(_recordsMutex);
    _messageCounts.clear();
}

std::size_t AgentMessageLog::messageCountSize()
{
    std::lock_guard<std::mutex> lock(_recordsMutex);
    return _messageCounts.size();
}

void AgentMessageLog::sendCounts(const Counts& counts)
{
    for (const auto& entry : counts) {
        _queue(summaryText(entry.first, entry.second.count), entry.second.severity);
    }
}

// The caller holds _recordsMutex. Each call adds one entry, so dropping one from the front is
// enough to keep the limit.
void AgentMessageLog::appendLimited(std::list<AgentLogEntry>& list, const AgentLogEntry& entry)
{
    list.push_back(entry);
    if (list.size() > listLimit) {
        list.pop_front();
    }
}

}  // namespace Velto
