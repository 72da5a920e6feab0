/*
 * Checks how facts about a Linux host are read from its files. Small copies of the /sys/class/net,
 * /etc, /run and /proc trees are written into a temporary directory, a reader is pointed at them,
 * and the records it fills are compared. The adapter records join several sources: sysfs for type
 * and hardware address, a map of addresses passed in by the caller, and the network configuration
 * below a given root for the DHCP flag. The last test asks the running system instead, and so
 * checks only what holds on the machine at hand.
 */
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <unistd.h>

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

#include "fakes/TempDir.h"
#include "velto/validators/Validators.h"
#include "velto/platform/host/LinuxHostFacts.h"

namespace {

namespace fs = boost::filesystem;
namespace AdapterType = Velto::Platform::AdapterType;
using Velto::Platform::AdapterRecord;

// Creates the parent directories first, since opening a stream does not. The temporary stream is
// closed at the end of its statement, so the text is in the file before a reader opens it.
void write(const fs::path& path, const std::string& text)
{
    fs::create_directories(path.parent_path());
    std::ofstream(path.string()) << text;
}

// One interface directory of a /sys/class/net tree.
void interface(const fs::path& net, const std::string& name, const std::string& type, int index,
               const std::string& mac, bool wireless = false)
{
    const fs::path dir = net / name;
    fs::create_directories(dir);
    write(dir / "type", type + "\n");
    // Index 0 leaves the ifindex file out, which gives an adapter whose place in the order is
    // unknown.
    if (index > 0) {
        write(dir / "ifindex", std::to_string(index) + "\n");
    }
    write(dir / "address", mac + "\n");
    // The number of bytes follows from the text: 17 characters for a six-byte address give 18 / 3
    // = 6, 11 characters give 4, and an empty address gives 1 / 3 = 0.
    write(dir / "addr_len", std::to_string((mac.size() + 1) / 3) + "\n");
    if (wireless) {
        fs::create_directories(dir / "wireless");
    }
}

// The pointer leads into the caller's list, so it is good only while that list is not changed.
const AdapterRecord* find(const std::vector<AdapterRecord>& list, const std::string& description)
{
    for (const AdapterRecord& record : list) {
        if (record.description == description) {
            return &record;
        }
    }
    return nullptr;
}

}  // namespace

TEST(LinuxHostFacts, SysfsTreeGivesTypedAdaptersInIndexOrder)
{
    OrvaneTest::TempDir tmp;
    const fs::path net = tmp.path() / "net";
    // The adapters are written out of index order, so the order of the result has to come from the
    // ifindex files and not from the directory.
    interface(net, "wlp3s0", "1", 3, "a4:5e:60:01:02:03");
    // Wireless adapters carry the same type 1 as eth0. This one is told apart by its phy80211
    // entry and wlan1 by its wireless directory.
    fs::create_directories(net / "wlp3s0" / "phy80211");
    interface(net, "lo", "772", 1, "00:00:00:00:00:00");
    interface(net, "eth0", "1", 2, "00:1a:2b:3c:4d:5e");
    interface(net, "wlan1", "1", 4, "a4:5e:60:01:02:04", true);
    interface(net, "tun0", "65534", 5, "");
    interface(net, "gre1", "778", 6, "0a:00:00:01");
    interface(net, "sit0", "776", 7, "00:00:00:00");
    interface(net, "ppp0", "512", 8, "");
    interface(net, "odd", "1", 0, "02:00:00:00:00:09");

    const std::map<std::string, std::vector<std::string>> addresses = {
        {"eth0", {"10.0.0.5", "10.0.0.6"}}, {"lo", {"127.0.0.1"}}, {"tun0", {"10.8.0.1"}}};
    std::vector<AdapterRecord> list;
    // The configuration root does not exist, so no adapter can be found static and all of them are
    // reported with DHCP on.
    ASSERT_TRUE(Velto::Platform::readSysfsAdapters(net.string(), addresses, (tmp.path() / "root").string(), list));

    std::vector<std::string> order;
    for (const AdapterRecord& r : list) {
        order.push_back(r.description);
    }
    // Ascending by index, from lo with 1 to ppp0 with 8. The adapter without an ifindex file comes
    // last.
    EXPECT_EQ((std::vector<std::string>{"lo", "eth0", "wlp3s0", "wlan1", "tun0", "gre1", "sit0", "ppp0", "odd"}), order);

    const struct {
        const char* name;
        unsigned type;
    } types[] = {{"lo", AdapterType::Loopback}, {"eth0", AdapterType::Ethernet}, {"wlp3s0", AdapterType::Wireless},
                 {"wlan1", AdapterType::Wireless}, {"tun0", AdapterType::Tunnel}, {"gre1", AdapterType::Tunnel},
                 {"sit0", AdapterType::Tunnel}, {"ppp0", AdapterType::Other}, {"odd", AdapterType::Ethernet}};
    // The interface's own name is found in description, while the name field holds the GUID
    // derived from it.
    for (const auto& t : types) {
        const AdapterRecord* r = find(list, t.name);
        ASSERT_NE(nullptr, r) << t.name;
        EXPECT_EQ(t.type, r->type) << t.name;
        EXPECT_EQ(Velto::Platform::adapterGuid(t.name), r->name);
        EXPECT_EQ(1u, r->dhcpEnabled) << t.name;  // nothing configures it static
    }

    const AdapterRecord* eth0 = find(list, "eth0");
    EXPECT_EQ((std::vector<unsigned char>{0x00, 0x1a, 0x2b, 0x3c, 0x4d, 0x5e}), eth0->hardwareAddress);
    EXPECT_EQ((std::vector<std::string>{"10.0.0.5", "10.0.0.6"}), eth0->addresses);
    // An interface that the address map does not mention is still listed, with no addresses.
    EXPECT_TRUE(find(list, "wlp3s0")->addresses.empty());
    EXPECT_TRUE(find(list, "ppp0")->hardwareAddress.empty());
}

