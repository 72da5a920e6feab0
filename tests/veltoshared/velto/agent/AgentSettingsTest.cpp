// The agent settings: construction and keys, schema generations and the older layout, key acceptance
// between the layers, host identity, the manager's keys and the registration record.
#include <gtest/gtest.h>

#include <memory>
#include <regex>
#include <string>
#include <type_traits>
#include <vector>

#include "fakes/CryptoTestLog.h"
#include "fakes/FakeHostFacts.h"
#include "fakes/MemorySettingsSource.h"
#include "fakes/TestAgentSettings.h"
#include "velto/crypto/AES256Cipher.h"
#include "velto/crypto/AES256CipherAuth.h"
#include "velto/agent/AgentSettings.h"
#include "velto/documents/AgentINFConfigFormatter.h"
#include "velto/documents/AgentJSONConfigFormatter.h"
#include "velto/agent/AgentSettingsSchemaValidator.h"
#include "velto/documents/BufferSource.h"
#include "velto/settings/RegistrySource.h"
#include "velto/settings/SettingsVocabulary.h"
#include "velto/platform/registry/WinRegistry.h"

using OrvaneTest::RegistrySeed;
using OrvaneTest::TestAgentSettings;
using Velto::SettingsLock;

namespace {

namespace pt = boost::property_tree;

// Only path strings are kept here, not open keys, so the constants can be built once during static
// initialisation and still serve when every test gets a hive of its own.
const std::string kLocal = Velto::localSettingsKeyPath();
const std::string kRemote = Velto::remoteSettingsKeyPath();
const std::string kSgp = Velto::superGroupPolicyKeyPath(true);
const std::string kAgp = Velto::agentGroupPolicyKeyPath(true);

std::shared_ptr<OrvaneTest::FakeHostFacts> oneStaticAdapter()
{
    auto facts = std::make_shared<OrvaneTest::FakeHostFacts>();
    facts->adapterList.push_back(OrvaneTest::ethernet("eth0", {"10.0.0.5"}, false));
    return facts;
}

// The hive is fresh per test, not per loop pass. A test that repeats a scenario inside its body
// calls this first, and must then seed the SyslogPriority key again, because SetUp ran only once
// and its key is deleted here too.
void clearLayers()
{
    for (const auto& path : {kLocal, kRemote, Velto::superGroupPolicyKeyPath(false), Velto::agentGroupPolicyKeyPath(false)}) {
        Velto::WinRegistry(Velto::Platform::HKEY_LOCAL_MACHINE, path).deleteKey("");
    }
}

// Agent settings over the six registry layers, on a host with one static adapter unless told.
struct Agent {
    // Gives a test what one start of the agent would have: new settings with a new key candidate,
    // wired to the layers. It does not load anything, so a test can seed the hive before or after
    // building it and then calls load(0) itself. Building a second Agent over the same hive plays
    // the part of a later start.
    explicit Agent(std::shared_ptr<OrvaneTest::FakeHostFacts> hostFacts = oneStaticAdapter())
        : facts(std::move(hostFacts)), scoped(facts), settings(std::make_unique<TestAgentSettings>())
    {
        layers.registerWith(*settings);
    }

    std::string get(const std::string& section, const std::string& key)
    {
        return settings->lockedGetString(section, key);
    }
    // Tells a missing key from an empty one, which get cannot do since it hands back a plain
    // string. The lock is held while the merged tree is read, and the text is copied into the
    // result before the lock goes, so the caller holds no reference into the tree.
    boost::optional<std::string> value(const std::string& section, const std::string& key)
    {
        SettingsLock lock(*settings);
        const auto node = settings->values().get_child_optional(Velto::Settings::pathOf(section, key));
        return node ? boost::optional<std::string>(node->data()) : boost::none;
    }

    // The order of these members matters. They are built from top to bottom, so the fake host
    // facts are in place before the settings are constructed, and destroyed from bottom to top, so
    // the settings go first while the layers registered with them and the facts still exist.
    std::shared_ptr<OrvaneTest::FakeHostFacts> facts;
    OrvaneTest::ScopedHostFacts scoped;
    Velto::RegistryLayerSources layers;
    std::unique_ptr<TestAgentSettings> settings;
};

// Each test starts from an empty hive of its own (see fakes/TestMain.cpp); the local layer starts
// with a key of the current layout, as every saved local layer has (a layer of no known generation
// supplies nothing).
class AgentSettingsRegistry : public ::testing::Test {
protected:
    void SetUp() override { RegistrySeed(kLocal, "Network").dword("SyslogPriority", 5); }
};

// The local layer before any save wrote the defaults into it holds only what an administrator put
// there: it shows no key of either layout, and it is read in the current one (a document of no known
// generation is still not identified).
TEST(AgentSettingsLocalLayer, ALocalLayerWithoutLayoutKeysIsReadInTheCurrentLayout)
{
    RegistrySeed(kLocal, "Config").dword("HeartBeat", 7);
    Agent agent;
    ASSERT_TRUE(agent.settings->load(0));
    EXPECT_EQ(agent.get("Config", "HeartBeat"), "7");
    // LR is the source name under which values of the local registry layer are reported. The
    // acceptance tests below pass the same name to acceptKey, next to Remote, SGP and AGP.
    EXPECT_EQ(agent.settings->lockedGetKeySource("Config", "HeartBeat"), "LR");
}

// The flag true makes the constructor take its first argument as the stored, serialized form and
// open it with the key. With false, as in the tests that prepare stored values, the first argument
// is the plain text to be encrypted.
std::string decrypt(const std::string& stored, const std::string& valueKey)
{
    return AES256CipherAuth(stored, valueKey, true).getPlainText();
}

// A module configuration that records the calls it receives.
template <typename T>
struct FirstArgument;
// Picks the first parameter type out of a pointer to a two-parameter member function returning
// void. The general template has no definition, so a load of another shape stops the build here
// instead of giving a wrong type. ModuleLock is found this way so that the overrides in
// RecordingModule follow the signature of the interface, whatever lock type it uses.
template <typename C, typename A, typename B>
struct FirstArgument<void (C::*)(A, B)> {
    using type = A;
};
using ModuleLock = FirstArgument<decltype(&Velto::AgentModule::Configuration::load)>::type;

// Stands in for a real module and counts the calls made to it, so that a test can hold a shared
// pointer to it and see what the settings did. The counters belong to one object: a module made by
// create starts from zero, and the call is counted on the module that was asked.
class RecordingModule : public Velto::AgentModule::Configuration {
public:
    void clear() override { ++clears; }
    void load(ModuleLock, Velto::Settings&) override { ++loads; }
    void save(ModuleLock, Velto::Settings&) override { ++saves; }
    std::shared_ptr<void> unusedHook() override { return nullptr; }
    // Refuses exactly one combination, the Filter section coming from the local layer. Filter from
    // AGP passes, and so does any other section from LR, which lets a test show that the module's
    // answer is used and that it depends on the source.
    bool acceptEntry(const std::string& section, const std::string&, const std::string& source) override
    {
        return !(section == "Filter" && source == "LR");
    }
    void validate(std::int32_t, Velto::SettingsLoadContext& context) override { context.markSectionValid("Filter"); }
    // Notes the generation handed in, one entry per call, so the length of the list tells for how
    // many layers an upgrade was asked. It returns 5000, the current generation, without changing
    // the context.
    std::int32_t upgradeSchema(std::int32_t generation, Velto::SettingsLoadContext&) override
    {
        upgraded.push_back(generation);
        return 5000;
    }
    std::shared_ptr<Velto::AgentModule::Configuration> create() override
    {
        ++created;
        return std::make_shared<RecordingModule>();
    }

    int clears = 0;
    int loads = 0;
    int saves = 0;
    int created = 0;
    std::vector<std::int32_t> upgraded;
};

}  // namespace

// ----- construction and keys --------------------------------------------------------------------

TEST(AgentSettingsKeys, ConstructionMakesACandidateKeyAndEncryptedPlaceholders)
{
    OrvaneTest::ScopedHostFacts scoped(oneStaticAdapter());
    TestAgentSettings first;
    TestAgentSettings second;
    // regex_match must cover the whole text, so the candidate is exactly 64 upper-case hexadecimal
    // digits, the text form of 32 bytes. The next check shows that each settings object makes its
    // own candidate rather than sharing one in the process.
    EXPECT_TRUE(std::regex_match(first.candidate(), std::regex("[0-9A-F]{64}")));
    EXPECT_NE(first.candidate(), second.candidate());
    EXPECT_EQ(first.lockedGetString("Config", "AgentKey"), first.candidate());

    // Stored secrets are not encrypted under the agent key itself but under a value key derived
    // from it. Whenever the agent key changes, the value key changes with it, and what was
    // encrypted before must be encrypted anew. The first-run and import tests further down depend
    // on this link.
    const std::string valueKey = Velto::deriveKey(first.candidate(), 32, Velto::CipherDefaults::valueKeyMask);
    EXPECT_EQ(first.getEncryptionKey(), valueKey);
    EXPECT_EQ(decrypt(first.lockedGetString("KOV", "KOV1AuthKey"), valueKey), "STOCK_LINK_WORD__MINE_BE_REVISED");
    EXPECT_EQ(decrypt(first.defaultTLSAuthKey().serialize(), valueKey), "STOCK_PXN_LINK_WORD__MINE_BE_REVISED");
    EXPECT_EQ(first.getFeatureNames(), std::vector<std::string>{"TEST_LOG"});
    // The two sizes together fix a plain factor of 64: 1 gives 64 and 10 gives 640.
    EXPECT_EQ(first.convertCacheSizeM(1), 64u);
    EXPECT_EQ(first.convertCacheSizeM(10), 640u);
    EXPECT_TRUE(first.isEventSourceIdSet());
}

