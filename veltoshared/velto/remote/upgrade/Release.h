#pragma once
// A release of the agent as the manager announces it and as its signed metafile describes it, and
// the check of the metafile's signature.
//
// A metafile is a KEY=value text: PRODUCT_NAME, PRODUCT_NAME_STATIC, EXECUTABLE_NAME, VERSION,
// BUILD_DATE, the installer's digests SHA256 and/or SHA512, and last the "Verification-Code": the
// Base64 text of an RSA block (PKCS#1 v1.5, type 1) that holds the SHA-1 digest of the verification
// prefix followed by everything before "Verification-Code" (carriage returns removed). Only that
// signed text is read for the keys: nothing but white space may follow the code's line, a key may
// not be repeated, and at least one installer digest must be signed.
//
// The signer's public key and the verification prefix are the caller's (the agent keeps them as
// local-only settings). Plain values; any thread.
#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include <boost/filesystem/path.hpp>
#include <boost/property_tree/ptree_fwd.hpp>
#include <openssl/evp.h>

#include "velto/base/Version.h"
#include "velto/remote/upgrade/ReleaseSigner.h"

namespace Velto {

inline constexpr char verificationCodeKey[] = "Verification-Code";

// The release signer's public key (PEM SubjectPublicKeyInfo, RSA), loaded at construction.
class RSAPublicKey {
public:
    // Throws "Failed to cast input size.", "Failed to read key" or "Failed to load public key".
    explicit RSAPublicKey(const std::string& pem);
    ~RSAPublicKey();
    RSAPublicKey(const RSAPublicKey&) = delete;
    RSAPublicKey& operator=(const RSAPublicKey&) = delete;

    // The block the signature decrypts to; throws "Failed to verify input:" + OpenSSL's text.
    std::string decrypt(const std::string& signature) const;

private:
    EVP_PKEY* _key = nullptr;
    std::string _pem;
};

// The signed text and the code's value. Throws std::runtime_error when the code is missing or
// something other than white space follows its line.
std::pair<std::string, std::string> splitVerificationCode(const std::string& text);
// Throws when the code does not sign the text.
void checkVerificationCode(const std::string& signedText, const std::string& code, const RSAPublicKey& key,
                           const std::string& prefix);
// SHA-1 of prefix + text, 20 bytes.
std::string verificationDigest(const std::string& prefix, const std::string& text);

struct Release {
    std::string productName;
    std::string staticName;
    Version version{0, 0, 0};
    bool payloadValid = false;
    std::string statusMessage;
    std::string buildDate;
    std::string executableName;
    std::map<std::int32_t, std::string> metaHash;
    std::map<std::int32_t, std::string> payloadDigests;
    boost::filesystem::path metafilePath;
    boost::filesystem::path payloadPath;

    // Version, static name and metafile digests from the manager's release answer.
    void parse(const boost::property_tree::ptree& answer);
    // The release the signed metafile describes; std::runtime_error for every refusal.
    static std::shared_ptr<Release> verify(const std::string& metafile, const ReleaseSigner& signer);
    std::string describe() const;
    std::string uniqueIdentifier() const { return staticName + version.toString(); }
};

}  // namespace Velto
