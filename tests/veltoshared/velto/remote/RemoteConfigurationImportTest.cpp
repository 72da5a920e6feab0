// Received configurations that must not be applied as sent: the remote layer ends whole or as it
// was, nothing outside it changes, and the result carries the codes the acknowledgement reports.
#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fakes/EmptyModuleConfiguration.h"
#include "veltoshared/velto/remote/RemoteTestSupport.h"
#include "velto/crypto/PasswordAuth.h"
#include "velto/platform/registry/WinRegistryApi.h"
#include "velto/remote/RemoteConfigurationImport.h"

namespace RemoteTest {
namespace {

using pt = boost::property_tree::ptree;

// The remote layer whose write fails after its first k values: the values go into the hive inside
// one registry transaction, which is then abandoned.
class FailingRemoteLayer : public Velto::RegistrySource {
public:
    explicit FailingRemoteLayer(std::size_t k) : RegistrySource(Velto::remoteSettingsKeyPath(), 1), _k(k) {}

    bool write(const pt& tree) override
    {
        Velto::Platform::RegistryTransaction transaction;
        pt partial;
        std::size_t written = 0;
        for (const auto& section : tree) {
            for (const auto& key : section.second) {
                if (written++ < _k) {
                    partial.put(Velto::Settings::pathOf(section.first, key.first), key.second.data());
                }
            }
        }
        EXPECT_TRUE(writeTree(partial));
        return false;
    }

private:
    std::size_t _k;
};

pt sections(std::vector<std::pair<std::string, std::vector<std::pair<std::string, std::string>>>> content)
{
    pt tree;
    for (const auto& [section, keys] : content) {
        pt child;
        for (const auto& [key, value] : keys) {
            child.push_back({key, pt(value)});
        }
        tree.push_back({section, child});
    }
    return tree;
}

class RemoteConfigurationImportTest : public RemoteFixture {
protected:
    void SetUp() override
    {
        // What the manager sent last time.
        Velto::RegistrySource remote(Velto::remoteSettingsKeyPath(), 1);
        ASSERT_TRUE(remote.write(sections({{"Network", {{"Destination1Host", "198.51.100.1"},
                                                        {"Destination1Port", "514"}}}})));
        load();
    }

    pt localLayer()
    {
        pt tree;
        Velto::RegistrySource local(ServiceTest::localLayer(), 0);
        local.read(tree, Velto::SettingsSource::ReadAll);
        return tree;
    }

    Velto::ApplyResult apply(const pt& configuration, Velto::SettingsSource* layer = nullptr)
    {
        Velto::RegistrySource remote(Velto::remoteSettingsKeyPath(), 1);
        Velto::RemoteConfigurationImport import(*settings, layer ? *layer : remote,
                                                [] { return std::make_unique<OrvaneTest::TestAgentSettings>(); });
        return import.apply(configuration);
    }

