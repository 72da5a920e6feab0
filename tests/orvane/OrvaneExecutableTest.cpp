// The real orvane executable over the test's own state directory: exit codes, what goes to
// standard output and what to standard error (the agent log included), and the end of input at a
// password prompt without a terminal.
#include <cstdlib>
#include <string>
#include <vector>

#include <boost/algorithm/string/case_conv.hpp>
#include <boost/filesystem.hpp>
#include <boost/program_options/options_description.hpp>
#include <boost/property_tree/ptree.hpp>
#include <boost/regex.hpp>
#include <gtest/gtest.h>

#include "fakes/TempDir.h"
#include "orvane/ProgramEntry.h"
#include "tests/orvane/ProgramTestSupport.h"
#include "velto/platform/registry/WinRegistryApi.h"

namespace {

using OrvaneTest::ProgramRun;
using OrvaneTest::runExecutable;
namespace pt = boost::property_tree;

// Runs of orvane over the test's own state directory (empty when the test starts), which this process
// can prepare through its own hive.
class OrvaneExecutableTest : public ::testing::Test {
protected:
    // Each call starts a new process over the same state directory, so what one run stores in the
    // hive is what the next run of the same test finds. Without an input file the program's
    // standard input is /dev/null.
    ProgramRun orvane(const std::vector<std::string>& args, const std::string& inputFile = std::string())
    {
        return runExecutable("orvane", args, stateDir(), inputFile);
    }
    // Runs orvane-reg over the same state directory, so a test can look at the hive or change it
    // between two runs without going through the program under test.
    ProgramRun reg(const std::vector<std::string>& args) { return runExecutable("orvane-reg", args, stateDir()); }
    // ORVANE_STATE_DIR must be set before a test calls this: getenv gives a null pointer for a
    // missing variable, and a std::string cannot be built from one.
    std::string stateDir() const { return std::getenv("ORVANE_STATE_DIR"); }
    // This only names a path and makes nothing there. The tests that check that a run left no file
    // or directory behind depend on that.
    std::string file(const std::string& name) const { return _dir.file(name); }

private:
    // GoogleTest builds a new fixture object for each test, so the directory belongs to one test
    // and file names can be used again in another.
    OrvaneTest::TempDir _dir;
};

// The command line, the documents read and written, and the start against a hive or a state directory
// that cannot be used: three suites over the same runs.
class OrvaneExecutableCommandLine : public OrvaneExecutableTest {};
class OrvaneExecutableDocuments : public OrvaneExecutableTest {};
// The refused documents, each case a run of the program: a suite of their own, so that no suite takes
// minutes on a loaded machine.
class OrvaneExecutableRefusedDocuments : public OrvaneExecutableTest {};
class OrvaneExecutableStartUp : public OrvaneExecutableTest {};

// Builds the expected help from the same options description that the program uses, so a new
// option needs no change here. What it cannot notice is a wrong description, which is why the help
// test also compares the opening lines with a literal.
std::string helpText()
{
    std::ostringstream text;
    text << Orvane::ProgramEntry::makeOptionsDescription() << "\n";
    return text.str();
}

// Where text occurs in the standard error output, or npos.
std::size_t at(const ProgramRun& run, const std::string& text)
{
    // Gives the first place only. A caller that compares two places must first rule out npos,
    // which is the largest std::size_t and would count as "later" than any real place.
    return run.err.find(text);
}

TEST_F(OrvaneExecutableCommandLine, HelpFollowsTheVersionLine)
{
    const ProgramRun run = orvane({"--help"});
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_EQ(run.out, helpText());
    // rfind with position 0 can match only at the start of the text, so this asks whether the
    // output begins with the heading.
    EXPECT_EQ(run.out.rfind("Velto Orvane\n\nBrenmoor\nhttps://brenmoor.example\n\nAllowed Options", 0), 0u);
    // The adjacent literals and the version macro join into one pattern. The second bracket
    // accepts any timestamp, because a "]" placed first in a negated set is an ordinary character.
    // After the version a hyphen and a non-empty suffix must follow, then the line end.
    const boost::regex versionLine("\\[Orvane " ORVANE_VERSION_TEXT "\\]\\[[^]]+\\]\\[---\\]\\[info\\] "
                                   "Orvane version " ORVANE_VERSION_TEXT "-[0-9A-Za-z._-]+\\n");
    // A search, not a full match: other records may stand before or after the version line.
    EXPECT_TRUE(boost::regex_search(run.err, versionLine)) << run.err;
}

// A run that only prints leaves the machine as it found it: no state directory, no hive.
TEST_F(OrvaneExecutableCommandLine, ARunThatOnlyPrintsMakesNoStateDirectory)
{
    // A path where nothing exists yet is used in place of stateDir(), so that exists() can tell
    // afterwards whether the run made the directory.
    const std::string state = file("state");
    for (const std::vector<std::string>& args : {std::vector<std::string>{"--help"}, std::vector<std::string>{"-h"},
                                                 std::vector<std::string>{"--bogus"}}) {
        SCOPED_TRACE(args.front());
        const ProgramRun run = runExecutable("orvane", args, state);
        // The exit code is left out because the cases differ in it: --help ends with 0 and --bogus
        // with 1, as the tests beside this one check.
        EXPECT_EQ(run.out, helpText());
        EXPECT_FALSE(boost::filesystem::exists(state));
    }
}

TEST_F(OrvaneExecutableCommandLine, AnUnknownOptionFails)
{
    const ProgramRun run = orvane({"--bogus"});
    EXPECT_EQ(run.exitCode, 1);
    // Standard error is compared as a whole, so besides the message nothing may appear there, not
    // even the version line that --help logs.
    EXPECT_EQ(run.err, "Invalid program argments: unrecognised option '--bogus'\n");
    EXPECT_EQ(run.out, helpText());
}

TEST_F(OrvaneExecutableDocuments, ImportThenExportAsJson)
{
    // Import and export are separate processes, so the exported values can have come only through
    // the state directory. The import is asserted, since the export would say nothing useful after
    // a failed one.
    const ProgramRun imported = orvane({"-p", OrvaneTest::demoConfigurationPath()});
    ASSERT_EQ(imported.exitCode, 0) << imported.err;
    EXPECT_NE(at(imported, "Import Complete.\n"), std::string::npos) << imported.err;
    EXPECT_NE(at(imported, "[---][info] Successfully imported JSON file\n"), std::string::npos) << imported.err;
    // An import reports on standard error alone. Standard output is kept for documents, even when
    // there is none to print.
    EXPECT_TRUE(imported.out.empty()) << imported.out;

    const ProgramRun exported = orvane({"-j", file("out.json")});
    ASSERT_EQ(exported.exitCode, 0) << exported.err;
    // Settings lie under Configuration, then the section, then the key. The values are compared as
    // text, numbers such as the heartbeat included.
    const pt::ptree document = OrvaneTest::parseJson(OrvaneTest::readText(file("out.json")));
    EXPECT_EQ(document.get<std::string>("Configuration.Network.Destination1Host"), "127.0.0.1");
    EXPECT_EQ(document.get<std::string>("Configuration.Config.HeartBeat"), "60");
}

TEST_F(OrvaneExecutableDocuments, StandardOutputCarriesOnlyTheDocument)
{
    // Nothing was imported before this run: an export over an empty state directory must still
    // succeed and give a document with a Config section.
    const ProgramRun run = orvane({"--stdout"});
    ASSERT_EQ(run.exitCode, 0) << run.err;
    const pt::ptree document = OrvaneTest::parseJson(run.out);
    EXPECT_EQ(document.get<std::string>("APIVersion"), "2");
    EXPECT_EQ(document.get_child("Header").get<std::string>("version"), ORVANE_VERSION_TEXT);
    EXPECT_TRUE(document.get_child_optional("Configuration.Config"));
    // Log records start with "[Orvane ", so finding none of that on standard output shows that the
    // log stayed on standard error.
    EXPECT_EQ(run.out.find("[Orvane "), std::string::npos);
}

// What the program prints as a document is the document alone on standard output, whatever it
// learnt of the service (a notice on standard error): printed, it imports back on a fresh agent, with
// the values it printed.
TEST_F(OrvaneExecutableDocuments, APrintedDocumentImportsBack)
{
    // The delimiters are the values most easily lost on the way: a single blank disappears if a
    // reader trims its values, and "|" must come back unchanged from both the JSON and the INF
    // form.
    OrvaneTest::writeText(file("in.json"),
                          OrvaneTest::jsonDocument(R"({"Config":{"HeartBeat":"15"},"Network":{)"
                                                   R"("Destination1Host":"192.0.2.1","Destination1Format":"1",)"
                                                   R"("Destination1Delimiter":" ","Destination2Host":"192.0.2.2",)"
                                                   R"("Destination2Format":"3","Destination2Delimiter":"|"}})"));
    ASSERT_EQ(orvane({"-p", file("in.json")}).exitCode, 0);
    // Picks the three compared values out of a printed JSON document, in the order of the expected
    // list below. A missing key makes get throw, which fails the test as well.
    const auto settingsOf = [](const std::string& printed) {
        const pt::ptree document = OrvaneTest::parseJson(printed);
        return std::vector<std::string>{document.get<std::string>("Configuration.Config.HeartBeat"),
                                        document.get<std::string>("Configuration.Network.Destination1Delimiter"),
                                        document.get<std::string>("Configuration.Network.Destination2Delimiter")};
    };
    const std::vector<std::string> expected{"15", " ", "|"};
    // Checks the source first. If the values were already wrong here, the round trips below would
    // blame the export or the import for it.
    ASSERT_EQ(settingsOf(orvane({"--stdout"}).out), expected);

    struct Case {
        const char* name;
        std::vector<std::string> args;
        std::string notice;  // what the export says of the service; "" for none
    };
    // The order matters. The first case needs a hive without the service's key; the second adds
    // that key, and it stays there for the cases after it.
    const std::vector<Case> cases = {
        {"INF, no service", {"-x"},
         "WARNING: Unable to connect to Service Orvane, will use 'LocalSystem' as 'Orvane' service account\n"},
        {"INF, service as LocalSystem", {"--export"}, "Got Service Account: LocalSystem\n"},
        {"JSON", {"-j"}, ""},
        {"settings on standard output", {"--stdout"}, ""},
    };
    // Numbers the state directories, fresh-1 to fresh-4, so that no case imports over what an
    // earlier one stored.
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ++n;
        // A notice that begins with "Got" marks the case that needs a registered service. Writing
        // ObjectName under the service's key is enough for the program to find its account.
        if (c.notice.rfind("Got", 0) == 0) {
            ASSERT_EQ(reg({"add", "HKLM\\SYSTEM\\CurrentControlSet\\Services\\Orvane", "ObjectName", "REG_SZ",
                           "LocalSystem"})
                          .exitCode,
                      0);
        }
        const ProgramRun printed = orvane(c.args);
        ASSERT_EQ(printed.exitCode, 0) << printed.err;
        // The two JSON switches must print a text that opens with "{" and the INF switches one
        // that opens with the [Setup] section. As the check is at position 0, nothing may be
        // printed ahead of the document.
        EXPECT_EQ(printed.out.rfind(c.args.front() == "-j" || c.args.front() == "--stdout" ? "{" : "[Setup]\n", 0),
                  0u)
            << printed.out;
        EXPECT_EQ(printed.out.find("[Orvane "), std::string::npos) << printed.out;
        // The notice must be on standard error and missing from standard output; there it would
        // become part of the document and spoil its import.
        if (!c.notice.empty()) {
            EXPECT_NE(at(printed, c.notice), std::string::npos) << printed.err;
            EXPECT_EQ(printed.out.find(c.notice), std::string::npos) << printed.out;
        }
        // Both forms are saved under one name without an extension, so the import has to tell JSON
        // from INF by the text itself.
        OrvaneTest::writeText(file("printed"), printed.out);

        // With a state directory of its own, the import cannot appear to work because the values
        // were already in the hive.
        const std::string fresh = file("fresh-" + std::to_string(n));
        const ProgramRun imported = runExecutable("orvane", {"-p", file("printed")}, fresh);
        ASSERT_EQ(imported.exitCode, 0) << imported.err;
        EXPECT_NE(at(imported, "Import Complete.\n"), std::string::npos) << imported.err;
        // A clean round trip also means that the import found nothing in the program's own output
        // to warn about.
        EXPECT_EQ(at(imported, "[warning]"), std::string::npos) << imported.err;
        EXPECT_EQ(settingsOf(runExecutable("orvane", {"--stdout"}, fresh).out), expected);
    }
}

