/*
 * Looks up and reads log files through POSIX calls and hands each failure back as an errno value.
 * open takes the identity from the opened descriptor, not from the path, so identity, size and
 * readAt speak of the same file even after its name has passed to another one. The destructor
 * closes the descriptor.
 */
#include "velto/platform/ReadOnlyFile.h"

#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "velto/platform/FileStatus.h"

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

PathFacts queryPathFacts(const std::string& path)
{
    PathFacts facts;
    if (path.find('\0') != std::string::npos) {
        facts.error = ENOENT;
        return facts;
    }
    struct stat info {};
    if (::stat(nativePath(path).c_str(), &info) != 0) {
        facts.error = errno;
        return facts;
    }
    facts.regular = S_ISREG(info.st_mode);
    facts.size = static_cast<std::uint64_t>(info.st_size);
    facts.lastWriteTime = static_cast<std::int64_t>(info.st_mtime);
    facts.identity = identityOf(info);
    return facts;
}

bool isMissingPathError(int error)
{
    return error == ENOENT || error == ENOTDIR || error == ENAMETOOLONG;
}

std::unique_ptr<ReadOnlyFile> ReadOnlyFile::open(const std::string& path, int& error)
{
    error = 0;
    if (path.find('\0') != std::string::npos) {
        error = ENOENT;
        return nullptr;
    }
    // Non-blocking so that a FIFO put where a log file was never holds the reader up.
    const int descriptor = ::open(nativePath(path).c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (descriptor < 0) {
        error = errno;
        return nullptr;
    }
    // The object owns the descriptor from here on, so the early return after a failed fstat closes
    // it too.
    std::unique_ptr<ReadOnlyFile> file(new ReadOnlyFile(descriptor));
    struct stat info {};
    if (::fstat(descriptor, &info) != 0) {
        error = errno;
        return nullptr;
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
    struct stat info {};
    if (::fstat(_descriptor, &info) != 0) {
        error = errno;
        return false;
    }
    error = 0;
    size = static_cast<std::uint64_t>(info.st_size);
    return true;
}

std::int64_t ReadOnlyFile::readAt(std::uint64_t offset, char* buffer, std::size_t count, int& error) const
{
    std::size_t total = 0;
    // pread may deliver less than asked. With count 100 and a first read of 60, the next one asks
    // for 40 bytes at offset + 60; a read of 0 marks the end of the file.
    while (total < count) {
        const ssize_t got = ::pread(_descriptor, buffer + total, count - total, static_cast<off_t>(offset + total));
        if (got < 0) {
            // A signal came before any byte was read; the same range is asked for again.
            if (errno == EINTR) {
                continue;
            }
            // Bytes gathered by earlier rounds are not reported: a failure gives -1 even when
            // total is above 0.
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

}  // namespace Platform
}  // namespace Velto
