#pragma once
// A settings source held in memory, for tests of the settings store: its tree, whether it exists,
// and switches that make reading or writing fail, with counters of the calls it received.
#include <stdexcept>
#include <string>

#include <boost/property_tree/ptree.hpp>

#include "velto/settings/SettingsSource.h"

namespace OrvaneTest {

class MemorySettingsSource : public Velto::SettingsSource {
public:
    explicit MemorySettingsSource(bool writable = false, std::string description = "Memory")
        : _description(std::move(description))
    {
        setWritable(writable);
    }

    bool exists() const override { return present; }

    bool read(boost::property_tree::ptree& out, int mode) override
    {
        ++reads;
        lastMode = mode;
        if (failRead) {
            return false;
        }
        for (const auto& child : tree) {
            out.push_back(child);
        }
        return true;
    }

    bool write(const boost::property_tree::ptree& in) override
    {
        ++writes;
        if (throwOnWrite) {
            throw std::runtime_error("backend unavailable");
        }
        if (failWrite) {
            return false;
        }
        tree = in;
        present = true;
        return true;
    }

    std::string describe() const override { return _description; }

    // Puts section.key = text into the tree.
    MemorySettingsSource& set(const std::string& section, const std::string& key, const std::string& text)
    {
        tree.put(boost::property_tree::ptree::path_type(section + "." + key, '.'), text);
        return *this;
    }

    boost::property_tree::ptree tree;
    bool present = true;
    bool failRead = false;
    bool failWrite = false;
    bool throwOnWrite = false;
    int reads = 0;
    int writes = 0;
    int lastMode = -1;

private:
    std::string _description;
};

}  // namespace OrvaneTest
