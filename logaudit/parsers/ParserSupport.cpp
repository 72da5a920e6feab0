/*
 * Turns a log record into event data and matches it against expressions. splitFields yields fields
 * that putFieldMap can pair with names by position, while putFallback stores the record whole.
 * Both forms of GuardedRegex::matchWhole turn a runtime error into false and report it through one
 * flag per expression.
 */
#include "logaudit/parsers/ParserSupport.h"

#include <stdexcept>

#include "velto/base/Log.h"

namespace LogAudit {

namespace {

Velto::log::Logger lg("---");
Velto::log::Logger moduleLog("LogAudit");

}  // namespace

std::vector<std::string> splitFields(const std::string& text, char delimiter, SplitMode mode)
{
    std::vector<std::string> fields;
    std::string::size_type start = 0;
    for (;;) {
        const std::string::size_type end = text.find(delimiter, start);
        const std::string::size_type stop = end == std::string::npos ? text.size() : end;
        // Two delimiters in a row leave stop equal to start. Splitting "a,,b" at the comma gives
        // "a", "", "b" when keeping and "a", "b" when dropping; empty text gives one empty field
        // or none.
        if (mode == SplitMode::keeping || stop > start) {
            fields.emplace_back(text, start, stop - start);
        }
        if (end == std::string::npos) {
            return fields;
        }
        start = end + 1;
    }
}

void putFieldMap(Velto::JsonTree& tree, const std::vector<std::string>& names, const std::vector<std::string>& fields)
{
    // The shorter list decides, so fields beyond the last name are left out too.
    const std::size_t count = names.size() < fields.size() ? names.size() : fields.size();
    for (std::size_t i = 0; i < count; ++i) {
        tree.add("Event.Data", names[i], fields[i]);
    }
}

void putFallback(const std::string& record, Velto::JsonTree& tree)
{
    tree.put("Event.Data.EventString", record);
}

void logParserNotice(const char* text)
{
    VELTO_LOG(lg, DEBUG) << text;
}

GuardedRegex::GuardedRegex(const char* name, const char* pattern) : _name(name), _regex(pattern, boost::regex::perl)
{
}

bool GuardedRegex::matchWhole(const std::string& text) const
{
    try {
        return boost::regex_match(text, _regex);
    } catch (const std::runtime_error& error) {
        reportGivingUp(error);
        return false;
    }
}

bool GuardedRegex::matchWhole(const std::string& text, boost::smatch& match) const
{
    try {
        return boost::regex_match(text, match, _regex);
    } catch (const std::runtime_error& error) {
        reportGivingUp(error);
        return false;
    }
}

void GuardedRegex::reportGivingUp(const std::exception& error) const
{
    // exchange returns the old value, so when several threads fail on the same expression at once,
    // just one of them logs.
    if (!_reported.exchange(true)) {
        VELTO_LOG(moduleLog, WARNING) << _name << ": a record was too complex to match and is treated as not matching ("
                                      << error.what() << ")";
    }
}

}  // namespace LogAudit
