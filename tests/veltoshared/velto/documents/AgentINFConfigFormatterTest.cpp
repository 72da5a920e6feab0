// The INF settings document: the exact text written, what a read captures and leaves out, its errors
// word for word, texts that cannot stand in the document, and round trips.
#include <sstream>
#include <string>
#include <vector>

#include <boost/property_tree/ptree.hpp>
#include <gtest/gtest.h>

#include "fakes/DocumentTestFacts.h"
#include "fakes/TestFiles.h"
#include "velto/documents/AgentINFConfigFormatter.h"
#include "velto/host/System.h"

namespace pt = boost::property_tree;
using OrvaneTest::at;

namespace {

// Covers the kinds of entry the writer tells apart: a key outside any section, ordinary settings,
// local ones that stay out of the document (HostGUID, UpgradePath and State), and a filter value
// with tabs, an equals sign and backslashes.
pt::ptree settingsTree()
{
    pt::ptree tree;
    tree.put("TopLevel", "1");
    tree.put(at("Config.AgentLog"), "3");
    tree.put(at("Config.HostGUID"), "{11111111-2222-3333-4444-555555555555}");
    tree.put(at("Config.UpgradePath"), "/var/tmp/upgrade");
    tree.put(at("Network.Destination1Host"), "collector.example");
    tree.put(at("Network.Destination1Port"), "6161");
    tree.put(at("Filter.Filter1"), "1\t0\t\\d+ = C:\\Logs\\*.log");
    tree.put(at("State.AgentID"), "abc");
    return tree;
}

// The document written from settingsTree().
const std::string ExpectedDocument = OrvaneTest::readFile(ORVANE_TEST_DATA_DIR "/documents/agent-settings.inf");

// Has no handler for a refusal, so a tree or account the writer rejects ends the calling test with
// the exception; writeError is for those cases.
std::string writeDocument(const pt::ptree& tree, const std::string& account = "LocalSystem",
                          const std::string& password = "")
{
    Velto::AgentINFConfigFormatter formatter(OrvaneTest::documentFacts(), account, password, "");
    std::ostringstream text;
    formatter.write(tree, text);
    return text.str();
}

// The FormatterException text of writing tree, or "" when it writes; anything written is returned in
// written.
std::string writeError(const pt::ptree& tree, std::string& written, const std::string& account = "LocalSystem",
                       const std::string& password = "", const std::string& directory = "C:\\Agent\\")
{
    Velto::AgentINFConfigFormatter formatter(OrvaneTest::documentFacts(directory), account, password);
    std::ostringstream text;
    try {
        formatter.write(tree, text);
    } catch (const Velto::FormatterException& e) {
        // The output is handed back on failure too, so a test can check that the writer refused
        // before it put out a single character.
        written = text.str();
        return e.what();
    }
    written = text.str();
    return "";
}

// Returns the FormatterException text of reading text, or "" when it reads. Another type of
// exception passes through and fails the test.
std::string readError(const std::string& text)
{
    Velto::AgentINFConfigFormatter formatter(OrvaneTest::documentFacts(), "", "", "");
    std::istringstream stream(text);
    pt::ptree tree;
    // A marker in the caller's tree: a failed read must leave the tree as it was, and every
    // refusal that goes through this helper checks that.
    tree.put("Kept", "yes");
    try {
        formatter.read(tree, stream);
    } catch (const Velto::FormatterException& e) {
        EXPECT_EQ("yes", tree.get<std::string>("Kept")) << text;
        return e.what();
    }
    return "";
}

}  // namespace

TEST(AgentINFConfigFormatter, WritesTheDocumentLineByLine)
{
    // The whole text is compared with the stored document, so a change in the order of sections,
    // the quoting or the blank lines fails here.
    EXPECT_EQ(ExpectedDocument, writeDocument(settingsTree()));
}

TEST(AgentINFConfigFormatter, WritesAccountAndPasswordQuoted)
{
    // With no settings to write, the [Service] section ends the document, so comparing the tail is
    // enough. The backslash in the account stays single, unlike the backslashes of the install
    // directory.
    const std::string text = writeDocument(pt::ptree(), "DOMAIN\\svc-orvane", "0a1b2c3d");
    const std::string service = "\n[Service]\nAccount=\"DOMAIN\\svc-orvane\"\nPassword=\"0a1b2c3d\"\n\n";
    // Without this check a shorter text would make the subtraction below wrap around, and substr
    // would throw instead of reporting a failure.
    ASSERT_GE(text.size(), service.size());
    EXPECT_EQ(service, text.substr(text.size() - service.size()));
}

