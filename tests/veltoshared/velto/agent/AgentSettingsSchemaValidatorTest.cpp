// The agent's settings schema: every default and its order, the local and hidden settings, and the
// check of every key a source supplies (kept, repaired, dropped or refused), for both layouts.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <boost/filesystem.hpp>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include "fakes/FakeHostFacts.h"
#include "fakes/MemorySettingsSource.h"
#include "fakes/CryptoTestLog.h"
#include "fakes/SchemaTestSupport.h"
#include "velto/crypto/AES256Cipher.h"
#include "velto/crypto/AES256CipherAuth.h"
#include "velto/agent/AgentModuleConfiguration.h"
#include "velto/agent/AgentSettingsSchemaValidator.h"
#include "velto/agent/SchemaRepairLog.h"
#include "velto/base/Log.h"
#include "velto/settings/Settings.h"
#include "velto/settings/SettingsVocabulary.h"
#include "velto/host/System.h"
#include "velto/platform/files/StateDirectory.h"

using OrvaneTest::ContextHarness;
using OrvaneTest::CryptoTestLog;
using OrvaneTest::SchemaMembers;
using OrvaneTest::textAt;
using Velto::AgentSettingsSchemaValidator;

namespace {

namespace pt = boost::property_tree;

// Recognisable stand-alone texts let a test tell which placeholder was used: the TLS one comes
// back as the fallback of a destination's TLSAuthKey, the KOV one as the default of
// KOV.KOV1AuthKey.
const std::string kTLSPlaceholderText = "TLS-PLACEHOLDER-SERIALIZED";
const std::string kKOVPlaceholderText = "KOV-PLACEHOLDER-SERIALIZED";

// A schema over its own containers, on a machine with one static and one DHCP adapter.
struct Schema {
    // The adapters have to be in place before the schema is built, because its constructor already
    // writes the HostIP and HostGUID defaults. That is why install runs in the initializer list,
    // ahead of the constructor body.
    explicit Schema(std::vector<Velto::Platform::AdapterRecord> adapters = defaultAdapters())
        : facts(std::make_shared<OrvaneTest::FakeHostFacts>()), scoped(install(facts, std::move(adapters)))
    {
        // The validator works on the containers in members, not on copies. Tests read the defaults
        // right after this call, and some add modules or change privateKey.mask later and expect
        // the next validate to see the change.
        schema = std::make_unique<AgentSettingsSchemaValidator>(
            OrvaneTest::testAgentKey(), kTLSPlaceholderText, kKOVPlaceholderText, members.modules, members.defaults,
            members.compareIgnoredSections, members.localSections, members.localKeys, members.privateKey,
            members.hideKey());
        // The repair lines that the tests search for are TRACE records, so the level is opened to
        // TRACE before a validation runs.
        Velto::log::setLogLevel("", Velto::TRACE);
    }

    static std::vector<Velto::Platform::AdapterRecord> defaultAdapters()
    {
        return {OrvaneTest::ethernet("eth-dhcp", {"192.168.1.20"}, true),
                OrvaneTest::ethernet("eth-static", {"10.0.0.5"}, false)};
    }

    // Fills the facts and hands them on, so that one expression in the initializer list can do
    // both. It is static because it runs while the Schema object is still being built, when
    // members and schema do not exist yet.
    static std::shared_ptr<OrvaneTest::FakeHostFacts> install(std::shared_ptr<OrvaneTest::FakeHostFacts> facts,
                                                              std::vector<Velto::Platform::AdapterRecord> adapters)
    {
        facts->adapterList = std::move(adapters);
        return facts;
    }

    // Makes a source and its load context over this schema's defaults. A writable source plays the
    // agent's own local layer, strict plays an import that refuses a bad destination by throwing,
    // and recordErrors makes repairs show up in context.errors. Tests set the source's keys first
    // and ask for the context afterwards.
    ContextHarness harness(bool writable, bool strict = false, bool recordErrors = false)
    {
        return ContextHarness(members.defaults, writable, strict, recordErrors);
    }

    // The declaration order is the construction order, whatever the initializer list says. facts
    // must come before scoped, which is built from it, and members before schema, which refers to
    // its containers; destruction then runs the other way round, so the schema goes before what it
    // refers to.
    std::shared_ptr<OrvaneTest::FakeHostFacts> facts;
    OrvaneTest::ScopedHostFacts scoped;
    SchemaMembers members;
    std::unique_ptr<AgentSettingsSchemaValidator> schema;
};

// One expected setting. section and key are bare pointers, so they must point at text that
// outlives the row, as string literals do; value is a std::string because some expected values are
// put together at run time.
struct Row {
    const char* section;
    const char* key;
    std::string value;
};

// The whole default table in its order, for a schema built by the Schema helper.
std::vector<Row> expectedDefaults()
{
    // The executable's directory differs from machine to machine, so it is asked for here and not
    // written into the table. It is the expected value of both HeartBeatOutputPath and CachePath.
    const std::string exeDir = Velto::executableDirectoryText();
    // Mirrors how the schema expands the variable: with SystemRoot set to /srv/win the path is
    // /srv/win\Logs\, and with it unset the text %SystemRoot% stays in the path. The empty result
    // for an overlong value is not modelled, so use this table only with a short or unset
    // variable.
    const char* root = std::getenv("SystemRoot");
    const std::string debugLogPath = root ? std::string(root) + "\\Logs\\" : std::string("%SystemRoot%\\Logs\\");
    // The order of the rows is part of the expectation, since the comparison goes index by index:
    // a new default has to be entered at the place where the schema writes it. HostIP and HostGUID
    // fit only a Schema made with the default adapters.
    return {
        {"Network", "CacheSize", "500000"},
        {"Network", "RateLimit", "1000000"},
        {"Network", "NotifyMsgLimit", "0"},
        {"Network", "NotifyMsgLimitFrequency", "60"},
        {"Network", "CheckTime", "600"},
        {"Network", "SyslogDynamicCritic", "0"},
        {"Config", "AgentLog", "3"},
        {"Config", "Checksum", "0"},
        {"Config", "HeartBeat", "0"},
        {"Config", "HeartBeatFileExport", "0"},
        {"Config", "HeartBeatOutputPath", exeDir},
        {"Config", "UseUTC", "0"},
        {"Config", "UseHostIP", "0"},
        {"Config", "Clientname", ""},
        {"Config", "Delimiter", "\t"},
        {"Config", "FileSize", "256"},
        {"Config", "EventSourceId", ""},
        {"Config", "EventSourceIdText", ""},
        {"Config", "EventSourceIdType", "0"},
        {"Config", "TLS13Minimum", "0"},
        {"Config", "Installed", "0"},
        {"Config", "AgentKey", OrvaneTest::testAgentKey()},
        {"Config", "HostIP", "10.0.0.5"},
        {"Config", "HostGUID", "{eth-static}"},
        {"Config", "CachePath", exeDir},
        {"Config", "UpgradePath", Velto::Platform::stateDirectory() + "/upgrade"},
        {"Config", "UpgradeSignerKey", ""},
        {"Config", "UpgradeSignerPrefix", ""},
        {"Remote", "Restrict", "1"},
        {"Remote", "RestrictIP", "127.0.0.1"},
        {"Remote", "AccessKey", "0"},
        {"Remote", "AccessKeyAuth", ""},
        {"Remote", "Allow", "1"},
        {"Remote", "MaxFailAttempt", "3"},
        {"Remote", "LockTime", "15"},
        {"Network", "SyslogFacility", "1"},
        {"Network", "SyslogPriority", "5"},
        {"Network", "SyslogTAGTerminator", "1"},
        {"Certificate", "WebCertID", ""},
        {"Certificate", "DestinationCertPreference", "STRICT"},
        {"Certificate", "DestinationCertPreferenceKOV", "STRICT"},
        {"KOV", "KOV1IP", ""},
        {"KOV", "KOV1Port", "6262"},
        {"KOV", "KOV1AuthKey", kKOVPlaceholderText},
        {"State", "KOVCToken", ""},
        {"State", "AgentID", ""},
        {"State", "AgentLocked", "0"},
        {"State", "LoginAttempts", "1"},
        {"State", "AgentLockEndTime", ""},
        {"State", "ConfigGroupID", ""},
        {"State", "ConfigGroupName", ""},
        {"State", "MasterConfigID", ""},
        {"State", "MasterConfigName", ""},
        {"State", "LastMasterConfigCheckTime", ""},
        {"State", "LastMasterConfigApplyTime", ""},
        {"State", "MasterConfigError", "Master config not applied"},
        {"State", "MasterConfigVersion", "0.0.0"},
        {"State", "RefusedMasterConfigID", ""},
        {"State", "RefusedMasterConfigVersion", ""},
        {"State", "PendingAckMasterConfigID", ""},
        {"State", "PendingAckMasterConfigVersion", ""},
        {"State", "PendingAckBody", ""},
        {"State", "PendingAckRefused", ""},
        {"State", "DebugLogPath", debugLogPath},
        {"State", "DebugLogDuration", "5"},
        // The built-in secrets, local-only settings of this machine.
        {"Config", "ValueKeyMask", Velto::CipherDefaults::valueKeyMask},
        {"Config", "LegacyTLSAuthKey", Velto::CipherDefaults::legacyTLSAuthKey},
        {"Config", "LegacyKOVAuthKey", Velto::CipherDefaults::legacyManagerAuthKey},
        {"Config", "PlaceholderTLSAuthKey", "STOCK_PXN_LINK_WORD__MINE_BE_REVISED"},
        {"Config", "PlaceholderKOVAuthKey", "STOCK_LINK_WORD__MINE_BE_REVISED"},
        {"Config", "InfExportMask", Velto::CipherDefaults::infExportMask},
        {"Config", "InstallationKeyBase", Velto::CipherDefaults::installationKeyBase},
        {"Config", "AuthExchangeMask", Velto::CipherDefaults::authExchangeMask},
    };
}

// The order the defaults tree keeps: sections in order of first appearance, keys in insertion order.
std::vector<std::pair<std::string, std::string>> inTreeOrder(const std::vector<Row>& rows)
{
    // The table visits a section more than once, while a tree holds each section once. Noting a
    // section at its first row gives Network, Config, Remote, Certificate, KOV, State, and the
    // later Network rows such as SyslogFacility then move up behind SyslogDynamicCritic.
    std::vector<std::string> sections;
    for (const auto& row : rows) {
        // The list holds std::string, so this compares text. Comparing two const char* section
        // names directly would compare addresses, and equal literals need not share one.
        if (std::find(sections.begin(), sections.end(), row.section) == sections.end()) {
            sections.push_back(row.section);
        }
    }
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& section : sections) {
        // Going through all rows again for each section keeps the keys of that section in their
        // table order, even when other sections stand between them.
        for (const auto& row : rows) {
            if (section == row.section) {
                out.emplace_back(section + "." + row.key, row.value);
            }
        }
    }
    return out;
}

