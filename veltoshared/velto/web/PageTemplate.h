#pragma once
// An HTML page text with named placeholders: a key between two groups of three at-signs, such as
// @@@CONTENT@@@ (keys are letters, digits, colons and underscores, case-sensitive). A page sets the
// values of its keys and renders the text; persistent values stay across renders, one-shot values
// serve the next render only.
//
// Values given as text are HTML-escaped when they are set, so a value read from settings, a request
// or a log can never add markup to a page. Markup the program builds itself (a form, a table, a
// notification block) is set with setMarkup and goes in as it is.
//
// A plain copyable value without a lock: one template object is used by one thread at a time.
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>

namespace Velto {

class PageTemplate {
public:
    enum ValueKind { ONE_SHOT = 0, PERSISTENT = 1 };

    PageTemplate(const char* bytes, std::size_t length);
    explicit PageTemplate(const std::string& text = std::string());

    // Stores the escaped text under the key, in the map of that kind (any other kind does nothing).
    void set(const std::string& key, const std::string& value, int kind);
    // Stores the number's decimal digits.
    void set(const std::string& key, std::uint32_t number, int kind);
    // Stores markup built by the program, unescaped.
    void setMarkup(const std::string& key, const std::string& markup, int kind);

    // The text with every placeholder replaced by its one-shot value, else its persistent value (a key
    // without either expands to nothing and is given an empty persistent value). Empties the one-shot
    // values. Values are copied as stored; placeholders inside them are not expanded.
    std::string render();
    // Whether the key has a one-shot value that no render has served yet.
    bool holdsOneShot(const std::string& key) const { return oneShotValues.count(key) != 0; }

    const std::string& getText() const { return text; }

private:
    std::string text;
    std::map<std::string, std::string> persistentValues;
    std::map<std::string, std::string> oneShotValues;
};

}  // namespace Velto
