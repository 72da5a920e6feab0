#pragma once
// The agent's own INI reader: the INF settings document and the upgrade metadata are read with it.
//
// It follows the usual INI grammar of Boost.PropertyTree and adds quoted keys and values and, on
// request, values continued over several lines:
//
//   - lines end at a line feed and are trimmed of white space (the stream locale's) on both sides, so a
//     carriage return before the line feed goes too; an empty line or one starting with ';' or '#' is
//     skipped;
//   - "[name]" opens a section (text after the first ']' is ignored); a section left without keys is
//     dropped when the next one opens and at the end; a repeated section name is an error;
//   - any other line is "key = value", both trimmed; keys before the first section are top-level keys;
//     a repeated key within its section is an error;
//   - a key or value that starts with a double quote must end with one; a key becomes the trimmed
//     text between the two, a value the text between them as it stands (so blanks at its edges and
//     double quotes are kept); nothing inside is unescaped, and a quoted value never continues;
//   - with `continuation`, an unquoted value ending in a backslash loses it, gains a line feed, and the
//     following lines are appended to it (each without further parsing) until one that does not end in
//     a backslash; skipped lines stay skipped.
//
// Errors are thrown as boost::property_tree::ini_parser_error carrying the line number; the caller's
// tree is replaced only when the whole text was read. Header-only, so the framework library uses it
// without linking the property-tree component. No state; any thread may call it.
#include <cstddef>
#include <istream>
#include <locale>
#include <string>

#include <boost/property_tree/ini_parser.hpp>
#include <boost/property_tree/ptree.hpp>

namespace Velto {
namespace property_tree {

namespace ini_detail {

inline std::string trim(const std::string& text, const std::locale& locale)
{
    std::size_t first = 0;
    std::size_t last = text.size();
    while (first < last && std::isspace(text[first], locale)) {
        ++first;
    }
    while (last > first && std::isspace(text[last - 1], locale)) {
        --last;
    }
    return text.substr(first, last - first);
}

// Whether text is a double-quoted token ("..." of at least two characters).
inline bool isQuoted(const std::string& text)
{
    return text.size() >= 2 && text.front() == '"' && text.back() == '"';
}

[[noreturn]] inline void fail(const char* message, unsigned long line)
{
    throw boost::property_tree::ini_parser_error(message, std::string(), line);
}

}  // namespace ini_detail

// Reads the INI text of stream into tree (see the grammar above). With continuation, unquoted values
// ending in a backslash continue on the following lines.
inline void read_ini(std::istream& stream, boost::property_tree::ptree& tree, bool continuation = false)
{
    using boost::property_tree::ptree;
    const std::locale locale = stream.getloc();

    ptree local;
    ptree* section = nullptr;       // the open section; null before the first one
    std::string* continued = nullptr;  // the value being continued, when there is one
    unsigned long lineNumber = 0;
    std::string raw;

    if (!stream.good() && !stream.eof()) {
        ini_detail::fail("read error", 1);
    }
    while (stream.good()) {
        ++lineNumber;
        std::getline(stream, raw);
        if (!stream.good() && !stream.eof()) {
            ini_detail::fail("read error", lineNumber);
        }
        const std::string line = ini_detail::trim(raw, locale);
        if (line.empty() || line.front() == ';' || line.front() == '#') {
            continue;
        }

        if (continued != nullptr) {
            if (line.back() == '\\') {
                continued->append(line, 0, line.size() - 1);
                continued->push_back('\n');
            } else {
                continued->append(line);
                continued = nullptr;
            }
            continue;
        }

        if (line.front() == '[') {
            if (section != nullptr && section->empty()) {
                local.pop_back();
                section = nullptr;
            }
            const std::size_t end = line.find(']');
            if (end == std::string::npos) {
                ini_detail::fail("unmatched '['", lineNumber);
            }
            const std::string name = ini_detail::trim(line.substr(1, end - 1), locale);
            if (local.find(name) != local.not_found()) {
                ini_detail::fail("duplicate section name", lineNumber);
            }
            section = &local.push_back(ptree::value_type(name, ptree()))->second;
            continue;
        }

        ptree& container = section != nullptr ? *section : local;
        const std::size_t equals = line.find('=');
        if (equals == std::string::npos) {
            ini_detail::fail("'=' character not found in line", lineNumber);
        }
        if (equals == 0) {
            ini_detail::fail("key expected", lineNumber);
        }
        std::string key = ini_detail::trim(line.substr(0, equals), locale);
        if (key.front() == '"') {
            if (!ini_detail::isQuoted(key)) {
                ini_detail::fail("unmatched '\"' on key ", lineNumber);
            }
            key = ini_detail::trim(key.substr(1, key.size() - 2), locale);
        }
        if (container.find(key) != container.not_found()) {
            ini_detail::fail("duplicate key name", lineNumber);
        }
        std::string value = ini_detail::trim(line.substr(equals + 1), locale);
        bool continues = false;
        if (!value.empty() && value.front() == '"') {
            if (!ini_detail::isQuoted(value)) {
                ini_detail::fail("unmatched '\"' on data ", lineNumber);
            }
            value = value.substr(1, value.size() - 2);
        } else if (continuation && !value.empty() && value.back() == '\\') {
            value.back() = '\n';
            continues = true;
        }
        ptree& added = container.push_back(ptree::value_type(key, ptree(value)))->second;
        if (continues) {
            continued = &added.data();
        }
    }

    if (section != nullptr && section->empty()) {
        local.pop_back();
    }
    tree.swap(local);
}

}  // namespace property_tree
}  // namespace Velto
