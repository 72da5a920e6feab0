/*
 * Provides a Windows-style API for certificate stores, key containers and chain checks on top of
 * OpenSSL and files in the state directory. A store keeps its certificates in memory or as pairs
 * of .pem and .meta files named by SHA-1 thumbprint. Callers hold reference-counted contexts with
 * their own copy of bytes and properties; a property change is made in the context first and then
 * written through to its store. A certificate reaches its private key, a PEM file, through the
 * container name in its properties. The reason for a failure goes into a last-error code kept for
 * each thread.
 */
#include "velto/platform/WinCertificateStore.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <boost/locale/encoding_utf.hpp>
#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include "velto/platform/PrivateFile.h"
#include "velto/platform/StateDirectory.h"
#include "velto/platform/WinErrors.h"

namespace Velto {
namespace Platform {
namespace WinCrypt {

// ---------------------------------------------------------------------------------------------------
// Last error

namespace {
// Successful calls do not clear this value, so it tells something only straight after a call that
// reported failure.
thread_local DWORD lastError = ERROR_SUCCESS;

// Returns 0 so that a BOOL function can record the code and leave in one statement. Functions that
// return a pointer call it and then return nullptr themselves.
BOOL fail(DWORD code)
{
    lastError = code;
    return 0;
}
}  // namespace

DWORD GetLastError()
{
    return lastError;
}

void SetLastError(DWORD code)
{
    lastError = code;
}

std::string errorText(DWORD code)
{
    // A code without a text gives an empty string, since a std::string must not be built from a
    // null pointer.
    const char* text = windowsErrorText(code);
    return text ? std::string(text) : std::string();
}

// ---------------------------------------------------------------------------------------------------
// OpenSSL and text helpers

namespace {

// These deleters let unique_ptr own OpenSSL objects, so that every early return gives them back.
// For X509 and EVP_PKEY the free function drops one reference; the object goes away with the last
// one.
struct X509Free {
    void operator()(X509* x) const { X509_free(x); }
};
struct PkeyFree {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct BioFree {
    void operator()(BIO* b) const { BIO_free(b); }
};
struct NameFree {
    void operator()(X509_NAME* n) const { X509_NAME_free(n); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;
using BioPtr = std::unique_ptr<BIO, BioFree>;
using NamePtr = std::unique_ptr<X509_NAME, NameFree>;

// Decodes a buffer that must hold exactly one DER certificate and gives null for anything else.
// CertCreateCertificateContext uses it purely as a test of the caller's bytes.
X509Ptr decodeCertificate(const std::vector<BYTE>& der)
{
    // d2i_X509 takes its length as a long, so a size beyond LONG_MAX could not be passed on
    // unchanged.
    if (der.empty() || der.size() > LONG_MAX) {
        return nullptr;
    }
    // d2i_X509 moves this pointer past the bytes it consumed; comparing it with the end of the
    // buffer then shows whether the whole input was used.
    const unsigned char* p = der.data();
    X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
    if (cert && p != der.data() + der.size()) {
        return nullptr;  // trailing bytes: not one certificate
    }
    return cert;
}

std::vector<BYTE> sha1(const std::vector<BYTE>& data)
{
    // The buffer starts at the size of OpenSSL's largest digest and is cut to the 20 bytes that
    // SHA-1 reports. An empty result stands for a failed digest.
    std::vector<BYTE> hash(EVP_MAX_MD_SIZE);
    unsigned int length = 0;
    if (EVP_Digest(data.data(), data.size(), hash.data(), &length, EVP_sha1(), nullptr) != 1) {
        return {};
    }
    hash.resize(length);
    return hash;
}

// Writes the high half of each byte first, so 0xA7 becomes "a7". The digits must stay lower case:
// thumbprints are compared as text, and isThumbprintName refuses capitals.
std::string toHex(const std::vector<BYTE>& bytes)
{
    static const char digits[] = "0123456789abcdef";
    std::string text;
    for (BYTE b : bytes) {
        text.push_back(digits[b >> 4]);
        text.push_back(digits[b & 0x0f]);
    }
    return text;
}

bool isThumbprintName(const std::string& name)
{
    // A SHA-1 hash has 20 bytes and so 40 digits. The cast keeps isdigit defined for characters
    // above 0x7f, which are negative where char is signed.
    return name.size() == 40 &&
           std::all_of(name.begin(), name.end(), [](char c) { return std::isdigit(static_cast<unsigned char>(c)) ||
                                                                     (c >= 'a' && c <= 'f'); });
}

std::string utf8(const std::u16string& text)
{
    return boost::locale::conv::utf_to_utf<char>(text);
}

std::u16string utf16(const std::string& text)
{
    return boost::locale::conv::utf_to_utf<char16_t>(text);
}

std::u16string fromWide(LPCWSTR text)
{
    // A null pointer becomes an empty string, so an absent provider name and an empty one look the
    // same afterwards.
    return text ? std::u16string(text) : std::u16string();
}

// Writes the size needed into *length, and the bytes when the buffer is there and large enough.
BOOL copyOut(const void* source, DWORD size, void* buffer, DWORD* length)
{
    if (!length) {
        return fail(ERROR_INVALID_PARAMETER);
    }
    // Callers may ask for the size first with a null buffer. A buffer that is too small gets
    // nothing: with 20 bytes to copy and *length at 16, *length becomes 20 and the call fails with
    // ERROR_MORE_DATA.
    if (!buffer) {
        *length = size;
        return 1;
    }
    if (*length < size) {
        *length = size;
        return fail(ERROR_MORE_DATA);
    }
    std::memcpy(buffer, source, size);
    *length = size;
    return 1;
}

// A text value of a metadata file: backslash, line feed and carriage return escaped.
std::string escapeValue(const std::string& value)
{
    // parseMetadata splits the file at line feeds, so a raw one in a friendly name would end the
    // value and begin a false entry. The backslash itself is escaped so that a literal backslash
    // followed by "n" does not come back as a line feed.
    std::string out;
    for (char c : value) {
        if (c == '\\') {
            out += "\\\\";
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else {
            out.push_back(c);
        }
    }
    return out;
}

std::string unescapeValue(const std::string& value)
{
    std::string out;
    for (size_t i = 0; i < value.size(); ++i) {
        // Takes the pair as a unit, so an escaped backslash followed by "n" gives a backslash and
        // an "n". A backslash before some other character is dropped, and one at the very end is
        // kept as it is.
        if (value[i] == '\\' && i + 1 < value.size()) {
            const char next = value[++i];
            out.push_back(next == 'n' ? '\n' : next == 'r' ? '\r' : next);
        } else {
            out.push_back(value[i]);
        }
    }
    return out;
}

// ---------------------------------------------------------------------------------------------------
// Files

DWORD errnoCode(int error, DWORD otherwise)
{
    // Errors with no counterpart here give the code that the caller passed in, such as
    // ERROR_WRITE_FAULT after a failed save.
    switch (error) {
    case ENOENT:
    case ENOTDIR:
        return ERROR_FILE_NOT_FOUND;
    case EACCES:
    case EPERM:
    case ELOOP:
        return ERROR_ACCESS_DENIED;
    case ENOMEM:
        return ERROR_NOT_ENOUGH_MEMORY;
    default:
        return otherwise;
    }
}

// Reads a certificate, metadata or key file of our own (never through a link, never another account's).
bool readFile(const std::string& path, std::string& content, int& error)
{
    // error is set only on failure; a true result leaves the caller's value as it was. The two
    // write helpers below do the same.
    FileProblem problem;
    if (!readOwnedFile(path, content, problem)) {
        error = problem.error;
        return false;
    }
    return true;
}

// Replaces (or creates) directory/name with content, privately and atomically.
bool replaceFile(const std::string& directory, const std::string& name, const std::string& content, int& error)
{
    FileProblem problem;
    if (!writePrivateFile(directory + "/" + name, content, problem)) {
        error = problem.error;
        return false;
    }
    return true;
}

// Creates directory/name with content; fails with EEXIST when the name exists in any form (a symbolic
// link included, which is never followed).
bool createFileExclusive(const std::string& directory, const std::string& name, const std::string& content,
                         int& error)
{
    FileProblem problem;
    if (!writePrivateFile(directory + "/" + name, content, problem, PrivateWrite::CreateNew)) {
        error = problem.error;
        return false;
    }
    return true;
}

// A plain name usable as one file name: no separators, no "." or "..", no control characters.
bool isPlainName(const std::string& name)
{
    // The names "." and ".." hold no separator, so they need a test of their own. With at most 200
    // bytes, a container name and its ".pem" stay below the usual limit of 255 bytes for a file
    // name.
    if (name.empty() || name.size() > 200 || name == "." || name == "..") {
        return false;
    }
    return std::none_of(name.begin(), name.end(), [](char c) {
        // Without the cast, the bytes of a UTF-8 name above 0x7f would be negative where char is
        // signed and would count as control characters.
        return c == '/' || c == '\\' || static_cast<unsigned char>(c) < 0x20;
    });
}

// ---------------------------------------------------------------------------------------------------
// Stored certificates

struct KeyProvInfo {
    // Names the key container, which is also the base name of the key's PEM file in the keys
    // directory.
    std::u16string container;
    // Empty stands for no provider; fillKeyProvInfo then hands out a null pointer.
    std::u16string provider;
    DWORD provType = 0;
    DWORD flags = 0;
    DWORD keySpec = 0;
};

// An unset member means that the property is absent, which is not the same as empty: an
// enhancedKeyUsage that is set but has no identifiers is stored as such and hides the
// certificate's own extension in CertGetEnhancedKeyUsage.
struct Properties {
    std::optional<std::u16string> friendlyName;  // without the terminating zero
    std::optional<KeyProvInfo> keyProv;
    std::optional<std::vector<std::string>> enhancedKeyUsage;
};

struct StoredCert {
    std::vector<BYTE> der;
    Properties properties;
    // Gives the place in creation order. 0 is kept for "before the first entry", so a stored
    // certificate has to have a number above it.
    std::uint64_t sequence = 0;
};

// Writes one "name=value" line for each value, for example "sequence=7" and then
// "friendlyName=Web". An absent property gets no line at all, which is how parseMetadata tells it
// from an empty one.
std::string metadataText(const StoredCert& cert)
{
    std::string text = "sequence=" + std::to_string(cert.sequence) + "\n";
    const Properties& p = cert.properties;
    if (p.friendlyName) {
        text += "friendlyName=" + escapeValue(utf8(*p.friendlyName)) + "\n";
    }
    if (p.keyProv) {
        text += "keyContainer=" + escapeValue(utf8(p.keyProv->container)) + "\n";
        text += "keyProvider=" + escapeValue(utf8(p.keyProv->provider)) + "\n";
        text += "keyProvType=" + std::to_string(p.keyProv->provType) + "\n";
        text += "keyFlags=" + std::to_string(p.keyProv->flags) + "\n";
        text += "keySpec=" + std::to_string(p.keyProv->keySpec) + "\n";
    }
    if (p.enhancedKeyUsage) {
        std::string list;
        for (const std::string& oid : *p.enhancedKeyUsage) {
            // The identifiers are stored only after OBJ_txt2obj has accepted them in numeric form,
            // so they hold no comma and the list needs no escaping.
            list += (list.empty() ? "" : ",") + oid;
        }
        text += "enhancedKeyUsage=" + list + "\n";
    }
    return text;
}

// Anything but a whole decimal number of 32 bits gives 0: "12x", "4294967296" and an empty text
// alike. A missing line in the metadata therefore reads as 0 too.
DWORD toNumber(const std::string& text)
{
    char* end = nullptr;
    const unsigned long long value = std::strtoull(text.c_str(), &end, 10);
    return (end && *end == '\0' && value <= 0xffffffffULL) ? static_cast<DWORD>(value) : 0;
}

bool parseMetadata(const std::string& text, StoredCert& cert)
{
    // A name that occurs twice keeps its last value, and a line without "=" is passed over.
    std::map<std::string, std::string> values;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) {
            end = text.size();
        }
        const std::string line = text.substr(start, end - start);
        // Splits at the first "=" only, because escapeValue leaves that character alone:
        // "friendlyName=a=b" must give the value "a=b".
        const size_t eq = line.find('=');
        if (eq != std::string::npos) {
            values[line.substr(0, eq)] = line.substr(eq + 1);
        }
        start = end + 1;
    }
    const auto seq = values.find("sequence");
    if (seq == values.end()) {
        return false;
    }
    char* end = nullptr;
    cert.sequence = std::strtoull(seq->second.c_str(), &end, 10);
    // An entry numbered 0 is refused, since a walk starts with the numbers after 0 and would never
    // reach it.
    if (!end || *end != '\0' || cert.sequence == 0) {
        return false;
    }
    Properties& p = cert.properties;
    if (values.count("friendlyName")) {
        p.friendlyName = utf16(unescapeValue(values["friendlyName"]));
    }
    // The container line alone decides whether there is key information. The operator[] lookups
    // below create an empty value for a line that is missing, which turns into an empty provider
    // or the number 0.
    if (values.count("keyContainer")) {
        KeyProvInfo info;
        info.container = utf16(unescapeValue(values["keyContainer"]));
        info.provider = utf16(unescapeValue(values["keyProvider"]));
        info.provType = toNumber(values["keyProvType"]);
        info.flags = toNumber(values["keyFlags"]);
        info.keySpec = toNumber(values["keySpec"]);
        p.keyProv = info;
    }
    if (values.count("enhancedKeyUsage")) {
        std::vector<std::string> oids;
        const std::string& list = values["enhancedKeyUsage"];
        size_t from = 0;
        // For "1.2,1.3" the rounds start at 0 and 4; the second finds no comma, takes the rest and
        // sets from to 8, beyond the size of 7, which ends the loop. An empty list skips the loop
        // and gives a set property without identifiers.
        while (from <= list.size() && !list.empty()) {
            size_t comma = list.find(',', from);
            if (comma == std::string::npos) {
                comma = list.size();
            }
            oids.push_back(list.substr(from, comma - from));
            from = comma + 1;
        }
        p.enhancedKeyUsage = oids;
    }
    return true;
}

// An empty string stands for failure. The label "CERTIFICATE" must match the one that derOfPem
// asks for, or the file could not be read back.
std::string pemOf(const std::vector<BYTE>& der)
{
    BioPtr bio(BIO_new(BIO_s_mem()));
    if (!bio || PEM_write_bio(bio.get(), "CERTIFICATE", "", der.data(), static_cast<long>(der.size())) <= 0) {
        return {};
    }
    char* data = nullptr;
    // The pointer leads into the BIO's own memory, so the text is copied into the string before
    // the BIO is freed on return.
    const long length = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<size_t>(length));
}

// The DER bytes of the PEM "CERTIFICATE" block of a file; empty when it has none.
std::vector<BYTE> derOfPem(const std::string& pem)
{
    BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long length = 0;
    std::vector<BYTE> der;
    // Only the first PEM block is looked at: a file that begins with a block of another type gives
    // an empty result.
    if (bio && PEM_read_bio(bio.get(), &name, &header, &data, &length) == 1) {
        if (std::strcmp(name, "CERTIFICATE") == 0 && length > 0) {
            der.assign(data, data + length);
        }
        // PEM_read_bio allocates all three for the caller, so they are freed whether or not the
        // label matched.
        OPENSSL_free(name);
        OPENSSL_free(header);
        OPENSSL_free(data);
    }
    return der;
}

// One directory of certificates, the store's backing.
class StoreDirectory {
public:
    // The directory has to exist already; CertOpenStore creates it through stateSubdirectory
    // before it builds this object.
    explicit StoreDirectory(std::string path) : _path(std::move(path)) {}

