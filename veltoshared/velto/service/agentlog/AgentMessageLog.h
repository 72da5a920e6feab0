#pragma once
// The agent's own log records as agent messages, and the record store of the console's agent-log
// page.
//
// Every record of the service's sink passes through onAgentLogRecord:
// - a record on the "HEARTBEAT" channel is only echoed to the console (standard output);
// - every other record goes into a running debug log;
// - ERROR and FATAL records become agent messages at once: the first of a text as its formatted
//   line, the second with " (repetitive: blocked for up to 600 seconds)", the others only counted.
//   The first error record more than 600 seconds after the last flush sends every counted text of
//   the window as "<message> (<n> times)" and starts a new window;
// - other records are only counted ("<message> (<n> times)" at each heartbeat, flushMessageCounts,
//   or at once when more than 10000 different texts are counted);
// - the newest 1000 error records and the newest 1000 other records are kept for the console.
//
// Owned by the agent service. onAgentLogRecord runs on the sink's feeding thread, one record at a
// time (and on the thread that releases the sink for the records still queued), so only it touches
// the error counts and the window start. The message counts and both lists are shared with the
// service thread (heartbeat summaries) and the web server's threads (getRecentLogRecords) under
// `_recordsMutex`. The message path calls the agent-message queue with `_recordsMutex` held; the
// queue may log a "HEARTBEAT" record, which only goes into the asynchronous sink's queue. The
// debug log's mutex is released before `_recordsMutex` is taken.
#include <cstdint>
#include <iosfwd>
#include <list>
#include <map>
#include <mutex>
#include <string>

#include <boost/date_time/posix_time/posix_time_types.hpp>

#include "velto/service/agentlog/AgentLogEntry.h"
#include "velto/service/agentlog/AgentMessageQueue.h"
#include "velto/base/Clock.h"
#include "velto/service/agentlog/formatted_sink.h"

namespace Velto {

class DebugLog;

class AgentMessageLog {
public:
    static constexpr unsigned suppressionSeconds = 600;
    static constexpr std::size_t listLimit = 1000;
    static constexpr std::size_t countLimit = 10000;

    // queue receives the agent messages; debugLog (may be null) the record lines; console the
    // heartbeat records (standard output in the service). The suppression window starts now.
    AgentMessageLog(AgentMessageQueue queue, DebugLog* debugLog, Clock clock = Clock::system(),
                    std::ostream* console = nullptr);
    AgentMessageLog(const AgentMessageLog&) = delete;
    AgentMessageLog& operator=(const AgentMessageLog&) = delete;

    // The sink's record callback (see above). Exceptions of the queue or of the time-stamp
    // conversion leave it.
    void onAgentLogRecord(const log::AgentLogRecord& record, const std::string& formatted);

    // The kept records for the console: messages no older than heartbeatMinutes (10 when 0), errors
    // no older than 600 seconds, oldest first. Older entries are dropped for good.
    void getRecentLogRecords(std::list<AgentLogEntry>& messages, std::list<AgentLogEntry>& errors,
                             std::uint32_t heartbeatMinutes);

    // Sends "<message> (<n> times)" for every counted non-error text, in text order, with its
    // severity name as kind, then forgets the counts (the summary at a heartbeat).
    void flushMessageCounts();
    // Forgets the counts without sending them (while heartbeats are off).
    void clearMessageCounts();

    // For tests and the console: how many different texts are counted.
    std::size_t messageCountSize();
    std::size_t errorCountSize() const { return _errorCounts.size(); }

private:
    using Counts = std::map<std::string, AgentLogEntry>;

    // The summaries of a count map; the caller holds the lock that guards it.
    void sendCounts(const Counts& counts);
    static void appendLimited(std::list<AgentLogEntry>& list, const AgentLogEntry& entry);

    AgentMessageQueue _queue;
    DebugLog* _debugLog;
    Clock _clock;
    std::ostream* _console;

    // Feeding thread only.
    boost::posix_time::ptime _lastErrorFlush;
    Counts _errorCounts;

    std::mutex _recordsMutex;
    Counts _messageCounts;
    std::list<AgentLogEntry> _recentMessages;
    std::list<AgentLogEntry> _recentErrors;
};

}  // namespace Velto
