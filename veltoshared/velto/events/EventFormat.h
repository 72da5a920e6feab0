#pragma once
// How one output renders events, and the per-format criticality record every event carries.
//
// `EventFormat` is a plain value: one sits inside every output record, each queue keeps its own copy,
// and the renderers only read it. The settings code and the console's destination form fill it
// through the conversions below (name to type, number to type, delimiter text to delimiter).
//
// Its text form (`toString`) is part of the output's description, whose SHA-1 names the output's
// queue and cache file. Changing a single character of it renames every queue and orphans every
// cache file, so it must never change.
//
// The static tables are built once, on first use, and only read afterwards; any thread may use them.
#include <cstdint>
#include <map>
#include <string>

namespace Velto {

// The wire format of an output. The numbers are stored in the settings ("Destination<n>Format").
enum EventFormatType : std::int32_t {
    VELTO = 0,
    SYSLOG = 1,
    SYSLOG_ALT = 2,
    CEF = 3,
    LEEF = 4,
    SYSLOG_5424 = 5,
    VELTO_V2 = 6,
    JSON = 7,
};

// The field delimiter of the delimited formats; CUSTOM takes its text from the descriptor.
enum DelimiterType : std::int32_t {
    TAB = 0,
    COMMA = 1,
    PIPE = 2,
    SPACE = 3,
    CUSTOM = 4,
};

// The criticality of one event in each output format family; a filter gives it to the events it
// accepts and each rendering takes its own number. Copied whole.
struct EventCriticality {
    std::int32_t veltoCriticality = 0;   // VELTO and VELTO_V2: 0 "CLEAR" .. 4 "CRITICAL"
    std::int32_t syslogSeverity = 4;     // SYSLOG: "Warning"
    std::int32_t syslogAltSeverity = 4;  // SYSLOG_ALT: "Warning"
    std::int32_t rfc5424Severity = 4;    // SYSLOG_5424 and JSON: "Warning"
    std::int32_t cefSeverity = 0;        // CEF: 0..10
    std::int32_t leefSeverity = 1;       // LEEF: 1..10
};

class EventFormat {
public:
    // Members in the order the descriptor has always had them. Of these, the settings set `type`,
    // the delimiter, `facility`, `tagTerminator`, `checksum`, `product` and `version`; the others keep
    // their defaults everywhere.
    EventFormatType type = VELTO;
    std::string vendor = "Brenmoor";   // device vendor of CEF and LEEF headers
    std::string product;               // CEF/LEEF device product; APP-NAME of SYSLOG_5424 and JSON
    std::string version;               // CEF/LEEF device version
    std::uint8_t veltoVersion = 0;     // VELTO format version; only in the text form

    // Syslog-style formats.
    std::uint8_t facility = 0;         // PRI = facility * 8 + severity
    std::string syslogVersion = "1";   // VERSION of the SYSLOG_5424 and JSON headers
    bool tagTerminator = false;        // SYSLOG only: a TAB instead of the delimiter after the type

    // CEF and LEEF headers.
    std::string cefVersion = "0";
    std::string leefVersion = "1.0";

    DelimiterType delimiterType = TAB;
    std::string customDelimiter;       // used only while delimiterType is CUSTOM
    bool checksum = false;             // lines carry an SHA3-512 checksum

    EventFormat() = default;

    // The format's name; any value outside the enumeration gives "VELTO".
    static std::string typeName(EventFormatType type);

    // A format name, compared as a whole and without regard to ASCII letter case. Throws
    // std::out_of_range "Unknown Format String:<text>" for anything else.
    static EventFormatType parseType(const std::string& text);

    // A stored format number; 0..7 are kept, every other value gives VELTO.
    static EventFormatType typeFromInt(std::int64_t value);

    // The delimiter text: the custom text for CUSTOM, else the table's text for the type.
    // Throws std::out_of_range when delimiterType holds a value outside the enumeration.
    std::string delimiter() const;

    // Sets the delimiter from its stored or posted text. "\x009" (five characters) stands for a TAB
    // and "\x020" for a space; a TAB, ",", "|" or " " select their type (customDelimiter is left as
    // it is); any other text, the empty one included, becomes a CUSTOM delimiter. Never fails.
    void setDelimiter(const std::string& text);

    // The text form that enters the output's description and so its SHA-1 identifiers, e.g.
    // "VELTO:v0", "SYSLOG::facility:1(User)" or
    // "CEF:Version:(0):DeviceVendor:(Brenmoor):DeviceProduct:(P):DeviceVersion:(5):".
    // An unknown type gives the empty text. Throws std::out_of_range for a syslog-style format whose
    // facility has no name (12..15, above 23).
    std::string toString() const;

    // Syslog facility number -> name (0..11 and 16..23), in ascending number. A copy.
    static std::map<std::uint8_t, std::string> facilityNames();

    // Syslog severity number -> name (0..7, and 8 "DYNAMIC" for the configured priority). A copy.
    static std::map<std::int32_t, std::string> severityNames();

private:
    // Two-way table between the four fixed delimiter types and their texts (kept out of this header).
    struct DelimiterTable;
    static const DelimiterTable& delimiterTable();

    // The cached name tables the copies above are made from.
    static const std::map<std::uint8_t, std::string>& facilityTable();
    static const std::map<std::int32_t, std::string>& severityTable();
};

}  // namespace Velto
