#pragma once
// The rule for the numbered entries of the log module's sections, the log sources "Log1".."LogN" and
// the filters "Filter1".."FilterN": which of them the agent takes, which it skips and why, and how a
// document the agent writes numbers what it carries. Every reader and writer of those entries goes
// through it:
//
//   the load        decides over the merged layers; what it skips, the pages list with the reason
//                   and a save keeps at its number;
//   a layer's check decides over one layer: an import refuses by its key what it would skip, a
//                   manager's push leaves it out, a stored layer has it named at the start;
//   a document      (an export, the configuration API's, the report to the manager) leaves out what
//                   the load skips and numbers the rest on from 1, so that it imports again.
//
// An entry is taken in the order of its number when every number before it is held (number 0 may
// open the section), the agent can read its text, and no entry numbered before it holds the same uuid:
// one source is followed, and one filter applied, once, whatever numbers the layers give it. A skipped
// entry keeps its place: the entries after one the agent cannot read or that repeats a uuid are still
// taken. Plain static functions over values; no state and no lock.
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include <boost/optional.hpp>
#include <boost/property_tree/ptree_fwd.hpp>

namespace LogAudit {

class NumberedEntries {
public:
    enum class Skip {
        None,        // taken
        Refused,     // the agent cannot take its text; detail says why
        BehindGap,   // a number before it is held by no entry; detail is the missing key ("Log.Log3")
        SameSource,  // an entry numbered before it holds its uuid; detail is that entry's key ("Log.Log2")
    };
    struct Entry {
        std::uint64_t number = 0;
        std::string key;  // "Log3"
        std::string text;
        std::string uuid;  // of the text; empty when it names none
        Skip skip = Skip::None;
        std::string detail;
    };
    typedef std::vector<std::pair<std::string, std::string>> KeyValues;

    // The numbered entries of the section ("Log" or "Filter") among the keys and texts given, in the
    // order of their numbers, each decided. Keys that are not numbered entries of it are left out.
    static std::vector<Entry> decide(const std::string& section, const KeyValues& keys);

    // Why the agent skips the entry, as the start says it after the key and its layer
    // ("is behind a gap in the numbering (no layer holds Log.Log3): it is not followed"); empty for
    // an entry it takes.
    static std::string reason(const std::string& section, const Entry& entry);
    // Why a document that would be stored as it is is refused the entry, after its key
    // ("a log source the agent would never read: it is behind a gap …"); empty for an entry it takes.
    static std::string refusal(const std::string& section, const Entry& entry);

    // Gives the section's node of a document only the entries the agent takes, numbered on from 1 in
    // their order, each under its own text (uuid and all): one line per entry left out, saying which
    // and why. Other keys of the node stay as they are.
    static std::vector<std::string> shapeDocument(const std::string& section, boost::property_tree::ptree& node);

    // Why the agent cannot take the section's text, in the words of the administrator who wrote it
    // (the field, its value and what is wrong with it), or empty when it takes it.
    static std::string refusalOf(const std::string& section, const std::string& text);
    // The number of a numbered entry's key ("Log12" of "Log" gives 12): decimal digits with no leading
    // zero; a number too large to hold gives the largest value. Any other key gives nothing.
    static boost::optional<std::uint64_t> numberOf(const std::string& section, const std::string& key);
    // The uuid a stored text names ("…uuid=<uuid>", its last field), or empty.
    static std::string uuidOf(const std::string& text);
    // "log source" or "filter".
    static const char* nounOf(const std::string& section);
};

}  // namespace LogAudit
