// The log types whose records are one delimiter-separated line with a fixed list of fields.
#include "logaudit/parsers/FieldParsers.h"
#include "logaudit/parsers/ParserSupport.h"

namespace LogAudit {

namespace {

constexpr const char* missingFields = "Invalid Format: event does not contain all the fields";

// The field map when the split gives exactly one field per name, else the fallback.
void parseFixed(const std::string& record, Velto::JsonTree& tree, char delimiter, SplitMode mode,
                const std::vector<std::string>& names, bool notice)
{
    // The field count alone decides, so the mode has to suit the format. With keeping, an empty
    // column still counts as a field; with dropping it vanishes, and the line comes out one short
    // and falls back.
    const std::vector<std::string> fields = splitFields(record, delimiter, mode);
    if (fields.size() == names.size()) {
        putFieldMap(tree, names, fields);
        return;
    }
    putFallback(record, tree);
    if (notice) {
        logParserNotice(missingFields);
    }
}

// The order and the number of names, 27, are relied on outside this list: parseExch2013MTLog
// copies it and renames position 11.
const std::vector<std::string>& exchange2007Names()
{
    static const std::vector<std::string> names = {
        "date-time", "client-ip", "client-hostname", "server-ip", "server-hostname", "source-context",
        "connector-id", "source", "event-id", "internal-message-id", "message-id", "unknown",
        "recipient-address", "recipient-status", "total-bytes", "recipient-count", "related-recipient-address",
        "reference", "message-subject", "sender-address", "return-path", "message-info", "directionality",
        "tenant-id", "original-client-ip", "original-server-ip", "custom-data",
    };
    return names;
}

}  // namespace

void parseExchMTLog(const std::string& record, Velto::JsonTree& tree)
{
    static const std::vector<std::string> names = {
        "date", "time", "client-ip", "client-hostname", "partner-name", "server-hostname", "server-ip",
        "recipient-address", "event-id", "msg-id", "priority", "recipient-report-status", "total-bytes",
        "number-of-recipients", "origination-time", "encryption", "service-version", "linked-msgid", "subject",
        "sender-address",
    };
    parseFixed(record, tree, ',', SplitMode::keeping, names, true);
}

void parseExch2008MTLog(const std::string& record, Velto::JsonTree& tree)
{
    parseFixed(record, tree, ',', SplitMode::keeping, exchange2007Names(), true);
}

void parseExch2013MTLog(const std::string& record, Velto::JsonTree& tree)
{
    // Built once from a copy, so the shared list keeps "unknown" at position 11 for
    // parseExch2008MTLog.
    static const std::vector<std::string> names = [] {
        std::vector<std::string> list = exchange2007Names();
        list[11] = "network-message-id";
        return list;
    }();
    std::vector<std::string> fields = splitFields(record, ',', SplitMode::keeping);
    // Lines written without the network message id lack that one field.
    if (fields.size() == names.size() - 1) {
        // A line of 26 fields gets an empty text at position 11, which moves the recipient address
        // to 12, under its own name. Without this the count would not match and the record would
        // go whole.
        fields.insert(fields.begin() + 11, std::string());
    }
    if (fields.size() == names.size()) {
        putFieldMap(tree, names, fields);
    } else {
        // No notice is logged here, unlike in the two other Exchange parsers.
        putFallback(record, tree);
    }
}

void parseISAFWSLog(const std::string& record, Velto::JsonTree& tree)
{
    static const std::vector<std::string> names = {
        "clientAddr", "date", "time", "protocol", "source", "destination",
        "action", "status", "rule", "application", "interface",
    };
    // Eleven tab-separated fields are expected; a line with another count is stored whole without
    // a notice.
    parseFixed(record, tree, '\t', SplitMode::dropping, names, false);
}

void parseMSProxySvr(const std::string& record, Velto::JsonTree& tree)
{
    // The names null1 to null3, nullip1 and nullip2 hold the places of their columns. Removing one
    // would shift the names after it and change the expected count of 23.
    static const std::vector<std::string> names = {
        "clientaddress", "user", "agent", "null1", "date", "time", "proxytype", "proxyname",
        "null2", "nullip1", "nullip2", "destport", "processtime", "bytessent", "bytesreceived", "protocolname",
        "transport", "operation", "url", "mimetype", "proxyrule", "returncode", "null3",
    };
    parseFixed(record, tree, '\t', SplitMode::dropping, names, true);
}

void parseSMTPSvcLog(const std::string& record, Velto::JsonTree& tree)
{
    static const std::vector<std::string> names = {
        "date", "time", "clientip", "username", "sitename", "computername", "serverip",
        "serverport", "method", "uri", "query", "status", "win32status", "scbytes",
        "csbytes", "duration", "version", "host", "useragent", "cookie", "referrer",
    };
    // Columns are split on spaces, so an empty one has to be written as some mark, such as "-", to
    // be counted. A line with 20 fields instead of 21 goes to the fallback with a notice.
    parseFixed(record, tree, ' ', SplitMode::dropping, names, true);
}

}  // namespace LogAudit
