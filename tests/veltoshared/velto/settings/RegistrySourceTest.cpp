// The registry source and the six settings layers, against the process's private hive.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <boost/filesystem.hpp>
#include <sqlite3.h>

#include "fakes/CryptoTestLog.h"
#include "fakes/HeldHiveWriteLock.h"
#include "fakes/RegistryTestSupport.h"
#include "fakes/TempDir.h"
#include "fakes/TestSettingsStore.h"
#include "velto/settings/PTreeSource.h"
#include "velto/settings/RegistrySource.h"
#include "velto/settings/Settings.h"
#include "velto/platform/files/StateDirectory.h"
#include "velto/platform/registry/WinRegistry.h"

using OrvaneTest::TestSettingsStore;
using Velto::RegistrySource;
using Velto::SettingsLock;
using Velto::WinRegistry;

namespace {

namespace pt = boost::property_tree;
namespace reg = Velto::Platform;

// Opens key\section (creating both) for the duration of a seeding step.
class SeedKey {
public:
    SeedKey(const std::string& keyPath, const std::string& section) : _registry(reg::HKEY_LOCAL_MACHINE, keyPath)
    {
        EXPECT_TRUE(_registry.createKey(section));
        _layer = _registry.openKey(false);
        _key = _registry.openSubKey(_layer, section);
        EXPECT_NE(_key, nullptr);
    }
    ~SeedKey()
    {
        reg::RegCloseKey(_key);
        reg::RegCloseKey(_layer);
    }
    SeedKey& text(const std::string& name, const std::string& value)
    {
        EXPECT_TRUE(_registry.writeString(_key, name, value));
        return *this;
    }
    SeedKey& dword(const std::string& name, uint32_t value)
    {
        EXPECT_TRUE(_registry.writeDword(_key, name, value));
        return *this;
    }
    SeedKey& raw(const std::string& name, reg::DWORD type, const std::string& bytes)
    {
        EXPECT_EQ(reg::RegSetValueExA(_key, name.c_str(), 0, type, reinterpret_cast<const reg::BYTE*>(bytes.data()),
                                      static_cast<reg::DWORD>(bytes.size())),
                  reg::ERROR_SUCCESS);
        return *this;
    }

private:
    WinRegistry _registry;
    reg::HKEY _layer = nullptr;
    reg::HKEY _key = nullptr;
};

struct StoredValue {
    bool present = false;
    reg::DWORD type = 0;
    std::string bytes;
};

StoredValue storedValue(const std::string& keyPath, const std::string& section, const std::string& name)
{
    StoredValue value;
    reg::HKEY key = nullptr;
    if (reg::RegOpenKeyExA(reg::HKEY_LOCAL_MACHINE, (keyPath + "\\" + section).c_str(), 0, reg::KEY_READ, &key) !=
        reg::ERROR_SUCCESS) {
        return value;
    }
    reg::DWORD size = 0;
    if (reg::RegQueryValueExA(key, name.c_str(), nullptr, &value.type, nullptr, &size) == reg::ERROR_SUCCESS) {
        value.present = true;
        value.bytes.resize(size);
        reg::RegQueryValueExA(key, name.c_str(), nullptr, &value.type, reinterpret_cast<reg::BYTE*>(&value.bytes[0]), &size);
    }
    reg::RegCloseKey(key);
    return value;
}

bool hasKey(const std::string& keyPath, const std::string& subKey = "")
{
    return WinRegistry(reg::HKEY_LOCAL_MACHINE, keyPath).hasSubKey(subKey);
}

pt::ptree readLayer(const std::string& keyPath, int mode = 0)
{
    RegistrySource source(keyPath, 0);
    pt::ptree tree;
    EXPECT_TRUE(source.read(tree, mode));
    return tree;
}

const std::string kLocal = Velto::localSettingsKeyPath();
const std::string kRemote = Velto::remoteSettingsKeyPath();
const std::string kSgp = Velto::superGroupPolicyKeyPath(true);
const std::string kSgpOld = Velto::superGroupPolicyKeyPath(false);
const std::string kAgp = Velto::agentGroupPolicyKeyPath(true);
const std::string kAgpOld = Velto::agentGroupPolicyKeyPath(false);

// A store over the six registry layers, with a few defaults and "State" ignored by comparison.
struct RegistryStore {
    RegistryStore()
    {
        store.schema.setDefaultNumber("Network", "CheckTime", 600);
        store.schema.setDefaultString("Config", "Delimiter", "\t");
        store.schema.addCompareIgnoredSections({"State"});
        layers.registerWith(store);
    }

