/*
 * Supplies helpers for random identifiers, digests, text encoding and escaping, and password entry
 * on a console. The digest functions all pass their raw bytes through bytesToHex, so their results
 * are lower-case hexadecimal. Password entry runs from promptPassword through readHiddenLine to
 * EchoOff, which calls a switch that turns the console's echo off and on. That switch is the only
 * state callers can change; a mutex guards it, and setConsoleEchoSwitch has to run before a prompt
 * for the prompt to use it.
 */
#include "velto/common.h"

#include <algorithm>
#include <array>
#include <iomanip>
#include <iostream>
#include <mutex>
#include <new>
#include <sstream>
#include <stdexcept>

#include <boost/algorithm/hex.hpp>
#include <boost/archive/iterators/binary_from_base64.hpp>
#include <boost/archive/iterators/dataflow_exception.hpp>
#include <boost/archive/iterators/transform_width.hpp>
#include <boost/locale/encoding_utf.hpp>
#include <boost/uuid/uuid.hpp>
#include <boost/uuid/uuid_io.hpp>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include "velto/System.h"

namespace Velto {

std::string generateUuid()
{
    // RAND_bytes reports success only with 1, so both 0 and negative results must be treated as
    // failure.
    boost::uuids::uuid id{};
    if (RAND_bytes(id.data, static_cast<int>(id.size())) != 1) {
        throw std::runtime_error("generateUuid: Error generating random bytes. Error code: " +
                                 std::to_string(ERR_get_error()));
    }
    // RFC 4122 version 4 (random) and variant 10xx.
    id.data[6] = static_cast<unsigned char>((id.data[6] & 0x0F) | 0x40);
    // The mask keeps six random bits: 0xFF becomes 0x3F and then 0xBF, so the fourth group of the
    // text starts with 8, 9, a or b.
    id.data[8] = static_cast<unsigned char>((id.data[8] & 0x3F) | 0x80);
    return boost::uuids::to_string(id);
}

std::string getFullyQualifiedHostName()
{
    // The lookup of the System object is inside the try as well, so a standard exception from
    // either call yields the fallback name.
    try {
        return System::instance().getFullyQualifiedName();
    } catch (const std::exception&) {
        return "localhost.localdomain";
    }
}

namespace {

std::string evpDigestHex(const std::string& text, const EVP_MD* md)
{
    // Sized for the largest digest OpenSSL supports; only the first length bytes are valid
    // afterwards, for example 20 for SHA-1, giving 40 digits.
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int length = 0;
    if (EVP_Digest(text.data(), text.size(), digest.data(), &length, md, nullptr) != 1) {
        // Only an allocation failure inside OpenSSL gets here.
        throw std::bad_alloc();
    }
    return bytesToHex(digest.data(), length);
}

}  // namespace

std::string sha1Hex(const std::string& text)
{
    return evpDigestHex(text, EVP_sha1());
}

std::string sha256Hex(const std::string& text)
{
    return evpDigestHex(text, EVP_sha256());
}

std::string sha512Hex(const std::string& text)
{
    return evpDigestHex(text, EVP_sha512());
}

// SHA3-512 of the text as 128 hexadecimal digits, or the OpenSSL error code when a step fails.
// Failures are returned, not thrown, unlike in evpDigestHex. Each early return must first free
// what has been allocated up to that point.
DigestHexResult digestHex(const std::string& text)
{
    EVP_MD_CTX* context = EVP_MD_CTX_new();
    if (!context) {
        return ERR_get_error();
    }
    if (EVP_DigestInit_ex(context, EVP_sha3_512(), nullptr) != 1 ||
        EVP_DigestUpdate(context, text.data(), text.size()) != 1) {
        EVP_MD_CTX_free(context);
        return ERR_get_error();
    }
    const int size = EVP_MD_get_size(EVP_sha3_512());
    auto* digest = static_cast<unsigned char*>(OPENSSL_malloc(static_cast<std::size_t>(size)));
    if (!digest) {
        EVP_MD_CTX_free(context);
        return ERR_get_error();
    }
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(context, digest, &length) != 1) {
        OPENSSL_free(digest);
        EVP_MD_CTX_free(context);
        return ERR_get_error();
    }
    EVP_MD_CTX_free(context);
    // The text is built before the buffer it reads from is freed.
    std::string hex = bytesToHex(digest, length);
    OPENSSL_free(digest);
    return hex;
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

// Builds an anchored expression in which * stands for any run of characters and ? for exactly one.
// "*.txt" becomes "^.*\.txt$"; with matchAnywhere, "a?b" becomes "^.*a.b.*$".
std::string wildcardToRegex(const std::string& pattern, bool matchAnywhere)
{
    static const std::string special = "$()+./[\\]^{|}";
    std::string regex = matchAnywhere ? "^.*" : "^";
    for (const char c : pattern) {
        if (c == '*') {
            regex += ".*";
        } else if (c == '?') {
            regex += '.';
        } else {
            // The two wildcards are handled before this test, so every other character with a
            // meaning in a regular expression is matched literally.
            if (special.find(c) != std::string::npos) {
                regex += '\\';
            }
            regex += c;
        }
    }
    regex += matchAnywhere ? ".*$" : "$";
    return regex;
}

std::string base64Decode(const std::string& text)
{
    using boost::archive::iterators::dataflow_exception;
    using Decoder = boost::archive::iterators::transform_width<
        boost::archive::iterators::binary_from_base64<std::string::const_iterator>, 8, 6>;

    // Four characters carry three bytes, so a whole number of groups keeps the decoder from
    // reading past the end. Empty text passes and gives an empty result.
    if (text.size() % 4 != 0) {
        throw dataflow_exception(dataflow_exception::invalid_base64_character);
    }
    std::string input = text;
    const auto padding = static_cast<std::size_t>(std::count(input.begin(), input.end(), '='));
    // 'A' stands for six zero bits, so padded groups decode like full ones and the surplus bytes
    // are cut off below. "TQ==" becomes "TQAA", decodes to three bytes and, less two for the
    // padding, leaves "M".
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
    // The bound on e keeps the index within the eight units; larger values stay in ZB.
    while (bytes >= 1024 && e < 7) {
        bytes /= 1024;
        ++e;
    }
    std::ostringstream text;
    // Four significant digits, not four decimals: 1536 gives "1.5kB" and 1234567 gives "1.177MB".
    text << std::setprecision(4) << bytes << units[e];
    return text.str();
}

// Works in one pass over the source, so the ampersands of inserted entities are not escaped again.
std::string xmlEscapeInto(const std::string& text, bool escapeApostrophes)
{
    std::string escaped;
    escaped.reserve(text.size());
    for (const char c : text) {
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

std::mutex echoSwitchMutex;
ConsoleEchoSwitch consoleEchoSwitch;

// Returns a copy, so the mutex is not held while a prompt waits for input.
ConsoleEchoSwitch currentEchoSwitch()
{
    std::lock_guard<std::mutex> lock(echoSwitchMutex);
    return consoleEchoSwitch;
}

// Echo off while it lives; back on at the end, whatever way the read ends.
class EchoOff {
public:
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
    // Only a reference, so the switch passed in must outlive this object.
    const ConsoleEchoSwitch& _echoSwitch;
};

}  // namespace

void setConsoleEchoSwitch(ConsoleEchoSwitch echoSwitch)
{
    std::lock_guard<std::mutex> lock(echoSwitchMutex);
    consoleEchoSwitch = std::move(echoSwitch);
}

bool readHiddenLine(std::istream& in, std::ostream& out, const ConsoleEchoSwitch& echoSwitch,
                    const std::string& prompt, std::string& line)
{
    line.clear();
    bool read = false;
    {
        // The inner block restores echo before the result is handled, also when a stream operation
        // throws.
        EchoOff echoOff(echoSwitch);
        out << prompt << std::flush;
        in >> std::ws;
        read = static_cast<bool>(std::getline(in, line));
        // The user's Enter is not echoed while echo is off, so the line break is written here.
        out << std::endl;
    }
    if (!read) {
        line.clear();
    }
    return read;
}

bool readHiddenLine(const std::string& prompt, std::string& line)
{
    return readHiddenLine(std::cin, std::cout, currentEchoSwitch(), prompt, line);
}

// Repeats both entries until they agree. Returns false with an empty password as soon as either
// read fails, so end of input cannot cause an endless loop.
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
            password.clear();
            return false;
        }
        if (password == second) {
            return true;
        }
        out << "Passwords do not match!" << std::endl;
    }
}

bool promptPassword(const std::string& prompt, std::string& password)
{
    return promptPassword(std::cin, std::cout, currentEchoSwitch(), prompt, password);
}

std::u16string widen(const std::string& text)
{
    // Invalid sequences are dropped instead of raising an error, so the result can be shorter than
    // expected. Characters beyond U+FFFF become two units.
    return boost::locale::conv::utf_to_utf<char16_t>(text, boost::locale::conv::skip);
}

std::string narrow(const std::u16string& text)
{
    return boost::locale::conv::utf_to_utf<char>(text, boost::locale::conv::skip);
}

const DigestNameTable& supportedDigestNames()
{
    // Built once on first use, which the language makes thread-safe; the returned reference stays
    // valid until the program's static objects are destroyed.
    static const DigestNameTable table = [] {
        DigestNameTable names;
        names.insert(DigestNameTable::value_type(1, "SHA256"));
        names.insert(DigestNameTable::value_type(2, "SHA512"));
        return names;
    }();
    return table;
}

}  // namespace Velto
