#pragma once
// Files the agent keeps for itself: settings exports, key and certificate files, the hive, and later
// queue caches, file outputs, debug logs and downloads. They hold secrets or log contents, so they
// are only ever reached in ways another account cannot redirect:
// - a whole file is written to a new temporary file beside the target (mode 0600, created
//   exclusively, never through a symbolic link), flushed to disk and renamed onto the target; the
//   directory is flushed too, so the rename survives a crash. A reader sees the old file or the
//   new one, never half of one;
// - an existing file is opened only when it is a regular file owned by the agent's account with
//   exactly one link, and never through a symbolic link in its last component (a hard link or a
//   planted file of another account would let that account read or replace what we write).
//
// Failures are values, never exceptions: a `FileProblem` carries the system's error number and a
// text that says what was wrong. Stateless; any thread may call it.
#include <cstdint>
#include <string>

namespace Velto {
namespace Platform {

struct FileProblem {
    int error = 0;     // errno value (EEXIST, ENOENT, ELOOP, EPERM, ...); 0 when nothing went wrong
    std::string text;  // "is a symbolic link", "is owned by another account", or the system's text
    bool opening = false;  // the file could not be opened or created (nothing was written)
};

enum class PrivateWrite {
    Replace,    // the target is replaced when it exists (a symbolic link there is replaced, not followed)
    CreateNew,  // fails with EEXIST when anything exists at the target, a symbolic link included
};

// Writes content as the whole of path (see above). False with the problem when the file could not
// be written or put in place; the old file is then untouched and no temporary file is left. mode is
// the new file's permission bits: 0600 unless the file holds nothing private and others must read it
// (a systemd unit is 0644); the file is still written the same safe way.
bool writePrivateFile(const std::string& path, const std::string& content, FileProblem& problem,
                      PrivateWrite how = PrivateWrite::Replace, unsigned mode = 0600);

enum class OwnedAccess {
    Read,       // reading from the start
    Append,     // writing at the end
    ReadWrite,  // both, from the start
};

// An open file of the agent's own (see above), closed by the destructor. Used by one thread.
class OwnedFile {
public:
    OwnedFile() = default;
    ~OwnedFile();
    OwnedFile(OwnedFile&& other) noexcept;
    OwnedFile& operator=(OwnedFile&& other) noexcept;
    OwnedFile(const OwnedFile&) = delete;
    OwnedFile& operator=(const OwnedFile&) = delete;

    // Opens path for access. With create, a missing file is made (0600, exclusively) for Append
    // and ReadWrite. A file that exists and is not a regular file owned by the agent's account with
    // one link is refused (EACCES-like problems named in the text; ELOOP for a symbolic link).
    bool open(const std::string& path, OwnedAccess access, bool create, FileProblem& problem);

    bool isOpen() const { return _fd >= 0; }
    // The descriptor, for callers that hand it to a library (still owned by this object).
    int descriptor() const { return _fd; }
    // Whether open() made the file.
    bool created() const { return _created; }

    // Everything from the current position to the end; at most limit bytes (EFBIG beyond).
    bool readAll(std::string& content, FileProblem& problem, std::uint64_t limit = UINT64_MAX);
    // All of text, retrying short writes.
    bool write(const std::string& text, FileProblem& problem);
    // Flushes what was written to disk.
    bool sync(FileProblem& problem);
    // Sets the permission bits (0600 for the agent's files).
    bool setMode(unsigned mode, FileProblem& problem);
    // Closes the file; false when the system reported an error on close.
    bool close(FileProblem& problem);

private:
    bool openChecked(const std::string& path, OwnedAccess access, bool create, FileProblem& problem);

    int _fd = -1;
    bool _created = false;
};

// Reads the whole of an owned file (OwnedFile::open with Read, then readAll).
bool readOwnedFile(const std::string& path, std::string& content, FileProblem& problem,
                   std::uint64_t limit = UINT64_MAX);

// Whether path names an existing object of any kind, a symbolic link included (never followed).
bool pathExists(const std::string& path);

// Removes one file (never a directory). False with the problem (ENOENT when it was not there).
bool removeFile(const std::string& path, FileProblem& problem);

// Flushes a directory's entries (after a rename or a new file); failures are not reported because the
// data are in place already.
void syncDirectory(const std::string& directory);

}  // namespace Platform
}  // namespace Velto
