// The settings store's data model: typed access, ownership, removal, read-only tests, dumps and the
// exception family.
#include <gtest/gtest.h>

#include <string>

#include "fakes/MemorySettingsSource.h"
#include "fakes/TestSettingsStore.h"
#include "velto/settings/Settings.h"

using OrvaneTest::MemorySettingsSource;
using OrvaneTest::TestSettingsStore;
using Velto::SettingsLock;

namespace {

// A store with a read-only layer "SGP" (priority 2) and the writable layer "LR" (priority 4), loaded.
struct LayeredStore {
    // Registers the defaults, fills both sources, attaches them and loads last, so a test starts
    // with the merged view in place: Network.CheckTime reads 30 from LR over its default of 600,
    // RateLimit reads 10 from SGP, and Destination1Host exists as a default alone. A failed load
    // marks the test as failed but does not stop it, because gtest's ASSERT macros cannot be used
    // in a constructor.
    LayeredStore()
    {
        store.schema.setDefaultNumber("Network", "CheckTime", 600);
        store.schema.setDefaultString("Network", "Destination1Host", "");
        store.schema.setDefaultString("Config", "Delimiter", "\t");
        // Putting RateLimit beside LR's keys makes Network a section of mixed ownership, which the
        // read-only and section removal tests rely on. The section Policy comes from this layer
        // alone.
        policy.set("Network", "RateLimit", "10").set("Policy", "Only", "p");
        local.set("Network", "CheckTime", "30").set("Network", "Local", "x").set("Config", "Delimiter", ",");
        store.addSource(2, &policy, "SGP", 5000);
        store.addSource(4, &local, "LR", 5000);
        EXPECT_TRUE(store.load(0));
    }

    // The store is handed the addresses of the two sources, so all three are members of one struct
    // and the sources stay alive for the whole test.
    TestSettingsStore store;
    MemorySettingsSource policy{false, "policy"};
    MemorySettingsSource local{true, "local"};
};

}  // namespace

TEST(SettingsAccess, NumbersConvertFromTheValueWithoutFallingBackToTheDefault)
{
    LayeredStore layered;
    auto& store = layered.store;
    SettingsLock lock(store);

    EXPECT_EQ(store.getNumber(lock, "Network", "CheckTime"), 30u);
    // The text is stored unchecked and conversion happens on reading. The leading 12 is not
    // accepted as a partial number, and the default of 600 does not stand in for the bad value.
    store.setString(lock, "Network", "CheckTime", "12abc");
    EXPECT_THROW(store.getNumber(lock, "Network", "CheckTime"), Velto::SettingsBadDataException);
    // The optional getter swallows the conversion error and returns nothing, just as it does for a
    // missing key, so a caller cannot tell the two cases apart by the result.
    EXPECT_FALSE(store.getOptionalNumber(lock, "Network", "CheckTime"));
    EXPECT_EQ(store.getString(lock, "Network", "CheckTime"), "12abc");

    try {
        // EXPECT_THROW checks the type alone, so the message needs a try block. FAIL() returns
        // from the test rather than throwing, so the handler below cannot mistake it for the
        // expected exception.
        store.getNumber(lock, "Network", "CheckTime");
        FAIL();
    } catch (const Velto::SettingsBadDataException& e) {
        EXPECT_STREQ(e.what(), "Network,CheckTime:conversion of data to type \"unsigned long\" failed");
    }
}

TEST(SettingsAccess, MissingKeysThrowOrGiveNothing)
{
    LayeredStore layered;
    auto& store = layered.store;
    SettingsLock lock(store);

    try {
        store.getString(lock, "Network", "Nowhere");
        FAIL();
    } catch (const Velto::SettingsKeyNotFoundException& e) {
        // The part after the colon carries the dotted path. A failed removeKey for the same key
        // says "Key not found" instead, so the two texts are not interchangeable.
        EXPECT_STREQ(e.what(), "Network,Nowhere:No such node (Network.Nowhere)");
    }
    // A getter reports a missing section as a missing key. The removal, read-only and prefix calls
    // throw SettingsSectionNotFoundException in that case.
    EXPECT_THROW(store.getNumber(lock, "Nope", "Nowhere"), Velto::SettingsKeyNotFoundException);
    EXPECT_FALSE(store.getOptionalString(lock, "Network", "Nowhere"));
    EXPECT_FALSE(store.getOptionalNumber(lock, "Network", "Nowhere"));
    EXPECT_EQ(*store.getOptionalString(lock, "Network", "Destination1Host"), "");
    EXPECT_EQ(*store.getOptionalNumber(lock, "Network", "RateLimit"), 10u);
    EXPECT_TRUE(store.hasKey(lock, "Policy", "Only"));
    EXPECT_TRUE(store.hasSection(lock, "Config"));
    // The path leads to an existing key, and a key does not count as a section.
    EXPECT_FALSE(store.hasSection(lock, "Network.CheckTime"));
}

