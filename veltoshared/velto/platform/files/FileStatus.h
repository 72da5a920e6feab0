#pragma once
// File-status queries and directory listings for paths written the way the agent's settings write
// them: separators "\" or "/", with or without a drive letter. On this platform a path is looked up
// with "/" separators and a leading drive ("C:") standing for the one root, so "C:\var\log" and
// "/var/log" name the same directory.
//
// A FileStatus is a plain value: the file-system monitor makes one per listed entry and hands copies
// to its listeners, which keep them. Stateless functions; any thread may call them.
#include <cstdint>
#include <string>
#include <system_error>
#include <vector>

namespace Velto {
namespace Platform {

// What tells two files apart beyond their path: a file renamed onto the path, or a new file made
// there after the old one was removed, has another identity. Zero when the query failed.
struct FileIdentity {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;

    bool known() const { return device != 0 || inode != 0; }
    bool operator==(const FileIdentity& other) const { return device == other.device && inode == other.inode; }
    bool operator!=(const FileIdentity& other) const { return !(*this == other); }
};

struct FileStatus {
    enum Type {
        NOT_FOUND,  // nothing there, a component that is no directory, or a name the system refuses
        DIRECTORY,
        OTHER,      // a regular file or any other existing object
        FAILED,     // the query itself failed (access denied, symbolic-link loop, ...)
    };
    // The size of an entry whose size could not be read.
    static constexpr std::uint64_t UNKNOWN_SIZE = UINT64_MAX;

    Type type = NOT_FOUND;
    std::string errorText;  // the system's text for the error of a FAILED query

    // Set for an existing regular file (OTHER covers devices, sockets and pipes as well).
    bool regularFile = false;
    // The path is a symbolic link that the link rule (see linkMayBeFollowed) refuses; the other fields
    // describe its target all the same.
    bool refusedLink = false;
    // The path itself is a symbolic link (the other fields describe its target).
    bool symbolicLink = false;
    std::uint64_t size = UNKNOWN_SIZE;
    // Whole seconds since 1970-01-01 UTC.
    std::int64_t lastWriteTime = 0;
    // The result of the query: empty on success, else the system's error (see isMissingPath).
    std::error_code error;
    // The full path as the caller named it (separators kept), in UTF-16.
    std::u16string path;
    FileIdentity identity;

    // True unless path, size and last write time are all equal.
    static bool differs(const FileStatus& before, const FileStatus& now);
    // True only when the paths are equal, the sizes differ and the new last write time is later.
    static bool grewAndNewer(const FileStatus& before, const FileStatus& now);
};

// The rule for a followed file reached through a symbolic link (the one the kernel's
// protected_symlinks applies): the link is followed only when it belongs to the agent's account or to
// the owner of its target, so a user who may write a log directory cannot make the agent read a file
// only another account may read.
bool linkMayBeFollowed(std::uint32_t linkOwner, std::uint32_t targetOwner);

// The path this platform looks up for an agent path.
std::string nativePath(const std::string& path);

// The status of the object an agent path names, following symbolic links. Every field is filled;
// `path` holds the given text converted to UTF-16.
FileStatus queryFileStatus(const std::string& path);
FileStatus queryFileStatus(const std::u16string& path);

// Whether an error of a status query or a listing means that the path is not there (no such file
// or directory, a component that is no directory, a name too long or not valid for the system).
bool isMissingPath(const std::error_code& error);

// Whether the agent's account may make files in the directory an agent path names (write and search
// permission); false with the system's error otherwise.
bool canCreateFilesIn(const std::string& directory, std::error_code& error);

// One name in a directory listing.
struct DirectoryEntry {
    std::string name;
    // The entry is a symbolic link (a directory reached through one is not descended into, so a link
    // back up the tree cannot make a walk endless).
    bool symbolicLink = false;
};

// The entries of a directory, without "." and "..", sorted by name (byte order), so that the order of
// a listing never depends on the file system. False with the error when the directory cannot be
// opened or read to its end; entries is then empty, so a caller never mistakes a partial listing for
// a whole one. A name that is not valid UTF-8 is left out (the agent's paths are Unicode texts, and
// such a file could not be named again).
bool listDirectory(const std::string& path, std::vector<DirectoryEntry>& entries, std::error_code& error);

}  // namespace Platform

// The monitor and the watches name the status record without the platform prefix.
using Platform::FileIdentity;
using Platform::FileStatus;

}  // namespace Velto
