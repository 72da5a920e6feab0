// Output records: their text forms and SHA-1 identifiers, which name queues and cache files on disk.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "velto/outputs/OutputConfig.h"

using Velto::OutputConfig;

namespace {

const std::string kProduct = "Velto Enterprise Orvane For Windows";
const std::string kPlaceholder = "STOCK_PXN_LINK_WORD__MINE_BE_REVISED";

// Written out as text and not built from a RateLimits object, so a change in the format shows up
// as a failed comparison. The frequency of 60 is not the record's default, which is 1, so the
// cases that expect this text set it through limits.
const std::string kDefaultLimits = "RateLimits(EPS(limit:1000000,notifyEnabled:0,notifyMsgFrequency:60))";

// Leaves kind at its default of 1, which stands for a network output. Facility and rate limits
// also keep their defaults unless a case sets them.
OutputConfig network(const std::string& host, uint16_t port, Velto::Protocol protocol, Velto::EventFormatType type)
{
    OutputConfig output;
    output.network.host = host;
    output.network.port = port;
    output.network.protocol = protocol;
    output.format.type = type;
    return output;
}

OutputConfig file(const std::string& path, Velto::EventFormatType type)
{
    OutputConfig output;
    output.kind = OutputConfig::FileKind;
    output.file.path = path;
    output.format.type = type;
    return output;
}

// The enabled flag has to be set, because a default record is disabled and prints as RateLimits()
// without numbers.
Velto::RateLimits limits(uint32_t limit, bool notify, uint32_t frequency)
{
    Velto::RateLimits rateLimits;
    rateLimits.enabled = true;
    rateLimits.limit = limit;
    rateLimits.notifyEnabled = notify;
    rateLimits.notifyMsgFrequency = frequency;
    return rateLimits;
}

// One record with the texts expected from it. The identifiers are literals and not computed by the
// test: since they name things on disk, a changed digit would mean that an existing queue or cache
// file is looked for under another name.
struct TextCase {
    const char* name;
    OutputConfig output;
    std::string description;
    std::string id;
    std::string targetId;
};

std::vector<TextCase> textCases()
{
    std::vector<TextCase> cases;

    auto tcpSyslog = network("192.0.2.10", 514, Velto::TCP, Velto::SYSLOG);
    tcpSyslog.format.facility = 1;
    tcpSyslog.rateLimits = limits(1000000, false, 60);
    cases.push_back({"TCP SYSLOG with the default settings", tcpSyslog,
                     "Network:192.0.2.10:514:TCP:SYSLOG::facility:1(User):" + kDefaultLimits,
                     "fdb207c8c48eabdb7a4cce929855c2e14f25a9e6", "c399d4a01dedbb607ba66b36ebc29e922a6ab295"});

    auto tlsStrict = network("192.0.2.10", 6161, Velto::TLS, Velto::VELTO);
    // With TLS the verification mode is part of the text, so changing it gives the output another
    // description and another identifier.
    tlsStrict.network.verificationMode = Velto::STRICT;
    cases.push_back({"TLS STRICT", tlsStrict, "Network:192.0.2.10:6161:TLS:STRICT:VELTO:v0:RateLimits()",
                     "d5c083d6446c84c6bdeb1677116f1dac23224b93", "106745facba913f10813e017933ccab628ed0861"});

    auto tlsAny = tlsStrict;
    tlsAny.network.verificationMode = Velto::ANY;
    // Set only to show that it stays out: apart from STRICT becoming ANY, the expected description
    // is the one of the case before. Outputs that differ only in this key have the same
    // description.
    tlsAny.network.tlsAuthKey = "never part of the text";
    cases.push_back({"TLS ANY", tlsAny, "Network:192.0.2.10:6161:TLS:ANY:VELTO:v0:RateLimits()",
                     "87f07d85688b4163e0362cd39d1d7392ce3590ed", "c57f19bf5bebacbfd97c1a3ec2588f3a2a6f531b"});

    auto tlsAuth = network("collector.example.com", 6161, Velto::TLS_AUTH, Velto::VELTO_V2);
    // The mode is set here, yet the expected text goes straight from TLS_AUTH to the format.
    tlsAuth.network.verificationMode = Velto::STRICT;
    tlsAuth.network.tlsAuthKey = kPlaceholder;
    // Notification is on in this case, which the text shows as 1; the default limits show 0.
    tlsAuth.rateLimits = limits(500, true, 60);
    cases.push_back({"TLS_AUTH has no verification part", tlsAuth,
                     "Network:collector.example.com:6161:TLS_AUTH:VELTO_V2:v0:"
                     "RateLimits(EPS(limit:500,notifyEnabled:1,notifyMsgFrequency:60))",
                     "764ced23a873d0f6c539d2381a5ad73680da5b53", "afa547c7ad40552aaec1571ffc80cedf4cd86260"});

    // The host contains colons itself and is printed without brackets, so the description cannot
    // be taken apart again by splitting at colons.
    auto udpJson = network("2001:db8::5", 514, Velto::UDP, Velto::JSON);
    // Syslog numbers its local facilities from 16 to 23, so 16 is printed as Local0 and 23, in the
    // next case, as Local7.
    udpJson.format.facility = 16;
    udpJson.rateLimits = limits(1000000, false, 60);
    cases.push_back({"UDP JSON", udpJson,
                     "Network:2001:db8::5:514:UDP:JSON::facility:16(Local0):" + kDefaultLimits,
                     "2d8cb76854a904b2e219cd7b3c7bc1be8d9ecbdd", "588b241022733ffde35414a6a14e6a8791585e70"});

    auto syslogAlt = network("siem", 515, Velto::UDP, Velto::SYSLOG_ALT);
    syslogAlt.format.facility = 23;
    cases.push_back({"SYSLOG_ALT", syslogAlt, "Network:siem:515:UDP:SYSLOG_ALT::facility:23(Local7):RateLimits()",
                     "2f16433b5736d0c2f8c279fdda15c8b4120c4ed6", "0eb30761e7f3166a806fcbd21766c12b34534996"});

    auto rfc5424 = network("siem", 6514, Velto::TCP, Velto::SYSLOG_5424);
    rfc5424.rateLimits = limits(1000000, false, 60);
    // No facility was set, so the default of 0 appears, with its syslog name Kernel.
    cases.push_back({"SYSLOG_5424", rfc5424, "Network:siem:6514:TCP:SYSLOG_5424::facility:0(Kernel):" + kDefaultLimits,
                     "dd465fec077e6240b6e6e07f3d89cdc9e814ef8e", "32fc7d2b1cd38d5d56e4487eb7e46366252b5c60"});

    auto cef = network("10.1.1.1", 514, Velto::TCP, Velto::CEF);
    cef.format.product = kProduct;
    // Ends up in DeviceVersion. The 0 after Version in the expected text is a separate value that
    // belongs to the format, as the 1.0 does for LEEF.
    cef.format.version = "5.8.1";
    cases.push_back({"CEF", cef,
                     "Network:10.1.1.1:514:TCP:CEF:Version:(0):DeviceVendor:(Brenmoor):DeviceProduct:(" + kProduct +
                         "):DeviceVersion:(5.8.1)::RateLimits()",
                     "9a479300ec7b26ca5c7e537f57bdbd2d47cf4dc3", "95457d0523fafed5bff563409669805fa9c5d0fa"});

    auto leefFile = file("/var/log/orvane/events.log", Velto::LEEF);
    // This and the next two settings all differ from their defaults, so the case would fail if one
    // of them reached the text. File outputs that differ only in these settings therefore share a
    // description. Product and version stay unset and print as empty brackets.
    leefFile.file.useUTC = true;
    leefFile.file.sizeLimitMiB = 10;
    leefFile.file.dated = false;
    cases.push_back({"LEEF file: the file flags are not part of it", leefFile,
                     "File:/var/log/orvane/events.log:LEEF:Version:(1.0):DeviceVendor:(Brenmoor):DeviceProduct:():"
                     "DeviceVersion:()::RateLimits()",
                     "e8ae95189cda6bb1f51a479537a5459a54ee365c", "4653d7d5316ac15c4b2b8b044f568562b82906aa"});

    cases.push_back({"heartbeat file", file("/srv/out/Orvane-heartbeat.log", Velto::VELTO),
                     "File:/srv/out/Orvane-heartbeat.log:VELTO:v0:RateLimits()",
                     "6b99b866a6bfb3638ee44372dbffc9fbbe4061f6", "e5282cc65d30390bbda91d862047bf1d2f8fe722"});

    // Each hex escape takes in as many hex digits as follow it. The second one ends properly
    // because r is not a hex digit; a letter from a to f in that place would need a split literal.
    cases.push_back({"non-ASCII path as UTF-8", file("/data/j\xC3\xB6rn/log.txt", Velto::VELTO),
                     "File:/data/j\xC3\xB6rn/log.txt:VELTO:v0:RateLimits()",
                     "3136ba604fb09436182204ebfb88b171e9cd4ec7", "bb948b51d976a295fb5735e098caadb856d56017"});

    // The number 7 has no protocol name and is printed as UDP.
    auto otherKind = network("h", 1, static_cast<Velto::Protocol>(7), Velto::VELTO);
    // A kind other than FileKind is described as a network output, so 2 gives the same text as 1.
    otherKind.kind = 2;
    cases.push_back({"other kind and unknown protocol", otherKind, "Network:h:1:UDP:VELTO:v0:RateLimits()",
                     "14cae37d74716dd457a2b305f7aa0b4e131386c5", "0b939e436582f6eaef847c2779be10a52c6a9cb1"});
    return cases;
}

TEST(OutputConfigText, DescriptionsAndIdentifiersNeverDrift)
{
    for (const auto& c : textCases()) {
        SCOPED_TRACE(c.name);
        // The target's text is everything before the rate limits, without the separating colon.
        // CEF and LEEF texts have two colons there, so one remains at the end:
        // "...(5.8.1)::RateLimits()" gives "...(5.8.1):".
        const auto colon = c.description.rfind(":RateLimits(");
        // Without a match, substr would return the whole text and the comparison below would be
        // misleading.
        ASSERT_NE(colon, std::string::npos);
        EXPECT_EQ(c.output.describeTarget(), c.description.substr(0, colon));
        EXPECT_EQ(c.output.describe(), c.description);
        EXPECT_EQ(c.output.getId(), c.id);
        EXPECT_EQ(c.output.getTargetId(), c.targetId);
    }
}

TEST(OutputConfigText, RecordDefaults)
{
    const OutputConfig output;
    EXPECT_EQ(output.kind, 1);
    EXPECT_EQ(output.network.protocol, Velto::UDP);
    EXPECT_EQ(output.network.port, 0);
    EXPECT_EQ(output.network.host, "");
    // ANY is an explicit choice only.
    EXPECT_EQ(output.network.verificationMode, Velto::STRICT);
    EXPECT_TRUE(output.file.dated);
    EXPECT_FALSE(output.file.useUTC);
    EXPECT_EQ(output.file.sizeLimitMiB, 2048u);
    EXPECT_FALSE(output.rateLimits.isEnabled());
    // The limit has a value even while rate limiting is disabled, so a caller has to ask isEnabled
    // and cannot read it off the number.
    EXPECT_EQ(output.rateLimits.getLimit(), 1000000u);
    EXPECT_FALSE(output.rateLimits.notifyEnabled);
    EXPECT_EQ(output.rateLimits.notifyMsgFrequency, 1u);
    EXPECT_EQ(output.rateLimits.toString(), "RateLimits()");
    EXPECT_EQ(output.format.toString(), "VELTO:v0");
}

TEST(OutputConfigText, ProtocolAndVerificationNames)
{
    // Numbers outside 0 to 3, on either side, are named UDP. Turning a number into a name does not
    // fail for them, while an unknown name throws.
    const std::vector<std::pair<int32_t, std::string>> protocols = {
        {0, "UDP"}, {1, "TCP"}, {2, "TLS"}, {3, "TLS_AUTH"}, {4, "UDP"}, {-1, "UDP"}};
    for (const auto& [number, name] : protocols) {
        EXPECT_EQ(Velto::protocolToString(number), name);
    }
    // Upper and lower case are treated alike, and SSL is a second name for TLS. It does not
    // survive a round trip: it is read as number 2, which is written as TLS.
    const std::vector<std::pair<std::string, Velto::Protocol>> parsed = {
        {"SSL", Velto::TLS}, {"ssl", Velto::TLS}, {"Tls", Velto::TLS}, {"tls_auth", Velto::TLS_AUTH},
        {"TCP", Velto::TCP}, {"udp", Velto::UDP}};
    for (const auto& [text, protocol] : parsed) {
        EXPECT_EQ(Velto::protocolFromString(text), protocol) << text;
    }
    // Names must match as a whole. Blanks are not trimmed, and neither a longer text such as
    // "TLS1.2" nor an incomplete "TLS_" is taken for the nearest name.
    for (const std::string bad : {"", " TCP", "TLS1.2", "TLS_"}) {
        try {
            Velto::protocolFromString(bad);
            ADD_FAILURE() << bad;
        } catch (const std::out_of_range& e) {
            // The message repeats the given text unchanged, so a leading blank stays visible in
            // it.
            EXPECT_EQ(std::string(e.what()), "Protocol Unknown: " + bad);
        }
    }

    EXPECT_EQ(Velto::verificationModeToString(0), "ANY");
    EXPECT_EQ(Velto::verificationModeToString(1), "STRICT");
    // An unknown number is named STRICT, which is number 1, whereas unknown protocols take the
    // name of number 0.
    EXPECT_EQ(Velto::verificationModeToString(5), "STRICT");
    EXPECT_EQ(Velto::verificationModeFromString("strict"), Velto::STRICT);
    EXPECT_EQ(Velto::verificationModeFromString("Any"), Velto::ANY);
    for (const std::string bad : {"", "NONE", "STRICT "}) {
        try {
            Velto::verificationModeFromString(bad);
            ADD_FAILURE() << bad;
        } catch (const std::out_of_range& e) {
            EXPECT_EQ(std::string(e.what()), "VerificationMode Unknown: " + bad);
        }
    }
}

}  // namespace
