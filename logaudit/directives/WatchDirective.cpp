/*
 * Turns a log source into one line of text and back, and gives a reason for each text it refuses.
 * On loading, the validator's expression cuts the text into groups, the field tests check them and
 * four numbers are converted; fromString then builds a directive, while refusalOf runs the same
 * reading and keeps only the reason. Writing joins the fields in the order the expression expects,
 * so the two must change together. The match points into the validator's own text, so the
 * validator has to stay alive while groups are read.
 */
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

// Groups 1 to 11 are used by number in failedFieldTest, kFieldNames, readStored and fromString, so
// a group added in the middle shifts them all. Nothing separates the fields: in logtype=3logval=
// the digits end where the letters start.
const char* const kDirectiveExpression =
    "^logtype=(\\d+)logval=\"(.*)\"linetype=(\\d+)lineval=\"(.*)\"watchtype=(\\d+)watchval=\"(.*)\"dirfilter=\"(.*)\""
    "filefilter=\"(.*)\"features=(\\d+)state=(\\d+)uuid=(\\S+)$";

const char* const kFileFilterMessage =
    "The file format you entered is not acceptable. None of <>:\"\\/|= characters are allowed. Also there should "
    "not be two or more consecutive * characters. There can be only a maximum of one % character in format string.";

// regex_match wants the whole text to fit, with or without the anchors. Boost throws
// std::runtime_error when a match grows too complex, which failedFieldTest turns into a refusal of
// the field.
bool wholeMatch(const std::string& text, const char* expression)
{
    const boost::regex pattern(expression);
    return boost::regex_match(text, pattern);
}

bool isWholeNumber(const std::string& text)
{
    return !text.empty() && text.find_first_not_of("0123456789") == std::string::npos;
}

// Throws boost::bad_lexical_cast when the number does not fit: 2147483647 converts, 2147483648
// does not.
std::int32_t toInt32(const std::string& text)
{
    return boost::lexical_cast<std::int32_t>(text);
}

// The fields of the text form by their group in the expression, as the administrator writes them.
const char* const kFieldNames[] = {"",         "logtype",   "logval",     "linetype", "lineval", "watchtype",
                                   "watchval", "dirfilter", "filefilter", "features", "state",   "uuid"};

// The field tests of a text the expression matched, in their order: the group of the first field that
// fails, with its message in `message`; 0 when every field passes.
int failedFieldTest(const boost::smatch& results, std::string& message)
{
    // Moved on before each field is tested, so the handler below returns the field whose matching
    // threw.
    int group = 2;
    try {
        if (!wholeMatch(results[2].str(), "^[.A-Za-z0-9_-]*$")) {
            message = "Only alphanumeric characters, underscores, hyphens and periods are allowed";
            return group;
        }
        group = 6;
        const std::string watchValue = results[6].str();
        if (!watchValue.empty() && !isWholeNumber(watchValue)) {
            message = "Value is not a number";
            return group;
        }
        group = 7;
        if (results[7].str().find_first_of("?<>|\"=") != std::string::npos) {
            message = "Input cannot contain any of '?<>|\"='";
            return group;
        }
        group = 8;
        const std::string fileFilter = results[8].str();
        const bool badCharacter = fileFilter.find_first_of("<>:\"\\/|=") != std::string::npos;
        const auto percents = std::count(fileFilter.begin(), fileFilter.end(), '%');
        if (badCharacter || percents > 1 || wholeMatch(fileFilter, "^[^\\*]*[\\*]{2,}[^\\*]*$")) {
            message = kFileFilterMessage;
            return group;
        }
    } catch (const std::runtime_error& e) {
        // The matcher gave up on a field: refuse rather than accept unchecked.
        message = e.what();
        return group;
    }
    return 0;
}

// A stored text as the parse reads it: the match and the four numbers.
struct StoredFields {
    boost::smatch results;
    std::int32_t logType = 0;
    std::int32_t lineType = 0;
    std::int32_t watchType = 0;
    std::int32_t features = 0;
};

// Why the parse does not take a text: the message its log line gives, whether that line is an ERROR
// (a number too large) rather than a WARNING, and the reason as the administrator reads it.
struct StoredRefusal {
    std::string logged;
    bool numberTooLarge = false;
    std::string reason;
};

// The one reading of a stored text, shared by the load and the check of what it would take. The
// results point into the validator's value, which must outlive them.
bool readStored(WatchValidator& validator, StoredFields& fields, StoredRefusal& refusal)
{
    try {
        validator.validateText(fields.results);
    } catch (const Velto::ValidationException& e) {
        refusal.logged = e.what();
        // rfind from position 0 asks whether the message starts with the prefix. Only that message
        // is reworded; any other reaches the administrator unchanged.
        refusal.reason = refusal.logged.rfind("No match to re: ", 0) == 0
                             ? std::string("the text does not have the form of a log source")
                             : refusal.logged;
        return false;
    }
    std::string message;
    // Needs the match made above, since it reads the groups. For a watchval of abc it returns 6,
    // and the reason reads: watchval "abc": Value is not a number.
    if (const int group = failedFieldTest(fields.results, message)) {
        refusal.logged = message;
        refusal.reason = std::string(kFieldNames[group]) + " \"" + fields.results[group].str() + "\": " + message;
        return false;
    }
    // Converted in this order, and the first failure ends the reading. The expression let only
    // digits through, so size is the one thing left to go wrong.
    const std::pair<int, std::int32_t*> numbers[] = {
        {1, &fields.logType}, {3, &fields.lineType}, {5, &fields.watchType}, {9, &fields.features}};
    for (const auto& [group, number] : numbers) {
        try {
            *number = toInt32(fields.results[group].str());
        } catch (const boost::bad_lexical_cast& e) {
            refusal.logged = e.what();
            refusal.numberTooLarge = true;
            refusal.reason = std::string(kFieldNames[group]) + " " + fields.results[group].str() +
                             " is too large a number";
            return false;
        }
    }
    return true;
}

}  // namespace