    static std::vector<std::int32_t> codes(const Velto::ApplyResult& result)
    {
        std::vector<std::int32_t> out;
        for (const auto& error : result.errors) {
            out.push_back(error.code);
        }
        return out;
    }
};

TEST_F(RemoteConfigurationImportTest, RefusedConfigurationsLeaveTheRemoteLayerAsItWas)
{
    struct Case {
        const char* name;
        pt configuration;
        std::size_t failAt;  // 0: the real layer
    };
    const std::string longName(256, 'K');
    const std::vector<Case> cases = {
        {"the hive fails at the second value",
         sections({{"Network", {{"Destination1Host", "192.0.2.1"}, {"Destination1Port", "601"}}},
                   {"Config", {{"HeartBeat", "3"}}}}),
         2},
        {"an empty configuration", pt(), 0},
        {"a section without keys", sections({{"Network", {}}}), 0},
        {"a section name with a backslash", sections({{"Net\\work", {{"Destination1Host", "192.0.2.1"}}}}), 0},
        {"a section name with a dot", sections({{"Net.work", {{"Destination1Host", "192.0.2.1"}}}}), 0},
        {"a key named ..", sections({{"Network", {{"..", "1"}}}}), 0},
        {"a key name with a line feed", sections({{"Network", {{"Destination1\nHost", "192.0.2.1"}}}}), 0},
        {"a key name of 256 characters", sections({{"Network", {{longName, "1"}}}}), 0},
        {"a section named twice", sections({{"Network", {{"A", "1"}}}, {"network", {{"B", "2"}}}}), 0},
        {"State keys only", sections({{"State", {{"AgentID", kAgentID}, {"KOVCToken", "x"}}}}), 0},
        {"local-only keys only", sections({{"Config", {{"AgentKey", "00"}, {"ValueKeyMask", "11"}}}}), 0},
        {"the release signer only",
         sections({{"Config",
                    {{"UpgradeSignerKey", "-----BEGIN PUBLIC KEY-----\nAAAA\n-----END PUBLIC KEY-----\n"},
                     {"UpgradeSignerPrefix", "12345678901234567890123456789"}}}}),
         0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const pt remoteBefore = remoteLayer();
        const pt localBefore = localLayer();
        FailingRemoteLayer failing(c.failAt);
        const auto result = apply(c.configuration, c.failAt != 0 ? &failing : nullptr);
        EXPECT_EQ(result.outcome, Velto::ApplyResult::Failed);
        EXPECT_EQ(codes(result), std::vector<std::int32_t>{16});
        EXPECT_EQ(remoteLayer(), remoteBefore);
        EXPECT_EQ(localLayer(), localBefore);
    }
}

TEST_F(RemoteConfigurationImportTest, KeysOfThisMachineAreLeftOutAndTheRestIsWrittenAlone)
{
    const pt localBefore = localLayer();
    const auto result = apply(sections({{"State", {{"AgentID", kAgentID}}},
                                        {"Config", {{"AgentKey", "00"}, {"ValueKeyMask", "11"}, {"HeartBeat", "7"}}}}));
    EXPECT_EQ(result.outcome, Velto::ApplyResult::Partial);
    EXPECT_EQ(codes(result), (std::vector<std::int32_t>{16, 16, 16}));
    const pt remote = remoteLayer();
    EXPECT_EQ(remote.size(), 1u);
    EXPECT_EQ(remote.get_child("Config").size(), 1u);
    EXPECT_EQ(remote.get<std::string>("Config.HeartBeat"), "7");
    EXPECT_EQ(localLayer(), localBefore);
}

TEST_F(RemoteConfigurationImportTest, AnInvalidValueIsNeverWrittenAndIsReported)
{
    const auto result = apply(sections({{"Config", {{"HeartBeat", "not-a-number"}, {"AgentLog", "2"}}}}));
    EXPECT_NE(result.outcome, Velto::ApplyResult::Applied);
    EXPECT_FALSE(result.errors.empty());
    const pt remote = remoteLayer();
    EXPECT_NE(remote.get<std::string>("Config.HeartBeat", ""), "not-a-number");
    // Whatever was written is what the schema accepted, and only keys that were sent.
    for (const auto& section : remote) {
        for (const auto& key : section.second) {
            EXPECT_TRUE(section.first == "Config" && (key.first == "HeartBeat" || key.first == "AgentLog"))
                << section.first << "/" << key.first;
        }
    }
}

TEST_F(RemoteConfigurationImportTest, AConfigurationEqualToTheRemoteLayerIsNotWrittenAgain)
{
    const pt configuration = sections({{"Network", {{"Destination1Host", "198.51.100.1"}, {"Destination1Port", "514"}}}});
    FailingRemoteLayer failing(0);
    // Any write would fail: an equal configuration writes nothing.
    const auto result = apply(configuration, &failing);
    EXPECT_EQ(result.outcome, Velto::ApplyResult::Unchanged);
    EXPECT_TRUE(result.errors.empty());
}

TEST_F(RemoteConfigurationImportTest, OnlyTheKeysSentAreWrittenNoDefaults)
{
    const auto result = apply(sections({{"Config", {{"HeartBeat", "9"}}}}));
    EXPECT_EQ(result.outcome, Velto::ApplyResult::Applied);
    EXPECT_TRUE(result.errors.empty());
    const pt remote = remoteLayer();
    EXPECT_EQ(remote.size(), 1u);
    EXPECT_EQ(remote.get_child("Config").size(), 1u);
    EXPECT_EQ(remote.get<std::string>("Config.HeartBeat"), "9");
}

// A module whose section "Log" holds keys Log<n> with values that begin with "source:"; it counts the
// layers it was asked to check.
class SourcesModule : public OrvaneTest::EmptyModuleConfiguration {
public:
    void validate(std::int32_t, Velto::SettingsLoadContext& context) override
    {
        ++checks;
        for (const auto& [key, value] : context.getMatchingKeys("Log", "Log")) {
            if (value.rfind("source:", 0) == 0) {
                context.markKeyValid("Log", key);
            }
        }
    }
    std::shared_ptr<Velto::AgentModule::Configuration> create() override { return std::make_shared<SourcesModule>(); }

    int checks = 0;
};

// The sections of a module the live settings carry are judged by that module's rules: what it takes is
// written like any other key, what it refuses is left out by name and the entries numbered after it
// take the numbers that follow on, so that a load of the layer still reaches them; an entry sent
// behind a gap in the numbering (with none numbered 1, or one missing between), which a load never
// reaches, is left out by name, saying so. The live module is not asked.
TEST_F(RemoteConfigurationImportTest, AModulesSectionsAreJudgedByTheModule)
{
    const std::string unreached = " is left out: the section's entries are read from number 1 up to the first missing number";
    using Entries = std::vector<std::pair<std::string, std::string>>;
    struct Case {
        const char* name;
        Entries log;
        Entries written;
        std::vector<std::string> named;
    };
    const std::vector<Case> cases = {
        {"a refused entry and two past it",
         {{"Log1", "source:/srv/a"}, {"Log2", "nothing"}, {"Log3", "source:/srv/b"}, {"Log4", "source:/srv/c"}},
         {{"Log1", "source:/srv/a"}, {"Log2", "source:/srv/b"}, {"Log3", "source:/srv/c"}},
         {"The received setting Log/Log2 is not valid and is left out"}},
        {"a gap", {{"Log1", "source:/srv/a"}, {"Log3", "source:/srv/b"}}, {{"Log1", "source:/srv/a"}},
         {"The received setting Log/Log3" + unreached}},
        {"none numbered 1", {{"Log2", "source:/srv/a"}}, {}, {"The received setting Log/Log2" + unreached}},
    };
    const auto module = std::make_shared<SourcesModule>();
    settings->addModuleConfiguration("Sources", module);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        OrvaneTest::CryptoTestLog log;
        const auto result = apply(sections({{"Config", {{"HeartBeat", "9"}}}, {"Log", c.log}}));
        EXPECT_EQ(result.outcome, Velto::ApplyResult::Partial);
        EXPECT_EQ(codes(result), std::vector<std::int32_t>(c.named.size(), 16));
        const pt remote = remoteLayer();
        EXPECT_EQ(remote.get<std::string>("Config.HeartBeat", ""), "9");
        Entries written;
        if (const auto log = remote.get_child_optional("Log")) {
            for (const auto& [key, value] : *log) {
                written.emplace_back(key, value.data());
            }
        }
        EXPECT_EQ(written, c.written);
        EXPECT_EQ(module->checks, 0);
        std::vector<std::string> named;
        for (const auto& record : log.records()) {
            if (record.message.find("The received setting Log/") != std::string::npos) {
                named.push_back(record.message);
            }
        }
        EXPECT_EQ(named, c.named);
    }
}

// SourcesModule whose entries name what they stand for after " uuid=".
class IdentifiedSourcesModule : public SourcesModule {
public:
    std::string entryIdentity(const std::string& section, const std::string& text) const override
    {
        const auto at = text.rfind(" uuid=");
        return section == "Log" && at != std::string::npos ? text.substr(at + 6) : std::string();
    }
    std::shared_ptr<Velto::AgentModule::Configuration> create() override
    {
        return std::make_shared<IdentifiedSourcesModule>();
    }
};

// An entry refused for its value takes nothing away: the entry in force that stands for the same
// thing stays, at the refused entry's number, as the remote layer stores it or else as the layer
// beneath gives it, and the refusal is named and counted as before. A refused entry that nothing in
// force stands for, whose identity a sound entry sent holds, or whose stored entry the module does not
// take either, is left out, the entries after it numbered on.
TEST_F(RemoteConfigurationImportTest, AnEntryRefusedForItsValueKeepsTheEntryInForce)
{
    using Entries = std::vector<std::pair<std::string, std::string>>;
    const std::string a = "source:/srv/a uuid=a";
    const std::string b = "source:/srv/b uuid=b";
    const std::string c = "source:/srv/c uuid=c";
    const std::string refusedB = "nothing uuid=b";
    struct Case {
        const char* name;
        Entries stored;  // the remote layer's log entries before
        Entries local;   // the local layer's
        Entries sent;
        Entries written;
        std::string refused;  // the key named
    };
    const std::vector<Case> cases = {
        {"at the number of the entry in force", {{"Log1", a}, {"Log2", b}}, {},
         {{"Log1", a}, {"Log2", refusedB}, {"Log3", c}}, {{"Log1", a}, {"Log2", b}, {"Log3", c}}, "Log2"},
        {"at another number than the entry in force", {{"Log1", a}, {"Log2", b}}, {},
         {{"Log1", refusedB}, {"Log2", a}}, {{"Log1", b}, {"Log2", a}}, "Log1"},
        {"the entry in force given by the local layer", {}, {{"Log1", b}},
         {{"Log1", a}, {"Log2", refusedB}, {"Log3", c}}, {{"Log1", a}, {"Log2", b}, {"Log3", c}}, "Log2"},
        {"a new entry", {{"Log1", a}}, {}, {{"Log1", a}, {"Log2", "nothing uuid=n"}, {"Log3", c}},
         {{"Log1", a}, {"Log2", c}}, "Log2"},
        {"an entry whose identity a sound entry sent holds", {{"Log1", a}, {"Log2", b}}, {},
         {{"Log1", a}, {"Log2", refusedB}, {"Log3", "source:/srv/b2 uuid=b"}},
         {{"Log1", a}, {"Log2", "source:/srv/b2 uuid=b"}}, "Log2"},
        {"an entry whose stored one is not taken either", {{"Log1", a}, {"Log2", "stored-nothing uuid=b"}}, {},
         {{"Log1", a}, {"Log2", refusedB}, {"Log3", c}}, {{"Log1", a}, {"Log2", c}}, "Log2"},
    };
    settings->addModuleConfiguration("Sources", std::make_shared<IdentifiedSourcesModule>());
    const auto sorted = [](Entries entries) {
        std::sort(entries.begin(), entries.end());
        return entries;
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        pt layer = sections({{"Network", {{"Destination1Host", "198.51.100.1"}, {"Destination1Port", "514"}}}});
        if (!c.stored.empty()) {
            layer.push_back({"Log", sections({{"Log", c.stored}}).get_child("Log")});
        }
        Velto::RegistrySource remote(Velto::remoteSettingsKeyPath(), 1);
        ASSERT_TRUE(remote.write(layer));
        {
            OrvaneTest::RegistrySeed local(ServiceTest::localLayer(), "Log");
            local.remove("Log1").remove("Log2").remove("Log3");
            for (const auto& [key, value] : c.local) {
                local.text(key, value);
            }
        }
        load();
        OrvaneTest::CryptoTestLog log;
        const auto result = apply(sections({{"Config", {{"HeartBeat", "9"}}}, {"Log", c.sent}}));
        EXPECT_EQ(result.outcome, Velto::ApplyResult::Partial);
        EXPECT_EQ(codes(result), std::vector<std::int32_t>{16});
        EXPECT_EQ(loggedTimes(log, "The received setting Log/" + c.refused + " is not valid"), 1u);
        EXPECT_EQ(loggedTimes(log, "The received setting Log/"), 1u);
        const pt after = remoteLayer();
        EXPECT_EQ(after.get<std::string>("Config.HeartBeat", ""), "9");
        Entries written;
        if (const auto entries = after.get_child_optional("Log")) {
            for (const auto& [key, value] : *entries) {
                written.emplace_back(key, value.data());
            }
        }
        EXPECT_EQ(sorted(written), sorted(c.written));
    }
}

// Every key left out has an entry of its own in the acknowledgement, whether it belongs to this
// machine or holds a value the schema refuses.
TEST_F(RemoteConfigurationImportTest, EachKeyLeftOutHasItsOwnErrorEntry)
{
    struct Case {
        const char* name;
        pt configuration;
        std::size_t entries;
    };
    const std::vector<Case> cases = {
        {"three invalid values",
         sections({{"Config", {{"HeartBeat", "not-a-number"}, {"FileSize", "huge"}, {"UseUTC", "maybe"},
                               {"AgentLog", "2"}}}}),
         3},
        {"three local keys",
         sections({{"Config", {{"AgentKey", "00"}, {"ValueKeyMask", "11"}, {"Clientname", "x"}, {"HeartBeat", "7"}}}}),
         3},
        {"three invalid values of one destination",
         sections({{"Network", {{"Destination1Host", "192.0.2.9"}, {"Destination1Port", "99999"},
                                {"Destination1SocketType", "77"}, {"Destination1Protocol", "nope"}}}}),
         3},
        {"one of each",
         sections({{"Config", {{"AgentKey", "00"}, {"HeartBeat", "not-a-number"}, {"AgentLog", "2"}}}}), 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto result = apply(c.configuration);
        EXPECT_EQ(result.outcome, Velto::ApplyResult::Partial);
        EXPECT_EQ(result.errors.size(), c.entries);
    }
}

// A configuration of 100,000 keys the manager may not set: each is left out, but the log says so
// for the first 20 and then once for the rest.
TEST_F(RemoteConfigurationImportTest, ManyRefusedKeysAreLoggedTwentyTimesAndOnceMore)
{
    pt configuration;
    pt config;
    config.push_back({"HeartBeat", pt("6")});
    for (int i = 0; i < 100000; ++i) {
        config.push_back({"Unknown" + std::to_string(i), pt("1")});
    }
    configuration.push_back({"Config", config});
    OrvaneTest::CryptoTestLog log;
    const auto result = apply(configuration);
    EXPECT_EQ(result.outcome, Velto::ApplyResult::Partial);
    EXPECT_EQ(result.errors.size(), 100000u);
    EXPECT_EQ(remoteLayer().get<std::string>("Config.HeartBeat", ""), "6");
    std::size_t warnings = 0;
    bool summary = false;
    for (const auto& record : log.records()) {
        if (record.severity == 3) {
            ++warnings;
        }
        summary = summary || record.message.find("99980 more") != std::string::npos;
    }
    EXPECT_LE(warnings, 21u);
    EXPECT_TRUE(summary);
}

// A configuration whose every setting is already in force writes nothing, whichever layer puts it in
// force; one that would drop a key the remote layer holds is written.
TEST_F(RemoteConfigurationImportTest, AConfigurationAlreadyInForceIsNotWritten)
{
    struct Case {
        const char* name;
        pt configuration;
        Velto::ApplyResult::Outcome outcome;
    };
    const std::vector<Case> cases = {
        {"the remote layer's keys and a local one",
         sections({{"Network", {{"Destination1Host", "198.51.100.1"}, {"Destination1Port", "514"}}},
                   {"Config", {{"HeartBeat", "0"}}}}),
         Velto::ApplyResult::Unchanged},
        {"the remote layer's keys and a default",
         sections({{"Network", {{"Destination1Host", "198.51.100.1"}, {"Destination1Port", "514"}}},
                   {"Config", {{"FileSize", "256"}}}}),
         Velto::ApplyResult::Unchanged},
        {"one of the remote layer's keys left out",
         sections({{"Network", {{"Destination1Host", "198.51.100.1"}}}}), Velto::ApplyResult::Failed},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const pt remoteBefore = remoteLayer();
        // Any write fails: a configuration in force writes nothing.
        FailingRemoteLayer failing(0);
        const auto result = apply(c.configuration, &failing);
        EXPECT_EQ(result.outcome, c.outcome);
        EXPECT_EQ(remoteLayer(), remoteBefore);
    }
}

// A secret the configuration gives in a form that cannot be stored is left out by name, and the value
// in force stays: the one the remote layer holds, or the one beneath it.
TEST_F(RemoteConfigurationImportTest, ASecretThatCannotBeTakenKeepsTheValueInForce)
{
    const std::string foreign = AES256CipherAuth("another-key-99", std::string(64, 'B'), false).serialize();
    const std::string layerKey = AES256CipherAuth("layer-key-123", settings->encryptionKey(), false).serialize();
    struct Case {
        const char* name;
        std::string section;
        std::string key;
        std::string sent;
        // What the remote layer holds for it before; empty: nothing.
        std::string stored;
        std::string named;
    };
    // A plain key of 128 hexadecimal digits has the form of a sealed one.
    const std::string plainHexKey =
        "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef"
        "fedcba9876543210fedcba9876543210fedcba9876543210fedcba9876543210";
    const auto looksSealed = [](const std::string& path) {
        return "The received setting " + path +
               " is left out and the value in force stays: the value looks sealed (128 or more hexadecimal digits, "
               "the form the agent stores keys in) and no agent key opens it, not this agent's, and the "
               "configuration carries none; a plain key of that form cannot be told from a sealed one";
    };
    const std::string managerKey = looksSealed("KOV/KOV1AuthKey");
    const std::string destinationKey = looksSealed("Network/Destination1TLSAuthKey");
    const std::vector<Case> cases = {
        {"an unreadable manager key, none in the layer", "KOV", "KOV1AuthKey", foreign, "", managerKey},
        {"an unreadable manager key, the layer's own", "KOV", "KOV1AuthKey", foreign, layerKey, managerKey},
        {"a plain manager key of 128 hexadecimal digits", "KOV", "KOV1AuthKey", plainHexKey, layerKey, managerKey},
        {"an unreadable destination key, none in the layer", "Network", "Destination1TLSAuthKey", foreign, "",
         destinationKey},
        {"a plain destination key of 128 hexadecimal digits, the layer's own", "Network", "Destination1TLSAuthKey",
         plainHexKey, layerKey, destinationKey},
        {"a console password that is not a hash", "Remote", "AccessKeyAuth", "Plain-Password-1", "",
         "The received setting Remote/AccessKeyAuth is not a password hash and is left out"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        pt layer = sections({{"Network", {{"Destination1Host", "198.51.100.1"}, {"Destination1Port", "514"}}}});
        if (!c.stored.empty()) {
            layer.put(Velto::Settings::pathOf(c.section, c.key), c.stored);
        }
        Velto::RegistrySource remote(Velto::remoteSettingsKeyPath(), 1);
        ASSERT_TRUE(remote.write(layer));
        OrvaneTest::CryptoTestLog log;
        pt configuration = sections({{"Config", {{"HeartBeat", "7"}}}});
        configuration.put(Velto::Settings::pathOf(c.section, c.key), c.sent);
        const auto result = apply(configuration);
        EXPECT_EQ(result.outcome, Velto::ApplyResult::Partial);
        EXPECT_EQ(codes(result), std::vector<std::int32_t>{16});
        EXPECT_EQ(loggedTimes(log, c.named), 1u);
        const pt after = remoteLayer();
        EXPECT_EQ(after.get<std::string>("Config.HeartBeat", ""), "7");
        const auto kept = after.get_optional<std::string>(Velto::Settings::pathOf(c.section, c.key));
        if (c.stored.empty()) {
            EXPECT_FALSE(kept) << *kept;
        } else {
            EXPECT_EQ(kept.value_or(""), c.stored);
        }
        // No key or password reached the log.
        for (const auto& message : log.messages()) {
            EXPECT_EQ(message.find(c.sent), std::string::npos) << message;
        }
    }
}

// Password access is never put in force without a valid password hash, whichever layer holds either
// key: what the manager sends is left out, by name, until what would be in force admits a login.
TEST_F(RemoteConfigurationImportTest, PasswordAccessIsNeverPutInForceWithoutAHash)
{
    const std::string hash = PasswordAuth("Console-Pass-42").serialize();
    struct Case {
        const char* name;
        // The local layer: AccessKey and AccessKeyAuth.
        std::uint32_t accessKey;
        std::string storedHash;
        std::vector<std::pair<std::string, std::string>> sent;
        // The keys left out, by name; the rest is written.
        std::vector<std::string> refused;
    };
    const std::vector<Case> cases = {
        {"access turned on, no hash anywhere", 0, "", {{"AccessKey", "1"}}, {"AccessKey"}},
        {"access turned on with an empty hash", 0, hash, {{"AccessKey", "1"}, {"AccessKeyAuth", ""}}, {"AccessKey"}},
        {"the hash taken away while access is on", 1, hash, {{"AccessKeyAuth", ""}}, {"AccessKeyAuth"}},
        {"access kept on, the hash taken away", 1, hash, {{"AccessKey", "1"}, {"AccessKeyAuth", ""}},
         {"AccessKeyAuth"}},
        {"access turned on with the hash in force", 0, hash, {{"AccessKey", "1"}}, {}},
    };
    std::uint32_t heartBeat = 7;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case from an empty remote layer.
        Velto::RegistrySource remote(Velto::remoteSettingsKeyPath(), 1);
        ASSERT_TRUE(remote.write(pt()));
        OrvaneTest::RegistrySeed(ServiceTest::localLayer(), "Remote")
            .dword("AccessKey", c.accessKey)
            .text("AccessKeyAuth", c.storedHash);
        load();
        OrvaneTest::CryptoTestLog log;
        // A setting of its own for each case, so that each has something to write.
        const auto result =
            apply(sections({{"Config", {{"HeartBeat", std::to_string(heartBeat++)}}}, {"Remote", c.sent}}));
        EXPECT_EQ(result.outcome, c.refused.empty() ? Velto::ApplyResult::Applied : Velto::ApplyResult::Partial);
        EXPECT_EQ(codes(result), std::vector<std::int32_t>(c.refused.size(), 16));
        const pt written = remoteLayer();
        EXPECT_EQ(written.get<std::string>("Config.HeartBeat", ""), std::to_string(heartBeat - 1));
        for (const auto& [key, value] : c.sent) {
            const bool refused = std::find(c.refused.begin(), c.refused.end(), key) != c.refused.end();
            EXPECT_EQ(static_cast<bool>(written.get_optional<std::string>("Remote." + key)), !refused) << key;
            EXPECT_EQ(loggedTimes(log, "The received setting Remote/" + key + " is left out: "), refused ? 1u : 0u)
                << key;
        }
        // What a load of the layers puts in force admits the password.
        load();
        if (settings->lockedGetString("Remote", "AccessKey") == "1") {
            PasswordAuth inForce;
            inForce.SetFromString(settings->lockedGetString("Remote", "AccessKeyAuth"));
            EXPECT_TRUE(inForce.matches("Console-Pass-42"));
        }
    }
}

}  // namespace
}  // namespace RemoteTest