TEST(AgentSettingsKeys, DumpHidesTheAgentKeyAndOtherSecrets)
{
    OrvaneTest::ScopedHostFacts scoped(oneStaticAdapter());
    TestAgentSettings settings;
    // Both entries are given recognisable texts so that the search in the dump can find them if
    // they are ever printed. A new setting that holds a secret needs the same treatment here,
    // since the dump covers whatever the settings contain.
    settings.lockedSetString("State", "KOVCToken", "token-123456");
    settings.lockedSetString("Remote", "AccessKeyAuth", "hash-abcdef");
    const std::string dump = settings.toString();
    EXPECT_EQ(dump.find(settings.candidate()), std::string::npos);
    EXPECT_EQ(dump.find(settings.lockedGetString("KOV", "KOV1AuthKey")), std::string::npos);
    // The constants built into the program have to stay out of the dump as well, not just the
    // values of this one object. They can get there as defaults of the settings that may replace
    // them.
    EXPECT_EQ(dump.find(Velto::CipherDefaults::valueKeyMask), std::string::npos);
    EXPECT_EQ(dump.find(Velto::CipherDefaults::legacyTLSAuthKey), std::string::npos);
    EXPECT_EQ(dump.find(Velto::CipherDefaults::infExportMask), std::string::npos);
    EXPECT_EQ(dump.find(Velto::CipherDefaults::installationKeyBase), std::string::npos);
    EXPECT_EQ(dump.find("STOCK_LINK_WORD__MINE_BE_REVISED"), std::string::npos);
    EXPECT_EQ(dump.find("token-123456"), std::string::npos);
    EXPECT_EQ(dump.find("hash-abcdef"), std::string::npos);
    // The name of the key is still listed, with a fixed text for its value. Without this check the
    // searches above would also pass on an empty dump.
    EXPECT_NE(dump.find("Config.AgentKey  = \"<hidden>\""), std::string::npos);
}

TEST(AgentSettingsKeys, MigrateAuthKeyChoosesTheStoredForm)
{
    OrvaneTest::ScopedHostFacts scoped(oneStaticAdapter());
    TestAgentSettings settings;
    // The cases below run through the forms a stored key can have. The arguments stay the same and
    // only the stored text changes: first the value key to end up under, then the placeholder, the
    // key and IV of the older form, and the default to fall back on.
    const std::string valueKey = settings.encryptionKey();
    const std::string legacyKey = Velto::CipherDefaults::legacyManagerAuthKey;
    const std::string placeholder = "STOCK_LINK_WORD__MINE_BE_REVISED";

    // Current form: kept as it is.
    const AES256CipherAuth current("secret", valueKey, false);
    auto result =
        settings.migrateAuthKey(current.serialize(), valueKey, placeholder, legacyKey, "", settings.defaultAuthKey());
    ASSERT_TRUE(result);
    // The serialized texts are compared, not only what they decrypt to: a value that already opens
    // under the value key is handed back unchanged, so a load does not rewrite it.
    EXPECT_EQ(result->serialize(), current.serialize());

    // Older form under the legacy key and the default IV.
    const std::string legacy = Velto::aes256EncryptHex("old-secret", legacyKey, "");
    result = settings.migrateAuthKey(legacy, valueKey, placeholder, legacyKey, "", settings.defaultAuthKey());
    ASSERT_TRUE(result);
    // The result opens under the value key and no longer under the legacy key, so after one
    // migration the old key is not needed for this value.
    EXPECT_EQ(decrypt(result->serialize(), valueKey), "old-secret");

    // Plain text.
    result = settings.migrateAuthKey("plain-key", valueKey, placeholder, legacyKey, "", settings.defaultAuthKey());
    ASSERT_TRUE(result);
    EXPECT_EQ(decrypt(result->serialize(), valueKey), "plain-key");

    // A stored form under another agent key is left untouched, never encrypted as plain text.
    const std::string foreign = AES256CipherAuth("x", Velto::deriveKey(std::string(64, 'A'), 32,
                                                                        Velto::CipherDefaults::valueKeyMask),
                                                 false)
                                    .serialize();
    // An empty result tells the caller that there is nothing to replace the stored value with. The
    // text has the current form but does not open under this value key. Taking it for plain text
    // would wrap it in a second encryption, and even the right agent key would then give back
    // ciphertext.
    EXPECT_FALSE(
        settings.migrateAuthKey(foreign, valueKey, placeholder, legacyKey, "", settings.defaultAuthKey()));
}

TEST(AgentSettingsKeys, CopyKeepsAgentStateButNotHostIdentityAndGetsFreshModules)
{
    OrvaneTest::ScopedHostFacts scoped(oneStaticAdapter());
    TestAgentSettings settings;
    auto module = std::make_shared<RecordingModule>();
    settings.addModuleConfiguration("LogAudit", module);
    // Fills the identity of the original first. Otherwise the empty identity expected of the copy
    // would prove nothing, since both would be empty.
    settings.refreshHostIdentity();
    ASSERT_FALSE(settings.getHostIdentity().empty());

    auto copy = settings.clone();
    auto& agent = dynamic_cast<TestAgentSettings&>(*copy);
    EXPECT_EQ(agent.candidate(), settings.candidate());
    EXPECT_EQ(agent.getEncryptionKey(), settings.getEncryptionKey());
    EXPECT_EQ(agent.getHostIdentity(), "");
    // The copy gets its module through create on the original module, so the count rises there.
    // Sharing the pointer instead would let two settings objects load into and clear the same
    // module, which the next two checks rule out.
    EXPECT_EQ(module->created, 1);
    ASSERT_EQ(agent.getModuleConfigurations().size(), 1u);
    EXPECT_NE(agent.getModuleConfigurations().at("LogAudit"), module);
    // The comparison succeeds although one object has a host identity and the other has none, so
    // the identity does not count as a difference between settings.
    EXPECT_TRUE(copy->lockedCompare(settings));
}

// ----- schema generations -----------------------------------------------------------------------

TEST(AgentSettingsSchema, GenerationIsDetectedFromTheKeysPresent)
{
    OrvaneTest::ScopedHostFacts scoped(oneStaticAdapter());
    TestAgentSettings settings;
    OrvaneTest::MemorySettingsSource source;
    // Only the presence of a key decides, which is why the trees below are filled with empty
    // values. The first row holds keys of both layouts: the older Network.Destination wins over
    // Destination1Host and gives 4000. The last two rows show that keys common to both layouts, or
    // no keys at all, give 0, meaning no known generation.
    const struct {
        std::vector<std::pair<std::string, std::string>> keys;
        int32_t generation;
    } cases[] = {
        {{{"Network", "Destination"}, {"Network", "Destination1Host"}}, 4000},
        {{{"Config", "FileExport"}}, 4000},
        {{{"Certificate", "DestinationCertPreference"}}, 5000},
        {{{"Network", "SyslogPriority"}}, 5000},
        {{{"Network", "Destination1Host"}}, 5000},
        {{{"Network", "FileOutput1FileName"}}, 5000},
        {{{"Config", "AgentKey"}, {"State", "AgentID"}}, 0},
        {{}, 0},
    };
    for (const auto& c : cases) {
        pt::ptree tree;
        for (const auto& [section, key] : c.keys) {
            tree.put(Velto::Settings::pathOf(section, key), "");
        }
        // The fourth argument is the tree whose keys are examined. The other schema tests pass an
        // empty tree there and put their values through the context's own methods instead.
        Velto::SettingsLoadContext context(pt::ptree(), false, false, tree, source);
        EXPECT_EQ(settings.getSchemaVersion(context), c.generation) << c.keys.size();
    }
}

