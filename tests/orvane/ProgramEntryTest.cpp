// The program entry driven in process: the command line, the help, the import and the exports with
// their documents, the service account of the INF export, the legacy "Objective" move and the
// service mode outside the service manager. Each test starts with a fresh hive of its own.
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>

#include <optional>
#include <string>
#include <vector>

#include <boost/filesystem.hpp>
#include <boost/program_options/options_description.hpp>
#include <boost/property_tree/ptree.hpp>
#include <gtest/gtest.h>

#include "fakes/TempDir.h"
#include "fakes/TestAgentSettings.h"
#include "orvane/ProgramEntry.h"
#include "tests/orvane/ProgramTestSupport.h"
#include "fakes/CryptoTestLog.h"
#include "fakes/FewHashIterations.h"
#include "fakes/RegexErrorText.h"
#include "fakes/RegistryTestSupport.h"
#include "tests/orvane/console/PageTestSupport.h"
#include "velto/crypto/AES256Cipher.h"
#include "velto/crypto/AES256CipherAuth.h"
#include "velto/crypto/PasswordAuth.h"
#include "velto/agent/AgentSettingsSchemaValidator.h"
#include "velto/settings/RegistrySource.h"
#include "velto/platform/service/ServiceConfig.h"
#include "velto/platform/registry/WinRegistryApi.h"
#include "velto/platform/service/WinService.h"

namespace {

using OrvaneTest::jsonDocument;
using OrvaneTest::parseJson;
using OrvaneTest::ProgramRun;
using OrvaneTest::readText;
using OrvaneTest::registryDump;
using OrvaneTest::runInProcess;
using OrvaneTest::writeText;
namespace pt = boost::property_tree;

// Beginning of the help output, matched at its first character. The text stops after "Allowed
// Options" without a newline because the option list carries on from there; anything printed ahead
// of the caption breaks the prefix match.
const char kCaption[] =
    "Velto Orvane\n"
    "\n"
    "Brenmoor\n"
    "https://brenmoor.example\n"
    "\n"
    "Allowed Options";

// Complete error-stream text of an INF export when the hive holds no service record. Callers
// compare it for equality, newline included, so a password prompt or one more notice makes them
// fail as well.
const char kNoServiceWarning[] =
    "WARNING: Unable to connect to Service Orvane, will use 'LocalSystem' as 'Orvane' service account\n";

// Imports a document whose configuration must be refused with refusal (what follows "Invalid
// setting(s): "), the hive left as it was (before).
ProgramRun expectImportRefused(const OrvaneTest::TempDir& dir, const std::string& configuration,
                               const std::string& refusal, const std::string& before)
{
    // All cases overwrite the same in.json, so the refusal can only come from the configuration
    // passed in this call. jsonDocument puts the configuration into a whole document first.
    writeText(dir.file("in.json"), jsonDocument(configuration));
    ProgramRun run = runInProcess({"-p", dir.file("in.json")});
    EXPECT_EQ(run.exitCode, 1);
    // Equality instead of a search: the refusal must be the whole error stream. A second
    // complaint, a success line or an attempt to read the document as INF would show up here.
    EXPECT_EQ(run.err, "Invalid setting(s): " + refusal + "\n");
    // Compares the dump of all local settings, so a document that was half written before its
    // refusal is noticed too. The caller must take its dump after the hive is prepared and before
    // the first refused import. EXPECT is used because a fatal ASSERT needs a function that
    // returns void, and this one returns the run.
    EXPECT_EQ(registryDump(Velto::localSettingsKeyPath()), before);
    return run;
}

// Builds the expected help from the same option description the program prints. Comparing against
// it proves that nothing else is printed, but not the wording; the wording is pinned by the option
// table in the first command line test.
std::string helpText()
{
    std::ostringstream text;
    // The extra newline after the streamed description belongs to the expected text, since callers
    // compare the program's whole output with this string.
    text << Orvane::ProgramEntry::makeOptionsDescription() << "\n";
    return text.str();
}

// Reads a value by a path split at '/', as in "Configuration/Network/Destination1Port". An absent
// entry comes back as "<missing>" where a plain get would throw, so a test fails with a readable
// difference, and a setting that is present but empty stays distinct as "".
std::string value(const pt::ptree& tree, const std::string& path)
{
    return tree.get<std::string>(pt::ptree::path_type(path, '/'), "<missing>");
}

// The sections of a JSON document's "Configuration" that it writes as anything but an object (the
// tree it reads into does not tell "" from {}): what a reader that goes by the document's form cannot
// take for a section.
std::vector<std::string> sectionsNotWrittenAsObjects(const std::string& json)
{
    // One pass over the characters, following only strings, colons and nesting depth. For
    // {"Configuration":{"Filter":"","Log":{}}} the colon after "Configuration" is met at depth 1
    // and switches the section mode on; at depth 2 the colon after "Filter" is followed by a
    // quote, so "Filter" is recorded, while "Log" is followed by '{' and is not. The result is
    // then {"Filter"}. If "Configuration" itself is not an object, no section is looked at and the
    // result is empty.
    std::vector<std::string> sections;
    int depth = 0;
    bool inConfiguration = false;
    std::string last;  // the last string read: a member's name when a ':' follows it
    for (std::size_t i = 0; i < json.size(); ++i) {
        const char c = json[i];
        if (c == '"') {
            // A string is consumed whole, from its opening quote to its closing one, so colons and
            // brackets inside values such as log source texts never reach the branches below and
            // cannot upset the depth.
            last.clear();
            for (++i; i < json.size() && json[i] != '"'; ++i) {
                // Steps over a backslash and takes the next character as it stands, so an escaped
                // quote does not end the string: a\"b is read as a"b. Other escapes are not
                // translated, which is enough because the text serves only as a member name. After
                // a backslash at the very end, i equals size(), where std::string still yields a
                // zero character.
                i += json[i] == '\\' ? 1 : 0;
                last += json[i];
            }
        } else if (c == ':') {
            // Outside a string a colon always follows a member's name, so "last" holds that name
            // here. White space is skipped because a pretty-printed document may put some between
            // the colon and the value.
            const auto next = json.find_first_not_of(" \t\r\n", i + 1);
            const bool object = next != std::string::npos && json[next] == '{';
            // Depth 1 is the inside of the root object, so a member of the same name nested deeper
            // does not switch the mode on.
            if (depth == 1 && last == "Configuration") {
                inConfiguration = object;
            } else if (depth == 2 && inConfiguration && !object) {
                sections.push_back(last);
            }
        } else if (c == '{' || c == '[') {
            // Arrays count like objects, so that the depth returns to its old value after either.
            // Both are left by the branch below, whose decrement runs only for a closing character
            // because of the short-circuit.
            ++depth;
        } else if ((c == '}' || c == ']') && --depth == 1) {
            // Back at depth 1 a member of the root has just ended. Without this reset, the members
            // of a root object that follows "Configuration" would be taken for sections as well.
            inConfiguration = false;
        }
    }
    return sections;
}

// Writes the service record's account (the value type given) into the hive.
void installServiceRecord(const std::string& account, Velto::Platform::DWORD type = Velto::Platform::REG_SZ)
{
    using namespace Velto::Platform;
    // The ASSERT macros below return from this helper alone; after a failure here the calling test
    // goes on and then fails on what the export reports.
    HKEY key = nullptr;
    const std::string path = std::string(ServicesKeyPath) + "\\Orvane";
    // Creates the service's key, or opens it if it exists, so a test can call the helper once per
    // case and each call replaces the account that the previous one stored.
    ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS,
                              nullptr, &key, nullptr),
              ERROR_SUCCESS);
    // Registry text is stored with its terminating zero, and the size handed over must count it;
    // std::string's size() leaves it out, so one is appended explicitly.
    const std::string data = account + std::string(1, '\0');
    // The type is passed through unchecked on purpose: the same account text stored as REG_DWORD
    // gives a record that exists but cannot be read as text.
    ASSERT_EQ(RegSetValueExA(key, "ObjectName", 0, type, reinterpret_cast<const BYTE*>(data.data()),
                             static_cast<DWORD>(data.size())),
              ERROR_SUCCESS);
    RegCloseKey(key);
}

// The decrypted text up to its first zero byte.
std::string decrypt(const std::string& cipherText, const std::string& key)
{
    // Callers also decrypt with wrong keys and compare the result for inequality, so they depend
    // on this returning some text in that case and not throwing.
    return AES256DecryptCipher(cipherText, key, "");
}

// The INF document's "[Service]" entry name ("Account", "Password"), without its quotes.
std::string infServiceValue(const std::string& document, const std::string& name)
{
    // The leading newline ties the match to the start of a line, so "Password" is not found at the
    // end of a longer name. The section is not checked: the first line of that name in the
    // document counts. The line Account="LocalSystem" gives LocalSystem.
    const std::string marker = "\n" + name + "=\"";
    const auto start = document.find(marker);
    if (start == std::string::npos) {
        return "<missing>";
    }
    const auto from = start + marker.size();
    // Ends at the next quote. Password="" therefore yields an empty string, which the tests tell
    // apart from "<missing>" for a line that is not there at all.
    return document.substr(from, document.find('"', from) - from);
}

// Values of the local-only settings behind the INF export's keys, as a machine may hold them.
const char kLocalInfMask[] = "5A17C0DE5A17C0DE5A17C0DE5A17C0DE5A17C0DE5A17C0DE5A17C0DE5A17C0DE";
// Both local values must differ from the built-in ones in CipherDefaults, since the tests prove
// which pair was used by decrypting with one and failing with the other.
const char kLocalInstallationText[] = "Site-Base-Of-The-Key-42";

// Texts no export and no log line may show: the INF export's built-in and local values.
std::vector<std::string> builtInAndLocalInfSecrets()
{
    // Two built-in values and two local ones, searched for literally in documents, streams and
    // logs. Searching the values and not just their key names also catches one that turns up under
    // another name.
    return {Velto::CipherDefaults::infExportMask, Velto::CipherDefaults::installationKeyBase, kLocalInfMask,
            kLocalInstallationText};
}

// The installation key the export printed after its document.
std::string printedInstallationKey(const std::string& out)
{
    const std::string keyLine = "\n\nYour Installation Key is: ";
    const auto at = out.find(keyLine);
    // The order of the two tests matters: for an empty output find() already reports npos, so
    // back(), which needs at least one character, is not evaluated.
    if (at == std::string::npos || out.back() != '\n') {
        return "<missing>";
    }
    // Takes everything between the label and the final newline, so the key must be the last thing
    // on the stream. With the 28 characters of the label followed by "AB12" and a newline, the
    // size is 33 and the length 33 - 0 - 28 - 1 = 4. Anything printed after the key would become
    // part of it and spoil the decryption.
    return out.substr(at + keyLine.size(), out.size() - at - keyLine.size() - 1);
}

// ----- command line ---------------------------------------------------------------------------------

