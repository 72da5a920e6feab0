#pragma once
// Settings documents: a `Formatter` turns a settings tree into a document text and back. The file and
// buffer sources hand it their stream; they use it and do not own it.
//
// `JSONFormatter` writes and reads any tree as plain JSON (the pretty form of Boost.PropertyTree's
// writer: every leaf a JSON string). The agent's own documents derive from it
// (AgentJSONConfigFormatter.h, AgentINFConfigFormatter.h).
//
// A formatter is made for one import, export or request on the thread that runs it and keeps no
// state between calls.
#include <cstddef>
#include <iosfwd>
#include <stdexcept>
#include <string>

#include <boost/property_tree/ptree_fwd.hpp>

namespace Velto {

// The error of every settings document; what() is the message shown to the administrator.
class FormatterException : public std::runtime_error {
public:
    explicit FormatterException(const std::string& message) : std::runtime_error(message) {}
};

// A text that is no document of the formatter's kind at all (for JSON: not JSON; for INF: not an INI
// text of the agent's settings), where a reader of another kind may still take it. Every other
// FormatterException of a read refuses a document of the formatter's own kind.
class NotADocumentException : public FormatterException {
public:
    using FormatterException::FormatterException;
};

class Formatter {
public:
    Formatter() = default;
    Formatter(const Formatter&) = delete;
    Formatter& operator=(const Formatter&) = delete;
    virtual ~Formatter();

    // Writes the document of tree into stream.
    virtual void write(const boost::property_tree::ptree& tree, std::ostream& stream) = 0;
    // Replaces tree's content with the settings of the document read from stream. On failure tree is
    // left as it was.
    virtual void read(boost::property_tree::ptree& tree, std::istream& stream) = 0;
};

// How deep a JSON document may nest its objects and arrays. The library's reader recurses once per
// level, so a deeper text is refused before it reaches the reader; settings documents need four.
inline constexpr std::size_t MaxJSONDepth = 64;
// The largest document read: far above any real settings document, and small enough to hold.
inline constexpr std::size_t MaxDocumentSize = 16 * 1024 * 1024;

class JSONFormatter : public Formatter {
public:
    ~JSONFormatter() override;

    // A library error (a tree JSON cannot hold, a failing stream) is logged at WARNING and thrown as
    // FormatterException "JSONFormatter: write: Failed to write json: " + the library's text.
    void write(const boost::property_tree::ptree& tree, std::ostream& stream) override;
    // Any JSON text; numbers, true, false and null become their texts. A library error (syntax, a
    // failing stream) is logged at WARNING and thrown as NotADocumentException
    // "JSONFormatter: read: Failed to read json: " + the library's text. A text nested deeper than
    // MaxJSONDepth, or an object that repeats a member name (array elements, which have none,
    // excepted), is logged the same way and refused with FormatterException "JSONFormatter: read: " +
    // what is wrong; a repeated name is given with its path from the top.
    void read(boost::property_tree::ptree& tree, std::istream& stream) override;
};

// A JSON text that came from a peer (the manager's answers and the settings inside them), read with
// the bounds of every settings document: at most MaxDocumentSize bytes, nested at most MaxJSONDepth
// levels, no member named twice in one object. Anything else throws FormatterException, as
// JSONFormatter::read does.
boost::property_tree::ptree readJSONText(const std::string& text);

// At least the number of values (object members and array elements) a JSON text holds, known before
// a tree of it is built: its ':', ',' and '[' outside strings (every member has a ':', every array
// element a ',' before it or the '[' of its array). Counted for the text of a JSON object, split:
// inside is what the value of its member of the given name holds (its separators below the object's
// own level), outside is the rest, the object's own separators included. Member names are compared as
// written, escapes and all; a text that is no object counts wholly outside.
struct JsonValueSplit {
    std::size_t inside = 0;
    std::size_t outside = 0;
};
JsonValueSplit jsonValueBound(const std::string& text, const std::string& member);

}  // namespace Velto