// The public half of a generated key in PEM SubjectPublicKeyInfo form; frees the key.
std::string publicKeyPem(EVP_PKEY* key)
{
    // A null key, a failed BIO or a failed write leaves this empty, and the function returns the
    // empty text without throwing.
    std::string pem;
    BIO* bio = BIO_new(BIO_s_mem());
    if (key != nullptr && bio != nullptr && PEM_write_bio_PUBKEY(bio, key) == 1) {
        char* data = nullptr;
        // The pointer leads into the BIO's own buffer, which has no terminating zero. The size
        // must therefore be passed on, and the copy made before the BIO is freed.
        const long size = BIO_get_mem_data(bio, &data);
        pem.assign(data, static_cast<std::size_t>(size));
    }
    // Both free functions accept null, so they can run on every path. The function takes over the
    // key, which lets a caller pass the result of EVP_RSA_gen straight in; the caller must not use
    // or free that key afterwards.
    BIO_free(bio);
    EVP_PKEY_free(key);
    return pem;
}

// Tells whether the source supplies the key, which is not the same as the key being in the tree. A
// default filled in for a missing key can be read from context.tree while it is absent from
// validKeys, so many tests check both.
bool isValid(const Velto::SettingsLoadContext& context, const std::string& section, const std::string& key)
{
    return context.validKeys.count(section + "." + key) != 0;
}

// A full, valid current-layout source.
void fillValidCurrent(ContextHarness& h)
{
    // Many values differ from the defaults, such as FileSize 512 against 256 or LockTime 30
    // against 15, so an unwanted revert shows up as a changed value. There is no destination, file
    // output or manager group here; those have tests of their own.
    h.set("Config", "Checksum", "1").set("Config", "Delimiter", ",").set("Config", "HeartBeat", "60");
    h.set("Config", "UseUTC", "1").set("Config", "UseHostIP", "0").set("Config", "HostIP", "10.1.2.3");
    h.set("Config", "HostGUID", "{12345678-1234-1234-1234-123456789ABC}").set("Config", "Clientname", "box");
    h.set("Config", "FileSize", "512").set("Config", "UpgradePath", "/var/tmp/up");
    h.set("Config", "EventSourceId", "").set("Config", "EventSourceIdType", "1");
    h.set("Config", "EventSourceIdText", "host-1").set("Config", "AgentKey", OrvaneTest::testAgentKey());
    h.set("Config", "Installed", "1").set("Config", "TLS13Minimum", "1");
    h.set("Network", "CheckTime", "900").set("Network", "NotifyMsgLimit", "1");
    // The empty SyslogDynamicCritic is meant: this key takes a flag or the empty text, and the
    // empty text has to survive as it is.
    h.set("Network", "NotifyMsgLimitFrequency", "30").set("Network", "SyslogDynamicCritic", "");
    h.set("Remote", "AccessKey", "0").set("Remote", "AccessKeyAuth", "").set("Remote", "Allow", "1");
    h.set("Remote", "Restrict", "0").set("Remote", "RestrictIP", "10.0.0.1").set("Remote", "MaxFailAttempt", "5");
    h.set("Remote", "LockTime", "30");
    h.set("Certificate", "DestinationCertPreference", "ANY").set("Certificate", "DestinationCertPreferenceKOV", "STRICT");
    // A fingerprint of exactly twenty hex pairs: the accepted pattern wants one pair followed by
    // nineteen more, each after a colon or a space, or else the empty text.
    h.set("Certificate", "WebCertID", "AB:CD:EF:01:23:45:67:89:AB:CD:EF:01:23:45:67:89:AB:CD:EF:01");
    // AgentLog takes certain tokens, not a range: 8 passes here while 4 is refused in the
    // invalid-value test. SyslogFacility and SyslogPriority below work the same way, with 16 and 8
    // accepted but 12 and 9 refused.
    h.set("Config", "AgentLog", "8").set("Config", "HeartBeatFileExport", "1");
    h.set("Config", "HeartBeatOutputPath", "/var/log/hb").set("Config", "CachePath", "C:\\Cache");
    h.set("Network", "CacheSize", "1000").set("Network", "RateLimit", "50").set("Network", "SyslogFacility", "16");
    h.set("Network", "SyslogPriority", "8").set("Network", "SyslogTAGTerminator", "0");
    // The agent's default table has no WebPort, so this is a key that can be kept and supplied
    // although there is nothing to fall back on.
    h.set("Remote", "WebPort", "8443");
    h.set("State", "KOVCToken", "token").set("State", "DebugLogPath", "/tmp/dbg").set("State", "DebugLogDuration", "10");
    h.set("State", "AgentLocked", "0").set("State", "LoginAttempts", "2").set("State", "AgentLockEndTime", "t");
    h.set("State", "AgentID", "12345678-1234-1234-1234-123456789abc");
    h.set("State", "MasterConfigVersion", "1.2.3");
}

}  // namespace

// ----- defaults ------------------------------------------------------------------------------------

TEST(SchemaDefaults, FreshSchemaWritesEveryDefaultInTableOrder)
{
    ::unsetenv("SystemRoot");
    // The variable must be cleared before this line, because the schema expands DebugLogPath while
    // it is being constructed, and expectedDefaults reads the same environment just after.
    Schema s;
    const auto expected = inTreeOrder(expectedDefaults());
    const auto actual = OrvaneTest::leavesOf(s.members.defaults);
    // The loop below indexes actual with the length of expected, so a length mismatch has to end
    // the test here; a plain EXPECT would go on and read past the end.
    ASSERT_EQ(actual.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(actual[i], expected[i]) << "row " << i;
    }
    // The leaves alone would not point out a misplaced section as clearly, so the order of the
    // top-level nodes is checked by itself.
    std::vector<std::string> sections;
    for (const auto& child : s.members.defaults) {
        sections.push_back(child.first);
    }
    EXPECT_EQ(sections, (std::vector<std::string>{"Network", "Config", "Remote", "Certificate", "KOV", "State"}));
}

TEST(SchemaDefaults, UpgradeDirectoryIsPrivateToTheAgent)
{
    Schema s;
    const std::string path = textAt(s.members.defaults, "Config", "UpgradePath");
    const boost::filesystem::path dir(path);
    // Building the schema is what creates the directory, as no other step of this test does. The
    // assertion is fatal because the permission check below needs an existing directory.
    ASSERT_TRUE(boost::filesystem::is_directory(dir));
    // Masking with all_all leaves just the read, write and execute bits, so extra mode bits cannot
    // disturb the comparison. The owner must hold all three, and group and others none.
    EXPECT_EQ(boost::filesystem::status(dir).permissions() & boost::filesystem::all_all, boost::filesystem::owner_all);
    EXPECT_EQ(path, Velto::Platform::stateDirectory() + "/upgrade");
    // A second configuration uses the same private directory: nothing piles up.
    Schema other;
    // The first schema is still alive here, so both use the one directory at the same time, and an
    // already existing directory must not make the second construction fail or pick another name.
    EXPECT_EQ(textAt(other.members.defaults, "Config", "UpgradePath"), path);
}

TEST(SchemaDefaults, DebugLogPathExpandsEnvironment)
{
    ::setenv("SystemRoot", "/srv/win", 1);
    {
        // Each value of the variable needs a new Schema, since the path is expanded once, during
        // construction. Changing the environment afterwards would not alter an existing defaults
        // tree.
        Schema s;
        EXPECT_EQ(textAt(s.members.defaults, "State", "DebugLogPath"), "/srv/win\\Logs\\");
    }
    ::setenv("SystemRoot", std::string(300, 'x').c_str(), 1);
    {
        Schema s;
        EXPECT_EQ(textAt(s.members.defaults, "State", "DebugLogPath"), "");
    }
    ::unsetenv("SystemRoot");
    // With the variable gone the placeholder stays in the text unexpanded. Clearing it also keeps
    // the long value from leaking into tests that run later in the same process.
    Schema s;
    EXPECT_EQ(textAt(s.members.defaults, "State", "DebugLogPath"), "%SystemRoot%\\Logs\\");
}

TEST(SchemaDefaults, HostIdentityFollowsTheAdapters)
{
    struct Case {
        const char* name;
        std::vector<Velto::Platform::AdapterRecord> adapters;
        std::string ip;
        std::string guid;
    };
    const std::vector<Case> cases = {
        {"only DHCP", {OrvaneTest::ethernet("dhcp", {"192.168.7.7", "192.168.7.8"}, true)}, "192.168.7.7", "{dhcp}"},
        {"static after DHCP",
         {OrvaneTest::ethernet("dhcp", {"192.168.7.7"}, true), OrvaneTest::ethernet("fixed", {"10.9.9.9"}, false)},
         "10.9.9.9",
         "{fixed}"},
        {"no adapter", {}, "", ""},
    };
    for (const auto& c : cases) {
        // The Schema lives for one round only, so its fake host facts are taken down before the
        // next case installs its own.
        Schema s(c.adapters);
        EXPECT_EQ(textAt(s.members.defaults, "Config", "HostIP"), c.ip) << c.name;
        EXPECT_EQ(textAt(s.members.defaults, "Config", "HostGUID"), c.guid) << c.name;
    }
}

TEST(SchemaDefaults, LocalSectionsKeysHiddenKeysAndComparison)
{
    Schema s;
    // Sections and keys are compared as ordered vectors, so a new local entry must be added here
    // at the place where the schema registers it.
    EXPECT_EQ(s.members.localSections, (std::vector<std::string>{"State", "Setup", "Service"}));
    const std::vector<std::pair<std::string, std::string>> localKeys = {
        {"Config", "HostIP"},           {"Config", "HostGUID"},         {"Config", "Clientname"},
        {"Config", "UpgradePath"},      {"Config", "UpgradeSignerKey"}, {"Config", "UpgradeSignerPrefix"},
        {"Config", "ValueKeyMask"},     {"Config", "LegacyTLSAuthKey"},
        {"Config", "LegacyKOVAuthKey"}, {"Config", "PlaceholderTLSAuthKey"}, {"Config", "PlaceholderKOVAuthKey"},
        {"Config", "InfExportMask"},    {"Config", "InstallationKeyBase"}, {"Config", "AuthExchangeMask"}};
    EXPECT_EQ(s.members.localKeys, localKeys);
    // Only State is left out when configurations are compared. Setup and Service are local
    // sections too, yet they are not in this set.
    EXPECT_EQ(s.members.compareIgnoredSections, (std::set<std::string>{"State"}));
    // A secret has to be known in two places: among the keys registered through the hideKey
    // callback and in the static isSecretKey. The list goes beyond the local keys, as AgentKey,
    // AccessKeyAuth and KOVCToken are secret without being registered as local keys one by one.
    for (const auto& secret : std::vector<std::pair<std::string, std::string>>{
             {"Config", "ValueKeyMask"}, {"Config", "LegacyTLSAuthKey"}, {"Config", "LegacyKOVAuthKey"},
             {"Config", "PlaceholderTLSAuthKey"}, {"Config", "PlaceholderKOVAuthKey"}, {"Config", "InfExportMask"},
             {"Config", "InstallationKeyBase"}, {"Config", "AuthExchangeMask"}, {"Config", "AgentKey"},
             {"Remote", "AccessKeyAuth"},
             {"State", "KOVCToken"}}) {
        EXPECT_NE(std::find(s.members.hidden.begin(), s.members.hidden.end(), secret), s.members.hidden.end())
            << secret.first << "." << secret.second;
        EXPECT_TRUE(AgentSettingsSchemaValidator::isSecretKey(secret.first, secret.second))
            << secret.first << "." << secret.second;
    }
    // Registering again, or an empty name, changes nothing.
    s.schema->addLocalSection("State");
    s.schema->addLocalSection("");
    s.schema->addLocalConfigKey("HostIP");
    s.schema->addLocalConfigKey("");
    EXPECT_EQ(s.members.localSections.size(), 3u);
    EXPECT_EQ(s.members.localKeys.size(), localKeys.size());
}

