// The JSON settings document: its exact shape, what it leaves out, its errors word for word, and
// round trips between document and tree.
#include <sstream>
#include <string>
#include <vector>

#include <boost/property_tree/exceptions.hpp>
#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>
#include <gtest/gtest.h>

#include "fakes/CryptoTestLog.h"
#include "fakes/DocumentTestFacts.h"
#include "velto/documents/AgentJSONConfigFormatter.h"
#include "velto/documents/Formatter.h"
#include "velto/base/Log.h"

namespace pt = boost::property_tree;
using OrvaneTest::at;

namespace {

// Mixes settings that must reach the document with ones that must not. AgentLog and the two
// Network keys are written. HostGUID, Clientname and the whole State and Service sections are
// local and get left out, so changing this tree also changes the exact text expected further down.
pt::ptree settingsTree()
{
    pt::ptree tree;
    tree.put(at("Config.AgentLog"), "3");
    tree.put(at("Config.HostGUID"), "{11111111-2222-3333-4444-555555555555}");
    tree.put(at("Config.Clientname"), "web01");
    tree.put(at("Network.Destination1Host"), "collector.example");
    tree.put(at("Network.Destination1Port"), "6161");
    tree.put(at("State.AgentID"), "abc");
    tree.put(at("Service.Account"), "LocalSystem");
    return tree;
}

std::string writeDocument(const pt::ptree& tree)
{
    Velto::AgentJSONConfigFormatter formatter(OrvaneTest::documentFacts());
    std::ostringstream text;
    formatter.write(tree, text);
    return text.str();
}

// Reads into a fresh, empty tree, so whatever comes back was put there by the document alone.
// Exceptions are not caught here; readError turns some of them into text.
pt::ptree readDocument(const std::string& text)
{
    Velto::AgentJSONConfigFormatter formatter(OrvaneTest::documentFacts());
    std::istringstream stream(text);
    pt::ptree tree;
    formatter.read(tree, stream);
    return tree;
}

// The FormatterException text of reading text, or "" when it reads.
std::string readError(const std::string& text)
{
    // Only FormatterException and its subclasses become text. The library's ptree_bad_path for a
    // missing APIVersion passes straight through and would fail the calling test, which is why
    // that case goes through readDocument instead.
    try {
        readDocument(text);
    } catch (const Velto::FormatterException& e) {
        return e.what();
    }
    return "";
}

// A configuration object shaped like the agent settings, for the formatter made over an object.
struct FakeConfiguration {
    // The struct has no base class, so the formatter can count on nothing but these four members.
    // State stands for a section that is left out whole, Config.HostGUID for a single key left out
    // of a section that otherwise stays.
    void getRegistrationInfo(pt::ptree& tree) const { tree.put("name", "fake"); }
    std::vector<std::string> getLocalSections() const { return {"State"}; }
    std::vector<std::pair<std::string, std::string>> getLocalKeys() const { return {{"Config", "HostGUID"}}; }
    std::string getVersion() const { return "9.9.9"; }
};

}  // namespace

TEST(AgentJSONConfigFormatter, WritesTheDocumentInItsOrderWithoutLocalSettings)
{
    // The comparison is byte for byte: four blanks per level, one array entry per line and a
    // newline at the end. Sections keep the order in which the tree received them, and the port is
    // quoted because the tree holds text only.
    EXPECT_EQ("{\n"
              "    \"APIVersion\": \"2\",\n"
              "    \"Header\": {\n"
              "        \"name\": \"Velto Enterprise Orvane For Windows\",\n"
              "        \"version\": \"5.8.1\",\n"
              "        \"ips\": [\n"
              "            \"10.0.0.5\",\n"
              "            \"192.168.1.7\"\n"
              "        ]\n"
              "    },\n"
              "    \"Configuration\": {\n"
              "        \"Config\": {\n"
              "            \"AgentLog\": \"3\"\n"
              "        },\n"
              "        \"Network\": {\n"
              "            \"Destination1Host\": \"collector.example\",\n"
              "            \"Destination1Port\": \"6161\"\n"
              "        }\n"
              "    }\n"
              "}\n",
              writeDocument(settingsTree()));
}

