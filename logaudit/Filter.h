#pragma once
// A log filter: includes or excludes the event texts its pattern matches as a whole, and gives the
// texts it includes its six criticality numbers. The configuration keeps the ordered list; each watch
// applies a copy. Stored in section "Filter" as one line of text, the filter text form.
//
// A filter is read by one thread at a time; copies share the compiled pattern, which is only read.
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/logic/tribool.hpp>
#include <boost/regex.hpp>

#include "logaudit/AgentEntity.h"
#include "velto/events/EventFormat.h"

namespace LogAudit {

class Filter : public AgentEntity {
public:
    // 0 include ("="), 1 exclude ("!=").
    enum MatchType : std::int32_t { INCLUDE = 0, EXCLUDE = 1 };

    Filter();
    Filter(const Filter& other);
    Filter& operator=(const Filter&) = delete;
    ~Filter() override;

    // True (include) or false (exclude) when the pattern matches the whole text; indeterminate when it
    // does not, or when the matcher gives up on the text (logged once per pattern).
    boost::tribool match(std::string_view text) const;

    // The filter text form.
    std::string toString() const;
    // Why the text form would not read back as written (a match text holding '"'), or empty.
    std::string storageProblem() const;
    // The filter of a stored text, or an empty pointer. `syslogPriority` is the decimal text of
    // Network "SyslogPriority", which repairs invalid syslog severities.
    static std::shared_ptr<Filter> fromString(const std::string& text, const std::string& syslogPriority);
    // Why fromString would skip a stored text, in the words of the administrator who wrote it, or
    // empty when it takes the text. Logs nothing.
    static std::string refusalOf(const std::string& text);
    // Whether a text has the filter form at all.
    static bool hasFilterForm(const std::string& text);

    const Velto::EventCriticality& getCriticality() const { return _criticality; }
    void setCriticality(const Velto::EventCriticality& criticality) { _criticality = criticality; }
    std::int32_t getIsRegex() const { return _isRegex; }
    MatchType getMatchType() const { return _matchType; }
    const std::string& getMatchText() const { return _matchText; }
    // Sets the match text and compiles it (a wildcard pattern unless `isRegex`); throws
    // boost::regex_error when it does not compile.
    void setPattern(MatchType matchType, const std::string& matchText, std::int32_t isRegex);

private:
    // Why the parse does not take a stored text: the line the load logs (none for a text without the
    // filter form), whether it is an ERROR rather than a WARNING, and the administrator's reason.
    struct StoredRefusal {
        std::string logged;
        bool error = false;
        std::string reason;
    };
    // The one reading of a stored text, shared by the load and the check of what it would take.
    static std::shared_ptr<Filter> parse(const std::string& text, const std::string& syslogPriority,
                                         StoredRefusal& refusal);

    struct Compiled {
        explicit Compiled(const std::string& expression);
        boost::regex pattern;
        // The pattern matches every text by construction (the default filter, wildcard "*"): most
        // sources keep it, and deciding it without the engine spares a regex run per record.
        bool matchesEverything;
        mutable std::atomic<bool> complexityLogged{false};
    };

    Velto::EventCriticality _criticality;
    std::int32_t _isRegex = 0;
    MatchType _matchType = INCLUDE;
    std::string _matchText = "*";
    std::shared_ptr<const Compiled> _pattern;
};

typedef std::vector<std::shared_ptr<Filter>> FilterList;

// The filter that includes a text: for the text the first filter that is on and decides wins; empty
// when that filter excludes it or no filter decides.
std::shared_ptr<Filter> includingFilter(std::string_view text, const FilterList& filters);

// The texts that the list includes, each with the filter that included it, in text order. For each
// text the first filter that is on and decides wins; a text no filter includes is dropped.
std::vector<std::pair<std::string, std::shared_ptr<Filter>>> applyFilters(const std::vector<std::string>& texts,
                                                                          const FilterList& filters);

}  // namespace LogAudit
