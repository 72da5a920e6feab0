#pragma once
// A console site driven request by request (no server) for the tests of its pages: one browser that
// keeps the session cookie, a fixture with the product's settings over the registry layers of a fresh
// state directory and its service, and one that adds a site that counts restart requests instead of
// making them.
#include <memory>
#include <string>
#include <vector>

#include <boost/date_time/posix_time/posix_time.hpp>
#include <gtest/gtest.h>

#include "fakes/FewHashIterations.h"
#include "orvane/OrvaneConfiguration.h"
#include "orvane/OrvaneService.h"
#include "orvane/console/OrvaneWebSite.h"
#include "velto/settings/RegistrySource.h"
#include "velto/settings/SettingsVocabulary.h"

namespace OrvaneTest {

class PageBrowser {
public:
    explicit PageBrowser(Velto::WebSite& site) : _site(site) {}

    http::server::reply send(std::uint32_t method, const std::string& target,
                             const std::vector<http::server::header>& form = {},
                             const std::vector<http::server::header>& headers = {}, const std::string& body = "")
    {
        http::server::request request;
        request.method = method;
        request.uri = target;
        request.path = target.substr(0, target.find('?'));
        request.remoteAddress = "127.0.0.1";
        request.formFields = form;
        request.headers = headers;
        request.content = body;
        if (!form.empty()) {
            request.contentType = "application/x-www-form-urlencoded";
        }
        if (!cookie.empty()) {
            request.cookies["Orvane"] = cookie;
        }
        http::server::reply reply;
        _site.handleRequest(request, reply);
        for (const auto& header : reply.extraHeaders) {
            const std::string prefix = "Orvane=";
            if (header.name == "Set-Cookie" && header.value.compare(0, prefix.size(), prefix) == 0) {
                cookie = header.value.substr(prefix.size(), header.value.find(';') - prefix.size());
            }
        }
        return reply;
    }
    http::server::reply get(const std::string& target) { return send(http::server::request::GET, target); }
    // Fetches the page, then posts the fields with the nonce of the form it carried.
    http::server::reply submit(const std::string& target, std::vector<http::server::header> fields)
    {
        const auto page = get(target);
        fields.push_back({"nonce", formNonce(page.content)});
        return send(http::server::request::POST, target, fields);
    }
    static std::string formNonce(const std::string& page)
    {
        const std::string marker = "name=\"nonce\"  id=\"nonce\"  value=\"";
        const auto at = page.find(marker);
        if (at == std::string::npos) {
            return std::string();
        }
        const auto begin = at + marker.size();
        return page.substr(begin, page.find('"', begin) - begin);
    }

    std::string cookie;

private:
    Velto::WebSite& _site;
};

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