TEST(AgentJSONConfigFormatter, ReadsTheConfigurationWithoutLocalSettings)
{
    // APIVersion is a bare number here and still passes, since the tree stores it as the text "2".
    // Header and Other are skipped whatever they hold. HostGUID, HostIP, UpgradePath, State and
    // Setup are dropped on reading as well, so a document cannot bring in another machine's local
    // settings.
    const pt::ptree tree = readDocument(R"({
        "APIVersion": 2,
        "Header": {"name": "ignored"},
        "Other": [1, 2],
        "Configuration": {
            "Config": {"AgentLog": "3", "HostGUID": "x", "HostIP": "10.0.0.1", "UpgradePath": "/tmp"},
            "State": {"AgentID": "abc"},
            "Setup": {"Dir": "C:\\"},
            "Network": {"Destination1Port": 6161, "Flag": true, "Nothing": null}
        }
    })");
    // Numbers, booleans and null arrive as their spelling: 6161 becomes "6161", true "true" and
    // null "null". Tree equality also compares the order of children, so the puts follow the order
    // of the document.
    pt::ptree expected;
    expected.put(at("Config.AgentLog"), "3");
    expected.put(at("Network.Destination1Port"), "6161");
    expected.put(at("Network.Flag"), "true");
    expected.put(at("Network.Nothing"), "null");
    EXPECT_EQ(expected, tree);
}

// A document whose "Configuration" is the given text.
std::string withConfiguration(const std::string& configuration)
{
    // The text is pasted in as it stands, so a caller can pass an array, a repeated member or
    // anything else in place of the sections object.
    return R"({"APIVersion":"2","Header":{},"Configuration":)" + configuration + "}";
}

// count opening brackets, then as many closing ones.
std::string nested(std::size_t count)
{
    // nested(3) gives "[[[]]]", which is three levels with an empty innermost array.
    return std::string(count, '[') + std::string(count, ']');
}

// The start of each message tells which step refused the text. Depth and members repeated with
// identical spelling are caught by the general JSON step. Wrong shapes and names that differ only
// in case are caught by the agent step, because JSON sees "Config" and "CONFIG" as two members
// while the settings treat them as one.
TEST(AgentJSONConfigFormatter, DocumentsTheStoreWouldMisreadAreRefused)
{
    struct Case {
        std::string name;
        std::string text;
        std::string error;
    };
    const std::string prefix = "JSONFormatter: read: ";
    const std::string agentPrefix = "AgentJSONConfigFormatter: read: ";
    const std::string tooDeep = prefix + "the document nests objects and arrays deeper than 64 levels";
    // An empty error means that the text must read. In "one level too deep" the document's own
    // object and 64 arrays make 65 levels, one past the bound. The "deep objects" text is never
    // closed, yet the depth error is expected rather than a syntax error, so the bound has to be
    // checked before the library parses the text.
    const std::vector<Case> cases = {
        // The library's reader recurses once per level: this deep a text would overflow the stack.
        {"deep arrays", withConfiguration("{\"Network\":{\"Destination1Port\":" + nested(100000) + "}}"),
         tooDeep},
        {"deep objects", std::string(100000, '{'), tooDeep},
        {"one level too deep", R"({"APIVersion":"2","Header":)" + nested(64) + R"(,"Configuration":{}})", tooDeep},
        {"array for a value", withConfiguration(R"({"Network":{"Destination1Port":[1,2]}})"),
         agentPrefix + "The value of Network.Destination1Port is an array or an object"},
        {"object for a value", withConfiguration(R"({"Network":{"Destination1Host":{"a":"127.0.0.1"}}})"),
         agentPrefix + "The value of Network.Destination1Host is an array or an object"},
        {"an empty array reads as an empty text", withConfiguration(R"({"Network":{"Destination1Port":[]}})"), ""},
        {"array of sections", withConfiguration(R"([{"Destination1Port":"1"}])"),
         agentPrefix + "\"Configuration\" holds an array where its sections belong"},
        {"array of keys", withConfiguration(R"({"Network":["6161"]})"),
         agentPrefix + "The section Network holds an array where its keys belong"},
        {"repeated key", withConfiguration(R"({"Network":{"Destination1Host":"127.0.0.1","Destination1Host":"-"}})"),
         prefix + "the member Configuration.Network.Destination1Host is repeated in one object"},
        {"repeated key in another case",
         withConfiguration(R"({"Network":{"Destination1Host":"127.0.0.1","destination1host":"-"}})"),
         agentPrefix + "The key Network.destination1host is given twice"},
        {"repeated section", withConfiguration(R"({"Config":{"AgentLog":"3"},"Config":{"HostGUID":"x"}})"),
         prefix + "the member Configuration.Config is repeated in one object"},
        {"repeated section in another case", withConfiguration(R"({"Config":{"AgentLog":"3"},"CONFIG":{}})"),
         agentPrefix + "The section CONFIG is given twice"},
        {"repeated version", R"({"APIVersion":"2","APIVersion":"3","Configuration":{}})",
         prefix + "the member APIVersion is repeated in one object"},
        {"repeated header member", R"({"APIVersion":"2","Header":{"a":{"b":1,"b":2}},"Configuration":{}})",
         prefix + "the member Header.a.b is repeated in one object"},
    };
    for (const auto& c : cases) {
        // The trace carries the short name, since some of the texts run to more than a hundred
        // thousand characters.
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.error, readError(c.text));
    }
}

