// The JSON and INF documents made over the agent settings themselves: the schema's local sections and
// keys stay out, the header and version come from the configuration object.
#include <sstream>
#include <string>

#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>
#include <gtest/gtest.h>

#include "fakes/DocumentTestFacts.h"
#include "fakes/TestAgentSettings.h"
#include "velto/documents/AgentINFConfigFormatter.h"
#include "velto/documents/AgentJSONConfigFormatter.h"
#include "velto/documents/BufferSource.h"

namespace pt = boost::property_tree;
using OrvaneTest::at;

namespace {

pt::ptree settingsWithLocalParts()
{
    pt::ptree tree;
    tree.put(at("Config.AgentLog"), "3");
    tree.put(at("Config.HostGUID"), "{11111111-2222-3333-4444-555555555555}");
    tree.put(at("Config.HostIP"), "10.0.0.9");
    tree.put(at("Config.Clientname"), "web01");
    tree.put(at("Config.UpgradePath"), "/var/tmp/up");
    tree.put(at("State.AgentID"), "abc");
    tree.put(at("Setup.Dir"), "x");
    tree.put(at("Service.Account"), "y");
    return tree;
}

}  // namespace

TEST(AgentDocuments, JSONDocumentOverTheAgentSettings)
{
    OrvaneTest::TestAgentSettings config;
    Velto::AgentJSONConfigFormatter formatter(&config);
    Velto::BufferSource source(formatter);
    ASSERT_TRUE(source.write(settingsWithLocalParts()));

    pt::ptree document;
    std::istringstream text(source.getText());
    pt::read_json(text, document);
    EXPECT_EQ("2", document.get<std::string>("APIVersion"));
    EXPECT_EQ("1.2.3", document.get<std::string>(at("Header.version")));
    pt::ptree expected;
    expected.put(at("Config.AgentLog"), "3");
    EXPECT_EQ(expected, document.get_child("Configuration"));

    pt::ptree tree;
    ASSERT_TRUE(source.read(tree, Velto::SettingsSource::ReadAll));
    EXPECT_EQ(expected, tree);
}

TEST(AgentDocuments, INFDocumentOverTheAgentSettings)
{
    OrvaneTest::TestAgentSettings config;
    Velto::AgentINFConfigFormatter formatter(&config, "LocalSystem", "", "");
    Velto::BufferSource source(formatter);
    ASSERT_TRUE(source.write(settingsWithLocalParts()));

    const std::string text = source.getText();
    EXPECT_NE(std::string::npos, text.find("\nVersion=1.2.3\n"));
    EXPECT_NE(std::string::npos, text.find("\n[Config]\nAgentLog=3\n"));
    EXPECT_EQ(std::string::npos, text.find("HostGUID"));
    EXPECT_EQ(std::string::npos, text.find("[State]"));

    pt::ptree tree;
    ASSERT_TRUE(source.read(tree, Velto::SettingsSource::ReadAll));
    pt::ptree expected;
    expected.put(at("Config.AgentLog"), "3");
    EXPECT_EQ(expected, tree);
    EXPECT_EQ("LocalSystem", formatter.account());
}
