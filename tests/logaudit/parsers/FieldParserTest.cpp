// The JSON data of every log type: the dispatcher, each field parser on real-looking records with its
// field-count variants and fallbacks, and the notices they leave in the agent log.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "fakes/CryptoTestLog.h"
#include "logaudit/Event.h"
#include "logaudit/LogTypes.h"
#include "logaudit/parsers/EventData.h"
#include "logaudit/parsers/FieldParsers.h"
#include "velto/events/JsonTree.h"

namespace {

using Members = std::vector<std::pair<std::string, std::string>>;

// Takes one record the whole way from event to JSON text, and nearly all tests below compare its
// result as a whole string. The path matters only for "GenericLog", whose data names the file; the
// other types leave it out, so most callers use the default.
std::string parse(const std::string& type, const std::string& record, const std::string& path = "C:\\logs\\a.log")
{
    const LogAudit::Event event(type, path, record, Velto::EventCriticality(), "web01");
    Velto::JsonTree tree;
    // The parser is chosen from the type text in here. If it cannot read the record, the tree
    // still gets the whole message as EventString, so there is JSON to compare in every case.
    LogAudit::fillEventData(LogAudit::LogRecord{event.type(), event.filePath(), event.message()}, tree);
    std::string json;
    tree.write(json);
    return json;
}

// Writes the expected members by hand instead of through a JsonTree. This keeps the given order,
// repeated names and keys with "." or ":" exactly as listed, so the tree's handling of them is
// really tested. Escaping comes from the library's own function, which is why some tests spell out
// the JSON literally, for example "a/b" as "a\/b".
void appendMembers(std::string& out, const Members& members)
{
    // Commas go before each member but the first, so an empty list writes nothing at all.
    bool first = true;
    for (const auto& member : members) {
        if (!first) {
            out += ',';
        }
        first = false;
        out += '"';
        Velto::appendJsonEscaped(out, member.first);
        out += "\":\"";
        Velto::appendJsonEscaped(out, member.second);
        out += '"';
    }
}

// Expected text of a record whose data is a flat list of names and values. Data with a System part
// or a nested Request object does not fit this shape and is written out literally in its tests.
std::string dataJson(const Members& members)
{
    std::string json = "{\"Event\":{\"Data\":{";
    appendMembers(json, members);
    return json + "}}}";
}

// Expected text when a parser gives up: no partial fields, only the untouched record under a
// single name. Types without a parser give the same text.
std::string fallbackJson(const std::string& record)
{
    return dataJson({{"EventString", record}});
}

// Pairs names and fields by position and stops at the end of the shorter list, without complaint.
// A name list and its sample fields must therefore be kept the same length by hand.
Members zip(const std::vector<std::string>& names, const std::vector<std::string>& fields)
{
    Members members;
    for (std::size_t i = 0; i < names.size() && i < fields.size(); ++i) {
        members.emplace_back(names[i], fields[i]);
    }
    return members;
}

// Puts the delimiter between fields only, so an empty field shows as two delimiters in a row: "a",
// "" and "b" with a comma give "a,,b". An empty last field leaves a delimiter at the end.
std::string join(const std::vector<std::string>& fields, const std::string& delimiter)
{
    std::string text;
    for (std::size_t i = 0; i < fields.size(); ++i) {
        // One branch of the conditional is a std::string, so the literal is converted too and the
        // + joins strings.
        text += (i ? delimiter : "") + fields[i];
    }
    return text;
}

// Works on its own copy, so the shared sample lists stay whole for the other cases. The index
// counts from 0 and must be below the size, since erasing at the end is undefined.
std::vector<std::string> without(std::vector<std::string> fields, std::size_t index)
{
    fields.erase(fields.begin() + static_cast<std::ptrdiff_t>(index));
    return fields;
}

// Counterpart of without for records with one field too many; it also works on a copy.
std::vector<std::string> with(std::vector<std::string> fields, std::string extra)
{
    fields.push_back(std::move(extra));
    return fields;
}

// The notices a parser writes, in order.
std::vector<std::string> debugNotices(const OrvaneTest::CryptoTestLog& log)
{
    // Keeps only severity 1 on channel "---". Whatever else the log holds, such as the severity 3
    // warning that the VMS test counts for itself, does not disturb the comparison.
    std::vector<std::string> notices;
    for (const auto& record : log.records()) {
        if (record.severity == 1 && record.channel == "---") {
            notices.push_back(record.message);
        }
    }
    return notices;
}

// The expected JSON and the list of notices must both match exactly. An empty list says that no
// notice may be written, which matters because some parsers fall back silently.
struct ParserCase {
    std::string name;
    std::string type;
    std::string record;
    std::string expected;
    std::vector<std::string> notices;
};

// Runs each record through parse and checks data and notices together. The expectations do not
// stop the loop, so one failing case does not hide the later ones, and the trace tells which case
// failed.
void runCases(const std::vector<ParserCase>& cases)
{
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new log for each case, made before the parse, so that notices of an earlier case are
        // not counted again.
        OrvaneTest::CryptoTestLog log;
        EXPECT_EQ(parse(c.type, c.record), c.expected);
        EXPECT_EQ(debugNotices(log), c.notices);
    }
}

// Shared by the "ExchMTLog", "Exch2008MTLog", "MSProxySvr" and "SMTPSvcLog" cases. A wrong field
// count in "Exch2013MTLog" or "ISAFWSLog" also falls back, but without this notice.
const char* const missingFields = "Invalid Format: event does not contain all the fields";

// ---------------------------------------------------------------------------------------------------
// Dispatch

TEST(EventDataTest, ParserTableNamesInLookupOrder)
{
    // Compared as a sequence, so a new parser or a changed order in the table needs a change here
    // as well.
    const std::vector<std::string> expected = {"ApacheLog",  "ExchMTLog",  "Exch2008MTLog", "Exch2013MTLog",
                                               "IISWebLog",  "ISAFWSLog",  "ISAWebLog",     "MSProxySvr",
                                               "SMTPSvcLog", "SquidProxyLog", "VMSLog"};
    std::vector<std::string> names;
    for (const auto& entry : LogAudit::parserTable()) {
        names.push_back(entry.first);
        EXPECT_NE(entry.second, nullptr);
    }
    EXPECT_EQ(names, expected);
    // The names alone would not show that a name leads to its own function. Counting from 0,
    // position 9 is "SquidProxyLog".
    EXPECT_EQ(LogAudit::parserTable()[9].second, &LogAudit::parseSquidProxyLog);
}

