// The product configuration: built, loaded from the registry layers, cloned and compared, its
// identity in the registration record, and its secrets kept out of dumps and exports.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

#include "fakes/FakeHostFacts.h"
#include "fakes/MemorySettingsSource.h"
#include "fakes/TestAgentSettings.h"
#include "orvane/OrvaneConfiguration.h"
#include "velto/crypto/AES256Cipher.h"
#include "velto/crypto/AES256CipherAuth.h"
#include "velto/documents/AgentJSONConfigFormatter.h"
#include "velto/documents/BufferSource.h"
#include "velto/settings/RegistrySource.h"
#include "velto/platform/registry/WinRegistry.h"

using Orvane::OrvaneConfiguration;
using OrvaneTest::RegistrySeed;

namespace {

namespace pt = boost::property_tree;

// The local settings key: tests seed their stored values under it, and the event source test reads
// back from it what save() wrote.
const std::string kLocal = Velto::localSettingsKeyPath();
// Stands outside the settings layers and holds the value that the EventSourceId path points to.
// SetUp clears it along with the settings keys.
const std::string kIdKey = "SOFTWARE\\OrvaneTest\\Ids";

// The product configuration over the six registry layers on a host with one static adapter, as
// program main sets it up.
class ProductConfiguration : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Registry content can outlive a test, so the keys are removed before the configuration is
        // built. A leftover value, such as a CheckTime from a policy layer, would otherwise be
        // loaded as a setting and change the defaults the tests expect.
        for (const auto& path : {kLocal, Velto::remoteSettingsKeyPath(), Velto::superGroupPolicyKeyPath(false),
                                  Velto::agentGroupPolicyKeyPath(false), kIdKey}) {
            Velto::WinRegistry(Velto::Platform::HKEY_LOCAL_MACHINE, path).deleteKey("");
        }
        // The adapter is added before the configuration is constructed, so the host facts are
        // complete from the start.
        facts->adapterList.push_back(OrvaneTest::ethernet("eth0", {"10.0.0.5"}, false));
        configuration = std::make_unique<OrvaneConfiguration>();
        // Attaches the registry layers without loading them. A test seeds the registry first and
        // then calls load() itself.
        layers.registerWith(*configuration);
    }

    // A copy loaded from the sources the way the service's settings check loads it.
    std::unique_ptr<Velto::Settings> reloadedClone()
    {
        auto copy = configuration->clone();
        // This is an EXPECT because a fatal gtest assertion needs a function that returns void.
        // After a failure the caller still receives the copy, and the test is marked as failed.
        EXPECT_TRUE(copy->load(Velto::SettingsSource::ReadForComparison));
        return copy;
    }

    // The order of these members matters. The facts must exist before the scope object that is
    // initialised with them, and the configuration comes last so that it is destroyed before the
    // layers registered with it.
    std::shared_ptr<OrvaneTest::FakeHostFacts> facts = std::make_shared<OrvaneTest::FakeHostFacts>();
    OrvaneTest::ScopedHostFacts scoped{facts};
    Velto::RegistryLayerSources layers;
    std::unique_ptr<OrvaneConfiguration> configuration;
};

// Gathers the values of the tree and leaves out the key names. The newline after each value keeps
// two neighbours from running together into a text that neither of them holds.
std::string allTexts(const pt::ptree& tree)
{
    std::string all;
    // A std::function and not a plain auto lambda, because the body calls itself by name through
    // the captured reference.
    std::function<void(const pt::ptree&)> collect = [&](const pt::ptree& node) {
        all += node.data() + "\n";
        for (const auto& child : node) {
            collect(child.second);
        }
    };
    collect(tree);
    return all;
}

}  // namespace

