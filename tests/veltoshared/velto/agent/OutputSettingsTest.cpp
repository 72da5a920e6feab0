// Reading and writing the output records in the settings.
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
#include "velto/agent/OutputSettings.h"

using OrvaneTest::CryptoTestLog;
using OrvaneTest::MemorySettingsSource;
using OrvaneTest::TestSettingsStore;
using Velto::OutputConfig;
using Velto::OutputSettings;
using Velto::SettingsLock;

namespace {

// valueKey() derives from this key, and SetUp puts the derived value into the context. Text
// encrypted by the helpers here can therefore be decrypted by the code under test, and the other
// way round.
const std::string kAgentKey = "0F1E2D3C4B5A69788796A5B4C3D2E1F00F1E2D3C4B5A69788796A5B4C3D2E1F0";
// The key text a record carries when its group stores no TLS authentication key, so that a reader
// of the record can tell "none stored" from an undecryptable one, which reads as empty text.
const std::string kPlaceholder = "STOCK_PXN_LINK_WORD__MINE_BE_REVISED";
const std::string kProduct = "Velto Enterprise Orvane For Windows";

// The text form of the rate limits that SetUp registers as schema defaults: 1000000, 0 and 60.
// Change those defaults and this text together, or the described record and its pinned identifier
// no longer match.
const std::string kDefaultLimits = "RateLimits(EPS(limit:1000000,notifyEnabled:0,notifyMsgFrequency:60))";

std::string valueKey()
{
    return Velto::deriveKey(kAgentKey, 32, Velto::CipherDefaults::valueKeyMask);
}

// The flag false says that the first argument is plain text, and serialize() gives the form kept
// in the settings. Two calls with one text give different results because each takes a fresh IV,
// so tests compare decrypted text unless they mean to prove that the stored bytes were kept.
std::string encrypt(const std::string& plain)
{
    return AES256CipherAuth(plain, valueKey(), false).serialize();
}

// The flag true says that the argument is already in the stored form, so this undoes encrypt() and
// reads back what writeOutputs stored.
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
        // The level is opened up to TRACE so that the test searching the log for key text also
        // sees the detailed messages.
        Velto::log::setLogLevel("", Velto::TRACE);
        // With these defaults a test sets just the keys it is about. Several expectations rest on
        // them, such as facility 1, the 2048 MiB file size and the tab delimiter.
        auto& schema = store.schema;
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
        // The store is given pointers to the fixture's own layers, so a test may change a layer
        // after this and see the change at its next load.
        store.addSource(2, &policy, "SGP", 5000);
        store.addSource(4, &local, "LR", 5000);

        // The same derived key as in encrypt() and decrypt(). The product name, version and
        // display name set below turn up in expected texts such as the LEEF description and the
        // heartbeat file name.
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
        // With n = 1 the keys are Destination1Host, Destination1Port and so on. Numbers are stored
        // as text, and no TLSAuthKey is written, so a test that needs one sets it itself.
        const std::string prefix = "Destination" + std::to_string(n);
        local.set("Network", prefix + "Host", host)
            .set("Network", prefix + "Port", std::to_string(port))
            .set("Network", prefix + "SocketType", std::to_string(socketType))
            .set("Network", prefix + "Format", std::to_string(format))
            .set("Network", prefix + "Delimiter", delimiter);
    }

    // Loads the layers afresh and then takes the lock, so each call reflects what the test last
    // put into them. It uses EXPECT_TRUE because the ASSERT macros of GoogleTest work only in
    // functions that return void.
    std::vector<OutputConfig> read()
    {
        EXPECT_TRUE(store.load(0));
        SettingsLock lock(store);
        std::vector<OutputConfig> outputs;
        OutputSettings::readOutputs(lock, store, context, outputs);
        return outputs;
    }

    // Changes the store under its own lock but does not save. Tests that go on to look at the
    // local layer or to read the outputs again call store.save() first.
    void write(const std::vector<OutputConfig>& outputs, bool skipNetwork = false, bool skipFile = false)
    {
        SettingsLock lock(store);
        OutputSettings::writeOutputs(lock, store, context, outputs, skipNetwork, skipFile);
    }

    // Looks a Network key up in the store as it stands, saved or not. An empty result means that
    // the key is absent, which is how tests check that a group was removed; dereference the result
    // only where the key must exist.
    boost::optional<std::string> stored(const std::string& key)
    {
        SettingsLock lock(store);
        return store.getOptionalString(lock, "Network", key);
    }

    TestSettingsStore store;
    // The first argument says whether the layer can be written: false for the policy layer, true
    // for the local one.
    MemorySettingsSource policy{false, "policy"};
    MemorySettingsSource local{true, "local"};
    Velto::OutputSettingsContext context;
};

