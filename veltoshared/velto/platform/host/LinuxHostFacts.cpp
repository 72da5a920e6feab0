/*
 * Collects the host name, network adapters, version record and process list from C library calls
 * and from text files under sysfs, procfs and the configuration directories. Several class methods
 * only pass their configured paths to free functions that do the work. For the adapters, IPv4
 * addresses are first gathered by interface name and then joined to the interface directories, and
 * three network configuration systems are asked in turn how each interface gets its addresses. A
 * detail that cannot be read falls back to a default, while an unreadable main source makes the
 * whole query return false.
 */
#include "velto/platform/host/LinuxHostFacts.h"

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if_arp.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <boost/algorithm/string/case_conv.hpp>
#include <boost/algorithm/string/trim.hpp>
#include <boost/uuid/name_generator_sha1.hpp>
#include <boost/uuid/string_generator.hpp>
#include <boost/uuid/uuid_io.hpp>

namespace fs = std::filesystem;

namespace Velto {
namespace Platform {

namespace {

// An empty file fails, but a blank first line succeeds with an empty text, so callers that need
// content test for that themselves.
bool readFirstLine(const std::string& path, std::string& line)
{
    std::ifstream in(path);
    if (!in || !std::getline(in, line)) {
        return false;
    }
    boost::algorithm::trim(line);
    return true;
}

bool readInteger(const std::string& path, long& value)
{
    std::string line;
    if (!readFirstLine(path, line) || line.empty()) {
        return false;
    }
    try {
        size_t used = 0;
        // Base 0 takes decimal and 0x-prefixed numbers, and reads a leading zero as octal ("010"
        // is 8). The whole line must be used up: "12abc" is refused although value already holds
        // 12, so callers must go by the result.
        value = std::stol(line, &used, 0);
        return used == line.size();
    } catch (const std::exception&) {
        // stol throws for text that is no number and for one out of range; both count as
        // unreadable.
        return false;
    }
}

bool exists(const std::string& path)
{
    // The error_code form does not throw on a file-system error; such a path counts as absent.
    std::error_code ec;
    return fs::exists(path, ec);
}

unsigned adapterType(const std::string& dir)
{
    long arpType = -1;
    if (!readInteger(dir + "/type", arpType)) {
        return AdapterType::Other;
    }
    switch (arpType) {
    case ARPHRD_ETHER:
        // Wireless devices report the Ethernet type as well, so only these extra sysfs entries
        // tell them apart.
        if (exists(dir + "/wireless") || exists(dir + "/phy80211")) {
            return AdapterType::Wireless;
        }
        return AdapterType::Ethernet;
    case ARPHRD_LOOPBACK:
        return AdapterType::Loopback;
    case ARPHRD_TUNNEL:
    case ARPHRD_TUNNEL6:
    case ARPHRD_SIT:
    case ARPHRD_IPGRE:
    case 823:  // ip6gre (not in every C library's list)
    case ARPHRD_NONE:  // tun devices, WireGuard
        return AdapterType::Tunnel;
    default:
        return AdapterType::Other;
    }
}

// Turns text such as "02:42:ac:11:00:02" into six bytes. One malformed pair discards the whole
// address, so a half-parsed one is never returned.
std::vector<unsigned char> hardwareAddress(const std::string& dir)
{
    std::vector<unsigned char> bytes;
    long length = -1;
    std::string text;
    if (!readFirstLine(dir + "/address", text)) {
        return bytes;
    }
    std::istringstream in(text);
    std::string pair;
    while (std::getline(in, pair, ':')) {
        if (pair.empty() || pair.size() > 2 || !std::all_of(pair.begin(), pair.end(), [](unsigned char c) { return std::isxdigit(c) != 0; })) {
            return {};
        }
        // Cannot throw, since the test above leaves one or two hexadecimal digits, and the value
        // fits a byte.
        bytes.push_back(static_cast<unsigned char>(std::stoul(pair, nullptr, 16)));
    }
    // The declared length can only shorten the address, never pad it; if it cannot be read, the
    // parsed bytes stay as they are.
    if (readInteger(dir + "/addr_len", length) && length >= 0 && static_cast<size_t>(length) < bytes.size()) {
        bytes.resize(static_cast<size_t>(length));
    }
    return bytes;
}

// Calls back for each "key=value" of an INI-style file with the section it is in.
void forEachIniEntry(const std::string& path,
                     const std::function<void(const std::string&, const std::string&, const std::string&)>& entry)
{
    std::ifstream in(path);
    std::string line;
    std::string section;
    // A file that cannot be opened ends this loop at once, so callers see no entries rather than
    // an error.
    while (std::getline(in, line)) {
        boost::algorithm::trim(line);
        if (line.empty() || line[0] == '#' || line[0] == ';') {
            continue;
        }
        // Entries ahead of the first header are reported with an empty section name; files without
        // sections are read that way.
        if (line.front() == '[' && line.back() == ']') {
            section = line.substr(1, line.size() - 2);
            continue;
        }
        // Only the first '=' separates, so a value may contain further ones: "a=b=c" gives key "a"
        // and value "b=c".
        const std::string::size_type eq = line.find('=');
        if (eq == std::string::npos) {
            continue;
        }
        entry(section, boost::algorithm::trim_copy(line.substr(0, eq)), boost::algorithm::trim_copy(line.substr(eq + 1)));
    }
}

// Sorted by path because directory iteration promises no order. A missing directory gives an empty
// list, and a read error ends the walk with the files found so far.
std::vector<std::string> regularFiles(const std::string& dir)
{
    std::vector<std::string> files;
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code typeEc;
        if (it->is_regular_file(typeEc)) {
            files.push_back(it->path().string());
        }
    }
    std::sort(files.begin(), files.end());
    return files;
}

// ifupdown: "iface <name> inet static" in /etc/network/interfaces or interfaces.d.
int ifupdownMethod(const std::string& configRoot, const std::string& interfaceName)
{
    // Like the two other lookups below, this answers 1 for static, 0 for DHCP and -1 when its
    // files settle neither, which lets staticallyConfigured go on to the next one.
    std::vector<std::string> files = {configRoot + "/etc/network/interfaces"};
    const std::vector<std::string> more = regularFiles(configRoot + "/etc/network/interfaces.d");
    files.insert(files.end(), more.begin(), more.end());
    bool isStatic = false;
    bool isDhcp = false;
    for (const std::string& file : files) {
        std::ifstream in(file);
        std::string line;
        while (std::getline(in, line)) {
            std::istringstream words(line);
            std::string keyword, name, family, method;
            // All four words must be present. "iface eth0 inet static" counts for eth0, while an
            // "inet6" line is passed over because only IPv4 matters here.
            if (words >> keyword >> name >> family >> method && keyword == "iface" && name == interfaceName &&
                family == "inet") {
                isStatic = isStatic || method == "static";
                isDhcp = isDhcp || method == "dhcp";
            }
        }
    }
    // DHCP wins when an interface has both kinds of stanza; other methods, such as "manual", set
    // neither flag and give -1.
    return isDhcp ? 0 : (isStatic ? 1 : -1);
}

bool dhcpEnabledWord(std::string value)
{
    // "ipv6" is deliberately not in the list: DHCP for IPv6 alone leaves the IPv4 side without it.
    boost::algorithm::to_lower(value);
    return value == "yes" || value == "true" || value == "on" || value == "1" || value == "ipv4" || value == "both";
}

// systemd-networkd: the network file that manages the link gives addresses and no DHCPv4.
int networkdMethod(const std::string& configRoot, int interfaceIndex)
{
    // The caller passes -1 when the interface index could not be read, and without an index there
    // is no link file to look up.
    if (interfaceIndex <= 0) {
        return -1;
    }
    std::string networkFile;
    // The lookup takes two steps: the runtime file named after the index, such as links/2, tells
    // which network file applies, and that file is then read for the settings.
    forEachIniEntry(configRoot + "/run/systemd/netif/links/" + std::to_string(interfaceIndex),
                    [&](const std::string&, const std::string& key, const std::string& value) {
                        if (key == "NETWORK_FILE") {
                            networkFile = value;
                        }
                    });
    if (networkFile.empty()) {
        return -1;
    }
    bool hasAddress = false;
    bool dhcp = false;
    // The recorded path is appended to configRoot as it stands, so it has to begin with a slash.
    forEachIniEntry(configRoot + networkFile,
                    [&](const std::string& section, const std::string& key, const std::string& value) {
                        // An address may stand in the [Network] section or in an [Address] section
                        // of its own; either one marks the link as having a fixed address.
                        if ((section == "Network" || section == "Address") && key == "Address" && !value.empty()) {
                            hasAddress = true;
                        }
                        if (section == "Network" && key == "DHCP" && dhcpEnabledWord(value)) {
                            dhcp = true;
                        }
                    });
    // DHCP outranks a fixed address when the file has both.
    return dhcp ? 0 : (hasAddress ? 1 : -1);
}

// NetworkManager: the interface's profiles use "method=manual" for IPv4 and none uses "auto".
int networkManagerMethod(const std::string& configRoot, const std::string& interfaceName)
{
    bool isStatic = false;
    bool isDhcp = false;
    for (const char* dir : {"/etc/NetworkManager/system-connections", "/run/NetworkManager/system-connections"}) {
        for (const std::string& file : regularFiles(configRoot + dir)) {
            // Both values are kept until the whole file is read, because the [ipv4] section may
            // come before the [connection] section that names the interface.
            std::string name, method;
            forEachIniEntry(file, [&](const std::string& section, const std::string& key, const std::string& value) {
                if (section == "connection" && key == "interface-name") {
                    name = value;
                } else if (section == "ipv4" && key == "method") {
                    method = value;
                }
            });
            // Only profiles bound to this interface by name count; one without an interface-name
            // entry has no influence.
            if (name == interfaceName) {
                isStatic = isStatic || method == "manual";
                isDhcp = isDhcp || method == "auto";
            }
        }
    }
    // A single "auto" profile outweighs any number of "manual" ones.
    return isDhcp ? 0 : (isStatic ? 1 : -1);
}

std::string baseName(std::string path)
{
    // A path without a slash is returned whole; one that ends in a slash gives an empty name.
    const std::string::size_type slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string processName(const std::string& dir)
{
    std::vector<char> target(PATH_MAX + 1);
    // The link often cannot be read for processes of other accounts, and kernel threads have no
    // program behind it; those cases go on to the command name below. readlink adds no terminator,
    // so the text is built from the returned length.
    const ssize_t length = ::readlink((dir + "/exe").c_str(), target.data(), target.size() - 1);
    if (length > 0) {
        std::string name = baseName(std::string(target.data(), static_cast<size_t>(length)));
        static const std::string deleted = " (deleted)";
        // Linux appends this suffix to the link text once the program file has been removed, for
        // instance by an upgrade. "/usr/bin/tool (deleted)" thus still gives "tool".
        if (name.size() > deleted.size() && name.compare(name.size() - deleted.size(), deleted.size(), deleted) == 0) {
            name.erase(name.size() - deleted.size());
        }
        return name;
    }
    // Without access to the executable link: the command name, which the kernel cuts to 15
    // characters; the program name of the command line completes a cut one.
    std::string comm;
    // The result may be ignored: if the process has ended, comm stays empty and readProcesses
    // drops the entry.
    readFirstLine(dir + "/comm", comm);
    if (comm.size() == 15) {
        std::ifstream in(dir + "/cmdline", std::ios::binary);
        std::string argv0;
        if (std::getline(in, argv0, '\0')) {
            const std::string program = baseName(argv0);
            // A process can rewrite its command line, so it is believed only if it extends the cut
            // name. "systemd-timesyn" with "/lib/systemd/systemd-timesyncd" gives
            // "systemd-timesyncd"; an unrelated text leaves the cut name.
            if (program.size() > comm.size() && program.compare(0, comm.size(), comm) == 0) {
                return program;
            }
        }
    }
    return comm;
}

}  // namespace

LinuxHostFacts::LinuxHostFacts() : LinuxHostFacts(Paths()) {}

LinuxHostFacts::LinuxHostFacts(Paths paths) : _paths(std::move(paths)) {}

bool LinuxHostFacts::hostName(std::string& name)
{
    char buffer[HOST_NAME_MAX + 1] = {0};
    // gethostname may leave a cut name unterminated; the zeroed last byte, kept out of the size
    // passed, ends the text in any case.
    if (::gethostname(buffer, sizeof buffer - 1) != 0 || buffer[0] == '\0') {
        return false;
    }
    name = buffer;
    return true;
}

bool LinuxHostFacts::canonicalName(const std::string& host, std::string& fullName)
{
    struct addrinfo hints;
    std::memset(&hints, 0, sizeof hints);
    hints.ai_family = AF_UNSPEC;
    hints.ai_flags = AI_CANONNAME;
    struct addrinfo* result = nullptr;
    // This may ask a name server, so the call can block for as long as the resolver waits.
    if (::getaddrinfo(host.c_str(), nullptr, &hints, &result) != 0 || result == nullptr) {
        return false;
    }
    // With AI_CANONNAME the name is given in the first result entry, so the rest of the list need
    // not be searched.
    const bool found = result->ai_canonname != nullptr && *result->ai_canonname != '\0';
    if (found) {
        fullName = result->ai_canonname;
    }
    ::freeaddrinfo(result);
    return found;
}

bool LinuxHostFacts::adapters(std::vector<AdapterRecord>& list)
{
    std::map<std::string, std::vector<std::string>> addresses;
    // Addresses come first: if they cannot be read, the query fails before the caller's list is
    // touched.
    if (!readIPv4Addresses(addresses)) {
        return false;
    }
    return readSysfsAdapters(_paths.sysClassNet, addresses, _paths.configRoot, list);
}

bool LinuxHostFacts::osVersion(OSVersionRecord& record)
{
    // Cleared first, so that nothing from an earlier use of the record remains where a source
    // below gives no value.
    record = OSVersionRecord();
    record.windows = false;
    struct utsname names;
    const bool haveUname = ::uname(&names) == 0;
    if (haveUname) {
        record.linuxRelease.kernelRelease = names.release;
        record.linuxRelease.machine = names.machine;
    }
    bool haveRelease = false;
    // The files are tried in order and the first that yields a name ends the search; one that
    // opens but has neither PRETTY_NAME nor NAME does not.
    for (const std::string& path : _paths.osRelease) {
        std::ifstream in(path);
        if (!in) {
            continue;
        }
        const std::map<std::string, std::string> fields = parseOsRelease(in);
        auto field = [&fields](const char* key) {
            const auto it = fields.find(key);
            return it == fields.end() ? std::string() : it->second;
        };
        std::string pretty = field("PRETTY_NAME");
        // Without PRETTY_NAME the text is put together: NAME "Debian GNU/Linux" and VERSION "12
        // (bookworm)" give "Debian GNU/Linux 12 (bookworm)".
        if (pretty.empty()) {
            pretty = field("NAME");
            if (!pretty.empty() && !field("VERSION").empty()) {
                pretty += " " + field("VERSION");
            }
        }
        if (!pretty.empty()) {
            record.linuxRelease.prettyName = pretty;
            haveRelease = true;
            break;
        }
    }
    // With no usable release file, the kernel's system name stands in, so either source alone is
    // enough for success.
    if (!haveRelease && haveUname) {
        record.linuxRelease.prettyName = names.sysname;
    }
    return haveRelease || haveUname;
}

bool LinuxHostFacts::processes(std::vector<ProcessRecord>& list)
{
    return readProcesses(_paths.proc, list);
}

std::uint32_t LinuxHostFacts::currentProcessId()
{
    return static_cast<std::uint32_t>(::getpid());
}

// Adds to the map without clearing it, so the caller should pass an empty one. An interface has
// one list entry per address, and its addresses keep the order in which the system lists them.
bool readIPv4Addresses(std::map<std::string, std::vector<std::string>>& addresses)
{
    struct ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) {
        return false;
    }
    for (const struct ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
        // ifa_addr is null for an interface without an address, so it must be tested before the
        // family is read.
        if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_INET || entry->ifa_name == nullptr) {
            continue;
        }
        char text[INET_ADDRSTRLEN] = {0};
        const auto* address = reinterpret_cast<const struct sockaddr_in*>(entry->ifa_addr);
        if (::inet_ntop(AF_INET, &address->sin_addr, text, sizeof text) == nullptr) {
            continue;
        }
        std::string name = entry->ifa_name;
        name = name.substr(0, name.find(':'));  // "eth0:1" is an alias of eth0
        addresses[name].push_back(text);
    }
    ::freeifaddrs(list);
    return true;
}