TEST(ProgramEntryCommandLine, HelpShowsTheCaptionAndEveryOption)
{
    const ProgramRun run = runInProcess({"--help"});
    EXPECT_EQ(run.exitCode, 0);
    // rfind with position 0 can match only at the very start, which makes it the prefix test used
    // all through these tests; find() would accept the text anywhere.
    EXPECT_EQ(run.out.rfind(kCaption, 0), 0u) << run.out;
    EXPECT_EQ(run.out, helpText());
    EXPECT_TRUE(run.err.empty()) << run.err;

    // Every option in declaration order, with its help text.
    const std::vector<std::pair<std::string, std::string>> options{
        {"-h [ --help ]", "Display Help"},
        {"-i [ --install ]", "Install Service"},
        {"-r [ --remove ]", "Remove Service"},
        {"-d [ --debug ] arg", "Enable Debug Output"},
        {"-c [ --console ]", "Run in foreground and log to console"},
        {"-p [ --import ] arg", "Import settings from a JSON formatted file"},
        {"-x [ --export ] arg", "Export settings to file in INF format"},
        {"-j [ --json ] arg", "Export settings to file in JSON format"},
        {"--stdout", "Send the current settings to stdout in JSON format"},
        {"-e [ --prune-cache ]", "Remove cache files"},
    };
    // Each search begins at the end of the line where the previous option was found, which is how
    // the order of the table is checked: an option printed too early is behind the position and is
    // not found again.
    std::size_t position = 0;
    for (const auto& [names, help] : options) {
        SCOPED_TRACE(names);
        // Two blanks before the names and one after them mark the column, so a name is not matched
        // inside another option's help text or as the beginning of a longer name.
        const auto at = run.out.find("  " + names + " ", position);
        ASSERT_NE(at, std::string::npos);
        const auto lineEnd = run.out.find('\n', at);
        // The search is confined to the option's own line, so a help text wrapped onto the next
        // line, or printed beside another option, does not pass.
        EXPECT_NE(run.out.substr(at, lineEnd - at).find(help), std::string::npos);
        position = lineEnd;
    }
}

TEST(ProgramEntryCommandLine, HelpWithOtherOptionsDoesNothingElse)
{
    OrvaneTest::TempDir dir;
    const std::string before = registryDump(Velto::localSettingsKeyPath());
    // Help is combined with an import, both exports and an installation, each of which would leave
    // a trace: settings in the hive, one of the two files or another output. Help has to win over
    // all of them, and still with exit code 0.
    const ProgramRun run = runInProcess({"-h", "-p", OrvaneTest::demoConfigurationPath(), "-x", dir.file("out.inf"),
                                         "-j", dir.file("out.json"), "-i"});
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_EQ(run.out, helpText());
    EXPECT_TRUE(run.err.empty()) << run.err;
    EXPECT_FALSE(boost::filesystem::exists(dir.file("out.inf")));
    EXPECT_FALSE(boost::filesystem::exists(dir.file("out.json")));
    EXPECT_EQ(registryDump(Velto::localSettingsKeyPath()), before);
}

TEST(ProgramEntryCommandLine, ABadCommandLineShowsTheHelpAndFails)
{
    // Parse errors come before any option is acted on: in the last case -h is present, yet the run
    // fails with exit code 1. The message goes to the error stream and names the option by its
    // long form even if the short one was given, while the help goes to standard output.
    // "--export=" is refused although a bare "-x" is a valid export to standard output.
    const std::vector<std::pair<std::vector<std::string>, std::string>> cases{
        {{"--bogus"}, "Invalid program argments: unrecognised option '--bogus'\n"},
        {{"-p"}, "Invalid program argments: the required argument for option '--import' is missing\n"},
        {{"--stdout", "-d"}, "Invalid program argments: the required argument for option '--debug' is missing\n"},
        {{"--export=", "-h"}, "Invalid program argments: the argument for option '--export' should follow "
                              "immediately after the equal sign\n"},
    };
    for (const auto& [args, message] : cases) {
        SCOPED_TRACE(args.front());
        const ProgramRun run = runInProcess(args);
        EXPECT_EQ(run.exitCode, 1);
        EXPECT_EQ(run.err, message);
        EXPECT_EQ(run.out, helpText());
    }
}

TEST(ProgramEntryCommandLine, ServiceModeOutsideTheServiceManagerFails)
{
    // Not started as the service: the dispatcher cannot connect, with or without a debug level.
    const std::vector<std::vector<std::string>> cases{{}, {"-d", "9"}};
    // Taken once ahead of both runs: failing to reach the service dispatcher must not have written
    // a setting, not even when a debug level is given.
    const std::string before = registryDump(Velto::localSettingsKeyPath());
    for (const auto& args : cases) {
        SCOPED_TRACE(args.size());
        const ProgramRun run = runInProcess(args);
        EXPECT_EQ(run.exitCode, 1);
        EXPECT_TRUE(run.out.empty()) << run.out;
    }
    EXPECT_EQ(registryDump(Velto::localSettingsKeyPath()), before);
}

TEST(ProgramEntryCommandLine, OnlyTheAgentKeepsTheStopSignalsBlocked)
{
    // With a null set pthread_sigmask only reports the current mask. It is kept because the loop
    // changes the mask of the thread that the other tests run on as well; the loop uses no fatal
    // assertion, so the restoring call at the end is reached.
    sigset_t previous;
    pthread_sigmask(SIG_SETMASK, nullptr, &previous);
    // True only if both signals are blocked. The mask belongs to the calling thread, so this shows
    // what the program did as long as it ran on this same thread, which is what running it in
    // process is for.
    const auto blocked = [] {
        sigset_t mask;
        pthread_sigmask(SIG_SETMASK, nullptr, &mask);
        return sigismember(&mask, SIGINT) == 1 && sigismember(&mask, SIGTERM) == 1;
    };
    const std::vector<std::pair<std::vector<std::string>, bool>> cases{
        {{"--help"}, false},
        {{"--stdout"}, false},
        {{"-e", "-c"}, false},
        // Service mode (it fails here: not started as the service) keeps them for the dispatcher.
        {{}, true},
        {{"-d", "9"}, true},
    };
    for (const auto& [args, kept] : cases) {
        SCOPED_TRACE(args.empty() ? "(none)" : args.front());
        // Blocks the signals anew for each case, as the case before may have released them.
        // Without this, a run expected to keep them blocked would begin with them open and the
        // result would depend on the order of the cases.
        Velto::Platform::blockServiceControlSignals();
        runInProcess(args);
        EXPECT_EQ(blocked(), kept);
    }
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
}

// ----- import and JSON export ---------------------------------------------------------------------

TEST(ProgramEntryImport, TheDemoConfigurationImportsAndExports)
{
    const ProgramRun imported = runInProcess({"-p", OrvaneTest::demoConfigurationPath()});
    ASSERT_EQ(imported.exitCode, 0) << imported.err;
    // The success line goes to the error stream, which keeps standard output free for documents.
    // Being the entire text, it also shows that no value was replaced or complained about.
    EXPECT_EQ(imported.err, "Import Complete.\n");

    const ProgramRun shown = runInProcess({"--stdout"});
    ASSERT_EQ(shown.exitCode, 0);
    // Read back through the program's own JSON output and not from the hive, so import, storage
    // and export all have to agree on the value.
    const pt::ptree document = parseJson(shown.out);
    EXPECT_EQ(value(document, "Configuration/Network/Destination1Host"), "127.0.0.1");
    EXPECT_EQ(value(document, "Configuration/Network/Destination1Port"), "5514");
    EXPECT_EQ(value(document, "Configuration/Network/Destination1Format"), "7");
    EXPECT_EQ(value(document, "Configuration/Config/HeartBeat"), "60");
}

TEST(ProgramEntryImport, JsonExportAndImportRoundTrip)
{
    OrvaneTest::TempDir dir;
    ASSERT_EQ(runInProcess({"-p", OrvaneTest::demoConfigurationPath()}).exitCode, 0);
    const ProgramRun exported = runInProcess({"-j", dir.file("out.json")});
    ASSERT_EQ(exported.exitCode, 0) << exported.err;
    EXPECT_TRUE(exported.out.empty()) << exported.out;
    // Kept in memory as the reference for the second export, which is taken after the settings
    // have been replaced and brought back.
    const std::string first = readText(dir.file("out.json"));
    // The keyword "struct" is needed since stat names a function as well as a type.
    struct stat info {};
    ASSERT_EQ(::stat(dir.file("out.json").c_str(), &info), 0);
    // The mask removes the file type bits. An exported file can carry a password hash and
    // encrypted keys, so just its owner may read and write it.
    EXPECT_EQ(info.st_mode & 0777, 0600u);

    // Replace the settings, then bring the exported ones back.
    writeText(dir.file("other.json"), jsonDocument(R"({"Network":{"Destination1Host":"192.0.2.9"},)"
                                                   R"("Config":{"HeartBeat":"30"}})"));
    ASSERT_EQ(runInProcess({"-p", dir.file("other.json")}).exitCode, 0);
    // Confirms that the replacement took effect; if the settings had not changed, the import that
    // follows would have nothing to bring back and the comparison would prove nothing.
    EXPECT_EQ(value(parseJson(runInProcess({"--stdout"}).out), "Configuration/Config/HeartBeat"), "30");
    const ProgramRun reimported = runInProcess({"--import", dir.file("out.json")});
    ASSERT_EQ(reimported.exitCode, 0) << reimported.err;
    EXPECT_EQ(reimported.err, "Import Complete.\n");

    const ProgramRun again = runInProcess({"--json", dir.file("again.json")});
    ASSERT_EQ(again.exitCode, 0);
    pt::ptree a = parseJson(first).get_child("Configuration");
    pt::ptree b = parseJson(readText(dir.file("again.json"))).get_child("Configuration");
    // Every export re-keys the encrypted values under a fresh agent key; everything else is equal.
    for (pt::ptree* tree : {&a, &b}) {
        // The loop goes over pointers because an initializer list of trees would hold copies and
        // the erasures would be lost. get_child throws if a section is missing, so both documents
        // must have Config, KOV and Network; erasing a key that is absent changes nothing.
        tree->get_child("Config").erase("AgentKey");
        tree->get_child("KOV").erase("KOV1AuthKey");
        tree->get_child("Network").erase("Destination1TLSAuthKey");
    }
    // Boost's tree equality compares the children in sequence, so the order of sections and keys
    // has to match between the exports, not only their values.
    EXPECT_EQ(a, b);
    EXPECT_EQ(value(parseJson(readText(dir.file("again.json"))), "Configuration/Network/Destination1Host"),
              "127.0.0.1");
}

