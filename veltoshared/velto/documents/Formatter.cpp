#include "velto/documents/Formatter.h"

#include <algorithm>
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

// The caller reports a refused text (the import to the administrator, the console in its answer, the
// manager client in the agent log): logged here too, the one error would be shown twice.
template <class Refusal = FormatterException>
[[noreturn]] void refuseRead(const std::string& what)
{
    throw Refusal(ReadPrefix + what);
}

constexpr char kByteOrderMark[] = "\xEF\xBB\xBF";

// Whether the text, past a byte-order mark and blanks, opens a JSON object: then it is a settings
// document in JSON whatever follows, and an error in it is its own, not a sign of another kind of
// document (an INF text opens with a section or a key).
bool opensAnObject(const std::string& text)
{
    const std::size_t start = text.compare(0, sizeof(kByteOrderMark) - 1, kByteOrderMark) == 0 ? 3 : 0;
    const std::size_t first = text.find_first_not_of(" \t\r\n", start);
    return first != std::string::npos && text[first] == '{';
}

// "line L, column C" of the byte at offset: lines counted as the reader counts them, columns in
// characters (a UTF-8 sequence is one), both from 1.
std::string positionText(const std::string& text, std::size_t offset)
{
    offset = std::min(offset, text.size());
    std::size_t line = 1;
    std::size_t column = 1;
    for (std::size_t i = text.compare(0, sizeof(kByteOrderMark) - 1, kByteOrderMark) == 0 ? 3 : 0; i < offset;
         ++i) {
        if (text[i] == '\n') {
            ++line;
            column = 1;
        } else if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
            ++column;
        }
    }
    return "line " + std::to_string(line) + ", column " + std::to_string(column);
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

protected:
    // Tells where reading stands (what a syntax error names); the buffer is never moved.
    pos_type seekoff(off_type offset, std::ios_base::seekdir direction, std::ios_base::openmode which) override
    {
        if (offset != 0 || direction != std::ios_base::cur || (which & std::ios_base::in) == 0) {
            return pos_type(off_type(-1));
        }
        return pos_type(gptr() - eback());
    }
};

// The checks and the reading of JSONFormatter::read, on the whole text.
void readCheckedJSON(const std::string& text, pt::ptree& tree)
{
    if (nestsTooDeep(text)) {
        refuseRead("the document nests objects and arrays deeper than " + std::to_string(MaxJSONDepth) + " levels");
    }
    pt::ptree document;
    TextBuffer buffer(text);
    std::istream input(&buffer);
    try {
        pt::read_json(input, document);
    } catch (const pt::json_parser_error& e) {
        // The reader takes each character from the stream as it accepts it: where the stream stands
        // is where the text went wrong.
        const auto offset = input.rdbuf()->pubseekoff(0, std::ios_base::cur, std::ios_base::in);
        const std::string what = "Failed to read json: " + e.message() + " at " +
                                 positionText(text, offset < 0 ? text.size() : static_cast<std::size_t>(offset));
        if (opensAnObject(text)) {
            refuseRead(what);
        }
        refuseRead<NotADocumentException>(what);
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

JsonValueSplit jsonValueBound(const std::string& text, const std::string& member)
{
    JsonValueSplit split;
    std::size_t depth = 0;
    bool inString = false;
    // The member's value is being read; the last string of the object's own level (a member's name
    // when a ':' follows it).
    bool inMember = false;
    std::string last;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (inString) {
            if (c == '"') {
                inString = false;
            } else if (depth == 1 && last.size() <= member.size()) {
                last += c;
            }
            if (c == '\\') {
                ++i;
                if (depth == 1 && i < text.size() && last.size() <= member.size()) {
                    last += text[i];
                }
            }
            continue;
        }
        const bool separator = c == ':' || c == ',' || c == '[';
        if (depth == 1 && (c == ':' || c == ',')) {
            // The object's own separators: a ':' opens a member's value, a ',' ends it.
            inMember = c == ':' && last == member;
            ++split.outside;
        } else if (separator) {
            ++(inMember ? split.inside : split.outside);
        }
        if (c == '"') {
            inString = true;
            if (depth == 1) {
                last.clear();
            }
        } else if (c == '{' || c == '[') {
            ++depth;
        } else if ((c == '}' || c == ']') && depth > 0 && --depth == 0) {
            inMember = false;
        }
    }
    return split;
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