TEST(EventDataTest, TypesWithoutAParserCarryTheWholeRecord)
{
    // Holds quotes and a slash, two characters that JSON output escapes, so the whole record is
    // seen to pass through the escaper.
    const std::string record = "2024-03-05 14:07:09 \"quoted\" a/b";
    // Written out literally because this type alone adds a System part with the file's path. Each
    // backslash of the path appears doubled in the JSON and each slash of the record gets a
    // backslash.
    EXPECT_EQ(parse("GenericLog", record, "C:\\logs\\a.log"),
              "{\"Event\":{\"System\":{\"EventSource\":\"C:\\\\logs\\\\a.log\"},\"Data\":{\"EventString\":"
              "\"2024-03-05 14:07:09 \\\"quoted\\\" a\\/b\"}}}");
    // The lower-case "genericlog" is here on purpose: type names are compared with their case, so
    // it gets neither the parser nor the file path. The empty type takes the same way.
    for (const char* type : {"MSDNSServer", "NCRATMLog", "DHCPLog", "CustomLog", "None", "MyAppLog", "genericlog", ""}) {
        SCOPED_TRACE(type);
        EXPECT_EQ(parse(type, record), fallbackJson(record));
    }
}

TEST(EventDataTest, DispatchGoesByTheTypeTextSoCustomNamesReachParsers)
{
    // A custom log type whose name equals a parser's name is parsed by it.
    const std::string squid = "192.168.1.20 - alice [05/Mar/2024:14:07:09 +0000] \"GET / HTTP/1.1\" 200 4096 -";
    // The last "-" fills the data field. The same line without it is not accepted as the common
    // format, as a Squid case further down shows.
    EXPECT_EQ(parse("SquidProxyLog", squid),
              dataJson({{"clientAddress", "192.168.1.20"}, {"ident", "-"}, {"user", "alice"},
                        {"datetime", "05/Mar/2024:14:07:09 +0000"}, {"request", "GET / HTTP/1.1"}, {"status", "200"},
                        {"size", "4096"}, {"data", "-"}}));
    // Goes through the pair that a configured source holds: logTypeName turns type 12 into its
    // custom name, and that text picks the parser.
    EXPECT_EQ(parse(LogAudit::logTypeName({12, "SquidProxyLog"}), squid), parse("SquidProxyLog", squid));
    // The same record under a lower-case name stays whole, so a custom name must match a parser's
    // name exactly to reach it.
    EXPECT_EQ(parse("squidproxylog", squid), fallbackJson(squid));
    // A custom type named "GenericLog" is a generic log.
    EXPECT_EQ(parse(LogAudit::logTypeName({12, "GenericLog"}), "x", "/var/log/app.log"),
              "{\"Event\":{\"System\":{\"EventSource\":\"\\/var\\/log\\/app.log\"},\"Data\":{\"EventString\":\"x\"}}}");
}

// ---------------------------------------------------------------------------------------------------
// Fixed-field parsers

const std::vector<std::string> exchangeNames = {
    "date", "time", "client-ip", "client-hostname", "partner-name", "server-hostname", "server-ip",
    "recipient-address", "event-id", "msg-id", "priority", "recipient-report-status", "total-bytes",
    "number-of-recipients", "origination-time", "encryption", "service-version", "linked-msgid", "subject",
    "sender-address"};
// Twenty values for the twenty names above. None may contain a comma, because the split is on each
// comma. The date, time and other values are plain texts to the parser and come back unchanged.
const std::vector<std::string> exchangeFields = {
    "2024-3-5", "14:7:9 GMT", "10.0.0.5", "CLIENT01", "-", "EXCH01", "10.0.0.1", "bob@example.com", "1028",
    "<a1b2c3@example.com>", "0", "0", "4213", "1", "2024-3-5 14:7:8 GMT", "0", "Version: 6.0.3790.3959", "-",
    "Quarterly report", "alice@example.com"};

// Twenty-seven names, also the base of the 2013 list, which replaces the twelfth. Moving a name
// here shifts both lists and the indexes 11 and 26 used below.
const std::vector<std::string> exchange2007Names = {
    "date-time", "client-ip", "client-hostname", "server-ip", "server-hostname", "source-context", "connector-id",
    "source", "event-id", "internal-message-id", "message-id", "unknown", "recipient-address", "recipient-status",
    "total-bytes", "recipient-count", "related-recipient-address", "reference", "message-subject", "sender-address",
    "return-path", "message-info", "directionality", "tenant-id", "original-client-ip", "original-server-ip",
    "custom-data"};
// The empty values are intended. The last one is empty too, so the joined line ends in a comma,
// and dropping index 26 removes just that comma: 26 commas become 25.
const std::vector<std::string> exchange2007Fields = {
    "2024-03-05T14:07:09.123Z", "10.0.0.5", "CLIENT01", "10.0.0.1", "EXCH01", "08DC3CF2;250 2.0.0 OK",
    "EXCH01\\Default EXCH01", "SMTP", "RECEIVE", "4518305", "<a1b2c3@example.com>", "", "bob@example.com", "",
    "4213", "1", "", "", "Quarterly report", "alice@example.com", "alice@example.com", "04I:", "Originating", "",
    "10.0.0.5", "10.0.0.1", ""};

// The same names as for 2007 except the twelfth, index 11, which is "unknown" there. It copies the
// list, so the 2007 cases are not affected.
std::vector<std::string> exchange2013Names()
{
    std::vector<std::string> names = exchange2007Names;
    names[11] = "network-message-id";
    return names;
}
// Unlike the 2007 sample this one has a value in the twelfth place. That lets a case take the
// value out and see whether the later fields still get their own names.
const std::vector<std::string> exchange2013Fields = {
    "2024-03-05T14:07:09.123Z", "10.0.0.5", "CLIENT01", "10.0.0.1", "EXCH01", "08DC3CF2;250 2.0.0 OK",
    "EXCH01\\Default EXCH01", "SMTP", "RECEIVE", "4518305", "<a1b2c3@example.com>",
    "5c2a9e1e-8a0d-4b6e-9f3c-08dc3cf2a1b2", "bob@example.com", "250 2.1.5 Recipient OK", "4213", "1", "", "",
    "Quarterly report", "alice@example.com", "alice@example.com", "04I:", "Originating", "", "10.0.0.5",
    "10.0.0.1", ""};

