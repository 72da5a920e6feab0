// Output records: their text forms and SHA-1 identifiers (the names of queues and cache files), and
// reading and writing them in the settings.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "fakes/CryptoTestLog.h"
#include "fakes/MemorySettingsSource.h"
#include "fakes/TestSettingsStore.h"
#include "velto/crypto/AES256Cipher.h"
#include "velto/crypto/AES256CipherAuth.h"
#include "velto/base/Log.h"
#include "velto/agent/OutputConfig.h"

using OrvaneTest::CryptoTestLog;
using OrvaneTest::MemorySettingsSource;
using OrvaneTest::TestSettingsStore;
using Velto::OutputConfig;
using Velto::OutputSettings;
using Velto::SettingsLock;

namespace {

// valueKey() derives the value key from this text, so encrypt(), decrypt() and the context given
// to the reader and writer agree with each other. Stored keys are made at run time, which is why
// changing this text needs no change to an expected value.
const std::string kAgentKey = "0F1E2D3C4B5A69788796A5B4C3D2E1F00F1E2D3C4B5A69788796A5B4C3D2E1F0";
// SetUp hands this to the context. An output with no stored TLS key reads back with this text as
// its key, whatever its protocol, so an empty key means something else: a stored key that could
// not be used.
const std::string kPlaceholder = "STOCK_PXN_LINK_WORD__MINE_BE_REVISED";
// It is part of the CEF text, and of the LEEF text once an output is read from the settings.
// Changing it therefore also means new expected digests for the CEF case in textCases().
const std::string kProduct = "Velto Enterprise Orvane For Windows";

// The text of limits(1000000, false, 60). The same three numbers are the schema defaults in SetUp,
// so a network output read without explicit limits ends in this text too.
const std::string kDefaultLimits = "RateLimits(EPS(limit:1000000,notifyEnabled:0,notifyMsgFrequency:60))";

// ----- text forms -------------------------------------------------------------------------------

OutputConfig network(const std::string& host, uint16_t port, Velto::Protocol protocol, Velto::EventFormatType type)
{
    // kind is not set because a new record is already a network output. Verification stays STRICT
    // and the rate limits stay disabled unless the caller changes them.
    OutputConfig output;
    output.network.host = host;
    output.network.port = port;
    output.network.protocol = protocol;
    output.format.type = type;
    return output;
}

// Sets kind explicitly, because a default record would be described as a network output and its
// path would not appear in the text.
OutputConfig file(const std::string& path, Velto::EventFormatType type)
{
    OutputConfig output;
    output.kind = OutputConfig::FileKind;
    output.file.path = path;
    output.format.type = type;
    return output;
}

// enabled must be set here: a default record already has a limit of 1000000 but is disabled, and a
// disabled record prints only "RateLimits()", whatever its numbers are.
Velto::RateLimits limits(uint32_t limit, bool notify, uint32_t frequency)
{
    Velto::RateLimits rateLimits;
    rateLimits.enabled = true;
    rateLimits.limit = limit;
    rateLimits.notifyEnabled = notify;
    rateLimits.notifyMsgFrequency = frequency;
    return rateLimits;
}

// The expected texts and digests are literals and are not computed from the record, so a change in
// the code that builds them shows up as a failure instead of moving both sides together.
struct TextCase {
    const char* name;
    OutputConfig output;
    std::string description;
    std::string id;
    std::string targetId;
};

// Each case varies a part of the record that either must show in the text or must stay out of it.
// Fields left at their defaults count as well, since they can still be printed.
std::vector<TextCase> textCases()
{
    std::vector<TextCase> cases;

    // Facility 1 and these limits equal the schema defaults. The first settings test reads the
    // same output from stored keys and expects the same digests, so the two must be changed
    // together.
    auto tcpSyslog = network("192.0.2.10", 514, Velto::TCP, Velto::SYSLOG);
    tcpSyslog.format.facility = 1;
    tcpSyslog.rateLimits = limits(1000000, false, 60);
    cases.push_back({"TCP SYSLOG with the default settings", tcpSyslog,
                     "Network:192.0.2.10:514:TCP:SYSLOG::facility:1(User):" + kDefaultLimits,
                     "fdb207c8c48eabdb7a4cce929855c2e14f25a9e6", "c399d4a01dedbb607ba66b36ebc29e922a6ab295"});

    // The VELTO format prints as "VELTO:v0" with no facility and no product fields. The
    // verification mode appears between the protocol and the format.
    auto tlsStrict = network("192.0.2.10", 6161, Velto::TLS, Velto::VELTO);
    tlsStrict.network.verificationMode = Velto::STRICT;
    cases.push_back({"TLS STRICT", tlsStrict, "Network:192.0.2.10:6161:TLS:STRICT:VELTO:v0:RateLimits()",
                     "d5c083d6446c84c6bdeb1677116f1dac23224b93", "106745facba913f10813e017933ccab628ed0861"});

    // Differs from the STRICT case in one word of the text, which is enough to give other
    // identifiers. The key is set only to show that it does not reach the description.
    auto tlsAny = tlsStrict;
    tlsAny.network.verificationMode = Velto::ANY;
    tlsAny.network.tlsAuthKey = "never part of the text";
    cases.push_back({"TLS ANY", tlsAny, "Network:192.0.2.10:6161:TLS:ANY:VELTO:v0:RateLimits()",
                     "87f07d85688b4163e0362cd39d1d7392ce3590ed", "c57f19bf5bebacbfd97c1a3ec2588f3a2a6f531b"});

    // STRICT is set here, yet the text goes straight from TLS_AUTH to the format: the mode is
    // printed for TLS but not for TLS_AUTH, nor for TCP and UDP in the other cases.
    auto tlsAuth = network("collector.example.com", 6161, Velto::TLS_AUTH, Velto::VELTO_V2);
    tlsAuth.network.verificationMode = Velto::STRICT;
    tlsAuth.network.tlsAuthKey = kPlaceholder;
    tlsAuth.rateLimits = limits(500, true, 60);
    cases.push_back({"TLS_AUTH has no verification part", tlsAuth,
                     "Network:collector.example.com:6161:TLS_AUTH:VELTO_V2:v0:"
                     "RateLimits(EPS(limit:500,notifyEnabled:1,notifyMsgFrequency:60))",
                     "764ced23a873d0f6c539d2381a5ad73680da5b53", "afa547c7ad40552aaec1571ffc80cedf4cd86260"});

    // The IPv6 address goes in without brackets, so the text cannot be split into fields at its
    // colons. It serves as input for the digest and is not meant to be parsed back.
    auto udpJson = network("2001:db8::5", 514, Velto::UDP, Velto::JSON);
    udpJson.format.facility = 16;
    udpJson.rateLimits = limits(1000000, false, 60);
    cases.push_back({"UDP JSON", udpJson,
                     "Network:2001:db8::5:514:UDP:JSON::facility:16(Local0):" + kDefaultLimits,
                     "2d8cb76854a904b2e219cd7b3c7bc1be8d9ecbdd", "588b241022733ffde35414a6a14e6a8791585e70"});

    auto syslogAlt = network("siem", 515, Velto::UDP, Velto::SYSLOG_ALT);
    syslogAlt.format.facility = 23;
    cases.push_back({"SYSLOG_ALT", syslogAlt, "Network:siem:515:UDP:SYSLOG_ALT::facility:23(Local7):RateLimits()",
                     "2f16433b5736d0c2f8c279fdda15c8b4120c4ed6", "0eb30761e7f3166a806fcbd21766c12b34534996"});

    // No facility is set, so the record's own default of 0 (Kernel) is printed. An output read
    // from the settings would get 1 (User) from the schema instead.
    auto rfc5424 = network("siem", 6514, Velto::TCP, Velto::SYSLOG_5424);
    rfc5424.rateLimits = limits(1000000, false, 60);
    cases.push_back({"SYSLOG_5424", rfc5424, "Network:siem:6514:TCP:SYSLOG_5424::facility:0(Kernel):" + kDefaultLimits,
                     "dd465fec077e6240b6e6e07f3d89cdc9e814ef8e", "32fc7d2b1cd38d5d56e4487eb7e46366252b5c60"});

    // The product fields end in a colon of their own, so two colons stand before "RateLimits". The
    // first one belongs to the target text.
    auto cef = network("10.1.1.1", 514, Velto::TCP, Velto::CEF);
    cef.format.product = kProduct;
    cef.format.version = "5.8.1";
    cases.push_back({"CEF", cef,
                     "Network:10.1.1.1:514:TCP:CEF:Version:(0):DeviceVendor:(Brenmoor):DeviceProduct:(" + kProduct +
                         "):DeviceVersion:(5.8.1)::RateLimits()",
                     "9a479300ec7b26ca5c7e537f57bdbd2d47cf4dc3", "95457d0523fafed5bff563409669805fa9c5d0fa"});

    // Product and version are left empty and print as "()". The fields are kept even without a
    // value, so the layout of the text stays the same.
    auto leefFile = file("/var/log/orvane/events.log", Velto::LEEF);
    leefFile.file.useUTC = true;
    leefFile.file.sizeLimitMiB = 10;
    leefFile.file.dated = false;
    cases.push_back({"LEEF file: the file flags are not part of it", leefFile,
                     "File:/var/log/orvane/events.log:LEEF:Version:(1.0):DeviceVendor:(Brenmoor):DeviceProduct:():"
                     "DeviceVersion:()::RateLimits()",
                     "e8ae95189cda6bb1f51a479537a5459a54ee365c", "4653d7d5316ac15c4b2b8b044f568562b82906aa"});

    // HeartbeatOutputs expects this same description and identifier from an output built out of
    // the settings, so a change here has to be made there too.
    cases.push_back({"heartbeat file", file("/srv/out/Orvane-heartbeat.log", Velto::VELTO),
                     "File:/srv/out/Orvane-heartbeat.log:VELTO:v0:RateLimits()",
                     "6b99b866a6bfb3638ee44372dbffc9fbbe4061f6", "e5282cc65d30390bbda91d862047bf1d2f8fe722"});

    // The two escaped bytes are one UTF-8 character. The letter after them is not a hexadecimal
    // digit, so the escape ends there and the literal need not be split.
    cases.push_back({"non-ASCII path as UTF-8", file("/data/j\xC3\xB6rn/log.txt", Velto::VELTO),
                     "File:/data/j\xC3\xB6rn/log.txt:VELTO:v0:RateLimits()",
                     "3136ba604fb09436182204ebfb88b171e9cd4ec7", "bb948b51d976a295fb5735e098caadb856d56017"});

    // An unknown protocol number prints as UDP, and a kind that is not a file is described as a
    // network output. Such records are still not counted or written as network outputs, as the
    // cache and writing tests show.
    auto otherKind = network("h", 1, static_cast<Velto::Protocol>(7), Velto::VELTO);
    otherKind.kind = 2;
    cases.push_back({"other kind and unknown protocol", otherKind, "Network:h:1:UDP:VELTO:v0:RateLimits()",
                     "14cae37d74716dd457a2b305f7aa0b4e131386c5", "0b939e436582f6eaef847c2779be10a52c6a9cb1"});
    return cases;
}

// A different text gives a different digest, and the agent would then look for its queue or cache
// file under a new name. A failure here means existing data would no longer be found, so the
// expected values should not simply be updated.
TEST(OutputConfigText, DescriptionsAndIdentifiersNeverDrift)
{
    for (const auto& c : textCases()) {
        SCOPED_TRACE(c.name);
        // The target text is the description up to its last ":RateLimits(". For
        // "...DeviceVersion:(5.8.1)::RateLimits()" the search finds the second colon, so the
        // target keeps the first one and ends in "(5.8.1):".
        const auto colon = c.description.rfind(":RateLimits(");
        // With npos, substr would return the whole description and the comparison below would fail
        // for a misleading reason.
        ASSERT_NE(colon, std::string::npos);
        EXPECT_EQ(c.output.describeTarget(), c.description.substr(0, colon));
        EXPECT_EQ(c.output.describe(), c.description);
        EXPECT_EQ(c.output.getId(), c.id);
        EXPECT_EQ(c.output.getTargetId(), c.targetId);
    }
}

// These are the values of a bare record. They differ from the schema defaults in places, for
// example a notify frequency of 1 here against 60 in the settings, so code that builds a record by
// hand does not get the configured values.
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
    // The limit has a value even while limiting is off. Code that uses it has to ask isEnabled()
    // first.
    EXPECT_EQ(output.rateLimits.getLimit(), 1000000u);
    EXPECT_FALSE(output.rateLimits.notifyEnabled);
    EXPECT_EQ(output.rateLimits.notifyMsgFrequency, 1u);
    EXPECT_EQ(output.rateLimits.toString(), "RateLimits()");
    EXPECT_EQ(output.format.toString(), "VELTO:v0");
}

