#pragma once
// A console site driven request by request (no server) for the tests of its pages: one browser that
// keeps the session cookie (fakes/PageBrowser.h), a fixture with the product's settings over the
// registry layers of a fresh state directory and its service, and one that adds a site that counts
// restart requests instead of making them.
#include <memory>
#include <string>
#include <vector>

#include <boost/date_time/posix_time/posix_time.hpp>
#include <gtest/gtest.h>

#include "fakes/FewHashIterations.h"
#include "fakes/PageBrowser.h"
#include "orvane/OrvaneConfiguration.h"
#include "orvane/OrvaneService.h"
#include "orvane/console/OrvaneWebSite.h"
#include "velto/settings/RegistrySource.h"
#include "velto/settings/SettingsVocabulary.h"

namespace OrvaneTest {

// The product's site with its restart request counted.
class CountingSite : public Orvane::OrvaneWebSite {
public:
    using Orvane::OrvaneWebSite::OrvaneWebSite;
    void restartService() override { ++restarts; }
    std::atomic<int> restarts{0};
};

// The product's settings over the registry layers of a fresh state directory, and its service.
class SettingsTest : public ::testing::Test {
protected:
    SettingsTest()
    {
        _layers.registerWith(_config);
        _config.load(Velto::SettingsSource::ReadAll);
    }

    FewHashIterations _fewIterations;
    Velto::RegistryLayerSources _layers;
    Orvane::OrvaneConfiguration _config;
    Orvane::OrvaneService _service{&_config};
};

class PageTest : public SettingsTest {
protected:
    CountingSite& site()
    {
        if (!_site) {
            _site = std::make_unique<CountingSite>(&_service, &_config);
        }
        return *_site;
    }
    // Reads a value as the local registry layer holds it now.
    static std::string storedValue(const std::string& section, const std::string& key)
    {
        Velto::RegistrySource local(Velto::localSettingsKeyPath(), 0);
        boost::property_tree::ptree tree;
        if (!local.exists()) {
            return "<absent>";
        }
        if (!local.read(tree, Velto::SettingsSource::ReadAll)) {
            return "<unreadable>";
        }
        return tree.get<std::string>(boost::property_tree::ptree::path_type(section + "." + key, '.'), "<absent>");
    }

    std::unique_ptr<CountingSite> _site;
};

}  // namespace OrvaneTest