TEST(SchemaDefaults, SettingsDumpHidesTheLocalSecrets)
{
    // A real store handing the schema its own members: the dump shows no built-in secret.
    struct Store : Velto::Settings {
        // Settings is the base class, so the protected containers passed here exist before the
        // schema writes into them, and the callback can already reach addHiddenKey through this.
        Store()
            : schema(OrvaneTest::testAgentKey(), "tls", "kov", modules, _defaults, _compareIgnoredSections,
                     _localSections, _localKeys, _encrypted.privateKey(),
                     [this](const std::string& section, const std::string& key) { addHiddenKey(section, key); })
        {
        }
        // modules has to be declared before schema, because the schema is given a reference to it
        // during construction.
        AgentSettingsSchemaValidator::ModuleConfigurations modules;
        AgentSettingsSchemaValidator schema;
    };
    Store store;
    OrvaneTest::MemorySettingsSource local(true);
    // The local layer holds a mix: some secrets equal to the built-in ones, and others of its own
    // such as the mask of 64 times C. The dump has to hide a secret whichever way it got there.
    local.set("Config", "ValueKeyMask", Velto::CipherDefaults::valueKeyMask)
        .set("Config", "LegacyTLSAuthKey", Velto::CipherDefaults::legacyTLSAuthKey)
        .set("Config", "PlaceholderKOVAuthKey", "STOCK_LINK_WORD__MINE_BE_REVISED")
        .set("Config", "InfExportMask", std::string(64, 'C'))
        .set("Config", "InstallationKeyBase", "Local-Installation-Text")
        .set("Config", "AgentKey", OrvaneTest::testAgentKey())
        .set("Remote", "AccessKeyAuth", "SECRETHASH");
    store.addSource(4, &local, "LR", 5000);
    // The dump shows the loaded state, so the load must succeed first; otherwise the searches
    // below would pass without having looked at the layer's secrets.
    ASSERT_TRUE(store.load(Velto::SettingsSource::ReadAll));
    const std::string dump = store.toString();
    // The built-in infExportMask and installationKeyBase are searched for as well, although the
    // local layer replaced both. A default that was overridden must not turn up in the dump
    // either.
    for (const std::string& secret : {std::string(Velto::CipherDefaults::valueKeyMask),
                                     std::string(Velto::CipherDefaults::legacyTLSAuthKey),
                                     std::string("STOCK_LINK_WORD__MINE_BE_REVISED"), OrvaneTest::testAgentKey(),
                                     std::string("SECRETHASH"), std::string(64, 'C'),
                                     std::string("Local-Installation-Text"),
                                     std::string(Velto::CipherDefaults::infExportMask),
                                     std::string(Velto::CipherDefaults::installationKeyBase)}) {
        EXPECT_EQ(dump.find(secret), std::string::npos) << secret;
    }
    // This guards the searches above: an empty dump, or one that left the secret keys out, would
    // also contain no secret, but it would not contain this marker.
    EXPECT_NE(dump.find("<hidden>"), std::string::npos);
}

// ----- the flag-or-empty validator -----------------------------------------------------------------

TEST(SchemaValidators, FlagOrEmptyAcceptsWhatTheFlagAcceptsAndTheEmptyText)
{
    // A new validator for each text keeps one value's result from affecting the next. The signs
    // show that the number is parsed and not compared as text: +1 counts as 1 and -0 as 0.
    for (const std::string text : {"", "0", "1", "+1", "-0"}) {
        Velto::DisjunctionValidator<Velto::FlagValidator, Velto::EmptyValidator> v;
        v.setValue(text);
        EXPECT_NO_THROW(v.validate()) << text;
    }
    // When both alternatives refuse, the message is the flag's and not the one about emptiness.
    // Parsing is strict about blanks, so " 1" is no number, while 2 and -1 are numbers outside the
    // range.
    const std::vector<std::pair<std::string, std::string>> refused = {
        {"2", "Number not in bounds. The valid range is:0 <=  x  <= 1"},
        {"-1", "Number not in bounds. The valid range is:0 <=  x  <= 1"},
        {"abc", "Value is not a number"},
        {" 1", "Value is not a number"}};
    for (const auto& [text, message] : refused) {
        Velto::DisjunctionValidator<Velto::FlagValidator, Velto::EmptyValidator> v;
        v.setValue(text);
        // A try block is used in place of EXPECT_THROW because the message matters. Should nothing
        // be thrown, ADD_FAILURE records it and the loop still goes on to the other texts.
        try {
            v.validate();
            ADD_FAILURE() << text << " passed";
        } catch (const Velto::ValidationException& e) {
            EXPECT_EQ(std::string(e.what()), message) << text;
        }
    }
}

// ----- validation: every layout --------------------------------------------------------------------

TEST(SchemaValidation, ValidCurrentSourceIsKeptAndSupplied)
{
    Schema s;
    // The layer is not writable, so missing fallback keys are not credited to it; it is strict and
    // records errors, so a refusal would appear as an exception or in context.errors.
    auto h = s.harness(false, true, true);
    fillValidCurrent(h);
    // The copy is taken before validation, so that the comparison below is against what the source
    // held and not against a tree that a repair may have changed.
    const pt::ptree before = h.tree;
    CryptoTestLog log;
    auto& context = h.context();
    s.schema->validate(5000, context);
    for (const auto& [path, text] : OrvaneTest::leavesOf(before)) {
        // get throws when the path is missing, so a key that was dropped fails the test as surely
        // as one whose text was altered.
        EXPECT_EQ(context.tree.get<std::string>(pt::ptree::path_type(path, '.')), text) << path;
        EXPECT_EQ(context.validKeys.count(path), 1u) << path;
    }
    EXPECT_TRUE(context.errors.empty());
    EXPECT_FALSE(log.contains("reverting to default"));
}

// Generation 0 empties the whole context: even a full, valid, writable source supplies nothing.
// The module counts its calls to prove that validation ends before the module step, not merely
// that the agent's keys are skipped.
TEST(SchemaValidation, GenerationZeroSuppliesNothing)
{
    Schema s;
    struct Module : Velto::AgentModule::Configuration {
        void clear() override {}
        void load(Velto::SettingsLock&, Velto::Settings&) override {}
        void save(Velto::SettingsLock&, Velto::Settings&) override {}
        std::shared_ptr<void> unusedHook() override { return nullptr; }
        bool acceptEntry(const std::string&, const std::string&, const std::string&) override { return true; }
        void validate(std::int32_t, Velto::SettingsLoadContext&) override { ++calls; }
        std::int32_t upgradeSchema(std::int32_t, Velto::SettingsLoadContext&) override { return 5000; }
        std::shared_ptr<Velto::AgentModule::Configuration> create() override { return nullptr; }
        int calls = 0;
    };
    auto module = std::make_shared<Module>();
    // Added after the schema was built; the schema keeps referring to this map, so the module
    // would be found if the module step ran.
    s.members.modules["LogAudit"] = module;
    auto h = s.harness(true);
    fillValidCurrent(h);
    auto& context = h.context();
    s.schema->validate(0, context);
    EXPECT_TRUE(context.tree.empty());
    EXPECT_TRUE(context.validKeys.empty());
    EXPECT_EQ(module->calls, 0);
}

