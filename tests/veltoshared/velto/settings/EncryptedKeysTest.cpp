// Re-keying the encrypted settings: the live settings (first run) and bare trees (export, import).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fakes/CryptoTestLog.h"
#include "fakes/MemorySettingsSource.h"
#include "fakes/TestSettingsStore.h"
#include "velto/crypto/AES256Cipher.h"
#include "velto/crypto/AES256CipherAuth.h"
#include "velto/base/Log.h"
#include "velto/settings/Settings.h"

using OrvaneTest::CryptoTestLog;
using OrvaneTest::MemorySettingsSource;
using OrvaneTest::TestSettingsStore;
using Velto::SettingsLock;

namespace {

namespace pt = boost::property_tree;

// The same mask goes into deriveKey here and into setPrivateKey below, so the helpers and the
// store derive the same value key from an agent key.
const std::string kMask = Velto::CipherDefaults::valueKeyMask;
const std::string kAgentKey = "0F1E2D3C4B5A69788796A5B4C3D2E1F00F1E2D3C4B5A69788796A5B4C3D2E1F0";
// A second agent key, for values that must not open under kAgentKey and as the target of direct
// reEncryptKey calls.
const std::string kOtherAgentKey = "A1A2A3A4A5A6A7A8A9AAABACADAEAFB0B1B2B3B4B5B6B7B8B9BABBBCBDBEBFC0";

// Values are not encrypted under the agent key itself but under a 32-byte key derived from it. A
// new agent key therefore means a new value key, and every value that is to stay readable has to
// be rewritten.
std::string valueKeyOf(const std::string& agentKey)
{
    return Velto::deriveKey(agentKey, 32, kMask);
}

// The flag false marks the first argument as plain text to encrypt; decrypt() passes true for a
// stored text to open.
std::string encrypt(const std::string& plain, const std::string& agentKey)
{
    const AES256CipherAuth stored(plain, valueKeyOf(agentKey), false);
    EXPECT_TRUE(stored.isValid());
    return stored.serialize();
}

// A text that does not open under the key comes back as an empty string. The tests rely on this to
// show that a value no longer opens under an old agent key.
std::string decrypt(const std::string& stored, const std::string& agentKey)
{
    return AES256CipherAuth(stored, valueKeyOf(agentKey), true).getPlainText();
}

// The form a newly made agent key must have: exactly 64 upper-case hexadecimal digits, which is 32
// bytes. Lower-case digits are refused.
bool isAgentKeyText(const std::string& text)
{
    return text.size() == 64 && text.find_first_not_of("0123456789ABCDEF") == std::string::npos;
}

// The store as the agent settings set it up: the agent-key descriptor and the two encrypted groups,
// a read-only policy layer "SGP" and the writable local layer "LR".
class EncryptedKeysTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Some of the expected messages are logged at TRACE, so the level has to let them through.
        Velto::log::setLogLevel("", Velto::TRACE);
        store.setPrivateKey("Config", "AgentKey", kMask, 32);
        // Name and prefix combine around a number: prefix "KOV" and name "AuthKey" cover
        // KOV1AuthKey, KOV2AuthKey and so on, and the next line covers Destination1TLSAuthKey
        // onwards.
        store.addToEncryptedKeys("KOV", "AuthKey", true, "KOV");
        store.addToEncryptedKeys("Network", "TLSAuthKey", true, "Destination");
        store.schema.setDefaultNumber("Config", "Installed", 0);
        // Both sources are still empty here. A test fills them first and then calls load(). Where
        // both hold the same entry, the policy layer wins over the local one.
        store.addSource(2, &policy, "SGP", 5000);
        store.addSource(4, &local, "LR", 5000);
    }

    void load() { ASSERT_TRUE(store.load(0)); }

    // Takes the lock itself. Tests that already hold a SettingsLock read with getString(lock, ...)
    // instead.
    std::string value(const std::string& section, const std::string& key)
    {
        SettingsLock lock(store);
        return store.getString(lock, section, key);
    }

    void changePrivateKey()
    {
        SettingsLock lock(store);
        store.changePrivateKey(lock);
    }

    TestSettingsStore store;
    MemorySettingsSource policy{false, "policy"};
    MemorySettingsSource local{true, "local"};
};

