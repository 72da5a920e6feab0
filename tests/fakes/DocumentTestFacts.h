#pragma once
// What the settings-document tests give the formatters in place of the agent settings: the local
// sections and keys of the schema, a small registration record, a version and an install directory.
#include <string>

#include <boost/property_tree/ptree.hpp>

#include "velto/documents/AgentJSONConfigFormatter.h"

namespace OrvaneTest {

inline void fillRegistration(boost::property_tree::ptree& tree)
{
    tree.put("name", "Velto Enterprise Orvane For Windows");
    tree.put("version", "5.8.1");
    boost::property_tree::ptree ips;
    ips.push_back({"", boost::property_tree::ptree("10.0.0.5")});
    ips.push_back({"", boost::property_tree::ptree("192.168.1.7")});
    tree.add_child("ips", ips);
}

inline Velto::AgentDocumentFacts documentFacts(const std::string& directory = "C:\\Agent\\")
{
    Velto::AgentDocumentFacts facts;
    facts.registrationInfo = fillRegistration;
    facts.localSections = [] { return std::vector<std::string>{"State", "Setup", "Service"}; };
    facts.localKeys = [] {
        return std::vector<Velto::AgentDocumentFacts::SectionKey>{
            {"Config", "HostIP"}, {"Config", "HostGUID"}, {"Config", "Clientname"}, {"Config", "UpgradePath"}};
    };
    facts.version = [] { return std::string("5.8.1"); };
    facts.executableDirectory = [directory] { return directory; };
    return facts;
}

// A tree path with '.' as separator.
inline boost::property_tree::ptree::path_type at(const std::string& path)
{
    return boost::property_tree::ptree::path_type(path);
}

}  // namespace OrvaneTest
