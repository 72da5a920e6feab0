#pragma once
// The heartbeat schedule: the service's run loop ticks it every second with Config/HeartBeat
// (minutes). It sends "Mark" (kind "HeartBeat") once per interval, announces a new interval, sends
// the summary of the counted agent-log messages after each heartbeat, and while heartbeats are off
// sends an hourly "Mark" of kind "INFO" (which no output takes) and forgets the counts every second.
//
// The time of the last heartbeat or announcement is set at the first tick and kept for the life of
// the object (the service's, so the process's): a restart with the same interval keeps the
// schedule. A heartbeat is due only strictly after that time plus the interval.
//
// Owned by the agent service; ticked only on the service thread.
#include <cstdint>
#include <string>

#include <boost/date_time/posix_time/posix_time_types.hpp>

#include "velto/service/agentlog/AgentMessageQueue.h"
#include "velto/base/Clock.h"

namespace Velto {

class AgentMessageLog;

class HeartBeatSchedule {
public:
    static constexpr const char* heartbeatText = "Mark";
    static constexpr unsigned hourlySeconds = 3600;

    // queue receives the heartbeats and announcements; messages holds the counted messages.
    HeartBeatSchedule(AgentMessageQueue queue, AgentMessageLog& messages,
                      Clock clock = Clock::system());
    HeartBeatSchedule(const HeartBeatSchedule&) = delete;
    HeartBeatSchedule& operator=(const HeartBeatSchedule&) = delete;

    // One tick; final is the tick of a stop, which sends no "Mark" but the pending summary.
    void heartBeatTick(std::uint32_t minutes, bool final);

    // The interval in force, in seconds (0 before the first tick and while heartbeats are off).
    std::uint32_t heartbeatInterval() const { return _heartbeatInterval; }
    // The time of the last heartbeat or announcement (not-a-date-time before the first tick).
    boost::posix_time::ptime lastHeartbeat() const { return _lastHeartbeat; }

    // The announcement of a change from the interval in force to minutes.
    static std::string announcement(std::uint32_t previousSeconds, std::uint32_t minutes);

private:
    void hourlyMessage(const boost::posix_time::ptime& now);

    AgentMessageQueue _queue;
    AgentMessageLog& _messages;
    Clock _clock;
    std::uint32_t _heartbeatInterval = 0;
    boost::posix_time::ptime _lastHeartbeat;
};

}  // namespace Velto
