/*
 * Checks WinSystem partly against a fake source of host facts and partly against the machine the
 * tests run on. Tests with a Fixture set fields on the shared facts after construction and then
 * query the system. Tests with a default-constructed system cannot know the exact answers, so they
 * check the form of a result or compare it with what stat, a forked child or an environment
 * variable provides. Those tests need a POSIX system.
 */
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/filesystem.hpp>
#include <boost/system/system_error.hpp>
#include <gtest/gtest.h>

#include "fakes/FakeHostFacts.h"
#include "fakes/TempDir.h"
#include "velto/host/WinSystem.h"

namespace {

using OrvaneTest::adapterRecord;
using OrvaneTest::ethernet;
using OrvaneTest::FakeHostFacts;
namespace AdapterType = Velto::Platform::AdapterType;

// The order of the members matters: they are initialised as declared, and system takes the pointer
// that facts must already hold. Both then share one object, so a test can change the facts at any
// time.
struct Fixture {
    std::shared_ptr<FakeHostFacts> facts = std::make_shared<FakeHostFacts>();
    Velto::WinSystem system{facts};
};

std::vector<std::string> texts(const std::vector<boost::asio::ip::address_v4>& addresses)
{
    std::vector<std::string> result;
    for (const auto& a : addresses) {
        result.push_back(a.to_string());
    }
    return result;
}

// Collects the description, not the name field, which is why the tests expect eth0 here and {eth0}
// when they look at name.
std::vector<std::string> names(const std::vector<Velto::NetworkAdapter>& adapters)
{
    std::vector<std::string> result;
    for (const auto& a : adapters) {
        result.push_back(a.description);
    }
    return result;
}

}  // namespace

TEST(WinSystemAdapters, OnlyEthernetAndWirelessAdaptersWithUsableAddresses)
{
    Fixture f;
    // Loopback, tunnel and other types are dropped for their type, even with a usable address.
    // eth1 and eth2 have the right type but no usable address. eth0 stays because of its second
    // address, and eth3 keeps two of its four.
    f.facts->adapterList = {
        adapterRecord("lo", AdapterType::Loopback, {"127.0.0.1"}, false),
        ethernet("eth0", {"169.254.10.1", "10.0.0.5"}, true),
        adapterRecord("tun0", AdapterType::Tunnel, {"10.8.0.1"}, false),
        adapterRecord("wlan0", AdapterType::Wireless, {"192.168.1.7"}, true),
        adapterRecord("ppp0", AdapterType::Other, {"100.64.0.1"}, false),
        ethernet("eth1", {}, false),
        ethernet("eth2", {"0.0.0.0"}, false),
        ethernet("eth3", {"127.0.1.1", "169.1.2.3", "10.1.0.1", "10.1.0.2"}, false),
    };
    const std::vector<Velto::NetworkAdapter> all = f.system.getNetworkAdapters(true);
    EXPECT_EQ((std::vector<std::string>{"eth0", "wlan0", "eth3"}), names(all));
    EXPECT_EQ((std::vector<std::string>{"10.0.0.5", "192.168.1.7", "10.1.0.1", "10.1.0.2"}),
              texts(f.system.getIPAddresses(true)));
    ASSERT_EQ(3u, all.size());
    EXPECT_EQ("{eth0}", all[0].name);
    EXPECT_TRUE(all[0].dhcp == true);
    EXPECT_TRUE(all[2].dhcp == false);

    // Without all only each adapter's first address is looked at, kept or not.
    EXPECT_EQ((std::vector<std::string>{"wlan0"}), names(f.system.getNetworkAdapters(false)));
    // eth0 starts with a link-local address and eth3 with a loopback one. Both vanish here,
    // although each has a usable address further on.
    EXPECT_EQ((std::vector<std::string>{"192.168.1.7"}), texts(f.system.getIPAddresses(false)));
}

TEST(WinSystemAdapters, FirstAddressOnlyWhenNotAll)
{
    Fixture f;
    f.facts->adapterList = {ethernet("eth0", {"10.0.0.1", "10.0.0.2"}, false)};
    EXPECT_EQ((std::vector<std::string>{"10.0.0.1"}), texts(f.system.getIPAddresses(false)));
    EXPECT_EQ((std::vector<std::string>{"10.0.0.1", "10.0.0.2"}), texts(f.system.getIPAddresses(true)));
}