// Eleven names. The same list serves the case with doubled TABs, since those add no fields.
const std::vector<std::string> isaFirewallNames = {"clientAddr", "date", "time", "protocol", "source", "destination",
                                                   "action", "status", "rule", "application", "interface"};
// No value may be empty here, because a run of TABs counts as one separator and an empty field
// would vanish. "Allow Web Access" has spaces to show that they do not split.
const std::vector<std::string> isaFirewallFields = {
    "192.168.1.20", "2024-03-05", "14:07:09", "TCP", "192.168.1.20:51234", "93.184.216.34:443", "Allowed", "0x0",
    "Allow Web Access", "chrome.exe", "Internal"};

// Twenty-three names. The agent value in the matching sample contains spaces, which is harmless as
// the record is joined and split with TABs.
const std::vector<std::string> proxyNames = {
    "clientaddress", "user", "agent", "null1", "date", "time", "proxytype", "proxyname", "null2", "nullip1",
    "nullip2", "destport", "processtime", "bytessent", "bytesreceived", "protocolname", "transport", "operation",
    "url", "mimetype", "proxyrule", "returncode", "null3"};
const std::vector<std::string> proxyFields = {
    "192.168.1.20", "CORP\\alice", "Mozilla/4.0 (compatible; MSIE 6.0)", "-", "03/05/2024", "14:07:09", "w3proxy",
    "PROXY01", "-", "-", "93.184.216.34", "80", "31", "512", "4096", "http", "TCP", "GET",
    "http://www.example.com/index.html", "text/html", "Inet", "200", "-"};

// Twenty-one names for a format split on spaces. The sample values must therefore contain no
// space, and a missing value is written as "-", since an empty one would disappear in a run of
// spaces.
const std::vector<std::string> smtpNames = {
    "date", "time", "clientip", "username", "sitename", "computername", "serverip", "serverport", "method", "uri",
    "query", "status", "win32status", "scbytes", "csbytes", "duration", "version", "host", "useragent", "cookie",
    "referrer"};
const std::vector<std::string> smtpFields = {
    "2024-03-05", "14:07:09", "192.168.1.20", "-", "SMTPSVC1", "MAIL01", "10.0.0.1", "25", "RCPT", "-",
    "TO:<bob@example.com>", "250", "0", "32", "0", "0", "SMTP", "-", "-", "-", "-"};

// Tries each parser that needs a set number of fields with the right count and with counts just
// beside it. On a wrong count the record must go out whole, never cut or padded, apart from the
// one permitted gap in the 2013 format.
TEST(FixedFieldParserTest, EveryTypeWithItsFieldCountVariants)
{
    // The counts decide each case. For "ExchMTLog" 20 fields parse, while 19 or a trailing comma,
    // which makes an empty 21st, fall back. For "Exch2013MTLog" 27 and 26 parse, 25 and 28 do not.
    // "ISAFWSLog" takes 11 fields, "MSProxySvr" 23 and "SMTPSvcLog" 21, so the cases with 10, 24
    // and 22 fall back.
    const std::vector<ParserCase> cases = {
        {"ExchangeAllFields", "ExchMTLog", join(exchangeFields, ","), dataJson(zip(exchangeNames, exchangeFields)), {}},
        {"ExchangeOneLess", "ExchMTLog", join(without(exchangeFields, 3), ","),
         fallbackJson(join(without(exchangeFields, 3), ",")), {missingFields}},
        {"ExchangeOneMore", "ExchMTLog", join(exchangeFields, ",") + ",", fallbackJson(join(exchangeFields, ",") + ","),
         {missingFields}},
        {"ExchangeEmpty", "ExchMTLog", "", fallbackJson(""), {missingFields}},

        // Two adjacent commas give empty fields, which keep their names.
        {"Exchange2007AllFields", "Exch2008MTLog", join(exchange2007Fields, ","),
         dataJson(zip(exchange2007Names, exchange2007Fields)), {}},
        {"Exchange2007OneCommaLess", "Exch2008MTLog", join(without(exchange2007Fields, 26), ","),
         fallbackJson(join(without(exchange2007Fields, 26), ",")), {missingFields}},

        {"Exchange2013AllFields", "Exch2013MTLog", join(exchange2013Fields, ","),
         dataJson(zip(exchange2013Names(), exchange2013Fields)), {}},
        // Without the network message id the others move up one place.
        {"Exchange2013Without12th", "Exch2013MTLog", join(without(exchange2013Fields, 11), ","),
         dataJson(zip(exchange2013Names(), [] {
                      auto f = exchange2013Fields;
                      f[11] = "";
                      return f;
                  }())),
         {}},
        {"Exchange2013TwentyFive", "Exch2013MTLog", join(without(without(exchange2013Fields, 11), 0), ","),
         fallbackJson(join(without(without(exchange2013Fields, 11), 0), ",")), {}},
        {"Exchange2013TwentyEight", "Exch2013MTLog", join(with(exchange2013Fields, "x"), ","),
         fallbackJson(join(with(exchange2013Fields, "x"), ",")), {}},

        {"IsaFirewallAllFields", "ISAFWSLog", join(isaFirewallFields, "\t"),
         dataJson(zip(isaFirewallNames, isaFirewallFields)), {}},
        // Runs of TABs and a trailing TAB give no field.
        {"IsaFirewallDoubledTabs", "ISAFWSLog", "\t" + join(isaFirewallFields, "\t\t") + "\t",
         dataJson(zip(isaFirewallNames, isaFirewallFields)), {}},
        {"IsaFirewallTenFields", "ISAFWSLog", join(without(isaFirewallFields, 10), "\t"),
         fallbackJson(join(without(isaFirewallFields, 10), "\t")), {}},

        // Spaces inside a field stay: the split is on TAB only.
        {"ProxyAllFields", "MSProxySvr", join(proxyFields, "\t"), dataJson(zip(proxyNames, proxyFields)), {}},
        {"ProxyOneMore", "MSProxySvr", join(with(proxyFields, "extra"), "\t"),
         fallbackJson(join(with(proxyFields, "extra"), "\t")), {missingFields}},

        {"SmtpAllFields", "SMTPSvcLog", join(smtpFields, " "), dataJson(zip(smtpNames, smtpFields)), {}},
        {"SmtpDoubledSpaces", "SMTPSvcLog", join(smtpFields, "  "), dataJson(zip(smtpNames, smtpFields)), {}},
        {"SmtpTwentyTwo", "SMTPSvcLog", join(with(smtpFields, "-"), " "), fallbackJson(join(with(smtpFields, "-"), " ")),
         {missingFields}},
    };
    runCases(cases);
}