    TestSettingsStore store;
    Velto::RegistryLayerSources layers;
};

}  // namespace

TEST(RegistryLayers, KeyPathsAndTable)
{
    EXPECT_EQ(kLocal, "SOFTWARE\\Brenmoor\\Orvane");
    EXPECT_EQ(kRemote, "SOFTWARE\\Brenmoor\\Orvane-Remote");
    EXPECT_EQ(kSgp, "SOFTWARE\\Policies\\Brenmoor\\Super Group Policy\\5.0.0.0");
    EXPECT_EQ(kSgpOld, "SOFTWARE\\Policies\\Brenmoor\\Super Group Policy");
    EXPECT_EQ(kAgp, "SOFTWARE\\Policies\\Brenmoor\\Orvane\\5.0.0.0");
    EXPECT_EQ(kAgpOld, "SOFTWARE\\Policies\\Brenmoor\\Orvane");

    const auto& layers = Velto::registryLayers();
    ASSERT_EQ(layers.size(), 6u);
    const std::vector<std::tuple<int, std::string, bool, int>> expected{
        {1, "Remote", false, 5000}, {2, "SGP", false, 5000}, {2, "SGP", false, 4000},
        {3, "AGP", false, 5000},    {3, "AGP", false, 4000}, {4, "LR", true, 0}};
    for (std::size_t i = 0; i < layers.size(); ++i) {
        EXPECT_EQ(std::make_tuple(static_cast<int>(layers[i].priority), layers[i].name, layers[i].writable,
                                  static_cast<int>(layers[i].schemaGeneration)),
                  expected[i]);
    }
    Velto::RegistryLayerSources sources;
    EXPECT_EQ(sources.local().describe(), "Registry:SOFTWARE\\Brenmoor\\Orvane");
    EXPECT_TRUE(sources.local().isWritable());
    EXPECT_FALSE(sources.sources().front()->isWritable());
}

TEST(RegistryLayers, LoadWithPrioritiesAndOwners)
{
    SeedKey(kRemote, "Network").text("Shared", "remote").dword("RemoteOnly", 1);
    SeedKey(kSgp, "Network").text("Shared", "sgp").text("SgpOnly", "s");
    SeedKey(kSgpOld, "Network").text("SgpOlder", "hidden");
    SeedKey(kAgpOld, "Network").text("AgpOlder", "a");
    SeedKey(kLocal, "Network").text("Shared", "local").dword("CheckTime", 30);
    SeedKey(kLocal, "Config").text("schema", "5000");

    RegistryStore registry;
    auto& store = registry.store;
    ASSERT_TRUE(store.load(0));
    SettingsLock lock(store);
    EXPECT_EQ(store.getString(lock, "Network", "Shared"), "remote");
    EXPECT_EQ(store.getKeySource(lock, "Network", "Shared"), "Remote");
    EXPECT_EQ(store.getNumber(lock, "Network", "RemoteOnly"), 1u);
    EXPECT_EQ(store.getKeySource(lock, "Network", "SgpOnly"), "SGP");
    EXPECT_EQ(store.getKeySource(lock, "Network", "AgpOlder"), "AGP");
    EXPECT_EQ(store.getKeySource(lock, "Network", "CheckTime"), "LR");
    EXPECT_EQ(store.getKeySource(lock, "Config", "Delimiter"), "D");
    EXPECT_EQ(store.getNumber(lock, "Network", "CheckTime"), 30u);
    // The current-schema super group policy key hides the older one; the agent group policy layer
    // has only its older key, which is read as generation 4000; the local layer's is detected.
    EXPECT_FALSE(store.hasKey(lock, "Network", "SgpOlder"));
    EXPECT_EQ(store.generations, (std::vector<int32_t>{5000, 5000, 4000, 5000}));
}

