/*
 * Turns text from one form into another: numbers, hex, wildcards, Base64, sizes, XML escapes and
 * UTF encodings, plus a console password prompt. The routines work from their arguments alone and
 * share only constant tables, so no order of calls is needed. Failures come back as a return
 * value, except in the Base64 decoder, which throws. The password prompt builds on the hidden line
 * read, which holds the echo off through a scope guard. The UTF conversions and the sequence
 * length check all go through one decoding step, which keeps their idea of a broken unit the same.
 */
#include "velto/base/common.h"

#include <algorithm>
#include <array>
#include <iomanip>
#include <iostream>
#include <iterator>
#include <limits>
#include <sstream>
#include <stdexcept>

#include <boost/algorithm/hex.hpp>
#include <boost/archive/iterators/binary_from_base64.hpp>
#include <boost/archive/iterators/dataflow_exception.hpp>
#include <boost/archive/iterators/transform_width.hpp>
#include <boost/locale/utf.hpp>


namespace Velto {

bool parseInt32(const std::string& text, std::int32_t& out)
{
    std::size_t pos = 0;
    bool negative = false;
    if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) {
        negative = text[pos] == '-';
        ++pos;
    }
    // Reached by an empty text and by a lone sign: without a digit there is no number.
    if (pos == text.size()) {
        return false;
    }
    // Accumulate as a negative number so that the most negative value fits.
    const std::int64_t limit = negative ? std::int64_t{std::numeric_limits<std::int32_t>::min()}
                                        : -std::int64_t{std::numeric_limits<std::int32_t>::max()};
    std::int64_t result = 0;
    for (; pos < text.size(); ++pos) {
        const char c = text[pos];
        if (c < '0' || c > '9') {
            return false;
        }
        result = result * 10 - (c - '0');
        // Checking after each digit also keeps the 64-bit sum from overflowing, however many
        // digits follow. "2147483648" reaches -2147483648, below the limit -2147483647, and is
        // refused; "-2147483648" just meets its own limit and passes.
        if (result < limit) {
            return false;
        }
    }
    out = static_cast<std::int32_t>(negative ? result : -result);
    return true;
}