// Covers the keys that are repaired from the defaults tree. The bad value is replaced, the source
// still counts as the one supplying the key, one error with the section's code is recorded, and
// one TRACE line names the key and the validator's message.
TEST(SchemaValidation, InvalidValuesRevertToTheirDefaultAndAreRecorded)
{
    struct Case {
        const char* section;
        const char* key;
        const char* bad;
        std::string replacement;
        std::string message;
        int code;
    };
    // The message is compared as a whole, including the double spaces around x, so a change to the
    // wording or the spacing of the bounds text breaks these rows.
    const std::string bounds = "Number not in bounds. The valid range is:";
    // The code depends on the section: 1 for Config, 2 for Network, 9 for Remote, 11 for
    // Certificate and 12 for State. "<default>" means that the expected text is read from the
    // defaults tree, since the upgrade path depends on the machine. KOVCToken shows that a default
    // is not checked again: the empty text is refused and then put back as its own default.
    const std::vector<Case> cases = {
        {"Config", "FileSize", "0", "256", bounds + "1 <=  x  <= 2048", 1},
        {"Config", "Checksum", "2", "0", bounds + "0 <=  x  <= 1", 1},
        {"Config", "Delimiter", "", "\t", "Cannot Be Empty.", 1},
        {"Config", "HeartBeat", "70000", "0", bounds + "0 <=  x  <= 65535", 1},
        {"Config", "HostGUID", "not-a-guid", "{eth-static}", "Invalid GUID/UUID", 1},
        {"Config", "EventSourceIdType", "3", "0", "Invalid Event Source ID Type", 1},
        {"Config", "EventSourceId", "HKEY_NOWHERE\\x", "", "Registry Path contains invalid root key: HKEY_NOWHERE\\x", 1},
        {"Config", "UpgradePath", "relative\\dir", "<default>", "relative\\dir is not absolute, only absolute paths are supported", 1},
        {"Config", "AgentLog", "4", "3", "Invalid token:'4' ", 1},
        {"Config", "AgentLog", "Error", "3", "Invalid token:'Error' ", 1},
        {"Network", "CheckTime", "599", "600", bounds + "600 <=  x  <= 3600", 2},
        {"Network", "NotifyMsgLimitFrequency", "0", "60", bounds + "1 <=  x  <= 60", 2},
        {"Network", "CacheSize", "500001", "500000", bounds + "1 <=  x  <= 500000", 2},
        {"Network", "RateLimit", "0", "1000000", bounds + "1 <=  x  <= 1000000", 2},
        {"Network", "SyslogFacility", "12", "1", "Invalid token:'12' ", 2},
        {"Network", "SyslogPriority", "9", "5", "Invalid token:'9' ", 2},
        {"Remote", "MaxFailAttempt", "7", "3", bounds + "3 <=  x  <= 6", 9},
        {"Remote", "LockTime", "61", "15", bounds + "15 <=  x  <= 60", 9},
        {"Remote", "Restrict", "yes", "1", "Value is not a number", 9},
        // The agent has no default for the console port (the product has): the value stays.
        {"Remote", "WebPort", "0", "0", bounds + "1 <=  x  <= 65535", 9},
        {"Certificate", "DestinationCertPreference", "strict", "STRICT", "Invalid token:'strict' ", 11},
        {"Certificate", "DestinationCertPreferenceKOV", "NONE", "STRICT", "Invalid token:'NONE' ", 11},
        {"Certificate", "WebCertID", "AB:CD", "", "No match to re: ^$|^[A-Fa-f0-9]{2}([ :][A-Fa-f0-9]{2}){19}$", 11},
        {"State", "DebugLogDuration", "0", "5", bounds + "1 <=  x  <= 15", 12},
        {"State", "LoginAttempts", "7", "1", bounds + "1 <=  x  <= 6", 12},
        {"State", "KOVCToken", "", "", "Cannot Be Empty.", 12},
    };
    for (const auto& c : cases) {
        // A new schema and a source with a single key in each round make the count of exactly one
        // error meaningful; keys that are missing must not add to it.
        Schema s;
        auto h = s.harness(false, false, true);
        h.set(c.section, c.key, c.bad);
        CryptoTestLog log;
        auto& context = h.context();
        s.schema->validate(5000, context);
        // The marker is resolved through the defaults of this round's own schema.
        const std::string replacement =
            c.replacement == "<default>" ? textAt(s.members.defaults, c.section, c.key) : c.replacement;
        EXPECT_EQ(textAt(context.tree, c.section, c.key), replacement) << c.section << "." << c.key;
        EXPECT_TRUE(isValid(context, c.section, c.key)) << c.key;
        ASSERT_EQ(context.errors.size(), 1u) << c.key;
        EXPECT_EQ(context.errors[0].code, c.code) << c.key;
        // Only the length of the time text is checked, because its content changes from run to
        // run.
        EXPECT_EQ(context.errors[0].time.size(), 19u);
        const std::string line = std::string(c.section) + "." + c.key + " : " + c.message + ", reverting to default";
        bool found = false;
        // The log also carries lines for keys that were not found, so the wanted record has no
        // fixed position. Matching the whole message, not a part of it, allows the channel and the
        // severity of that very record to be checked.
        for (const auto& record : log.records()) {
            if (record.message == line) {
                found = true;
                EXPECT_EQ(record.channel, "Settings");
                EXPECT_EQ(record.severity, Velto::TRACE);
            }
        }
        EXPECT_TRUE(found) << line;
    }
}

// Repairing does not depend on recording: the values are still replaced, only context.errors stays
// empty. The two keys take different routes, FileSize through the defaults tree and
// SyslogDynamicCritic through the fallback step, so neither route may record on its own.
TEST(SchemaValidation, WithoutRecordErrorsNothingIsRecorded)
{
    Schema s;
    auto h = s.harness(false);
    h.set("Config", "FileSize", "0").set("Network", "SyslogDynamicCritic", "5");
    auto& context = h.context();
    s.schema->validate(5000, context);
    EXPECT_EQ(textAt(context.tree, "Config", "FileSize"), "256");
    EXPECT_TRUE(context.errors.empty());
}

TEST(SchemaValidation, MissingKeysAreNotSuppliedByTheDefaultStep)
{
    Schema s;
    // The layer is writable on purpose. Even then a missing key of this step is not credited to
    // the source, in contrast to the fallback keys in the next test.
    auto h = s.harness(true);
    h.set("Config", "Checksum", "1");
    CryptoTestLog log;
    auto& context = h.context();
    s.schema->validate(5000, context);
    EXPECT_FALSE(isValid(context, "Config", "FileSize"));
    EXPECT_TRUE(log.contains("Config.FileSize: value not found, using default"));
    // The default is put into the tree, but the source does not supply it.
    EXPECT_EQ(textAt(context.tree, "Config", "FileSize"), "256");
    EXPECT_TRUE(isValid(context, "Config", "Checksum"));
}

// For the fallback keys the default is put into the tree in both rounds, but it is marked as
// supplied only for the writable layer. A layer that cannot be written thus does not claim a key
// it never held, which would hide the value of another layer.
TEST(SchemaValidation, FallbackStepSuppliesMissingKeysOnlyFromTheWritableLayer)
{
    for (const bool writable : {true, false}) {
        Schema s;
        auto h = s.harness(writable);
        CryptoTestLog log;
        auto& context = h.context();
        s.schema->validate(5000, context);
        EXPECT_EQ(textAt(context.tree, "Config", "TLS13Minimum"), "0");
        EXPECT_EQ(isValid(context, "Config", "TLS13Minimum"), writable);
        EXPECT_EQ(textAt(context.tree, "Network", "SyslogDynamicCritic"), "0");
        EXPECT_EQ(isValid(context, "Network", "SyslogDynamicCritic"), writable);
        EXPECT_EQ(textAt(context.tree, "Remote", "RestrictIP"), "127.0.0.1");
        EXPECT_TRUE(log.contains("Config.TLS13Minimum: value not found, using default:0"));
    }
}

// An invalid value, unlike a missing one, is replaced and supplied even when the layer is not
// writable: the source did hold the key, so it also owns the replacement.
TEST(SchemaValidation, FallbackStepRepairsInvalidValues)
{
    // The log line of this step has its own form: no blanks around the colon, and the default
    // itself at the end, as in "reverting to default 0". The step that uses the defaults tree
    // writes " : " and leaves the value out.
    struct Case {
        const char* section;
        const char* key;
        const char* bad;
        std::string replacement;
        std::string line;
    };
    const std::vector<Case> cases = {
        {"Network", "SyslogDynamicCritic", "2", "0",
         "Network.SyslogDynamicCritic:Number not in bounds. The valid range is:0 <=  x  <= 1, reverting to default 0"},
        {"Config", "TLS13Minimum", "x", "0", "Config.TLS13Minimum:Value is not a number, reverting to default 0"},
        {"Remote", "RestrictIP", "10.0.0.1,,10.0.0.2", "127.0.0.1",
         "Remote.RestrictIP:Empty or null IP/Hostname:  , reverting to default 127.0.0.1"},
        {"Remote", "RestrictIP", "", "127.0.0.1",
         "Remote.RestrictIP:Empty IP/Hostname list, reverting to default 127.0.0.1"},
    };
    for (const auto& c : cases) {
        Schema s;
        auto h = s.harness(false, false, true);
        h.set(c.section, c.key, c.bad);
        CryptoTestLog log;
        auto& context = h.context();
        s.schema->validate(5000, context);
        EXPECT_EQ(textAt(context.tree, c.section, c.key), c.replacement) << c.key;
        EXPECT_TRUE(isValid(context, c.section, c.key)) << c.key;
        EXPECT_TRUE(log.contains(c.line)) << c.line;
        ASSERT_EQ(context.errors.size(), 1u);
        // The expected code comes from sectionCode, so these rows follow the mapping in use, while
        // the earlier table pins its numbers.
        EXPECT_EQ(context.errors[0].code, Velto::sectionCode(c.section));
    }
    // The flag-or-empty check lets the empty text and 1 through.
    for (const std::string text : {"", "1"}) {
        // No repair is expected here. Without the empty alternative, the empty text would be
        // replaced by 0.
        Schema s;
        auto h = s.harness(false);
        h.set("Network", "SyslogDynamicCritic", text);
        auto& context = h.context();
        s.schema->validate(5000, context);
        EXPECT_EQ(textAt(context.tree, "Network", "SyslogDynamicCritic"), text);
    }
}

TEST(SchemaValidation, ValidatorNormalisationNeverReachesTheTreeExceptRestrictIPSpaces)
{
    Schema s;
    auto h = s.harness(false);
    h.set("Config", "HostIP", " 10.0.0.1").set("Remote", "RestrictIP", "127.0.0.1, 10.1.1.1");
    auto& context = h.context();
    s.schema->validate(5000, context);
    EXPECT_EQ(textAt(context.tree, "Config", "HostIP"), " 10.0.0.1");
    EXPECT_EQ(textAt(context.tree, "Remote", "RestrictIP"), "127.0.0.1,10.1.1.1");
    EXPECT_TRUE(isValid(context, "Remote", "RestrictIP"));
}

TEST(SchemaValidation, AccessKeyAuthIsCheckedOnlyWhilePasswordAccessIsOn)
{
    struct Case {
        const char* accessKey;
        std::string expected;
    };
    // With AccessKey 1 the junk hash is checked, fails and gives way to the empty default. With 0
    // it is left as it is. 7 is no valid flag and counts as off here, so the hash stays in that
    // case too.
    for (const auto& c : std::vector<Case>{{"1", ""}, {"0", "JUNKHASH"}, {"7", "JUNKHASH"}}) {
        Schema s;
        auto h = s.harness(false);
        h.set("Remote", "AccessKey", c.accessKey).set("Remote", "AccessKeyAuth", "JUNKHASH");
        CryptoTestLog log;
        auto& context = h.context();
        s.schema->validate(5000, context);
        EXPECT_EQ(textAt(context.tree, "Remote", "AccessKeyAuth"), c.expected) << c.accessKey;
        EXPECT_FALSE(log.contains("JUNKHASH")) << "a password hash reached the log";
    }
}