TEST(AgentSettingsSchema, OlderLayoutConversionsFollowTheTables)
{
    OrvaneTest::ScopedHostFacts scoped(oneStaticAdapter());
    TestAgentSettings settings;
    OrvaneTest::MemorySettingsSource source;
    // Old log level on the left, converted level on the right. The mapping does not rise evenly (1
    // becomes 3, 2 becomes 9, 4 becomes 8), so it has to be a table and not a formula. The two
    // numbers above 7, 9 and 12, both end at 3.
    const std::pair<uint32_t, uint32_t> levels[] = {{0, 0}, {1, 3}, {2, 9}, {3, 9}, {4, 8},
                                                    {5, 8}, {6, 9}, {7, 9}, {9, 3}, {12, 3}};
    for (const auto& [old, converted] : levels) {
        // Every pair gets a new context, because the conversion is not repeatable: level 1 becomes
        // 3, and converting that 3 again would give 9. For the same reason a layer may be upgraded
        // only while it is still in the older layout.
        Velto::SettingsLoadContext context(pt::ptree(), false, false, pt::ptree(), source);
        context.putNumber("Config", "AgentLog", old);
        settings.upgradeSchema(4000, context);
        EXPECT_EQ(context.getNumber("Config", "AgentLog"), converted) << old;
    }

    for (const auto& [dynamic, priority] : {std::pair<uint32_t, uint32_t>{0, 6}, {1, 8}}) {
        Velto::SettingsLoadContext context(pt::ptree(), false, false, pt::ptree(), source);
        // The old number packs two settings in the usual syslog way, facility times 8 plus
        // severity: 134 is 16 * 8 + 6, hence facility 16 and priority 6. With SyslogDynamicCritic
        // set to 1 the facility stays 16 but the priority becomes 8 whatever the packed severity
        // was.
        context.putNumber("Network", "SyslogDest", 134);
        context.putNumber("Network", "SyslogDynamicCritic", dynamic);
        // Only the old key is marked valid here. The checks on validKeys below show that the mark
        // passes to both keys made from it, which did not exist before the upgrade.
        context.markKeyValid("Network", "SyslogDest");
        context.putNumber("Network", "RateLimit", 0);
        context.putString("Remote", "WebHttps", "1");
        context.putString("Remote", "EnableCookies", "1");
        EXPECT_EQ(settings.upgradeSchema(4000, context), 5000);
        EXPECT_EQ(context.getNumber("Network", "SyslogFacility"), 16u);
        EXPECT_EQ(context.getNumber("Network", "SyslogPriority"), priority);
        EXPECT_TRUE(context.validKeys.count("Network.SyslogFacility"));
        EXPECT_TRUE(context.validKeys.count("Network.SyslogPriority"));
        // A rate limit of 0 in the older layout is not carried over as 0 but becomes 1000000.
        EXPECT_EQ(context.getNumber("Network", "RateLimit"), 1000000u);
        // The replaced keys must be gone, not just ignored. Left in the settings they would be
        // saved beside the new ones.
        EXPECT_FALSE(context.getOptionalString("Network", "SyslogDest"));
        EXPECT_FALSE(context.getOptionalString("Network", "SyslogDynamicCritic"));
        EXPECT_FALSE(context.getOptionalString("Remote", "WebHttps"));
        EXPECT_FALSE(context.getOptionalString("Remote", "EnableCookies"));
    }

    // The current layout loses only Remote/WebHttps.
    Velto::SettingsLoadContext current(pt::ptree(), false, false, pt::ptree(), source);
    // The same number that is split in a 4000 layer stays whole here: in the current layout
    // SyslogDest is not touched, so the syslog conversion must hang on the generation and not on
    // the key being there.
    current.putNumber("Network", "SyslogDest", 134);
    current.putString("Remote", "WebHttps", "1");
    settings.upgradeSchema(5000, current);
    EXPECT_TRUE(current.getOptionalString("Network", "SyslogDest"));
    EXPECT_FALSE(current.getOptionalString("Remote", "WebHttps"));
}

TEST(AgentSettingsSchema, LegacyDestinationListBecomesNumberedGroups)
{
    OrvaneTest::ScopedHostFacts scoped(oneStaticAdapter());
    TestAgentSettings settings;
    OrvaneTest::MemorySettingsSource source;
    Velto::SettingsLoadContext context(pt::ptree(), false, false, pt::ptree(), source);
    // The empty item between the commas is skipped without using up a number, so b becomes group 2
    // and not group 3. The groups have to be numbered without a gap.
    context.putString("Network", "Destination", "a,,b");
    context.putNumber("Network", "SocketType", 1);
    // The old value does not fit a 16-bit port. What is kept is the remainder below 65536, so
    // 65536 + 514 gives port 514 in every group.
    context.putNumber("Network", "DestPort", 65536 + 514);
    context.putNumber("Network", "Syslog", 1);
    context.putNumber("Network", "SyslogHeaderFormat", 2);
    context.putString("Config", "Delimiter", "|");
    settings.convertLegacyDestinations(context);

    EXPECT_EQ(context.getString("Network", "Destination1Host"), "a");
    EXPECT_EQ(context.getString("Network", "Destination2Host"), "b");
    EXPECT_FALSE(context.getOptionalString("Network", "Destination3Host"));
    for (const char* n : {"1", "2"}) {
        const std::string group = std::string("Destination") + n;
        EXPECT_EQ(context.getNumber("Network", group + "SocketType"), 1u);
        EXPECT_EQ(context.getNumber("Network", group + "Port"), 514u);
        // The single format number of a group is made from two old settings: Syslog 1 with
        // SyslogHeaderFormat 2 gives 5. The registry test of the older layout has Syslog 1 with
        // header format 0 and gets 1.
        EXPECT_EQ(context.getNumber("Network", group + "Format"), 5u);
        EXPECT_EQ(context.getString("Network", group + "Delimiter"), "|");
        EXPECT_EQ(context.getString("Network", group + "TLSAuthKey"), "");
        // The keys of a group were not in the source but are made by the conversion, so it has to
        // mark them valid itself. All six are checked for both groups, since a new key added to
        // the conversion is easily left without its mark.
        for (const char* suffix : {"Host", "SocketType", "Format", "Delimiter", "Port", "TLSAuthKey"}) {
            EXPECT_TRUE(context.validKeys.count("Network." + group + suffix)) << group << suffix;
        }
    }
}

TEST(AgentSettingsSchema, ObjectivesAreRenumberedFromOne)
{
    OrvaneTest::ScopedHostFacts scoped(oneStaticAdapter());
    TestAgentSettings settings;
    OrvaneTest::MemorySettingsSource source;
    Velto::SettingsLoadContext context(pt::ptree(), false, false, pt::ptree(), source);
    // The list starts at 0 and has a gap at 2, so 0, 1, 3 must become 1, 2, 3 in the same order.
    // The value of Objective0 goes to Objective1 while that name still holds another value, so a
    // renumbering that writes as it reads would lose "one".
    context.putString("Objective", "Objective0", "zero");
    context.putString("Objective", "Objective1", "one");
    context.putString("Objective", "Objective3", "three");
    settings.validateObjectives(context);
    EXPECT_EQ(context.getString("Objective", "Objective1"), "zero");
    EXPECT_EQ(context.getString("Objective", "Objective2"), "one");
    EXPECT_EQ(context.getString("Objective", "Objective3"), "three");
    EXPECT_FALSE(context.getOptionalString("Objective", "Objective0"));
    EXPECT_TRUE(context.validKeys.count("Objective.Objective1"));
    EXPECT_TRUE(context.validKeys.count("Objective.Objective2"));
}

TEST_F(AgentSettingsRegistry, OlderLocalLayoutIsRecognisedUpgradedAndSavedInTheCurrentLayout)
{
    // SetUp has already put SyslogPriority 5, a key of the current layout, into this layer. The
    // older Network.Destination still decides the generation, and the priority ends as 6, taken
    // from SyslogDest 134, not as the 5 that stood there.
    RegistrySeed(kLocal, "Network")
        .text("Destination", "collector.example.org,backup.example.org")
        .dword("SocketType", 1)
        .dword("DestPort", 514)
        .dword("Syslog", 1)
        .dword("SyslogHeaderFormat", 0)
        .dword("SyslogDest", 134)
        .dword("SyslogDynamicCritic", 0)
        .dword("RateLimit", 0);
    RegistrySeed(kLocal, "Config").dword("AgentLog", 2);
    RegistrySeed(kLocal, "Remote").dword("WebHttps", 1).dword("EnableCookies", 1);
    Agent agent;
    ASSERT_TRUE(agent.settings->load(0));

    EXPECT_EQ(agent.get("Network", "Destination1Host"), "collector.example.org");
    EXPECT_EQ(agent.get("Network", "Destination2Host"), "backup.example.org");
    EXPECT_EQ(agent.get("Network", "Destination1Port"), "514");
    EXPECT_EQ(agent.get("Network", "Destination1SocketType"), "1");
    EXPECT_EQ(agent.get("Network", "Destination1Format"), "1");
    EXPECT_EQ(agent.get("Network", "SyslogFacility"), "16");
    EXPECT_EQ(agent.get("Network", "SyslogPriority"), "6");
    EXPECT_EQ(agent.get("Network", "RateLimit"), "1000000");
    EXPECT_EQ(agent.get("Config", "AgentLog"), "9");
    // Uses value and not get, as the point is that the old key no longer exists in the merged
    // settings.
    EXPECT_FALSE(agent.value("Network", "Destination"));

    const auto outputs = agent.settings->getDestinations();
    ASSERT_EQ(outputs.size(), 2u);
    EXPECT_EQ(outputs[0].network.host, "collector.example.org");

    ASSERT_TRUE(agent.settings->save());
    // Saving has to delete the old keys from the hive besides writing the new ones. If Destination
    // stayed, the next load would take the layer for generation 4000 and convert values that are
    // already converted.
    EXPECT_FALSE(OrvaneTest::registryText(kLocal, "Network", "Destination"));
    EXPECT_FALSE(OrvaneTest::registryText(kLocal, "Network", "SyslogDest"));
    EXPECT_FALSE(OrvaneTest::registryText(kLocal, "Remote", "WebHttps"));
    EXPECT_EQ(OrvaneTest::registryText(kLocal, "Network", "Destination2Host"), std::string("backup.example.org"));
    EXPECT_EQ(OrvaneTest::registryText(kLocal, "Config", "AgentLog"), std::string("9"));

    // The saved layer is now of the current generation and loads to the same settings.
    Agent again;
    ASSERT_TRUE(again.settings->load(0));
    EXPECT_EQ(again.get("Network", "Destination2Host"), "backup.example.org");
    // This value would show a second upgrade: the first one turned level 2 into 9, and the table
    // turns 9 into 3.
    EXPECT_EQ(again.get("Config", "AgentLog"), "9");
}

