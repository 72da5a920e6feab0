#pragma once
// Facts about the machine: host names, hardware and network addresses, network adapters, the
// operating-system description, the service account, the program's own directory, running
// processes, file ownership, and the machine certificate store.
//
// The rest of the agent reaches these only through this interface; `Velto::WinSystem` (platform
// layer) implements it. One process-wide object, made at its first use, serves every thread: nothing
// here locks, and every query asks the system afresh (nothing is cached), except getHostName, whose
// text lives in a per-thread buffer valid until the calling thread's next call.
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include <boost/asio/ip/address_v4.hpp>
#include <boost/filesystem/path.hpp>

#include "velto/host/NetworkAdapter.h"

namespace Velto {

class CertificateStore;

// What getFileOwner reports about one file.
struct FileInformation {
    std::uint64_t fileIndex = 0;           // the file's index on its volume
    std::uint64_t volumeSerialNumber = 0;  // the volume holding the file
    std::uint64_t attributes = 0;          // attribute bits (0x1 read-only, 0x10 directory, 0x80 normal)
    std::uint64_t size = 0;                // bytes
    std::int64_t lastAccessTime = 0;       // whole seconds since 1970-01-01 00:00 UTC
    std::int64_t lastWriteTime = 0;
    std::int64_t creationTime = 0;
    std::string owner;                     // DOMAIN\name; left as it was when the owner is unknown
};

class System {
public:
    // The process-wide host facts, made at the first call; never null.
    static System& instance();

    // The short computer name, lower case, at most 15 characters; "localhost" when it cannot be read.
    virtual const char* getHostName() = 0;
    // The fully qualified name, lower case; "localhost.localdomain" when it cannot be read.
    virtual std::string getFullyQualifiedName() = 0;
    // The root volume's id in decimal; throws std::runtime_error "RootVolumeID Intederminate".
    virtual std::string getRootVolumeId() = 0;
    // The processor signature in decimal.
    virtual std::string getProcessorId() = 0;
    // Hardware addresses of the Ethernet and wireless adapters in adapter order ("00-1A-2B-3C-4D-5E");
    // throws std::runtime_error "MAC Addresses Indeterminate" when the adapters cannot be listed.
    virtual std::vector<std::string> getMACAddresses() = 0;
    virtual std::set<std::string> getMACAddressSet() = 0;
    // Every address of every adapter getNetworkAdapters(all) returns, in order.
    virtual std::vector<boost::asio::ip::address_v4> getIPAddresses(bool all) = 0;
    // The Ethernet and wireless adapters with at least one usable address (not "127*", "169*" nor
    // "0.0.0.0"); with all unset only each adapter's first address is considered. Empty when the
    // adapters cannot be listed.
    virtual std::vector<NetworkAdapter> getNetworkAdapters(bool all) = 0;
    virtual bool isServerOS() = 0;
    // One line describing the operating system, for the status page.
    virtual std::string getOSDescription() = 0;
    // The account the process runs as, DOMAIN\name; "UNKNOWN" when it cannot be found.
    virtual std::string getProcessAccount() = 0;
    // The directory of the running program with its trailing separator; empty when unknown.
    virtual boost::filesystem::path getExecutableDirectory() = 0;
    // $APPDATA/Velto when APPDATA is set, the executable directory otherwise.
    virtual boost::filesystem::path getAppDataDirectory() = 0;
    // The process-wide machine certificate store.
    virtual CertificateStore& getCertificateStore() = 0;
    // Fills info for an existing file; false when the file cannot be opened or examined.
    virtual bool getFileOwner(const boost::filesystem::path& path, FileInformation& info) = 0;
    virtual ~System();
    // The id of another process running the program name + ".exe" (letter case ignored); 0 when
    // there is none, 0xFFFFFFFF when the process list cannot be taken.
    virtual std::uint32_t isProcessRunning(std::string name) = 0;

    // True when getIPAddresses(true) gives at least one address.
    bool hasIPAddress();
    // First address (dotted text) / name of the first adapter with an address; empty when none.
    std::string getFirstIPAddress();
    std::string getFirstAdapterName();
    // The same, among adapters known to use static addresses only.
    std::string getFirstStaticIPAddress();
    std::string getFirstStaticAdapterName();
};

// The system's message text for an error code of the platform layers (Windows codes such as 5,
// "Access is denied.", with their trailing line break); the system's text for other codes it knows;
// empty when there is none.
std::string getErrorMessage(unsigned long code);

// The executable directory as narrow text with its trailing separator, read once at the first call
// (the default of the cache and heartbeat-export directories); empty when it cannot be determined.
const std::string& executableDirectoryText();

// The host's fully qualified name from the host facts, "localhost.localdomain" when it cannot be told.
std::string getFullyQualifiedHostName();

}  // namespace Velto