TEST(RegistryLayers, MissingLayersAreSkipped)
{
    RegistryStore registry;
    ASSERT_TRUE(registry.store.load(0));
    EXPECT_TRUE(registry.store.generations.empty());
    EXPECT_EQ(registry.store.lockedGetString("Network", "CheckTime"), "600");

    RegistrySource missing("SOFTWARE\\Nowhere", 1);
    EXPECT_FALSE(missing.exists());
    pt::ptree tree;
    EXPECT_FALSE(missing.read(tree, 0));
    tree.put("Network.A", "1");
    EXPECT_TRUE(missing.write(tree));
    EXPECT_TRUE(missing.exists());
    EXPECT_EQ(readLayer("SOFTWARE\\Nowhere"), tree);
}

namespace {

// A state directory in dir whose hive is a file that is no database, as a damaged disk leaves it.
std::string unreadableHiveDirectory(const OrvaneTest::TempDir& dir)
{
    namespace fs = boost::filesystem;
    const std::string state = dir.file("state");
    fs::create_directory(state);
    fs::permissions(state, fs::owner_all);
    std::ofstream(state + "/registry.db", std::ios::binary) << std::string(8192, 'x');
    fs::permissions(state + "/registry.db", fs::owner_read | fs::owner_write);
    return state;
}

}  // namespace

// A layer key that does not open because the hive cannot be read is no missing layer: the load
// fails and names the layer and the reason, instead of going on with the layers below and the
// defaults.
TEST(RegistryLayers, AHiveThatCannotBeReadFailsTheLoad)
{
    OrvaneTest::TempDir dir;
    OrvaneTest::ScopedStateDirectory scoped(unreadableHiveDirectory(dir));

    RegistryStore registry;
    RegistrySource remote(kRemote, 0);
    EXPECT_TRUE(remote.exists());
    EXPECT_FALSE(registry.store.load(0));
    const std::string reason =
        "the settings in " + kRemote + " cannot be read (the registry hive cannot be opened, error 1011: ";
    EXPECT_EQ(registry.store.loadFailure().rfind(reason, 0), 0u) << registry.store.loadFailure();
}

TEST(RegistryLayers, WritesToPolicyOwnedKeysChangeNothing)
{
    SeedKey(kSgp, "Network").text("RateLimit", "10");
    SeedKey(kLocal, "Network").text("RateLimit", "99");
    RegistryStore registry;
    auto& store = registry.store;
    ASSERT_TRUE(store.load(0));
    store.disableReadOnlyExceptions();
    store.lockedSetString("Network", "RateLimit", "5");
    {
        SettingsLock lock(store);
        EXPECT_TRUE(store.tryRemoveKey(lock, "Network", "RateLimit"));
    }
    EXPECT_EQ(store.lockedGetString("Network", "RateLimit"), "10");
    EXPECT_TRUE(store.lockedIsReadOnly("Network", "RateLimit"));
    ASSERT_TRUE(store.save());
    // The local layer keeps its own text; the policy layer is untouched.
    EXPECT_EQ(storedValue(kLocal, "Network", "RateLimit").type, reg::REG_DWORD);
    EXPECT_EQ(readLayer(kLocal).get<std::string>("Network.RateLimit"), "99");
    EXPECT_EQ(readLayer(kSgp).get<std::string>("Network.RateLimit"), "10");
}

