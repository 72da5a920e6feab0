#include "velto/crypto/PasswordAuth.h"

#include <atomic>
#include <iterator>
#include <stdexcept>

#include <boost/algorithm/hex.hpp>
#include <boost/numeric/conversion/cast.hpp>
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include "velto/base/Log.h"

namespace {

Velto::log::Logger lg("---");

// The text form is secret: only the reason is logged.
constexpr const char* hidden = "<hidden>";

// Hex digits of the largest signed 32-bit number, 7FFFFFFF.
constexpr std::size_t maxIterationDigits = 8;

// The highest iteration count a stored hash may carry; one with more is not valid and never run.
constexpr int maxIterations = 10000000;

std::atomic<int> newHashIterationCount{PasswordAuth::defaultIterations};

std::string pbkdf2(const EVP_MD* digest, std::size_t length, int iterations, const std::string& salt,
                   const std::string& password)
{
    int passwordLength = 0;
    int saltLength = 0;
    try {
        passwordLength = boost::numeric_cast<int>(password.size());
        saltLength = boost::numeric_cast<int>(salt.size());
    } catch (const boost::numeric::positive_overflow& e) {
        VELTO_LOG(lg, ERROR) << "Positive overflow: Casting size_t to int. " << e.what();
        return std::string();
    }
    std::vector<unsigned char> derived(length);
    if (PKCS5_PBKDF2_HMAC(password.data(), passwordLength, reinterpret_cast<const unsigned char*>(salt.data()),
                          saltLength, iterations, digest, static_cast<int>(length), derived.data()) != 1) {
        return std::string();
    }
    std::string hex;
    hex.reserve(2 * length);
    boost::algorithm::hex(derived.begin(), derived.end(), std::back_inserter(hex));
    OPENSSL_cleanse(derived.data(), derived.size());
    return hex;
}

// Whether two texts of hex digits name the same bytes, whatever the case of their letters: a stored
// key may have been written in lower case by another tool, while the derivation writes upper case.
// Setting the 0x20 bit maps A-F onto a-f and leaves the digits as they are; the differences are
// gathered over every character, so the time does not tell where the texts part.
bool hexEqualsInConstantTime(const std::string& a, const std::string& b)
{
    if (a.size() != b.size()) {
        return false;
    }
    unsigned char difference = 0;
    for (std::size_t i = 0; i < a.size(); ++i) {
        difference |= static_cast<unsigned char>((a[i] | 0x20) ^ (b[i] | 0x20));
    }
    return difference == 0;
}

}  // namespace

const std::vector<PasswordAuth::HashType> PasswordAuth::hashTypes = {
    {PBKDF2_SHA3_512, "PBKDF2_SHA3_512", 64,
     [](int iterations, const std::string& salt, const std::string& password) {
         return pbkdf2(EVP_sha3_512(), 64, iterations, salt, password);
     }},
    {PBKDF2_SHA3_256, "PBKDF2_SHA3_256", 32,
     [](int iterations, const std::string& salt, const std::string& password) {
         return pbkdf2(EVP_sha3_256(), 32, iterations, salt, password);
     }},
};

int PasswordAuth::newHashIterations()
{
    return newHashIterationCount.load();
}

void PasswordAuth::setNewHashIterations(int count)
{
    newHashIterationCount.store(count);
}

PasswordAuth::PasswordAuth() = default;

PasswordAuth::PasswordAuth(const std::string& password)
    : type(PBKDF2_SHA3_512), iterations(newHashIterations())
{
    const HashType& hashType = hashTypes[static_cast<std::size_t>(type)];
    salt = genRandHexString(hashType.length);
    // Without a salt (the generator failed) the hash could never be read back: leave it not valid
    // rather than store something the login can no longer check.
    if (salt.empty()) {
        clear();
        return;
    }
    key = hashType.derive(iterations, salt, password);
    if (key.empty()) {
        clear();
        return;
    }
    valid = true;
}

void PasswordAuth::clear()
{
    type = 0;
    salt.clear();
    key.clear();
    iterations = 0;
    valid = false;
}

std::string PasswordAuth::serialize() const
{
    if (!valid) {
        return std::string();
    }
    static const char digits[] = "0123456789ABCDEF";
    std::string iterationsHex;
    for (unsigned int count = static_cast<unsigned int>(iterations); count != 0 || iterationsHex.empty();
         count /= 16) {
        iterationsHex.insert(iterationsHex.begin(), digits[count % 16]);
    }
    return std::string(1, digits[type]) + salt + key + iterationsHex;
}

bool PasswordAuth::isValidSerializedString(const std::string& text)
{
    if (text.empty() || text.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos) {
        VELTO_LOG(lg, DEBUG) << "PasswordAuth::isValidSerializedString: Empty or invalid string" << hidden;
        return false;
    }
    const std::size_t typeNumber = std::stoul(text.substr(0, 1), nullptr, 16);
    if (typeNumber >= hashTypes.size()) {
        VELTO_LOG(lg, DEBUG) << "PasswordAuth::isValidSerializedString: Invalid type" << hidden;
        return false;
    }
    const std::size_t n = hashTypes[typeNumber].length;
    if (text.size() < 4 * n + 2 || text.size() > 4 * n + 1 + maxIterationDigits) {
        VELTO_LOG(lg, DEBUG) << "PasswordAuth::isValidSerializedString: Invalid length" << hidden;
        return false;
    }
    return true;
}

void PasswordAuth::SetFromString(const std::string& text)
{
    clear();
    if (!isValidSerializedString(text)) {
        VELTO_LOG(lg, ERROR) << "PasswordAuth::SetFromString: Serialized string not valid";
        return;
    }
    const int typeNumber = std::stoi(text.substr(0, 1), nullptr, 16);
    const std::size_t n = hashTypes[static_cast<std::size_t>(typeNumber)].length;
    int iterationCount = 0;
    try {
        iterationCount = std::stoi(text.substr(1 + 4 * n), nullptr, 16);
    } catch (const std::out_of_range&) {
        // A count above 7FFFFFFF: the text is not a hash this program could have written.
        VELTO_LOG(lg, ERROR) << "PasswordAuth::SetFromString: Serialized string not valid";
        return;
    }
    if (iterationCount > maxIterations) {
        // A planted hash with a huge count would hold a console thread for minutes at every login.
        VELTO_LOG(lg, ERROR) << "PasswordAuth::SetFromString: Serialized string not valid";
        return;
    }
    type = typeNumber;
    salt = text.substr(1, 2 * n);
    key = text.substr(1 + 2 * n, 2 * n);
    iterations = iterationCount;
    valid = true;
}

bool PasswordAuth::matches(const std::string& password) const
{
    if (!valid) {
        return false;
    }
    const std::string derived = hashTypes[static_cast<std::size_t>(type)].derive(iterations, salt, password);
    return !derived.empty() && hexEqualsInConstantTime(derived, key);
}