TEST(WinSystemAdapters, LoopbackAndTunnelOnlyGiveNothing)
{
    Fixture f;
    f.facts->adapterList = {adapterRecord("lo", AdapterType::Loopback, {"127.0.0.1"}, false),
                            adapterRecord("gre0", AdapterType::Tunnel, {"10.9.0.1"}, false)};
    EXPECT_TRUE(f.system.getNetworkAdapters(true).empty());
    // An empty result without an exception: adapters were listed, but none had a fitting type. An
    // empty or unreadable listing makes the same call throw, as the next test shows.
    EXPECT_TRUE(f.system.getMACAddresses().empty());
    EXPECT_FALSE(f.system.hasIPAddress());
}

TEST(WinSystemAdapters, UnreadableOrEmptyListing)
{
    // The two rounds must behave alike. Adapter and address queries return empty lists, while the
    // hardware address queries throw, so a caller of those has to be ready for the exception.
    for (bool readable : {false, true}) {
        Fixture f;
        f.facts->adaptersOk = readable;  // readable but empty: nothing to report either
        EXPECT_TRUE(f.system.getNetworkAdapters(true).empty());
        EXPECT_TRUE(f.system.getIPAddresses(true).empty());
        try {
            f.system.getMACAddresses();
            // Reached only if nothing was thrown; without it the test would pass silently in that
            // case.
            ADD_FAILURE() << "no exception";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ("MAC Addresses Indeterminate", e.what());
        }
        EXPECT_THROW(f.system.getMACAddressSet(), std::runtime_error);
    }
}

TEST(WinSystemAdapters, MoreThanThirtyTwoAdaptersAreAllListed)
{
    Fixture f;
    // The index goes into the last address number as i + 1 and into the last hardware byte as i.
    // The final adapter, with i = 39, must therefore show 40 and hexadecimal 27.
    for (int i = 0; i < 40; ++i) {
        f.facts->adapterList.push_back(adapterRecord("eth" + std::to_string(i), AdapterType::Ethernet,
                                                     {"10.0.0." + std::to_string(i + 1)}, true,
                                                     {0x02, 0, 0, 0, 0, static_cast<unsigned char>(i)}));
    }
    EXPECT_EQ(40u, f.system.getNetworkAdapters(true).size());
    const std::vector<std::string> macs = f.system.getMACAddresses();
    ASSERT_EQ(40u, macs.size());
    EXPECT_EQ("02-00-00-00-00-00", macs.front());
    EXPECT_EQ("02-00-00-00-00-27", macs.back());
    EXPECT_EQ("10.0.0.40", texts(f.system.getIPAddresses(true)).back());
}

TEST(WinSystemAdapters, HardwareAddressTexts)
{
    Fixture f;
    // None of these adapters has an IP address, yet their hardware addresses are reported: only
    // the adapter type decides here. The addresses cover the usual six bytes, eight bytes and none
    // at all.
    f.facts->adapterList = {
        adapterRecord("eth0", AdapterType::Ethernet, {}, true, {0x00, 0x1a, 0x2b, 0x3c, 0x4d, 0x5e}),
        adapterRecord("lo", AdapterType::Loopback, {}, true, {0, 0, 0, 0, 0, 0}),
        adapterRecord("wlan0", AdapterType::Wireless, {}, true, {0xff, 0x0a, 0xb0, 0x01, 0x02, 0x03, 0x04, 0x05}),
        adapterRecord("eth1", AdapterType::Ethernet, {}, true, {}),
        adapterRecord("eth2", AdapterType::Ethernet, {}, true, {0x00, 0x1a, 0x2b, 0x3c, 0x4d, 0x5e}),
    };
    // The list keeps the adapter order and the repeated address, and an adapter without a hardware
    // address adds an empty string. Loopback is skipped.
    EXPECT_EQ((std::vector<std::string>{"00-1A-2B-3C-4D-5E", "FF-0A-B0-01-02-03-04-05", "", "00-1A-2B-3C-4D-5E"}),
              f.system.getMACAddresses());
    // The set merges the repeated address, so four entries become three. The empty string stays in
    // it as an entry of its own.
    EXPECT_EQ((std::set<std::string>{"", "00-1A-2B-3C-4D-5E", "FF-0A-B0-01-02-03-04-05"}), f.system.getMACAddressSet());
}

