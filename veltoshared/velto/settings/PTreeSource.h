#pragma once
// A settings source that is a settings tree itself: the configuration pushed by the central manager
// is imported through one named "Remote". Made for one import and used by one thread.
#include <string>

#include <boost/property_tree/ptree.hpp>

#include "velto/settings/SettingsSource.h"

namespace Velto {

class PTreeSource : public SettingsSource {
public:
    // Holds a copy of tree; name is shown by describe.
    PTreeSource(const boost::property_tree::ptree& tree, const std::string& name);
    ~PTreeSource() override;

    // Always true.
    bool exists() const override;
    // tree becomes a copy of the held tree (its former content is discarded; mode is not used).
    bool read(boost::property_tree::ptree& tree, int mode) override;
    // The held tree becomes a copy of tree.
    bool write(const boost::property_tree::ptree& tree) override;
    // "PTreeSource:" + name ("PTreeSource" without a name), then " (ReadOnly)" when not writable.
    std::string describe() const override;

private:
    boost::property_tree::ptree _tree;
    std::string _name;
};

}  // namespace Velto