TEST(ProgramEntryImport, SettingsOnStandardOutputLeaveTheLocalSettingsOut)
{
    // Seeds recognisable texts straight into the hive, so that the searches further down can tell
    // whether any of them came out in the document.
    OrvaneTest::RegistrySeed(Velto::localSettingsKeyPath(), "State").text("AgentID", "agent-7");
    OrvaneTest::RegistrySeed(Velto::localSettingsKeyPath(), "Config")
        .text("Clientname", "web-01")
        .text(Velto::LocalSecretKey::InfExportMask, kLocalInfMask)
        .text(Velto::LocalSecretKey::InstallationKeyBase, kLocalInstallationText);

    // Three ways to ask for the printed document: -j without a path prints, and so does --json
    // together with --stdout. The first element spells out its type because the element type of
    // the list cannot be deduced from bare braces.
    for (const std::vector<std::string>& args : {std::vector<std::string>{"--stdout"}, {"-j"}, {"--json", "--stdout"}}) {
        SCOPED_TRACE(args.front());
        const ProgramRun run = runInProcess(args);
        ASSERT_EQ(run.exitCode, 0);
        EXPECT_TRUE(run.err.empty()) << run.err;
        const pt::ptree document = parseJson(run.out);
        std::vector<std::string> members;
        for (const auto& child : document) {
            // Collecting the names in order and comparing the whole list checks that these three
            // members are there, that nothing else is, and that they come in this sequence.
            members.push_back(child.first);
        }
        EXPECT_EQ(members, (std::vector<std::string>{"APIVersion", "Header", "Configuration"}));
        EXPECT_EQ(value(document, "APIVersion"), "2");
        EXPECT_EQ(value(document, "Header/version"), ORVANE_VERSION_TEXT);

        const pt::ptree& configuration = document.get_child("Configuration");
        for (const char* section : {"State", "Setup", "Service"}) {
            EXPECT_EQ(configuration.count(section), 0u) << section;
        }
        const pt::ptree& config = configuration.get_child("Config");
        // Just the client name and two of the secret keys are seeded in this test. For the others
        // the check is that the export adds no empty or default entry for a setting that stays on
        // the machine.
        for (const char* key : {"HostIP", "HostGUID", "Clientname", "UpgradePath", "UpgradeSignerKey",
                                "UpgradeSignerPrefix",
                                Velto::LocalSecretKey::ValueKeyMask, Velto::LocalSecretKey::LegacyTLSAuthKey,
                                Velto::LocalSecretKey::LegacyKOVAuthKey, Velto::LocalSecretKey::PlaceholderTLSAuthKey,
                                Velto::LocalSecretKey::PlaceholderKOVAuthKey, Velto::LocalSecretKey::InfExportMask,
                                Velto::LocalSecretKey::InstallationKeyBase, Velto::LocalSecretKey::AuthExchangeMask}) {
            EXPECT_EQ(config.count(key), 0u) << key;
        }
        // Searches the raw text besides the parsed keys, since a value could also appear under a
        // different name or outside "Configuration".
        EXPECT_EQ(run.out.find("web-01"), std::string::npos);
        for (const std::string& secret : builtInAndLocalInfSecrets()) {
            EXPECT_EQ(run.out.find(secret), std::string::npos) << secret;
        }
        EXPECT_EQ(run.out.find("agent-7"), std::string::npos);
    }
}

TEST(ProgramEntryImport, ARefusedImportLeavesTheHiveUnchanged)
{
    OrvaneTest::TempDir dir;
    ASSERT_EQ(runInProcess({"-p", OrvaneTest::demoConfigurationPath()}).exitCode, 0);
    // Taken after a successful import, so there are real settings that a refused document could
    // damage.
    const std::string before = registryDump(Velto::localSettingsKeyPath());

    // Pairs an invalid empty host with a perfectly valid HeartBeat of 30. The demo's value is 60,
    // so the unchanged dump proves that the valid half of a refused document is not applied
    // either.
    writeText(dir.file("bad.json"),
              jsonDocument(R"({"Network":{"Destination1Host":""},"Config":{"HeartBeat":"30"}})"));
    const ProgramRun run = runInProcess({"-p", dir.file("bad.json")});
    EXPECT_EQ(run.exitCode, 1);
    // The JSON document's refusal, and no INF attempt after it.
    EXPECT_EQ(run.err.rfind("Invalid setting(s): Network.Destination1Host: Cannot Be Empty.\n", 0),
              0u)
        << run.err;
    EXPECT_EQ(run.err.find("INF"), std::string::npos) << run.err;
    EXPECT_EQ(run.err.find("Import Complete."), std::string::npos);
    EXPECT_EQ(registryDump(Velto::localSettingsKeyPath()), before);
}

// Documents that would leave the console shut (password access without a password hash) or that the
// destinations page would refuse at every later save: refused with the key and the reason, the hive
// as it was, no secret shown. What the same rules accept imports.
TEST(ProgramEntryImport, ADocumentThatWouldShutTheConsoleOrItsDestinationsPageIsRefused)
{
    OrvaneTest::TempDir dir;
    ASSERT_EQ(runInProcess({"-p", OrvaneTest::demoConfigurationPath()}).exitCode, 0);
    // One dump serves all the refused cases below. Because each of them is compared with the same
    // state, a change made by one would also show in those after it.
    const std::string before = registryDump(Velto::localSettingsKeyPath());
    // Stands where a serialized hash belongs, as if someone had typed the password into the
    // document. It must be refused, and it must not be repeated in the message.
    const std::string plainPassword = "MyPlainPass1";
    // The same refusal is expected for a hash that is missing, empty or not a hash at all: in each
    // of them password access would be on with nothing a login could match.
    const std::string noHash =
        "Remote.AccessKeyAuth: no password hash while Remote.AccessKey is 1, so no login could succeed; the "
        "console's password is set on its access page";
    // Returns bare JSON members without braces, so that several can be joined with commas inside
    // one "Network" object. The delimiter is inserted as it is and must already be escaped for
    // JSON: the C++ literal "\\t" becomes \t in the document and a tab once read. The port is
    // always 6161, so two calls with the same host and socket type describe one destination twice.
    const auto destination = [](int n, const std::string& host, const std::string& socketType,
                                const std::string& format, const std::string& delimiter) {
        const std::string prefix = "\"Destination" + std::to_string(n);
        return prefix + "Host\":\"" + host + "\"," + prefix + "Port\":\"6161\"," + prefix + "SocketType\":\"" +
               socketType + "\"," + prefix + "Format\":\"" + format + "\"," + prefix + "Delimiter\":\"" + delimiter +
               "\"";
    };
    // Same form as the destinations, for the numbered file outputs; name and delimiter go in as
    // JSON text.
    const auto fileOutput = [](int n, const std::string& name, const std::string& format,
                               const std::string& delimiter) {
        const std::string prefix = "\"FileOutput" + std::to_string(n);
        return prefix + "FileName\":\"" + name + "\"," + prefix + "Format\":\"" + format + "\"," + prefix +
               "Delimiter\":\"" + delimiter + "\"";
    };
    const std::string fileNameTooLong =
        "Invalid File Output - the name of the file has more than 235 bytes: the output adds the date and a piece "
        "number to it, and the file system takes names of at most 255 bytes";
    // A name of "é" (two bytes in UTF-8) n times.
    const auto twoByteName = [](std::size_t n) {
        // Builds names whose character count is half their byte count. 118 characters are 236
        // bytes and are refused, 117 are 234 and are taken, although both are far below 235
        // characters: the limit counts bytes.
        std::string name;
        for (std::size_t i = 0; i < n; ++i) {
            name += "\xc3\xa9";
        }
        return name;
    };
    struct Case {
        const char* name;
        std::string configuration;
        std::string refusal;  // what follows "Invalid setting(s): "
    };
    // The lengths sit just past one limit at a time. "/var/tmp/" has 9 characters, so with 1015
    // more the path has 1024 and breaks the limit of 1023. "/tmp/" plus 1014 plus ".log" is
    // exactly 1023, a path that passes, so its name of 1018 is what gets refused. 232 plus ".log"
    // makes 236 bytes, one over 235. In the cases with two entries the first is sound, and the
    // refusal has to name the second.
    const std::vector<Case> cases = {
        {"a password for the hash", R"({"Remote":{"AccessKey":"1","AccessKeyAuth":")" + plainPassword + R"("}})",
         noHash},
        {"an empty hash", R"({"Remote":{"AccessKey":"1","AccessKeyAuth":""}})", noHash},
        {"no hash", R"({"Remote":{"AccessKey":"1"}})", noHash},
        {"authenticated TLS in RFC 5424",
         "{\"Network\":{" + destination(1, "10.0.0.1", "3", "5", "\\t") + "}}",
         "Network.Destination1Format: Must specify VELTO or VELTO V2 format with TLS_AUTH for destination: "
         "10.0.0.1"},
        {"two-character delimiter", "{\"Network\":{" + destination(1, "10.0.0.1", "0", "3", "ab") + "}}",
         "Network.Destination1Delimiter: Must specify a single character delimiter for destination: 10.0.0.1"},
        {"letter delimiter for SYSLOG", "{\"Network\":{" + destination(1, "10.0.0.1", "0", "1", "x") + "}}",
         "Network.Destination1Delimiter: Must specify non-alphanumeric delimiter for SYSLOG (RFC3164) destination: "
         "10.0.0.1"},
        {"the same destination twice",
         "{\"Network\":{" + destination(1, "10.0.0.1", "1", "0", "|") + "," +
             destination(2, "10.0.0.1", "1", "3", ",") + "}}",
         "Network.Destination2Host: Invalid destination - A destination with this address, port and protocol has "
         "already been configured.10.0.0.1:6161"},
        {"two-character file delimiter", "{\"Network\":{" + fileOutput(1, "/var/tmp/a.log", "0", "ab") + "}}",
         "Network.FileOutput1Delimiter: Must specify a delimiter for destination: /var/tmp/a.log"},
        {"the same file twice",
         "{\"Network\":{" + fileOutput(1, "/var/tmp/a.log", "0", ",") + "," +
             fileOutput(2, "/var/tmp/a.log", "3", "|") + "}}",
         "Network.FileOutput2FileName: Invalid File Output - A file output with this name has already been "
         "configured./var/tmp/a.log"},
        {"a relative file name", "{\"Network\":{" + fileOutput(1, "relative/out.log", "0", ",") + "}}",
         "Network.FileOutput1FileName: relative/out.log is not absolute, only absolute paths are supported"},
        {"a file name without a file", "{\"Network\":{" + fileOutput(1, "/var/tmp/", "0", ",") + "}}",
         "Network.FileOutput1FileName: Path does not include a file name:/var/tmp/"},
        {"a file name of 1,024 characters",
         "{\"Network\":{" + fileOutput(1, "/var/tmp/a.log", "0", ",") + "," +
             fileOutput(2, "/var/tmp/" + std::string(1015, 'n'), "0", ",") + "}}",
         "Network.FileOutput2FileName: Invalid File Output - the file name has more than 1023 characters"},
        // The file system takes names of at most 255 bytes; the output's daily files and their pieces
        // add the date and a piece number to the file's name.
        {"a file's name of 1,018 characters",
         "{\"Network\":{" + fileOutput(1, "/tmp/" + std::string(1014, 'n') + ".log", "0", ",") + "}}",
         "Network.FileOutput1FileName: " + fileNameTooLong},
        {"a file's name of 236 bytes",
         "{\"Network\":{" + fileOutput(1, "/var/tmp/" + std::string(232, 'n') + ".log", "0", ",") + "}}",
         "Network.FileOutput1FileName: " + fileNameTooLong},
        {"a file's name of 118 two-byte characters",
         "{\"Network\":{" + fileOutput(1, "/var/tmp/" + twoByteName(118), "0", ",") + "}}",
         "Network.FileOutput1FileName: " + fileNameTooLong},
        {"a directory name of 256 bytes",
         "{\"Network\":{" + fileOutput(1, "/var/tmp/" + std::string(256, 'd') + "/a.log", "0", ",") + "}}",
         "Network.FileOutput1FileName: Invalid File Output - a directory name in the path has more than 255 bytes, "
         "the most the file system takes"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const ProgramRun run = expectImportRefused(dir, c.configuration, c.refusal, before);
        // Checked for all cases, though the first is the one that carries the password: error
        // output ends up in terminals and logs and must not repeat it.
        EXPECT_EQ(run.err.find(plainPassword), std::string::npos);
    }

    // What the rules accept: a password hash, authenticated TLS in a VELTO format, one host over two
    // protocols, an escaped tab, a file name of 1,023 characters whose directory names have 255 bytes
    // and whose own name has 235, and one of 117 two-byte characters.
    const std::string longest = "/var/tmp/" + std::string(255, 'd') + "/" + std::string(255, 'e') + "/" +
                                std::string(255, 'f') + "/" + std::string(10, 'g') + "/" + std::string(231, 'n') +
                                ".log";
    // Guards the sum above: 9 + 255 + 1 + 255 + 1 + 255 + 1 + 10 + 1 + 231 + 4 = 1023. If someone
    // alters a part, this fails here, and the import cannot quietly stop testing the longest
    // accepted path.
    ASSERT_EQ(longest.size(), 1023u);
    // Everything at its accepted edge in one document. The two destinations share host and port
    // and differ in the socket type, so they are not duplicates. The delimiters show both ways to
    // write a tab: "\\t" is a JSON escape and arrives as the character itself, whereas "\\\\x009"
    // arrives as the text \x009, the escaped form that the agent interprets.
    writeText(dir.file("in.json"),
              jsonDocument(R"({"Remote":{"AccessKey":"1","AccessKeyAuth":")" +
                           PasswordAuth("Console-Pass-1").serialize() + R"("},"Network":{)" +
                           destination(1, "10.0.0.1", "3", "6", "\\t") + "," +
                           destination(2, "10.0.0.1", "1", "1", "\\\\x009") + "," +
                           fileOutput(1, longest, "0", ",") + "," +
                           fileOutput(2, "/var/tmp/" + twoByteName(117), "0", ",") + "}}"));
    const ProgramRun accepted = runInProcess({"-p", dir.file("in.json")});
    EXPECT_EQ(accepted.exitCode, 0) << accepted.err;
    EXPECT_EQ(accepted.err, "Import Complete.\n");
}

