// Loading the store from prioritised sources, saving back to the writable one, import, export, copies
// and comparison.
#include <gtest/gtest.h>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "fakes/CryptoTestLog.h"
#include "fakes/MemorySettingsSource.h"
#include "fakes/TestSettingsStore.h"
#include "velto/settings/Settings.h"
#include "velto/validators/Validatable.h"

using OrvaneTest::MemorySettingsSource;
using OrvaneTest::TestSettingsStore;
using Velto::SettingsLock;

namespace {

namespace pt = boost::property_tree;

// Each path is a dotted "Section.Key", so {"Network.A", "1"} becomes child A with text "1" under
// node Network. Property trees compare their children in order, so the entries must be listed in
// the order in which the code under test writes them, or an otherwise equal tree fails the check.
pt::ptree treeOf(std::initializer_list<std::pair<const char*, const char*>> entries)
{
    pt::ptree tree;
    for (const auto& [path, text] : entries) {
        tree.put(path, text);
    }
    return tree;
}

// The four layers of the product over memory sources.
struct FourLayers {
    // A lower number is a higher priority: 1 beats 4. Two priorities hold two sources each, and
    // there the order of registration decides which is tried first. The store is given the
    // addresses of the fixture's own members, so a test can fill or break a source after
    // construction and the next load or save sees it.
    FourLayers()
    {
        // These two defaults turn up in every tree the fixture saves or exports, ahead of the
        // other keys, so the expected trees below begin with them.
        store.schema.setDefaultNumber("Network", "CheckTime", 600);
        store.schema.setDefaultString("Network", "Destination1Host", "");
        store.schema.addCompareIgnoredSections({"State"});
        store.addSource(1, &remote, "Remote", 5000);
        store.addSource(2, &sgp, "SGP", 5000);
        store.addSource(2, &sgpOld, "SGP", 4000);
        store.addSource(3, &agp, "AGP", 5000);
        store.addSource(3, &agpOld, "AGP", 4000);
        // Generation 0 means that none was given; the load then takes it from the layer's
        // Config.schema value, and it stays 0 if the layer has no such value.
        store.addSource(4, &local, "LR", 0);
    }

    TestSettingsStore store;
    // The first argument says whether the source can be written; the second is its description.
    // The description differs from the name given to addSource: failure texts use "sgp", key
    // owners use "SGP".
    MemorySettingsSource remote{false, "remote"};
    MemorySettingsSource sgp{false, "sgp"};
    MemorySettingsSource sgpOld{false, "sgp-old"};
    MemorySettingsSource agp{false, "agp"};
    MemorySettingsSource agpOld{false, "agp-old"};
    MemorySettingsSource local{true, "local"};
};

}  // namespace

// Network.Shared is supplied at priorities 1, 2 and 4, and the value from 1 wins. A key with a
// single supplier belongs to that supplier, and CheckTime, supplied by none, reports the owner "D"
// for its default. A key is read-only when its owner cannot be written, which is why Shared is
// read-only although the local layer holds it too.
TEST(SettingsLoad, HighestPrioritySupplyingAKeyOwnsIt)
{
    FourLayers layers;
    layers.remote.set("Network", "Shared", "remote");
    layers.sgp.set("Network", "Shared", "sgp").set("Network", "FromSgp", "s");
    layers.agp.set("Network", "FromAgp", "a");
    layers.local.set("Network", "Shared", "local").set("Network", "FromLocal", "l").set("Config", "schema", "4000");
    ASSERT_TRUE(layers.store.load(0));

    auto& store = layers.store;
    // The accessors called below take the held lock as an argument; the variants whose names begin
    // with "locked" are called without one.
    SettingsLock lock(store);
    EXPECT_EQ(store.getString(lock, "Network", "Shared"), "remote");
    EXPECT_EQ(store.getKeySource(lock, "Network", "Shared"), "Remote");
    EXPECT_TRUE(store.isReadOnly(lock, "Network", "Shared"));
    EXPECT_EQ(store.getKeySource(lock, "Network", "FromSgp"), "SGP");
    EXPECT_EQ(store.getKeySource(lock, "Network", "FromAgp"), "AGP");
    EXPECT_EQ(store.getKeySource(lock, "Network", "FromLocal"), "LR");
    EXPECT_EQ(store.getKeySource(lock, "Network", "CheckTime"), "D");
    EXPECT_FALSE(store.isReadOnly(lock, "Network", "FromLocal"));
    EXPECT_EQ(store.initialised, 1);
    // The local layer was registered without a generation: it is detected from Config.schema.
    EXPECT_EQ(store.generations, (std::vector<int32_t>{5000, 5000, 5000, 4000}));
}

