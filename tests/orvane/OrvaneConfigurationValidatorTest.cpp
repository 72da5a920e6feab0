// The product's settings schema: its four defaults after the agent's, and its checks of the product
// keys in both layouts.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "orvane/OrvaneConfigurationValidator.h"
#include "fakes/SchemaTestSupport.h"
#include "velto/settings/SettingsVocabulary.h"

using OrvaneTest::ContextHarness;
using OrvaneTest::SchemaMembers;
using OrvaneTest::textAt;

namespace {

// Building the schema is what fills members.defaults, so a test can read the defaults right after
// creating this object, before any call to validate().
struct ProductSchema {
    ProductSchema()
        : schema(OrvaneTest::testAgentKey(), "tls", "kov", members.modules, members.defaults,
                 members.compareIgnoredSections, members.localSections, members.localKeys, members.privateKey,
                 members.hideKey())
    {
    }

    // Call this after construction, as the context starts from the defaults that the schema has
    // filled in. Tests that inspect context.errors pass true for recordErrors.
    ContextHarness harness(bool writable, bool recordErrors = false)
    {
        return ContextHarness(members.defaults, writable, false, recordErrors);
    }

    // Must stay declared before the schema: members are initialised in declaration order, and the
    // schema's constructor is passed the fields of this one.
    SchemaMembers members;
    Orvane::OrvaneConfigurationValidator schema;
};

// The keys of one section of the defaults tree, in order.
std::vector<std::string> keysOf(const boost::property_tree::ptree& defaults, const std::string& section)
{
    std::vector<std::string> keys;
    for (const auto& child : defaults.get_child(section)) {
        keys.push_back(child.first);
    }
    return keys;
}

// Tells whether the validated layer supplies the key, which is a separate question from what the
// tree holds. A key can have its default in the tree and still not be supplied, as the
// older-layout test shows.
bool isValid(const Velto::SettingsLoadContext& context, const std::string& section, const std::string& key)
{
    return context.validKeys.count(section + "." + key) != 0;
}

}  // namespace

TEST(OrvaneSchemaDefaults, ProductDefaultsFollowTheAgentsInTheirSections)
{
    ProductSchema s;
    const auto& d = s.members.defaults;
    EXPECT_EQ(textAt(d, "Config", "filecheckpast"), "1");
    EXPECT_EQ(textAt(d, "Remote", "WebPort"), "6162");
    EXPECT_EQ(textAt(d, "Config", "IISLogFlush"), "0");
    EXPECT_EQ(textAt(d, "Network", "CacheSizeM"), "1");
    // Appended to the existing sections; no new section.
    const auto config = keysOf(d, "Config");
    // Fatal, because the index size() - 2 below is unsigned and would wrap to a huge number for a
    // shorter list.
    ASSERT_GE(config.size(), 2u);
    EXPECT_EQ(config[config.size() - 2], "filecheckpast");
    EXPECT_EQ(config.back(), "IISLogFlush");
    EXPECT_EQ(keysOf(d, "Remote").back(), "WebPort");
    EXPECT_EQ(keysOf(d, "Network").back(), "CacheSizeM");
    std::vector<std::string> sections;
    for (const auto& child : d) {
        sections.push_back(child.first);
    }
    // Compares names and order, so an additional section or a moved one fails here.
    EXPECT_EQ(sections, (std::vector<std::string>{"Network", "Config", "Remote", "Certificate", "KOV", "State"}));
    // The agent's defaults are all there, with the verified-peer and console-restriction defaults.
    EXPECT_EQ(textAt(d, "Network", "CheckTime"), "600");
    EXPECT_EQ(textAt(d, "Config", "Delimiter"), "\t");
    EXPECT_EQ(textAt(d, "Remote", "RestrictIP"), "127.0.0.1");
    EXPECT_EQ(textAt(d, "Remote", "Restrict"), "1");
    EXPECT_EQ(textAt(d, "KOV", "KOV1Port"), "6262");
    EXPECT_EQ(textAt(d, "State", "MasterConfigVersion"), "0.0.0");
    EXPECT_EQ(textAt(d, "Certificate", "DestinationCertPreference"), "STRICT");
    EXPECT_EQ(textAt(d, "Certificate", "DestinationCertPreferenceKOV"), "STRICT");
}

TEST(OrvaneSchemaValidation, CurrentLayoutRevertsInvalidProductKeysToTheirDefaults)
{
    ProductSchema s;
    auto h = s.harness(false, true);
    // One bad value for each kind of check: a flag other than 0 or 1, a port of 0 and a cache size
    // of 0.
    h.set("Config", "IISLogFlush", "2").set("Remote", "WebPort", "0").set("Network", "CacheSizeM", "0");
    auto& context = h.context();
    // 5000 selects the current layout and 4000, used further down, the older one.
    s.schema.validate(5000, context);
    EXPECT_EQ(textAt(context.tree, "Config", "IISLogFlush"), "0");
    EXPECT_EQ(textAt(context.tree, "Remote", "WebPort"), "6162");
    EXPECT_EQ(textAt(context.tree, "Network", "CacheSizeM"), "1");
    for (const auto& [section, key] : std::vector<std::pair<std::string, std::string>>{
             {"Config", "IISLogFlush"}, {"Remote", "WebPort"}, {"Network", "CacheSizeM"}}) {
        // A repaired key still counts as supplied, since the layer did set it. What it supplies is
        // the default that replaced the bad value.
        EXPECT_TRUE(isValid(context, section, key)) << key;
    }
    // WebPort is checked by the agent first, which already puts the product's default back.
    std::vector<int> codes;
    for (const auto& error : context.errors) {
        codes.push_back(error.code);
    }
    // The order of the codes follows the order of the checks. The agent's WebPort check reports 9;
    // the product's check then finds 6162 in place and adds nothing. Code 1 is the one a bad flag
    // gives, as the filecheckpast test also shows, which leaves 2 for the cache size.
    EXPECT_EQ(codes, (std::vector<int>{9, 1, 2}));
}