TEST(RegistryLayers, SaveWritesDefaultsOwnTreeAndOwnedValuesAndKeepsStatus)
{
    SeedKey(kRemote, "Network").text("Shared", "remote");
    SeedKey(kLocal, "Network").text("Shared", "own").text("Removed", "r").text("Kept", "k");
    SeedKey(kLocal, "Empty");
    SeedKey(kLocal, "Status").text("LastRun", "yesterday");
    SeedKey(kLocal, "Gone").text("Only", "g");

    RegistryStore registry;
    auto& store = registry.store;
    ASSERT_TRUE(store.load(0));
    {
        SettingsLock lock(store);
        store.setString(lock, "Network", "Kept", "changed");
        store.setNumber(lock, "Network", "Port", 514);
        store.removeKey(lock, "Network", "Removed");
        store.removeSection(lock, "Gone");
        store.setString(lock, "Status", "Written", "never");
    }
    ASSERT_TRUE(store.save());

    pt::ptree expected;
    expected.put("Network.Shared", "own");
    expected.put("Network.Kept", "changed");
    expected.put("Network.CheckTime", "600");
    expected.put("Network.Port", "514");
    expected.put("Config.Delimiter", "\t");
    expected.put("Status.LastRun", "yesterday");
    pt::ptree stored = readLayer(kLocal);
    // Section order follows the registry's name order and value order its creation order; compare
    // without regard to order.
    auto sorted = [](pt::ptree tree) {
        tree.sort([](const auto& a, const auto& b) { return a.first < b.first; });
        for (auto& child : tree) {
            child.second.sort([](const auto& a, const auto& b) { return a.first < b.first; });
        }
        return tree;
    };
    EXPECT_EQ(sorted(stored), sorted(expected));
    EXPECT_FALSE(hasKey(kLocal, "Empty"));
    EXPECT_FALSE(hasKey(kLocal, "Gone"));
    EXPECT_EQ(storedValue(kLocal, "Network", "Port").type, reg::REG_DWORD);
    EXPECT_EQ(readLayer(kRemote).get<std::string>("Network.Shared"), "remote");
}

TEST(RegistryLayers, ReloadedCopyDetectsChangesButNotState)
{
    SeedKey(kLocal, "Network").text("Destination1Host", "a");
    SeedKey(kLocal, "State").text("AgentID", "id");
    RegistryStore registry;
    auto& store = registry.store;
    ASSERT_TRUE(store.load(0));

    auto unchanged = store.clone();
    ASSERT_TRUE(unchanged->load(Velto::SettingsSource::ReadForComparison));
    EXPECT_TRUE(unchanged->lockedCompare(store));

    SeedKey(kLocal, "State").text("AgentID", "other");
    SeedKey(kLocal, "Status").text("Counter", "1");
    auto stateOnly = store.clone();
    ASSERT_TRUE(stateOnly->load(Velto::SettingsSource::ReadForComparison));
    EXPECT_TRUE(stateOnly->lockedCompare(store));

    SeedKey(kLocal, "Network").text("Destination1Host", "b");
    auto changed = store.clone();
    ASSERT_TRUE(changed->load(Velto::SettingsSource::ReadForComparison));
    EXPECT_FALSE(changed->lockedCompare(store));
    EXPECT_EQ(store.lockedGetString("Network", "Destination1Host"), "a");
}

TEST(RegistrySourceMapping, TextsBecomeDwordsOnlyWhenTheyReadBackUnchanged)
{
    const std::vector<std::pair<std::string, bool>> cases{
        {"12", true},          {"0", true},          {"4294967295", true}, {"007", false},
        {" 12 ", false},       {"+5", false},        {"-1", false},        {"4294967296", false},
        {"1e3", false},        {"0x10", false},      {"", false},          {"12abc", false},
        {"99999999999", false}, {"0042", false}};
    pt::ptree tree;
    int i = 0;
    for (const auto& [text, dword] : cases) {
        tree.put("Network.Value" + std::to_string(i++), text);
    }
    RegistrySource local(kLocal, 1);
    ASSERT_TRUE(local.write(tree));
    i = 0;
    for (const auto& [text, dword] : cases) {
        const auto value = storedValue(kLocal, "Network", "Value" + std::to_string(i++));
        ASSERT_TRUE(value.present) << text;
        EXPECT_EQ(value.type, dword ? reg::REG_DWORD : reg::REG_SZ) << text;
        if (!dword) {
            EXPECT_EQ(value.bytes, text + std::string(1, '\0'));
        }
    }
    // Every text reads back exactly as written.
    EXPECT_EQ(readLayer(kLocal), tree);
}