// ----- key acceptance ---------------------------------------------------------------------------

TEST(AgentSettingsAcceptance, LocalOnlyKeysComeOnlyFromTheLocalLayer)
{
    OrvaneTest::ScopedHostFacts scoped(oneStaticAdapter());
    TestAgentSettings settings;
    // Keys that describe this one host, its state or the secrets it works with. A value for them
    // in a shared layer would give many agents the same name, ID or key material, so acceptKey
    // turns it down for each layer but LR. A new key of this sort belongs in this list too.
    const struct {
        const char* section;
        const char* key;
    } localOnly[] = {
        {"Config", "Clientname"},   {"Config", "HostIP"},       {"Config", "HostGUID"},
        {"Config", "EventSourceId"}, {"State", "AgentID"},       {"State", "KOVCToken"},
        {"Network", "CacheSize"},   {"Config", "ValueKeyMask"}, {"Config", "LegacyKOVAuthKey"},
        {"Config", "InfExportMask"}, {"Config", "InstallationKeyBase"}, {"Config", "AuthExchangeMask"},
        {"Config", "UpgradeSignerKey"}, {"Config", "UpgradeSignerPrefix"},
    };
    for (const auto& entry : localOnly) {
        for (const char* layer : {"Remote", "SGP", "AGP"}) {
            EXPECT_FALSE(settings.acceptKey(entry.section, entry.key, std::string(layer)))
                << entry.section << "." << entry.key << " from " << layer;
        }
        EXPECT_TRUE(settings.acceptKey(entry.section, entry.key, std::string("LR"))) << entry.section << "." << entry.key;
    }
    // The counterpart: these keys are taken from every layer. EventSourceIdType begins with the
    // name of the local-only EventSourceId, so the rule has to compare whole names and not
    // beginnings.
    for (const char* layer : {"Remote", "SGP", "AGP", "LR"}) {
        EXPECT_TRUE(settings.acceptKey("Network", "CheckTime", std::string(layer)));
        EXPECT_TRUE(settings.acceptKey("Config", "EventSourceIdType", std::string(layer)));
    }
}

TEST(AgentSettingsAcceptance, ModuleConfigurationsAreAskedFirst)
{
    OrvaneTest::ScopedHostFacts scoped(oneStaticAdapter());
    TestAgentSettings settings;
    auto module = std::make_shared<RecordingModule>();
    settings.addModuleConfiguration("LogAudit", module);
    // The module's refusal is enough to reject the key, even for the local layer, from which the
    // settings' own rules accept the keys tested above. When the module agrees, as for AGP, the
    // key goes through.
    EXPECT_FALSE(settings.acceptKey("Filter", "Filter1", std::string("LR")));
    EXPECT_TRUE(settings.acceptKey("Filter", "Filter1", std::string("AGP")));

    settings.lockedClear();
    EXPECT_EQ(module->clears, 1);
}

TEST_F(AgentSettingsRegistry, SuperGroupPolicyOutputsShutOutLowerLayersAsWholeGroups)
{
    // Merged path by path, the local group 10 ("Destination10…") sorts before every key of the
    // policy's groups 1 and 2; it must not slip in all the same.
    RegistrySeed(kSgp, "Network")
        .text("Destination1Host", "policy-one.example.org")
        .text("Destination2Host", "policy-two.example.org");
    // This layer has three groups where the stronger policy has two. If groups were merged one by
    // one, agp3 would appear as Destination3, which the loop over 3 to 10 would catch.
    RegistrySeed(kAgp, "Network").text("Destination1Host", "agp.example.org").text("Destination2Host", "agp2.example.org")
        .text("Destination3Host", "agp3.example.org");
    {
        RegistrySeed local(kLocal, "Network");
        local.dword("SyslogPriority", 5).text("FileOutput1FileName", "/var/log/local.log");
        // Ten groups are needed to get a two-digit number. As text, Destination10Host sorts before
        // Destination1Host, because the digit 0 comes before the letter H, so a merge in key order
        // meets group 10 first.
        for (int n = 1; n <= 10; ++n) {
            local.text("Destination" + std::to_string(n) + "Host", "local" + std::to_string(n) + ".example.org");
        }
    }
    Agent agent;
    ASSERT_TRUE(agent.settings->load(0));

    EXPECT_EQ(agent.get("Network", "Destination1Host"), "policy-one.example.org");
    EXPECT_EQ(agent.get("Network", "Destination2Host"), "policy-two.example.org");
    for (int n = 3; n <= 10; ++n) {
        EXPECT_FALSE(agent.value("Network", "Destination" + std::to_string(n) + "Host")) << n;
        // The port is checked besides the host because a group has several keys. A group shut out
        // must not leave part of itself behind or be filled up with defaults.
        EXPECT_FALSE(agent.value("Network", "Destination" + std::to_string(n) + "Port")) << n;
    }
    const auto outputs = agent.settings->getDestinations();
    // Two network outputs of the policy plus the one local file output. The file output comes
    // last, after the network outputs.
    ASSERT_EQ(outputs.size(), 3u);
    EXPECT_EQ(outputs[0].network.host, "policy-one.example.org");
    EXPECT_EQ(outputs[1].network.host, "policy-two.example.org");
    EXPECT_EQ(outputs[2].kind, Velto::OutputConfig::FileKind);
    EXPECT_TRUE(agent.settings->hasIgnoredLocalNetworkDestinations());
    // File outputs are another kind: the local ones stay.
    EXPECT_EQ(agent.get("Network", "FileOutput1FileName"), "/var/log/local.log");
    EXPECT_FALSE(agent.settings->hasIgnoredLocalFileDestinations());

    // Saving writes none of the policy's destinations into the local layer, whose own groups stay
    // as they were for the day the policy goes.
    ASSERT_TRUE(agent.settings->save());
    // The merged settings hold policy-one under this very name, so writing them out as they are
    // would overwrite the local value. The hive must still hold local1 after the save.
    EXPECT_EQ(OrvaneTest::registryText(kLocal, "Network", "Destination1Host"), std::string("local1.example.org"));
    EXPECT_EQ(OrvaneTest::registryText(kLocal, "Network", "Destination2Host"), std::string("local2.example.org"));
    EXPECT_EQ(OrvaneTest::registryText(kLocal, "Network", "Destination10Host"), std::string("local10.example.org"));
    EXPECT_EQ(OrvaneTest::registryText(kLocal, "Network", "FileOutput1FileName"), std::string("/var/log/local.log"));
}

TEST_F(AgentSettingsRegistry, RemoteLayerKeysAreAlwaysAccepted)
{
    // The policy's group 10 sorts before the remote layer's group 1; the remote group still counts.
    {
        RegistrySeed policy(kSgp, "Network");
        for (int n = 1; n <= 10; ++n) {
            policy.text("Destination" + std::to_string(n) + "Host", "policy" + std::to_string(n) + ".example.org");
        }
    }
    // One remote group against ten from the policy. Unlike the local groups in the test before, it
    // is neither shut out by the policy nor shuts the policy out: it replaces group 1, and group
    // 10 of the policy remains, as the last check shows.
    RegistrySeed(kRemote, "Network").text("Destination1Host", "remote.example.org").dword("Destination1Port", 1514);
    Agent agent;
    ASSERT_TRUE(agent.settings->load(0));
    EXPECT_EQ(agent.get("Network", "Destination1Host"), "remote.example.org");
    EXPECT_EQ(agent.get("Network", "Destination1Port"), "1514");
    EXPECT_EQ(agent.settings->lockedGetKeySource("Network", "Destination1Port"), "Remote");
    EXPECT_EQ(agent.get("Network", "Destination10Host"), "policy10.example.org");
}

