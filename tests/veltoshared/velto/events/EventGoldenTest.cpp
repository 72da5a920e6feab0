// Every wire format of a log-like event and of a heartbeat, byte for byte: with and without checksum
// and event-source id, in UTC and in local time under several zones, with and without microseconds.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <variant>

#include "EventTestSupport.h"
#include "velto/crypto/Digest.h"
#include "velto/events/HeartBeatEvent.h"

using namespace OrvaneTest;
using Velto::EventFormatType;

namespace {

// Selects the event class in makeEvent() and also the version and delimiter in makeFormat().
enum class Kind { Log, Heartbeat };

// One row of the table: the event, the zone and format it is rendered with, and the exact line
// that must come out.
struct GoldenCase {
    // Becomes part of the test's name, so it must be unique and, by GoogleTest's rules, made of
    // letters and digits.
    const char* name;
    Kind kind;
    EventFormatType type;
    // The zone in force while the event is rendered. It shows in the expected line just when
    // useUTC is false.
    const char* zone;
    // True writes the times in UTC whatever the zone. False writes local time, with an offset in
    // the ISO timestamps, even when that offset is +00:00.
    bool useUTC;
    bool early;          // marchFifthEarly (no microseconds) instead of marchFifthQuarterPast
    // Adds an EventChecksum to the line, except in CEF and LEEF, whose rows expect the same line
    // with it as without.
    bool checksum;
    bool eventSourceId;  // S7
    // In the SYSLOG format a TAB follows the event name in place of the delimiter, so
    // "GenericLog|4" becomes "GenericLog\t4"; the later delimiters stay. For the heartbeat the
    // line does not change, as its delimiter is a TAB already.
    bool tagTerminator;
    const char* expected;  // "{digest}" stands for the SHA3-512 hex of `covered`
    // The exact text the digest is taken over. It is read just when expected contains the
    // placeholder and stays empty in the other rows.
    const char* covered;
};

// Gives the hex digest that expectedLine() puts in place of the placeholder.
std::string sha3(const std::string& text)
{
    const auto result = Velto::digestHex(text);
    // digestHex returns a variant. If it holds something other than the string, std::get throws
    // std::bad_variant_access and the test fails, instead of comparing with a wrong digest.
    return std::get<std::string>(result);
}

// Computing the digest here keeps the table readable: a row shows which text is covered and not
// 128 hex digits.
std::string expectedLine(const GoldenCase& c)
{
    std::string line = c.expected;
    const auto at = line.find("{digest}");
    // Rows without a checksum have no placeholder, and their line is used as it stands.
    if (at != std::string::npos) {
        // 8 is the length of "{digest}". One replacement is enough, because no row has the
        // placeholder twice.
        line.replace(at, 8, sha3(c.covered));
    }
    return line;
}

// Builds the event of a row completely, with its time and options; the format is built separately
// by makeFormat(), as one event can be rendered in several formats.
std::shared_ptr<Velto::Event> makeEvent(const GoldenCase& c)
{
    std::shared_ptr<Velto::Event> event;
    if (c.kind == Kind::Log) {
        // In the early rows "{time}" comes out as two fields, date and time, for example
        // "2024-03-04|21:37:09|F1", which shows that body times follow the chosen zone too. The
        // fields appear in the VELTO and syslog lines; the VELTO_V2, JSON, CEF and LEEF lines
        // carry the message "m" instead.
        event = std::make_shared<TestLogEvent>("web01", "GenericLog",
                                               c.early ? std::vector<std::string>{"{time}", "F1"}
                                                       : std::vector<std::string>{"F1", "F2"});
        Velto::EventCriticality criticality;
        // Just the VELTO number is changed, and it is the third field of the VELTO and VELTO_V2
        // lines. The others keep their defaults: the 4 in the syslog lines, the 0 in CEF and sev=1
        // in LEEF.
        criticality.veltoCriticality = 2;
        event->setCriticality(criticality);
    } else {
        // No criticality is set, so the VELTO_V2 heartbeat shows the default 0. The plain VELTO
        // heartbeat has no such field: its date follows the event name directly.
        event = std::make_shared<Velto::HeartBeatEvent>("web01", "INFO", "AgentX", "5.0.1", "Mark - alive");
    }
    // The two instants differ in their fraction: 14:07:09.25 is written with six digits as
    // ".250000", while the early one, on a whole second, has no fraction at all. The early one
    // also falls on the previous day in the zone west of UTC, so a date taken from the wrong zone
    // shows up.
    event->setTimestamp(c.early ? marchFifthEarly() : marchFifthQuarterPast());
    event->setUseUTC(c.useUTC);
    // Without this call the line has no EventSourceId. With it, the id stands behind the body
    // fields and in front of the checksum, and so is covered by the digest.
    if (c.eventSourceId) {
        event->setEventSourceId(true, "S7");
    }
    return event;
}

// Everything not set here stays at the descriptor's defaults, such as the vendor and the CEF and
// LEEF versions seen in the expected lines.
Velto::EventFormat makeFormat(const GoldenCase& c)
{
    Velto::EventFormat f;
    f.type = c.type;
    // Gives the "<12>" that opens the syslog and JSON lines: facility 1 times 8 plus severity 4.
    f.facility = 1;
    f.product = "P";
    // The version appears in the CEF and LEEF headers. The two kinds use different values, so the
    // header must really come from the format.
    f.version = c.kind == Kind::Log ? "5" : "V";
    // Log lines use the pipe and heartbeat lines the TAB. The attributes of a LEEF line are
    // separated by TABs in both kinds, so they do not follow this setting.
    f.setDelimiter(c.kind == Kind::Log ? "|" : "\t");
    f.checksum = c.checksum;
    // Set in one row of each kind, both of type SYSLOG.
    f.tagTerminator = c.tagTerminator;
    return f;
}

// Names for the five neighbouring bool columns of GoldenCase. Each pair belongs to one column, in
// the order of the fields. The compiler would accept them in the wrong order, since they are all
// plain bools, so a new row has to keep to it.
constexpr bool UTC = true;
constexpr bool LOCAL = false;
// EARLY is the instant 03:07:09 UTC and QUARTER is 14:07:09.25 UTC, both on 2024-03-05.
constexpr bool EARLY = true;
constexpr bool QUARTER = false;
constexpr bool SUM = true;
constexpr bool NOSUM = false;
constexpr bool ESI = true;
constexpr bool NOESI = false;
constexpr bool TAG = true;
constexpr bool NOTAG = false;

// A macro and not a function, so that the pieces join into one string literal at compile time; the
// argument must therefore be a literal too. It has the QUARTER instant built in and no LocalTime,
// so it fits just the rows with UTC and QUARTER. Rows in local time write the object out with both
// times.
#define V2_UTC_OBJECT(data)                                                                                 \
    "{\"Event\":{\"System\":{\"Computer\":\"web01\",\"TimeCreated\":{\"SystemTime\":\"2024-03-05T14:07:09.250000Z\"}}," \
    "\"Data\":{" data "}}}"

// In the delimited formats the digest covers the line up to, but without, the delimiter before
// EventChecksum; the final line feed is not covered either. In VELTO_V2 and JSON the checksum is
// the last member inside Data, so the covered text is the complete line, closing braces included,
// as it would be without that member. These two also write a blank after the colon of
// EventChecksum and nowhere else in the object. CEF and LEEF carry neither the event-source id nor
// the checksum.
const GoldenCase goldenCases[] = {
    // A log event in UTC, checksum off, no event-source id.
    {"LogVelto", Kind::Log, Velto::VELTO, zoneUtc, UTC, QUARTER, NOSUM, NOESI, NOTAG, "web01|GenericLog|2|F1|F2\n", ""},
    {"LogVeltoV2", Kind::Log, Velto::VELTO_V2, zoneUtc, UTC, QUARTER, NOSUM, NOESI, NOTAG,
     "web01|GenericLog|2|" V2_UTC_OBJECT("\"Message\":\"m\"") "\n", ""},
    {"LogSyslog", Kind::Log, Velto::SYSLOG, zoneUtc, UTC, QUARTER, NOSUM, NOESI, NOTAG,
     "<12>Mar 05 14:07:09 web01 GenericLog|4|F1|F2\n", ""},
    {"LogSyslogTagTerminator", Kind::Log, Velto::SYSLOG, zoneUtc, UTC, QUARTER, NOSUM, NOESI, TAG,
     "<12>Mar 05 14:07:09 web01 GenericLog\t4|F1|F2\n", ""},
    {"LogSyslogAlt", Kind::Log, Velto::SYSLOG_ALT, zoneUtc, UTC, QUARTER, NOSUM, NOESI, NOTAG,
     "<12>Mar 05 14:07:09 web01 GenericLog[4]:F1|F2\n", ""},
    {"LogSyslog5424", Kind::Log, Velto::SYSLOG_5424, zoneUtc, UTC, QUARTER, NOSUM, NOESI, NOTAG,
     "<12>1 2024-03-05T14:07:09.250000Z web01 P - GenericLog - 4|F1|F2\n", ""},
    {"LogJson", Kind::Log, Velto::JSON, zoneUtc, UTC, QUARTER, NOSUM, NOESI, NOTAG,
     "<12>1 2024-03-05T14:07:09.250000Z web01 P - GenericLog - 4|"
     "{\"Event\":{\"System\":{\"Computer\":\"web01\"},\"Data\":{\"Message\":\"m\"}}}\n",
     ""},
    {"LogCef", Kind::Log, Velto::CEF, zoneUtc, UTC, QUARTER, NOSUM, NOESI, NOTAG,
     "Mar 05 14:07:09 web01 CEF:0|Brenmoor|P|5|GenericLog|Log|0|filePath=/var/log/a.log dvchost=web01 msg=m\n", ""},
    {"LogLeef", Kind::Log, Velto::LEEF, zoneUtc, UTC, QUARTER, NOSUM, NOESI, NOTAG,
     "Mar 05 14:07:09 web01 LEEF:1.0|Brenmoor|P|5|GenericLog|URL=GenericLog\tsev=1\tresource=web01\t"
     "filePath=/var/log/a.log\tmsg=m\n",
     ""},

    // The same event with event-source id S7 and checksum on.
    {"LogVeltoChecksum", Kind::Log, Velto::VELTO, zoneUtc, UTC, QUARTER, SUM, ESI, NOTAG,
     "web01|GenericLog|2|F1|F2|EventSourceId=S7|EventChecksum={digest}\n", "web01|GenericLog|2|F1|F2|EventSourceId=S7"},
    {"LogVeltoV2Checksum", Kind::Log, Velto::VELTO_V2, zoneUtc, UTC, QUARTER, SUM, ESI, NOTAG,
     "web01|GenericLog|2|" V2_UTC_OBJECT("\"Message\":\"m\",\"EventSourceId\":\"S7\",\"EventChecksum\": \"{digest}\"") "\n",
     "web01|GenericLog|2|" V2_UTC_OBJECT("\"Message\":\"m\",\"EventSourceId\":\"S7\"")},
    {"LogSyslogChecksum", Kind::Log, Velto::SYSLOG, zoneUtc, UTC, QUARTER, SUM, ESI, NOTAG,
     "<12>Mar 05 14:07:09 web01 GenericLog|4|F1|F2|EventSourceId=S7|EventChecksum={digest}\n",
     "<12>Mar 05 14:07:09 web01 GenericLog|4|F1|F2|EventSourceId=S7"},
    {"LogSyslogAltChecksum", Kind::Log, Velto::SYSLOG_ALT, zoneUtc, UTC, QUARTER, SUM, ESI, NOTAG,
     "<12>Mar 05 14:07:09 web01 GenericLog[4]:F1|F2|EventSourceId=S7|EventChecksum={digest}\n",
     "<12>Mar 05 14:07:09 web01 GenericLog[4]:F1|F2|EventSourceId=S7"},
    {"LogSyslog5424Checksum", Kind::Log, Velto::SYSLOG_5424, zoneUtc, UTC, QUARTER, SUM, ESI, NOTAG,
     "<12>1 2024-03-05T14:07:09.250000Z web01 P - GenericLog - 4|F1|F2|EventSourceId=S7|EventChecksum={digest}\n",
     "<12>1 2024-03-05T14:07:09.250000Z web01 P - GenericLog - 4|F1|F2|EventSourceId=S7"},
    {"LogJsonChecksum", Kind::Log, Velto::JSON, zoneUtc, UTC, QUARTER, SUM, ESI, NOTAG,
     "<12>1 2024-03-05T14:07:09.250000Z web01 P - GenericLog - 4|{\"Event\":{\"System\":{\"Computer\":\"web01\"},"
     "\"Data\":{\"Message\":\"m\",\"EventSourceId\":\"S7\",\"EventChecksum\": \"{digest}\"}}}\n",
     "<12>1 2024-03-05T14:07:09.250000Z web01 P - GenericLog - 4|{\"Event\":{\"System\":{\"Computer\":\"web01\"},"
     "\"Data\":{\"Message\":\"m\",\"EventSourceId\":\"S7\"}}}"},
    {"LogCefChecksumIgnored", Kind::Log, Velto::CEF, zoneUtc, UTC, QUARTER, SUM, ESI, NOTAG,
     "Mar 05 14:07:09 web01 CEF:0|Brenmoor|P|5|GenericLog|Log|0|filePath=/var/log/a.log dvchost=web01 msg=m\n", ""},
    {"LogLeefChecksumIgnored", Kind::Log, Velto::LEEF, zoneUtc, UTC, QUARTER, SUM, ESI, NOTAG,
     "Mar 05 14:07:09 web01 LEEF:1.0|Brenmoor|P|5|GenericLog|URL=GenericLog\tsev=1\tresource=web01\t"
     "filePath=/var/log/a.log\tmsg=m\n",
     ""},

    // Local time five and a half hours west of UTC, whole seconds: 03:07:09 UTC is 21:37:09 on the 4th.
    {"LogVeltoWest", Kind::Log, Velto::VELTO, zoneMinus0530, LOCAL, EARLY, NOSUM, NOESI, NOTAG,
     "web01|GenericLog|2|2024-03-04|21:37:09|F1\n", ""},
    {"LogVeltoV2West", Kind::Log, Velto::VELTO_V2, zoneMinus0530, LOCAL, EARLY, NOSUM, NOESI, NOTAG,
     "web01|GenericLog|2|{\"Event\":{\"System\":{\"Computer\":\"web01\",\"TimeCreated\":{\"SystemTime\":"
     "\"2024-03-05T03:07:09Z\",\"LocalTime\":\"2024-03-04T21:37:09-05:30\"}},\"Data\":{\"Message\":\"m\"}}}\n",
     ""},
    {"LogSyslogWest", Kind::Log, Velto::SYSLOG, zoneMinus0530, LOCAL, EARLY, NOSUM, NOESI, NOTAG,
     "<12>Mar 04 21:37:09 web01 GenericLog|4|2024-03-04|21:37:09|F1\n", ""},
    {"LogSyslogAltWest", Kind::Log, Velto::SYSLOG_ALT, zoneMinus0530, LOCAL, EARLY, NOSUM, NOESI, NOTAG,
     "<12>Mar 04 21:37:09 web01 GenericLog[4]:2024-03-04|21:37:09|F1\n", ""},
    {"LogSyslog5424West", Kind::Log, Velto::SYSLOG_5424, zoneMinus0530, LOCAL, EARLY, NOSUM, NOESI, NOTAG,
     "<12>1 2024-03-04T21:37:09-05:30 web01 P - GenericLog - 4|2024-03-04|21:37:09|F1\n", ""},
    {"LogJsonWest", Kind::Log, Velto::JSON, zoneMinus0530, LOCAL, EARLY, NOSUM, NOESI, NOTAG,
     "<12>1 2024-03-04T21:37:09-05:30 web01 P - GenericLog - 4|"
     "{\"Event\":{\"System\":{\"Computer\":\"web01\"},\"Data\":{\"Message\":\"m\"}}}\n",
     ""},
    {"LogCefWest", Kind::Log, Velto::CEF, zoneMinus0530, LOCAL, EARLY, NOSUM, NOESI, NOTAG,
     "Mar 04 21:37:09 web01 CEF:0|Brenmoor|P|5|GenericLog|Log|0|filePath=/var/log/a.log dvchost=web01 msg=m\n", ""},
    {"LogLeefWest", Kind::Log, Velto::LEEF, zoneMinus0530, LOCAL, EARLY, NOSUM, NOESI, NOTAG,
     "Mar 04 21:37:09 web01 LEEF:1.0|Brenmoor|P|5|GenericLog|URL=GenericLog\tsev=1\tresource=web01\t"
     "filePath=/var/log/a.log\tmsg=m\n",
     ""},
    // The same instant rendered in UTC by choice, whatever the zone.
    {"LogSyslog5424WestButUtc", Kind::Log, Velto::SYSLOG_5424, zoneMinus0530, UTC, EARLY, NOSUM, NOESI, NOTAG,
     "<12>1 2024-03-05T03:07:09Z web01 P - GenericLog - 4|2024-03-05|03:07:09|F1\n", ""},

    // Local time in a zone that is UTC itself: the offset is written, +00:00.
    {"LogSyslog5424LocalUtc", Kind::Log, Velto::SYSLOG_5424, zoneUtc, LOCAL, QUARTER, NOSUM, NOESI, NOTAG,
     "<12>1 2024-03-05T14:07:09.250000+00:00 web01 P - GenericLog - 4|F1|F2\n", ""},
    {"LogVeltoV2LocalUtc", Kind::Log, Velto::VELTO_V2, zoneUtc, LOCAL, QUARTER, NOSUM, NOESI, NOTAG,
     "web01|GenericLog|2|{\"Event\":{\"System\":{\"Computer\":\"web01\",\"TimeCreated\":{\"SystemTime\":"
     "\"2024-03-05T14:07:09.250000Z\",\"LocalTime\":\"2024-03-05T14:07:09.250000+00:00\"}},\"Data\":{\"Message\":\"m\"}}}\n",
     ""},
    // One hour east of UTC.
    {"LogSyslogEast", Kind::Log, Velto::SYSLOG, zonePlus0100, LOCAL, QUARTER, NOSUM, NOESI, NOTAG,
     "<12>Mar 05 15:07:09 web01 GenericLog|4|F1|F2\n", ""},
    {"LogSyslog5424East", Kind::Log, Velto::SYSLOG_5424, zonePlus0100, LOCAL, QUARTER, NOSUM, NOESI, NOTAG,
     "<12>1 2024-03-05T15:07:09.250000+01:00 web01 P - GenericLog - 4|F1|F2\n", ""},
    // Local time with checksum: the digest covers the local texts.
    {"LogSyslog5424WestChecksum", Kind::Log, Velto::SYSLOG_5424, zoneMinus0530, LOCAL, EARLY, SUM, NOESI, NOTAG,
     "<12>1 2024-03-04T21:37:09-05:30 web01 P - GenericLog - 4|2024-03-04|21:37:09|F1|EventChecksum={digest}\n",
     "<12>1 2024-03-04T21:37:09-05:30 web01 P - GenericLog - 4|2024-03-04|21:37:09|F1"},

    // A heartbeat (delimiter TAB, product P, version V) in UTC.
    {"HeartbeatVelto", Kind::Heartbeat, Velto::VELTO, zoneUtc, UTC, QUARTER, NOSUM, NOESI, NOTAG,
     "web01\tAgentHeartBeat\t05/03/2024\t14:07:09\tAgentX\t5.0.1\tINFO\tMark - alive\n", ""},
    {"HeartbeatVeltoV2", Kind::Heartbeat, Velto::VELTO_V2, zoneUtc, UTC, QUARTER, NOSUM, NOESI, NOTAG,
     "web01\tAgentHeartBeat\t0\t" V2_UTC_OBJECT(
         "\"AgentName\":\"AgentX\",\"AgentVersion\":\"5.0.1\",\"Message\":\"Mark - alive\"") "\n",
     ""},
    {"HeartbeatSyslog", Kind::Heartbeat, Velto::SYSLOG, zoneUtc, UTC, QUARTER, NOSUM, NOESI, NOTAG,
     "<12>Mar 05 14:07:09 web01 AgentHeartBeat\t05/03/2024\t14:07:09\tAgentX\t5.0.1\tINFO\tMark - alive\n", ""},
    {"HeartbeatSyslogAlt", Kind::Heartbeat, Velto::SYSLOG_ALT, zoneUtc, UTC, QUARTER, NOSUM, NOESI, NOTAG,
     "<12>Mar 05 14:07:09 web01 AgentHeartBeat[]:05/03/2024\t14:07:09\tAgentX\t5.0.1\tINFO\tMark - alive\n", ""},
    {"HeartbeatSyslog5424", Kind::Heartbeat, Velto::SYSLOG_5424, zoneUtc, UTC, QUARTER, NOSUM, NOESI, NOTAG,
     "<12>1 2024-03-05T14:07:09.250000Z web01 P - AgentHeartBeat - 4\t05/03/2024\t14:07:09\tAgentX\t5.0.1\tINFO\t"
     "Mark - alive\n",
     ""},
    {"HeartbeatJson", Kind::Heartbeat, Velto::JSON, zoneUtc, UTC, QUARTER, NOSUM, NOESI, NOTAG,
     "<12>1 2024-03-05T14:07:09.250000Z web01 P - AgentHeartBeat - 4\t{\"Event\":{\"System\":{\"Computer\":\"web01\"},"
     "\"Data\":{\"AgentName\":\"AgentX\",\"AgentVersion\":\"5.0.1\",\"Message\":\"Mark - alive\"}}}\n",
     ""},
    {"HeartbeatCef", Kind::Heartbeat, Velto::CEF, zoneUtc, UTC, QUARTER, NOSUM, NOESI, NOTAG,
     "Mar 05 14:07:09 web01 CEF:0|Brenmoor|P|V|AgentHeartBeat|INFO|0|dvchost=web01 msg=Mark - alive\n", ""},
    {"HeartbeatLeef", Kind::Heartbeat, Velto::LEEF, zoneUtc, UTC, QUARTER, NOSUM, NOESI, NOTAG,
     "Mar 05 14:07:09 web01 LEEF:1.0|Brenmoor|P|V|AgentHeartBeat|URL=AgentHeartBeat\tsev=1\tresource=web01\t"
     "msg=Mark - alive\n",
     ""},
    {"HeartbeatSyslogTagTerminator", Kind::Heartbeat, Velto::SYSLOG, zoneUtc, UTC, QUARTER, NOSUM, NOESI, TAG,
     "<12>Mar 05 14:07:09 web01 AgentHeartBeat\t05/03/2024\t14:07:09\tAgentX\t5.0.1\tINFO\tMark - alive\n", ""},

    // The heartbeat with event-source id S7 and checksum on.
    {"HeartbeatVeltoChecksum", Kind::Heartbeat, Velto::VELTO, zoneUtc, UTC, QUARTER, SUM, ESI, NOTAG,
     "web01\tAgentHeartBeat\t05/03/2024\t14:07:09\tAgentX\t5.0.1\tINFO\tMark - alive\tEventSourceId=S7\t"
     "EventChecksum={digest}\n",
     "web01\tAgentHeartBeat\t05/03/2024\t14:07:09\tAgentX\t5.0.1\tINFO\tMark - alive\tEventSourceId=S7"},
    {"HeartbeatVeltoV2Checksum", Kind::Heartbeat, Velto::VELTO_V2, zoneUtc, UTC, QUARTER, SUM, ESI, NOTAG,
     "web01\tAgentHeartBeat\t0\t" V2_UTC_OBJECT("\"AgentName\":\"AgentX\",\"AgentVersion\":\"5.0.1\",\"Message\":"
                                                "\"Mark - alive\",\"EventSourceId\":\"S7\",\"EventChecksum\": \"{digest}\"") "\n",
     "web01\tAgentHeartBeat\t0\t" V2_UTC_OBJECT(
         "\"AgentName\":\"AgentX\",\"AgentVersion\":\"5.0.1\",\"Message\":\"Mark - alive\",\"EventSourceId\":\"S7\"")},
    {"HeartbeatSyslogChecksum", Kind::Heartbeat, Velto::SYSLOG, zoneUtc, UTC, QUARTER, SUM, ESI, NOTAG,
     "<12>Mar 05 14:07:09 web01 AgentHeartBeat\t05/03/2024\t14:07:09\tAgentX\t5.0.1\tINFO\tMark - alive\t"
     "EventSourceId=S7\tEventChecksum={digest}\n",
     "<12>Mar 05 14:07:09 web01 AgentHeartBeat\t05/03/2024\t14:07:09\tAgentX\t5.0.1\tINFO\tMark - alive\t"
     "EventSourceId=S7"},
    {"HeartbeatSyslogAltChecksum", Kind::Heartbeat, Velto::SYSLOG_ALT, zoneUtc, UTC, QUARTER, SUM, ESI, NOTAG,
     "<12>Mar 05 14:07:09 web01 AgentHeartBeat[]:05/03/2024\t14:07:09\tAgentX\t5.0.1\tINFO\tMark - alive\t"
     "EventSourceId=S7\tEventChecksum={digest}\n",
     "<12>Mar 05 14:07:09 web01 AgentHeartBeat[]:05/03/2024\t14:07:09\tAgentX\t5.0.1\tINFO\tMark - alive\t"
     "EventSourceId=S7"},
    {"HeartbeatSyslog5424Checksum", Kind::Heartbeat, Velto::SYSLOG_5424, zoneUtc, UTC, QUARTER, SUM, ESI, NOTAG,
     "<12>1 2024-03-05T14:07:09.250000Z web01 P - AgentHeartBeat - 4\t05/03/2024\t14:07:09\tAgentX\t5.0.1\tINFO\t"
     "Mark - alive\tEventSourceId=S7\tEventChecksum={digest}\n",
     "<12>1 2024-03-05T14:07:09.250000Z web01 P - AgentHeartBeat - 4\t05/03/2024\t14:07:09\tAgentX\t5.0.1\tINFO\t"
     "Mark - alive\tEventSourceId=S7"},
    {"HeartbeatJsonChecksum", Kind::Heartbeat, Velto::JSON, zoneUtc, UTC, QUARTER, SUM, ESI, NOTAG,
     "<12>1 2024-03-05T14:07:09.250000Z web01 P - AgentHeartBeat - 4\t{\"Event\":{\"System\":{\"Computer\":\"web01\"},"
     "\"Data\":{\"AgentName\":\"AgentX\",\"AgentVersion\":\"5.0.1\",\"Message\":\"Mark - alive\",\"EventSourceId\":"
     "\"S7\",\"EventChecksum\": \"{digest}\"}}}\n",
     "<12>1 2024-03-05T14:07:09.250000Z web01 P - AgentHeartBeat - 4\t{\"Event\":{\"System\":{\"Computer\":\"web01\"},"
     "\"Data\":{\"AgentName\":\"AgentX\",\"AgentVersion\":\"5.0.1\",\"Message\":\"Mark - alive\",\"EventSourceId\":"
     "\"S7\"}}}"},
    {"HeartbeatCefChecksumIgnored", Kind::Heartbeat, Velto::CEF, zoneUtc, UTC, QUARTER, SUM, ESI, NOTAG,
     "Mar 05 14:07:09 web01 CEF:0|Brenmoor|P|V|AgentHeartBeat|INFO|0|dvchost=web01 msg=Mark - alive\n", ""},
    {"HeartbeatLeefChecksumIgnored", Kind::Heartbeat, Velto::LEEF, zoneUtc, UTC, QUARTER, SUM, ESI, NOTAG,
     "Mar 05 14:07:09 web01 LEEF:1.0|Brenmoor|P|V|AgentHeartBeat|URL=AgentHeartBeat\tsev=1\tresource=web01\t"
     "msg=Mark - alive\n",
     ""},

    // The heartbeat in local time west of UTC: its body date is day/month/year of the local day.
    {"HeartbeatVeltoWest", Kind::Heartbeat, Velto::VELTO, zoneMinus0530, LOCAL, EARLY, NOSUM, NOESI, NOTAG,
     "web01\tAgentHeartBeat\t04/03/2024\t21:37:09\tAgentX\t5.0.1\tINFO\tMark - alive\n", ""},
    {"HeartbeatVeltoV2West", Kind::Heartbeat, Velto::VELTO_V2, zoneMinus0530, LOCAL, EARLY, NOSUM, NOESI, NOTAG,
     "web01\tAgentHeartBeat\t0\t{\"Event\":{\"System\":{\"Computer\":\"web01\",\"TimeCreated\":{\"SystemTime\":"
     "\"2024-03-05T03:07:09Z\",\"LocalTime\":\"2024-03-04T21:37:09-05:30\"}},\"Data\":{\"AgentName\":\"AgentX\","
     "\"AgentVersion\":\"5.0.1\",\"Message\":\"Mark - alive\"}}}\n",
     ""},
    {"HeartbeatSyslogAltWest", Kind::Heartbeat, Velto::SYSLOG_ALT, zoneMinus0530, LOCAL, EARLY, NOSUM, NOESI, NOTAG,
     "<12>Mar 04 21:37:09 web01 AgentHeartBeat[]:04/03/2024\t21:37:09\tAgentX\t5.0.1\tINFO\tMark - alive\n", ""},
    {"HeartbeatJsonWest", Kind::Heartbeat, Velto::JSON, zoneMinus0530, LOCAL, EARLY, NOSUM, NOESI, NOTAG,
     "<12>1 2024-03-04T21:37:09-05:30 web01 P - AgentHeartBeat - 4\t{\"Event\":{\"System\":{\"Computer\":\"web01\"},"
     "\"Data\":{\"AgentName\":\"AgentX\",\"AgentVersion\":\"5.0.1\",\"Message\":\"Mark - alive\"}}}\n",
     ""},
    {"HeartbeatCefWest", Kind::Heartbeat, Velto::CEF, zoneMinus0530, LOCAL, EARLY, NOSUM, NOESI, NOTAG,
     "Mar 04 21:37:09 web01 CEF:0|Brenmoor|P|V|AgentHeartBeat|INFO|0|dvchost=web01 msg=Mark - alive\n", ""},
    {"HeartbeatLeefWest", Kind::Heartbeat, Velto::LEEF, zoneMinus0530, LOCAL, EARLY, NOSUM, NOESI, NOTAG,
     "Mar 04 21:37:09 web01 LEEF:1.0|Brenmoor|P|V|AgentHeartBeat|URL=AgentHeartBeat\tsev=1\tresource=web01\t"
     "msg=Mark - alive\n",
     ""},
    {"HeartbeatSyslog5424LocalUtc", Kind::Heartbeat, Velto::SYSLOG_5424, zoneUtc, LOCAL, QUARTER, NOSUM, NOESI, NOTAG,
     "<12>1 2024-03-05T14:07:09.250000+00:00 web01 P - AgentHeartBeat - 4\t05/03/2024\t14:07:09\tAgentX\t5.0.1\t"
     "INFO\tMark - alive\n",
     ""},
};

// Needs no members of its own: each row of the table becomes a separate test, so one wrong line
// does not hide the others.
class EventGolden : public ::testing::TestWithParam<GoldenCase> {};

// Renders the same event twice, once through the overload that returns a string and once through
// the one that appends to a buffer.
TEST_P(EventGolden, RendersTheLineByteForByte)
{
    const GoldenCase& c = GetParam();
    // Set up before the event is made, and in scope until the test ends, so both renderings happen
    // under the zone of the row.
    TimeZone zone(c.zone);
    auto event = makeEvent(c);
    const Velto::EventFormat format = makeFormat(c);
    // The comparison includes the final line feed, which is part of every expected line.
    EXPECT_EQ(event->format(format), expectedLine(c));

    // Appending behind text already in the buffer gives the same line, and the checksum covers only it.
    std::string buffer = "previous line\n";
    // As this is the second rendering of the event, it also shows that the first one left nothing
    // behind, such as a second event-source id or an extra field. Text already in the buffer must
    // be neither cleared nor included in the digest.
    event->format(format, buffer);
    EXPECT_EQ(buffer, "previous line\n" + expectedLine(c));
}

// The lambda names each test after its row, so a single one can be picked with a filter, for
// example AllFormats/EventGolden.RendersTheLineByteForByte/LogVelto.
INSTANTIATE_TEST_SUITE_P(AllFormats, EventGolden, ::testing::ValuesIn(goldenCases),
                         [](const ::testing::TestParamInfo<GoldenCase>& info) { return std::string(info.param.name); });

// The digest of this line, computed outside this program (openssl dgst -sha3-512).
TEST(EventGoldenDigest, VeltoChecksumIsTheSha3OfTheLineUpToTheEventSourceId)
{
    // No time or zone is set, because neither the fixed fields nor the VELTO line of this event
    // contains a time. The result is the same on every run.
    TestLogEvent event("web01", "GenericLog", {"F1", "F2"});
    Velto::EventCriticality criticality;
    // Must stay 2: it is part of the covered text, and any other value would change the digest.
    criticality.veltoCriticality = 2;
    event.setCriticality(criticality);
    event.setEventSourceId(true, "S7");
    // The type stays at its default, VELTO, so just the delimiter and the checksum have to be set.
    Velto::EventFormat format;
    format.setDelimiter("|");
    format.checksum = true;
    // The digests in the table come from Velto::digestHex, so they would follow an error in that
    // function. This one is a literal and does not depend on it. The covered text is the one of
    // the LogVeltoChecksum row, so a change to that line needs a new digest here.
    EXPECT_EQ(event.format(format),
              "web01|GenericLog|2|F1|F2|EventSourceId=S7|EventChecksum="
              "5e9dad9d22fc1a520cc5fd77cdc7e4f2e3b16a8e2ec6b42817e103cc21f176031c6e7bd991b41fb057eda4b071c12d64fb8344"
              "2cea9d6ed1eb0af4cdc615494f\n");
}

}  // namespace
