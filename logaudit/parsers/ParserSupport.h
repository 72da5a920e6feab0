#pragma once
// What the field parsers share: the field split, the field map, the fallback, the parser notice and
// regular expressions that survive hostile records.
//
// A log record is outside data. Boost.Regex gives up on a match whose backtracking grows beyond its
// bounds and throws; a `GuardedRegex` turns that into "no match", so the record takes the parser's
// fallback, and says so once in the agent log. Build each one once, as a function-local static:
// matching on a shared compiled expression is safe from any thread.
#include <atomic>
#include <string>
#include <vector>

#include <boost/regex.hpp>

#include "velto/events/JsonTree.h"

namespace LogAudit {

enum class SplitMode {
    // Runs of delimiters act as one; leading and trailing ones give no field.
    dropping,
    // Every delimiter ends a field: n delimiters give n + 1 fields, possibly empty.
    keeping,
};

// The record split on one delimiter character; no quoting is recognised.
std::vector<std::string> splitFields(const std::string& text, char delimiter, SplitMode mode);

// Appends one member per name under "Event.Data" of a fresh tree, each with the field at the same
// position, keys as they are (no split at "." or ":"), in name order. Names past the last field are
// left out.
void putFieldMap(Velto::JsonTree& tree, const std::vector<std::string>& names, const std::vector<std::string>& fields);

// The whole record at "Event.Data.EventString".
void putFallback(const std::string& record, Velto::JsonTree& tree);

// A DEBUG record of the agent log on the general channel, built only when the level lets it pass.
void logParserNotice(const char* text);

class GuardedRegex {
public:
    // `name` says in the agent log which parser's expression gave up.
    GuardedRegex(const char* name, const char* pattern);
    GuardedRegex(const GuardedRegex&) = delete;
    GuardedRegex& operator=(const GuardedRegex&) = delete;

    // The whole text matches. False when the library gives up on the text.
    bool matchWhole(const std::string& text) const;
    bool matchWhole(const std::string& text, boost::smatch& match) const;

private:
    void reportGivingUp(const std::exception& error) const;

    const char* _name;
    boost::regex _regex;
    mutable std::atomic<bool> _reported{false};
};

}  // namespace LogAudit