TEST_F(AgentSettingsRegistry, HostIdentityStateAndCacheSizeStayLocal)
{
    // HostIP and Clientname are refused from the policy. The address expected below comes from the
    // fake adapter, and the name from the local layer.
    RegistrySeed(kAgp, "Config").text("HostIP", "192.0.2.99").text("Clientname", "policy-name");
    // The two keys stand side by side on purpose. CheckTime 900 arrives, which proves that the
    // remote layer was read, so CacheSize staying at 500000 instead of 777 is a refusal and not a
    // layer that was skipped.
    RegistrySeed(kRemote, "Network").dword("CacheSize", 777).dword("CheckTime", 900);
    RegistrySeed(kRemote, "State").text("AgentID", "remote-id");
    RegistrySeed(kLocal, "Config").text("Clientname", "local-name");
    RegistrySeed(kLocal, "Network").dword("SyslogPriority", 5);
    RegistrySeed(kLocal, "State").text("AgentID", "6b1f3c2e-4d5a-4e6f-8a9b-0c1d2e3f4a5b");
    Agent agent;
    ASSERT_TRUE(agent.settings->load(0));
    EXPECT_EQ(agent.get("Config", "HostIP"), "10.0.0.5");
    EXPECT_EQ(agent.get("Config", "Clientname"), "local-name");
    EXPECT_EQ(agent.get("Network", "CacheSize"), "500000");
    EXPECT_EQ(agent.get("Network", "CheckTime"), "900");
    EXPECT_EQ(agent.settings->getAgentID(), "6b1f3c2e-4d5a-4e6f-8a9b-0c1d2e3f4a5b");
    // A client name, when there is one, serves as the host identity. With neither a name nor
    // UseHostIP the fully qualified host name is used, as the host identity test shows.
    EXPECT_EQ(agent.settings->getHostIdentity(), "local-name");
}

// ----- the INF export's values -------------------------------------------------------------------

TEST_F(AgentSettingsRegistry, InfExportSecretsAreTheBuiltInValuesUntilTheLocalLayerHoldsOthers)
{
    // Sixty-four hexadecimal digits, the form a mask must have. The mask seeded into the other
    // layers has that form too, so it is turned down for where it comes from and not for how it
    // looks.
    const std::string localMask(64, 'D');
    const std::string localText = "Local installation text";
    // Every other layer is recognised (its HeartBeat counts) but its copy of the two values is not.
    for (const std::string& layer : {kRemote, kSgp, kAgp}) {
        RegistrySeed(layer, "Network").dword("SyslogPriority", 5);
        RegistrySeed(layer, "Config")
            .text("InfExportMask", std::string(64, 'E'))
            .text("InstallationKeyBase", "Policy installation text");
    }
    RegistrySeed(kAgp, "Config").dword("HeartBeat", 45);

    Agent agent;
    // Before any load, and after one with nothing in the local layer: the built-in values.
    Velto::InfExportSecrets secrets = agent.settings->getInfExportSecrets();
    EXPECT_EQ(secrets.mask, Velto::CipherDefaults::infExportMask);
    EXPECT_EQ(secrets.installationKeyBase, Velto::CipherDefaults::installationKeyBase);
    ASSERT_TRUE(agent.settings->load(0));
    EXPECT_EQ(agent.get("Config", "HeartBeat"), "45");
    secrets = agent.settings->getInfExportSecrets();
    EXPECT_EQ(secrets.mask, Velto::CipherDefaults::infExportMask);
    EXPECT_EQ(secrets.installationKeyBase, Velto::CipherDefaults::installationKeyBase);

    // The local layer's values count once loaded.
    RegistrySeed(kLocal, "Config").text("InfExportMask", localMask).text("InstallationKeyBase", localText);
    // The same object is loaded a second time. The values must come from the layer as it is now,
    // and nothing kept from the first load may stand in their way.
    ASSERT_TRUE(agent.settings->load(0));
    secrets = agent.settings->getInfExportSecrets();
    EXPECT_EQ(secrets.mask, localMask);
    EXPECT_EQ(secrets.installationKeyBase, localText);

    // Neither value shows in a dump.
    const std::string dump = agent.settings->toString();
    // The texts from the refused layers are searched for as well, so a refused value does not
    // reach the dump by another way, for instance as a note on what was ignored.
    for (const std::string& secret : {localMask, localText, std::string(64, 'E'), std::string("Policy installation text")}) {
        EXPECT_EQ(dump.find(secret), std::string::npos) << secret;
    }
    // As with the agent key, the name remains listed and only the value is hidden, which also
    // shows that the searches ran over a dump that has this setting in it.
    EXPECT_NE(dump.find("Config.InfExportMask"), std::string::npos) << dump;

    // A mask that is no mask falls back to the built-in one.
    RegistrySeed(kLocal, "Config").text("InfExportMask", "not-a-mask");
    ASSERT_TRUE(agent.settings->load(0));
    EXPECT_EQ(agent.settings->getInfExportSecrets().mask, Velto::CipherDefaults::infExportMask);
    // The two values are judged separately: the bad mask is replaced by the built-in one, while
    // the local text loaded with it stays in force.
    EXPECT_EQ(agent.settings->getInfExportSecrets().installationKeyBase, localText);
}

TEST_F(AgentSettingsRegistry, AuthExchangeMaskIsTheBuiltInValueUntilTheLocalLayerHoldsAnother)
{
    // Reads the mask from the finished output and not from the setting, so the test covers the
    // whole way from the layer to the place where the mask is used. readOutputs wants the lock
    // held by the caller. The marker text makes a missing output fail the comparison instead of
    // reading past an empty vector.
    const auto tlsAuthOutputMask = [](Agent& agent) {
        SettingsLock lock(*agent.settings);
        std::vector<Velto::OutputConfig> outputs;
        agent.settings->readOutputs(lock, outputs);
        return outputs.empty() ? std::string("<no output>") : outputs[0].network.authExchangeMask;
    };
    const std::string localMask(64, 'D');
    RegistrySeed(kLocal, "Network").text("Destination1Host", "collector.example.org").dword("Destination1SocketType", 3);
    RegistrySeed(kAgp, "Config").text("AuthExchangeMask", std::string(64, 'E'));

    Agent agent;
    ASSERT_TRUE(agent.settings->load(0));
    // The policy's mask has a proper form, so the built-in value here shows that the layer was
    // refused, not that the value was malformed.
    EXPECT_EQ(tlsAuthOutputMask(agent), Velto::CipherDefaults::authExchangeMask);

    RegistrySeed(kLocal, "Config").text("AuthExchangeMask", localMask);
    ASSERT_TRUE(agent.settings->load(0));
    EXPECT_EQ(tlsAuthOutputMask(agent), localMask);
    EXPECT_EQ(agent.settings->toString().find(localMask), std::string::npos);

    RegistrySeed(kLocal, "Config").text("AuthExchangeMask", "not-a-mask");
    ASSERT_TRUE(agent.settings->load(0));
    EXPECT_EQ(tlsAuthOutputMask(agent), Velto::CipherDefaults::authExchangeMask);
}

// ----- the agent key on first run ---------------------------------------------------------------

TEST_F(AgentSettingsRegistry, FreshInstallationKeepsTheCandidateAndMarksItselfInstalled)
{
    Agent agent;
    ASSERT_TRUE(agent.settings->load(0));
    EXPECT_EQ(agent.get("Config", "Installed"), "1");
    // No agent key is stored, so the candidate made in the constructor becomes the agent key. The
    // default manager key was encrypted under the candidate's value key and therefore still opens
    // without being encrypted again.
    EXPECT_EQ(agent.get("Config", "AgentKey"), agent.settings->candidate());
    ASSERT_TRUE(agent.settings->save());
    EXPECT_EQ(OrvaneTest::registryText(kLocal, "Config", "AgentKey"), agent.settings->candidate());
    EXPECT_EQ(OrvaneTest::registryText(kLocal, "Config", "Installed"), std::string("1"));
    // Reads the hive and not the settings, so it shows that the manager key saved there belongs to
    // the agent key saved beside it.
    EXPECT_EQ(decrypt(*OrvaneTest::registryText(kLocal, "KOV", "KOV1AuthKey"), agent.settings->getEncryptionKey()),
              "STOCK_LINK_WORD__MINE_BE_REVISED");
}

TEST_F(AgentSettingsRegistry, StoredAgentKeyIsReplacedOnFirstRunWhenAValueOpensUnderIt)
{
    const std::string storedKey(64, 'C');
    const std::string storedValueKey = Velto::deriveKey(storedKey, 32, Velto::CipherDefaults::valueKeyMask);
    // Installed 0 beside a stored agent key means that the first-run step is still to come. The
    // manager key below is encrypted under the value key of that stored agent key, which is the
    // value that makes the step replace the key.
    RegistrySeed(kLocal, "Config").text("AgentKey", storedKey).dword("Installed", 0);
    RegistrySeed(kLocal, "KOV")
        .text("KOV1IP", "manager.example.org")
        .text("KOV1AuthKey", AES256CipherAuth("manager-secret", storedValueKey, false).serialize());
    Agent agent;
    ASSERT_TRUE(agent.settings->load(0));

    const std::string agentKey = agent.get("Config", "AgentKey");
    EXPECT_NE(agentKey, storedKey);
    // Neither the stored key nor the candidate is used: the step makes a third key. Code that
    // needs the agent key after a load must therefore ask the settings for it and not hold on to
    // an earlier one.
    EXPECT_NE(agentKey, agent.settings->candidate());
    EXPECT_EQ(agent.get("Config", "Installed"), "1");
    EXPECT_EQ(agent.settings->getEncryptionKey(), Velto::deriveKey(agentKey, 32, Velto::CipherDefaults::valueKeyMask));
    EXPECT_EQ(agent.settings->getKOVAuthKey(), "manager-secret");
    // The stored text must have been opened with the old value key and encrypted again under the
    // new one before the old key was dropped. Changing the agent key first would leave the secret
    // unreadable.
    EXPECT_EQ(decrypt(agent.get("KOV", "KOV1AuthKey"), agent.settings->getEncryptionKey()), "manager-secret");
    const auto targets = agent.settings->getObjectives();
    ASSERT_EQ(targets.size(), 1u);
    EXPECT_EQ(targets[0].authKey, "manager-secret");
    EXPECT_EQ(targets[0].host, "manager.example.org");
    // The seed names only the address and the key of the manager, so port and protocol are the
    // defaults.
    EXPECT_EQ(targets[0].port, 6262);
    EXPECT_EQ(targets[0].protocol, Velto::TLS);
}