// Socket type 1 reads as TCP and format 1 as SYSLOG, while the facility comes from the schema
// default. The identifiers are pinned as literals, so a change to the described text or to the way
// it is hashed shows up here.
TEST_F(OutputSettingsTest, TheWorkedExampleReadFromTheSettingsNamesTheSameQueue)
{
    destination(1, "192.0.2.10", 514, 1, 1);
    const auto outputs = read();
    ASSERT_EQ(outputs.size(), 1u);
    EXPECT_EQ(outputs[0].describe(), "Network:192.0.2.10:514:TCP:SYSLOG::facility:1(User):" + kDefaultLimits);
    EXPECT_EQ(outputs[0].getId(), "fdb207c8c48eabdb7a4cce929855c2e14f25a9e6");
    EXPECT_EQ(outputs[0].getTargetId(), "c399d4a01dedbb607ba66b36ebc29e922a6ab295");
    EXPECT_EQ(outputs[0].format.product, kProduct);
    EXPECT_EQ(outputs[0].format.version, "5.8.1");
    // The placeholder is filled in even for a plain TCP output, which has no use for a key.
    EXPECT_EQ(outputs[0].network.tlsAuthKey, kPlaceholder);
    EXPECT_EQ(outputs[0].network.verificationMode, Velto::STRICT);
}

TEST_F(OutputSettingsTest, GroupsAreReadUpToTheirFirstMissingNumberNetworkFirst)
{
    // An empty name still counts as present: group 1 gives no output, but the scan goes on to
    // group 2. The missing number 3 ends it, so group 4 is not reached. The network groups below
    // are laid out the same way.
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
    // Each keeps the number of its group.
    EXPECT_EQ(outputs[0].number, 2u);
    EXPECT_EQ(outputs[1].number, 2u);

    // Without group 1 nothing of the kind is read.
    local.tree.get_child("Network").erase("Destination1Host");
    // Erasing the key is not the same as setting it to empty text. With number 1 missing the scan
    // ends at once, and the valid group 2 is not reached.
    local.tree.get_child("Network").erase("FileOutput1FileName");
    outputs = read();
    EXPECT_TRUE(outputs.empty());
}

TEST_F(OutputSettingsTest, GroupAndSharedKeysFillTheRecord)
{
    // Port 70000 does not fit in sixteen bits and wraps to 70000 - 65536 = 4464. Socket type 2
    // reads as TLS, and the delimiter is the escape spelled out as characters, a backslash
    // followed by x020, which reads as a space.
    destination(1, "h1", 70000, 2, 9, "\\x020");
    destination(2, "h2", 514, 3, 3, ";");
    // The keys without a group number are shared: each output takes its facility, checksum and
    // limits from them. A terminator of 2 reads as true, and the certificate preference is
    // accepted in lower case.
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
    EXPECT_TRUE(first.format.tagTerminator);
    EXPECT_TRUE(first.format.checksum);
    EXPECT_TRUE(first.rateLimits.enabled);
    EXPECT_EQ(first.rateLimits.limit, 500u);
    EXPECT_TRUE(first.rateLimits.notifyEnabled);
    EXPECT_EQ(first.rateLimits.notifyMsgFrequency, 30u);
    // The text shows the wrapped port and, for TLS, the verification mode. The facility of 20 is
    // held in the record but left out, as the format is not SYSLOG.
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
    EXPECT_FALSE(out.rateLimits.notifyEnabled);
    // The numbers are still copied from the shared settings although the limit is off; the
    // description then prints an empty RateLimits().
    EXPECT_EQ(out.rateLimits.limit, 500u);
    EXPECT_EQ(out.rateLimits.notifyMsgFrequency, 30u);
    // Product and version come from the context. The UTC flag and the size limit do not appear in
    // the text, so changing them does not change the identifiers.
    EXPECT_EQ(out.describe(), "File:/var/log/out.log:LEEF:Version:(1.0):DeviceVendor:(Brenmoor):DeviceProduct:(" +
                                  kProduct + "):DeviceVersion:(5.8.1)::RateLimits()");
}

