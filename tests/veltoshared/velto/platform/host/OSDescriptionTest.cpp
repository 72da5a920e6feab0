/*
 * Checks the text that describes an operating system, built from plain records without asking the
 * machine. Helper functions fill a Windows record step by step: version and build first, then the
 * registry name with the edition code, or the suite bits. Tables of records and expected texts are
 * then run through the describing functions. Versions from 6 on take their name from the registry
 * or from the build number, while the 5.x family is named by version, product type, suite bits and
 * processor. Linux records and the question whether a product is a server are covered at the end.
 */
#include <string>

#include <gtest/gtest.h>

#include "velto/platform/host/OSDescription.h"

namespace {

using Velto::Platform::describeLinuxRelease;
using Velto::Platform::describeWindowsVersion;
using Velto::Platform::LinuxReleaseRecord;
using Velto::Platform::WindowsVersionRecord;

// The defaults describe a workstation (product type 1) on a 64-bit processor (architecture 9). In
// the tables architecture 0 gives "32-bit" for version 6 and later, and 6 gives the Itanium texts.
// The platform id and the service pack keep the record's own defaults.
WindowsVersionRecord windows(unsigned major, unsigned minor, unsigned build, unsigned productType = 1,
                             unsigned architecture = 9)
{
    WindowsVersionRecord r;
    r.majorVersion = major;
    r.minorVersion = minor;
    r.buildNumber = build;
    r.productType = productType;
    r.processorArchitecture = architecture;
    return r;
}

// Works on its own copy, so the calls can be nested inside a table. Without productNameRead the
// name counts as unread, and the text then says that the registry could not be read.
WindowsVersionRecord withProduct(WindowsVersionRecord r, const std::string& productName, unsigned productInfo)
{
    r.productNameRead = true;
    r.productName = productName;
    r.productInfoType = productInfo;
    return r;
}

// The suite bits pick the edition in the 5.x family, where the registry name and the edition code
// play no part in the expected texts.
WindowsVersionRecord withSuite(WindowsVersionRecord r, unsigned suite)
{
    r.suiteMask = suite;
    return r;
}

}  // namespace

TEST(OSDescription, ModernWindowsTakesTheRegistryNameAndTheEdition)
{
    // The usual form is the name, a colon, the edition, the build and the word size. Edition code
    // 99 has no text, which leaves two blanks before the build. A name that was not read drops the
    // colon and the edition as well. The Itanium record gets no word size. A build from 22000 on
    // still takes its edition from the code, so 4 gives "Enterprise Edition".
    const struct {
        WindowsVersionRecord record;
        const char* text;
    } cases[] = {
        {withProduct(windows(6, 3, 9600, 3, 9), "Windows Server 2012 R2 Standard", 7),
         "Microsoft Windows Server 2012 R2 Standard : Standard Edition (build 9600), 64-bit"},
        {withProduct(windows(10, 0, 19045, 1, 9), "Windows 10 Pro", 48),
         "Microsoft Windows 10 Pro : Professional (build 19045), 64-bit"},
        // From build 22000 on the registry is not read: Windows 11 names itself so.
        {withProduct(windows(10, 0, 22621, 1, 9), "Windows 10 Pro", 4),
         "Microsoft Windows 11 : Enterprise Edition (build 22621), 64-bit"},
        {windows(10, 0, 22000, 1, 0), "Microsoft Windows 11 :  (build 22000), 32-bit"},
        {windows(6, 1, 7601, 1, 0),
         "Microsoft Cannot Read Windows version from HKLM\\SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion"
         " (build 7601), 32-bit"},
        {withProduct(windows(6, 0, 6002, 3, 6), "Windows Server 2008", 15),
         "Microsoft Windows Server 2008 : Enterprise Edition for Itanium-based Systems (build 6002)"},
        {withProduct(windows(6, 2, 9200, 3, 9), "Windows Server 2012", 99),
         "Microsoft Windows Server 2012 :  (build 9200), 64-bit"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.text, describeWindowsVersion(c.record));
    }
}

