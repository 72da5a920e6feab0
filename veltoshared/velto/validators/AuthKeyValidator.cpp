/*
 * Checks authentication keys for length and for characters outside the permitted set, and throws
 * ValidationException at the first broken rule. AuthKeyValidator first recovers the plain key into
 * a local string and judges that, so value itself stays as it was given, while KOVAuthKeyValidator
 * judges value directly. Both test the length before the characters, share one character search
 * and one rule text, and log a failure before throwing it.
 */
#include "velto/validators/AuthKeyValidator.h"

#include <boost/regex.hpp>

#include "velto/crypto/AES256Cipher.h"
#include "velto/crypto/AES256CipherAuth.h"
#include "velto/base/Log.h"

namespace Velto {

namespace {

Velto::log::Logger lg("---");

const char* const kHidden = "<hidden>";

// Any character a key may not hold. Compiled in POSIX basic syntax, where a backslash inside the
// brackets is an ordinary character (and so allowed in keys).
const std::string& invalidKeyCharacters()
{
    static const std::string pattern = "[^A-Za-z0-9~!@$%\\^*\\(\\)_+=`\\-]";
    return pattern;
}

bool holdsInvalidCharacter(const std::string& key)
{
    // The bracket set is negated, so a single match anywhere means a refused character: "abcd
    // efgh" matches at its space. The expression is built anew on each call; only the pattern text
    // is kept.
    const boost::regex expression(invalidKeyCharacters(), boost::regex::basic | boost::regex::no_except);
    return boost::regex_search(key, expression);
}

const std::string kCharacterRule = "[ ] { } # | , . ? : ' <SPACE> \" /; not permitted : ";

}  // namespace

AuthKeyValidator::AuthKeyValidator(const std::string& valueKey, const std::string& legacyKey,
                                   const std::string& legacyIv)
    : _valueKey(valueKey), _legacyKey(legacyKey), _legacyIv(legacyIv)
{
}

void AuthKeyValidator::validate()
{
    // The key as the administrator gave it: the stored value decrypted, when it decrypts.
    std::string key;
    // The order settles which stored form wins: first the one under _valueKey, then the older one
    // under _legacyKey and _legacyIv. Text that neither decrypts is taken as the plain key. The
    // limits below therefore count the characters of the recovered key, not of the stored text.
    const AES256CipherAuth stored(value, _valueKey, true);
    if (stored.isValid()) {
        key = stored.getPlainText();
    } else if (aes256CanDecryptHex(value, _legacyKey, _legacyIv)) {
        key = AES256DecryptCipher(value, _legacyKey, _legacyIv);
    } else {
        key = value;
    }

    // Both bounds are inclusive: 8 and 4096 characters pass, 7 and 4097 fail. An empty key has to
    // be refused here, because the character search finds nothing invalid in it.
    if (key.size() < _minimumLength || key.size() > _maximumLength) {
        const std::string message = "AuthKeyValidator: Invalid key : Authkey must be 8-4096 characters long";
        VELTO_LOG(lg, ERROR) << message;
        throw ValidationException(message);
    }
    bool invalid = false;
    // boost::regex_error derives from std::runtime_error, so its handler must stand first; in the
    // other order the general handler would take both.
    try {
        invalid = holdsInvalidCharacter(key);
    } catch (const boost::regex_error& e) {
        const std::string message =
            std::string("AuthKeyValidator: Invalid authkey : threw regex_error : ") + kHidden + " : " + e.what();
        VELTO_LOG(lg, ERROR) << message;
        throw ValidationException(message);
    } catch (const std::runtime_error& e) {
        const std::string message =
            std::string("AuthKeyValidator: Invalid authkey : threw runtime_error : ") + kHidden + " : " + e.what();
        VELTO_LOG(lg, ERROR) << message;
        throw ValidationException(message);
    }
    if (invalid) {
        const std::string message = "AuthKeyValidator: Invalid authkey : " + kCharacterRule + kHidden;
        VELTO_LOG(lg, ERROR) << message;
        throw ValidationException(message);
    }
}

void KOVAuthKeyValidator::validate()
{
    // Nothing is decrypted here, so a key given in encrypted form would be measured and searched
    // as it stands.
    if (value.size() < 8 || value.size() > 4096) {
        const std::string message = "KOVAuthKeyValidator: Invalid key : Apikey must be 8-4096 characters long";
        VELTO_LOG(lg, ERROR) << message;
        throw ValidationException(message);
    }
    bool invalid = false;
    try {
        invalid = holdsInvalidCharacter(value);
    } catch (const boost::regex_error& e) {
        VELTO_LOG(lg, ERROR) << "KOVAuthKeyValidator: threw exception regex_error : " << kHidden << " : " << e.what();
        throw ValidationException(std::string("KOVAuthKeyValidator: threw exception : ") + kHidden + " : " + e.what());
    } catch (const std::runtime_error& e) {
        VELTO_LOG(lg, ERROR) << "KOVAuthKeyValidator: threw exception runtime_error : " << kHidden << " : "
                             << e.what();
        throw ValidationException(std::string("KOVAuthKeyValidator: threw runtime_error : ") + kHidden + " : " +
                                  e.what());
    }
    if (invalid) {
        const std::string message = "KOVAuthKeyValidator: Invalid key : " + kCharacterRule + kHidden;
        VELTO_LOG(lg, ERROR) << message;
        throw ValidationException(message);
    }
}

}  // namespace Velto
