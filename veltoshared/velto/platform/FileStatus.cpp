/*
 * Rewrites a settings path into the form this platform looks up and sorts the outcome of one stat
 * call into the FileStatus types, keeping the system's error text only when the failure is more
 * than a plain absence.
 */
#include "velto/platform/FileStatus.h"

#include <cerrno>
#include <system_error>

#include <sys/stat.h>

namespace Velto {
namespace Platform {

namespace {

bool isAsciiLetter(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

}  // namespace

std::string nativePath(const std::string& path)
{
    std::string result = path;
    for (char& c : result) {
        if (c == '\\') {
            c = '/';
        }
    }
    if (result.size() >= 2 && isAsciiLetter(result[0]) && result[1] == ':') {
        result.erase(0, 2);
        // With the drive cut, "C:\var" is already "/var", but "C:logs" leaves "logs" and "C:"
        // leaves nothing, so a "/" goes in front to keep the result absolute.
        if (result.empty() || result.front() != '/') {
            result.insert(result.begin(), '/');
        }
    }
    return result;
}

FileStatus queryFileStatus(const std::string& path)
{
    FileStatus status;
    if (path.find('\0') != std::string::npos) {
        // No file name holds a NUL; the system call would see a shorter path.
        status.type = FileStatus::NOT_FOUND;
        return status;
    }
    const std::string native = nativePath(path);
    struct stat info {};
    if (::stat(native.c_str(), &info) == 0) {
        status.type = S_ISDIR(info.st_mode) ? FileStatus::DIRECTORY : FileStatus::OTHER;
        return status;
    }
    // errno is copied at once, because later library calls may overwrite it.
    const int error = errno;
    switch (error) {
    case ENOENT:
    case ENOTDIR:
    case ENAMETOOLONG:
        status.type = FileStatus::NOT_FOUND;
        break;
    default:
        status.type = FileStatus::FAILED;
        status.errorText = std::error_code(error, std::generic_category()).message();
        break;
    }
    return status;
}

}  // namespace Platform
}  // namespace Velto
