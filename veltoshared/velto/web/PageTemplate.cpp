#include "velto/web/PageTemplate.h"

#include "velto/base/common.h"

namespace Velto {

namespace {

bool isKeyCharacter(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == ':' || c == '_';
}

const std::string kMarker = "@@@";

}  // namespace

PageTemplate::PageTemplate(const char* bytes, std::size_t length) : text(bytes, length) {}

PageTemplate::PageTemplate(const std::string& text) : text(text) {}

void PageTemplate::set(const std::string& key, const std::string& value, int kind)
{
    setMarkup(key, xmlEscape(value), kind);
}

void PageTemplate::set(const std::string& key, std::uint32_t number, int kind)
{
    setMarkup(key, std::to_string(number), kind);
}

void PageTemplate::setMarkup(const std::string& key, const std::string& markup, int kind)
{
    if (kind == PERSISTENT) {
        persistentValues[key] = markup;
    } else if (kind == ONE_SHOT) {
        oneShotValues[key] = markup;
    }
}

std::string PageTemplate::render()
{
    // A hand scan finds the same placeholders as the leftmost matches of "@@@[a-zA-Z0-9:_]+@@@": a key
    // never holds an at-sign, so the run of key characters after an opening marker is the only
    // candidate, and each byte of the text is looked at a bounded number of times.
    std::string result;
    result.reserve(text.size());
    std::size_t copied = 0;
    std::size_t position = 0;
    while ((position = text.find(kMarker, position)) != std::string::npos) {
        std::size_t keyEnd = position + kMarker.size();
        while (keyEnd < text.size() && isKeyCharacter(text[keyEnd])) {
            ++keyEnd;
        }
        const std::size_t keyLength = keyEnd - position - kMarker.size();
        if (keyLength == 0 || text.compare(keyEnd, kMarker.size(), kMarker) != 0) {
            // Not a placeholder here; one starting at the next byte may still follow.
            position = keyLength == 0 ? position + 1 : keyEnd;
            continue;
        }
        const std::string key = text.substr(position + kMarker.size(), keyLength);
        result.append(text, copied, position - copied);
        const auto oneShot = oneShotValues.find(key);
        result += oneShot != oneShotValues.end() ? oneShot->second : persistentValues[key];
        position = keyEnd + kMarker.size();
        copied = position;
    }
    result.append(text, copied, std::string::npos);
    oneShotValues.clear();
    return result;
}

}  // namespace Velto