// Sources of equal priority are alternatives and are not merged. The newer SGP source exists, so
// the older one is not opened and its key stays unknown; the newer AGP source is absent, so the
// older one is read in its place.
TEST(SettingsLoad, FirstExistingSourceOfAPriorityIsTheOnlyOneRead)
{
    FourLayers layers;
    layers.sgp.set("Network", "Current", "c");
    layers.sgpOld.set("Network", "Older", "o");
    layers.agp.present = false;
    layers.agpOld.set("Network", "AgpOlder", "o");
    layers.remote.present = false;
    ASSERT_TRUE(layers.store.load(0));

    EXPECT_EQ(layers.sgp.reads, 1);
    EXPECT_EQ(layers.sgpOld.reads, 0);
    EXPECT_EQ(layers.agp.reads, 0);
    EXPECT_EQ(layers.agpOld.reads, 1);
    EXPECT_EQ(layers.remote.reads, 0);
    // Both AGP sources are registered under the same name, so the owner does not tell which of
    // them was read.
    EXPECT_EQ(layers.store.lockedGetKeySource("Network", "AgpOlder"), "AGP");
    EXPECT_THROW(layers.store.lockedGetString("Network", "Older"), Velto::SettingsKeyNotFoundException);
    // There is one entry per source that was read, in priority order: 5000 from sgp, 4000 from
    // agpOld, and 0 from the local layer, which has no Config.schema. The absent remote layer adds
    // none.
    EXPECT_EQ(layers.store.generations, (std::vector<int32_t>{5000, 4000, 0}));
}

// The sources are read in priority order and the first failure ends the reading: remote is read,
// sgp fails, local is not reached. The merge still happens, so the earlier value Stale is gone and
// Network.A is all that remains.
TEST(SettingsLoad, AFailedReadMergesWhatWasReadAndReportsFailure)
{
    FourLayers layers;
    layers.remote.set("Network", "A", "1");
    // set() returns the source itself, so the flag at the end of the chain is set on sgp.
    layers.sgp.set("Network", "B", "2").failRead = true;
    layers.local.set("Network", "C", "3");
    layers.store.lockedSetString("Network", "Stale", "x");

    EXPECT_FALSE(layers.store.load(0));
    EXPECT_EQ(layers.store.loadFailure(), "the settings in sgp cannot be read");
    EXPECT_EQ(layers.local.reads, 0);
    // The counter rises with a successful load, not with a merge after a failed one.
    EXPECT_EQ(layers.store.initialised, 0);
    // values() holds no defaults, otherwise CheckTime and Destination1Host would be in this tree
    // as well.
    EXPECT_EQ(layers.store.values(), treeOf({{"Network.A", "1"}}));

    // A later successful load clears the failure text, so the text describes the latest load.
    layers.sgp.failRead = false;
    EXPECT_TRUE(layers.store.load(0));
    EXPECT_EQ(layers.store.loadFailure(), "");
}

TEST(SettingsLoad, ARefusedKeyIsOfferedToTheNextLayer)
{
    FourLayers layers;
    layers.remote.set("State", "AgentID", "remote");
    layers.local.set("State", "AgentID", "local");
    // The filter gets the registered layer name. For State.AgentID it refuses "Remote" and accepts
    // "LR"; every other section passes. A refusal must leave the key without an owner, or the
    // value of the local layer could not take its place.
    layers.store.accept = [](const std::string& section, const std::string&, const std::string& layer) {
        return section != "State" || layer == "LR";
    };
    ASSERT_TRUE(layers.store.load(0));
    EXPECT_EQ(layers.store.lockedGetString("State", "AgentID"), "local");
    EXPECT_EQ(layers.store.lockedGetKeySource("State", "AgentID"), "LR");
}

// With an empty name the source's description serves as the owner name. Registering a null source
// is harmless: the load still succeeds with the one real source.
TEST(SettingsLoad, SourceNamedByItsDescriptionWhenRegisteredWithoutName)
{
    TestSettingsStore store;
    MemorySettingsSource source(false, "Memory:one");
    source.set("Config", "Key", "v");
    store.addSource(1, &source, "", 5000);
    store.addSource(2, nullptr, "ignored", 5000);
    ASSERT_TRUE(store.load(0));
    EXPECT_EQ(store.lockedGetKeySource("Config", "Key"), "Memory:one");
}

