/*
 * Turns a log record into one line of text. The formatter copies each attribute it finds into an
 * optional and hands the set to writeLogLine, which lays out the brackets and passes the message
 * through escapeLineBreaks. The line depends only on the arguments and the two strings given at
 * construction.
 */
#include "velto/base/LogSink.h"

#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/log/attributes/value_extraction.hpp>
#include <boost/log/trivial.hpp>

#include "velto/base/Log.h"

namespace Velto {
namespace log {

namespace blog = boost::log;

std::string timeStampText(const boost::posix_time::ptime& timeStamp)
{
    // The simple form leaves out a zero fraction and has no zone: exactly the date-time library's
    // default "%Y-%b-%d %H:%M:%S%F" for a local time, but independent of the stream's locale.
    return boost::posix_time::to_simple_string(timeStamp);
}

std::string escapeLineBreaks(const std::string& message)
{
    // A backslash also rules out the shortcut, because a text without real breaks may hold a typed
    // \n whose backslash must be doubled.
    if (message.find_first_of("\r\n\\") == std::string::npos) {
        return message;
    }
    std::string text;
    text.reserve(message.size() + 8);
    for (std::size_t i = 0; i < message.size(); ++i) {
        const char c = message[i];
        if (c == '\r') {
            text += "\\r";
        } else if (c == '\n') {
            text += "\\n";
        } else if (c == '\\') {
            const char next = i + 1 < message.size() ? message[i + 1] : '\0';
            // The next input character decides: C:\new becomes C:\\new, while C:\temp stays as it
            // is. Before a real line feed the backslash is doubled too, or it would pair with the
            // escape written next. A last backslash sees '\0' and stays single.
            text += (next == 'r' || next == 'n' || next == '\\' || next == '\r' || next == '\n') ? "\\\\" : "\\";
        } else {
            text.push_back(c);
        }
    }
    return text;
}

void writeLogLine(std::ostream& out, const std::string& productName, const std::string& version,
                  const boost::optional<boost::posix_time::ptime>& timeStamp,
                  const boost::optional<std::string>& channel, const boost::optional<int>& severity,
                  const std::string& message)
{
    out << '[' << productName << ' ' << version << "][";
    if (timeStamp) {
        out << timeStampText(*timeStamp);
    }
    out << "][";
    if (channel) {
        out << *channel;
    }
    out << "][";
    if (severity) {
        out << librarySeverityName(*severity);
    }
    out << "] " << escapeLineBreaks(message);
}

sink_formatter::sink_formatter(std::string productName, std::string version)
    : _productName(std::move(productName)), _version(std::move(version))
{
}

void sink_formatter::operator()(const blog::record_view& record, blog::formatting_ostream& stream) const
{
    (*this)(record, stream.stream());
}

void sink_formatter::operator()(const blog::record_view& record, std::ostream& stream) const
{
    const auto& values = record.attribute_values();

    boost::optional<boost::posix_time::ptime> timeStamp;
    if (const auto ts = blog::extract<boost::posix_time::ptime>("TimeStamp", values)) {
        timeStamp = ts.get();
    }
    boost::optional<std::string> channel;
    if (const auto ch = blog::extract<std::string>("Channel", values)) {
        channel = ch.get();
    }
    boost::optional<int> severity;
    // The extraction matches the exact type, so a severity stored as a plain int would leave the
    // brackets empty.
    if (const auto sev = blog::extract<blog::trivial::severity_level>("Severity", values)) {
        severity = static_cast<int>(sev.get());
    }
    std::string message;
    if (const auto msg = blog::extract<std::string>("Message", values)) {
        message = msg.get();
    }
    writeLogLine(stream, _productName, _version, timeStamp, channel, severity, message);
}

}  // namespace log
}  // namespace Velto
