/*
 * Checks single hosts and separated lists of hosts, and refuses by throwing ValidationException. A
 * single value is stripped of spaces, tried as an IPv4 address and then, if its kind permits,
 * walked segment by segment as a host name. Resolution comes last, so text that breaks the name
 * rules never reaches the resolver. The list runs a fresh HostValidator on each item and stops at
 * the first refused one.
 */
#include "velto/validators/HostValidator.h"

#include <algorithm>
#include <vector>

#include <boost/algorithm/string/classification.hpp>
#include <boost/algorithm/string/split.hpp>
#include <boost/algorithm/string/trim.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/ip/tcp.hpp>

namespace Velto {

namespace {

bool isAsciiAlnum(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

}  // namespace

HostValidator::HostValidator(std::int32_t kind, bool resolve) : _kind(kind), _resolve(resolve) {}

void HostValidator::validate()
{
    if (value.empty()) {
        return;
    }
    value.erase(std::remove(value.begin(), value.end(), ' '), value.end());

    boost::system::error_code error;
    boost::asio::ip::make_address_v4(value, error);
    // The broadcast address is accepted by comparison, whatever the parser reports for it.
    if (!error || value == "255.255.255.255") {
        return;
    }
    if (_kind == ADDRESS) {
        throw ValidationException("Invalid IPv4 address: " + value + ": " + error.message());
    }

    checkHostName(value);
    if (_resolve) {
        boost::asio::io_context context;
        boost::asio::ip::tcp::resolver resolver(context);
        boost::system::error_code resolveError;
        // This overload resolves synchronously, so the local context needs no run(), and it
        // reports failure through resolveError, which lets the refusal leave as a
        // ValidationException.
        resolver.resolve(value, "", boost::asio::ip::tcp::resolver::flags(), resolveError);
        if (resolveError) {
            throw ValidationException("Hostname Resolution error: " + value + ": " + resolveError.message());
        }
    }
}

void HostValidator::checkHostName(const std::string& name)
{
    if (name.empty()) {
        throw ValidationException("Input ip/hostname is empty.");
    }
    if (name.size() >= 256) {
        throw ValidationException("Input ip/hostname length exceeds 255 characters.");
    }
    if (name.front() == '.') {
        throw ValidationException("Input ip/hostname cannot start with '.' character");
    }
    std::size_t start = 0;
    // For "web-01.lan" the segments are start 0, length 6 and start 7, length 3. A last segment
    // without a dot sets end to the size, so start passes it and the loop stops. In "a..b" the
    // second dot gives start = end = 2, which is not the last index 3, and the name is refused.
    while (start < name.size()) {
        std::size_t end = name.find('.', start);
        if (end == std::string::npos) {
            end = name.size();
        }
        if (end == start) {
            // Only the "." that closes the name may follow an empty segment.
            if (end != name.size() - 1) {
                throw ValidationException("Empty segment found at index " + std::to_string(start));
            }
        } else {
            checkSegment(name, start, end - start);
        }
        start = end + 1;
    }
}

void HostValidator::checkSegment(const std::string& name, std::size_t start, std::size_t length)
{
    // Testing the length first keeps last from falling before start. The caller must make sure
    // that start + length stays within the name.
    if (length < 1 || length > 63) {
        throw ValidationException("Invalid segment length at index " + std::to_string(start));
    }
    if (!isAsciiAlnum(name[start])) {
        throw ValidationException("Invalid first character in segment at index " + std::to_string(start));
    }
    const std::size_t last = start + length - 1;
    if (!isAsciiAlnum(name[last])) {
        throw ValidationException("Invalid last character in segment at index " + std::to_string(last));
    }
    // Both ends are already checked, so '-' and '_' are allowed only between them. A segment of
    // one or two characters has no inner part and skips the loop.
    for (std::size_t i = start + 1; i < last; ++i) {
        const char c = name[i];
        if (!isAsciiAlnum(c) && c != '-' && c != '_') {
            throw ValidationException("Invalid character in segment at index " + std::to_string(i));
        }
    }
}

HostValidatorList::HostValidatorList(bool resolve, const std::string& separator, bool required)
    : _separator(separator), _resolve(resolve), _required(required)
{
}

void HostValidatorList::validate()
{
    // _required matters only for a value with no characters at all; a single space yields one
    // empty item and is refused either way.
    if (value.empty()) {
        if (_required) {
            throw ValidationException("Empty IP/Hostname list");
        }
        return;
    }
    // Each character of _separator splits on its own and empty items are kept, so "a,,b" is
    // refused for its middle item. With the separator ", " even "a, b" gives an empty item. Items
    // are copies: trimming them leaves value as given.
    std::vector<std::string> items;
    boost::algorithm::split(items, value, boost::algorithm::is_any_of(_separator),
                            boost::algorithm::token_compress_off);
    for (std::string& item : items) {
        boost::algorithm::trim(item);
        if (item.empty()) {
            throw ValidationException("Empty or null IP/Hostname:  " + item);
        }
        HostValidator host(HostValidator::ADDRESS_OR_HOSTNAME, _resolve);
        host.setValue(item);
        host.validate();
    }
}

}  // namespace Velto
