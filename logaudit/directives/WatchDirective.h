#pragma once
// A log source: which files to follow (the path part, FileWatchDirective), the log type, which
// of the matching files are read, how lines form one event, and its identity and state
// (AgentEntity). Stored in section "Log" as one line of text, the directive text form.
//
// Directives live in the log module's configuration under its lock; the web pages edit copies.
#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include <boost/regex.hpp>

#include "logaudit/AgentEntity.h"
#include "logaudit/LogTypes.h"
#include "logaudit/directives/FileWatchDirective.h"
#include "velto/validators/RegexMatchValidator.h"

namespace LogAudit {

class WatchDirective : public FileWatchDirective, public AgentEntity {
public:
    typedef std::int32_t LogType;
    // 0 all matching files, 1 the last, 2 the first, 3 the first N, 4 the last N.
    typedef std::int32_t WatchType;
    // 0 one line, 1 a fixed number of lines, 2 up to a separator text.
    typedef std::int32_t LineType;
    typedef std::pair<LogType, std::string> LogTypeValue;
    typedef std::pair<WatchType, std::string> WatchTypeValue;
    typedef std::pair<LineType, std::string> LineTypeValue;

    WatchDirective();
    explicit WatchDirective(const std::string& path);
    WatchDirective(const WatchDirective& other);
    WatchDirective& operator=(const WatchDirective&) = delete;
    ~WatchDirective() override;

    void reset() override;
    void set(std::uint32_t features, const LogTypeValue& logType, const WatchTypeValue& watchType,
             const LineTypeValue& lineType, const std::string& dirFilter, const std::string& fileFilter);

    LogTypeValue getLogType() const { return _logType; }
    WatchTypeValue getWatchType() const { return _watchType; }
    LineTypeValue getLineType() const { return _lineType; }

    // The directive text form.
    std::string toString() const;
    // Why the text form would not read back as written (a quoted value holding '"'), or empty.
    std::string storageProblem() const;
    // The directive of a stored text, or an empty pointer after logging why it was skipped.
    static std::shared_ptr<WatchDirective> fromString(const std::string& text);
    // Why fromString would skip a stored text, in the words of the administrator who wrote it (the
    // field, its value and what is wrong with it), or empty when it takes the text. Logs nothing and
    // makes no directive.
    static std::string refusalOf(const std::string& text);

private:
    LogTypeValue _logType;
    WatchTypeValue _watchType;
    LineTypeValue _lineType;
};

// The whole-text check of a stored directive text: the expression, then the field tests.
class WatchValidator : public Velto::RegexMatchValidator {
public:
    WatchValidator();
    void validate() override;
    // The match into `results` (pointing into `value`), then the field tests.
    void check(boost::smatch& results);
};

// The typed pairs of a directive as the log-source form builds them.
WatchDirective::LogTypeValue makeLogType(std::int32_t id, const std::string& value);
WatchDirective::WatchTypeValue makeWatchType(std::int32_t kind, const std::string& value);
WatchDirective::LineTypeValue makeLineType(std::int32_t kind, const std::string& value);

// The event type of a directive's events: the custom text for id 12, else the table's name, "None"
// for an unknown id.
std::string logTypeName(const WatchDirective::LogTypeValue& logType);
// "Fixed (n)", "Separator (text)" or "Single Line".
std::string lineTypeText(const WatchDirective::LineTypeValue& lineType);

}  // namespace LogAudit
