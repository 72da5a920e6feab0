/*
 * Does the arithmetic and the line format of the token exchange for both groups. The
 * specializations supply each group's modulus, generator, power and text conversion; the shared
 * templates build key pairs and secrets on top of them. A peer's line is decoded with
 * `DiffieHellmanMessage`, its token parsed, tested with `acceptablePeer` and then given to
 * `computeSharedSecret`. The two key functions supply the keys for the lines. Bad input is
 * reported by a false result, whereas a failing random generator throws.
 */
#include "velto/destinations/DiffieHellman.h"

#include <array>
#include <stdexcept>
#include <vector>

#include <openssl/rand.h>

#include "velto/base/Log.h"
#include "velto/crypto/AES256Cipher.h"
#include "velto/crypto/Digest.h"
#include "velto/crypto/Uuid.h"

namespace Velto {

namespace {
log::Logger lg("DiffieHellman");

// The collectors' groups.
// Wide: the 1024-bit MODP group of RFC 2409 (second Oakley group), generator 2.
const char* const widePrime =
    "0xFFFFFFFFFFFFFFFFC90FDAA22168C234C4C6628B80DC1CD129024E088A67CC74020BBEA63B139B22514A08798E3404DD"
    "EF9519B3CD3A431B302B0A6DF25F14374FE1356D6D51C245E485B576625E7EC6F44C42E9A637ED6B0BFF5CB6F406B7ED"
    "EE386BFB5A899FA5AE9F24117C4B1FE649286651ECE65381FFFFFFFFFFFFFFFF";
// Legacy: the largest prime below 2^64, generator 5.
constexpr std::uint64_t legacyPrime = 18446744073709551557ULL;
constexpr std::uint64_t legacyGenerator = 5;

void randomBytes(unsigned char* data, int size)
{
    // RAND_bytes returns 1 on success. Throwing on anything else keeps an unfilled buffer from
    // becoming a private key.
    if (RAND_bytes(data, size) != 1) {
        throw std::runtime_error("RAND_bytes failed");
    }
}

std::uint64_t randomLegacyPrivate()
{
    std::uint64_t value = 0;
    // Zero is drawn again, because a zero exponent would make the public value 1.
    while (value == 0) {
        std::array<unsigned char, 8> bytes;
        randomBytes(bytes.data(), static_cast<int>(bytes.size()));
        for (unsigned char byte : bytes) {
            value = (value << 8) | byte;
        }
    }
    return value;
}

DiffieHellmanWide randomWidePrivate()
{
    std::array<unsigned char, 128> bytes;
    randomBytes(bytes.data(), static_cast<int>(bytes.size()));
    DiffieHellmanWide value;
    boost::multiprecision::import_bits(value, bytes.begin(), bytes.end());
    // Exponents below 2^64 are lifted above it, as the collectors expect of the wide group.
    const DiffieHellmanWide low = std::numeric_limits<std::uint64_t>::max();
    if (value <= low) {
        value += low;
    }
    return value;
}

// Refuses empty text, signs, spaces and a 0x prefix, and bounds the length before the text is
// converted to a big integer.
bool allDigits(const std::string& text, std::size_t maxDigits)
{
    if (text.empty() || text.size() > maxDigits) {
        return false;
    }
    for (char c : text) {
        if (c < '0' || c > '9') {
            return false;
        }
    }
    return true;
}
}  // namespace

// Walks the exponent from its lowest bit, squaring `b` at each step and multiplying it into `r`
// where the bit is set. For 5 to the power 3, `r` goes 1, 5, 125. Both factors stay below 2^64,
// even an unreduced base, so the products fit in 128 bits. Exponent 0 gives 1.
std::uint64_t powMod(std::uint64_t base, std::uint64_t exponent)
{
    unsigned __int128 r = 1;
    unsigned __int128 b = base;
    while (exponent != 0) {
        if (exponent & 1U) {
            r = (r * b) % legacyPrime;
        }
        b = (b * b) % legacyPrime;
        exponent >>= 1U;
    }
    return static_cast<std::uint64_t>(r % legacyPrime);
}

template <>
std::uint64_t DiffieHellman<std::uint64_t>::modulus()
{
    return legacyPrime;
}
template <>
std::uint64_t DiffieHellman<std::uint64_t>::generator()
{
    return legacyGenerator;
}
template <>
std::uint64_t DiffieHellman<std::uint64_t>::power(const std::uint64_t& base, const std::uint64_t& exponent)
{
    return powMod(base, exponent);
}
template <>
bool DiffieHellman<std::uint64_t>::parse(const std::string& text, std::uint64_t& value)
{
    // The largest 64-bit value has 20 digits, but so do some larger numbers, hence the second test
    // on the converted value.
    if (!allDigits(text, 20)) {
        return false;
    }
    const boost::multiprecision::cpp_int wide(text);
    if (wide > std::numeric_limits<std::uint64_t>::max()) {
        return false;
    }
    value = static_cast<std::uint64_t>(wide);
    return true;
}
template <>
std::string DiffieHellman<std::uint64_t>::toText(const std::uint64_t& value)
{
    return std::to_string(value);
}
template <>
DiffieHellman<std::uint64_t>::DiffieHellman() : DiffieHellman(randomLegacyPrivate())
{
}

template <>
DiffieHellmanWide DiffieHellman<DiffieHellmanWide>::modulus()
{
    // The hexadecimal text is converted on the first call and kept; callers get a copy.
    static const DiffieHellmanWide p(widePrime);
    return p;
}
template <>
DiffieHellmanWide DiffieHellman<DiffieHellmanWide>::generator()
{
    return 2;
}
template <>
DiffieHellmanWide DiffieHellman<DiffieHellmanWide>::power(const DiffieHellmanWide& base,
                                                          const DiffieHellmanWide& exponent)
{
    // Worked in unbounded integers: the products of the fixed-width type would wrap.
    const boost::multiprecision::cpp_int result = boost::multiprecision::powm(
        boost::multiprecision::cpp_int(base), boost::multiprecision::cpp_int(exponent),
        boost::multiprecision::cpp_int(modulus()));
    return DiffieHellmanWide(result);
}
template <>
bool DiffieHellman<DiffieHellmanWide>::parse(const std::string& text, DiffieHellmanWide& value)
{
    // 2^1024 - 1 has 309 decimal digits; as above, the length alone does not prove that the value
    // fits.
    if (!allDigits(text, 309)) {
        return false;
    }
    const boost::multiprecision::cpp_int wide(text);
    if (wide > boost::multiprecision::cpp_int(std::numeric_limits<DiffieHellmanWide>::max())) {
        return false;
    }
    value = DiffieHellmanWide(wide);
    return true;
}
template <>
std::string DiffieHellman<DiffieHellmanWide>::toText(const DiffieHellmanWide& value)
{
    return value.str();
}
template <>
DiffieHellman<DiffieHellmanWide>::DiffieHellman() : DiffieHellman(randomWidePrivate())
{
}

// The random constructors delegate here too. The public value is the generator raised to the
// private key: key 3 in the legacy group gives 125. The shared secret stays 0 until
// `computeSharedSecret` runs.
template <typename T>
DiffieHellman<T>::DiffieHellman(const T& privateKey)
    : _privateKey(privateKey), _publicKey(power(generator(), privateKey))
{
}

// Makes no range check of its own, so `acceptablePeer` has to come first. The returned reference
// is to the member, which the next call overwrites.
template <typename T>
const T& DiffieHellman<T>::computeSharedSecret(const T& peer)
{
    _sharedSecret = power(peer, _privateKey);
    return _sharedSecret;
}

// The excluded values have predictable powers: 0 stays 0, 1 stays 1, and p-1 gives just 1 or p-1.
// Values from p upwards are not reduced residues and are refused as well.
template <typename T>
bool DiffieHellman<T>::acceptablePeer(const T& value)
{
    return value >= 2 && value <= modulus() - 2;
}

// The header declares these instantiations extern, so the shared members are generated here, after
// their definitions.
template class DiffieHellman<std::uint64_t>;
template class DiffieHellman<DiffieHellmanWide>;

std::string authExchangeKey(const std::string& tlsAuthKey, const std::string& mask)
{
    return deriveKey(sha256Hex(tlsAuthKey), 32, mask);
}

// Same derivation as `authExchangeKey`, but fed with the reply's token, so the key cannot be
// formed before the reply is decoded. Any change to that text, even in its formatting, gives
// another key.
std::string closingExchangeKey(const std::string& replyToken, const std::string& mask)
{
    return deriveKey(sha256Hex(replyToken), 32, mask);
}

DiffieHellmanMessage::DiffieHellmanMessage(const std::string& text, const std::string& key, bool encoding)
{
    valid = encoding ? encode(text, key) : decode(text, key);
}

// The token must be non-empty and free of LF, since LF separates the three fields and `decode`
// refuses a fourth or an empty one. On failure `token` keeps its former value while `uuid` and
// `hash` are already new.
bool DiffieHellmanMessage::encode(const std::string& newToken, const std::string& key)
{
    uuid = generateUuid();
    hash = sha256Hex(newToken + uuid);
    text = aes256EncryptHex(newToken + "\n" + uuid + "\n" + hash, key, "");
    if (text.empty()) {
        // The key stays out of the log.
        VELTO_LOG(lg, DEBUG) << "Cannot encrypt provided token : " << newToken;
        valid = false;
        return false;
    }
    text += '\n';
    token = newToken;
    valid = true;
    return true;
}

// Callers must check the result or `valid` before using the fields: a failed decryption leaves
// those of an earlier message in place, and a hash mismatch leaves the refused ones.
bool DiffieHellmanMessage::decode(const std::string& received, const std::string& key)
{
    valid = false;
    const std::string line = received.substr(0, received.find('\n'));
    std::vector<unsigned char> plain;
    if (!aes256DecryptHex(line, key, "", plain)) {
        VELTO_LOG(lg, DEBUG) << "Cannot decrypt token : " << received;
        return false;
    }
    text.assign(plain.begin(), plain.end());
    // Cut at the first NUL, so that zero bytes after the text do not become part of the hash
    // field.
    text = text.substr(0, text.find('\0'));
    std::vector<std::string> pieces;
    std::size_t start = 0;
    while (start <= text.size()) {
        // Without a further LF the piece runs to the end of the text. For "T", "U" and "H" joined
        // by LF the ends are 1, 3 and 5, and start 6 then ends the loop. Empty pieces are skipped,
        // so a trailing LF does no harm.
        const std::size_t end = std::min(text.find('\n', start), text.size());
        if (end > start) {
            pieces.push_back(text.substr(start, end - start));
        }
        start = end + 1;
    }
    if (pieces.size() > 3) {
        VELTO_LOG(lg, DEBUG) << "Invalid DiffieHellmanMessage : " << pieces[3];
        return false;
    }
    // Pads a short message with empty strings, which makes the indexing valid and lets the test
    // below refuse it.
    pieces.resize(3);
    token = pieces[0];
    uuid = pieces[1];
    hash = pieces[2];
    if (token.empty() || uuid.empty() || hash.empty()) {
        VELTO_LOG(lg, DEBUG) << "One of the required information missing from DiffieHellmanMessage token => " << token
                             << " : uuid => " << uuid << " : message hash => " << hash;
        return false;
    }
    // Recomputed over the same concatenation as in `encode`, without a separator; the comparison
    // is exact, including the case of the hex digits.
    const std::string computed = sha256Hex(token + uuid);
    if (hash != computed) {
        VELTO_LOG(lg, DEBUG) << "DiffieHellmanMessage message hash does not match " << hash << " , " << computed;
        return false;
    }
    valid = true;
    return true;
}

}  // namespace Velto