// A save rebuilds the writable layer instead of dumping the effective values. Shared is
// effectively "remote", but writing that down would turn a policy value into a local one that
// outlives the policy, so the local layer gets back its own "local-own".
TEST(SettingsSave, WritesDefaultsOwnTreeAndOwnedValues)
{
    FourLayers layers;
    layers.remote.set("Network", "Shared", "remote");
    layers.local.set("Network", "Shared", "local-own").set("Network", "Removed", "r").set("Network", "Kept", "k");
    layers.local.set("Gone", "Only", "g");
    ASSERT_TRUE(layers.store.load(0));
    {
        auto& store = layers.store;
        // The inner scope ends this lock before save() is called.
        SettingsLock lock(store);
        store.setString(lock, "Network", "Kept", "changed");
        store.setString(lock, "Network", "New", "n");
        store.removeKey(lock, "Network", "Removed");
        store.removeKey(lock, "Gone", "Only");
    }
    ASSERT_TRUE(layers.store.save());
    // Defaults, the key owned by the remote layer as the local layer's own text, live local values;
    // removed keys and a section left empty are gone.
    EXPECT_EQ(layers.local.tree, treeOf({{"Network.CheckTime", "600"},
                                         {"Network.Destination1Host", ""},
                                         {"Network.Shared", "local-own"},
                                         {"Network.Kept", "changed"},
                                         {"Network.New", "n"}}));

    // After the next load the removed key is gone and its default would apply.
    ASSERT_TRUE(layers.store.load(0));
    EXPECT_FALSE(layers.store.lockedHasNetworkKey("Removed"));
    // The save wrote the default 600 into the local layer, so after a reload the key belongs to
    // "LR" and no longer to "D".
    EXPECT_EQ(layers.store.lockedGetKeySource("Network", "CheckTime"), "LR");
}

// The agent saves its live settings at every stop, long after it loaded them: whatever another
// program stored in the writable layer since then stays, and only the agent's own changes are written.
TEST(SettingsSave, ChangesStoredSinceTheLoadAreNeverWrittenBack)
{
    using Change = std::function<void(FourLayers&)>;
    // Wraps a change to the local source, standing for another program's write, as a Change on the
    // whole fixture. The inner lambda captures the function by value because it outlives the
    // parameter.
    const auto store = [](std::function<void(MemorySettingsSource&)> change) {
        return [change](FourLayers& layers) { change(layers.local); };
    };
    // The counterpart for the agent's own changes: it takes the settings lock and edits the live
    // store, leaving the source untouched.
    const auto live = [](std::function<void(SettingsLock&, TestSettingsStore&)> change) {
        return [change](FourLayers& layers) {
            SettingsLock lock(layers.store);
            change(lock, layers.store);
        };
    };
    const Change nothing = [](FourLayers&) {};
    const struct {
        const char* name;
        Change storeChange;
        Change ownChange;
        // Lists what must be stored beyond the two defaults, which the loop adds in front.
        std::vector<std::pair<const char*, const char*>> expected;
    } cases[] = {
        {"a value changed in the store",
         store([](MemorySettingsSource& s) { s.set("Network", "A", "stored"); }), nothing,
         {{"Network.A", "stored"}, {"Network.B", "2"}, {"State.Position", "10"}}},
        {"a key added in the store",
         store([](MemorySettingsSource& s) { s.set("Network", "Destination2Host", "added"); }), nothing,
         {{"Network.A", "1"}, {"Network.B", "2"}, {"Network.Destination2Host", "added"}, {"State.Position", "10"}}},
        {"a key and its section removed from the store",
         store([](MemorySettingsSource& s) { s.tree.erase("State"); }), nothing,
         {{"Network.A", "1"}, {"Network.B", "2"}}},
        {"the whole layer removed from the store", store([](MemorySettingsSource& s) {
             // Clearing the tree as well as the presence flag models a layer that is really gone.
             // The loaded A, B and Position must not come back with the save; the new
             // State.Started is the agent's own and is written to the absent layer.
             s.present = false;
             s.tree.clear();
         }),
         live([](SettingsLock& lock, TestSettingsStore& s) { s.setString(lock, "State", "Started", "1"); }),
         {{"State.Started", "1"}}},
        {"the agent's own changes beside the store's",
         store([](MemorySettingsSource& s) { s.set("Network", "A", "stored"); }),
         live([](SettingsLock& lock, TestSettingsStore& s) {
             // The two sides touch different keys, so both survive: Position goes from 10 to 20
             // and B disappears as the agent wants, while A keeps the "stored" of the other
             // program.
             s.setString(lock, "State", "Position", "20");
             s.removeKey(lock, "Network", "B");
         }),
         {{"Network.A", "stored"}, {"State.Position", "20"}}},
        {"a key both changed keeps the store's value",
         store([](MemorySettingsSource& s) { s.set("Network", "A", "stored"); }),
         live([](SettingsLock& lock, TestSettingsStore& s) { s.setString(lock, "Network", "A", "own"); }),
         {{"Network.A", "stored"}, {"Network.B", "2"}, {"State.Position", "10"}}},
        {"a key the store removed and the agent changed stays removed",
         store([](MemorySettingsSource& s) { s.tree.get_child("Network").erase("B"); }),
         live([](SettingsLock& lock, TestSettingsStore& s) { s.setString(lock, "Network", "B", "own"); }),
         {{"Network.A", "1"}, {"State.Position", "10"}}},
    };
    // Every case starts from A=1, B=2 and Position=10 as loaded. A save compares three states: the
    // value at load, the live value and the value now in the source. A key changed in the source
    // keeps that state, whatever the agent did with it; otherwise the agent's change is applied.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FourLayers layers;
        layers.local.set("Network", "A", "1").set("Network", "B", "2").set("State", "Position", "10");
        ASSERT_TRUE(layers.store.load(0));
        // Both changes must come after the load, which fixes the state they are compared with, and
        // before the first save. Between themselves their order does not matter, since one edits
        // the store and the other the source.
        c.ownChange(layers);
        c.storeChange(layers);

        // The agent saves at each stop of a restart and again at its shutdown.
        ASSERT_TRUE(layers.store.save());
        // The second save must give the same tree. In the case where both sides changed A, for
        // example, the agent's "own" must not slip in on the second pass after losing on the
        // first.
        ASSERT_TRUE(layers.store.save());
        pt::ptree expected = treeOf({{"Network.CheckTime", "600"}, {"Network.Destination1Host", ""}});
        for (const auto& [path, text] : c.expected) {
            expected.put(path, text);
        }
        EXPECT_EQ(layers.local.tree, expected) << Velto::treeToString(layers.local.tree);
    }
}

