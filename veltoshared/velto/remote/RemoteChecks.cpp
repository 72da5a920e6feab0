/*
 * Validates text received from the manager and converts tokens, times and durations, keeping no
 * values between calls. The checks refuse in different ways that callers must match: UUIDs, group
 * names, tokens and received names give false, while versions, durations and numbers throw. Length
 * limits count bytes, not characters. durationSeconds is built on readField and the saturating
 * helpers, so an oversized duration ends at the 64-bit limit and does not overflow. randomDelay
 * does not apply clampDelay, so a caller that needs the bounds clamps the drawn value itself.
 */
#include "velto/remote/RemoteChecks.h"

#include <algorithm>
#include <ctime>
#include <limits>
#include <random>
#include <stdexcept>

#include "velto/base/Log.h"
#include "velto/base/Version.h"
#include "velto/validators/Validatable.h"
#include "velto/validators/Validators.h"

namespace Velto {

namespace {

log::Logger remoteLog("Remote");
log::Logger generalLog("---");

constexpr std::size_t kMaxGroupNameLength = 255;
constexpr std::size_t kMaxTokenLength = 256;
constexpr std::size_t kMaxNameLength = 255;
constexpr std::int64_t kDay = 24 * 3600;

// Compares plain ranges because std::isdigit depends on the locale and is undefined for negative
// char values.
bool isDigit(char c)
{
    return c >= '0' && c <= '9';
}

bool isAsciiAlnum(char c)
{
    return isDigit(c) || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

// Adds a run of digits to the value, saturating; throws when there is none.
std::int64_t readField(const std::string& text, std::size_t& at)
{
    const std::size_t start = at;
    std::int64_t value = 0;
    while (at < text.size() && isDigit(text[at])) {
        const int digit = text[at] - '0';
        // The test runs before the multiplication, since signed overflow is undefined. Once the
        // value is at the maximum, further digits keep it there while the position still moves
        // past them.
        value = value > (std::numeric_limits<std::int64_t>::max() - digit) / 10
                    ? std::numeric_limits<std::int64_t>::max()
                    : value * 10 + digit;
        ++at;
    }
    // No digit was read, as in "1::5", where the minutes are missing.
    if (at == start) {
        throw std::invalid_argument("not a duration: \"" + text + "\"");
    }
    return value;
}

// Expects b to be zero or more; with a negative b the subtraction itself would overflow.
std::int64_t saturatingAdd(std::int64_t a, std::int64_t b)
{
    return a > std::numeric_limits<std::int64_t>::max() - b ? std::numeric_limits<std::int64_t>::max() : a + b;
}

// Expects a of zero or more and b above zero, as b is a divisor; durationSeconds passes 3600 and
// 60.
std::int64_t saturatingMul(std::int64_t a, std::int64_t b)
{
    return a > std::numeric_limits<std::int64_t>::max() / b ? std::numeric_limits<std::int64_t>::max() : a * b;
}

}  // namespace

bool isValidUUID(const std::string& text)
{
    GUIDValidator validator;
    validator.setValue(text);
    try {
        // The validator reports a bad text by throwing; only ValidationException becomes false,
        // any other exception passes through.
        validator.validate();
        return true;
    } catch (const ValidationException& e) {
        VELTO_LOG(remoteLog, TRACE) << "Invalid uuid received: " << text << ", exception: " << e.what();
    }
    return false;
}

bool isValidConfigGroupName(const std::string& text)
{
    if (text.empty()) {
        VELTO_LOG(generalLog, ERROR) << "isValidConfigGroupName: group name is empty";
        return false;
    }
    if (text.size() > kMaxGroupNameLength) {
        VELTO_LOG(generalLog, ERROR) << "isValidConfigGroupName: group name cannot be more than "
                                     << kMaxGroupNameLength << " characters";
        return false;
    }
    for (const char c : text) {
        if (!isAsciiAlnum(c) && c != ' ' && c != '-' && c != '.' && c != '_') {
            VELTO_LOG(generalLog, ERROR) << "isValidConfigGroupName: invalid config group name : " << text
                                         << " : permitted characters are A-Z a-z 0-9 _ -";
            return false;
        }
    }
    return true;
}

// The result is true or an exception, never false, so a caller has to catch and not just test the
// value.
bool isValidMasterConfigVersion(const std::string& text)
{
    const Version version(text);
    if (version == Version(0, 0, 0)) {
        throw ValidationException("invalid version for MasterConfig");
    }
    return true;
}

bool isValidManagerToken(const std::string& text)
{
    if (text.empty() || text.size() > kMaxTokenLength) {
        return false;
    }
    // Bytes from 0x80 up fail whether char is signed or not: they are either below the space or
    // above "~".
    return std::all_of(text.begin(), text.end(), [](char c) { return c >= ' ' && c <= '~'; });
}

std::string tokenInURL(const std::string& token)
{
    static const char hex[] = "0123456789ABCDEF";
    // Dots are encoded only when they make up the whole token: ".." becomes "%2E%2E", while "a.b"
    // stays as it is.
    const bool dotSegment = token == "." || token == "..";
    std::string encoded;
    encoded.reserve(token.size() * 3);
    for (const char c : token) {
        if (isAsciiAlnum(c) || c == '-' || c == '_' || c == '~' || (c == '.' && !dotSegment)) {
            encoded += c;
        } else {
            // Through unsigned char the shift gives an index from 0 to 15; a negative char would
            // index outside the table. A space, 0x20, becomes "%20".
            const auto byte = static_cast<unsigned char>(c);
            encoded += '%';
            encoded += hex[byte >> 4];
            encoded += hex[byte & 0xf];
        }
    }
    return encoded;
}

bool isValidReceivedName(const std::string& name)
{
    if (name.empty() || name.size() > kMaxNameLength) {
        return false;
    }
    return std::none_of(name.begin(), name.end(), [](char c) {
        // Without the conversion, bytes from 0x80 up could be negative and count as control
        // characters, and names in UTF-8 would be refused.
        const auto byte = static_cast<unsigned char>(c);
        return c == '\\' || c == '.' || byte < 0x20 || byte == 0x7f;
    });
}

std::string statusMarkup(const std::string& text)
{
    if (text.empty()) {
        return "<p style=\"color:green;\">ACTIVE</p>";
    }
    return "<p style=\"color:red;\">" + text + "</p>";
}

std::string formatLocalTime(std::int64_t seconds)
{
    const std::time_t time = static_cast<std::time_t>(seconds);
    std::tm local{};
    // Fills the caller's own buffer, unlike localtime, whose shared one other threads could
    // overwrite. A time that cannot be converted gives an empty text.
    if (localtime_r(&time, &local) == nullptr) {
        return std::string();
    }
    char text[25] = {};
    const std::size_t length = std::strftime(text, sizeof text, "%d-%m-%Y %H:%M:%S", &local);
    return std::string(text, length);
}

std::int64_t randomDelay(std::int64_t base, std::int64_t spread)
{
    // The distribution needs its lower bound no higher than its upper, so a negative spread must
    // not reach it. With base 60 and spread 10 the result lies between 50 and 70, both included.
    if (spread <= 0) {
        return base;
    }
    std::random_device device;
    std::mt19937_64 generator(device());
    std::uniform_int_distribution<std::int64_t> distribution(base - spread, base + spread);
    return distribution(generator);
}

std::int64_t clampDelay(std::int64_t seconds)
{
    // 0 becomes 1 and 100000 becomes 86400.
    return std::clamp<std::int64_t>(seconds, 1, kDay);
}

std::int64_t durationSeconds(const std::string& text)
{
    std::size_t at = 0;
    bool negative = false;
    // The sign is kept apart from the hours, so that "-0:00:05" gives -5 although its hours are
    // zero.
    if (at < text.size() && text[at] == '-') {
        negative = true;
        ++at;
    }
    const std::int64_t hours = readField(text, at);
    if (at >= text.size() || text[at] != ':') {
        throw std::invalid_argument("not a duration: \"" + text + "\"");
    }
    ++at;
    // Minutes and seconds are not held below 60: "0:90:00" gives 5400.
    const std::int64_t minutes = readField(text, at);
    if (at >= text.size() || text[at] != ':') {
        throw std::invalid_argument("not a duration: \"" + text + "\"");
    }
    ++at;
    const std::int64_t seconds = readField(text, at);
    if (at < text.size() && text[at] == '.') {
        ++at;
        // The fraction must have at least one digit, but its value is dropped: "1:02:03.9" gives
        // 3600 + 120 + 3 = 3723.
        readField(text, at);
    }
    if (at != text.size()) {
        throw std::invalid_argument("not a duration: \"" + text + "\"");
    }
    const std::int64_t total = saturatingAdd(saturatingAdd(saturatingMul(hours, 3600), saturatingMul(minutes, 60)),
                                             seconds);
    // The total is never below zero, so negating it cannot overflow, even at the maximum.
    return negative ? -total : total;
}

std::uint64_t unsignedNumber(const std::string& text)
{
    // Any number of 19 digits fits in 64 unsigned bits, so stoull cannot go out of range. The
    // digit test also keeps out the signs and leading spaces that stoull would accept.
    if (text.empty() || text.size() > 19 || !std::all_of(text.begin(), text.end(), isDigit)) {
        throw std::invalid_argument("not an unsigned number: \"" + text + "\"");
    }
    return std::stoull(text);
}

}  // namespace Velto