TEST(OutputConfigText, ProtocolAndVerificationNames)
{
    // Numbers outside 0 to 3 fall back to UDP without an error, on the negative side too. The
    // parser below is stricter and throws on unknown text.
    const std::vector<std::pair<int32_t, std::string>> protocols = {
        {0, "UDP"}, {1, "TCP"}, {2, "TLS"}, {3, "TLS_AUTH"}, {4, "UDP"}, {-1, "UDP"}};
    for (const auto& [number, name] : protocols) {
        EXPECT_EQ(Velto::protocolToString(number), name);
    }
    // Upper and lower case do not matter, and SSL is accepted as another name for TLS. Printing
    // gives "TLS", so SSL does not survive a round trip.
    const std::vector<std::pair<std::string, Velto::Protocol>> parsed = {
        {"SSL", Velto::TLS}, {"ssl", Velto::TLS}, {"Tls", Velto::TLS}, {"tls_auth", Velto::TLS_AUTH},
        {"TCP", Velto::TCP}, {"udp", Velto::UDP}};
    for (const auto& [text, protocol] : parsed) {
        EXPECT_EQ(Velto::protocolFromString(text), protocol) << text;
    }
    // The whole text has to match: a leading space, a version suffix or a cut-off name is refused
    // and not trimmed or guessed. The message repeats the input unchanged.
    for (const std::string bad : {"", " TCP", "TLS1.2", "TLS_"}) {
        try {
            Velto::protocolFromString(bad);
            // Reached only if the call returned without throwing.
            ADD_FAILURE() << bad;
        } catch (const std::out_of_range& e) {
            EXPECT_EQ(std::string(e.what()), "Protocol Unknown: " + bad);
        }
    }

    EXPECT_EQ(Velto::verificationModeToString(0), "ANY");
    EXPECT_EQ(Velto::verificationModeToString(1), "STRICT");
    // An unknown number gives STRICT, the tighter mode, so a bad value cannot turn verification
    // off.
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

// ----- settings ---------------------------------------------------------------------------------

std::string valueKey()
{
    // SetUp puts the result of the same derivation into the context, so text from encrypt() can be
    // read by readOutputs() and keys stored by writeOutputs() can be read by decrypt().
    return Velto::deriveKey(kAgentKey, 32, Velto::CipherDefaults::valueKeyMask);
}

// The last argument says what the first one is: false for plain text to encrypt, true, as in
// decrypt(), for the stored form. Tests that compare stored text byte for byte keep the result in
// a variable.
std::string encrypt(const std::string& plain)
{
    return AES256CipherAuth(plain, valueKey(), false).serialize();
}

std::string decrypt(const std::string& stored)
{
    return AES256CipherAuth(stored, valueKey(), true).getPlainText();
}

// A store with the shared output keys as the schema defaults them, a read-only policy layer "SGP"
// and the writable local layer "LR".
class OutputSettingsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // At TRACE the test that searches the log for key text also sees the most detailed
        // messages.
        Velto::log::setLogLevel("", Velto::TRACE);
        auto& schema = store.schema;
        // Keys that a test does not set are answered from these defaults. Expected texts rely on
        // them, such as facility 1 and the limit of 1000000 with frequency 60.
        schema.setDefaultString("Certificate", "DestinationCertPreference", "STRICT");
        schema.setDefaultNumber("Config", "Checksum", 0);
        schema.setDefaultNumber("Config", "UseUTC", 0);
        schema.setDefaultNumber("Config", "FileSize", 2048);
        schema.setDefaultNumber("Config", "HeartBeat", 0);
        schema.setDefaultNumber("Config", "HeartBeatFileExport", 0);
        schema.setDefaultString("Config", "HeartBeatOutputPath", "");
        schema.setDefaultString("Config", "Delimiter", "\t");
        schema.setDefaultNumber("Network", "SyslogFacility", 1);
        schema.setDefaultNumber("Network", "SyslogTAGTerminator", 0);
        schema.setDefaultNumber("Network", "RateLimit", 1000000);
        schema.setDefaultNumber("Network", "NotifyMsgLimit", 0);
        schema.setDefaultNumber("Network", "NotifyMsgLimitFrequency", 60);
        schema.setDefaultNumber("Network", "CacheSize", 10000);
        // Registered as the agent settings do, so that dumps of the settings hide the keys.
        store.addToEncryptedKeys("Network", "TLSAuthKey", true, "Destination");
        store.addSource(2, &policy, "SGP", 5000);
        store.addSource(4, &local, "LR", 5000);

        // The reader and writer take keys and product identity from this context. The legacy key
        // is the one with which the test for stored key forms builds its legacy text.
        context.valueKey = valueKey();
        context.legacyTLSAuthKey = Velto::CipherDefaults::legacyTLSAuthKey;
        context.legacyIV = Velto::CipherDefaults::legacyIv;
        context.placeholderTLSAuthKey = kPlaceholder;
        context.productDisplayName = kProduct;
        context.version = "5.8.1";
        context.productName = "Orvane";
    }

    // A network group in the local layer.
    void destination(int n, const std::string& host, uint32_t port, uint32_t socketType, uint32_t format,
                     const std::string& delimiter = "\t")
    {
        // Writes to the layer behind the store, so the group becomes visible only after a load,
        // which read() does. No TLS key is set here; tests that need one add it themselves.
        const std::string prefix = "Destination" + std::to_string(n);
        local.set("Network", prefix + "Host", host)
            .set("Network", prefix + "Port", std::to_string(port))
            .set("Network", prefix + "SocketType", std::to_string(socketType))
            .set("Network", prefix + "Format", std::to_string(format))
            .set("Network", prefix + "Delimiter", delimiter);
    }

    // Loads before taking the lock, so changes a test has just made in a layer are seen. The load
    // is checked with EXPECT because gtest's ASSERT macros return without a value and cannot be
    // used in a function that returns one.
    std::vector<OutputConfig> read()
    {
        EXPECT_TRUE(store.load(0));
        SettingsLock lock(store);
        std::vector<OutputConfig> outputs;
        OutputSettings::readOutputs(lock, store, context, outputs);
        return outputs;
    }

    // The two flags leave the network or file groups out of the write. Tests that look into the
    // local layer or load again afterwards call store.save() first.
    void write(const std::vector<OutputConfig>& outputs, bool skipNetwork = false, bool skipFile = false)
    {
        SettingsLock lock(store);
        OutputSettings::writeOutputs(lock, store, context, outputs, skipNetwork, skipFile);
    }

    // Asks the store and not a single layer, so a value from the policy layer is returned as well.
    // It is empty when the key is missing; a test that dereferences it relies on the key being
    // there.
    boost::optional<std::string> stored(const std::string& key)
    {
        SettingsLock lock(store);
        return store.getOptionalString(lock, "Network", key);
    }

    TestSettingsStore store;
    MemorySettingsSource policy{false, "policy"};
    MemorySettingsSource local{true, "local"};
    Velto::OutputSettingsContext context;
};