// ----- WatchValidator ---------------------------------------------------------------------------

WatchValidator::WatchValidator() : Velto::RegexMatchValidator(kDirectiveExpression) {}

void WatchValidator::validate()
{
    boost::smatch results;
    check(results);
}

// Throws for a text that does not match and for the first field that fails. It converts no
// numbers, so features=2147483648 passes here and is refused by readStored.
void WatchValidator::check(boost::smatch& results)
{
    validateText(results);
    std::string message;
    if (failedFieldTest(results, message) != 0) {
        throw Velto::ValidationException(message);
    }
}

// ----- WatchDirective ---------------------------------------------------------------------------

WatchDirective::WatchDirective()
{
    // In a constructor the virtual call runs this class's own reset. It supplies the "1" values;
    // without it the pairs would start with empty texts.
    reset();
}

// The same starting pairs as in reset, but set as initializers: calling reset here would empty the
// texts that the base has just split from the path.
WatchDirective::WatchDirective(const std::string& path)
    : FileWatchDirective(path), _logType(0, ""), _watchType(0, "1"), _lineType(0, "1")
{
}

// Written out by hand, so a new member has to be added here or copies will start with its default.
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

// Stores the pairs as given. Replacing a value that the kind has no use for is done earlier, by
// makeLogType and its siblings or by fromString.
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
    // Names, quotes and order mirror kDirectiveExpression; even a space between two fields would
    // stop the text from matching. The features go out unsigned but are read as a signed 32-bit
    // number; the declared bits add up to 187, well within it.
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
    StoredFields fields;
    StoredRefusal refusal;
    if (!readStored(validator, fields, refusal)) {
        if (refusal.numberTooLarge) {
            VELTO_LOG(lg, ERROR) << "Invalid directive format: " << refusal.logged << " - directive skipped";
        } else {
            VELTO_LOG(lg, WARNING) << "Invalid directive: " << text << refusal.logged << " - directive skipped";
        }
        return nullptr;
    }
    const boost::smatch& results = fields.results;
    const std::int32_t logType = fields.logType;
    const std::int32_t lineType = fields.lineType;
    const std::int32_t watchType = fields.watchType;
    const std::int32_t features = fields.features;
    auto directive = std::make_shared<WatchDirective>();
    // A value the kind has no use for is replaced: watchtype=1watchval="7" loads as 1 with "1",
    // and the next toString writes it that way. The make functions below hold the same rules and
    // must be kept in step.
    const LogTypeValue logTypeValue(logType, logType == customLogTypeId ? results[2].str() : std::string());
    const LineTypeValue lineTypeValue(lineType, lineType != 0 ? results[4].str() : std::string("1"));
    const WatchTypeValue watchTypeValue(watchType,
                                        watchType == 3 || watchType == 4 ? results[6].str() : std::string("1"));
    directive->set(static_cast<std::uint32_t>(features), logTypeValue, watchTypeValue, lineTypeValue,
                   results[7].str(), results[8].str());
    // The state number may exceed an int; anything but 0 or 1 is indeterminate.
    const std::string state = results[10].str();
    // Compared as text, so "01" gives 2 as well.
    directive->setStateNumber(state == "0" ? 0 : state == "1" ? 1 : 2);
    directive->setUuid(results[11].str());
    return directive;
}

std::string WatchDirective::refusalOf(const std::string& text)
{
    WatchValidator validator;
    validator.setValue(text);
    StoredFields fields;
    StoredRefusal refusal;
    return readStored(validator, fields, refusal) ? std::string() : refusal.reason;
}

// ----- free functions ---------------------------------------------------------------------------

WatchDirective::LogTypeValue makeLogType(std::int32_t id, const std::string& value)
{
    return WatchDirective::LogTypeValue(id, id == customLogTypeId ? value : std::string());
}

WatchDirective::WatchTypeValue makeWatchType(std::int32_t kind, const std::string& value)
{
    // Kinds 3 and 4 keep their count; for any other kind the given value is dropped and "1"
    // stored.
    return WatchDirective::WatchTypeValue(kind, kind == 3 || kind == 4 ? value : std::string("1"));
}

WatchDirective::LineTypeValue makeLineType(std::int32_t kind, const std::string& value)
{
    return WatchDirective::LineTypeValue(kind, kind != 0 ? value : std::string("1"));
}

std::string logTypeName(const WatchDirective::LogTypeValue& logType)
{
    // LogTypePair is a different type, so the call below picks the overload for it and does not
    // come back to this function.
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
    // Kind 0 ends here, and so does a number outside the known kinds, such as 7.
    return "Single Line";
}

}  // namespace LogAudit
