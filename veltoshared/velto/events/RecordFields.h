#pragma once
// Criticality records: the comma-separated list of numbers that a log filter or an audit-policy text
// carries, giving one event its criticality in the agent's own format and its severity in each of the
// other wire formats.
//
// The three steps callers apply: default-construct a RecordFields, fill it with splitRecordFields
// (which repairs every invalid field from the others and never fails), then convert it with
// parseRecordNumbers into the EventCriticality that events carry. criticalityToString names the
// agent's criticality levels for display. All functions are reentrant.
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "velto/events/EventFormat.h"

namespace Velto {

// The ten field texts of a criticality record: 0 VELTO criticality (0..4), 1 SYSLOG, 2 SYSLOG_ALT and
// 3 SYSLOG_5424 severity (0..7), 4 CEF severity (0..10), 5 LEEF severity (1..10), 6 to 9 reserved.
class RecordFields {
public:
    static constexpr std::size_t count = 10;

    // The defaults: "0", "4", "4", "4", "0", "1", then "0" four times.
    RecordFields();

    std::string& operator[](std::size_t index) { return fields[index]; }
    const std::string& operator[](std::size_t index) const { return fields[index]; }

    std::array<std::string, count> fields;
};

// Splits a record at every ","; empty pieces are dropped (later fields move up), each field is trimmed
// of white space (a piece of spaces becomes an empty field and keeps its place), and empty fields are
// appended until there are ten. A longer list stays whole.
std::vector<std::string> splitCommaFields(const std::string& record);

// The per-field rules of splitRecordFields. `veltoText` is the stored index-0 text that drives the
// repair of an invalid field.
std::string parseVeltoCriticality(const std::string& field);
std::string parseSyslogCriticality(const std::string& field, const std::string& syslogDefault,
                                   const std::string& veltoText);
std::string parseCEFCriticality(const std::string& field, const std::string& veltoText);
std::string parseLEEFCriticality(const std::string& field, const std::string& veltoText);

// Fills indexes 0 to 9 of `fields` from the record. A field its criticality validator accepts is kept
// as written; an invalid one is replaced: index 0 by "0", the syslog fields by `syslogDefault` when it
// is neither empty nor "8" (the decimal text of Network/SyslogPriority), the others by the value the
// table derives from index 0. Indexes 6 to 9 become "0". Never fails.
void splitRecordFields(const std::string& record, const std::string& syslogDefault, RecordFields& fields);

// Converts indexes 0 to 5 in order with the standard decimal conversion, storing each number right
// after its conversion. A field without a leading number throws std::invalid_argument
// ("invalid stoi argument"), one out of the 32-bit range std::out_of_range ("stoi argument out of
// range"); the numbers converted before stay stored.
void parseRecordNumbers(EventCriticality& criticality, const RecordFields& fields);

// The name of a VELTO criticality: 1 "INFO", 2 "WARNING", 3 "PRIORITY", 4 "CRITICAL", -1 "IGNORED",
// anything else "CLEAR".
std::string criticalityToString(std::int32_t criticality);

}  // namespace Velto