TEST(SettingsAccess, LargeNumbersAreStoredButDoNotReadAsThirtyTwoBits)
{
    LayeredStore layered;
    auto& store = layered.store;
    SettingsLock lock(store);

    // 4294967296 is 2^32, one more than an unsigned 32-bit number can hold. setNumber keeps it as
    // full decimal text, and getNumber throws instead of wrapping it to 0. The next value,
    // 4294967295, is the largest that still reads back.
    store.setNumber(lock, "Network", "Big", 4294967296ull);
    EXPECT_EQ(store.getString(lock, "Network", "Big"), "4294967296");
    EXPECT_THROW(store.getNumber(lock, "Network", "Big"), Velto::SettingsBadDataException);
    store.setNumber(lock, "Network", "Big", 4294967295ull);
    EXPECT_EQ(store.getNumber(lock, "Network", "Big"), 4294967295u);
    // A key that no layer held before is owned by the writable layer once it is written.
    EXPECT_EQ(store.getKeySource(lock, "Network", "Big"), "LR");
}

TEST(SettingsAccess, EmptySectionOrKeyIsRefused)
{
    LayeredStore layered;
    auto& store = layered.store;
    {
        SettingsLock lock(store);
        EXPECT_THROW(store.setString(lock, "Network", "", "x"), Velto::SettingsPermissionDeniedException);
        EXPECT_THROW(store.setNumber(lock, "", "Key", 1), Velto::SettingsPermissionDeniedException);
    }
    store.disableReadOnlyExceptions();
    const auto before = store.toString();
    SettingsLock lock(store);
    // With the exceptions disabled, a refused write returns normally and gives the caller no sign
    // of it. Comparing the dumps is what proves that nothing was stored.
    EXPECT_NO_THROW(store.setString(lock, "Network", "", "x"));
    EXPECT_EQ(store.toString(), before);
}

TEST(SettingsAccess, KeysOfReadOnlyLayersCannotBeWritten)
{
    LayeredStore layered;
    auto& store = layered.store;
    {
        SettingsLock lock(store);
        // The writable LR layer does not help here: SGP owns the key, so the write is refused
        // rather than stored in LR as an override.
        EXPECT_THROW(store.setString(lock, "Network", "RateLimit", "5"), Velto::SettingsPermissionDeniedException);
        EXPECT_EQ(store.getString(lock, "Network", "RateLimit"), "10");
        EXPECT_TRUE(store.isReadOnly(lock, "Network", "RateLimit"));
        EXPECT_FALSE(store.isReadOnly(lock, "Network", "CheckTime"));
        // One read-only key is enough to make a section read-only. Network holds CheckTime and
        // Local from LR but also RateLimit from SGP, while Config holds nothing from SGP.
        EXPECT_TRUE(store.isSectionReadOnly(lock, "Network"));
        EXPECT_FALSE(store.isSectionReadOnly(lock, "Config"));
    }
    store.disableReadOnlyExceptions();
    SettingsLock lock(store);
    // The call is now ignored instead of refused with an exception. Both value and owner are
    // checked, since a write that landed in LR would change the owner from SGP.
    EXPECT_NO_THROW(store.setNumber(lock, "Network", "RateLimit", 5));
    EXPECT_EQ(store.getString(lock, "Network", "RateLimit"), "10");
    EXPECT_EQ(store.getKeySource(lock, "Network", "RateLimit"), "SGP");
}