// The state that a save compares with has to move along with each save. Here 10 is loaded and 20
// is saved; if the comparison still used 10, the 20 in the source would look like another
// program's change, would win over the live 30, and the agent's value would be lost.
TEST(SettingsSave, WhatASaveWroteCountsAsTheAgentsOwn)
{
    FourLayers layers;
    layers.local.set("State", "Position", "10");
    ASSERT_TRUE(layers.store.load(0));
    layers.store.lockedSetString("State", "Position", "20");
    ASSERT_TRUE(layers.store.save());
    // The second save finds its own first write in the store, not someone else's change.
    layers.store.lockedSetString("State", "Position", "30");
    ASSERT_TRUE(layers.store.save());
    EXPECT_EQ(layers.local.tree.get<std::string>("State.Position"), "30");
}

// Covers a store with no writable source, a write that returns false, a source that cannot be read
// and a write that throws. Each must make save() return false, and the exception must not reach
// the caller.
TEST(SettingsSave, FailuresAreReported)
{
    TestSettingsStore readOnly;
    MemorySettingsSource policy(false);
    readOnly.addSource(1, &policy, "SGP", 5000);
    EXPECT_FALSE(readOnly.save());
    EXPECT_EQ(policy.writes, 0);

    FourLayers layers;
    layers.local.failWrite = true;
    EXPECT_FALSE(layers.store.save());
    // A write that merely returns false adds no configuration error; the exception further down
    // adds one.
    EXPECT_TRUE(layers.store.getConfigErrors().empty());

    // Without the store's present content the save cannot tell what it must leave alone.
    layers.local.failWrite = false;
    layers.local.failRead = true;
    EXPECT_FALSE(layers.store.save());
    // The one write counted is the failed attempt above. The save with the unreadable source
    // stopped before writing.
    EXPECT_EQ(layers.local.writes, 1);

    layers.local.failRead = false;
    layers.local.throwOnWrite = true;
    EXPECT_FALSE(layers.store.save());
    const auto errors = layers.store.getConfigErrors();
    // Ends the test on a wrong size, so that the access to errors[0] below stays within the
    // vector.
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].code, 0);
    // The lock was released.
    EXPECT_EQ(layers.store.lockedGetString("Network", "CheckTime"), "600");
}

// An import is kept aside until the save, which then writes it in place of the layer's former
// content. Old, stored before, and ChangedBefore, set live before the import, are therefore both
// missing from the saved tree.
TEST(SettingsImport, NextSaveWritesExactlyDefaultsAndTheImportedTree)
{
    FourLayers layers;
    layers.local.set("Network", "Old", "o");
    ASSERT_TRUE(layers.store.load(0));
    layers.store.lockedSetString("Network", "ChangedBefore", "c");

    MemorySettingsSource document(false, "document");
    document.set("Network", "Imported", "i").set("Config", "schema", "5000");
    // The second argument asks for a strict import, which matters for placeholders that have no
    // stored value.
    ASSERT_TRUE(layers.store.importFrom(document, true, false));
    EXPECT_TRUE(layers.store.isJustImported());
    // Values and owners are unchanged until the next load.
    EXPECT_EQ(layers.store.lockedGetString("Network", "Old"), "o");

    ASSERT_TRUE(layers.store.save());
    EXPECT_EQ(layers.local.tree, treeOf({{"Network.CheckTime", "600"},
                                         {"Network.Destination1Host", ""},
                                         {"Network.Imported", "i"},
                                         {"Config.schema", "5000"}}));
    ASSERT_TRUE(layers.store.load(0));
    // The save and the load that follows end the imported state, and the imported values are now
    // the live ones.
    EXPECT_FALSE(layers.store.isJustImported());
    EXPECT_EQ(layers.store.lockedGetString("Network", "Imported"), "i");
}