TEST_F(AgentSettingsRegistry, StoredAgentKeyStaysWhenNoValueOpensUnderIt)
{
    const std::string storedKey(64, 'C');
    RegistrySeed(kLocal, "Config").text("AgentKey", storedKey).dword("Installed", 0);
    Agent agent;
    ASSERT_TRUE(agent.settings->load(0));
    // Nothing encrypted is stored, so there is no value that could open under the stored key, and
    // the key is kept. Installed still becomes 1, so the step is done and does not come again at
    // the next load.
    EXPECT_EQ(agent.get("Config", "AgentKey"), storedKey);
    EXPECT_EQ(agent.get("Config", "Installed"), "1");
    EXPECT_EQ(agent.settings->getEncryptionKey(), Velto::deriveKey(storedKey, 32, Velto::CipherDefaults::valueKeyMask));
    // The default manager key, made under the candidate's value key, now holds the placeholder under
    // the stored key's value key.
    EXPECT_EQ(agent.settings->getKOVAuthKey(), "STOCK_LINK_WORD__MINE_BE_REVISED");
}

TEST_F(AgentSettingsRegistry, FirstRunIsSkippedWhileConfigIsReadOnly)
{
    const std::string storedKey(64, 'C');
    const std::string storedValueKey = Velto::deriveKey(storedKey, 32, Velto::CipherDefaults::valueKeyMask);
    // The value itself does not matter. A Config key in a group policy layer makes the section
    // read-only, and the first-run step would have to write both AgentKey and Installed there.
    RegistrySeed(kAgp, "Config").dword("HeartBeat", 5);
    RegistrySeed(kLocal, "Config").text("AgentKey", storedKey).dword("Installed", 0);
    RegistrySeed(kLocal, "KOV")
        .text("KOV1IP", "manager.example.org")
        .text("KOV1AuthKey", AES256CipherAuth("manager-secret", storedValueKey, false).serialize());
    Agent agent;
    ASSERT_TRUE(agent.settings->load(0));
    // Apart from the policy this is the setup in which the agent key is replaced. Here the key and
    // the mark both stay as they were, so the step is still pending, and the manager key remains
    // readable because the stored key was not exchanged under it.
    EXPECT_EQ(agent.get("Config", "Installed"), "0");
    EXPECT_EQ(agent.get("Config", "AgentKey"), storedKey);
    EXPECT_EQ(agent.settings->getKOVAuthKey(), "manager-secret");
}

TEST_F(AgentSettingsRegistry, PlainManagerKeyIsMigratedToItsEncryptedForm)
{
    // With Installed at 1 the first-run step does not run. The encryption seen below is therefore
    // the work of the migration during a normal load.
    RegistrySeed(kLocal, "Config").dword("Installed", 1);
    RegistrySeed(kLocal, "KOV")
        .text("KOV1IP", "manager.example.org")
        .text("KOV1AuthKey", "plain-manager-key")
        .text("KOV2AuthKey", "plain-second");
    RegistrySeed(kLocal, "Network")
        .text("Destination1Host", "collector.example.org")
        .text("Destination1TLSAuthKey",
              Velto::aes256EncryptHex("legacy-tls", Velto::CipherDefaults::legacyTLSAuthKey, ""));
    Agent agent;
    ASSERT_TRUE(agent.settings->load(0));
    const std::string valueKey = agent.settings->getEncryptionKey();

    const std::string stored = agent.get("KOV", "KOV1AuthKey");
    EXPECT_TRUE(AES256CipherAuth::isValidSerializedString(stored));
    EXPECT_EQ(decrypt(stored, valueKey), "plain-manager-key");
    EXPECT_EQ(agent.settings->getKOVAuthKey(), "plain-manager-key");
    // This value took the older form under the legacy TLS key, while the manager key was plain
    // text. Both end up under the same value key.
    EXPECT_EQ(decrypt(agent.get("Network", "Destination1TLSAuthKey"), valueKey), "legacy-tls");

    ASSERT_TRUE(agent.settings->save());
    // The save writes the very text that the load produced and does not encrypt it once more on
    // the way out.
    EXPECT_EQ(OrvaneTest::registryText(kLocal, "KOV", "KOV1AuthKey"), stored);
    EXPECT_EQ(OrvaneTest::registryText(kLocal, "KOV", "KOV1AuthKey")->find("plain-manager-key"), std::string::npos);
    // The later manager groups are no less secret: the hive keeps none of them in plain text either.
    const std::string second = OrvaneTest::registryText(kLocal, "KOV", "KOV2AuthKey").value_or("");
    EXPECT_EQ(second.find("plain-second"), std::string::npos);
    // The second group has a key but no address, so it names no manager that could be used. Its
    // key is encrypted all the same.
    EXPECT_EQ(decrypt(second, valueKey), "plain-second");
}

// ----- the placeholder keys across starts -------------------------------------------------------

// Every start makes a new agent-key candidate while the stored agent key stays: the placeholder keys,
// first encrypted under the candidate's value key, must open under the stored key's value key after
// each load, both as the default of the manager key and as the fallback of a destination's TLS key.
TEST_F(AgentSettingsRegistry, PlaceholderKeysOpenUnderTheValueKeyOfALaterStart)
{
    RegistrySeed(kLocal, "Network").text("Destination1Host", "collector.example.org").dword("Destination1Port", 6514);
    {
        // Plays the first start: it settles the agent key and saves the placeholders under its
        // value key. The block ends its life before the second start begins.
        Agent first;
        ASSERT_TRUE(first.settings->load(0));
        ASSERT_TRUE(first.settings->save());
    }

    Agent second;
    ASSERT_TRUE(second.settings->load(0));
    const std::string valueKey = second.settings->getEncryptionKey();
    // Makes sure that the test has the case it is about. If the candidate and the stored key were
    // the same, placeholders left under the candidate's value key would open too, and the checks
    // below would prove nothing.
    ASSERT_NE(second.get("Config", "AgentKey"), second.settings->candidate());
    EXPECT_EQ(decrypt(second.settings->defaultAuthKey().serialize(), valueKey), "STOCK_LINK_WORD__MINE_BE_REVISED");
    EXPECT_EQ(decrypt(second.settings->defaultTLSAuthKey().serialize(), valueKey),
              "STOCK_PXN_LINK_WORD__MINE_BE_REVISED");

    // A source that names the manager and a destination without their keys gets the placeholders.
    OrvaneTest::MemorySettingsSource received(false, "Received");
    received.set("Network", "SyslogPriority", "5")
        .set("Network", "Destination1Host", "collector.example.org")
        .set("KOV", "KOV1IP", "manager.example.org");
    ASSERT_TRUE(second.settings->importFrom(received, false, false));
    {
        // The lock is held only for the calls that take it as an argument. The block ends before
        // getKOVAuthKey, which is called without one. Code that already holds the lock uses
        // getKOVAuthKeyUnlocked, as further down.
        SettingsLock lock(*second.settings);
        std::vector<Velto::OutputConfig> outputs;
        second.settings->readOutputs(lock, outputs);
        ASSERT_FALSE(outputs.empty());
        EXPECT_EQ(outputs[0].network.tlsAuthKey, "STOCK_PXN_LINK_WORD__MINE_BE_REVISED");
        EXPECT_EQ(second.settings->getDestinationAuthKey(lock, 1), "STOCK_PXN_LINK_WORD__MINE_BE_REVISED");
    }
    EXPECT_EQ(second.settings->getKOVAuthKey(), "STOCK_LINK_WORD__MINE_BE_REVISED");

    // Without any value the manager key is its default, which opens under the same value key.
    {
        SettingsLock lock(*second.settings);
        // Clearing removes the imported manager key, so what is read next is the default itself.
        // That default must have been moved to the stored key's value key, not only the copy that
        // the load put into the settings.
        second.settings->clear(lock);
        EXPECT_EQ(second.settings->getKOVAuthKeyUnlocked(lock), "STOCK_LINK_WORD__MINE_BE_REVISED");
    }
}

