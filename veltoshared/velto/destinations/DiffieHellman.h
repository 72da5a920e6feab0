#pragma once
// The authentication token exchange of the authenticated TLS destination: between the TLS handshake
// and the first event the agent and the collector trade Diffie-Hellman public values in encrypted
// lines, and the agent proves it derived the same shared secret.
//
//   agent     ─► collector : line(decimal A,            authKey)
//   collector ─► agent     : line(decimal B,            authKey)
//   agent     ─► collector : line(sha256Hex(decimal S), closingKey(B's text as received))
//
// A line is aes256EncryptHex(token LF uuid LF sha256Hex(token + uuid), key, default IV) followed by
// LF. The cipher's default IV, the group parameters and the built-in key are fixed because the
// collectors use the same values. Private exponents come from OpenSSL's random generator; a peer
// value outside [2, p-2] is refused (it would force a guessable secret).
#include <cstdint>
#include <memory>
#include <string>

#include <boost/multiprecision/cpp_int.hpp>

namespace Velto {

// One line of the exchange being built or read.
struct DiffieHellmanMessage {
    bool valid = false;
    std::string token;
    std::string uuid;
    std::string hash;
    // After encode: the encrypted line with its LF. After decode: the decrypted plain text.
    std::string text;

    DiffieHellmanMessage() = default;
    // Encodes (encoding true: text is the token) or decodes text; the result is in `valid`.
    DiffieHellmanMessage(const std::string& text, const std::string& key, bool encoding);

    bool encode(const std::string& token, const std::string& key);
    // Reads the received text up to its first LF.
    bool decode(const std::string& received, const std::string& key);
};

using DiffieHellmanWide = boost::multiprecision::uint1024_t;

// A key pair of one exchange attempt; T is std::uint64_t (the legacy group) or DiffieHellmanWide.
template <typename T>
class DiffieHellman {
public:
    // A fresh random private exponent and its public value.
    DiffieHellman();
    // A chosen private exponent (tests, and a collector written from the same rules).
    explicit DiffieHellman(const T& privateKey);

    const T& getPublicKey() const { return _publicKey; }
    const T& getPrivateKey() const { return _privateKey; }
    const T& getSharedSecret() const { return _sharedSecret; }
    // The shared secret for the peer's public value, stored and returned.
    const T& computeSharedSecret(const T& peer);

    static T modulus();
    static T generator();
    static T power(const T& base, const T& exponent);
    // Whether a peer's public value is usable: in [2, p-2].
    static bool acceptablePeer(const T& value);
    // The value of an unsigned decimal text; false for anything else or a value beyond T.
    static bool parse(const std::string& text, T& value);
    static std::string toText(const T& value);

private:
    T _privateKey;
    T _publicKey;
    T _sharedSecret = 0;
};

// Square-and-multiply modulo the legacy group's prime, with exact 128-bit products.
std::uint64_t powMod(std::uint64_t base, std::uint64_t exponent);

// The group of each variant lives in the implementation; only these two variants exist.
#define VELTO_DIFFIE_HELLMAN_VARIANT(T)                                              \
    template <>                                                                      \
    DiffieHellman<T>::DiffieHellman();                                               \
    template <>                                                                      \
    T DiffieHellman<T>::modulus();                                                   \
    template <>                                                                      \
    T DiffieHellman<T>::generator();                                                 \
    template <>                                                                      \
    T DiffieHellman<T>::power(const T& base, const T& exponent);                     \
    template <>                                                                      \
    bool DiffieHellman<T>::parse(const std::string& text, T& value);                 \
    template <>                                                                      \
    std::string DiffieHellman<T>::toText(const T& value);                            \
    extern template class DiffieHellman<T>;
VELTO_DIFFIE_HELLMAN_VARIANT(std::uint64_t)
VELTO_DIFFIE_HELLMAN_VARIANT(DiffieHellmanWide)
#undef VELTO_DIFFIE_HELLMAN_VARIANT

// The key of the first two lines: from the destination's TLS authentication key text.
std::string authExchangeKey(const std::string& tlsAuthKey, const std::string& mask);
// The key of the closing line: from the reply's token exactly as received.
std::string closingExchangeKey(const std::string& replyToken, const std::string& mask);

}  // namespace Velto
