/*
 * Turns output records into their fixed texts and hashes those into the queue and cache-file
 * names. The texts nest: describe is describeTarget plus the rate limits, and describeTarget is
 * the network or file text plus the format, so a change in an inner text reaches the identifiers
 * built on it. Fields left out of the texts, such as a file's dated, useUTC and sizeLimitMiB, can
 * change without renaming anything.
 */
#include "velto/outputs/OutputConfig.h"

#include <stdexcept>
#include <utility>

#include <boost/algorithm/string/predicate.hpp>

#include "velto/crypto/Digest.h"

namespace Velto {

std::string protocolToString(std::int32_t protocol)
{
    switch (protocol) {
    case TCP:
        return "TCP";
    case TLS:
        return "TLS";
    case TLS_AUTH:
        return "TLS_AUTH";
    default:
        return "UDP";
    }
}

Protocol protocolFromString(const std::string& text)
{
    // "SSL" is a second spelling of TLS for reading only; protocolToString writes it back as
    // "TLS".
    static const std::pair<const char*, Protocol> names[] = {
        {"SSL", TLS}, {"TLS", TLS}, {"TLS_AUTH", TLS_AUTH}, {"TCP", TCP}, {"UDP", UDP}};
    for (const auto& [name, protocol] : names) {
        if (boost::algorithm::iequals(text, name)) {
            return protocol;
        }
    }
    throw std::out_of_range("Protocol Unknown: " + text);
}

std::string verificationModeToString(std::int32_t mode)
{
    return mode != ANY ? "STRICT" : "ANY";
}

VerificationMode verificationModeFromString(const std::string& text)
{
    if (boost::algorithm::iequals(text, "STRICT")) {
        return STRICT;
    }
    if (boost::algorithm::iequals(text, "ANY")) {
        return ANY;
    }
    throw std::out_of_range("VerificationMode Unknown: " + text);
}

std::string narrowPath(const boost::filesystem::path& path)
{
    return path.string();
}

std::string NetworkTarget::toString() const
{
    std::string text = host + ":" + std::to_string(port) + ":" + protocolToString(protocol);
    // Only plain TLS carries the mode, so changing it on a TLS_AUTH output leaves the text and
    // both identifiers as they were.
    if (protocol == TLS) {
        text += ":" + verificationModeToString(verificationMode);
    }
    return text;
}

std::string RateLimits::toString() const
{
    std::string text = "RateLimits(";
    if (enabled) {
        text += "EPS(limit:" + std::to_string(limit) + ",notifyEnabled:" + (notifyEnabled ? "1" : "0") +
                ",notifyMsgFrequency:" + std::to_string(notifyMsgFrequency) + ")";
    }
    // Closes the outer bracket in both cases; while disabled, a changed limit still gives
    // "RateLimits()".
    text += ")";
    return text;
}

std::string OutputConfig::describeTarget() const
{
    const std::string target = kind != FileKind ? "Network:" + network.toString() : "File:" + narrowPath(file.path);
    return target + ":" + format.toString();
}

std::string OutputConfig::describe() const
{
    return describeTarget() + ":" + rateLimits.toString();
}

std::string OutputConfig::getId() const
{
    return sha1Hex(describe());
}

std::string OutputConfig::getTargetId() const
{
    return sha1Hex(describeTarget());
}

}  // namespace Velto