// Three values in two groups, each numbered from 1 without a gap, so all of them are within reach
// of the re-keying. Each must open under the new agent key, no longer open under the old one, and
// still belong to the local layer.
TEST_F(EncryptedKeysTest, FirstRunReEncryptsEveryRegisteredValueUnderANewAgentKey)
{
    const std::string kov1 = encrypt("manager-one", kAgentKey);
    const std::string kov2 = encrypt("manager-two", kAgentKey);
    const std::string tls1 = encrypt("collector-key", kAgentKey);
    local.set("Config", "AgentKey", kAgentKey)
        .set("KOV", "KOV1AuthKey", kov1)
        .set("KOV", "KOV2AuthKey", kov2)
        .set("Network", "Destination1TLSAuthKey", tls1);
    load();
    CryptoTestLog log;

    changePrivateKey();

    const std::string newAgentKey = value("Config", "AgentKey");
    EXPECT_NE(newAgentKey, kAgentKey);
    EXPECT_TRUE(isAgentKeyText(newAgentKey));
    const std::vector<std::pair<std::string, std::string>> rewritten = {
        {"KOV1AuthKey", "manager-one"}, {"KOV2AuthKey", "manager-two"}, {"Destination1TLSAuthKey", "collector-key"}};
    const std::vector<std::string> before = {kov1, kov2, tls1};
    // The two lists run in parallel: indexes 0 and 1 are the KOV values and index 2 is the Network
    // one, which is also how the section is chosen. A new entry has to go into both lists at the
    // same place.
    for (std::size_t i = 0; i < rewritten.size(); ++i) {
        const auto& [key, plain] = rewritten[i];
        SCOPED_TRACE(key);
        const std::string section = i < 2 ? "KOV" : "Network";
        const std::string stored = value(section, key);
        EXPECT_EQ(decrypt(stored, newAgentKey), plain);
        EXPECT_EQ(decrypt(stored, kAgentKey), "");
        // A fresh IV: the first 32 hex digits of the stored form.
        EXPECT_NE(stored.substr(0, 32), before[i].substr(0, 32));
        EXPECT_EQ(store.lockedGetKeySource(section, key), "LR");
    }

    // Saving writes the values and the agent key that opens them together.
    ASSERT_TRUE(store.save());
    // Read from the source's own tree rather than through the store, so this checks what was saved
    // and not what is in memory.
    EXPECT_EQ(local.tree.get<std::string>("Config.AgentKey"), newAgentKey);
    EXPECT_EQ(decrypt(local.tree.get<std::string>("KOV.KOV1AuthKey"), newAgentKey), "manager-one");

    // Nothing secret reaches the log.
    for (const auto& message : log.messages()) {
        // Covers both agent keys, a plain text and stored forms: not even an encrypted value may
        // be quoted in a message.
        for (const std::string& secret : {kAgentKey, newAgentKey, std::string("manager-one"), kov1, tls1}) {
            EXPECT_EQ(message.find(secret), std::string::npos) << message;
        }
    }
}

// The numbers are walked from 1 up to the first one missing. KOV1 and KOV2 are rewritten, KOV3
// does not exist, so KOV4 is not reached. The Network group starts at 2 and thus ends before its
// first entry.
TEST_F(EncryptedKeysTest, AGapInANumberedGroupEndsTheRekeying)
{
    const std::string kov4 = encrypt("behind-the-gap", kAgentKey);
    local.set("Config", "AgentKey", kAgentKey)
        .set("KOV", "KOV1AuthKey", encrypt("one", kAgentKey))
        .set("KOV", "KOV2AuthKey", encrypt("two", kAgentKey))
        .set("KOV", "KOV4AuthKey", kov4)
        .set("Network", "Destination2TLSAuthKey", encrypt("no group 1", kAgentKey));
    load();

    changePrivateKey();

    const std::string newAgentKey = value("Config", "AgentKey");
    ASSERT_NE(newAgentKey, kAgentKey);
    EXPECT_EQ(decrypt(value("KOV", "KOV1AuthKey"), newAgentKey), "one");
    EXPECT_EQ(decrypt(value("KOV", "KOV2AuthKey"), newAgentKey), "two");
    // Compared with the stored text itself, since even re-encrypting it under the same key would
    // count as a change.
    EXPECT_EQ(value("KOV", "KOV4AuthKey"), kov4);
    EXPECT_EQ(decrypt(value("Network", "Destination2TLSAuthKey"), kAgentKey), "no group 1");
}

