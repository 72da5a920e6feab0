#pragma once
// The operating-system description shown on the status page, built from a version record.
//
// The record carries either a Windows version record (what the version query, the native system
// information, the product-info query and the registry's "ProductName" report) or the Linux release
// facts (/etc/os-release and uname). Building the text is a pure function of the record, so any
// version of either system can be described in a test.
#include <string>

namespace Velto {
namespace Platform {

// The Windows facts that make up the description.
struct WindowsVersionRecord {
    unsigned platformId = 2;             // 2: the NT platform
    unsigned majorVersion = 0;
    unsigned minorVersion = 0;
    unsigned buildNumber = 0;
    std::string servicePack;             // e.g. "Service Pack 1"; empty when none
    unsigned suiteMask = 0;              // suite bits (0x2 enterprise, 0x80 datacenter, ...)
    unsigned productType = 1;            // 1 workstation, 2 domain controller, 3 server
    unsigned processorArchitecture = 0;  // native: 0 x86, 6 Itanium, 9 x64
    bool serverR2 = false;               // the SM_SERVERR2 system metric is non-zero
    unsigned productInfoType = 0;        // the product type of the product-info query (version 6 on)
    bool productNameRead = false;        // the registry's "ProductName" could be read
    std::string productName;             // its value
};

// The Linux facts that make up the description.
struct LinuxReleaseRecord {
    std::string prettyName;     // PRETTY_NAME of os-release (or NAME and VERSION, or the kernel name)
    std::string kernelRelease;  // uname release
    std::string machine;        // uname machine
};

struct OSVersionRecord {
    bool windows = false;  // which of the two records holds the facts
    WindowsVersionRecord windowsVersion;
    LinuxReleaseRecord linuxRelease;
};

// The text shown when the version record cannot be read at all.
extern const char* const unableToQueryOSText;

// "Microsoft Windows ..." from a Windows version record.
std::string describeWindowsVersion(const WindowsVersionRecord& record);

// "<pretty name> (kernel <release>), 64-bit" from the Linux release facts.
std::string describeLinuxRelease(const LinuxReleaseRecord& record);

// The description of whichever system the record holds.
std::string describeOperatingSystem(const OSVersionRecord& record);

// True for server products: Windows product type 2 (domain controller) or 3 (server). Linux does not
// tell servers from workstations: false.
bool isServerProduct(const OSVersionRecord& record);

}  // namespace Platform
}  // namespace Velto