TEST(SchemaValidation, SecretsNeverReachTheLog)
{
    Schema s;
    auto h = s.harness(true);
    // Only the first two characters are replaced, so the key keeps its length and is refused for
    // its content.
    const std::string badAgentKey = "ZZ" + OrvaneTest::testAgentKey().substr(2);
    h.set("Config", "AgentKey", badAgentKey);
    h.set("Network", "Destination1Host", "10.0.0.1").set("Network", "Destination1TLSAuthKey", "sh0rt");
    // These two are repaired by the local-secret check, which the writable layer reaches; the
    // agent key and the destination key above go through other checks. All of them have to keep
    // the refused text out of the log.
    h.set("Config", "ValueKeyMask", "NOTHEX-MASK").set("Config", "InfExportMask", "NOTHEX-INF-MASK");
    CryptoTestLog log;
    auto& context = h.context();
    s.schema->validate(5000, context);
    EXPECT_EQ(textAt(context.tree, "Config", "AgentKey"), OrvaneTest::testAgentKey());
    EXPECT_EQ(textAt(context.tree, "Network", "Destination1TLSAuthKey"), kTLSPlaceholderText);
    // Both sides of a repair are searched for: the refused texts, and the secrets that took their
    // place, such as the placeholder and the built-in mask.
    for (const std::string& secret : {badAgentKey, std::string("sh0rt"), kTLSPlaceholderText,
                                     std::string("NOTHEX-MASK"), std::string("NOTHEX-INF-MASK"),
                                     std::string(Velto::CipherDefaults::infExportMask), OrvaneTest::testAgentKey()}) {
        EXPECT_FALSE(log.contains(secret)) << secret;
    }
    // The line must exist, which shows that the repair was logged and the searches above did not
    // pass on a silent log. sh0rt has five characters, below the minimum of eight, and the default
    // appears as <hidden>.
    EXPECT_TRUE(log.contains("Network.Destination1TLSAuthKey:AuthKeyValidator: Invalid key : Authkey must be 8-4096 "
                             "characters long, reverting to default <hidden>"));
}

// A schema told to follow the configuration's placeholder texts uses their current contents as the
// destination TLS fallback and as the manager key's default.
TEST(SchemaValidation, PlaceholderTextsFollowTheConfigurationOnceFollowed)
{
    Schema s;
    std::string tlsText = "TLS-RENEWED-1";
    std::string kovText = "KOV-RENEWED-1";
    // The schema holds on to these two strings and does not copy them, so they must stay alive for
    // as long as it is used. The call also writes the manager text into the defaults tree at once,
    // as the next check shows.
    s.schema->followDefaultAuthKeyTexts(tlsText, kovText);
    EXPECT_EQ(textAt(s.members.defaults, "KOV", "KOV1AuthKey"), "KOV-RENEWED-1");
    EXPECT_EQ(s.schema->defaultAuthKeyText(), "KOV-RENEWED-1");

    // The assignment comes after the follow call and needs no second one: the TLS text is read at
    // the time of validation, so the missing destination key gets the new text and not
    // TLS-RENEWED-1.
    tlsText = "TLS-RENEWED-2";
    auto h = s.harness(true);
    h.set("Network", "Destination1Host", "10.0.0.1");
    auto& context = h.context();
    s.schema->validate(5000, context);
    EXPECT_EQ(textAt(context.tree, "Network", "Destination1TLSAuthKey"), "TLS-RENEWED-2");
    EXPECT_EQ(s.schema->defaultTLSAuthKeyText(), "TLS-RENEWED-2");
}

// ----- validation: the built-in secrets -----------------------------------------------------------

TEST(SchemaValidation, LocalSecretsComeOnlyFromTheWritableLayer)
{
    // 64 hex digits, the form the mask check accepts, so where this value disappears below it was
    // not because of its content.
    const std::string otherMask(64, 'A');
    {
        // In the writable layer a usable mask is kept, while a poor key reverts to the built-in
        // one. LegacyKOVAuthKey is not in the source and is not marked as supplied, although the
        // layer is writable.
        Schema s;
        auto h = s.harness(true);
        h.set("Config", "ValueKeyMask", otherMask).set("Config", "LegacyTLSAuthKey", "123");
        h.set("Config", "PlaceholderKOVAuthKey", "bad key with spaces");
        auto& context = h.context();
        s.schema->validate(5000, context);
        EXPECT_EQ(textAt(context.tree, "Config", "ValueKeyMask"), otherMask);
        EXPECT_TRUE(isValid(context, "Config", "ValueKeyMask"));
        EXPECT_EQ(textAt(context.tree, "Config", "LegacyTLSAuthKey"), Velto::CipherDefaults::legacyTLSAuthKey);
        EXPECT_EQ(textAt(context.tree, "Config", "PlaceholderKOVAuthKey"), "STOCK_LINK_WORD__MINE_BE_REVISED");
        EXPECT_FALSE(isValid(context, "Config", "LegacyKOVAuthKey"));
    }
    {
        // From any other layer even an acceptable secret is taken out of the tree altogether.
        // "<absent>" is what textAt gives for a missing key, so this differs from being replaced
        // by a default.
        Schema s;
        auto h = s.harness(false);
        h.set("Config", "ValueKeyMask", otherMask).set("Config", "PlaceholderTLSAuthKey", "STOCK_OTHER_KEY");
        auto& context = h.context();
        s.schema->validate(5000, context);
        EXPECT_EQ(textAt(context.tree, "Config", "ValueKeyMask"), "<absent>");
        EXPECT_EQ(textAt(context.tree, "Config", "PlaceholderTLSAuthKey"), "<absent>");
        EXPECT_FALSE(isValid(context, "Config", "ValueKeyMask"));
    }
}

// The INF export's values: the mask is checked like the value-key mask, the installation key text is
// any non-empty text, kept byte for byte; neither comes from a source other than the writable one.
TEST(SchemaValidation, InfExportSecretsComeOnlyFromTheWritableLayer)
{
    // Digits of both cases are mixed, four groups of sixteen, to show that the check accepts both
    // and that the text is not converted to one case.
    const std::string otherMask = "0123456789abcdef0123456789ABCDEF0123456789abcdef0123456789ABCDEF";
    // The blanks at both ends, the tab and the quotes would be lost or changed by trimming or
    // escaping anywhere on the way, so this text checks the byte-for-byte promise.
    const std::string otherText = " Other base\t\"text\" ";
    // Mask and text are judged apart: in the second row a mask of 63 digits reverts while the
    // one-letter text stays. In the third the mask has the right length but G is no hex digit, and
    // the empty text is the one text that is refused.
    const struct {
        const char* name;
        std::string mask;
        std::string text;
        std::string expectedMask;
        std::string expectedText;
    } cases[] = {
        {"own values", otherMask, otherText, otherMask, otherText},
        {"mask too short", otherMask.substr(1), "x", Velto::CipherDefaults::infExportMask, "x"},
        {"mask not hex, empty text", std::string(64, 'G'), "", Velto::CipherDefaults::infExportMask,
         Velto::CipherDefaults::installationKeyBase},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Schema s;
        auto h = s.harness(true);
        h.set("Config", "InfExportMask", c.mask).set("Config", "InstallationKeyBase", c.text);
        auto& context = h.context();
        s.schema->validate(5000, context);
        EXPECT_EQ(textAt(context.tree, "Config", "InfExportMask"), c.expectedMask);
        EXPECT_EQ(textAt(context.tree, "Config", "InstallationKeyBase"), c.expectedText);
        // Supplied by the writable layer either way (a bad value as the default it reverted to).
        EXPECT_TRUE(isValid(context, "Config", "InfExportMask"));
        EXPECT_TRUE(isValid(context, "Config", "InstallationKeyBase"));
    }
    {
        // The same good values as in the first row, so only the layer can be the reason for their
        // removal.
        Schema s;
        auto h = s.harness(false);
        h.set("Config", "InfExportMask", otherMask).set("Config", "InstallationKeyBase", otherText);
        auto& context = h.context();
        s.schema->validate(5000, context);
        EXPECT_EQ(textAt(context.tree, "Config", "InfExportMask"), "<absent>");
        EXPECT_EQ(textAt(context.tree, "Config", "InstallationKeyBase"), "<absent>");
        EXPECT_FALSE(isValid(context, "Config", "InfExportMask"));
        EXPECT_FALSE(isValid(context, "Config", "InstallationKeyBase"));
    }
}