// Builds one record per entry of the sysfs directory, joining addresses by interface name. The
// interface index lives only in the local Entry, as it is needed for sorting and for the networkd
// lookup but is not part of the record.
bool readSysfsAdapters(const std::string& sysClassNet, const std::map<std::string, std::vector<std::string>>& addresses,
                       const std::string& configRoot, std::vector<AdapterRecord>& list)
{
    struct Entry {
        long index;
        AdapterRecord record;
    };
    std::vector<Entry> entries;
    std::error_code ec;
    fs::directory_iterator it(sysClassNet, ec);
    if (ec) {
        return false;
    }
    for (const fs::directory_iterator end; it != end; it.increment(ec)) {
        if (ec) {
            return false;
        }
        const std::string name = it->path().filename().string();
        const std::string dir = it->path().string();
        long index = -1;
        if (!readInteger(dir + "/ifindex", index)) {
            // An entry without a readable index sorts behind those that have one.
            index = LONG_MAX;
        }
        Entry entry{index, AdapterRecord()};
        AdapterRecord& record = entry.record;
        record.name = adapterGuid(name);
        record.description = name;
        record.type = adapterType(dir);
        record.hardwareAddress = hardwareAddress(dir);
        const bool isStatic = staticallyConfigured(configRoot, name, index == LONG_MAX ? -1 : static_cast<int>(index));
        // An interface that no configuration file describes as static is reported as using DHCP.
        record.dhcpEnabled = isStatic ? 0 : 1;
        const auto found = addresses.find(name);
        if (found != addresses.end()) {
            record.addresses = found->second;
        }
        entries.push_back(std::move(entry));
    }
    // The index gives the system's order, so index 2 comes before index 10 whatever the names are;
    // entries with equal indexes, such as those without one, go by name.
    std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
        return a.index != b.index ? a.index < b.index : a.record.description < b.record.description;
    });
    // The caller's list is replaced only here, so the failure returns above leave it as it was.
    list.clear();
    for (Entry& entry : entries) {
        list.push_back(std::move(entry.record));
    }
    return true;
}

