// The debug log page on the product's site: a started log's file (name, framing, mode), the stored
// directory and minutes, stopping, the checks of a post, and the record lists' colours.
#include <fstream>
#include <sstream>
#include <string>

#include <boost/algorithm/string/predicate.hpp>
#include <boost/filesystem.hpp>
#include <boost/regex.hpp>
#include <gtest/gtest.h>

#include "tests/orvane/console/PageTestSupport.h"
#include "fakes/ManualClock.h"
#include "fakes/TempDir.h"
#include "fakes/TestFiles.h"
#include "orvane/console/pages/DebugLogPage.h"

namespace {

using boost::algorithm::contains;
using OrvaneTest::PageBrowser;

using OrvaneTest::readFile;

// Adds nothing to the shared fixture. The tests below take site(), _service and _config from it.
class DebugLogPageTest : public OrvaneTest::PageTest {};

TEST_F(DebugLogPageTest, StartingWritesATimedLogFileAndStoppingClosesIt)
{
    OrvaneTest::TempDir dir;
    PageBrowser browser(site());
    const auto first = browser.get("/veltolog");
    ASSERT_EQ(first.status, 200);
    EXPECT_TRUE(contains(first.content, "Start Debug Log"));
    EXPECT_TRUE(contains(first.content, "<option value=\"5\" selected>"));

    // This post goes to the same address as the empty one that stops the log further down. What it
    // does depends on whether a log is running.
    const auto start = browser.submit("/veltolog", {{"debug_output_path", dir.path().string()},
                                                    {"debug_output_duration", "10"}});
    ASSERT_EQ(start.status, 302);
    EXPECT_EQ(start.location, "/veltolog");
    // Directory and minutes go to the State section, where the later page finds 10 again and
    // preselects it.
    EXPECT_EQ(_config.lockedGetString(Velto::Section::State, Velto::StateKey::DebugLogPath), dir.path().string());
    EXPECT_EQ(_config.lockedGetNumber(Velto::Section::State, Velto::StateKey::DebugLogDuration), 10u);

    boost::filesystem::path logFile;
    // The directory is fresh, so the log is expected to be its one entry. The loop keeps whichever
    // entry comes last, and an empty path means nothing was written.
    for (const auto& entry : boost::filesystem::directory_iterator(dir.path())) {
        logFile = entry.path();
    }
    ASSERT_FALSE(logFile.empty());
    EXPECT_TRUE(boost::regex_match(logFile.filename().string(),
                                   boost::regex("VeltoDebug_\\d{2}-\\d{2}-\\d{4}_\\d{2}_\\d{2}_\\d{2}\\.log")));
    // Read and write for the owner only. The mask drops any bits above the nine permission bits
    // before the comparison.
    EXPECT_EQ(boost::filesystem::status(logFile).permissions() & 0777, 0600);
    EXPECT_TRUE(boost::algorithm::starts_with(readFile(logFile), "Velto debug log started\n"));

    const auto running = browser.get("/veltolog");
    EXPECT_TRUE(contains(running.content, "Stop Debug Log"));
    EXPECT_TRUE(contains(running.content, "Debug log is running and will finish in "));
    EXPECT_TRUE(contains(running.content, "<option value=\"10\" selected>"));

    // A post without fields, sent while a log runs, stops it. The directory and minutes are not
    // needed for that.
    const auto stop = browser.submit("/veltolog", {});
    ASSERT_EQ(stop.status, 302);
    std::int64_t remaining = 0;
    // The return value tells whether a log is running. The number it fills in is of no interest
    // here.
    EXPECT_FALSE(_service.getDebugLogRemaining(remaining));
    EXPECT_TRUE(boost::algorithm::ends_with(readFile(logFile), "Velto debug log stopped\n"));
    // Stopping leaves the stored minutes alone, so the next start is offered the last choice.
    EXPECT_EQ(_config.lockedGetNumber(Velto::Section::State, Velto::StateKey::DebugLogDuration), 10u);
    EXPECT_TRUE(contains(browser.get("/veltolog").content, "Start Debug Log"));
}

TEST_F(DebugLogPageTest, TheLogFileIsNotOpenedThroughALink)
{
    OrvaneTest::TempDir dir;
    OrvaneTest::ManualClock time{boost::posix_time::time_from_string("2025-03-05 14:07:09")};
    time.setZoneOffset(boost::posix_time::hours(0));
    // The page is built by hand with a fixed clock because the file name has to be known
    // beforehand. 5 March 2025, 14:07:09 at offset zero gives 05-03-2025_14_07_09, day before
    // month.
    const auto page = std::make_unique<Velto::DebugLogPage>(site(), &_service, &_config, time.clock());
    const std::string name = page->debugLogFileName(dir.path().string());
    EXPECT_EQ(name, dir.path().string() + "/VeltoDebug_05-03-2025_14_07_09.log");
    const std::string target = dir.file("elsewhere");
    { std::ofstream(target) << "keep\n"; }
    // The link sits at exactly the name the log would use, so an open that followed it would write
    // into the target.
    boost::filesystem::create_symlink(target, name);
    std::string error;
    EXPECT_FALSE(_service.startDebugLog(name, 1, error));
    EXPECT_TRUE(contains(error, "Cannot enable the debug log : "));
    // The old text must survive whole: neither emptied by the open nor followed by the log's first
    // line.
    EXPECT_EQ(readFile(target), "keep\n");
}

TEST_F(DebugLogPageTest, APostIsCheckedBeforeAnythingStarts)
{
    OrvaneTest::TempDir dir;
    struct Case {
        std::string path;
        std::string minutes;
        const char* message;
    };
    // Each row breaks one rule and keeps the other field valid, so the message can only come from
    // that rule. The missing directory is absolute and gets past the check before it; 20 is a
    // number but not one of the offered minutes.
    const std::vector<Case> cases{
        {"", "5", "No path is specified"},
        {"relative/dir", "5", "is not absolute"},
        {dir.file("missing"), "5", "Directory path does not exist:"},
        {dir.path().string(), "20", Velto::kNotAnOptionMessage},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        PageBrowser browser(site());
        const auto reply = browser.submit("/veltolog", {{"debug_output_path", c.path}, {"debug_output_duration", c.minutes}});
        // A refused post draws the page again with status 200, where an accepted one redirects
        // with 302.
        EXPECT_EQ(reply.status, 200);
        EXPECT_TRUE(contains(reply.content, c.message));
        std::int64_t remaining = 0;
        EXPECT_FALSE(_service.getDebugLogRemaining(remaining));
    }
}

TEST(ColouredSeverityTest, FourSeveritiesHaveTheirColoursAndOthersStayAsTheyAre)
{
    // The four known names match in any case and are shown in capitals. Notice is not one of them:
    // it keeps its spelling and gets black, the colour TRACE has.
    EXPECT_EQ(Velto::colouredSeverity("warning"), "<font color=\"orange\">WARNING</font>");
    EXPECT_EQ(Velto::colouredSeverity("INFO"), "<font color=\"blue\">INFO</font>");
    EXPECT_EQ(Velto::colouredSeverity("Debug"), "<font color=\"brown\">DEBUG</font>");
    EXPECT_EQ(Velto::colouredSeverity("TRACE"), "<font color=\"black\">TRACE</font>");
    EXPECT_EQ(Velto::colouredSeverity("Notice"), "<font color=\"black\">Notice</font>");
}

}  // namespace
