// The import tells the administrator about every value of the document that the schema repaired or
// dropped: one WARNING per key, naming its section and key, never showing a secret's value; a clean
// document imports without one. In process and through the real executable.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fakes/CryptoTestLog.h"
#include "fakes/TempDir.h"
#include "tests/orvane/ProgramTestSupport.h"

namespace {

using OrvaneTest::ProgramRun;

// importWarnings compares this with record.severity, so a record of another severity is not
// counted even when its text begins with "Import: ".
constexpr int kWarning = 3;

// The WARNING records of the import's repair report.
std::vector<std::string> importWarnings(const OrvaneTest::CryptoTestLog& log)
{
    std::vector<std::string> lines;
    for (const auto& record : log.records()) {
        // rfind with position 0 can match at the start of the text and nowhere else, so this is a
        // starts-with test. A warning that merely contains "Import: " further on is left out of
        // the count.
        if (record.severity == kWarning && record.message.rfind("Import: ", 0) == 0) {
            lines.push_back(record.message);
        }
    }
    return lines;
}

TEST(ImportRepairWarningTest, EachRepairedOrDroppedValueIsReportedOnce)
{
    // The path is written "Section.Key", as the warning prints it, and the value is the raw text
    // from the document. The secret flag decides whether the warning must show that text or
    // "<hidden>" in its place.
    struct Case {
        const char* name;
        std::string configuration;
        std::string path;
        std::string value;
        bool secret;
    };
    // Each row may hold just one value that gets reported, because the loop requires a count of
    // exactly one; put a second bad key into a row of its own. The numbers sit just past a limit:
    // 18446744073709551616 is one more than an unsigned 64-bit integer can hold, 1e309 is above
    // the largest double (about 1.8e308), and 70000 is above the last port, 65535.
    const std::vector<Case> cases = {
        {"negative destination port",
         R"({"Network":{"Destination1Host":"127.0.0.1","Destination1Port":"-1"}})", "Network.Destination1Port", "-1",
         false},
        {"two to the 64th", R"({"Network":{"SyslogPriority":"5"},"Config":{"FileSize":"18446744073709551616"}})",
         "Config.FileSize", "18446744073709551616", false},
        {"beyond a double", R"({"Network":{"SyslogPriority":"5"},"Config":{"HeartBeat":"1e309"}})", "Config.HeartBeat",
         "1e309", false},
        {"junk console addresses", R"({"Network":{"SyslogPriority":"5"},"Remote":{"RestrictIP":"no such host!"}})",
         "Remote.RestrictIP", "no such host!", false},
        {"console port too high", R"({"Network":{"SyslogPriority":"5"},"Remote":{"WebPort":"70000"}})",
         "Remote.WebPort", "70000", false},
        {"short manager key",
         R"({"Network":{"SyslogPriority":"5"},"KOV":{"KOV1IP":"10.0.0.9","KOV1AuthKey":"sh0rt"}})",
         "KOV.KOV1AuthKey", "sh0rt", true},
        {"short destination key",
         R"({"Network":{"Destination1Host":"127.0.0.1","Destination1TLSAuthKey":"sh0rt"}})",
         "Network.Destination1TLSAuthKey", "sh0rt", true},
        // With password access off: on, the import is refused instead.
        {"console password that is no hash",
         R"({"Network":{"SyslogPriority":"5"},"Remote":{"AccessKey":"0","AccessKeyAuth":"NotAHashButASecret"}})",
         "Remote.AccessKeyAuth", "NotAHashButASecret", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        OrvaneTest::TempDir dir;
        OrvaneTest::writeText(dir.file("in.json"), OrvaneTest::jsonDocument(c.configuration));
        // Declared inside the loop and ahead of the run, because the count of one below relies on
        // the records of this case alone.
        OrvaneTest::CryptoTestLog log;
        const ProgramRun run = OrvaneTest::runInProcess({"-p", dir.file("in.json")});
        // A failed ASSERT leaves the whole test, so the remaining rows are not tried; the
        // SCOPED_TRACE name tells which row stopped it.
        ASSERT_EQ(run.exitCode, 0) << run.err;
        const auto warnings = importWarnings(log);
        // The streamed text is built when the check fails, and the list may be empty then, hence
        // the guard before the index. Passing this check is also what makes warnings[0] valid
        // further down.
        ASSERT_EQ(warnings.size(), 1u) << (warnings.empty() ? std::string() : warnings[0]);
        const std::string shown = c.secret ? "<hidden>" : c.value;
        // Compares the start of the message and stops at the quote that opens the replacement,
        // since replacements differ from row to row. For the console port the expected start is:
        // Import: Remote.WebPort: "70000" was replaced by "
        EXPECT_EQ(warnings[0].rfind("Import: " + c.path + ": \"" + shown + "\" was replaced by \"", 0), 0u)
            << warnings[0];
        if (c.secret) {
            // Searches the whole log and the error output, not just the repair warning, so a
            // secret leaked by some other message fails the case too.
            EXPECT_FALSE(log.contains(c.value));
            EXPECT_EQ(run.err.find(c.value), std::string::npos);
        }
    }
}

TEST(ImportRepairWarningTest, ACleanDocumentImportsWithoutAWarning)
{
    // The second pass imports the same document after the first import has finished, so a warning
    // that appears only on a repeated import is caught as well.
    for (int i = 0; i < 2; ++i) {
        OrvaneTest::CryptoTestLog log;
        const ProgramRun run = OrvaneTest::runInProcess({"-p", OrvaneTest::demoConfigurationPath()});
        ASSERT_EQ(run.exitCode, 0) << run.err;
        // Indexing the first element is valid here because the streamed part is evaluated on
        // failure, which means the list is not empty.
        EXPECT_TRUE(importWarnings(log).empty()) << importWarnings(log)[0];
    }
}

TEST(ImportRepairWarningTest, TheExecutableWarnsOnItsStandardError)
{
    OrvaneTest::TempDir dir;
    OrvaneTest::writeText(dir.file("in.json"),
                          OrvaneTest::jsonDocument(R"({"Network":{"SyslogPriority":"5"},"Remote":{"WebPort":"70000"}})"));
    const ProgramRun run = OrvaneTest::runExecutable("orvane", {"-p", dir.file("in.json")}, dir.file("state"));
    ASSERT_EQ(run.exitCode, 0) << run.err;
    // The text after the opening parenthesis is left open, so the wording of the reason may change
    // without breaking this test. The replacement is pinned: 6162 is the product's default console
    // port.
    EXPECT_NE(run.err.find("[---][warning] Import: Remote.WebPort: \"70000\" was replaced by \"6162\" ("), std::string::npos) << run.err;
}

}  // namespace