TEST(AgentJSONConfigFormatter, NestingWithinTheBoundAndBracketsInTextsRead)
{
    // 64 levels: the document's object and 63 arrays in the header, which is not examined.
    EXPECT_EQ("", readError(R"({"APIVersion":"2","Header":)" + nested(63) + R"(,"Configuration":{}})"));
    // Brackets inside strings, escaped quotes included, are text.
    const std::string text = "[{\\\"" + std::string(100, '[') + "\\\\";
    // The hundred brackets would pass the bound of 64 if they were counted. The escaped quote
    // before them must not end the string, and the escaped backslash at the end must not hide the
    // closing quote; getting either wrong would change where the scan believes the string stops.
    const pt::ptree tree = readDocument(withConfiguration(R"({"Filter":{"Filter1":")" + text + R"("}})"));
    EXPECT_EQ("[{\"" + std::string(100, '[') + "\\", tree.get<std::string>(at("Filter.Filter1")));
}

// The count of values, split between what one member of the document holds and the rest: only the
// separators of the member's value count inside, whatever texts, names and brackets stand around it.
TEST(JSONValueBound, CountsTheValuesOfTheNamedMemberApart)
{
    struct Case {
        const char* text;
        std::size_t inside;
        std::size_t outside;
    };
    // The figures agree with one count for each colon, comma and opening square bracket outside
    // strings, and none for braces. In the first case the value of Configuration has three colons
    // and a comma, so 4 inside. The colons after APIVersion and Configuration and the comma
    // between them give 3 outside. The array case counts its bracket, a comma and a colon: 3
    // inside.
    const std::vector<Case> cases = {
        {R"({"APIVersion":"2","Configuration":{"A":{"k":"1","l":"2"}}})", 4, 3},
        {R"({"Configuration":{"A":{"k":"a:b,[c"}},"x":"Configuration"})", 2, 3},
        {R"({"a":"Configuration","b":{"c":"1"}})", 0, 4},
        {R"({"Config\"uration":{"k":"1"},"Configuration":{}})", 0, 4},
        {R"({"Configuration":[1,{"k":"1"}]})", 3, 1},
        {R"([{"Configuration":{"k":"1"}},2])", 0, 4},
    };
    for (const auto& c : cases) {
        // The name must belong to a member of the document's outermost object. In the last case
        // Configuration sits in an object within an array, so all four separators count outside.
        // The same word as a value, or as part of a name with an escaped quote, selects nothing.
        const Velto::JsonValueSplit split = Velto::jsonValueBound(c.text, "Configuration");
        EXPECT_EQ(split.inside, c.inside) << c.text;
        EXPECT_EQ(split.outside, c.outside) << c.text;
    }
}