TEST(SettingsAccess, ReadOnlyTestsWithoutAWritableLayer)
{
    TestSettingsStore store;
    store.schema.setDefaultString("Config", "Delimiter", "\t");
    {
        SettingsLock lock(store);
        // A default has no layer of its own, so whether it can be written depends on a writable
        // layer being attached. This store has none yet.
        EXPECT_TRUE(store.isReadOnly(lock, "Config", "Delimiter"));
        EXPECT_TRUE(store.isSectionReadOnly(lock, "Config"));
        // Existence is checked before writability: a key missing from a known section and a
        // missing section give different exceptions, not a plain true or false.
        EXPECT_THROW(store.isReadOnly(lock, "Config", "Missing"), Velto::SettingsKeyNotFoundException);
        EXPECT_THROW(store.isReadOnly(lock, "Missing", "Key"), Velto::SettingsSectionNotFoundException);
        EXPECT_THROW(store.isSectionReadOnly(lock, "Missing"), Velto::SettingsSectionNotFoundException);
        EXPECT_THROW(store.setString(lock, "Config", "Delimiter", ","), Velto::SettingsPermissionDeniedException);
    }
    MemorySettingsSource local(true);
    // Attaching the writable source is enough to make the default writable. No load is needed for
    // the answers below to change.
    store.addSource(4, &local, "LR", 0);
    SettingsLock lock(store);
    EXPECT_FALSE(store.isReadOnly(lock, "Config", "Delimiter"));
    EXPECT_FALSE(store.isSectionReadOnly(lock, "Config"));
}

TEST(SettingsRemoval, KeyThatExistsOnlyAsADefault)
{
    LayeredStore layered;
    auto& store = layered.store;
    {
        SettingsLock lock(store);
        // Defaults cannot be removed, so a key that exists as nothing else is refused with a
        // permission error. That keeps it distinct from the unknown key below, which is not found.
        EXPECT_THROW(store.removeKey(lock, "Network", "Destination1Host"), Velto::SettingsPermissionDeniedException);
        EXPECT_FALSE(store.tryRemoveKey(lock, "Network", "Destination1Host"));
        try {
            store.removeKey(lock, "Network", "Nowhere");
            FAIL();
        } catch (const Velto::SettingsKeyNotFoundException& e) {
            EXPECT_STREQ(e.what(), "Network,Nowhere:Key not found");
        }
        EXPECT_THROW(store.removeKey(lock, "Nope", "Nowhere"), Velto::SettingsSectionNotFoundException);
    }
    store.disableReadOnlyExceptions();
    const auto before = store.toString();
    SettingsLock lock(store);
    EXPECT_NO_THROW(store.removeKey(lock, "Network", "Destination1Host"));
    // With the exceptions disabled, true does not mean that something was removed. This default
    // and the SGP key after it both give true, yet the dump stays the same.
    EXPECT_TRUE(store.tryRemoveKey(lock, "Network", "Destination1Host"));
    EXPECT_TRUE(store.tryRemoveKey(lock, "Network", "RateLimit"));
    EXPECT_EQ(store.toString(), before);
    // A key in neither tree is not found, whatever the read-only setting.
    EXPECT_THROW(store.removeKey(lock, "Network", "Nowhere"), Velto::SettingsKeyNotFoundException);
    EXPECT_FALSE(store.tryRemoveKey(lock, "Network", "Nowhere"));
}

TEST(SettingsRemoval, RemovedKeyFallsBackToItsDefault)
{
    LayeredStore layered;
    auto& store = layered.store;
    SettingsLock lock(store);
    EXPECT_EQ(store.getKeySource(lock, "Network", "CheckTime"), "LR");
    store.removeKey(lock, "Network", "CheckTime");
    EXPECT_EQ(store.getString(lock, "Network", "CheckTime"), "600");
    // getKeySource names a default "D", whereas toString writes the same state as [Default].
    EXPECT_EQ(store.getKeySource(lock, "Network", "CheckTime"), "D");
    // Removing it again finds no owner and a default: refused.
    EXPECT_THROW(store.removeKey(lock, "Network", "CheckTime"), Velto::SettingsPermissionDeniedException);
    // Local has no default to fall back to, so removing it makes the key disappear altogether.
    store.removeKey(lock, "Network", "Local");
    EXPECT_THROW(store.getKeySource(lock, "Network", "Local"), Velto::SettingsException);
}

