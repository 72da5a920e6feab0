/*
 * Looks up files and directories for paths in the agent's notation and returns what the system
 * says as plain values. The functions that touch the file system first pass their path through
 * nativePath, so one spelling rule holds for status, access checks and listings. Failures come
 * back as error codes in the system category, which isMissingPath then sorts into "not there" and
 * real trouble. No state is kept between calls, so they may come in any order.
 */
#include "velto/platform/files/FileStatus.h"

#include <algorithm>
#include <cerrno>
#include <memory>
#include <system_error>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "velto/base/common.h"

namespace Velto {
namespace Platform {

namespace {

// Plain comparisons keep the answer independent of the locale and accept bytes above 127, which
// isalpha may not take as a negative char.
bool isAsciiLetter(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

}  // namespace

std::string nativePath(const std::string& path)
{
    // Separators are turned before the drive is cut, so the check for a leading "/" covers both
    // kinds: "C:\var\log" becomes "C:/var/log", then "/var/log". "C:" alone gives "/", and "C:log"
    // gives "/log", as a drive has no current directory here. A path without a drive stays
    // relative if it was.
    std::string result = path;
    for (char& c : result) {
        if (c == '\\') {
            c = '/';
        }
    }
    if (result.size() >= 2 && isAsciiLetter(result[0]) && result[1] == ':') {
        result.erase(0, 2);
        if (result.empty() || result.front() != '/') {
            result.insert(result.begin(), '/');
        }
    }
    return result;
}

bool FileStatus::differs(const FileStatus& before, const FileStatus& now)
{
    return before.path != now.path || before.size != now.size || before.lastWriteTime != now.lastWriteTime;
}

bool FileStatus::grewAndNewer(const FileStatus& before, const FileStatus& now)
{
    // A smaller size passes too: 100 bytes at second 5, then 40 at second 6, gives true. Times are
    // whole seconds, so a change within the same second gives false.
    return before.path == now.path && before.size != now.size && now.lastWriteTime > before.lastWriteTime;
}

bool linkMayBeFollowed(std::uint32_t linkOwner, std::uint32_t targetOwner)
{
    // With the agent running as user 0, a link of user 1001 to a file of user 0 is refused, while
    // a link of user 0 to a file of user 1001 is followed.
    return linkOwner == ::geteuid() || linkOwner == targetOwner;
}

FileStatus queryFileStatus(const std::string& path)
{
    FileStatus status;
    status.path = utf8ToUtf16(path);
    if (path.find('\0') != std::string::npos) {
        // No file name holds a NUL; the system call would see a shorter path.
        status.type = FileStatus::NOT_FOUND;
        status.error = std::error_code(EINVAL, std::system_category());
        return status;
    }
    const std::string native = nativePath(path);
    // One query for what is no link (files are polled often); a link's target is asked for after it.
    struct stat link {};
    struct stat info {};
    bool found = ::lstat(native.c_str(), &link) == 0;
    if (found && S_ISLNK(link.st_mode)) {
        status.symbolicLink = true;
        // A dangling link fails here with ENOENT, so it ends as NOT_FOUND with symbolicLink still
        // set.
        found = ::stat(native.c_str(), &info) == 0;
        status.refusedLink = found && !linkMayBeFollowed(link.st_uid, info.st_uid);
    } else {
        info = link;
    }
    if (found) {
        status.type = S_ISDIR(info.st_mode) ? FileStatus::DIRECTORY : FileStatus::OTHER;
        status.regularFile = S_ISREG(info.st_mode);
        status.size = static_cast<std::uint64_t>(info.st_size);
        status.lastWriteTime = static_cast<std::int64_t>(info.st_mtim.tv_sec);
        status.identity.device = static_cast<std::uint64_t>(info.st_dev);
        status.identity.inode = static_cast<std::uint64_t>(info.st_ino);
        return status;
    }
    // Taken at once, since later library calls may overwrite errno.
    const int error = errno;
    status.error = std::error_code(error, std::system_category());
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

FileStatus queryFileStatus(const std::u16string& path)
{
    FileStatus status = queryFileStatus(utf16ToUtf8(path));
    // The caller's own text is put back, so path does not depend on the conversion to UTF-8 and
    // back being exact.
    status.path = path;
    return status;
}

bool canCreateFilesIn(const std::string& directory, std::error_code& error)
{
    // The effective ids decide, as they do for the open that follows.
    if (::faccessat(AT_FDCWD, nativePath(directory).c_str(), W_OK | X_OK, AT_EACCESS) == 0) {
        error.clear();
        return true;
    }
    error = std::error_code(errno, std::system_category());
    return false;
}

bool isMissingPath(const std::error_code& error)
{
    if (!error || (error.category() != std::system_category() && error.category() != std::generic_category())) {
        return false;
    }
    switch (error.value()) {
    case ENOENT:
    case ENOTDIR:
    case ENAMETOOLONG:
    // The status query and the listing give this error themselves for a path holding a NUL.
    case EINVAL:
        return true;
    default:
        return false;
    }
}

bool listDirectory(const std::string& path, std::vector<DirectoryEntry>& entries, std::error_code& error)
{
    entries.clear();
    error.clear();
    if (path.find('\0') != std::string::npos) {
        error = std::error_code(EINVAL, std::system_category());
        return false;
    }
    const std::string native = nativePath(path);
    std::unique_ptr<DIR, int (*)(DIR*)> directory(::opendir(native.c_str()), &::closedir);
    if (!directory) {
        error = std::error_code(errno, std::system_category());
        return false;
    }
    for (;;) {
        // readdir returns null both at the end and on failure, and leaves errno alone at the end;
        // only a zero set before each call tells the two apart.
        errno = 0;
        const struct dirent* entry = ::readdir(directory.get());
        if (entry == nullptr) {
            if (errno != 0) {
                error = std::error_code(errno, std::system_category());
                entries.clear();
                return false;
            }
            break;
        }
        const std::string name = entry->d_name;
        if (name == "." || name == "..") {
            continue;
        }
        // A name whose bytes do not survive the round trip through UTF-16 is skipped.
        if (utf16ToUtf8(utf8ToUtf16(name)) != name) {
            continue;
        }
        DirectoryEntry listed;
        listed.name = name;
        // The type in the entry saves a system call per name; only file systems that leave it
        // unknown cost an lstat. If that lstat fails, the name is still listed, as no link.
        if (entry->d_type == DT_LNK) {
            listed.symbolicLink = true;
        } else if (entry->d_type == DT_UNKNOWN) {
            struct stat info {};
            const std::string full = native.empty() || native.back() == '/' ? native + name : native + "/" + name;
            listed.symbolicLink = ::lstat(full.c_str(), &info) == 0 && S_ISLNK(info.st_mode);
        }
        entries.push_back(std::move(listed));
    }
    std::sort(entries.begin(), entries.end(),
              [](const DirectoryEntry& a, const DirectoryEntry& b) { return a.name < b.name; });
    return true;
}

}  // namespace Platform
}  // namespace Velto