std::string adapterGuid(const std::string& interfaceName)
{
    // A fixed namespace of our own: the same interface name gives the same GUID on every machine
    // and at every start (a name-based, version-5 UUID).
    static const boost::uuids::uuid space = boost::uuids::string_generator()("a3c1d6e2-5f47-4b8e-9c0d-7e21f4b96a58");
    // The GUID depends on the exact bytes of the name and on the namespace. Changing the namespace
    // would give every adapter a new identity.
    boost::uuids::name_generator_sha1 generate(space);
    return "{" + boost::algorithm::to_upper_copy(boost::uuids::to_string(generate(interfaceName))) + "}";
}

bool staticallyConfigured(const std::string& configRoot, const std::string& interfaceName, int interfaceIndex)
{
    // All three lookups run before the loop starts; the order only decides whose answer counts.
    // With -1, 1 and 0 the networkd answer wins and the result is true.
    for (int method : {ifupdownMethod(configRoot, interfaceName), networkdMethod(configRoot, interfaceIndex),
                       networkManagerMethod(configRoot, interfaceName)}) {
        if (method >= 0) {
            return method == 1;
        }
    }
    // None of the three had an answer, which counts as not static.
    return false;
}

std::map<std::string, std::string> parseOsRelease(std::istream& in)
{
    std::map<std::string, std::string> fields;
    std::string line;
    while (std::getline(in, line)) {
        boost::algorithm::trim(line);
        if (line.empty() || line[0] == '#') {
            continue;
        }
        const std::string::size_type eq = line.find('=');
        // A line without '=' or without a key before it is skipped; the rest of the file is still
        // read.
        if (eq == std::string::npos || eq == 0) {
            continue;
        }
        const std::string key = line.substr(0, eq);
        const std::string raw = line.substr(eq + 1);
        std::string value;
        if (!raw.empty() && (raw[0] == '"' || raw[0] == '\'')) {
            const char quote = raw[0];
            // Reading stops at the closing quote, and whatever follows it is dropped. Inside
            // double quotes a backslash is removed and the next character kept, so \" does not end
            // the value; inside single quotes a backslash is an ordinary character.
            for (size_t i = 1; i < raw.size() && raw[i] != quote; ++i) {
                if (quote == '"' && raw[i] == '\\' && i + 1 < raw.size()) {
                    ++i;
                }
                value += raw[i];
            }
        } else {
            value = raw;
        }
        // A key that appears twice keeps its last value.
        fields[key] = value;
    }
    return fields;
}

