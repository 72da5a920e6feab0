/*
 * Answers questions about the host from plain fields that a test fills, so that code reading host
 * facts sees a machine of the test's choosing. The helper functions build adapter entries for the
 * source's list, which is copied out to whoever asks. Facts that have a flag can also be made to
 * fail. The scope object swaps a source into the one process-wide host-facts object and puts the
 * previous one back at its end, so nested scopes have to end in reverse order.
 */
#pragma once
// A host-facts source whose facts a test sets: host names, adapters, version record, processes.
//
//     auto facts = std::make_shared<OrvaneTest::FakeHostFacts>();
//     facts->adapterList.push_back(OrvaneTest::ethernet("eth0", {"10.0.0.5"}, /*dhcp*/ false));
//     Velto::WinSystem system(facts);                  // a private host-facts object, or
//     OrvaneTest::ScopedHostFacts scoped(facts);       // the process-wide one, restored at scope end
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "velto/host/System.h"
#include "velto/platform/host/HostFactsSource.h"
#include "velto/host/WinSystem.h"

namespace OrvaneTest {

// The fields are read at each call and without a lock: a test may change a fact between two calls,
// but not while another thread is asking.
class FakeHostFacts : public Velto::Platform::HostFactsSource {
public:
    bool hostNameOk = true;
    std::string host = "testhost";
    bool canonicalOk = true;
    std::string canonical = "testhost.example.org";
    bool adaptersOk = true;
    std::vector<Velto::Platform::AdapterRecord> adapterList;
    bool versionOk = true;
    Velto::Platform::OSVersionRecord version;
    bool processesOk = true;
    std::vector<Velto::Platform::ProcessRecord> processList;
    std::uint32_t selfId = 1000;

    // On failure the caller's string keeps what it held. The other queries with a flag follow the
    // same pattern.
    bool hostName(std::string& name) override
    {
        if (hostNameOk) {
            name = host;
        }
        return hostNameOk;
    }
    // The name asked about is ignored, so every host name resolves to the same canonical one.
    bool canonicalName(const std::string&, std::string& fullName) override
    {
        if (canonicalOk) {
            fullName = canonical;
        }
        return canonicalOk;
    }
    bool adapters(std::vector<Velto::Platform::AdapterRecord>& list) override
    {
        if (adaptersOk) {
            list = adapterList;
        }
        return adaptersOk;
    }
    bool osVersion(Velto::Platform::OSVersionRecord& record) override
    {
        if (versionOk) {
            record = version;
        }
        return versionOk;
    }
    bool processes(std::vector<Velto::Platform::ProcessRecord>& list) override
    {
        if (processesOk) {
            list = processList;
        }
        return processesOk;
    }
    std::uint32_t currentProcessId() override { return selfId; }
};

// An adapter entry of the given type; the name is "{" + description + "}" unless given.
inline Velto::Platform::AdapterRecord adapterRecord(const std::string& description, unsigned type,
                                                    std::vector<std::string> addresses, bool dhcp,
                                                    std::vector<unsigned char> mac = {0x00, 0x1a, 0x2b, 0x3c, 0x4d, 0x5e})
{
    Velto::Platform::AdapterRecord record;
    record.name = "{" + description + "}";
    record.description = description;
    record.type = type;
    record.dhcpEnabled = dhcp ? 1 : 0;
    record.hardwareAddress = std::move(mac);
    record.addresses = std::move(addresses);
    return record;
}

inline Velto::Platform::AdapterRecord ethernet(const std::string& description, std::vector<std::string> addresses,
                                               bool dhcp)
{
    return adapterRecord(description, Velto::Platform::AdapterType::Ethernet, std::move(addresses), dhcp);
}

// Installs a source in the process-wide host facts for the life of the object.
class ScopedHostFacts {
public:
    // The cast to a reference throws std::bad_cast when the process-wide object is no WinSystem,
    // before anything has been changed. _previous is read through _system, so _system has to stay
    // declared first.
    explicit ScopedHostFacts(std::shared_ptr<Velto::Platform::HostFactsSource> source)
        : _system(dynamic_cast<Velto::WinSystem&>(Velto::System::instance())), _previous(_system.source())
    {
        _system.setSource(std::move(source));
    }
    // _previous shares ownership of the replaced source, so it is still alive here even if nobody
    // else kept it.
    ~ScopedHostFacts() { _system.setSource(_previous); }
    ScopedHostFacts(const ScopedHostFacts&) = delete;
    ScopedHostFacts& operator=(const ScopedHostFacts&) = delete;

private:
    Velto::WinSystem& _system;
    std::shared_ptr<Velto::Platform::HostFactsSource> _previous;
};

}  // namespace OrvaneTest
