#pragma once
// Where the host facts come from: the raw facts the operating system reports (host name, network
// adapters, version record, process list), before `Velto::WinSystem` filters and words them.
//
// `LinuxHostFacts` is the one real source. Tests hand `Velto::WinSystem` a source of their own to
// produce machines the build host cannot (tunnels, link-local addresses, dozens of adapters, a given
// Windows version). A source is shared by every thread that asks the host facts; each operation asks
// the system afresh and keeps nothing.
#include <cstdint>
#include <string>
#include <vector>

#include "velto/platform/host/OSDescription.h"

namespace Velto {
namespace Platform {

// Interface types of an adapter entry, as the adapter list reports them.
namespace AdapterType {
constexpr unsigned Other = 1;
constexpr unsigned Ethernet = 6;   // wired Ethernet (also bridges and virtual Ethernet devices)
constexpr unsigned Loopback = 24;
constexpr unsigned Wireless = 71;  // IEEE 802.11
constexpr unsigned Tunnel = 131;
}  // namespace AdapterType

// One entry of the system's adapter list.
struct AdapterRecord {
    std::string name;                            // the adapter's GUID text
    std::string description;                     // what the administrator recognises (interface name)
    unsigned type = AdapterType::Other;          // one of AdapterType
    unsigned dhcpEnabled = 0;                    // 1 when the adapter takes its addresses from DHCP
    std::vector<unsigned char> hardwareAddress;  // as many bytes as the hardware address has
    std::vector<std::string> addresses;          // IPv4 address texts, primary address first
};

// One running process.
struct ProcessRecord {
    std::uint32_t processId = 0;
    std::string executableName;  // file name of the program, without directory
};

class HostFactsSource {
public:
    virtual ~HostFactsSource() = default;

    // The computer's host name as configured. False when it cannot be read.
    virtual bool hostName(std::string& name) = 0;

    // The canonical (fully qualified) name of a host name. False when it cannot be found.
    virtual bool canonicalName(const std::string& host, std::string& fullName) = 0;

    // Every adapter of the machine, in the system's order. False when the list cannot be read.
    virtual bool adapters(std::vector<AdapterRecord>& list) = 0;

    // The operating-system version record. False when it cannot be read.
    virtual bool osVersion(OSVersionRecord& record) = 0;

    // Every running process. False when no process list can be taken.
    virtual bool processes(std::vector<ProcessRecord>& list) = 0;

    // The id of the calling process.
    virtual std::uint32_t currentProcessId() = 0;
};

}  // namespace Platform
}  // namespace Velto