TEST(WinSystemAdapters, AnAddressTextThatDoesNotConvertRaisesTheAddressError)
{
    Fixture f;
    // 300 does not fit in one byte of an address. The error reaches the caller; the adapter is not
    // skipped as one with an unusable address would be.
    f.facts->adapterList = {ethernet("eth0", {"10.0.0.300"}, true)};
    EXPECT_THROW(f.system.getNetworkAdapters(true), boost::system::system_error);
}

TEST(WinSystemHostNames, ShortNameIsLowerCaseFirstLabelOfAtMostFifteen)
{
    // The second host loses everything from the first dot. The third has no dot and 25 characters,
    // of which the first 15 remain.
    const struct {
        const char* host;
        const char* shortName;
    } cases[] = {
        {"WEBSERVER01", "webserver01"},
        {"Web01.Example.ORG", "web01"},
        {"averyveryverylonghostname", "averyveryverylo"},
    };
    for (const auto& c : cases) {
        Fixture f;
        f.facts->host = c.host;
        // getHostName returns a C string, so EXPECT_EQ would compare pointers and not the text.
        EXPECT_STREQ(c.shortName, f.system.getHostName());
    }
}

TEST(WinSystemHostNames, Fallbacks)
{
    // The steps build on each other, each taking away one more source: first the resolver's
    // canonical name, then the machine's own name, until only the fixed localhost names are left.
    Fixture f;
    f.facts->host = "Web01";
    f.facts->canonical = "Web01.Example.ORG";
    EXPECT_EQ("web01.example.org", f.system.getFullyQualifiedName());

    // A name the resolver does not know stays the machine's name.
    f.facts->canonicalOk = false;
    EXPECT_EQ("web01", f.system.getFullyQualifiedName());

    f.facts->hostNameOk = false;
    EXPECT_EQ("localhost.localdomain", f.system.getFullyQualifiedName());
    EXPECT_STREQ("localhost", f.system.getHostName());

    f.facts->hostNameOk = true;
    // The read succeeds again but yields nothing, which has to count the same as a failed read.
    f.facts->host = "";
    EXPECT_EQ("localhost.localdomain", f.system.getFullyQualifiedName());
    EXPECT_STREQ("localhost", f.system.getHostName());
}

TEST(WinSystemHostNames, RealHostNamesAreNotEmpty)
{
    Velto::WinSystem system;
    EXPECT_STRNE("", system.getHostName());
    EXPECT_FALSE(system.getFullyQualifiedName().empty());
}

TEST(WinSystemVersion, DescriptionAndServerFromTheVersionRecord)
{
    Fixture f;
    f.facts->version.windows = true;
    Velto::Platform::WindowsVersionRecord& r = f.facts->version.windowsVersion;
    r.majorVersion = 10;
    r.buildNumber = 22621;
    r.productType = 3;
    r.processorArchitecture = 9;
    r.productInfoType = 7;
    // The text says 11 although majorVersion is 10, because Windows 11 still reports 10 and is
    // told apart by its build number, from 22000 up.
    EXPECT_EQ("Microsoft Windows 11 : Standard Edition (build 22621), 64-bit", f.system.getOSDescription());
    EXPECT_TRUE(f.system.isServerOS());

    // The record still holds the values that made isServerOS true, so the false below comes from
    // the failed query alone.
    f.facts->versionOk = false;
    EXPECT_EQ("Unable to query operating system details", f.system.getOSDescription());
    EXPECT_FALSE(f.system.isServerOS());
}

