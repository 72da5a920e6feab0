#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "velto/platform/files/Process.h"

namespace {

TEST(ProcessTest, ArgumentsReachTheProgramAsGivenWithoutAShell)
{
    struct Case {
        std::vector<std::string> arguments;
        int status;
    };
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
    EXPECT_EQ(Velto::Platform::runProgram({Velto::Platform::systemWindowsDirectory() + "\\System32\\netsh", "http"},
                                          error),
              -1);
    EXPECT_EQ(error, std::errc::no_such_file_or_directory);
    EXPECT_EQ(Velto::Platform::runProgram({}, error), -1);
    EXPECT_TRUE(error);
}

}  // namespace