// A text that is not JSON is an INF document only: its import says nothing of JSON, neither a failure
// nor a word.
TEST_F(OrvaneExecutableDocuments, AnInfDocumentImportsWithNothingSaidOfJson)
{
    // The document is made in process (the exports are checked there); the executable imports it.
    ASSERT_EQ(OrvaneTest::runInProcess({"-p", OrvaneTest::demoConfigurationPath()}).exitCode, 0);
    // The import above comes first so that this export has settings to write. Both leave the
    // executable with a single task, the import of the finished INF file.
    ASSERT_EQ(OrvaneTest::runInProcess({"-x", file("out.inf")}).exitCode, 0);

    const ProgramRun imported = orvane({"-p", file("out.inf")});
    ASSERT_EQ(imported.exitCode, 0) << imported.err;
    const auto complete = at(imported, "Import Complete.\n");
    const auto logged = at(imported, "[---][info] Successfully imported INF file\n");
    // Both places must be real before they are compared: a missing log record would give npos, and
    // the comparison below would then pass.
    ASSERT_NE(complete, std::string::npos) << imported.err;
    ASSERT_NE(logged, std::string::npos) << imported.err;
    EXPECT_LT(complete, logged);
    EXPECT_EQ(at(imported, "Failed"), std::string::npos) << imported.err;
    // Both streams are folded to lower case so that any spelling of JSON counts. The input is
    // named out.inf for the same reason: a path with that word in it would fail the check if the
    // program repeated it.
    EXPECT_EQ(boost::algorithm::to_lower_copy(imported.err + imported.out).find("json"), std::string::npos)
        << imported.err << imported.out;
}

