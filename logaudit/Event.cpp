/*
 * Renders one log record as raw text, a plain body, CEF, LEEF and JSON data. The constructors
 * store the record and its path and hand type and host to the base class; the renderers are const
 * and only read them. The body, CEF and LEEF writers append to the caller's string, and how path
 * and record are escaped depends on the format.
 */
#include "logaudit/Event.h"

#include "logaudit/parsers/EventData.h"
#include "velto/events/EventText.h"
#include "velto/events/EventTime.h"

namespace LogAudit {

// A null path becomes an empty text, so the renderers dereference _filePath without a check. The
// condition is evaluated before the move, so it still sees the pointer.
Event::Event(const std::string& type, std::shared_ptr<const std::string> filePath, std::string message,
             const Velto::EventCriticality& criticality, const std::string& host)
    : Velto::Event(type, host), _message(std::move(message)),
      _filePath(filePath ? std::move(filePath) : std::make_shared<const std::string>())
{
    setCriticality(criticality);
}

Event::Event(const std::string& type, const std::string& filePath, std::string message,
             const Velto::EventCriticality& criticality, const std::string& host)
    : Event(type, std::make_shared<const std::string>(filePath), std::move(message), criticality, host)
{
}

Event::Event(std::shared_ptr<const std::string> type, std::shared_ptr<const std::string> filePath,
             std::string message, const Velto::EventCriticality& criticality, std::shared_ptr<const std::string> host)
    : Velto::Event(std::move(type), std::move(host)), _message(std::move(message)),
      _filePath(filePath ? std::move(filePath) : std::make_shared<const std::string>())
{
    setCriticality(criticality);
}

Event::~Event() = default;

std::string Event::toRawString() const
{
    std::string text = formatTime("|");
    // The 2 counts the separators added below: 19 characters of time, a path of 12 and a record of
    // 30 reserve 63. The string still grows if more is appended.
    text.reserve(text.size() + _filePath->size() + _message.size() + 2);
    text += '|';
    Velto::appendRecordText(text, *_filePath);
    text += '|';
    // The record goes last and as it is; a "|" inside it cannot shift the fields before it.
    text += _message;
    return text;
}

void Event::writeBody(std::string& out, const std::string& delimiter) const
{
    if (type() == "GenericLog") {
        out += formatTime(delimiter);
        out += delimiter;
        // A file name may hold line breaks; written as it is, the rest of it would reach a collector
        // as a message of its own.
        Velto::appendRecordText(out, *_filePath);
        out += delimiter;
    }
    out += _message;
}

void Event::writeCEFExtension(std::string& out) const
{
    // The flag is true for the header fields, which "|" divides, and false for the key=value part.
    Velto::appendEscapedCEF(out, type(), true);
    out += '|';
    Velto::appendEscapedCEF(out, *_filePath, true);
    out += '|';
    Velto::appendDecimal(out, criticality().cefSeverity);
    // Extension values are escaped as well: a "=" or "\" in a Windows path or a host text would
    // otherwise be read as the start of another key or an escape.
    out += "|filePath=";
    Velto::appendEscapedCEF(out, *_filePath, false);
    out += " dvchost=";
    Velto::appendEscapedCEF(out, host(), false);
    out += " msg=";
    Velto::appendEscapedCEF(out, _message, false);
}

void Event::writeLEEFExtension(std::string& out) const
{
    Velto::appendLeefHeaderField(out, type());
    out += '|';
    Velto::appendLeefAttribute(out, "URL", type());
    std::string severity;
    Velto::appendDecimal(severity, criticality().leefSeverity);
    Velto::appendLeefAttribute(out, "sev", severity);
    Velto::appendLeefAttribute(out, "resource", host());
    Velto::appendLeefAttribute(out, "filePath", *_filePath);
    out += "msg=";
    Velto::writeSingleLine(out, _message);
}

Velto::JsonTree Event::fillJSONData() const
{
    Velto::JsonTree tree;
    // Only fillEventData writes to the tree, so a field it does not fill is absent from the
    // result.
    fillEventData(LogRecord{type(), *_filePath, _message}, tree);
    return tree;
}

}  // namespace LogAudit
