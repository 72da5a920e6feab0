#pragma once
// Running another program: posix_spawn with an argument vector, never a shell, so no text of ours is
// ever read as shell syntax. Stateless; any thread may call it.
#include <string>
#include <system_error>
#include <vector>

namespace Velto {
namespace Platform {

// Runs arguments[0] (an agent path, looked up as nativePath) with the arguments and waits for it to
// end. The program's exit status, or -1 with the error when it could not be started (a missing program
// gives ENOENT) or was ended by a signal ("interrupted").
int runProgram(const std::vector<std::string>& arguments, std::error_code& error);

// The Windows directory as GetSystemWindowsDirectory names it; its programs are absent on this platform.
std::string systemWindowsDirectory();

}  // namespace Platform
}  // namespace Velto