TEST(RegistrySourceMapping, ReadingValuesOfEveryType)
{
    SeedKey(kAgp, "Network")
        .dword("Max", 0xFFFFFFFFu)
        .text("Padded", "0042")
        .text("Empty", "")
        .raw("Multi", reg::REG_MULTI_SZ, std::string("a\0b\0\0", 5))
        .raw("Expand", reg::REG_EXPAND_SZ, std::string("%TEMP%\0", 7))
        .raw("Binary", reg::REG_BINARY, std::string("\x01\x02", 2))
        .raw("Cut", reg::REG_SZ, std::string("ab\0cd\0", 6));
    const pt::ptree tree = readLayer(kAgp);
    EXPECT_EQ(tree.get<std::string>("Network.Max"), "4294967295");
    EXPECT_EQ(tree.get<std::string>("Network.Padded"), "0042");
    EXPECT_EQ(tree.get<std::string>("Network.Empty"), "");
    EXPECT_EQ(tree.get<std::string>("Network.Multi"), std::string("a\0b\0\0", 5));
    EXPECT_EQ(tree.get<std::string>("Network.Expand"), std::string("%TEMP%\0", 7));
    EXPECT_EQ(tree.get<std::string>("Network.Binary"), std::string("\x01\x02", 2));
    EXPECT_EQ(tree.get<std::string>("Network.Cut"), "ab");

    // Written back by a writable layer: the all-ones DWORD stays a DWORD, the padded number and the
    // multi-string stay texts (the multi-string cut at its first null).
    RegistrySource local(kLocal, 1);
    ASSERT_TRUE(local.write(tree));
    EXPECT_EQ(storedValue(kLocal, "Network", "Max").type, reg::REG_DWORD);
    EXPECT_EQ(storedValue(kLocal, "Network", "Padded").type, reg::REG_SZ);
    const auto multi = storedValue(kLocal, "Network", "Multi");
    EXPECT_EQ(multi.type, reg::REG_SZ);
    EXPECT_EQ(multi.bytes, std::string("a\0", 2));
}

TEST(RegistrySourceMapping, ComparisonReadLeavesOutStatusAndState)
{
    SeedKey(kLocal, "Status").text("A", "1");
    SeedKey(kLocal, "State").text("B", "2");
    SeedKey(kLocal, "Network").text("C", "3");
    SeedKey(kLocal, "Empty");
    pt::ptree expected;
    expected.put("Network.C", "3");
    EXPECT_EQ(readLayer(kLocal, Velto::SettingsSource::ReadForComparison), expected);
    EXPECT_EQ(readLayer(kLocal, Velto::SettingsSource::ReadAll).size(), 3u);
}

TEST(RegistrySourceWrite, EmptyTreeRemovesTheWholeKey)
{
    SeedKey(kLocal, "Status").text("A", "1");
    SeedKey(kLocal, "Network").text("C", "3");
    RegistrySource local(kLocal, 1);
    EXPECT_TRUE(local.write(pt::ptree()));
    EXPECT_FALSE(local.exists());
}

TEST(RegistrySourceWrite, StatusSectionOfTheTreeIsNeverWritten)
{
    SeedKey(kLocal, "Status").text("A", "1");
    pt::ptree tree;
    tree.put("Status.A", "changed");
    tree.put("status.B", "new");
    tree.put("Network.C", "3");
    RegistrySource local(kLocal, 1);
    ASSERT_TRUE(local.write(tree));
    EXPECT_EQ(readLayer(kLocal).get<std::string>("Status.A"), "1");
    EXPECT_FALSE(readLayer(kLocal).get_optional<std::string>("Status.B"));
}

TEST(RegistrySourceWrite, NamesDifferingOnlyInCaseAreTheSameName)
{
    SeedKey(kLocal, "network").text("destination1host", "old").text("Stale", "s");
    pt::ptree tree;
    tree.put("Network.Destination1Host", "new");
    tree.put("NETWORK.Port", "514");
    RegistrySource local(kLocal, 1);
    ASSERT_TRUE(local.write(tree));
    const pt::ptree stored = readLayer(kLocal);
    ASSERT_EQ(stored.size(), 1u);
    const auto& section = stored.front().second;
    EXPECT_EQ(section.get<std::string>("destination1host"), "new");
    EXPECT_EQ(section.get<std::string>("Port"), "514");
    EXPECT_FALSE(section.get_optional<std::string>("Stale"));
}