// A value the agent would skip or could not read when it takes the settings is refused at the import
// by its key, the hive as it was: a log source or filter its own reading refuses (a blank in a custom
// log-type name among them, given in the current form or in the older one), one behind a gap in the
// numbering of its section (the agent reads them up to the first missing number), one holding the uuid
// of an entry numbered before it (one source is taken once) and a manager or destination key that looks
// sealed but that no agent key opens (a plain key of 128 hexadecimal digits among them). The same
// values in a form the agent takes are imported, and keys sealed under this agent's own key come in
// under the key of the document that carries them.
TEST(ProgramEntryImport, AValueTheAgentWouldSkipOrCouldNotReadIsRefusedByItsKey)
{
    OrvaneTest::TempDir dir;
    ASSERT_EQ(runInProcess({"-p", OrvaneTest::demoConfigurationPath()}).exitCode, 0);
    const std::string before = registryDump(Velto::localSettingsKeyPath());
    // The text goes into a JSON string, so its quotes are written as \\\" in C++, which is \" in
    // the document and a plain quote once read. Every source made here has the same uuid. That
    // gives the duplicate case its refusal, and it means the cases for a blank or a gap also show
    // that those reasons are reported first.
    const auto logSource = [](const std::string& logval) {
        return "logtype=12logval=\\\"" + logval +
               "\\\"linetype=0lineval=\\\"1\\\"watchtype=0watchval=\\\"1\\\"dirfilter=\\\"/var/log/app\\\""
               "filefilter=\\\"*.log\\\"features=0state=1uuid=0b6c2f64-3e2a-4c41-9d1e-6a0f3b7c5d21";
    };
    // Escaped like the log source and likewise with one fixed uuid; regex is 1 for a regular
    // expression and 0 for a plain pattern.
    const auto filter = [](const std::string& match, int regex) {
        return "criticality=1,6,6,6,3,3,0,0,0,0match=\\\"" + match + "\\\"regex=" + std::to_string(regex) +
               "state=1uuid=5d1f0c3a-8b47-4e62-a1c9-2f7e6d4b3a10";
    };
    // The wording of the compile error belongs to the regular expression library, so it is asked
    // for at run time and not written down. The check after it makes sure the expected refusal
    // really contains a reason.
    const std::string unbalanced = OrvaneTest::regexErrorText("(");
    ASSERT_FALSE(unbalanced.empty());
    // Two lines of 64 digits give the 128 from which a value looks sealed. It is an ordinary key
    // in that shape, the one form the import cannot tell from an encrypted value.
    const std::string plainHexKey =
        "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef"
        "fedcba9876543210fedcba9876543210fedcba9876543210fedcba9876543210";
    // An agent key for documents to carry that is not the key of the agent under test, so it opens
    // none of the values stored here.
    const std::string otherAgentKey = "9f8e7d6c5b4a39281706f5e4d3c2b1a09f8e7d6c5b4a39281706f5e4d3c2b1a0";
    const std::string blankRefused =
        "not a log source the agent can take (logval \"My App\": Only alphanumeric characters, underscores, "
        "hyphens and periods are allowed)";
    // Common beginning of the refusal for a key that nothing opens. The cases append which keys
    // were tried, and that depends on whether the document brings an agent key of its own.
    const auto unopened = [](const std::string& path) {
        return path +
               ": the value looks sealed (128 or more hexadecimal digits, the form the agent stores keys in) and no "
               "agent key opens it";
    };
    // Returns a complete configuration with both braces. Callers that already have an object open
    // drop the first character with substr(1): {"Config":{...}, followed by "Network":{...}} makes
    // one object.
    const auto tlsDestination = [](const std::string& key) {
        return R"({"Network":{"Destination1Host":"10.0.0.1","Destination1Port":"6514","Destination1SocketType":"3",)"
               R"("Destination1Format":"6","Destination1TLSAuthKey":")" +
               key + R"("}})";
    };
    const std::string plainOfThatForm = "; a plain key of that form cannot be told from a sealed one";
    // The second argument is the first number that is missing, not the entry complained about:
    // with Log1 and Log3 the reading stops at Log.Log2 and the refusal stands under Log.Log3; with
    // Log2 alone the missing one is Log.Log1.
    const auto neverRead = [](const std::string& noun, const std::string& missing) {
        return "a " + noun + " the agent would never read: it is behind a gap in the numbering (the document holds "
               "no " + missing + ")";
    };
    struct Case {
        const char* name;
        std::string configuration;
        std::string refusal;  // what follows "Invalid setting(s): "
    };
    // The older text forms are treated differently for the two kinds: an older log source is
    // understood and refused here merely for the blank in its name, while an older filter is
    // refused for its form. The 128-digit keys are tried with and without an agent key in the
    // document, as the refusal must say which keys were tried.
    const std::vector<Case> cases = {
        {"a blank in a custom log-type name", R"({"Log":{"Log1":")" + logSource("My App") + R"("}})",
         "Log.Log1: " + blankRefused},
        {"a blank in a custom log-type name behind a sound source",
         R"({"Log":{"Log1":")" + logSource("MyApp") + R"(","Log2":")" + logSource("My App") + R"("}})",
         "Log.Log2: " + blankRefused},
        {"a blank in a custom log-type name of the older form",
         R"({"Network":{"Destination":"10.0.0.1"},"Log":{"Log1":"My App|/var/log/app|*.log"}})",
         "Log.Log1: " + blankRefused},
        {"a filter whose regular expression does not compile", R"({"Filter":{"Filter1":")" + filter("(", 1) + R"("}})",
         "Filter.Filter1: not a filter the agent can take (the match text \"(\" does not compile: " + unbalanced +
             ")"},
        {"a filter of the older form", R"({"Filter":{"Filter1":"*debug*\t0"}})",
         "Filter.Filter1: not a filter the agent can take (the text does not have the form of a filter)"},
        {"a log source behind a gap in the numbering",
         R"({"Log":{"Log1":")" + logSource("MyApp") + R"(","Log3":")" + logSource("Other") + R"("}})",
         "Log.Log3: " + neverRead("log source", "Log.Log2")},
        {"a log source without one numbered 1", R"({"Log":{"Log2":")" + logSource("MyApp") + R"("}})",
         "Log.Log2: " + neverRead("log source", "Log.Log1")},
        {"a filter behind a gap in the numbering",
         R"({"Filter":{"Filter1":")" + filter("*a*", 0) + R"(","Filter3":")" + filter("*c*", 0) + R"("}})",
         "Filter.Filter3: " + neverRead("filter", "Filter.Filter2")},
        {"a log source holding the uuid of the one before it",
         R"({"Log":{"Log1":")" + logSource("MyApp") + R"(","Log2":")" + logSource("Other") + R"("}})",
         "Log.Log2: a log source the agent would take once: it holds the uuid of Log.Log1 "
         "(0b6c2f64-3e2a-4c41-9d1e-6a0f3b7c5d21)"},
        {"a manager key of 128 hexadecimal digits",
         R"({"KOV":{"KOV1IP":"10.0.0.9","KOV1AuthKey":")" + plainHexKey + R"("}})",
         unopened("KOV.KOV1AuthKey") + ", not this agent's, and the document carries none" + plainOfThatForm},
        {"a manager key of 128 hexadecimal digits in a document with an agent key",
         R"({"Config":{"AgentKey":")" + otherAgentKey + R"("},"KOV":{"KOV1IP":"10.0.0.9","KOV1AuthKey":")" +
             plainHexKey + R"("}})",
         unopened("KOV.KOV1AuthKey") + ", neither the one the document carries nor this agent's" + plainOfThatForm},
        {"a destination's TLS key of 128 hexadecimal digits", tlsDestination(plainHexKey),
         unopened("Network.Destination1TLSAuthKey") + ", not this agent's, and the document carries none" +
             plainOfThatForm},
        {"a destination's TLS key of 128 hexadecimal digits in a document with an agent key",
         R"({"Config":{"AgentKey":")" + otherAgentKey + "\"}," + tlsDestination(plainHexKey).substr(1),
         unopened("Network.Destination1TLSAuthKey") + ", neither the one the document carries nor this agent's" +
             plainOfThatForm},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        expectImportRefused(dir, c.configuration, c.refusal, before);
    }

    // The custom log-type name without its blank and plain manager and destination keys of another form
    // are taken, and the source comes back in the agent's own document.
    writeText(dir.file("in.json"),
              jsonDocument(R"({"Log":{"Log1":")" + logSource("MyApp") +
                           R"("},"KOV":{"KOV1IP":"10.0.0.9","KOV1AuthKey":"Manager-Key-0123456789"},)" +
                           tlsDestination("TLS-Key-0123456789").substr(1)));
    // The document taken here differs from the refused ones in small points: no blank in the
    // log-type name, and keys that do not have the sealed form.
    const ProgramRun accepted = runInProcess({"-p", dir.file("in.json")});
    ASSERT_EQ(accepted.exitCode, 0) << accepted.err;
    EXPECT_EQ(accepted.err, "Import Complete.\n");
    ASSERT_EQ(runInProcess({"-j", dir.file("out.json")}).exitCode, 0);
    const pt::ptree exported = parseJson(readText(dir.file("out.json")));
    // Compares the entire text, uuid included, so the source must be handed out exactly as it was
    // taken and not rebuilt with defaults.
    EXPECT_EQ(exported.get<std::string>("Configuration.Log.Log1", ""),
              "logtype=12logval=\"MyApp\"linetype=0lineval=\"1\"watchtype=0watchval=\"1\"dirfilter=\"/var/log/app\""
              "filefilter=\"*.log\"features=0state=1uuid=0b6c2f64-3e2a-4c41-9d1e-6a0f3b7c5d21");

    // The keys as this agent stores them, in a document that carries another agent key.
    const auto hiveText = [](const std::string& section, const std::string& name) {
        // Reads the stored text directly from the hive. An export would not do, because it
        // encrypts the values again under a new key. A section that is missing yields an empty
        // string, and the opened handle has to be closed here.
        Velto::WinRegistry registry(Velto::Platform::HKEY_LOCAL_MACHINE,
                                    Velto::localSettingsKeyPath() + "\\" + section);
        const Velto::Platform::HKEY key = registry.openKey(false);
        std::string text;
        if (key != nullptr) {
            registry.readString(key, name, text);
            Velto::Platform::RegCloseKey(key);
        }
        return text;
    };
    const std::string sealedHere = hiveText("KOV", "KOV1AuthKey");
    // The key that protects stored values is not AgentKey itself but is derived from it and the
    // value key mask, the same way for the hive here and for the exported document further down.
    const std::string liveKey =
        Velto::deriveKey(hiveText("Config", "AgentKey"), 32, Velto::CipherDefaults::valueKeyMask);
    // Establishes first that the stored text is sealed under this agent's key and holds the right
    // plain text. Otherwise a failure after the next import could not be told from a bad starting
    // value.
    ASSERT_EQ(AES256CipherAuth(sealedHere, liveKey, true).getPlainText(),
              "Manager-Key-0123456789");
    const std::string tlsSealedHere = hiveText("Network", "Destination1TLSAuthKey");
    ASSERT_EQ(AES256CipherAuth(tlsSealedHere, liveKey, true).getPlainText(), "TLS-Key-0123456789");
    // The document claims another agent key, which opens neither value. The import has to try this
    // agent's own key after it, and accept the values because that one fits.
    writeText(dir.file("in.json"), jsonDocument(R"({"Config":{"AgentKey":")" + otherAgentKey +
                                                R"("},"KOV":{"KOV1IP":"10.0.0.9","KOV1AuthKey":")" + sealedHere +
                                                R"("},)" + tlsDestination(tlsSealedHere).substr(1)));
    const ProgramRun resealed = runInProcess({"-p", dir.file("in.json")});
    ASSERT_EQ(resealed.exitCode, 0) << resealed.err;
    ASSERT_EQ(runInProcess({"-j", dir.file("again.json")}).exitCode, 0);
    const pt::ptree again = parseJson(readText(dir.file("again.json")));
    // Each export carries the key its values are sealed under, so the plain text has to be
    // recovered with the key derived from this document's AgentKey; the live key from before no
    // longer fits the exported values.
    const std::string documentKey = Velto::deriveKey(again.get<std::string>("Configuration.Config.AgentKey", ""), 32,
                                                     Velto::CipherDefaults::valueKeyMask);
    EXPECT_EQ(AES256CipherAuth(again.get<std::string>("Configuration.KOV.KOV1AuthKey", ""), documentKey, true)
                  .getPlainText(),
              "Manager-Key-0123456789");
    EXPECT_EQ(AES256CipherAuth(again.get<std::string>("Configuration.Network.Destination1TLSAuthKey", ""), documentKey,
                               true)
                  .getPlainText(),
              "TLS-Key-0123456789");
}