// Changes only the subject, index 18, so the difference between the two outcomes comes from the
// comma alone.
TEST(FixedFieldParserTest, ValuesAreTheFieldTextsExactly)
{
    // Quotes are not understood (a comma inside them still splits), nothing is trimmed, and keys with
    // "." or ":" stay whole.
    auto fields = exchangeFields;
    // Still 20 fields. The outer spaces and the quotes must come back as part of the value.
    fields[18] = " \"Re: a/b\" ";
    EXPECT_EQ(parse("ExchMTLog", join(fields, ",")), dataJson(zip(exchangeNames, fields)));
    // The comma inside the quotes makes 21 fields, so the record falls back whole.
    fields[18] = "\"Re: a, b\"";
    EXPECT_EQ(parse("ExchMTLog", join(fields, ",")), fallbackJson(join(fields, ",")));
}

// ---------------------------------------------------------------------------------------------------
// Apache

const char* const apacheNotice = "Failed to match the apache common log format. Falling back to default raw string";

// The parser takes a line only if all of it has the common format. The fallback cases depart from
// that in one place each, apart from the empty record, and each must leave the same notice once.
TEST(ApacheLogParserTest, CommonFormatAndWhatFallsBack)
{
    // Base line for the first case and, with two quoted texts added, for the combined format. The
    // addition is enough to make it fall back, so the size must end the line.
    const std::string common =
        "www.example.com - frank [10/Oct/2000:13:55:36 -0700] \"GET /apache_pb.gif HTTP/1.0\" 200 2326";
    // The accepted records are written as literal JSON because time, method, resource and protocol
    // sit in a nested Request object. In the second one two spaces follow the "-", and the user
    // between them is empty but still present. A size of "0" is accepted, while "-" in its place
    // is not.
    const std::vector<ParserCase> cases = {
        {"CommonFormat", "ApacheLog", common,
         "{\"Event\":{\"Data\":{\"Hostname\":\"www.example.com\",\"IdentityCheck\":\"-\",\"User\":\"frank\","
         "\"Request\":{\"Time\":\"10\\/Oct\\/2000:13:55:36 -0700\",\"Type\":\"GET\",\"Resource\":\"\\/apache_pb.gif\","
         "\"Protocol\":\"HTTP\\/1.0\"},\"ReturnCode\":\"200\",\"ObjectSize\":\"2326\"}}}",
         {}},
        {"Ipv4HostEmptyUserHttps", "ApacheLog",
         "192.168.1.20 -  [05/Mar/2024:14:07:09 +0000] \"POST /login?next=/ HTTPS/1.1\" 302 0",
         "{\"Event\":{\"Data\":{\"Hostname\":\"192.168.1.20\",\"IdentityCheck\":\"-\",\"User\":\"\","
         "\"Request\":{\"Time\":\"05\\/Mar\\/2024:14:07:09 +0000\",\"Type\":\"POST\",\"Resource\":\"\\/login?next=\\/\","
         "\"Protocol\":\"HTTPS\\/1.1\"},\"ReturnCode\":\"302\",\"ObjectSize\":\"0\"}}}",
         {}},
        {"CombinedFormat", "ApacheLog", common + " \"http://www.example.com/start.html\" \"Mozilla/5.0\"",
         fallbackJson(common + " \"http://www.example.com/start.html\" \"Mozilla/5.0\""), {apacheNotice}},
        {"OptionsMethod", "ApacheLog",
         "www.example.com - frank [10/Oct/2000:13:55:36 -0700] \"OPTIONS * HTTP/1.0\" 200 0",
         fallbackJson("www.example.com - frank [10/Oct/2000:13:55:36 -0700] \"OPTIONS * HTTP/1.0\" 200 0"),
         {apacheNotice}},
        {"IdentityNotDash", "ApacheLog",
         "www.example.com ident frank [10/Oct/2000:13:55:36 -0700] \"GET / HTTP/1.0\" 200 1",
         fallbackJson("www.example.com ident frank [10/Oct/2000:13:55:36 -0700] \"GET / HTTP/1.0\" 200 1"),
         {apacheNotice}},
        {"SizeDash", "ApacheLog", "www.example.com - frank [10/Oct/2000:13:55:36 -0700] \"GET / HTTP/1.0\" 304 -",
         fallbackJson("www.example.com - frank [10/Oct/2000:13:55:36 -0700] \"GET / HTTP/1.0\" 304 -"),
         {apacheNotice}},
        {"HostWithUnderscore", "ApacheLog", "bad_host - frank [10/Oct/2000:13:55:36 -0700] \"GET / HTTP/1.0\" 200 1",
         fallbackJson("bad_host - frank [10/Oct/2000:13:55:36 -0700] \"GET / HTTP/1.0\" 200 1"), {apacheNotice}},
        {"Empty", "ApacheLog", "", fallbackJson(""), {apacheNotice}},
    };
    runCases(cases);
}

// ---------------------------------------------------------------------------------------------------
// IIS