// Without a writable layer the import is refused before the document is even read. With one, an
// unreadable document must leave the store unmarked, or the next save would replace the local
// layer with nothing.
TEST(SettingsImport, RefusedWithoutWritableLayerOrReadableSource)
{
    TestSettingsStore store;
    MemorySettingsSource document;
    EXPECT_FALSE(store.importFrom(document, false, true));
    EXPECT_EQ(document.reads, 0);

    FourLayers layers;
    document.failRead = true;
    EXPECT_FALSE(layers.store.importFrom(document, false, true));
    EXPECT_FALSE(layers.store.isJustImported());
}

// A document this store showed gives its hidden settings as the placeholder. Given back, the
// placeholder stands for the value stored here; with none stored, a strict import takes the rest of
// the document with the key left empty and one WARNING that names it (where the document needs the
// value, the schema refuses it), and any other import leaves the key out.
TEST(SettingsImport, APlaceholderKeepsTheStoredValueAndWithNoneStoredLeavesTheKeyEmpty)
{
    FourLayers layers;
    layers.store.addHiddenKey("Remote", "AccessKeyAuth");
    layers.store.addHiddenKey("Remote", "Token");
    layers.local.set("Remote", "AccessKeyAuth", "stored-hash");
    ASSERT_TRUE(layers.store.load(0));

    MemorySettingsSource document(false, "document");
    // CheckTime takes a new value for each import, 777, 778 and 779, which shows that the rest of
    // the document was stored each time and not left over from the round before.
    document.set("Remote", "AccessKeyAuth", "<hidden>").set("Network", "CheckTime", "777");
    ASSERT_TRUE(layers.store.importFrom(document, true, false));
    ASSERT_TRUE(layers.store.save());
    EXPECT_EQ(layers.local.tree.get<std::string>("Remote.AccessKeyAuth"), "stored-hash");
    EXPECT_EQ(layers.local.tree.get<std::string>("Network.CheckTime"), "777");
    ASSERT_TRUE(layers.store.load(0));

    // The document is reused, so it still carries the placeholder for AccessKeyAuth. This round
    // thus mixes a hidden key that has a stored value with one that has none.
    document.set("Remote", "Token", "<hidden>").set("Network", "CheckTime", "778");
    {
        OrvaneTest::CryptoTestLog log;
        ASSERT_TRUE(layers.store.importFrom(document, true, false));
        std::vector<std::string> warnings;
        for (const auto& record : log.records()) {
            // Keeps warnings and anything more severe. The exact comparison below also proves that
            // AccessKeyAuth, whose stored value was found, caused no warning.
            if (record.severity >= 3) {
                warnings.push_back(record.message);
            }
        }
        EXPECT_EQ(warnings, std::vector<std::string>{"Import: Remote.Token: \"<hidden>\" was replaced by \"\" (the "
                                                     "document does not carry the value, and none is stored here to "
                                                     "keep)"});
    }
    ASSERT_TRUE(layers.store.save());
    EXPECT_EQ(layers.local.tree.get<std::string>("Remote.Token"), "");
    EXPECT_EQ(layers.local.tree.get<std::string>("Remote.AccessKeyAuth"), "stored-hash");
    EXPECT_EQ(layers.local.tree.get<std::string>("Network.CheckTime"), "778");
    ASSERT_TRUE(layers.store.load(0));

    document.set("Network", "CheckTime", "779");
    // The strict import left Token stored as empty text, and empty counts as nothing to keep. This
    // import is not strict, so Token is dropped, and since the save writes just the imported tree
    // and the defaults, the empty entry disappears from the layer.
    ASSERT_TRUE(layers.store.importFrom(document, false, false));
    ASSERT_TRUE(layers.store.save());
    EXPECT_FALSE(layers.local.tree.get_optional<std::string>("Remote.Token"));
    EXPECT_EQ(layers.local.tree.get<std::string>("Remote.AccessKeyAuth"), "stored-hash");
    EXPECT_EQ(layers.local.tree.get<std::string>("Network.CheckTime"), "779");
}