// A password-protected agent takes back the documents it writes. A file export carries the stored
// password hash (the file is 0600), so the agent that wrote it and a fresh one (a state directory of
// its own) import it; a printed export shows <hidden>, which the agent that printed it reads as "keep
// the stored hash" and a fresh agent, having none, refuses by the key's name. The placeholder is
// never read as a hash, and afterwards the password opens the console, password access off included.
TEST(ProgramEntryImport, APasswordProtectedAgentTakesBackItsOwnExports)
{
    OrvaneTest::FewHashIterations fewIterations;
    OrvaneTest::TempDir dir;
    const std::string password = "Console-Pass-1";
    const std::string hash = PasswordAuth(password).serialize();
    // An empty hash would be found in any text, and the searches below, for its presence as well
    // as its absence, would lose their meaning.
    ASSERT_FALSE(hash.empty());
    const std::string inf = dir.file("out.inf");
    const std::string json = dir.file("out.json");
    struct Case {
        const char* name;
        std::vector<std::string> args;  // of the export
        std::string file;               // the document's file; printed when empty
        std::string accessKey;
        bool freshAgent;                // imported into a state directory of its own
    };
    // Of these combinations one must be refused: a printed document, which holds <hidden> for the
    // hash, brought with password access on to an agent that has no stored hash. A file carries
    // the hash itself, and the printing agent still has its own.
    const std::vector<Case> cases = {
        {"INF file, same agent", {"-x", inf}, inf, "1", false},
        {"INF file, fresh agent", {"-x", inf}, inf, "1", true},
        {"JSON file, same agent", {"-j", json}, json, "1", false},
        {"JSON file, fresh agent", {"--json", json}, json, "1", true},
        {"JSON file, password access off, fresh agent", {"-j", json}, json, "0", true},
        {"printed INF, same agent", {"-x"}, "", "1", false},
        {"printed JSON, same agent", {"--stdout"}, "", "1", false},
        {"printed JSON, password access off, same agent", {"-j"}, "", "0", false},
        {"printed JSON, fresh agent", {"--stdout"}, "", "1", true},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The counter gives each case its own directory names, so no case finds settings that
        // another one left behind.
        ++n;
        // From here to the end of the iteration the program works on this directory. The guard is
        // released with the scope, also when the case ends early through continue.
        OrvaneTest::ScopedStateDirectory writer(dir.file("writer-" + std::to_string(n)));
        writeText(dir.file("in.json"), jsonDocument(R"({"Network":{"Destination1Host":"192.0.2.9"},)"
                                                    R"("Remote":{"AccessKey":")" + c.accessKey +
                                                    R"(","AccessKeyAuth":")" + hash + R"("}})"));
        ASSERT_EQ(runInProcess({"-p", dir.file("in.json")}).exitCode, 0);

        const ProgramRun exported = runInProcess(c.args);
        ASSERT_EQ(exported.exitCode, 0) << exported.err;
        EXPECT_EQ(exported.err.find(hash), std::string::npos);
        // Either the captured output or the file; from here on both kinds of document take the
        // same path through the test.
        std::string document = c.file.empty() ? exported.out : readText(c.file);
        if (c.file.empty()) {
            // A printed document is the document alone; what the INF export learnt of the service is
            // a notice on the error stream.
            EXPECT_EQ(document.rfind(c.args.front() == "-x" ? "[Setup]\n" : "{", 0), 0u) << document;
            if (c.args.front() == "-x") {
                EXPECT_EQ(exported.err, kNoServiceWarning);
            }
            EXPECT_NE(document.find("<hidden>"), std::string::npos) << document;
            EXPECT_EQ(document.find(hash), std::string::npos);
        } else {
            EXPECT_NE(document.find(hash), std::string::npos) << document;
            EXPECT_EQ(document.find("<hidden>"), std::string::npos) << document;
            EXPECT_EQ(exported.out.find(hash), std::string::npos);
            struct stat info {};
            ASSERT_EQ(::stat(c.file.c_str(), &info), 0);
            EXPECT_EQ(info.st_mode & 0777, 0600u);
        }
        // The name has no extension, so the import has nothing but the content to tell INF from
        // JSON by.
        writeText(dir.file("back"), document);

        // Set up only after the export, so that the document comes from the writer's state. It is
        // declared after the writer and therefore released before it, which undoes the two
        // directories in reverse order.
        std::optional<OrvaneTest::ScopedStateDirectory> freshAgent;
        if (c.freshAgent) {
            freshAgent.emplace(dir.file("fresh-" + std::to_string(n)));
        }
        // Opened after the export, so what it is searched for next stems from the import. An entry
        // of PasswordAuth::SetFromString would mean that the placeholder had been handed to the
        // hash reader.
        OrvaneTest::CryptoTestLog log;
        const ProgramRun imported = runInProcess({"-p", dir.file("back")});
        EXPECT_FALSE(log.contains("PasswordAuth::SetFromString")) << imported.err;
        // The single refused combination; the cases after this branch all have to import without a
        // remark.
        if (c.file.empty() && c.freshAgent) {
            EXPECT_EQ(imported.exitCode, 1);
            EXPECT_EQ(imported.err, "Invalid setting(s): Remote.AccessKeyAuth: no password hash while "
                                    "Remote.AccessKey is 1, so no login could succeed; the console's password is "
                                    "set on its access page\n");
            continue;
        }
        ASSERT_EQ(imported.exitCode, 0) << imported.err;
        // Nothing was replaced or dropped on the way in.
        EXPECT_EQ(imported.err, "Import Complete.\n");
        // Reads the settings of the agent that did the import: the fresh directory if there is
        // one, the writer's otherwise.
        const pt::ptree shown = parseJson(runInProcess({"--stdout"}).out);
        EXPECT_EQ(value(shown, "Configuration/Network/Destination1Host"), "192.0.2.9");
        EXPECT_EQ(value(shown, "Configuration/Remote/AccessKey"), c.accessKey);
        if (c.accessKey == "0") {
            // Turned on, password access opens with the password the document kept.
            OrvaneTest::RegistrySeed(Velto::localSettingsKeyPath(), "Remote").dword("AccessKey", 1);
        }
        // The decisive check: a stored hash could look right and still not fit. The console has to
        // accept the original password, although a printed document showed no more than <hidden>
        // in its place.
        EXPECT_TRUE(OrvaneTest::hiveConsoleTakesPassword(password));
    }
}

