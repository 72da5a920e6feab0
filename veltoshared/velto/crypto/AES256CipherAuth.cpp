/*
 * Pairs a secret value with the IV it was encrypted under, so both can be stored as one hex text.
 * The constructor works in either direction and sets valid only as its last step; the accessors
 * check that flag, so a failed object yields empty texts.
 */
#include "velto/crypto/AES256CipherAuth.h"

#include "velto/crypto/AES256Cipher.h"
#include "velto/base/Log.h"
#include "velto/crypto/RandomHex.h"

namespace {

Velto::log::Logger lg("---");

constexpr std::size_t ivHexLength = 32;
// 32 IV digits, 64 for the smallest filled cipher text (32 bytes) and 32 for the tag.
constexpr std::size_t minimumSerializedLength = 128;
constexpr std::size_t ivBytes = 16;

// The text may be a secret (a plain key read where a stored form was expected): never logged.
constexpr const char* hidden = "<hidden>";

}  // namespace

AES256CipherAuth::AES256CipherAuth(const std::string& text, const std::string& encryptionKey, bool fromSerialized)
    : key(encryptionKey)
{
    if (!fromSerialized) {
        plainText = text;
        iv = genRandHexString(ivBytes);
        // Without a random IV there is no stored form: an empty IV would mean the fixed default one.
        if (!iv.empty()) {
            cipherText = Velto::aes256EncryptHex(plainText, key, iv);
        }
        if (cipherText.empty()) {
            clear();
            VELTO_LOG(lg, DEBUG) << "AES256CipherAuth: Couldn't encrypt - invalid encryption key";
            return;
        }
        valid = true;
        return;
    }
    if (!isValidSerializedString(text)) {
        VELTO_LOG(lg, DEBUG) << "AES256CipherAuth: Invalid serialized string: " << hidden;
        return;
    }
    // Splits at the fixed IV width, the reverse of the concatenation in serialize.
    iv = text.substr(0, ivHexLength);
    cipherText = text.substr(ivHexLength);
    plainText = AES256DecryptCipher(cipherText, key, iv);
    // An empty result can be treated as failure because encryption refuses empty texts.
    if (plainText.empty()) {
        clear();
        VELTO_LOG(lg, DEBUG) << "AES256CipherAuth: Couldn't decrypt - Invalid encryption key.";
        return;
    }
    valid = true;
}

std::string AES256CipherAuth::getPlainText() const
{
    return valid ? plainText : std::string();
}

std::string AES256CipherAuth::serialize() const
{
    return valid ? iv + cipherText : std::string();
}

// The key goes too, so a cleared object cannot encrypt or decrypt again.
void AES256CipherAuth::clear()
{
    iv.clear();
    plainText.clear();
    cipherText.clear();
    key.clear();
    valid = false;
}

bool AES256CipherAuth::isValidSerializedString(const std::string& text)
{
    if (text.size() >= minimumSerializedLength &&
        text.find_first_not_of("0123456789abcdefABCDEF") == std::string::npos) {
        return true;
    }
    VELTO_LOG(lg, DEBUG) << "AES256CipherAuth::isValidSerializedString: Invalid IV or Cipher: " << hidden;
    return false;
}