TEST(AgentINFConfigFormatter, DirectoryDefaultsToTheExecutableDirectory)
{
    Velto::AgentDocumentFacts facts = OrvaneTest::documentFacts();
    // A null directory makes the formatter fall back to the directory of the running executable.
    facts.executableDirectory = nullptr;
    Velto::AgentINFConfigFormatter formatter(facts, "LocalSystem", "");
    std::ostringstream text;
    formatter.write(pt::ptree(), text);
    EXPECT_NE(std::string::npos, text.str().find("\nDir=\"" + Velto::executableDirectoryText() + "\"\n"));
}

TEST(AgentINFConfigFormatter, QuotedPathEscapesQuotesAndBackslashes)
{
    std::ostringstream text;
    Velto::writeQuotedPath(text, "C:\\Program Files\\\"Orvane\"\\");
    EXPECT_EQ("\"C:\\\\Program Files\\\\\\\"Orvane\\\"\\\\\"", text.str());
}

TEST(AgentINFConfigFormatter, ReadCapturesInstallationAndLeavesItOut)
{
    // The account and password start with a text the document does not hold, so the checks below
    // can pass only if the read replaced them, the password even with an empty one.
    Velto::AgentINFConfigFormatter formatter(OrvaneTest::documentFacts(), "before", "before", "");
    // The added sections show two more rules: a section the agent does not know is kept, with the
    // quotes and the blanks around its key and value removed, and the local State section is
    // dropped even when a document holds it.
    std::istringstream stream(std::string(ExpectedDocument) + "[Config2]\n\"Log Level\" = \"3\"\n" +
                              "[State]\nAgentID=x\n");
    pt::ptree tree;
    // A successful read replaces the tree's content, so this entry must be gone afterwards.
    tree.put("Old", "content");
    formatter.read(tree, stream);

    EXPECT_EQ("LocalSystem", formatter.account());
    EXPECT_EQ("", formatter.password());
    // The directory is returned as it stands between the quotes, with its backslashes still
    // doubled.
    EXPECT_EQ("C:\\\\Agent\\\\", formatter.installDir());

    // The top-level key follows "[Service]" in the document, so it reads back as part of that section.
    pt::ptree expected = settingsTree();
    expected.erase("TopLevel");
    expected.erase("State");
    expected.get_child("Config").erase("HostGUID");
    expected.get_child("Config").erase("UpgradePath");
    expected.put(at("Config2.Log Level"), "3");
    EXPECT_EQ(expected, tree);
}

TEST(AgentINFConfigFormatter, ReadWithoutInstallationSectionsKeepsConstructorTexts)
{
    Velto::AgentINFConfigFormatter formatter(OrvaneTest::documentFacts(), "acct", "pw");
    // HostGUID stands in this document itself, which shows that the reader drops local keys too
    // and does not rely on the writer having left them out.
    std::istringstream stream("[Config]\nHostGUID=x\nAgentLog=2\n");
    pt::ptree tree;
    formatter.read(tree, stream);
    EXPECT_EQ("acct", formatter.account());
    EXPECT_EQ("pw", formatter.password());
    // The directory comes from a read document alone, so it stays empty when there is no [Setup]
    // section.
    EXPECT_EQ("", formatter.installDir());
    pt::ptree expected;
    expected.put(at("Config.AgentLog"), "2");
    EXPECT_EQ(expected, tree);
}

TEST(AgentINFConfigFormatter, ReadErrorsWordForWord)
{
    struct Case {
        std::string text;
        std::string error;
    };
    const std::string prefix = "AgentINFConfigFormatter: read: Failed to parse ini: <unspecified file>";
    const std::vector<Case> cases = {
        {"[Config]\na=1\n[Config]\nb=2\n", prefix + "(3): duplicate section name"},
        {"[Config]\n[Network\n", prefix + "(2): unmatched '['"},
        {"[Config]\nText=one\\\ntwo\n", prefix + "(3): '=' character not found in line"},
        {"[Config]\n=3\n", prefix + "(2): key expected"},
        {"[Config]\n\"a=3\n", prefix + "(2): unmatched '\"' on key "},
        {"[Config]\na=1\na=2\n", prefix + "(3): duplicate key name"},
        {"[Config]\na=\"1\" x\n", prefix + "(2): unmatched '\"' on data "},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.error, readError(c.text)) << c.text;
    }
}