TEST(LinuxHostFacts, MissingSysfsDirectoryCannotBeRead)
{
    OrvaneTest::TempDir tmp;
    std::vector<AdapterRecord> list;
    // A missing directory is a failure, so the caller can tell it from a machine without adapters.
    EXPECT_FALSE(Velto::Platform::readSysfsAdapters(tmp.file("none"), {}, "", list));
}

TEST(LinuxHostFacts, AdapterGuidIsStableBracedAndValidForTheSettings)
{
    const std::string guid = Velto::Platform::adapterGuid("eth0");
    EXPECT_EQ(guid, Velto::Platform::adapterGuid("eth0"));
    EXPECT_NE(guid, Velto::Platform::adapterGuid("eth1"));
    // 32 hexadecimal digits, 4 dashes and 2 braces make 38 characters.
    ASSERT_EQ(38u, guid.size());
    EXPECT_EQ('{', guid.front());
    EXPECT_EQ('}', guid.back());
    EXPECT_EQ(std::string::npos, guid.find_first_not_of("{}-0123456789ABCDEF"));
    // The opening brace is at 0 and eight digits fill 1 to 8, so the first dash is at 9. Groups of
    // four digits put the others at 14, 19 and 24.
    for (size_t dash : {9u, 14u, 19u, 24u}) {
        EXPECT_EQ('-', guid[dash]);
    }
    // The settings have their own check for GUIDs, and a derived one must pass it too.
    Velto::GUIDValidator validator;
    validator.setValue(guid);
    EXPECT_NO_THROW(validator.validate());
}

