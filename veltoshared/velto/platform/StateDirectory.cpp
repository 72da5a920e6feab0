#include "velto/platform/StateDirectory.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include <pwd.h>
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
    if (home && *home) {
        return std::string(home) + "/.local/state/orvane";
    }
    // Without HOME the account's own home directory; never a shared directory such as /tmp.
    if (const passwd* account = ::getpwuid(::geteuid()); account && account->pw_dir && *account->pw_dir) {
        return std::string(account->pw_dir) + "/.local/state/orvane";
    }
    throw std::runtime_error("No state directory: set ORVANE_STATE_DIR");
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
    // The directory must be ours: another account that owns it could replace the files in it.
    if (st.st_uid != ::geteuid()) {
        throw std::runtime_error("State directory is owned by another account: " + path);
    }
    // A directory left behind with wider rights (or made by an older build) is made private again.
    if ((st.st_mode & 077) != 0 && ::chmod(path.c_str(), 0700) != 0) {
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