TEST_F(OutputSettingsTest, TheWorkedExampleReadFromTheSettingsNamesTheSameQueue)
{
    // Socket type 1 is TCP and format 1 is SYSLOG. Facility and limits come from the schema, which
    // makes this record equal to the first text case.
    destination(1, "192.0.2.10", 514, 1, 1);
    const auto outputs = read();
    ASSERT_EQ(outputs.size(), 1u);
    EXPECT_EQ(outputs[0].describe(), "Network:192.0.2.10:514:TCP:SYSLOG::facility:1(User):" + kDefaultLimits);
    EXPECT_EQ(outputs[0].getId(), "fdb207c8c48eabdb7a4cce929855c2e14f25a9e6");
    EXPECT_EQ(outputs[0].getTargetId(), "c399d4a01dedbb607ba66b36ebc29e922a6ab295");
    EXPECT_EQ(outputs[0].format.product, kProduct);
    EXPECT_EQ(outputs[0].format.version, "5.8.1");
    // The output uses TCP, yet it still receives the key for outputs that have none stored.
    EXPECT_EQ(outputs[0].network.tlsAuthKey, kPlaceholder);
    EXPECT_EQ(outputs[0].network.verificationMode, Velto::STRICT);
}

TEST_F(OutputSettingsTest, GroupsAreReadUpToTheirFirstMissingNumberNetworkFirst)
{
    // An empty name is not a missing number. Group 1 exists, so it is skipped and the reading goes
    // on to 2; group 3 does not exist, so the reading stops and 4 is not reached.
    local.set("Network", "FileOutput1FileName", "")
        .set("Network", "FileOutput2FileName", "/var/log/a.log")
        .set("Network", "FileOutput4FileName", "/var/log/behind-gap.log");
    local.set("Network", "Destination1Host", "");
    destination(2, "second", 6161, 0, 0);
    destination(4, "behind-gap", 6161, 0, 0);
    auto outputs = read();
    ASSERT_EQ(outputs.size(), 2u);
    EXPECT_EQ(outputs[0].kind, OutputConfig::NetworkKind);
    EXPECT_EQ(outputs[0].network.host, "second");
    EXPECT_EQ(outputs[1].kind, OutputConfig::FileKind);
    EXPECT_EQ(Velto::narrowPath(outputs[1].file.path), "/var/log/a.log");

    // Without group 1 nothing of the kind is read.
    local.tree.get_child("Network").erase("Destination1Host");
    // Groups 2 and 4 are still stored for both kinds, but counting starts at 1 and ends there at
    // once.
    local.tree.get_child("Network").erase("FileOutput1FileName");
    outputs = read();
    EXPECT_TRUE(outputs.empty());
}

