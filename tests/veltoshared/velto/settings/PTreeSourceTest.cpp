// The tree source: a settings tree held in memory.
#include <string>

#include <boost/property_tree/ptree.hpp>
#include <gtest/gtest.h>

#include "fakes/DocumentTestFacts.h"
#include "velto/settings/PTreeSource.h"

namespace pt = boost::property_tree;
using OrvaneTest::at;

// The description follows the writable flag as it stands at the time of the call, and an empty
// name leaves out the colon as well.
TEST(PTreeSource, Describes)
{
    Velto::PTreeSource remote(pt::ptree(), "Remote");
    EXPECT_EQ("PTreeSource:Remote", remote.describe());
    EXPECT_TRUE(remote.isWritable());
    EXPECT_TRUE(remote.exists());
    remote.setWritable(false);
    EXPECT_EQ("PTreeSource:Remote (ReadOnly)", remote.describe());

    Velto::PTreeSource unnamed(pt::ptree(), "");
    EXPECT_EQ("PTreeSource", unnamed.describe());
}

TEST(PTreeSource, ReadGivesExactlyTheHeldTree)
{
    pt::ptree held;
    held.put(at("Config.AgentLog"), "3");
    held.add(at("Log.Log1"), "a");
    Velto::PTreeSource source(held, "Remote");
    // The source keeps its own copy, so a later change to this tree must not show in what it
    // reads.
    held.put(at("Config.AgentLog"), "changed after construction");

    pt::ptree tree;
    // Reading replaces the target tree instead of merging into it, so this entry has to be gone
    // afterwards.
    tree.put(at("Old.key"), "discarded");
    ASSERT_TRUE(source.read(tree, Velto::SettingsSource::ReadAll));
    pt::ptree expected;
    expected.put(at("Config.AgentLog"), "3");
    expected.add(at("Log.Log1"), "a");
    EXPECT_EQ(expected, tree);
}

// Writing does not merge either: after the write only B.b is left and A.a is gone.
TEST(PTreeSource, WriteReplacesTheHeldTree)
{
    pt::ptree first;
    first.put(at("A.a"), "1");
    Velto::PTreeSource source(first, "Remote");
    pt::ptree second;
    second.put(at("B.b"), "2");
    ASSERT_TRUE(source.write(second));
    pt::ptree tree;
    ASSERT_TRUE(source.read(tree, Velto::SettingsSource::ReadAll));
    EXPECT_EQ(second, tree);
}