TEST(OrvaneSchemaValidation, CurrentLayoutKeepsValidAndDoesNotSupplyMissingProductKeys)
{
    ProductSchema s;
    auto h = s.harness(true);
    h.set("Config", "IISLogFlush", "1").set("Network", "CacheSizeM", "1024");
    auto& context = h.context();
    s.schema.validate(5000, context);
    EXPECT_EQ(textAt(context.tree, "Config", "IISLogFlush"), "1");
    EXPECT_EQ(textAt(context.tree, "Network", "CacheSizeM"), "1024");
    EXPECT_TRUE(isValid(context, "Network", "CacheSizeM"));
    // WebPort was not set in the source, so it is not supplied, even though this context is
    // writable.
    EXPECT_FALSE(isValid(context, "Remote", "WebPort"));
}

// The log module's switch for the bytes before a read position is a flag like IIS log flushing: a
// layer that sets it supplies it, and a value other than 0 or 1 falls back to the default.
TEST(OrvaneSchemaValidation, FileCheckPastIsAFlagThatTheLayerSettingItSupplies)
{
    struct Case {
        const char* stored;
        std::string expected;
        std::vector<int> codes;
    };
    // The last row falls back to 1 because that is the default of filecheckpast, whereas
    // IISLogFlush falls back to 0. Only that row records an error.
    const std::vector<Case> cases = {{"0", "0", {}}, {"1", "1", {}}, {"2", "1", {1}}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.stored);
        ProductSchema s;
        auto h = s.harness(false, true);
        h.set("Config", "filecheckpast", c.stored);
        auto& context = h.context();
        s.schema.validate(5000, context);
        EXPECT_EQ(textAt(context.tree, "Config", "filecheckpast"), c.expected);
        // Holds for all three rows, so the repaired "2" is supplied just like the valid values.
        EXPECT_TRUE(isValid(context, "Config", "filecheckpast"));
        std::vector<int> codes;
        for (const auto& error : context.errors) {
            codes.push_back(error.code);
        }
        EXPECT_EQ(codes, c.codes);
    }
}

TEST(OrvaneSchemaValidation, OlderLayoutCacheSizeFallsBackToZero)
{
    struct Case {
        bool writable;
        const char* stored;  // nullptr: absent
        std::string expected;
        bool supplied;
    };
    // The older layout falls back to 0 and not to the product default of 1. The first two rows
    // differ only in writability: with the key absent, both end up with 0 in the tree, but just
    // the writable context supplies it. "2000" is replaced by 0, while "12" is kept.
    const std::vector<Case> cases = {
        {true, nullptr, "0", true}, {false, nullptr, "0", false}, {false, "2000", "0", true},
        {false, "0", "0", true},    {false, "12", "12", true},
    };
    for (const auto& c : cases) {
        ProductSchema s;
        auto h = s.harness(c.writable);
        // A null pointer means that the key is not set at all, which is a different case from
        // storing "0".
        if (c.stored) {
            h.set("Network", "CacheSizeM", c.stored);
        }
        auto& context = h.context();
        s.schema.validate(4000, context);
        EXPECT_EQ(textAt(context.tree, "Network", "CacheSizeM"), c.expected) << (c.stored ? c.stored : "absent");
        EXPECT_EQ(isValid(context, "Network", "CacheSizeM"), c.supplied) << (c.stored ? c.stored : "absent");
    }
}

TEST(OrvaneSchemaValidation, ConsolePortIsSuppliedOnlyWhenTheSourceHasIt)
{
    // A layer without the port must not hide the port a lower layer sets, in either layout.
    for (const int generation : {5000, 4000}) {
        ProductSchema s;
        auto h = s.harness(false);
        auto& context = h.context();
        s.schema.validate(generation, context);
        EXPECT_FALSE(isValid(context, "Remote", "WebPort")) << generation;

        // A second schema and harness, so nothing from the run without a port carries over into
        // the run with a bad one.
        ProductSchema t;
        auto h2 = t.harness(false);
        // 65536 is one above the highest port number. The bad port is replaced by 6162 and still
        // supplied, because this layer did set it.
        h2.set("Remote", "WebPort", "65536");
        auto& context2 = h2.context();
        t.schema.validate(generation, context2);
        EXPECT_EQ(textAt(context2.tree, "Remote", "WebPort"), "6162") << generation;
        EXPECT_TRUE(isValid(context2, "Remote", "WebPort")) << generation;
    }
}

TEST(OrvaneSchemaValidation, GenerationZeroSuppliesNothing)
{
    ProductSchema s;
    auto h = s.harness(true);
    // Both values would pass in the current layout, so the empty result below comes from the
    // generation and not from a failed check.
    h.set("Config", "IISLogFlush", "1").set("Remote", "WebPort", "8443");
    auto& context = h.context();
    s.schema.validate(0, context);
    // Not even defaults are placed in the tree, unlike in the older layout, where an absent cache
    // size still shows up as 0.
    EXPECT_TRUE(context.tree.empty());
    EXPECT_TRUE(context.validKeys.empty());
}
