#pragma once
// A console site driven request by request (no server) for the tests of its pages: one browser that
// keeps the session cookie (fakes/PageBrowser.h), a fixture with the product's settings over the
// registry layers of a fresh state directory and its service, and one that adds a site that counts
// restart requests instead of making them, and a check of the console password the hive holds.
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

// Whether the console of the settings the hive holds now (read by a configuration of its own, served
// by a site of its own) asks for a login, lets the password in and refuses another one.
inline ::testing::AssertionResult hiveConsoleTakesPassword(const std::string& password)
{
    Velto::RegistryLayerSources layers;
    Orvane::OrvaneConfiguration config;
    layers.registerWith(config);
    if (!config.load(Velto::SettingsSource::ReadAll)) {
        return ::testing::AssertionFailure() << "the settings cannot be read: " << config.loadFailure();
    }
    Orvane::OrvaneService service(&config);
    CountingSite site(&service, &config);
    PageBrowser browser(site);
    const auto location = [](const http::server::reply& reply) { return reply.status == 302 ? reply.location : ""; };
    const auto login = [&browser](const std::string& text) {
        return browser.send(http::server::request::POST, "/auth/validate", {{"username", "velto"}, {"password", text}});
    };
    if (location(browser.get("/status")) != "/auth/login") {
        return ::testing::AssertionFailure() << "the console asks for no login";
    }
    if (location(login(password + "-wrong")) != "/auth/login?failed") {
        return ::testing::AssertionFailure() << "the console lets another password in";
    }
    const std::string answer = location(login(password));
    if (answer != "/") {
        return ::testing::AssertionFailure() << "the password is refused (" << answer << ")";
    }
    return ::testing::AssertionSuccess();
}

}  // namespace OrvaneTest
