#pragma once
// Helpers of the program entry tests: running the program in process or as the real executable,
// settings documents, and a dump of a registry key to compare the hive before and after.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>
#include <gtest/gtest.h>

#include "fakes/TempDir.h"
#include "fakes/TestFiles.h"
#include "orvane/ProgramEntry.h"
#include "velto/base/common.h"
#include "velto/platform/registry/WinRegistry.h"
#include "velto/platform/registry/WinRegistryApi.h"

extern char** environ;

namespace OrvaneTest {

struct ProgramRun {
    int exitCode = -1;
    std::string out;
    std::string err;
};

inline constexpr auto& readText = readFile;
inline constexpr auto& writeText = writeFile;

// The demonstration configuration kept in the repository.
inline std::string demoConfigurationPath()
{
    return std::string(ORVANE_SOURCE_DIR) + "/demo/demo.json";
}

inline boost::property_tree::ptree parseJson(const std::string& text)
{
    std::istringstream in(text);
    boost::property_tree::ptree tree;
    boost::property_tree::read_json(in, tree);
    return tree;
}

// A configuration document with the given sections ({"Network": {"Destination1Host": "…"}}).
inline std::string jsonDocument(const std::string& configuration)
{
    return "{\"APIVersion\":\"2\",\"Header\":{},\"Configuration\":" + configuration + "}";
}

// Runs the program in this process with argv[0] "orvane" and the given standard input text.
inline ProgramRun runInProcess(const std::vector<std::string>& args, const std::string& input = std::string())
{
    std::vector<const char*> argv{"orvane"};
    for (const auto& arg : args) {
        argv.push_back(arg.c_str());
    }
    argv.push_back(nullptr);
    std::istringstream in(input);
    std::ostringstream out;
    std::ostringstream err;
    ProgramRun run;
    run.exitCode = Orvane::runProgram(static_cast<int>(argv.size() - 1), argv.data(), in, out, err);
    run.out = out.str();
    run.err = err.str();
    return run;
}

// How an executable of the build is started: ORVANE_STATE_DIR set to stateDir, the other variables
// of environment set (an empty value removes one), in workingDirectory when given, standard input
// read from inputFile (/dev/null when empty).
struct Launch {
    std::string stateDir;
    std::string inputFile;
    std::string workingDirectory;
    std::vector<std::pair<std::string, std::string>> environment;
};

// An executable of the build started with its output collected in files; waited for (and killed
// first when still running) by the destructor.
class RunningProgram {
public:
    RunningProgram(const std::string& name, const std::vector<std::string>& args, const Launch& launch)
    {
        std::vector<std::string> argv{std::string(ORVANE_BIN_DIR) + "/" + name};
        argv.insert(argv.end(), args.begin(), args.end());
        std::vector<char*> argp;
        for (auto& arg : argv) {
            argp.push_back(&arg[0]);
        }
        argp.push_back(nullptr);

        std::vector<std::pair<std::string, std::string>> settings = launch.environment;
        settings.emplace_back("ORVANE_STATE_DIR", launch.stateDir);
        std::vector<std::string> env;
        for (char** e = environ; *e; ++e) {
            const std::string entry(*e);
            bool replaced = false;
            for (const auto& setting : settings) {
                replaced = replaced || entry.rfind(setting.first + "=", 0) == 0;
            }
            if (!replaced) {
                env.push_back(entry);
            }
        }
        for (const auto& setting : settings) {
            if (!setting.second.empty()) {
                env.push_back(setting.first + "=" + setting.second);
            }
        }
        std::vector<char*> envp;
        for (auto& entry : env) {
            envp.push_back(&entry[0]);
        }
        envp.push_back(nullptr);

        _outPath = _dir.file("run.out");
        _errPath = _dir.file("run.err");
        const std::string input = launch.inputFile.empty() ? "/dev/null" : launch.inputFile;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, input.c_str(), O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 1, _outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_addopen(&actions, 2, _errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (!launch.workingDirectory.empty()) {
            posix_spawn_file_actions_addchdir_np(&actions, launch.workingDirectory.c_str());
        }
        const int rc = ::posix_spawn(&_pid, argv[0].c_str(), &actions, nullptr, argp.data(), envp.data());
        posix_spawn_file_actions_destroy(&actions);
        EXPECT_EQ(rc, 0) << "cannot start " << argv[0];
        if (rc != 0) {
            _pid = -1;
        }
    }
    ~RunningProgram()
    {
        if (_pid > 0) {
            ::kill(_pid, SIGKILL);
            ::waitpid(_pid, nullptr, 0);
        }
    }
    RunningProgram(const RunningProgram&) = delete;
    RunningProgram& operator=(const RunningProgram&) = delete;

    pid_t pid() const { return _pid; }
    void signal(int number) const
    {
        if (_pid > 0) {
            ::kill(_pid, number);
        }
    }
    // What the program wrote to standard error so far.
    std::string errSoFar() const { return readText(_errPath); }
    // Waits until the standard error holds text `times` times (true), or the program ended without
    // writing it or a minute passed (false). A minute is no measure of speed, only the end of a hung
    // run.
    bool waitForErr(const std::string& text, std::size_t times = 1)
    {
        const auto count = [&] {
            const std::string err = errSoFar();
            std::size_t found = 0;
            for (auto at = err.find(text); at != std::string::npos; at = err.find(text, at + text.size())) {
                ++found;
            }
            return found;
        };
        for (int i = 0; i < 6000; ++i) {
            if (count() >= times) {
                return true;
            }
            if (!running()) {
                return count() >= times;
            }
            ::usleep(10000);
        }
        return false;
    }
    // Whether the program still runs (an ended one is reaped and its status kept).
    bool running()
    {
        if (_pid > 0 && ::waitpid(_pid, &_status, WNOHANG) == _pid) {
            _pid = -1;
        }
        return _pid > 0;
    }
    // Waits for the end and gives the exit code (-1 when killed by a signal) and the output.
    ProgramRun wait()
    {
        ProgramRun run;
        if (_pid > 0 && ::waitpid(_pid, &_status, 0) != _pid) {
            _status = -1;
        }
        _pid = -1;
        if (_status != -1 && WIFEXITED(_status)) {
            run.exitCode = WEXITSTATUS(_status);
        }
        run.out = readText(_outPath);
        run.err = readText(_errPath);
        return run;
    }

private:
    TempDir _dir;
    std::string _outPath;
    std::string _errPath;
    pid_t _pid = -1;
    int _status = -1;
};

inline ProgramRun runExecutable(const std::string& name, const std::vector<std::string>& args, const Launch& launch)
{
    RunningProgram program(name, args, launch);
    return program.wait();
}

// Runs an executable of the build with ORVANE_STATE_DIR set to stateDir, standard input read from
// inputFile (/dev/null when empty) and its output collected.
inline ProgramRun runExecutable(const std::string& name, const std::vector<std::string>& args,
                                const std::string& stateDir, const std::string& inputFile = std::string())
{
    Launch launch;
    launch.stateDir = stateDir;
    launch.inputFile = inputFile;
    return runExecutable(name, args, launch);
}

// Every sub-key and value below keyPath (HKEY_LOCAL_MACHINE) as lines of text, in the hive's order.
inline void dumpKey(const Velto::WinRegistry& registry, Velto::Platform::HKEY key, const std::string& path,
                    std::string& text)
{
    std::vector<std::string> values;
    registry.enumerateValues(key, values);
    for (const auto& name : values) {
        std::u16string value;
        registry.readValueText(key, Velto::utf8ToUtf16(name), value);
        text += path + " " + name + "=" + Velto::utf16ToUtf8(value) + "\n";
    }
    std::vector<std::string> subKeys;
    registry.enumerateSubKeys(key, subKeys);
    for (const auto& name : subKeys) {
        const Velto::Platform::HKEY subKey = registry.openSubKey(key, name);
        text += path + "\\" + name + "\n";
        if (subKey != nullptr) {
            dumpKey(registry, subKey, path + "\\" + name, text);
            Velto::Platform::RegCloseKey(subKey);
        }
    }
}

inline std::string registryDump(const std::string& keyPath)
{
    Velto::WinRegistry registry(Velto::Platform::HKEY_LOCAL_MACHINE, keyPath);
    const Velto::Platform::HKEY key = registry.openKey(false);
    if (key == nullptr) {
        return "<no key>";
    }
    std::string text;
    dumpKey(registry, key, keyPath, text);
    Velto::Platform::RegCloseKey(key);
    return text;
}

}  // namespace OrvaneTest
