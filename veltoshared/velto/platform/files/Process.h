#pragma once
// Running another program: posix_spawn with an argument vector, never a shell, so no text of ours is
// ever read as shell syntax. Stateless; any thread may call it.
#include <cstdint>
#include <string>
#include <system_error>
#include <vector>

namespace Velto {
namespace Platform {

// Runs arguments[0] (an agent path, looked up as nativePath) with the arguments and waits for it to
// end. The program's exit status, or -1 with the error when it could not be started (a missing program
// gives ENOENT) or was ended by a signal ("interrupted").
int runProgram(const std::vector<std::string>& arguments, std::error_code& error);

// Starts arguments[0] with the arguments in a process group of its own, in the working directory,
// and does not wait for it (an installer that stops the agent outlives it). false with the error
// when it could not be started; otherwise processId names the program for collectProgram.
bool startProgram(const std::vector<std::string>& arguments, const std::string& workingDirectory,
                  std::error_code& error, std::int64_t& processId);
// Whether the program that startProgram started has ended; its end is collected then, so that no
// defunct process stays behind. Never waits. True also for a process that is not a child (any more).
bool collectProgram(std::int64_t processId);

// Raises the process's soft limit of open descriptors to its hard limit (a very large or unlimited
// hard limit stands for the most the system allows one process). The limit in effect afterwards;
// error is set when it could not be raised.
std::uint64_t raiseDescriptorLimit(std::error_code& error);
// The process's soft limit of open descriptors (0 when it cannot be read).
std::uint64_t descriptorLimit();
// Whether an error number says that the process or the system ran out of descriptors.
bool isDescriptorLimit(int error);

// The Windows directory as GetSystemWindowsDirectory names it; its programs are absent on this platform.
std::string systemWindowsDirectory();

}  // namespace Platform
}  // namespace Velto
