// The command line's import and export routines over the agent settings: what they report, what they
// write and what they leave alone when a step fails.
#include <fstream>
#include <sstream>
#include <string>

#include <boost/property_tree/ptree.hpp>
#include <gtest/gtest.h>

#include "fakes/MemorySettingsSource.h"
#include "fakes/TempDir.h"
#include "fakes/TestAgentSettings.h"
#include "velto/documents/AgentJSONConfigFormatter.h"
#include "velto/documents/FileSource.h"
#include "velto/settings/SettingsTransfer.h"
#include "velto/settings/SettingsVocabulary.h"

namespace {

using OrvaneTest::MemorySettingsSource;
using OrvaneTest::TestWindowsSettings;

// Settings over a writable local layer in memory, and a higher read-only layer.
struct SettingsTransferTest : public ::testing::Test {
    // The third argument names how the layer is labelled to the settings, while the text given to
    // the layer itself ("Local", "Policy") is the one that error messages quote. The layers are
    // handed over by address in the body, after all members are built.
    SettingsTransferTest() : local(true, "Local"), policy(false, "Policy")
    {
        // An absent policy layer leaves the local layer as the source of stored values. A test
        // that needs the higher layer to matter must set present back to true first.
        policy.present = false;
        settings.addSource(3, &policy, "AGP", 5000);
        settings.addSource(4, &local, "LR", 5000);
    }

    // Looks up a dotted path such as "Config.HeartBeat". A path with no node yields "<missing>"
    // instead of throwing, so a value that was not written shows up as a plain mismatch in the
    // failing comparison.
    std::string text(const boost::property_tree::ptree& tree, const std::string& path) const
    {
        return tree.get<std::string>(boost::property_tree::ptree::path_type(path, '.'), "<missing>");
    }

