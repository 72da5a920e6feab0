#pragma once
// A browser for a site driven request by request (no server): it keeps the session cookie, posts form
// fields and reads the nonce of the form a page carries.
#include <cstdint>
#include <utility>
#include <string>
#include <vector>

#include "http/server/reply.h"
#include "http/server/request.h"
#include "fakes/ShownFields.h"
#include "velto/web/WebSite.h"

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
    // Fetches the page, then posts what a browser would: every enabled control of the page with the
    // value it shows, changed by the fields given (check boxes only as given), and the form's nonce.
    http::server::reply submit(const std::string& target, const std::vector<http::server::header>& fields)
    {
        const auto page = get(target);
        auto posted = withShownFields(page.content, fields);
        posted.push_back({"nonce", formNonce(page.content)});
        return send(http::server::request::POST, target, posted);
    }
    // The fields given, after the page's enabled controls the fields do not name (shownFields).
    static std::vector<http::server::header> withShownFields(const std::string& page,
                                                            const std::vector<http::server::header>& fields)
    {
        FieldPairs given;
        for (const auto& field : fields) {
            given.emplace_back(field.name, field.value);
        }
        std::vector<http::server::header> posted;
        for (const auto& pair : OrvaneTest::withShownFields(page, given)) {
            posted.push_back({pair.first, pair.second});
        }
        return posted;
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

}  // namespace OrvaneTest