int hexDigitValue(char c)
{
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

std::string bytesToHex(const std::vector<unsigned char>& bytes)
{
    return bytesToHex(bytes.data(), bytes.size());
}

std::string bytesToHex(const unsigned char* bytes, std::size_t length)
{
    std::string hex;
    hex.reserve(2 * length);
    boost::algorithm::hex_lower(bytes, bytes + length, std::back_inserter(hex));
    return hex;
}

std::string wildcardToRegex(const std::string& pattern, bool matchAnywhere)
{
    // "*" and "?" are missing here because the loop translates them before it looks at this list.
    // "a.b*" becomes "^a\.b.*$" when the whole text must match.
    static const std::string special = "$()+./[\\]^{|}";
    std::string regex = matchAnywhere ? "^.*" : "^";
    for (const char c : pattern) {
        if (c == '*') {
            regex += ".*";
        } else if (c == '?') {
            regex += '.';
        } else {
            if (special.find(c) != std::string::npos) {
                regex += '\\';
            }
            regex += c;
        }
    }
    regex += matchAnywhere ? ".*$" : "$";
    return regex;
}

bool matchWildcard(const std::string& pattern, const std::string& text, bool dates, std::string* date)
{
    // One walk over both: a "*" first takes nothing and, when what follows it does not fit, one byte
    // more; an earlier "*" is never tried again. The elements between two "*" have fixed widths, so
    // the first place where they fit is as good as any later one.
    const std::size_t none = std::string::npos;
    // Stays npos when dates are off or the pattern has no "%", a value p cannot take, so the date
    // is then left alone.
    const std::size_t firstDate = dates ? pattern.find('%') : none;
    const auto fits = [&](std::size_t p, std::size_t t, std::size_t& width) {
        if (dates && pattern[p] == '%') {
            width = 6;
            // The subtraction cannot wrap: t moves only by widths that were found to fit, so it
            // stays within the text.
            if (text.size() - t < width) {
                return false;
            }
            return std::all_of(text.begin() + static_cast<std::ptrdiff_t>(t),
                               text.begin() + static_cast<std::ptrdiff_t>(t + width),
                               [](char c) { return c >= '0' && c <= '9'; });
        }
        width = 1;
        return t < text.size() && (pattern[p] == '?' || pattern[p] == text[t]);
    };
    std::size_t p = 0;
    std::size_t t = 0;
    std::size_t starP = none;
    std::size_t starT = 0;
    for (;;) {
        std::size_t width = 0;
        if (p < pattern.size() && pattern[p] == '*') {
            // Remembers the pattern place after the "*" and the text place where its run begins,
            // which is all that a later retry needs.
            starP = ++p;
            starT = t;
        } else if (p < pattern.size() && fits(p, t, width)) {
            // A retry writes the date again, so the last attempt counts. "*%.log" on "1234567.log"
            // first stores 123456, fails at the "7", then stores 234567 and matches. The date may
            // therefore change even when the result is false.
            if (p == firstDate && date != nullptr) {
                *date = text.substr(t, width);
            }
            ++p;
            t += width;
        } else if (p == pattern.size() && t == text.size()) {
            // Both must end together. A pattern that ends early falls through to the retry, so
            // "a*b" on "abb" gives the "*" one more byte and matches.
            return true;
        } else if (starP == none || starT >= text.size()) {
            return false;
        } else {
            p = starP;
            t = ++starT;
        }
    }
}

std::string base64Decode(const std::string& text)
{
    using boost::archive::iterators::dataflow_exception;
    using Decoder = boost::archive::iterators::transform_width<
        boost::archive::iterators::binary_from_base64<std::string::const_iterator>, 8, 6>;

    // Four characters of 6 bits make three bytes, so the length must be checked before the
    // iterators regroup the bits; they would otherwise read on past the end for a missing
    // character.
    if (text.size() % 4 != 0) {
        throw dataflow_exception(dataflow_exception::invalid_base64_character);
    }
    std::string input = text;
    const auto padding = static_cast<std::size_t>(std::count(input.begin(), input.end(), '='));
    // "A" is the alphabet's zero, so padding decodes to zero bytes that are cut off below. "TWE="
    // is decoded as "TWEA" to "M", "a" and a zero byte, and losing one byte leaves "Ma".
    std::replace(input.begin(), input.end(), '=', 'A');
    std::string bytes(Decoder(input.cbegin()), Decoder(input.cend()));
    if (padding > bytes.size()) {
        // Nothing but padding: there are no bytes to take it off.
        throw dataflow_exception(dataflow_exception::invalid_base64_character);
    }
    bytes.resize(bytes.size() - padding);
    return bytes;
}

std::string formatByteSize(double bytes)
{
    static const char* const units[] = {"B", "kB", "MB", "GB", "TB", "PB", "EB", "ZB"};
    if (bytes > 0 && bytes < 1) {
        return "<1B";
    }
    std::size_t e = 0;
    // The bound on e keeps the index inside the eight units. 1536 is divided once and prints as
    // "1.5kB"; zero and negative values are not divided at all.
    while (bytes >= 1024 && e < 7) {
        bytes /= 1024;
        ++e;
    }
    std::ostringstream text;
    // The precision counts significant digits and rounding comes after the unit is chosen, so
    // 1048575 bytes print as "1024kB".
    text << std::setprecision(4) << bytes << units[e];
    return text.str();
}

std::string xmlEscapeInto(const std::string& text, bool escapeApostrophes)
{
    std::string escaped;
    escaped.reserve(text.size());
    for (const char c : text) {
        // Each input character is looked at once and the output is not scanned again, so the "&"
        // of an inserted reference is not escaped a second time.
        switch (c) {
        case '&': escaped += "&amp;"; break;
        case '<': escaped += "&lt;"; break;
        case '>': escaped += "&gt;"; break;
        case '"': escaped += "&quot;"; break;
        case '%': escaped += "&#37;"; break;
        case '\'':
            if (escapeApostrophes) {
                escaped += "&#39;";
            } else {
                escaped += c;
            }
            break;
        default: escaped += c; break;
        }
    }
    return escaped;
}

std::string xmlEscape(const std::string& text)
{
    return xmlEscapeInto(text, true);
}

namespace {

// Echo off while it lives; back on at the end, whatever way the read ends.
class EchoOff {
public:
    // Keeps a reference, so the switch must outlive the guard. Calling an empty std::function
    // would throw, hence the test before both calls.
    explicit EchoOff(const ConsoleEchoSwitch& echoSwitch) : _echoSwitch(echoSwitch)
    {
        if (_echoSwitch) {
            _echoSwitch(false);
        }
    }
    ~EchoOff()
    {
        if (_echoSwitch) {
            _echoSwitch(true);
        }
    }
    EchoOff(const EchoOff&) = delete;
    EchoOff& operator=(const EchoOff&) = delete;

private:
    const ConsoleEchoSwitch& _echoSwitch;
};

}  // namespace

bool readHiddenLine(std::istream& in, std::ostream& out, const ConsoleEchoSwitch& echoSwitch,
                    const std::string& prompt, std::string& line)
{
    line.clear();
    bool read = false;
    {
        // Echo goes off before the prompt appears, so nothing typed in answer to it shows. The
        // inner block ends the guard before the result is handled.
        EchoOff echoOff(echoSwitch);
        out << prompt << std::flush;
        in >> std::ws;
        // The white space skip before this also takes newlines, so a bare Enter is passed over. A
        // last line that ends without a newline still counts as read.
        read = static_cast<bool>(std::getline(in, line));
        // The user's own Enter is not echoed, so the line break has to be written here.
        out << std::endl;
    }
    if (!read) {
        line.clear();
    }
    return read;
}

bool promptPassword(std::istream& in, std::ostream& out, const ConsoleEchoSwitch& echoSwitch,
                    const std::string& prompt, std::string& password)
{
    for (;;) {
        if (!readHiddenLine(in, out, echoSwitch, prompt, password)) {
            return false;
        }
        if (password.empty()) {
            out << "Password cannot be empty." << std::endl;
            continue;
        }
        std::string second;
        if (!readHiddenLine(in, out, echoSwitch, "Please Re-enter password: ", second)) {
            // The first entry was already stored in the caller's string; clearing it keeps an
            // unconfirmed password from leaving with a false result.
            password.clear();
            return false;
        }
        if (password == second) {
            return true;
        }
        // A mismatch starts over with the first entry, which the next read replaces.
        out << "Passwords do not match!" << std::endl;
    }
}

namespace {

// Decodes the sequence at `it`. A unit that starts no well-formed sequence gives false and `it` moves
// past that unit alone, so a broken sequence never takes the valid character after it.
template <typename From, typename Iterator>
bool decodeNext(Iterator& it, Iterator end, boost::locale::utf::code_point& c)
{
    const Iterator start = it;
    c = boost::locale::utf::utf_traits<From>::decode(it, end);
    if (c == boost::locale::utf::illegal || c == boost::locale::utf::incomplete) {
        // The decoder may have moved past several units before it failed, so the position is set
        // from the saved start. For E2 82 41 this gives U+FFFD for E2, another for 82, and then
        // the intact "A".
        it = start + 1;
        return false;
    }
    return true;
}

// Converts between UTF encodings; every unit that starts no well-formed sequence becomes one U+FFFD.
template <typename To, typename From>
std::basic_string<To> convertUtf(const std::basic_string<From>& text)
{
    std::basic_string<To> out;
    out.reserve(text.size());
    auto it = text.begin();
    // Every round moves on by at least one unit, whether decoding works or not, so the loop ends.
    while (it != text.end()) {
        boost::locale::utf::code_point c = 0;
        if (!decodeNext<From>(it, text.end(), c)) {
            c = 0xFFFD;
        }
        boost::locale::utf::utf_traits<To>::encode(c, std::back_inserter(out));
    }
    return out;
}

}  // namespace

const char utf8ReplacementCharacter[4] = "\xEF\xBF\xBD";

std::size_t utf8SequenceLength(const char* begin, const char* end)
{
    const char* it = begin;
    boost::locale::utf::code_point c = 0;
    return decodeNext<char>(it, end, c) ? static_cast<std::size_t>(it - begin) : 0;
}

std::u16string utf8ToUtf16(const std::string& text)
{
    return convertUtf<char16_t>(text);
}

std::string utf16ToUtf8(const char16_t* text)
{
    return text ? utf16ToUtf8(std::u16string(text)) : std::string();
}

std::string utf16ToUtf8(const std::u16string& text)
{
    return convertUtf<char>(text);
}

}  // namespace Velto