// Unlike a save, an export carries the effective values of all layers: Policy comes from a
// read-only layer and is still written. A target that cannot be written is refused without a write
// attempt.
TEST(SettingsExport, WritesDefaultsOverlaidWithValues)
{
    FourLayers layers;
    layers.agp.set("Network", "Policy", "p");
    ASSERT_TRUE(layers.store.load(0));
    MemorySettingsSource target(true);
    ASSERT_TRUE(layers.store.exportTo(target));
    EXPECT_EQ(target.tree, treeOf({{"Network.CheckTime", "600"}, {"Network.Destination1Host", ""}, {"Network.Policy", "p"}}));

    MemorySettingsSource readOnly(false);
    EXPECT_FALSE(layers.store.exportTo(readOnly));
    EXPECT_EQ(readOnly.writes, 0);
}

// A hidden setting is the placeholder in a document that is shown or sent, and its stored value in one
// kept in a private file; a local-only one is the placeholder in both, and an empty one stays empty.
TEST(SettingsExport, AHiddenSettingIsThePlaceholderUnlessTheStoredFormIsAskedFor)
{
    FourLayers layers;
    layers.store.addHiddenKey("Remote", "AccessKeyAuth");
    layers.store.addHiddenKey("Remote", "Token");
    layers.store.addHiddenKey("Config", "Mask");
    // Marking Mask as a local configuration key is what keeps its value "m" out of the stored form
    // too; being hidden alone would let it through there, as it does for AccessKeyAuth.
    layers.store.schema.addLocalConfigKey("Mask");
    layers.local.set("Remote", "AccessKeyAuth", "stored-hash").set("Remote", "Token", "").set("Config", "Mask", "m");
    ASSERT_TRUE(layers.store.load(0));

    const std::vector<std::pair<Velto::HiddenSettingForm, const char*>> cases = {
        {Velto::HiddenSettingForm::Placeholder, "<hidden>"},
        {Velto::HiddenSettingForm::Stored, "stored-hash"},
    };
    for (const auto& [form, hash] : cases) {
        SCOPED_TRACE(hash);
        MemorySettingsSource target(true);
        ASSERT_TRUE(layers.store.exportTo(target, form));
        EXPECT_EQ(target.tree.get<std::string>("Remote.AccessKeyAuth"), hash);
        EXPECT_EQ(target.tree.get<std::string>("Remote.Token"), "");
        EXPECT_EQ(target.tree.get<std::string>("Config.Mask"), "<hidden>");
    }
    MemorySettingsSource shown(true);
    // With no form given, the export uses the placeholder, so a caller has to ask for stored
    // values explicitly.
    ASSERT_TRUE(layers.store.exportTo(shown));
    EXPECT_EQ(shown.tree.get<std::string>("Remote.AccessKeyAuth"), "<hidden>");
}

// The stores hold X and Y in opposite order and still compare equal, which a plain comparison of
// property trees would not give. The ignored section and the sensitive keys are set up on the
// left-hand store a, the one that runs the comparison.
TEST(SettingsCompare, OrderIgnoredSectionsAndSensitiveKeys)
{
    TestSettingsStore a;
    TestSettingsStore b;
    MemorySettingsSource la(true);
    MemorySettingsSource lb(true);
    a.addSource(4, &la, "LR", 5000);
    b.addSource(4, &lb, "LR", 5000);
    a.schema.addCompareIgnoredSections({"State"});
    a.lockedSetString("Network", "X", "1");
    a.lockedSetString("Network", "Y", "2");
    b.lockedSetString("Network", "Y", "2");
    b.lockedSetString("Network", "X", "1");
    EXPECT_TRUE(a.lockedCompare(b));

    b.lockedSetString("State", "AgentID", "other");
    EXPECT_TRUE(a.lockedCompare(b));

    a.lockedSetString("Config", "AgentKey", "key-a");
    b.lockedSetString("Config", "AgentKey", "key-b");
    a.lockedSetString("KOV", "KOV1AuthKey", "auth-a");
    b.lockedSetString("KOV", "KOV1AuthKey", "auth-b");
    EXPECT_FALSE(a.lockedCompare(b));
    // The two differing keys stop counting once they are declared sensitive. The later change to
    // Network.X is still noticed, so the exclusion covers the named keys and not the whole
    // comparison.
    a.addSensitiveKeys({"Config", "AgentKey"}, {{"KOV", "KOV1AuthKey"}});
    EXPECT_TRUE(a.lockedCompare(b));

    b.lockedSetString("Network", "X", "changed");
    EXPECT_FALSE(a.lockedCompare(b));
    a.resetSensitiveKeys();
}