TEST(AgentJSONConfigFormatter, EmptyConfigurationGivesAnEmptyTree)
{
    // A property tree cannot tell {} from "", as both are a node without children or data, so both
    // spellings have to be accepted as no settings.
    for (const char* text : {R"({"APIVersion":"2","Configuration":{}})", R"({"APIVersion":"2","Configuration":""})"}) {
        pt::ptree tree;
        // The old entry shows that a successful read replaces the tree instead of merging into it.
        tree.put("old", "content");
        Velto::AgentJSONConfigFormatter formatter(OrvaneTest::documentFacts());
        std::istringstream stream(text);
        formatter.read(tree, stream);
        EXPECT_TRUE(tree.empty()) << text;
        // empty() looks at the children only, so the node's own text needs a check of its own.
        EXPECT_TRUE(tree.data().empty()) << text;
    }
}

TEST(AgentJSONConfigFormatter, ReadErrorsWordForWord)
{
    struct Case {
        std::string text;
        std::string error;
    };
    // The version is compared as text, so "2.0" is refused although it equals 2 as a number. In
    // the truncated document the comma is character 18, so the missing key is reported at column
    // 19. In the last case ü, ß and € count as one column each, which puts the 1 at column 10;
    // counted in bytes it would be column 14.
    const std::vector<Case> cases = {
        {R"({"APIVersion":"2.0","Configuration":{}})", "Unsupported API version:2.0"},
        {R"({"APIVersion":"1","Configuration":{}})", "Unsupported API version:1"},
        {R"({"APIVersion":"","Configuration":{}})", "Unsupported API version:"},
        {R"({"APIVersion":"2","Header":{}})", "No configuration provided"},
        {R"({"APIVersion":"2",)", "JSONFormatter: read: Failed to read json: expected key string at line 1, column 19"},
        {"", "JSONFormatter: read: Failed to read json: expected value at line 1, column 1"},
        {"[Config]\nAgentLog=3\n", "JSONFormatter: read: Failed to read json: expected value at line 1, column 2"},
        // Columns count characters, not bytes.
        {"{\"Gr\xC3\xBC\xC3\x9F\xE2\x82\xAC\" 1}",
         "JSONFormatter: read: Failed to read json: expected ':' at line 1, column 10"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.error, readError(c.text)) << c.text;
    }
}

// The reader's caller reports a refused text (the import, the console's answer, the manager client's
// log): the reader itself logs nothing, so that the error is shown once.
TEST(AgentJSONConfigFormatter, ASyntaxErrorIsLeftToTheCallerToReport)
{
    // The log has to exist before the read so that it can catch a record made during it.
    OrvaneTest::CryptoTestLog log;
    EXPECT_EQ("JSONFormatter: read: Failed to read json: garbage after data at line 2, column 1",
              readError("{\"APIVersion\":\"2\",\"Configuration\":{}}\n}"));
    // The streamed message is evaluated only when the check fails, so records()[0] is not touched
    // while the list is empty.
    EXPECT_TRUE(log.records().empty()) << log.records()[0].message;
}

// Only a text that opens a JSON object (past a byte-order mark and blanks) is a JSON document whose
// errors are its own; any other text that is not JSON may be a document of another kind.
TEST(AgentJSONConfigFormatter, OnlyATextThatOpensAnObjectIsRefusedAsJson)
{
    struct Case {
        std::string text;
        bool json;
    };
    // The first character after the mark and blanks decides. A lone "{" already counts as JSON,
    // while "a={" does not, because its brace comes later. Empty and blank texts open nothing, so
    // they too may be another kind of document.
    for (const auto& c : std::vector<Case>{{"{\"APIVersion\":", true},
                                           {"\xEF\xBB\xBF \r\n\t{\"APIVersion\"", true},
                                           {"{", true},
                                           {"", false},
                                           {" \n", false},
                                           {"[Config]\nAgentLog=3\n", false},
                                           {"\xEF\xBB\xBF[Config]\n", false},
                                           {"a={\n", false}}) {
        SCOPED_TRACE(c.text);
        Velto::AgentJSONConfigFormatter formatter(OrvaneTest::documentFacts());
        std::istringstream stream(c.text);
        pt::ptree tree;
        // NotADocumentException has to be caught first: it is itself a FormatterException, as
        // readError shows by returning its text for an INF document. With the handlers the other
        // way round, each refusal would land in the general one.
        try {
            formatter.read(tree, stream);
            ADD_FAILURE() << "read";
        } catch (const Velto::NotADocumentException&) {
            EXPECT_FALSE(c.json);
        } catch (const Velto::FormatterException& e) {
            EXPECT_TRUE(c.json) << e.what();
        }
    }
}

