#pragma once
// What a browser posts with a console form: every enabled control of the page with the value it shows
// (text, hidden and password inputs, selects, the checked radio button), read from the markup the
// console's fields write. Check boxes, buttons and nonces are left to the caller.
#include <string>
#include <utility>
#include <vector>

namespace OrvaneTest {

using FieldPairs = std::vector<std::pair<std::string, std::string>>;

namespace ShownFieldsDetail {

// The quoted value of the attribute in the tag, or empty.
inline std::string attribute(const std::string& tag, const std::string& name)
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
inline std::string unescape(const std::string& text)
{
    static const std::pair<const char*, char> entities[] = {{"&amp;", '&'}, {"&lt;", '<'},  {"&gt;", '>'},
                                                            {"&quot;", '"'}, {"&#37;", '%'}, {"&#39;", '\''}};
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

}  // namespace ShownFieldsDetail

// The enabled controls of the page with the values they show.
inline FieldPairs shownFields(const std::string& page)
{
    using ShownFieldsDetail::attribute;
    using ShownFieldsDetail::unescape;
    FieldPairs found;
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
            // The selected option, else the first one.
            const std::string options = page.substr(at, page.find("</select>", at) - at);
            bool any = false;
            std::string chosen;
            for (auto option = options.find("<option "); option != std::string::npos;
                 option = options.find("<option ", option + 1)) {
                const std::string optionTag = options.substr(option, options.find('>', option) - option);
                const bool selected = optionTag.find(" selected") != std::string::npos;
                if (!any || selected) {
                    chosen = attribute(optionTag, "value");
                }
                any = true;
                if (selected) {
                    break;
                }
            }
            if (any) {
                found.emplace_back(name, unescape(chosen));
            }
            continue;
        }
        const std::string type = attribute(tag, "type");
        if (type == "text" || type == "hidden" || type == "password" ||
            (type == "radio" && tag.find(" checked") != std::string::npos)) {
            found.emplace_back(name, unescape(attribute(tag, "value")));
        }
    }
    return found;
}

// The fields given, after the page's enabled controls they do not name (a later value of a name wins
// in a post, so the given ones go last).
inline FieldPairs withShownFields(const std::string& page, const FieldPairs& given)
{
    FieldPairs posted;
    for (const auto& shown : shownFields(page)) {
        bool named = false;
        for (const auto& field : given) {
            named = named || field.first == shown.first;
        }
        if (!named) {
            posted.push_back(shown);
        }
    }
    posted.insert(posted.end(), given.begin(), given.end());
    return posted;
}

}  // namespace OrvaneTest
