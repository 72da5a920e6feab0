#pragma once
// The checks and small texts the manager exchanges share: identifiers and names received from the
// manager, the manager's tokens and durations, the console's status text of the master
// configuration, and the delays drawn for the next request. Plain functions, any thread.
#include <cstdint>
#include <string>

namespace Velto {

// True when the GUID validator accepts the text; otherwise logged at TRACE ("Remote") and false.
bool isValidUUID(const std::string& text);
// Not empty, at most 255 characters of A-Z a-z 0-9 space "-" "." "_"; a refusal is logged ("---").
bool isValidConfigGroupName(const std::string& text);
// Parses the text as a version; a malformed text throws the version's error, 0.0.0 throws
// ValidationException "invalid version for MasterConfig".
bool isValidMasterConfigVersion(const std::string& text);
// A token the manager issued: 1 to 256 printable ASCII characters (space to "~").
bool isValidManagerToken(const std::string& text);
// The token as it stands in a URL: every character but A-Z a-z 0-9 "-" "." "_" "~" percent-encoded,
// and the dots too when the token is "." or "..", which would be a step in the path.
std::string tokenInURL(const std::string& token);
// A section or key name of a received configuration: 1 to 255 characters, no "\", no ".", no control
// character.
bool isValidReceivedName(const std::string& name);

// <p style="color:red;">text</p>, or <p style="color:green;">ACTIVE</p> for the empty text.
std::string statusMarkup(const std::string& text);
// The local time of the seconds since 1970 as "%d-%m-%Y %H:%M:%S".
std::string formatLocalTime(std::int64_t seconds);
// A whole number drawn uniformly from base - spread to base + spread.
std::int64_t randomDelay(std::int64_t base, std::int64_t spread);
// Delays are kept between one second and a day.
std::int64_t clampDelay(std::int64_t seconds);
// A duration text ("-"? hours ":" minutes ":" seconds ("." fraction)?) in whole seconds, the fraction
// cut off; throws std::invalid_argument for any other text, saturates at the 64-bit range.
std::int64_t durationSeconds(const std::string& text);
// An unsigned decimal number of at most 19 digits; throws std::invalid_argument otherwise.
std::uint64_t unsignedNumber(const std::string& text);

}  // namespace Velto
