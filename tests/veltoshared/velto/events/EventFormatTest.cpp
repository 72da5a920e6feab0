/*
 * Fixes the behaviour of the value types that describe how an event is written: format type,
 * delimiter, facility and the severities per format. The tests go from the defaults and
 * enumeration numbers to the conversions between number, name and type, then to the delimiter
 * rules and the text form. Two ways of treating unknown input are kept apart: typeName and
 * typeFromInt fall back to VELTO, while parseType, delimiter() and the syslog-style text forms
 * throw std::out_of_range. The tests share no state; each builds its own descriptors, and the name
 * tables are checked to be unaffected by changes to what the caller received.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "velto/events/EventFormat.h"

using Velto::DelimiterType;
using Velto::EventCriticality;
using Velto::EventFormat;
using Velto::EventFormatType;

TEST(EventFormat, DefaultsOfANewDescriptor)
{
    // Being const, it also shows that delimiter() can be called on a descriptor that must not
    // change.
    const EventFormat f;
    EXPECT_EQ(f.type, Velto::VELTO);
    EXPECT_EQ(f.vendor, "Brenmoor");
    EXPECT_EQ(f.product, "");
    EXPECT_EQ(f.version, "");
    EXPECT_EQ(f.veltoVersion, 0);
    EXPECT_EQ(f.facility, 0);
    EXPECT_EQ(f.syslogVersion, "1");
    EXPECT_FALSE(f.tagTerminator);
    EXPECT_EQ(f.cefVersion, "0");
    EXPECT_EQ(f.leefVersion, "1.0");
    EXPECT_EQ(f.delimiterType, Velto::TAB);
    EXPECT_EQ(f.customDelimiter, "");
    EXPECT_FALSE(f.checksum);
    // Follows from delimiterType being TAB; the empty customDelimiter plays no part until the type
    // is CUSTOM.
    EXPECT_EQ(f.delimiter(), "\t");
}

// Inserting or reordering an enumerator would shift these numbers and change the meaning of
// integers passed to typeFromInt. New types have to go behind the last one.
TEST(EventFormat, EnumerationNumbersAreTheStoredOnes)
{
    EXPECT_EQ(Velto::VELTO, 0);
    EXPECT_EQ(Velto::SYSLOG, 1);
    EXPECT_EQ(Velto::SYSLOG_ALT, 2);
    EXPECT_EQ(Velto::CEF, 3);
    EXPECT_EQ(Velto::LEEF, 4);
    EXPECT_EQ(Velto::SYSLOG_5424, 5);
    EXPECT_EQ(Velto::VELTO_V2, 6);
    EXPECT_EQ(Velto::JSON, 7);
    EXPECT_EQ(Velto::TAB, 0);
    EXPECT_EQ(Velto::COMMA, 1);
    EXPECT_EQ(Velto::PIPE, 2);
    EXPECT_EQ(Velto::SPACE, 3);
    EXPECT_EQ(Velto::CUSTOM, 4);
    // Checked at compile time, so a changed underlying type stops the build instead of failing a
    // test.
    static_assert(sizeof(EventFormatType) == 4, "32-bit format type");
    static_assert(sizeof(DelimiterType) == 4, "32-bit delimiter type");
}

TEST(EventFormat, TypeNames)
{
    // Numbers outside 0 to 7, here 8, -1 and 1000, are named VELTO. The name alone therefore does
    // not tell an unknown type from a real VELTO; toString() differs and gives an empty text for
    // them.
    const std::vector<std::pair<std::int32_t, std::string>> cases = {
        {0, "VELTO"},       {1, "SYSLOG"},   {2, "SYSLOG_ALT"}, {3, "CEF"},
        {4, "LEEF"},        {5, "SYSLOG_5424"}, {6, "VELTO_V2"}, {7, "JSON"},
        {8, "VELTO"},       {-1, "VELTO"},   {1000, "VELTO"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(EventFormat::typeName(static_cast<EventFormatType>(c.first)), c.second) << c.first;
    }
}

TEST(EventFormat, ParseTypeIgnoresCaseAndMatchesWholeNames)
{
    // VELTO is the beginning of VELTO_V2, and SYSLOG that of SYSLOG_ALT and SYSLOG_5424, so a
    // comparison of prefixes would pick the wrong type for the longer names.
    const std::vector<std::pair<std::string, EventFormatType>> cases = {
        {"VELTO", Velto::VELTO},
        {"velto", Velto::VELTO},
        {"VELTO_V2", Velto::VELTO_V2},
        {"Velto_v2", Velto::VELTO_V2},
        {"SYSLOG", Velto::SYSLOG},
        {"SYSLOG_ALT", Velto::SYSLOG_ALT},
        {"syslog_alt", Velto::SYSLOG_ALT},
        {"CEF", Velto::CEF},
        {"cEf", Velto::CEF},
        {"LEEF", Velto::LEEF},
        {"SYSLOG_5424", Velto::SYSLOG_5424},
        {"syslog_5424", Velto::SYSLOG_5424},
        {"JSON", Velto::JSON},
        {"json", Velto::JSON},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(EventFormat::parseType(c.first), c.second) << c.first;
    }
    // Every name reads back as its own type.
    for (std::int32_t n = 0; n <= 7; ++n) {
        // The upper bound 7 is JSON, the last type; a new type needs the loop extended.
        const auto type = static_cast<EventFormatType>(n);
        EXPECT_EQ(EventFormat::parseType(EventFormat::typeName(type)), type);
    }
}

TEST(EventFormat, ParseTypeErrorsCarryTheTextUnchanged)
{
    // Blanks, line feeds and cut-off or lengthened names are all rejected, so nothing is trimmed.
    // The explicit length 5 keeps the zero character that a plain literal would lose. The last
    // entry uses full-width letters, which do not count as another case of JSON.
    const std::vector<std::string> bad = {
        "SYSLOG ", " SYSLOG", "", "VELT", "VELTO_V", "VELTO_V2X", "SYSLOG_", "CEF:", "JSON\n",
        "SYSLOG-ALT", "SYSLOG5424", std::string("JSON\0", 5), "ＪＳＯＮ",
    };
    for (const auto& text : bad) {
        try {
            EventFormat::parseType(text);
            // Records the failure without leaving the test, so the remaining texts are still
            // tried.
            ADD_FAILURE() << "no exception for '" << text << "'";
        } catch (const std::out_of_range& e) {
            // what() is a C string and ends at the first zero character. For "JSON" with a
            // trailing zero, find gives 4 and the expected text ends in "JSON"; for texts without
            // a zero, find gives npos and substr keeps everything.
            EXPECT_EQ(std::string(e.what()), "Unknown Format String:" + text.substr(0, text.find('\0')));
        }
    }
    try {
        EventFormat::parseType("SYSLOG ");
        ADD_FAILURE();
    } catch (const std::out_of_range& e) {
        EXPECT_STREQ(e.what(), "Unknown Format String:SYSLOG ");  // the space is kept at the end
    }
}

TEST(EventFormat, TypeFromInt)
{
    // The argument is 64 bits wide and has to be compared with the range before it is narrowed.
    // Both negative numbers and those above 7 give VELTO, so the caller cannot tell them from a
    // real 0.
    const std::vector<std::pair<std::int64_t, EventFormatType>> cases = {
        {0, Velto::VELTO},
        {1, Velto::SYSLOG},
        {2, Velto::SYSLOG_ALT},
        {3, Velto::CEF},
        {4, Velto::LEEF},
        {5, Velto::SYSLOG_5424},
        {6, Velto::VELTO_V2},
        {7, Velto::JSON},
        {8, Velto::VELTO},
        {-1, Velto::VELTO},
        {-7, Velto::VELTO},
        {0x100000001LL, Velto::VELTO},  // must not be cut down to 1
        {0xFFFFFFFFLL, Velto::VELTO},
        {std::numeric_limits<std::int64_t>::max(), Velto::VELTO},
        {std::numeric_limits<std::int64_t>::min(), Velto::VELTO},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(EventFormat::typeFromInt(c.first), c.second) << c.first;
    }
}

TEST(EventFormat, SetDelimiter)
{
    // Holds the text given to setDelimiter, the type it must select and the string delimiter()
    // must then return.
    struct Case {
        std::string text;
        DelimiterType type;
        std::string delimiter;
    };
    // The doubled backslash makes "\\x009" five visible characters and not a TAB. This escaped
    // form and the real character both select TAB, and the same goes for the space. Whatever does
    // not match a known form exactly is kept unchanged as a custom delimiter, even an empty text
    // or a single zero character.
    const std::vector<Case> cases = {
        {"\\x009", Velto::TAB, "\t"},
        {"\t", Velto::TAB, "\t"},
        {"\\x020", Velto::SPACE, " "},
        {" ", Velto::SPACE, " "},
        {",", Velto::COMMA, ","},
        {"|", Velto::PIPE, "|"},
        {";", Velto::CUSTOM, ";"},
        {"", Velto::CUSTOM, ""},
        {"||", Velto::CUSTOM, "||"},
        {"\\X009", Velto::CUSTOM, "\\X009"},   // no case folding
        {"\\x09", Velto::CUSTOM, "\\x09"},
        {"\\x009 ", Velto::CUSTOM, "\\x009 "}, // no trimming
        {" \\x020", Velto::CUSTOM, " \\x020"},
        {"\\x2C", Velto::CUSTOM, "\\x2C"},     // only TAB and space have escaped forms
        {"\\x0", Velto::CUSTOM, "\\x0"},
        {" ,", Velto::CUSTOM, " ,"},
        {"\t\t", Velto::CUSTOM, "\t\t"},
        {std::string(1, '\0'), Velto::CUSTOM, std::string(1, '\0')},
    };
    for (const auto& c : cases) {
        // A new descriptor for each case, because the custom text of an earlier call would stay in
        // it.
        EventFormat f;
        f.setDelimiter(c.text);
        EXPECT_EQ(f.delimiterType, c.type) << "'" << c.text << "'";
        EXPECT_EQ(f.delimiter(), c.delimiter) << "'" << c.text << "'";
    }
}

TEST(EventFormat, ATableDelimiterLeavesTheCustomTextAlone)
{
    EventFormat f;
    // Sets both the type and customDelimiter; the next call changes just the type.
    f.setDelimiter(";");
    f.setDelimiter(",");
    EXPECT_EQ(f.delimiterType, Velto::COMMA);
    // The old text is still stored but has no effect while the type is COMMA. To learn the
    // delimiter in use, call delimiter() and do not read customDelimiter.
    EXPECT_EQ(f.customDelimiter, ";");
    EXPECT_EQ(f.delimiter(), ",");

    // Another custom text replaces the stored one; nothing is appended.
    f.setDelimiter("::");
    EXPECT_EQ(f.delimiterType, Velto::CUSTOM);
    EXPECT_EQ(f.customDelimiter, "::");
    EXPECT_EQ(f.delimiter(), "::");
}

TEST(EventFormat, DelimiterOfAnUnknownTypeThrows)
{
    EventFormat f;
    // 5 is one past CUSTOM, the last delimiter type. There is no fallback to TAB here, unlike the
    // fallback to VELTO for format types.
    f.delimiterType = static_cast<DelimiterType>(5);
    EXPECT_THROW(f.delimiter(), std::out_of_range);
}

TEST(EventFormat, TextForms)
{
    struct Case {
        const char* name;
        EventFormat format;
        std::string text;
    };
    // Takes the type as a number so that the table can also hold types without an enumerator, such
    // as 8 and -1.
    auto make = [](std::int32_t type, std::uint8_t facility = 0, const std::string& product = "",
                   const std::string& version = "") {
        EventFormat f;
        f.type = static_cast<EventFormatType>(type);
        f.facility = facility;
        f.product = product;
        f.version = version;
        return f;
    };
    // The fields that make() does not cover are set afterwards. The version must be written as a
    // decimal number, so 255 gives "v255".
    EventFormat veltoV255 = make(Velto::VELTO);
    veltoV255.veltoVersion = 255;
    EventFormat veltoV2v7 = make(Velto::VELTO_V2);
    veltoV2v7.veltoVersion = 7;
    EventFormat cefOther = make(Velto::CEF, 0, "Orvane Agent", "5.8.0");
    // An emptied vendor is written as empty parentheses; the default vendor does not come back.
    cefOther.vendor = "";
    cefOther.cefVersion = "1";
    EventFormat leefOther = make(Velto::LEEF, 0, "P", "5");
    leefOther.leefVersion = "2.0";
    leefOther.vendor = "V(x):y";  // written as it is

    // The syslog-style forms and JSON show the facility as number and name, CEF and LEEF their own
    // version and the device fields, and the two VELTO forms just their version. An unknown type
    // gives an empty text and no exception.
    const std::vector<Case> cases = {
        {"default", EventFormat(), "VELTO:v0"},
        {"velto v255", veltoV255, "VELTO:v255"},
        {"velto_v2", make(Velto::VELTO_V2), "VELTO_V2:v0"},
        {"velto_v2 v7", veltoV2v7, "VELTO_V2:v7"},
        {"syslog user", make(Velto::SYSLOG, 1), "SYSLOG::facility:1(User)"},
        {"syslog kernel", make(Velto::SYSLOG, 0), "SYSLOG::facility:0(Kernel)"},
        {"syslog ftp", make(Velto::SYSLOG, 11), "SYSLOG::facility:11(Ftp)"},
        {"syslog_alt local0", make(Velto::SYSLOG_ALT, 16), "SYSLOG_ALT::facility:16(Local0)"},
        {"syslog_5424 local7", make(Velto::SYSLOG_5424, 23), "SYSLOG_5424::facility:23(Local7)"},
        {"json user", make(Velto::JSON, 1), "JSON::facility:1(User)"},
        {"json authpriv", make(Velto::JSON, 10), "JSON::facility:10(Authpriv)"},
        {"cef", make(Velto::CEF, 0, "P", "5"),
         "CEF:Version:(0):DeviceVendor:(Brenmoor):DeviceProduct:(P):DeviceVersion:(5):"},
        {"cef empty", make(Velto::CEF),
         "CEF:Version:(0):DeviceVendor:(Brenmoor):DeviceProduct:():DeviceVersion:():"},
        {"cef other", cefOther,
         "CEF:Version:(1):DeviceVendor:():DeviceProduct:(Orvane Agent):DeviceVersion:(5.8.0):"},
        {"leef", make(Velto::LEEF, 0, "P", "5"),
         "LEEF:Version:(1.0):DeviceVendor:(Brenmoor):DeviceProduct:(P):DeviceVersion:(5):"},
        {"leef other", leefOther,
         "LEEF:Version:(2.0):DeviceVendor:(V(x):y):DeviceProduct:(P):DeviceVersion:(5):"},
        {"unknown 8", make(8), ""},
        {"unknown -1", make(-1), ""},
        // Only the syslog-style forms look at the facility.
        {"velto nameless facility", make(Velto::VELTO, 12), "VELTO:v0"},
        {"cef nameless facility", make(Velto::CEF, 200, "P", "5"),
         "CEF:Version:(0):DeviceVendor:(Brenmoor):DeviceProduct:(P):DeviceVersion:(5):"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.format.toString(), c.text) << c.name;
    }
}

TEST(EventFormat, TextFormLeavesOutDelimiterTagTerminatorAndChecksum)
{
    for (std::int32_t type = 0; type <= 7; ++type) {
        EventFormat plain;
        plain.type = static_cast<EventFormatType>(type);
        // Needs a facility with a name (4 is Auth), since the syslog-style types in this loop
        // would otherwise throw.
        plain.facility = 4;
        EventFormat other = plain;
        // Gives each field that the text form leaves out, syslogVersion among them, a value other
        // than its default. Two descriptors can thus share a text form and still produce different
        // output.
        other.setDelimiter(";");
        other.tagTerminator = true;
        other.checksum = true;
        other.syslogVersion = "2";
        EXPECT_EQ(plain.toString(), other.toString()) << type;
        // Without this, the comparison would also pass if both texts were empty.
        EXPECT_FALSE(plain.toString().empty());
    }
}

TEST(EventFormat, SyslogFormsOfANamelessFacilityThrow)
{
    const std::vector<EventFormatType> types = {Velto::SYSLOG, Velto::SYSLOG_ALT, Velto::SYSLOG_5424,
                                                Velto::JSON};
    // 12 to 15 lie in the gap between Ftp (11) and Local0 (16); 24 and above lie behind Local7
    // (23). 255 is the largest value the field can hold.
    const std::vector<std::uint8_t> facilities = {12, 13, 14, 15, 24, 100, 255};
    for (const auto type : types) {
        for (const auto facility : facilities) {
            EventFormat f;
            f.type = type;
            f.facility = facility;
            // The facility is printed as unsigned because a std::uint8_t would appear in the
            // message as a character.
            EXPECT_THROW(f.toString(), std::out_of_range)
                << EventFormat::typeName(type) << " " << static_cast<unsigned>(facility);
        }
    }
}

TEST(EventFormat, FacilityNames)
{
    // The full table: a name added, removed or changed makes the comparison fail. The numbers 12
    // to 15 are missing on purpose, as SyslogFormsOfANamelessFacilityThrow relies on that.
    const std::map<std::uint8_t, std::string> expected = {
        {0, "Kernel"},    {1, "User"},    {2, "Mail"},    {3, "Daemon"},  {4, "Auth"},
        {5, "Syslog"},    {6, "Lpr"},     {7, "News"},    {8, "UUCP"},    {9, "Cron"},
        {10, "Authpriv"}, {11, "Ftp"},    {16, "Local0"}, {17, "Local1"}, {18, "Local2"},
        {19, "Local3"},   {20, "Local4"}, {21, "Local5"}, {22, "Local6"}, {23, "Local7"},
    };
    auto names = EventFormat::facilityNames();
    EXPECT_EQ(names, expected);

    // A copy: changing it does not change the table.
    names[12] = "Twelve";
    // Both directions are tried: one entry is added above and one is removed here.
    names.erase(1);
    EXPECT_EQ(EventFormat::facilityNames(), expected);

    // Every named facility has a text form, and its name is in it.
    for (const auto& entry : expected) {
        EventFormat f;
        f.type = Velto::SYSLOG;
        f.facility = entry.first;
        // std::to_string turns the 8-bit number into digits, for example
        // "SYSLOG::facility:16(Local0)" for 16.
        EXPECT_EQ(f.toString(),
                  "SYSLOG::facility:" + std::to_string(entry.first) + "(" + entry.second + ")");
    }
}

TEST(EventFormat, SeverityNames)
{
    // Besides the eight syslog severities 0 to 7 the table has an entry 8, so a number found here
    // is not necessarily a valid syslog severity.
    const std::map<std::int32_t, std::string> expected = {
        {0, "Emergency"}, {1, "Alert"},       {2, "Critical"}, {3, "Error"},   {4, "Warning"},
        {5, "Notice"},    {6, "Information"}, {7, "Debug"},    {8, "DYNAMIC"},
    };
    auto names = EventFormat::severityNames();
    EXPECT_EQ(names, expected);
    names.clear();
    EXPECT_EQ(EventFormat::severityNames(), expected);
}

TEST(EventFormat, IsAPlainValue)
{
    EventFormat a;
    a.type = Velto::CEF;
    a.product = "P";
    a.setDelimiter(";");
    // The copy takes over the custom delimiter text as well, but owns its strings: later changes
    // to b must not show in a.
    EventFormat b = a;
    b.product = "Q";
    b.setDelimiter(",");
    EXPECT_EQ(a.product, "P");
    EXPECT_EQ(a.delimiter(), ";");
    EXPECT_EQ(b.delimiter(), ",");
}

TEST(EventCriticality, DefaultsAndOrder)
{
    // Six numbers of 4 bytes make 24, which leaves no room for padding, a further field or a
    // virtual table.
    static_assert(sizeof(EventCriticality) == 24, "six 32-bit numbers");
    const EventCriticality d;
    EXPECT_EQ(d.veltoCriticality, 0);
    // The three syslog severities start at 4, which is Warning in the severity table. The LEEF one
    // starts at 1 and the others at 0.
    EXPECT_EQ(d.syslogSeverity, 4);
    EXPECT_EQ(d.syslogAltSeverity, 4);
    EXPECT_EQ(d.rfc5424Severity, 4);
    EXPECT_EQ(d.cefSeverity, 0);
    EXPECT_EQ(d.leefSeverity, 1);

    // Brace initialization follows the order of declaration. Six different values make swapped
    // fields visible, and -1 shows that the numbers are signed.
    const EventCriticality c{-1, 2, 3, 5, 10, 7};
    EXPECT_EQ(c.veltoCriticality, -1);
    EXPECT_EQ(c.syslogSeverity, 2);
    EXPECT_EQ(c.syslogAltSeverity, 3);
    EXPECT_EQ(c.rfc5424Severity, 5);
    EXPECT_EQ(c.cefSeverity, 10);
    EXPECT_EQ(c.leefSeverity, 7);
}
