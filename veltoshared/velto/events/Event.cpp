/*
 * Turns an event into one line of text appended to a caller's buffer, in the layout the
 * descriptor's type selects. The format methods write the head of the line themselves and take the
 * record's own content from writeBody, fillJSONData or the CEF and LEEF extension writers. Plain
 * layouts end through writeTrailer, JSON layouts through finishJsonLine, and both need the offset
 * where the line began because the buffer may already hold other lines. JSON text is built on
 * first use and kept in the event without a lock, so set the time and source id before formatting,
 * and format an event on one thread at a time.
 */
#include "velto/events/Event.h"

#include <algorithm>
#include <cstddef>

#include "velto/base/Clock.h"
#include "velto/base/Log.h"
#include "velto/crypto/Digest.h"
#include "velto/events/EventText.h"

namespace Velto {

namespace {

log::Logger lg("---");

// RFC 5424 field limits.
constexpr std::string::size_type hostNameMax = 255;
constexpr std::string::size_type appNameMax = 48;
constexpr std::string::size_type msgIdMax = 32;

// Every event is stamped: the system's reading directly, with no clock object to ask per line.
EventTime now()
{
    // The cast drops what lies below a microsecond: 1.2345678 s is kept as 1.234567 s.
    return std::chrono::time_point_cast<std::chrono::microseconds>(Clock::systemWall());
}

// The checksum of [start, end) of `out`, appended to `out`.
void appendChecksum(std::string& out, std::size_t start, std::size_t end)
{
    if (const auto error = appendDigestHex(out.data() + start, end - start, out)) {
        // A digest failure leaves as an exception carrying the error code; format() then cuts the
        // unfinished line off the buffer.
        throw backports::bad_expected_access<unsigned long>(*error);
    }
}

// Writes the object into a per-thread scratch buffer first, so the cache that stays with the event
// is allocated once, at its final size, instead of growing step by step.
void storeJson(const JsonTree& tree, std::string& cache)
{
    thread_local std::string scratch;
    scratch.clear();
    tree.write(scratch);
    cache.assign(scratch);
}

}  // namespace

Event::Event(std::string type, std::string host)
    : Event(std::make_shared<const std::string>(std::move(type)), std::make_shared<const std::string>(std::move(host)))
{
}

// A null pointer is replaced by an empty string, so the format methods can dereference _host and
// _type without a check.
Event::Event(std::shared_ptr<const std::string> type, std::shared_ptr<const std::string> host)
    : _timestamp(now()), _host(host ? std::move(host) : std::make_shared<const std::string>()),
      _type(type ? std::move(type) : std::make_shared<const std::string>())
{
}

Event::~Event() = default;

// Moves only the timestamp. writeJsonWithTime keeps its text once built, so this has to come
// before the first VELTO_V2 line of the event.
void Event::setTimeNow()
{
    _timestamp = now();
}

// Both JSON caches take the id in when they are built, so it must be set before the first JSON
// line; the plain layouts read it afresh each time.
void Event::setEventSourceId(bool present, std::string id)
{
    _hasEventSourceId = present;
    _eventSourceId = std::move(id);
}

// The separator goes between date and time only: with "T" the result looks like
// 2024-03-07T09:05:02. Fractions of a second are left out.
std::string Event::formatTime(const std::string& separator) const
{
    const CalendarTime t = calendarTime();
    std::string text;
    appendDecimal(text, t.year);
    text += '-';
    appendTwoDigits(text, t.month);
    text += '-';
    appendTwoDigits(text, t.day);
    text += separator;
    appendTwoDigits(text, t.hour);
    text += ':';
    appendTwoDigits(text, t.minute);
    text += ':';
    appendTwoDigits(text, t.second);
    return text;
}

std::string Event::syslogTime() const
{
    std::string text;
    appendSyslogTime(text, calendarTime());
    return text;
}

std::string Event::timestamp5424() const
{
    std::string text;
    appendRfc3339(text, calendarTime(), _useUTC);
    return text;
}

// The body alone, its fields split by "|", with no head, trailer or line end.
std::string Event::toRawString() const
{
    std::string text;
    writeBody(text, "|");
    return text;
}

bool Event::isDataEvent() const
{
    return true;
}

std::string Event::format(const EventFormat& descriptor)
{
    std::string line;
    format(descriptor, line);
    return line;
}

// Appends to out and keeps what is already there. The size on entry is the point to which a failed
// line is rolled back.
void Event::format(const EventFormat& descriptor, std::string& out)
{
    const std::size_t start = out.size();
    try {
        switch (descriptor.type) {
        case VELTO:
            formatVelto(descriptor, out);
            break;
        case SYSLOG:
            formatSyslog(descriptor, out);
            break;
        case SYSLOG_ALT:
            formatSyslogAlt(descriptor, out);
            break;
        case CEF:
            formatCEF(descriptor, out);
            break;
        case LEEF:
            formatLEEF(descriptor, out);
            break;
        case SYSLOG_5424:
            formatSyslog5424(descriptor, out);
            break;
        case VELTO_V2:
            formatVeltoV2(descriptor, out);
            break;
        case JSON:
            formatJson(descriptor, out);
            break;
        default:
            // An unlisted type yields the raw body without a line feed, whereas every listed
            // layout ends its line with one.
            out += toRawString();
            break;
        }
    } catch (...) {
        // No half line may reach a caller that goes on with its buffer.
        out.resize(start);
        throw;
    }
}

void Event::writePri(std::string& out, const EventFormat& descriptor, std::int32_t severity)
{
    out += '<';
    // The facility fills the bits above the lowest three and the severity those three: facility 13
    // with severity 6 gives 104 | 6, written <110>. The mask keeps a severity above 7 from
    // spilling into the facility.
    appendDecimal(out, (std::int32_t{descriptor.facility} * 8) | (severity & 7));
    out += '>';
}

void Event::writeSyslogHead(std::string& out, const EventFormat& descriptor, std::int32_t severity) const
{
    writePri(out, descriptor, severity);
    appendSyslogTime(out, calendarTime());
    out += ' ';
    // The host is the one field a receiver must find between blanks; the tag that follows ends at
    // the first character that cannot be part of it, so it is written as it is.
    appendSyslogField(out, *_host, hostNameMax);
    out += ' ';
    out += *_type;
}

// lineStart must be the offset of the line's first character, or the digest would take in earlier
// lines of the buffer. The source id goes first so that the checksum covers it too.
void Event::writeTrailer(std::string& out, std::size_t lineStart, const std::string& delimiter,
                         const EventFormat& descriptor) const
{
    if (_hasEventSourceId) {
        out += delimiter;
        out += "EventSourceId=";
        out += _eventSourceId;
    }
    if (descriptor.checksum) {
        // The digest covers the line so far, not the delimiter in front of it.
        const std::size_t covered = out.size();
        out += delimiter;
        out += "EventChecksum=";
        appendChecksum(out, lineStart, covered);
    }
}

void Event::finishJsonLine(std::string& out, std::size_t lineStart, const EventFormat& descriptor) const
{
    if (!descriptor.checksum) {
        out += '\n';
        if (debugOutput.load(std::memory_order_relaxed)) {
            // The length is one short to leave out the line feed just added.
            VELTO_LOG(lg, DEBUG) << out.substr(lineStart, out.size() - lineStart - 1);
        }
        return;
    }
    // The member goes before the object's own closing "}}}", the last one of the line: a record text
    // may hold "}}}" too, and the checksum must never land inside it.
    const std::size_t close = out.rfind("}}}");
    // A match before lineStart belongs to an earlier line in the buffer. With no closing braces of
    // its own the line goes out without a checksum.
    if (close == std::string::npos || close < lineStart) {
        out += '\n';
        return;
    }
    const std::size_t covered = out.size();
    // The digest covers the head and the whole object, closing braces included, as they stood
    // before the member was added. To verify it, a receiver has to take the member out again
    // first.
    appendChecksum(out, lineStart, covered);
    const std::size_t digestLength = out.size() - covered;
    // ...}}}<digest> becomes ...<digest>}}}, then the member's opening and closing quote go around it.
    std::rotate(out.begin() + static_cast<std::ptrdiff_t>(close), out.begin() + static_cast<std::ptrdiff_t>(covered),
                out.end());
    static const std::string opening = ",\"EventChecksum\": \"";
    out.insert(close, opening);
    // With x}}} and digest ab12, close is 1: the rotation gives xab12}}}, the 19-character opening
    // goes in at 1, and the closing quote at 1 + 19 + 4 = 24, just before the braces.
    out.insert(close + opening.size() + digestLength, 1, '"');
    out += '\n';
}

// Used where the head of the line has no time, so the object must carry it. An empty cache means
// not built yet.
void Event::writeJsonWithTime(std::string& out)
{
    if (_jsonWithTime.empty()) {
        JsonTree tree = fillJSONData();
        tree.put("Event.System.TimeCreated.SystemTime", formatUTCTimestamp(_timestamp));
        // UTC is written in either case; local time is added only for events not set to UTC.
        if (!_useUTC) {
            tree.put("Event.System.TimeCreated.LocalTime", formatLocalTimestamp(_timestamp));
        }
        if (_hasEventSourceId) {
            tree.put("Event.Data.EventSourceId", _eventSourceId);
        }
        storeJson(tree, _jsonWithTime);
    }
    // The writer escapes every line break, so the cached text is one line as it stands.
    out += _jsonWithTime;
}

// The variant without time members, for lines whose syslog header already states the time. It has
// its own cache because the two texts differ.
void Event::writeJson(std::string& out)
{
    if (_json.empty()) {
        JsonTree tree = fillJSONData();
        if (_hasEventSourceId) {
            tree.put("Event.Data.EventSourceId", _eventSourceId);
        }
        storeJson(tree, _json);
    }
    out += _json;
}

void Event::formatVelto(const EventFormat& descriptor, std::string& out)
{
    const std::size_t start = out.size();
    const std::string delimiter = descriptor.delimiter();
    out += *_host;
    out += delimiter;
    out += *_type;
    out += delimiter;
    appendDecimal(out, _criticality.veltoCriticality);
    out += delimiter;
    writeBody(out, delimiter);
    writeTrailer(out, start, delimiter, descriptor);
    out += '\n';
}

// Same leading fields as formatVelto, but the body is a JSON object, so the source id and checksum
// become members of it instead of trailing fields.
void Event::formatVeltoV2(const EventFormat& descriptor, std::string& out)
{
    const std::size_t start = out.size();
    const std::string delimiter = descriptor.delimiter();
    out += *_host;
    out += delimiter;
    out += *_type;
    out += delimiter;
    appendDecimal(out, _criticality.veltoCriticality);
    out += delimiter;
    writeJsonWithTime(out);
    finishJsonLine(out, start, descriptor);
}

void Event::formatSyslog(const EventFormat& descriptor, std::string& out)
{
    const std::size_t start = out.size();
    const std::string delimiter = descriptor.delimiter();
    writeSyslogHead(out, descriptor, _criticality.syslogSeverity);
    // The tab replaces the delimiter only after the tag: with "|" as delimiter the line continues
    // type, tab, 6| instead of type|6|.
    if (descriptor.tagTerminator) {
        out += '\t';
    } else {
        out += delimiter;
    }
    appendDecimal(out, _criticality.syslogSeverity);
    out += delimiter;
    writeBody(out, delimiter);
    writeTrailer(out, start, delimiter, descriptor);
    out += '\n';
}

// Takes its own severity scale for both the priority and the bracketed number, so the tag reads
// like type[5]: with the body right behind it.
void Event::formatSyslogAlt(const EventFormat& descriptor, std::string& out)
{
    const std::size_t start = out.size();
    const std::string delimiter = descriptor.delimiter();
    writeSyslogHead(out, descriptor, _criticality.syslogAltSeverity);
    out += '[';
    appendDecimal(out, _criticality.syslogAltSeverity);
    out += "]:";
    writeBody(out, delimiter);
    writeTrailer(out, start, delimiter, descriptor);
    out += '\n';
}

void Event::writeSyslog5424Header(std::string& out, const EventFormat& descriptor) const
{
    writePri(out, descriptor, _criticality.rfc5424Severity);
    out += descriptor.syslogVersion;
    out += ' ';
    appendRfc3339(out, calendarTime(), _useUTC);
    out += ' ';
    appendSyslogField(out, *_host, hostNameMax);
    out += ' ';
    appendSyslogField(out, descriptor.product, appNameMax);
    // The dash is RFC 5424's nil value, here for the process id; the event type follows as message
    // id.
    out += " - ";
    appendSyslogField(out, *_type, msgIdMax);
    // This dash stands for empty structured data. The message proper starts after it, with the
    // severity as its first field.
    out += " - ";
    appendDecimal(out, _criticality.rfc5424Severity);
    out += descriptor.delimiter();
}

void Event::formatSyslog5424(const EventFormat& descriptor, std::string& out)
{
    const std::size_t start = out.size();
    const std::string delimiter = descriptor.delimiter();
    writeSyslog5424Header(out, descriptor);
    writeBody(out, delimiter);
    writeTrailer(out, start, delimiter, descriptor);
    out += '\n';
}

void Event::formatJson(const EventFormat& descriptor, std::string& out)
{
    const std::size_t start = out.size();
    writeSyslog5424Header(out, descriptor);
    writeJson(out);
    finishJsonLine(out, start, descriptor);
}

// The head stops after the product version and writeCEFExtension supplies all that follows.
// Neither the source id nor the checksum is added here.
void Event::formatCEF(const EventFormat& descriptor, std::string& out)
{
    appendSyslogTime(out, calendarTime());
    out += ' ';
    appendEscapedCEF(out, *_host, true);
    out += " CEF:";
    appendEscapedCEF(out, descriptor.cefVersion, true);
    out += '|';
    appendEscapedCEF(out, descriptor.vendor, true);
    out += '|';
    appendEscapedCEF(out, descriptor.product, true);
    out += '|';
    appendEscapedCEF(out, descriptor.version, true);
    out += '|';
    // Marks where the scan below starts, so the head and earlier lines in the buffer stay
    // untouched. Each break becomes one blank, so a CR LF pair turns into two.
    const std::size_t extension = out.size();
    writeCEFExtension(out);
    // Whatever line break a subclass left unescaped must not end the line early.
    for (std::size_t i = extension; i < out.size(); ++i) {
        if (out[i] == '\n' || out[i] == '\r') {
            out[i] = ' ';
        }
    }
    out += '\n';
}

void Event::formatLEEF(const EventFormat& descriptor, std::string& out)
{
    appendSyslogTime(out, calendarTime());
    out += ' ';
    out += *_host;
    out += " LEEF:";
    appendLeefHeaderField(out, descriptor.leefVersion);
    out += '|';
    appendLeefHeaderField(out, descriptor.vendor);
    out += '|';
    appendLeefHeaderField(out, descriptor.product);
    out += '|';
    appendLeefHeaderField(out, descriptor.version);
    out += '|';
    // The extension goes out as it is, so writeLEEFExtension must leave no line break in it.
    writeLEEFExtension(out);
    out += '\n';
}

EventNode::EventNode(std::shared_ptr<Event> event_) : event(std::move(event_)), id(nextId()) {}

// Keeps the id it is given and does not advance the counter, so keeping such ids apart from those
// of nextId is up to the caller.
EventNode::EventNode(std::shared_ptr<Event> event_, std::uint64_t id_) : event(std::move(event_)), id(id_) {}

std::uint64_t EventNode::nextId()
{
    // One counter for the whole process, starting at 1 on each run. fetch_add returns the value
    // before the increment, so concurrent callers get different ids: 1, then 2.
    static std::atomic<std::uint64_t> counter{1};
    return counter.fetch_add(1);
}

}  // namespace Velto