TEST(WinSystemVersion, RealDescriptionNamesTheSystem)
{
    Velto::WinSystem system;
    const std::string text = system.getOSDescription();
    EXPECT_FALSE(text.empty());
    // The failure text is not empty either, so it has to be ruled out separately.
    EXPECT_NE("Unable to query operating system details", text);
    EXPECT_FALSE(system.isServerOS());
}

TEST(WinSystemProcesses, ProgramNamesAreMatchedWithExeInAnyCase)
{
    Fixture f;
    f.facts->selfId = 50;
    // Two processes are called agent, and the first is the calling one. The lookup has to pass
    // over id 50 and go on to 80.
    f.facts->processList = {{50, "agent"}, {60, "bash"}, {70, "Notepad.EXE"}, {80, "agent"}, {90, "sshd"}};
    // Names are given without the extension: "notepad" finds Notepad.EXE, while "notepad.exe"
    // finds nothing. A process listed without an extension, such as bash, is found too. The id 0
    // means not running.
    const struct {
        const char* name;
        std::uint32_t id;
    } cases[] = {
        {"notepad", 70}, {"NOTEPAD", 70}, {"notepad.exe", 0}, {"Bash", 60}, {"agent", 80}, {"missing", 0}, {"", 0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.id, f.system.isProcessRunning(c.name)) << c.name;
    }
    f.facts->processList = {{50, "agent"}};
    EXPECT_EQ(0u, f.system.isProcessRunning("agent"));  // the calling process never counts

    f.facts->processesOk = false;
    // An unreadable process list has its own value, apart from 0. A caller that only tests for
    // non-zero would take it for a running process.
    EXPECT_EQ(0xFFFFFFFFu, f.system.isProcessRunning("bash"));
}