std::vector<std::string> split(const std::string& text)
{
    // Cuts at each single space to get the expected IIS fields. Two spaces in a row would give an
    // empty field, unlike in the parser, so it is used only on lines with single spaces. A space
    // at the very end adds nothing, because the loop stops once start reaches the size.
    std::vector<std::string> fields;
    std::string::size_type start = 0;
    while (start < text.size()) {
        const auto end = text.find(' ', start);
        // Without a further space, npos as the length takes the rest of the text.
        fields.push_back(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
        // Moving start to the end finishes the loop after the last field; otherwise it skips the
        // space just found.
        start = end == std::string::npos ? text.size() : end + 1;
    }
    return fields;
}

// The only notice this parser leaves in these cases, whether the date or time is not recognised or
// there are fewer fields than names.
const char* const iisNotice = "IIS: Malformed event";

// The names are not fixed for this type: they depend on how many fields a line has and what some
// of them look like. Each line is therefore paired with its own list of names.
TEST(IISWebLogParserTest, NamesFollowTheLinesShape)
{
    const std::string w3c =
        "2024-03-05 14:07:09 10.0.0.1 GET /default.htm - 80 - 192.168.1.20 Mozilla/5.0+(Windows+NT+10.0) "
        "http://www.example.com/start.htm 200 0 0 15";
    // Columns without a name of their own are numbered. "Field:" counts those before the return
    // code and "AField:" those after it, each from 0.
    const std::vector<std::string> w3cNames = {"Date", "Time", "ServerAddr", "Protocol", "URL", "Field:0",
                                               "Field:1", "User", "clientAddr", "Agent", "Referrer", "ReturnCode",
                                               "AField:0", "AField:1", "AField:2"};
    // The same fifteen fields, with "-" where the referrer was.
    const std::string noReferrer =
        "2024-03-05 14:07:09 10.0.0.1 GET /default.htm - 80 - 192.168.1.20 Mozilla/5.0 - 200 0 0 15";
    std::vector<std::string> noReferrerNames = w3cNames;
    // Index 10 is the referrer's place. With "-" there the column becomes an unnamed one and takes
    // the next free number after "Field:0" and "Field:1"; the names after it do not move.
    noReferrerNames[10] = "Field:2";
    // The site name and the computer name become one field.
    const std::string site =
        "2024-03-05 14:07:09 W3SVC1 WEB01 10.0.0.1 GET /default.htm - 80 - 192.168.1.20 HTTP/1.1 Mozilla/5.0 - "
        "200 0 0 1024 512 15";
    std::vector<std::string> siteFields = split(site);
    // The line has 20 texts between spaces, but the parser gives 19 fields: "W3SVC1" and "WEB01"
    // become one, joined with a space. The expected list is changed the same way, first filling
    // index 2 and then removing index 3.
    siteFields[2] = "W3SVC1 WEB01";
    siteFields.erase(siteFields.begin() + 3);
    const std::vector<std::string> siteNames = {"Date", "Time", "ServiceType", "ServerAddr", "Protocol", "URL",
                                                "Field:0", "Field:1", "User", "clientAddr", "Field:2", "Agent",
                                                "Field:3", "Referrer", "Field:4", "ReturnCode", "Field:5", "Field:6",
                                                "BytesReceived"};
    // Exactly six fields form a short layout of their own, recognisable in the expected data by
    // names that start in lower case, such as "date" and "returnCode".
    const std::string six = "2024-03-05 14:07:09 192.168.1.20 GET /index.html 200";
    // The fifth field is "-" and not a path, so this line takes other names than the ones above.
    // The count still matters: ten fields give "Agent" right after "ReturnCode", while the eleven
    // of the next line put "Field:0" between them.
    const std::string noPathTen = "2024-03-05 14:07:09 192.168.1.20 POST - 200 0 0 512 Mozilla/5.0";
    const std::string noPathEleven = noPathTen + " x";

    // Spaces at the start, at the end and in runs make no fields, so the case with doubled spaces
    // expects the same data as the clean line. A line must begin with a date and a plain time;
    // "14:07:09.5" already fails. Five fields are fewer than the names found for them, so that
    // record falls back and loses nothing.
    const std::vector<ParserCase> cases = {
        {"DefaultW3C", "IISWebLog", w3c, dataJson(zip(w3cNames, split(w3c))), {}},
        {"DefaultW3CNoReferrer", "IISWebLog", noReferrer, dataJson(zip(noReferrerNames, split(noReferrer))), {}},
        {"DoubledSpaces", "IISWebLog", "  2024-03-05  14:07:09 10.0.0.1 GET /default.htm - 80 - 192.168.1.20 "
                                       "Mozilla/5.0 - 200 0 0 15 ",
         dataJson(zip(noReferrerNames, split(noReferrer))), {}},
        {"SiteAndComputer", "IISWebLog", site, dataJson(zip(siteNames, siteFields)), {}},
        {"SixFields", "IISWebLog", six,
         dataJson(zip({"date", "time", "clientAddr", "protocol", "url", "returnCode"}, split(six))), {}},
        {"NoPathTen", "IISWebLog", noPathTen,
         dataJson(zip({"Date", "Time", "ReturnCode", "Agent", "AField:0", "AField:1", "AField:2", "AField:3",
                       "AField:4", "AField:5"},
                      split(noPathTen))),
         {}},
        {"NoPathEleven", "IISWebLog", noPathEleven,
         dataJson(zip({"Date", "Time", "ReturnCode", "Field:0", "Agent", "AField:0", "AField:1", "AField:2",
                       "AField:3", "AField:4", "AField:5"},
                      split(noPathEleven))),
         {}},
        {"NoDateFirst", "IISWebLog", "GET /index.html 200 2024-03-05 14:07:09 x",
         fallbackJson("GET /index.html 200 2024-03-05 14:07:09 x"), {iisNotice}},
        {"TimeWithFraction", "IISWebLog", "2024-03-05 14:07:09.5 192.168.1.20 GET /index.html 200",
         fallbackJson("2024-03-05 14:07:09.5 192.168.1.20 GET /index.html 200"), {iisNotice}},
        {"TooShortForItsNames", "IISWebLog", "2024-03-05 14:07:09 10.0.0.1 GET /x",
         fallbackJson("2024-03-05 14:07:09 10.0.0.1 GET /x"), {iisNotice}},
        {"OnlySpaces", "IISWebLog", "   ", fallbackJson("   "), {iisNotice}},
        {"Empty", "IISWebLog", "", fallbackJson(""), {iisNotice}},
    };
    runCases(cases);
}

// Calls the naming step directly on lines already split. This reaches results that the finished
// JSON cannot show, such as a list with more names than there are fields.
TEST(IISWebLogParserTest, FieldNamesOfSplitLines)
{
    // The fields of one line and the names expected for them; the two lists need not have the same
    // length.
    struct Case {
        const char* name;
        std::vector<std::string> fields;
        std::vector<std::string> expected;
    };
    // No date or no time gives no names at all. Short parts as in "24-3-5" still count as a date.
    // A date and time alone give five names for two fields, a mismatch that the parser must answer
    // by falling back. In the last case "W3SVC1" at index 2 moves the path to index 6, and 16
    // names come out for 16 fields.
    const Case cases[] = {
        {"Empty", {}, {}},
        {"DateOnly", {"2024-03-05"}, {}},
        {"NoTime", {"2024-03-05", "x", "y"}, {}},
        {"ShortDateParts", {"24-3-5", "14:07:09", "a", "b", "c", "d", "e", "f", "g", "h"},
         {"Date", "Time", "ReturnCode", "Agent", "AField:0", "AField:1", "AField:2", "AField:3", "AField:4",
          "AField:5"}},
        {"DateAndTimeOnly", {"2024-03-05", "14:07:09"}, {"Date", "Time", "ReturnCode", "Field:0", "Agent"}},
        // A site field with the path two places later: the position after the time moves by two.
        {"SiteThenPathAtSix",
         {"2024-03-05", "14:07:09", "W3SVC1", "a", "b", "c", "/x", "d", "e", "f", "g", "h", "i", "j", "k", "l"},
         {"Date", "Time", "ServiceType", "ServerAddr", "Protocol", "URL", "Field:0", "Field:1", "User", "clientAddr",
          "Agent", "ReturnCode", "AField:0", "AField:1", "AField:2", "AField:3"}},
    };
    // The result is compared directly, so no log is needed: notices belong to the parser, which is
    // not called here.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(LogAudit::iisFieldNames(c.fields), c.expected);
    }
}