TEST_F(OutputSettingsTest, GroupAndSharedKeysFillTheRecord)
{
    // Port 70000 does not fit in 16 bits and wraps to 70000 - 65536 = 4464. Format 9 is unknown
    // and becomes VELTO. The delimiter is stored as the five characters \x020 and is read as a
    // space.
    destination(1, "h1", 70000, 2, 9, "\\x020");
    destination(2, "h2", 514, 3, 3, ";");
    local.set("Network", "FileOutput1FileName", "/var/log/out.log")
        .set("Network", "FileOutput1Format", "4")
        .set("Network", "FileOutput1Delimiter", "|")
        .set("Network", "SyslogFacility", "276")  // 256 + 20: the low eight bits are kept
        .set("Network", "SyslogTAGTerminator", "2")
        .set("Network", "RateLimit", "500")
        .set("Network", "NotifyMsgLimit", "1")
        .set("Network", "NotifyMsgLimitFrequency", "30")
        .set("Config", "Checksum", "1")
        .set("Config", "UseUTC", "1")
        .set("Config", "FileSize", "100")
        .set("Certificate", "DestinationCertPreference", "any");
    const auto outputs = read();
    ASSERT_EQ(outputs.size(), 3u);

    const auto& first = outputs[0];
    EXPECT_EQ(first.network.port, 70000 % 65536);
    EXPECT_EQ(first.network.protocol, Velto::TLS);
    EXPECT_EQ(first.network.verificationMode, Velto::ANY);
    EXPECT_EQ(first.format.type, Velto::VELTO);  // format 9
    EXPECT_EQ(first.format.delimiterType, Velto::SPACE);
    EXPECT_EQ(first.format.facility, 20);
    // The stored value is 2: anything but zero counts as true here.
    EXPECT_TRUE(first.format.tagTerminator);
    EXPECT_TRUE(first.format.checksum);
    EXPECT_TRUE(first.rateLimits.enabled);
    EXPECT_EQ(first.rateLimits.limit, 500u);
    EXPECT_TRUE(first.rateLimits.notifyEnabled);
    EXPECT_EQ(first.rateLimits.notifyMsgFrequency, 30u);
    // The text shows the port after wrapping. The facility of 20 was read too, but the VELTO
    // format does not print it.
    EXPECT_EQ(first.describe(),
              "Network:h1:4464:TLS:ANY:VELTO:v0:RateLimits(EPS(limit:500,notifyEnabled:1,notifyMsgFrequency:30))");

    EXPECT_EQ(outputs[1].network.protocol, Velto::TLS_AUTH);
    EXPECT_EQ(outputs[1].format.type, Velto::CEF);
    EXPECT_EQ(outputs[1].format.delimiter(), ";");

    const auto& out = outputs[2];
    EXPECT_EQ(out.format.type, Velto::LEEF);
    EXPECT_EQ(out.format.delimiterType, Velto::PIPE);
    EXPECT_TRUE(out.file.useUTC);
    EXPECT_TRUE(out.file.dated);
    EXPECT_EQ(out.file.sizeLimitMiB, 100u);
    // A file output is never rate limited and never notifies.
    EXPECT_FALSE(out.rateLimits.enabled);
    // NotifyMsgLimit is 1 in the settings, but for a file output both switches are forced off. The
    // numbers are still copied, as the next two lines show, so they do not tell whether limiting
    // is active.
    EXPECT_FALSE(out.rateLimits.notifyEnabled);
    EXPECT_EQ(out.rateLimits.limit, 500u);
    EXPECT_EQ(out.rateLimits.notifyMsgFrequency, 30u);
    EXPECT_EQ(out.describe(), "File:/var/log/out.log:LEEF:Version:(1.0):DeviceVendor:(Brenmoor):DeviceProduct:(" +
                                  kProduct + "):DeviceVersion:(5.8.1)::RateLimits()");
}