    const std::string& path() const { return _path; }

    // (sequence, thumbprint) of every entry, in creation order.
    std::vector<std::pair<std::uint64_t, std::string>> list() const
    {
        std::vector<std::pair<std::uint64_t, std::string>> entries;
        DIR* dir = ::opendir(_path.c_str());
        // A directory that cannot be opened lists as an empty store, without an error.
        if (!dir) {
            return entries;
        }
        while (const dirent* entry = ::readdir(dir)) {
            const std::string name = entry->d_name;
            // 45 is the 40 digits of a thumbprint plus the 5 characters of ".meta". The test
            // leaves out the .pem files and whatever else lies in the directory.
            if (name.size() != 45 || name.compare(40, 5, ".meta") != 0 || !isThumbprintName(name.substr(0, 40))) {
                continue;
            }
            std::string text;
            int error = 0;
            StoredCert cert;
            // An entry whose metadata cannot be read or has no valid sequence is left out. Each
            // listing opens and parses the metadata of every entry, as the order is recorded
            // nowhere else.
            if (readFile(_path + "/" + name, text, error) && parseMetadata(text, cert)) {
                entries.emplace_back(cert.sequence, name.substr(0, 40));
            }
        }
        ::closedir(dir);
        // Pairs compare by sequence first and by thumbprint second, so even equal numbers have a
        // fixed order.
        std::sort(entries.begin(), entries.end());
        return entries;
    }

    // Gives nothing when either file cannot be read, which also covers an entry removed by another
    // thread or process since it was listed.
    std::optional<StoredCert> load(const std::string& thumbprint) const
    {
        std::string meta;
        std::string pem;
        int error = 0;
        StoredCert cert;
        if (!readFile(_path + "/" + thumbprint + ".meta", meta, error) || !parseMetadata(meta, cert) ||
            !readFile(_path + "/" + thumbprint + ".pem", pem, error)) {
            return std::nullopt;
        }
        cert.der = derOfPem(pem);
        return cert;
    }

    // After every entry, and never the number of an entry deleted just before (a walk may stand on it):
    // the clock in nanoseconds when that is later.
    std::uint64_t nextSequence() const
    {
        const auto entries = list();
        // list is sorted, so its last element has the highest number. With that number at 900, a
        // clock reading 2000 gives 2000, while a clock set back to 500 gives 901, and the order
        // holds in both cases.
        const std::uint64_t next = entries.empty() ? 1 : entries.back().first + 1;
        struct timespec now {};
        ::clock_gettime(CLOCK_REALTIME, &now);
        const std::uint64_t stamp =
            static_cast<std::uint64_t>(now.tv_sec) * 1000000000ULL + static_cast<std::uint64_t>(now.tv_nsec);
        return std::max(next, stamp);
    }

    // The certificate file first, then the metadata that makes the entry visible.
    bool save(const std::string& thumbprint, const StoredCert& cert, int& error) const
    {
        // The && stops after a failed first write, so no metadata comes to announce a certificate
        // file that was not written.
        return replaceFile(_path, thumbprint + ".pem", pemOf(cert.der), error) &&
               replaceFile(_path, thumbprint + ".meta", metadataText(cert), error);
    }

    // Leaves the certificate file alone; writeThrough needs no more than this for a change of
    // properties.
    bool saveMetadata(const std::string& thumbprint, const StoredCert& cert, int& error) const
    {
        return replaceFile(_path, thumbprint + ".meta", metadataText(cert), error);
    }

