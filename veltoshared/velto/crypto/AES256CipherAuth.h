#pragma once
// One encrypted setting value: a random IV, the cipher text and the tag, all in hex. Made either from a
// plain value and a key (encrypts it under a fresh random IV) or from a stored value and a key
// (decrypts it). The stored form is the IV's 32 hex digits followed by the hex cipher text and tag of
// aes256EncryptHex, 128 digits at least.
//
// A plain value type, used by one thread at a time. It never throws; a failure leaves an object that
// is not valid and holds no IV, plain text or cipher text.
#include <string>

class AES256CipherAuth {
public:
    // fromSerialized false: encrypt `text` under `key`; true: parse `text` as a stored value and
    // decrypt it with `key`. key: 64 hex digits.
    AES256CipherAuth(const std::string& text, const std::string& key, bool fromSerialized);

    bool isValid() const { return valid; }
    // The plain value; empty when not valid.
    std::string getPlainText() const;
    // The stored form, IV followed by cipher text and tag; empty when not valid.
    std::string serialize() const;
    void clear();

    // Whether the text looks like a stored value: at least 128 characters, all hex digits.
    static bool isValidSerializedString(const std::string& text);

private:
    std::string iv;
    std::string plainText;
    std::string cipherText;
    std::string key;
    bool valid = false;
};
