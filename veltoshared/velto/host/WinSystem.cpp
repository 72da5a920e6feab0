/*
 * Answers the host queries by taking raw records and reshaping them into Windows-style text and
 * values. Host names, adapters, the system version and the process list come from the replaceable
 * source; the volume serial, processor signature, account lookup, program path and file facts come
 * straight from platform functions, so an installed source does not change them. Methods reach the
 * source through source(), which hands out a counted reference, so a swap does not destroy a
 * source still in use. A failed platform query ends in a fallback value or false, except that
 * getRootVolumeId and the hardware-address queries throw.
 */
#include "velto/host/WinSystem.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <locale>
#include <stdexcept>

#include "velto/certificates/CertificateStore.h"
#include "velto/platform/host/HostQueries.h"
#include "velto/platform/host/LinuxHostFacts.h"
#include "velto/platform/core/WinErrors.h"

namespace Velto {

// Compared as text prefixes, so "169" drops the whole 169.x.x.x range and not only 169.254.x.x.
const std::vector<std::string> WinSystem::excludedAddressPrefixes = {"127", "169", "0.0.0.0"};

namespace {

// getHostName hands out a pointer into this buffer (15 characters and the terminator). One buffer
// per thread, so two threads asking at once do not write over each other's text.
thread_local char hostNameBuffer[16] = {0};

std::string toLower(std::string text)
{
    const std::locale locale;
    for (char& c : text) {
        c = std::tolower(c, locale);
    }
    return text;
}

bool isAdapterOfInterest(const Platform::AdapterRecord& record)
{
    return record.type == Platform::AdapterType::Ethernet || record.type == Platform::AdapterType::Wireless;
}

bool isExcludedAddress(const std::string& address)
{
    for (const std::string& prefix : WinSystem::excludedAddressPrefixes) {
        if (address.compare(0, prefix.size(), prefix) == 0) {
            return true;
        }
    }
    return false;
}

std::string hardwareAddressText(const std::vector<unsigned char>& bytes)
{
    std::string text;
    char pair[3];
    for (size_t i = 0; i < bytes.size(); ++i) {
        if (i > 0) {
            text += '-';
        }
        // Two digits and the terminator fill pair exactly; the bytes 0, 26, 43 give "00-1A-2B".
        std::snprintf(pair, sizeof pair, "%02X", static_cast<unsigned>(bytes[i]));
        text += pair;
    }
    return text;
}

// The short host name as the machine's "domain" for local accounts; empty when unknown.
std::string accountDomain(Platform::HostFactsSource& source)
{
    std::string name;
    if (!source.hostName(name) || name.empty()) {
        return std::string();
    }
    return toLower(name.substr(0, name.find('.')));
}

// DOMAIN\name of an account id; false when the account is unknown.
bool accountName(Platform::HostFactsSource& source, std::uint32_t accountId, std::string& account)
{
    std::string name;
    if (!Platform::accountNameOf(accountId, name)) {
        return false;
    }
    const std::string domain = accountDomain(source);
    // Written only on success, so the caller's text survives an unknown account. Host
    // "Build01.lan" and account "svc" give build01\svc; without a host name the result is just
    // "svc".
    account = domain.empty() ? name : domain + "\\" + name;
    return true;
}

// The name a Windows process list shows: the program's file name with its ".exe".
std::string windowsProgramName(const std::string& executableName)
{
    const std::string lower = toLower(executableName);
    // The length test comes first because size() - 4 would wrap around for a shorter name. "Agent"
    // and "agent.EXE" both become "agent.exe".
    if (lower.size() >= 4 && lower.compare(lower.size() - 4, 4, ".exe") == 0) {
        return lower;
    }
    return lower + ".exe";
}

}  // namespace

WinSystem::WinSystem() : WinSystem(std::make_shared<Platform::LinuxHostFacts>()) {}

// Keeps the source as given: unlike in setSource, null is not replaced, so the caller must pass a
// real one.
WinSystem::WinSystem(std::shared_ptr<Platform::HostFactsSource> source) : _source(std::move(source)) {}

WinSystem::~WinSystem() = default;

void WinSystem::setSource(std::shared_ptr<Platform::HostFactsSource> source)
{
    if (!source) {
        source = std::make_shared<Platform::LinuxHostFacts>();
    }
    // Pairs with the atomic load in source(), since the pointer may be swapped while other threads
    // query. Code added here must read _source through source() as well.
    std::atomic_store(&_source, std::move(source));
}

std::shared_ptr<Platform::HostFactsSource> WinSystem::source() const
{
    return std::atomic_load(&_source);
}

const char* WinSystem::getHostName()
{
    std::string name;
    if (!source()->hostName(name) || name.empty()) {
        return "localhost";
    }
    // The short (NetBIOS-like) name: the first label, at most 15 characters.
    name = toLower(name.substr(0, std::min(name.find('.'), sizeof hostNameBuffer - 1)));
    // Zeroing all 16 bytes removes the rest of a longer earlier name and leaves a terminator, as
    // at most 15 are copied. "Collector-Machine-01.lan" becomes "collector-machi".
    std::memset(hostNameBuffer, 0, sizeof hostNameBuffer);
    std::memcpy(hostNameBuffer, name.data(), name.size());
    return hostNameBuffer;
}

std::string WinSystem::getFullyQualifiedName()
{
    // One reference serves both questions, so a swap in between cannot pair the host name of one
    // source with the canonical name of another.
    const std::shared_ptr<Platform::HostFactsSource> facts = source();
    std::string host;
    if (!facts->hostName(host) || host.empty()) {
        return "localhost.localdomain";
    }
    // A host name the resolver does not know is still the machine's name, as a Windows machine
    // without a DNS suffix reports its bare name.
    std::string fullName;
    if (!facts->canonicalName(host, fullName) || fullName.empty()) {
        fullName = host;
    }
    return toLower(fullName);
}

std::string WinSystem::getRootVolumeId()
{
    std::uint32_t serial = 0;
    if (!Platform::rootVolumeSerial(serial)) {
        throw std::runtime_error("RootVolumeID Intederminate");
    }
    return std::to_string(serial);
}

std::string WinSystem::getProcessorId()
{
    return std::to_string(Platform::processorSignature());
}

std::vector<std::string> WinSystem::getMACAddresses()
{
    std::vector<Platform::AdapterRecord> records;
    // An empty list counts as a failure, whereas a list without Ethernet or wireless adapters
    // gives an empty result and no exception.
    if (!source()->adapters(records) || records.empty()) {
        throw std::runtime_error("MAC Addresses Indeterminate");
    }
    std::vector<std::string> result;
    for (const Platform::AdapterRecord& record : records) {
        if (isAdapterOfInterest(record)) {
            result.push_back(hardwareAddressText(record.hardwareAddress));
        }
    }
    return result;
}

std::set<std::string> WinSystem::getMACAddressSet()
{
    const std::vector<std::string> list = getMACAddresses();
    return std::set<std::string>(list.begin(), list.end());
}

std::vector<boost::asio::ip::address_v4> WinSystem::getIPAddresses(bool all)
{
    std::vector<boost::asio::ip::address_v4> result;
    for (const NetworkAdapter& adapter : getNetworkAdapters(all)) {
        result.insert(result.end(), adapter.addresses.begin(), adapter.addresses.end());
    }
    return result;
}

std::vector<NetworkAdapter> WinSystem::getNetworkAdapters(bool all)
{
    std::vector<NetworkAdapter> result;
    std::vector<Platform::AdapterRecord> records;
    if (!source()->adapters(records) || records.empty()) {
        return result;
    }
    for (const Platform::AdapterRecord& record : records) {
        if (!isAdapterOfInterest(record)) {
            continue;
        }
        NetworkAdapter adapter;
        adapter.description = record.description;
        adapter.name = record.name;
        // Any value but 1 is taken as static, so records built here never carry the undetermined
        // state.
        adapter.dhcp = record.dhcpEnabled == 1;
        for (const std::string& address : record.addresses) {
            if (!isExcludedAddress(address)) {
                adapter.addresses.push_back(boost::asio::ip::make_address_v4(address));
            }
            if (!all) {
                break;
            }
        }
        if (!adapter.addresses.empty()) {
            result.push_back(std::move(adapter));
        }
    }
    return result;
}

bool WinSystem::isServerOS()
{
    Platform::OSVersionRecord record;
    if (!source()->osVersion(record)) {
        return false;
    }
    return Platform::isServerProduct(record);
}

std::string WinSystem::getOSDescription()
{
    Platform::OSVersionRecord record;
    if (!source()->osVersion(record)) {
        return Platform::unableToQueryOSText;
    }
    return Platform::describeOperatingSystem(record);
}

std::string WinSystem::getProcessAccount()
{
    std::string account;
    if (!accountName(*source(), Platform::agentAccountId(), account)) {
        return "UNKNOWN";
    }
    return account;
}

boost::filesystem::path WinSystem::getExecutableDirectory()
{
    const std::string file = Platform::executablePath();
    const std::string::size_type slash = file.rfind('/');
    if (slash == std::string::npos) {
        return boost::filesystem::path();
    }
    // slash + 1 keeps the separator: "/opt/velto/agent" gives "/opt/velto/".
    return boost::filesystem::path(file.substr(0, slash + 1));
}

boost::filesystem::path WinSystem::getAppDataDirectory()
{
    const char* appData = std::getenv("APPDATA");
    // An empty APPDATA is treated as unset; otherwise the result would be the relative path
    // "Velto".
    if (appData == nullptr || *appData == '\0') {
        return getExecutableDirectory();
    }
    return boost::filesystem::path(appData) / "Velto";
}

CertificateStore& WinSystem::getCertificateStore()
{
    static WinCertificateStore store;
    return store;
}

bool WinSystem::getFileOwner(const boost::filesystem::path& path, FileInformation& info)
{
    Platform::FileFacts facts;
    if (!Platform::queryFileFacts(path.string(), facts)) {
        return false;
    }
    constexpr std::uint64_t READONLY = 0x1, DIRECTORY = 0x10, NORMAL = 0x80;
    info.fileIndex = facts.fileIndex;
    info.volumeSerialNumber = facts.volume;
    std::uint64_t attributes = 0;
    if (facts.readOnly) {
        attributes |= READONLY;
    }
    if (facts.directory) {
        attributes |= DIRECTORY;
    }
    // NORMAL only ever stands alone: a read-only directory gives 0x11, a writable plain file 0x80.
    info.attributes = attributes != 0 ? attributes : NORMAL;
    info.size = facts.size;
    info.lastAccessTime = facts.lastAccessTime;
    info.lastWriteTime = facts.lastWriteTime;
    info.creationTime = facts.creationTime;

    // An unknown owner does not fail the call. info.owner then keeps what it held, so a caller
    // reusing one record for several files may read the previous file's owner.
    std::string owner;
    if (accountName(*source(), facts.owner, owner)) {
        info.owner = owner;
    }
    return true;
}

std::uint32_t WinSystem::isProcessRunning(std::string name)
{
    // The suffix is added without looking, so callers pass "agent"; "agent.exe" would be searched
    // for as "agent.exe.exe".
    name = toLower(name + ".exe");
    const std::shared_ptr<Platform::HostFactsSource> facts = source();
    std::vector<Platform::ProcessRecord> processes;
    if (!facts->processes(processes)) {
        return 0xFFFFFFFFu;
    }
    const std::uint32_t self = facts->currentProcessId();
    for (const Platform::ProcessRecord& process : processes) {
        // The calling process is skipped, and the first other match in list order wins.
        if (windowsProgramName(process.executableName) == name && process.processId != self) {
            return process.processId;
        }
    }
    return 0;
}

std::string getErrorMessage(unsigned long code)
{
    // unsigned long can have 64 bits, and without this test the cast would cut 0x100000005 down to
    // 5 and give the text of another error.
    if (code <= 0xFFFFFFFFul) {
        if (const char* text = Platform::windowsErrorText(static_cast<std::uint32_t>(code))) {
            return std::string(text) + "\n";
        }
    }
    // Other codes are the system's own error numbers.
    if (code > 0 && code < 4096) {
        const std::string text = Platform::systemErrorText(static_cast<int>(code));
        if (!text.empty()) {
            // At most 254 bytes of text plus the line break, 255 in all.
            return text.substr(0, 254) + "\n";
        }
    }
    return std::string();
}

}  // namespace Velto
