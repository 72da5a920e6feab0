// Rendering rules beyond the golden lines: severities and PRI, delimiters, the event-source id, the
// JSON caches and checksum placement, line breaks, escaping, syslog header fields, the plain text form.
#include <gtest/gtest.h>

#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <variant>

#include "EventTestSupport.h"
#include "fakes/CryptoTestLog.h"
#include "velto/base/Log.h"
#include "velto/crypto/Digest.h"
#include "velto/events/HeartBeatEvent.h"

using namespace OrvaneTest;

namespace {

// Renders events in the delimited, syslog, JSON, CEF and LEEF formats and compares the text with
// expected lines, so that a changed delimiter, escape or PRI value fails a test. A test typically
// takes an event with a fixed UTC time, adjusts an EventFormat obtained from formatOf, and calls
// format. An event keeps the JSON object of its first JSON rendering, so whatever should appear
// there has to be set before that call. Further tests cover the status flags, the debug log, the
// numbering of event nodes and an event rebuilt from its plain text.
Velto::EventFormat formatOf(Velto::EventFormatType type, const std::string& delimiter = "|")
{
    Velto::EventFormat f;
    f.type = type;
    // Facility 1 puts 8 into PRI, so the default syslog severity 4 gives the <12> seen in many
    // expected lines. The vendor stays at its default, which the CEF and LEEF lines then show.
    f.facility = 1;
    f.product = "P";
    f.version = "5";
    f.setDelimiter(delimiter);
    return f;
}

// The fixed instant and the UTC flag make the expected lines independent of the clock and the
// machine's time zone. The fields feed the delimited formats, while the message shows up only in
// JSON, VELTO_V2, CEF and LEEF.
std::shared_ptr<TestLogEvent> logEvent(std::vector<std::string> fields = {"F1", "F2"}, std::string message = "m")
{
    auto event = std::make_shared<TestLogEvent>("web01", "GenericLog", std::move(fields), std::move(message));
    event->setTimestamp(marchFifthQuarterPast());
    event->setUseUTC(true);
    return event;
}

std::string sha3(const std::string& text)
{
    // digestHex returns a variant. If it holds something other than the string, std::get throws
    // and the test fails, instead of comparing against a wrong value.
    return std::get<std::string>(Velto::digestHex(text));
}

// With no setCriticality call the defaults differ by format: 0 for VELTO and CEF, 4 for syslog, 1
// for LEEF. PRI comes from the same syslog number: 1 * 8 + 4 = 12.
TEST(EventRendering, AFreshEventCarriesTheDefaultCriticalityInEveryFormat)
{
    auto event = logEvent();
    EXPECT_EQ(event->format(formatOf(Velto::VELTO)), "web01|GenericLog|0|F1|F2\n");
    EXPECT_EQ(event->format(formatOf(Velto::SYSLOG)), "<12>Mar 05 14:07:09 web01 GenericLog|4|F1|F2\n");
    EXPECT_NE(event->format(formatOf(Velto::CEF)).find("|GenericLog|Log|0|"), std::string::npos);
    EXPECT_NE(event->format(formatOf(Velto::LEEF)).find("\tsev=1\t"), std::string::npos);
}

// Every criticality member gets a different number, so a format that reads the wrong one cannot
// pass by chance. With facility 16 the PRI values are 128 + 2 = 130, 128 + 5 = 133 and 128 + 6 =
// 134.
TEST(EventRendering, EachFormatTakesItsOwnSeverityForPriAndField)
{
    auto event = logEvent();
    Velto::EventCriticality c;
    c.veltoCriticality = 3;
    c.syslogSeverity = 2;
    c.syslogAltSeverity = 5;
    c.rfc5424Severity = 6;
    c.cefSeverity = 7;
    c.leefSeverity = 9;
    event->setCriticality(c);
    auto f = [](Velto::EventFormatType type) {
        Velto::EventFormat format = formatOf(type);
        format.facility = 16;  // Local0: PRI 128 | severity
        return format;
    };
    EXPECT_EQ(event->format(f(Velto::VELTO)), "web01|GenericLog|3|F1|F2\n");
    EXPECT_EQ(event->format(f(Velto::SYSLOG)), "<130>Mar 05 14:07:09 web01 GenericLog|2|F1|F2\n");
    EXPECT_EQ(event->format(f(Velto::SYSLOG_ALT)), "<133>Mar 05 14:07:09 web01 GenericLog[5]:F1|F2\n");
    EXPECT_EQ(event->format(f(Velto::SYSLOG_5424)), "<134>1 2024-03-05T14:07:09.250000Z web01 P - GenericLog - 6|F1|F2\n");
    // The first 60 characters end just after the severity's delimiter, where the JSON object
    // begins. JSON shares the RFC 5424 header and its severity.
    EXPECT_EQ(event->format(f(Velto::JSON)).substr(0, 60),
              "<134>1 2024-03-05T14:07:09.250000Z web01 P - GenericLog - 6|");
    EXPECT_NE(event->format(f(Velto::CEF)).find("|GenericLog|Log|7|"), std::string::npos);
    EXPECT_NE(event->format(f(Velto::LEEF)).find("\tsev=9\t"), std::string::npos);
}

// PRI takes severity & 7, so that a bad severity cannot spill into the facility bits: 8 gives 0
// and PRI 8, -1 gives 7 and PRI 15. The severity field in the text still prints the original
// number.
TEST(EventRendering, SeveritiesOutsideTheSyslogRangeKeepTheirNumberAndOnlyTheirLowBitsEnterPri)
{
    struct Case {
        int severity;
        const char* line;
    };
    const Case cases[] = {
        {8, "<8>Mar 05 14:07:09 web01 GenericLog|8|F1|F2\n"},
        {-1, "<15>Mar 05 14:07:09 web01 GenericLog|-1|F1|F2\n"},
        {0, "<8>Mar 05 14:07:09 web01 GenericLog|0|F1|F2\n"},
    };
    for (const auto& c : cases) {
        auto event = logEvent();
        Velto::EventCriticality criticality;
        criticality.syslogSeverity = c.severity;
        event->setCriticality(criticality);
        EXPECT_EQ(event->format(formatOf(Velto::SYSLOG)), c.line) << c.severity;
    }
    // VELTO has no PRI, so the negative number simply appears in its field.
    auto event = logEvent();
    Velto::EventCriticality criticality;
    criticality.veltoCriticality = -1;
    event->setCriticality(criticality);
    EXPECT_EQ(event->format(formatOf(Velto::VELTO)), "web01|GenericLog|-1|F1|F2\n");
}

TEST(EventRendering, AMultiCharacterDelimiterStandsWholeEverywhere)
{
    auto event = logEvent();
    event->setEventSourceId(true, "S7");
    Velto::EventFormat f = formatOf(Velto::VELTO, "||");
    f.checksum = true;
    // The checksum covers the line up to, but not including, the delimiter before EventChecksum.
    // The event source id is therefore covered, and the line end is not.
    const std::string covered = "web01||GenericLog||0||F1||F2||EventSourceId=S7";
    EXPECT_EQ(event->format(f), covered + "||EventChecksum=" + sha3(covered) + "\n");

    // The same event and format go on to the syslog forms. SYSLOG_ALT puts its severity in
    // brackets followed by a colon, so its first delimiter only comes between F1 and F2.
    f.type = Velto::SYSLOG;
    f.checksum = false;
    EXPECT_EQ(event->format(f), "<12>Mar 05 14:07:09 web01 GenericLog||4||F1||F2||EventSourceId=S7\n");
    f.type = Velto::SYSLOG_ALT;
    EXPECT_EQ(event->format(f), "<12>Mar 05 14:07:09 web01 GenericLog[4]:F1||F2||EventSourceId=S7\n");
}

// The header writes its delimiter whether or not a body follows. With a checksum this gives two in
// a row, the first belonging to the covered text and the second introducing EventChecksum.
TEST(EventRendering, AnEmptyBodyStillLeavesTheDelimiterAfterTheCriticality)
{
    auto event = logEvent({});
    EXPECT_EQ(event->format(formatOf(Velto::VELTO)), "web01|GenericLog|0|\n");
    Velto::EventFormat f = formatOf(Velto::VELTO);
    f.checksum = true;
    EXPECT_EQ(event->format(f), "web01|GenericLog|0||EventChecksum=" + sha3("web01|GenericLog|0|") + "\n");
}

// The flag decides, not the text: "S7" with false leaves no trace, while an empty id with true is
// still written as an empty value.
TEST(EventRendering, TheEventSourceIdIsRenderedOnlyWhenPresent)
{
    for (const auto type : {Velto::VELTO, Velto::SYSLOG, Velto::SYSLOG_ALT, Velto::SYSLOG_5424, Velto::VELTO_V2,
                            Velto::JSON}) {
        auto absent = logEvent();
        absent->setEventSourceId(false, "S7");
        auto plain = logEvent();
        EXPECT_EQ(absent->format(formatOf(type)), plain->format(formatOf(type))) << type;
    }
    auto empty = logEvent();
    empty->setEventSourceId(true, "");
    EXPECT_EQ(empty->format(formatOf(Velto::VELTO)), "web01|GenericLog|0|F1|F2|EventSourceId=\n");
    EXPECT_NE(empty->format(formatOf(Velto::JSON)).find("\"EventSourceId\":\"\""), std::string::npos);
}

TEST(EventRendering, TheJsonObjectIsBuiltOnceAndReusedWhateverChangesLater)
{
    // A zone away from UTC makes local time differ from UTC, so the later switch to local time
    // would matter if the object were built again. The destructor puts the old zone back.
    TimeZone zone(zoneMinus0530);
    auto event = logEvent();
    Velto::EventFormat one = formatOf(Velto::VELTO_V2);
    Velto::EventFormat other = formatOf(Velto::VELTO_V2, ",");
    const std::string first = event->format(one);
    EXPECT_EQ(first.find("LocalTime"), std::string::npos);
    event->setUseUTC(false);
    event->setEventSourceId(true, "S7");
    const std::string second = event->format(other);
    // Only the part from the first brace is compared, because the text before it is not cached and
    // follows the new delimiter. Neither the time setting nor the source id changed after the
    // first call reaches the object.
    EXPECT_EQ(first.substr(first.find('{')), second.substr(second.find('{')));
    // The JSON format has its own cache, built now with the event as it is.
    EXPECT_NE(event->format(formatOf(Velto::JSON)).find("\"EventSourceId\":\"S7\""), std::string::npos);
}

TEST(EventRendering, TheJsonChecksumGoesBeforeTheObjectsOwnClosingBracesNeverIntoARecordText)
{
    for (const auto type : {Velto::JSON, Velto::VELTO_V2}) {
        // The message contains closing braces and an escaped quote, so a search for the first
        // "}}}" would put the checksum inside the message text.
        auto event = logEvent({"F1"}, "a}}}b\"}}}");
        Velto::EventFormat f = formatOf(type);
        f.checksum = true;
        const std::string line = event->format(f);
        ASSERT_EQ(line.back(), '\n');
        const std::string body = line.substr(0, line.size() - 1);
        const std::string member = ",\"EventChecksum\": \"";
        const auto at = body.find(member);
        ASSERT_NE(at, std::string::npos) << line;
        // The digest is 128 hex digits, and after it come only its closing quote and the three
        // braces that close Data, Event and the outer object.
        EXPECT_EQ(body.substr(at + member.size() + 128), "\"}}}");
        // Taking the member out again gives the text the digest was made from: the syslog or
        // delimited prefix and the complete object, without the line end. A verifier has to
        // rebuild exactly this text.
        const std::string covered = body.substr(0, at) + "}}}";
        EXPECT_EQ(body.substr(at + member.size(), 128), sha3(covered));

        // Reading the object back shows that the message survives unchanged and that the checksum
        // sits inside Event.Data.
        const auto tree = parseObject(line);
        EXPECT_EQ(tree.get<std::string>("Event.Data.Message"), "a}}}b\"}}}");
        EXPECT_EQ(tree.get<std::string>("Event.Data.EventChecksum"), sha3(covered));
    }
}

TEST(EventRendering, LineBreaksStayInDelimitedFormatsAndNeverSplitTheOthers)
{
    auto event = std::make_shared<Velto::HeartBeatEvent>("web01", "INFO", "AgentX", "5.0.1", "one\r\ntwo");
    event->setTimestamp(marchFifthQuarterPast());
    event->setUseUTC(true);
    // The delimited formats write the message as it is, so one event may cover several lines of
    // output, and a reader cannot count on one line per event.
    for (const auto type : {Velto::VELTO, Velto::SYSLOG, Velto::SYSLOG_ALT, Velto::SYSLOG_5424}) {
        const std::string line = event->format(formatOf(type));
        EXPECT_NE(line.find("one\r\ntwo\n"), std::string::npos) << type;
    }
    for (const auto type : {Velto::VELTO_V2, Velto::JSON}) {
        const std::string line = event->format(formatOf(type));
        // The first line feed must also be the last character, which proves that the object itself
        // holds no raw break.
        EXPECT_EQ(line.find('\n'), line.size() - 1) << type;
        EXPECT_EQ(line.find('\r'), std::string::npos) << type;
        EXPECT_NE(line.find("\"Message\":\"one\\r\\ntwo\""), std::string::npos) << line;
        EXPECT_EQ(parseObject(line).get<std::string>("Event.Data.Message"), "one\r\ntwo");
    }
    // CEF writes the line break escaped; LEEF, which has no escape for it, writes spaces.
    EXPECT_EQ(event->format(formatOf(Velto::CEF)),
              "Mar 05 14:07:09 web01 CEF:0|Brenmoor|P|5|AgentHeartBeat|INFO|0|dvchost=web01 msg=one\\r\\ntwo\n");
    // Each break character becomes one space, so "\r\n" leaves two between the words.
    EXPECT_EQ(event->format(formatOf(Velto::LEEF)),
              "Mar 05 14:07:09 web01 LEEF:1.0|Brenmoor|P|5|AgentHeartBeat|URL=AgentHeartBeat\tsev=1\tresource=web01\t"
              "msg=one  two\n");
}

// The message "a=b|c" shows the difference between the two: a CEF extension escapes the equals
// sign but not the pipe, and a LEEF attribute value leaves both alone.
TEST(EventRendering, CefAndLeefWorkedExample)
{
    Velto::HeartBeatEvent event("web01", "Mark", "AgentX", "5.0.1", "a=b|c");
    event.setTimestamp(marchFifthQuarterPast());
    event.setUseUTC(true);
    EXPECT_EQ(event.format(formatOf(Velto::CEF)),
              "Mar 05 14:07:09 web01 CEF:0|Brenmoor|P|5|AgentHeartBeat|Mark|0|dvchost=web01 msg=a\\=b|c\n");
    EXPECT_EQ(event.format(formatOf(Velto::LEEF)),
              "Mar 05 14:07:09 web01 LEEF:1.0|Brenmoor|P|5|AgentHeartBeat|URL=AgentHeartBeat\tsev=1\tresource=web01\t"
              "msg=a=b|c\n");
}

TEST(EventRendering, CefAndLeefEscapeEveryFieldByTheirOwnRules)
{
    Velto::HeartBeatEvent event("we|b=1\\", "ti|tle\\", "AgentX", "5.0.1", "x\\y=z\rw");
    event.setTimestamp(marchFifthQuarterPast());
    event.setUseUTC(true);
    Velto::EventFormat f = formatOf(Velto::CEF);
    f.vendor = "Ven|dor";
    f.product = "";
    f.version = "5\\";
    // The same host is written under two rules. Before "CEF:0" it follows the header rule,
    // escaping pipe and backslash, and in dvchost the extension rule, escaping equals sign and
    // backslash. An empty product keeps its place as two adjacent pipes, so the later fields do
    // not shift.
    EXPECT_EQ(event.format(f), "Mar 05 14:07:09 we\\|b=1\\\\ CEF:0|Ven\\|dor||5\\\\|AgentHeartBeat|ti\\|tle\\\\|0|"
                               "dvchost=we|b\\=1\\\\ msg=x\\\\y\\=z\\rw\n");
    f.type = Velto::LEEF;
    // LEEF escapes pipes and backslashes in its header fields only. The host before "LEEF:1.0" and
    // the attribute values stay unescaped, except that the carriage return in msg turns into a
    // space.
    EXPECT_EQ(event.format(f), "Mar 05 14:07:09 we|b=1\\ LEEF:1.0|Ven\\|dor||5\\\\|AgentHeartBeat|URL=AgentHeartBeat\t"
                               "sev=1\tresource=we|b=1\\\tmsg=x\\y=z w\n");
    // A TAB inside an attribute value would start a new attribute.
    Velto::HeartBeatEvent tabbed("we\tb", "INFO", "AgentX", "5.0.1", "a\tb");
    tabbed.setTimestamp(marchFifthQuarterPast());
    tabbed.setUseUTC(true);
    // Only the attribute values lose their TAB; the host in front of the LEEF header keeps it.
    EXPECT_EQ(tabbed.format(formatOf(Velto::LEEF)),
              "Mar 05 14:07:09 we\tb LEEF:1.0|Brenmoor|P|5|AgentHeartBeat|URL=AgentHeartBeat\tsev=1\tresource=we b\t"
              "msg=a b\n");
}

// The second argument of escapeCEF selects the header rule when true and the extension rule when
// false. A backslash is doubled in both, since it is the escape character itself.
TEST(EventRendering, EscapeCefByMode)
{
    struct Case {
        const char* text;
        const char* header;
        const char* extension;
    };
    const Case cases[] = {
        {"a|b", "a\\|b", "a|b"},
        {"a=b", "a=b", "a\\=b"},
        {"a\\", "a\\\\", "a\\\\"},
        {"a\nb\rc", "a b c", "a\\nb\\rc"},
        {"a\r\nb", "a  b", "a\\r\\nb"},
        {"", "", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Velto::escapeCEF(c.text, true), c.header) << c.text;
        EXPECT_EQ(Velto::escapeCEF(c.text, false), c.extension) << c.text;
    }
    // leefAttribute ends with its own TAB, so attributes can be written one after another without
    // a separator.
    EXPECT_EQ(Velto::leefAttribute("k", "v=1|2"), "k=v=1|2\t");
    std::string out;
    Velto::writeSingleLine(out, "");
    EXPECT_EQ(out, "");
}

TEST(EventRendering, Rfc5424HeaderFieldsAreAlwaysWhatAReceiverParses)
{
    // RFC 5424: PRI VERSION SP TIMESTAMP SP HOSTNAME SP APP-NAME SP PROCID SP MSGID SP SD, each field
    // printable ASCII without blanks, at most 255 / 48 / 128 / 32 characters, "-" when empty.
    const std::regex header(
        R"(^<(\d{1,3})>1 (\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{1,6})?(Z|[+-]\d\d:\d\d)) ([!-~]{1,255}) ([!-~]{1,48}) - ([!-~]{1,32}) - .*\n$)");
    struct Case {
        const char* host;
        const char* type;
        const char* product;
        const char* appName;
        const char* msgId;
    };
    // The cases keep a bare pointer into this string, so it has to outlive them and stay
    // unchanged.
    const std::string longProduct(60, 'p');
    // A blank becomes an underscore, and so does each byte outside printable ASCII: the two UTF-8
    // bytes of one accented letter give "__". The product of 60 characters is cut to the 48
    // allowed for APP-NAME.
    const Case cases[] = {
        {"web01", "GenericLog", "Two Words", "Two_Words", "GenericLog"},
        {"web01", "GenericLog", "\xC3\xA9", "__", "GenericLog"},
        {"web01", "GenericLog", "", "-", "GenericLog"},
        {"web01", "Windows Security", "P", "P", "Windows_Security"},
        {"web01", "", "P", "P", "-"},
        {"web01", "GenericLog", longProduct.c_str(), "pppppppppppppppppppppppppppppppppppppppppppppppp", "GenericLog"},
        {"web 01", "GenericLog", "P", "P", "GenericLog"},
    };
    for (const auto& c : cases) {
        for (const auto type : {Velto::SYSLOG_5424, Velto::JSON}) {
            auto event = std::make_shared<TestLogEvent>(c.host, c.type, std::vector<std::string>{"F1"});
            event->setTimestamp(marchFifthQuarterPast());
            event->setUseUTC(true);
            Velto::EventFormat f = formatOf(type);
            f.product = c.product;
            const std::string line = event->format(f);
            std::smatch match;
            // The dot does not match a line break, so the pattern also requires the whole event to
            // fit on one line. Groups 6 and 7 are APP-NAME and MSGID; the host is checked by the
            // pattern alone.
            ASSERT_TRUE(std::regex_match(line, match, header)) << line;
            EXPECT_EQ(match[6].str(), c.appName);
            EXPECT_EQ(match[7].str(), c.msgId);
        }
    }
}

// A blank in the host would shift every later field for a receiver that splits at spaces, and an
// empty host would remove a field. They become "_" and "-" as in the RFC 5424 header.
TEST(EventRendering, ASyslogHostIsOneField)
{
    auto spaced = std::make_shared<TestLogEvent>("web 01", "GenericLog", std::vector<std::string>{"F1"});
    spaced->setTimestamp(marchFifthQuarterPast());
    spaced->setUseUTC(true);
    EXPECT_EQ(spaced->format(formatOf(Velto::SYSLOG)), "<12>Mar 05 14:07:09 web_01 GenericLog|4|F1\n");
    auto empty = std::make_shared<TestLogEvent>("", "GenericLog", std::vector<std::string>{"F1"});
    empty->setTimestamp(marchFifthQuarterPast());
    empty->setUseUTC(true);
    EXPECT_EQ(empty->format(formatOf(Velto::SYSLOG_ALT)), "<12>Mar 05 14:07:09 - GenericLog[4]:F1\n");
}

TEST(EventRendering, AnUnknownFormatGivesThePlainTextWithoutLineEnd)
{
    auto event = logEvent();
    Velto::EventFormat f = formatOf(Velto::VELTO, ",");
    // For a type that no format handles, only the body is written, with the delimiter of the given
    // format but without header or line end. The overload taking a buffer appends to what is
    // already there.
    f.type = static_cast<Velto::EventFormatType>(8);
    EXPECT_EQ(event->format(f), "F1|F2");
    std::string buffer = "x";
    event->format(f, buffer);
    EXPECT_EQ(buffer, "xF1|F2");
}

TEST(EventRendering, PlainTextFormsAndDataFlags)
{
    auto log = logEvent({"{time}", "/var/log/a.log", "text"});
    // The plain text always joins with "|", and the time field expands to date and time with the
    // same delimiter, so three fields give four parts. A heartbeat's plain text is its message
    // alone.
    EXPECT_EQ(log->toRawString(), "2024-03-05|14:07:09|/var/log/a.log|text");
    EXPECT_TRUE(log->isDataEvent());
    Velto::HeartBeatEvent heartbeat("web01", "INFO", "AgentX", "5.0.1", "Mark|alive");
    EXPECT_EQ(heartbeat.toRawString(), "Mark|alive");
    EXPECT_FALSE(heartbeat.isDataEvent());
    EXPECT_EQ(heartbeat.type(), "AgentHeartBeat");
    EXPECT_EQ(heartbeat.title(), "INFO");
    const Velto::EventCriticality c = heartbeat.criticality();
    EXPECT_EQ(c.veltoCriticality, 0);
    EXPECT_EQ(c.syslogSeverity, 4);
    EXPECT_EQ(c.leefSeverity, 1);
}

TEST(EventRendering, StatusFlagsOnlyEverTurnOn)
{
    auto event = logEvent();
    EXPECT_FALSE(event->isDisplayed());
    EXPECT_FALSE(event->isSent());
    event->setDisplayed();
    event->setSent();
    EXPECT_TRUE(event->isDisplayed());
    EXPECT_TRUE(event->isSent());
    event->setType("Other");
    event->setHost("h2");
    // The new type and host go into the header, while the body keeps its fields.
    EXPECT_EQ(event->format(formatOf(Velto::VELTO)), "h2|Other|0|F1|F2\n");
}

TEST(EventRendering, WithDebugOutputOnTheJsonLinesWithoutChecksumGoToTheAgentLog)
{
    Velto::log::setLogLevel("", Velto::DEBUG);
    CryptoTestLog log;
    auto event = logEvent();
    // debugOutput is a global switch. While it is off nothing is logged, even though the log level
    // already admits DEBUG.
    Velto::debugOutput = false;
    event->format(formatOf(Velto::JSON));
    EXPECT_TRUE(log.records().empty());

    Velto::debugOutput = true;
    const std::string line = event->format(formatOf(Velto::VELTO_V2));
    // Of the three renderings made with the switch on, only the VELTO_V2 line is logged: this one
    // carries a checksum, and VELTO is not JSON. That is why exactly one record is expected,
    // holding the line without its line end.
    Velto::EventFormat summed = formatOf(Velto::JSON);
    summed.checksum = true;
    event->format(summed);
    event->format(formatOf(Velto::VELTO));
    // Switched off before the assertions, because a failing ASSERT leaves the function at once and
    // later tests would run with the output still on.
    Velto::debugOutput = false;
    const auto records = log.records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].message, line.substr(0, line.size() - 1));
    EXPECT_EQ(records[0].channel, "---");
    EXPECT_EQ(records[0].severity, Velto::DEBUG);
}