    bool remove(const std::string& thumbprint, int& error) const
    {
        FileProblem problem;
        // Removing the metadata first takes the entry out of list at once. If this step fails,
        // both files stay and the entry is still whole.
        if (!removeFile(_path + "/" + thumbprint + ".meta", problem)) {
            error = problem.error;
            return false;
        }
        // The result is ignored because the entry has already ceased to exist for list and load; a
        // .pem left behind is replaced when the same certificate is saved again.
        removeFile(_path + "/" + thumbprint + ".pem", problem);
        return true;
    }

private:
    std::string _path;
};

// Adding and deleting in system stores are serialised within the process.
std::mutex& storeFilesMutex()
{
    // One mutex serves all directory stores. It covers the sequences of load and save in adding,
    // deleting and property changes; walks read without taking it. The static is initialised once,
    // on first use, even with several threads.
    static std::mutex mutex;
    return mutex;
}

// Only the three well-known names are matched without regard to case, so "my" and "My" open the
// same directory. Other names keep their spelling, and on a case-sensitive file system "Custom"
// and "custom" are two stores.
std::string canonicalStoreName(const std::string& name)
{
    std::string lower;
    for (char c : name) {
        lower.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
    }
    if (lower == "my") {
        return "MY";
    }
    if (lower == "root") {
        return "Root";
    }
    if (lower == "ca") {
        return "CA";
    }
    return name;
}

}  // namespace

// ---------------------------------------------------------------------------------------------------
// Store handles and contexts

struct CertStore {
    // Counts the open handle and each context made from the store. A store that is closed while
    // contexts are still held lives on until the last of them is freed.
    std::atomic<int> refs{1};
    bool memory = false;
    // Null in a memory store, so each access has to test memory first.
    std::unique_ptr<StoreDirectory> directory;
    std::mutex mutex;  // a memory store's entries
    std::map<std::string, StoredCert> entries;
    // Used by memory stores only, under mutex. It starts above 0 and only grows, so the number of
    // a deleted entry is not given out again.
    std::uint64_t nextSequence = 1;
};

namespace {

// Accepts null because a context that was created or signed outside a store has none; release does
// the same.
void addRef(CertStore* store)
{
    if (store) {
        store->refs.fetch_add(1);
    }
}

void release(CertStore* store)
{
    // fetch_sub returns the count before the subtraction, so 1 means that this was the last
    // reference.
    if (store && store->refs.fetch_sub(1) == 1) {
        delete store;
    }
}

// The pointer handed to callers is the CERT_CONTEXT base of this object. The bytes, the thumbprint
// and the sequence are set before the context is handed out and stay as they are, so they are read
// without a lock; only properties needs the mutex.
struct Context : CERT_CONTEXT {
    std::atomic<int> refs{1};
    std::vector<BYTE> der;
    std::string thumbprint;  // hexadecimal
    std::uint64_t sequence = 0;
    mutable std::mutex mutex;  // properties
    // This is a copy belonging to the context: two contexts from separate lookups of one
    // certificate do not see each other's changes, while duplicates share one object.
    Properties properties;
};

Context* contextOf(PCCERT_CONTEXT context)
{
    // Valid only for contexts that makeContext built, as the cast down is not checked. The const
    // may be cast away because those objects are created non-const, and the count and properties
    // behind the public const pointer have to change.
    return const_cast<Context*>(static_cast<const Context*>(context));
}

// Builds a context that holds one reference for the caller, who gives it back with
// CertFreeCertificateContext. store may be null for a certificate that belongs to none.
PCCERT_CONTEXT makeContext(CertStore* store, const StoredCert& cert)
{
    auto* context = new Context;
    context->der = cert.der;
    context->thumbprint = toHex(sha1(cert.der));
    context->sequence = cert.sequence;
    context->properties = cert.properties;
    context->dwCertEncodingType = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;
    // Taken only after der has its final content; changing der later would leave this pointer
    // dangling.
    context->pbCertEncoded = context->der.data();
    context->cbCertEncoded = static_cast<DWORD>(context->der.size());
    context->hCertStore = store;
    // The matching release comes when the context's last reference is freed.
    addRef(store);
    return context;
}

// Returns a copy, so callers can go on with it after the lock is gone. Calling it with the
// context's mutex already held would lock that mutex twice.
Properties propertiesOf(PCCERT_CONTEXT context)
{
    const Context* c = contextOf(context);
    std::lock_guard<std::mutex> lock(c->mutex);
    return c->properties;
}

// Writes a property change of a stored context through to its store.
BOOL writeThrough(Context* context)
{
    CertStore* store = context->hCertStore;
    // Without a store the change lives in the context alone and reaches a store when
    // CertAddCertificateContextToStore copies it.
    if (!store) {
        return 1;
    }
    // Copied before a store lock is taken, so the lock of the context and that of the store are
    // never held together here.
    const Properties properties = propertiesOf(context);
    if (store->memory) {
        std::lock_guard<std::mutex> lock(store->mutex);
        auto it = store->entries.find(context->thumbprint);
        // An entry that has been deleted is not brought back; the call still succeeds, as it does
        // for a directory store.
        if (it != store->entries.end()) {
            it->second.properties = properties;
        }
        return 1;
    }
    // Held over both load and save, so an add or a delete by another thread cannot fall between
    // them.
    std::lock_guard<std::mutex> lock(storeFilesMutex());
    std::optional<StoredCert> stored = store->directory->load(context->thumbprint);
    if (!stored) {
        return 1;  // deleted meanwhile: the context keeps the change
    }
    // The whole set is replaced, not just the changed property. The sequence stays as loaded, so
    // the certificate keeps its place in the order.
    stored->properties = properties;
    int error = 0;
    if (!store->directory->saveMetadata(context->thumbprint, *stored, error)) {
        return fail(errnoCode(error, ERROR_WRITE_FAULT));
    }
    return 1;
}

// The store's certificates in creation order (memory store: a copy).
std::vector<std::pair<std::uint64_t, std::string>> listStore(CertStore* store)
{
    if (store->memory) {
        std::vector<std::pair<std::uint64_t, std::string>> list;
        std::lock_guard<std::mutex> lock(store->mutex);
        for (const auto& entry : store->entries) {
            list.emplace_back(entry.second.sequence, entry.first);
        }
        // The map is ordered by thumbprint, so creation order has to be restored by sorting on the
        // sequence.
        std::sort(list.begin(), list.end());
        return list;
    }
    return store->directory->list();
}

// Returns a copy or nothing. Callers that work from listStore must expect nothing, because no lock
// is held between the listing and this call.
std::optional<StoredCert> loadFromStore(CertStore* store, const std::string& thumbprint)
{
    if (store->memory) {
        std::lock_guard<std::mutex> lock(store->mutex);
        const auto it = store->entries.find(thumbprint);
        if (it == store->entries.end()) {
            return std::nullopt;
        }
        return it->second;
    }
    return store->directory->load(thumbprint);
}

}  // namespace

HCERTSTORE CertOpenStore(LPCSTR storeProvider, DWORD /*encodingType*/, std::uintptr_t /*cryptProv*/, DWORD flags,
                         const void* para)
{
    if (!storeProvider) {
        fail(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    // Store providers are told apart by their text, so an equal string from another address works
    // as well.
    if (std::strcmp(storeProvider, CERT_STORE_PROV_MEMORY) == 0) {
        auto* store = new CertStore;
        store->memory = true;
        return store;
    }
    // The flags must equal the local-machine value exactly: an additional flag is refused, not
    // ignored.
    if (std::strcmp(storeProvider, CERT_STORE_PROV_SYSTEM_A) != 0 || flags != CERT_SYSTEM_STORE_LOCAL_MACHINE ||
        !para) {
        fail(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    const std::string name = canonicalStoreName(static_cast<const char*>(para));
    // The name becomes a directory name below certstore/LocalMachine, so a separator or ".." would
    // lead to some other place.
    if (!isPlainName(name)) {
        fail(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    try {
        // The directory is created when it is missing, so opening a name never used before gives
        // an empty store and not an error.
        const std::string path = stateSubdirectory("certstore/LocalMachine/" + name);
        auto* store = new CertStore;
        store->directory = std::make_unique<StoreDirectory>(path);
        return store;
    } catch (const std::exception&) {
        // stateSubdirectory throws for several causes, such as a foreign owner or a failed mkdir;
        // the caller sees one code for all of them.
        fail(ERROR_ACCESS_DENIED);
        return nullptr;
    }
}

BOOL CertCloseStore(HCERTSTORE store, DWORD /*flags*/)
{
    if (!store) {
        return fail(ERROR_INVALID_HANDLE);
    }
    release(store);
    return 1;
}

// The walk keeps its position in the previous context alone. Passing null starts it, and each call
// frees the context it is given, also when it then fails, so the caller must not use or free that
// context again.
PCCERT_CONTEXT CertEnumCertificatesInStore(HCERTSTORE store, PCCERT_CONTEXT previous)
{
    // Read before the context is freed. Comparing numbers and not positions lets the walk go on
    // after a deletion: with entries 3, 5 and 9 and 5 just deleted, the next one after 5 is still
    // 9.
    const std::uint64_t after = previous ? contextOf(previous)->sequence : 0;
    if (previous) {
        CertFreeCertificateContext(previous);
    }
    if (!store) {
        fail(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    for (const auto& entry : listStore(store)) {
        if (entry.first <= after) {
            continue;
        }
        // An entry that disappeared after the listing is passed over, and the loop tries the next
        // one.
        if (std::optional<StoredCert> cert = loadFromStore(store, entry.second)) {
            return makeContext(store, *cert);
        }
    }
    // The normal end of a walk is also a null result; this code tells it from an invalid handle.
    fail(CRYPT_E_NOT_FOUND);
    return nullptr;
}

PCCERT_CONTEXT CertFindCertificateInStore(HCERTSTORE store, DWORD /*encodingType*/, DWORD /*findFlags*/,
                                          DWORD findType, const void* para, PCCERT_CONTEXT previous)
{
    if (findType != CERT_FIND_SHA1_HASH || !para) {
        // previous is consumed on this path too, so a caller can treat each null result alike.
        if (previous) {
            CertFreeCertificateContext(previous);
        }
        fail(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    const auto* blob = static_cast<const CRYPT_HASH_BLOB*>(para);
    // The hash is turned into the lower-case text that contexts carry as their thumbprint. A hash
    // of another length matches nothing.
    const std::string wanted = toHex(std::vector<BYTE>(blob->pbData, blob->pbData + blob->cbData));
    PCCERT_CONTEXT context = previous;
    // The search is a walk that starts behind previous. Each context that does not match is freed
    // by the next call, and at the end the walk has already set CRYPT_E_NOT_FOUND.
    while ((context = CertEnumCertificatesInStore(store, context)) != nullptr) {
        if (contextOf(context)->thumbprint == wanted) {
            return context;
        }
    }
    return nullptr;
}

BOOL CertAddCertificateContextToStore(HCERTSTORE store, PCCERT_CONTEXT context, DWORD disposition,
                                      PCCERT_CONTEXT* storeContext)
{
    // Cleared first, so every failure below leaves the caller with null.
    if (storeContext) {
        *storeContext = nullptr;
    }
    if (!store || !context) {
        return fail(ERROR_INVALID_PARAMETER);
    }
    if (disposition != CERT_STORE_ADD_NEW && disposition != CERT_STORE_ADD_USE_EXISTING &&
        disposition != CERT_STORE_ADD_REPLACE_EXISTING) {
        return fail(ERROR_INVALID_PARAMETER);
    }
    const Context* source = contextOf(context);
    StoredCert cert;
    cert.der = source->der;
    // Taken before the store's lock, in the same order as in writeThrough.
    cert.properties = propertiesOf(context);
    const std::string& thumbprint = source->thumbprint;

    // Held from the lookup to the write. Otherwise two threads adding the same certificate could
    // both find nothing, and CERT_STORE_ADD_NEW would succeed twice.
    std::unique_lock<std::mutex> lock(store->memory ? store->mutex : storeFilesMutex());
    std::optional<StoredCert> existing;
    if (store->memory) {
        const auto it = store->entries.find(thumbprint);
        if (it != store->entries.end()) {
            existing = it->second;
        }
    } else {
        existing = store->directory->load(thumbprint);
    }
    if (existing && disposition == CERT_STORE_ADD_NEW) {
        return fail(CRYPT_E_EXISTS);
    }
    // The stored entry stays as it is, and the properties of the context passed in are not taken
    // over.
    if (existing && disposition == CERT_STORE_ADD_USE_EXISTING) {
        if (storeContext) {
            *storeContext = makeContext(store, *existing);
        }
        return 1;
    }
    // A replacement keeps the old number, so the certificate stays in its place and a walk that
    // has passed it does not meet it again.
    if (existing) {
        cert.sequence = existing->sequence;
    } else if (store->memory) {
        cert.sequence = store->nextSequence++;
    } else {
        cert.sequence = store->directory->nextSequence();
    }
    if (store->memory) {
        store->entries[thumbprint] = cert;
    } else {
        int error = 0;
        if (!store->directory->save(thumbprint, cert, error)) {
            return fail(errnoCode(error, ERROR_WRITE_FAULT));
        }
    }
    // This context belongs to the store, unlike the one passed in, so property changes made on it
    // are written through.
    if (storeContext) {
        *storeContext = makeContext(store, cert);
    }
    return 1;
}

// Deletes the entry with the context's thumbprint from the store the context came from. The
// context is freed whatever the outcome, so a caller that wants to keep it has to duplicate it
// beforehand.
BOOL CertDeleteCertificateFromStore(PCCERT_CONTEXT context)
{
    if (!context) {
        return fail(ERROR_INVALID_PARAMETER);
    }
    Context* c = contextOf(context);
    CertStore* store = c->hCertStore;
    BOOL result = 1;
    // A context that was never in a store has nothing to delete.
    if (!store) {
        result = fail(ERROR_ACCESS_DENIED);
    } else if (store->memory) {
        std::lock_guard<std::mutex> lock(store->mutex);
        if (store->entries.erase(c->thumbprint) == 0) {
            result = fail(CRYPT_E_NOT_FOUND);
        }
    } else {
        std::lock_guard<std::mutex> lock(storeFilesMutex());
        int error = 0;
        if (!store->directory->remove(c->thumbprint, error)) {
            result = fail(error == ENOENT ? CRYPT_E_NOT_FOUND : errnoCode(error, ERROR_WRITE_FAULT));
        }
    }
    // Kept over the freeing so that the caller sees the code of the delete.
    const DWORD code = GetLastError();
    // Stands behind the locked blocks because it may drop the store's last reference, and a memory
    // store would then be destroyed together with the mutex that the guard still has to unlock.
    CertFreeCertificateContext(context);
    SetLastError(code);
    return result;
}

PCCERT_CONTEXT CertCreateCertificateContext(DWORD encodingType, const BYTE* encoded, DWORD length)
{
    // encodingType is a set of flags; the X.509 bit must be among them, and others do not matter.
    if (!(encodingType & X509_ASN_ENCODING) || !encoded || length == 0) {
        fail(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    StoredCert cert;
    cert.der.assign(encoded, encoded + length);
    // The decoded form is thrown away: the context keeps the caller's bytes exactly, so the
    // thumbprint is that of the input.
    if (!decodeCertificate(cert.der)) {
        fail(CRYPT_E_ASN1_BADTAG);
        return nullptr;
    }
    return makeContext(nullptr, cert);
}

PCCERT_CONTEXT CertDuplicateCertificateContext(PCCERT_CONTEXT context)
{
    // The same pointer comes back with one more reference, so each duplicate needs a
    // CertFreeCertificateContext of its own. Null passes through.
    if (context) {
        contextOf(context)->refs.fetch_add(1);
    }
    return context;
}

BOOL CertFreeCertificateContext(PCCERT_CONTEXT context)
{
    if (!context) {
        return 1;
    }
    Context* c = contextOf(context);
    if (c->refs.fetch_sub(1) == 1) {
        // Read before the delete. The store is released last because this context may have been
        // the only thing that kept it alive after CertCloseStore.
        CertStore* store = c->hCertStore;
        delete c;
        release(store);
    }
    return 1;
}

// ---------------------------------------------------------------------------------------------------
// Properties

namespace {

// A CRYPT_KEY_PROV_INFO with its strings behind it in one buffer: the size, and the filling.
DWORD keyProvInfoSize(const KeyProvInfo& info)
{
    // Must count the same layout that fillKeyProvInfo writes. For the container "agent" without a
    // provider it is the structure plus (5 + 1) * 2 = 12 bytes, the terminating zero included.
    const size_t containerBytes = (info.container.size() + 1) * sizeof(WCHAR);
    const size_t providerBytes = info.provider.empty() ? 0 : (info.provider.size() + 1) * sizeof(WCHAR);
    return static_cast<DWORD>(sizeof(CRYPT_KEY_PROV_INFO) + containerBytes + providerBytes);
}

void fillKeyProvInfo(const KeyProvInfo& info, BYTE* buffer)
{
    auto* out = reinterpret_cast<CRYPT_KEY_PROV_INFO*>(buffer);
    auto* strings = reinterpret_cast<WCHAR*>(buffer + sizeof(CRYPT_KEY_PROV_INFO));
    std::memcpy(strings, info.container.c_str(), (info.container.size() + 1) * sizeof(WCHAR));
    // The pointers lead into the caller's own buffer, so the result holds only as long as the
    // buffer stays where it is; a byte copy elsewhere would still point here.
    out->pwszContainerName = strings;
    out->pwszProvName = nullptr;
    if (!info.provider.empty()) {
        WCHAR* provider = strings + info.container.size() + 1;
        std::memcpy(provider, info.provider.c_str(), (info.provider.size() + 1) * sizeof(WCHAR));
        out->pwszProvName = provider;
    }
    out->dwProvType = info.provType;
    out->dwFlags = info.flags;
    out->cProvParam = 0;
    out->rgProvParam = nullptr;
    out->dwKeySpec = info.keySpec;
}

// present separates a certificate without the extension from one whose list gave no identifiers.
// It is false as well when the certificate does not decode.
std::vector<std::string> extensionUsage(const std::vector<BYTE>& der, bool& present)
{
    std::vector<std::string> oids;
    present = false;
    X509Ptr cert = decodeCertificate(der);
    if (!cert) {
        return oids;
    }
    auto* usage = static_cast<EXTENDED_KEY_USAGE*>(X509_get_ext_d2i(cert.get(), NID_ext_key_usage, nullptr, nullptr));
    if (!usage) {
        return oids;
    }
    present = true;
    for (int i = 0; i < sk_ASN1_OBJECT_num(usage); ++i) {
        char text[128];
        // The last argument asks for the dotted numbers and not for a name, the form in which the
        // stored property keeps identifiers too.
        if (OBJ_obj2txt(text, sizeof text, sk_ASN1_OBJECT_value(usage, i), 1) > 0) {
            oids.emplace_back(text);
        }
    }
    EXTENDED_KEY_USAGE_free(usage);
    return oids;
}

}  // namespace

BOOL CertGetCertificateContextProperty(PCCERT_CONTEXT context, DWORD propId, void* data, DWORD* length)
{
    if (!context || !length) {
        return fail(ERROR_INVALID_PARAMETER);
    }
    const Context* c = contextOf(context);
    // The hash is computed from the bytes on each request and cannot be set as a property.
    if (propId == CERT_SHA1_HASH_PROP_ID) {
        const std::vector<BYTE> hash = sha1(c->der);
        return copyOut(hash.data(), static_cast<DWORD>(hash.size()), data, length);
    }
    const Properties properties = propertiesOf(context);
    if (propId == CERT_FRIENDLY_NAME_PROP_ID && properties.friendlyName) {
        const std::u16string& name = *properties.friendlyName;
        // The length is in bytes and includes the terminating zero: "Web" takes (3 + 1) * 2 = 8.
        return copyOut(name.c_str(), static_cast<DWORD>((name.size() + 1) * sizeof(WCHAR)), data, length);
    }
    if (propId == CERT_KEY_PROV_INFO_PROP_ID && properties.keyProv) {
        // Follows the steps of copyOut by hand, because the structure holds pointers into its own
        // buffer and has to be built in place instead of being copied there.
        const DWORD size = keyProvInfoSize(*properties.keyProv);
        if (!data) {
            *length = size;
            return 1;
        }
        if (*length < size) {
            *length = size;
            return fail(ERROR_MORE_DATA);
        }
        fillKeyProvInfo(*properties.keyProv, static_cast<BYTE*>(data));
        *length = size;
        return 1;
    }
    // Reached for an unknown property as well as for a known one that is not set.
    return fail(CRYPT_E_NOT_FOUND);
}

BOOL CertSetCertificateContextProperty(PCCERT_CONTEXT context, DWORD propId, DWORD /*flags*/, const void* data)
{
    if (!context) {
        return fail(ERROR_INVALID_PARAMETER);
    }
    Context* c = contextOf(context);
    {
        // The block ends before writeThrough is called, which locks the same mutex again through
        // propertiesOf and would otherwise wait for itself.
        std::lock_guard<std::mutex> lock(c->mutex);
        if (propId == CERT_FRIENDLY_NAME_PROP_ID) {
            // Null data removes the property, here and for the key information below.
            if (!data) {
                c->properties.friendlyName.reset();
            } else {
                const auto* blob = static_cast<const CRYPT_DATA_BLOB*>(data);
                std::u16string name(reinterpret_cast<const WCHAR*>(blob->pbData), blob->cbData / sizeof(WCHAR));
                // cbData counts bytes and may include the terminating zero. "Web" with its zero
                // arrives as 8 bytes, makes 4 characters and is cut to 3, as the stored form has
                // no zero.
                const size_t zero = name.find(u'\0');
                if (zero != std::u16string::npos) {
                    name.resize(zero);
                }
                c->properties.friendlyName = name;
            }
        } else if (propId == CERT_KEY_PROV_INFO_PROP_ID) {
            if (!data) {
                c->properties.keyProv.reset();
            } else {
                const auto* in = static_cast<const CRYPT_KEY_PROV_INFO*>(data);
                KeyProvInfo info;
                // The strings are copied, so the caller's structure need not outlive the call.
                info.container = fromWide(in->pwszContainerName);
                info.provider = fromWide(in->pwszProvName);
                info.provType = in->dwProvType;
                info.flags = in->dwFlags;
                info.keySpec = in->dwKeySpec;
                c->properties.keyProv = info;
            }
        } else if (propId == CERT_ENHKEY_USAGE_PROP_ID) {
            return fail(ERROR_INVALID_PARAMETER);  // through CertSetEnhancedKeyUsage
        } else {
            return fail(ERROR_INVALID_PARAMETER);
        }
    }
    // A failed write is reported, but the context has already taken the change and keeps it.
    return writeThrough(c);
}

BOOL CertSetEnhancedKeyUsage(PCCERT_CONTEXT context, const CERT_ENHKEY_USAGE* usage)
{
    if (!context) {
        return fail(ERROR_INVALID_PARAMETER);
    }
    Context* c = contextOf(context);
    {
        std::lock_guard<std::mutex> lock(c->mutex);
        // Null removes the property, and CertGetEnhancedKeyUsage then answers from the
        // certificate's extension again.
        if (!usage) {
            c->properties.enhancedKeyUsage.reset();
        } else {
            // The list is built aside, so one identifier that is refused leaves the old property
            // untouched.
            std::vector<std::string> oids;
            for (DWORD i = 0; i < usage->cUsageIdentifier; ++i) {
                const char* oid = usage->rgpszUsageIdentifier[i];
                // Parsed only as a test and freed again; the text itself is what gets stored. The
                // 1 allows numeric identifiers only, so a name such as "serverAuth" is refused.
                ASN1_OBJECT* object = oid ? OBJ_txt2obj(oid, 1) : nullptr;
                if (!object) {
                    return fail(ERROR_INVALID_PARAMETER);
                }
                ASN1_OBJECT_free(object);
                oids.emplace_back(oid);
            }
            c->properties.enhancedKeyUsage = oids;
        }
    }
    return writeThrough(c);
}

BOOL CertGetEnhancedKeyUsage(PCCERT_CONTEXT context, DWORD /*flags*/, CERT_ENHKEY_USAGE* usage, DWORD* length)
{
    if (!context || !length) {
        return fail(ERROR_INVALID_PARAMETER);
    }
    const Properties properties = propertiesOf(context);
    // A property that is set wins over the extension, even when its list is empty. Only without
    // one does extensionUsage look into the certificate, and it then overwrites found.
    bool found = properties.enhancedKeyUsage.has_value();
    std::vector<std::string> oids;
    if (found) {
        oids = *properties.enhancedKeyUsage;
    } else {
        oids = extensionUsage(contextOf(context)->der, found);
    }
    // One buffer holds the structure, the array of pointers and the texts, in this order. For
    // "1.2.3" and "1.2.4" that is the structure, two pointers and 6 + 6 bytes of text.
    size_t size = sizeof(CERT_ENHKEY_USAGE) + oids.size() * sizeof(LPSTR);
    for (const std::string& oid : oids) {
        size += oid.size() + 1;
    }
    if (!usage) {
        *length = static_cast<DWORD>(size);
        return 1;
    }
    if (*length < size) {
        *length = static_cast<DWORD>(size);
        return fail(ERROR_MORE_DATA);
    }
    auto* base = reinterpret_cast<BYTE*>(usage);
    // The pointers come before the texts because they need alignment and the texts do not.
    auto* pointers = reinterpret_cast<LPSTR*>(base + sizeof(CERT_ENHKEY_USAGE));
    auto* text = reinterpret_cast<char*>(pointers + oids.size());
    usage->cUsageIdentifier = static_cast<DWORD>(oids.size());
    usage->rgpszUsageIdentifier = oids.empty() ? nullptr : pointers;
    for (size_t i = 0; i < oids.size(); ++i) {
        std::memcpy(text, oids[i].c_str(), oids[i].size() + 1);
        pointers[i] = text;
        text += oids[i].size() + 1;
    }
    *length = static_cast<DWORD>(size);
    // Neither property nor extension exists. The call still succeeds with an empty list, and the
    // last error tells the caller why it is empty.
    if (!found) {
        SetLastError(CRYPT_E_NOT_FOUND);
    }
    return 1;
}

// Returns the number of bytes including the terminating zero. Without a context, or for another
// type, the name is simply empty, so a size request gives 1.
DWORD CertGetNameStringA(PCCERT_CONTEXT context, DWORD type, DWORD /*flags*/, void* /*typePara*/, LPSTR out,
                         DWORD outLength)
{
    std::string name;
    if (context && type == CERT_NAME_SIMPLE_DISPLAY_TYPE) {
        if (X509Ptr cert = decodeCertificate(contextOf(context)->der)) {
            const X509_NAME* subject = X509_get_subject_name(cert.get());
            // The first of these attributes that the subject has supplies the name: with an
            // organization and a unit but no common name, it is the unit.
            for (int nid : {NID_commonName, NID_organizationalUnitName, NID_organizationName, NID_pkcs9_emailAddress}) {
                const int index = X509_NAME_get_index_by_NID(subject, nid, -1);
                if (index < 0) {
                    continue;
                }
                unsigned char* text = nullptr;
                const int length =
                    ASN1_STRING_to_UTF8(&text, X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, index)));
                // A negative length means that the text could not be converted and nothing was
                // allocated. The name then stays empty, and no later attribute is tried.
                if (length >= 0) {
                    name.assign(reinterpret_cast<char*>(text), static_cast<size_t>(length));
                    OPENSSL_free(text);
                }
                break;
            }
        }
    }
    // Callers read the result as a C string and would stop at an embedded zero anyway; cutting
    // here keeps the returned length in step with what they see.
    const size_t zero = name.find('\0');
    if (zero != std::string::npos) {
        name.resize(zero);
    }
    if (!out) {
        return static_cast<DWORD>(name.size() + 1);
    }
    if (outLength == 0) {
        return 0;
    }
    // A name that is too long is cut, not refused: 10 characters into a buffer of 5 give 4
    // characters and the zero, and the result is 5. The test above keeps outLength - 1 from
    // wrapping around.
    const size_t count = std::min<size_t>(name.size(), outLength - 1);
    std::memcpy(out, name.data(), count);
    out[count] = '\0';
    return static_cast<DWORD>(count + 1);
}

// Parses text such as CN=agent, O="a, b" into a DER name, one attribute in each round of the loop.
// Attributes are separated by a comma or semicolon and keep the order of the text.
BOOL CertStrToNameA(DWORD encodingType, LPCSTR x500, DWORD /*strType*/, void* /*reserved*/, BYTE* encoded,
                    DWORD* length, LPCSTR* error)
{
    if (error) {
        *error = nullptr;
    }
    if (!(encodingType & X509_ASN_ENCODING) || !x500 || !length) {
        return fail(ERROR_INVALID_PARAMETER);
    }
    NamePtr name(X509_NAME_new());
    const char* p = x500;
    auto skipBlanks = [&p]() {
        while (*p == ' ' || *p == '\t') {
            ++p;
        }
    };
    // p is where the scan stands, so the caller gets a pointer into its own string at the place
    // that could not be read.
    auto invalid = [&]() {
        if (error) {
            *error = p;
        }
        return fail(CRYPT_E_INVALID_X500_STRING);
    };
    for (;;) {
        skipBlanks();
        const char* keyStart = p;
        while (*p && *p != '=' && *p != ',' && *p != ';') {
            ++p;
        }
        // Also the way out for an empty string and for a separator at the end, because an
        // attribute is required after each separator.
        if (*p != '=') {
            return invalid();
        }
        std::string key(keyStart, p);
        while (!key.empty() && (key.back() == ' ' || key.back() == '\t')) {
            key.pop_back();
        }
        ++p;
        skipBlanks();
        std::string value;
        if (*p == '"') {
            ++p;
            for (;;) {
                if (!*p) {
                    return invalid();
                }
                // Inside quotes a doubled quote stands for one, so "a ""b""" in the text gives a
                // "b" as the value. This test must come before the one for a closing quote.
                if (*p == '"' && p[1] == '"') {
                    value.push_back('"');
                    p += 2;
                } else if (*p == '"') {
                    ++p;
                    break;
                } else {
                    value.push_back(*p++);
                }
            }
            skipBlanks();
        } else {
            // Without quotes the value runs to the next separator, and blanks at its end are
            // dropped. A quote further inside is an ordinary character here.
            while (*p && *p != ',' && *p != ';') {
                value.push_back(*p++);
            }
            while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) {
                value.pop_back();
            }
        }
        if (key == "S") {
            key = "ST";
        } else if (key == "E") {
            key = "emailAddress";
        } else if (key.rfind("OID.", 0) == 0) {
            key = key.substr(4);
        }
        // The arguments -1 and 0 append the attribute as a new element at the end of the name.
        // OpenSSL refuses values that do not fit the attribute, for example a country that is not
        // two letters long.
        if (key.empty() || OBJ_txt2nid(key.c_str()) == NID_undef ||
            X509_NAME_add_entry_by_txt(name.get(), key.c_str(), MBSTRING_UTF8,
                                       reinterpret_cast<const unsigned char*>(value.c_str()),
                                       static_cast<int>(value.size()), -1, 0) != 1) {
            // Goes back to the start of the attribute, since the scan already stands behind its
            // value.
            p = keyStart;
            return invalid();
        }
        if (!*p) {
            break;
        }
        // Only a quoted value can end in front of something else, as in CN="a"b.
        if (*p != ',' && *p != ';') {
            return invalid();
        }
        ++p;
    }
    // With a null pointer i2d_X509_NAME allocates the buffer itself, so it is freed below whether
    // or not the copy worked.
    unsigned char* der = nullptr;
    const int size = i2d_X509_NAME(name.get(), &der);
    if (size <= 0) {
        return fail(CRYPT_E_INVALID_X500_STRING);
    }
    const BOOL result = copyOut(der, static_cast<DWORD>(size), encoded, length);
    OPENSSL_free(der);
    return result;
}

BOOL CryptBinaryToStringA(const BYTE* data, DWORD dataLength, DWORD flags, LPSTR out, DWORD* length)
{
    // Apart from the flag that leaves out the line end, the format must be exactly the hexadecimal
    // one. Null data is accepted when the length is 0.
    if ((!data && dataLength) || !length || (flags & ~CRYPT_STRING_NOCRLF) != CRYPT_STRING_HEX) {
        return fail(ERROR_INVALID_PARAMETER);
    }
    static const char digits[] = "0123456789abcdef";
    std::string text;
    for (DWORD i = 0; i < dataLength; ++i) {
        if (i) {
            text.push_back(' ');
        }
        text.push_back(digits[data[i] >> 4]);
        text.push_back(digits[data[i] & 0x0f]);
    }
    // The bytes 0x0a 0xff give "0a ff", with a carriage return and line feed behind it unless the
    // flag is set.
    if (!(flags & CRYPT_STRING_NOCRLF)) {
        text += "\r\n";
    }
    if (!out) {
        *length = static_cast<DWORD>(text.size() + 1);
        return 1;
    }
    // The length counts the terminating zero when it states the size needed, but not after
    // success: "0a ff" without a line end needs 6 and is then reported as 5.
    if (*length < text.size() + 1) {
        *length = static_cast<DWORD>(text.size() + 1);
        return fail(ERROR_MORE_DATA);
    }
    std::memcpy(out, text.c_str(), text.size() + 1);
    *length = static_cast<DWORD>(text.size());
    return 1;
}

void GetSystemTime(SYSTEMTIME* time)
{
    if (!time) {
        return;
    }
    struct timespec now {};
    ::clock_gettime(CLOCK_REALTIME, &now);
    struct tm utc {};
    ::gmtime_r(&now.tv_sec, &utc);
    // tm counts years from 1900 and months from 0, while SYSTEMTIME has full years and months from
    // 1; toTimeT goes the opposite way.
    time->wYear = static_cast<WORD>(utc.tm_year + 1900);
    time->wMonth = static_cast<WORD>(utc.tm_mon + 1);
    time->wDayOfWeek = static_cast<WORD>(utc.tm_wday);
    time->wDay = static_cast<WORD>(utc.tm_mday);
    time->wHour = static_cast<WORD>(utc.tm_hour);
    time->wMinute = static_cast<WORD>(utc.tm_min);
    time->wSecond = static_cast<WORD>(utc.tm_sec);
    time->wMilliseconds = static_cast<WORD>(now.tv_nsec / 1000000);
}

// ---------------------------------------------------------------------------------------------------
// Key containers

struct CryptProv {
    std::string container;
    PkeyPtr key;  // null while a new container has no key yet
};

struct CryptKey {
    // Holds a reference of its own, so a key handle stays usable after CryptReleaseContext has
    // deleted the handle it came from.
    PkeyPtr key;
    DWORD keySpec = AT_KEYEXCHANGE;
};

namespace {

// keys/ under the state directory: a real directory of the agent's account, mode 0700.
bool keysDirectory(std::string& path, DWORD& code)
{
    try {
        path = stateSubdirectory("keys");
    } catch (const std::exception&) {
        code = ERROR_ACCESS_DENIED;
        return false;
    }
    return true;
}

// The key of an existing container; NTE_BAD_KEYSET when it is missing or cannot be read.
bool loadContainerKey(const std::string& container, PkeyPtr& key, DWORD& code)
{
    std::string directory;
    if (!keysDirectory(directory, code)) {
        return false;
    }
    std::string pem;
    int error = 0;
    // The name goes into the path as it is, so each caller has to put it through isPlainName
    // first.
    if (!readFile(directory + "/" + container + ".pem", pem, error)) {
        code = NTE_BAD_KEYSET;
        return false;
    }
    BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    key.reset(bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr) : nullptr);
    // The text holds the private key, so it is wiped on success and failure alike. It must not
    // happen earlier, because the BIO reads straight from this string.
    OPENSSL_cleanse(pem.data(), pem.size());
    if (!key) {
        code = NTE_BAD_KEYSET;
        return false;
    }
    return true;
}

}  // namespace

BOOL CryptAcquireContextA(HCRYPTPROV* prov, LPCSTR container, LPCSTR provider, DWORD provType, DWORD flags)
{
    if (prov) {
        *prov = nullptr;
    }
    constexpr DWORD known = CRYPT_NEWKEYSET | CRYPT_DELETEKEYSET | CRYPT_MACHINE_KEYSET | CRYPT_SILENT;
    // Unknown flags are refused, and creating and deleting in one call exclude each other.
    if ((flags & ~known) != 0 || ((flags & CRYPT_NEWKEYSET) && (flags & CRYPT_DELETEKEYSET))) {
        return fail(NTE_BAD_FLAGS);
    }
    // Only the default provider exists here: a provider name has to be null or empty.
    if (provType != PROV_RSA_FULL || (provider && *provider)) {
        return fail(NTE_BAD_TYPE);
    }
    // A deletion makes no handle, so only then may prov be null.
    if (!container || !isPlainName(container) || (!prov && !(flags & CRYPT_DELETEKEYSET))) {
        return fail(ERROR_INVALID_PARAMETER);
    }
    std::string directory;
    DWORD code = 0;
    if (!keysDirectory(directory, code)) {
        return fail(code);
    }
    const std::string path = directory + "/" + container + ".pem";
    if (flags & CRYPT_DELETEKEYSET) {
        FileProblem problem;
        if (!removeFile(path, problem)) {
            return fail(problem.error == ENOENT ? NTE_BAD_KEYSET : errnoCode(problem.error, NTE_FAIL));
        }
        return 1;
    }
    auto handle = std::make_unique<CryptProv>();
    handle->container = container;
    if (flags & CRYPT_NEWKEYSET) {
        // Creates no file yet; the container comes into being with CryptGenKey. The test gives an
        // early answer, and the exclusive creation there settles the case of two callers with the
        // same name.
        if (pathExists(path)) {
            return fail(NTE_EXISTS);
        }
    } else if (!loadContainerKey(container, handle->key, code)) {
        return fail(code);
    }
    *prov = handle.release();
    return 1;
}

BOOL CryptReleaseContext(HCRYPTPROV prov, DWORD /*flags*/)
{
    if (!prov) {
        return fail(ERROR_INVALID_HANDLE);
    }
    delete prov;
    return 1;
}

BOOL CryptGenKey(HCRYPTPROV prov, DWORD algId, DWORD flags, HCRYPTKEY* key)
{
    if (key) {
        *key = nullptr;
    }
    if (!prov) {
        return fail(ERROR_INVALID_HANDLE);
    }
    if (algId != AT_KEYEXCHANGE) {
        return fail(NTE_BAD_ALGID);
    }
    // A container has one key. A handle that loaded or generated one refuses another.
    if (prov->key) {
        return fail(NTE_EXISTS);
    }
    // The upper 16 bits of flags give the key size: 0x10000000 asks for 0x1000 = 4096 bits, and 0
    // there means 2048. The lower bits are not looked at.
    const unsigned bits = (flags >> 16) ? (flags >> 16) : 2048;
    if (bits < 1024 || bits > 16384) {
        return fail(NTE_BAD_FLAGS);
    }
    PkeyPtr generated(EVP_RSA_gen(bits));
    if (!generated) {
        return fail(NTE_FAIL);
    }
    BioPtr bio(BIO_new(BIO_s_mem()));
    // Written without a passphrase, matching loadContainerKey, which reads it without one.
    if (!bio || PEM_write_bio_PrivateKey(bio.get(), generated.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1) {
        return fail(NTE_FAIL);
    }
    char* data = nullptr;
    const long size = BIO_get_mem_data(bio.get(), &data);
    std::string pem(data, static_cast<size_t>(size));
    // Wipes the BIO's copy of the key; the copy in pem is wiped on both ways out below.
    OPENSSL_cleanse(data, static_cast<size_t>(size));
    std::string directory;
    DWORD code = 0;
    if (!keysDirectory(directory, code)) {
        OPENSSL_cleanse(pem.data(), pem.size());
        return fail(code);
    }
    int error = 0;
    // Creation is exclusive, so when two handles were opened for the same new name, the second one
    // gets NTE_EXISTS and does not overwrite the first one's key.
    const bool written = createFileExclusive(directory, prov->container + ".pem", pem, error);
    OPENSSL_cleanse(pem.data(), pem.size());
    if (!written) {
        return fail(error == EEXIST ? NTE_EXISTS : errnoCode(error, ERROR_WRITE_FAULT));
    }
    // Set only after the file is written, so a failed call leaves the handle without a key and it
    // can be tried again.
    prov->key = std::move(generated);
    if (key) {
        auto handle = std::make_unique<CryptKey>();
        // Both handles will free the key, so the second owner needs a reference of its own.
        EVP_PKEY_up_ref(prov->key.get());
        handle->key.reset(prov->key.get());
        *key = handle.release();
    }
    return 1;
}

BOOL CryptGetUserKey(HCRYPTPROV prov, DWORD keySpec, HCRYPTKEY* key)
{
    if (!prov || !key) {
        return fail(ERROR_INVALID_PARAMETER);
    }
    *key = nullptr;
    // A container that was just opened as new has no key until CryptGenKey has run on this handle.
    if (keySpec != AT_KEYEXCHANGE || !prov->key) {
        return fail(NTE_NO_KEY);
    }
    auto handle = std::make_unique<CryptKey>();
    EVP_PKEY_up_ref(prov->key.get());
    handle->key.reset(prov->key.get());
    *key = handle.release();
    return 1;
}

BOOL CryptDestroyKey(HCRYPTKEY key)
{
    if (!key) {
        return fail(ERROR_INVALID_HANDLE);
    }
    delete key;
    return 1;
}

// Produces a blob in a layout of this implementation, which CryptEncodeObjectEx takes as its
// input. Asking for the size already builds the whole blob, so the wiping below applies to that
// call too.
BOOL CryptExportKey(HCRYPTKEY key, HCRYPTKEY expKey, DWORD blobType, DWORD flags, BYTE* data, DWORD* length)
{
    if (!key || !length) {
        return fail(ERROR_INVALID_PARAMETER);
    }
    if (expKey || flags || blobType != PRIVATEKEYBLOB) {
        return fail(NTE_BAD_TYPE);
    }
    if (EVP_PKEY_get_base_id(key->key.get()) != EVP_PKEY_RSA) {
        return fail(NTE_BAD_KEY_STATE);
    }
    unsigned char* der = nullptr;
    const int size = i2d_PrivateKey(key->key.get(), &der);  // PKCS#1 RSAPrivateKey for an RSA key
    if (size <= 0) {
        return fail(NTE_FAIL);
    }
    // The blob: the DER length (4 bytes, little-endian), then the DER.
    std::vector<BYTE> blob(4 + static_cast<size_t>(size));
    // The lowest byte goes first: a size of 1190, which is 0x4a6, gives the bytes a6 04 00 00.
    for (int i = 0; i < 4; ++i) {
        blob[static_cast<size_t>(i)] = static_cast<BYTE>((static_cast<DWORD>(size) >> (8 * i)) & 0xff);
    }
    std::memcpy(blob.data() + 4, der, static_cast<size_t>(size));
    // The DER and the blob both hold the private key, so each copy is wiped before its memory is
    // given back.
    OPENSSL_clear_free(der, static_cast<size_t>(size));
    const BOOL result = copyOut(blob.data(), static_cast<DWORD>(blob.size()), data, length);
    OPENSSL_cleanse(blob.data(), blob.size());
    return result;
}

BOOL CryptEncodeObjectEx(DWORD encodingType, LPCSTR structType, const void* structInfo, DWORD flags,
                         const void* encodePara, void* encoded, DWORD* length)
{
    if (!(encodingType & X509_ASN_ENCODING) || !structType || !structInfo || flags || encodePara || !length) {
        return fail(ERROR_INVALID_PARAMETER);
    }
    if (std::strcmp(structType, PKCS_RSA_PRIVATE_KEY) != 0) {
        return fail(ERROR_INVALID_PARAMETER);
    }
    // structInfo comes without a length, so the caller must pass a buffer that really has the 4 +
    // size bytes its first four announce, such as one filled by CryptExportKey.
    const auto* blob = static_cast<const BYTE*>(structInfo);
    DWORD size = 0;
    for (int i = 0; i < 4; ++i) {
        size |= static_cast<DWORD>(blob[i]) << (8 * i);
    }
    // Refuses a length of 0 or above 1 MiB before a byte behind the header is read.
    if (size == 0 || size > 0x100000) {
        return fail(NTE_BAD_DATA);
    }
    const unsigned char* p = blob + 4;
    PkeyPtr key(d2i_PrivateKey(EVP_PKEY_RSA, nullptr, &p, static_cast<long>(size)));
    if (!key) {
        return fail(NTE_BAD_DATA);
    }
    unsigned char* der = nullptr;
    // The key is encoded anew from its decoded form, so the output is not simply the caller's
    // bytes passed on.
    const int derSize = i2d_PrivateKey(key.get(), &der);
    if (derSize <= 0) {
        return fail(NTE_FAIL);
    }
    const BOOL result = copyOut(der, static_cast<DWORD>(derSize), encoded, length);
    OPENSSL_clear_free(der, static_cast<size_t>(derSize));
    return result;
}

BOOL CryptAcquireCertificatePrivateKey(PCCERT_CONTEXT context, DWORD flags, void* /*reserved*/, HCRYPTPROV* prov,
                                       DWORD* keySpec, BOOL* callerFree)
{
    if (!context || !prov) {
        return fail(ERROR_INVALID_PARAMETER);
    }
    *prov = nullptr;
    const Properties properties = propertiesOf(context);
    if (!properties.keyProv) {
        return fail(CRYPT_E_NO_KEY_PROPERTY);
    }
    const std::string container = utf8(properties.keyProv->container);
    // The name may come from a metadata file or a caller's property, so it is checked before it
    // becomes part of a path.
    if (!isPlainName(container)) {
        return fail(NTE_BAD_KEYSET);
    }
    auto handle = std::make_unique<CryptProv>();
    handle->container = container;
    DWORD code = 0;
    if (!loadContainerKey(container, handle->key, code)) {
        return fail(code);
    }
    // The certificate and its key are tied together by the container name alone, and the container
    // may hold a different key by now. With this flag the public halves have to agree.
    if (flags & CRYPT_ACQUIRE_COMPARE_KEY_FLAG) {
        X509Ptr cert = decodeCertificate(contextOf(context)->der);
        EVP_PKEY* publicKey = cert ? X509_get0_pubkey(cert.get()) : nullptr;
        // EVP_PKEY_eq gives negative values for keys it cannot compare, so only 1 counts as equal.
        if (!publicKey || EVP_PKEY_eq(publicKey, handle->key.get()) != 1) {
            return fail(NTE_BAD_PUBLIC_KEY);
        }
    }
    if (keySpec) {
        *keySpec = properties.keyProv->keySpec;
    }
    // The handle is made anew for each call, so the caller has to release it with
    // CryptReleaseContext.
    if (callerFree) {
        *callerFree = 1;
    }
    *prov = handle.release();
    return 1;
}

namespace {

bool toTimeT(const SYSTEMTIME& st, std::time_t& out)
{
    // The ranges are checked first because timegm would not refuse a month 13 but carry it into
    // the next year. Day 31 passes in every month: 31 April becomes 1 May.
    if (st.wMonth < 1 || st.wMonth > 12 || st.wDay < 1 || st.wDay > 31 || st.wHour > 23 || st.wMinute > 59 ||
        st.wSecond > 59 || st.wYear < 1950 || st.wYear > 9999) {
        return false;
    }
    struct tm utc {};
    utc.tm_year = st.wYear - 1900;
    utc.tm_mon = st.wMonth - 1;
    utc.tm_mday = st.wDay;
    utc.tm_hour = st.wHour;
    utc.tm_min = st.wMinute;
    utc.tm_sec = st.wSecond;
    out = ::timegm(&utc);
    // timegm reports failure as -1, which is also the last second of 1969, so that one moment is
    // refused as well.
    return out != static_cast<std::time_t>(-1);
}

}  // namespace

PCCERT_CONTEXT CertCreateSelfSignCertificate(HCRYPTPROV prov, const CERT_NAME_BLOB* subject, DWORD flags,
                                             const CRYPT_KEY_PROV_INFO* keyProvInfo,
                                             const CRYPT_ALGORITHM_IDENTIFIER* signatureAlgorithm,
                                             const SYSTEMTIME* start, const SYSTEMTIME* end,
                                             const CERT_EXTENSIONS* extensions)
{
    if (!subject || !subject->pbData || flags != 0 || extensions) {
        fail(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    PkeyPtr key;
    // Key information wins over an open handle: the key is then loaded from the named container,
    // and prov is not used.
    if (keyProvInfo) {
        const std::string container = utf8(fromWide(keyProvInfo->pwszContainerName));
        DWORD code = 0;
        if (keyProvInfo->dwKeySpec != AT_KEYEXCHANGE) {
            fail(NTE_NO_KEY);
            return nullptr;
        }
        if (!isPlainName(container) || !loadContainerKey(container, key, code)) {
            // With a bad name the load never ran and code is still 0, so a code is supplied here.
            fail(isPlainName(container) ? code : NTE_BAD_KEYSET);
            return nullptr;
        }
    } else if (prov && prov->key) {
        EVP_PKEY_up_ref(prov->key.get());
        key.reset(prov->key.get());
    } else {
        fail(NTE_NO_KEY);
        return nullptr;
    }
    // SHA-256 is the default. The two identifiers accepted below are RSA signatures with SHA-1 and
    // with SHA-256; others are refused.
    const EVP_MD* digest = EVP_sha256();
    if (signatureAlgorithm && signatureAlgorithm->pszObjId) {
        const std::string oid = signatureAlgorithm->pszObjId;
        if (oid == "1.2.840.113549.1.1.5") {
            digest = EVP_sha1();
        } else if (oid != "1.2.840.113549.1.1.11") {
            fail(NTE_BAD_ALGID);
            return nullptr;
        }
    }
    const unsigned char* p = subject->pbData;
    NamePtr name(d2i_X509_NAME(nullptr, &p, static_cast<long>(subject->cbData)));
    if (!name) {
        fail(CRYPT_E_ASN1_BADTAG);
        return nullptr;
    }
    // Without a start the certificate is valid from now on, and without an end it is valid for 365
    // days counted from the start, not from today.
    std::time_t notBefore = std::time(nullptr);
    if (start && !toTimeT(*start, notBefore)) {
        fail(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    std::time_t notAfter = notBefore + 365 * 24 * 3600;
    if (end && !toTimeT(*end, notAfter)) {
        fail(ERROR_INVALID_PARAMETER);
        return nullptr;
    }

    X509Ptr cert(X509_new());
    unsigned char serial[16];
    if (!cert || RAND_bytes(serial, sizeof serial) != 1) {
        fail(NTE_FAIL);
        return nullptr;
    }
    serial[0] &= 0x7f;
    serial[0] |= 0x01;  // positive, and always 16 bytes long
    BIGNUM* number = BN_bin2bn(serial, sizeof serial, nullptr);
    // The chain stops at the first step that fails. Version 2 is the encoded value of X.509 v3,
    // and subject and issuer get the same name. Signing has to be the last step, because the
    // signature covers all the other fields.
    const bool built = number && X509_set_version(cert.get(), 2) == 1 &&
                       BN_to_ASN1_INTEGER(number, X509_get_serialNumber(cert.get())) != nullptr &&
                       X509_set_subject_name(cert.get(), name.get()) == 1 &&
                       X509_set_issuer_name(cert.get(), name.get()) == 1 &&
                       ASN1_TIME_set(X509_getm_notBefore(cert.get()), notBefore) != nullptr &&
                       ASN1_TIME_set(X509_getm_notAfter(cert.get()), notAfter) != nullptr &&
                       X509_set_pubkey(cert.get(), key.get()) == 1 && X509_sign(cert.get(), key.get(), digest) > 0;
    // Freed before the result is tested, so both outcomes release it; BN_free accepts null.
    BN_free(number);
    if (!built) {
        fail(NTE_FAIL);
        return nullptr;
    }
    unsigned char* der = nullptr;
    const int size = i2d_X509(cert.get(), &der);
    if (size <= 0) {
        fail(NTE_FAIL);
        return nullptr;
    }
    StoredCert stored;
    stored.der.assign(der, der + size);
    OPENSSL_free(der);
    // Only on this path does the certificate remember its container. One signed with prov alone
    // has no key property, and CryptAcquireCertificatePrivateKey fails for it until that property
    // is set.
    if (keyProvInfo) {
        KeyProvInfo info;
        info.container = fromWide(keyProvInfo->pwszContainerName);
        info.provider = fromWide(keyProvInfo->pwszProvName);
        info.provType = keyProvInfo->dwProvType;
        info.flags = keyProvInfo->dwFlags;
        info.keySpec = keyProvInfo->dwKeySpec;
        stored.properties.keyProv = info;
    }
    // The new certificate belongs to no store; the caller adds it to one if it is to last.
    return makeContext(nullptr, stored);
}

// ---------------------------------------------------------------------------------------------------
// Chains and policies

struct ChainData {
    std::vector<X509Ptr> certificates;  // end certificate first
};

namespace {

// The identifier of TLS server authentication. A request that names it is judged by OpenSSL's
// purpose check, other requests by usageMatches.
constexpr const char* kServerAuthentication = "1.3.6.1.5.5.7.3.1";

// The trust-status flags of one OpenSSL verification error; 0 for errors that are not ours to report.
DWORD trustFlags(int error)
{
    switch (error) {
    case X509_V_OK:
    case X509_V_ERR_UNABLE_TO_GET_CRL:  // no CRL found: there is no URL retrieval to ask
        return 0;
    case X509_V_ERR_CERT_NOT_YET_VALID:
    case X509_V_ERR_CERT_HAS_EXPIRED:
    case X509_V_ERR_ERROR_IN_CERT_NOT_BEFORE_FIELD:
    case X509_V_ERR_ERROR_IN_CERT_NOT_AFTER_FIELD:
        return CERT_TRUST_IS_NOT_TIME_VALID;
    case X509_V_ERR_CERT_REVOKED:
        return CERT_TRUST_IS_REVOKED;
    case X509_V_ERR_CERT_SIGNATURE_FAILURE:
    case X509_V_ERR_UNABLE_TO_DECRYPT_CERT_SIGNATURE:
    case X509_V_ERR_UNABLE_TO_DECODE_ISSUER_PUBLIC_KEY:
    case X509_V_ERR_CA_KEY_TOO_SMALL:
    case X509_V_ERR_CA_MD_TOO_WEAK:
    case X509_V_ERR_EE_KEY_TOO_SMALL:
        return CERT_TRUST_IS_NOT_SIGNATURE_VALID;
    case X509_V_ERR_INVALID_PURPOSE:
        return CERT_TRUST_IS_NOT_VALID_FOR_USAGE;
    // A self-signed certificate standing alone and a chain that ends in a root not among the
    // accepted ones count as the same fault.
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
    case X509_V_ERR_CERT_UNTRUSTED:
        return CERT_TRUST_IS_UNTRUSTED_ROOT;
    case X509_V_ERR_CERT_REJECTED:
        return CERT_TRUST_IS_EXPLICIT_DISTRUST;
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
        return CERT_TRUST_IS_PARTIAL_CHAIN;
    case X509_V_ERR_CRL_HAS_EXPIRED:
    case X509_V_ERR_CRL_NOT_YET_VALID:
    case X509_V_ERR_ERROR_IN_CRL_LAST_UPDATE_FIELD:
    case X509_V_ERR_ERROR_IN_CRL_NEXT_UPDATE_FIELD:
        // A list was found but is out of date, so the answer is unknown and flagged offline as
        // well; the cases that follow report only unknown.
        return CERT_TRUST_REVOCATION_STATUS_UNKNOWN | CERT_TRUST_IS_OFFLINE_REVOCATION;
    case X509_V_ERR_UNABLE_TO_GET_CRL_ISSUER:
    case X509_V_ERR_UNABLE_TO_DECRYPT_CRL_SIGNATURE:
    case X509_V_ERR_CRL_SIGNATURE_FAILURE:
    case X509_V_ERR_KEYUSAGE_NO_CRL_SIGN:
    case X509_V_ERR_DIFFERENT_CRL_SCOPE:
    case X509_V_ERR_UNHANDLED_CRITICAL_CRL_EXTENSION:
        return CERT_TRUST_REVOCATION_STATUS_UNKNOWN;
    case X509_V_ERR_INVALID_EXTENSION:
        return CERT_TRUST_INVALID_EXTENSION;
    case X509_V_ERR_UNHANDLED_CRITICAL_EXTENSION:
        return CERT_TRUST_HAS_NOT_SUPPORTED_CRITICAL_EXT;
    case X509_V_ERR_INVALID_POLICY_EXTENSION:
        return CERT_TRUST_INVALID_POLICY_CONSTRAINTS;
    case X509_V_ERR_NO_EXPLICIT_POLICY:
        return CERT_TRUST_NO_ISSUANCE_CHAIN_POLICY;
    case X509_V_ERR_INVALID_CA:
    case X509_V_ERR_PATH_LENGTH_EXCEEDED:
    case X509_V_ERR_PROXY_PATH_LENGTH_EXCEEDED:
    case X509_V_ERR_KEYUSAGE_NO_CERTSIGN:
    case X509_V_ERR_CERT_CHAIN_TOO_LONG:
        return CERT_TRUST_INVALID_BASIC_CONSTRAINTS;
    case X509_V_ERR_PERMITTED_VIOLATION:
        return CERT_TRUST_HAS_NOT_PERMITTED_NAME_CONSTRAINT;
    case X509_V_ERR_EXCLUDED_VIOLATION:
        return CERT_TRUST_HAS_EXCLUDED_NAME_CONSTRAINT;
    case X509_V_ERR_SUBTREE_MINMAX:
    case X509_V_ERR_UNSUPPORTED_CONSTRAINT_TYPE:
    case X509_V_ERR_UNSUPPORTED_CONSTRAINT_SYNTAX:
    case X509_V_ERR_UNSUPPORTED_NAME_SYNTAX:
        return CERT_TRUST_HAS_NOT_SUPPORTED_NAME_CONSTRAINT;
    default:
        // Anything else is a reason not to trust the chain.
        return CERT_TRUST_IS_UNTRUSTED_ROOT;
    }
}

// Lives on the stack of CertGetCertificateChain and reaches the callback through the context's app
// data, so it has to exist until X509_verify_cert has returned.
struct VerifyState {
    DWORD errorStatus = 0;
};

// Verification goes on through every error so that the status names all of them, as the Windows chain
// engine's does; the decision is taken from the collected flags, never from OpenSSL's return value alone.
int collectErrors(int ok, X509_STORE_CTX* context)
{
    if (!ok) {
        if (auto* state = static_cast<VerifyState*>(X509_STORE_CTX_get_app_data(context))) {
            state->errorStatus |= trustFlags(X509_STORE_CTX_get_error(context));
        }
    }
    return 1;
}

// Callers pass either trusted or untrusted. Certificates in the first can end a chain, those in
// the second only serve as links on the way.
void addStoreCertificates(CertStore* store, X509_STORE* trusted, STACK_OF(X509)* untrusted)
{
    for (const auto& entry : listStore(store)) {
        std::optional<StoredCert> cert = loadFromStore(store, entry.second);
        X509Ptr x509 = cert ? decodeCertificate(cert->der) : nullptr;
        // An entry that was deleted since the listing or does not decode is passed over, and the
        // rest still count.
        if (!x509) {
            continue;
        }
        if (trusted) {
            X509_STORE_add_cert(trusted, x509.get());  // takes its own reference
        } else if (sk_X509_push(untrusted, x509.get()) > 0) {
            // The stack frees its certificates itself, so ownership moves only after the push has
            // worked.
            x509.release();
        }
    }
}

std::string systemCADirectory()
{
    // OpenSSL names the environment variable; when it is unset or empty, the directory built into
    // the library applies.
    const char* fromEnvironment = std::getenv(X509_get_default_cert_dir_env());
    return (fromEnvironment && *fromEnvironment) ? fromEnvironment : X509_get_default_cert_dir();
}

// The end certificate's extended key usage against the requested identifiers (absent: every use).
bool usageMatches(X509* cert, const CERT_USAGE_MATCH& requested)
{
    if (requested.Usage.cUsageIdentifier == 0) {
        return true;
    }
    auto* usage = static_cast<EXTENDED_KEY_USAGE*>(X509_get_ext_d2i(cert, NID_ext_key_usage, nullptr, nullptr));
    if (!usage) {
        return true;
    }
    size_t matched = 0;
    for (DWORD i = 0; i < requested.Usage.cUsageIdentifier; ++i) {
        // An identifier that cannot be parsed gives null, matches nothing, and so makes an AND
        // request fail.
        ASN1_OBJECT* wanted = OBJ_txt2obj(requested.Usage.rgpszUsageIdentifier[i], 1);
        for (int j = 0; wanted && j < sk_ASN1_OBJECT_num(usage); ++j) {
            if (OBJ_cmp(wanted, sk_ASN1_OBJECT_value(usage, j)) == 0) {
                ++matched;
                break;
            }
        }
        ASN1_OBJECT_free(wanted);
    }
    EXTENDED_KEY_USAGE_free(usage);
    // With two identifiers requested and one of them in the certificate, matched is 1: too few for
    // AND, enough for OR.
    return requested.dwType == USAGE_MATCH_TYPE_AND ? matched == requested.Usage.cUsageIdentifier : matched > 0;
}

bool isAddress(const std::string& host)
{
    // 16 bytes hold an IPv6 address, the larger of the two forms.
    unsigned char buffer[16];
    return ::inet_pton(AF_INET6, host.c_str(), buffer) == 1 || ::inet_pton(AF_INET, host.c_str(), buffer) == 1;
}

// The host check shared with the product's: an address against the IP entries of the subject
// alternative names, a name against their DNS entries (no wildcards); the subject's common name only
// when the certificate has no alternative name of that kind.
bool hostMatches(X509* cert, const std::string& host)
{
    if (host.empty() || host.find('\0') != std::string::npos) {
        return false;
    }
    if (isAddress(host)) {
        if (X509_check_ip_asc(cert, host.c_str(), 0) == 1) {
            return true;
        }
        // The address is in none of the IP entries. As soon as the certificate has alternative
        // names the answer is final, and the common name is not asked.
        if (X509_get_ext_by_NID(cert, NID_subject_alt_name, -1) >= 0) {
            return false;
        }
    }
    // Reached by names, and by an address when the certificate has no alternative names at all;
    // the text of the address is then compared with the common name.
    return X509_check_host(cert, host.data(), host.size(), X509_CHECK_FLAG_NO_WILDCARDS, nullptr) == 1;
}

}  // namespace

BOOL CertGetCertificateChain(HCERTCHAINENGINE engine, PCCERT_CONTEXT context, const FILETIME* time,
                             HCERTSTORE additionalStore, const CERT_CHAIN_PARA* chainPara, DWORD flags,
                             void* /*reserved*/, PCCERT_CHAIN_CONTEXT* chainContext)
{
    if (chainContext) {
        *chainContext = nullptr;
    }
    if (!context || !chainContext || (engine != HCCE_LOCAL_MACHINE && engine != HCCE_CURRENT_USER)) {
        return fail(ERROR_INVALID_PARAMETER);
    }
    X509Ptr leaf = decodeCertificate(contextOf(context)->der);
    if (!leaf) {
        return fail(CRYPT_E_ASN1_BADTAG);
    }

    std::unique_ptr<X509_STORE, decltype(&X509_STORE_free)> trusted(X509_STORE_new(), &X509_STORE_free);
    std::unique_ptr<STACK_OF(X509), void (*)(STACK_OF(X509)*)>
        untrusted(sk_X509_new_null(), [](STACK_OF(X509)* s) { sk_X509_pop_free(s, X509_free); });
    // Declared after the store, the stack and the leaf and therefore destroyed before them, since
    // it keeps pointers to all three.
    std::unique_ptr<X509_STORE_CTX, decltype(&X509_STORE_CTX_free)> verify(X509_STORE_CTX_new(),
                                                                         &X509_STORE_CTX_free);
    if (!trusted || !untrusted || !verify) {
        return fail(ERROR_NOT_ENOUGH_MEMORY);
    }
    // The accepted roots come from the agent's own Root store and from the system's CA directory
    // together. If the Root store does not open, the directory alone counts.
    if (HCERTSTORE root = CertOpenStore(CERT_STORE_PROV_SYSTEM_A, 0, 0, CERT_SYSTEM_STORE_LOCAL_MACHINE, "Root")) {
        addStoreCertificates(root, trusted.get(), nullptr);
        CertCloseStore(root, 0);
    }
    X509_STORE_load_path(trusted.get(), systemCADirectory().c_str());
    // Clears what the loading steps left in OpenSSL's error queue, so a later reader does not take
    // it for an error of its own.
    ERR_clear_error();
    if (additionalStore) {
        // These certificates can close gaps between the leaf and a root but do not become roots
        // themselves.
        addStoreCertificates(additionalStore, nullptr, untrusted.get());
    }
    if (X509_STORE_CTX_init(verify.get(), trusted.get(), leaf.get(), untrusted.get()) != 1) {
        return fail(NTE_FAIL);
    }
    X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(verify.get());
    if (time) {
        // A FILETIME counts steps of 100 nanoseconds from 1601, so dividing by 10000000 gives
        // seconds, and 11644473600 of them lie before 1970. The value 116444736000000000 therefore
        // gives 0.
        const std::uint64_t ticks = (static_cast<std::uint64_t>(time->dwHighDateTime) << 32) | time->dwLowDateTime;
        X509_VERIFY_PARAM_set_time(param, static_cast<time_t>(ticks / 10000000ULL) - 11644473600LL);
    }
    bool serverUsage = false;
    if (chainPara) {
        for (DWORD i = 0; i < chainPara->RequestedUsage.Usage.cUsageIdentifier; ++i) {
            const char* oid = chainPara->RequestedUsage.Usage.rgpszUsageIdentifier[i];
            serverUsage = serverUsage || (oid && std::strcmp(oid, kServerAuthentication) == 0);
        }
    }
    if (serverUsage) {
        // The purpose check covers the issuing certificates as well as the leaf. Its error passes
        // through trustFlags and becomes CERT_TRUST_IS_NOT_VALID_FOR_USAGE.
        X509_STORE_CTX_set_purpose(verify.get(), X509_PURPOSE_SSL_SERVER);
    }
    if (flags & (CERT_CHAIN_REVOCATION_CHECK_CHAIN | CERT_CHAIN_REVOCATION_CHECK_CHAIN_EXCLUDE_ROOT)) {
        // Checking the whole chain needs both flags; OpenSSL ignores the second without the first.
        X509_VERIFY_PARAM_set_flags(param, X509_V_FLAG_CRL_CHECK | X509_V_FLAG_CRL_CHECK_ALL);
    } else if (flags & CERT_CHAIN_REVOCATION_CHECK_END_CERT) {
        X509_VERIFY_PARAM_set_flags(param, X509_V_FLAG_CRL_CHECK);
    }
    VerifyState state;
    X509_STORE_CTX_set_app_data(verify.get(), &state);
    X509_STORE_CTX_set_verify_cb(verify.get(), collectErrors);
    const int verified = X509_verify_cert(verify.get());
    // Verification can fail before the callback has recorded anything. A flag is then always set,
    // because a status of 0 would read as a chain without faults.
    if (verified <= 0 && state.errorStatus == 0) {
        const int error = X509_STORE_CTX_get_error(verify.get());
        state.errorStatus = error == X509_V_OK ? CERT_TRUST_IS_PARTIAL_CHAIN : trustFlags(error);
        if (state.errorStatus == 0) {
            state.errorStatus = CERT_TRUST_REVOCATION_STATUS_UNKNOWN;
        }
    }
    ERR_clear_error();
    if (chainPara && !serverUsage && !usageMatches(leaf.get(), chainPara->RequestedUsage)) {
        state.errorStatus |= CERT_TRUST_IS_NOT_VALID_FOR_USAGE;
    }

    auto data = std::make_unique<ChainData>();
    if (STACK_OF(X509)* chain = X509_STORE_CTX_get1_chain(verify.get())) {
        for (int i = 0; i < sk_X509_num(chain); ++i) {
            data->certificates.emplace_back(sk_X509_value(chain, i));
        }
        sk_X509_free(chain);  // the references now belong to data
    }
    // At least the leaf is kept, as CertVerifyCertificateChainPolicy refuses an empty list and
    // checks the host against the first element. The extra reference pays for the second owner.
    if (data->certificates.empty()) {
        X509_up_ref(leaf.get());
        data->certificates.emplace_back(leaf.get());
    }
    auto* result = new CERT_CHAIN_CONTEXT;
    result->cbSize = sizeof(CERT_CHAIN_CONTEXT);
    result->TrustStatus.dwErrorStatus = state.errorStatus;
    // Describes the leaf, not the end of the chain; the 0 means that its signature is not verified
    // for this.
    result->TrustStatus.dwInfoStatus = X509_self_signed(leaf.get(), 0) == 1 ? CERT_TRUST_IS_SELF_SIGNED : 0;
    result->cElement = static_cast<DWORD>(data->certificates.size());
    // From here the raw result owns the certificates, and CertFreeCertificateChain is what frees
    // both.
    result->data = data.release();
    *chainContext = result;
    // Success says only that a chain was built and judged. Whether it holds is in dwErrorStatus,
    // which the caller or the policy check has to read.
    return 1;
}

void CertFreeCertificateChain(PCCERT_CHAIN_CONTEXT chainContext)
{
    if (chainContext) {
        delete chainContext->data;
        delete chainContext;
    }
}

BOOL CertVerifyCertificateChainPolicy(LPCSTR policyOid, PCCERT_CHAIN_CONTEXT chainContext,
                                      const CERT_CHAIN_POLICY_PARA* policyPara,
                                      CERT_CHAIN_POLICY_STATUS* policyStatus)
{
    if (!policyOid || std::strcmp(policyOid, CERT_CHAIN_POLICY_SSL) != 0 || !chainContext || !chainContext->data ||
        chainContext->data->certificates.empty() || !policyStatus) {
        return fail(ERROR_INVALID_PARAMETER);
    }
    policyStatus->dwError = 0;
    policyStatus->lChainIndex = -1;
    policyStatus->lElementIndex = -1;

    // The policy works from the flags collected earlier and verifies no signature or date again.
    const DWORD status = chainContext->TrustStatus.dwErrorStatus;
    // The order decides which fault is reported when there are several: a chain that has both
    // expired and an unknown root gives CERT_E_UNTRUSTEDROOT.
    static const std::pair<DWORD, DWORD> trustErrors[] = {
        {CERT_TRUST_IS_NOT_SIGNATURE_VALID, TRUST_E_CERT_SIGNATURE},
        {CERT_TRUST_IS_UNTRUSTED_ROOT, CERT_E_UNTRUSTEDROOT},
        {CERT_TRUST_IS_PARTIAL_CHAIN, CERT_E_CHAINING},
        {CERT_TRUST_IS_REVOKED, CRYPT_E_REVOKED},
        {CERT_TRUST_IS_NOT_TIME_VALID, CERT_E_EXPIRED},
        {CERT_TRUST_IS_NOT_VALID_FOR_USAGE, CERT_E_WRONG_USAGE},
        {CERT_TRUST_INVALID_BASIC_CONSTRAINTS, TRUST_E_BASIC_CONSTRAINTS},
        {CERT_TRUST_REVOCATION_STATUS_UNKNOWN | CERT_TRUST_IS_OFFLINE_REVOCATION, CRYPT_E_REVOCATION_OFFLINE},
    };
    DWORD error = 0;
    for (const auto& entry : trustErrors) {
        // An entry with two flags matches when either of them is set.
        if (status & entry.first) {
            error = entry.second;
            break;
        }
    }
    // Flags without an entry in the table, such as those for name constraints, still have to make
    // the policy fail.
    if (!error && status) {
        error = CERT_E_CHAINING;
    }
    const auto* ssl = policyPara ? static_cast<const SSL_EXTRA_CERT_CHAIN_POLICY_PARA*>(policyPara->pvExtraPolicyPara)
                                 : nullptr;
    // The host is compared only when the chain has no fault of its own, so a chain error is never
    // hidden by a name mismatch. Without a server name in the parameters no host check takes
    // place.
    if (!error && ssl && ssl->dwAuthType == AUTHTYPE_SERVER && ssl->pwszServerName && *ssl->pwszServerName) {
        if (!hostMatches(chainContext->data->certificates.front().get(), utf8(ssl->pwszServerName))) {
            error = CERT_E_CN_NO_MATCH;
        }
    }
    if (error) {
        policyStatus->dwError = error;
        policyStatus->lChainIndex = 0;
        policyStatus->lElementIndex = 0;
    }
    // As with the chain, 1 means that the check was carried out; the verdict is in
    // policyStatus->dwError.
    return 1;
}

}  // namespace WinCrypt
}  // namespace Platform
}  // namespace Velto