// What the agent exports imports again, on itself and on a fresh agent: a stored log source or filter
// the agent skips (one it cannot take, one behind a gap in the numbering) is left out of the document,
// the entries after it are numbered on with their uuids (and with them their read positions), and
// standard error names each one left out and why; a printed document is the document alone. A section
// whose every entry is left out is still no plain value: a JSON document writes each section as an
// object, as a reader that goes by its form expects.
TEST(ProgramEntryImport, TheAgentsOwnExportLeavesOutWhatItSkipsAndImportsOnItselfAndOnAFreshAgent)
{
    OrvaneTest::TempDir dir;
    // The quotes are plain here, because these texts go straight into the hive and not through a
    // JSON document. The short uuids name the entries, so that one can be recognised after it has
    // been given a new number.
    const auto source = [](const std::string& logval, const std::string& dir, const std::string& uuid) {
        return "logtype=12logval=\"" + logval + "\"linetype=0lineval=\"1\"watchtype=0watchval=\"1\"dirfilter=\"" +
               dir + "\"filefilter=\"*.log\"features=0state=1uuid=" + uuid;
    };
    const auto filter = [](const std::string& match, const std::string& uuid, const char* regex = "0") {
        return "criticality=1,6,6,6,3,3,0,0,0,0match=\"" + match + "\"regex=" + regex + "state=1uuid=" + uuid;
    };
    const std::string inf = dir.file("out.inf");
    const std::string json = dir.file("out.json");
    struct Case {
        const char* name;
        std::vector<std::string> args;  // of the export
        std::string file;               // the document's file; printed when empty
        bool freshAgent;
        bool everyFilterSkipped;        // the one stored filter is one the agent cannot take
    };
    // Covers both formats, to a file and printed, on the same agent and on a fresh one, and then
    // with a Filter section that ends up empty, where a JSON writer could easily produce "" for
    // the section in place of {}.
    const std::vector<Case> cases = {
        {"JSON file, same agent", {"-j", json}, json, false, false},
        {"JSON file, fresh agent", {"-j", json}, json, true, false},
        {"INF file, same agent", {"-x", inf}, inf, false, false},
        {"INF file, fresh agent", {"-x", inf}, inf, true, false},
        {"printed JSON, fresh agent", {"-j"}, "", true, false},
        {"printed INF, same agent", {"-x"}, "", false, false},
        {"every filter skipped, JSON file, same agent", {"-j", json}, json, false, true},
        {"every filter skipped, printed JSON, fresh agent", {"-j"}, "", true, true},
        {"every filter skipped, INF file, fresh agent", {"-x", inf}, inf, true, true},
        {"every filter skipped, printed INF, same agent", {"-x"}, "", false, true},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ++n;
        OrvaneTest::ScopedStateDirectory writer(dir.file("writer-" + std::to_string(n)));
        // Supplies a complete configuration, over which the entries below are then seeded. The
        // entry counts at the end hold only while the demo file brings no further log sources or
        // filters.
        ASSERT_EQ(runInProcess({"-p", OrvaneTest::demoConfigurationPath()}).exitCode, 0);
        if (c.everyFilterSkipped) {
            // Stored directly in the hive, since an import would refuse this filter: "(" with
            // regex 1 does not compile. The sound log source beside it shows that only the
            // affected section becomes empty.
            OrvaneTest::RegistrySeed(Velto::localSettingsKeyPath(), "Log").text("Log1", source("MyApp", "/a", "d1"));
            OrvaneTest::RegistrySeed(Velto::localSettingsKeyPath(), "Filter").text("Filter1", filter("(", "f1", "1"));
        } else {
            // Log2 has a blank in its log-type name and is skipped, but its number exists, so the
            // reading goes on to Log3. Log4 is missing, which ends the reading ahead of Log5. What
            // remains are the entries d1 and d3, exported as Log1 and Log2.
            OrvaneTest::RegistrySeed(Velto::localSettingsKeyPath(), "Log")
                .text("Log1", source("MyApp", "/a", "d1"))
                .text("Log2", source("My App", "/b", "d2"))
                .text("Log3", source("MyApp", "/c", "d3"))
                .text("Log5", source("MyApp", "/e", "d5"));
            // Filter2 is missing, so Filter1 alone is exported and Filter3 is reported as lying
            // behind the gap.
            OrvaneTest::RegistrySeed(Velto::localSettingsKeyPath(), "Filter")
                .text("Filter1", filter("*a*", "f1"))
                .text("Filter3", filter("*c*", "f3"));
        }

        const ProgramRun exported = runInProcess(c.args);
        ASSERT_EQ(exported.exitCode, 0) << exported.err;
        const std::string told = exported.err;
        // The notices ending in "(" are checked only up to where the reason starts; those about a
        // gap are matched to the end of their line.
        const std::vector<std::string> leftOut =
            c.everyFilterSkipped
                ? std::vector<std::string>{"Filter.Filter1 is left out: it is not a filter the agent can take ("}
                : std::vector<std::string>{
                      "Log.Log2 is left out: it is not a log source the agent can take (",
                      "Log.Log5 is left out: it is behind a gap in the numbering (no layer holds Log.Log4): "
                      "it is not followed\n",
                      "Filter.Filter3 is left out: it is behind a gap in the numbering (no layer holds "
                      "Filter.Filter2): it is not applied\n"};
        for (const auto& line : leftOut) {
            EXPECT_NE(told.find(line), std::string::npos) << told;
        }
        const std::string document = c.file.empty() ? exported.out : readText(c.file);
        if (c.file.empty()) {
            EXPECT_EQ(document.rfind(c.args.front() == "-x" ? "[Setup]\n" : "{", 0), 0u) << document;
            // The notices belong on the error stream. Inside a printed document they would make it
            // unreadable for the import that follows.
            EXPECT_EQ(document.find("is left out"), std::string::npos);
        } else {
            EXPECT_TRUE(exported.out.empty()) << exported.out;
        }
        if (c.args.front() == "-j") {
            // Only for JSON, as the scan knows nothing of the INF form. It works on the text
            // because the parsed tree shows "" and {} alike.
            EXPECT_EQ(sectionsNotWrittenAsObjects(document), std::vector<std::string>()) << document;
        }
        EXPECT_EQ(document.find("My App"), std::string::npos) << document;
        EXPECT_EQ(document.find("match=\"(\""), std::string::npos) << document;
        writeText(dir.file("back"), document);

        std::optional<OrvaneTest::ScopedStateDirectory> freshAgent;
        if (c.freshAgent) {
            freshAgent.emplace(dir.file("fresh-" + std::to_string(n)));
        }
        // An exit code of 0 with the bare success line means the import found nothing to object
        // to; a skipped entry that had been exported after all would be refused at this point.
        const ProgramRun imported = runInProcess({"-p", dir.file("back")});
        ASSERT_EQ(imported.exitCode, 0) << imported.err;
        EXPECT_EQ(imported.err, "Import Complete.\n");
        const std::string printed = runInProcess({"--stdout"}).out;
        EXPECT_EQ(sectionsNotWrittenAsObjects(printed), std::vector<std::string>()) << printed;
        const pt::ptree shown = parseJson(printed);
        EXPECT_EQ(value(shown, "Configuration/Log/Log1"), source("MyApp", "/a", "d1"));
        if (c.everyFilterSkipped) {
            EXPECT_EQ(shown.get_child("Configuration.Log").size(), 1u);
            // The empty tree given as default lets a missing section count as an empty one; both
            // mean that no filter came through.
            EXPECT_EQ(shown.get_child("Configuration.Filter", pt::ptree()).size(), 0u);
            continue;
        }
        EXPECT_EQ(shown.get_child("Configuration.Log").size(), 2u);
        // The uuid d3 under the name Log2 proves that the third stored source moved up as it was,
        // and was not replaced or given a new identity.
        EXPECT_EQ(value(shown, "Configuration/Log/Log2"), source("MyApp", "/c", "d3"));
        EXPECT_EQ(shown.get_child("Configuration.Filter").size(), 1u);
        EXPECT_EQ(value(shown, "Configuration/Filter/Filter1"), filter("*a*", "f1"));
    }
}

TEST(ProgramEntryImport, ImportsThatCannotBeReadFail)
{
    OrvaneTest::TempDir dir;
    ASSERT_EQ(runInProcess({"-p", OrvaneTest::demoConfigurationPath()}).exitCode, 0);
    const std::string before = registryDump(Velto::localSettingsKeyPath());
    // Broken as JSON and as INF, so both readers have to give up on it.
    writeText(dir.file("garbage.txt"), "neither = [JSON\nnor INF]\n");

    for (const std::string& path : {std::string(), dir.file("missing.json"), dir.file("garbage.txt")}) {
        SCOPED_TRACE(path);
        const ProgramRun run = runInProcess({"--import", path});
        EXPECT_EQ(run.exitCode, 1);
        EXPECT_EQ(run.err.find("Import Complete."), std::string::npos);
        if (path.empty()) {
            // An empty path fails without any message, in contrast to a missing or unreadable
            // file; the exit code alone tells the caller.
            EXPECT_TRUE(run.err.empty()) << run.err;
        } else {
            // Two lines: of a missing file one for each attempt; of a text that is not JSON the INF
            // reader's and the verdict that it is neither.
            EXPECT_EQ(run.err.rfind("Failed to import settings: ", 0), 0u) << run.err;
            // The newline in front makes this match a later line, so one message by itself is not
            // enough; the check above has already matched the first.
            EXPECT_NE(run.err.find("\nFailed to import settings: "), std::string::npos) << run.err;
        }
    }
    EXPECT_EQ(registryDump(Velto::localSettingsKeyPath()), before);
}

// The settings section of a document as it can be compared between agents: every export re-keys the
// encrypted values under a fresh agent key.
pt::ptree comparableSettings(const std::string& printed)
{
    // parseJson returns a temporary, and get_child a reference into it. Copying in the same
    // statement gives a tree that outlives the temporary and can be edited freely.
    pt::ptree configuration = parseJson(printed).get_child("Configuration");
    configuration.get_child("Config").erase("AgentKey");
    for (auto& section : configuration) {
        // The header has no increment because erase already returns the following entry; advancing
        // again would skip a key after each one removed.
        for (auto key = section.second.begin(); key != section.second.end();) {
            const std::string& name = key->first;
            // Tests for the ending "AuthKey", 7 characters long. The length comes first, as size()
            // - 7 would wrap around for a shorter name. KOV1AuthKey and Destination1TLSAuthKey are
            // dropped, while AccessKeyAuth does not end that way and stays in the comparison.
            const bool encrypted = name.size() >= 7 && name.compare(name.size() - 7, 7, "AuthKey") == 0;
            key = encrypted ? section.second.erase(key) : std::next(key);
        }
    }
    return configuration;
}

// The WARNING (and worse) records of a log.
std::vector<std::string> warningsOf(const OrvaneTest::CryptoTestLog& log)
{
    // Lowest severity that counts in the log's numeric scale, where a higher number is worse;
    // hence the >= below.
    constexpr int kWarning = 3;
    std::vector<std::string> lines;
    for (const auto& record : log.records()) {
        if (record.severity >= kWarning) {
            lines.push_back(record.message);
        }
    }
    return lines;
}

// Every value an agent writes into a document, as INF or JSON, to a file or printed, reads back on a
// fresh agent as the same value with nothing repaired: the delimiters a space, a tab, a double quote
// and the others among them.
TEST(ProgramEntryImport, EveryValueComesBackThroughEveryKindOfDocument)
{
    OrvaneTest::TempDir dir;
    // Each call ends with a comma, so calls can simply be strung together; the last comma is
    // removed before the text goes into the document. The delimiter must already be in JSON form,
    // and the host ends in the entry's number, which keeps the destinations distinct.
    const auto destination = [](int n, const std::string& format, const std::string& delimiter) {
        const std::string prefix = "\"Destination" + std::to_string(n);
        return prefix + "Host\":\"192.0.2." + std::to_string(n) + "\"," + prefix + "Format\":\"" + format + "\"," +
               prefix + "Delimiter\":\"" + delimiter + "\",";
    };
    // The file names contain a blank, as in "out 1.log", so the documents have to preserve a space
    // inside a path as well as the delimiters.
    const auto fileOutput = [&dir](int n, const std::string& delimiter) {
        const std::string prefix = "\"FileOutput" + std::to_string(n);
        return prefix + "FileName\":\"" + dir.file("out " + std::to_string(n) + ".log") + "\"," + prefix +
               "Format\":\"3\"," + prefix + "Delimiter\":\"" + delimiter + "\",";
    };
    std::string network = destination(1, "1", " ") + destination(2, "0", "\\t") + destination(3, "3", "\\\"") +
                          destination(4, "1", ",") + destination(5, "3", "|") + destination(6, "3", "=") +
                          destination(7, "3", ";") + destination(8, "3", "\\\\") + fileOutput(1, " ") +
                          fileOutput(2, "\\t") + fileOutput(3, "\\\"");
    // Drops the trailing comma that the last file output left, which JSON does not allow in front
    // of a closing brace.
    network.pop_back();
    writeText(dir.file("in.json"),
              jsonDocument(R"({"Config":{"Delimiter":"\t","HeartBeat":"15"},"Network":{)" + network + "}}"));
    ASSERT_EQ(runInProcess({"-p", dir.file("in.json")}).exitCode, 0);
    const ProgramRun shown = runInProcess({"--stdout"});
    ASSERT_EQ(shown.exitCode, 0) << shown.err;
    // The reference for every case, taken from the agent that made the first import. All later
    // comparisons are against this and not against in.json.
    const pt::ptree original = comparableSettings(shown.out);
    // Checks the reference itself. If the first import had already lost or altered a delimiter,
    // each later trip would agree with the wrong value and the loss would go unnoticed.
    ASSERT_EQ(value(original, "Network/Destination1Delimiter"), " ");
    ASSERT_EQ(value(original, "Network/Destination3Delimiter"), "\"");
    ASSERT_EQ(value(original, "Network/Destination8Delimiter"), "\\");
    ASSERT_EQ(value(original, "Network/FileOutput2Delimiter"), "\t");
    ASSERT_EQ(value(original, "Config/Delimiter"), "\t");

    struct Case {
        const char* name;
        std::vector<std::string> args;  // of the export
        std::string file;               // the document's file; printed when empty
    };
    const std::vector<Case> cases = {
        {"INF file", {"-x", dir.file("out.inf")}, dir.file("out.inf")},
        {"JSON file", {"-j", dir.file("out.json")}, dir.file("out.json")},
        {"printed INF", {"-x"}, ""},
        {"printed JSON", {"-j"}, ""},
        {"settings on standard output", {"--stdout"}, ""},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ++n;
        const ProgramRun exported = runInProcess(c.args);
        EXPECT_EQ(exported.exitCode, 0) << exported.err;
        // Goes on to the next kind of document rather than ending the test, so one failing format
        // does not hide the results of the others.
        if (exported.exitCode != 0) {
            continue;
        }
        const std::string document = c.file.empty() ? exported.out : readText(c.file);
        writeText(dir.file("back"), document);

        // Declared after the export within the iteration, so each document is written by the
        // original agent and read by an agent without settings. Leaving the iteration brings the
        // original state back for the next export.
        OrvaneTest::ScopedStateDirectory freshAgent(dir.file("fresh-" + std::to_string(n)));
        OrvaneTest::CryptoTestLog log;
        const ProgramRun imported = runInProcess({"-p", dir.file("back")});
        EXPECT_EQ(imported.exitCode, 0) << imported.err;
        EXPECT_EQ(imported.err, "Import Complete.\n");
        // An import may succeed and still substitute a value, which it reports as a warning. An
        // empty list therefore means that the values were taken as written.
        EXPECT_EQ(warningsOf(log), std::vector<std::string>());
        const ProgramRun back = runInProcess({"--stdout"});
        ASSERT_EQ(back.exitCode, 0) << back.err;
        EXPECT_EQ(comparableSettings(back.out), original) << back.out;
    }
}

