#pragma once
// The web console's administrator password, kept only as a salted PBKDF2 hash in one hex text:
// type digit, salt, derived key and iteration count ("AccessKeyAuth"). Made when the administrator sets
// a password, read back to check a typed one, and checked by the settings schema.
//
// A plain value, used by one thread at a time. The hash-type table is built before the program's
// threads start and only read afterwards.
#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "velto/crypto/RandomHex.h"

class PasswordAuth {
public:
    enum HashTypeIndex { PBKDF2_SHA3_512 = 0, PBKDF2_SHA3_256 = 1 };

    // One entry of the hash-type table; its position in the table is its type number.
    struct HashType {
        int type;
        std::string name;
        std::size_t length;  // bytes of the derived key (and of the salt drawn for it)
        // (iterations, salt text, password text) -> derived key as 2 * length upper-case hex digits,
        // or the empty text when the derivation fails.
        std::function<std::string(int, const std::string&, const std::string&)> derive;
    };
    static const std::vector<HashType> hashTypes;

    static constexpr int defaultIterations = 100500;

    // The iteration count of new hashes: defaultIterations unless a test lowered it. A hash read back
    // keeps the count stored in it.
    static int newHashIterations();
    // For tests only: sets the count of new hashes (a positive number); defaultIterations restores it.
    static void setNewHashIterations(int count);

    // An empty object that is not valid.
    PasswordAuth();
    // A new hash of the password: type 0, a fresh random salt, newHashIterations() iterations.
    explicit PasswordAuth(const std::string& password);

    void clear();
    // The text form; empty when not valid.
    std::string serialize() const;
    // Whether the text has the shape of a text form (hex digits, a known type, a fitting length).
    static bool isValidSerializedString(const std::string& text);
    // Reads a text form; a text that does not fit, or whose iteration count passes 10,000,000, leaves the
    // object cleared and not valid (so no such count is ever run).
    void SetFromString(const std::string& text);
    // Whether the password gives the stored key (compared in constant time, its hex letters in
    // either case).
    bool matches(const std::string& password) const;

    int getType() const { return type; }
    bool isValid() const { return valid; }

private:
    std::string key;
    std::string salt;
    int type = 0;
    int iterations = 0;
    bool valid = false;
};
