/*
 * Converts a descriptor's settings between their stored forms and the values held in memory, and
 * builds the descriptor's text form. Format names are looked up in both directions in one list,
 * and delimiters in one two-way map, so a row added once serves both directions. On input they
 * cannot map, typeName and typeFromInt fall back to VELTO, while parseType, delimiter and the
 * syslog branch of toString throw std::out_of_range. The tables are function-local statics: the
 * first caller builds them, even when several threads arrive together.
 */
#include "velto/events/EventFormat.h"

#include <array>
#include <stdexcept>
#include <utility>

#include <boost/bimap.hpp>

namespace Velto {

// Stops the build when a field is added, removed or widened, or when padding appears: six numbers
// of 4 bytes must give exactly 24.
static_assert(sizeof(EventCriticality) == 6 * sizeof(std::int32_t),
              "EventCriticality is copied whole as six 32-bit numbers");

// A bimap keeps both sides unique, so an insert that repeats a type or a text is ignored rather
// than replacing the earlier row.
struct EventFormat::DelimiterTable {
    boost::bimap<DelimiterType, std::string> map;
};

namespace {

// Format names in the order parseType tries them.
const std::array<std::pair<const char*, EventFormatType>, 8>& formatNames()
{
    // Names must be written in upper case: equalsIgnoringCase folds the caller's text but not the
    // name, so a lower-case letter here could not match.
    static const std::array<std::pair<const char*, EventFormatType>, 8> names = {{
        {"VELTO", VELTO},
        {"VELTO_V2", VELTO_V2},
        {"SYSLOG", SYSLOG},
        {"SYSLOG_ALT", SYSLOG_ALT},
        {"CEF", CEF},
        {"LEEF", LEEF},
        {"SYSLOG_5424", SYSLOG_5424},
        {"JSON", JSON},
    }};
    return names;
}

// Letter case is folded for ASCII only, whatever the global locale is: the names are ASCII and a
// locale-dependent fold (Turkish dotless i) must not make "json" fail or another text match.
char foldAscii(char c)
{
    return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
}

// Matches whole texts, so one name being the start of another does no harm: "SYSLOG_ALT" against
// SYSLOG leaves the loop with i = 6 while the text has 10 characters, and the result is false.
bool equalsIgnoringCase(const std::string& text, const char* name)
{
    std::size_t i = 0;
    for (; name[i] != '\0'; ++i) {
        // The length test must come first, because a text shorter than the name would otherwise be
        // read past its end.
        if (i >= text.size() || foldAscii(text[i]) != name[i]) {
            return false;
        }
    }
    return i == text.size();
}

// The stored forms of the two delimiters that cannot be kept as they are in a settings value.
const char* const escapedTab = "\\x009";
const char* const escapedSpace = "\\x020";

}  // namespace

std::string EventFormat::typeName(EventFormatType type)
{
    for (const auto& entry : formatNames()) {
        if (entry.second == type) {
            return entry.first;
        }
    }
    return "VELTO";
}

EventFormatType EventFormat::parseType(const std::string& text)
{
    for (const auto& entry : formatNames()) {
        if (equalsIgnoringCase(text, entry.first)) {
            return entry.second;
        }
    }
    throw std::out_of_range("Unknown Format String:" + text);
}

EventFormatType EventFormat::typeFromInt(std::int64_t value)
{
    // Relies on the enumerators running without gaps from VELTO (0) to JSON (7). A format numbered
    // 8 needs this upper bound moved, or its stored number would load as VELTO.
    if (value >= VELTO && value <= JSON) {
        return static_cast<EventFormatType>(value);
    }
    return VELTO;
}

const EventFormat::DelimiterTable& EventFormat::delimiterTable()
{
    // CUSTOM has no row, since its text lives in the descriptor; delimiter() deals with it before
    // it searches here.
    static const DelimiterTable table = [] {
        DelimiterTable t;
        using Entry = boost::bimap<DelimiterType, std::string>::value_type;
        t.map.insert(Entry(TAB, "\t"));
        t.map.insert(Entry(COMMA, ","));
        t.map.insert(Entry(PIPE, "|"));
        t.map.insert(Entry(SPACE, " "));
        return t;
    }();
    return table;
}

std::string EventFormat::delimiter() const
{
    if (delimiterType == CUSTOM) {
        return customDelimiter;
    }
    const auto& byType = delimiterTable().map.left;
    const auto it = byType.find(delimiterType);
    if (it == byType.end()) {
        throw std::out_of_range("Unknown delimiter type: " + std::to_string(delimiterType));
    }
    return it->second;
}

void EventFormat::setDelimiter(const std::string& text)
{
    std::string value = text;
    // The stored forms are turned into the real character before the lookup, so the five
    // characters "\x009" become a TAB, find their row and select the type TAB instead of a custom
    // text.
    if (value == escapedTab) {
        value = "\t";
    } else if (value == escapedSpace) {
        value = " ";
    }

    const auto& byText = delimiterTable().map.right;
    const auto it = byText.find(value);
    if (it != byText.end()) {
        delimiterType = it->second;
        return;
    }
    // Reached only by texts without a row, so a custom delimiter set here is not one of the four
    // fixed ones.
    delimiterType = CUSTOM;
    customDelimiter = value;
}

std::string EventFormat::toString() const
{
    // The prefixes passed in already end in a colon and this adds another, which gives the double
    // colon in "SYSLOG::facility:1(User)". Both belong to the hashed text and must stay. The
    // delimiter, checksum and tagTerminator are not part of it, so descriptors differing only
    // there give the same text.
    const auto syslogForm = [this](const char* prefix) {
        const auto& names = facilityTable();
        const auto it = names.find(facility);
        if (it == names.end()) {
            throw std::out_of_range("Syslog facility without a name: " +
                                    std::to_string(static_cast<unsigned>(facility)));
        }
        return std::string(prefix) + ":facility:" + std::to_string(static_cast<unsigned>(facility)) +
               "(" + it->second + ")";
    };
    const auto headerForm = [this](const char* prefix, const std::string& formatVersion) {
        return std::string(prefix) + "Version:(" + formatVersion + "):" + "DeviceVendor:(" + vendor +
               "):" + "DeviceProduct:(" + product + "):" + "DeviceVersion:(" + version + "):";
    };

    // There is no default label, so a compiler that checks enum switches can point out a new
    // format without a case; a number outside the enumeration falls through to the empty text.
    switch (type) {
    case VELTO:
        return "VELTO:v" + std::to_string(static_cast<unsigned>(veltoVersion));
    case VELTO_V2:
        return "VELTO_V2:v" + std::to_string(static_cast<unsigned>(veltoVersion));
    case SYSLOG:
        return syslogForm("SYSLOG:");
    case SYSLOG_ALT:
        return syslogForm("SYSLOG_ALT:");
    case SYSLOG_5424:
        return syslogForm("SYSLOG_5424:");
    case JSON:
        return syslogForm("JSON:");
    case CEF:
        return headerForm("CEF:", cefVersion);
    case LEEF:
        return headerForm("LEEF:", leefVersion);
    }
    return std::string();
}

const std::map<std::uint8_t, std::string>& EventFormat::facilityTable()
{
    static const std::map<std::uint8_t, std::string> names = {
        {0, "Kernel"},   {1, "User"},    {2, "Mail"},    {3, "Daemon"},  {4, "Auth"},
        {5, "Syslog"},   {6, "Lpr"},     {7, "News"},    {8, "UUCP"},    {9, "Cron"},
        {10, "Authpriv"}, {11, "Ftp"},   {16, "Local0"}, {17, "Local1"}, {18, "Local2"},
        {19, "Local3"},  {20, "Local4"}, {21, "Local5"}, {22, "Local6"}, {23, "Local7"},
    };
    return names;
}

const std::map<std::int32_t, std::string>& EventFormat::severityTable()
{
    static const std::map<std::int32_t, std::string> names = {
        {0, "Emergency"}, {1, "Alert"},       {2, "Critical"}, {3, "Error"},   {4, "Warning"},
        {5, "Notice"},    {6, "Information"}, {7, "Debug"},    {8, "DYNAMIC"},
    };
    return names;
}

std::map<std::uint8_t, std::string> EventFormat::facilityNames()
{
    return facilityTable();
}

std::map<std::int32_t, std::string> EventFormat::severityNames()
{
    return severityTable();
}

}  // namespace Velto
