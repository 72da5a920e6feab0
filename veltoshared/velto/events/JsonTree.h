#pragma once
// The members of an event's JSON object, and their compact JSON text.
//
// A small ordered tree of texts addressed by '.'-separated paths, with the semantics the events were
// designed around (a property tree's `put`): a member put on an existing path replaces its value, a new
// member follows those already in its object. `write` produces exactly what Boost.PropertyTree's JSON
// writer produces in compact form for UTF-8 texts (same member order, every value a string, the same
// escaping: `"`, `\`, `/` and the control characters escaped, well-formed multi-byte characters
// copied), minus that writer's trailing line end, without building a property tree and a stream for
// every event. Unlike that writer it never writes invalid UTF-8: a byte that starts no well-formed
// sequence becomes U+FFFD, by the rule of the UTF-8 conversions in velto/base/common.h.
//
// A plain value used by one thread at a time.
#include <string>
#include <vector>

namespace Velto {

class JsonTree {
public:
    // Sets the value at `path` ("Event.Data.Message"), making the objects on the way.
    void put(const std::string& path, const std::string& value);

    // Appends a member to the object at `objectPath` (made on the way) with `key` taken as it is: not
    // split at ".", and a member with the same key already there stays, so both are written in order.
    // For members named by the data they come from (log field names).
    void add(const std::string& objectPath, const std::string& key, const std::string& value);

    // Appends the compact JSON text of the tree: {"Event":{...}}. An empty tree writes {}.
    void write(std::string& out) const;

private:
    struct Node {
        std::string key;
        std::string value;
        std::vector<Node> children;
    };
    // The node at `path`, made on the way.
    Node& node(const std::string& path);
    static void writeNode(std::string& out, const Node& node, bool top);
    Node _root;
};

// Appends `text` with the escaping and the UTF-8 repair of the JSON writer above (no quotes around it).
void appendJsonEscaped(std::string& out, const std::string& text);

}  // namespace Velto
