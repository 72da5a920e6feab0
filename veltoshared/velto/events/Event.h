#pragma once
// The base of every event the agent forwards, and its eight wire renderings.
//
// An event knows its host, its type name, the moment it was made and its criticality in each output
// format, and renders itself: given an output's EventFormat it appends the complete line (ending in a
// single line feed) that the output sends or writes. The delimited and syslog-style renderings are
// written here around the concrete event's own pieces (its body, its CEF and LEEF extensions, its
// JSON members), which the subclass supplies.
//
// Events are made and stamped by their producer, then shared through std::shared_ptr by every queue
// that carries them and by the console; they are not copied. Only the destination manager's thread
// renders (the two cached JSON texts have no lock); the console reads the plain accessors and the two
// status flags, which are atomic.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <string>
#include <utility>

#include "velto/events/EventFormat.h"
#include "velto/events/EventTime.h"
#include "velto/events/JsonTree.h"

namespace Velto {

namespace backports {

// Raised on access to the value of an expected-value that holds an error code instead; a rendering
// raises it (with OpenSSL's error code) when the checksum of a line cannot be computed.
template <class E>
class bad_expected_access : public std::exception {
public:
    explicit bad_expected_access(E error) : _error(error) {}
    const char* what() const noexcept override { return "Bad expected access"; }
    const E& error() const noexcept { return _error; }

private:
    E _error;
};

}  // namespace backports

class Event {
public:
    // The time is now; criticality as a default EventCriticality; no event-source id; local time.
    Event(std::string type, std::string host);
    // The same with texts shared by many events (a log source's type, the host name), so that an
    // event does not copy them.
    Event(std::shared_ptr<const std::string> type, std::shared_ptr<const std::string> host);
    virtual ~Event();
    Event(const Event&) = delete;
    Event& operator=(const Event&) = delete;

    const std::string& type() const { return *_type; }
    void setType(std::string type) { _type = std::make_shared<const std::string>(std::move(type)); }
    const std::string& host() const { return *_host; }
    void setHost(std::string host) { _host = std::make_shared<const std::string>(std::move(host)); }

    EventTime timestamp() const { return _timestamp; }
    void setTimeNow();
    // Sets the event's time to a given instant (cache loading and tests pass theirs).
    void setTimestamp(EventTime time) { _timestamp = time; }
    bool useUTC() const { return _useUTC; }
    void setUseUTC(bool useUTC) { _useUTC = useUTC; }

    const EventCriticality& criticality() const { return _criticality; }
    void setCriticality(const EventCriticality& criticality) { _criticality = criticality; }

    // With present false the id is kept but never rendered.
    void setEventSourceId(bool present, std::string id);
    bool hasEventSourceId() const { return _hasEventSourceId; }
    const std::string& eventSourceId() const { return _eventSourceId; }

    bool isDisplayed() const { return _displayed.load(); }
    void setDisplayed() { _displayed.store(true); }
    bool isSent() const { return _sent.load(); }
    void setSent() { _sent.store(true); }

    // "2024-03-05" separator "14:07:09" in UTC or local time as the event says.
    std::string formatTime(const std::string& separator) const;
    // "Mar 05 14:07:09" in UTC or local time.
    std::string syslogTime() const;
    // The RFC 3339 time of the RFC 5424 header: UTC with "Z", or local time with its offset.
    std::string timestamp5424() const;

    // Appends the event's line in the descriptor's format to `out`. A type outside the eight formats
    // appends the plain text form without a line end. Throws backports::bad_expected_access<unsigned
    // long> when a checksum cannot be computed; `out` is then as it was.
    void format(const EventFormat& descriptor, std::string& out);
    std::string format(const EventFormat& descriptor);

    // The plain text form stored in the queue cache files: the body with "|" as delimiter.
    virtual std::string toRawString() const;
    // False for the agent's own messages.
    virtual bool isDataEvent() const;

protected:
    // The event's own fields separated by `delimiter`; no delimiter before the first or after the
    // last, no line end.
    virtual void writeBody(std::string& out, const std::string& delimiter) const = 0;
    // Everything of a CEF line after the device version: signature id "|" name "|" severity "|"
    // extension, escaped with appendEscapedCEF; no line end.
    virtual void writeCEFExtension(std::string& out) const = 0;
    // Everything of a LEEF line after the device version: event id "|" attributes, the last one
    // "msg=" through writeSingleLine; no line end.
    virtual void writeLEEFExtension(std::string& out) const = 0;
    // The event's members of its JSON object, on paths under "Event.System." and "Event.Data.",
    // System members first.
    virtual JsonTree fillJSONData() const = 0;

    virtual void formatVelto(const EventFormat& descriptor, std::string& out);
    virtual void formatSyslog(const EventFormat& descriptor, std::string& out);
    virtual void formatSyslogAlt(const EventFormat& descriptor, std::string& out);
    void formatVeltoV2(const EventFormat& descriptor, std::string& out);
    void formatSyslog5424(const EventFormat& descriptor, std::string& out);
    void formatJson(const EventFormat& descriptor, std::string& out);
    void formatCEF(const EventFormat& descriptor, std::string& out);
    void formatLEEF(const EventFormat& descriptor, std::string& out);

    // "<" PRI ">" VERSION SP TIMESTAMP SP HOSTNAME SP APP-NAME SP "-" SP MSGID SP "-" SP, then the
    // severity and the delimiter.
    void writeSyslog5424Header(std::string& out, const EventFormat& descriptor) const;
    // "<" PRI ">" with PRI = facility * 8 | (severity & 7).
    static void writePri(std::string& out, const EventFormat& descriptor, std::int32_t severity);
    // The RFC 3164 head: "<" PRI ">" "Mar 05 14:07:09" " " host " " type.
    void writeSyslogHead(std::string& out, const EventFormat& descriptor, std::int32_t severity) const;

    // The JSON object with its time members, and without; each built once per event and reused.
    void writeJsonWithTime(std::string& out);
    void writeJson(std::string& out);

    // The event's time in the zone it renders in.
    CalendarTime calendarTime() const { return toCalendarTime(_timestamp, _useUTC); }

    // After the body: the event-source id, then the checksum of the line from `lineStart` on.
    void writeTrailer(std::string& out, std::size_t lineStart, const std::string& delimiter,
                      const EventFormat& descriptor) const;
    // After a JSON object: the checksum member inserted before the object's closing "}}}", then the
    // line end.
    void finishJsonLine(std::string& out, std::size_t lineStart, const EventFormat& descriptor) const;

private:
    bool _useUTC = false;
    EventTime _timestamp;
    std::shared_ptr<const std::string> _host;
    std::shared_ptr<const std::string> _type;
    EventCriticality _criticality;
    bool _hasEventSourceId = false;
    std::string _eventSourceId;
    std::string _jsonWithTime;
    std::string _json;
    std::atomic<bool> _displayed{false};
    std::atomic<bool> _sent{false};
};

// One entry of one queue: the shared event and the numbers the queue and its cache file keep.
struct EventNode {
    // Takes the next sequence number.
    explicit EventNode(std::shared_ptr<Event> event);
    // Keeps a number read back from a cache file; the counter is not touched.
    EventNode(std::shared_ptr<Event> event, std::uint64_t id);

    // The process-wide sequence counter (starts at 1): returns its value and adds 1, atomically.
    static std::uint64_t nextId();

    std::shared_ptr<Event> event;
    std::uint64_t id;
    std::uint64_t secondId = 0;
    std::uint16_t queued = 0;
};

}  // namespace Velto
