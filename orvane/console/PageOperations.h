#pragma once
// Small operations several console pages share: duration and time texts, the configuration API's
// status document, the escaping of texts for HTML and for page scripts, and the build identifier.
// Each call formats with objects of its own, so any thread may call them at once.
#include <cstdint>
#include <ctime>
#include <string>

#include <boost/property_tree/ptree_fwd.hpp>

namespace Velto {

// "0 seconds", "1 minutes", "1 minutes and 1 seconds" (always plural).
std::string formatDuration(std::uint64_t seconds);
// The local zone's offset from UTC at that time, "UTC+09:30"; throws std::runtime_error "could not
// convert calendar time to UTC time".
std::string utcOffsetText(std::time_t now);
// "status": "success" or "error", then "msg": [message] when there is a message.
void makeStatusDocument(boost::property_tree::ptree& tree, bool success, const std::string& message);
// The text with the characters of HTML markup replaced by character references.
std::string escapeHtml(const std::string& text);
// The text as a JSON string literal for a page script: quotes, backslashes, control characters and
// <, >, & escaped, so a value can neither end the string nor the script element.
std::string scriptString(const std::string& text);
// "-" and the source revision the program was built from.
std::string buildIdentifier();

}  // namespace Velto