TEST_F(ProductConfiguration, BuiltWithTheProductIdentityAndDefaults)
{
    OrvaneConfiguration& c = *configuration;
    EXPECT_EQ(c.getLogName(), "QZ_LOG");
    EXPECT_EQ(c.getProductDisplayName(), "Velto Enterprise Orvane For Windows");
    EXPECT_EQ(c.getProductName(), "Orvane");
    EXPECT_EQ(c.getVersion(), ORVANE_VERSION_TEXT);
    EXPECT_EQ(c.getShortName(), "orvane");
    EXPECT_EQ(c.getPackagePrefix(), "qz-orvane-Windows-");
    EXPECT_EQ(c.getDocumentationId().size(), 6u);
    EXPECT_EQ(c.getAgentTypeId(), 2);
    EXPECT_EQ(c.getEventSizeEstimate(), 16384u);
    EXPECT_EQ(c.getAgentType(), "AGENT_TYPE_ORVANE");
    EXPECT_EQ(c.getFeatureNames(), std::vector<std::string>{"QZ_LOG"});

    // Nothing has been loaded yet, so these values come from construction alone.
    EXPECT_EQ(c.lockedGetString("Network", "CheckTime"), "600");
    EXPECT_EQ(c.lockedGetString("Remote", "WebPort"), "6162");
    EXPECT_EQ(c.lockedGetString("Network", "CacheSizeM"), "1");
    EXPECT_EQ(c.lockedGetString("Config", "filecheckpast"), "1");
    EXPECT_EQ(c.getLocalSections(), (std::vector<std::string>{"State", "Setup", "Service"}));

    // Writes to keys a read-only layer owns are skipped without an exception.
    RegistrySeed(Velto::agentGroupPolicyKeyPath(true), "Network").dword("CheckTime", 900);
    // The seeded 900 takes effect with this load and replaces the default of 600. The later write
    // of 1200 is dropped, so the value read back is still 900.
    ASSERT_TRUE(c.load(0));
    EXPECT_NO_THROW(c.lockedSetNumber("Network", "CheckTime", 1200));
    EXPECT_EQ(c.lockedGetString("Network", "CheckTime"), "900");
}

// The expected counts fit the event size estimate of 16384 bytes: 1 MiB is 1048576 bytes, and
// 1048576 / 16384 = 64 events; 10 MiB gives 640. A change to that estimate would therefore be
// expected to change these numbers.
TEST_F(ProductConfiguration, CacheSizeInMiBBecomesANumberOfEvents)
{
    RegistrySeed(kLocal, "Network").text("Destination", "collector.example.org").dword("SyslogDest", 134);
    ASSERT_TRUE(configuration->load(0));
    EXPECT_EQ(configuration->lockedGetString("Network", "CacheSizeM"), "1");
    EXPECT_EQ(configuration->lockedGetString("Network", "CacheSize"), "64");
    // The registry was seeded with the name Destination, and the load makes the host available as
    // Destination1Host.
    EXPECT_EQ(configuration->lockedGetString("Network", "Destination1Host"), "collector.example.org");

    RegistrySeed(kLocal, "Network").dword("CacheSizeM", 10);
    // Loads into the same object again, which shows that CacheSize is worked out anew and does not
    // keep the 64 from the first load.
    ASSERT_TRUE(configuration->load(0));
    EXPECT_EQ(configuration->lockedGetString("Network", "CacheSize"), "640");
}

TEST_F(ProductConfiguration, CloneComparesWithTheLiveObjectUntilTheHiveChanges)
{
    RegistrySeed(kLocal, "Network").dword("SyslogPriority", 5).text("Destination1Host", "collector.example.org");
    ASSERT_TRUE(configuration->load(0));
    // Saving and loading once more brings the live object and the hive to the same state before
    // any copy is compared. Differences found later then come from the seeds below and not from
    // values that the first save changed.
    ASSERT_TRUE(configuration->save());
    ASSERT_TRUE(configuration->load(0));

    auto unchanged = reloadedClone();
    // The clone must keep the product type although it is handed back as a pointer to the base
    // class.
    ASSERT_NE(dynamic_cast<OrvaneConfiguration*>(unchanged.get()), nullptr);
    EXPECT_TRUE(unchanged->lockedCompare(*configuration));

    // State is one of the local sections, and differences in it do not count in the comparison.
    // Both seeded values change here, yet the copy still equals the live object.
    RegistrySeed(kLocal, "State").text("KOVCToken", "new-token").text("MasterConfigName", "other");
    EXPECT_TRUE(reloadedClone()->lockedCompare(*configuration));

    RegistrySeed(kLocal, "Network").text("Destination1Host", "other.example.org");
    auto changed = reloadedClone();
    EXPECT_FALSE(changed->lockedCompare(*configuration));
    // Loading the copy must leave the live object alone: it keeps the old host although the hive
    // already holds the new one.
    EXPECT_EQ(configuration->lockedGetString("Network", "Destination1Host"), "collector.example.org");

    // Back to the live value, with only State differing: equal again.
    RegistrySeed(kLocal, "Network").text("Destination1Host", "collector.example.org");
    EXPECT_TRUE(reloadedClone()->lockedCompare(*configuration));
}

