#pragma once
// The JSON data of a log event: the dispatcher that picks the field parser of the event's log type.
//
// The parser table is built once, on first use, and only read afterwards; the parsers read only the
// texts they are given and fill the tree they are given, so any thread may render any event. They
// know nothing of the event class: the event hands them its type text, path and record.
#include <string>
#include <utility>
#include <vector>

#include "velto/events/JsonTree.h"

namespace LogAudit {

// What the JSON data of one log event is made from; the texts belong to the event, which outlives the
// call.
struct LogRecord {
    // The event's type text, which picks the parser.
    const std::string& type;
    // The path of the file the record was read from (UTF-8).
    const std::string& filePath;
    const std::string& text;
};

// Breaks a record into named members under "Event.Data", or writes the whole record at
// "Event.Data.EventString" when it does not have the expected shape. Never fails.
using FieldParser = void (*)(const std::string& record, Velto::JsonTree& tree);

// (type text, parser) for the eleven log types whose records are broken into fields, in the order
// they are looked up.
const std::vector<std::pair<std::string, FieldParser>>& parserTable();

// Fills a fresh tree for one record: the parser whose name equals the record's type text; without
// one, the record at "Event.Data.EventString", preceded for "GenericLog" by the file's path at
// "Event.System.EventSource".
void fillEventData(const LogRecord& record, Velto::JsonTree& tree);

}  // namespace LogAudit