TEST_F(OrvaneExecutableDocuments, AFailedImportIsLoggedAndFails)
{
    // The document is valid JSON with a known key, so the failure can come only from the check of
    // the value, not from reading the text.
    OrvaneTest::writeText(file("bad.json"), OrvaneTest::jsonDocument(R"({"Network":{"Destination1Host":""}})"));
    const ProgramRun run = orvane({"-p", file("bad.json")});
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_NE(at(run, "Invalid setting(s): Network.Destination1Host: Cannot Be Empty.\n"),
              std::string::npos)
        << run.err;
    // A failure is reported twice over: the line that names the setting, and a log record at level
    // error that closes the import.
    EXPECT_NE(at(run, "[---][error] Import failed\n"), std::string::npos) << run.err;
}

// A document the settings refuse says which key it was and what is wrong with its value, once and in
// the form the document was written in: a JSON document is never read again as INF, and no secret of
// the document is shown.
TEST_F(OrvaneExecutableRefusedDocuments, ARefusedImportNamesTheKeyAndWhatIsWrongWithIt)
{
    // A text that occurs nowhere else, so that finding it in either stream can only mean that a
    // secret was shown.
    const std::string secret = "Plain-Secret-4711";
    const auto network = [](const std::string& keys) {
        return OrvaneTest::jsonDocument(R"({"Network":)" + keys + "}");
    };
    const std::string notAHost =
        "Network.Destination1Host: Invalid first character in segment at index 0";
    struct Case {
        std::string name;
        // The name also chooses the expectations below: a case written to document.json must bring
        // no word of INF, and one written to another name no word of JSON.
        std::string file;
        std::string text;
        std::string refusal;  // what follows "Invalid setting(s): "
    };
    const std::vector<Case> cases = {
        {"not a host", "document.json", network(R"({"Destination1Host":"/x/y"})"), notAHost},
        {"empty host", "document.json", network(R"({"Destination1Host":""})"),
         "Network.Destination1Host: Cannot Be Empty."},
        {"a list of hosts", "document.json", network(R"({"Destination1Host":"10.0.0.1,10.0.0.2"})"),
         "Network.Destination1Host: Invalid character in segment at index 8"},
        {"the second group's host", "document.json",
         network(R"({"Destination1Host":"10.0.0.1","Destination2Host":"bad host!"})"),
         "Network.Destination2Host: Invalid last character in segment at index 7"},
        {"empty file output name", "document.json", network(R"({"FileOutput1FileName":""})"),
         "Network.FileOutput1FileName: Cannot Be Empty."},
        {"beside secrets", "document.json",
         OrvaneTest::jsonDocument(R"({"Config":{"AgentKey":")" + secret +
                                  R"("},"Network":{"Destination1Host":"/x/y","Destination1TLSAuthKey":")" + secret +
                                  R"("}})"),
         notAHost},
        {"INF document", "document.inf",
         "[Config]\nAgentKey=" + secret + "\n\n[Network]\nDestination1Host=/x/y\nDestination1TLSAuthKey=" + secret +
             "\n",
         notAHost},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        OrvaneTest::writeText(file(c.file), c.text);
        const ProgramRun run = orvane({"-p", file(c.file)});
        EXPECT_EQ(run.exitCode, 1);
        const std::string refusal = "Invalid setting(s): " + c.refusal + "\n";
        // If the refusal is missing, found is npos and found + 1 wraps round to 0. The search for
        // a second refusal then covers the whole output and also reports one that is worded
        // differently.
        const std::size_t found = at(run, refusal);
        EXPECT_NE(found, std::string::npos) << refusal << run.err;
        // Said once.
        EXPECT_EQ(run.err.find("Invalid setting(s): ", found + 1), std::string::npos) << run.err;
        EXPECT_NE(at(run, "[---][error] Import failed\n"), std::string::npos) << run.err;
        EXPECT_EQ(at(run, "Import Complete."), std::string::npos) << run.err;
        if (c.file == "document.json") {
            // The search is case-sensitive, so the "[info]" of ordinary log records does not count
            // as a word about INF. The blank in front of "ini" below likewise keeps out those
            // letters inside a longer word.
            EXPECT_EQ(at(run, "INF"), std::string::npos) << run.err;
            EXPECT_EQ(at(run, " ini"), std::string::npos) << run.err;
        } else {
            EXPECT_EQ(boost::algorithm::to_lower_copy(run.err).find("json"), std::string::npos) << run.err;
        }
        // The refused key stands beside the secrets in the same document, so a message that quoted
        // the document or its section would be caught here.
        EXPECT_EQ(at(run, secret), std::string::npos) << run.err;
        EXPECT_EQ(run.out.find(secret), std::string::npos) << run.out;
    }
}