TEST_F(OutputSettingsTest, RateLimitZeroDisablesTheLimitAndFileFlagsLeaveIdentifiersAlone)
{
    destination(1, "h1", 514, 0, 0);
    local.set("Network", "FileOutput1FileName", "/var/log/out.log").set("Network", "RateLimit", "0");
    const auto before = read();
    ASSERT_EQ(before.size(), 2u);
    EXPECT_FALSE(before[0].rateLimits.enabled);
    EXPECT_EQ(before[0].rateLimits.toString(), "RateLimits()");

    // Both flags touch only the file output, which is at index 1 because network outputs are read
    // first.
    local.set("Config", "FileSize", "1").set("Config", "UseUTC", "1");
    const auto after = read();
    ASSERT_EQ(after.size(), 2u);
    EXPECT_EQ(after[1].file.sizeLimitMiB, 1u);
    EXPECT_EQ(after[1].getId(), before[1].getId());
    EXPECT_EQ(after[1].getTargetId(), before[1].getTargetId());

    // A change of the rate limits names a new queue but keeps the cache file.
    local.set("Network", "RateLimit", "10");
    const auto limited = read();
    // Going from 0 to 10 turns the limit on, which alters the described text behind getId(). The
    // target identifier leaves the limits out.
    EXPECT_NE(limited[0].getId(), before[0].getId());
    EXPECT_EQ(limited[0].getTargetId(), before[0].getTargetId());
}

TEST_F(OutputSettingsTest, AnUnknownCertificatePreferenceIsNotSwallowed)
{
    destination(1, "h1", 514, 2, 0);
    local.set("Certificate", "DestinationCertPreference", "NONE");
    // The load has to succeed first, so that the exception is known to come from readOutputs. It
    // must reach the caller instead of falling back to some verification mode.
    ASSERT_TRUE(store.load(0));
    SettingsLock lock(store);
    std::vector<OutputConfig> outputs;
    EXPECT_THROW(OutputSettings::readOutputs(lock, store, context, outputs), std::out_of_range);
}

TEST_F(OutputSettingsTest, TLSAuthenticationKeysAreDecryptedFromEachForm)
{
    // The older stored form, made with the same fixed key that SetUp hands over as
    // context.legacyTLSAuthKey.
    const std::string legacy = Velto::aes256EncryptHex("legacy-key", Velto::CipherDefaults::legacyTLSAuthKey, "");
    ASSERT_FALSE(legacy.empty());
    // The outcome depends on the layer as well as on the form. Plain text in the policy layer is
    // taken as the key itself, while in the writable local layer it gives an empty key and a
    // logged message.
    struct Case {
        const char* name;
        bool policyLayer;
        boost::optional<std::string> stored;
        std::string expected;
        bool logged;
    };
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
        // Both layers are emptied because consecutive cases may use different ones, and a group
        // left behind in the other layer would mix into this case.
        policy.tree.clear();
        local.tree.clear();
        layer.set("Network", "Destination1Host", "h1").set("Network", "Destination1SocketType", "3");
        if (c.stored) {
            layer.set("Network", "Destination1TLSAuthKey", *c.stored);
        }
        // Created anew for each case and before the read, so that a message from one case cannot
        // satisfy the check of the next.
        CryptoTestLog log;
        const auto outputs = read();
        ASSERT_EQ(outputs.size(), 1u);
        EXPECT_EQ(outputs[0].network.tlsAuthKey, c.expected);
        EXPECT_EQ(log.contains("AgentSettings - Invalid Auth key: Network"), c.logged);
        // The message about an invalid key may name the setting but must not quote its value.
        for (const auto& message : log.messages()) {
            EXPECT_EQ(message.find("plain-local-key"), std::string::npos);
            EXPECT_EQ(message.find("current-key"), std::string::npos);
        }
    }
}

TEST_F(OutputSettingsTest, SavingUnchangedKeysLeavesThemByteForByte)
{
    // Encrypting the same key again would give other bytes, so equality after the save proves that
    // the stored text was kept and not merely that the key is the same.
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
    // A copy, not a reference: saving changes local.tree, and the loop below needs the earlier
    // state to compare with.
    const auto before = local.tree;

    write(outputs);
    ASSERT_TRUE(store.save());

    // Every stored output key reaches the layer again exactly as it was.
    for (const auto& [key, node] : before.get_child("Network")) {
        // Walks the old keys, so one that was lost makes get() throw and one that was altered
        // fails the comparison. The key is joined into a dotted path, so it must not contain a dot
        // itself.
        EXPECT_EQ(local.tree.get<std::string>("Network." + key), node.data()) << key;
    }
    EXPECT_EQ(*stored("Destination1TLSAuthKey"), key1);
    EXPECT_EQ(*stored("Destination2TLSAuthKey"), key2);
    EXPECT_EQ(*stored("Destination3TLSAuthKey"), "not-a-stored-form");
    EXPECT_EQ(read().size(), 4u);
}