TEST(OSDescription, EveryEditionText)
{
    // Codes 4 and 10 share one text, as do 8 and none of the other listed codes, while 5, 16 and 0
    // have no text and leave the place after the colon empty.
    const struct {
        unsigned type;
        const char* text;
    } editions[] = {
        {1, "Ultimate Edition"}, {2, "Home Basic Edition"}, {3, "Home Premium Edition"}, {4, "Enterprise Edition"},
        {6, "Business Edition"}, {7, "Standard Edition"}, {8, "Datacenter Edition"}, {9, "Small Business Server"},
        {10, "Enterprise Edition"}, {11, "Starter Edition"}, {12, "Datacenter Edition (core installation)"},
        {13, "Standard Edition (core installation)"}, {14, "Enterprise Edition (core installation)"},
        {15, "Enterprise Edition for Itanium-based Systems"}, {17, "Web Server Edition"},
        {18, "Cluster Server Edition"}, {25, "Small Business Server Premium Edition"}, {48, "Professional"},
        {5, ""}, {16, ""}, {0, ""},
    };
    for (const auto& e : editions) {
        // Everything around the edition is held constant, so a mismatch can only come from the
        // edition text.
        EXPECT_EQ(std::string("Microsoft P : ") + e.text + " (build 7600), 64-bit",
                  describeWindowsVersion(withProduct(windows(6, 1, 7600), "P", e.type)))
            << e.type;
    }
}

TEST(OSDescription, WindowsFiveFamily)
{
    // When several suite bits are set the order of the tests matters: 0x4000 with 0x80 gives
    // Compute Cluster, and 0x80 with 0x2 gives Datacenter. Version 5.2 is shared by several
    // systems: product type 1 with architecture 9 is XP x64, and type 3 is Server 2003. Unlike
    // later versions, none of these texts ends in a word size. Version 5.3 has no name and is
    // reported as unknown, but with its build.
    const struct {
        WindowsVersionRecord record;
        const char* text;
    } cases[] = {
        {windows(5, 0, 2195, 1, 0), "Microsoft Windows 2000 Professional (build 2195)"},
        {withSuite(windows(5, 0, 2195, 3, 0), 0x80), "Microsoft Windows 2000 Datacenter Server (build 2195)"},
        {withSuite(windows(5, 0, 2195, 3, 0), 0x2), "Microsoft Windows 2000 Advanced Server (build 2195)"},
        {windows(5, 0, 2195, 2, 0), "Microsoft Windows 2000 Server (build 2195)"},
        {windows(5, 1, 2600, 1, 0), "Microsoft Windows XP Professional (build 2600)"},
        {withSuite(windows(5, 1, 2600, 1, 0), 0x200), "Microsoft Windows XP Home Edition (build 2600)"},
        {windows(5, 2, 3790, 1, 9), "Microsoft Windows XP Professional x64 Edition (build 3790)"},
        {windows(5, 2, 3790, 3, 0), "Microsoft Windows Server 2003, Standard Edition (build 3790)"},
        {withSuite(windows(5, 2, 3790, 3, 0), 0x4000 | 0x80),
         "Microsoft Windows Server 2003, Compute Cluster Edition (build 3790)"},
        {withSuite(windows(5, 2, 3790, 3, 0), 0x80 | 0x2),
         "Microsoft Windows Server 2003, Datacenter Edition (build 3790)"},
        {withSuite(windows(5, 2, 3790, 3, 0), 0x2), "Microsoft Windows Server 2003, Enterprise Edition (build 3790)"},
        {withSuite(windows(5, 2, 3790, 3, 0), 0x400), "Microsoft Windows Server 2003, Web Edition (build 3790)"},
        {withSuite(windows(5, 2, 3790, 3, 9), 0x80), "Microsoft Windows Server 2003, Datacenter x64 Edition (build 3790)"},
        {withSuite(windows(5, 2, 3790, 3, 9), 0x2), "Microsoft Windows Server 2003, Enterprise x64 Edition (build 3790)"},
        {windows(5, 2, 3790, 3, 9), "Microsoft Windows Server 2003, Standard x64 Edition (build 3790)"},
        {withSuite(windows(5, 2, 3790, 3, 6), 0x80),
         "Microsoft Windows Server 2003, Datacenter Edition for Itanium-based Systems (build 3790)"},
        {withSuite(windows(5, 2, 3790, 3, 6), 0x2),
         "Microsoft Windows Server 2003, Enterprise Edition for Itanium-based Systems (build 3790)"},
        {windows(5, 2, 3790, 3, 6), "Microsoft Windows Server 2003,  (build 3790)"},
        {withSuite(windows(5, 2, 3790, 3, 0), 0x2000),
         "Microsoft Windows Storage Server 2003Standard Edition (build 3790)"},
        {withSuite(windows(5, 2, 3790, 1, 0), 0x8000), "Microsoft Windows Home Server (build 3790)"},
        {windows(5, 3, 1000, 1, 0), "Microsoft Windows (Unknown Version) (build 1000)"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.text, describeWindowsVersion(c.record));
    }

    // Without the R2 flag the 0x2000 bit would lead to the Storage Server name, so this record
    // shows which of the two wins.
    WindowsVersionRecord r2 = windows(5, 2, 3790, 3, 9);
    r2.serverR2 = true;
    r2.suiteMask = 0x2000;  // R2 is tested first
    EXPECT_EQ("Microsoft Windows Server 2003 R2, Standard x64 Edition (build 3790)", describeWindowsVersion(r2));
}

