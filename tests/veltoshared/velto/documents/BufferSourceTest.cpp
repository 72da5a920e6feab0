// The buffer source: a settings document held as text, read from where the last read stopped.
#include <sstream>
#include <string>

#include <boost/property_tree/ptree.hpp>
#include <gtest/gtest.h>

#include "fakes/DocumentTestFacts.h"
#include "velto/documents/AgentINFConfigFormatter.h"
#include "velto/documents/AgentJSONConfigFormatter.h"
#include "velto/documents/BufferSource.h"

namespace pt = boost::property_tree;
using OrvaneTest::at;

namespace {

// Neither key is local to an agent, so the JSON and the INF formatter both give back this tree
// unchanged.
pt::ptree settings()
{
    pt::ptree tree;
    tree.put(at("Config.AgentLog"), "3");
    tree.put(at("Network.Destination1Port"), "6161");
    return tree;
}

}  // namespace

TEST(BufferSource, DescribesItselfAndAlwaysExists)
{
    Velto::AgentJSONConfigFormatter formatter(OrvaneTest::documentFacts());
    Velto::BufferSource source(formatter);
    EXPECT_EQ("BufferSource", source.describe());
    // The source exists even before it holds a text, so exists() says nothing about whether a read
    // will succeed.
    EXPECT_TRUE(source.exists());
    EXPECT_TRUE(source.isWritable());
    EXPECT_EQ("", source.getText());
}

TEST(BufferSource, WriteMakesTheTextTheDocument)
{
    Velto::AgentJSONConfigFormatter formatter(OrvaneTest::documentFacts());
    Velto::BufferSource source(formatter);
    // The earlier text must vanish completely; neither a prefix nor a tail of it may remain around
    // the new document.
    source.setText("old text that is longer than nothing");
    ASSERT_TRUE(source.write(settings()));

    std::ostringstream expected;
    formatter.write(settings(), expected);
    EXPECT_EQ(expected.str(), source.getText());

    pt::ptree tree;
    // No setText is needed between write and read: writing also places the reading position at the
    // start of the new text.
    ASSERT_TRUE(source.read(tree, Velto::SettingsSource::ReadAll));
    EXPECT_EQ(settings(), tree);
}

TEST(BufferSource, SecondReadSeesAnExhaustedTextUntilSetTextAgain)
{
    Velto::AgentJSONConfigFormatter formatter(OrvaneTest::documentFacts());
    Velto::BufferSource source(formatter);
    const std::string document = R"({"APIVersion":"2","Configuration":{"Config":{"AgentLog":"3"}}})";
    source.setText(document);

    pt::ptree tree;
    ASSERT_TRUE(source.read(tree, Velto::SettingsSource::ReadAll));
    EXPECT_EQ("3", tree.get<std::string>(at("Config.AgentLog")));

    pt::ptree second;
    try {
        // The first read used up the text, so the formatter now meets the end at once and reports
        // a JSON error instead of returning an empty tree.
        source.read(second, Velto::SettingsSource::ReadAll);
        FAIL() << "no error";
    } catch (const Velto::FormatterException& e) {
        EXPECT_EQ(0u, std::string(e.what()).find("JSONFormatter: read: Failed to read json: "));
    }
    // getText returns the whole document however far reading has advanced.
    EXPECT_EQ(document, source.getText());

    // Setting the very same text again is enough to start over.
    source.setText(document);
    ASSERT_TRUE(source.read(second, Velto::SettingsSource::ReadAll));
    EXPECT_EQ(tree, second);
}

TEST(BufferSource, FailedWriteKeepsTheText)
{
    // The INF formatter is used because it refuses a value with a line break, which would
    // otherwise start a line of its own, here "Installed=1". JSON would simply escape it and the
    // write would succeed.
    Velto::AgentINFConfigFormatter formatter(OrvaneTest::documentFacts(), "LocalSystem", "");
    Velto::BufferSource source(formatter);
    ASSERT_TRUE(source.write(settings()));
    const std::string before = source.getText();

    pt::ptree refused = settings();
    refused.put(at("Config.AgentLog"), "3\nInstalled=1");
    EXPECT_THROW(source.write(refused), Velto::FormatterException);
    // The source may take over the new text only once the formatter has finished, or a refused
    // tree would leave half a document behind.
    EXPECT_EQ(before, source.getText());

    // Reading still starts at the beginning of the kept text.
    pt::ptree tree;
    ASSERT_TRUE(source.read(tree, Velto::SettingsSource::ReadAll));
    EXPECT_EQ(settings(), tree);
}