    // Declared ahead of the layers, so it is built before them and destroyed after them. The
    // layers are therefore registered in the constructor body, not in the initializer list.
    TestWindowsSettings settings;
    MemorySettingsSource local;
    MemorySettingsSource policy;
    std::ostringstream err;
};

TEST_F(SettingsTransferTest, ImportWritesTheDocumentIntoTheWritableLayer)
{
    MemorySettingsSource document(false, "Document");
    document.set("Network", "Destination1Host", "127.0.0.1").set("Network", "Destination1Port", "5514");
    document.set("Config", "HeartBeat", "60");

    EXPECT_EQ(Velto::importSettings(document, settings, err), 0);
    EXPECT_EQ(err.str(), "Import Complete.\n");
    // Three values in two sections are saved by a single write: the import collects the whole
    // document first and does not save key by key.
    EXPECT_EQ(local.writes, 1);
    EXPECT_EQ(text(local.tree, "Network.Destination1Host"), "127.0.0.1");
    EXPECT_EQ(text(local.tree, "Network.Destination1Port"), "5514");
    EXPECT_EQ(text(local.tree, "Config.HeartBeat"), "60");
}

// One bad value rejects the whole document. The valid HeartBeat of 60 comes in beside an empty
// host, and the local layer must still hold its 30 afterwards.
TEST_F(SettingsTransferTest, ImportRefusedByValidationWritesNothing)
{
    local.set("Config", "HeartBeat", "30");
    // A property tree copies by value, so this snapshot does not follow later changes to the layer
    // and the comparison at the end covers each key.
    const auto before = local.tree;
    MemorySettingsSource document(false, "Document");
    document.set("Network", "Destination1Host", "").set("Config", "HeartBeat", "60");

    EXPECT_EQ(Velto::importSettings(document, settings, err), 1);
    EXPECT_EQ(err.str(), "Invalid setting(s): Network.Destination1Host: Cannot Be Empty.\n");
    EXPECT_EQ(local.writes, 0);
    EXPECT_EQ(local.tree, before);
}

TEST_F(SettingsTransferTest, ImportFailuresAreReportedAsFailures)
{
    // Each row switches on one failure, in the document or in the layer, and gives the complete
    // message expected for it.
    struct Case {
        const char* name;
        bool documentUnreadable;
        bool localUnwritable;
        const char* message;
    };
    const Case cases[] = {
        {"document unreadable", true, false, "Failed to import settings: nothing could be imported from Document\n"},
        {"layer unwritable", false, true, "Failed to import settings: the settings could not be saved\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Store, layer and document are built anew for each row, so a failure switched on in one
        // row cannot reach the next. The fixture's own settings are not used here.
        TestWindowsSettings store;
        MemorySettingsSource layer(true, "Local");
        layer.failWrite = c.localUnwritable;
        store.addSource(4, &layer, "LR", 5000);
        MemorySettingsSource document(false, "Document");
        document.set("Config", "HeartBeat", "60");
        document.failRead = c.documentUnreadable;
        std::ostringstream messages;

        EXPECT_EQ(Velto::importSettings(document, store, messages), 1);
        EXPECT_EQ(messages.str(), c.message);
    }
}

TEST_F(SettingsTransferTest, ImportAfterALayerCouldNotBeReadKeepsTheLocalLayer)
{
    // The local layer is read last: had the load's failure been ignored, the save would have
    // written only the document and deleted the local layer's own keys ("State" among them).
    local.set("State", "AgentID", "{6F9619FF-8B86-D011-B42D-00C04FC964FF}").set("Config", "HeartBeat", "30");
    const auto before = local.tree;
    // Both flags matter: the fixture marks this layer absent, so it has to be present before its
    // failed read can stop the load.
    policy.present = true;
    policy.failRead = true;
    MemorySettingsSource document(false, "Document");
    document.set("Config", "HeartBeat", "60");

    EXPECT_EQ(Velto::importSettings(document, settings, err), 1);
    // The message names the layer that failed, not the document being imported, which is readable
    // here.
    EXPECT_EQ(err.str(), "Failed to import settings: the settings in Policy cannot be read\n");
    EXPECT_EQ(local.writes, 0);
    EXPECT_EQ(local.tree, before);
}

// With no source added there is nowhere to put the values. The result is the same message as for
// an unreadable document, although this document reads well.
TEST_F(SettingsTransferTest, ImportWithoutWritableLayerFails)
{
    TestWindowsSettings store;
    MemorySettingsSource document(false, "Document");
    document.set("Config", "HeartBeat", "60");

    EXPECT_EQ(Velto::importSettings(document, store, err), 1);
    EXPECT_EQ(err.str(), "Failed to import settings: nothing could be imported from Document\n");
}

TEST_F(SettingsTransferTest, ImportOfAMissingFileReportsTheFileError)
{
    OrvaneTest::TempDir dir;
    Velto::AgentJSONConfigFormatter formatter(&settings);
    Velto::FileSource source(dir.file("missing.json"), formatter);

    EXPECT_EQ(Velto::importSettings(source, settings, err), 1);
    // rfind with position 0 can match at the start alone, so this is a "starts with" test. What
    // follows the prefix is not pinned, apart from the file name checked next.
    EXPECT_EQ(err.str().rfind("Failed to import settings: Error opening configuration file:", 0), 0u) << err.str();
    EXPECT_NE(err.str().find("missing.json"), std::string::npos);
    EXPECT_EQ(local.writes, 0);
}

TEST_F(SettingsTransferTest, ExportWritesAllSettings)
{
    // Set after the layer was registered and without an explicit load in the test, so the export
    // itself has to pick up the layer's current values.
    local.set("Config", "HeartBeat", "60").set("Config", "Installed", "1");
    MemorySettingsSource target(true, "Target");

    EXPECT_EQ(Velto::exportSettings(target, settings, false), 0);
    EXPECT_EQ(target.writes, 1);
    EXPECT_EQ(text(target.tree, "Config.HeartBeat"), "60");
    EXPECT_EQ(text(target.tree, "Config.Installed"), "1");
    // A default that no layer holds is exported too.
    EXPECT_EQ(text(target.tree, "Network.CheckTime"), "600");
}

// The reset flag changes what is exported, not what is stored: Installed is 1 in the local layer,
// arrives as 0 in the target, and the local layer sees no write.
TEST_F(SettingsTransferTest, ExportWithResetCarriesInstalledZeroButSavesNothing)
{
    local.set("Config", "Installed", "1");
    MemorySettingsSource target(true, "Target");

    EXPECT_EQ(Velto::exportSettings(target, settings, true), 0);
    EXPECT_EQ(text(target.tree, "Config.Installed"), "0");
    EXPECT_EQ(local.writes, 0);
    EXPECT_EQ(text(local.tree, "Config.Installed"), "1");
}

TEST_F(SettingsTransferTest, ExportFailuresAreReportedAsFailures)
{
    // One flag per row. The first concerns the settings being read, the others the target being
    // written.
    struct Case {
        const char* name;
        bool layerUnreadable;
        bool targetFails;
        bool targetThrows;
        bool targetReadOnly;
    };
    const Case cases[] = {
        {"a layer cannot be read", true, false, false, false},
        {"the target refuses the write", false, true, false, false},
        {"the target throws", false, false, true, false},
        {"the target is not writable", false, false, false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TestWindowsSettings store;
        MemorySettingsSource layer(true, "Local");
        layer.failRead = c.layerUnreadable;
        store.addSource(4, &layer, "LR", 5000);
        // The source's first argument says whether it is writable, hence the negation of
        // targetReadOnly.
        MemorySettingsSource target(!c.targetReadOnly, "Target");
        target.failWrite = c.targetFails;
        target.throwOnWrite = c.targetThrows;

        // A target that throws must also end in the return value 1; an exception leaving
        // exportSettings would fail the test.
        EXPECT_EQ(Velto::exportSettings(target, store, false), 1);
        // Holds for all rows: a failed export leaves nothing behind in the target, not even part
        // of the settings.
        EXPECT_TRUE(target.tree.empty());
    }
}

}  // namespace