TEST(AgentJSONConfigFormatter, MissingAPIVersionIsTheLibraryPathError)
{
    // The version is looked up with the library's throwing access, and that error is not wrapped
    // in a FormatterException. Only the path name is looked for, so the library's wording may
    // vary. Code that catches FormatterException alone will miss this failure.
    try {
        readDocument(R"({"Configuration":{}})");
        FAIL() << "no error";
    } catch (const pt::ptree_bad_path& e) {
        EXPECT_NE(std::string::npos, std::string(e.what()).find("APIVersion"));
    }
}

TEST(AgentJSONConfigFormatter, FailedReadLeavesTheTreeAlone)
{
    // The four texts fail at different points: an unsupported version, no Configuration, broken
    // syntax and no version. The caller's tree may therefore be changed only after the last check
    // has passed; clearing it at the start of the read would break this test.
    for (const char* text : {R"({"APIVersion":"3","Configuration":{"A":{"b":"c"}}})",
                             R"({"APIVersion":"2"})", "{", R"({"Configuration":{}})"}) {
        pt::ptree tree;
        tree.put(at("Kept.key"), "value");
        const pt::ptree before = tree;
        Velto::AgentJSONConfigFormatter formatter(OrvaneTest::documentFacts());
        std::istringstream stream(text);
        // Any exception will do here, because the missing version raises the library's error and
        // the other texts raise the formatter's.
        EXPECT_ANY_THROW(formatter.read(tree, stream)) << text;
        EXPECT_EQ(before, tree) << text;
    }
}

TEST(AgentJSONConfigFormatter, WriteErrorsAreLoggedAndThrown)
{
    OrvaneTest::CryptoTestLog log;
    Velto::AgentJSONConfigFormatter formatter(OrvaneTest::documentFacts());

    pt::ptree mixed;
    mixed.put(at("Config.AgentLog"), "3");
    // A JSON object has no place for a text of its own beside its members, so the library refuses
    // a node that has both.
    mixed.get_child("Config").data() = "a value beside children";
    std::ostringstream text;
    try {
        formatter.write(mixed, text);
        FAIL() << "no error";
    } catch (const Velto::FormatterException& e) {
        EXPECT_EQ("JSONFormatter: write: Failed to write json: <unspecified file>: ptree contains data that "
                  "cannot be represented in JSON format",
                  std::string(e.what()));
    }

    std::ostringstream failing;
    // With badbit set beforehand all output to the stream fails. The tree is valid this time, so
    // the error comes from the stream and ends in "write error" instead of the complaint about the
    // data.
    failing.setstate(std::ios::badbit);
    try {
        formatter.write(settingsTree(), failing);
        FAIL() << "no error";
    } catch (const Velto::FormatterException& e) {
        EXPECT_EQ("JSONFormatter: write: Failed to write json: <unspecified file>: write error",
                  std::string(e.what()));
    }

    const auto records = log.records();
    // Two failed writes leave exactly two records, so each failure is logged once. This differs
    // from reading, where a syntax error is left to the caller.
    ASSERT_EQ(2u, records.size());
    for (const auto& record : records) {
        EXPECT_EQ(static_cast<int>(Velto::WARNING), record.severity);
        EXPECT_EQ("---", record.channel);
        // Position 0 means that the message begins with this text; the rest depends on the cause.
        EXPECT_EQ(0u, record.message.find("JSONFormatter: write: Failed to write json: "));
    }
}

TEST(AgentJSONConfigFormatter, RoundTripsDocumentTreeDocument)
{
    // Texts are compared, not trees: the first write drops the local settings, so the tree read
    // back is smaller than settingsTree(). From then on nothing more may be lost or reordered.
    const std::string document = writeDocument(settingsTree());
    const pt::ptree tree = readDocument(document);
    EXPECT_EQ(document, writeDocument(tree));
}