TEST_F(OutputSettingsTest, RateLimitZeroDisablesTheLimitAndFileFlagsLeaveIdentifiersAlone)
{
    destination(1, "h1", 514, 0, 0);
    local.set("Network", "FileOutput1FileName", "/var/log/out.log").set("Network", "RateLimit", "0");
    // A limit of 0 means no limit at all and not a limit of zero events, so the record is disabled
    // and prints "RateLimits()".
    const auto before = read();
    ASSERT_EQ(before.size(), 2u);
    EXPECT_FALSE(before[0].rateLimits.enabled);
    EXPECT_EQ(before[0].rateLimits.toString(), "RateLimits()");

    // Index 1 is the file output, because network outputs come first. Its size limit and UTC flag
    // change while both identifiers stay, so it keeps its queue and cache file.
    local.set("Config", "FileSize", "1").set("Config", "UseUTC", "1");
    const auto after = read();
    ASSERT_EQ(after.size(), 2u);
    EXPECT_EQ(after[1].file.sizeLimitMiB, 1u);
    EXPECT_EQ(after[1].getId(), before[1].getId());
    EXPECT_EQ(after[1].getTargetId(), before[1].getTargetId());

    // A change of the rate limits names a new queue but keeps the cache file.
    local.set("Network", "RateLimit", "10");
    const auto limited = read();
    EXPECT_NE(limited[0].getId(), before[0].getId());
    EXPECT_EQ(limited[0].getTargetId(), before[0].getTargetId());
}