// Exporting a configuration whose destination has no TLS key of its own re-keys the placeholder
// without complaint, in both document forms.
TEST_F(AgentSettingsRegistry, ExportAfterALaterStartOpensThePlaceholderKeys)
{
    RegistrySeed(kLocal, "Network").text("Destination1Host", "collector.example.org");
    {
        Agent first;
        ASSERT_TRUE(first.settings->load(0));
        ASSERT_TRUE(first.settings->save());
    }
    // The settings as an import leaves them: no TLS key of the destination's own, and the first-run
    // step still to come (the stored manager key opens under the stored agent key, so it re-keys).
    RegistrySeed(kLocal, "Network").remove("Destination1TLSAuthKey");
    // Sets the first-run step going again on the second start. The saved manager key opens under
    // the saved agent key, so the agent key is replaced, and the defaults have to follow it to the
    // new value key.
    RegistrySeed(kLocal, "Config").dword("Installed", 0);

    // Created before the load so that it records messages from the load, the re-keying and both
    // exports. The check for decryption complaints further down covers all of them.
    OrvaneTest::CryptoTestLog log;
    Agent second;
    ASSERT_TRUE(second.settings->load(0));
    EXPECT_NE(second.get("Config", "AgentKey"), second.settings->candidate());
    // The formatter gets a plain pointer to the settings, and the buffer source is built over the
    // formatter. Both must be gone before the settings are, which the order of declaration ensures
    // here.
    Velto::AgentJSONConfigFormatter json(second.settings.get());
    Velto::BufferSource jsonDocument(json);
    ASSERT_TRUE(second.settings->exportTo(jsonDocument));
    Velto::AgentINFConfigFormatter inf(second.settings.get(), "LocalSystem", "");
    Velto::BufferSource infDocument(inf);
    ASSERT_TRUE(second.settings->exportTo(infDocument));
    EXPECT_FALSE(log.contains("cannot be decrypted"));
    // Both placeholder texts begin this way, so one search covers the manager key and the TLS key:
    // neither may appear in plain text in a document.
    EXPECT_EQ(jsonDocument.getText().find("STOCK_"), std::string::npos);
    EXPECT_EQ(infDocument.getText().find("STOCK_"), std::string::npos);
}

// ----- repeated imports -------------------------------------------------------------------------

// An import saves the document as the local layer, filling what it lacks from the defaults, and
// leaves Installed 0, so the next start re-keys its live settings before it imports again. However
// often a document without a manager section is imported, with or without an agent key of its own,
// the manager key saved beside the agent key must open under it.
TEST_F(AgentSettingsRegistry, RepeatedImportsWithoutAManagerSectionKeepTheManagerKeyReadable)
{
    // Six scenarios, with and without an agent key in the document and with one to three imports.
    // Repetition matters because each start works on what the import before it saved: an agent key
    // and a manager key that no longer match would show only at a later start.
    for (const bool ownAgentKey : {false, true}) {
        for (const int imports : {1, 2, 3}) {
            SCOPED_TRACE(std::string(ownAgentKey ? "own agent key, " : "no agent key, ") + std::to_string(imports) +
                         " imports");
            clearLayers();
            RegistrySeed(kLocal, "Network").dword("SyslogPriority", 5);
            for (int i = 0; i < imports; ++i) {
                // A new object for each import, as if the agent had been started again, so each
                // pass has another candidate and re-keys the layer that the last pass saved.
                Agent agent;
                ASSERT_TRUE(agent.settings->load(0));
                OrvaneTest::MemorySettingsSource document(false, "document");
                document.set("Network", "Destination1Host", "127.0.0.1").set("Config", "HeartBeat", "60");
                if (ownAgentKey) {
                    // The same key every time. The start before the second import has already
                    // replaced it in the live settings, and the document then brings it back, so
                    // the manager key has to change its value key along with it.
                    document.set("Config", "AgentKey", std::string(64, 'D'));
                }
                ASSERT_TRUE(agent.settings->importFrom(document, true, false));
                ASSERT_TRUE(agent.settings->save());
            }
            const auto agentKey = OrvaneTest::registryText(kLocal, "Config", "AgentKey");
            const auto managerKey = OrvaneTest::registryText(kLocal, "KOV", "KOV1AuthKey");
            ASSERT_TRUE(agentKey && managerKey);
            // The value key is derived from the agent key found in the hive and not asked from a
            // settings object. This checks that the two saved values fit each other without help
            // from anything still in memory.
            EXPECT_EQ(decrypt(*managerKey, Velto::deriveKey(*agentKey, 32, Velto::CipherDefaults::valueKeyMask)),
                      "STOCK_LINK_WORD__MINE_BE_REVISED");

            // Created only now, so it holds the messages of this last start and none from the
            // imports.
            OrvaneTest::CryptoTestLog log;
            Agent later;
            ASSERT_TRUE(later.settings->load(0));
            EXPECT_FALSE(log.contains("cannot be decrypted"));
            EXPECT_EQ(later.settings->getKOVAuthKey(), "STOCK_LINK_WORD__MINE_BE_REVISED");
        }
    }
}

// ----- host identity ----------------------------------------------------------------------------

TEST_F(AgentSettingsRegistry, HostIdentityFollowsTheSettingsAndTheAdapters)
{
    {
        // UseHostIP 0 and no client name: the fully qualified name.
        Agent agent;
        // This case has to come first. The blocks share one hive, and from the second block on
        // UseHostIP is set. Each later block writes all three of its keys again, so nothing of the
        // block before remains in them.
        ASSERT_TRUE(agent.settings->load(0));
        EXPECT_EQ(agent.settings->getHostIdentity(), "testhost.example.org");
    }
    {
        // The stored address of the stored adapter is the identity, and nothing is written.
        RegistrySeed(kLocal, "Config").dword("UseHostIP", 1).text("HostIP", "10.0.0.5").text("HostGUID", "{eth0}");
        Agent agent;
        ASSERT_TRUE(agent.settings->load(0));
        EXPECT_EQ(agent.settings->getHostIdentity(), "10.0.0.5");
        // The source is the local layer still, so the address was kept as loaded. Had the settings
        // written it anew, the same text would be reported from elsewhere.
        EXPECT_EQ(agent.settings->lockedGetKeySource("Config", "HostIP"), "LR");
    }
    {
        // The stored adapter has one other address now: it becomes the host address.
        RegistrySeed(kLocal, "Config").dword("UseHostIP", 1).text("HostIP", "10.9.9.9").text("HostGUID", "{eth1}");
        auto facts = std::make_shared<OrvaneTest::FakeHostFacts>();
        facts->adapterList.push_back(OrvaneTest::ethernet("eth1", {"10.1.2.3"}, true));
        Agent agent(facts);
        ASSERT_TRUE(agent.settings->load(0));
        EXPECT_EQ(agent.settings->getHostIdentity(), "10.1.2.3");
        EXPECT_EQ(agent.get("Config", "HostIP"), "10.1.2.3");
    }
    {
        // The stored adapter is gone; only a DHCP adapter: its first address is taken.
        RegistrySeed(kLocal, "Config").dword("UseHostIP", 1).text("HostIP", "10.9.9.9").text("HostGUID", "{gone}");
        auto facts = std::make_shared<OrvaneTest::FakeHostFacts>();
        facts->adapterList.push_back(OrvaneTest::ethernet("dhcp0", {"172.16.1.2", "172.16.1.3"}, true));
        Agent agent(facts);
        ASSERT_TRUE(agent.settings->load(0));
        EXPECT_EQ(agent.settings->getHostIdentity(), "172.16.1.2");
        // The adapter is stored along with the address. If only the address changed, the next load
        // would look for the lost adapter again.
        EXPECT_EQ(agent.get("Config", "HostGUID"), "{dhcp0}");
    }
    {
        // No address at all: the stored address stays (no waiting inside the load).
        RegistrySeed(kLocal, "Config").dword("UseHostIP", 1).text("HostIP", "10.9.9.9").text("HostGUID", "{gone}");
        Agent agent(std::make_shared<OrvaneTest::FakeHostFacts>());
        ASSERT_TRUE(agent.settings->load(0));
        EXPECT_EQ(agent.settings->getHostIdentity(), "10.9.9.9");
    }
}

TEST(AgentSettingsHost, AgentTokenIsTheFirstHardwareAddressOnceKnown)
{
    auto facts = std::make_shared<OrvaneTest::FakeHostFacts>();
    // With the adapters unreadable, the question below cannot itself compute and keep a token. An
    // answer that is not empty can then only stem from an earlier test.
    facts->adaptersOk = false;
    OrvaneTest::ScopedHostFacts scoped(facts);
    if (!Velto::AgentSettings::getAgentToken().empty()) {
        GTEST_SKIP() << "the process-wide token was computed by an earlier test of this process";
    }
    facts->adaptersOk = true;
    facts->adapterList.push_back(OrvaneTest::ethernet("eth0", {"10.0.0.5"}, false));
    // The failed attempt above must not have been remembered: once the adapters can be read, the
    // token is worked out after all.
    EXPECT_EQ(Velto::AgentSettings::getAgentToken(), "00-1A-2B-3C-4D-5E");
    facts->adapterList.clear();
    // The adapters are gone but the answer is the same, so a token once found is kept for the rest
    // of the process, across settings objects and across tests.
    EXPECT_EQ(Velto::AgentSettings::getAgentToken(), "00-1A-2B-3C-4D-5E");
}

// ----- registration and accessors ---------------------------------------------------------------

