#pragma once
// Writes a configuration received from the manager into the remote settings layer.
//
// What the manager sends reaches the remote layer only, and only what it sent:
//   1. every section and key name is checked (1 to 255 characters, no "\", no ".", no control
//      character; sections of plain values, no name twice): one bad name refuses the whole
//      configuration (error 16), as does a configuration with nothing to apply;
//   2. the sections and keys that belong to this machine alone (State, the local sections and keys,
//      the local-only settings) are left out, each with a WARNING naming it and error 16;
//   3. the rest is checked by the schema on a temporary settings object over a copy of its own
//      (the errors of this import only), the sections of the live settings' modules (the log
//      module's sources and filters) by those modules' own rules; a value they drop is not written,
//      and what is left is checked again until nothing more drops (a source numbered after a
//      refused one would never be read);
//   4. when the result equals what the remote layer holds (secrets compared by their plain text)
//      nothing is written;
//   5. otherwise the authentication keys sent in plain text are encrypted under the live value key
//      and the layer is written in one registry transaction: exactly the keys sent, no defaults.
//      A failed write leaves the layer as it was (error 16).
//
// The configuration is handed over and worked on in place: besides it, an import holds only the
// schema's copy, however large the configuration (the caller bounds its size).
//
// Owner and thread: made for one import by the remote-management thread; the live settings are
// read through their locked accessors.
#include <functional>
#include <memory>

#include <boost/property_tree/ptree.hpp>

#include "velto/agent/AgentSettings.h"
#include "velto/remote/RemoteAgent.h"
#include "velto/settings/SettingsSource.h"

namespace Velto {

class RemoteConfigurationImport {
public:
    // A fresh settings object of the product's kind, with no source registered.
    using SettingsFactory = std::function<std::unique_ptr<AgentSettings>()>;

    RemoteConfigurationImport(AgentSettings& live, SettingsSource& remoteLayer, SettingsFactory makeTemporary);

    // nameRefusals: each setting left out is named in a WARNING (the first twenty; the rest are
    // counted); false leaves the log to the errors of the result. A configuration handed over is
    // worked on in place and left changed; one the caller keeps is copied first.
    ApplyResult apply(boost::property_tree::ptree&& configuration, bool nameRefusals = true);
    ApplyResult apply(const boost::property_tree::ptree& configuration, bool nameRefusals = true);

private:
    bool checkNames(const boost::property_tree::ptree& configuration);
    void addModules(AgentSettings& temporary);
    bool equalsStored(const boost::property_tree::ptree& validated);

    AgentSettings& _live;
    SettingsSource& _remoteLayer;
    SettingsFactory _makeTemporary;
    std::string _valueKey;
};

}  // namespace Velto
