#pragma once
// The JSON data of a log event: the dispatcher that picks the field parser of the event's log type.
//
// The parser table is built once, on first use, and only read afterwards; the parsers read only the
// event and fill the tree they are given, so any thread may render any event.
#include <string>
#include <utility>
#include <vector>

#include "velto/events/JsonTree.h"

namespace LogAudit {

class Event;

// Breaks a record into named members under "Event.Data", or writes the whole record at
// "Event.Data.EventString" when it does not have the expected shape. Never fails.
using FieldParser = void (*)(const Event& event, Velto::JsonTree& tree);

// (type text, parser) for the eleven log types whose records are broken into fields, in the order
// they are looked up.
const std::vector<std::pair<std::string, FieldParser>>& parserTable();

// Fills a fresh tree for one event: the parser whose name equals the event's type text; without
// one, the record at "Event.Data.EventString", preceded for "GenericLog" by the file's path at
// "Event.System.EventSource".
void fillEventData(const Event& event, Velto::JsonTree& tree);

}  // namespace LogAudit
