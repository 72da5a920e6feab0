/*
 * Turns texts into authenticated hex cipher texts and back in two layers. The lower pair drives
 * OpenSSL on raw buffers; the upper pair checks lengths, decodes hex, fills or splits the buffers
 * and calls the lower pair with the same fixed additional data in both directions. Both directions
 * have to agree on that data, the IV length, the fill and the place of the tag, because a change
 * on one side alone makes decryption fail. deriveKey stands apart: it produces key text in the hex
 * form the upper pair takes as its key.
 */
#include "velto/crypto/AES256Cipher.h"

#include <algorithm>
#include <iterator>
#include <limits>
#include <memory>

#include <boost/algorithm/hex.hpp>
#include <openssl/evp.h>

#include "velto/base/Log.h"

namespace {
Velto::log::Logger lg("---");
}

namespace Velto {

namespace CipherDefaults {

// Its 32 digits decode to 16 bytes, which has to stay equal to ivLength because the EVP calls read
// that many bytes from the decoded buffer.
const char* const defaultIv = "E23C8C4146B41188E976EFF6B390612F";
// Single characters rather than a string literal, so there is no terminating zero and sizeof gives
// 5. These bytes enter the tag: a cipher text made with other bytes no longer decrypts.
const unsigned char aad[5] = {'v', 'e', 'l', 't', 'o'};

// 64 digits cover the largest n that deriveKey accepts (32 bytes); a shorter mask would make it
// give an empty key for large n.
const char* const valueKeyMask = "2D1055F9C0DDD12DFBE3DA94CCC5A0D117D11EF3216825578F183EF1CD1CDB3A";
const char* const legacyManagerAuthKey = "7722BF4B11527B7C3CF65902C7769F83009C95BBBC4D7631913803D282FCFB7B";
const char* const legacyTLSAuthKey = "7062DBDBC2825B64176B585B71FFDF727487A3B1629D01BC331EB5A09D7A5FEF";
const char* const legacyIv = "";
const char* const infExportMask = "296213FE9CA616F783EDC6F9917659F0B799288A29B65BA409E356BBF6E3D6DA";
const char* const installationKeyBase = "vOr7q2KcW9xTz4LmQe8bNa";
const char* const authExchangeMask = "FE9D92F20CBD1F0ED50D8F68B1B31C8E103AD9824F2ADC36A2F5A58266DF9541";

}  // namespace CipherDefaults

namespace {

// The hex lengths count digits, the others bytes: 64 digits are the 32 bytes of an AES-256 key, 32
// digits the 16 bytes of ivLength.
constexpr std::size_t keyHexLength = 64;
constexpr std::size_t ivHexLength = 32;
constexpr int ivLength = 16;
constexpr int tagLength = 16;
// Serves two purposes: the fill unit in bytes when encrypting, and the divisor for the number of
// hex digits when decrypting.
constexpr std::size_t blockLength = 32;

struct CipherContextFree {
    void operator()(EVP_CIPHER_CTX* context) const { EVP_CIPHER_CTX_free(context); }
};
using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, CipherContextFree>;

// Decodes hex text into bytes. On a bad digit, logs the decoder's complaint (never the text) and
// gives false.
bool decodeHex(const std::string& hex, std::vector<unsigned char>& bytes)
{
    // Decoding goes into a local vector that is swapped in only at the end, so the caller's vector
    // is unchanged when a bad digit turns up halfway.
    std::vector<unsigned char> decoded;
    decoded.reserve(hex.size() / 2);
    try {
        boost::algorithm::unhex(hex.begin(), hex.end(), std::back_inserter(decoded));
    } catch (const boost::algorithm::non_hex_input&) {
        VELTO_LOG(lg, DEBUG) << "Error decoding hex: " << "character is not a hex digit";
        return false;
    } catch (const boost::algorithm::not_enough_input&) {
        VELTO_LOG(lg, DEBUG) << "Error decoding hex: " << "odd number of hex digits";
        return false;
    }
    bytes.swap(decoded);
    return true;
}

std::string encodeHex(const unsigned char* bytes, std::size_t length)
{
    std::string hex;
    hex.reserve(2 * length);
    boost::algorithm::hex(bytes, bytes + length, std::back_inserter(hex));
    return hex;
}

// An empty IV passes the callers' length checks on purpose and is replaced here, so encryption and
// decryption pick the same default.
bool decodeIv(const std::string& iv, std::vector<unsigned char>& bytes)
{
    return decodeHex(iv.empty() ? std::string(CipherDefaults::defaultIv) : iv, bytes);
}

}  // namespace

// The EVP calls depend on their order: cipher, IV length, key and IV, additional data, text,
// final, tag. The context is freed on every return path by its smart pointer.
int aes256GcmEncrypt(const unsigned char* plain, int plainLength, const unsigned char* aad, int aadLength,
                     const unsigned char* key, const unsigned char* iv, unsigned char* cipher,
                     unsigned char* tag)
{
    CipherContext context(EVP_CIPHER_CTX_new());
    if (!context) {
        VELTO_LOG(lg, DEBUG) << "Error, failed to create EVP cipher contect.";
        return 0;
    }
    if (EVP_EncryptInit_ex(context.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1) {
        VELTO_LOG(lg, DEBUG) << "Error, failed to initialize encryption operation.";
        return 0;
    }
    // GCM assumes a 12-byte IV unless told otherwise, so the length has to be set after the cipher
    // is chosen and before the IV is handed over.
    if (EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_SET_IVLEN, ivLength, nullptr) != 1) {
        VELTO_LOG(lg, DEBUG) << "Error, failed to set IV length.";
        return 0;
    }
    // The null cipher argument keeps the algorithm chosen above and supplies only key and IV.
    if (EVP_EncryptInit_ex(context.get(), nullptr, nullptr, key, iv) != 1) {
        VELTO_LOG(lg, DEBUG) << "Error, failed to initialize key and IV.";
        return 0;
    }
    int length = 0;
    // A null output buffer marks the input as additional data: it is authenticated but produces no
    // output. It has to come before any text.
    if (EVP_EncryptUpdate(context.get(), nullptr, &length, aad, aadLength) != 1) {
        VELTO_LOG(lg, DEBUG) << "Error, failed to provide AAD data.";
        return 0;
    }
    if (EVP_EncryptUpdate(context.get(), cipher, &length, plain, plainLength) != 1) {
        VELTO_LOG(lg, DEBUG) << "Error, failed to obtain encrypted output.";
        return 0;
    }
    int written = length;
    // GCM works as a stream, so this adds no bytes to the output; it completes the tag, which can
    // be fetched only afterwards.
    if (EVP_EncryptFinal_ex(context.get(), cipher + written, &length) != 1) {
        VELTO_LOG(lg, DEBUG) << "Error, failed to finalize encryption.";
        return 0;
    }
    written += length;
    if (EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_GET_TAG, tagLength, tag) != 1) {
        VELTO_LOG(lg, DEBUG) << "Error, failed to get tag.";
        return 0;
    }
    return written;
}

