#pragma once
// The field parsers of the log types, reached through the parser table (EventData.h). Each reads the
// text of one record and fills the tree it is given under "Event.Data", or falls back to the whole record
// at "Event.Data.EventString". They keep no state besides read-only statics built once.
#include <string>
#include <vector>

#include "velto/events/JsonTree.h"

namespace LogAudit {

// Records split on a delimiter into a fixed list of fields.
void parseExchMTLog(const std::string& record, Velto::JsonTree& tree);
void parseExch2008MTLog(const std::string& record, Velto::JsonTree& tree);
void parseExch2013MTLog(const std::string& record, Velto::JsonTree& tree);
void parseISAFWSLog(const std::string& record, Velto::JsonTree& tree);
void parseMSProxySvr(const std::string& record, Velto::JsonTree& tree);
void parseSMTPSvcLog(const std::string& record, Velto::JsonTree& tree);

// Records whose field names follow from their content.
void parseApacheLog(const std::string& record, Velto::JsonTree& tree);
void parseIISWebLog(const std::string& record, Velto::JsonTree& tree);
void parseISAWebLog(const std::string& record, Velto::JsonTree& tree);
void parseSquidProxyLog(const std::string& record, Velto::JsonTree& tree);
void parseVMSLog(const std::string& record, Velto::JsonTree& tree);

// The names of an IIS line's fields (split on spaces, site and computer name already merged); empty
// when the line does not start with a date and a time.
std::vector<std::string> iisFieldNames(const std::vector<std::string>& fields);

}  // namespace LogAudit
