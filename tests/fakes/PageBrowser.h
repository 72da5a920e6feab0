#pragma once
// A browser for a site driven request by request (no server): it keeps the session cookie, posts form
// fields and reads the nonce of the form a page carries.
#include <cstdint>
#include <utility>
#include <string>
#include <vector>

#include "http/server/reply.h"
#include "http/server/request.h"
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
    // The fields given, after the page's enabled text, hidden and password inputs, selects and checked
    // radio buttons the fields do not name (a later value of a name wins, so the given ones go last).
    static std::vector<http::server::header> withShownFields(const std::string& page,
                                                            const std::vector<http::server::header>& fields)
    {
        std::vector<http::server::header> posted;
        for (const auto& shown : shownFields(page)) {
            bool given = false;
            for (const auto& field : fields) {
                given = given || field.name == shown.name;
            }
            if (!given) {
                posted.push_back(shown);
            }
        }
        posted.insert(posted.end(), fields.begin(), fields.end());
        return posted;
    }
    // The enabled controls of the page (check boxes, buttons and nonces aside) with the values they
    // show, as the console's fields write them.
    static std::vector<http::server::header> shownFields(const std::string& page)
    {
        std::vector<http::server::header> found;
        for (auto at = page.find('<'); at != std::string::npos; at = page.find('<', at + 1)) {
            const bool input = page.compare(at, 7, "<input ") == 0;
            const bool select = page.compare(at, 8, "<select ") == 0;
            if (!input && !select) {
                continue;
            }
            const std::string tag = page.substr(at, page.find('>', at) - at);
            const std::string name = attribute(tag, "name");
            if (name.empty() || name == "nonce" || tag.find(" disabled") != std::string::npos) {
                continue;
            }
            if (select) {
                const auto end = page.find("</select>", at);
                const std::string options = page.substr(at, end - at);
                std::string chosen;
                bool any = false;
                for (auto option = options.find("<option "); option != std::string::npos;
                     option = options.find("<option ", option + 1)) {
                    const std::string optionTag = options.substr(option, options.find('>', option) - option);
                    if (!any || optionTag.find(" selected") != std::string::npos) {
                        chosen = attribute(optionTag, "value");
                    }
                    if (optionTag.find(" selected") != std::string::npos) {
                        break;
                    }
                    any = true;
                }
                if (options.find("<option ") != std::string::npos) {
                    found.push_back({name, unescape(chosen)});
                }
                continue;
            }
            const std::string type = attribute(tag, "type");
            if (type == "text" || type == "hidden" || type == "password" ||
                (type == "radio" && tag.find(" checked") != std::string::npos)) {
                found.push_back({name, unescape(attribute(tag, "value"))});
            }
        }
        return found;
    }
    // The hidden inputs of a page, with the values they carry.
    static std::vector<http::server::header> hiddenFields(const std::string& page)
    {
        std::vector<http::server::header> found;
        for (const auto& field : shownFields(page)) {
            const std::string marker = "<input type=\"hidden\"   name=\"" + field.name + "\"";
            if (page.find(marker) != std::string::npos) {
                found.push_back(field);
            }
        }
        return found;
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
    // The quoted value of the attribute in the tag, or empty.
    static std::string attribute(const std::string& tag, const std::string& name)
    {
        const std::string marker = " " + name + "=\"";
        const auto at = tag.find(marker);
        if (at == std::string::npos) {
            return std::string();
        }
        const auto begin = at + marker.size();
        return tag.substr(begin, tag.find('"', begin) - begin);
    }
    // The text the console's escaping wrote.
    static std::string unescape(const std::string& text)
    {
        static const std::pair<const char*, char> entities[] = {
            {"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}, {"&#37;", '%'}, {"&#39;", '\''}};
        std::string out;
        for (std::size_t i = 0; i < text.size();) {
            bool replaced = false;
            for (const auto& entity : entities) {
                const std::string code = entity.first;
                if (text.compare(i, code.size(), code) == 0) {
                    out += entity.second;
                    i += code.size();
                    replaced = true;
                    break;
                }
            }
            if (!replaced) {
                out += text[i++];
            }
        }
        return out;
    }

    Velto::WebSite& _site;
};

}  // namespace OrvaneTest
