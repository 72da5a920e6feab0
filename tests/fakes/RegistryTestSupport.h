#pragma once
// Helpers of the registry tests: running the orvane-reg executable as another process, pointing this
// process's hive at another state directory, and a key path named after the current test.
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "fakes/TempDir.h"
#include "fakes/TestFiles.h"
#include "velto/platform/registry/WinRegistryApi.h"

extern char** environ;

namespace OrvaneTest {

// Points this process's hive at another state directory for the object's life (the hive is closed and
// opened again there at the next call), so a test can look at how a hive is made in a directory it
// prepared, without starting another process.
class ScopedStateDirectory {
public:
    explicit ScopedStateDirectory(const std::string& path) : _previous(std::getenv("ORVANE_STATE_DIR"))
    {
        ::setenv("ORVANE_STATE_DIR", path.c_str(), 1);
        Velto::Platform::resetRegistryForTests();
    }
    ~ScopedStateDirectory()
    {
        ::setenv("ORVANE_STATE_DIR", _previous.c_str(), 1);
        Velto::Platform::resetRegistryForTests();
    }
    ScopedStateDirectory(const ScopedStateDirectory&) = delete;
    ScopedStateDirectory& operator=(const ScopedStateDirectory&) = delete;

private:
    std::string _previous;
};

// HKLM path below which the current test keeps its keys (named after the test, so a failure shows whose
// keys they are).
inline std::string testKeyPath()
{
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    return std::string("SOFTWARE\\OrvaneTest\\") + info->test_suite_name() + "_" + info->name();
}

inline constexpr auto& readWholeFile = readFile;

struct ToolRun {
    int exitCode = -1;
    std::string out;
    std::string err;
};

// Starts orvane-reg with `args`, its output going to files in `dir`; `stateDir` (when not empty) replaces
// ORVANE_STATE_DIR. Returns the child's pid, or -1.
inline pid_t startTool(const std::vector<std::string>& args, const TempDir& dir, const std::string& tag,
                       const std::string& stateDir = "")
{
    std::vector<std::string> argv{ORVANE_BIN_DIR "/orvane-reg"};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> argp;
    for (auto& arg : argv) {
        argp.push_back(&arg[0]);
    }
    argp.push_back(nullptr);

    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
        if (stateDir.empty() || std::string(*e).rfind("ORVANE_STATE_DIR=", 0) != 0) {
            env.emplace_back(*e);
        }
    }
    if (!stateDir.empty()) {
        env.push_back("ORVANE_STATE_DIR=" + stateDir);
    }
    std::vector<char*> envp;
    for (auto& entry : env) {
        envp.push_back(&entry[0]);
    }
    envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, dir.file(tag + ".out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, dir.file(tag + ".err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t pid = -1;
    const int rc = posix_spawn(&pid, argv[0].c_str(), &actions, nullptr, argp.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    return rc == 0 ? pid : -1;
}

inline ToolRun finishTool(pid_t pid, const TempDir& dir, const std::string& tag)
{
    ToolRun run;
    int status = 0;
    if (pid > 0 && ::waitpid(pid, &status, 0) == pid && WIFEXITED(status)) {
        run.exitCode = WEXITSTATUS(status);
    }
    run.out = readWholeFile(dir.file(tag + ".out"));
    run.err = readWholeFile(dir.file(tag + ".err"));
    return run;
}

// Runs orvane-reg to its end.
inline ToolRun runTool(const std::vector<std::string>& args, const std::string& stateDir = "")
{
    TempDir dir;
    return finishTool(startTool(args, dir, "run", stateDir), dir, "run");
}

}  // namespace OrvaneTest
