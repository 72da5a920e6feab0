/*
 * Decides on each tick whether to queue an interval announcement, a heartbeat or an hourly notice,
 * and whether the message counts are flushed or cleared. The branches are tried in that order and
 * the first match ends the tick, so one tick queues at most one of these texts.
 */
#include "velto/service/HeartBeatSchedule.h"

#include "velto/service/agentlog/AgentMessageLog.h"

namespace Velto {

namespace {

const char kHeartbeatKind[] = "HeartBeat";
const char kInfoKind[] = "INFO";

}  // namespace

HeartBeatSchedule::HeartBeatSchedule(AgentMessageQueue queue, AgentMessageLog& messages, Clock clock)
    : _queue(std::move(queue)), _messages(messages), _clock(std::move(clock))
{
}

std::string HeartBeatSchedule::announcement(std::uint32_t previousSeconds, std::uint32_t minutes)
{
    if (previousSeconds == 0) {
        return "Mark - Heartbeats have been enabled and will be sent every " + std::to_string(minutes) +
               " minutes(s)";
    }
    if (minutes != 0) {
        return "Mark - Heartbeat interval changed and will now be sent every " + std::to_string(minutes) +
               " minute(s)";
    }
    return "Heartbeats have been disabled";
}

void HeartBeatSchedule::heartBeatTick(std::uint32_t minutes, bool final)
{
    const boost::posix_time::ptime now = _clock.universalTime();
    const std::uint32_t interval = minutes * 60;
    if (_lastHeartbeat.is_not_a_date_time()) {
        _lastHeartbeat = now;
    }

    // Heartbeats off at the first tick match the initial 0, so nothing is announced; 5 minutes
    // gives 300 and announces them as enabled.
    if (interval != _heartbeatInterval) {
        _queue(announcement(_heartbeatInterval, minutes), kHeartbeatKind);
        _heartbeatInterval = interval;
        _lastHeartbeat = now;
        return;
    }

    // Strictly later: with 300 seconds and a last heartbeat at 12:00:00, a tick at 12:05:00 sends
    // nothing and one at 12:05:01 does.
    if (interval != 0 && _lastHeartbeat + boost::posix_time::seconds(interval) < now) {
        if (!final) {
            _queue(heartbeatText, kHeartbeatKind);
            _lastHeartbeat = now;
        }
        _messages.flushMessageCounts();
        return;
    }
    if (interval == 0 && _lastHeartbeat + boost::posix_time::seconds(hourlySeconds) < now) {
        hourlyMessage(now);
        return;
    }

    if (final) {
        if (interval != 0) {
            _messages.flushMessageCounts();
        } else {
            hourlyMessage(now);
        }
    } else if (interval == 0) {
        // Without heartbeats no summary is flushed, so clearing here keeps the counts from piling
        // up.
        _messages.clearMessageCounts();
    }
}

void HeartBeatSchedule::hourlyMessage(const boost::posix_time::ptime& now)
{
    _queue(heartbeatText, kInfoKind);
    _lastHeartbeat = now;
}

}  // namespace Velto
