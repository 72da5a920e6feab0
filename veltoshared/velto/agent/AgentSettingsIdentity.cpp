// Velto::AgentSettings: the host identity (the name or address that identifies this host towards
// collectors and the manager), the host-name cache and the agent token.
#include "velto/agent/AgentSettings.h"

#include <algorithm>
#include <stdexcept>

#include <boost/thread/lock_guard.hpp>
#include <boost/thread/mutex.hpp>
#include <boost/thread/thread.hpp>

#include "velto/agent/AgentSettingsInternal.h"
#include "velto/base/Log.h"
#include "velto/base/common.h"
#include "velto/host/System.h"
#include "velto/settings/SettingsVocabulary.h"

namespace Velto {

namespace AgentSettingsDetail {

namespace {

// Guards knownHostName. It is held only to copy the string in or out, never during name
// resolution, so code that already holds the settings lock waits here only briefly.
boost::mutex hostNameMutex;
std::string knownHostName;

}  // namespace

std::string learnFullyQualifiedName()
{
    // Resolve before taking the mutex, so that readers of the earlier name don't wait for the
    // resolver. An empty result replaces an earlier name too, and fullyQualifiedName then falls
    // back to the short name.
    const std::string name = getFullyQualifiedHostName();
    boost::lock_guard<boost::mutex> guard(hostNameMutex);
    knownHostName = name;
    return name;
}

std::string fullyQualifiedName()
{
    {
        boost::lock_guard<boost::mutex> guard(hostNameMutex);
        if (!knownHostName.empty()) {
            return knownHostName;
        }
    }
    // Not learned yet (no settings object was ever built): the short name needs no resolver.
    return System::instance().getHostName();
}

bool hostNameKnown()
{
    boost::lock_guard<boost::mutex> guard(hostNameMutex);
    return !knownHostName.empty();
}

}  // namespace AgentSettingsDetail

namespace {

using AgentSettingsDetail::fullyQualifiedName;
using AgentSettingsDetail::learnFullyQualifiedName;

Velto::log::Logger lg("---");

// The process-wide agent token.
boost::mutex agentTokenMutex;
std::string agentToken;

}  // namespace

// For callers that already hold the settings lock; the unused parameter makes them show it.
// getHostIdentity takes the lock itself. Both return the cached value and resolve nothing, so a
// changed setting shows only once refreshHostIdentity has filled the cache again.
std::string AgentSettings::hostIdentity(SettingsLock&)
{
    return _hostIdentityCache;
}

std::string AgentSettings::getHostIdentity()
{
    SettingsLock lock(*this);
    return _hostIdentityCache;
}

std::string AgentSettings::getVendorInitials()
{
    return "QZ";
}

// Tries the configured value, then a static address, then the first address, then the host name. A
// detected address is written back to the settings, so the next call finds it as the configured
// one.
std::string AgentSettings::resolveHostIdentity(SettingsLock& lock)
{
    const auto useHostIPSetting = getOptionalNumber(lock, Section::Config, ConfigKey::UseHostIP);
    const bool useHostIP = useHostIPSetting && *useHostIPSetting != 0;
    // Must come before HostIP is read below: it replaces or clears an outdated address, which
    // would otherwise be returned as configured.
    if (useHostIP) {
        refreshHostAddress(lock);
    }
    const auto configured = getOptionalString(lock, Section::Config, useHostIP ? ConfigKey::HostIP : ConfigKey::Clientname);
    if (configured && !configured->empty()) {
        return *configured;
    }
    if (useHostIP) {
        System& system = System::instance();
        std::string ip = system.getFirstStaticIPAddress();
        if (!ip.empty()) {
            setString(lock, Section::Config, ConfigKey::HostIP, ip);
            // Address and adapter name are stored as a pair, because refreshHostAddress finds the
            // adapter by HostGUID to check HostIP.
            setString(lock, Section::Config, ConfigKey::HostGUID, system.getFirstStaticAdapterName());
            VELTO_LOG(lg, INFO) << "Using static IP: " << ip;
            return ip;
        }
        ip = system.getFirstIPAddress();
        if (!ip.empty()) {
            setString(lock, Section::Config, ConfigKey::HostIP, ip);
            setString(lock, Section::Config, ConfigKey::HostGUID, system.getFirstAdapterName());
            VELTO_LOG(lg, INFO) << "Using first IP: " << ip;
            return ip;
        }
        VELTO_LOG(lg, INFO) << "No IP found. Hostname will be used instead of Host IP";
    }
    // Uses the kept name because the settings lock is held here. It is not stored in the settings,
    // so a later refresh can still pick an address.
    return fullyQualifiedName();
}

void AgentSettings::refreshHostAddress(SettingsLock& lock)
{
    const auto useHostIP = getOptionalNumber(lock, Section::Config, ConfigKey::UseHostIP);
    if (!useHostIP || *useHostIP == 0) {
        return;
    }
    System& system = System::instance();
    // With no address at all the stored pair stays, so a passing network loss does not change the
    // host's identity.
    if (!system.hasIPAddress()) {
        const auto checkTime = getOptionalNumber(lock, Section::Network, NetworkKey::CheckTime);
        VELTO_LOG(lg, INFO) << "No Host IP found. Using the existing IP address in the settings. Next retry in "
                            << (checkTime ? *checkTime : 0) / 60 << " mins";
        return;
    }
    const std::vector<NetworkAdapter> adapters = system.getNetworkAdapters(true);
    const std::string hostGUID = getOptionalString(lock, Section::Config, ConfigKey::HostGUID).value_or("");
    const std::string hostIP = getOptionalString(lock, Section::Config, ConfigKey::HostIP).value_or("");
    const auto adapter = std::find_if(adapters.begin(), adapters.end(),
                                      [&](const NetworkAdapter& candidate) { return candidate.name == hostGUID; });
    if (adapter != adapters.end()) {
        const bool addressFound = std::any_of(adapter->addresses.begin(), adapter->addresses.end(),
                                              [&](const auto& address) { return address.to_string() == hostIP; });
        if (addressFound) {
            return;
        }
        if (adapter->addresses.size() == 1) {
            setString(lock, Section::Config, ConfigKey::HostIP, adapter->addresses.front().to_string());
            setString(lock, Section::Config, ConfigKey::HostGUID, hostGUID);
            return;
        }
    }
    // resolveHostIdentity treats an empty HostIP as not configured and detects an address anew. A
    // HostIP stored without a matching HostGUID also ends here.
    setString(lock, Section::Config, ConfigKey::HostIP, "");
    setString(lock, Section::Config, ConfigKey::HostGUID, "");
}

void AgentSettings::refreshHostIdentity()
{
    // Slow steps first, without the settings lock: the host's name, and a short wait for an address
    // when the address is what identifies the host.
    learnFullyQualifiedName();
    bool useHostIP = false;
    {
        // Copies the setting out under a short lock, so the wait below does not block other users
        // of the settings.
        SettingsLock lock(*this);
        const auto setting = getOptionalNumber(lock, Section::Config, ConfigKey::UseHostIP);
        useHostIP = setting && *setting != 0;
    }
    if (useHostIP) {
        System& system = System::instance();
        // Ten failed attempts sleep 10 x 500 ms, about 5 seconds in all. After that the identity
        // is resolved anyway, from a stored address or the host name.
        for (int attempt = 0; attempt < 10; ++attempt) {
            if (system.hasIPAddress()) {
                if (attempt > 0) {
                    VELTO_LOG(lg, INFO) << "Host IP found in retry: " << attempt;
                }
                break;
            }
            VELTO_LOG(lg, INFO) << "No Host IP found. Retry " << attempt << " in 500ms";
            boost::this_thread::sleep_for(boost::chrono::milliseconds(500));
        }
    }
    SettingsLock lock(*this);
    // Reads UseHostIP again, since it may have changed during the wait; the earlier reading only
    // decided whether to wait.
    _hostIdentityCache = resolveHostIdentity(lock);
}

std::string AgentSettings::getAgentToken()
{
    boost::lock_guard<boost::mutex> guard(agentTokenMutex);
    // The first token found is kept for the life of the process, even if the adapters change
    // later. While it is empty, each call tries again. The mutex stays held during the lookup, so
    // concurrent callers get the same token.
    if (agentToken.empty()) {
        try {
            const std::vector<std::string> addresses = System::instance().getMACAddresses();
            if (!addresses.empty()) {
                agentToken = addresses.front();
            }
        } catch (const std::runtime_error& e) {
            VELTO_LOG(lg, TRACE) << "Failed to generate AgentToken. Exception: " << e.what();
        }
    }
    return agentToken;
}

}  // namespace Velto