TEST(AgentINFConfigFormatter, TextsThatAreNoDocumentAreRefused)
{
    // Each of these reads as INI, and imported, its tree would replace every setting.
    const std::string prefix = "AgentINFConfigFormatter: read: Not an INF settings document: ";
    const std::string noSettings = prefix + "it has no section of the agent's settings";
    const std::string outside = prefix + "it has a key outside every section";
    // The first group has no section of settings: "[1,2,3]" is read as a section with that name,
    // and [Setup] and [Service] describe the installation only. The second group has a key before
    // any section. A JSON text falls there when it contains an equals sign, because what precedes
    // the sign is taken as a key. The last text shows that a [Network] section further down does
    // not make up for such a key.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"", noSettings},
        {" \t\r\n\n   \n", noSettings},
        {"; a comment\n# another\n", noSettings},
        {"[1,2,3]", noSettings},
        {"[Unknown]\nkey=value\n", noSettings},
        {"[Setup]\nDir=\"C:\\\\Agent\\\\\"\n\n[Service]\nAccount=\"LocalSystem\"\n", noSettings},
        {"{\"Configuration\":{\"Network\":{\"Destination1Host\":\"a=b\"}}}", outside},
        {"{\"APIVersion\":\"2\",\"Header\":{\"x\":\"\\ud800\"},\"y\":\"=1\"}", outside},
        {"Destination1Host=127.0.0.1\n[Network]\nDestination1Port=6161\n", outside},
    };
    for (const auto& [text, error] : cases) {
        EXPECT_EQ(error, readError(text)) << text;
    }
    // One settings section is enough, whatever else the document holds.
    EXPECT_EQ("", readError("[Unknown]\nkey=value\n[KOV]\nKOV1Host=x\n"));
}

TEST(AgentINFConfigFormatter, ShapesTheWriterCannotHoldAreRefused)
{
    const std::string prefix = "AgentINFConfigFormatter: write: Failed to parse ini: <unspecified file>: ";

    // The document has two levels, section and key. Each tree breaks that in one way: a third
    // level, a value on a section that also has keys, a value on the root, and a key that occurs
    // twice.
    pt::ptree deep;
    deep.put(at("Config.Key.Child"), "1");
    pt::ptree mixed;
    mixed.put(at("Config.Key"), "1");
    mixed.get_child("Config").data() = "value";
    pt::ptree rooted;
    rooted.data() = "root value";
    pt::ptree repeated;
    // add appends a second entry with the same key, where put would replace the first one.
    repeated.add(at("Config.Key"), "1");
    repeated.add(at("Config.Key"), "2");

    struct Case {
        const char* name;
        pt::ptree tree;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"key with children", deep, prefix + "ptree is too deep"},
        {"section with a value", mixed, prefix + "mixed data and children"},
        {"root with a value", rooted, prefix + "ptree has data on root"},
        {"repeated key", repeated, prefix + "duplicate key"},
    };
    for (const auto& c : cases) {
        std::string written;
        EXPECT_EQ(c.error, writeError(c.tree, written)) << c.name;
        EXPECT_EQ("", written) << c.name;
    }
}

