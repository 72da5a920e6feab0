/*
 * Answers single questions about the machine, the running process and one file through direct
 * system calls. The functions share no state and do not call one another. Those with an output
 * argument write it only on success, so a caller's value survives a false result.
 */
#include "velto/platform/host/HostQueries.h"

#include <cerrno>
#include <vector>

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#endif

namespace Velto {
namespace Platform {

bool rootVolumeSerial(std::uint32_t& serial)
{
    struct statvfs info;
    if (::statvfs("/", &info) != 0) {
        return false;
    }
    // Both halves of the file-system id take part.
    const unsigned long long fsid = info.f_fsid;
    // The shift needs the 64-bit copy above. An id of 0x0000000100000002 gives 1 ^ 2 = 3.
    serial = static_cast<std::uint32_t>(fsid ^ (fsid >> 32));
    return true;
}

std::uint32_t processorSignature()
{
    // Stays 0 where the CPUID block below is not compiled in.
    unsigned signature = 0;
#if defined(__x86_64__) || defined(__i386__)
    unsigned ebx = 0, ecx = 0, edx = 0;
    __cpuid_count(1, 0, signature, ebx, ecx, edx);
#endif
    return signature;
}

std::string executablePath()
{
    std::vector<char> buffer(4096);
    for (;;) {
        const ssize_t length = ::readlink("/proc/self/exe", buffer.data(), buffer.size());
        if (length <= 0) {
            return std::string();
        }
        // readlink neither terminates the text nor reports that it cut it. A result that fills the
        // buffer may be incomplete, so it is read again with twice the room.
        if (static_cast<size_t>(length) < buffer.size()) {
            return std::string(buffer.data(), static_cast<size_t>(length));
        }
        if (buffer.size() >= (1u << 20)) {
            return std::string();
        }
        buffer.resize(buffer.size() * 2);
    }
}

std::uint32_t agentAccountId()
{
    return static_cast<std::uint32_t>(::geteuid());
}

bool accountNameOf(std::uint32_t accountId, std::string& name)
{
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    // sysconf gives -1 when it knows no limit; the size is only a starting point, as ERANGE below
    // doubles it.
    std::vector<char> buffer(size > 0 ? static_cast<size_t>(size) : 16384);
    struct passwd entry;
    struct passwd* found = nullptr;
    int rc;
    while ((rc = ::getpwuid_r(static_cast<uid_t>(accountId), &entry, buffer.data(), buffer.size(), &found)) ==
               ERANGE &&
           buffer.size() < (1u << 20)) {
        buffer.resize(buffer.size() * 2);
    }
    // An unknown account is no error to getpwuid_r: it returns 0 and leaves found null.
    if (rc != 0 || found == nullptr || found->pw_name == nullptr || *found->pw_name == '\0') {
        return false;
    }
    // The entry's strings lie in the local buffer, so the name is copied out before returning.
    name = found->pw_name;
    return true;
}

bool queryFileFacts(const std::string& path, FileFacts& facts)
{
    // Non-blocking, so that a named pipe is examined rather than waited on.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) {
        return false;
    }
    struct statx status;
    // AT_EMPTY_PATH examines the open descriptor itself, so the facts belong to the file that was
    // opened.
    const int rc = ::statx(fd, "", AT_EMPTY_PATH, STATX_BASIC_STATS | STATX_BTIME, &status);
    ::close(fd);
    if (rc != 0) {
        return false;
    }
    facts.fileIndex = status.stx_ino;
    facts.volume = makedev(status.stx_dev_major, status.stx_dev_minor);
    facts.size = status.stx_size;
    facts.lastAccessTime = status.stx_atime.tv_sec;
    facts.lastWriteTime = status.stx_mtime.tv_sec;
    // File systems that keep no birth time give the time of the last status change instead.
    facts.creationTime = (status.stx_mask & STATX_BTIME) ? status.stx_btime.tv_sec : status.stx_ctime.tv_sec;
    facts.directory = S_ISDIR(status.stx_mode);
    // Judged by the mode bits alone: 0444 is read-only, 0644 is not.
    facts.readOnly = (status.stx_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0;
    facts.owner = status.stx_uid;
    return true;
}

}  // namespace Platform
}  // namespace Velto
