// The log module's sources travel with the settings documents: the demo configuration's log source
// survives an import by the real executable, every export and a second import.
#include <cstdlib>
#include <string>

#include <boost/property_tree/ptree.hpp>
#include <gtest/gtest.h>

#include "fakes/TempDir.h"
#include "tests/orvane/ProgramTestSupport.h"

namespace {

namespace pt = boost::property_tree;

class LogSourceDocuments : public ::testing::Test {
protected:
    OrvaneTest::ProgramRun orvane(const std::vector<std::string>& args)
    {
        // The test mixes runs of the executable with in-process runs and expects both to see the
        // same settings. That is why the executable is given the state directory named in this
        // process's own environment and not one under the temporary directory.
        return OrvaneTest::runExecutable("orvane", args, std::getenv("ORVANE_STATE_DIR"));
    }
    std::string file(const std::string& name) const { return _dir.file(name); }

    // Takes the expected text from the demo document itself, so the test follows a change of that
    // document. The get call has no default and throws if the entry is missing, which fails the
    // test at once.
    static std::string demoLogSource()
    {
        const pt::ptree demo = OrvaneTest::parseJson(OrvaneTest::readText(OrvaneTest::demoConfigurationPath()));
        return demo.get<std::string>("Configuration.Log.Log1");
    }

private:
    OrvaneTest::TempDir _dir;
};

TEST_F(LogSourceDocuments, TheDemoLogSourceSurvivesImportExportAndReimport)
{
    const std::string logSource = demoLogSource();
    // Makes sure there is a real log source to compare. The lookups below fall back to an empty
    // string when the key is missing, and an empty expectation would match that fallback.
    ASSERT_EQ(logSource.rfind("logtype=0", 0), 0u);

    // The import has to come first: the exports that follow write out the settings it left behind.
    const auto imported = orvane({"-p", OrvaneTest::demoConfigurationPath()});
    ASSERT_EQ(imported.exitCode, 0) << imported.err;
    const auto exported = orvane({"-j", file("out.json")});
    ASSERT_EQ(exported.exitCode, 0) << exported.err;
    const pt::ptree document = OrvaneTest::parseJson(OrvaneTest::readText(file("out.json")));
    EXPECT_EQ(document.get<std::string>("Configuration.Log.Log1", ""), logSource);

    const auto toStdout = OrvaneTest::runInProcess({"--stdout"});
    ASSERT_EQ(toStdout.exitCode, 0) << toStdout.err;
    EXPECT_EQ(OrvaneTest::parseJson(toStdout.out).get<std::string>("Configuration.Log.Log1", ""), logSource);

    ASSERT_EQ(OrvaneTest::runInProcess({"-x", file("out.inf")}).exitCode, 0);
    const std::string inf = OrvaneTest::readText(file("out.inf"));
    // The trailing newline is part of the search, so a line with extra text after the log source
    // does not match.
    EXPECT_NE(inf.find("Log1=" + logSource + "\n"), std::string::npos) << inf;

    // The exported document imports again and exports the same log source.
    const auto again = orvane({"-p", file("out.json")});
    ASSERT_EQ(again.exitCode, 0) << again.err;
    // Writes to a new file name, so the comparison below cannot read the first export again by
    // mistake.
    ASSERT_EQ(orvane({"-j", file("again.json")}).exitCode, 0);
    const pt::ptree second = OrvaneTest::parseJson(OrvaneTest::readText(file("again.json")));
    EXPECT_EQ(second.get<std::string>("Configuration.Log.Log1", ""), logSource);

    // So does the INF document.
    ASSERT_EQ(OrvaneTest::runInProcess({"-p", file("out.inf")}).exitCode, 0);
    // An INF import is checked through a JSON export, which lets the same lookup and the same
    // expected text serve both document formats.
    const auto fromInf = OrvaneTest::runInProcess({"--stdout"});
    ASSERT_EQ(fromInf.exitCode, 0) << fromInf.err;
    EXPECT_EQ(OrvaneTest::parseJson(fromInf.out).get<std::string>("Configuration.Log.Log1", ""), logSource);
}

}  // namespace