namespace {

// A local layer whose writes fail, to show that nothing is deleted when a migration cannot finish.
class FailingWriteSource : public RegistrySource {
public:
    using RegistrySource::RegistrySource;
    bool write(const pt::ptree&) override { return false; }
};

}  // namespace

TEST(RegistryObjectiveMigration, MovesObjectiveIntoFilterAndThenDeletesIt)
{
    SeedKey(kLocal, "Objective").text("1", "first").dword("2", 2);
    SeedKey(kLocal, "Network").text("Host", "h");
    RegistrySource local(kLocal, 1);
    ASSERT_TRUE(local.migrateObjectiveToFilter(kLocal));
    const pt::ptree stored = readLayer(kLocal);
    EXPECT_EQ(stored.get<std::string>("Filter.1"), "first");
    EXPECT_EQ(stored.get<std::string>("Filter.2"), "2");
    EXPECT_EQ(storedValue(kLocal, "Filter", "2").type, reg::REG_DWORD);
    EXPECT_EQ(stored.get<std::string>("Network.Host"), "h");
    EXPECT_FALSE(hasKey(kLocal, "Objective"));
    // Nothing left to move.
    EXPECT_FALSE(local.migrateObjectiveToFilter(kLocal));
}

TEST(RegistryObjectiveMigration, ObjectiveStaysWhenTheMoveDidNotHappen)
{
    // "Filter" already there: nothing moves, nothing is deleted.
    SeedKey(kLocal, "Objective").text("1", "first");
    SeedKey(kLocal, "Filter").text("1", "filter");
    RegistrySource local(kLocal, 1);
    EXPECT_FALSE(local.migrateObjectiveToFilter(kLocal));
    EXPECT_TRUE(hasKey(kLocal, "Objective"));
    EXPECT_EQ(readLayer(kLocal).get<std::string>("Filter.1"), "filter");

    // The write of "Filter" fails: "Objective" is kept.
    const std::string other = "SOFTWARE\\Brenmoor\\Other";
    SeedKey(other, "Objective").text("1", "kept");
    FailingWriteSource failing(other, 1);
    EXPECT_FALSE(failing.migrateObjectiveToFilter(other));
    EXPECT_TRUE(hasKey(other, "Objective"));
    EXPECT_FALSE(hasKey(other, "Filter"));

    // An "Objective" without values has nothing to move.
    const std::string empty = "SOFTWARE\\Brenmoor\\Empty";
    SeedKey(empty, "Objective");
    RegistrySource emptySource(empty, 1);
    EXPECT_FALSE(emptySource.migrateObjectiveToFilter(empty));
    EXPECT_TRUE(hasKey(empty, "Objective"));
}

TEST(RegistryObjectiveMigration, FromAnotherKey)
{
    const std::string legacy = "SOFTWARE\\Brenmoor\\Legacy";
    SeedKey(legacy, "Objective").text("1", "old");
    SeedKey(kLocal, "Network").text("Host", "h");
    RegistrySource local(kLocal, 1);
    ASSERT_TRUE(local.migrateObjectiveToFilter(legacy));
    EXPECT_EQ(readLayer(kLocal).get<std::string>("Filter.1"), "old");
    EXPECT_FALSE(hasKey(legacy, "Objective"));
    EXPECT_FALSE(hasKey(kLocal, "Objective"));
}

namespace {

// The local layer, letting another process store a change once, just after a read of the layer.
class LayerChangedAfterRead : public RegistrySource {
public:
    using RegistrySource::RegistrySource;
    bool read(pt::ptree& tree, int mode) override
    {
        const bool read = RegistrySource::read(tree, mode);
        if (afterRead) {
            const auto change = std::move(afterRead);
            afterRead = nullptr;
            change();
        }
        return read;
    }

