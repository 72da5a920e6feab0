/*
 * Checks the encrypted token lines of the key exchange and the arithmetic behind it. A line
 * carries a token, a uuid and a hash over both; the tests encode such lines, decode them again and
 * feed the decoder malformed ones. The number tests run against a 64-bit variant and a wide one,
 * covering modular powers, agreement of two sides on one secret, refusal of bad peer values and
 * parsing of decimal text. The last test ties the closing key to the exact characters of the
 * reply.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "fakes/CertificateTestSupport.h"
#include "velto/base/Log.h"
#include "velto/crypto/AES256Cipher.h"
#include "velto/crypto/Digest.h"
#include "velto/destinations/DiffieHellman.h"

namespace {

using Velto::DiffieHellman;
using Velto::DiffieHellmanMessage;
using Velto::DiffieHellmanWide;

const std::string key = Velto::authExchangeKey("collector secret", Velto::CipherDefaults::authExchangeMask);
const std::string uuid = "0f8e2a4c-5b6d-4e7f-8a9b-0c1d2e3f4a5b";

// Builds a received line by hand, encrypted with the shared test key and ended by LF, so that the
// decoder can be given plain texts the encoder would not produce.
std::string line(const std::string& plain)
{
    return Velto::aes256EncryptHex(plain, key, "") + "\n";
}

TEST(DiffieHellmanMessageTest, EncodedLinesDecodeWithTheSameKeyOnly)
{
    // The last argument picks the direction: true encodes the given token into text, false decodes
    // a received line.
    DiffieHellmanMessage first("12345", key, true);
    DiffieHellmanMessage second("12345", key, true);
    ASSERT_TRUE(first.valid);
    ASSERT_TRUE(second.valid);
    // A fresh uuid for every line: same token, different hash and line.
    EXPECT_NE(first.uuid, second.uuid);
    EXPECT_NE(first.hash, second.hash);
    EXPECT_NE(first.text, second.text);
    EXPECT_EQ(first.text.back(), '\n');
    // Without the LF the text is whole cipher blocks in hexadecimal: 16 bytes give 32 characters.
    EXPECT_EQ((first.text.size() - 1) % 32, 0u);
    EXPECT_EQ(first.text.find('\r'), std::string::npos);

    DiffieHellmanMessage read(first.text, key, false);
    EXPECT_TRUE(read.valid);
    EXPECT_EQ(read.token, "12345");
    EXPECT_EQ(read.uuid, first.uuid);
    // The hash covers the token directly followed by the uuid, with no separator between them.
    EXPECT_EQ(read.hash, Velto::sha256Hex("12345" + first.uuid));

    const std::string otherKey = Velto::authExchangeKey("other secret", Velto::CipherDefaults::authExchangeMask);
    OrvaneTest::LogCapture log;
    EXPECT_FALSE(DiffieHellmanMessage(first.text, otherKey, false).valid);
    EXPECT_FALSE(log.find("Cannot decrypt token : ").empty());
    // No key in any line.
    for (const auto& record : log.records()) {
        EXPECT_EQ(record.message.find(otherKey), std::string::npos);
        EXPECT_EQ(record.message.find(key), std::string::npos);
    }
}

TEST(DiffieHellmanMessageTest, DecodeEdgeCases)
{
    const std::string token = "987654321";
    const std::string hash = Velto::sha256Hex(token + uuid);
    std::string upper = hash;
    for (char& c : upper) {
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    // The decrypted text is split at LF, blank pieces are dropped, and exactly three must remain.
    // A CR is not stripped: it stays part of the token and uuid, so the hash computed over them no
    // longer matches. A zero byte ends the text early, which is why the "extra" behind it does not
    // count as a fourth piece.
    struct Case {
        const char* what;
        std::string received;
        bool valid;
        std::string logPrefix;  // empty: nothing particular
    } cases[] = {
        {"plain", line(token + "\n" + uuid + "\n" + hash), true, ""},
        {"blank lines and a trailing LF", line("\n" + token + "\n\n" + uuid + "\n" + hash + "\n\n"), true, ""},
        {"what follows the LF is ignored", line(token + "\n" + uuid + "\n" + hash) + "garbage", true, ""},
        {"a zero byte cuts the text", line(token + "\n" + uuid + "\n" + hash + std::string(1, '\0') + "\nextra"), true,
         ""},
        {"CR before each LF", line(token + "\r\n" + uuid + "\r\n" + hash), false,
         "DiffieHellmanMessage message hash does not match "},
        {"four pieces", line(token + "\n" + uuid + "\n" + hash + "\nfourth"), false,
         "Invalid DiffieHellmanMessage : fourth"},
        {"two pieces", line(token + "\n" + uuid), false,
         "One of the required information missing from DiffieHellmanMessage token => " + token},
        {"upper-case hash", line(token + "\n" + uuid + "\n" + upper), false,
         "DiffieHellmanMessage message hash does not match " + upper + " , " + hash},
        {"CR before the line's LF", Velto::aes256EncryptHex(token + "\n" + uuid + "\n" + hash, key, "") + "\r\n",
         false, "Cannot decrypt token : "},
        {"not hexadecimal", "XYZ\n", false, "Cannot decrypt token : "},
        {"empty", "", false, "Cannot decrypt token : "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        OrvaneTest::LogCapture log;
        DiffieHellmanMessage message;
        // Here decode() is called on an empty message and reports through its return value, while
        // the test above goes through the constructor.
        EXPECT_EQ(message.decode(c.received, key), c.valid);
        if (c.valid) {
            EXPECT_EQ(message.token, token);
            EXPECT_EQ(message.uuid, uuid);
            EXPECT_EQ(message.hash, hash);
        }
        if (!c.logPrefix.empty()) {
            EXPECT_TRUE(log.has("DiffieHellman", Velto::DEBUG, c.logPrefix));
        }
    }
}

TEST(DiffieHellmanTest, LegacyPowerModulo)
{
    // The expected values follow from the modulus p = 2^64 - 59. A base above p must be reduced:
    // 2^64 - 1 gives 58. As p - 1 is -1 modulo p, its square is 1, but the product on the way
    // needs almost 128 bits, so plain 64-bit multiplication would give a wrong result.
    const std::uint64_t p = DiffieHellman<std::uint64_t>::modulus();
    struct Case {
        std::uint64_t base, exponent, expected;
    } cases[] = {
        {7, 0, 1},
        {7, 1, 7},
        {p, 5, 0},
        {0, 12345, 0},
        {2, 64, 59},  // 2^64 = p + 59
        {p - 1, 2, 1},
        {std::numeric_limits<std::uint64_t>::max(), 1, std::numeric_limits<std::uint64_t>::max() - p},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.base) + "^" + std::to_string(c.exponent));
        EXPECT_EQ(Velto::powMod(c.base, c.exponent), c.expected);
    }
}

// Plays both sides of one exchange for a number type: each side combines its own private key with
// the other's public key, and the results must be equal. It returns void because a fatal gtest
// assertion leaves the function with a bare return.
template <typename T>
void agreeOnTheSecret()
{
    DiffieHellman<T> agent;
    DiffieHellman<T> collector;
    EXPECT_NE(agent.getPrivateKey(), collector.getPrivateKey());
    EXPECT_TRUE(DiffieHellman<T>::acceptablePeer(collector.getPublicKey()));
    const T secret = agent.computeSharedSecret(collector.getPublicKey());
    EXPECT_EQ(secret, collector.computeSharedSecret(agent.getPublicKey()));
    EXPECT_EQ(agent.getSharedSecret(), secret);
    T parsed = 0;
    // Public keys travel as text, so writing and parsing one must give back the same number.
    ASSERT_TRUE(DiffieHellman<T>::parse(DiffieHellman<T>::toText(agent.getPublicKey()), parsed));
    EXPECT_EQ(parsed, agent.getPublicKey());
}

TEST(DiffieHellmanTest, BothVariantsAgreeOnTheSecretFromRandomExponents)
{
    agreeOnTheSecret<std::uint64_t>();
    agreeOnTheSecret<DiffieHellmanWide>();
    // Several fresh pairs are drawn, as every private key of the wide variant must exceed 64 bits;
    // an exponent from a single 64-bit draw would fail here.
    for (int i = 0; i < 8; ++i) {
        DiffieHellman<DiffieHellmanWide> pair;
        EXPECT_GT(pair.getPrivateKey(), DiffieHellmanWide(std::numeric_limits<std::uint64_t>::max()));
    }
    // A chosen small exponent is known: g^3 mod p.
    EXPECT_EQ(DiffieHellman<DiffieHellmanWide>(3).getPublicKey(), DiffieHellmanWide(8));
    // The generators differ: 2^3 = 8 for the wide variant and 5^3 = 125 for the 64-bit one, both
    // far below their modulus, so no reduction is involved.
    EXPECT_EQ(DiffieHellman<std::uint64_t>(3).getPublicKey(), 125u);
}

TEST(DiffieHellmanTest, PeerValuesOutsideTwoToPMinusTwoAndBadTextsAreRefused)
{
    using Wide = DiffieHellman<DiffieHellmanWide>;
    using Legacy = DiffieHellman<std::uint64_t>;
    // The values 0, 1 and p - 1 are refused because their powers are predictable: 0 stays 0, 1
    // stays 1, and p - 1 only alternates between 1 and p - 1. A secret made from them would not
    // depend on a hidden exponent in any useful way.
    const DiffieHellmanWide p = Wide::modulus();
    EXPECT_FALSE(Wide::acceptablePeer(0));
    EXPECT_FALSE(Wide::acceptablePeer(1));
    EXPECT_TRUE(Wide::acceptablePeer(2));
    EXPECT_TRUE(Wide::acceptablePeer(p - 2));
    EXPECT_FALSE(Wide::acceptablePeer(p - 1));
    EXPECT_FALSE(Wide::acceptablePeer(p));
    EXPECT_FALSE(Legacy::acceptablePeer(1));
    EXPECT_FALSE(Legacy::acceptablePeer(Legacy::modulus() - 1));
    EXPECT_TRUE(Legacy::acceptablePeer(Legacy::modulus() - 2));

    // Parsing checks the form and the width of the type, not the peer range: "0" parses, though
    // acceptablePeer(0) is false for the wide variant. A caller therefore needs both checks. 2^64
    // - 1 is the last value that fits the 64-bit type; 2^64 fits only the wide one.
    struct Case {
        std::string text;
        bool legacy, wide;
    } cases[] = {
        {"0", true, true},
        {"18446744073709551615", true, true},
        {"18446744073709551616", false, true},
        {std::string(309, '9'), false, false},  // above 2^1024 - 1
        {"-5", false, false},
        {"+5", false, false},
        {"12 3", false, false},
        {"", false, false},
        {"0x10", false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        std::uint64_t legacy = 0;
        DiffieHellmanWide wide = 0;
        EXPECT_EQ(Legacy::parse(c.text, legacy), c.legacy);
        EXPECT_EQ(Wide::parse(c.text, wide), c.wide);
    }
}

TEST(DiffieHellmanTest, ClosingKeyComesFromTheReplyTextAsReceived)
{
    const std::string mask = Velto::CipherDefaults::authExchangeMask;
    // The key is derived from the hash of the reply's characters. "0042" and "42" are the same
    // number but give different keys, so the text must not be parsed and written out again before
    // this step.
    EXPECT_EQ(Velto::closingExchangeKey("0042", mask), Velto::deriveKey(Velto::sha256Hex("0042"), 32, mask));
    EXPECT_NE(Velto::closingExchangeKey("0042", mask), Velto::closingExchangeKey("42", mask));
    EXPECT_EQ(Velto::closingExchangeKey("42", mask).size(), 64u);
}

}  // namespace
