#pragma once
// The log types a log source can name: the static table of ids, names and descriptions, its lookups,
// and the constants of the NCR journal type.
//
// The table is constant data, complete before any code runs, and the lookups keep no state: any
// thread may call them.
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace LogAudit {

// One row of the log-type table; a row whose name is null ends the table.
struct LogTypeRow {
    std::int32_t id;
    const char* name;
    const char* description;
};

// A log source's log-type pair: the id stored in its "logtype=" field and, for the custom type only, the
// administrator's own type name.
struct LogTypePair {
    std::int32_t id = 0;
    std::string value;

    bool operator==(const LogTypePair& other) const { return id == other.id && value == other.value; }
    bool operator!=(const LogTypePair& other) const { return !(*this == other); }
};

// The id of the custom log type, whose sources carry their own type name.
constexpr std::int32_t customLogTypeId = 12;

namespace NCR {

// The NCR ATM journal type: its records are XML elements cut by their tag, not lines.
constexpr std::int32_t logTypeId = 14;
constexpr const char* logTypeName = "NCRATMLog";
constexpr const char* logTypeDescription = "NCR ATM Journal Logs";
// The element name of one journal record.
constexpr const char* recordTag = "JournalRec";
// The largest journal record, in bytes.
constexpr std::size_t maxRecordSize = 0x100000;

}  // namespace NCR

// The 16 rows in the order of the log-source form's choices (ids are not in order), then the end row.
extern const LogTypeRow logTypeTable[];

// (id as decimal text, description) for every row, in table order.
std::vector<std::pair<std::string, std::string>> logTypeOptions();

// The row whose name equals the text exactly (case-sensitive) gives (its id, ""); any other text is a
// custom type: (12, text).
LogTypePair logTypeFromName(const std::string& name);

// The type text of events: the row's name for the id, the custom name for id 12, "None" for an id
// the table lacks.
std::string logTypeName(const LogTypePair& logType);

}  // namespace LogAudit
