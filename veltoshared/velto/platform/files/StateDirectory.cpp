#include "velto/platform/files/StateDirectory.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include <fcntl.h>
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

// mkdir -p with mode 0700 for the directories it creates; the last one must then be ours and private.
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
    // Examined and changed through one descriptor, so what is checked is what is changed.
    const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOTDIR || errno == ELOOP) {
            throw std::runtime_error("State directory is not a directory: " + path);
        }
        throw std::runtime_error("Cannot open state directory " + path + ": " + std::strerror(errno));
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISDIR(st.st_mode)) {
        ::close(fd);
        throw std::runtime_error("State directory is not a directory: " + path);
    }
    // The directory must be ours: another account that owns it could replace the files in it.
    if (st.st_uid != ::geteuid()) {
        ::close(fd);
        throw std::runtime_error("State directory is owned by another account: " + path);
    }
    // A directory others can write may already hold their files (a planted or hard-linked hive):
    // making it private now would not make those ours, so it is refused and left as it is.
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        ::close(fd);
        throw std::runtime_error("State directory " + path +
                                 " is writable by group or others; make it private (mode 0700) or remove it");
    }
    // Readable by others (0755, say): only our own files are in it, so it is simply made private.
    if ((st.st_mode & 07777) != 0700 && ::fchmod(fd, 0700) != 0) {
        const int error = errno;
        ::close(fd);
        throw std::runtime_error("Cannot make state directory private " + path + ": " + std::strerror(error));
    }
    ::close(fd);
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
