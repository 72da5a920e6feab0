// The real orvane executable over the test's own state directory: exit codes, what goes to
// standard output and what to standard error (the agent log included), and the end of input at a
// password prompt without a terminal.
#include <cstdlib>
#include <string>
#include <vector>

#include <boost/filesystem.hpp>
#include <boost/property_tree/ptree.hpp>
#include <boost/regex.hpp>
#include <gtest/gtest.h>

#include "fakes/TempDir.h"
#include "orvane/ProgramEntry.h"
#include "tests/orvane/ProgramTestSupport.h"
#include "velto/platform/WinRegistryApi.h"

namespace {

using OrvaneTest::ProgramRun;
using OrvaneTest::runExecutable;
namespace pt = boost::property_tree;

// Runs of orvane over the test's own state directory (empty when the test starts), which this process
// can prepare through its own hive.
class OrvaneExecutableTest : public ::testing::Test {
protected:
    ProgramRun orvane(const std::vector<std::string>& args, const std::string& inputFile = std::string())
    {
        return runExecutable("orvane", args, stateDir(), inputFile);
    }
    std::string stateDir() const { return std::getenv("ORVANE_STATE_DIR"); }
    std::string file(const std::string& name) const { return _dir.file(name); }

private:
    OrvaneTest::TempDir _dir;
};

// The command line, the documents read and written, and the start against a hive or a state directory
// that cannot be used: three suites over the same runs.
class OrvaneExecutableCommandLine : public OrvaneExecutableTest {};
class OrvaneExecutableDocuments : public OrvaneExecutableTest {};
class OrvaneExecutableStartUp : public OrvaneExecutableTest {};

std::string helpText()
{
    std::ostringstream text;
    text << Orvane::ProgramEntry::makeOptionsDescription() << "\n";
    return text.str();
}

// Where text occurs in the standard error output, or npos.
std::size_t at(const ProgramRun& run, const std::string& text)
{
    return run.err.find(text);
}

TEST_F(OrvaneExecutableCommandLine, HelpFollowsTheVersionLine)
{
    const ProgramRun run = orvane({"--help"});
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_EQ(run.out, helpText());
    EXPECT_EQ(run.out.rfind("Velto Orvane\n\nBrenmoor\nhttps://brenmoor.example\n\nAllowed Options", 0), 0u);
    const boost::regex versionLine("\\[Orvane " ORVANE_VERSION_TEXT "\\]\\[[^]]+\\]\\[---\\]\\[info\\] "
                                   "Orvane version " ORVANE_VERSION_TEXT "-[0-9A-Za-z._-]+\\n");
    EXPECT_TRUE(boost::regex_search(run.err, versionLine)) << run.err;
}

TEST_F(OrvaneExecutableCommandLine, AnUnknownOptionFails)
{
    const ProgramRun run = orvane({"--bogus"});
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_EQ(run.err, "Invalid program argments: unrecognised option '--bogus'\n");
    EXPECT_EQ(run.out, helpText());
}

TEST_F(OrvaneExecutableDocuments, ImportThenExportAsJson)
{
    const ProgramRun imported = orvane({"-p", OrvaneTest::demoConfigurationPath()});
    ASSERT_EQ(imported.exitCode, 0) << imported.err;
    EXPECT_NE(at(imported, "Import Complete.\n"), std::string::npos) << imported.err;
    EXPECT_NE(at(imported, "[---][info] Successfully imported JSON file\n"), std::string::npos) << imported.err;
    EXPECT_TRUE(imported.out.empty()) << imported.out;

    const ProgramRun exported = orvane({"-j", file("out.json")});
    ASSERT_EQ(exported.exitCode, 0) << exported.err;
    const pt::ptree document = OrvaneTest::parseJson(OrvaneTest::readText(file("out.json")));
    EXPECT_EQ(document.get<std::string>("Configuration.Network.Destination1Host"), "127.0.0.1");
    EXPECT_EQ(document.get<std::string>("Configuration.Config.HeartBeat"), "60");
}

TEST_F(OrvaneExecutableDocuments, StandardOutputCarriesOnlyTheDocument)
{
    const ProgramRun run = orvane({"--stdout"});
    ASSERT_EQ(run.exitCode, 0) << run.err;
    const pt::ptree document = OrvaneTest::parseJson(run.out);
    EXPECT_EQ(document.get<std::string>("APIVersion"), "2");
    EXPECT_EQ(document.get_child("Header").get<std::string>("version"), ORVANE_VERSION_TEXT);
    EXPECT_TRUE(document.get_child_optional("Configuration.Config"));
    EXPECT_EQ(run.out.find("[Orvane "), std::string::npos);
}

TEST_F(OrvaneExecutableDocuments, AnInfDocumentImportsAfterTheJsonAttemptFails)
{
    // The document is made in process (the exports are checked there); the executable imports it.
    ASSERT_EQ(OrvaneTest::runInProcess({"-p", OrvaneTest::demoConfigurationPath()}).exitCode, 0);
    ASSERT_EQ(OrvaneTest::runInProcess({"-x", file("out.inf")}).exitCode, 0);

    const ProgramRun imported = orvane({"-p", file("out.inf")});
    ASSERT_EQ(imported.exitCode, 0) << imported.err;
    const auto jsonError = at(imported, "Failed to import settings: ");
    const auto complete = at(imported, "Import Complete.\n");
    const auto logged = at(imported, "[---][info] Successfully imported INF file\n");
    ASSERT_NE(jsonError, std::string::npos) << imported.err;
    ASSERT_NE(complete, std::string::npos) << imported.err;
    ASSERT_NE(logged, std::string::npos) << imported.err;
    EXPECT_LT(jsonError, complete);
    EXPECT_LT(complete, logged);
    EXPECT_EQ(at(imported, "Successfully imported JSON file"), std::string::npos);
}

TEST_F(OrvaneExecutableDocuments, AFailedImportIsLoggedAndFails)
{
    OrvaneTest::writeText(file("bad.json"), OrvaneTest::jsonDocument(R"({"Network":{"Destination1Host":""}})"));
    const ProgramRun run = orvane({"-p", file("bad.json")});
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_NE(at(run, "Invalid setting(s): Cannot Be Empty.\n"), std::string::npos) << run.err;
    EXPECT_NE(at(run, "[---][error] Import failed\n"), std::string::npos) << run.err;
}

TEST_F(OrvaneExecutableStartUp, APasswordPromptEndsAtTheEndOfInput)
{
    using namespace Velto::Platform;
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, "SYSTEM\\CurrentControlSet\\Services\\Orvane", 0, nullptr,
                              REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    const std::string account = ".\\svc-orvane";
    ASSERT_EQ(RegSetValueExA(key, "ObjectName", 0, REG_SZ, reinterpret_cast<const BYTE*>(account.c_str()),
                             static_cast<DWORD>(account.size() + 1)),
              ERROR_SUCCESS);
    RegCloseKey(key);
    // Standard input is /dev/null: no terminal, and nothing to read.
    const ProgramRun run = orvane({"-x", file("svc.inf")});
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_EQ(run.out, "Got Service Account: .\\svc-orvane\n");
    EXPECT_NE(at(run, "Please enter the Encryption Password for sensitive information: "), std::string::npos);
    EXPECT_FALSE(boost::filesystem::exists(file("svc.inf")));
}

TEST_F(OrvaneExecutableStartUp, AnUnreachableServiceManagerLeavesLocalSystem)
{
    // The hive cannot be opened when its database file is a directory.
    boost::filesystem::create_directories(stateDir() + "/registry.db");
    boost::filesystem::permissions(stateDir(), boost::filesystem::owner_all);
    const ProgramRun run = orvane({"-x"});
    EXPECT_EQ(run.out.rfind("WARNING: Unable to connect to Service Manager, will use 'LocalSystem' as 'Orvane' "
                            "service account\n",
                            0),
              0u)
        << run.out;
    EXPECT_EQ(run.out.find("Installation Key"), std::string::npos);
}

TEST_F(OrvaneExecutableStartUp, AStateDirectoryThatCannotBeMadeFailsCleanly)
{
    OrvaneTest::writeText(file("plain-file"), "not a directory\n");
    const ProgramRun run = runExecutable("orvane", {"--stdout"}, file("plain-file") + "/state");
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_NE(at(run, "Orvane: Cannot create state directory "), std::string::npos) << run.err;
    EXPECT_TRUE(run.out.empty()) << run.out;
}

// Every action and its spelling is checked in process; the executable's own exit code and streams once.
TEST_F(OrvaneExecutableCommandLine, AnActionThatIsNotAvailableYetFails)
{
    const ProgramRun run = orvane({});
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_NE(at(run, "Service mode is not available yet\n"), std::string::npos) << run.err;
    EXPECT_TRUE(run.out.empty()) << run.out;
}

}  // namespace