TEST_F(OutputSettingsTest, AnUnknownCertificatePreferenceIsNotSwallowed)
{
    destination(1, "h1", 514, 2, 0);
    local.set("Certificate", "DestinationCertPreference", "NONE");
    // Loads and reads directly instead of through read(), so that the expected exception is
    // checked around readOutputs() alone.
    ASSERT_TRUE(store.load(0));
    SettingsLock lock(store);
    std::vector<OutputConfig> outputs;
    EXPECT_THROW(OutputSettings::readOutputs(lock, store, context, outputs), std::out_of_range);
}

TEST_F(OutputSettingsTest, TLSAuthenticationKeysAreDecryptedFromEachForm)
{
    const std::string legacy = Velto::aes256EncryptHex("legacy-key", Velto::CipherDefaults::legacyTLSAuthKey, "");
    // An empty text would leave the legacy case with nothing to decrypt.
    ASSERT_FALSE(legacy.empty());
    struct Case {
        const char* name;
        bool policyLayer;
        boost::optional<std::string> stored;
        std::string expected;
        bool logged;
    };
    // Plain text is accepted only from the policy layer. In the local layer it gives an empty key
    // and a log message, while a missing key gives the placeholder and no message.
    const std::vector<Case> cases = {
        {"current form", false, encrypt("current-key"), "current-key", false},
        {"no key", false, boost::none, kPlaceholder, false},
        {"plain text in the local layer", false, std::string("plain-local-key"), "", true},
        {"current form in a policy layer", true, encrypt("current-key"), "current-key", false},
        {"legacy form in a policy layer", true, legacy, "legacy-key", false},
        {"plain text in a policy layer", true, std::string("plain-policy-key"), "plain-policy-key", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        MemorySettingsSource& layer = c.policyLayer ? policy : local;
        // Both layers are cleared so that a host or key from the previous case cannot show through
        // from the other layer.
        policy.tree.clear();
        local.tree.clear();
        layer.set("Network", "Destination1Host", "h1").set("Network", "Destination1SocketType", "3");
        if (c.stored) {
            layer.set("Network", "Destination1TLSAuthKey", *c.stored);
        }
        // Created before read() so that it sees the messages written while the key is decrypted,
        // and anew for each case so that older messages do not count.
        CryptoTestLog log;
        const auto outputs = read();
        ASSERT_EQ(outputs.size(), 1u);
        EXPECT_EQ(outputs[0].network.tlsAuthKey, c.expected);
        EXPECT_EQ(log.contains("AgentSettings - Invalid Auth key: Network"), c.logged);
        // Neither the refused stored text nor a decrypted key may appear in the log, even when the
        // log reports an invalid key.
        for (const auto& message : log.messages()) {
            EXPECT_EQ(message.find("plain-local-key"), std::string::npos);
            EXPECT_EQ(message.find("current-key"), std::string::npos);
        }
    }
}

TEST_F(OutputSettingsTest, SavingUnchangedKeysLeavesThemByteForByte)
{
    const std::string key1 = encrypt("first-key");
    const std::string key2 = encrypt("second-key");
    destination(1, "h1", 6161, 3, 0);
    destination(2, "h2", 6162, 3, 1, ",");
    // An undecryptable stored key is kept as it is, never re-encrypted.
    destination(3, "h3", 6163, 3, 0);
    local.set("Network", "Destination1TLSAuthKey", key1)
        .set("Network", "Destination2TLSAuthKey", key2)
        .set("Network", "Destination3TLSAuthKey", "not-a-stored-form")
        .set("Network", "FileOutput1FileName", "/var/log/out.log")
        .set("Network", "FileOutput1Delimiter", ",")
        .set("Network", "FileOutput1Format", "7");
    const auto outputs = read();
    ASSERT_EQ(outputs.size(), 4u);
    // A copy of the layer from before the write, to compare against after saving.
    const auto before = local.tree;

    write(outputs);
    ASSERT_TRUE(store.save());

    // Every stored output key reaches the layer again exactly as it was.
    for (const auto& [key, node] : before.get_child("Network")) {
        EXPECT_EQ(local.tree.get<std::string>("Network." + key), node.data()) << key;
    }
    EXPECT_EQ(*stored("Destination1TLSAuthKey"), key1);
    EXPECT_EQ(*stored("Destination2TLSAuthKey"), key2);
    EXPECT_EQ(*stored("Destination3TLSAuthKey"), "not-a-stored-form");
    EXPECT_EQ(read().size(), 4u);
}

TEST_F(OutputSettingsTest, WritingReplacesTheGroupsAndEncryptsNewKeysWithFreshIVs)
{
    const std::string key1 = encrypt("first-key");
    destination(1, "h1", 6161, 3, 0);
    destination(2, "h2", 6162, 3, 0);
    destination(3, "h3", 6163, 0, 0);
    local.set("Network", "Destination1TLSAuthKey", key1)
        .set("Network", "Destination2TLSAuthKey", encrypt("second-key"))
        .set("Network", "FileOutput1FileName", "/var/log/a.log")
        .set("Network", "FileOutput2FileName", "/var/log/b.log");
    auto outputs = read();
    ASSERT_EQ(outputs.size(), 5u);

    // Keep h1, change h2's key, drop h3 and the first file, add a TLS_AUTH output and an output of
    // another kind (never written).
    std::vector<OutputConfig> edited = {outputs[0], outputs[1], outputs[4]};
    edited[1].network.tlsAuthKey = "changed-key";
    OutputConfig added;
    added.network.host = "h4";
    added.network.port = 7000;
    added.network.protocol = Velto::TLS_AUTH;
    added.network.tlsAuthKey = "new-key";
    edited.push_back(added);
    OutputConfig other = added;
    other.kind = 5;
    // Placing the other kind first shows that it uses up no group number: h1 is still written as
    // Destination1. It also moves h4 to index 4 of the list.
    edited.insert(edited.begin(), other);

    write(edited);

    EXPECT_EQ(*stored("Destination1Host"), "h1");
    EXPECT_EQ(*stored("Destination1TLSAuthKey"), key1);
    EXPECT_EQ(decrypt(*stored("Destination2TLSAuthKey")), "changed-key");
    // h4 follows the file output in the list but becomes network group 3, because each kind is
    // numbered on its own. For the same reason b.log moves up to file group 1.
    EXPECT_EQ(*stored("Destination3Host"), "h4");
    EXPECT_EQ(*stored("Destination3Port"), "7000");
    EXPECT_EQ(*stored("Destination3SocketType"), "3");
    EXPECT_EQ(*stored("Destination3Format"), "0");
    EXPECT_EQ(*stored("Destination3Delimiter"), "\t");
    const std::string firstEncryption = *stored("Destination3TLSAuthKey");
    EXPECT_EQ(decrypt(firstEncryption), "new-key");
    // Only three network outputs were written. A fourth group would mean that the record of the
    // other kind had been stored too.
    EXPECT_FALSE(stored("Destination4Host"));
    EXPECT_FALSE(stored("Destination4TLSAuthKey"));
    EXPECT_EQ(*stored("FileOutput1FileName"), "/var/log/b.log");
    EXPECT_FALSE(stored("FileOutput2FileName"));

    // Written again, the new key keeps the stored text it was given.
    write(edited);
    EXPECT_EQ(*stored("Destination3TLSAuthKey"), firstEncryption);

    // Two fresh encryptions of one key differ (a random IV each time).
    edited[4].network.port = 7001;
    write(edited);
    EXPECT_NE(*stored("Destination3TLSAuthKey"), firstEncryption);
    EXPECT_EQ(decrypt(*stored("Destination3TLSAuthKey")), "new-key");

    ASSERT_TRUE(store.save());
    const auto reread = read();
    // The result is h1, h2, h4 and then b.log, with the network outputs first again. The other
    // kind is gone after the round trip.
    ASSERT_EQ(reread.size(), 4u);
    EXPECT_EQ(reread[2].network.tlsAuthKey, "new-key");
    EXPECT_EQ(reread[3].describeTarget(), outputs[4].describeTarget());
}

TEST_F(OutputSettingsTest, OutputsFromAnotherLayerAreNeitherRemovedNorWritten)
{
    policy.set("Network", "Destination1Host", "policy-host").set("Network", "Destination1Port", "514");
    local.set("Network", "FileOutput1FileName", "/var/log/a.log");
    auto outputs = read();
    ASSERT_EQ(outputs.size(), 2u);

    OutputConfig replacement;
    replacement.network.host = "local-host";
    outputs.push_back(replacement);
    // With the network groups skipped, neither the policy output nor the new one is written, so no
    // Destination2 appears. The file output is still written to the local layer.
    write(outputs, true, false);
    EXPECT_EQ(*stored("Destination1Host"), "policy-host");
    EXPECT_EQ(store.lockedGetKeySource("Network", "Destination1Host"), "SGP");
    EXPECT_FALSE(stored("Destination2Host"));
    EXPECT_EQ(*stored("FileOutput1FileName"), "/var/log/a.log");

    // Without the flag the read-only keys are still left alone (and nothing throws).
    EXPECT_NO_THROW(write({replacement}, false, false));
    EXPECT_EQ(*stored("Destination1Host"), "policy-host");
    EXPECT_EQ(*stored("Destination1Port"), "514");
    EXPECT_FALSE(stored("FileOutput1FileName"));
}

TEST_F(OutputSettingsTest, SetDestinationsStampsTheProductIdentity)
{
    std::vector<OutputConfig> current;
    OutputConfig cef;
    cef.network.host = "h1";
    cef.format.type = Velto::CEF;
    cef.format.product = "stale";
    ASSERT_TRUE(store.load(0));
    SettingsLock lock(store);
    // The new list replaces current, and product and version are taken from the context. The
    // "stale" name given by the caller is overwritten, so it cannot reach the CEF text or the
    // identifier.
    OutputSettings::setDestinations(lock, store, context, current, {cef}, false, false);
    ASSERT_EQ(current.size(), 1u);
    EXPECT_EQ(current[0].format.product, kProduct);
    EXPECT_EQ(current[0].format.version, "5.8.1");
    EXPECT_EQ(store.getString(lock, "Network", "Destination1Format"), "3");
}

TEST_F(OutputSettingsTest, TheCacheIsSplitBetweenTheNetworkOutputs)
{
    const OutputConfig net;
    OutputConfig fileOutput;
    fileOutput.kind = OutputConfig::FileKind;
    OutputConfig otherKind;
    otherKind.kind = 2;
    struct Case {
        uint32_t cacheSize;
        std::vector<OutputConfig> outputs;
        uint64_t expected;
    };
    // The size is divided by the number of network outputs, rounding down: 10000 / 3 = 3333. Files
    // and other kinds do not count, and without a network output the whole size is returned. 2 / 3
    // gives 0, so callers must cope with a share of zero.
    const std::vector<Case> cases = {
        {10000, {net, net, net, fileOutput}, 3333},
        {10000, {fileOutput}, 10000},
        {10000, {}, 10000},
        {10000, {net, otherKind}, 10000},
        {2, {net, net, net}, 0},
        {4294967295u, {net, net}, 2147483647},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.cacheSize);
        // The size is set in the layer, so the store has to be loaded again for each case.
        local.set("Network", "CacheSize", std::to_string(c.cacheSize));
        ASSERT_TRUE(store.load(0));
        SettingsLock lock(store);
        EXPECT_EQ(OutputSettings::getCacheSize(lock, store, c.outputs), c.expected);
    }
}

