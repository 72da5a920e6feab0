/*
 * Turns a comma-separated criticality record into the severities an event carries. The record is
 * cut into at least ten pieces, each of the first six is checked by its validator and replaced
 * when refused, and the resulting texts are then converted to numbers. Index 0 is settled first,
 * because the replacements for the later fields are looked up from it.
 */
#include "velto/events/RecordFields.h"

#include <stdexcept>

#include <boost/algorithm/string/trim.hpp>

#include "velto/validators/Validators.h"

namespace Velto {

namespace {

// Turns the validators' exceptions into a yes or no. Both calls sit inside the try, so a
// ValidationException from either one counts as a refusal; other exceptions pass through to the
// caller.
bool accepts(Validatable& validator, const std::string& field)
{
    try {
        validator.setValue(field);
        validator.validate();
        return true;
    } catch (const ValidationException&) {
        return false;
    }
}

// The values an invalid field takes from the stored VELTO criticality text.
struct DerivedValues {
    const char* syslog;
    const char* cef;
    const char* leef;
};

// Compares text, not numbers: whatever is not exactly "0" to "4" takes the last row, which equals
// the row of "2". Syslog severities fall as the criticality rises, while the CEF and LEEF ones
// grow.
DerivedValues derivedFrom(const std::string& veltoText)
{
    if (veltoText == "0") {
        return {"7", "0", "1"};
    }
    if (veltoText == "1") {
        return {"6", "3", "3"};
    }
    if (veltoText == "2") {
        return {"5", "5", "5"};
    }
    if (veltoText == "3") {
        return {"4", "8", "8"};
    }
    if (veltoText == "4") {
        return {"3", "10", "10"};
    }
    return {"5", "5", "5"};
}

}  // namespace

RecordFields::RecordFields() : fields{"0", "4", "4", "4", "0", "1", "0", "0", "0", "0"} {}

std::vector<std::string> splitCommaFields(const std::string& record)
{
    std::vector<std::string> result;
    std::size_t start = 0;
    // The bound includes size() so that an empty last piece still ends the loop normally: end
    // becomes size() and start moves past it. "3,,5" gives "3", "5" and then eight empty fields.
    while (start <= record.size()) {
        std::size_t end = record.find(',', start);
        if (end == std::string::npos) {
            end = record.size();
        }
        if (end > start) {
            result.push_back(boost::algorithm::trim_copy(record.substr(start, end - start)));
        }
        start = end + 1;
    }
    while (result.size() < RecordFields::count) {
        result.emplace_back();
    }
    return result;
}

std::string parseVeltoCriticality(const std::string& field)
{
    VeltoCriticalityValidator validator;
    return accepts(validator, field) ? field : "0";
}

std::string parseSyslogCriticality(const std::string& field, const std::string& syslogDefault,
                                   const std::string& veltoText)
{
    SyslogCriticalityValidator validator;
    if (accepts(validator, field)) {
        return field;
    }
    // The default is used without a validator check. With a default of "8" and a VELTO text of
    // "3", a refused field becomes "4" from the table.
    if (!syslogDefault.empty() && syslogDefault != "8") {
        return syslogDefault;
    }
    return derivedFrom(veltoText).syslog;
}

std::string parseCEFCriticality(const std::string& field, const std::string& veltoText)
{
    CEFCriticalityValidator validator;
    return accepts(validator, field) ? field : derivedFrom(veltoText).cef;
}

std::string parseLEEFCriticality(const std::string& field, const std::string& veltoText)
{
    LEEFCriticalityValidator validator;
    return accepts(validator, field) ? field : derivedFrom(veltoText).leef;
}

void splitRecordFields(const std::string& record, const std::string& syslogDefault, RecordFields& fields)
{
    // There are at least ten pieces, so the fixed indexes below exist even for an empty record.
    // Pieces from index 6 on are ignored.
    const std::vector<std::string> pieces = splitCommaFields(record);
    fields[0] = parseVeltoCriticality(pieces[0]);
    // A reference to the stored text, valid throughout because the later steps write other indexes
    // only.
    const std::string& velto = fields[0];
    for (std::size_t i = 1; i <= 3; ++i) {
        fields[i] = parseSyslogCriticality(pieces[i], syslogDefault, velto);
    }
    fields[4] = parseCEFCriticality(pieces[4], velto);
    fields[5] = parseLEEFCriticality(pieces[5], velto);
    for (std::size_t i = 6; i < RecordFields::count; ++i) {
        fields[i] = "0";
    }
}

void parseRecordNumbers(EventCriticality& criticality, const RecordFields& fields)
{
    // The order of the targets must match the field indexes 0 to 5, since the loop pairs them by
    // position.
    std::int32_t* const targets[] = {&criticality.veltoCriticality, &criticality.syslogSeverity,
                                     &criticality.syslogAltSeverity, &criticality.rfc5424Severity,
                                     &criticality.cefSeverity, &criticality.leefSeverity};
    for (std::size_t i = 0; i < 6; ++i) {
        // stoi stops at the first character that is no digit, so "4x" is stored as 4. The
        // exceptions are thrown anew with fixed texts because the library's own wording differs
        // between implementations.
        try {
            *targets[i] = std::stoi(fields[i], nullptr, 10);
        } catch (const std::invalid_argument&) {
            throw std::invalid_argument("invalid stoi argument");
        } catch (const std::out_of_range&) {
            throw std::out_of_range("stoi argument out of range");
        }
    }
}

std::string criticalityToString(std::int32_t criticality)
{
    switch (criticality) {
    case 1:
        return "INFO";
    case 2:
        return "WARNING";
    case 3:
        return "PRIORITY";
    case 4:
        return "CRITICAL";
    case -1:
        return "IGNORED";
    default:
        return "CLEAR";
    }
}

}  // namespace Velto