// A document that needs no password (password access off, the hash of an earlier password still
// stored) carries the hash as <hidden> when printed. A fresh agent, having no hash to keep, takes it
// with the hash left empty and one WARNING that names it; with password access on, the document
// needs the hash and is refused by the key's name, the hive as it was.
TEST(ProgramEntryImport, APrintedDocumentThatNeedsNoPasswordComesInWithoutTheHash)
{
    OrvaneTest::FewHashIterations fewIterations;
    OrvaneTest::TempDir dir;
    const std::string hash = PasswordAuth("Console-Pass-1").serialize();
    ASSERT_FALSE(hash.empty());
    struct Case {
        const char* name;
        std::vector<std::string> args;  // of the export
        std::string accessKey;          // as the exporting agent has it
    };
    const std::vector<Case> cases = {
        {"printed JSON", {"-j"}, "0"},
        {"settings on standard output", {"--stdout"}, "0"},
        {"printed INF", {"-x"}, "0"},
        {"printed JSON, password access on", {"-j"}, "1"},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ++n;
        OrvaneTest::ScopedStateDirectory writer(dir.file("writer-" + std::to_string(n)));
        // A password set, then "Require a password" unticked: the hash stays stored.
        writeText(dir.file("in.json"), jsonDocument(R"({"Network":{"Destination1Host":"192.0.2.9"},)"
                                                    R"("Remote":{"AccessKey":"1","AccessKeyAuth":")" +
                                                    hash + R"("}})"));
        ASSERT_EQ(runInProcess({"-p", dir.file("in.json")}).exitCode, 0);
        // Changes the switch directly in the hive after the import, so the hash stored a moment
        // ago remains beside it. Importing "0" in the first place would not reproduce an agent
        // whose password access was turned off later. For the last case it writes 1 again.
        OrvaneTest::RegistrySeed(Velto::localSettingsKeyPath(), "Remote").dword("AccessKey", std::stoul(c.accessKey));
        const ProgramRun exported = runInProcess(c.args);
        ASSERT_EQ(exported.exitCode, 0) << exported.err;
        // The printed document marks that a hash exists without showing it; the two checks
        // together rule out both leaving it out silently and revealing it.
        EXPECT_NE(exported.out.find("<hidden>"), std::string::npos) << exported.out;
        EXPECT_EQ(exported.out.find(hash), std::string::npos);
        writeText(dir.file("back"), exported.out);

        OrvaneTest::ScopedStateDirectory freshAgent(dir.file("fresh-" + std::to_string(n)));
        // State of the fresh agent before it has imported anything, for the refused case to be
        // compared with.
        const std::string before = registryDump(Velto::localSettingsKeyPath());
        OrvaneTest::CryptoTestLog log;
        const ProgramRun imported = runInProcess({"-p", dir.file("back")});
        // Collected right after the import, so that the later --stdout run cannot add to the list.
        const auto warnings = warningsOf(log);
        if (c.accessKey == "1") {
            EXPECT_EQ(imported.exitCode, 1);
            EXPECT_EQ(imported.err.rfind("Invalid setting(s): Remote.AccessKeyAuth: ", 0), 0u) << imported.err;
            EXPECT_EQ(registryDump(Velto::localSettingsKeyPath()), before);
            // Nothing was taken, so nothing was left empty.
            for (const auto& warning : warnings) {
                EXPECT_EQ(warning.rfind("Import: ", 0), std::string::npos) << warning;
            }
            continue;
        }
        ASSERT_EQ(imported.exitCode, 0) << imported.err;
        EXPECT_EQ(imported.err, "Import Complete.\n");
        // Exactly one: the dropped hash has to be reported, and nothing else in the document may
        // have needed a replacement.
        ASSERT_EQ(warnings.size(), 1u) << ::testing::PrintToString(warnings);
        EXPECT_EQ(warnings[0].rfind("Import: Remote.AccessKeyAuth: \"<hidden>\" was replaced by \"\" (", 0), 0u)
            << warnings[0];
        const pt::ptree shown = parseJson(runInProcess({"--stdout"}).out);
        EXPECT_EQ(value(shown, "Configuration/Network/Destination1Host"), "192.0.2.9");
        EXPECT_EQ(value(shown, "Configuration/Remote/AccessKey"), "0");
        // Accepts an empty value as well as none at all, since either leaves the agent without a
        // hash. What must not be there is the literal <hidden>.
        EXPECT_EQ(OrvaneTest::registryText(Velto::localSettingsKeyPath(), "Remote", "AccessKeyAuth").value_or(""),
                  "");
    }
}

// ----- INF export ---------------------------------------------------------------------------------

