/*
 * Provides the text and file primitives on which reading and writing cache files rest. Number
 * parsing strips the sign and picks the base, then leaves digits and overflow to one shared
 * routine. Lines are read byte by byte from the stream buffer under a length limit, and escaping
 * keeps a text with line breaks on a single line. Failures come back as result values or as a
 * reason text, so a caller has to check them before using the output.
 */
#include "velto/queues/CacheFile.h"

#include <cerrno>
#include <limits>

#include <boost/filesystem/operations.hpp>

#include "velto/base/common.h"
#include "velto/platform/files/PrivateFile.h"

namespace Velto {
namespace CacheFile {

namespace fs = boost::filesystem;

std::string quotedPath(const fs::path& path)
{
    const std::string& text = path.string();
    std::string out;
    out.reserve(text.size() + 2);
    out += '"';
    for (char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
        }
        out += c;
    }
    out += '"';
    return out;
}

namespace {

// Reads the digits from pos to the end of the text; having none, as in "+" or "0x", is not a
// number. The value is written only on success, so the caller's variable is unchanged after a
// failure.
NumberRead readDigits(const std::string& text, std::size_t pos, unsigned base, bool negative, std::uint64_t& value)
{
    if (pos >= text.size()) {
        return NumberRead::NOT_A_NUMBER;
    }
    std::uint64_t result = 0;
    bool overflow = false;
    for (; pos < text.size(); ++pos) {
        const int d = hexDigitValue(text[pos]);
        if (d < 0 || d >= static_cast<int>(base)) {
            return NumberRead::NOT_A_NUMBER;
        }
        // Tests before multiplying, so the check itself can't wrap. In base 10 with result
        // 1844674407370955161, digit 5 passes and gives exactly the 64-bit maximum, while digit 6
        // lowers the limit to 1844674407370955160 and counts as overflow. The loop goes on so that
        // a bad character further along still yields NOT_A_NUMBER.
        if (result > (std::numeric_limits<std::uint64_t>::max() - static_cast<unsigned>(d)) / base) {
            overflow = true;
        }
        result = result * base + static_cast<unsigned>(d);
    }
    if (overflow) {
        return NumberRead::OUT_OF_RANGE;
    }
    // Inverting and adding one negates modulo 2^64: "-1" gives 18446744073709551615.
    value = negative ? (~result + 1) : result;
    return NumberRead::OK;
}

}  // namespace

NumberRead readDecimal(const std::string& text, std::uint64_t& value)
{
    std::size_t pos = 0;
    bool negative = false;
    if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) {
        negative = text[pos] == '-';
        ++pos;
    }
    return readDigits(text, pos, 10, negative, value);
}

NumberRead readAutoBase(const std::string& text, std::uint64_t& value)
{
    std::size_t pos = 0;
    bool negative = false;
    if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) {
        negative = text[pos] == '-';
        ++pos;
    }
    if (text.size() > pos + 1 && text[pos] == '0' && (text[pos + 1] == 'x' || text[pos + 1] == 'X')) {
        return readDigits(text, pos + 2, 16, negative, value);
    }
    // A lone "0" fails the length test and is read as decimal zero. "010" gives 8, and "08" is
    // rejected because 8 is no octal digit.
    if (text.size() > pos + 1 && text[pos] == '0') {
        return readDigits(text, pos + 1, 8, negative, value);
    }
    return readDigits(text, pos, 10, negative, value);
}

LineRead readLine(std::istream& in, std::string& line, std::size_t maxLength)
{
    line.clear();
    // Reading the buffer directly bypasses the stream's own state handling, so the end and failure
    // bits are set by hand below; a later call then stops at the good() test.
    std::streambuf* buffer = in.rdbuf();
    if (buffer == nullptr || !in.good()) {
        return in.bad() ? LineRead::FAILED : LineRead::END;
    }
    bool any = false;
    for (;;) {
        std::streambuf::int_type c;
        try {
            c = buffer->sbumpc();
        } catch (...) {
            in.setstate(std::ios::badbit);
            return LineRead::FAILED;
        }
        if (std::streambuf::traits_type::eq_int_type(c, std::streambuf::traits_type::eof())) {
            in.setstate(std::ios::eofbit);
            return any ? LineRead::LINE : LineRead::END;
        }
        any = true;
        const char ch = std::streambuf::traits_type::to_char_type(c);
        if (ch == '\n') {
            return LineRead::LINE;
        }
        // The limit is tested after the line feed, so with maxLength 3 "abc" plus a line feed is a
        // line, but "abcd" is TOO_LONG. By then the line holds "abc" and the "d" is consumed, so
        // the next read would continue in the middle of the same line.
        if (line.size() >= maxLength) {
            return LineRead::TOO_LONG;
        }
        line += ch;
    }
}

std::string refuseToRead(const fs::path& path, bool& exists)
{
    // The platform's own-file check: a regular file of the agent's account with one link, never
    // reached through a symbolic link.
    Platform::OwnedFile file;
    Platform::FileProblem problem;
    exists = true;
    // The file is opened just to run the checks and closed again; the caller gets the verdict, not
    // the handle. An empty result with exists false means there is nothing to read, while a
    // failure other than ENOENT returns its reason with exists true.
    if (file.open(path.string(), Platform::OwnedAccess::Read, false, problem)) {
        file.close(problem);
        return std::string();
    }
    if (problem.error == ENOENT) {
        exists = false;
        return std::string();
    }
    return problem.text;
}

std::string escapeText(const std::string& text)
{
    std::string out;
    out.reserve(text.size() + 8);
    for (char c : text) {
        // Backslashes are doubled so that a literal backslash followed by "n" stays distinct from
        // an escaped line feed.
        if (c == '\\') {
            out += "\\\\";
        } else if (c == '\n') {
            out += "\\n";
        } else {
            out += c;
        }
    }
    return out;
}

std::string unescapeText(const std::string& text)
{
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        // A backslash consumes the character after it: "n" becomes a line feed and another
        // character stands for itself. A single backslash at the very end has no partner and is
        // kept.
        if (text[i] == '\\' && i + 1 < text.size()) {
            ++i;
            out += text[i] == 'n' ? '\n' : text[i];
        } else {
            out += text[i];
        }
    }
    return out;
}

}  // namespace CacheFile
}  // namespace Velto
