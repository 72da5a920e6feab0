/*
 * Builds a directory path one component at a time, then judges the result through a single open
 * descriptor. Type, owner and mode therefore all describe the same object, even if the name is
 * given to another one meanwhile.
 */
#include "velto/platform/files/PrivateDirectory.h"

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "velto/platform/files/FileStatus.h"

namespace Velto {
namespace Platform {

std::string preparePrivateDirectory(const std::string& agentPath)
{
    const std::string path = nativePath(agentPath);
    if (path.empty()) {
        return "no directory is named";
    }
    std::string partial;
    for (std::size_t i = 0; i <= path.size(); ++i) {
        // For "/a/b" this calls mkdir on "/a" at i = 2 and on "/a/b" at i = 4; i > 0 skips the
        // leading slash, where partial is still empty.
        if (i == path.size() || (path[i] == '/' && i > 0)) {
            if (::mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST) {
                return "cannot create " + partial + ": " + std::strerror(errno);
            }
        }
        if (i < path.size()) {
            partial.push_back(path[i]);
        }
    }
    const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOTDIR || errno == ELOOP) {
            return path + " is not a directory";
        }
        return "cannot open " + path + ": " + std::strerror(errno);
    }
    struct stat st {};
    const bool read = ::fstat(fd, &st) == 0;
    ::close(fd);
    if (!read || !S_ISDIR(st.st_mode)) {
        return path + " is not a directory";
    }
    if (st.st_uid != ::geteuid()) {
        return path + " belongs to another account";
    }
    // The mask keeps the set-id and sticky bits, so 02700 is refused as well as 0750.
    if ((st.st_mode & 07777) != 0700) {
        return path + " is not private to the agent (mode 0700)";
    }
    return std::string();
}

}  // namespace Platform
}  // namespace Velto