TEST(EventNode, SequenceNumbersAreConsecutiveAndAGivenNumberIsKept)
{
    auto event = logEvent();
    Velto::EventNode first(event);
    Velto::EventNode second(event);
    // The counter is shared by the whole process and other tests may have used it, so only the
    // lower bound and the step of one can be checked.
    EXPECT_GE(first.id, 1u);
    EXPECT_EQ(second.id, first.id + 1);
    EXPECT_EQ(first.secondId, 0u);
    EXPECT_EQ(first.queued, 0);
    EXPECT_EQ(first.event, second.event);

    // A node built with a given number does not move the counter, so the next automatic number
    // follows second, not 77.
    Velto::EventNode restored(event, 77);
    EXPECT_EQ(restored.id, 77u);
    Velto::EventNode third(event);
    EXPECT_EQ(third.id, second.id + 1);
}

TEST(EventNode, BadExpectedAccessCarriesItsError)
{
    const Velto::backports::bad_expected_access<unsigned long> error(42);
    EXPECT_STREQ(error.what(), "Bad expected access");
    EXPECT_EQ(error.error(), 42u);
    // Read through the base class, as a handler catching std::exception would see it, the text
    // must be the same.
    const std::exception& base = error;
    EXPECT_STREQ(base.what(), "Bad expected access");
}

}  // namespace

namespace {

// What the cache loaders make of a cached line: a heartbeat whose message is the plain text, with the
// legacy type and host put back.
TEST(EventRendering, AnEventRestoredAsAHeartbeatRendersItsPlainTextAsMessage)
{
    auto log = logEvent({"{time}", "/var/log/a.log", "text"});
    // The log's plain text becomes the heartbeat's message, and the type and host set by the
    // constructor are replaced afterwards.
    Velto::HeartBeatEvent restored("agenthost", "HeartBeat", "AgentX", "5.0.1", log->toRawString());
    restored.setTimestamp(marchFifthQuarterPast());
    restored.setUseUTC(true);
    restored.setType("GenericLog");
    restored.setHost("web01");
    // The heartbeat's body brings its own date, day first, along with agent name, version and
    // title. The pipes inside the restored text stay even though the delimiter is now a TAB, and
    // toRawString gives the original text back.
    EXPECT_EQ(restored.format(formatOf(Velto::VELTO, "\t")),
              "web01\tGenericLog\t05/03/2024\t14:07:09\tAgentX\t5.0.1\tHeartBeat\t2024-03-05|14:07:09|/var/log/a.log|"
              "text\n");
    EXPECT_EQ(restored.toRawString(), log->toRawString());
}

}  // namespace
