#pragma once
// The host facts of this machine (`Velto::System`), with the Windows semantics the agent expects:
// adapter types 6 (Ethernet) and 71 (IEEE 802.11), hardware addresses as "00-1A-2B-3C-4D-5E",
// accounts as DOMAIN\name, program names matched with ".exe", error codes worded as Windows words them.
//
// The raw facts come from a `Platform::HostFactsSource`: the Linux one by default, a test's own where
// a test needs a machine the build host is not. The process-wide object is `Velto::System::instance()`;
// every thread may use it, nothing here locks except the swap of the source.
#include <memory>
#include <string>
#include <vector>

#include "velto/host/System.h"
#include "velto/platform/host/HostFactsSource.h"

namespace Velto {

class WinSystem : public System {
public:
    // Facts of the running system.
    WinSystem();
    // Facts from the given source.
    explicit WinSystem(std::shared_ptr<Platform::HostFactsSource> source);
    ~WinSystem() override;

    WinSystem(const WinSystem&) = delete;
    WinSystem& operator=(const WinSystem&) = delete;

    const char* getHostName() override;
    std::string getFullyQualifiedName() override;
    std::string getRootVolumeId() override;
    std::string getProcessorId() override;
    std::vector<std::string> getMACAddresses() override;
    std::set<std::string> getMACAddressSet() override;
    std::vector<boost::asio::ip::address_v4> getIPAddresses(bool all) override;
    std::vector<NetworkAdapter> getNetworkAdapters(bool all) override;
    bool isServerOS() override;
    std::string getOSDescription() override;
    std::string getProcessAccount() override;
    boost::filesystem::path getExecutableDirectory() override;
    boost::filesystem::path getAppDataDirectory() override;
    CertificateStore& getCertificateStore() override;
    bool getFileOwner(const boost::filesystem::path& path, FileInformation& info) override;
    std::uint32_t isProcessRunning(std::string name) override;

    // Replaces the source of facts (tests install a fake in the process-wide object this way); null
    // brings back the system's own facts.
    void setSource(std::shared_ptr<Platform::HostFactsSource> source);
    std::shared_ptr<Platform::HostFactsSource> source() const;

    // Address-text prefixes that are never a usable host address: "127", "169", "0.0.0.0".
    static const std::vector<std::string> excludedAddressPrefixes;

private:
    std::shared_ptr<Platform::HostFactsSource> _source;  // read and swapped atomically
};

}  // namespace Velto
