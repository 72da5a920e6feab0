#pragma once
// Following a log file as the agent reads it: an open file whose bytes are read at given offsets. A file
// that is renamed or deleted while it is open stays readable through the open object, so a rotated log
// can be read to its end; its identity (device and file number) tells it apart from the file that took
// its name.
//
// Failures are values (the system's error number), never exceptions. An open file belongs to one
// thread at a time.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "velto/platform/files/FileStatus.h"

namespace Velto {
namespace Platform {

class ReadOnlyFile {
public:
    // The file an agent path names, opened for reading; empty with the error number when it cannot be.
    // Only a regular file is opened: anything else (a device, FIFO or socket) fails with EINVAL
    // without being opened, and a symbolic link that the link rule refuses (linkMayBeFollowed) with
    // EPERM. With keepFree, a file whose descriptor would leave fewer than keepFree below the
    // process's limit of open files is closed again and fails with EMFILE, so that the descriptors
    // left serve connections and the agent's own files.
    static std::unique_ptr<ReadOnlyFile> open(const std::string& path, int& error, std::uint64_t keepFree = 0);
    ~ReadOnlyFile();
    ReadOnlyFile(const ReadOnlyFile&) = delete;
    ReadOnlyFile& operator=(const ReadOnlyFile&) = delete;

    const FileIdentity& identity() const { return _identity; }
    // The current size of the open file; false with the error number when it cannot be read.
    bool size(std::uint64_t& size, int& error) const;
    // The same, with the time of the file's last change of content or state in nanoseconds (a write or
    // a truncation moves it, and no caller can set it back).
    bool size(std::uint64_t& size, std::int64_t& changed, int& error) const;
    // The time of the last write to the file's content in nanoseconds (a truncation moves it too; a
    // rename does not); false with the error number when it cannot be read.
    bool lastWritten(std::int64_t& written, int& error) const;
    // Up to count bytes from offset into buffer: the number read (fewer at the end of the file), or
    // -1 with the error number.
    std::int64_t readAt(std::uint64_t offset, char* buffer, std::size_t count, int& error) const;
    // The first offset at or after offset that does not lie in a hole of a sparse file (holes read as
    // zero bytes): offset itself where the file system does not tell holes apart, ONLY_HOLE when only a
    // hole follows.
    std::uint64_t dataFrom(std::uint64_t offset) const;
    static constexpr std::uint64_t ONLY_HOLE = UINT64_MAX;

private:
    explicit ReadOnlyFile(int descriptor);

    int _descriptor;
    FileIdentity _identity;
};

}  // namespace Platform

// The encoding a file's first four bytes announce: 0 none (or the file cannot be examined), 1 7-bit
// text without a mark, 2 UTF-8 with its mark, 3 UTF-16 little-endian, 4 UTF-16 big-endian, 5 UTF-32
// little-endian, 6 UTF-32 big-endian.
int detectEncoding(const FileStatus& status);
// The same for a file already open.
int detectEncoding(const Platform::ReadOnlyFile& file);
// Whether text in the encoding (as detectEncoding names it) is read in two-byte units: UTF-16 of
// either byte order.
inline bool readsTwoByteUnits(int encoding)
{
    return encoding == 3 || encoding == 4;
}

}  // namespace Velto