TEST(AgentINFConfigFormatter, TextsThatWouldBreakTheDocumentAreRefused)
{
    // The two endings mark two rules. Names, the account and the password may hold neither line
    // breaks nor double quotes; values and the directory are refused only for line breaks, since a
    // double quote in them can be written. A line feed in a value such as "a\nb" would leave "b"
    // as a line of its own, which the reader cannot take.
    const std::string prefix = "AgentINFConfigFormatter: write: ";
    const std::string refused = " contains a carriage return, a line feed or a double quote";
    const std::string refusedValue = " contains a carriage return or a line feed";

    struct Case {
        const char* name;
        std::string path;  // a value to put; "" for none
        std::string value;
        std::string account;
        std::string password;
        std::string directory;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"line feed in a value", "Network.Destination1Host", "a\nb", "LocalSystem", "", "C:\\Agent\\",
         prefix + "The value of Network.Destination1Host" + refusedValue},
        {"carriage return in a value", "Config.AgentLog", "3\r", "LocalSystem", "", "C:\\Agent\\",
         prefix + "The value of Config.AgentLog" + refusedValue},
        {"double quote in a key", "Config.a\"b", "1", "LocalSystem", "", "C:\\Agent\\",
         prefix + "A name in Config" + refused},
        {"line feed in a section name", "Con\nfig.a", "1", "LocalSystem", "", "C:\\Agent\\",
         prefix + "A name at the top level" + refused},
        {"line feed in a top-level value", "Top", "x\ny", "LocalSystem", "", "C:\\Agent\\",
         prefix + "The value of Top" + refusedValue},
        {"double quote in the account", "", "", "Local\"System", "", "C:\\Agent\\",
         prefix + "The service account" + refused},
        {"line feed in the account", "", "", "Local\nSystem", "", "C:\\Agent\\",
         prefix + "The service account" + refused},
        {"line feed in the password", "", "", "svc", "ab\ncd", "C:\\Agent\\",
         prefix + "The service password" + refused},
        {"double quote in the password", "", "", "svc", "ab\"cd", "C:\\Agent\\",
         prefix + "The service password" + refused},
        {"line feed in the directory", "", "", "LocalSystem", "", "/opt/a\nb/",
         prefix + "The install directory contains a carriage return or a line feed"},
    };
    for (const auto& c : cases) {
        pt::ptree tree;
        tree.put(at("Config.Checksum"), "1");
        // Rows without a path leave the tree acceptable, so their refusal can come only from the
        // account, the password or the directory.
        if (!c.path.empty()) {
            tree.put(at(c.path), c.value);
        }
        std::string written;
        EXPECT_EQ(c.error, writeError(tree, written, c.account, c.password, c.directory)) << c.name;
        // The texts are checked before output begins, so a refusal leaves no partial document
        // behind.
        EXPECT_EQ("", written) << c.name;
    }

    // A refused local setting is not written, so it does not stop the export.
    pt::ptree local;
    local.put(at("State.MasterConfigError"), "line one\nline two \"quoted\"");
    std::string written;
    EXPECT_EQ("", writeError(local, written));
}

TEST(AgentINFConfigFormatter, RefusalNeverShowsThePassword)
{
    std::string written;
    // The double quote causes the refusal. The search is for the part before it, so a message that
    // quoted the password only up to that character would be caught as well.
    const std::string error = writeError(pt::ptree(), written, "svc", "s3cr3t\"text");
    EXPECT_EQ(std::string::npos, error.find("s3cr3t"));
}

TEST(AgentINFConfigFormatter, RoundTripsDocumentTreeDocument)
{
    Velto::AgentINFConfigFormatter formatter(OrvaneTest::documentFacts(), "", "", "");
    std::string document = ExpectedDocument;
    // The top-level line stands below "[Service]" and would be read as part of that section, which
    // the tree does not take over, so it could not be written again.
    document.erase(document.find("TopLevel=1\n"), std::string("TopLevel=1\n").size());
    std::istringstream in(document);
    pt::ptree tree;
    formatter.read(tree, in);
    std::ostringstream out;
    // Writing with the same formatter matters: it was made with an empty account, and the account
    // in the output is the one captured by the read.
    formatter.write(tree, out);
    EXPECT_EQ(document, out.str());
}

TEST(AgentINFConfigFormatter, RoundTripsTreeDocumentTree)
{
    pt::ptree tree;
    tree.put(at("Config.AgentLog"), "3");
    tree.put(at("Config.Empty"), "");
    // Only the first equals sign on a line divides key from value, and a semicolon, a hash sign or
    // brackets inside a value have no meaning, so this value needs no quoting. The backslash at
    // its end must survive too.
    tree.put(at("Filter.Filter1"), "a=b;c #d [e] \\f\\");
    tree.put(at("Log.Log1"), "caf\xc3\xa9");
    const std::string document = writeDocument(tree, "DOMAIN\\svc", "00ff");

    // A second formatter reads the document, so the account and password checked below can have
    // come only through the text.
    Velto::AgentINFConfigFormatter reader(OrvaneTest::documentFacts(), "", "");
    std::istringstream in(document);
    pt::ptree back;
    reader.read(back, in);
    EXPECT_EQ(tree, back);
    EXPECT_EQ("DOMAIN\\svc", reader.account());
    EXPECT_EQ("00ff", reader.password());
}