TEST(ProgramEntryInfExport, InfExportAndImportRoundTripWithTheLocalSystemAccount)
{
    OrvaneTest::TempDir dir;
    ASSERT_EQ(runInProcess({"-p", OrvaneTest::demoConfigurationPath()}).exitCode, 0);
    const ProgramRun exported = runInProcess({"-x", dir.file("out.inf")});
    ASSERT_EQ(exported.exitCode, 0) << exported.err;
    EXPECT_TRUE(exported.out.empty()) << exported.out;
    EXPECT_EQ(exported.err, kNoServiceWarning);  // and no prompt
    const std::string document = readText(dir.file("out.inf"));
    EXPECT_EQ(document.rfind("[Setup]\n", 0), 0u) << document;
    // Without a service record the export falls back to LocalSystem, an account that has no
    // password: the entry is empty and nobody is asked for one.
    EXPECT_EQ(infServiceValue(document, "Account"), "LocalSystem");
    EXPECT_EQ(infServiceValue(document, "Password"), "");
    EXPECT_NE(document.find("\nInstalled=0\n"), std::string::npos);
    struct stat info {};
    ASSERT_EQ(::stat(dir.file("out.inf").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);

    // Sets HeartBeat to 30 so that the 60 found at the end can only have come from the INF
    // document.
    writeText(dir.file("other.json"), jsonDocument(R"({"Config":{"HeartBeat":"30"}})"));
    ASSERT_EQ(runInProcess({"-p", dir.file("other.json")}).exitCode, 0);

    // The same -p option reads both formats; nothing on the command line says that this one is
    // INF.
    const ProgramRun imported = runInProcess({"-p", dir.file("out.inf")});
    ASSERT_EQ(imported.exitCode, 0) << imported.err;
    EXPECT_EQ(imported.err, "Import Complete.\n");

    const pt::ptree shown = parseJson(runInProcess({"--stdout"}).out);
    EXPECT_EQ(value(shown, "Configuration/Network/Destination1Host"), "127.0.0.1");
    EXPECT_EQ(value(shown, "Configuration/Network/Destination1Port"), "5514");
    EXPECT_EQ(value(shown, "Configuration/Config/HeartBeat"), "60");
}

TEST(ProgramEntryInfExport, InfExportWithoutPathWritesToStandardOutput)
{
    const ProgramRun run = runInProcess({"-x"});
    ASSERT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(run.out.rfind("[Setup]\n", 0), 0u) << run.out;
    EXPECT_EQ(run.err, kNoServiceWarning);
    // Matches the section and its two entries as consecutive lines, which pins their order and the
    // quoting of the empty password.
    EXPECT_NE(run.out.find("\n[Service]\nAccount=\"LocalSystem\"\nPassword=\"\"\n"), std::string::npos);
    EXPECT_NE(run.out.find("\n[Config]\n"), std::string::npos);
    // With LocalSystem there is no account password to encrypt, so there is no encryption password
    // and no key to hand out.
    EXPECT_EQ(run.out.find("Installation Key"), std::string::npos);
}

TEST(ProgramEntryInfExport, InfExportReportsWhatItLearntOfTheService)
{
    struct Case {
        const char* name;
        std::string account;
        Velto::Platform::DWORD type;
        std::string line;
    };
    // The second record holds the account name but with a type that is not text. The query fails,
    // and the export still succeeds with LocalSystem and a warning giving the error code. That
    // differs from having no record, which has the warning of its own used in the other tests.
    const Case cases[] = {
        {"installed as LocalSystem", "LocalSystem", Velto::Platform::REG_SZ, "Got Service Account: LocalSystem\n"},
        {"unreadable record", "LocalSystem", Velto::Platform::REG_DWORD,
         "WARNING: Unable to query the service parameter, will use 'LocalSystem' as 'Orvane' service account: "
         "error code 0xd\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        installServiceRecord(c.account, c.type);
        const ProgramRun run = runInProcess({"-x"});
        EXPECT_EQ(run.exitCode, 0);
        EXPECT_EQ(run.out.rfind("[Setup]\n", 0), 0u) << run.out;
        EXPECT_EQ(infServiceValue(run.out, "Account"), "LocalSystem");
        EXPECT_EQ(run.err, c.line);
    }
}

TEST(ProgramEntryInfExport, InfExportForAServiceAccountEncryptsItsPassword)
{
    OrvaneTest::TempDir dir;
    // An account other than LocalSystem makes the export ask for two passwords: one to encrypt
    // with, then that of the account.
    installServiceRecord(".\\svc-orvane");
    const std::string mask = Velto::CipherDefaults::infExportMask;
    // A mistyped confirmation is asked again; then the account password.
    const std::string input = "Encrypt-Me-1\nEncrypt-Me-2\nEncrypt-Me-1\nEncrypt-Me-1\nSvc-Pass\nSvc-Pass\n";

    // Runs the same dialogue twice. The destination decides where the installation key goes:
    // standard output when the document is a file, the error stream when the document itself is
    // printed.
    for (const std::string& path : {dir.file("svc.inf"), std::string()}) {
        SCOPED_TRACE(path.empty() ? "to standard output" : "to a file");
        const ProgramRun run =
            runInProcess(path.empty() ? std::vector<std::string>{"--export"} : std::vector<std::string>{"-x", path},
                         input);
        ASSERT_EQ(run.exitCode, 0) << run.err;
        const std::string document = path.empty() ? run.out : readText(path);

        EXPECT_EQ(run.err.rfind("Got Service Account: .\\svc-orvane\n", 0), 0u) << run.err;
        EXPECT_EQ(infServiceValue(document, "Account"), ".\\svc-orvane");
        const std::string password = infServiceValue(document, "Password");
        // The account password is sealed under a key derived from the encryption password typed in
        // and the mask. "Encrypt-Me-1" opening it shows that the pair accepted in the second round
        // was used, and not the mismatched first one.
        EXPECT_EQ(decrypt(password, Velto::deriveKey("Encrypt-Me-1", 32, mask)), "Svc-Pass");

        // Printed after the document, the key is a notice; after a file export, what is printed.
        const std::string& keyOut = path.empty() ? run.err : run.out;
        if (path.empty()) {
            EXPECT_EQ(run.out.rfind("[Setup]\n", 0), 0u) << run.out;
            EXPECT_EQ(run.out.find("Installation Key"), std::string::npos) << run.out;
        }
        const std::string keyLine = "\n\nYour Installation Key is: ";
        const auto at = keyOut.find(keyLine);
        ASSERT_NE(at, std::string::npos) << keyOut;
        // Everything after the label up to the closing newline. It is cut out here and not by the
        // helper because the key may be on either stream.
        const std::string installationKey = keyOut.substr(at + keyLine.size(), keyOut.size() - at - keyLine.size() - 1);
        EXPECT_EQ(keyOut.back(), '\n');
        // Second link of the chain: the installation key is the encryption password, sealed under
        // a key derived from the built-in base text and the mask. Whoever holds base and mask
        // recovers the encryption password from it, and with that the account password from the
        // document.
        EXPECT_EQ(decrypt(installationKey,
                          Velto::deriveKey(Velto::CipherDefaults::installationKeyBase, 32, mask)),
                  "Encrypt-Me-1");

        // The prompts go to the error stream; neither password is ever shown.
        EXPECT_NE(run.err.find("Please enter the Encryption Password for sensitive information: "), std::string::npos);
        EXPECT_NE(run.err.find("Passwords do not match!"), std::string::npos);
        EXPECT_NE(run.err.find("Please enter the Service Account password for 'Orvane' : "), std::string::npos);
        // "Encrypt-Me" is the common beginning of both passwords typed at the first prompt, so the
        // mistyped one is covered by the same search.
        for (const char* secret : {"Encrypt-Me", "Svc-Pass"}) {
            EXPECT_EQ(run.out.find(secret), std::string::npos);
            EXPECT_EQ(run.err.find(secret), std::string::npos);
            EXPECT_EQ(document.find(secret), std::string::npos);
        }
    }
}

TEST(ProgramEntryInfExport, InfExportTakesItsKeysFromTheLocalSettings)
{
    OrvaneTest::TempDir dir;
    installServiceRecord(".\\svc-orvane");
    ASSERT_EQ(runInProcess({"-p", OrvaneTest::demoConfigurationPath()}).exitCode, 0);
    // A policy layer's copy is not taken, even though the policy layer itself is read.
    const std::string policy = Velto::superGroupPolicyKeyPath(true);
    OrvaneTest::RegistrySeed(policy, "Network").dword("SyslogPriority", 5);
    // HeartBeat 45 differs from the 60 of the demo file and has to appear in the document, which
    // proves that this layer is read. Only then does it mean something that its two secret values
    // are not used.
    OrvaneTest::RegistrySeed(policy, "Config")
        .dword("HeartBeat", 45)
        .text(Velto::LocalSecretKey::InfExportMask, std::string(64, 'B'))
        .text(Velto::LocalSecretKey::InstallationKeyBase, "Policy-Base-Text");
    OrvaneTest::RegistrySeed(Velto::localSettingsKeyPath(), "Config")
        .text(Velto::LocalSecretKey::InfExportMask, kLocalInfMask)
        .text(Velto::LocalSecretKey::InstallationKeyBase, kLocalInstallationText);
    // Four lines this time: each password is entered and confirmed correctly at the first attempt.
    const std::string input = "Encrypt-Me-1\nEncrypt-Me-1\nSvc-Pass\nSvc-Pass\n";

    OrvaneTest::CryptoTestLog log;
    // Runs at the trace level so that the settings are dumped to the log; the searches at the end
    // then cover the most talkative output.
    const ProgramRun run = runInProcess({"-d", "trace", "-x", dir.file("svc.inf")}, input);
    ASSERT_EQ(run.exitCode, 0) << run.err;
    const std::string document = readText(dir.file("svc.inf"));
    EXPECT_NE(document.find("\nHeartBeat=45\n"), std::string::npos) << document;

    // Password and installation key open with the local values, and with nothing else.
    const std::string password = infServiceValue(document, "Password");
    EXPECT_EQ(decrypt(password, Velto::deriveKey("Encrypt-Me-1", 32, kLocalInfMask)), "Svc-Pass");
    // The counter-check with the built-in mask: without it, a result independent of the mask would
    // pass the line above.
    EXPECT_NE(decrypt(password, Velto::deriveKey("Encrypt-Me-1", 32, Velto::CipherDefaults::infExportMask)),
              "Svc-Pass");
    const std::string installationKey = printedInstallationKey(run.out);
    EXPECT_EQ(decrypt(installationKey, Velto::deriveKey(kLocalInstallationText, 32, kLocalInfMask)), "Encrypt-Me-1");
    // Swaps one part at a time, then both: built-in base with local mask, local base with built-in
    // mask, and the policy layer's pair. None may open the key, so both parts must have come from
    // the local settings.
    for (const auto& [base, mask] : std::vector<std::pair<std::string, std::string>>{
             {Velto::CipherDefaults::installationKeyBase, kLocalInfMask},
             {kLocalInstallationText, Velto::CipherDefaults::infExportMask},
             {"Policy-Base-Text", std::string(64, 'B')}}) {
        EXPECT_NE(decrypt(installationKey, Velto::deriveKey(base, 32, mask)), "Encrypt-Me-1") << base;
    }

    // Neither value is in the document, on the streams or in the log, the settings dump included.
    EXPECT_TRUE(log.contains("Loaded Settings"));
    // The values of the policy layer join the built-in and local ones: though not used, they were
    // read along with that layer and must not be shown either.
    std::vector<std::string> secrets = builtInAndLocalInfSecrets();
    secrets.insert(secrets.end(), {std::string(64, 'B'), "Policy-Base-Text"});
    for (const std::string& secret : secrets) {
        EXPECT_EQ(document.find(secret), std::string::npos) << secret;
        EXPECT_EQ(run.out.find(secret), std::string::npos) << secret;
        EXPECT_EQ(run.err.find(secret), std::string::npos) << secret;
        EXPECT_FALSE(log.contains(secret)) << secret;
    }
    // Even the names of the settings stay out of the document, so it does not tell that local
    // values are in use.
    for (const char* key : {Velto::LocalSecretKey::InfExportMask, Velto::LocalSecretKey::InstallationKeyBase}) {
        EXPECT_EQ(document.find(key), std::string::npos) << key;
    }
}

TEST(ProgramEntryInfExport, InfExportWithTheLocalSystemAccountLeavesTheLocalSecretsOut)
{
    OrvaneTest::RegistrySeed(Velto::localSettingsKeyPath(), "Network").dword("SyslogPriority", 5);
    OrvaneTest::RegistrySeed(Velto::localSettingsKeyPath(), "Config")
        .text(Velto::LocalSecretKey::InfExportMask, kLocalInfMask)
        .text(Velto::LocalSecretKey::InstallationKeyBase, kLocalInstallationText);
    // There is no service record, so the export asks nothing and encrypts no password. The local
    // secrets have no part in it and must not slip in through the ordinary [Config] section.
    const ProgramRun run = runInProcess({"-x"});
    ASSERT_EQ(run.exitCode, 0) << run.err;
    EXPECT_NE(run.out.find("\n[Config]\n"), std::string::npos);
    for (const std::string& secret : builtInAndLocalInfSecrets()) {
        EXPECT_EQ(run.out.find(secret), std::string::npos) << secret;
    }
    for (const char* key : {Velto::LocalSecretKey::InfExportMask, Velto::LocalSecretKey::InstallationKeyBase,
                            Velto::LocalSecretKey::ValueKeyMask}) {
        EXPECT_EQ(run.out.find(key), std::string::npos) << key;
    }
}

TEST(ProgramEntryInfExport, InfExportEndsAtTheEndOfInput)
{
    OrvaneTest::TempDir dir;
    installServiceRecord(".\\svc-orvane");
    // The input ends at three points: before the first password, before its confirmation, and
    // before the confirmation of the account password. An end of input has to finish the export;
    // treated as a mismatch, it would ask again without end.
    for (const std::string input : {"", "Encrypt-Me\n", "Encrypt-Me\nEncrypt-Me\nSvc-Pass\n"}) {
        SCOPED_TRACE(input);
        const ProgramRun run = runInProcess({"-x", dir.file("svc.inf")}, input);
        EXPECT_EQ(run.exitCode, 1);
        // No document may be left behind by an export that was given up, since it would lack the
        // account password it needs.
        EXPECT_FALSE(boost::filesystem::exists(dir.file("svc.inf")));
        EXPECT_EQ(run.out.find("Installation Key"), std::string::npos);
    }
}

// ----- start-up -----------------------------------------------------------------------------------

TEST(ProgramEntryStartUp, EveryStartMovesTheLegacyObjectiveSection)
{
    const std::string local = Velto::localSettingsKeyPath();
    // Two values, so that moving a section is told apart from moving just its first entry.
    OrvaneTest::RegistrySeed(local, "Objective").text("Objective1", "first").text("Objective2", "second");

    // Any start that reads the settings (help only prints and leaves the hive alone).
    ASSERT_EQ(runInProcess({"--stdout"}).exitCode, 0);
    Velto::WinRegistry registry(Velto::Platform::HKEY_LOCAL_MACHINE, local);
    // The old section has to be gone after the move. If it stayed, the next start would find both
    // sections, the situation of the test below.
    EXPECT_FALSE(registry.subKeyExists("Objective"));
    // The values keep their names on the way: Objective1 is found under Filter as Objective1 and
    // is not renumbered to a Filter1.
    EXPECT_EQ(OrvaneTest::registryText(local, "Filter", "Objective1"), std::string("first"));
    EXPECT_EQ(OrvaneTest::registryText(local, "Filter", "Objective2"), std::string("second"));
}

TEST(ProgramEntryStartUp, AnObjectiveSectionBesideFilterIsKept)
{
    const std::string local = Velto::localSettingsKeyPath();
    // A Filter section that already exists is what prevents the move: merging could mix old
    // entries with the current ones.
    OrvaneTest::RegistrySeed(local, "Filter").text("Filter1", "current");
    OrvaneTest::RegistrySeed(local, "Objective").text("Objective1", "legacy");

    ASSERT_EQ(runInProcess({"--stdout"}).exitCode, 0);
    EXPECT_EQ(OrvaneTest::registryText(local, "Filter", "Filter1"), std::string("current"));
    // registryText returns an optional, so this asserts that the value does not exist at all,
    // which is stricter than finding it empty.
    EXPECT_FALSE(OrvaneTest::registryText(local, "Filter", "Objective1"));
    EXPECT_EQ(OrvaneTest::registryText(local, "Objective", "Objective1"), std::string("legacy"));
}

}  // namespace