// Plain bytes are written before the tag has been checked, so after a result of 0 the contents of
// plain must be discarded. An empty cipher text also gives 0, even with a matching tag.
int aes256GcmDecrypt(const unsigned char* cipher, int cipherLength, const unsigned char* aad, int aadLength,
                     const unsigned char* tag, const unsigned char* key, const unsigned char* iv,
                     unsigned char* plain)
{
    CipherContext context(EVP_CIPHER_CTX_new());
    if (!context) {
        VELTO_LOG(lg, DEBUG) << "Error, failed to create EVP cipher contect.";
        return 0;
    }
    if (EVP_DecryptInit_ex(context.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1) {
        VELTO_LOG(lg, DEBUG) << "Error, failed to initialize decryption operation.";
        return 0;
    }
    if (EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_SET_IVLEN, ivLength, nullptr) != 1) {
        VELTO_LOG(lg, DEBUG) << "Error, failed to set IV length.";
        return 0;
    }
    if (EVP_DecryptInit_ex(context.get(), nullptr, nullptr, key, iv) != 1) {
        VELTO_LOG(lg, DEBUG) << "Error, failed to initialize key and IV.";
        return 0;
    }
    int length = 0;
    if (EVP_DecryptUpdate(context.get(), nullptr, &length, aad, aadLength) != 1) {
        VELTO_LOG(lg, DEBUG) << "Error, failed to provide AAD data.";
        return 0;
    }
    if (EVP_DecryptUpdate(context.get(), plain, &length, cipher, cipherLength) != 1) {
        VELTO_LOG(lg, DEBUG) << "Error, failed to obtain plaintext output.";
        return 0;
    }
    int written = length;
    // The control call takes a non-const buffer; it only reads the expected tag.
    if (EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_SET_TAG, tagLength, const_cast<unsigned char*>(tag)) != 1) {
        VELTO_LOG(lg, DEBUG) << "Error, failed to set expected tag.";
        return 0;
    }
    // This is where the tag is compared. A mismatch, from a wrong key, IV or additional data or
    // from altered cipher text, ends here without a log line; aes256DecryptHex logs the failure.
    if (EVP_DecryptFinal_ex(context.get(), plain + written, &length) <= 0) {
        return 0;
    }
    return written + length;
}

