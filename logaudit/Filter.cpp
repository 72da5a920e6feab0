/*
 * Decides which log texts are kept and turns filters into their stored line and back. Loading and
 * checking a stored line both go through parse, which takes the line apart with one expression,
 * compiles the match text through setPattern and reports a failure in a StoredRefusal. For a list,
 * includingFilter asks the match of one filter after another until one decides, and applyFilters
 * repeats that for each text. Because match has a third, undecided result, the order of the list
 * matters.
 */
#include "logaudit/Filter.h"

#include <sstream>
#include <stdexcept>

#include <boost/lexical_cast.hpp>

#include "velto/base/Log.h"
#include "velto/base/common.h"
#include "velto/events/RecordFields.h"

namespace LogAudit {

namespace {

Velto::log::Logger lg("---");

// Groups: 1 numbers, 2 operator, 3 match text, 4 regex, 5 state, 6 uuid. The fields follow each
// other without separators, as in criticality=4,6,6,6,5,5,0,0,0,0match="*"regex=0state=1uuid=ab.
// Group 1 holds at most ten numbers, the last of a single digit. toString must keep to this form.
const char* const kFilterExpression =
    "^criticality=((?:\\d{1,2},){0,9}(?:\\d{1}))(?:match(=|!=)\"(.*)\")regex=(\\d+)state=(\\d+)uuid=(\\S+)$";

const boost::regex& filterExpression()
{
    static const boost::regex expression(kFilterExpression);
    return expression;
}

// What the default filter and the wildcard "*" compile to. Compiled with the default (perl) flags and
// matched with the default match flags, "." takes every character, line feeds and NULs included.
const char* const kMatchEverything = "^.*$";

}  // namespace

// The shortcut compares the expression's text, not its meaning: a regex ".*" also matches
// everything but still runs the engine. A bad expression throws from the pattern's constructor.
Filter::Compiled::Compiled(const std::string& expression)
    : pattern(expression), matchesEverything(expression == kMatchEverything)
{
}

Filter::Filter() : _pattern(std::make_shared<const Compiled>(kMatchEverything)) {}

// The copy shares the compiled pattern and its complexityLogged flag. A later setPattern on either
// filter replaces only that filter's pointer.
Filter::Filter(const Filter& other)
    : AgentEntity(other)
    , _criticality(other._criticality)
    , _isRegex(other._isRegex)
    , _matchType(other._matchType)
    , _matchText(other._matchText)
    , _pattern(other._pattern)
{
}

Filter::~Filter() = default;

void Filter::setPattern(MatchType matchType, const std::string& matchText, std::int32_t isRegex)
{
    // Compiled before any member changes, so a regex_error leaves the filter with its old pattern
    // and text.
    auto compiled = std::make_shared<const Compiled>(isRegex ? matchText : Velto::wildcardToRegex(matchText, false));
    _matchType = matchType;
    _matchText = matchText;
    _isRegex = isRegex ? 1 : 0;
    _pattern = std::move(compiled);
}

boost::tribool Filter::match(std::string_view text) const
{
    bool matched = _pattern->matchesEverything;
    try {
        if (!matched) {
            // The whole text has to match: the regex "error" does not take "disk error", while
            // ".*error" does.
            matched = boost::regex_match(text.begin(), text.end(), _pattern->pattern);
        }
    } catch (const std::runtime_error& e) {
        // An administrator's pattern that the matcher gives up on must not stop the reading of logs.
        if (!_pattern->complexityLogged.exchange(true)) {
            // exchange returns the previous value, so among copies sharing the pattern, even on
            // different threads, only the first failure is logged.
            VELTO_LOG(lg, WARNING) << "Unacceptable complexity matching filter " << _matchText << ": " << e.what();
        }
        return boost::indeterminate;
    }
    if (!matched) {
        // No match is no decision, for an exclude filter too: the next filter in the list gets the
        // text.
        return boost::indeterminate;
    }
    return _matchType == INCLUDE;
}

std::string Filter::toString() const
{
    std::ostringstream out;
    // The four zeros bring the six numbers to the ten that kFilterExpression allows at most, and
    // the last one has the single digit it demands.
    out << "criticality=" << _criticality.veltoCriticality << ',' << _criticality.syslogSeverity << ','
        << _criticality.syslogAltSeverity << ',' << _criticality.rfc5424Severity << ',' << _criticality.cefSeverity
        << ',' << _criticality.leefSeverity << ",0,0,0,0"
        << "match" << (_matchType == EXCLUDE ? "!=" : "=") << '"' << _matchText << '"' << "regex=" << _isRegex
        << "state=" << stateNumber() << "uuid=" << getUuid();
    return out.str();
}

std::string Filter::storageProblem() const
{
    // The match text is stored between quotes without escaping: a quote inside it could move the
    // fields that follow when the text is read back.
    if (_matchText.find('"') != std::string::npos) {
        return "The filter pattern cannot contain a double quote";
    }
    return std::string();
}

// Checks the form only: a line whose match text does not compile still passes here, though
// fromString refuses it.
bool Filter::hasFilterForm(const std::string& text)
{
    try {
        return boost::regex_match(text, filterExpression());
    } catch (const std::runtime_error&) {
        return false;
    }
}

std::shared_ptr<Filter> Filter::fromString(const std::string& text, const std::string& syslogPriority)
{
    StoredRefusal refusal;
    auto filter = parse(text, syslogPriority, refusal);
    if (!filter && !refusal.logged.empty()) {
        if (refusal.error) {
            VELTO_LOG(lg, ERROR) << refusal.logged;
        } else {
            VELTO_LOG(lg, WARNING) << refusal.logged;
        }
    }
    return filter;
}

std::string Filter::refusalOf(const std::string& text)
{
    // Every refusal in parse has to set a reason, since an empty one returned here means the text
    // is accepted.
    StoredRefusal refusal;
    // The syslog severities it repairs refuse nothing.
    return parse(text, std::string(), refusal) ? std::string() : refusal.reason;
}

std::shared_ptr<Filter> Filter::parse(const std::string& text, const std::string& syslogPriority,
                                      StoredRefusal& refusal)
{
    boost::smatch results;
    try {
        if (!boost::regex_match(text, results, filterExpression())) {
            refusal.reason = "the text does not have the form of a filter";
            return nullptr;
        }
    } catch (const std::runtime_error& e) {
        refusal.logged = std::string("Unacceptable complexity matching watch: ") + text + ": " + e.what() +
                         " - audit policy skipped";
        refusal.reason = std::string("the text is too complex to read: ") + e.what();
        return nullptr;
    }
    auto filter = std::make_shared<Filter>();

    Velto::RecordFields fields;
    Velto::splitRecordFields(results[1].str(), syslogPriority, fields);
    Velto::EventCriticality criticality;
    Velto::parseRecordNumbers(criticality, fields);
    filter->_criticality = criticality;

    std::int32_t isRegex = 0;
    try {
        // The expression admits only digits, so the cast fails only on overflow: 2147483647 is
        // stored as 1, 2147483648 is refused.
        isRegex = boost::lexical_cast<std::int32_t>(results[4].str()) != 0 ? 1 : 0;
    } catch (const boost::bad_lexical_cast& e) {
        refusal.logged = std::string("Invalid audit policy input: ") + e.what() + ": " + kFilterExpression +
                         " - audit policy skipped";
        refusal.error = true;
        refusal.reason = "regex " + results[4].str() + " is too large a number";
        return nullptr;
    }
    const MatchType matchType = results[2].str() == "!=" ? EXCLUDE : INCLUDE;
    try {
        filter->setPattern(matchType, results[3].str(), isRegex);
    } catch (const boost::regex_error& e) {
        refusal.logged = "Failed to compile regular expression: " + results[3].str() + ": " + e.what() +
                         " - filter skipped";
        refusal.error = true;
        refusal.reason = "the match text \"" + results[3].str() + "\" does not compile: " + e.what();
        return nullptr;
    }
    const std::string state = results[5].str();
    // Compared as text, so a long number cannot overflow. Anything but "0" or "1", even "01",
    // becomes 2, and includingFilter skips such a filter.
    filter->setStateNumber(state == "0" ? 0 : state == "1" ? 1 : 2);
    filter->setUuid(results[6].str());
    return filter;
}

std::shared_ptr<Filter> includingFilter(std::string_view text, const FilterList& filters)
{
    for (const auto& filter : filters) {
        if (!filter || filter->stateNumber() != 1) {
            continue;
        }
        const boost::tribool decision = filter->match(text);
        if (decision) {
            return filter;
        }
        // For an undecided result both this test and the one above are false, and the loop goes
        // on. With exclude ".*debug.*" before include ".*", "debug on" stops here, while "ready"
        // passes to the second filter and is included.
        if (!decision) {
            return nullptr;
        }
    }
    // An empty list, or one with no filter on, includes nothing.
    return nullptr;
}

std::vector<std::pair<std::string, std::shared_ptr<Filter>>> applyFilters(const std::vector<std::string>& texts,
                                                                          const FilterList& filters)
{
    std::vector<std::pair<std::string, std::shared_ptr<Filter>>> included;
    for (const auto& text : texts) {
        if (auto filter = includingFilter(text, filters)) {
            included.emplace_back(text, std::move(filter));
        }
    }
    return included;
}

}  // namespace LogAudit
