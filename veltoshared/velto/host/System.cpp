/*
 * Gives the process its single host-facts object and builds the first-address and first-adapter
 * lookups on top of the virtual queries. Each lookup lists the adapters afresh with all their
 * addresses considered, lets firstAdapter pick one, and copies the wanted text out before the list
 * goes away. Because the lookups keep nothing between calls, an address and an adapter name
 * fetched one after the other can come from different states of the machine.
 */
#include "velto/host/System.h"

#include "velto/host/WinSystem.h"

namespace Velto {

System& System::instance()
{
    static WinSystem system;
    return system;
}

System::~System() = default;

bool System::hasIPAddress()
{
    return !getIPAddresses(true).empty();
}

namespace {

// The first adapter with an address, optionally among the adapters known to be static only.
const NetworkAdapter* firstAdapter(const std::vector<NetworkAdapter>& adapters, bool staticOnly)
{
    for (const NetworkAdapter& adapter : adapters) {
        if (adapter.addresses.empty()) {
            continue;
        }
        if (staticOnly && !(adapter.dhcp == false)) {
            continue;
        }
        // Points into the caller's vector, so that vector must outlive every use of the result.
        return &adapter;
    }
    return nullptr;
}

}  // namespace

std::string System::getFirstIPAddress()
{
    const std::vector<NetworkAdapter> adapters = getNetworkAdapters(true);
    const NetworkAdapter* adapter = firstAdapter(adapters, false);
    return adapter ? adapter->addresses.front().to_string() : std::string();
}

std::string System::getFirstAdapterName()
{
    const std::vector<NetworkAdapter> adapters = getNetworkAdapters(true);
    const NetworkAdapter* adapter = firstAdapter(adapters, false);
    return adapter ? adapter->name : std::string();
}

std::string System::getFirstStaticIPAddress()
{
    const std::vector<NetworkAdapter> adapters = getNetworkAdapters(true);
    const NetworkAdapter* adapter = firstAdapter(adapters, true);
    return adapter ? adapter->addresses.front().to_string() : std::string();
}

std::string System::getFirstStaticAdapterName()
{
    const std::vector<NetworkAdapter> adapters = getNetworkAdapters(true);
    const NetworkAdapter* adapter = firstAdapter(adapters, true);
    return adapter ? adapter->name : std::string();
}

const std::string& executableDirectoryText()
{
    static const std::string text = System::instance().getExecutableDirectory().string();
    return text;
}

std::string getFullyQualifiedHostName()
{
    // WinSystem already returns this same fallback when the host name cannot be read; the catch
    // covers a query that throws instead.
    try {
        return System::instance().getFullyQualifiedName();
    } catch (const std::exception&) {
        return "localhost.localdomain";
    }
}

}  // namespace Velto
