/*
 * Launches small system programs and checks how their outcome is reported. runProgram waits and
 * gives back the exit status, or -1 with the error code set when nothing could be run.
 * startProgram returns at once with a number for the running program, which collectProgram takes
 * until it reports that the program's end has been collected. The tests need /bin/sh, /bin/true,
 * /bin/false and /usr/bin/test on the machine.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <thread>

#include <boost/filesystem.hpp>

#include "fakes/TempDir.h"
#include "velto/platform/files/Process.h"

namespace {

TEST(ProcessTest, ArgumentsReachTheProgramAsGivenWithoutAShell)
{
    struct Case {
        std::vector<std::string> arguments;
        int status;
    };
    // The status is the program's own exit code. /usr/bin/test gives 0 when the two strings are
    // equal and 1 when they differ, so "a b" against "a" must give 1.
    const std::vector<Case> cases = {
        {{"/bin/true"}, 0},
        {{"/bin/false"}, 1},
        // Each argument arrives whole: a shell would split, expand or run these.
        {{"/usr/bin/test", "a; false", "=", "a; false"}, 0},
        {{"/usr/bin/test", "$HOME", "=", "$HOME"}, 0},
        {{"/usr/bin/test", "*", "=", "*"}, 0},
        {{"/usr/bin/test", "a b", "=", "a"}, 1},
    };
    for (const auto& c : cases) {
        std::error_code error;
        EXPECT_EQ(Velto::Platform::runProgram(c.arguments, error), c.status) << c.arguments.back();
        EXPECT_FALSE(error) << error.message();
    }
}

TEST(ProcessTest, MissingProgramIsAnError)
{
    std::error_code error;
    // Backslashes are ordinary file name characters on a POSIX system, so this path names no
    // program there.
    EXPECT_EQ(Velto::Platform::runProgram({Velto::Platform::systemWindowsDirectory() + "\\System32\\netsh", "http"},
                                          error),
              -1);
    EXPECT_EQ(error, std::errc::no_such_file_or_directory);
    // An empty list has no program to run and gives the same -1.
    EXPECT_EQ(Velto::Platform::runProgram({}, error), -1);
    EXPECT_TRUE(error);
}

TEST(ProcessTest, AStartedProgramRunsInItsDirectoryWithoutBeingWaitedFor)
{
    OrvaneTest::TempDir dir;
    const std::string out = dir.file("out");
    std::error_code error;
    std::int64_t started = 0;
    // After sh -c the first extra argument becomes $0 and the next $1. The relative name "out"
    // lands in the test's directory only if the shell was started there.
    ASSERT_TRUE(Velto::Platform::startProgram({"/bin/sh", "-c", "pwd > out; echo \"$0 $1\" >> out", "a b", "; c"},
                                              dir.path().string(), error, started))
        << error.message();
    EXPECT_GT(started, 0);
    // Waits at most about 5 seconds (500 times 10 ms), since startProgram returns before the shell
    // has done its work.
    for (int i = 0; i < 500 && !boost::filesystem::exists(out); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // The shell creates the file before pwd has written to it, so its existence does not mean that
    // both lines are there yet.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    std::ifstream text(out);
    std::string first;
    std::string second;
    std::getline(text, first);
    std::getline(text, second);
    // Both sides are resolved because the temporary path may lead through a symbolic link, which
    // pwd can print in either form.
    EXPECT_EQ(boost::filesystem::canonical(first), boost::filesystem::canonical(dir.path()));
    EXPECT_EQ(second, "a b ; c");
    // Its end is collected without waiting; a second call finds nothing left to collect.
    bool collected = false;
    // A false result means the program is still running, so the call is repeated for up to about
    // 10 seconds.
    for (int i = 0; i < 1000 && !collected; ++i) {
        collected = Velto::Platform::collectProgram(started);
        if (!collected) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    EXPECT_TRUE(collected);
    EXPECT_TRUE(Velto::Platform::collectProgram(started));

    std::int64_t missing = 0;
    // A program that does not exist is reported by the start itself, not by a later exit status.
    EXPECT_FALSE(Velto::Platform::startProgram({dir.file("missing")}, dir.path().string(), error, missing));
    EXPECT_EQ(error, std::errc::no_such_file_or_directory);
}

}  // namespace
