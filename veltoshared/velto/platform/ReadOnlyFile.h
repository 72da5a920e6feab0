#pragma once
// Following a log file as the agent reads it: the facts of the file a path names now (size, last write
// time, identity) and an open file whose bytes are read at given offsets. A file that is renamed or
// deleted while it is open stays readable through the open object, so a rotated log can be read to its
// end; its identity (device and file number) tells it apart from the file that took its name.
//
// Failures are values (the system's error number), never exceptions. An open file belongs to one
// thread at a time; the free function may be called from any thread.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace Velto {
namespace Platform {

struct FileIdentity {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;

    bool known() const { return device != 0 || inode != 0; }
    bool operator==(const FileIdentity& other) const { return device == other.device && inode == other.inode; }
    bool operator!=(const FileIdentity& other) const { return !(*this == other); }
};

struct PathFacts {
    int error = 0;  // errno of the status query; 0 when it succeeded
    bool regular = false;
    std::uint64_t size = 0;
    std::int64_t lastWriteTime = 0;  // whole seconds since 1970-01-01 UTC
    FileIdentity identity;
};

// The facts of what an agent path (see nativePath) names, following symbolic links.
PathFacts queryPathFacts(const std::string& path);

// Whether the system error number of a status query means that nothing is there (no such file or
// directory, a component that is no directory, a name the system refuses).
bool isMissingPathError(int error);

class ReadOnlyFile {
public:
    // The file an agent path names, opened for reading; empty with the error number when it cannot be.
    static std::unique_ptr<ReadOnlyFile> open(const std::string& path, int& error);
    ~ReadOnlyFile();
    ReadOnlyFile(const ReadOnlyFile&) = delete;
    ReadOnlyFile& operator=(const ReadOnlyFile&) = delete;

    const FileIdentity& identity() const { return _identity; }
    // The current size of the open file; false with the error number when it cannot be read.
    bool size(std::uint64_t& size, int& error) const;
    // Up to count bytes from offset into buffer: the number read (fewer at the end of the file), or
    // -1 with the error number.
    std::int64_t readAt(std::uint64_t offset, char* buffer, std::size_t count, int& error) const;

private:
    explicit ReadOnlyFile(int descriptor);

    int _descriptor;
    FileIdentity _identity;
};

}  // namespace Platform
}  // namespace Velto
