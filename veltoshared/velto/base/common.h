#pragma once
// Free text helpers used across the agent: decimal numbers, hex, wildcard patterns as regular expressions, Base64
// decoding, byte sizes for people, XML escaping, the console password prompt over given streams and
// UTF-8/UTF-16 conversion with the UTF-8 validation behind it. Digests and UUIDs are in velto/crypto, the host name in velto/host.
//
// The routines keep no state of their own and may be called from any thread.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <string>
#include <vector>

namespace Velto {

// Reads a signed 32-bit decimal number written as an optional "+" or "-" followed by decimal digits
// only (no spaces). False, with `out` untouched, for any other text or a number out of range.
bool parseInt32(const std::string& text, std::int32_t& out);

// The value of a hexadecimal digit (either case), or -1 for any other character.
int hexDigitValue(char c);

// Two lower-case hex digits per byte, in order.
std::string bytesToHex(const std::vector<unsigned char>& bytes);
std::string bytesToHex(const unsigned char* bytes, std::size_t length);

// The regular expression of a wildcard pattern ("*" any run, "?" one character). With matchAnywhere
// the pattern may stand anywhere in the text, else it must match the whole text.
std::string wildcardToRegex(const std::string& pattern, bool matchAnywhere);

// Whether a file-name wildcard matches the whole text: "*" stands for any run of bytes (separators
// included), "?" for any one byte, every other byte for itself (case counts). With dates, a "%" stands
// for six digits (YYMMDD) and date, when given, receives those of the first "%". The cost is at most
// the pattern's length times the text's, whatever either holds: no regular expression is built.
bool matchWildcard(const std::string& pattern, const std::string& text, bool dates = false,
                   std::string* date = nullptr);

// The bytes of a Base64 text (standard alphabet, "=" padding). Throws
// boost::archive::iterators::dataflow_exception for a length that is not a multiple of 4, a character
// outside the alphabet, or more padding than there are decoded bytes.
std::string base64Decode(const std::string& text);

// A short size text: "<1B" below one byte, else four significant digits and a binary unit
// ("1.5kB", "1023B", "1GB").
std::string formatByteSize(double bytes);

// The text with &, <, >, ", % and (when escapeApostrophes) ' replaced by XML character references.
std::string xmlEscapeInto(const std::string& text, bool escapeApostrophes);
// xmlEscapeInto with apostrophes escaped.
std::string xmlEscape(const std::string& text);

// Switches the echo of the console's standard input on (true) or off (false). The console layer
// makes the terminal's switch; without one, input is read as it comes (no terminal to hide it on).
using ConsoleEchoSwitch = std::function<void(bool echo)>;

// Writes the prompt and reads one line from `in` with echo off (an empty switch leaves echo alone),
// leading white space skipped. False (and an empty line) once the input has ended.
bool readHiddenLine(std::istream& in, std::ostream& out, const ConsoleEchoSwitch& echoSwitch,
                    const std::string& prompt, std::string& line);

// Asks for a password until a non-empty entry is typed twice alike. False (and an empty password)
// once standard input has ended.
bool promptPassword(std::istream& in, std::ostream& out, const ConsoleEchoSwitch& echoSwitch,
                    const std::string& prompt, std::string& password);

// UTF-8 to UTF-16 (surrogate pairs above U+FFFF) and back, as the registry's narrow and wide calls
// and the settings' texts need. Each unit that starts no well-formed sequence (a stray or truncated
// byte, a lone surrogate) becomes U+FFFD and the text goes on after it; embedded nulls are kept; an
// empty text gives an empty text. Never throws except std::bad_alloc.
std::u16string utf8ToUtf16(const std::string& text);
std::string utf16ToUtf8(const std::u16string& text);
// The same for a null-terminated text; a null pointer gives the empty text.
std::string utf16ToUtf8(const char16_t* text);

// U+FFFD in UTF-8: what every broken unit becomes.
extern const char utf8ReplacementCharacter[4];

// The length (1 to 4) of the well-formed UTF-8 sequence that starts at `begin` and ends before `end`,
// or 0 when the bytes there start none: a stray continuation byte, 0xC0, 0xC1 or 0xF5..0xFF, a
// sequence cut short, an overlong form, a surrogate (U+D800..U+DFFF) or a value above U+10FFFF. The
// conversions above decide by the same rule, so a writer that puts utf8ReplacementCharacter for one
// byte where this gives 0 and goes on after it repairs a text exactly as they do.
std::size_t utf8SequenceLength(const char* begin, const char* end);


}  // namespace Velto