// ---------------------------------------------------------------------------------------------------
// ISA web proxy

const std::vector<std::string> isaWebFields = {
    "192.168.1.20", "anonymous", "Mozilla/5.0", "Y", "2024-03-05", "14:07:09", "w3proxy", "ISA01", "-",
    "www.example.com", "93.184.216.34", "80", "31", "512", "4096", "http", "TCP", "GET",
    "http://www.example.com/index.html", "text/html", "Internet", "200", "0x40000000"};
// All 23 names, the optional ones included. These texts are the keys of the data and are compared
// letter by letter, "BytesRecieved" too, so a key cannot be respelled in one place only.
const std::vector<std::string> isaWebAllNames = {
    "ClientIP", "ClientUserName", "ClientAgent", "AuthenticationStatus", "LogDate", "LogTime", "ServiceName",
    "ProxyName", "ReferringServerName", "DestinationHost", "DestinationHostIP", "DestinationHostPort",
    "ProcessingTime", "BytesRecieved", "BytesSent", "Protocol", "Transport", "Operation", "URI", "Mimetype",
    "ObjectSource", "ResultCode", "CacheInfo"};

// Four names are used only if the line calls for them, so a missing one moves all later names up a
// place. The cases compare the full set, a set without markers, and lines in which the count of
// fields and names no longer agrees.
TEST(ISAWebLogParserTest, OptionalNamesFollowMarkerFields)
{
    // Without the markers: authentication, service and transport are absent, the MIME type stays.
    const std::vector<std::string> plain = {
        "192.168.1.20", "anonymous", "Mozilla/5.0", "2024-03-05", "14:07:09", "ISA01", "-", "www.example.com",
        "93.184.216.34", "80", "31", "512", "4096", "http", "GET", "http://www.example.com/", "text/html",
        "Internet", "200", "0x40000000"};
    // Twenty names for the twenty fields above: the full list without "AuthenticationStatus",
    // "ServiceName" and "Transport".
    const std::vector<std::string> plainNames = {
        "ClientIP", "ClientUserName", "ClientAgent", "LogDate", "LogTime", "ProxyName", "ReferringServerName",
        "DestinationHost", "DestinationHostIP", "DestinationHostPort", "ProcessingTime", "BytesRecieved", "BytesSent",
        "Protocol", "Operation", "URI", "Mimetype", "ObjectSource", "ResultCode", "CacheInfo"};
    // "-" in the fourth field: no authentication name, so that field takes "LogDate".
    std::vector<std::string> dash = plain;
    // The insertion makes 21 fields, so the last one is dropped to get back to 20. With 21 fields
    // for 20 names the record would go out whole and the names would not be seen.
    dash.insert(dash.begin() + 3, "-");
    dash.pop_back();
    // Short lines whose second field is no date: names past the last field are left out.
    const std::vector<std::string> shortLine = {"192.168.1.20", "anonymous", "Mozilla/5.0", "N", "2024-03-05",
                                                "14:07:09", "fwserv"};
    // All 23 fields remain but the fourth is now "-", so the authentication name is not used and
    // 22 names are left for 23 fields.
    std::vector<std::string> dashAllMarkers = isaWebFields;
    dashAllMarkers[3] = "-";

    // A date as the second field, with dashes or slashes, sends the record out whole without a
    // notice. Too few fields does the same with a notice: the dated lines have five fields and
    // pass that test, the line with four does not.
    const std::vector<ParserCase> cases = {
        {"AllFourOptionalNames", "ISAWebLog", join(isaWebFields, "\t"), dataJson(zip(isaWebAllNames, isaWebFields)), {}},
        {"NoMarkers", "ISAWebLog", join(plain, "\t"), dataJson(zip(plainNames, plain)), {}},
        {"DashInFourthField", "ISAWebLog", join(dash, "\t"), dataJson(zip(plainNames, dash)), {}},
        {"ShortLine", "ISAWebLog", join(shortLine, "\t"),
         dataJson(zip({"ClientIP", "ClientUserName", "ClientAgent", "AuthenticationStatus", "LogDate", "LogTime",
                       "ServiceName"},
                      shortLine)),
         {}},
        // More fields than names: the record goes whole instead of losing its last fields.
        {"MoreFieldsThanNames", "ISAWebLog", join(dashAllMarkers, "\t"), fallbackJson(join(dashAllMarkers, "\t")), {}},
        {"IsoDateSecond", "ISAWebLog", "192.168.1.20\t2024-01-02\t14:07:09\tx\ty",
         fallbackJson("192.168.1.20\t2024-01-02\t14:07:09\tx\ty"), {}},
        {"SlashDateSecond", "ISAWebLog", "192.168.1.20\t01/02/2024\t14:07:09\tx\ty",
         fallbackJson("192.168.1.20\t01/02/2024\t14:07:09\tx\ty"), {}},
        {"FourFields", "ISAWebLog", "192.168.1.20\tanonymous\tMozilla/5.0\tY",
         fallbackJson("192.168.1.20\tanonymous\tMozilla/5.0\tY"), {"ISAWebLog: Missing fields"}},
        {"Empty", "ISAWebLog", "", fallbackJson(""), {"ISAWebLog: Missing fields"}},
    };
    runCases(cases);
}