TEST(AgentJSONConfigFormatter, RoundTripsTreeDocumentTreeWithAnyText)
{
    pt::ptree tree;
    // The literal is split after \x01 because c, a and f are hexadecimal digits and would
    // otherwise become part of the escape. The value covers quotes, a backslash, control
    // characters and UTF-8 sequences of two and three bytes.
    tree.put(at("Filter.Filter1"), "\"quoted\"\\back/slash\ttab\nline\x01" "caf\xc3\xa9 \xe2\x82\xac");
    tree.put(at("Filter.Empty"), "");
    tree.put(at("Network.Destination1Delimiter"), "\t");
    const std::string document = writeDocument(tree);
    // None of these keys is local, so the whole tree has to come back, including the empty value.
    EXPECT_EQ(tree, readDocument(document));
    // Every value is a JSON string.
    EXPECT_NE(std::string::npos, document.find("\"Empty\": \"\""));
}

TEST(AgentJSONConfigFormatter, RegistrationAlone)
{
    Velto::AgentJSONConfigFormatter formatter(OrvaneTest::documentFacts());
    // These are the same members as in the document's Header, but as an object of their own and so
    // one level less indented.
    EXPECT_EQ("{\n"
              "    \"name\": \"Velto Enterprise Orvane For Windows\",\n"
              "    \"version\": \"5.8.1\",\n"
              "    \"ips\": [\n"
              "        \"10.0.0.5\",\n"
              "        \"192.168.1.7\"\n"
              "    ]\n"
              "}\n",
              formatter.registrationToJson());
}

TEST(AgentJSONConfigFormatter, MadeOverAConfigurationObject)
{
    FakeConfiguration configuration;
    // The formatter is given a pointer, so the configuration is declared first and outlives it.
    Velto::AgentJSONConfigFormatter formatter(&configuration);
    pt::ptree tree;
    tree.put(at("Config.HostGUID"), "x");
    tree.put(at("Config.AgentLog"), "3");
    tree.put(at("State.AgentID"), "y");
    std::ostringstream text;
    formatter.write(tree, text);

    pt::ptree document;
    std::istringstream stream(text.str());
    // The library's own reader is used because the formatter's read would discard Header and the
    // local settings, and so could not show whether write had left them out.
    pt::read_json(stream, document);
    EXPECT_EQ("fake", document.get<std::string>(at("Header.name")));
    EXPECT_EQ("3", document.get<std::string>(at("Configuration.Config.AgentLog")));
    EXPECT_FALSE(document.get_optional<std::string>(at("Configuration.Config.HostGUID")));
    EXPECT_FALSE(document.get_child_optional(at("Configuration.State")));
}

TEST(RemoveSectionsAndKeys, EraseEveryListedEntryAndNothingElse)
{
    // add appends even when the name already exists, where put would overwrite. The tree thus gets
    // two State sections, two Config sections and two HostIP keys within the first Config, and
    // every copy has to go.
    pt::ptree tree;
    tree.add(at("State.a"), "1");
    tree.add_child("State", pt::ptree());
    tree.add(at("Config.HostIP"), "1");
    tree.add(at("Config.HostIP"), "2");
    tree.add(at("Config.Keep"), "3");
    tree.add(at("Other.HostIP"), "4");
    // A second copy of a section loses the key too.
    tree.add_child("Config", pt::ptree()).add("HostIP", "5");

    // Names that match nothing are passed over without an error, be it the section or only the key
    // that is missing.
    Velto::removeSections(tree, {"State", "Missing"});
    Velto::removeKeys(tree, {{"Config", "HostIP"}, {"Missing", "x"}, {"Config", "Missing"}});

    pt::ptree expected;
    expected.add(at("Config.Keep"), "3");
    expected.add(at("Other.HostIP"), "4");
    // The second Config loses its only key but stays as an empty section: removing keys does not
    // remove the section around them.
    expected.add_child("Config", pt::ptree());
    EXPECT_EQ(expected, tree);
}