// One value that opens is enough for the agent key to be replaced: Destination1TLSAuthKey opens
// and is rewritten, while the plain text and the value encrypted under another agent key are
// skipped with a warning. Unlike a missing number, a value that does not open does not end the
// walk.
TEST_F(EncryptedKeysTest, AValueThatDoesNotOpenIsLeftExactlyAsItIs)
{
    const std::string foreign = encrypt("foreign", kOtherAgentKey);
    local.set("Config", "AgentKey", kAgentKey)
        .set("KOV", "KOV1AuthKey", "plain-manager-secret")
        .set("KOV", "KOV2AuthKey", foreign)
        .set("Network", "Destination1TLSAuthKey", encrypt("collector-key", kAgentKey));
    load();
    CryptoTestLog log;

    changePrivateKey();

    const std::string newAgentKey = value("Config", "AgentKey");
    // Without a new agent key, the unchanged values below would prove nothing.
    ASSERT_NE(newAgentKey, kAgentKey);
    // Neither is taken for a plain key and encrypted: both keep their stored text.
    EXPECT_EQ(value("KOV", "KOV1AuthKey"), "plain-manager-secret");
    EXPECT_EQ(value("KOV", "KOV2AuthKey"), foreign);
    EXPECT_EQ(decrypt(value("Network", "Destination1TLSAuthKey"), newAgentKey), "collector-key");

    bool warned = false;
    for (const auto& record : log.records()) {
        // The whole message is compared, and the record counts only with the right severity and
        // channel, which log.contains() below does not check.
        if (record.message == "Settings::reEncryptKey: Section: KOV, Key: KOV1AuthKey cannot be decrypted") {
            warned = record.severity == Velto::WARNING && record.channel == "---";
        }
        // The message may name the section and key, but never the text that could not be
        // decrypted.
        EXPECT_EQ(record.message.find("plain-manager-secret"), std::string::npos);
    }
    EXPECT_TRUE(warned);
    EXPECT_TRUE(log.contains("Settings::reEncryptKey: Section: KOV, Key: KOV2AuthKey cannot be decrypted"));
}

// The counterpart of the test above: here no value opens at all, so there is nothing to carry over
// and the agent key stays as it is.
TEST_F(EncryptedKeysTest, APlainManagerKeyAloneKeepsTheAgentKeySoItsMigrationCanEncryptIt)
{
    local.set("Config", "AgentKey", kAgentKey).set("KOV", "KOV1AuthKey", "plain-manager-secret");
    load();
    CryptoTestLog log;

    changePrivateKey();

    EXPECT_EQ(value("Config", "AgentKey"), kAgentKey);
    EXPECT_EQ(value("KOV", "KOV1AuthKey"), "plain-manager-secret");
    EXPECT_TRUE(log.contains("Settings::changePrivateKey: Couldn't decrypt using existing private key"));
    // The stored agent key still derives the value key under which the plain key is then encrypted.
    const std::string migrated = encrypt(value("KOV", "KOV1AuthKey"), value("Config", "AgentKey"));
    EXPECT_EQ(decrypt(migrated, kAgentKey), "plain-manager-secret");
}