bool readProcesses(const std::string& proc, std::vector<ProcessRecord>& list)
{
    std::error_code ec;
    fs::directory_iterator it(proc, ec);
    if (ec) {
        return false;
    }
    list.clear();
    // An error during the walk ends it, and the processes read so far are still returned as a
    // success.
    for (const fs::directory_iterator end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        // Process directories are named by number; everything else is skipped. Ten digits are
        // enough for the largest 32-bit id, 4294967295, and the limit keeps longer digit strings
        // away from stoul, which throws on overflow.
        if (name.empty() || !std::all_of(name.begin(), name.end(), [](unsigned char c) { return std::isdigit(c) != 0; }) || name.size() > 10) {
            continue;
        }
        const unsigned long id = std::stoul(name);
        // Ten digits can still exceed 32 bits: 9999999999 passes the length test and is dropped
        // here, before the narrowing cast could turn it into another id.
        if (id == 0 || id > 0xFFFFFFFFul) {
            continue;
        }
        ProcessRecord record;
        record.processId = static_cast<std::uint32_t>(id);
        record.executableName = processName(it->path().string());
        // A process may end between the directory listing and the reading of its files; it then
        // has no name and is left out.
        if (!record.executableName.empty()) {
            list.push_back(std::move(record));
        }
    }
    // Directory order is not promised, so the list is put in ascending numeric order: 9 before 10.
    std::sort(list.begin(), list.end(),
              [](const ProcessRecord& a, const ProcessRecord& b) { return a.processId < b.processId; });
    return true;
}

}  // namespace Platform
}  // namespace Velto
