/*
 * Finds records in UTF-16 text by way of UTF-8. scan decodes the bytes in the given byte order,
 * lets the base class cut the records, and encodes the base's leftover back, because the leftover
 * is decoded again together with the next read.
 */
#include "logaudit/records/basic_xml_locale.h"

#include <boost/locale/encoding_utf.hpp>

namespace LogAudit {

namespace {

bool isHighSurrogate(char16_t unit)
{
    return unit >= 0xD800 && unit <= 0xDBFF;
}

}  // namespace

basic_xml_locale<char16_t>::basic_xml_locale(const std::string& tagName, std::int32_t maxSize,
                                             const std::shared_ptr<WatchDirective>& directive,
                                             std::shared_ptr<const std::string> pathText, bool bigEndian)
    : XMLMatchUTF8(tagName, maxSize, directive, std::move(pathText)), _bigEndian(bigEndian)
{
}

basic_xml_locale<char16_t>::~basic_xml_locale() = default;

bool basic_xml_locale<char16_t>::scan(const std::string& text, std::string& leftover)
{
    const std::size_t unitCount = text.size() / 2;
    std::u16string units;
    units.reserve(unitCount);
    for (std::size_t i = 0; i < unitCount; ++i) {
        // The unsigned casts keep a byte above 0x7F from being sign-extended into the other half
        // of the unit. The bytes 3C 00 give 0x003C in little-endian order.
        const auto first = static_cast<unsigned char>(text[2 * i]);
        const auto second = static_cast<unsigned char>(text[2 * i + 1]);
        units.push_back(static_cast<char16_t>(_bigEndian ? (first << 8) | second : (second << 8) | first));
    }
    // A read may end inside a surrogate pair or a code unit: those bytes wait for the rest instead of
    // being dropped.
    std::size_t complete = unitCount;
    if (complete > 0 && isHighSurrogate(units[complete - 1])) {
        --complete;
    }
    // With the little-endian bytes 3C 00 3D D8 the last unit is 0xD83D, a high surrogate, so
    // complete is 1 and 3D D8 waits. An odd last byte is included as well.
    const std::string unfinished = text.substr(complete * 2);
    units.resize(complete);

    // This string is local, so the records are kept as copies. The size limit counts its UTF-8
    // bytes, not UTF-16 units.
    const std::string utf8 = boost::locale::conv::utf_to_utf<char>(units, boost::locale::conv::skip);
    std::string rest;
    const bool found = XMLMatchUTF8::scan(utf8, rest);

    const std::u16string restUnits = boost::locale::conv::utf_to_utf<char16_t>(rest, boost::locale::conv::skip);
    leftover.clear();
    leftover.reserve(restUnits.size() * 2 + unfinished.size());
    for (const char16_t unit : restUnits) {
        const char low = static_cast<char>(unit & 0xFF);
        const char high = static_cast<char>(unit >> 8);
        leftover += _bigEndian ? high : low;
        leftover += _bigEndian ? low : high;
    }
    // The unfinished bytes follow whole units, so they keep their file order and the next read
    // continues them in step.
    leftover += unfinished;
    return found;
}

}  // namespace LogAudit
