#include "velto/platform/files/ReadOnlyFile.h"

#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "velto/base/common.h"
#include "velto/platform/files/Process.h"


namespace Velto {
namespace Platform {

namespace {

FileIdentity identityOf(const struct stat& info)
{
    FileIdentity identity;
    identity.device = static_cast<std::uint64_t>(info.st_dev);
    identity.inode = static_cast<std::uint64_t>(info.st_ino);
    return identity;
}

}  // namespace

std::unique_ptr<ReadOnlyFile> ReadOnlyFile::open(const std::string& path, int& error, std::uint64_t keepFree)
{
    error = 0;
    if (path.find('\0') != std::string::npos) {
        error = ENOENT;
        return nullptr;
    }
    const std::string native = nativePath(path);
    // Only what is a regular file before and after the open is read, and a device is never opened at
    // all (opening one may act on it). Non-blocking so that a FIFO that takes the path in between
    // never holds the reader up.
    struct stat target {};
    struct stat link {};
    if (::stat(native.c_str(), &target) != 0 || ::lstat(native.c_str(), &link) != 0) {
        error = errno;
        return nullptr;
    }
    if (!S_ISREG(target.st_mode)) {
        error = EINVAL;
        return nullptr;
    }
    const bool viaLink = S_ISLNK(link.st_mode);
    if (viaLink && !linkMayBeFollowed(link.st_uid, target.st_uid)) {
        error = EPERM;
        return nullptr;
    }
    // A name that was no link when it was looked at is not followed should it have become one since.
    const int descriptor =
        ::open(native.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | (viaLink ? 0 : O_NOFOLLOW));
    if (descriptor < 0) {
        error = errno == ELOOP ? EPERM : errno;
        return nullptr;
    }
    std::unique_ptr<ReadOnlyFile> file(new ReadOnlyFile(descriptor));
    if (keepFree != 0) {
        // Descriptors are handed out lowest first: one this high means the ones below are taken.
        const std::uint64_t limit = descriptorLimit();
        if (limit != 0 && static_cast<std::uint64_t>(descriptor) + keepFree >= limit) {
            error = EMFILE;
            return nullptr;
        }
    }
    struct stat info {};
    if (::fstat(descriptor, &info) != 0) {
        error = errno;
        return nullptr;
    }
    if (!S_ISREG(info.st_mode)) {
        error = EINVAL;
        return nullptr;
    }
    if (viaLink) {
        // The link may have been replaced between the look and the open: the file opened must be
        // one that the same link may lead to.
        struct stat again {};
        if (::lstat(native.c_str(), &again) != 0 || again.st_ino != link.st_ino || again.st_dev != link.st_dev ||
            !linkMayBeFollowed(link.st_uid, info.st_uid)) {
            error = EPERM;
            return nullptr;
        }
    }
    file->_identity = identityOf(info);
    return file;
}

ReadOnlyFile::ReadOnlyFile(int descriptor) : _descriptor(descriptor) {}

ReadOnlyFile::~ReadOnlyFile()
{
    ::close(_descriptor);
}

bool ReadOnlyFile::size(std::uint64_t& size, int& error) const
{
    std::int64_t changed = 0;
    return this->size(size, changed, error);
}

bool ReadOnlyFile::size(std::uint64_t& size, std::int64_t& changed, int& error) const
{
    struct stat info {};
    if (::fstat(_descriptor, &info) != 0) {
        error = errno;
        return false;
    }
    error = 0;
    size = static_cast<std::uint64_t>(info.st_size);
    changed = static_cast<std::int64_t>(info.st_ctim.tv_sec) * 1000000000 + info.st_ctim.tv_nsec;
    return true;
}

bool ReadOnlyFile::lastWritten(std::int64_t& written, int& error) const
{
    struct stat info {};
    if (::fstat(_descriptor, &info) != 0) {
        error = errno;
        return false;
    }
    error = 0;
    written = static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1000000000 + info.st_mtim.tv_nsec;
    return true;
}

std::int64_t ReadOnlyFile::readAt(std::uint64_t offset, char* buffer, std::size_t count, int& error) const
{
    std::size_t total = 0;
    while (total < count) {
        const ssize_t got = ::pread(_descriptor, buffer + total, count - total, static_cast<off_t>(offset + total));
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            error = errno;
            return -1;
        }
        if (got == 0) {
            break;
        }
        total += static_cast<std::size_t>(got);
    }
    error = 0;
    return static_cast<std::int64_t>(total);
}

std::uint64_t ReadOnlyFile::dataFrom(std::uint64_t offset) const
{
    const off_t found = ::lseek(_descriptor, static_cast<off_t>(offset), SEEK_DATA);
    if (found >= 0) {
        return static_cast<std::uint64_t>(found);
    }
    return errno == ENXIO ? ONLY_HOLE : offset;
}

}  // namespace Platform

int detectEncoding(const Platform::ReadOnlyFile& file)
{
    unsigned char b[4] = {};
    int error = 0;
    if (file.readAt(0, reinterpret_cast<char*>(b), 4, error) != 4) {
        return 0;
    }
    if (b[0] == 0x00 && b[1] == 0x00 && b[2] == 0xFE) {
        return b[3] == 0xFF ? 6 : 0;
    }
    if (b[0] == 0xEF) {
        return b[1] == 0xBB && b[2] == 0xBF ? 2 : 0;
    }
    if (b[0] == 0xFE) {
        return b[1] == 0xFF ? 4 : 0;
    }
    if (b[0] == 0xFF) {
        if (b[1] != 0xFE) {
            return 0;
        }
        return b[2] == 0x00 && b[3] == 0x00 ? 5 : 3;
    }
    return b[0] < 0x80 && b[1] < 0x80 && b[2] < 0x80 && b[3] < 0x80 ? 1 : 0;
}

int detectEncoding(const FileStatus& status)
{
    if (status.error || !status.regularFile || status.size == FileStatus::UNKNOWN_SIZE || status.size < 4) {
        return 0;
    }
    int error = 0;
    const auto file = Platform::ReadOnlyFile::open(utf16ToUtf8(status.path), error);
    return file ? detectEncoding(*file) : 0;
}

}  // namespace Velto