TEST(SettingsRemoval, Sections)
{
    LayeredStore layered;
    auto& store = layered.store;
    // These defaults are added after the load and no source has a Defaults section, so it exists
    // among the defaults alone.
    store.schema.setDefaultString("Defaults", "First", "1");
    store.schema.setDefaultString("Defaults", "Second", "2");
    SettingsLock lock(store);

    // removeSection and getValuesWithPrefix work on values that were set and do not find a section
    // made of defaults. getKeysWithPrefix looks at the defaults too and lists both keys.
    EXPECT_THROW(store.removeSection(lock, "Defaults"), Velto::SettingsSectionNotFoundException);
    EXPECT_FALSE(store.tryRemoveSection(lock, "Defaults"));
    EXPECT_THROW(store.getValuesWithPrefix(lock, "Defaults", ""), Velto::SettingsSectionNotFoundException);
    EXPECT_EQ(store.getKeysWithPrefix(lock, "Defaults", ""), (std::set<std::string>{"First", "Second"}));

    // One key of "Network" belongs to the policy layer: nothing is removed.
    try {
        store.removeSection(lock, "Network");
        FAIL();
    } catch (const Velto::SettingsPermissionDeniedException& e) {
        EXPECT_EQ(e.section(), "Network");
        // The key reported here is the full dotted path of the key that blocked the removal, not
        // its bare name.
        EXPECT_EQ(e.key(), "Network.RateLimit");
    }
    // CheckTime and Local belong to the writable layer and could have been removed. That they
    // survive shows that one blocking key stops the whole removal, not just its own.
    EXPECT_EQ(store.getString(lock, "Network", "CheckTime"), "30");
    EXPECT_EQ(store.getString(lock, "Network", "Local"), "x");

    // Removing a section drops what the layers set, not its defaults: Delimiter goes from the
    // comma in LR back to the tab.
    EXPECT_TRUE(store.tryRemoveSection(lock, "Config"));
    EXPECT_EQ(store.getString(lock, "Config", "Delimiter"), "\t");
    EXPECT_EQ(store.getKeySource(lock, "Config", "Delimiter"), "D");
}

TEST(SettingsQueries, PrefixesAndNumberedGroups)
{
    TestSettingsStore store;
    MemorySettingsSource local(true);
    store.addSource(4, &local, "LR", 5000);
    store.schema.setDefaultString("Network", "Destination1Host", "default");
    store.schema.setDefaultString("Network", "Other", "o");
    SettingsLock lock(store);
    store.setString(lock, "Network", "Destination1Port", "514");
    store.setString(lock, "Network", "Destination2Host", "b");

    // Keys are merged from the defaults and the set values, so Destination1Host appears although
    // nothing has set it.
    EXPECT_EQ(store.getKeysWithPrefix(lock, "Network", "Destination"),
              (std::set<std::string>{"Destination1Host", "Destination1Port", "Destination2Host"}));
    // Values come from set keys alone: the text "default" of Destination1Host is left out. The two
    // lists can therefore differ in length and must not be paired by position.
    EXPECT_EQ(store.getValuesWithPrefix(lock, "Network", "Destination"), (std::vector<std::string>{"514", "b"}));
    EXPECT_THROW(store.getKeysWithPrefix(lock, "Missing", ""), Velto::SettingsSectionNotFoundException);

    store.setString(lock, "Filter", "prefix1", "one");
    store.setString(lock, "Filter", "prefix2", "two");
    EXPECT_EQ(store.getNumberedValues(lock, "Filter", "prefix"),
              (Velto::Settings::KeyValueList{{"prefix1", "one"}, {"prefix2", "two"}}));

    // Numbering may start at 0 or, as in Filter above, at 1. Collection stops at the first gap:
    // with 0, 1 and 3 present, 2 is missing, so prefix3 is not returned.
    store.setString(lock, "Objective", "prefix0", "zero");
    store.setString(lock, "Objective", "prefix1", "one");
    store.setString(lock, "Objective", "prefix3", "three");
    EXPECT_EQ(store.getNumberedValues(lock, "Objective", "prefix"),
              (Velto::Settings::KeyValueList{{"prefix0", "zero"}, {"prefix1", "one"}}));
    EXPECT_THROW(store.getNumberedValues(lock, "Missing", "prefix"), Velto::SettingsSectionNotFoundException);

    // Defaults count as members of a numbered group.
    store.schema.setDefaultString("Log", "entry1", "b");
    store.setString(lock, "Log", "entry0", "a");
    EXPECT_EQ(store.getNumberedValues(lock, "Log", "entry"),
              (Velto::Settings::KeyValueList{{"entry0", "a"}, {"entry1", "b"}}));
}

