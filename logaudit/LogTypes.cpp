/*
 * Turns log-type names into ids and back by walking one constant table row by row until the row
 * with a null name. A name the table lacks still gives a usable pair, because the text itself is
 * carried in the pair's value and read back from there.
 */
#include "logaudit/LogTypes.h"

namespace LogAudit {

// The end row shares id 0 with GenericLog, so a loop has to stop on the null name and not on the
// id.
const LogTypeRow logTypeTable[] = {
    {0, "GenericLog", "Generic log format(default)"},
    {1, "ApacheLog", "Apache web logs"},
    {2, "ExchMTLog", "Exchange message tracking logs pre 2007"},
    {3, "Exch2008MTLog", "Exchange message tracking logs 2007"},
    {4, "Exch2013MTLog", "Exchange message tracking logs 2010/2013"},
    {5, "IISWebLog", "Microsoft IIS web server logs"},
    {6, "ISAFWSLog", "Microsoft ISA firewall logs"},
    {7, "ISAWebLog", "Microsoft ISA web logs"},
    {8, "MSProxySvr", "Microsoft proxy server logs"},
    {13, "MSDNSServer", "Microsoft DNS server logs"},
    {9, "SMTPSvcLog", "Microsoft SMTP logs"},
    {10, "SquidProxyLog", "Squid proxy logs"},
    {11, "VMSLog", "VMS Security Logs"},
    {NCR::logTypeId, NCR::logTypeName, NCR::logTypeDescription},
    {15, "DHCPLog", "DHCP Logs"},
    {customLogTypeId, "CustomLog", "Custom Event log"},
    {0, nullptr, nullptr},
};

std::vector<std::pair<std::string, std::string>> logTypeOptions()
{
    std::vector<std::pair<std::string, std::string>> options;
    for (const LogTypeRow* row = logTypeTable; row->name; ++row) {
        options.emplace_back(std::to_string(row->id), row->description);
    }
    return options;
}

LogTypePair logTypeFromName(const std::string& name)
{
    for (const LogTypeRow* row = logTypeTable; row->name; ++row) {
        if (name == row->name) {
            return LogTypePair{row->id, std::string()};
        }
    }
    // "squidproxylog" differs in case from the row's name, so it ends here as (12,
    // "squidproxylog").
    return LogTypePair{customLogTypeId, name};
}

std::string logTypeName(const LogTypePair& logType)
{
    for (const LogTypeRow* row = logTypeTable; row->name; ++row) {
        if (row->id == logType.id) {
            return row->id == customLogTypeId ? logType.value : std::string(row->name);
        }
    }
    return "None";
}

}  // namespace LogAudit