// Each case stops the re-keying at a different check, told apart by its message. A missing agent
// key and an empty one are separate cases.
TEST_F(EncryptedKeysTest, NothingChangesWithoutARegisteredValueOrAUsableAgentKey)
{
    struct Case {
        const char* name;
        // Whether the entry exists at all; agentKeyText is its text. With true and "" the entry is
        // present but empty, with false it is never set.
        bool agentKey;
        std::string agentKeyText;
        const char* message;
    };
    const std::vector<Case> cases = {
        {"no registered value", true, kAgentKey,
         "Settings::changePrivateKey: Couldn't decrypt using existing private key"},
        {"no agent key", false, "", "Settings::changePrivateKey: Private key not found"},
        {"empty agent key", true, "", "Settings::changePrivateKey: Private key is empty"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TestSettingsStore fresh;
        fresh.setPrivateKey("Config", "AgentKey", kMask, 32);
        fresh.addToEncryptedKeys("KOV", "AuthKey", true, "KOV");
        MemorySettingsSource source(true, "local");
        // An unrelated entry, so that the source holds something even in the case without an agent
        // key.
        source.set("Config", "Other", "1");
        if (c.agentKey) {
            source.set("Config", "AgentKey", c.agentKeyText);
        }
        fresh.addSource(4, &source, "LR", 5000);
        ASSERT_TRUE(fresh.load(0));
        CryptoTestLog log;
        {
            SettingsLock lock(fresh);
            fresh.changePrivateKey(lock);
            const auto agentKey = fresh.getOptionalString(lock, "Config", "AgentKey");
            // Presence is compared as well as text: a missing agent key must not be created on the
            // way.
            EXPECT_EQ(static_cast<bool>(agentKey), c.agentKey);
            if (agentKey) {
                EXPECT_EQ(*agentKey, c.agentKeyText);
            }
        }
        // Asserted first, because the loop below would pass without checking anything if the
        // message were absent.
        ASSERT_TRUE(log.contains(c.message));
        for (const auto& record : log.records()) {
            if (record.message == c.message) {
                EXPECT_EQ(record.severity, Velto::TRACE);
            }
        }
    }

    // A store without a descriptor (a copy, for instance) re-keys nothing.
    local.set("Config", "AgentKey", kAgentKey).set("KOV", "KOV1AuthKey", encrypt("one", kAgentKey));
    load();
    auto copy = store.clone();
    CryptoTestLog log;
    {
        SettingsLock lock(*copy);
        copy->changePrivateKey(lock);
        // The copy still has the agent key's value, so it is the missing descriptor that stops the
        // re-keying and not a missing key.
        EXPECT_EQ(copy->getString(lock, "Config", "AgentKey"), kAgentKey);
    }
    EXPECT_TRUE(log.contains("Settings::changePrivateKey: Invalid private key"));
}

// The agent key comes from the policy layer and the value from the local one, so only the value
// could be rewritten. The whole re-keying has to be given up before the first write.
TEST_F(EncryptedKeysTest, SkippedWhenTheAgentKeyBelongsToAReadOnlyLayer)
{
    const std::string kov1 = encrypt("one", kAgentKey);
    policy.set("Config", "AgentKey", kAgentKey);
    local.set("KOV", "KOV1AuthKey", kov1);
    // With read-only exceptions on, a write to the policy's key would throw; with them off it
    // would be skipped without notice. The outcome must be the same, so the check cannot depend on
    // a failing write.
    for (const bool throwing : {true, false}) {
        SCOPED_TRACE(throwing);
        TestSettingsStore fresh;
        fresh.setPrivateKey("Config", "AgentKey", kMask, 32);
        fresh.addToEncryptedKeys("KOV", "AuthKey", true, "KOV");
        if (!throwing) {
            fresh.disableReadOnlyExceptions();
        }
        fresh.addSource(2, &policy, "SGP", 5000);
        fresh.addSource(4, &local, "LR", 5000);
        ASSERT_TRUE(fresh.load(0));
        CryptoTestLog log;
        SettingsLock lock(fresh);
        EXPECT_NO_THROW(fresh.changePrivateKey(lock));
        // Re-encrypting under a key that could never be stored would make every value unreadable.
        EXPECT_EQ(fresh.getString(lock, "Config", "AgentKey"), kAgentKey);
        EXPECT_EQ(fresh.getString(lock, "KOV", "KOV1AuthKey"), kov1);
        EXPECT_TRUE(log.contains("Settings::changePrivateKey: Private key is read-only"));
    }
}

// A read-only value that opens under the current agent key would become unreadable if that key
// were replaced, since it cannot be rewritten. It therefore blocks the whole re-keying, including
// the writable Destination1TLSAuthKey.
TEST_F(EncryptedKeysTest, AReadOnlyValueThatOpensKeepsTheAgentKeyAndEveryValue)
{
    const std::string policyKey = encrypt("policy-manager", kAgentKey);
    const std::string localKey = encrypt("collector-key", kAgentKey);
    policy.set("KOV", "KOV1AuthKey", policyKey);
    local.set("Config", "AgentKey", kAgentKey).set("Network", "Destination1TLSAuthKey", localKey);
    // Writes to policy-owned keys are now skipped silently, so no exception would reveal an
    // attempt to rewrite one.
    store.disableReadOnlyExceptions();
    load();
    CryptoTestLog log;

    changePrivateKey();

    EXPECT_EQ(value("Config", "AgentKey"), kAgentKey);
    EXPECT_EQ(value("KOV", "KOV1AuthKey"), policyKey);
    EXPECT_EQ(value("Network", "Destination1TLSAuthKey"), localKey);
    EXPECT_TRUE(log.contains("Settings::changePrivateKey: Section: KOV, Key: KOV1AuthKey is read-only"));

    // Nor is it rewritten on its own: a write the store would skip does not count as done.
    {
        // The inner scope releases the lock before load() and value() are used again below.
        SettingsLock lock(store);
        EXPECT_FALSE(store.reEncryptKey(lock, "KOV", "KOV1AuthKey", valueKeyOf(kAgentKey), valueKeyOf(kOtherAgentKey)));
        EXPECT_EQ(store.getString(lock, "KOV", "KOV1AuthKey"), policyKey);
    }

    // A read-only value that does not open under the agent key is no obstacle.
    policy.tree.put("KOV.KOV1AuthKey", "plain-policy-key");
    load();
    // Now KOV1AuthKey does not open under the agent key, so a new agent key takes nothing away
    // from it. The re-keying goes ahead and rewrites only the local value.
    changePrivateKey();
    const std::string newAgentKey = value("Config", "AgentKey");
    EXPECT_NE(newAgentKey, kAgentKey);
    EXPECT_EQ(value("KOV", "KOV1AuthKey"), "plain-policy-key");
    EXPECT_EQ(decrypt(value("Network", "Destination1TLSAuthKey"), newAgentKey), "collector-key");
}

// Neither the agent key nor the encrypted value is in a layer; both exist only as schema defaults.
// The re-keying reads them like stored ones, but has to write the results as real values.
TEST_F(EncryptedKeysTest, AKeyPresentOnlyAsADefaultIsRewrittenIntoTheValues)
{
    store.schema.setDefaultString("Config", "AgentKey", kAgentKey);
    store.schema.setDefaultString("KOV", "KOV1AuthKey", encrypt("default-placeholder", kAgentKey));
    local.set("Config", "Installed", "0");
    load();

    changePrivateKey();

    const std::string newAgentKey = value("Config", "AgentKey");
    ASSERT_NE(newAgentKey, kAgentKey);
    // An entry that exists only as a default reports the source "D". "LR" shows that the new text
    // now belongs to the writable layer.
    EXPECT_EQ(store.lockedGetKeySource("Config", "AgentKey"), "LR");
    EXPECT_EQ(store.lockedGetKeySource("KOV", "KOV1AuthKey"), "LR");
    // Read from the values and not through getString, which would also answer with a default.
    EXPECT_EQ(decrypt(store.values().get<std::string>("KOV.KOV1AuthKey"), newAgentKey), "default-placeholder");
}

TEST_F(EncryptedKeysTest, NothingIsWrittenWhenNoNewKeyCanBeMade)
{
    // The value key can be derived for at most 32 bytes: a longer descriptor yields no new key.
    TestSettingsStore wide;
    // The length of 48 is what makes this descriptor unusable for a new key; the stored agent key
    // and value are in order and open under the usual 32-byte value key.
    wide.setPrivateKey("Config", "AgentKey", kMask + kMask, 48);
    wide.addToEncryptedKeys("KOV", "AuthKey", true, "KOV");
    const std::string kov1 = encrypt("one", kAgentKey);
    local.set("Config", "AgentKey", kAgentKey).set("KOV", "KOV1AuthKey", kov1);
    wide.addSource(4, &local, "LR", 5000);
    ASSERT_TRUE(wide.load(0));
    CryptoTestLog log;
    {
        SettingsLock lock(wide);
        wide.changePrivateKey(lock);
        EXPECT_EQ(wide.getString(lock, "Config", "AgentKey"), kAgentKey);
        EXPECT_EQ(wide.getString(lock, "KOV", "KOV1AuthKey"), kov1);
    }
    EXPECT_TRUE(log.contains("Settings::changePrivateKey: Couldn't make a new private key"));

    boost::property_tree::ptree tree;
    tree.put("Config.AgentKey", kAgentKey);
    tree.put("KOV.KOV1AuthKey", kov1);
    // The whole tree is compared, so an added, removed or reordered entry would show up as well as
    // a changed text.
    const auto treeBefore = tree;
    wide.changePrivateKeyPTree(tree);
    EXPECT_EQ(tree, treeBefore);
    EXPECT_TRUE(log.contains("Settings::changePrivateKeyPTree: Couldn't make a new private key"));
}

// A store whose write of the agent key fails, as a store error would end the re-keying part-way.
class FailingAgentKeyStore : public TestSettingsStore {
public:
    // Only the write of the agent key is refused; other entries go through to the base. This works
    // because the re-keying writes through this virtual method.
    void setString(SettingsLock& lock, const std::string& section, const std::string& key,
                   const std::string& text) override
    {
        if (key == "AgentKey") {
            throw Velto::SettingsBadDataException(section, key, "refused");
        }
        TestSettingsStore::setString(lock, section, key, text);
    }
};

// The exception must reach the caller, and the old value and old agent key must both still be
// there. If the value were left in its new form without the new agent key, nothing stored could
// open it.
TEST_F(EncryptedKeysTest, AStoreErrorPartWayLeavesValuesAndAgentKeyTogether)
{
    FailingAgentKeyStore failing;
    failing.setPrivateKey("Config", "AgentKey", kMask, 32);
    failing.addToEncryptedKeys("KOV", "AuthKey", true, "KOV");
    const std::string kov1 = encrypt("one", kAgentKey);
    local.set("Config", "AgentKey", kAgentKey).set("KOV", "KOV1AuthKey", kov1);
    failing.addSource(4, &local, "LR", 5000);
    ASSERT_TRUE(failing.load(0));

    SettingsLock lock(failing);
    EXPECT_THROW(failing.changePrivateKey(lock), Velto::SettingsBadDataException);
    EXPECT_EQ(failing.getString(lock, "KOV", "KOV1AuthKey"), kov1);
    EXPECT_EQ(failing.getString(lock, "Config", "AgentKey"), kAgentKey);
}

// The result is true only when the value was really rewritten. An absent key, an old key that does
// not open the value and an unusable new key all give false and leave the stored text alone.
TEST_F(EncryptedKeysTest, ReEncryptKeyReportsWhatItDid)
{
    local.set("Config", "AgentKey", kAgentKey).set("KOV", "KOV1AuthKey", encrypt("one", kAgentKey));
    load();
    CryptoTestLog log;
    SettingsLock lock(store);
    // reEncryptKey works on derived value keys, not on agent keys.
    const std::string oldKey = valueKeyOf(kAgentKey);
    const std::string newKey = valueKeyOf(kOtherAgentKey);

    EXPECT_FALSE(store.reEncryptKey(lock, "KOV", "KOV9AuthKey", oldKey, newKey));
    EXPECT_TRUE(log.contains("Settings::reEncryptKey: Section: KOV, Key: KOV9AuthKey not found"));
    // The keys are swapped on purpose: the value is encrypted under oldKey, so it does not open
    // under newKey.
    EXPECT_FALSE(store.reEncryptKey(lock, "KOV", "KOV1AuthKey", newKey, oldKey));
    // Without a usable new key nothing is written, least of all an empty text.
    const std::string before = store.getString(lock, "KOV", "KOV1AuthKey");
    EXPECT_FALSE(store.reEncryptKey(lock, "KOV", "KOV1AuthKey", oldKey, ""));
    EXPECT_EQ(store.getString(lock, "KOV", "KOV1AuthKey"), before);
    // The same call as the refused one, now with a usable new key. That it succeeds also shows
    // that the refused calls left the value intact.
    EXPECT_TRUE(store.reEncryptKey(lock, "KOV", "KOV1AuthKey", oldKey, newKey));
    EXPECT_EQ(decrypt(store.getString(lock, "KOV", "KOV1AuthKey"), kOtherAgentKey), "one");
}

// ----- bare trees -------------------------------------------------------------------------------

TEST_F(EncryptedKeysTest, ATreeIsReKeyedOnItsOwnAgentKey)
{
    // Shows both ways an entry can be passed over. KOV2 is missing, which ends its group, so KOV3
    // keeps its text. Destination1 is present but does not open, so it is skipped and Destination2
    // is still rewritten.
    pt::ptree tree;
    const std::string kov3 = encrypt("after-gap", kAgentKey);
    tree.put("Config.AgentKey", kAgentKey);
    tree.put("KOV.KOV1AuthKey", encrypt("one", kAgentKey));
    tree.put("KOV.KOV3AuthKey", kov3);
    tree.put("Network.Destination1TLSAuthKey", "plain-collector-key");
    tree.put("Network.Destination2TLSAuthKey", encrypt("two", kAgentKey));

    store.changePrivateKeyPTree(tree);

    const std::string newAgentKey = tree.get<std::string>("Config.AgentKey");
    ASSERT_NE(newAgentKey, kAgentKey);
    EXPECT_TRUE(isAgentKeyText(newAgentKey));
    EXPECT_EQ(decrypt(tree.get<std::string>("KOV.KOV1AuthKey"), newAgentKey), "one");
    EXPECT_EQ(tree.get<std::string>("KOV.KOV3AuthKey"), kov3);
    EXPECT_EQ(tree.get<std::string>("Network.Destination1TLSAuthKey"), "plain-collector-key");
    EXPECT_EQ(decrypt(tree.get<std::string>("Network.Destination2TLSAuthKey"), newAgentKey), "two");
}

// No value opens here. The live settings would keep their agent key in that case, but a bare tree
// gets a new one.
TEST_F(EncryptedKeysTest, ATreeWhoseValuesDoNotOpenKeepsThemButNotItsAgentKey)
{
    pt::ptree tree;
    tree.put("Config.AgentKey", kAgentKey);
    tree.put("KOV.KOV1AuthKey", encrypt("one", kOtherAgentKey));
    // An empty value counts as one that does not open: it stays empty and is logged, and no
    // encrypted empty text takes its place.
    tree.put("Network.Destination1TLSAuthKey", "");
    const pt::ptree before = tree;
    CryptoTestLog log;

    store.changePrivateKeyPTree(tree);

    // The values stay as they were; the agent key is replaced all the same, so an exported document
    // never carries the agent's own key.
    EXPECT_EQ(tree.get<std::string>("KOV.KOV1AuthKey"), before.get<std::string>("KOV.KOV1AuthKey"));
    EXPECT_EQ(tree.get<std::string>("Network.Destination1TLSAuthKey"), "");
    EXPECT_NE(tree.get<std::string>("Config.AgentKey"), kAgentKey);
    EXPECT_TRUE(isAgentKeyText(tree.get<std::string>("Config.AgentKey")));
    EXPECT_TRUE(log.contains("Settings::reEncryptKeyPTree: Section: KOV, Key: KOV1AuthKey cannot be decrypted"));
    EXPECT_TRUE(log.contains(
        "Settings::reEncryptKeyPTree: Section: Network, Key: Destination1TLSAuthKey cannot be decrypted"));
    EXPECT_TRUE(log.contains("Settings::changePrivateKeyPTree: Couldn't decrypt using existing private key"));

    // Without an agent key in the tree there is nothing to open the values with, and none is
    // added: the tree must come out equal as a whole.
    pt::ptree noKey;
    noKey.put("KOV.KOV1AuthKey", encrypt("one", kAgentKey));
    const pt::ptree noKeyBefore = noKey;
    store.changePrivateKeyPTree(noKey);
    EXPECT_EQ(noKey, noKeyBefore);
    EXPECT_TRUE(log.contains("Settings::changePrivateKeyPTree: Private key not found"));
}

// Three agent keys follow one another: that of the live settings, that of the exported document
// and that of the settings after the import. The plain value "one" must survive each change.
TEST_F(EncryptedKeysTest, AnExportCarriesItsOwnAgentKeyAndTheLiveSettingsKeepTheirs)
{
    local.set("Config", "AgentKey", kAgentKey).set("KOV", "KOV1AuthKey", encrypt("one", kAgentKey));
    load();
    MemorySettingsSource document(true, "document");

    ASSERT_TRUE(store.exportTo(document));

    const std::string exportedKey = document.tree.get<std::string>("Config.AgentKey");
    EXPECT_NE(exportedKey, kAgentKey);
    EXPECT_EQ(decrypt(document.tree.get<std::string>("KOV.KOV1AuthKey"), exportedKey), "one");
    // The live agent key must not open the exported value, just as the document does not contain
    // that key.
    EXPECT_EQ(decrypt(document.tree.get<std::string>("KOV.KOV1AuthKey"), kAgentKey), "");
    // The export re-keys only what goes into the document; the live values stay readable under
    // their own key.
    EXPECT_EQ(value("Config", "AgentKey"), kAgentKey);
    EXPECT_EQ(decrypt(value("KOV", "KOV1AuthKey"), kAgentKey), "one");

    // Importing that document takes its values over under yet another agent key.
    ASSERT_TRUE(store.importFrom(document, false, false));
    ASSERT_TRUE(store.save());
    // Saved and loaded again, so the checks below see what the local layer holds and not only what
    // the import left in memory.
    ASSERT_TRUE(store.load(0));
    const std::string importedKey = value("Config", "AgentKey");
    EXPECT_NE(importedKey, exportedKey);
    EXPECT_NE(importedKey, kAgentKey);
    EXPECT_EQ(decrypt(value("KOV", "KOV1AuthKey"), importedKey), "one");
}

// A store that shows its list of encrypted settings.
class InspectableStore : public TestSettingsStore {
public:
    const std::vector<Velto::EncryptedKey>& encryptedKeys() const { return _encrypted.entries(); }
};

// Uses a store of its own, because the fixture's SetUp already registers two groups. Of the four
// calls two entries remain: the second repeats the first, the third differs in its prefix and so
// counts as new, and the fourth has no section.
TEST(EncryptedKeyRegistration, DuplicatesAndInvalidEntriesAreRefused)
{
    InspectableStore store;
    CryptoTestLog log;
    store.addToEncryptedKeys("KOV", "AuthKey", true, "KOV");
    store.addToEncryptedKeys("KOV", "AuthKey", true, "KOV");
    store.addToEncryptedKeys("KOV", "AuthKey", true, "Other");
    store.addToEncryptedKeys("", "AuthKey", true, "KOV");
    ASSERT_EQ(store.encryptedKeys().size(), 2u);
    EXPECT_EQ(store.encryptedKeys()[1].prefix, "Other");
    EXPECT_TRUE(log.contains("Settings::addToEncryptedKeys: Duplicate key."));
    EXPECT_TRUE(log.contains("Settings::addToEncryptedKeys: Invalid key details."));
    // The descriptor is checked in the same way: an empty key name is refused with a message.
    store.setPrivateKey("Config", "", kMask, 32);
    EXPECT_TRUE(log.contains("Settings::setPrivateKey: Invalid private key details."));
}

}  // namespace