// Documents that neither import reads as settings: the import fails, says why and leaves the hive as
// it was. Only a text that is not JSON is tried as INF, and then only the INF reader's errors are
// shown; one that is neither says so.
TEST_F(OrvaneExecutableRefusedDocuments, ImportsOfNoSettingsDocumentFailAndChangeNothing)
{
    // The hive is filled first, because over an empty one "nothing changed" would also hold for an
    // import that wiped the settings.
    ASSERT_EQ(orvane({"-p", OrvaneTest::demoConfigurationPath()}).exitCode, 0);
    const std::string localKey = "HKLM\\SOFTWARE\\Brenmoor\\Orvane";
    const ProgramRun before = reg({"export", localKey});
    ASSERT_EQ(before.exitCode, 0) << before.err;
    // Makes sure that the export really shows the settings; otherwise the comparison after each
    // case could be one of two empty texts.
    ASSERT_NE(before.out.find("\"Destination1Host\"=\"127.0.0.1\""), std::string::npos) << before.out;

    const auto document = [](const std::string& network) {
        return OrvaneTest::jsonDocument(R"({"Network":)" + network + "}");
    };
    const std::string notInf =
        "Failed to import settings: AgentINFConfigFormatter: read: Not an INF settings document: ";
    const std::string noSection = notInf + "it has no section of the agent's settings\n";
    // The message contains the path, so the cases given as text must be written to this same name,
    // as the loop does.
    const std::string neither =
        "Failed to import settings: " + file("document") + " is neither a JSON nor an INF settings document\n";
    boost::filesystem::create_directory(file("directory"));
    OrvaneTest::writeText(file("huge.json"), "");
    // One byte over the limit: 16 * 1024 * 1024 + 1 = 16777217. Growing an empty file reaches that
    // size without the test having to write the contents.
    boost::filesystem::resize_file(file("huge.json"), 16 * 1024 * 1024 + 1);
    struct Case {
        std::string name;
        std::string path;      // the file, or empty for a file of the text
        std::string text;
        std::vector<std::string> errors;  // in the order they appear
        bool speaksOfInf;                  // false: nothing of the run may speak of INF
    };
    // Two readers share the work on repeated keys: an exact repeat is caught while the JSON is
    // read, one that differs only in case when the keys are matched to settings. "[1,2,3]" is
    // valid JSON and fails for its missing APIVersion, whereas the lone surrogate makes its text
    // invalid JSON that opens no object, so that one goes on to the INF reader. /dev/zero never
    // ends, so it has to be refused by its file type before it is read to the end.
    const std::vector<Case> cases = {
        {"nested 100000 levels", "",
         R"({"APIVersion":"2","Configuration":)" + std::string(100000, '[') + std::string(100000, ']') + "}",
         {"Failed to import settings: JSONFormatter: read: the document nests objects and arrays deeper than 64 "
          "levels\n"},
         false},
        {"array for a value", "", document(R"({"Destination1Port":[1,2]})"),
         {"Failed to import settings: AgentJSONConfigFormatter: read: The value of Network.Destination1Port is an "
          "array or an object\n"},
         false},
        {"repeated key", "", document(R"({"Destination1Host":"10.0.0.1","Destination1Host":"not a host!"})"),
         {"Failed to import settings: JSONFormatter: read: the member Configuration.Network.Destination1Host is "
          "repeated in one object\n"},
         false},
        {"repeated key in another case", "",
         document(R"({"Destination1Host":"10.0.0.1","destination1host":"not a host!"})"),
         {"Failed to import settings: AgentJSONConfigFormatter: read: The key Network.destination1host is given "
          "twice\n"},
         false},
        {"empty file", "", "", {noSection, neither}, true},
        {"blanks", "", " \n\t\n", {noSection, neither}, true},
        {"key outside every section", "", "a=b\n",
         {"Failed to import settings: AgentINFConfigFormatter: read: Not an INF settings document: it has a key "
          "outside every section\n",
          neither},
         true},
        {"array", "", "[1,2,3]", {"Failed to import settings: No such node (APIVersion)\n"}, false},
        {"lone surrogate", "", "[\"\\udc00\"]\n", {noSection, neither}, true},
        {"one line without version", "", R"({"Configuration":{"Network":{"Destination1Host":"a=b"}}})",
         {"Failed to import settings: No such node (APIVersion)\n"}, false},
        {"/dev/null", "/dev/null", "",
         {"Failed to import settings: Error reading configuration file:/dev/null (not a regular file)\n"}, false},
        {"/dev/zero", "/dev/zero", "",
         {"Failed to import settings: Error reading configuration file:/dev/zero (not a regular file)\n"}, false},
        {"directory", file("directory"), "",
         {"Failed to import settings: Error reading configuration file:" + file("directory") +
          " (not a regular file)\n"},
         false},
        {"larger than 16 MiB", file("huge.json"), "",
         {"Failed to import settings: Error reading configuration file:" + file("huge.json") +
          " (larger than 16 MiB)\n"},
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string path = c.path;
        // The path decides, not the text: an empty text is a case of its own and must still be
        // written to a file.
        if (path.empty()) {
            path = file("document");
            OrvaneTest::writeText(path, c.text);
        }
        const ProgramRun run = orvane({"-p", path});
        EXPECT_EQ(run.exitCode, 1);
        // Each search starts behind the previous hit, so the errors must appear in the listed
        // order. After a miss the start stays where it was, and the remaining errors are still
        // looked for.
        std::size_t from = 0;
        for (const auto& error : c.errors) {
            const std::size_t found = run.err.find(error, from);
            EXPECT_NE(found, std::string::npos) << error << "\n" << run.err;
            from = found == std::string::npos ? from : found + error.size();
        }
        if (!c.speaksOfInf) {
            EXPECT_EQ(at(run, "INF"), std::string::npos) << run.err;
            EXPECT_EQ(at(run, " ini"), std::string::npos) << run.err;
        } else {
            // A text that is not JSON gets the INF reader's errors alone.
            EXPECT_EQ(at(run, "JSONFormatter"), std::string::npos) << run.err;
            EXPECT_EQ(at(run, "Failed to read json"), std::string::npos) << run.err;
        }
        EXPECT_NE(at(run, "[---][error] Import failed\n"), std::string::npos) << run.err;
        EXPECT_EQ(at(run, "Import Complete."), std::string::npos) << run.err;
        EXPECT_EQ(at(run, "Successfully imported"), std::string::npos) << run.err;
        // Compares the whole export of the key after every case, so a document that was stored in
        // part before it failed would show up too.
        EXPECT_EQ(reg({"export", localKey}).out, before.out);
    }
}

// A text that opens a JSON object is a JSON document: a syntax error in it is its one error, given
// with where it is, never followed by an attempt to read the text as INF. Checked over everything the
// program prints.
TEST_F(OrvaneExecutableRefusedDocuments, ASyntaxErrorInAJsonDocumentIsItsOneError)
{
    // As in the test above, settings must be in the hive before it can be shown that a failed
    // import leaves them alone.
    ASSERT_EQ(orvane({"-p", OrvaneTest::demoConfigurationPath()}).exitCode, 0);
    const std::string localKey = "HKLM\\SOFTWARE\\Brenmoor\\Orvane";
    const std::string before = reg({"export", localKey}).out;
    const std::string truncated = "{\n  \"APIVersion\": \"2\",\n  \"Configuration\": {\n    \"Network\": {\n"
                                  "      \"Destination1Host\": \"10.0.0.1\",\n";
    struct Case {
        const char* name;
        std::string text;
        std::string error;  // after "Failed to import settings: JSONFormatter: read: Failed to read json: "
    };
    const std::vector<Case> cases = {
        {"truncated", truncated, "expected key string at line 6, column 1"},
        {"truncated after a byte-order mark and blanks", "\xEF\xBB\xBF \r\n\t" + truncated,
         "expected key string at line 7, column 1"},
        {"a missing colon", "{\"APIVersion\":\"2\",\n\"Configuration\":{\"Network\" {}}}\n",
         "expected ':' at line 2, column 28"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        OrvaneTest::writeText(file("document.json"), c.text);
        const ProgramRun run = orvane({"-p", file("document.json")});
        EXPECT_EQ(run.exitCode, 1);
        // The streams are joined so that a second message counts whichever of them it is written
        // to.
        const std::string output = run.out + run.err;
        const std::string error =
            "Failed to import settings: JSONFormatter: read: Failed to read json: " + c.error + "\n";
        const std::size_t found = output.find(error);
        EXPECT_NE(found, std::string::npos) << error << output;
        // Said once, and nothing else is said wrong with the text.
        EXPECT_EQ(output.find("Failed to read json"), found + error.find("Failed to read json")) << output;
        // The check above places the first mention inside the expected message and this one rules
        // out another behind it; together they allow exactly one.
        EXPECT_EQ(output.find("Failed to read json", found + error.size()), std::string::npos) << output;
        // Words of the other ways an import can end: the INF reader, the text that is neither
        // form, a refused setting, and a warning.
        for (const char* other : {"INF", " ini", "neither", "Invalid setting", "[warning]"}) {
            EXPECT_EQ(output.find(other), std::string::npos) << other << "\n" << output;
        }
        EXPECT_NE(output.find("[---][error] Import failed\n"), std::string::npos) << output;
        EXPECT_EQ(output.find("Import Complete."), std::string::npos) << output;
        EXPECT_EQ(reg({"export", localKey}).out, before);
    }
}

TEST_F(OrvaneExecutableDocuments, AHiveThatCannotBeReadFailsEveryExport)
{
    boost::filesystem::create_directories(stateDir());
    // Set explicitly so that the result does not depend on the umask: the program refuses a state
    // directory that group or others can write to, and would then stop before it reached the hive.
    boost::filesystem::permissions(stateDir(), boost::filesystem::owner_all);
    std::string noise(8192, '\0');
    // A fixed start value gives the same bytes on every run, so a failure can be repeated. The
    // unsigned arithmetic wraps round by definition. The bytes are taken from bit 16 upwards
    // because the low bits of such a generator repeat after few steps.
    unsigned state = 12345;
    for (char& c : noise) {
        state = state * 1103515245u + 12345u;
        c = static_cast<char>(state >> 16);
    }
    OrvaneTest::writeText(stateDir() + "/registry.db", noise);
    boost::filesystem::permissions(stateDir() + "/registry.db",
                                   boost::filesystem::owner_read | boost::filesystem::owner_write);
    // Confirms with the other program that the hive is unusable before any export is judged by it.
    ASSERT_EQ(reg({"query", "HKLM\\SOFTWARE"}).exitCode, 1);

    const std::string reason = "[---][error] Failed to export settings: the settings in "
                               "SOFTWARE\\Brenmoor\\Orvane-Remote cannot be read (the registry hive cannot be "
                               "opened, error 1011: The registry hive " + stateDir() + "/registry.db cannot be "
                               "opened (file is not a database))\n";
    // Each form goes both to standard output and to a file, since an output file adds the question
    // of whether it is made at all.
    const std::vector<std::vector<std::string>> commands = {
        {"--stdout"}, {"-j"}, {"-j", file("out.json")}, {"-x"}, {"-x", file("out.inf")},
    };
    for (const auto& args : commands) {
        // The trace label reads args[1] only when there is more than one argument; the commands
        // above have one or two.
        SCOPED_TRACE(args.size() == 1 ? args[0] : args[0] + " " + args[1]);
        const ProgramRun run = orvane(args);
        EXPECT_EQ(run.exitCode, 1);
        EXPECT_NE(at(run, reason), std::string::npos) << run.err;
        // "Configuration" would show the start of a JSON document and "[Config]" that of an INF
        // one. A failed export must not print even a part, which could be taken for a document
        // without settings.
        EXPECT_EQ(run.out.find("Configuration"), std::string::npos) << run.out;
        EXPECT_EQ(run.out.find("[Config]"), std::string::npos) << run.out;
    }
    // The output files must not exist even empty, so that a failed export cannot be mistaken for a
    // finished one.
    EXPECT_FALSE(boost::filesystem::exists(file("out.json")));
    EXPECT_FALSE(boost::filesystem::exists(file("out.inf")));
}

TEST_F(OrvaneExecutableDocuments, AValueWithLineBreaksStaysOneLogLine)
{
    // The validator logs the stored value it refuses; its line breaks must not start records of their
    // own.
    const std::string forged =
        "[Orvane " ORVANE_VERSION_TEXT "][2026-Jan-01 00:00:00][---][info] Successfully imported JSON file";
    ASSERT_EQ(orvane({"-p", OrvaneTest::demoConfigurationPath()}).exitCode, 0);
    // The value is written straight into the hive, so that the export meets a stored text which
    // did not come through an import.
    ASSERT_EQ(reg({"add", "HKLM\\SOFTWARE\\Brenmoor\\Orvane\\Config", "EventSourceIdText", "REG_SZ",
                   "x\n" + forged + "\r\n"})
                  .exitCode,
              0);
    const ProgramRun run = orvane({"--stdout"});
    // A stored value that the validator refuses is logged as an error, but the export as a whole
    // still succeeds.
    EXPECT_EQ(run.exitCode, 0) << run.err;
    // In the expected record each break inside the value has become visible text, a backslash with
    // "n" or "r". The only real line break is the last one, which ends the record itself.
    EXPECT_NE(at(run, "[---][error] EventSourceIdTextValidator: Invalid character in Event Source Id text: x\\n" +
                          forged + "\\r\\n\n"),
              std::string::npos)
        << run.err;
    // The copied record may appear within a line but not right behind a real line break, where it
    // would look like a record of the program.
    EXPECT_EQ(at(run, "\n" + forged), std::string::npos) << run.err;
}

TEST_F(OrvaneExecutableStartUp, APasswordPromptEndsAtTheEndOfInput)
{
    using namespace Velto::Platform;
    // The service's key is made from this process through the registry interface, in the hive that
    // the program opens afterwards.
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, "SYSTEM\\CurrentControlSet\\Services\\Orvane", 0, nullptr,
                              REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    const std::string account = ".\\svc-orvane";
    // The size includes the terminating null character, which belongs to the data of a REG_SZ
    // value.
    ASSERT_EQ(RegSetValueExA(key, "ObjectName", 0, REG_SZ, reinterpret_cast<const BYTE*>(account.c_str()),
                             static_cast<DWORD>(account.size() + 1)),
              ERROR_SUCCESS);
    RegCloseKey(key);
    // Standard input is /dev/null: no terminal, and nothing to read.
    const ProgramRun run = orvane({"-x", file("svc.inf")});
    // The account is not LocalSystem, and for such an account the INF export asks for a password.
    // The end of input must end the run with a failure, neither repeating the prompt nor counting
    // as an empty password.
    EXPECT_EQ(run.exitCode, 1);
    // The prompt goes to standard error, so it cannot get into a document that is printed to
    // standard output.
    EXPECT_TRUE(run.out.empty()) << run.out;
    EXPECT_NE(at(run, "Got Service Account: .\\svc-orvane\n"), std::string::npos) << run.err;
    EXPECT_NE(at(run, "Please enter the Encryption Password for sensitive information: "), std::string::npos);
    // No file may be left behind by an export that never got its password.
    EXPECT_FALSE(boost::filesystem::exists(file("svc.inf")));
}

TEST_F(OrvaneExecutableStartUp, AnUnreachableServiceManagerLeavesLocalSystem)
{
    // The hive cannot be opened when its database file is a directory.
    boost::filesystem::create_directories(stateDir() + "/registry.db");
    // As with the unreadable hive above, the directory must be private to its owner, or the run
    // would be refused before it tried the hive.
    boost::filesystem::permissions(stateDir(), boost::filesystem::owner_all);
    const ProgramRun run = orvane({"-x"});
    // This notice speaks of the Service Manager, which cannot be reached at all. When the hive
    // opens but has no key for the service, the notice names Service Orvane instead. The exit code
    // is not checked here.
    EXPECT_NE(at(run, "WARNING: Unable to connect to Service Manager, will use 'LocalSystem' as 'Orvane' "
                      "service account\n"),
              std::string::npos)
        << run.err;
    EXPECT_EQ(run.out.find("WARNING"), std::string::npos) << run.out;
    EXPECT_EQ(run.out.find("Installation Key"), std::string::npos);
}

TEST_F(OrvaneExecutableStartUp, AStateDirectoryThatCannotBeMadeFailsCleanly)
{
    // A plain file as the parent makes the directory impossible for every user. Taking away write
    // permission would not stop a test that runs as root.
    OrvaneTest::writeText(file("plain-file"), "not a directory\n");
    const ProgramRun run = runExecutable("orvane", {"--stdout"}, file("plain-file") + "/state");
    EXPECT_EQ(run.exitCode, 1);
    // Only the start of the message is compared, so what follows it is left open.
    EXPECT_NE(at(run, "Orvane: Cannot create state directory "), std::string::npos) << run.err;
    EXPECT_TRUE(run.out.empty()) << run.out;
}

TEST_F(OrvaneExecutableStartUp, AStateDirectoryOthersCanWriteIsRefusedAndLeftAsItIs)
{
    const std::string state = file("shared-state");
    boost::filesystem::create_directory(state);
    // The permissions are set after the directory is made, because the umask could have taken the
    // write bits away at creation. The result is mode 1777, as /tmp usually has: the sticky bit
    // does not make such a directory acceptable.
    boost::filesystem::permissions(state, boost::filesystem::all_all | boost::filesystem::sticky_bit);
    for (const std::vector<std::string>& args : {std::vector<std::string>{"--stdout"},
                                                 std::vector<std::string>{"-j", file("out.json")}}) {
        SCOPED_TRACE(args.front());
        const ProgramRun run = runExecutable("orvane", args, state);
        EXPECT_EQ(run.exitCode, 1);
        EXPECT_NE(at(run, "Orvane: State directory " + state + " is writable by group or others"),
                  std::string::npos)
            << run.err;
        EXPECT_TRUE(run.out.empty()) << run.out;
    }
    // The program must neither tighten the permissions itself nor, as the next check shows, leave
    // a hive or any other file in the directory it refused.
    EXPECT_EQ(boost::filesystem::status(state).permissions(),
              boost::filesystem::all_all | boost::filesystem::sticky_bit);
    EXPECT_TRUE(boost::filesystem::is_empty(state));
    EXPECT_FALSE(boost::filesystem::exists(file("out.json")));
}

// Every action and its spelling is checked in process; the executable's own exit code and streams once.
TEST_F(OrvaneExecutableCommandLine, StartedAtATerminalTheServiceModeFails)
{
    // Without arguments the program starts as a service, which needs a service controller to have
    // launched it; a run from a test has none.
    const ProgramRun run = orvane({});
    EXPECT_EQ(run.exitCode, 1);
    // 1063 is the Windows error code for a process that cannot connect to the service controller.
    // The failure is logged at level fatal, and standard output stays empty.
    EXPECT_NE(at(run, "[---][fatal] Orvane: Failed to start service: (1063)The service process could not connect "
                      "to the service controller."),
              std::string::npos)
        << run.err;
    EXPECT_TRUE(run.out.empty()) << run.out;
}

}  // namespace
