// Log events and NCR journal events rendered in every format that reads their own pieces: the body
// of the delimited formats, the plain text, the CEF and LEEF extensions and the JSON data; texts of
// the followed file that must not end a line or break the JSON.
#include <gtest/gtest.h>

#include <cstddef>
#include <memory>
#include <string>

#include "logaudit/Event.h"
#include "logaudit/LogTypes.h"
#include "logaudit/NCREvent.h"
#include "veltoshared/velto/events/EventTestSupport.h"

using OrvaneTest::TimeZone;
using OrvaneTest::parseObject;

namespace {

// The six numbers all differ, so a format that read another format's severity would show the wrong
// digit in its expected line. For example, 3 belongs to the VELTO body, 7 to CEF and 8 to LEEF.
Velto::EventCriticality criticality()
{
    Velto::EventCriticality c;
    c.veltoCriticality = 3;
    c.syslogSeverity = 2;
    c.syslogAltSeverity = 5;
    c.rfc5424Severity = 6;
    c.cefSeverity = 7;
    c.leefSeverity = 8;
    return c;
}

// 2024-03-05 14:07:09.250000 UTC, rendered in UTC unless a test says otherwise.
std::shared_ptr<LogAudit::Event> logEvent(const std::string& type, const std::string& message,
                                          const std::string& path = "C:\\logs\\a.log")
{
    auto event = std::make_shared<LogAudit::Event>(type, path, message, criticality(), "web01");
    event->setTimestamp(OrvaneTest::marchFifthQuarterPast());
    // A newly built event has this flag off, as the construction test checks. Without this call
    // the expected times would depend on the time zone of the machine running the tests.
    event->setUseUTC(true);
    return event;
}

// Takes no type argument: the NCR event supplies its own type name, which the construction test
// expects to be "NCRATMLog".
std::shared_ptr<LogAudit::Event> ncrEvent(const std::string& message, const std::string& path = "D:\\journal\\0305.jrn")
{
    auto event = std::make_shared<LogAudit::NCR::Event>(path, message, criticality(), "atm07");
    event->setTimestamp(OrvaneTest::marchFifthQuarterPast());
    event->setUseUTC(true);
    return event;
}

// Leaves the facility at its default. The JSON expectations below start with "<6>", which is
// facility 0 * 8 + severity 6, so a test that wants another facility must set it on the returned
// object.
Velto::EventFormat format(Velto::EventFormatType type, const std::string& delimiter = "|")
{
    Velto::EventFormat f;
    f.type = type;
    f.product = "Orvane";
    f.version = "5.8.1";
    f.setDelimiter(delimiter);
    return f;
}

TEST(LogEventTest, ConstructionKeepsEveryFieldAndTheWholeCriticality)
{
    // Built directly rather than through logEvent(), because that helper switches UTC on and would
    // hide the default checked below.
    const auto event = std::make_shared<LogAudit::Event>("ApacheLog", "/var/log/access.log", "line", criticality(), "web01");
    EXPECT_EQ(event->type(), "ApacheLog");
    EXPECT_EQ(event->host(), "web01");
    EXPECT_EQ(event->filePath(), "/var/log/access.log");
    EXPECT_EQ(event->message(), "line");
    EXPECT_FALSE(event->useUTC());
    EXPECT_TRUE(event->isDataEvent());
    const Velto::EventCriticality c = event->criticality();
    EXPECT_EQ(c.veltoCriticality, 3);
    EXPECT_EQ(c.syslogSeverity, 2);
    EXPECT_EQ(c.syslogAltSeverity, 5);
    EXPECT_EQ(c.rfc5424Severity, 6);
    EXPECT_EQ(c.cefSeverity, 7);
    EXPECT_EQ(c.leefSeverity, 8);

    const auto ncr = ncrEvent("<JournalRec/>");
    EXPECT_EQ(ncr->type(), "NCRATMLog");
    EXPECT_EQ(ncr->filePath(), "D:\\journal\\0305.jrn");
    EXPECT_TRUE(ncr->isDataEvent());
}

// The body as the VELTO format writes it: host D type D criticality D body.
TEST(LogEventTest, BodyOfEachKindOfEvent)
{
    struct Case {
        const char* name;
        std::shared_ptr<Velto::Event> event;
        const char* delimiter;
        const char* expected;
    };
    // The type name alone picks the layout. "GenericLog" puts date, time and path before the
    // message, even when the name comes from custom id 12, while "genericlog" differs in case and
    // gets the message only. Id 99 is not in the table and is named "None". An NCR event writes
    // the record first and the path after it. A delimiter inside the message is written unescaped,
    // so "a,b|c" adds a "|" to a line delimited by "|".
    const Case cases[] = {
        {"GenericComma", logEvent("GenericLog", "text"), ",",
         "web01,GenericLog,3,2024-03-05,14:07:09,C:\\logs\\a.log,text\n"},
        {"GenericTab", logEvent("GenericLog", "text"), "\t",
         "web01\tGenericLog\t3\t2024-03-05\t14:07:09\tC:\\logs\\a.log\ttext\n"},
        {"ApacheComma", logEvent("ApacheLog", "text"), ",", "web01,ApacheLog,3,text\n"},
        {"CustomNamedGeneric", logEvent(LogAudit::logTypeName({12, "GenericLog"}), "text"), ",",
         "web01,GenericLog,3,2024-03-05,14:07:09,C:\\logs\\a.log,text\n"},
        {"CustomOther", logEvent(LogAudit::logTypeName({12, "genericlog"}), "text"), ",",
         "web01,genericlog,3,text\n"},
        {"UnknownId", logEvent(LogAudit::logTypeName({99, ""}), "text"), "|", "web01|None|3|text\n"},
        {"NcrJournal", ncrEvent("<JournalRec>CARD INSERTED</JournalRec>"), ",",
         "atm07,NCRATMLog,3,<JournalRec>CARD INSERTED</JournalRec>,D:\\journal\\0305.jrn\n"},
        {"MessageKeepsDelimiters", logEvent("GenericLog", "a,b|c"), "|",
         "web01|GenericLog|3|2024-03-05|14:07:09|C:\\logs\\a.log|a,b|c\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The outer format() is the event's method and the inner one is the helper above, which
        // builds its argument.
        EXPECT_EQ(c.event->format(format(Velto::VELTO, c.delimiter)), c.expected);
    }
}

TEST(LogEventTest, BodyInTheSyslogFormatsAndTheirSeverities)
{
    const auto event = logEvent("GenericLog", "text");
    Velto::EventFormat f = format(Velto::SYSLOG, ",");
    // The number in angle brackets is facility * 8 + severity. With facility 1, SYSLOG gives 8 + 2
    // = 10, SYSLOG_ALT 8 + 5 = 13 and SYSLOG_5424 8 + 6 = 14, so each prefix proves which severity
    // field was read.
    f.facility = 1;
    EXPECT_EQ(event->format(f), "<10>Mar 05 14:07:09 web01 GenericLog,2,2024-03-05,14:07:09,C:\\logs\\a.log,text\n");
    // Only the type changes from here on; the comma delimiter and the facility carry over. This
    // format puts its severity in brackets after the type name, followed by a colon instead of the
    // delimiter.
    f.type = Velto::SYSLOG_ALT;
    EXPECT_EQ(event->format(f), "<13>Mar 05 14:07:09 web01 GenericLog[5]:2024-03-05,14:07:09,C:\\logs\\a.log,text\n");
    // The header time has microseconds and a "Z", while the body of the same event keeps whole
    // seconds in separate date and time fields.
    f.type = Velto::SYSLOG_5424;
    EXPECT_EQ(event->format(f),
              "<14>1 2024-03-05T14:07:09.250000Z web01 Orvane - GenericLog - 6,2024-03-05,14:07:09,C:\\logs\\a.log,text\n");
    const auto ncr = ncrEvent("<JournalRec/>");
    EXPECT_EQ(ncr->format(f), "<14>1 2024-03-05T14:07:09.250000Z atm07 Orvane - NCRATMLog - 6,<JournalRec/>,D:\\journal\\0305.jrn\n");
}

TEST(LogEventTest, BodyAndTimeTextsFollowTheUtcFlag)
{
    // The zone object has to stay in scope for the whole test, since the local expectations below
    // rest on it.
    TimeZone zone(OrvaneTest::zoneMinus0530);
    const auto event = logEvent("GenericLog", "text");
    // This moment is 03:07:09 UTC on 5 March. Five and a half hours earlier is 21:37:09 on 4
    // March, so the date as well as the time must change with the flag, and the half hour shows
    // that minutes are shifted too.
    event->setTimestamp(OrvaneTest::marchFifthEarly());
    event->setUseUTC(false);
    EXPECT_EQ(event->format(format(Velto::VELTO, ",")), "web01,GenericLog,3,2024-03-04,21:37:09,C:\\logs\\a.log,text\n");
    EXPECT_EQ(event->toRawString(), "2024-03-04|21:37:09|C:\\logs\\a.log|text");
    // The flag is flipped on an event that has already been rendered, so a time text kept from the
    // first rendering would fail the checks that follow.
    event->setUseUTC(true);
    EXPECT_EQ(event->format(format(Velto::VELTO, ",")), "web01,GenericLog,3,2024-03-05,03:07:09,C:\\logs\\a.log,text\n");
    EXPECT_EQ(event->toRawString(), "2024-03-05|03:07:09|C:\\logs\\a.log|text");
}

TEST(LogEventTest, RawStringIsTimePathAndRecordForEveryType)
{
    // Unlike the delimited body, the raw text has one layout for every type tried here: date,
    // time, path, record. An NCR event therefore has its path before the record, the reverse of
    // its body. The record comes last and its own "|" is not escaped, and the text has no closing
    // line feed.
    EXPECT_EQ(logEvent("GenericLog", "a|b")->toRawString(), "2024-03-05|14:07:09|C:\\logs\\a.log|a|b");
    EXPECT_EQ(logEvent("SquidProxyLog", "x y")->toRawString(), "2024-03-05|14:07:09|C:\\logs\\a.log|x y");
    EXPECT_EQ(ncrEvent("<JournalRec/>")->toRawString(), "2024-03-05|14:07:09|D:\\journal\\0305.jrn|<JournalRec/>");
    // An empty record still leaves the "|" in front of it, so the number of fields does not
    // change.
    EXPECT_EQ(logEvent("GenericLog", "")->toRawString(), "2024-03-05|14:07:09|C:\\logs\\a.log|");
}

TEST(LogEventTest, CefLineEscapesHeaderFieldsAndExtensionValues)
{
    struct Case {
        const char* name;
        std::shared_ptr<Velto::Event> event;
        const char* expected;
    };
    // The path appears twice under different escaping rules: as the name field of the header and
    // as the filePath value. For "a|b=c.log" the header has "a\|b=c.log", since only "|" and the
    // backslash matter there, and the extension has "a|b\=c.log", since "=" is what separates key
    // from value.
    const Case cases[] = {
        {"Plain", logEvent("GenericLog", "text"),
         "Mar 05 14:07:09 web01 CEF:0|Brenmoor|Orvane|5.8.1|GenericLog|C:\\\\logs\\\\a.log|7|"
         "filePath=C:\\\\logs\\\\a.log dvchost=web01 msg=text\n"},
        // In the message "=" gains a backslash, "\" is doubled, "|" stays, a line break is written as
        // the CEF escape; in the name field "|" is escaped.
        {"Escapes", logEvent("ApacheLog", "k=v \\ x|y\r\nz", "C:\\logs\\a|b=c.log"),
         "Mar 05 14:07:09 web01 CEF:0|Brenmoor|Orvane|5.8.1|ApacheLog|C:\\\\logs\\\\a\\|b=c.log|7|"
         "filePath=C:\\\\logs\\\\a|b\\=c.log dvchost=web01 msg=k\\=v \\\\ x|y\\r\\nz\n"},
        {"CustomTypeWithPipe", logEvent("My|Log", "m"),
         "Mar 05 14:07:09 web01 CEF:0|Brenmoor|Orvane|5.8.1|My\\|Log|C:\\\\logs\\\\a.log|7|"
         "filePath=C:\\\\logs\\\\a.log dvchost=web01 msg=m\n"},
        {"Ncr", ncrEvent("<JournalRec a=\"1\"/>"),
         "Mar 05 14:07:09 atm07 CEF:0|Brenmoor|Orvane|5.8.1|NCRATMLog|D:\\\\journal\\\\0305.jrn|7|"
         "filePath=D:\\\\journal\\\\0305.jrn dvchost=atm07 msg=<JournalRec a\\=\"1\"/>\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.event->format(format(Velto::CEF)), c.expected);
    }
}

TEST(LogEventTest, CefHostWithAnEqualsSignCannotForgeAKey)
{
    // Built by hand because logEvent() fixes the host to "web01". This host contains a space and
    // "act=", which unescaped would read as a further key in the space-separated extension.
    auto event = std::make_shared<LogAudit::Event>("GenericLog", "/var/log/a", "m", criticality(), "h act=blocked");
    event->setTimestamp(OrvaneTest::marchFifthQuarterPast());
    event->setUseUTC(true);
    const std::string line = event->format(format(Velto::CEF));
    // The space before "act" stays and only the "=" is escaped. The search text runs from the
    // space before dvchost to the line feed, so nothing may stand between the host, the message
    // and the end of the line.
    EXPECT_NE(line.find(" dvchost=h act\\=blocked msg=m\n"), std::string::npos) << line;
}

TEST(LogEventTest, LeefLineAttributesAndSingleLineMessage)
{
    struct Case {
        const char* name;
        std::shared_ptr<Velto::Event> event;
        const char* expected;
    };
    // Attributes are separated by TAB, and the type name appears both in the header and as the URL
    // attribute. Carriage return and line feed each become a space here, whereas the delimited
    // formats drop the carriage return and so write one space for the pair.
    const Case cases[] = {
        {"Plain", logEvent("GenericLog", "text"),
         "Mar 05 14:07:09 web01 LEEF:1.0|Brenmoor|Orvane|5.8.1|GenericLog|URL=GenericLog\tsev=8\tresource=web01\t"
         "filePath=C:\\logs\\a.log\tmsg=text\n"},
        // CR LF become two spaces; "=", "|" and "\" stay as they are.
        {"LineBreaks", logEvent("IISWebLog", "one\r\ntwo a=b|c\\d"),
         "Mar 05 14:07:09 web01 LEEF:1.0|Brenmoor|Orvane|5.8.1|IISWebLog|URL=IISWebLog\tsev=8\tresource=web01\t"
         "filePath=C:\\logs\\a.log\tmsg=one  two a=b|c\\d\n"},
        // A TAB inside a value would start another attribute.
        {"TabsInValues", logEvent("GenericLog", "a\tb", "/var/log/x\ty"),
         "Mar 05 14:07:09 web01 LEEF:1.0|Brenmoor|Orvane|5.8.1|GenericLog|URL=GenericLog\tsev=8\tresource=web01\t"
         "filePath=/var/log/x y\tmsg=a b\n"},
        {"Ncr", ncrEvent("<JournalRec/>"),
         "Mar 05 14:07:09 atm07 LEEF:1.0|Brenmoor|Orvane|5.8.1|NCRATMLog|URL=NCRATMLog\tsev=8\tresource=atm07\t"
         "filePath=D:\\journal\\0305.jrn\tmsg=<JournalRec/>\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.event->format(format(Velto::LEEF)), c.expected);
    }
}

TEST(LogEventTest, JsonDataInTheJsonFormats)
{
    struct Case {
        const char* name;
        std::shared_ptr<Velto::Event> event;
        const char* expected;
    };
    // The comparison is on exact text, so member order counts: "GenericLog" has System before Data
    // and carries the path as EventSource, while the other types here have Data first and no path.
    // The slash is written as "\/", which a JSON reader takes as a plain "/".
    const Case cases[] = {
        {"Generic", logEvent("GenericLog", "text"),
         "web01|GenericLog|3|{\"Event\":{\"System\":{\"EventSource\":\"C:\\\\logs\\\\a.log\",\"TimeCreated\":"
         "{\"SystemTime\":\"2024-03-05T14:07:09.250000Z\"}},\"Data\":{\"EventString\":\"text\"}}}\n"},
        {"Dhcp", logEvent("DHCPLog", "10,03/05/24,14:07:09,Assign"),
         "web01|DHCPLog|3|{\"Event\":{\"Data\":{\"EventString\":\"10,03\\/05\\/24,14:07:09,Assign\"},\"System\":"
         "{\"TimeCreated\":{\"SystemTime\":\"2024-03-05T14:07:09.250000Z\"}}}}\n"},
        {"Ncr", ncrEvent("<JournalRec/>"),
         "atm07|NCRATMLog|3|{\"Event\":{\"Data\":{\"EventString\":\"<JournalRec\\/>\"},\"System\":"
         "{\"TimeCreated\":{\"SystemTime\":\"2024-03-05T14:07:09.250000Z\"}}}}\n"},
        {"UnknownId", logEvent(LogAudit::logTypeName({99, ""}), "text"),
         "web01|None|3|{\"Event\":{\"Data\":{\"EventString\":\"text\"},\"System\":"
         "{\"TimeCreated\":{\"SystemTime\":\"2024-03-05T14:07:09.250000Z\"}}}}\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.event->format(format(Velto::VELTO_V2)), c.expected);
    }
    // JSON uses the same header as SYSLOG_5424, with "|" before the object. For this type the
    // object holds only Data, so the time is found in the header alone.
    EXPECT_EQ(logEvent("MSDNSServer", "q")->format(format(Velto::JSON)),
              "<6>1 2024-03-05T14:07:09.250000Z web01 Orvane - MSDNSServer - 6|{\"Event\":{\"Data\":{\"EventString\":\"q\"}}}\n");
    // A record of this type with the text "too short" is still delivered, whole, as EventString.
    EXPECT_EQ(logEvent("SMTPSvcLog", "too short")->format(format(Velto::JSON)),
              "<6>1 2024-03-05T14:07:09.250000Z web01 Orvane - SMTPSvcLog - 6|{\"Event\":{\"Data\":{\"EventString\":\"too short\"}}}\n");
}

// A file name that carries a line break and a syslog header after it: written as it is, a receiver
// would take what follows the break as a message of its own, from the forged host and program.
const std::string forgingPath = "/var/log/app\n<13>Jan  1 00:00:00 forgedhost forgedprog: hello\r\x1b\t.log";

TEST(LogEventTest, AFileNameOrJournalRecordCannotEndTheLineInAnyFormat)
{
    // How each format writes forgingPath: the delimited and syslog formats drop the carriage return
    // and write the line feed as a space, as the log reader does with a record's line breaks; CEF,
    // LEEF and JSON by their own escaping of a field.
    const std::string oneLine = "/var/log/app <13>Jan  1 00:00:00 forgedhost forgedprog: hello\x1b\t.log";
    struct Case {
        Velto::EventFormatType type;
        std::string written;
    };
    // The search texts include the characters around the field, so a field that was cut short or
    // had something added would not match. The escape character and the TAB pass unchanged through
    // the delimited formats and CEF. LEEF turns the TAB into a space because TAB separates its
    // attributes, and JSON writes both as escapes.
    const Case cases[] = {
        {Velto::VELTO, "|" + oneLine + "|"},
        {Velto::SYSLOG, "|" + oneLine + "|"},
        {Velto::SYSLOG_ALT, "|" + oneLine + "|"},
        {Velto::SYSLOG_5424, "|" + oneLine + "|"},
        {Velto::CEF, "|filePath=/var/log/app\\n<13>Jan  1 00:00:00 forgedhost forgedprog: hello\\r\x1b\t.log "},
        {Velto::LEEF, "\tfilePath=/var/log/app <13>Jan  1 00:00:00 forgedhost forgedprog: hello \x1b .log\t"},
        {Velto::VELTO_V2, "\"EventSource\":\"\\/var\\/log\\/app\\n<13>Jan  1 00:00:00 forgedhost forgedprog: "
                          "hello\\r\\u001B\\t.log\""},
        {Velto::JSON, "\"EventSource\":\"\\/var\\/log\\/app\\n<13>Jan  1 00:00:00 forgedhost forgedprog: "
                      "hello\\r\\u001B\\t.log\""},
    };
    const auto generic = logEvent("GenericLog", "text", forgingPath);
    // Carries the forged header in the record as well as in the path, so both texts of the event
    // are tested at once.
    const auto journal =
        ncrEvent("<JournalRec>a\r\n<13>Jan  1 00:00:00 forgedhost forgedprog: b</JournalRec>", forgingPath);
    for (const auto& c : cases) {
        SCOPED_TRACE(Velto::EventFormat::typeName(c.type));
        for (const auto& event : {generic, journal}) {
            const std::string line = event->format(format(c.type));
            // The first line feed must be the last character, which proves that there is exactly
            // one and that it ends the message.
            EXPECT_EQ(line.find('\n'), line.size() - 1) << line;
            EXPECT_EQ(line.find('\r'), std::string::npos) << line;
        }
        // Only the generic event is searched for the path. A journal event has it at the end of
        // the delimited line, with no delimiter after it, and its JSON does not contain it.
        const std::string line = generic->format(format(c.type));
        EXPECT_NE(line.find(c.written), std::string::npos) << line;
        if (c.type == Velto::VELTO_V2 || c.type == Velto::JSON) {
            // JSON escaping can be undone, so reading the object back must give the original path,
            // line break included. The delimited formats and LEEF replace characters and cannot be
            // checked this way.
            EXPECT_EQ(parseObject(line).get<std::string>("Event.System.EventSource"), forgingPath);
        }
    }
    // In the record, "a\r\n<13>" becomes "a <13>": the carriage return goes and the line feed
    // turns into one space. The path gets the same treatment and closes the line.
    EXPECT_EQ(journal->format(format(Velto::SYSLOG_5424)),
              "<6>1 2024-03-05T14:07:09.250000Z atm07 Orvane - NCRATMLog - 6|<JournalRec>a <13>Jan  1 00:00:00 "
              "forgedhost forgedprog: b</JournalRec>|" + oneLine + "\n");
    // The plain text kept in the queue cache files is rendered as one message after a restart.
    EXPECT_EQ(generic->toRawString(), "2024-03-05|14:07:09|" + oneLine + "|text");
}

// True when the text is well-formed UTF-8: every sequence one of the byte patterns of Unicode's
// table of well-formed sequences (no overlong form, no surrogate, nothing above U+10FFFF).
bool isWellFormedUtf8(const std::string& text)
{
    // The bounds are inclusive, one pair for each byte position. Positions from length onwards are
    // filled with zero and are not read, because the comparison stops at length.
    struct Pattern {
        unsigned char low[4];
        unsigned char high[4];
        std::size_t length;
    };
    // The first-byte ranges do not overlap, so at most one row can match at a given position and
    // the order of rows does not matter. The narrower second-byte ranges do the excluding: E0 80
    // AF fails because 80 is below A0, and ED A0 80 fails because A0 is above 9F. Bytes such as C0
    // or FF start no row at all.
    static const Pattern patterns[] = {
        {{0x00}, {0x7F}, 1},
        {{0xC2, 0x80}, {0xDF, 0xBF}, 2},
        {{0xE0, 0xA0, 0x80}, {0xE0, 0xBF, 0xBF}, 3},
        {{0xE1, 0x80, 0x80}, {0xEC, 0xBF, 0xBF}, 3},
        {{0xED, 0x80, 0x80}, {0xED, 0x9F, 0xBF}, 3},
        {{0xEE, 0x80, 0x80}, {0xEF, 0xBF, 0xBF}, 3},
        {{0xF0, 0x90, 0x80, 0x80}, {0xF0, 0xBF, 0xBF, 0xBF}, 4},
        {{0xF1, 0x80, 0x80, 0x80}, {0xF3, 0xBF, 0xBF, 0xBF}, 4},
        {{0xF4, 0x80, 0x80, 0x80}, {0xF4, 0x8F, 0xBF, 0xBF}, 4},
    };
    std::size_t at = 0;
    // Empty text skips the loop and counts as well formed.
    while (at < text.size()) {
        std::size_t length = 0;
        for (const auto& pattern : patterns) {
            // This length check has to come before the byte comparison: it keeps text[at + i]
            // inside the string and makes a sequence cut off at the end fail.
            bool matches = at + pattern.length <= text.size();
            for (std::size_t i = 0; matches && i < pattern.length; ++i) {
                // Plain char may be signed, in which case a byte such as 0xC3 would be negative
                // and fall below every lower bound.
                const auto byte = static_cast<unsigned char>(text[at + i]);
                matches = byte >= pattern.low[i] && byte <= pattern.high[i];
            }
            if (matches) {
                length = pattern.length;
                break;
            }
        }
        // No row matched. Returning here also keeps the loop from standing still, since adding a
        // length of 0 would not advance it.
        if (length == 0) {
            return false;
        }
        at += length;
    }
    return true;
}

TEST(LogEventTest, JsonRenderingsWriteEachBrokenUtf8ByteOfTheRecordAndThePathAsTheReplacementCharacter)
{
    const std::string fffd = "\xEF\xBF\xBD";
    struct Case {
        const char* name;
        std::string bytes;
        std::string written;
    };
    // One replacement character is expected for each broken byte, not for each broken sequence: E2
    // 82 before "z" gives two and then the "z" itself, and F4 90 80 80 gives four. Valid sequences
    // pass unchanged, including a replacement character that was already in the text.
    const Case cases[] = {
        {"LoneFF", "\xFF", fffd},
        {"StrayContinuation", "\x80", fffd},
        {"TruncatedBeforeAscii", "\xE2\x82" "z", fffd + fffd + "z"},
        {"TruncatedAtTheEnd", "\xF0\x9F\x98", fffd + fffd + fffd},
        {"OverlongSlash", "\xC0\xAF", fffd + fffd},
        {"OverlongThreeBytes", "\xE0\x80\xAF", fffd + fffd + fffd},
        {"SurrogateHigh", "\xED\xA0\x80", fffd + fffd + fffd},
        {"SurrogateLow", "\xED\xBF\xBF", fffd + fffd + fffd},
        {"AboveTheLastCodePoint", "\xF4\x90\x80\x80", fffd + fffd + fffd + fffd},
        {"BrokenThenValid", "\xFF\xC3\xA9", fffd + "\xC3\xA9"},
        {"ValidFourBytes", "\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
        {"ValidReplacementCharacter", fffd, fffd},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The bytes stand between ordinary characters in both texts, so a truncated sequence that
        // swallowed the character after it would lose the "b" or the dot and fail.
        const auto event = logEvent("GenericLog", "a" + c.bytes + "b", "/var/log/" + c.bytes + ".log");
        for (const auto type : {Velto::VELTO_V2, Velto::JSON}) {
            const std::string line = event->format(format(type));
            // Checks the raw line, header included, before it is parsed; the parsed values below
            // then show that the right characters were replaced.
            EXPECT_TRUE(isWellFormedUtf8(line)) << line;
            const auto tree = parseObject(line);
            EXPECT_EQ(tree.get<std::string>("Event.Data.EventString"), "a" + c.written + "b");
            EXPECT_EQ(tree.get<std::string>("Event.System.EventSource"), "/var/log/" + c.written + ".log");
        }
    }
}

TEST(LogEventTest, RenderingLeavesTheEventAsItWas)
{
    // The message holds a line break because that is what the formats rewrite; a renderer that did
    // so in the event itself would be caught below.
    const auto event = logEvent("ApacheLog", "line\r\nwith break");
    // All the formats run on the same event, one after another, so a change made by one would
    // carry into the next.
    for (const auto type : {Velto::VELTO, Velto::SYSLOG, Velto::SYSLOG_ALT, Velto::CEF, Velto::LEEF, Velto::SYSLOG_5424,
                            Velto::VELTO_V2, Velto::JSON}) {
        const std::string first = event->format(format(type));
        EXPECT_EQ(event->format(format(type)), first);
    }
    // Needed besides the comparison in the loop: if the first rendering folded the break in place,
    // the second would come out the same and the loop would still pass.
    EXPECT_EQ(event->message(), "line\r\nwith break");
    EXPECT_EQ(event->filePath(), "C:\\logs\\a.log");
    EXPECT_EQ(event->type(), "ApacheLog");
}

}  // namespace