// Worked sizes: a text of 20 characters is filled to 32 bytes, giving 64 cipher digits plus 32 tag
// digits, 96 in all. One of 33 characters is filled to 64 bytes and gives 160 digits.
std::string aes256EncryptHex(const std::string& plainText, const std::string& key, const std::string& iv)
{
    // An empty text would need no fill and encrypt to 0 bytes, which could not be told from a
    // failure.
    if (plainText.empty()) {
        VELTO_LOG(lg, DEBUG) << "Empty plaintext is given.";
        return std::string();
    }
    if (key.size() != keyHexLength) {
        VELTO_LOG(lg, DEBUG) << "Key length is different from " << keyHexLength << " bytes.";
        return std::string();
    }
    if (!iv.empty() && iv.size() != ivHexLength) {
        VELTO_LOG(lg, DEBUG) << "IV length is different from " << ivHexLength << " bytes.";
        return std::string();
    }
    std::vector<unsigned char> keyBytes;
    std::vector<unsigned char> ivBytes;
    if (!decodeHex(key, keyBytes) || !decodeIv(iv, ivBytes)) {
        return std::string();
    }
    // Zero fill up to the next multiple of 32 bytes; a length already on the boundary stays.
    const std::size_t bufferLength = (plainText.size() + blockLength - 1) / blockLength * blockLength;
    if (bufferLength > static_cast<std::size_t>(std::numeric_limits<int>::max())) {
        VELTO_LOG(lg, DEBUG) << "AES256 encryption operation failed.";
        return std::string();
    }
    // The fill is not marked in any way, so a text that itself contains a zero byte is cut there
    // by AES256DecryptCipher.
    std::vector<unsigned char> buffer(bufferLength, 0);
    std::copy(plainText.begin(), plainText.end(), buffer.begin());
    std::vector<unsigned char> cipher(bufferLength);
    unsigned char tag[tagLength];
    const int written = aes256GcmEncrypt(buffer.data(), static_cast<int>(bufferLength), CipherDefaults::aad,
                                         static_cast<int>(CipherDefaults::aadLength), keyBytes.data(),
                                         ivBytes.data(), cipher.data(), tag);
    if (written != static_cast<int>(bufferLength)) {
        VELTO_LOG(lg, DEBUG) << "AES256 encryption operation failed.";
        return std::string();
    }
    return encodeHex(cipher.data(), cipher.size()) + encodeHex(tag, tagLength);
}