// A copy takes over values, including the unsaved one, and the registered sources, but not who
// owns each key. Loading the copy then refreshes it from the sources while values and owners of
// the live store stay put.
TEST(SettingsClone, ReloadingACopyLeavesTheLiveStoreAlone)
{
    FourLayers layers;
    layers.local.set("Network", "A", "1").set("State", "AgentID", "id");
    ASSERT_TRUE(layers.store.load(0));
    layers.store.lockedSetString("Network", "Unsaved", "u");

    auto copy = layers.store.clone();
    EXPECT_TRUE(copy->lockedCompare(layers.store));
    // The copy owns nothing until it loads.
    EXPECT_EQ(copy->lockedGetKeySource("Network", "A"), "D");

    layers.local.set("Network", "A", "2").set("State", "AgentID", "changed");
    // The argument of load() is handed on to the source as its read mode.
    ASSERT_TRUE(copy->load(1));
    EXPECT_EQ(layers.local.lastMode, 1);
    EXPECT_FALSE(copy->lockedCompare(layers.store));
    EXPECT_EQ(layers.store.lockedGetString("Network", "A"), "1");
    EXPECT_EQ(layers.store.lockedGetString("Network", "Unsaved"), "u");
    EXPECT_EQ(layers.store.lockedGetKeySource("Network", "A"), "LR");
    EXPECT_EQ(copy->lockedGetKeySource("Network", "A"), "LR");

    // Saving the live store leaves what changed in the local layer as it is now stored.
    ASSERT_TRUE(layers.store.save());
    // The live store still has the A=1 that it loaded, so it made no change of its own and the 2
    // in the source stays. Unsaved was set after the load and is therefore written.
    EXPECT_EQ(layers.local.tree.get<std::string>("Network.A"), "2");
    EXPECT_EQ(layers.local.tree.get<std::string>("Network.Unsaved"), "u");
}

TEST(SettingsClone, CopyWritesThroughTheSameWritableSource)
{
    FourLayers layers;
    ASSERT_TRUE(layers.store.load(0));
    auto copy = layers.store.clone();
    copy->lockedSetString("Network", "FromCopy", "c");
    ASSERT_TRUE(copy->save());
    EXPECT_EQ(layers.local.tree.get<std::string>("Network.FromCopy"), "c");
    // The copy's save put CheckTime into the shared local source, yet the live store still reports
    // the default as owner: owners change with a store's own load, not with what happens in the
    // source.
    EXPECT_EQ(layers.store.lockedGetKeySource("Network", "CheckTime"), "D");
}

TEST(SettingsLoadContext, Operations)
{
    pt::ptree defaults;
    MemorySettingsSource source;
    // The context works on the tree passed here. Entry3 is left out on purpose, and SyslogDest
    // holds text that is no number.
    Velto::SettingsLoadContext context(defaults, false, false,
                                       treeOf({{"Log.Entry0", "z"},
                                               {"Log.Entry1", "a"},
                                               {"Log.Entry2", "b"},
                                               {"Log.Entry4", "d"},
                                               {"Network.SyslogDest", "x"},
                                               {"Config.Port", "12"}}),
                                       source);
    EXPECT_EQ(*context.getOptionalNumber("Config", "Port"), 12u);
    // A value that is no number gives an empty result from the optional getter and an exception
    // from the plain one; a missing key raises a different exception.
    EXPECT_FALSE(context.getOptionalNumber("Network", "SyslogDest"));
    EXPECT_THROW(context.getNumber("Network", "SyslogDest"), Velto::SettingsBadDataException);
    EXPECT_THROW(context.getString("Network", "Missing"), Velto::SettingsKeyNotFoundException);
    // Numbered keys are collected from 0 up to the first gap: Entry3 is missing, so Entry4 is not
    // returned. The result follows the numbers, not the texts, as "z" before "a" shows.
    EXPECT_EQ(context.getMatchingKeys("Log", "Entry"),
              (std::vector<std::pair<std::string, std::string>>{{"Entry0", "z"}, {"Entry1", "a"}, {"Entry2", "b"}}));
    EXPECT_TRUE(context.getMatchingKeys("Missing", "Entry").empty());

    context.markSectionValid("Config");
    // Valid keys are recorded as "Section.Key". Marking Config adds its one key; marking
    // everything gives six, one for each entry of the tree.
    EXPECT_EQ(context.validKeys, (std::set<std::string>{"Config.Port"}));
    context.markAllKeysValid();
    EXPECT_EQ(context.validKeys.size(), 6u);
    EXPECT_TRUE(context.hasValidSyslogDest());
    context.removeKey("Network", "SyslogDest");
    // Removing a key that does not exist, or one from a section that does not exist, has no effect
    // and does not throw.
    context.removeKey("Network", "Missing");
    context.removeKey("Missing", "Missing");
    EXPECT_FALSE(context.hasValidSyslogDest());
    EXPECT_FALSE(context.getOptionalString("Network", "SyslogDest"));
    context.putNumber("Network", "SyslogFacility", 3);
    context.putString("Log", "Entry1", "changed");
    EXPECT_EQ(context.getNumber("Network", "SyslogFacility"), 3u);
    EXPECT_EQ(context.getString("Log", "Entry1"), "changed");
    context.clear();
    EXPECT_TRUE(context.tree.empty());
    EXPECT_TRUE(context.validKeys.empty());
}

