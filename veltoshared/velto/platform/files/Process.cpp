/*
 * Starts other programs and manages the process's descriptor limit. Both ways of starting one
 * share argumentVector() and posix_spawn(): runProgram() blocks until the child ends, while
 * startProgram() returns its process id, which the caller passes to collectProgram() until that
 * returns true.
 */
#include "velto/platform/files/Process.h"

#include <cerrno>

#include <fstream>

#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include "velto/platform/files/FileStatus.h"

// Handed to both spawns, so a child gets the agent's environment unchanged.
extern char** environ;

namespace Velto {
namespace Platform {

std::uint64_t raiseDescriptorLimit(std::error_code& error)
{
    error.clear();
    struct rlimit limit {};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) {
        error = std::error_code(errno, std::generic_category());
        return 0;
    }
    rlim_t wanted = limit.rlim_max;
    // No process may hold more than fs.nr_open descriptors, whatever its hard limit says.
    std::uint64_t most = 0;
    // With an unlimited hard limit and nr_open at 1048576, wanted becomes 1048576; a hard limit of
    // 4096 stays 4096. If the file cannot be read, the hard limit is used as it is.
    if (std::ifstream("/proc/sys/fs/nr_open") >> most && most != 0 && (wanted == RLIM_INFINITY || wanted > most)) {
        wanted = static_cast<rlim_t>(most);
    }
    // The soft limit is only ever raised; one already at or above wanted is returned as it stands.
    if (wanted > limit.rlim_cur) {
        // The copy keeps the hard limit, so no privilege is needed, and the old soft limit remains
        // at hand to be returned on failure.
        struct rlimit raised = limit;
        raised.rlim_cur = wanted;
        if (::setrlimit(RLIMIT_NOFILE, &raised) != 0) {
            error = std::error_code(errno, std::generic_category());
            return static_cast<std::uint64_t>(limit.rlim_cur);
        }
        return static_cast<std::uint64_t>(wanted);
    }
    return static_cast<std::uint64_t>(limit.rlim_cur);
}

std::uint64_t descriptorLimit()
{
    struct rlimit limit {};
    return ::getrlimit(RLIMIT_NOFILE, &limit) == 0 ? static_cast<std::uint64_t>(limit.rlim_cur) : 0;
}

bool isDescriptorLimit(int error)
{
    return error == EMFILE || error == ENFILE;
}

namespace {

// The argument vector posix_spawn takes: the program's native path, the other arguments as given,
// and the closing null. It points into program and arguments, which outlive the spawn.
std::vector<char*> argumentVector(const std::string& program, const std::vector<std::string>& arguments)
{
    std::vector<char*> argv;
    argv.reserve(arguments.size() + 1);
    argv.push_back(const_cast<char*>(program.c_str()));
    // Starts at 1 because the native path has taken the place of arguments[0]. Both callers refuse
    // an empty list first.
    for (std::size_t i = 1; i < arguments.size(); ++i) {
        argv.push_back(const_cast<char*>(arguments[i].c_str()));
    }
    argv.push_back(nullptr);
    return argv;
}

}  // namespace

int runProgram(const std::vector<std::string>& arguments, std::error_code& error)
{
    error.clear();
    if (arguments.empty()) {
        error = std::make_error_code(std::errc::invalid_argument);
        return -1;
    }
    const std::string program = nativePath(arguments[0]);
    std::vector<char*> argv = argumentVector(program, arguments);

    pid_t child = 0;
    // posix_spawn() returns the error number itself and does not report through errno.
    const int spawned = ::posix_spawn(&child, program.c_str(), nullptr, nullptr, argv.data(), environ);
    if (spawned != 0) {
        error = std::error_code(spawned, std::system_category());
        return -1;
    }
    int status = 0;
    for (;;) {
        if (::waitpid(child, &status, 0) == child) {
            break;
        }
        // A signal handled by the agent may interrupt the wait; the child is still there and is
        // waited for again.
        if (errno != EINTR) {
            error = std::error_code(errno, std::system_category());
            return -1;
        }
    }
    if (WIFEXITED(status)) {
        // An exit status lies between 0 and 255, so it cannot be mistaken for the -1 of a failure.
        return WEXITSTATUS(status);
    }
    error = std::make_error_code(std::errc::interrupted);
    return -1;
}

bool startProgram(const std::vector<std::string>& arguments, const std::string& workingDirectory,
                  std::error_code& error, std::int64_t& processId)
{
    error.clear();
    // Stays 0 on failure, which collectProgram() takes as nothing left to collect.
    processId = 0;
    if (arguments.empty()) {
        error = std::make_error_code(std::errc::invalid_argument);
        return false;
    }
    const std::string program = nativePath(arguments[0]);
    const std::string directory = nativePath(workingDirectory);
    std::vector<char*> argv = argumentVector(program, arguments);

    // Group 0 makes the child the leader of a new group under its own id, so a signal sent to the
    // agent's group does not reach it.
    posix_spawnattr_t attributes;
    posix_spawn_file_actions_t actions;
    ::posix_spawnattr_init(&attributes);
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
    ::posix_spawnattr_setpgroup(&attributes, 0);
    // The change of directory happens in the child alone; with an empty name it inherits the
    // agent's.
    if (!directory.empty()) {
        ::posix_spawn_file_actions_addchdir_np(&actions, directory.c_str());
    }
    pid_t child = 0;
    const int spawned = ::posix_spawn(&child, program.c_str(), &actions, &attributes, argv.data(), environ);
    ::posix_spawn_file_actions_destroy(&actions);
    ::posix_spawnattr_destroy(&attributes);
    if (spawned != 0) {
        error = std::error_code(spawned, std::system_category());
        return false;
    }
    processId = child;
    return true;
}

bool collectProgram(std::int64_t processId)
{
    // waitpid() reads 0 and negative numbers as groups of children or any child, and could collect
    // one that runProgram() is waiting for.
    if (processId <= 0) {
        return true;
    }
    int status = 0;
    pid_t ended = 0;
    do {
        ended = ::waitpid(static_cast<pid_t>(processId), &status, WNOHANG);
    } while (ended < 0 && errno == EINTR);
    // 0: still running; the child itself: ended and collected; -1: not a child of ours.
    return ended != 0;
}

std::string systemWindowsDirectory()
{
    return "C:\\Windows";
}

}  // namespace Platform
}  // namespace Velto