bool aes256DecryptHex(const std::string& cipherText, const std::string& key, const std::string& iv,
                      std::vector<unsigned char>& plain)
{
    if (cipherText.empty()) {
        VELTO_LOG(lg, DEBUG) << "Empty ciphertext length.";
        return false;
    }
    // Together with the check for empty text this guarantees at least 32 digits, so the
    // subtraction that finds the tag cannot wrap below zero.
    if (cipherText.size() % blockLength != 0) {
        VELTO_LOG(lg, DEBUG) << "Invalid ciphertext length.";
        return false;
    }
    if (key.size() != keyHexLength) {
        VELTO_LOG(lg, DEBUG) << "Key length is different from " << keyHexLength << " bytes.";
        return false;
    }
    if (!iv.empty() && iv.size() != ivHexLength) {
        VELTO_LOG(lg, DEBUG) << "iv is different from " << ivHexLength << " bytes.";
        return false;
    }
    std::vector<unsigned char> keyBytes;
    std::vector<unsigned char> ivBytes;
    if (!decodeHex(key, keyBytes) || !decodeIv(iv, ivBytes)) {
        return false;
    }
    // The tag is always the last 32 digits: for a text of 96 digits it starts at 64, leaving 32
    // cipher bytes.
    const std::size_t tagStart = cipherText.size() - 2 * tagLength;
    std::vector<unsigned char> cipher;
    std::vector<unsigned char> tag;
    if (!decodeHex(cipherText.substr(0, tagStart), cipher) || !decodeHex(cipherText.substr(tagStart), tag)) {
        return false;
    }
    if (cipher.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) {
        VELTO_LOG(lg, DEBUG) << "AES256 decryption operation failed. ";
        return false;
    }
    // Decrypts into a separate buffer, so unauthenticated bytes never reach the caller's vector.
    std::vector<unsigned char> decrypted(cipher.size());
    const int written = aes256GcmDecrypt(cipher.data(), static_cast<int>(cipher.size()), CipherDefaults::aad,
                                         static_cast<int>(CipherDefaults::aadLength), tag.data(), keyBytes.data(),
                                         ivBytes.data(), decrypted.data());
    // Also catches a text of exactly 32 digits, which is a tag with no cipher bytes.
    if (written < 1) {
        VELTO_LOG(lg, DEBUG) << "AES256 decryption operation failed. ";
        return false;
    }
    plain.swap(decrypted);
    return true;
}

// Performs the whole decryption and drops the result, so it costs as much as aes256DecryptHex.
bool aes256CanDecryptHex(const std::string& cipherText, const std::string& key, const std::string& iv)
{
    std::vector<unsigned char> plain;
    return aes256DecryptHex(cipherText, key, iv, plain);
}

// For text "AB", n 2 and mask "01FF": 0x41 + 0x01 = 0x42 and 0x42 + 0xFF = 0x141, kept as 0x41, so
// the result is "4241". Characters past n are ignored. Only n = 32 gives the 64 digits the
// encryption functions require.
std::string deriveKey(const std::string& text, std::size_t n, const std::string& mask)
{
    if (text.empty() || n < 1 || n > 32 || mask.size() < 2 * n) {
        return std::string();
    }
    std::vector<unsigned char> bytes(n, 0);
    std::copy_n(text.begin(), std::min(text.size(), n), bytes.begin());
    std::vector<unsigned char> maskBytes;
    if (!decodeHex(mask.substr(0, 2 * n), maskBytes)) {
        return std::string();
    }
    // The cast drops the carry of each sum; it does not spill into the neighbouring byte.
    for (std::size_t i = 0; i < n; ++i) {
        bytes[i] = static_cast<unsigned char>(bytes[i] + maskBytes[i]);
    }
    return encodeHex(bytes.data(), bytes.size());
}

}  // namespace Velto

std::string AES256DecryptCipher(const std::string& cipherText, const std::string& key, const std::string& iv)
{
    std::vector<unsigned char> plain;
    if (!Velto::aes256DecryptHex(cipherText, key, iv, plain)) {
        VELTO_LOG(lg, DEBUG) << "AES256DecryptCipher: Cannot decrypt the cipher";
        return std::string();
    }
    // A text that filled its block exactly has no zero byte; find then gives the end and the whole
    // buffer is kept.
    const auto end = std::find(plain.begin(), plain.end(), static_cast<unsigned char>(0));
    return std::string(plain.begin(), end);
}