TEST(WinSystemProcesses, RealProcessListFindsAChild)
{
    // The pipe's write end closes on exec, so the read returns once the child runs "sleep".
    int ready[2];
    ASSERT_EQ(0, ::pipe2(ready, O_CLOEXEC));
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // If exec fails, the child must leave through _exit. Returning from here would let a second
    // copy of the test program carry on with the remaining tests.
    if (child == 0) {
        ::close(ready[0]);
        ::execl("/bin/sleep", "sleep", "60", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(ready[1]);
    char byte;
    // Waits for end of file, which comes when no write end is open any more. The parent closed its
    // own copy first; otherwise this read would never return. A read interrupted by a signal is
    // tried again.
    while (::read(ready[0], &byte, 1) < 0 && errno == EINTR) {
    }
    ::close(ready[0]);

    Velto::WinSystem system;
    // The result is only stored here and checked after the child has been killed and reaped, so a
    // failed check leaves no process behind.
    const std::uint32_t found = system.isProcessRunning("sleep");
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    // The id is not compared with the child's, because another sleep may already be running on the
    // machine.
    EXPECT_NE(0u, found);
    EXPECT_NE(0xFFFFFFFFu, found);
    EXPECT_EQ(0u, system.isProcessRunning("no-such-program-here"));
}

TEST(WinSystemAccount, ProcessAccountIsNamed)
{
    Velto::WinSystem system;
    const std::string account = system.getProcessAccount();
    EXPECT_FALSE(account.empty());
    EXPECT_NE("UNKNOWN", account);
    EXPECT_NE(std::string::npos, account.find('\\'));
}

TEST(WinSystemAccount, DomainIsTheShortHostName)
{
    Fixture f;
    // The domain part follows the rule for the short host name: lower case and first label only.
    // The part after the backslash depends on who runs the tests, so only the prefix is compared.
    f.facts->host = "Web01.Example.org";
    const std::string account = f.system.getProcessAccount();
    EXPECT_EQ(0u, account.rfind("web01\\", 0)) << account;
}

TEST(WinSystemDirectories, ExecutableDirectoryEndsWithASeparatorAndHoldsTheProgram)
{
    Velto::WinSystem system;
    const boost::filesystem::path dir = system.getExecutableDirectory();
    const std::string text = dir.string();
    ASSERT_FALSE(text.empty());
    EXPECT_EQ('/', text.back());
    // The file name of the running test program is written out, so it has to change together with
    // the name of the executable.
    EXPECT_TRUE(boost::filesystem::exists(dir / "test_velto_host"));
}

TEST(WinSystemDirectories, AppDataDirectory)
{
    Velto::WinSystem system;
    ::setenv("APPDATA", "/srv/appdata", 1);
    EXPECT_EQ("/srv/appdata/Velto", system.getAppDataDirectory().string());
    ::unsetenv("APPDATA");
    // The same object now gives another answer, so the variable is read at each call and not at
    // construction. Without it the executable's directory takes its place.
    EXPECT_EQ(system.getExecutableDirectory(), system.getAppDataDirectory());
}

TEST(WinSystemFiles, FileOwnerAndTimes)
{
    OrvaneTest::TempDir dir;
    const std::string path = dir.file("data.log");
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // file. The stat call below would otherwise possibly see fewer than 12 bytes.
    std::ofstream(path) << "twelve bytes";
    struct stat status;
    ASSERT_EQ(0, ::stat(path.c_str(), &status));

    Velto::WinSystem system;
    Velto::FileInformation info;
    ASSERT_TRUE(system.getFileOwner(path, info));
    EXPECT_EQ(12u, info.size);
    EXPECT_EQ(static_cast<std::uint64_t>(status.st_ino), info.fileIndex);
    EXPECT_EQ(static_cast<std::int64_t>(status.st_mtime), info.lastWriteTime);
    EXPECT_EQ(static_cast<std::int64_t>(status.st_atime), info.lastAccessTime);
    // The stat record has no creation time to compare with, so only its range is checked: above
    // zero and not after the last write.
    EXPECT_LE(info.creationTime, info.lastWriteTime);
    EXPECT_GT(info.creationTime, 0);
    EXPECT_EQ(0x80u, info.attributes);
    EXPECT_EQ(system.getProcessAccount(), info.owner);

    ASSERT_EQ(0, ::chmod(path.c_str(), 0444));
    ASSERT_TRUE(system.getFileOwner(path, info));
    // Taking away the write permission replaces the value 0x80 and does not add to it: a combined
    // value would be 0x81.
    EXPECT_EQ(0x1u, info.attributes);
}

TEST(WinSystemFiles, MissingFileLeavesTheRecordAlone)
{
    OrvaneTest::TempDir dir;
    Velto::WinSystem system;
    Velto::FileInformation info;
    // These marks would be lost if the failing call cleared or partly filled the record.
    info.owner = "before";
    info.size = 7;
    EXPECT_FALSE(system.getFileOwner(dir.file("missing"), info));
    EXPECT_EQ("before", info.owner);
    EXPECT_EQ(7u, info.size);
}

TEST(WinSystemFacts, VolumeAndProcessorIdsAreDecimal)
{
    Velto::WinSystem system;
    for (const std::string& id : {system.getRootVolumeId(), system.getProcessorId()}) {
        ASSERT_FALSE(id.empty());
        // The ids differ from machine to machine, so only their form can be checked: at least one
        // character and nothing but decimal digits.
        EXPECT_EQ(std::string::npos, id.find_first_not_of("0123456789")) << id;
    }
}

TEST(WinSystemErrors, MessagesOfErrorCodes)
{
    EXPECT_EQ("Access is denied.\n", Velto::getErrorMessage(5));
    EXPECT_EQ("The system cannot find the file specified.\n", Velto::getErrorMessage(2));
    EXPECT_EQ("More data is available.\n", Velto::getErrorMessage(234));
    EXPECT_EQ("The service process could not connect to the service controller.\n", Velto::getErrorMessage(1063));
    EXPECT_EQ("The specified service already exists.\n", Velto::getErrorMessage(1073));
    // For this code the text is the one strerror gives for the same number, with the line end that
    // the other messages have.
    EXPECT_EQ(std::string(std::strerror(ETIMEDOUT)) + "\n", Velto::getErrorMessage(ETIMEDOUT));
    // strerror would answer an unknown number with a text of its own; an empty result here means
    // that no such text is passed on, nor a lone line end.
    EXPECT_EQ("", Velto::getErrorMessage(0xFFFFFFF0ul));
    EXPECT_EQ("", Velto::getErrorMessage(4000));
}
