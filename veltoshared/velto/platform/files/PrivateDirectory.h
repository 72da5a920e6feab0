#pragma once
// A directory the agent keeps files in that nobody else may touch (the upgrade directory): created
// with mode 0700 when missing; an existing one must be a real directory (no symbolic link) of the
// agent's account with mode 0700, and is refused otherwise, never changed after the fact.
// Stateless; any thread may call it.
#include <string>

namespace Velto {
namespace Platform {

// Empty when the directory is there (made when missing) and private; otherwise why it is refused.
std::string preparePrivateDirectory(const std::string& path);

}  // namespace Platform
}  // namespace Velto
