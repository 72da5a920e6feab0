#pragma once
// Free helpers used across the agent: digests as hex, a random UUID, the host's fully qualified name,
// wildcard patterns as regular expressions, Base64 decoding, byte sizes for people, XML escaping, the
// console password prompt and UTF-8/UTF-16 conversion.
//
// The routines keep no state of their own (the digest-name table is built once, on first use) and may
// be called from any thread.
#include <cstddef>
#include <functional>
#include <iosfwd>
#include <string>
#include <variant>
#include <vector>

#include <boost/bimap.hpp>

namespace Velto {

// A random (version 4) UUID: 36 lower-case characters, 8-4-4-4-12. The bytes come from OpenSSL's
// random generator; throws std::runtime_error when it fails.
std::string generateUuid();

// The host's fully qualified name from the host facts, "localhost.localdomain" when it cannot be told.
std::string getFullyQualifiedHostName();

// Digests of the text's bytes as lower-case hex: SHA-1 (40 digits), SHA-256 (64), SHA-512 (128).
std::string sha1Hex(const std::string& text);
std::string sha256Hex(const std::string& text);
std::string sha512Hex(const std::string& text);

// SHA3-512 of the text as 128 lower-case hex digits, or the OpenSSL error code when a step fails.
using DigestHexResult = std::variant<std::string, unsigned long>;
DigestHexResult digestHex(const std::string& text);

// Two lower-case hex digits per byte, in order.
std::string bytesToHex(const std::vector<unsigned char>& bytes);
std::string bytesToHex(const unsigned char* bytes, std::size_t length);

// The regular expression of a wildcard pattern ("*" any run, "?" one character). With matchAnywhere
// the pattern may stand anywhere in the text, else it must match the whole text.
std::string wildcardToRegex(const std::string& pattern, bool matchAnywhere);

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
// installs the terminal's switch; without one, input is read as it comes (no terminal to hide it on).
using ConsoleEchoSwitch = std::function<void(bool echo)>;
void setConsoleEchoSwitch(ConsoleEchoSwitch echoSwitch);

// Writes the prompt to standard output and reads one line from standard input with echo off, leading
// white space skipped. False (and an empty line) once standard input has ended.
bool readHiddenLine(const std::string& prompt, std::string& line);
// The same over the given streams and echo switch (an empty switch leaves echo alone).
bool readHiddenLine(std::istream& in, std::ostream& out, const ConsoleEchoSwitch& echoSwitch,
                    const std::string& prompt, std::string& line);

// Asks for a password until a non-empty entry is typed twice alike. False (and an empty password)
// once standard input has ended.
bool promptPassword(const std::string& prompt, std::string& password);
// The same over the given streams and echo switch.
bool promptPassword(std::istream& in, std::ostream& out, const ConsoleEchoSwitch& echoSwitch,
                    const std::string& prompt, std::string& password);

// UTF-8 to UTF-16 (surrogate pairs above U+FFFF) and back. Invalid or incomplete sequences are
// skipped; a high surrogate that ends the text ends the conversion. Never throws.
std::u16string widen(const std::string& text);
std::string narrow(const std::u16string& text);

// The digest ids and names the release verification knows: (1, "SHA256"), (2, "SHA512").
using DigestNameTable = boost::bimap<int, std::string>;
const DigestNameTable& supportedDigestNames();

}  // namespace Velto
