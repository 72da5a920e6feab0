#pragma once
// Writes a configuration received from the manager into the remote settings layer.
//
// What the manager sends reaches the remote layer only, and only what it sent:
//   1. every section and key name is checked (1 to 255 characters, no "\", no ".", no control
//      character; sections of plain values, no name twice): one bad name refuses the whole
//      configuration (error 16), as does a configuration with nothing to apply;
//   2. its secrets are taken as a local import takes them: the console password hash given as the
//      placeholder "<hidden>" is the one stored here, a text that is no password hash is left out;
//      the encrypted settings are read with the agent key the configuration carries (every
//      document the agent writes carries one of its own) or this agent's, and held in plain text
//      until the write; one that no key opens is left out and the value in force stays (the layer's
//      own, else the one a layer beneath gives, is written in its place). Each refusal is named in a
//      WARNING with error 16;
//   3. the sections and keys that belong to this machine alone (State, the local sections and keys,
//      the local-only settings, the agent key) are left out, each with a WARNING naming it and
//      error 16; so is AccessKey or AccessKeyAuth where they would put password access in force
//      without a valid password hash (the local import's check);
//   4. the rest is checked by the schema on a temporary settings object over a copy of its own
//      (the errors of this import only), the sections of the live settings' modules (the log
//      module's sources and filters) by those modules' own rules; a value they drop is not written,
//      and what is left is checked again until nothing more drops. A numbered entry sent behind a
//      gap in its section's numbering (which a load never reaches) is left out, saying so. One
//      refused for its value takes nothing away: where an entry in force stands for the same (its
//      module names the identity, the log module by uuid) and no entry sent holds it, that entry
//      takes its number, as the remote layer holds it, else as a layer beneath gives it, so that a
//      later configuration that mends it reads on; the entries after one that nothing in force stands
//      for take the numbers that follow on, so that a load still reaches them;
//   5. when the result equals what the remote layer holds, or every setting of it is the one in
//      force and the layer holds nothing it lacks (secrets compared by their plain text), nothing
//      is written;
//   6. otherwise the authentication keys are encrypted under the live value key and the layer is
//      written in one registry transaction: exactly the keys sent (a secret left out as the value in
//      force), no defaults. A failed write leaves the layer as it was (error 16).
//
// The configuration is handed over and worked on in place: besides it, an import holds only the
// schema's copy, however large the configuration (the caller bounds its size).
//
// Owner and thread: made for one import by the remote-management thread; the live settings are
// read through their locked accessors.
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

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
    // Names a setting left out (section, key, why), as far as the log names them.
    using Refusal = std::function<void(const std::string&, const std::string&, const std::string&)>;

    bool checkNames(const boost::property_tree::ptree& configuration);
    // Gives the temporary settings an empty configuration of each live module's kind, kept in _modules.
    void addModules(AgentSettings& temporary);
    // What a numbered entry's text of the section stands for, as its module tells it; empty when no
    // module knows.
    std::string identityOf(const std::string& section, const std::string& text) const;
    // The section's numbered entries in force by what they stand for: the remote layer's as stored,
    // else those a layer beneath gives, the first by number of each identity.
    std::map<std::string, std::string> entriesInForce(const std::string& section,
                                                      const boost::property_tree::ptree& stored);
    // Whether the schema and the modules take the entry's text, as a configuration's entries are checked.
    bool takes(AgentSettings& temporary, const boost::property_tree::ptree& defaults, const std::string& section,
               const std::string& text);
    // The placeholders and encrypted settings of the configuration, as a local import takes them:
    // plain text from here to the write. The paths of the secrets refused unread go to keptInForce.
    // Returns how many values the configuration's own agent key opened.
    std::size_t takeSecrets(boost::property_tree::ptree& sent, ApplyResult& result, const Refusal& refuse,
                            std::vector<std::string>& keptInForce);
    // Leaves out the AccessKey or AccessKeyAuth sent when the configuration would put password access
    // in force without a valid password hash.
    void checkPasswordAccess(boost::property_tree::ptree& sent, ApplyResult& result, const Refusal& refuse);
    // What the remote layer holds; false when it cannot be read (an absent layer holds nothing).
    bool readStored(boost::property_tree::ptree& stored);
    // The live value of section/key (sealed under the live value key) where a layer beneath the remote
    // one gives it; none where only a default or the remote layer does.
    boost::optional<std::string> inForceBeneath(const std::string& section, const std::string& key);
    // A secret's plain text (when it opens under the live value key), any other value as it is.
    std::string plainOf(const std::string& section, const std::string& key, const std::string& text) const;
    bool equalsStored(const boost::property_tree::ptree& validated, const boost::property_tree::ptree& stored);
    // Whether every setting of the configuration is the one in force and writing it would change no
    // value: the layer holds no key the configuration lacks.
    bool inForce(const boost::property_tree::ptree& validated, const boost::property_tree::ptree& stored);

    AgentSettings& _live;
    SettingsSource& _remoteLayer;
    SettingsFactory _makeTemporary;
    std::string _valueKey;
    // The temporary settings' module configurations, for what their entries stand for.
    std::vector<std::shared_ptr<AgentModule::Configuration>> _modules;
};

}  // namespace Velto
