#pragma once
// The host facts as Linux reports them.
//
// - Host names: gethostname, and getaddrinfo(AI_CANONNAME) for the canonical name.
// - Adapters: the interfaces of /sys/class/net in interface-index order, typed from their ARP
//   hardware type (Ethernet, or wireless when the interface has "wireless" or "phy80211"; loopback,
//   tunnels and others keep their own types), hardware address from "address", IPv4 addresses from
//   getifaddrs (alias labels such as "eth0:1" count for "eth0"). The adapter's name is a GUID derived
//   from the interface name, so it stays the same across restarts. An adapter counts as static only
//   when the system's network configuration says so (ifupdown "inet static", a systemd-networkd
//   network file with addresses and without DHCP, a NetworkManager profile with method "manual");
//   otherwise its addresses are taken as coming from DHCP.
// - Version: /etc/os-release (or /usr/lib/os-release) and uname.
// - Processes: /proc.
//
// The file-system roots are parameters so that tests can aim the readers at a tree of their own.
// Stateless apart from those paths; any thread may call it.
#include <istream>
#include <map>
#include <string>
#include <vector>

#include "velto/platform/host/HostFactsSource.h"

namespace Velto {
namespace Platform {

class LinuxHostFacts : public HostFactsSource {
public:
    struct Paths {
        std::string sysClassNet = "/sys/class/net";
        std::string configRoot;  // prefix of /etc and /run for the network configuration
        std::vector<std::string> osRelease = {"/etc/os-release", "/usr/lib/os-release"};
        std::string proc = "/proc";
    };

    LinuxHostFacts();
    explicit LinuxHostFacts(Paths paths);

    bool hostName(std::string& name) override;
    bool canonicalName(const std::string& host, std::string& fullName) override;
    bool adapters(std::vector<AdapterRecord>& list) override;
    bool osVersion(OSVersionRecord& record) override;
    bool processes(std::vector<ProcessRecord>& list) override;
    std::uint32_t currentProcessId() override;

private:
    Paths _paths;
};

// IPv4 address texts by interface name, in the order getifaddrs lists them. False when the
// addresses cannot be read.
bool readIPv4Addresses(std::map<std::string, std::vector<std::string>>& addresses);

// The adapter list of a /sys/class/net tree, with the given addresses. False when the directory
// cannot be listed.
bool readSysfsAdapters(const std::string& sysClassNet, const std::map<std::string, std::vector<std::string>>& addresses,
                       const std::string& configRoot, std::vector<AdapterRecord>& list);

// The stable GUID text of an interface name: "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}", upper case.
std::string adapterGuid(const std::string& interfaceName);

// True when the network configuration under configRoot gives the interface static addresses.
bool staticallyConfigured(const std::string& configRoot, const std::string& interfaceName, int interfaceIndex);

// The KEY=value pairs of an os-release file, quotes and escapes removed.
std::map<std::string, std::string> parseOsRelease(std::istream& in);

// The processes of a /proc tree. False when it cannot be listed.
bool readProcesses(const std::string& proc, std::vector<ProcessRecord>& list);

}  // namespace Platform
}  // namespace Velto