// ---------------------------------------------------------------------------------------------------
// Squid

TEST(SquidProxyLogParserTest, NativeAndCommonFormats)
{
    // Ten names for the native format. The client is "clientaddress" here but "clientAddress" in
    // the common format, so the two sets of keys cannot share a list.
    const std::vector<std::string> nativeNames = {"datetime", "elapsed", "clientaddress", "csp",  "size",
                                                  "proto",    "url",     "user",          "pp",   "type"};
    // The first value marks the format: digits, a point, more digits and then a space. The cases
    // that lack the later digits or the space are not taken as native.
    const std::vector<std::string> nativeFields = {
        "1709647629.250", "180", "192.168.1.20", "TCP_MISS/200", "4096", "GET", "http://www.example.com/", "-",
        "HIER_DIRECT/93.184.216.34", "text/html"};
    // Squid pads the elapsed column: the run of spaces separates, it makes no empty fields.
    const std::string padded = "1709647629.250    180 192.168.1.20 TCP_MISS/200 4096 GET http://www.example.com/ - "
                               "HIER_DIRECT/93.184.216.34 text/html";
    // Eight fields are the least that parse. The last two names, "pp" and "type", are then written
    // with empty values and not left out.
    const std::string eight = "1709647629.250 180 192.168.1.20 TCP_MISS/200 4096 GET http://www.example.com/ -";
    // One field fewer than the least accepted, so the record stays whole.
    const std::string seven = "1709647629.250 180 192.168.1.20 TCP_MISS/200 4096 GET http://www.example.com/";
    // Text after the tenth field has no name to go under, so the record stays whole.
    const std::string eleven = join(nativeFields, " ") + " [Host: www.example.com]";
    // Everything after the size belongs to the data field, spaces included: "TCP_MISS:HIER_DIRECT
    // extra words" comes out as one value.
    const std::string common =
        "192.168.1.20 - alice [05/Mar/2024:14:07:09 +0000] \"GET http://www.example.com/ HTTP/1.1\" 200 4096 "
        "TCP_MISS:HIER_DIRECT extra words";

    // None of these cases expects a notice. This parser tries one format, then the other, and a
    // record that fits neither falls back silently.
    const std::vector<ParserCase> cases = {
        {"Native", "SquidProxyLog", join(nativeFields, " "), dataJson(zip(nativeNames, nativeFields)), {}},
        {"NativePadded", "SquidProxyLog", padded, dataJson(zip(nativeNames, nativeFields)), {}},
        {"NativeEightFields", "SquidProxyLog", eight,
         dataJson({{"datetime", "1709647629.250"}, {"elapsed", "180"}, {"clientaddress", "192.168.1.20"},
                   {"csp", "TCP_MISS/200"}, {"size", "4096"}, {"proto", "GET"}, {"url", "http://www.example.com/"},
                   {"user", "-"}, {"pp", ""}, {"type", ""}}),
         {}},
        {"NativeSevenFields", "SquidProxyLog", seven, fallbackJson(seven), {}},
        {"NativeElevenFields", "SquidProxyLog", eleven, fallbackJson(eleven), {}},
        {"Common", "SquidProxyLog", common,
         dataJson({{"clientAddress", "192.168.1.20"}, {"ident", "-"}, {"user", "alice"},
                   {"datetime", "05/Mar/2024:14:07:09 +0000"}, {"request", "GET http://www.example.com/ HTTP/1.1"},
                   {"status", "200"}, {"size", "4096"}, {"data", "TCP_MISS:HIER_DIRECT extra words"}}),
         {}},
        {"CommonWithoutData", "SquidProxyLog",
         "192.168.1.20 - alice [05/Mar/2024:14:07:09 +0000] \"GET / HTTP/1.1\" 200 4096",
         fallbackJson("192.168.1.20 - alice [05/Mar/2024:14:07:09 +0000] \"GET / HTTP/1.1\" 200 4096"), {}},
        // No digits after the point, or no space after them: not the native format, nor the common one.
        {"NotNativeNoFraction", "SquidProxyLog", "1709647629. 180 a b c d e f g h",
         fallbackJson("1709647629. 180 a b c d e f g h"), {}},
        {"NotNativeNoSpace", "SquidProxyLog", "1709647629.250", fallbackJson("1709647629.250"), {}},
        {"Empty", "SquidProxyLog", "", fallbackJson(""), {}},
    };
    runCases(cases);
}

// ---------------------------------------------------------------------------------------------------
// VMS

