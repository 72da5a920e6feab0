#include "velto/events/JsonTree.h"

#include <array>

#include "velto/base/common.h"

namespace Velto {

namespace {

// Marks in the table below a byte that starts a multi-byte UTF-8 sequence or is a broken one.
constexpr char nonAscii = 1;

// 0: copied as it is; nonAscii: checked as UTF-8; otherwise the letter after the backslash, or 'u'
// for a \u00XX escape. The printable ASCII range minus `"`, `/` and `\` is copied, and so is 0x7F.
const std::array<char, 256>& escapes()
{
    static const std::array<char, 256> table = [] {
        std::array<char, 256> t{};
        for (int c = 0; c < 0x20; ++c) {
            t[c] = 'u';
        }
        for (int c = 0x80; c < 0x100; ++c) {
            t[c] = nonAscii;
        }
        t['\b'] = 'b';
        t['\f'] = 'f';
        t['\n'] = 'n';
        t['\r'] = 'r';
        t['\t'] = 't';
        t['"'] = '"';
        t['/'] = '/';
        t['\\'] = '\\';
        return t;
    }();
    return table;
}

}  // namespace

void appendJsonEscaped(std::string& out, const std::string& text)
{
    const auto& table = escapes();
    const char* const begin = text.data();
    const char* const end = begin + text.size();
    const char* run = begin;
    for (const char* p = begin; p != end; ++p) {
        const char escape = table[static_cast<unsigned char>(*p)];
        if (escape == 0) {
            continue;
        }
        if (escape == nonAscii) {
            // A well-formed character stays in the run; a collector's JSON parser refuses the whole
            // line for one broken byte, so each of those becomes U+FFFD.
            const std::size_t length = utf8SequenceLength(p, end);
            if (length != 0) {
                p += length - 1;
                continue;
            }
            out.append(run, p);
            run = p + 1;
            out.append(utf8ReplacementCharacter, 3);
            continue;
        }
        out.append(run, p);
        run = p + 1;
        out += '\\';
        out += escape;
        if (escape == 'u') {
            static const char hex[] = "0123456789ABCDEF";
            const auto byte = static_cast<unsigned char>(*p);
            const char digits[4] = {'0', '0', hex[byte >> 4], hex[byte & 0x0f]};
            out.append(digits, 4);
        }
    }
    out.append(run, end);
}

JsonTree::Node& JsonTree::node(const std::string& path)
{
    Node* node = &_root;
    std::string::size_type start = 0;
    for (;;) {
        const std::string::size_type dot = path.find('.', start);
        const std::string key = path.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
        Node* child = nullptr;
        for (Node& candidate : node->children) {
            if (candidate.key == key) {
                child = &candidate;
                break;
            }
        }
        if (!child) {
            // An event's objects hold a handful of members: one allocation per object.
            if (node->children.empty()) {
                node->children.reserve(4);
            }
            node->children.push_back(Node{key, std::string(), {}});
            child = &node->children.back();
        }
        node = child;
        if (dot == std::string::npos) {
            return *node;
        }
        start = dot + 1;
    }
}

void JsonTree::put(const std::string& path, const std::string& value)
{
    node(path).value = value;
}

void JsonTree::add(const std::string& objectPath, const std::string& key, const std::string& value)
{
    node(objectPath).children.push_back(Node{key, value, {}});
}

void JsonTree::write(std::string& out) const
{
    writeNode(out, _root, true);
}

void JsonTree::writeNode(std::string& out, const Node& node, bool top)
{
    if (!top && node.children.empty()) {
        out += '"';
        appendJsonEscaped(out, node.value);
        out += '"';
        return;
    }
    out += '{';
    bool first = true;
    for (const Node& child : node.children) {
        if (!first) {
            out += ',';
        }
        first = false;
        out += '"';
        appendJsonEscaped(out, child.key);
        out += "\":";
        writeNode(out, child, false);
    }
    out += '}';
}

}  // namespace Velto