    std::function<void()> afterRead;
};

// Whether another process could store in the hive at this moment: a second connection to the hive's
// database asks for the write lock, without waiting for it.
bool anotherWriterGetsIn()
{
    const std::string path = Velto::Platform::stateDirectory() + "/registry.db";
    sqlite3* db = nullptr;
    EXPECT_EQ(sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
    const int rc = sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
    if (rc == SQLITE_OK) {
        sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
    }
    sqlite3_close(db);
    return rc == SQLITE_OK;
}

}  // namespace

// The agent saves its live settings at every stop while an administrator or an import may be storing
// changes with orvane-reg. A change stored while the save runs (here: just after the save read the
// layer) is kept beside the agent's own change, and the settings check brings it to the agent.
TEST(RegistryLayers, AChangeStoredWhileTheAgentSavesIsKept)
{
    const std::string logKey = "HKLM\\" + kLocal + "\\Log";
    const struct {
        const char* name;
        std::vector<std::string> change;
        std::vector<std::pair<const char*, const char*>> log;
    } cases[] = {
        {"an entry the agent did not change",
         {"add", logKey, "Log1", "REG_SZ", "k*.log"},
         {{"Log1", "k*.log"}, {"Log2", "b"}}},
        {"a numbered entry added", {"add", logKey, "Log3", "REG_SZ", "c"}, {{"Log1", "a"}, {"Log2", "b"}, {"Log3", "c"}}},
        {"a numbered entry deleted", {"delete", logKey, "Log2"}, {{"Log1", "a"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        WinRegistry(reg::HKEY_LOCAL_MACHINE, kLocal).deleteKey("");
        SeedKey(kLocal, "Log").text("Log1", "a").text("Log2", "b");
        SeedKey(kLocal, "State").text("Position", "10");
        LayerChangedAfterRead local(kLocal, 1);
        TestSettingsStore store;
        // As the agent's: its own bookkeeping is no change of settings.
        store.schema.addCompareIgnoredSections({"State"});
        store.addSource(4, &local, "LR", 0);
        ASSERT_TRUE(store.load(0));
        store.lockedSetString("State", "Position", "20");

        // The other process stores at once when it can get in; when the save holds it off, it
        // stores as soon as the save lets it.
        OrvaneTest::TempDir dir;
        pid_t waiting = -1;
        OrvaneTest::ToolRun stored;
        local.afterRead = [&] {
            if (anotherWriterGetsIn()) {
                stored = OrvaneTest::runTool(c.change);
            } else {
                waiting = OrvaneTest::startTool(c.change, dir, "change");
            }
        };
        ASSERT_TRUE(store.save());
        if (waiting > 0) {
            stored = OrvaneTest::finishTool(waiting, dir, "change");
        }
        ASSERT_EQ(stored.exitCode, 0) << stored.err;

        pt::ptree expected;
        for (const auto& [key, text] : c.log) {
            expected.put(pt::ptree::path_type(std::string("Log.") + key, '.'), text);
        }
        expected.put("State.Position", "20");
        EXPECT_EQ(readLayer(kLocal), expected) << Velto::treeToString(readLayer(kLocal));

        // The settings check finds the change and applies it; the save at that restart keeps it.
        auto checked = store.clone();
        ASSERT_TRUE(checked->load(Velto::SettingsSource::ReadForComparison));
        EXPECT_FALSE(checked->lockedCompare(store));
        ASSERT_TRUE(store.load(0));
        {
            SettingsLock lock(store);
            EXPECT_EQ(store.getNumberedValues(lock, "Log", "Log"),
                      Velto::Settings::KeyValueList(c.log.begin(), c.log.end()));
        }
        ASSERT_TRUE(store.save());
        EXPECT_EQ(readLayer(kLocal), expected) << Velto::treeToString(readLayer(kLocal));
    }
}

// A save that cannot reach the hive fails with a WARNING that says why and what becomes of the save,
// writes nothing and keeps the settings in memory: once the hive is back, the next save stores them.
// Another process holding the hive's write lock longer than the save waits for it (orvane-reg storing a
// long change) leaves the settings busy, not unreadable: the save is owed, and tried again when the
// store's owner does that (the agent's service), but never an import's, which its caller drops. A hive
// that truly cannot be read still says so.
TEST(RegistryLayers, ASaveThatCannotReachTheHiveSaysWhyAndTheNextSaveStores)
{
    const auto heldByAnotherProcess = [] { return std::make_shared<OrvaneTest::HeldHiveWriteLock>(); };
    const std::string busy = "Failed to save settings: the settings in " + kLocal +
                             " are busy: another process holds the registry hive's write lock (error 170). Nothing "
                             "was written";
    const struct {
        const char* name;
        std::function<std::shared_ptr<void>()> hold;
        bool retried;
        bool import;
        // The WARNING, whole or (ending in ": ") its beginning.
        std::string warning;
        bool owed;
    } cases[] = {
        {"busy, the save of a store nobody saves again", heldByAnotherProcess, false, false,
         busy + ", and the save is not tried again", true},
        {"busy, the save of a store whose owner tries again", heldByAnotherProcess, true, false,
         busy + "; the settings stay in memory and the save is tried again at the next save or settings check", true},
        {"busy, the save of an import", heldByAnotherProcess, true, true, busy + ", and the save is not tried again",
         false},
        {"the hive cannot be read",
         [] {
             struct Unreadable {
                 OrvaneTest::TempDir dir;
                 OrvaneTest::ScopedStateDirectory scoped{unreadableHiveDirectory(dir)};
             };
             return std::make_shared<Unreadable>();
         },
         true, false,
         "Failed to save settings: the settings in " + kLocal +
             " cannot be read (the registry hive cannot be opened, error 1011: ",
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        WinRegistry(reg::HKEY_LOCAL_MACHINE, kLocal).deleteKey("");
        SeedKey(kLocal, "Network").text("Host", "stored");
        RegistrySource local(kLocal, 1);
        TestSettingsStore store;
        store.addSource(4, &local, "LR", 0);
        store.setBusySavesRetried(c.retried);
        ASSERT_TRUE(store.load(0));
        if (c.import) {
            pt::ptree document;
            document.put("Network.Host", "changed");
            Velto::PTreeSource source(document, "document");
            ASSERT_TRUE(store.importFrom(source, false, false));
        } else {
            store.lockedSetString("Network", "Host", "changed");
        }
        {
            const auto held = c.hold();
            OrvaneTest::CryptoTestLog log;
            EXPECT_FALSE(store.save());
            const auto warnings = log.warnings();
            ASSERT_EQ(warnings.size(), 1u);
            if (c.warning.back() == ' ') {
                EXPECT_EQ(warnings[0].rfind(c.warning, 0), 0u) << warnings[0];
            } else {
                EXPECT_EQ(warnings[0], c.warning);
            }
            EXPECT_EQ(store.saveOwed(), c.owed);
        }
        EXPECT_EQ(readLayer(kLocal).get<std::string>("Network.Host"), "stored");
        ASSERT_TRUE(store.save());
        EXPECT_EQ(readLayer(kLocal).get<std::string>("Network.Host"), "changed");
        EXPECT_FALSE(store.saveOwed());
    }
}

// A save owed since the hive was busy is an import's from then on: tried again by itself, it would
// store the import before the import's caller knows whether it stands. A load, which replaces the
// values, settles it too.
TEST(RegistryLayers, AnImportOrALoadSettlesAnOwedSave)
{
    for (const bool import : {true, false}) {
        SCOPED_TRACE(import ? "an import" : "a load");
        SeedKey(kLocal, "Network").text("Host", "stored");
        RegistrySource local(kLocal, 1);
        TestSettingsStore store;
        store.addSource(4, &local, "LR", 0);
        ASSERT_TRUE(store.load(0));
        store.lockedSetString("Network", "Host", "changed");
        {
            OrvaneTest::HeldHiveWriteLock held;
            EXPECT_FALSE(store.save());
        }
        ASSERT_TRUE(store.saveOwed());
        if (import) {
            pt::ptree document;
            document.put("Network.Host", "imported");
            Velto::PTreeSource source(document, "document");
            ASSERT_TRUE(store.importFrom(source, false, false));
        } else {
            ASSERT_TRUE(store.load(0));
        }
        EXPECT_FALSE(store.saveOwed());
    }
}
