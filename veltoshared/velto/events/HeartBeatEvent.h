#pragma once
// The event that carries the agent's own messages to the collectors: the periodic heartbeat, the
// notices that heartbeats were switched on, changed or off, and the agent-log records of severity
// ERROR and FATAL. Every event read back from a queue cache file also comes back as one, its message
// being the cached plain text.
//
// Its type is always "AgentHeartBeat" and its criticality the default record. The VELTO, SYSLOG and
// SYSLOG_ALT lines carry no criticality or severity field; the other formats keep the base layout
// around the heartbeat's own pieces. Made by the agent service (or a cache loader) from plain values,
// then shared like every event.
#include <string>

#include "velto/events/Event.h"

namespace Velto {

class HeartBeatEvent : public Event {
public:
    HeartBeatEvent(std::string host, std::string title, std::string agentName, std::string agentVersion,
                   std::string message);
    ~HeartBeatEvent() override;

    const std::string& title() const { return _title; }
    const std::string& agentName() const { return _agentName; }
    const std::string& agentVersion() const { return _agentVersion; }
    const std::string& message() const { return _message; }

    // The message alone.
    std::string toRawString() const override;
    bool isDataEvent() const override;

protected:
    // day/month/year D time D agentName D agentVersion D title D message
    void writeBody(std::string& out, const std::string& delimiter) const override;
    void writeCEFExtension(std::string& out) const override;
    void writeLEEFExtension(std::string& out) const override;
    JsonTree fillJSONData() const override;

    void formatVelto(const EventFormat& descriptor, std::string& out) override;
    void formatSyslog(const EventFormat& descriptor, std::string& out) override;
    void formatSyslogAlt(const EventFormat& descriptor, std::string& out) override;

private:
    std::string _title;
    std::string _agentName;
    std::string _agentVersion;
    std::string _message;
};

}  // namespace Velto