// Groups are numbered afresh for each kind in list order, whatever number an output was read with.
// Here h1 and h2 stay 1 and 2, h4 takes number 3 from the dropped h3, and b.log moves from file
// group 2 to 1.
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
    // Placed first to show that an output of an unknown kind uses up no group number. The list is
    // now other, h1, h2, b.log, h4, which makes h4 the element at index 4.
    edited.insert(edited.begin(), other);

    write(edited);

    EXPECT_EQ(*stored("Destination1Host"), "h1");
    EXPECT_EQ(*stored("Destination1TLSAuthKey"), key1);
    EXPECT_EQ(decrypt(*stored("Destination2TLSAuthKey")), "changed-key");
    EXPECT_EQ(*stored("Destination3Host"), "h4");
    EXPECT_EQ(*stored("Destination3Port"), "7000");
    EXPECT_EQ(*stored("Destination3SocketType"), "3");
    // The added record was given no format or delimiter, so this and the next check show the
    // defaults of OutputConfig being written out.
    EXPECT_EQ(*stored("Destination3Format"), "0");
    EXPECT_EQ(*stored("Destination3Delimiter"), "\t");
    const std::string firstEncryption = *stored("Destination3TLSAuthKey");
    EXPECT_EQ(decrypt(firstEncryption), "new-key");
    // Three network outputs were written, so there must be no fourth group and no stray key
    // belonging to one.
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
    ASSERT_EQ(reread.size(), 4u);
    EXPECT_EQ(reread[2].network.tlsAuthKey, "new-key");
    // The file output is now in group 1 instead of 2, yet its target description is the same, so
    // the group number is not part of it.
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
    // With skipNetwork set, the added output is not stored as group 2 and the policy group stays,
    // while the file outputs are still written.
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
    // The new list ends up in current with product and version overwritten from the context, so
    // the "stale" name given by the caller does not survive.
    OutputSettings::setDestinations(lock, store, context, current, {cef}, false, false);
    ASSERT_EQ(current.size(), 1u);
    EXPECT_EQ(current[0].format.product, kProduct);
    EXPECT_EQ(current[0].format.version, "5.8.1");
    // Format 3 is also the number that reads back as CEF. The lock is already held here, so the
    // value is fetched through it and not through stored(), which takes one of its own.
    EXPECT_EQ(store.getString(lock, "Network", "Destination1Format"), "3");
}

// The size is divided by the number of network outputs and the remainder dropped: 10000 / 3 =
// 3333, and 2 / 3 = 0. Other kinds do not count, and with no network output the whole size is
// returned, which avoids dividing by zero.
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
        local.set("Network", "CacheSize", std::to_string(c.cacheSize));
        ASSERT_TRUE(store.load(0));
        // The lock ends with each pass, so it is not held when the next case changes the setting
        // and loads the store.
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
    // Reloads the settings on each call, so changes made between calls take effect, while the list
    // of outputs stays the one read at the start.
    const auto heartbeats = [&](bool force) {
        EXPECT_TRUE(store.load(0));
        SettingsLock lock(store);
        return OutputSettings::getHeartbeatOutputs(lock, store, context, outputs, force);
    };

    // Heartbeats off: nothing, even with the file export on.
    EXPECT_TRUE(heartbeats(false).empty());

    // Forcing acts as if heartbeats were on. The result holds the network output with its
    // identifier unchanged, followed by a file output built from the Config keys.
    auto forced = heartbeats(true);
    ASSERT_EQ(forced.size(), 2u);
    EXPECT_EQ(forced[0].getId(), outputs[0].getId());
    // The path joins the output directory, the context's productName and "-heartbeat.log".
    EXPECT_EQ(forced[1].describe(), "File:/srv/out/Orvane-heartbeat.log:VELTO:v0:RateLimits()");
    EXPECT_EQ(forced[1].getId(), "6b99b866a6bfb3638ee44372dbffc9fbbe4061f6");
    EXPECT_TRUE(forced[1].file.dated);
    EXPECT_EQ(forced[1].file.sizeLimitMiB, 2048u);
    EXPECT_FALSE(forced[1].rateLimits.enabled);

    // A nonzero HeartBeat switches heartbeats on without force. The directory now ends in a slash,
    // which must not be doubled in the path. The flags and the delimiter come from the Config
    // section, not from a numbered group.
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

    // The file output needs both a directory and the export flag. Each is taken away in turn, and
    // the network output alone remains.
    local.set("Config", "HeartBeatOutputPath", "");
    EXPECT_EQ(heartbeats(false).size(), 1u);
    local.set("Config", "HeartBeatOutputPath", "/srv/out").set("Config", "HeartBeatFileExport", "0");
    EXPECT_EQ(heartbeats(false).size(), 1u);
}

}  // namespace
