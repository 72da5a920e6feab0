#include "http/server/request.h"

#include <sstream>

#include <boost/algorithm/string/predicate.hpp>
#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>

namespace http {
namespace server {

namespace {

bool startsWith(const std::string& text, const char* prefix)
{
    return text.rfind(prefix, 0) == 0;
}

// The deepest nesting of objects and arrays in a JSON text, strings skipped; one pass, no recursion.
std::size_t jsonDepth(const std::string& text)
{
    std::size_t depth = 0;
    std::size_t deepest = 0;
    bool inString = false;
    bool escaped = false;
    for (char c : text) {
        if (inString) {
            if (escaped) {
                escaped = false;
            } else if (c == '\\') {
                escaped = true;
            } else if (c == '"') {
                inString = false;
            }
            continue;
        }
        if (c == '"') {
            inString = true;
        } else if (c == '{' || c == '[') {
            if (++depth > deepest) {
                deepest = depth;
            }
        } else if ((c == '}' || c == ']') && depth > 0) {
            --depth;
        }
    }
    return deepest;
}

}  // namespace

const std::string* request::lastHeader(const char* name) const
{
    const std::string* found = nullptr;
    for (const auto& h : headers) {
        if (boost::algorithm::iequals(h.name, name)) {
            found = &h.value;
        }
    }
    return found;
}

bool request::isFormUrlEncoded() const
{
    return startsWith(contentType, "application/x-www-form-urlencoded");
}

bool request::isJson() const
{
    return startsWith(contentType, "application/json");
}

bool request::isMultipart() const
{
    return startsWith(contentType, "multipart/form-data");
}

void request::contentAsJson(boost::property_tree::ptree& tree) const
{
    // A form body is flat; a deeper document is refused before the reader (which recurses) sees it.
    if (jsonDepth(content) > 2) {
        throw boost::property_tree::json_parser_error("document nested too deeply", std::string(), 0);
    }
    std::istringstream in(content);
    boost::property_tree::read_json(in, tree);
}

bool urlDecode(const std::string& in, std::string& out)
{
    out.clear();
    out.reserve(in.size());
    for (std::size_t i = 0; i < in.size(); ++i) {
        if (in[i] == '%') {
            if (i + 3 > in.size()) {
                return false;
            }
            // Read the way a formatted hexadecimal extraction reads: blanks and a sign accepted,
            // stopping at the first character that is not a hexadecimal digit.
            int value = 0;
            std::istringstream is(in.substr(i + 1, 2));
            if (!(is >> std::hex >> value)) {
                return false;
            }
            out += static_cast<char>(value & 0xff);
            i += 2;
        } else if (in[i] == '+') {
            out += ' ';
        } else {
            out += in[i];
        }
    }
    return true;
}

}  // namespace server
}  // namespace http
