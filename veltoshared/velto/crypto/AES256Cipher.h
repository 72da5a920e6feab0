#pragma once
// The agent's symmetric cipher: AES-256-GCM with a 16-byte IV, five fixed bytes of additional
// authenticated data and a 16-byte tag, over OpenSSL's EVP interface. It protects the authentication
// keys kept in the settings (through AES256CipherAuth), and it is the cipher of the authenticated-TLS
// exchange and of the INF export.
//
// Keys and IVs travel as hex text (either case accepted); results are upper-case hex. A plain text is
// zero-filled up to the next multiple of 32 bytes before it is encrypted, so the cipher text hides its
// exact length; decryption gives the zero fill back, and the text-level operations end the text at
// its first zero byte.
//
// Nothing here throws: a failure is written to the agent log (DEBUG, channel "---") and reported by an
// empty text, 0 or false. No key, plain text or cipher text is ever written to the log. Every call uses
// its own buffers and cipher context, so any thread may call these at any time.
#include <cstddef>
#include <string>
#include <vector>

namespace Velto {

namespace CipherDefaults {

// Fixed inputs of every encryption and decryption.
// The IV that stands in for an empty IV text. Only the INF export and the authenticated-TLS exchange
// rely on it (their peers decrypt without an IV); stored setting values always carry a random one.
extern const char* const defaultIv;          // 32 hex digits
extern const unsigned char aad[5];           // the additional authenticated data
constexpr std::size_t aadLength = sizeof(aad);

// Defaults of settings. Each of these is a local-only setting of the agent whose default is the value
// below; code takes the value from its setting and passes it in (deriveKey's mask, the legacy key of
// AES256DecryptCipher), never uses these directly. None of them is ever exported, sent or shown.
extern const char* const valueKeyMask;           // mask of the settings value key (from Config AgentKey)
extern const char* const legacyManagerAuthKey;   // key of the older stored form of the manager's auth key
extern const char* const legacyTLSAuthKey;       // key of the older stored form of destination TLS auth keys
extern const char* const legacyIv;               // IV of both older forms: empty, the default IV
extern const char* const infExportMask;          // mask of the INF export's password keys
extern const char* const installationKeyBase;    // 22-byte text behind the installation key of the INF export
extern const char* const authExchangeMask;       // mask of the authenticated-TLS exchange keys

}  // namespace CipherDefaults

// Byte level. Encrypts plainLength bytes into cipher (plainLength bytes) and the 16-byte tag; the
// result is the number of cipher bytes written, 0 on failure. key: 32 bytes, iv: 16 bytes.
int aes256GcmEncrypt(const unsigned char* plain, int plainLength, const unsigned char* aad, int aadLength,
                     const unsigned char* key, const unsigned char* iv, unsigned char* cipher,
                     unsigned char* tag);

// Byte level. Decrypts cipherLength bytes into plain and checks the 16-byte tag; the result is the
// number of plain bytes written, 0 on any failure (a tag that does not match included).
int aes256GcmDecrypt(const unsigned char* cipher, int cipherLength, const unsigned char* aad, int aadLength,
                     const unsigned char* tag, const unsigned char* key, const unsigned char* iv,
                     unsigned char* plain);

// Hex of the zero-filled cipher text followed by the hex of the tag (64k+32 digits); empty on failure.
// key: 64 hex digits; iv: 32 hex digits, or empty for the default IV.
std::string aes256EncryptHex(const std::string& plainText, const std::string& key, const std::string& iv);

// Inverse of aes256EncryptHex. On success `plain` holds every decrypted byte, the zero fill included;
// on failure it is left as it was.
bool aes256DecryptHex(const std::string& cipherText, const std::string& key, const std::string& iv,
                      std::vector<unsigned char>& plain);

// Whether aes256DecryptHex succeeds for these texts.
bool aes256CanDecryptHex(const std::string& cipherText, const std::string& key, const std::string& iv);

// A key of n bytes (2n upper-case hex digits) from the first n characters of text (zero bytes past its
// end), each added to the matching byte of the hex mask modulo 256. Empty for an empty text, n outside
// 1 to 32, a mask shorter than 2n digits or a mask that is not hex.
std::string deriveKey(const std::string& text, std::size_t n, const std::string& mask);

}  // namespace Velto

// The decrypted text up to its first zero byte; empty on failure.
std::string AES256DecryptCipher(const std::string& cipherText, const std::string& key, const std::string& iv);
