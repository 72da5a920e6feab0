/*
 * Routes one log record to the parser for its type, which fills the JSON tree. The table is
 * searched front to back and the first match ends the call; a record that matches no entry is
 * stored whole through putFallback.
 */
#include "logaudit/parsers/EventData.h"

#include "logaudit/parsers/FieldParsers.h"
#include "logaudit/parsers/ParserSupport.h"

namespace LogAudit {

const std::vector<std::pair<std::string, FieldParser>>& parserTable()
{
    static const std::vector<std::pair<std::string, FieldParser>> table = {
        {"ApacheLog", parseApacheLog},       {"ExchMTLog", parseExchMTLog},   {"Exch2008MTLog", parseExch2008MTLog},
        {"Exch2013MTLog", parseExch2013MTLog}, {"IISWebLog", parseIISWebLog}, {"ISAFWSLog", parseISAFWSLog},
        {"ISAWebLog", parseISAWebLog},       {"MSProxySvr", parseMSProxySvr}, {"SMTPSvcLog", parseSMTPSvcLog},
        {"SquidProxyLog", parseSquidProxyLog}, {"VMSLog", parseVMSLog},
    };
    return table;
}

void fillEventData(const LogRecord& record, Velto::JsonTree& tree)
{
    // Dispatch goes by the type text, so a custom type named like a table entry gets its parser.
    for (const auto& entry : parserTable()) {
        if (entry.first == record.type) {
            entry.second(record.text, tree);
            return;
        }
    }
    // An unknown or empty type is not an error: it skips the file path and still has its text
    // stored.
    if (record.type == "GenericLog") {
        tree.put("Event.System.EventSource", record.filePath);
    }
    putFallback(record.text, tree);
}

}  // namespace LogAudit
