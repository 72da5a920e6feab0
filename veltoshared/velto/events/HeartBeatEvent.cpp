/*
 * Renders one agent message for each output format. The VELTO, SYSLOG and SYSLOG_ALT formatters
 * each build a whole line: their own head, the shared body from writeBody, the trailer and a line
 * end. The CEF, LEEF and JSON functions supply just the pieces that belong to this event. The text
 * functions append to the caller's buffer and keep what it already holds.
 */
#include "velto/events/HeartBeatEvent.h"

#include <utility>

#include "velto/events/EventText.h"

namespace Velto {

HeartBeatEvent::HeartBeatEvent(std::string host, std::string title, std::string agentName,
                               std::string agentVersion, std::string message)
    : Event("AgentHeartBeat", std::move(host)),
      _title(std::move(title)),
      _agentName(std::move(agentName)),
      _agentVersion(std::move(agentVersion)),
      _message(std::move(message))
{
    setCriticality(EventCriticality());
}

HeartBeatEvent::~HeartBeatEvent() = default;

std::string HeartBeatEvent::toRawString() const
{
    return _message;
}

bool HeartBeatEvent::isDataEvent() const
{
    return false;
}

void HeartBeatEvent::writeBody(std::string& out, const std::string& delimiter) const
{
    // Broken down once, so the date and the time fields come from the same instant. With ";" as
    // the delimiter, 14:07:09 on 5 March 2024 starts the body as 05/03/2024;14:07:09;
    const CalendarTime t = calendarTime();
    appendTwoDigits(out, t.day);
    out += '/';
    appendTwoDigits(out, t.month);
    out += '/';
    appendDecimal(out, t.year);
    out += delimiter;
    appendTwoDigits(out, t.hour);
    out += ':';
    appendTwoDigits(out, t.minute);
    out += ':';
    appendTwoDigits(out, t.second);
    out += delimiter;
    out += _agentName;
    out += delimiter;
    out += _agentVersion;
    out += delimiter;
    out += _title;
    out += delimiter;
    out += _message;
}

void HeartBeatEvent::writeCEFExtension(std::string& out) const
{
    // CEF escapes "|" in header fields and "=" in extension values, so the flag is true up to the
    // last "|" and false after it.
    appendEscapedCEF(out, type(), true);
    out += '|';
    appendEscapedCEF(out, _title, true);
    out += '|';
    appendDecimal(out, criticality().cefSeverity);
    out += "|dvchost=";
    appendEscapedCEF(out, host(), false);
    out += " msg=";
    appendEscapedCEF(out, _message, false);
}

void HeartBeatEvent::writeLEEFExtension(std::string& out) const
{
    appendLeefHeaderField(out, type());
    out += '|';
    appendLeefAttribute(out, "URL", type());
    std::string severity;
    appendDecimal(severity, criticality().leefSeverity);
    appendLeefAttribute(out, "sev", severity);
    appendLeefAttribute(out, "resource", host());
    out += "msg=";
    writeSingleLine(out, _message);
}

JsonTree HeartBeatEvent::fillJSONData() const
{
    // The paths share their leading parts, so a single "Event" object results, with "System"
    // before "Data": the order of the calls is the order of the members. The title is left out of
    // the JSON.
    JsonTree tree;
    tree.put("Event.System.Computer", host());
    tree.put("Event.Data.AgentName", _agentName);
    tree.put("Event.Data.AgentVersion", _agentVersion);
    tree.put("Event.Data.Message", _message);
    return tree;
}

void HeartBeatEvent::formatVelto(const EventFormat& descriptor, std::string& out)
{
    // The buffer may already hold earlier text, so the trailer is given the offset at which this
    // line begins.
    const std::size_t start = out.size();
    const std::string delimiter = descriptor.delimiter();
    out += host();
    out += delimiter;
    out += type();
    out += delimiter;
    writeBody(out, delimiter);
    writeTrailer(out, start, delimiter, descriptor);
    out += '\n';
}

void HeartBeatEvent::formatSyslog(const EventFormat& descriptor, std::string& out)
{
    const std::size_t start = out.size();
    const std::string delimiter = descriptor.delimiter();
    writeSyslogHead(out, descriptor, criticality().syslogSeverity);
    // The tab replaces just the separator after the head; body and trailer still use the
    // descriptor's delimiter.
    if (descriptor.tagTerminator) {
        out += '\t';
    } else {
        out += delimiter;
    }
    writeBody(out, delimiter);
    writeTrailer(out, start, delimiter, descriptor);
    out += '\n';
}

void HeartBeatEvent::formatSyslogAlt(const EventFormat& descriptor, std::string& out)
{
    const std::size_t start = out.size();
    const std::string delimiter = descriptor.delimiter();
    writeSyslogHead(out, descriptor, criticality().syslogAltSeverity);
    // This fixed text stands where formatSyslog puts a tab or the delimiter; the day of the month
    // follows it directly.
    out += "[]:";
    writeBody(out, delimiter);
    writeTrailer(out, start, delimiter, descriptor);
    out += '\n';
}

}  // namespace Velto
