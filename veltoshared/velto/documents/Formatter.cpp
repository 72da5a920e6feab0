#include "velto/documents/Formatter.h"

#include <istream>
#include <iterator>
#include <ostream>
#include <set>
#include <sstream>
#include <streambuf>

#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>

#include "velto/base/Log.h"

namespace pt = boost::property_tree;

namespace Velto {

namespace {
log::Logger lg("---");

const char ReadPrefix[] = "JSONFormatter: read: ";

template <class Refusal = FormatterException>
[[noreturn]] void refuseRead(const std::string& what)
{
    const std::string message = ReadPrefix + what;
    VELTO_LOG(lg, WARNING) << message;
    throw Refusal(message);
}

// Calls visit with each character of text that lies outside its strings (quotes excluded).
template <class Visit>
void forEachOutsideStrings(const std::string& text, Visit visit)
{
    bool inString = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (inString) {
            if (c == '\\') {
                ++i;
            } else if (c == '"') {
                inString = false;
            }
        } else if (c == '"') {
            inString = true;
        } else if (!visit(c)) {
            return;
        }
    }
}

// Whether the objects and arrays of text nest deeper than MaxJSONDepth. Only brackets outside strings
// count; whether the text is JSON at all is left to the reader.
bool nestsTooDeep(const std::string& text)
{
    std::size_t depth = 0;
    bool tooDeep = false;
    forEachOutsideStrings(text, [&](char c) {
        if (c == '{' || c == '[') {
            tooDeep = ++depth > MaxJSONDepth;
        } else if ((c == '}' || c == ']') && depth > 0) {
            --depth;
        }
        return !tooDeep;
    });
    return tooDeep;
}

// Refuses an object that names a member twice. The reader keeps both, and a later step that looks up
// the name sees only the first while the store takes every one.
void refuseRepeatedNames(const pt::ptree& node, const std::string& path)
{
    std::set<std::string> names;
    for (const auto& child : node) {
        if (!child.first.empty() && !names.insert(child.first).second) {
            refuseRead("the member " + (path.empty() ? child.first : path + "." + child.first) +
                       " is repeated in one object");
        }
    }
    for (const auto& child : node) {
        refuseRepeatedNames(child.second, path.empty() ? child.first : path + "." + child.first);
    }
}

// A stream over a text that stays where it is: the reader needs no copy of a large document.
class TextBuffer : public std::streambuf {
public:
    explicit TextBuffer(const std::string& text)
    {
        char* begin = const_cast<char*>(text.data());
        setg(begin, begin, begin + text.size());
    }
};

// The checks and the reading of JSONFormatter::read, on the whole text.
void readCheckedJSON(const std::string& text, pt::ptree& tree)
{
    if (nestsTooDeep(text)) {
        refuseRead("the document nests objects and arrays deeper than " + std::to_string(MaxJSONDepth) + " levels");
    }
    pt::ptree document;
    try {
        TextBuffer buffer(text);
        std::istream input(&buffer);
        pt::read_json(input, document);
    } catch (const pt::ptree_error& e) {
        refuseRead<NotADocumentException>(std::string("Failed to read json: ") + e.what());
    }
    refuseRepeatedNames(document, std::string());
    tree.swap(document);
}

}  // namespace

Formatter::~Formatter() = default;

JSONFormatter::~JSONFormatter() = default;

void JSONFormatter::write(const pt::ptree& tree, std::ostream& stream)
{
    try {
        pt::write_json(stream, tree, true);
    } catch (const pt::ptree_error& e) {
        const std::string message = std::string("JSONFormatter: write: Failed to write json: ") + e.what();
        VELTO_LOG(lg, WARNING) << message;
        throw FormatterException(message);
    }
}

void JSONFormatter::read(pt::ptree& tree, std::istream& stream)
{
    // The whole text is looked at before the recursive reader sees it. The callers bound its size
    // (the file source, the console's request limit).
    const std::string text{std::istreambuf_iterator<char>(stream), std::istreambuf_iterator<char>()};
    readCheckedJSON(text, tree);
}

std::size_t jsonValueBound(const std::string& text)
{
    std::size_t count = 0;
    forEachOutsideStrings(text, [&count](char c) {
        count += (c == ':' || c == ',' || c == '[') ? 1 : 0;
        return true;
    });
    return count;
}

boost::property_tree::ptree readJSONText(const std::string& text)
{
    if (text.size() > MaxDocumentSize) {
        refuseRead("the document is larger than 16 MiB");
    }
    pt::ptree tree;
    readCheckedJSON(text, tree);
    return tree;
}

}  // namespace Velto