TEST(LinuxHostFacts, StaticConfigurationIsRecognised)
{
    OrvaneTest::TempDir tmp;
    const fs::path root = tmp.path();
    // eth0 has two stanzas. The later inet6 one must not undo the static inet one, as the question
    // is about IPv4.
    write(root / "etc/network/interfaces",
          "# The primary network interface\n"
          "auto eth0\n"
          "iface eth0 inet static\n"
          "    address 10.0.0.5/24\n"
          "iface eth1 inet dhcp\n"
          "iface eth0 inet6 auto\n");
    // This file counts although the main file has no source line that names its directory.
    write(root / "etc/network/interfaces.d/eth2", "auto eth2\niface eth2 inet static\n  address 10.2.0.1/24\n");
    // systemd-networkd: link 7 is managed by a file with an address, link 8 by one with DHCP.
    write(root / "run/systemd/netif/links/7", "ADMIN_STATE=configured\nNETWORK_FILE=/etc/systemd/network/ens7.network\n");
    // DHCP for IPv6 alone leaves the IPv4 address fixed, so ens7 is static.
    write(root / "etc/systemd/network/ens7.network", "[Match]\nName=ens7\n\n[Network]\nAddress=10.7.0.1/24\nDHCP=ipv6\n");
    write(root / "run/systemd/netif/links/8", "NETWORK_FILE=/etc/systemd/network/ens8.network\n");
    // With DHCP=yes the adapter is not static, even though an extra address is given.
    write(root / "etc/systemd/network/ens8.network", "[Match]\nName=ens8\n[Network]\nDHCP=yes\nAddress=10.8.0.1/24\n");
    write(root / "run/systemd/netif/links/9", "NETWORK_FILE=/etc/systemd/network/ens9.network\n");
    // An address may also stand in an [Address] section of its own, without any [Network] section.
    write(root / "etc/systemd/network/ens9.network", "[Match]\nName=ens9\n[Address]\nAddress=10.9.0.1/24\n");
    // NetworkManager keyfiles.
    write(root / "etc/NetworkManager/system-connections/office.nmconnection",
          "[connection]\nid=office\ninterface-name=enp1s0\n[ipv4]\nmethod=manual\naddress1=10.1.1.1/24\n");
    // The method decides for the adapter named by interface-name: manual makes enp1s0 static,
    // while auto leaves wlp2s0 on DHCP.
    write(root / "etc/NetworkManager/system-connections/wifi.nmconnection",
          "[connection]\nid=wifi\ninterface-name=wlp2s0\n[ipv4]\nmethod=auto\n");

    // The index leads to the networkd link file and the name to the other two sources. eth9
    // appears nowhere and so is not static, and ens7x must not be taken for ens7 because it begins
    // with the same letters.
    const struct {
        const char* name;
        int index;
        bool isStatic;
    } cases[] = {
        {"eth0", 2, true},   {"eth1", 3, false},  {"eth2", 4, true},    {"ens7", 7, true},  {"ens8", 8, false},
        {"ens9", 9, true},   {"enp1s0", 10, true}, {"wlp2s0", 11, false}, {"eth9", 12, false}, {"ens7x", -1, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.isStatic, Velto::Platform::staticallyConfigured(root.string(), c.name, c.index)) << c.name;
    }

    // The same configuration seen through the adapter list: dhcpEnabled is the reverse of static,
    // 0 for eth0 and 1 for eth1.
    const fs::path net = root / "sys/class/net";
    interface(net, "eth0", "1", 2, "00:00:00:00:00:01");
    interface(net, "eth1", "1", 3, "00:00:00:00:00:02");
    std::vector<AdapterRecord> list;
    ASSERT_TRUE(Velto::Platform::readSysfsAdapters(net.string(), {}, root.string(), list));
    ASSERT_EQ(2u, list.size());
    EXPECT_EQ(0u, list[0].dhcpEnabled);
    EXPECT_EQ(1u, list[1].dhcpEnabled);
}

TEST(LinuxHostFacts, OsReleaseFields)
{
    // Covers double quotes, single quotes and no quotes. The comment, the blank line, the line
    // without a key and the line without an equals sign must be skipped, which leaves four fields.
    std::istringstream in("# comment\n"
                          "PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\n"
                          "NAME='Debian GNU/Linux'\n"
                          "VERSION_ID=12\n"
                          "QUOTED=\"say \\\"hi\\\" \\\\ ok\"\n"
                          "  \n"
                          "=novalue\n"
                          "BROKEN\n");
    const std::map<std::string, std::string> fields = Velto::Platform::parseOsRelease(in);
    EXPECT_EQ("Debian GNU/Linux 12 (bookworm)", fields.at("PRETTY_NAME"));
    EXPECT_EQ("Debian GNU/Linux", fields.at("NAME"));
    EXPECT_EQ("12", fields.at("VERSION_ID"));
    EXPECT_EQ("say \"hi\" \\ ok", fields.at("QUOTED"));
    EXPECT_EQ(4u, fields.size());
}