TEST(VMSLogParserTest, HeaderAndNamedFields)
{
    // The header alone is a complete record. It supplies "Hostname" and "System ID", the first two
    // members of the data.
    const std::string header = "Security alarm (SECURITY) on NODE01, system id: 12345";
    // After the header each TAB starts a new field, and the first colon in it ends the name. The
    // event time shows why only the first one counts: "5-MAR-2024 14:07:09.25" has colons of its
    // own. The blanks after the colon are padding and do not reach the value.
    const std::string record = header +
                               "\tAuditable event:          Logfail\tEvent time:  5-MAR-2024 14:07:09.25\t"
                               "PID:                       0000012A\tUsername:                  SYSTEM\t"
                               "Auth. method: password\tUsername: OPERATOR";
    // One field that cannot be read is enough to send the whole record out raw, even beside a good
    // "PID: 1". There is a notice for each such field, so the case with "Logfail" and "no colon
    // here" expects two. A record without a usable header leaves a single notice of another
    // wording.
    const std::vector<ParserCase> cases = {
        // Keys are kept whole (spaces and "." included) and repeated keys all stay, in order.
        {"AllFieldsNamed", "VMSLog", record,
         dataJson({{"Hostname", "NODE01"},
                   {"System ID", "12345"},
                   {"Auditable event", "Logfail"},
                   {"Event time", "5-MAR-2024 14:07:09.25"},
                   {"PID", "0000012A"},
                   {"Username", "SYSTEM"},
                   {"Auth. method", "password"},
                   {"Username", "OPERATOR"}}),
         {}},
        {"HeaderOnly", "VMSLog", header, dataJson({{"Hostname", "NODE01"}, {"System ID", "12345"}}), {}},
        {"OneFieldWithoutColon", "VMSLog", header + "\tLogfail\tPID: 1\tno colon here",
         fallbackJson(header + "\tLogfail\tPID: 1\tno colon here"), {"Couldnt parse field", "Couldnt parse field"}},
        // A real field named "f" is taken for an unparsed one.
        {"FieldNamedF", "VMSLog", header + "\tf: 1", fallbackJson(header + "\tf: 1"), {}},
        {"NoHeader", "VMSLog", "Auditable event: Logfail\tPID: 1", fallbackJson("Auditable event: Logfail\tPID: 1"),
         {"Failed to extract fields"}},
        {"SystemIdNotANumber", "VMSLog", "Alarm on NODE01, system id: x1", fallbackJson("Alarm on NODE01, system id: x1"),
         {"Failed to extract fields"}},
        {"Empty", "VMSLog", "", fallbackJson(""), {"Failed to extract fields"}},
    };
    runCases(cases);
}

// A field that makes the expression library give up counts as unparsed: the record falls back and
// the agent log says so once, however many records do it.
TEST(VMSLogParserTest, FieldTooComplexToMatchFallsBackAndIsReportedOnce)
{
    // The header is valid, so the failure can come only from the field: 3000 blanks with a
    // carriage return behind them.
    const std::string record = "Security alarm on NODE01, system id: 1\tUsername:" + std::string(3000, ' ') + "\r";
    // One log stays in place over both parses, so that the number of messages for two records can
    // be counted.
    OrvaneTest::CryptoTestLog log;
    EXPECT_EQ(parse("VMSLog", record), fallbackJson(record));
    // The second parse is what proves the limit: the data is the same again, but no second warning
    // may follow.
    EXPECT_EQ(parse("VMSLog", record), fallbackJson(record));
    int warnings = 0;
    for (const auto& r : log.records()) {
        // Severity 3 on channel "LogAudit" sets the warning apart from the notices that
        // debugNotices collects.
        if (r.severity == 3 && r.channel == "LogAudit") {
            ++warnings;
            EXPECT_NE(r.message.find("VMSLog"), std::string::npos) << r.message;
        }
    }
    EXPECT_EQ(warnings, 1);
    // The limit holds for the warning only. The ordinary notice is still written for each record,
    // so two are expected.
    EXPECT_EQ(debugNotices(log), (std::vector<std::string>{"Couldnt parse field", "Couldnt parse field"}));
    // Well-formed records still parse afterwards.
    EXPECT_EQ(parse("VMSLog", "Alarm on NODE01, system id: 1\tPID: 2"),
              dataJson({{"Hostname", "NODE01"}, {"System ID", "1"}, {"PID", "2"}}));
}

// ---------------------------------------------------------------------------------------------------
// Concurrency

// Every thread that renders events parses with the same statics: threads that start together, each
// the first to use some parser, get the same data as one thread alone.
TEST(EventDataTest, ThreadsParsingAtOnceGetTheSameData)
{
    // Eight records for different parsers, so that threads starting together are likely to meet in
    // the first use of the same parser. The last one has no field parser and takes the plain way.
    const std::vector<std::pair<std::string, std::string>> records = {
        {"ApacheLog", "www.example.com - frank [10/Oct/2000:13:55:36 -0700] \"GET / HTTP/1.0\" 200 2326"},
        {"IISWebLog", "2024-03-05 14:07:09 10.0.0.1 GET /default.htm - 80 - 192.168.1.20 Mozilla/5.0 - 200 0 0 15"},
        {"ISAWebLog", join(isaWebFields, "\t")},
        {"SquidProxyLog", "1709647629.250    180 192.168.1.20 TCP_MISS/200 4096 GET http://a/ - HIER_NONE/- text/html"},
        {"VMSLog", "Alarm on NODE01, system id: 1\tPID: 2\tUsername: SYSTEM"},
        {"Exch2013MTLog", join(exchange2013Fields, ",")},
        {"SMTPSvcLog", join(smtpFields, " ")},
        {"GenericLog", "plain"},
    };
    // Stays empty until the threads are done. Parsing the expected values first would set up the
    // statics on this thread, and the test would no longer exercise their first use from several
    // threads.
    std::vector<std::string> expected;
    // Sized before any thread starts and not changed afterwards, because each thread holds a
    // reference to its own element.
    std::vector<std::vector<std::string>> seen(4);
    std::vector<std::thread> threads;
    for (auto& results : seen) {
        // Each thread writes only to its own list and reads the shared records, so no lock is
        // needed. The results are only gathered here and are compared on the main thread.
        threads.emplace_back([&records, &results] {
            for (int round = 0; round < 50; ++round) {
                for (const auto& record : records) {
                    results.push_back(parse(record.first, record.second));
                }
            }
        });
    }
    // All threads must end before the lists are read, and a std::thread that is destroyed while
    // still joinable ends the program.
    for (auto& thread : threads) {
        thread.join();
    }
    // The same rounds and the same order as in the threads, so the lists can be compared element
    // by element: 50 rounds of 8 records give 400 results each.
    for (int round = 0; round < 50; ++round) {
        for (const auto& record : records) {
            expected.push_back(parse(record.first, record.second));
        }
    }
    for (const auto& results : seen) {
        EXPECT_EQ(results, expected);
    }
    // Equal lists could also come from every parse falling back in the same way. The first result
    // belongs to the Apache record, and its host name shows that the fields were really taken
    // apart.
    EXPECT_NE(expected[0].find("\"Hostname\":\"www.example.com\""), std::string::npos);
}

}  // namespace
