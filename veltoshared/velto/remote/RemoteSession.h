#pragma once
// Helpers the manager exchanges share: reading an answer and logging a refused request.
#include <cstddef>
#include <exception>
#include <string>

#include <boost/property_tree/ptree.hpp>

namespace Velto {
namespace remote {

// A failure already logged by the step that found it; the handler only takes its failure step.
struct HandledFailure : std::exception {
    const char* what() const noexcept override { return "handled"; }
};

// The answer read as JSON with the bounds of every settings document (16 MiB, 64 levels); a
// boost::property_tree::ptree_error for any text that is not such a document.
boost::property_tree::ptree parseAnswer(const std::string& body);
// The most sections and keys a master configuration may hold. The settings know about ten sections
// and a hundred fixed keys; the numbered groups (destinations, file outputs, log sources, filters)
// add some per member, so a generous real configuration stays under 4,000 keys. A configuration
// past these is refused before a tree of it is built or copied.
inline constexpr std::size_t kMaxConfigurationSections = 64;
inline constexpr std::size_t kMaxConfigurationKeys = 10000;
// The sections of a master configuration's text (the object its "Configuration" member holds), read
// as parseAnswer reads, within the bounds above; a boost::property_tree::ptree_error for any other
// text. The text is measured before it is read.
boost::property_tree::ptree parseConfiguration(const std::string& text);
// At most the first 512 characters of an answer, for the log.
std::string shortened(const std::string& body);
// A 401 status or a body that says so.
bool isAuthorizationFailure(long status, const std::string& body);
// The one line that logs an answer with a status the exchange did not expect.
// Session and upgrade exchanges: prefix + status + the authorization text (DEBUG), or
// prefix + status + ":" + body (ERROR).
void logHttpFailure(const std::string& prefix, long status, const std::string& body);
// Registration and configuration exchanges: prefix + status + " : " + what the status means — 400
// "Bad Request", 406 "Not Acceptable", 409 "Service Unavailable : remote config is disabled in KOV"
// (WARNING), 401 or a body that says so the authorization text — or + the body (ERROR).
void logRefusedStatus(const std::string& prefix, long status, const std::string& body);

}  // namespace remote
}  // namespace Velto
