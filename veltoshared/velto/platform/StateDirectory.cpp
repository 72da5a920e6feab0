#include "velto/platform/StateDirectory.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

namespace Velto {
namespace Platform {

namespace {

std::string baseDirectory()
{
    if (const char* dir = std::getenv("ORVANE_STATE_DIR"); dir && *dir) {
        return dir;
    }
    if (::geteuid() == 0) {
        return "/var/lib/orvane";
    }
    if (const char* xdg = std::getenv("XDG_STATE_HOME"); xdg && *xdg) {
        return std::string(xdg) + "/orvane";
    }
    const char* home = std::getenv("HOME");
    return std::string(home && *home ? home : "/tmp") + "/.local/state/orvane";
}

// mkdir -p with mode 0700 for the directories it creates.
void makeDirectories(const std::string& path)
{
    std::string partial;
    partial.reserve(path.size());
    for (size_t i = 0; i <= path.size(); ++i) {
        if (i == path.size() || (path[i] == '/' && i > 0)) {
            if (::mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST) {
                throw std::runtime_error("Cannot create state directory " + partial + ": " + std::strerror(errno));
            }
        }
        if (i < path.size()) {
            partial.push_back(path[i]);
        }
    }
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        throw std::runtime_error("State directory is not a directory: " + path);
    }
    // A directory left behind with wider rights (or made by an older build) is made private again.
    if ((st.st_mode & 077) != 0 && st.st_uid == ::geteuid() && ::chmod(path.c_str(), 0700) != 0) {
        throw std::runtime_error("Cannot make state directory private " + path + ": " + std::strerror(errno));
    }
}

}  // namespace

std::string stateDirectory()
{
    std::string dir = baseDirectory();
    while (dir.size() > 1 && dir.back() == '/') {
        dir.pop_back();
    }
    makeDirectories(dir);
    return dir;
}

std::string stateSubdirectory(const std::string& name)
{
    const std::string dir = stateDirectory() + "/" + name;
    makeDirectories(dir);
    return dir;
}

}  // namespace Platform
}  // namespace Velto