TEST_F(AgentSettingsRegistry, RegistrationRecordCarriesTheFixedTexts)
{
    auto facts = oneStaticAdapter();
    facts->adapterList.push_back(OrvaneTest::ethernet("eth1", {"10.0.0.6", "192.0.2.7"}, true));
    RegistrySeed(kLocal, "State").text("AgentID", "1b1f3c2e-4d5a-4e6f-8a9b-0c1d2e3f4a5b").text("KOVCToken", "tok");
    Agent agent(facts);
    ASSERT_TRUE(agent.settings->load(0));

    pt::ptree record;
    agent.settings->getRegistrationInfo(record);
    std::vector<std::string> keys;
    for (const auto& child : record) {
        keys.push_back(child.first);
    }
    // A property tree keeps its children in the order in which they were added, so this compares
    // the order of the fields as well as their names. A field added to the record has to be added
    // here at the same place.
    EXPECT_EQ(keys, (std::vector<std::string>{"name", "vendor", "os", "type", "hostname", "version", "agentToken",
                                              "staticName", "agentID", "configGroupID", "configGroupName",
                                              "masterConfigID", "masterConfigVersion", "KOVToken", "buildDate", "ips",
                                              "WebPort", "AccessKey", "Allow", "features", "supportedVersions"}));
    EXPECT_EQ(record.get<std::string>("vendor"), "QZ");
    EXPECT_EQ(record.get<std::string>("os"), "AGENT_OS_WINDOWS");
    EXPECT_EQ(record.get<std::string>("hostname"), "testhost.example.org");
    EXPECT_EQ(record.get<std::string>("agentToken"), "00-1A-2B-3C-4D-5E");
    EXPECT_EQ(record.get<std::string>("agentID"), "1b1f3c2e-4d5a-4e6f-8a9b-0c1d2e3f4a5b");
    EXPECT_EQ(record.get<std::string>("KOVToken"), "tok");
    EXPECT_EQ(record.get<std::string>("masterConfigVersion"), "0.0.0");
    EXPECT_EQ(record.get<std::string>("buildDate"), "2024-06-12");
    std::vector<std::string> ips;
    for (const auto& child : record.get_child("ips")) {
        ips.push_back(child.second.data());
    }
    // One flat list over all adapters in their order, static and DHCP alike, and with each address
    // of an adapter that has several.
    EXPECT_EQ(ips, (std::vector<std::string>{"10.0.0.5", "10.0.0.6", "192.0.2.7"}));
    EXPECT_EQ(record.get_child("features").front().second.data(), "TEST_LOG");
    const auto& ranges = record.get_child("supportedVersions");
    ASSERT_EQ(ranges.size(), 1u);
    const auto& range = ranges.front().second;
    // Each supported range is a list of two texts, the lowest version first and the highest last.
    ASSERT_EQ(range.size(), 2u);
    EXPECT_EQ(range.front().second.data(), "5.8.0");
    EXPECT_EQ(range.back().second.data(), "999.999.999");

    // Nothing of the agent key is sent.
    std::string all;
    // Held in a std::function because a lambda has no name by which to call itself. Capturing by
    // reference is what lets the body reach collect, which is still being initialised at that
    // point.
    std::function<void(const pt::ptree&)> collect = [&](const pt::ptree& node) {
        // Gathers the values at every depth, each followed by a line break so that the end of one
        // value and the start of the next cannot run together in the search.
        all += node.data() + "\n";
        for (const auto& child : node) {
            collect(child.second);
        }
    };
    collect(record);
    EXPECT_EQ(all.find(agent.get("Config", "AgentKey")), std::string::npos);
}

TEST(AgentSettingsAccessors, RestrictListStateAndEventSourceRecord)
{
    OrvaneTest::ScopedHostFacts scoped(oneStaticAdapter());
    OrvaneTest::MemorySettingsSource local(true);
    TestAgentSettings settings;
    // The source is passed as a plain pointer, so it has to outlive the settings. It is declared
    // before them and is therefore destroyed after them.
    settings.addSource(4, &local, "LR", 0);
    settings.lockedSetString("Remote", "RestrictIP", ",10.0.0.1, ,10.0.0.2 ");
    // Shows the order of the steps: the text is split at the commas, empty items are dropped, and
    // only then are blanks trimmed. The leading comma leaves nothing behind, while the single
    // blank between two commas survives as an empty entry. The blank after the last address is
    // trimmed.
    EXPECT_EQ(settings.getRestrictIPList(), (std::vector<std::string>{"10.0.0.1", "", "10.0.0.2"}));

    settings.setKOVCToken("abc");
    EXPECT_EQ(settings.getKOVCToken(), "abc");
    EXPECT_EQ(settings.getMasterConfigVersion(), "0.0.0");
    EXPECT_EQ(settings.getOSName(), "WINDOWS");
    EXPECT_EQ(Velto::AgentSettings::getBuildDate(), boost::gregorian::date(2024, 6, 12));

    settings.setEventSourceIdText("free-id");
    settings.setEventSourceIdType(1);
    std::string id;
    EXPECT_TRUE(settings.getEventSourceId(id));
    EXPECT_EQ(id, "free-id");

    // An unknown type clears the record; the setting keeps its number.
    settings.setEventSourceIdType(7);
    EXPECT_EQ(settings.getEventSourceIdInfo().type, 0);
    EXPECT_FALSE(settings.getEventSourceId(id));
    // The number 7 can still be read from the settings although the record was reset to type 0. A
    // caller that wants to know whether an ID is usable must ask the record.
    EXPECT_EQ(settings.lockedGetNumber("Config", "EventSourceIdType"), 7u);
}

TEST(AgentSettingsAccessors, AuditPolicyEntriesGetTheCurrentCriticalityForm)
{
    OrvaneTest::ScopedHostFacts scoped(oneStaticAdapter());
    OrvaneTest::MemorySettingsSource local(true);
    TestAgentSettings settings;
    settings.addSource(4, &local, "LR", 0);
    SettingsLock lock(settings);
    // Six numbers before the tab are a valid older form. They are kept, and four zeros are added
    // to make ten.
    EXPECT_EQ(settings.parseAuditPolicy(lock, "1,3,3,3,5,6\tpattern"), "1,3,3,3,5,6,0,0,0,0\tpattern");
    // A single number is too few, so the whole head is replaced by the default one and the 1 is
    // not kept. Without a tab, as in the next line, there is no head at all: the default is put in
    // front and the entire text becomes the pattern.
    EXPECT_EQ(settings.parseAuditPolicy(lock, "1\tpattern"), "0,4,4,4,0,1,0,0,0,0\tpattern");
    EXPECT_EQ(settings.parseAuditPolicy(lock, "9 no tab"), "0,4,4,4,0,1,0,0,0,0\t9 no tab");

    settings.setString(lock, "Objective", "1", "2,1,1,1,3,4\tfirst");
    settings.setString(lock, "Objective", "2", "text entry");
    // There is no entry 3. Loading goes up from 1 and ends at the first missing number, so entry 4
    // keeps its six numbers while entry 1 gets ten. This is why the validation step renumbers
    // objectives without gaps.
    settings.setString(lock, "Objective", "4", "3,1,1,1,3,4\tbehind a gap");
    settings.loadObjectives(lock);
    EXPECT_EQ(settings.getString(lock, "Objective", "1"), "2,1,1,1,3,4,0,0,0,0\tfirst");
    // Unlike parseAuditPolicy called directly, loading leaves an entry without a head as it is and
    // does not put the default in front of it.
    EXPECT_EQ(settings.getString(lock, "Objective", "2"), "text entry");
    EXPECT_EQ(settings.getString(lock, "Objective", "4"), "3,1,1,1,3,4\tbehind a gap");
}

TEST_F(AgentSettingsRegistry, ClearResetsTheLayerFlagsAndRereadsTheManager)
{
    RegistrySeed(kSgp, "Network").text("Destination1Host", "policy.example.org");
    RegistrySeed(kLocal, "KOV").text("KOV1IP", "manager.example.org");
    Agent agent;
    auto module = std::make_shared<RecordingModule>();
    agent.settings->addModuleConfiguration("LogAudit", module);
    ASSERT_TRUE(agent.settings->load(0));
    // One call for each layer that holds something: the SGP layer seeded here and the local one.
    EXPECT_EQ(module->upgraded.size(), 2u);
    // The counts are checked only if the module interface takes its lock as SettingsLock&. The
    // condition is settled at compile time from the type found by FirstArgument.
    if constexpr (std::is_same_v<ModuleLock, Velto::SettingsLock&>) {
        EXPECT_EQ(module->loads, 1);
        ASSERT_TRUE(agent.settings->save());
        EXPECT_EQ(module->saves, 1);
    }
    // The flag is set though this test gives the local layer no destination of its own. Outputs in
    // the policy are enough, so it means that local ones would be ignored and not that some were
    // found.
    EXPECT_TRUE(agent.settings->hasIgnoredLocalNetworkDestinations());
    EXPECT_EQ(agent.settings->getObjectives().size(), 1u);
    EXPECT_EQ(agent.settings->getDestinations().size(), 1u);

    agent.settings->lockedClear();
    EXPECT_FALSE(agent.settings->hasIgnoredLocalNetworkDestinations());
    EXPECT_TRUE(agent.settings->getObjectives().empty());
    EXPECT_TRUE(agent.settings->getDestinations().empty());
    // A lower bound, because loading clears the modules as well. One call comes from lockedClear
    // and at least one from the load, and how many the load makes is left open.
    EXPECT_GE(module->clears, 2);
}