TEST(SettingsExceptions, WhatIsBuiltFromSectionKeyAndMessage)
{
    const Velto::SettingsKeyNotFoundException first("Network", "Destination1Port", "Key not found");
    const Velto::SettingsPermissionDeniedException second("Config", "AgentLog", "Insufficient permissions");
    const Velto::SettingsException empty("A", "B", "");
    EXPECT_STREQ(first.what(), "Network,Destination1Port:Key not found");
    EXPECT_STREQ(second.what(), "Config,AgentLog:Insufficient permissions");
    EXPECT_STREQ(empty.what(), "A,B:Unknown exception");
    // Binding to std::runtime_error shows that a handler for the standard type catches this family
    // and still gets the full text with section and key.
    const std::runtime_error& base = first;
    EXPECT_STREQ(base.what(), "Network,Destination1Port:Key not found");
}

TEST(SettingsDump, ToStringListsEveryLeafWithItsOwnerAndHidesSecrets)
{
    LayeredStore layered;
    auto& store = layered.store;
    // Secrets are given as defaults here and as set values below, because the dump has to hide
    // both kinds.
    store.schema.setDefaultString("Config", "AgentKey", "0123456789ABCDEF");
    store.schema.setDefaultString("KOV", "KOV1AuthKey", "secret-1");
    store.setPrivateKey("Config", "AgentKey", std::string(64, 'A'), 32);
    store.addToEncryptedKeys("KOV", "AuthKey", true, "KOV");
    store.addHiddenKey("Remote", "AccessKeyAuth");
    {
        SettingsLock lock(store);
        store.setString(lock, "Remote", "AccessKeyAuth", "hash");
        // This name begins like an encrypted one but goes on after AuthKey, so it must be shown.
        // It guards against a match that ignores the end of the name.
        store.setString(lock, "KOV", "KOV12AuthKeyNot", "shown");
    }

    // The comparison is exact, so any default or key added to LayeredStore changes this text.
    // Sections and keys with defaults come first in the order they were declared, followed by
    // those known from the layers alone. Owner labels appear even where the value is hidden.
    const std::string expected = "Network.CheckTime  = \"30\" [LR]\n"
                                 "Network.Destination1Host  = \"\" [Default]\n"
                                 "Network.Local  = \"x\" [LR]\n"
                                 "Network.RateLimit  = \"10\" [SGP]\n"
                                 "Config.Delimiter  = \",\" [LR]\n"
                                 "Config.AgentKey  = \"<hidden>\" [Default]\n"
                                 "KOV.KOV1AuthKey  = \"<hidden>\" [Default]\n"
                                 "KOV.KOV12AuthKeyNot  = \"shown\" [LR]\n"
                                 "Policy.Only  = \"p\" [SGP]\n"
                                 "Remote.AccessKeyAuth  = \"<hidden>\" [LR]\n";
    EXPECT_EQ(store.toString(), expected);
    // The copy keeps hiding them (it owns nothing until it loads).
    const auto copied = store.clone()->toString();
    EXPECT_NE(copied.find("Config.AgentKey  = \"<hidden>\" [Default]"), std::string::npos);
    EXPECT_NE(copied.find("KOV.KOV1AuthKey  = \"<hidden>\" [Default]"), std::string::npos);
    // The same key is listed under [LR] in the original. The copy carries the value but not its
    // owner, so the label becomes [Default].
    EXPECT_NE(copied.find("Remote.AccessKeyAuth  = \"<hidden>\" [Default]"), std::string::npos);
    EXPECT_EQ(copied.find("secret-1"), std::string::npos);

    TestSettingsStore empty;
    // A store without any keys still prints one line, with path and value blank, rather than an
    // empty string.
    EXPECT_EQ(empty.toString(), "  = \"\" [Default]\n");
}

TEST(SettingsDump, TreeToString)
{
    boost::property_tree::ptree tree;
    EXPECT_EQ(Velto::treeToString(tree), "{ <empty ptree> }\n");

    // A dotted path makes nested nodes, so Host and Port become children of one Network node.
    tree.put("Network.Host", "a");
    tree.put("Network.Port", "514");
    boost::property_tree::ptree list;
    list.push_back({"", boost::property_tree::ptree("x")});
    list.push_back({"", boost::property_tree::ptree("y")});
    tree.add_child("List", list);
    // Named children are printed between braces and the unnamed ones of List between square
    // brackets. Commas separate siblings and none follows the last. Children keep the order in
    // which they were added.
    EXPECT_EQ(Velto::treeToString(tree),
              "{\n"
              "  \"Network\": \n"
              "  {\n"
              "    \"Host\":     \"a\",\n"
              "    \"Port\":     \"514\"\n"
              "  },\n"
              "  \"List\": \n"
              "  [\n"
              "    \"x\",\n"
              "    \"y\"\n"
              "  ]\n"
              "}\n");
}

