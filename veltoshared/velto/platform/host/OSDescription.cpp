/*
 * Builds the operating-system line of the status page from a filled-in version record, without
 * querying the system itself. describeOperatingSystem chooses the Windows or the Linux path by the
 * record's flag. The Windows path puts together the product name, edition, service pack, build
 * number and bitness in that order, and hands major version 5 to appendVersion5, where the name
 * depends on suite bits, product type and processor. The Linux path joins the distribution name,
 * kernel release and bitness. No state is kept between calls, so the same record gives the same
 * text each time.
 */
#include "velto/platform/host/OSDescription.h"

namespace Velto {
namespace Platform {

// A namespace-scope constant would be local to its source file; the extern declaration in the
// included header is what lets other files link to it.
const char* const unableToQueryOSText = "Unable to query operating system details";

namespace {

// These values, and the suite bits and architectures below, equal the Windows SDK constants, so
// the numbers Windows reports can be compared unchanged.
constexpr unsigned VER_PLATFORM_WIN32_NT = 2;
constexpr unsigned VER_NT_WORKSTATION = 1;
constexpr unsigned VER_NT_DOMAIN_CONTROLLER = 2;
constexpr unsigned VER_NT_SERVER = 3;

constexpr unsigned VER_SUITE_ENTERPRISE = 0x2;
constexpr unsigned VER_SUITE_DATACENTER = 0x80;
constexpr unsigned VER_SUITE_PERSONAL = 0x200;
constexpr unsigned VER_SUITE_BLADE = 0x400;
constexpr unsigned VER_SUITE_STORAGE_SERVER = 0x2000;
constexpr unsigned VER_SUITE_COMPUTE_SERVER = 0x4000;
constexpr unsigned VER_SUITE_WH_SERVER = 0x8000;

constexpr unsigned ARCHITECTURE_INTEL = 0;
constexpr unsigned ARCHITECTURE_IA64 = 6;
constexpr unsigned ARCHITECTURE_AMD64 = 9;

// A number without an entry gives an empty string, never null, so the caller can append the result
// unchecked.
const char* editionText(unsigned productInfoType)
{
    switch (productInfoType) {
    case 1: return "Ultimate Edition";
    case 2: return "Home Basic Edition";
    case 3: return "Home Premium Edition";
    case 4: return "Enterprise Edition";
    case 6: return "Business Edition";
    case 7: return "Standard Edition";
    case 8: return "Datacenter Edition";
    case 9: return "Small Business Server";
    case 10: return "Enterprise Edition";
    case 11: return "Starter Edition";
    case 12: return "Datacenter Edition (core installation)";
    case 13: return "Standard Edition (core installation)";
    case 14: return "Enterprise Edition (core installation)";
    case 15: return "Enterprise Edition for Itanium-based Systems";
    case 17: return "Web Server Edition";
    case 18: return "Cluster Server Edition";
    case 25: return "Small Business Server Premium Edition";
    case 48: return "Professional";
    default: return "";
    }
}

// Appends the name for versions 5.0 to 5.2. Suite bits can be set together, so the order of the
// tests decides: a mask of 0x82 holds both the datacenter and the enterprise bit and reads as
// Datacenter because that bit is tested first. Version 5.2 with product type 3, architecture 9 and
// mask 0x2 gives "Windows Server 2003, Enterprise x64 Edition".
void appendVersion5(const WindowsVersionRecord& r, std::string& text)
{
    auto has = [&r](unsigned bit) { return (r.suiteMask & bit) != 0; };

    switch (r.minorVersion) {
    case 2:
        if (r.serverR2) {
            text += "Windows Server 2003 R2, ";
        } else if (has(VER_SUITE_STORAGE_SERVER)) {
            text += "Windows Storage Server 2003";
        } else if (has(VER_SUITE_WH_SERVER)) {
            // The x64 edition of Windows XP reports 5.2 like Server 2003, not 5.1, so only product
            // type and processor tell the two apart.
            text += "Windows Home Server";
        } else if (r.productType == VER_NT_WORKSTATION && r.processorArchitecture == ARCHITECTURE_AMD64) {
            text += "Windows XP Professional x64 Edition";
        } else {
            text += "Windows Server 2003, ";
        }
        if (r.productType != VER_NT_WORKSTATION) {
            if (r.processorArchitecture == ARCHITECTURE_IA64) {
                if (has(VER_SUITE_DATACENTER)) {
                    text += "Datacenter Edition for Itanium-based Systems";
                } else if (has(VER_SUITE_ENTERPRISE)) {
                    text += "Enterprise Edition for Itanium-based Systems";
                }
            } else if (r.processorArchitecture == ARCHITECTURE_AMD64) {
                if (has(VER_SUITE_DATACENTER)) {
                    text += "Datacenter x64 Edition";
                } else if (has(VER_SUITE_ENTERPRISE)) {
                    text += "Enterprise x64 Edition";
                } else {
                    text += "Standard x64 Edition";
                }
            } else {
                // The compute cluster bit goes first: a mask of 0x4002 names the cluster edition
                // although the enterprise bit is set as well.
                if (has(VER_SUITE_COMPUTE_SERVER)) {
                    text += "Compute Cluster Edition";
                } else if (has(VER_SUITE_DATACENTER)) {
                    text += "Datacenter Edition";
                } else if (has(VER_SUITE_ENTERPRISE)) {
                    text += "Enterprise Edition";
                } else if (has(VER_SUITE_BLADE)) {
                    text += "Web Edition";
                } else {
                    text += "Standard Edition";
                }
            }
        }
        break;
    case 1:
        text += "Windows XP ";
        text += has(VER_SUITE_PERSONAL) ? "Home Edition" : "Professional";
        break;
    case 0:
        text += "Windows 2000 ";
        if (r.productType == VER_NT_WORKSTATION) {
            text += "Professional";
        } else if (has(VER_SUITE_DATACENTER)) {
            text += "Datacenter Server";
        } else if (has(VER_SUITE_ENTERPRISE)) {
            text += "Advanced Server";
        } else {
            text += "Server";
        }
        break;
    default:
        text += "Windows (Unknown Version)";
        break;
    }
}

}  // namespace

std::string describeWindowsVersion(const WindowsVersionRecord& r)
{
    // After this check the else branch further down can only meet major version 5, the one
    // appendVersion5 is written for.
    if (r.platformId != VER_PLATFORM_WIN32_NT || r.majorVersion <= 4) {
        return "Unknown version of Windows";
    }
    std::string text = "Microsoft ";
    if (r.majorVersion >= 6) {
        // Windows 11 still reports major version 10, and its registry product name still says
        // Windows 10, so the build number decides. Build 19045 uses the name that was read, while
        // build 22631 with product type 48 gives "Microsoft Windows 11 : Professional (build
        // 22631), 64-bit".
        if (r.majorVersion < 10 || r.buildNumber < 22000) {
            if (r.productNameRead) {
                text += r.productName + " : ";
            } else {
                text += "Cannot Read Windows version from HKLM\\SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion";
            }
        } else {
            text += "Windows 11 : ";
        }
        text += editionText(r.productInfoType);
    } else {
        appendVersion5(r, text);
    }
    if (!r.servicePack.empty()) {
        text += " " + r.servicePack;
    }
    text += " (build " + std::to_string(r.buildNumber) + ")";
    // Version 5 texts get no suffix here, and neither does Itanium.
    if (r.majorVersion >= 6) {
        if (r.processorArchitecture == ARCHITECTURE_AMD64) {
            text += ", 64-bit";
        } else if (r.processorArchitecture == ARCHITECTURE_INTEL) {
            text += ", 32-bit";
        }
    }
    return text;
}

std::string describeLinuxRelease(const LinuxReleaseRecord& r)
{
    std::string text = r.prettyName.empty() ? std::string("Linux") : r.prettyName;
    if (!r.kernelRelease.empty()) {
        text += " (kernel " + r.kernelRelease + ")";
    }
    const std::string& m = r.machine;
    // Tested first, so x86_64, aarch64 and ppc64le all count as 64-bit.
    if (m.find("64") != std::string::npos) {
        // Matches i386 to i686 and names such as armv7l. The length test must stay in front,
        // because compare(2, ...) throws on a string shorter than two characters. Other machine
        // names, and an empty one, get no suffix.
        text += ", 64-bit";
    } else if ((m.size() == 4 && m[0] == 'i' && m.compare(2, 2, "86") == 0) || m.compare(0, 3, "arm") == 0) {
        text += ", 32-bit";
    }
    return text;
}

std::string describeOperatingSystem(const OSVersionRecord& record)
{
    return record.windows ? describeWindowsVersion(record.windowsVersion) : describeLinuxRelease(record.linuxRelease);
}

bool isServerProduct(const OSVersionRecord& record)
{
    if (!record.windows) {
        return false;
    }
    const unsigned type = record.windowsVersion.productType;
    return type == VER_NT_DOMAIN_CONTROLLER || type == VER_NT_SERVER;
}

}  // namespace Platform
}  // namespace Velto
