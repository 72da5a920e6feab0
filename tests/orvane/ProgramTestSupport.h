#pragma once
// Helpers of the program entry tests: running the program in process or as the real executable,
// settings documents, and a dump of a registry key to compare the hive before and after.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>
#include <gtest/gtest.h>

#include "fakes/TempDir.h"
#include "orvane/ProgramEntry.h"
#include "velto/base/common.h"
#include "velto/platform/WinRegistry.h"
#include "velto/platform/WinRegistryApi.h"

extern char** environ;

namespace OrvaneTest {

struct ProgramRun {
    int exitCode = -1;
    std::string out;
    std::string err;
};

inline std::string readText(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void writeText(const std::string& path, const std::string& text)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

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

// Runs an executable of the build with ORVANE_STATE_DIR set to stateDir, standard input read from
// inputFile (/dev/null when empty) and its output collected.
inline ProgramRun runExecutable(const std::string& name, const std::vector<std::string>& args,
                                const std::string& stateDir, const std::string& inputFile = std::string())
{
    TempDir dir;
    std::vector<std::string> argv{std::string(ORVANE_BIN_DIR) + "/" + name};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> argp;
    for (auto& arg : argv) {
        argp.push_back(&arg[0]);
    }
    argp.push_back(nullptr);

    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
        if (std::string(*e).rfind("ORVANE_STATE_DIR=", 0) != 0) {
            env.emplace_back(*e);
        }
    }
    env.push_back("ORVANE_STATE_DIR=" + stateDir);
    std::vector<char*> envp;
    for (auto& entry : env) {
        envp.push_back(&entry[0]);
    }
    envp.push_back(nullptr);

    const std::string outPath = dir.file("run.out");
    const std::string errPath = dir.file("run.err");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, inputFile.empty() ? "/dev/null" : inputFile.c_str(), O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t pid = -1;
    const int rc = ::posix_spawn(&pid, argv[0].c_str(), &actions, nullptr, argp.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);

    ProgramRun run;
    EXPECT_EQ(rc, 0) << "cannot start " << argv[0];
    int status = 0;
    if (rc == 0 && ::waitpid(pid, &status, 0) == pid && WIFEXITED(status)) {
        run.exitCode = WEXITSTATUS(status);
    }
    run.out = readText(outPath);
    run.err = readText(errPath);
    return run;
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
