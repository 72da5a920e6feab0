#include "logaudit/directives/WatchDirective.h"

#include <algorithm>
#include <sstream>
#include <stdexcept>

#include <boost/lexical_cast.hpp>

#include "velto/base/Log.h"
#include "velto/validators/Validatable.h"

namespace LogAudit {

namespace {

Velto::log::Logger lg("---");

const char* const kDirectiveExpression =
    "^logtype=(\\d+)logval=\"(.*)\"linetype=(\\d+)lineval=\"(.*)\"watchtype=(\\d+)watchval=\"(.*)\"dirfilter=\"(.*)\""
    "filefilter=\"(.*)\"features=(\\d+)state=(\\d+)uuid=(\\S+)$";

const char* const kFileFilterMessage =
    "The file format you entered is not acceptable. None of <>:\"\\/|= characters are allowed. Also there should "
    "not be two or more consecutive * characters. There can be only a maximum of one % character in format string.";

bool wholeMatch(const std::string& text, const char* expression)
{
    const boost::regex pattern(expression);
    return boost::regex_match(text, pattern);
}

bool isWholeNumber(const std::string& text)
{
    return !text.empty() && text.find_first_not_of("0123456789") == std::string::npos;
}

std::int32_t toInt32(const std::string& text)
{
    return boost::lexical_cast<std::int32_t>(text);
}

}  // namespace

// ----- WatchValidator ---------------------------------------------------------------------------

WatchValidator::WatchValidator() : Velto::RegexMatchValidator(kDirectiveExpression) {}

void WatchValidator::validate()
{
    boost::smatch results;
    check(results);
}

void WatchValidator::check(boost::smatch& results)
{
    validateText(results);
    try {
        if (!wholeMatch(results[2].str(), "^[.A-Za-z0-9_-]*$")) {
            throw Velto::ValidationException(
                "Only alphanumeric characters, underscores, hyphens and periods are allowed");
        }
        const std::string watchValue = results[6].str();
        if (!watchValue.empty() && !isWholeNumber(watchValue)) {
            throw Velto::ValidationException("Value is not a number");
        }
        if (results[7].str().find_first_of("?<>|\"=") != std::string::npos) {
            throw Velto::ValidationException("Input cannot contain any of '?<>|\"='");
        }
        const std::string fileFilter = results[8].str();
        const bool badCharacter = fileFilter.find_first_of("<>:\"\\/|=") != std::string::npos;
        const auto percents = std::count(fileFilter.begin(), fileFilter.end(), '%');
        if (badCharacter || percents > 1 || wholeMatch(fileFilter, "^[^\\*]*[\\*]{2,}[^\\*]*$")) {
            throw Velto::ValidationException(kFileFilterMessage);
        }
    } catch (const std::runtime_error& e) {
        // The matcher gave up on a field: refuse rather than accept unchecked.
        throw Velto::ValidationException(e.what());
    }
}

// ----- WatchDirective ---------------------------------------------------------------------------

WatchDirective::WatchDirective()
{
    reset();
}

WatchDirective::WatchDirective(const std::string& path)
    : FileWatchDirective(path), _logType(0, ""), _watchType(0, "1"), _lineType(0, "1")
{
}

WatchDirective::WatchDirective(const WatchDirective& other)
    : FileWatchDirective(other)
    , AgentEntity(other)
    , _logType(other._logType)
    , _watchType(other._watchType)
    , _lineType(other._lineType)
{
}

WatchDirective::~WatchDirective() = default;

void WatchDirective::reset()
{
    _logType = LogTypeValue(0, "");
    _watchType = WatchTypeValue(0, "1");
    _lineType = LineTypeValue(0, "1");
    FileWatchDirective::reset();
}

void WatchDirective::set(std::uint32_t features, const LogTypeValue& logType, const WatchTypeValue& watchType,
                         const LineTypeValue& lineType, const std::string& dirFilter, const std::string& fileFilter)
{
    _logType = logType;
    _watchType = watchType;
    _lineType = lineType;
    FileWatchDirective::set(features, dirFilter, fileFilter);
}

std::string WatchDirective::toString() const
{
    std::ostringstream out;
    out << "logtype=" << _logType.first << "logval=\"" << _logType.second << "\"linetype=" << _lineType.first
        << "lineval=\"" << _lineType.second << "\"watchtype=" << _watchType.first << "watchval=\""
        << _watchType.second << "\"dirfilter=\"" << getDirFilter() << "\"filefilter=\"" << getFileFilter()
        << "\"features=" << getFeatures() << "state=" << stateNumber() << "uuid=" << getUuid();
    return out.str();
}

std::string WatchDirective::storageProblem() const
{
    // Values are stored between quotes without escaping: a quote inside one would move the fields
    // when the text is read back.
    const std::pair<const char*, const std::string*> values[] = {
        {"log type value", &_logType.second},  {"line type value", &_lineType.second},
        {"watch type value", &_watchType.second}, {"directory filter", &getDirFilter()},
        {"file filter", &getFileFilter()},
    };
    for (const auto& [name, text] : values) {
        if (text->find('"') != std::string::npos) {
            return std::string("The ") + name + " cannot contain a double quote";
        }
    }
    return std::string();
}

std::shared_ptr<WatchDirective> WatchDirective::fromString(const std::string& text)
{
    WatchValidator validator;
    validator.setValue(text);
    boost::smatch results;
    try {
        validator.check(results);
    } catch (const Velto::ValidationException& e) {
        VELTO_LOG(lg, WARNING) << "Invalid directive: " << text << e.what() << " - directive skipped";
        return nullptr;
    }
    std::int32_t logType = 0;
    std::int32_t lineType = 0;
    std::int32_t watchType = 0;
    std::int32_t features = 0;
    try {
        logType = toInt32(results[1].str());
        lineType = toInt32(results[3].str());
        watchType = toInt32(results[5].str());
        features = toInt32(results[9].str());
    } catch (const boost::bad_lexical_cast& e) {
        VELTO_LOG(lg, ERROR) << "Invalid directive format: " << e.what() << " - directive skipped";
        return nullptr;
    }
    auto directive = std::make_shared<WatchDirective>();
    const LogTypeValue logTypeValue(logType, logType == customLogTypeId ? results[2].str() : std::string());
    const LineTypeValue lineTypeValue(lineType, lineType != 0 ? results[4].str() : std::string("1"));
    const WatchTypeValue watchTypeValue(watchType,
                                        watchType == 3 || watchType == 4 ? results[6].str() : std::string("1"));
    directive->set(static_cast<std::uint32_t>(features), logTypeValue, watchTypeValue, lineTypeValue,
                   results[7].str(), results[8].str());
    // The state number may exceed an int; anything but 0 or 1 is indeterminate.
    const std::string state = results[10].str();
    directive->setStateNumber(state == "0" ? 0 : state == "1" ? 1 : 2);
    directive->setUuid(results[11].str());
    return directive;
}

// ----- free functions ---------------------------------------------------------------------------

WatchDirective::LogTypeValue makeLogType(std::int32_t id, const std::string& value)
{
    return WatchDirective::LogTypeValue(id, id == customLogTypeId ? value : std::string());
}

WatchDirective::WatchTypeValue makeWatchType(std::int32_t kind, const std::string& value)
{
    return WatchDirective::WatchTypeValue(kind, kind == 3 || kind == 4 ? value : std::string("1"));
}

WatchDirective::LineTypeValue makeLineType(std::int32_t kind, const std::string& value)
{
    return WatchDirective::LineTypeValue(kind, kind != 0 ? value : std::string("1"));
}

std::string logTypeName(const WatchDirective::LogTypeValue& logType)
{
    LogTypePair pair;
    pair.id = logType.first;
    pair.value = logType.second;
    return LogAudit::logTypeName(pair);
}

std::string lineTypeText(const WatchDirective::LineTypeValue& lineType)
{
    if (lineType.first == 1) {
        return "Fixed (" + lineType.second + ")";
    }
    if (lineType.first == 2) {
        return "Separator (" + lineType.second + ")";
    }
    return "Single Line";
}

}  // namespace LogAudit
