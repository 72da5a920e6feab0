// The Windows level of the agent settings: event source ids read from registry values.
#include <gtest/gtest.h>

#include <string>

#include "fakes/FakeHostFacts.h"
#include "fakes/MemorySettingsSource.h"
#include "fakes/TestAgentSettings.h"
#include "velto/agent/EventSourceIdInfo.h"
#include "velto/platform/registry/WinRegistry.h"
#include "velto/agent/WindowsAgentsCommonConfiguration.h"

using OrvaneTest::RegistrySeed;
using OrvaneTest::TestWindowsSettings;
using Velto::EventSourceIdInfo;

namespace {

// The path carries no root, so a test can pass it bare or put "HKEY_LOCAL_MACHINE\\" in front and
// reach the same values.
const std::string kIdKey = "SOFTWARE\\OrvaneTest\\EventSourceIds";

// Gives each test fresh settings with a single in-memory source, one known network adapter and a
// registry key that SetUp deletes first.
class WindowsConfiguration : public ::testing::Test {
protected:
    // The key goes first because registry values outlive a fixture object: a seed left by an
    // earlier test could otherwise answer a lookup that should miss. The adapter is in place
    // before the settings object is created, so the settings never see a host without one.
    void SetUp() override
    {
        Velto::WinRegistry(Velto::Platform::HKEY_LOCAL_MACHINE, kIdKey).deleteKey("");
        facts->adapterList.push_back(OrvaneTest::ethernet("eth0", {"10.0.0.5"}, false));
        settings = std::make_unique<TestWindowsSettings>();
        settings->addSource(4, &local, "LR", 0);
    }

    // Sets Config "EventSourceId" to path and the type to 2, and returns the rebuilt record.
    EventSourceIdInfo registryRecord(const std::string& path)
    {
        settings->setEventSourceId(path);
        settings->setEventSourceIdType(EventSourceIdInfo::RegistryPath);
        return settings->getEventSourceIdInfo();
    }

    // Declaration order matters here. scoped is built from facts, and settings is given the raw
    // address of local, so settings comes last and is destroyed first, while local and the host
    // facts still exist.
    std::shared_ptr<OrvaneTest::FakeHostFacts> facts = std::make_shared<OrvaneTest::FakeHostFacts>();
    OrvaneTest::ScopedHostFacts scoped{facts};
    OrvaneTest::MemorySettingsSource local{true};
    std::unique_ptr<TestWindowsSettings> settings;
};

}  // namespace

// Replacement works byte for byte, so the length is kept up to the limit: "host #1" has a blank
// and a "#" and gets two underscores, and the two UTF-8 bytes of an accented letter also become
// two. After that only the 128-byte limit shortens the text, as the 200-byte case shows.
TEST(EventSourceIdText, SanitizingReplacesOtherCharactersAndCutsTo128)
{
    EXPECT_EQ(Velto::sanitizeEventSourceId(""), "");
    EXPECT_EQ(Velto::sanitizeEventSourceId("web-01,a:b&c_~!@%/.*?+()^$"), "web-01,a:b&c_~!@%/.*?+()^$");
    EXPECT_EQ(Velto::sanitizeEventSourceId("host #1"), "host__1");
    EXPECT_EQ(Velto::sanitizeEventSourceId("caf\xc3\xa9"), "caf__");
    EXPECT_EQ(Velto::sanitizeEventSourceId(std::string(200, 'x')), std::string(128, 'x'));
}

// The valid types are 0 to 2, whatever type the record itself has. The largest unsigned 32-bit
// number is refused as a type, and the validator's value holds that same number as text.
TEST(EventSourceIdText, RecordOperations)
{
    EventSourceIdInfo record(EventSourceIdInfo::RegistryPath);
    record.id = "x";
    record.altered = true;
    EXPECT_TRUE(record.isValidType(0));
    EXPECT_TRUE(record.isValidType(2));
    EXPECT_FALSE(record.isValidType(3));
    EXPECT_FALSE(record.isValidType(4294967295u));
    const EventSourceIdInfo copy = record;
    EXPECT_EQ(copy.id, "x");
    EXPECT_EQ(copy.typeValidator.value, "4294967295");
    // The record was built with type 2, yet reset() takes it to type 0 rather than back to its
    // constructor argument, and clears the id and the altered flag with it.
    record.reset();
    EXPECT_EQ(record.type, 0);
    EXPECT_EQ(record.id, "");
    EXPECT_FALSE(record.altered);
    EXPECT_EQ(Velto::makeEventSourceIdTypeNames().at(0), "NONE");
    EXPECT_EQ(Velto::makeEventSourceIdTypeNames().at(1), "Free Text");
    EXPECT_EQ(Velto::makeEventSourceIdTypeNames().at(2), "Registry Path");
}