// A value that the reader would trim or take for a quoted one is written between double quotes, and
// reads back as it was: the delimiters a destination takes (a space, a tab, a double quote) among them.
TEST(AgentINFConfigFormatter, ValuesWithBlanksAtTheirEdgesOrAnOpeningQuoteReadBackAsWritten)
{
    struct Case {
        const char* name;
        std::string value;
        std::string line;  // as the document holds it
    };
    // A value is quoted when it begins or ends with a blank, vertical tab and form feed included,
    // or begins with a double quote; otherwise it stands bare. Inner quotes are not escaped,
    // because the reader removes just the outer pair: a single double quote is written as three
    // and reads back as one. A quote at the end alone needs no quoting, since the reader looks for
    // a pair only when the value opens with one.
    const std::vector<Case> cases = {
        {"space", " ", "Destination1Delimiter=\" \""},
        {"tab", "\t", "Destination1Delimiter=\"\t\""},
        {"double quote", "\"", "Destination1Delimiter=\"\"\""},
        {"two double quotes", "\"\"", "Destination1Delimiter=\"\"\"\""},
        {"leading blanks", "  a", "Destination1Delimiter=\"  a\""},
        {"trailing tab", "a\t", "Destination1Delimiter=\"a\t\""},
        {"vertical tab and form feed", "\v\f", "Destination1Delimiter=\"\v\f\""},
        {"opening double quote", "\"hi\" said", "Destination1Delimiter=\"\"hi\" said\""},
        {"closing double quote only", "say \"hi\"", "Destination1Delimiter=say \"hi\""},
        {"inner blanks only", "a b", "Destination1Delimiter=a b"},
        {"comma", ",", "Destination1Delimiter=,"},
        {"equals sign", "=", "Destination1Delimiter=="},
        {"semicolon", ";", "Destination1Delimiter=;"},
        {"backslash", "\\", "Destination1Delimiter=\\"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        pt::ptree tree;
        // A tab under another key in another section shows that quoting depends on the value and
        // not on the setting's name.
        tree.put(at("Config.Delimiter"), "\t");
        tree.put(at("Network.Destination1Host"), "192.0.2.7");
        tree.put(at("Network.Destination1Delimiter"), c.value);
        const std::string document = writeDocument(tree);
        // The search includes the line feeds on both sides, so a value with an extra quote or
        // blank would not match.
        EXPECT_NE(document.find("\n" + c.line + "\n"), std::string::npos) << document;
        EXPECT_NE(document.find("\n[Config]\nDelimiter=\"\t\"\n"), std::string::npos) << document;

        Velto::AgentINFConfigFormatter reader(OrvaneTest::documentFacts(), "", "");
        std::istringstream in(document);
        pt::ptree back;
        reader.read(back, in);
        EXPECT_EQ(tree, back);
    }
}

// What earlier exports wrote still reads as it did: their values stand bare, so blanks at a value's
// edges were trimmed away (an empty delimiter is then repaired by the import), and quotes inside a
// value stay.
TEST(AgentINFConfigFormatter, DocumentsOfEarlierExportsReadAsBefore)
{
    // The tab after STRICT stands bare at the edge of its value, as does the delimiter inserted
    // below, and the quotes in Log1 stand inside a value that does not open with one.
    std::string document =
        ExpectedDocument + "[Log]\nLog1=a \"b\" c\n[Certificate]\nDestinationCertPreference=STRICT\t\n";
    const std::string port = "Destination1Port=6161\n";
    // The delimiter line goes right after the port so that it belongs to [Network]. If the stored
    // document had no such port line, find would return npos and replace would throw.
    document.replace(document.find(port), port.size(), port + "Destination1Delimiter=\t\n");

    Velto::AgentINFConfigFormatter reader(OrvaneTest::documentFacts(), "", "");
    std::istringstream in(document);
    pt::ptree tree;
    reader.read(tree, in);
    // A bare tab is nothing but edge, so trimming leaves an empty value; the tabs inside Filter1,
    // checked below, are not at an edge and remain.
    EXPECT_EQ("", tree.get<std::string>(at("Network.Destination1Delimiter")));
    EXPECT_EQ("STRICT", tree.get<std::string>(at("Certificate.DestinationCertPreference")));
    EXPECT_EQ("a \"b\" c", tree.get<std::string>(at("Log.Log1")));
    EXPECT_EQ("1\t0\t\\d+ = C:\\Logs\\*.log", tree.get<std::string>(at("Filter.Filter1")));
    EXPECT_EQ("C:\\\\Agent\\\\", reader.installDir());
    EXPECT_EQ("LocalSystem", reader.account());
}
