/*
 * Fills Release objects from signed metafiles or from an answer already read into a property tree.
 * verify() is the checked path: splitVerificationCode() separates the text from its code,
 * checkVerificationCode() recovers the digest inside the code with the RSA public key and compares
 * it with one computed over prefix and text, and only then is the text parsed. parse() reads an
 * answer with no signature check. The signature steps report failure as std::runtime_error, which
 * Manifest::refresh() catches for each metafile.
 */
#include "velto/remote/upgrade/Release.h"

#include <algorithm>
#include <climits>
#include <sstream>
#include <stdexcept>

#include <boost/archive/iterators/dataflow_exception.hpp>
#include <boost/property_tree/ptree.hpp>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include "velto/base/common.h"
#include "velto/documents/ini_parser.h"
#include "velto/remote/upgrade/HashStore.h"

namespace Velto {

namespace {

// The length of a SHA-1 digest, which verificationDigest() returns as raw bytes, not hex.
constexpr std::size_t kDigestBytes = 20;

std::string lastOpenSSLError()
{
    char text[256] = {};
    // ERR_get_error() takes the oldest error off the thread's queue, so a second call would report
    // the next one.
    ERR_error_string_n(ERR_get_error(), text, sizeof text);
    return text;
}

bool isBlank(char c)
{
    // The characters are fixed, unlike those of isspace(), which depends on the locale and is
    // undefined for negative char values.
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

}  // namespace

RSAPublicKey::RSAPublicKey(const std::string& pem) : _pem(pem)
{
    // BIO_new_mem_buf() takes an int and reads a negative length as "up to the terminating zero",
    // so a larger size must not be cast.
    if (_pem.size() > static_cast<std::size_t>(INT_MAX)) {
        throw std::runtime_error("Failed to cast input size.");
    }
    BIO* bio = BIO_new_mem_buf(_pem.data(), static_cast<int>(_pem.size()));
    if (bio == nullptr) {
        throw std::runtime_error("Failed to read key");
    }
    _key = PEM_read_bio_PUBKEY(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    if (_key == nullptr || EVP_PKEY_base_id(_key) != EVP_PKEY_RSA) {
        // A constructor that throws gets no destructor call, so a key of another type is freed
        // here; EVP_PKEY_free() accepts null.
        EVP_PKEY_free(_key);
        _key = nullptr;
        throw std::runtime_error("Failed to load public key");
    }
}

RSAPublicKey::~RSAPublicKey()
{
    EVP_PKEY_free(_key);
}

// Recovers what the private key signed: RSA with the public key, then PKCS #1 v1.5 padding
// removed. No signature digest is set on the context, so OpenSSL returns the bare block, and
// checkVerificationCode() has to check its size and content.
std::string RSAPublicKey::decrypt(const std::string& signature) const
{
    EVP_PKEY_CTX* context = EVP_PKEY_CTX_new(_key, nullptr);
    // The buffer is at least as large as the key, which is the room OpenSSL may need; length goes
    // in as the capacity and comes out as the recovered size.
    std::string out(std::max<std::size_t>(signature.size(), static_cast<std::size_t>(EVP_PKEY_get_size(_key))), '\0');
    std::size_t length = out.size();
    const bool done = context != nullptr && EVP_PKEY_verify_recover_init(context) == 1 &&
                      EVP_PKEY_CTX_set_rsa_padding(context, RSA_PKCS1_PADDING) == 1 &&
                      EVP_PKEY_verify_recover(context, reinterpret_cast<unsigned char*>(out.data()), &length,
                                              reinterpret_cast<const unsigned char*>(signature.data()),
                                              signature.size()) == 1;
    EVP_PKEY_CTX_free(context);
    if (!done) {
        throw std::runtime_error("Failed to verify input:" + lastOpenSSLError());
    }
    out.resize(length);
    return out;
}

// Carriage returns are dropped before anything else, so the text that is hashed has bare line
// feeds whichever line ends the file uses. With K for verificationCodeKey, "A=1\r\nK = abc \n"
// gives the text "A=1\n" and the code "abc".
std::pair<std::string, std::string> splitVerificationCode(const std::string& metafile)
{
    std::string text = metafile;
    text.erase(std::remove(text.begin(), text.end(), '\r'), text.end());
    const std::size_t at = text.find(verificationCodeKey);
    if (at == std::string::npos) {
        throw std::runtime_error(std::string("No such node (") + verificationCodeKey + ")");
    }
    std::string signedText = text.substr(0, at);
    std::size_t position = at + sizeof(verificationCodeKey) - 1;
    while (position < text.size() && (text[position] == ' ' || text[position] == '\t')) {
        ++position;
    }
    if (position >= text.size() || text[position] != '=') {
        throw std::runtime_error("Invalid Verification-Code line");
    }
    const std::size_t lineEnd = text.find('\n', position);
    std::string code = text.substr(position + 1, lineEnd == std::string::npos ? std::string::npos : lineEnd - position - 1);
    // A code of blanks alone ends up empty: find_first_not_of() returns npos, and erasing npos
    // characters clears the string.
    code.erase(0, code.find_first_not_of(" \t"));
    code.erase(code.find_last_not_of(" \t") + 1);
    // The signature covers what is read: nothing may follow it.
    if (lineEnd != std::string::npos &&
        !std::all_of(text.begin() + static_cast<std::ptrdiff_t>(lineEnd), text.end(), isBlank)) {
        throw std::runtime_error("Text follows the Verification-Code: the metafile is refused");
    }
    return {signedText, code};
}

std::string verificationDigest(const std::string& prefix, const std::string& text)
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned length = 0;
    // Prefix and text are hashed as one stream with no separator: prefix "P" and text "ab" give
    // the digest of "Pab".
    EVP_MD_CTX* context = EVP_MD_CTX_new();
    const bool done = context != nullptr && EVP_DigestInit_ex(context, EVP_sha1(), nullptr) == 1 &&
                      EVP_DigestUpdate(context, prefix.data(), prefix.size()) == 1 &&
                      EVP_DigestUpdate(context, text.data(), text.size()) == 1 &&
                      EVP_DigestFinal_ex(context, digest, &length) == 1;
    EVP_MD_CTX_free(context);
    if (!done) {
        throw std::runtime_error("Failed to verify input:" + lastOpenSSLError());
    }
    return std::string(reinterpret_cast<const char*>(digest), length);
}

void checkVerificationCode(const std::string& signedText, const std::string& code, const RSAPublicKey& key,
                           const std::string& prefix)
{
    std::string signature;
    try {
        signature = base64Decode(code);
    } catch (const std::exception& e) {
        throw std::runtime_error(e.what());
    }
    const std::string block = key.decrypt(signature);
    if (block.size() != kDigestBytes) {
        throw std::runtime_error("Invalid Verfication-Code - Incorrect Size:" + code);
    }
    if (verificationDigest(prefix, signedText) != block) {
        throw std::runtime_error("Verification Code does not match - Corrupt or invalid file");
    }
}

void Release::parse(const boost::property_tree::ptree& answer)
{
    version = Version(answer.get<std::string>("version"));
    staticName = answer.get<std::string>("staticName");
    if (const auto hashes = answer.get_child_optional("metaHash")) {
        // The loops expect a list of objects such as {"SHA256": "..."}; the names of the elements
        // are ignored, and members of other kinds are passed over.
        for (const auto& element : *hashes) {
            for (const auto& member : element.second) {
                if (member.first == "SHA256") {
                    metaHash.emplace(SHA256, member.second.data());
                } else if (member.first == "SHA512") {
                    metaHash.emplace(SHA512, member.second.data());
                }
            }
        }
    }
}

std::shared_ptr<Release> Release::verify(const std::string& metafile, const ReleaseSigner& signer)
{
    try {
        const auto [signedText, code] = splitVerificationCode(metafile);
        const RSAPublicKey key(signer.publicKeyPem);
        checkVerificationCode(signedText, code, key, signer.verificationPrefix);

        // Only the signed text is read.
        boost::property_tree::ptree tree;
        std::istringstream stream(signedText);
        property_tree::read_ini(stream, tree, true);
        auto release = std::make_shared<Release>();
        release->productName = tree.get<std::string>("PRODUCT_NAME");
        release->staticName = tree.get<std::string>("PRODUCT_NAME_STATIC");
        // Manifest::find() compares names exactly, so a lookup must use the upper-case form made
        // here. Only a to z change, whatever the locale.
        std::transform(release->staticName.begin(), release->staticName.end(), release->staticName.begin(),
                       [](char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; });
        release->executableName = tree.get<std::string>("EXECUTABLE_NAME");
        release->version = Version(tree.get<std::string>("VERSION"));
        release->buildDate = tree.get<std::string>("BUILD_DATE");
        if (const auto digest = tree.get_optional<std::string>("SHA256")) {
            release->payloadDigests.emplace(SHA256, *digest);
        }
        if (const auto digest = tree.get_optional<std::string>("SHA512")) {
            release->payloadDigests.emplace(SHA512, *digest);
        }
        // Either digest may be absent, but not both: verifyPayload() would have nothing to find
        // the installer by.
        if (release->payloadDigests.empty()) {
            throw std::runtime_error("The metafile signs no digest of its installer");
        }
        return release;
    } catch (const boost::property_tree::ptree_error& e) {
        // A missing key surfaces as a ptree_error; rethrowing its text keeps property-tree types
        // away from callers.
        throw std::runtime_error(e.what());
    }
}

std::string Release::describe() const
{
    std::ostringstream text;
    text << "Product Name:" << productName << "\n"
         << "Static Name:" << staticName << "\n"
         << "PayLoad Valid: " << (payloadValid ? 1 : 0) << "\n"
         << "PayLoad Path: \"" << payloadPath.string() << "\"\n"
         << "Status Msg:" << statusMessage << "\n"
         << "Version: " << version.toString() << "\n"
         << "Orig ExecName: " << executableName << "\n"
         << "Unique Identifier: " << uniqueIdentifier() << "\n"
         << "BuildDate: " << buildDate << "\n"
         << "metaHash: \n";
    // The digests are printed without their kind, in key order: SHA-256 (1) comes before SHA-512
    // (2).
    for (const auto& entry : metaHash) {
        text << "\t" << entry.second << "\n";
    }
    text << "payLoadHash: \n";
    for (const auto& entry : payloadDigests) {
        text << "\t" << entry.second << "\n";
    }
    return text.str();
}

}  // namespace Velto
