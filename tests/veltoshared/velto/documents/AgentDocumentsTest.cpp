// The JSON and INF documents made over the agent settings themselves: the schema's local sections and
// keys stay out, the header and version come from the configuration object.
#include <exception>
#include <sstream>
#include <string>
#include <vector>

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

// Config mixes AgentLog, the one key the documents keep, with keys they leave out, so the tests
// see filtering by key as well as by whole section.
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

    // The text is parsed here with the plain JSON parser, so what was written is checked without
    // the help of the formatter's own reader.
    pt::ptree document;
    std::istringstream text(source.getText());
    pt::read_json(text, document);
    EXPECT_EQ("2", document.get<std::string>("APIVersion"));
    EXPECT_EQ("1.2.3", document.get<std::string>(at("Header.version")));
    pt::ptree expected;
    expected.put(at("Config.AgentLog"), "3");
    // Comparing whole subtrees also catches what should be absent: one leftover local key or
    // section makes them unequal.
    EXPECT_EQ(expected, document.get_child("Configuration"));

    pt::ptree tree;
    // The same source reads back its own text; the version and the header serve the document and
    // do not appear among the settings.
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
    // The line feeds on both sides make the search match a whole line, not the end of a longer key
    // or the start of a longer value.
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

// Which refusals of a read say that the text is no document of the reader's kind at all (another
// reader may take it) and which refuse a document of its own kind.
TEST(AgentDocuments, OnlyATextOfAnotherKindIsNotADocument)
{
    enum Verdict { Reads, NotADocument, Refused };
    // Handlers are tried in order, so the narrower exception has to stand first; after
    // std::exception it could be swallowed and a foreign text would count as Refused.
    const auto verdict = [](Velto::Formatter& formatter, const std::string& text) {
        std::istringstream stream(text);
        pt::ptree tree;
        try {
            formatter.read(tree, stream);
        } catch (const Velto::NotADocumentException&) {
            return NotADocument;
        } catch (const std::exception&) {
            return Refused;
        }
        return Reads;
    };
    const std::string inf = "[Network]\nDestination1Host=/x/y\n";
    // Wraps a configuration in an otherwise valid document, so that a refusal comes from the
    // configuration alone: "[]" gives {"APIVersion":"2","Configuration":[]}.
    const auto json = [](const std::string& configuration) {
        return R"({"APIVersion":"2","Configuration":)" + configuration + "}";
    };
    struct Case {
        std::string name;
        std::string text;
        Verdict asJson;
        Verdict asInf;
    };
    // No text reads as both kinds. Once a text is JSON, the JSON reader answers Refused for a
    // wrong version, shape or depth, while the INF reader calls it no document. "[1,2,3]" could
    // pass for an INI section header, yet it is none of the agent's sections. A repeated key makes
    // even a text with a [Network] section no document for the INF reader.
    const std::vector<Case> cases = {
        {"JSON document", json(R"({"Network":{"Destination1Host":"/x/y"}})"), Reads, NotADocument},
        {"INF document", inf, NotADocument, Reads},
        {"empty text", "", NotADocument, NotADocument},
        {"words", "hello\n", NotADocument, NotADocument},
        {"JSON without version", R"({"Configuration":{}})", Refused, NotADocument},
        {"JSON of another version", R"({"APIVersion":"3","Configuration":{}})", Refused, NotADocument},
        {"JSON array", "[1,2,3]", Refused, NotADocument},
        {"JSON nested too deep", json(std::string(100, '[') + std::string(100, ']')), Refused, NotADocument},
        {"JSON with a member twice", json(R"({"Network":{"A":"1","A":"2"}})"), Refused, NotADocument},
        {"JSON with an array for a value", json(R"({"Network":{"A":[1]}})"), Refused, NotADocument},
        {"INI with a key twice", "[Network]\nA=1\nA=2\n", NotADocument, NotADocument},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets new formatters, because a read can change the account, password and
        // directory that an INF formatter holds.
        Velto::AgentJSONConfigFormatter jsonFormatter(OrvaneTest::documentFacts());
        Velto::AgentINFConfigFormatter infFormatter(OrvaneTest::documentFacts(), "", "", "");
        EXPECT_EQ(verdict(jsonFormatter, c.text), c.asJson);
        EXPECT_EQ(verdict(infFormatter, c.text), c.asInf);
    }
}