TEST(OSDescription, ServicePackGoesBeforeTheBuild)
{
    // The service pack stands after the edition here, and after the name in the XP case below,
    // which has no separate edition part. When it is empty, as in the tables above, no extra blank
    // appears.
    WindowsVersionRecord r = withProduct(windows(6, 1, 7601, 3, 9), "Windows Server 2008 R2 Standard", 7);
    r.servicePack = "Service Pack 1";
    EXPECT_EQ("Microsoft Windows Server 2008 R2 Standard : Standard Edition Service Pack 1 (build 7601), 64-bit",
              describeWindowsVersion(r));
    WindowsVersionRecord xp = windows(5, 1, 2600, 1, 0);
    xp.servicePack = "Service Pack 3";
    EXPECT_EQ("Microsoft Windows XP Professional Service Pack 3 (build 2600)", describeWindowsVersion(xp));
}

TEST(OSDescription, OldOrForeignPlatformsAreUnknown)
{
    // Major version 4 lies below the oldest family that is described, so not even the build is
    // given.
    EXPECT_EQ("Unknown version of Windows", describeWindowsVersion(windows(4, 0, 1381)));
    WindowsVersionRecord r = windows(10, 0, 19045);
    // The platform id outweighs the version: the same numbers with the default id describe Windows
    // 10.
    r.platformId = 1;
    EXPECT_EQ("Unknown version of Windows", describeWindowsVersion(r));
}

TEST(OSDescription, LinuxReleaseDescription)
{
    // The fields are the distribution's name, the kernel release and the machine. An empty name
    // becomes "Linux", and a machine whose word size is not known, here mips, ends the text after
    // the kernel.
    const struct {
        LinuxReleaseRecord record;
        const char* text;
    } cases[] = {
        {{"Debian GNU/Linux 12 (bookworm)", "6.1.0-18-amd64", "x86_64"},
         "Debian GNU/Linux 12 (bookworm) (kernel 6.1.0-18-amd64), 64-bit"},
        {{"Ubuntu 22.04.4 LTS", "5.15.0-1", "aarch64"}, "Ubuntu 22.04.4 LTS (kernel 5.15.0-1), 64-bit"},
        {{"Alpine Linux v3.19", "6.6.1", "i686"}, "Alpine Linux v3.19 (kernel 6.6.1), 32-bit"},
        {{"Raspbian", "6.1.21-v7+", "armv7l"}, "Raspbian (kernel 6.1.21-v7+), 32-bit"},
        {{"", "6.1.0", "mips"}, "Linux (kernel 6.1.0)"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.text, describeLinuxRelease(c.record));
    }
}

TEST(OSDescription, ServerProductsAreDomainControllersAndServers)
{
    Velto::Platform::OSVersionRecord record;
    record.windows = true;
    // Types 2 and 3 count as servers. The workstation type 1 and the unlisted type 4 do not.
    for (unsigned type : {1u, 2u, 3u, 4u}) {
        record.windowsVersion.productType = type;
        EXPECT_EQ(type == 2 || type == 3, Velto::Platform::isServerProduct(record)) << type;
    }
    record.windows = false;
    EXPECT_FALSE(Velto::Platform::isServerProduct(record));
}