TEST(LinuxHostFacts, VersionRecordFromOsReleaseFiles)
{
    OrvaneTest::TempDir tmp;
    write(tmp.path() / "usr-os-release", "NAME=\"Orvane Linux\"\nVERSION=\"3 (test)\"\n");
    Velto::Platform::LinuxHostFacts::Paths paths;
    // The candidates are tried in order, and the missing first one is passed over.
    paths.osRelease = {tmp.file("missing"), tmp.file("usr-os-release")};
    Velto::Platform::LinuxHostFacts facts(paths);
    Velto::Platform::OSVersionRecord record;
    ASSERT_TRUE(facts.osVersion(record));
    EXPECT_FALSE(record.windows);
    // The file has no PRETTY_NAME, so NAME and VERSION are joined with a blank.
    EXPECT_EQ("Orvane Linux 3 (test)", record.linuxRelease.prettyName);
    EXPECT_FALSE(record.linuxRelease.kernelRelease.empty());

    // Without any os-release file the kernel's own name stands in.
    paths.osRelease = {tmp.file("missing")};
    Velto::Platform::LinuxHostFacts bare(paths);
    ASSERT_TRUE(bare.osVersion(record));
    EXPECT_EQ("Linux", record.linuxRelease.prettyName);
}

TEST(LinuxHostFacts, ProcessesFromAProcTree)
{
    OrvaneTest::TempDir tmp;
    const fs::path proc = tmp.path() / "proc";
    write(proc / "1" / "comm", "init\n");
    write(proc / "42" / "comm", "agent\n");
    // The kernel adds " (deleted)" to the link once the program's file is gone. The suffix and the
    // directories must both go, which leaves "orvane". The link's target need not exist, since its
    // text is what matters.
    fs::create_symlink("/opt/orvane/orvane (deleted)", proc / "42" / "exe");
    // The kernel keeps at most 15 characters in comm, so a name of that length may have been cut,
    // and the command line is used to complete it.
    write(proc / "77" / "comm", "averyverylongpr\n");
    // The length is given because the text holds NUL bytes between the arguments, and a string
    // built without it would end at the first one.
    write(proc / "77" / "cmdline", std::string("/usr/bin/averyverylongprogram\0--flag\0", 38));
    write(proc / "78" / "comm", "otherverylongpr\n");
    // A process can rewrite its command line. This one does not begin with the 15 characters from
    // comm, so the short name is kept.
    write(proc / "78" / "cmdline", std::string("renamed: worker\0", 16));
    // Entries whose names are not numbers are no processes, so self and sys are left out and four
    // records remain.
    write(proc / "self" / "comm", "self\n");
    write(proc / "sys" / "comm", "x\n");

    std::vector<Velto::Platform::ProcessRecord> list;
    ASSERT_TRUE(Velto::Platform::readProcesses(proc.string(), list));
    ASSERT_EQ(4u, list.size());
    EXPECT_EQ(1u, list[0].processId);
    EXPECT_EQ("init", list[0].executableName);
    EXPECT_EQ(42u, list[1].processId);
    EXPECT_EQ("orvane", list[1].executableName);
    EXPECT_EQ("averyverylongprogram", list[2].executableName);
    EXPECT_EQ("otherverylongpr", list[3].executableName);

    EXPECT_FALSE(Velto::Platform::readProcesses(tmp.file("none"), list));
}

TEST(LinuxHostFacts, RealSystemAnswers)
{
    Velto::Platform::LinuxHostFacts facts;
    std::string host;
    ASSERT_TRUE(facts.hostName(host));
    EXPECT_FALSE(host.empty());

    std::map<std::string, std::vector<std::string>> addresses;
    // Only success is checked, because the addresses depend on the machine.
    EXPECT_TRUE(Velto::Platform::readIPv4Addresses(addresses));

    std::vector<Velto::Platform::ProcessRecord> processes;
    ASSERT_TRUE(facts.processes(processes));
    bool self = false;
    for (const auto& p : processes) {
        if (p.processId == facts.currentProcessId()) {
            self = true;
            // The name has 24 characters, more than comm can hold, so the whole of it must have
            // been found elsewhere. The test program has to be built under this name.
            EXPECT_EQ("test_velto_platform_host", p.executableName);
        }
    }
    EXPECT_TRUE(self);
    EXPECT_EQ(static_cast<std::uint32_t>(::getpid()), facts.currentProcessId());
}