// The release signer: empty (none), or a key that loads as an RSA public key and a prefix of exactly
// 29 decimal digits; a bad value reverts to the empty default; only the writable layer may hold either.
TEST(SchemaValidation, UpgradeSignerIsALoadableKeyAndA29DigitPrefixFromTheWritableLayerOnly)
{
    // publicKeyPem frees the generated key, so nothing is left to clean up here.
    const std::string rsaKey = publicKeyPem(EVP_RSA_gen(2048));
    // A well-formed public key of the wrong kind. It separates a check for readable PEM from the
    // rule that the key must be RSA.
    const std::string ecKey = publicKeyPem(EVP_EC_gen("P-256"));
    // Exactly 29 digits. The rows build their near misses from it: 28 with substr(1), 30 with an
    // added zero.
    const std::string prefix = "12345678901234567890123456789";
    // The key and the prefix are checked independently, so one bad half empties only itself and
    // leaves the other. The rows with a letter or a leading blank have the right length of 29. The
    // row with the newline has 30 characters and would slip past a pattern whose end mark
    // tolerates a final line break.
    const struct {
        const char* name;
        std::string key;
        std::string prefix;
        std::string expectedKey;
        std::string expectedPrefix;
    } cases[] = {
        {"both set", rsaKey, prefix, rsaKey, prefix},
        {"both empty", "", "", "", ""},
        {"key not PEM", "not a key", prefix, "", prefix},
        {"key truncated", rsaKey.substr(0, rsaKey.size() / 2), prefix, "", prefix},
        {"key not RSA", ecKey, prefix, "", prefix},
        {"prefix one digit short", rsaKey, prefix.substr(1), rsaKey, ""},
        {"prefix one digit long", rsaKey, prefix + "0", rsaKey, ""},
        {"prefix with a letter", rsaKey, "1234567890123456789012345678A", rsaKey, ""},
        {"prefix with a space", rsaKey, " 2345678901234567890123456789", rsaKey, ""},
        {"prefix with a newline", rsaKey, prefix + "\n", rsaKey, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Schema s;
        auto h = s.harness(true);
        h.set("Config", "UpgradeSignerKey", c.key).set("Config", "UpgradeSignerPrefix", c.prefix);
        auto& context = h.context();
        s.schema->validate(5000, context);
        EXPECT_EQ(textAt(context.tree, "Config", "UpgradeSignerKey"), c.expectedKey);
        EXPECT_EQ(textAt(context.tree, "Config", "UpgradeSignerPrefix"), c.expectedPrefix);
        EXPECT_TRUE(isValid(context, "Config", "UpgradeSignerKey"));
        EXPECT_TRUE(isValid(context, "Config", "UpgradeSignerPrefix"));
    }
    {
        // Both values are good, and still they are removed, since the layer is not the writable
        // one.
        Schema s;
        auto h = s.harness(false);
        h.set("Config", "UpgradeSignerKey", rsaKey).set("Config", "UpgradeSignerPrefix", prefix);
        auto& context = h.context();
        s.schema->validate(5000, context);
        EXPECT_EQ(textAt(context.tree, "Config", "UpgradeSignerKey"), "<absent>");
        EXPECT_EQ(textAt(context.tree, "Config", "UpgradeSignerPrefix"), "<absent>");
        EXPECT_FALSE(isValid(context, "Config", "UpgradeSignerKey"));
        EXPECT_FALSE(isValid(context, "Config", "UpgradeSignerPrefix"));
    }
}

// ----- validation: outputs and the manager --------------------------------------------------------

TEST(SchemaValidation, DestinationHostListTakesItsFirstHostOrFailsAStrictImport)
{
    {
        // Without strict a list is repaired by keeping the part before the comma, and the source
        // still supplies the key.
        Schema s;
        auto h = s.harness(false);
        h.set("Network", "Destination1Host", "10.0.0.1,10.0.0.2");
        auto& context = h.context();
        s.schema->validate(5000, context);
        EXPECT_EQ(textAt(context.tree, "Network", "Destination1Host"), "10.0.0.1");
        EXPECT_TRUE(isValid(context, "Network", "Destination1Host"));
    }
    Schema s;
    // The same list under strict ends validation with an exception, so a caller of a strict import
    // has to expect one even for a value that an ordinary load would repair.
    auto h = s.harness(false, true);
    h.set("Network", "Destination1Host", "10.0.0.1,10.0.0.2");
    auto& context = h.context();
    EXPECT_THROW(s.schema->validate(5000, context), Velto::ValidationException);
}

TEST(SchemaValidation, DestinationHostThatIsNoHostBecomesLoopbackAndIsReported)
{
    Schema s;
    auto h = s.harness(false, false, true);
    h.set("Network", "Destination1Host", "bad host!").set("Network", "Destination1Port", "514");
    h.set("Network", "Destination1SocketType", "9");
    CryptoTestLog log;
    auto& context = h.context();
    s.schema->validate(5000, context);
    EXPECT_EQ(textAt(context.tree, "Network", "Destination1Host"), "127.0.0.1");
    EXPECT_EQ(textAt(context.tree, "Network", "Destination1Port"), "514");
    EXPECT_EQ(textAt(context.tree, "Network", "Destination1SocketType"), "0");
    EXPECT_TRUE(log.contains("Network.Destination1Host: not a valid host, using default:127.0.0.1"));
    ASSERT_EQ(context.errors.size(), 2u);
    EXPECT_EQ(context.errors[0].code, 2);
}

// The empty host takes the whole group with it, including the valid port and the Format that the
// source never had, and that although the layer is writable. The check does not stop at this gap:
// group 2 is still handled and gets its default port 6161.
TEST(SchemaValidation, DestinationGroupWithEmptyHostIsDroppedAndTheNextOneChecked)
{
    Schema s;
    auto h = s.harness(true);
    h.set("Network", "Destination1Host", "").set("Network", "Destination1Port", "514");
    h.set("Network", "Destination2Host", "collector.example.org");
    auto& context = h.context();
    s.schema->validate(5000, context);
    for (const char* key : {"Destination1Host", "Destination1Port", "Destination1Format"}) {
        EXPECT_FALSE(isValid(context, "Network", key)) << key;
    }
    EXPECT_TRUE(isValid(context, "Network", "Destination2Host"));
    EXPECT_EQ(textAt(context.tree, "Network", "Destination2Port"), "6161");

    // A strict import refuses the empty host, naming the key and the validator's message.
    Schema strict;
    auto hs = strict.harness(false, true);
    hs.set("Network", "Destination1Host", "");
    auto& strictContext = hs.context();
    // The message has the form of key, colon and validator text, and it is compared in full, which
    // EXPECT_THROW could not do.
    try {
        strict.schema->validate(5000, strictContext);
        ADD_FAILURE() << "no exception";
    } catch (const Velto::ValidationException& e) {
        EXPECT_EQ(std::string(e.what()), "Network.Destination1Host: Cannot Be Empty.");
    }
}

// Once a host is there, its group is complete: the members it lacks are filled in and marked as
// supplied, even for a layer that is not writable. This differs from the single fallback keys, and
// it means that the members come from the layer that holds the host.
TEST(SchemaValidation, DestinationMembersFallBackAndTheWholeGroupIsSupplied)
{
    for (const bool writable : {false, true}) {
        Schema s;
        auto h = s.harness(writable);
        h.set("Network", "Destination1Host", "10.0.0.1");
        auto& context = h.context();
        s.schema->validate(5000, context);
        const std::vector<std::pair<std::string, std::string>> expected = {
            {"Destination1Host", "10.0.0.1"}, {"Destination1Port", "6161"},      {"Destination1SocketType", "0"},
            {"Destination1Delimiter", "\t"},  {"Destination1Format", "0"},       {"Destination1TLSAuthKey", kTLSPlaceholderText}};
        for (const auto& [key, value] : expected) {
            EXPECT_EQ(textAt(context.tree, "Network", key), value) << key;
            EXPECT_TRUE(isValid(context, "Network", key)) << key;
        }
    }
}

// Each bad member falls back by itself while the host stays. The port 70000 is above 65535, the
// format 8 is not accepted, and an empty delimiter becomes a tab.
TEST(SchemaValidation, DestinationMembersOutOfRangeFallBack)
{
    Schema s;
    auto h = s.harness(false, false, true);
    h.set("Network", "Destination1Host", "10.0.0.1").set("Network", "Destination1Port", "70000");
    h.set("Network", "Destination1Format", "8").set("Network", "Destination1Delimiter", "");
    CryptoTestLog log;
    auto& context = h.context();
    s.schema->validate(5000, context);
    EXPECT_EQ(textAt(context.tree, "Network", "Destination1Port"), "6161");
    EXPECT_EQ(textAt(context.tree, "Network", "Destination1Format"), "0");
    EXPECT_EQ(textAt(context.tree, "Network", "Destination1Delimiter"), "\t");
    EXPECT_TRUE(log.contains("Network.Destination1Port:Number not in bounds. The valid range is:1 <=  x  <= 65535, "
                             "reverting to default 6161"));
}

TEST(SchemaValidation, StoredAuthenticationKeysInEveryFormPass)
{
    const std::string valueKey = OrvaneTest::testValueKey();
    // The current stored form, encrypted under the value key and serialized. The legacy forms
    // below are hex texts encrypted under two different built-in keys, one for destinations and
    // one for the manager, so the schema has to open each with the right one.
    const std::string current = AES256CipherAuth("destination-key-1", valueKey, false).serialize();
    const std::string legacy =
        Velto::aes256EncryptHex("destination-key-2", Velto::CipherDefaults::legacyTLSAuthKey, "");
    const std::string legacyManager =
        Velto::aes256EncryptHex("manager-key-3", Velto::CipherDefaults::legacyManagerAuthKey, "");
    // An empty text would test a missing key instead of a stored one, so the test ends here if the
    // encryption gave nothing.
    ASSERT_FALSE(current.empty());
    ASSERT_FALSE(legacy.empty());
    Schema s;
    auto h = s.harness(false);
    h.set("Config", "AgentKey", OrvaneTest::testAgentKey());
    h.set("Network", "Destination1Host", "10.0.0.1").set("Network", "Destination1TLSAuthKey", current);
    h.set("Network", "Destination2Host", "10.0.0.2").set("Network", "Destination2TLSAuthKey", legacy);
    // The last accepted form is an unencrypted key, which needs 8 to 4096 characters; plainkey99
    // has ten.
    h.set("Network", "Destination3Host", "10.0.0.3").set("Network", "Destination3TLSAuthKey", "plainkey99");
    h.set("KOV", "KOV1IP", "manager.example.org").set("KOV", "KOV1AuthKey", legacyManager);
    auto& context = h.context();
    s.schema->validate(5000, context);
    // Validation may decrypt a key to judge it, but the stored text stays in the tree exactly as
    // it came.
    EXPECT_EQ(textAt(context.tree, "Network", "Destination1TLSAuthKey"), current);
    EXPECT_EQ(textAt(context.tree, "Network", "Destination2TLSAuthKey"), legacy);
    EXPECT_EQ(textAt(context.tree, "Network", "Destination3TLSAuthKey"), "plainkey99");
    EXPECT_EQ(textAt(context.tree, "KOV", "KOV1AuthKey"), legacyManager);
}

TEST(SchemaValidation, ValueKeyMaskComesFromTheAgentKeyDescriptor)
{
    // A key encrypted under a value key of another mask opens only when the descriptor holds that mask.
    const std::string otherMask(64, '1');
    // The content "ab" is shorter than the minimum of eight characters, so the outcome shows
    // whether the schema managed to open the text.
    const std::string stored = AES256CipherAuth("ab", OrvaneTest::testValueKey(otherMask), false).serialize();
    for (const bool useOtherMask : {false, true}) {
        Schema s;
        if (useOtherMask) {
            // Set after the schema was built and before validate, which works because the schema
            // reads the mask from this descriptor when it needs it.
            s.members.privateKey.mask = otherMask;
        }
        auto h = s.harness(false);
        h.set("Config", "AgentKey", OrvaneTest::testAgentKey());
        h.set("Network", "Destination1Host", "10.0.0.1").set("Network", "Destination1TLSAuthKey", stored);
        auto& context = h.context();
        s.schema->validate(5000, context);
        // Decrypted, "ab" is too short a key; undecrypted, the stored text is long and all hex, so valid.
        EXPECT_EQ(textAt(context.tree, "Network", "Destination1TLSAuthKey"),
                  useOtherMask ? kTLSPlaceholderText : stored);
    }
}

// A file output group follows the destination rules. The empty name removes group 1 even though
// its format 1 is set, while group 2 is kept, with format 9 reset to 0 and the missing delimiter
// supplied as a tab.
TEST(SchemaValidation, FileOutputGroups)
{
    Schema s;
    auto h = s.harness(false);
    h.set("Network", "FileOutput1FileName", "").set("Network", "FileOutput1Format", "1");
    h.set("Network", "FileOutput2FileName", "/var/log/out.log").set("Network", "FileOutput2Format", "9");
    auto& context = h.context();
    s.schema->validate(5000, context);
    EXPECT_FALSE(isValid(context, "Network", "FileOutput1FileName"));
    EXPECT_FALSE(isValid(context, "Network", "FileOutput1Format"));
    for (const char* key : {"FileOutput2FileName", "FileOutput2Format", "FileOutput2Delimiter"}) {
        EXPECT_TRUE(isValid(context, "Network", key)) << key;
    }
    EXPECT_EQ(textAt(context.tree, "Network", "FileOutput2Format"), "0");
    EXPECT_EQ(textAt(context.tree, "Network", "FileOutput2Delimiter"), "\t");

    // Under strict the empty file name is refused by exception, just as an empty destination host
    // is.
    Schema strict;
    auto hs = strict.harness(false, true);
    hs.set("Network", "FileOutput1FileName", "");
    auto& strictContext = hs.context();
    try {
        strict.schema->validate(5000, strictContext);
        ADD_FAILURE() << "no exception";
    } catch (const Velto::ValidationException& e) {
        EXPECT_EQ(std::string(e.what()), "Network.FileOutput1FileName: Cannot Be Empty.");
    }
}

TEST(SchemaValidation, ManagerGroupIsCheckedOnlyWhenItsAddressIsThere)
{
    {
        // Without KOV1IP the port 0, which would be out of range, is neither repaired nor
        // supplied. It stays in the tree, so a reader has to go by validKeys.
        Schema s;
        auto h = s.harness(false);
        h.set("KOV", "KOV1Port", "0");
        auto& context = h.context();
        s.schema->validate(5000, context);
        EXPECT_EQ(textAt(context.tree, "KOV", "KOV1Port"), "0");
        EXPECT_FALSE(isValid(context, "KOV", "KOV1Port"));
    }
    Schema s;
    auto h = s.harness(false);
    // The address only has to be present for the group to be checked. The bad one is replaced by
    // the empty default, not by loopback as for a destination, and it still counts as supplied;
    // the port becomes 6262, and the usable key stays.
    h.set("KOV", "KOV1IP", "bad host!").set("KOV", "KOV1Port", "0").set("KOV", "KOV1AuthKey", "validkey1");
    auto& context = h.context();
    s.schema->validate(5000, context);
    EXPECT_EQ(textAt(context.tree, "KOV", "KOV1IP"), "");
    EXPECT_EQ(textAt(context.tree, "KOV", "KOV1Port"), "6262");
    EXPECT_EQ(textAt(context.tree, "KOV", "KOV1AuthKey"), "validkey1");
    EXPECT_TRUE(isValid(context, "KOV", "KOV1IP"));
}

// The empty text is treated key by key: MasterConfigError accepts it, although its default is a
// sentence, while an empty MasterConfigVersion becomes 0.0.0. The bad AgentID reverts to empty and
// AgentLocked 3 to 0.
TEST(SchemaValidation, StateKeys)
{
    Schema s;
    auto h = s.harness(true);
    h.set("State", "AgentID", "nope").set("State", "MasterConfigError", "");
    h.set("State", "MasterConfigVersion", "").set("State", "AgentLocked", "3");
    auto& context = h.context();
    s.schema->validate(5000, context);
    EXPECT_EQ(textAt(context.tree, "State", "AgentID"), "");
    EXPECT_EQ(textAt(context.tree, "State", "MasterConfigError"), "");
    EXPECT_EQ(textAt(context.tree, "State", "MasterConfigVersion"), "0.0.0");
    EXPECT_EQ(textAt(context.tree, "State", "AgentLocked"), "0");
    // Missing fallback keys are supplied by the writable layer.
    EXPECT_EQ(textAt(context.tree, "State", "ConfigGroupID"), "");
    EXPECT_TRUE(isValid(context, "State", "ConfigGroupID"));
    // KOVCToken belongs to the keys that the defaults step handles, so a missing one is not
    // credited even to the writable layer, unlike ConfigGroupID just above.
    EXPECT_FALSE(isValid(context, "State", "KOVCToken"));
}

// ----- validation: the older layout ---------------------------------------------------------------

TEST(SchemaValidation, OlderLayoutKeysFallBackAndAreSuppliedByTheWritableLayer)
{
    // These fallbacks belong to the older layout and partly differ from the default table for the
    // same key: AgentLog is 0 here and 3 there, RateLimit 0 here and 1000000 there. They must not
    // be replaced by the current defaults.
    const std::vector<std::pair<std::string, std::string>> fallbacks = {
        {"Config.AgentLog", "0"},         {"Network.Destination", ""},      {"Network.DestPort", "6161"},
        {"Network.SocketType", "0"},      {"Network.Syslog", "0"},          {"Network.SyslogAlt", "0"},
        {"Network.SyslogDest", "13"},     {"Network.SyslogHeaderFormat", "0"}, {"Network.RateLimit", "0"},
        {"Remote.WebPortChange", "0"},    {"Remote.EnableCookies", "1"}};
    for (const bool writable : {true, false}) {
        Schema s;
        auto h = s.harness(writable);
        auto& context = h.context();
        // The generation picks the set of checks: 4000 is the older layout, 5000 the current one.
        // The source is empty, so whatever is found afterwards was put there by the schema.
        s.schema->validate(4000, context);
        for (const auto& [path, value] : fallbacks) {
            EXPECT_EQ(context.tree.get<std::string>(pt::ptree::path_type(path, '.')), value) << path;
            EXPECT_EQ(context.validKeys.count(path), writable ? 1u : 0u) << path;
        }
    }
}

// Seven values are wrong: AgentLog, Destination, DestPort, SocketType, SyslogDest,
// SyslogHeaderFormat and EnableCookies, which gives the seven errors at the end. RateLimit 0 and
// Syslog 1 are valid in this layout and must not add to the count.
TEST(SchemaValidation, OlderLayoutInvalidValuesAreReplaced)
{
    Schema s;
    auto h = s.harness(false, false, true);
    h.set("Config", "AgentLog", "10").set("Network", "Destination", "a,,b").set("Network", "DestPort", "0");
    h.set("Network", "SocketType", "3").set("Network", "SyslogDest", "abc").set("Network", "SyslogHeaderFormat", "3");
    h.set("Network", "RateLimit", "0").set("Remote", "EnableCookies", "5").set("Network", "Syslog", "1");
    // Keys of the current layout are left alone in the older one.
    h.set("Network", "SyslogFacility", "99").set("Certificate", "DestinationCertPreference", "whatever");
    auto& context = h.context();
    s.schema->validate(4000, context);
    EXPECT_EQ(textAt(context.tree, "Config", "AgentLog"), "0");
    EXPECT_EQ(textAt(context.tree, "Network", "Destination"), "");
    EXPECT_EQ(textAt(context.tree, "Network", "DestPort"), "6161");
    EXPECT_EQ(textAt(context.tree, "Network", "SocketType"), "0");
    EXPECT_EQ(textAt(context.tree, "Network", "SyslogDest"), "13");
    EXPECT_EQ(textAt(context.tree, "Network", "SyslogHeaderFormat"), "0");
    EXPECT_EQ(textAt(context.tree, "Network", "RateLimit"), "0");
    EXPECT_EQ(textAt(context.tree, "Remote", "EnableCookies"), "1");
    EXPECT_EQ(textAt(context.tree, "Network", "Syslog"), "1");
    // Asked after the repair: abc has been replaced by 13, so the context counts the syslog
    // destination as valid.
    EXPECT_TRUE(context.hasValidSyslogDest());
    // The bad value is still in the tree but not marked as supplied, which is how a key of the
    // other layout is left alone.
    EXPECT_EQ(textAt(context.tree, "Network", "SyslogFacility"), "99");
    EXPECT_FALSE(isValid(context, "Network", "SyslogFacility"));
    EXPECT_FALSE(isValid(context, "Certificate", "DestinationCertPreference"));
    EXPECT_EQ(context.errors.size(), 7u);
    // A legacy AgentLog of 9 is kept for the upgrade to convert.
    Schema t;
    // 9 is the top of the range here, as 10 is replaced by 0 in the source above. A separate
    // schema is used so that the first source has no part in this check.
    auto h2 = t.harness(false);
    h2.set("Config", "AgentLog", "9");
    auto& context2 = h2.context();
    t.schema->validate(4000, context2);
    EXPECT_EQ(textAt(context2.tree, "Config", "AgentLog"), "9");
}

// ----- what the schema repaired or dropped ---------------------------------------------------------

// Every value the schema replaces or leaves out is reported once, naming its section and key; a
// secret's value is never part of the report.
TEST(SchemaRepairs, EveryRepairedOrDroppedKeyIsReportedOnceWithoutASecretsValue)
{
    // The key under test has to be the last row of source, because the checks below read the bad
    // value from source.back(). Rows before it only set the scene, such as the host that brings a
    // destination group to life.
    struct Case {
        const char* name;
        std::vector<Row> source;
        std::string section;
        std::string key;
        bool dropped;
        std::string replacement;
        bool writable;
    };
    const std::string bounds = "Number not in bounds";
    // Some rows aim at the limits of number parsing: 18446744073709551616 is one more than an
    // unsigned 64-bit number can hold, and 1e309 is above the largest double. Both must be
    // repaired like any other bad number, not wrapped round or passed as infinity.
    const std::vector<Case> cases = {
        {"negative port", {{"Network", "Destination1Host", "10.0.0.1"}, {"Network", "Destination1Port", "-1"}},
         "Network", "Destination1Port", false, "6161", false},
        {"two to the 64th", {{"Config", "FileSize", "18446744073709551616"}}, "Config", "FileSize", false, "256", false},
        {"beyond a double", {{"Config", "HeartBeat", "1e309"}}, "Config", "HeartBeat", false, "0", false},
        {"junk address list", {{"Remote", "RestrictIP", "no such host!"}}, "Remote", "RestrictIP", false, "127.0.0.1",
         false},
        {"console port too high", {{"Remote", "WebPort", "70000"}}, "Remote", "WebPort", false, "6162", false},
        {"host list", {{"Network", "Destination1Host", "10.0.0.1,10.0.0.2"}}, "Network", "Destination1Host", false,
         "10.0.0.1", false},
        {"no host", {{"Network", "Destination1Host", "bad host!"}}, "Network", "Destination1Host", false, "127.0.0.1",
         false},
        {"empty host", {{"Network", "Destination1Host", ""}}, "Network", "Destination1Host", true, "", false},
        {"empty file name", {{"Network", "FileOutput1FileName", ""}}, "Network", "FileOutput1FileName", true, "", false},
        {"local secret elsewhere", {{"Config", "ValueKeyMask", std::string(64, 'A')}}, "Config", "ValueKeyMask", true,
         "", false},
        {"short manager key", {{"KOV", "KOV1IP", "10.0.0.9"}, {"KOV", "KOV1AuthKey", "sh0rt"}}, "KOV", "KOV1AuthKey",
         false, "<hidden>", false},
        {"short destination key", {{"Network", "Destination1Host", "10.0.0.1"}, {"Network", "Destination1TLSAuthKey", "sh0rt"}},
         "Network", "Destination1TLSAuthKey", false, "<hidden>", false},
        {"bad agent key", {{"Config", "AgentKey", "ZZ" + OrvaneTest::testAgentKey().substr(2)}}, "Config", "AgentKey",
         false, "<hidden>", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Schema s;
        // The agent has no default for this port, so the test adds one; without it the bad 70000
        // would stay and there would be no 6162 to report.
        s.members.defaults.put("Remote.WebPort", "6162");
        auto h = s.harness(c.writable);
        // A valid key in every source. The count of one below proves that it is not reported, and
        // neither are the keys that were only missing.
        h.set("Network", "SyslogPriority", "5");
        for (const auto& row : c.source) {
            h.set(row.section, row.key, row.value);
        }
        auto& context = h.context();
        // The log is not passed to validate; being alive during the call is enough for it to
        // collect. It must therefore be created before the call and still exist when of() is
        // asked.
        Velto::SchemaRepairLog repairs;
        s.schema->validate(5000, context);
        const auto reported = repairs.of(context.source);
        // Fatal, since the checks below read element 0. It also shows that a dropped group gives
        // one report for its host and none for its other members.
        ASSERT_EQ(reported.size(), 1u);
        EXPECT_EQ(reported[0].section, c.section);
        EXPECT_EQ(reported[0].key, c.key);
        EXPECT_EQ(reported[0].dropped, c.dropped);
        EXPECT_FALSE(reported[0].reason.empty());
        if (!c.dropped) {
            EXPECT_EQ(reported[0].replacement, c.replacement);
        }
        const bool secret = AgentSettingsSchemaValidator::isSecretKey(c.section, c.key);
        // A secret's own text must not be kept in the report at all, not only left out of the
        // printed line. Whether the key is secret is asked of isSecretKey, so the table needs no
        // column for it.
        EXPECT_EQ(reported[0].value, secret ? "<hidden>" : c.source.back().value);
        const std::string line = reported[0].describe();
        const std::string shown = "\"" + reported[0].value + "\" was ";
        // rfind with position 0 tests whether the line starts with the text. For the negative port
        // that is: Network.Destination1Port: "-1" was replaced by "6161" (. The reason follows the
        // bracket and is not pinned here.
        EXPECT_EQ(line.rfind(c.section + "." + c.key + ": " + shown +
                                 (c.dropped ? "dropped (" : "replaced by \"" + c.replacement + "\" ("),
                             0),
                  0u)
            << line;
        if (secret) {
            // Searches the whole line, so the reason in brackets may not quote the secret either.
            EXPECT_EQ(line.find(c.source.back().value), std::string::npos) << line;
        }
    }
}

// The first part checks the quiet case: a fully valid source gives an empty report, although
// defaults were filled in for the groups it lacks. The second part settles which log receives a
// report.
TEST(SchemaRepairs, ACleanSourceIsNotReportedNorAnythingWithoutALog)
{
    {
        Schema s;
        auto h = s.harness(false);
        fillValidCurrent(h);
        auto& context = h.context();
        Velto::SchemaRepairLog repairs;
        s.schema->validate(5000, context);
        EXPECT_TRUE(repairs.of(context.source).empty());
    }
    // Reports made while no log lives, or after it ended, are not kept; an inner log collects alone.
    Schema s;
    auto h = s.harness(false);
    h.set("Config", "FileSize", "0");
    // The first run happens before any log exists. Its repair of FileSize must not turn up later
    // in outer, which the last check would notice.
    s.schema->validate(5000, h.context());
    Velto::SchemaRepairLog outer;
    {
        // While inner lives it takes the report alone, and ending it does not pass the report on
        // to outer. The second run finds the bad FileSize again because h.context() is asked for
        // anew.
        Velto::SchemaRepairLog inner;
        s.schema->validate(5000, h.context());
        EXPECT_EQ(inner.of(h.source).size(), 1u);
    }
    EXPECT_TRUE(outer.of(h.source).empty());
}

// ----- the module step -----------------------------------------------------------------------------

namespace {

// Records when it was called and what it saw. Several modules share one vector, so the order of
// the entries is the order of the calls; the vector is held by reference and must outlive the
// validation that uses it.
struct RecordingModule : Velto::AgentModule::Configuration {
    explicit RecordingModule(std::string name, std::vector<std::string>& calls) : _name(std::move(name)), _calls(calls)
    {
    }
    void clear() override {}
    void load(Velto::SettingsLock&, Velto::Settings&) override {}
    void save(Velto::SettingsLock&, Velto::Settings&) override {}
    std::shared_ptr<void> unusedHook() override { return nullptr; }
    bool acceptEntry(const std::string&, const std::string&, const std::string&) override { return true; }
    void validate(std::int32_t generation, Velto::SettingsLoadContext& context) override
    {
        // The agent's keys are already checked when a module's turn comes.
        _calls.push_back(_name + ":" + std::to_string(generation) + ":" +
                         textAt(context.tree, "Config", "FileSize"));
        // The agent's own checks do not mark keys of the Log section, so the module has to vouch
        // for them; this one call covers whatever keys the section has.
        context.markSectionValid("Log");
    }
    std::int32_t upgradeSchema(std::int32_t, Velto::SettingsLoadContext&) override { return 5000; }
    std::shared_ptr<Velto::AgentModule::Configuration> create() override { return nullptr; }

    std::string _name;
    std::vector<std::string>& _calls;
};

}  // namespace

TEST(SchemaValidation, ModulesCheckTheirSectionsAfterTheAgentInNameOrder)
{
    for (const int generation : {5000, 4000}) {
        Schema s;
        std::vector<std::string> calls;
        // Zeta goes in before Alpha, so the expected order can come only from the names. The null
        // entry below stands for a name without a configuration and has to be skipped, not called.
        s.members.modules["Zeta"] = std::make_shared<RecordingModule>("Zeta", calls);
        s.members.modules["Alpha"] = std::make_shared<RecordingModule>("Alpha", calls);
        s.members.modules["Empty"] = nullptr;
        auto h = s.harness(false);
        // FileSize 0 serves as a probe: a module that reads 256 was called after the agent's
        // repair. The Unknown section has nobody to vouch for it and is therefore not supplied.
        h.set("Config", "FileSize", "0").set("Log", "1", "entry").set("Unknown", "Key", "x");
        auto& context = h.context();
        s.schema->validate(generation, context);
        const std::string g = std::to_string(generation);
        // One entry per module, such as Alpha:5000:256. The module gets the generation unchanged,
        // and the module step runs for the older layout as well.
        EXPECT_EQ(calls, (std::vector<std::string>{"Alpha:" + g + ":256", "Zeta:" + g + ":256"}));
        EXPECT_TRUE(isValid(context, "Log", "1"));
        EXPECT_FALSE(isValid(context, "Unknown", "Key"));
    }
}

// ----- through a real store ------------------------------------------------------------------------

namespace {

// A store that validates every source through the agent schema.
struct SchemaStore : Velto::Settings {
    SchemaStore()
        : schema(OrvaneTest::testAgentKey(), "tls-placeholder", "kov-placeholder", modules, _defaults,
                 _compareIgnoredSections, _localSections, _localKeys, _encrypted.privateKey(),
                 [this](const std::string& section, const std::string& key) { addHiddenKey(section, key); })
    {
    }
    // Fixes the layout, so each source is checked by the rules of generation 5000 whatever it
    // contains.
    int32_t getSchemaVersion(Velto::SettingsLoadContext&) override { return 5000; }
    void validateLoaded(int32_t generation, Velto::SettingsLoadContext& context) override
    {
        // The link between store and schema: the store hands over one layer's context at a time,
        // and what the schema marks as valid decides which keys that layer contributes.
        schema.validate(generation, context);
    }
    AgentSettingsSchemaValidator::ModuleConfigurations modules;
    AgentSettingsSchemaValidator schema;
};

}  // namespace

// The policy layer ranks before the local one. Its 0 is repaired to 256 and still belongs to it,
// so the valid 1024 of the local layer does not come through: a bad value in a stronger layer is
// not the same as no value.
TEST(SchemaInStore, InvalidValueFromALayerRevertsToDefaultAndTheLayerOwnsIt)
{
    SchemaStore store;
    OrvaneTest::MemorySettingsSource policy(false, "policy");
    OrvaneTest::MemorySettingsSource local(true, "local");
    policy.set("Config", "FileSize", "0");
    local.set("Config", "FileSize", "1024");
    store.addSource(3, &policy, "AGP", 5000);
    store.addSource(4, &local, "LR", 5000);
    ASSERT_TRUE(store.load(Velto::SettingsSource::ReadAll));
    EXPECT_EQ(store.lockedGetNumber("Config", "FileSize"), 256u);
    EXPECT_EQ(store.lockedGetKeySource("Config", "FileSize"), "AGP");

    // Without FileSize in the policy layer, the local layer's valid value wins.
    policy.tree.clear();
    // The layer keeps one other setting, so that it is present but silent on FileSize. The change
    // takes effect with the next load, not by itself.
    policy.set("Config", "Checksum", "1");
    ASSERT_TRUE(store.load(Velto::SettingsSource::ReadAll));
    EXPECT_EQ(store.lockedGetNumber("Config", "FileSize"), 1024u);
    EXPECT_EQ(store.lockedGetKeySource("Config", "FileSize"), "LR");
}

// The source has only FileSize. Loading credits the missing TLS13Minimum to this writable layer,
// and saving then writes it into the source's own tree, which is how a fallback becomes a stored
// setting.
TEST(SchemaInStore, WritableLayerGainsTheFallbackAndSavesIt)
{
    SchemaStore store;
    OrvaneTest::MemorySettingsSource local(true, "local");
    local.set("Config", "FileSize", "300");
    store.addSource(4, &local, "LR", 5000);
    ASSERT_TRUE(store.load(Velto::SettingsSource::ReadAll));
    EXPECT_EQ(store.lockedGetKeySource("Config", "TLS13Minimum"), "LR");
    ASSERT_TRUE(store.save());
    EXPECT_EQ(textAt(local.tree, "Config", "TLS13Minimum"), "0");
}

// The two flags of importFrom are used one at a time: the first makes the import strict, the
// second records errors. The received configuration is accepted with its bad certificate ID
// repaired and one error of code 11, while the posted one is refused with an exception over its
// host list.
TEST(SchemaInStore, ReceivedConfigurationRecordsErrorsAndStrictImportThrows)
{
    {
        SchemaStore store;
        OrvaneTest::MemorySettingsSource local(true, "local");
        store.addSource(4, &local, "LR", 5000);
        OrvaneTest::MemorySettingsSource received(false, "received");
        // The valid host beside the bad ID makes sure that only the real fault is counted.
        received.set("Certificate", "WebCertID", "nonsense").set("Network", "Destination1Host", "10.0.0.1");
        ASSERT_TRUE(store.importFrom(received, false, true));
        const auto errors = store.getConfigErrors();
        ASSERT_EQ(errors.size(), 1u);
        EXPECT_EQ(errors[0].code, 11);
    }
    SchemaStore store;
    OrvaneTest::MemorySettingsSource local(true, "local");
    store.addSource(4, &local, "LR", 5000);
    OrvaneTest::MemorySettingsSource posted(false, "posted");
    posted.set("Network", "Destination1Host", "10.0.0.1,10.0.0.2");
    EXPECT_THROW(store.importFrom(posted, true, false), Velto::ValidationException);
}