// A number is handed back as decimal text, so callers deal with strings alone. A failed read also
// empties the output: value still holds "42" before the lookup of Missing and must not keep it.
// The last lookup names another root, which must not fall back to the value seeded under
// HKEY_LOCAL_MACHINE.
TEST_F(WindowsConfiguration, RegistryPathValueIsReadWithOrWithoutRoot)
{
    RegistrySeed(kIdKey, "Names").text("Plain", "web-01").dword("Number", 42);
    std::string value;
    EXPECT_TRUE(Velto::readRegistryPathValue("HKEY_LOCAL_MACHINE\\" + kIdKey + "\\Names\\Plain", value));
    EXPECT_EQ(value, "web-01");
    EXPECT_TRUE(Velto::readRegistryPathValue(kIdKey + "\\Names\\Number", value));
    EXPECT_EQ(value, "42");
    EXPECT_FALSE(Velto::readRegistryPathValue("HKEY_LOCAL_MACHINE\\" + kIdKey + "\\Names\\Missing", value));
    EXPECT_EQ(value, "");
    EXPECT_FALSE(Velto::readRegistryPathValue("HKEY_USERS\\" + kIdKey + "\\Names\\Plain", value));
}

// Follows a path through its stages: white space is taken off the path, the value is read, the id
// is sanitized, and the outcome lands in altered or notice. altered speaks of the value alone;
// cleaning up the path does not set it.
TEST_F(WindowsConfiguration, RegistryEventSourceIdIsReadCleanedAndExplained)
{
    RegistrySeed(kIdKey, "Names")
        .text("Plain", "web-01")
        .text("Odd", "host #1")
        .text("Long", std::string(200, 'a'))
        .text("Empty", "");
    const std::string base = "HKEY_LOCAL_MACHINE\\" + kIdKey + "\\Names\\";

    // The blanks in front and the line end behind are gone from source as well, so the record
    // shows the path that was really looked up, root included.
    auto record = registryRecord("  " + base + "Plain\r\n");
    EXPECT_EQ(record.type, EventSourceIdInfo::RegistryPath);
    EXPECT_EQ(record.source, base + "Plain");
    EXPECT_EQ(record.id, "web-01");
    EXPECT_FALSE(record.altered);
    EXPECT_EQ(record.notice, "");
    std::string id;
    EXPECT_TRUE(settings->getEventSourceId(id));
    EXPECT_EQ(id, "web-01");

    // A line feed inside the path is dropped too, not only at its ends, so "Pl\nain" still finds
    // Plain.
    record = registryRecord(base + "Pl\nain");
    EXPECT_EQ(record.id, "web-01");

    record = registryRecord(base + "Odd");
    EXPECT_EQ(record.id, "host__1");
    EXPECT_TRUE(record.altered);

    // Each "a" is an allowed character, so here altered comes from the cut from 200 to 128 alone.
    record = registryRecord(base + "Long");
    EXPECT_EQ(record.id, std::string(128, 'a'));
    EXPECT_TRUE(record.altered);

    record = registryRecord(base + "Missing");
    EXPECT_EQ(record.id, "");
    EXPECT_EQ(record.notice,
              "Destination Configuration: Event Source ID value not set. Windows registry path not found.");

    // A value that exists but is empty gets its own notice, which lets a user tell a wrong path
    // from an unfilled value.
    record = registryRecord(base + "Empty");
    EXPECT_EQ(record.notice,
              "Destination Configuration: Event Source ID value not set. Windows registry value is empty.");

    // A path of blanks counts as not configured: the type stays RegistryPath, but no lookup
    // failure is reported.
    record = registryRecord("   ");
    EXPECT_EQ(record.type, EventSourceIdInfo::RegistryPath);
    EXPECT_EQ(record.source, "");
    EXPECT_EQ(record.notice, "");
}

TEST_F(WindowsConfiguration, RecordTypesRoundTripThroughTheSettings)
{
    settings->setEventSourceIdText("free-text");
    settings->setEventSourceIdType(EventSourceIdInfo::FreeText);
    std::string id;
    EXPECT_TRUE(settings->getEventSourceId(id));
    EXPECT_EQ(id, "free-text");

    settings->setEventSourceIdType(EventSourceIdInfo::None);
    // The preset text proves that a false return also clears the output, so a caller cannot go on
    // with an old id.
    id = "untouched";
    EXPECT_FALSE(settings->getEventSourceId(id));
    EXPECT_EQ(id, "");

    // An unknown type clears the record; the next save writes type 0 back.
    settings->setEventSourceIdType(9);
    // Building the record does not correct the stored setting: the record already says None while
    // the raw number is still 9. Only save() brings the two together.
    EXPECT_EQ(settings->getEventSourceIdInfo().type, EventSourceIdInfo::None);
    EXPECT_EQ(settings->lockedGetNumber("Config", "EventSourceIdType"), 9u);
    ASSERT_TRUE(settings->save());
    EXPECT_EQ(local.tree.get<std::string>("Config.EventSourceIdType"), "0");

    // A registry-path record is written back as its type and path.
    settings->setEventSourceId("HKEY_LOCAL_MACHINE\\SOFTWARE\\X\\Y");
    // No value is seeded at this path, so what gets saved is the configured path and not an id
    // read through it.
    settings->setEventSourceIdType(EventSourceIdInfo::RegistryPath);
    ASSERT_TRUE(settings->save());
    EXPECT_EQ(local.tree.get<std::string>("Config.EventSourceIdType"), "2");
    EXPECT_EQ(local.tree.get<std::string>("Config.EventSourceId"), "HKEY_LOCAL_MACHINE\\SOFTWARE\\X\\Y");
}