TEST(SettingsLocking, WrappersLockOnceAndReleaseOnException)
{
    LayeredStore layered;
    auto& store = layered.store;
    // The locked calls take the store's mutex themselves, so this test holds no SettingsLock of
    // its own. Both calls here throw while the mutex is held, which is the case that needs the
    // release during unwinding.
    EXPECT_THROW(store.lockedGetNumber("Network", "Nowhere"), Velto::SettingsKeyNotFoundException);
    EXPECT_THROW(store.lockedSetString("Network", "RateLimit", "1"), Velto::SettingsPermissionDeniedException);
    // The lock was released: these would hang otherwise.
    store.lockedSetNumber("Network", "CheckTime", 45);
    EXPECT_EQ(store.lockedGetString("Network", "CheckTime"), "45");
    EXPECT_EQ(store.lockedGetNumber("Network", "CheckTime"), 45u);
    EXPECT_EQ(store.lockedGetKeySource("Network", "RateLimit"), "SGP");
    EXPECT_TRUE(store.lockedIsReadOnly("Network", "RateLimit"));
    // The section is implied, so the bare key name is passed.
    EXPECT_TRUE(store.lockedHasNetworkKey("Local"));
    // The optional getter tells an unset key apart from one that is off. isTLS13Minimum reduces
    // both to a plain answer and treats unset as false.
    EXPECT_FALSE(store.lockedGetOptionalTLS13Minimum());
    EXPECT_FALSE(store.isTLS13Minimum());
    store.lockedSetNumber("Config", "TLS13Minimum", 1);
    EXPECT_TRUE(store.isTLS13Minimum());
    // Comparing a store with itself locks its one mutex once.
    EXPECT_TRUE(store.lockedCompare(store));
    store.lockedClear();
    // Clearing drops the 45 written above but leaves the schema alone, so the default of 600 shows
    // through again.
    EXPECT_EQ(store.lockedGetString("Network", "CheckTime"), "600");
    EXPECT_EQ(store.lockedGetKeySource("Network", "CheckTime"), "D");
}

TEST(SettingsSchema, DefaultsLocalNamesAndIgnoredSections)
{
    TestSettingsStore store;
    store.schema.setDefaultNumber("Network", "CacheSize", 500000);
    store.schema.setDefaultString("Config", "Delimiter", "\t");
    // Setting a default twice replaces the value, so 7 wins over 500000. The key keeps its place
    // and is listed once, ahead of Delimiter.
    store.schema.setDefaultNumber("Network", "CacheSize", 7);
    // Names are repeated on purpose, within one call and across calls: registering a name again
    // must be harmless. The dump below also shows that none of these registrations creates a key
    // or section.
    store.schema.addCompareIgnoredSections({"State", "State"});
    store.schema.addLocalSection("State");
    store.schema.addLocalSection("State");
    store.schema.addLocalSection("");
    store.schema.addLocalConfigKey("HostIP");
    store.schema.addLocalConfigKey("HostIP");
    EXPECT_EQ(store.lockedGetNumber("Network", "CacheSize"), 7u);
    EXPECT_EQ(store.toString(), "Network.CacheSize  = \"7\" [Default]\nConfig.Delimiter  = \"\t\" [Default]\n");
}

TEST(SettingsConfigErrors, AddedWithUtcTime)
{
    TestSettingsStore store;
    store.addConfigError(16);
    const auto errors = store.getConfigErrors();
    // ASSERT is used for both sizes because the lines after them index into the vector and the
    // string, which would be out of range if the check failed and the test went on.
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].code, 16);
    // The time depends on the clock, so its shape is tested instead of its value. A form such as
    // YYYY-MM-DDTHH:MM:SS has 10 characters of date, the T at index 10 and 8 characters of time,
    // 19 in all, with no zone suffix.
    ASSERT_EQ(errors[0].time.size(), 19u);
    EXPECT_EQ(errors[0].time[10], 'T');
}
