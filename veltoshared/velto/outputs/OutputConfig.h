#pragma once
// Configured outputs: where events go (a network collector or a local file), how they are rendered
// and how fast they may be sent.
//
// `OutputConfig` and its parts are plain values. The agent settings keep the list of configured
// outputs; every queue of the event pipeline keeps its own copy; the console edits copies. Each
// record has a fixed text form (`describe`, `describeTarget`) and two SHA-1 identifiers made from it:
// the pipeline names an output's queue after `getId` and its cache file after `getTargetId`. Those
// texts are therefore part of the on-disk format: a single changed character renames the queues and
// orphans the cache files, so they must never change.
//
// The agent settings read and write these records (`OutputSettings`); the queues and destinations
// use them without the settings.
#include <cstdint>
#include <string>
#include <vector>

#include <boost/filesystem/path.hpp>

#include "velto/crypto/AES256Cipher.h"
#include "velto/events/EventFormat.h"

namespace Velto {

// Transport of a network output. Stored as "Destination<n>SocketType".
enum Protocol : std::int32_t {
    UDP = 0,
    TCP = 1,
    TLS = 2,
    TLS_AUTH = 3,  // TLS followed by the authentication exchange
};

// How a TLS peer's certificate is checked. Stored as Certificate "DestinationCertPreference".
enum VerificationMode : std::int32_t {
    ANY = 0,     // any certificate is accepted; an explicit choice only
    STRICT = 1,  // chain to a trusted root and the host name checked
};

// 1 "TCP", 2 "TLS", 3 "TLS_AUTH", anything else "UDP".
std::string protocolToString(std::int32_t protocol);
// "SSL" or "TLS" 2, "TLS_AUTH" 3, "TCP" 1, "UDP" 0, the whole text without regard to letter case.
// Throws std::out_of_range "Protocol Unknown: <text>" for anything else.
Protocol protocolFromString(const std::string& text);
// Non-zero "STRICT", 0 "ANY".
std::string verificationModeToString(std::int32_t mode);
// "STRICT" 1, "ANY" 0, the whole text without regard to letter case. Throws std::out_of_range
// "VerificationMode Unknown: <text>" for anything else.
VerificationMode verificationModeFromString(const std::string& text);
// A file-system path as narrow text, as the path type itself converts it (the native text here).
std::string narrowPath(const boost::filesystem::path& path);

// A network collector.
struct NetworkTarget {
    Protocol protocol = UDP;
    // Peers are verified unless ANY is chosen explicitly.
    VerificationMode verificationMode = STRICT;
    std::string host;
    std::uint16_t port = 0;
    // The plain TLS authentication key of a TLS_AUTH output; never part of any text form.
    std::string tlsAuthKey;
    // The key that masks a TLS_AUTH output's exchange (Config "AuthExchangeMask"); never part of any
    // text form.
    std::string authExchangeMask = CipherDefaults::authExchangeMask;

    NetworkTarget() = default;

    // host ":" port ":" protocol, and for TLS ":" verification mode: "192.0.2.10:6161:TLS:STRICT".
    std::string toString() const;
};

// A local file; the file destination adds the period stamp and piece numbers to the path.
struct FileTarget {
    boost::filesystem::path path;
    bool dated = true;
    bool useUTC = false;
    std::uint32_t sizeLimitMiB = 2048;

    FileTarget() = default;
};

// The events-per-second limit of an output.
struct RateLimits {
    bool enabled = false;
    std::uint32_t limit = 1000000;
    bool notifyEnabled = false;
    std::uint32_t notifyMsgFrequency = 1;

    RateLimits() = default;

    bool isEnabled() const { return enabled; }
    std::uint32_t getLimit() const { return limit; }
    // "RateLimits()" when disabled, else
    // "RateLimits(EPS(limit:500,notifyEnabled:1,notifyMsgFrequency:60))".
    std::string toString() const;
};

// One configured output.
struct OutputConfig {
    static constexpr std::int32_t FileKind = 0;
    static constexpr std::int32_t NetworkKind = 1;

    // 1 network (any other non-zero value is described as network but never written), 0 file.
    std::int32_t kind = NetworkKind;
    NetworkTarget network;
    FileTarget file;
    EventFormat format;
    RateLimits rateLimits;
    // The number of the group it was read from (n of "Destination<n>" or "FileOutput<n>"); 0 for an
    // output the agent adds itself (the heartbeat file) or one not read from the settings. No part of
    // any text form or identifier: renumbered groups keep their queues.
    std::uint32_t number = 0;

    OutputConfig() = default;

    // "Network:" + network text, or "File:" + narrowed path; then ":" + the format's text form.
    // Throws std::out_of_range for a syslog-style format whose facility has no name.
    std::string describeTarget() const;
    // describeTarget() ":" rate limits text.
    std::string describe() const;
    // SHA-1 of describe() as 40 lower-case hex digits: the name of the output's queue.
    std::string getId() const;
    // SHA-1 of describeTarget(): the name of the queue's cache file, which so survives a change of
    // the rate limits but not of the target or format.
    std::string getTargetId() const;
};

}  // namespace Velto
