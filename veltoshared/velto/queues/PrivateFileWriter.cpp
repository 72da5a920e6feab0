// The one place where a cache file is written. It uses the system's file calls directly until the
// platform layer's private-file helper takes its place.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include <boost/filesystem/operations.hpp>

#include "velto/queues/CacheFile.h"

namespace Velto {
namespace CacheFile {

namespace fs = boost::filesystem;

namespace {

bool writeAll(int fd, const char* data, std::size_t size, int& error)
{
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            error = errno;
            return false;
        }
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

}  // namespace

WriteResult writePrivateFile(const fs::path& path, const Filler& fill, int& error)
{
    error = 0;
    const fs::path directory = path.has_parent_path() ? path.parent_path() : fs::path(".");
    const fs::path temporary =
        directory / ("." + path.filename().string() + fs::unique_path(".%%%%%%%%.tmp").string());
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        error = errno;
        return WriteResult::OPEN_FAILED;
    }

    // Written in blocks; a failed write stops every later one.
    std::string block;
    bool ok = true;
    const Sink sink = [&](const std::string& data) {
        if (!ok) {
            return false;
        }
        block += data;
        if (block.size() >= (64u << 10)) {
            ok = writeAll(fd, block.data(), block.size(), error);
            block.clear();
        }
        return ok;
    };
    bool filled = fill(sink);
    if (filled && ok && !block.empty()) {
        ok = writeAll(fd, block.data(), block.size(), error);
    }
    if (filled && ok && ::fsync(fd) != 0) {
        error = errno;
        ok = false;
    }
    if (::close(fd) != 0 && ok && filled) {
        error = errno;
        ok = false;
    }
    if (filled && ok && ::rename(temporary.c_str(), path.c_str()) != 0) {
        error = errno;
        ok = false;
    }
    if (!filled || !ok) {
        ::unlink(temporary.c_str());
        if (error == 0) {
            error = EIO;
        }
        return WriteResult::WRITE_FAILED;
    }
    const int dirFd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirFd >= 0) {
        // The rename is done; a directory that cannot be synced is no reason to report a failure.
        ::fsync(dirFd);
        ::close(dirFd);
    }
    return WriteResult::OK;
}

}  // namespace CacheFile
}  // namespace Velto
