// Every page of the real agent's console as an administrator sees it in Debian's headless Chromium at
// 1280x900, 1024x768 and 1280x1024, with something on each: a log source, a filter, a network
// destination and a file destination that have both sent lines. The browser script fails on script
// errors, files not answered 200, hidden elements that show, horizontal overflow, table titles and
// controls that leave their cells, selects that cut their choice short (the destination rows' selects
// with every protocol, format and delimiter chosen), notices without their style, a menu that scrolls
// away, statistics charts without value labels or not named by their groups, and a restart whose
// pages lose their files; it leaves a screenshot of every page in the test output folder.
#include <signal.h>

#include <algorithm>
#include <iostream>
#include <string>

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

#include "tests/e2e/ConsoleEndToEnd.h"

namespace {

using namespace EndToEnd;
namespace fs = boost::filesystem;

constexpr char kPassword[] = "Pages-Pass-1";

class ConsolePagesEndToEnd : public ConsoleAgentTest {
protected:
    ConsolePagesEndToEnd() : ConsoleAgentTest(kPassword), _files(makeDirectory("files"))
    {
        _settings.fileOutput(1, _files + "/events.log", 2, "|")
            .set("Filter", "Filter1",
                 "criticality=1,6,6,6,3,3,0,0,0,0match=\"*\"regex=0state=1uuid=6e2e0000-0000-4000-8000-00000000cccc");
    }

    std::string _files;
};

TEST_F(ConsolePagesEndToEnd, EveryPageLoadsWholeAndFitsTheWindow)
{
    ASSERT_NO_FATAL_FAILURE(requireBrowser());
    ASSERT_NO_FATAL_FAILURE(startAgent());
    // Something on every page: a few lines through both destinations, few enough that the charts'
    // value labels stay below 1000 bytes.
    LogWriter writer(_logs + "/pages.log", "pages");
    ASSERT_TRUE(waitUntil([&] {
        writer.append(1);
        return _collector.waitForLines([](const std::vector<std::string>& lines) { return !lines.empty(); },
                                       std::chrono::seconds(1));
    }));
    ASSERT_TRUE(waitUntil([&] {
        for (const auto& entry : fs::directory_iterator(_files)) {
            if (fs::file_size(entry.path()) > 0) {
                return true;
            }
        }
        return false;
    })) << _agent.output();

    const std::string output = screenshotDirectory();
    const auto run = runBrowserScript("console-pages.mjs", {output}, std::chrono::seconds(900));
    ASSERT_TRUE(run.ended) << run.output;
    EXPECT_EQ(run.exitCode, 0) << run.output;
    EXPECT_TRUE(fs::exists(output + "/page-network.png"));
    EXPECT_TRUE(fs::exists(output + "/page-restart.png"));
    std::cout << run.output << "console page screenshots: " << fs::canonical(output).string() << "/page-*.png" << std::endl;
    EXPECT_EQ(_agent.stop(SIGTERM), 0) << _agent.output();
}

// A file destination whose path is long (96 characters, or more where the scratch directory's own
// path is long) and ends in 60 or more characters without a place to break: at 1024x768 every page
// still fits its window, the path wrapping where it is shown.
class ConsoleLongNamesEndToEnd : public ConsoleAgentTest {
protected:
    ConsoleLongNamesEndToEnd() : ConsoleAgentTest(kPassword)
    {
        const std::string files = makeDirectory("files");
        const std::size_t room = 96 > files.size() + 1 ? 96 - files.size() - 1 : 0;
        std::string name = "archived_agent_events_kept_for_the_collectors_";
        name.resize(std::max<std::size_t>(room, 64) - 4, 'x');
        _path = files + "/" + name + ".log";
        _settings.fileOutput(1, _path, 2, "|");
    }

    std::string _path;
};

TEST_F(ConsoleLongNamesEndToEnd, EveryPageFitsA1024PixelWindowWithALongFilePath)
{
    ASSERT_NO_FATAL_FAILURE(requireBrowser());
    ASSERT_NO_FATAL_FAILURE(startAgent());
    const std::string output = screenshotDirectory();
    const auto run = runBrowserScript("console-long-names.mjs", {_path, output});
    ASSERT_TRUE(run.ended) << run.output;
    EXPECT_EQ(run.exitCode, 0) << _path << "\n" << run.output;
    EXPECT_TRUE(fs::exists(output + "/long-names-eventlog.png"));
    EXPECT_EQ(_agent.stop(SIGTERM), 0) << _agent.output();
}

}  // namespace