TEST_F(OutputSettingsTest, HeartbeatOutputs)
{
    destination(1, "h1", 514, 0, 0);
    local.set("Config", "HeartBeatFileExport", "1").set("Config", "HeartBeatOutputPath", "/srv/out");
    const auto outputs = read();
    ASSERT_EQ(outputs.size(), 1u);
    // Loads on each call, so the settings changed between the calls below take effect. The network
    // outputs were read once at the start and stay the same.
    const auto heartbeats = [&](bool force) {
        EXPECT_TRUE(store.load(0));
        SettingsLock lock(store);
        return OutputSettings::getHeartbeatOutputs(lock, store, context, outputs, force);
    };

    // Heartbeats off: nothing, even with the file export on.
    EXPECT_TRUE(heartbeats(false).empty());

    // Forcing replaces only the HeartBeat switch. The network output comes first, followed by a
    // file named after the product name in the context, inside the configured directory.
    auto forced = heartbeats(true);
    ASSERT_EQ(forced.size(), 2u);
    EXPECT_EQ(forced[0].getId(), outputs[0].getId());
    EXPECT_EQ(forced[1].describe(), "File:/srv/out/Orvane-heartbeat.log:VELTO:v0:RateLimits()");
    EXPECT_EQ(forced[1].getId(), "6b99b866a6bfb3638ee44372dbffc9fbbe4061f6");
    EXPECT_TRUE(forced[1].file.dated);
    EXPECT_EQ(forced[1].file.sizeLimitMiB, 2048u);
    EXPECT_FALSE(forced[1].rateLimits.enabled);

    // Any non-zero HeartBeat value such as 5 turns heartbeats on without force. The trailing slash
    // must not be doubled in the path, and the format is taken from the shared Config keys, not
    // from a file group.
    local.set("Config", "HeartBeat", "5")
        .set("Config", "HeartBeatOutputPath", "/srv/out/")
        .set("Config", "UseUTC", "1")
        .set("Config", "Checksum", "1")
        .set("Config", "Delimiter", ",");
    auto on = heartbeats(false);
    ASSERT_EQ(on.size(), 2u);
    EXPECT_EQ(Velto::narrowPath(on[1].file.path), "/srv/out/Orvane-heartbeat.log");
    EXPECT_TRUE(on[1].file.useUTC);
    EXPECT_TRUE(on[1].format.checksum);
    EXPECT_EQ(on[1].format.delimiter(), ",");

    // Without a directory there is no heartbeat file, but the network output still gets
    // heartbeats.
    local.set("Config", "HeartBeatOutputPath", "");
    EXPECT_EQ(heartbeats(false).size(), 1u);
    // The path is set again, so that only the switched-off export can be the reason for the
    // missing file.
    local.set("Config", "HeartBeatOutputPath", "/srv/out").set("Config", "HeartBeatFileExport", "0");
    EXPECT_EQ(heartbeats(false).size(), 1u);
}

}  // namespace
