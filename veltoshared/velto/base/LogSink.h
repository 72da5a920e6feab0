#pragma once
// Record-level helpers of the agent log, for the few places that deal with whole records: the line
// layout shared by the console sink and the service's own asynchronous sink.
//
// One line reads "[<product> <version>][<time stamp>][<channel>][<severity>] <message>": the time stamp
// in the date-time library's simple form ("2024-Jan-05 13:45:12.123456", the fraction only when it is
// not zero), the severity as the logging library's lower-case name, the message with its line breaks
// escaped (escapeLineBreaks). An attribute the record lacks leaves its brackets empty.
#include <ostream>
#include <string>

#include <boost/date_time/posix_time/ptime.hpp>
#include <boost/log/core/record_view.hpp>
#include <boost/log/utility/formatting_ostream.hpp>
#include <boost/optional.hpp>

namespace Velto {
namespace log {

// A local time stamp as the log writes it: four-digit year, English three-letter month, two-digit day,
// hours, minutes and seconds, then "." and six fraction digits only when the fraction is not zero.
std::string timeStampText(const boost::posix_time::ptime& timeStamp);

// The message as a line writes it: each carriage return becomes "\r" and each line feed "\n", so a
// record stays one line whatever text it carries (a setting's value, a peer's reply) and cannot pass
// for records of its own. A backslash is doubled only where it would otherwise begin such a pair or
// follow one (before 'r', 'n', a backslash, a carriage return or a line feed), so the text reads back
// unambiguously ("\\" a backslash, "\r" and "\n" the breaks, any other backslash itself) while
// paths such as "Config\CachePath" keep their form.
std::string escapeLineBreaks(const std::string& message);

// Writes one line in the layout above (without a line end), the message through escapeLineBreaks. A
// missing time stamp, channel or severity leaves its brackets empty; a severity outside 0..5 is written
// as its number.
void writeLogLine(std::ostream& out, const std::string& productName, const std::string& version,
                  const boost::optional<boost::posix_time::ptime>& timeStamp,
                  const boost::optional<std::string>& channel, const boost::optional<int>& severity,
                  const std::string& message);

// The line formatter of the agent log's sinks: takes a record's "TimeStamp", "Channel", "Severity" and
// message and writes one line. Holds its own copies of the product name and the version text. Usable
// as a Boost.Log formatter; stateless after construction, so any thread may call it.
class sink_formatter {
public:
    sink_formatter(std::string productName, std::string version);

    void operator()(const boost::log::record_view& record, boost::log::formatting_ostream& stream) const;
    void operator()(const boost::log::record_view& record, std::ostream& stream) const;

private:
    std::string _productName;
    std::string _version;
};

}  // namespace log
}  // namespace Velto
