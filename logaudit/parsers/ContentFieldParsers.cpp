// The log types whose field names follow from the record's content: a pattern match or marker
// fields decide which names apply.
#include <utility>

#include "logaudit/parsers/FieldParsers.h"
#include "logaudit/parsers/ParserSupport.h"

namespace LogAudit {

namespace {

// A position past the end never matches.
bool beginsWith(const std::vector<std::string>& fields, std::size_t index, const char* prefix)
{
    // The size test comes first because callers probe positions such as s + 8 that a short line
    // does not have. A field shorter than the prefix compares unequal.
    return index < fields.size() && fields[index].compare(0, std::char_traits<char>::length(prefix), prefix) == 0;
}

// Compares the whole field and minds case: "TCP" matches, "tcp" does not.
bool equalsAny(const std::vector<std::string>& fields, std::size_t index, std::initializer_list<const char*> texts)
{
    if (index >= fields.size()) {
        return false;
    }
    for (const char* text : texts) {
        if (fields[index] == text) {
            return true;
        }
    }
    return false;
}

const GuardedRegex& iisDate()
{
    static const GuardedRegex regex("IISWebLog", R"re(^\d{0,4}-\d{0,4}-\d{0,4}$)re");
    return regex;
}

const GuardedRegex& iisTime()
{
    static const GuardedRegex regex("IISWebLog", R"re(^\d{2}:\d{2}:\d{2}$)re");
    return regex;
}

bool startsWithDateAndTime(const std::vector<std::string>& fields)
{
    return fields.size() >= 2 && iisDate().matchWhole(fields[0]) && iisTime().matchWhole(fields[1]);
}

}  // namespace

void parseApacheLog(const std::string& record, Velto::JsonTree& tree)
{
    // Common log format only: the line ends right after the size.
    static const GuardedRegex pattern(
        "ApacheLog",
        R"re(^(?<hostname>(([a-zA-Z0-9]|[a-zA-Z0-9][a-zA-Z0-9\-]*[a-zA-Z0-9])\.)*([A-Za-z0-9]|[A-Za-z0-9][A-Za-z0-9\-]*[A-Za-z0-9])) (?<IdentityCheck>-) (?<user>\w*) \[(?<RequestTime>.*)\] \"(?<RequestType>(GET|POST|PUT|DELETE|PATCH)) (?<Resource>\/[^ ]*) (?<protocol>HTTPS?\/\d\.\d)\" (?<ReturnCode>\d{3}) (?<ObjectSize>\d+))re");
    // The first text of a pair has to be a group name of the pattern above. A line ending in "200
    // 512" puts 200 at Event.Data.ReturnCode and 512 at Event.Data.ObjectSize.
    static const std::pair<const char*, const char*> paths[] = {
        {"hostname", "Event.Data.Hostname"},
        {"IdentityCheck", "Event.Data.IdentityCheck"},
        {"user", "Event.Data.User"},
        {"RequestTime", "Event.Data.Request.Time"},
        {"RequestType", "Event.Data.Request.Type"},
        {"Resource", "Event.Data.Request.Resource"},
        {"protocol", "Event.Data.Request.Protocol"},
        {"ReturnCode", "Event.Data.ReturnCode"},
        {"ObjectSize", "Event.Data.ObjectSize"},
    };
    boost::smatch match;
    // A request method the pattern does not list, such as HEAD, keeps the line from matching, and
    // the record is stored whole.
    if (!pattern.matchWhole(record, match)) {
        putFallback(record, tree);
        logParserNotice("Failed to match the apache common log format. Falling back to default raw string");
        return;
    }
    for (const auto& path : paths) {
        tree.put(path.second, match[path.first].str());
    }
}

std::vector<std::string> iisFieldNames(const std::vector<std::string>& fields)
{
    std::vector<std::string> names;
    if (!startsWithDateAndTime(fields)) {
        return names;
    }
    names.reserve(fields.size());
    names = {"Date", "Time"};
    // Later positions are measured from s, with the URL looked for at s + 2: position 4 on a plain
    // line (s = 2), position 5 after a merged W3SVC field (s = 3).
    std::size_t s = 2;
    if (beginsWith(fields, 2, "W3SVC")) {
        names.emplace_back("ServiceType");
        s = beginsWith(fields, 6, "/") ? 4 : 3;
    }
    if (beginsWith(fields, s + 2, "/")) {
        names.insert(names.end(), {"ServerAddr", "Protocol", "URL", "Field:0", "Field:1", "User", "clientAddr"});
        // The field after the client address tells the layouts apart. An HTTP/ version there
        // brings nine more names, 18 in all with s = 2; otherwise that field is the agent.
        if (beginsWith(fields, s + 7, "HTTP/")) {
            names.insert(names.end(), {"Field:2", "Agent", "Field:3", "Referrer", "Field:4", "ReturnCode", "Field:5",
                                       "Field:6", "BytesReceived"});
        } else {
            names.emplace_back("Agent");
            // The column between agent and return code is optional and told by content or count.
            // With s = 2 and no referrer, a line of 15 fields has ReturnCode at position 11, one
            // of 14 fields at 10.
            if (beginsWith(fields, s + 8, "http")) {
                names.emplace_back("Referrer");
            } else if (fields.size() == s + 13) {
                names.emplace_back("Field:2");
            }
            names.emplace_back("ReturnCode");
        }
    } else {
        names.emplace_back("ReturnCode");
        if (fields.size() != s + 8) {
            names.emplace_back("Field:0");
        }
        names.emplace_back("Agent");
    }
    // Only pads: ten fields against four names get AField:0 to AField:5. If the names already
    // outnumber the fields, nothing is added and parseIISWebLog falls back on the mismatch.
    for (std::size_t counter = 0; names.size() < fields.size(); ++counter) {
        names.push_back("AField:" + std::to_string(counter));
    }
    return names;
}

void parseIISWebLog(const std::string& record, Velto::JsonTree& tree)
{
    static const std::vector<std::string> sixFieldNames = {"date", "time", "clientAddr", "protocol", "url", "returnCode"};
    std::vector<std::string> fields = splitFields(record, ' ', SplitMode::dropping);
    // Has to come before the general naming: with the URL at position 4, iisFieldNames would
    // return at least eleven names for these six fields and the line would fall back.
    if (fields.size() == sixFieldNames.size() && startsWithDateAndTime(fields)) {
        putFieldMap(tree, sixFieldNames, fields);
        return;
    }
    // The site name and the computer name are one field.
    if (beginsWith(fields, 2, "W3SVC") && beginsWith(fields, 6, "/")) {
        // "W3SVC1" and "WEB01" become "W3SVC1 WEB01", and the erase moves the URL from position 6
        // to 5, where iisFieldNames looks for it with s = 3.
        fields[2] += ' ';
        fields[2] += fields[3];
        fields.erase(fields.begin() + 3);
    }
    const std::vector<std::string> names = iisFieldNames(fields);
    // A line that names nothing is malformed too, or its event would carry no data at all.
    if (names.empty() || names.size() != fields.size()) {
        putFallback(record, tree);
        logParserNotice("IIS: Malformed event");
        return;
    }
    putFieldMap(tree, names, fields);
}

void parseISAWebLog(const std::string& record, Velto::JsonTree& tree)
{
    static const GuardedRegex isoDate("ISAWebLog", R"re(^2\d{3}-\d{2}-\d{2}$)re");
    static const GuardedRegex slashDate("ISAWebLog", R"re(^[0-9][0-9]\/[0-9][0-9]\/[0-9][0-9][0-9][0-9]$)re");
    static const std::vector<std::string> baseNames = {
        "ClientIP", "ClientUserName", "ClientAgent", "LogDate", "LogTime", "ProxyName", "ReferringServerName",
        "DestinationHost", "DestinationHostIP", "DestinationHostPort", "ProcessingTime", "BytesRecieved",
        "BytesSent", "Protocol", "Operation", "URI", "ObjectSource", "ResultCode", "CacheInfo",
    };
    const std::vector<std::string> fields = splitFields(record, '\t', SplitMode::dropping);
    if (fields.size() < 5) {
        logParserNotice("ISAWebLog: Missing fields");
        putFallback(record, tree);
        return;
    }
    // A date in second place, where this layout has the client user name, marks another kind of
    // record, such as the one parseISAFWSLog reads. It is kept whole, without a notice.
    if (isoDate.matchWhole(fields[1]) || slashDate.matchWhole(fields[1])) {
        putFallback(record, tree);
        return;
    }
    std::vector<std::string> names = baseNames;
    // Where the optional names go: a before LogDate, s before ProxyName, t before Operation, m
    // before ObjectSource. The positions index names and fields alike, so the checks run left to
    // right and an insertion moves the later positions by one. With all three names present, s
    // ends at 6, t at 16 and m at 19.
    std::size_t a = 3, s = 5, t = 14, m = 16;
    if (equalsAny(fields, 3, {"Y", "N"})) {
        names.insert(names.begin() + a, "AuthenticationStatus");
        ++s, ++t, ++m;
    }
    if (equalsAny(fields, s, {"w3proxy", "fwserv", "w3reverseproxy"})) {
        names.insert(names.begin() + s, "ServiceName");
        ++t, ++m;
    }
    if (equalsAny(fields, t, {"TCP", "UDP"})) {
        names.insert(names.begin() + t, "Transport");
        ++m;
    }
    // Mimetype is told by the count, not by a value: 19 base names and three optional ones make
    // 22, so a line of 23 fields gets it at position 19, right after URI.
    if (names.size() != fields.size()) {
        names.insert(names.begin() + m, "Mimetype");
    }
    // Fields past the last name have no name to go under: the record goes whole rather than losing them.
    if (fields.size() > names.size()) {
        putFallback(record, tree);
        return;
    }
    putFieldMap(tree, names, fields);
}

void parseSquidProxyLog(const std::string& record, Velto::JsonTree& tree)
{
    static const std::vector<std::string> nativeNames = {
        "datetime", "elapsed", "clientaddress", "csp", "size", "proto", "url", "user", "pp", "type",
    };
    static const std::vector<std::string> commonNames = {
        "clientAddress", "ident", "user", "datetime", "request", "status", "size", "data",
    };
    static const GuardedRegex common(
        "SquidProxyLog", R"re(^(\S+) (\S+) (\S+) \[([^\]]+)\] "([^"]+)" (\S+) (\S+) (.*))re");

    const std::string& text = record;
    // The native format starts with the time as seconds "." milliseconds and a space.
    std::size_t i = 0;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
        ++i;
    }
    // Digits are needed on both sides of the dot. A dotted client address at the start of a
    // common-format line fails below, because another dot and not a space follows its second
    // number.
    bool native = i > 0 && i < text.size() && text[i] == '.';
    if (native) {
        const std::size_t fraction = ++i;
        while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
            ++i;
        }
        native = i > fraction && i < text.size() && text[i] == ' ';
    }
    if (native) {
        // Squid pads its columns with spaces, so a run of spaces is one separator.
        std::vector<std::string> fields = splitFields(text, ' ', SplitMode::dropping);
        if (fields.size() <= 7 || fields.size() > nativeNames.size()) {
            putFallback(record, tree);
            return;
        }
        // Eight to ten fields get here. A line of eight is padded with empty texts for pp and
        // type, so names and fields agree in number.
        fields.resize(nativeNames.size());
        putFieldMap(tree, nativeNames, fields);
        return;
    }
    boost::smatch match;
    if (!common.matchWhole(text, match)) {
        putFallback(record, tree);
        return;
    }
    // Group 0 is the whole match, so group 1 goes with commonNames[0]; the pattern's groups have
    // to stay in the order of the names.
    for (std::size_t group = 1; group <= commonNames.size(); ++group) {
        tree.add("Event.Data", commonNames[group - 1], match[static_cast<int>(group)].str());
    }
}

void parseVMSLog(const std::string& record, Velto::JsonTree& tree)
{
    static const GuardedRegex header("VMSLog", R"re(^[^:]* on (?<hostname>[^,]+), system id: (?<system_id>\d+))re");
    static const GuardedRegex field("VMSLog", R"re(^(?<name>[^:]+):\s*(?<value>[\S ]+))re");

    const std::vector<std::string> fields = splitFields(record, '\t', SplitMode::dropping);
    boost::smatch match;
    if (fields.empty() || !header.matchWhole(fields[0], match)) {
        logParserNotice("Failed to extract fields");
        putFallback(record, tree);
        return;
    }
    std::vector<std::pair<std::string, std::string>> members;
    members.reserve(fields.size() + 1);
    // Copied out before the loop, which reuses match for the other fields.
    members.emplace_back("Hostname", match["hostname"].str());
    members.emplace_back("System ID", match["system_id"].str());
    bool unnamed = false;
    for (std::size_t i = 1; i < fields.size(); ++i) {
        // The name ends at the first colon: "Time: 10:15" gives "Time" and "10:15".
        if (field.matchWhole(fields[i], match)) {
            members.emplace_back(match["name"].str(), match["value"].str());
            unnamed = unnamed || members.back().first == "f";
        } else {
            logParserNotice("Couldnt parse field");
            members.emplace_back("f", fields[i]);
            unnamed = true;
        }
    }
    // The tree is untouched up to here, so one unnamed field sends the record whole, with no
    // members left beside the fallback.
    if (unnamed) {
        putFallback(record, tree);
        return;
    }
    for (const auto& member : members) {
        tree.add("Event.Data", member.first, member.second);
    }
}

}  // namespace LogAudit
