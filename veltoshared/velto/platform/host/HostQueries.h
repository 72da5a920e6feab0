#pragma once
// Facts of the running process and of single files that the host facts need and no injectable source
// covers: the root volume's serial number, the program's own path, account names, a file's identity
// and times. Each call asks the system afresh; any thread may call them.
#include <cstdint>
#include <string>

namespace Velto {
namespace Platform {

// A 32-bit serial number of the root file system, as Windows gives a volume one. False when the
// system cannot tell.
bool rootVolumeSerial(std::uint32_t& serial);

// The processor's signature (family, model, stepping: CPUID leaf 1, EAX); 0 on processors without CPUID.
std::uint32_t processorSignature();

// The full path of the running program (/proc/self/exe); empty when it cannot be read.
std::string executablePath();

// The effective user id of the process: the agent's account.
std::uint32_t agentAccountId();

// The login name of an account; false when the account is unknown.
bool accountNameOf(std::uint32_t accountId, std::string& name);

// What the host facts tell of one file.
struct FileFacts {
    std::uint64_t fileIndex = 0;     // inode number
    std::uint64_t volume = 0;        // device number
    std::uint64_t size = 0;
    std::int64_t lastAccessTime = 0;  // seconds since 1970 (UTC)
    std::int64_t lastWriteTime = 0;
    std::int64_t creationTime = 0;   // birth time, or the last status change where none is kept
    bool directory = false;
    bool readOnly = false;           // nobody may write it
    std::uint32_t owner = 0;         // account id
};

// The facts of the file at path (following links; a named pipe is examined, never waited on).
// False when it cannot be opened or examined.
bool queryFileFacts(const std::string& path, FileFacts& facts);

}  // namespace Platform
}  // namespace Velto