namespace {

// A writable source whose reads and writes stop at a gate until the test opens it.
class GatedSource : public MemorySettingsSource {
public:
    GatedSource() : MemorySettingsSource(true, "gated") {}

    // The gate comes before the base class touches its tree, so a held read returns the content as
    // it is after the gate opens.
    bool read(pt::ptree& out, int mode) override
    {
        pass();
        return MemorySettingsSource::read(out, mode);
    }
    bool write(const pt::ptree& in) override
    {
        pass();
        return MemorySettingsSource::write(in);
    }

    void waitUntilInside()
    {
        // The predicate makes this correct even if the other thread arrived first: the flag is
        // already set then, and no notification is needed.
        std::unique_lock<std::mutex> lock(_mutex);
        _changed.wait(lock, [this] { return _inside; });
    }
    void open()
    {
        // The gate stays open for all later calls until close(). One open() is thus enough for a
        // save, which passes twice, once to read and once to write.
        std::lock_guard<std::mutex> lock(_mutex);
        _open = true;
        _changed.notify_all();
    }
    void close()
    {
        std::lock_guard<std::mutex> lock(_mutex);
        _open = false;
        // Without this reset the flag would still be set from the earlier load, and the next
        // waitUntilInside() would return before the new thread had arrived.
        _inside = false;
    }

private:
    // Announces the arrival first and then blocks. Waiting releases the mutex, which lets open()
    // and waitUntilInside() take it meanwhile. The arrival flag stays set after the thread has
    // left.
    void pass()
    {
        std::unique_lock<std::mutex> lock(_mutex);
        _inside = true;
        _changed.notify_all();
        _changed.wait(lock, [this] { return _open; });
    }

    // Guards both flags below.
    std::mutex _mutex;
    std::condition_variable _changed;
    bool _inside = false;
    bool _open = false;
};

}  // namespace

TEST(SettingsConcurrency, SourceInputAndOutputRunOutsideTheSettingsLock)
{
    TestSettingsStore store;
    GatedSource local;
    local.set("Network", "A", "1");
    store.addSource(4, &local, "LR", 5000);
    store.schema.setDefaultString("Network", "A", "default");

    // Between starting a thread and joining it this test uses EXPECT checks. A failing ASSERT
    // would return from the test with the thread still joinable, and the destructor of std::thread
    // would then end the whole program.
    std::thread loader([&] { EXPECT_TRUE(store.load(0)); });
    local.waitUntilInside();
    // The load is inside the source: another thread still reads and writes the settings.
    EXPECT_EQ(store.lockedGetString("Network", "A"), "default");
    store.lockedSetString("Network", "B", "2");
    local.open();
    loader.join();
    EXPECT_EQ(store.lockedGetString("Network", "A"), "1");

    // The save reads the source as it is now before it writes, and writes the settings as they were
    // when it began: a change made while it is inside the source goes with the next save.
    local.close();
    std::thread saver([&] { EXPECT_TRUE(store.save()); });
    local.waitUntilInside();
    // The save has already taken its copy of the settings, so C is missing from this write
    // although it is set before the source is even read.
    store.lockedSetString("Network", "C", "3");
    EXPECT_EQ(store.lockedGetString("Network", "A"), "1");
    local.open();
    saver.join();
    EXPECT_EQ(local.tree.get<std::string>("Network.A"), "1");
    EXPECT_FALSE(local.tree.get_optional<std::string>("Network.C"));
    // The gate is still open, so this save on the test's own thread does not block.
    ASSERT_TRUE(store.save());
    EXPECT_EQ(local.tree.get<std::string>("Network.C"), "3");
}

// The choice for writing differs from the choice for reading: the policy source is registered
// first and would be the one loaded at this priority, but the save passes over it to the one that
// can be written.
TEST(SettingsLoad, WritableSourceSharingAPriorityIsTheOneWritten)
{
    TestSettingsStore store;
    MemorySettingsSource policy(false);
    MemorySettingsSource local(true);
    store.addSource(4, &policy, "P", 5000);
    store.addSource(4, &local, "LR", 5000);
    store.lockedSetString("Network", "A", "1");
    ASSERT_TRUE(store.save());
    EXPECT_EQ(policy.writes, 0);
    EXPECT_EQ(local.writes, 1);
}