TEST_F(ProductConfiguration, RegistrationRecordCarriesTheProductTexts)
{
    ASSERT_TRUE(configuration->load(0));
    pt::ptree record;
    configuration->getRegistrationInfo(record);
    EXPECT_EQ(record.get<std::string>("name"), "Velto Enterprise Orvane For Windows");
    EXPECT_EQ(record.get<std::string>("vendor"), "QZ");
    EXPECT_EQ(record.get<std::string>("os"), "AGENT_OS_WINDOWS");
    EXPECT_EQ(record.get<std::string>("type"), "AGENT_TYPE_ORVANE");
    EXPECT_EQ(record.get<std::string>("version"), ORVANE_VERSION_TEXT);
    EXPECT_EQ(record.get<std::string>("staticName"), "qz-orvane-Windows-");
    EXPECT_EQ(record.get<std::string>("buildDate"), "2024-06-12");
    EXPECT_EQ(record.get<std::string>("WebPort"), "6162");
    EXPECT_EQ(record.get<std::string>("AccessKey"), "0");
    EXPECT_EQ(record.get<std::string>("Allow"), "1");
    // Fatal, because the next line calls front(), which is not valid on an empty list.
    ASSERT_EQ(record.get_child("features").size(), 1u);
    EXPECT_EQ(record.get_child("features").front().second.data(), "QZ_LOG");
    // Looks through all values of the record, nested ones included, so the agent key is found even
    // if it ends up under an unexpected name.
    EXPECT_EQ(allTexts(record).find(configuration->lockedGetString("Config", "AgentKey")), std::string::npos);
}

TEST_F(ProductConfiguration, AgentKeyIsNeverInAnExportOrDump)
{
    RegistrySeed(kLocal, "KOV").text("KOV1IP", "manager.example.org").text("KOV1AuthKey", "manager-secret");
    RegistrySeed(kLocal, "Network").dword("SyslogPriority", 5);
    ASSERT_TRUE(configuration->load(0));
    const std::string agentKey = configuration->lockedGetString("Config", "AgentKey");
    // Confirms that a full key exists before the searches below. Their result means something only
    // when there is a real key to look for.
    ASSERT_EQ(agentKey.size(), 64u);

    EXPECT_EQ(configuration->toString().find(agentKey), std::string::npos);
    EXPECT_EQ(configuration->toString().find("manager-secret"), std::string::npos);

    // The settings document as the command line and the console export it.
    Velto::AgentJSONConfigFormatter formatter(configuration.get());
    // The formatter renders the settings and the buffer keeps the result in memory, so the
    // exported text can be searched without a file.
    Velto::BufferSource document(formatter);
    ASSERT_TRUE(configuration->exportTo(document));
    const std::string exported = document.getText();
    // Proves that the KOV section did reach the document. Without this check, the missing manager
    // secret below could simply mean that the whole section was left out.
    EXPECT_NE(exported.find("manager.example.org"), std::string::npos);
    EXPECT_EQ(exported.find(agentKey), std::string::npos);
    EXPECT_EQ(exported.find("manager-secret"), std::string::npos);
    EXPECT_EQ(exported.find(Velto::CipherDefaults::valueKeyMask), std::string::npos);
    EXPECT_EQ(exported.find("STOCK_LINK_WORD__MINE_BE_REVISED"), std::string::npos);

    // The live settings keep their key and can still open the manager key.
    EXPECT_EQ(configuration->lockedGetString("Config", "AgentKey"), agentKey);
    // The export leaves the secret out of the document without clearing it from the settings, so
    // the manager key can still be read in plain text.
    EXPECT_EQ(configuration->getKOVAuthKey(), "manager-secret");
}

TEST_F(ProductConfiguration, EventSourceIdIsReadFromARegistryPath)
{
    RegistrySeed(kIdKey, "Names").text("Host", "web 01");
    RegistrySeed(kLocal, "Network").dword("SyslogPriority", 5);
    // The last part of the path, Host, is the value name, and what precedes it is the key seeded
    // above. EventSourceId thus holds a place to read from and not the id itself.
    RegistrySeed(kLocal, "Config")
        .dword("EventSourceIdType", 2)
        .text("EventSourceId", "HKEY_LOCAL_MACHINE\\" + kIdKey + "\\Names\\Host");
    ASSERT_TRUE(configuration->load(0));
    std::string id;
    EXPECT_TRUE(configuration->getEventSourceId(id));
    // The stored text is "web 01"; its space becomes an underscore, and the altered flag checked
    // below records that the id differs from what was read.
    EXPECT_EQ(id, "web_01");
    const auto record = configuration->getEventSourceIdInfo();
    EXPECT_EQ(record.type, 2);
    EXPECT_TRUE(record.altered);

    // Saving writes the record back as its type and path.
    ASSERT_TRUE(configuration->save());
    // Both settings are compared with what was seeded. Writing the resolved "web_01" in place of
    // the path would cut the link to the registry value, and a later change there would go
    // unnoticed.
    EXPECT_EQ(OrvaneTest::registryText(kLocal, "Config", "EventSourceIdType"), std::string("2"));
    EXPECT_EQ(OrvaneTest::registryText(kLocal, "Config", "EventSourceId"),
              std::string("HKEY_LOCAL_MACHINE\\" + kIdKey + "\\Names\\Host"));
}
