/*
 * Keeps each certificate of a store directory as two files named by its thumbprint: the
 * certificate in PEM and its properties as key=value lines. The .meta file decides whether an
 * entry exists: list() looks at nothing else, save() writes it last and remove() deletes it first,
 * so an interrupted add or delete leaves at most a .pem that is not listed. The order of entries
 * comes from the sequence number inside the metadata. The file helpers pass failures on as errno
 * values.
 */
#include "velto/platform/certstore/WinCertificateStoreInternal.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include <dirent.h>

#include <openssl/pem.h>

#include "velto/base/common.h"
#include "velto/platform/files/PrivateFile.h"

namespace Velto {
namespace Platform {
namespace WinCrypt {
namespace detail {

namespace {

bool isThumbprintName(const std::string& name)
{
    // A SHA-1 thumbprint has 20 bytes, hence 40 digits. Upper-case digits are refused, matching
    // the lower-case output of toHex.
    return name.size() == 40 &&
           std::all_of(name.begin(), name.end(), [](char c) { return std::isdigit(static_cast<unsigned char>(c)) ||
                                                                     (c >= 'a' && c <= 'f'); });
}

// A text value of a metadata file: backslash, line feed and carriage return escaped.
std::string escapeValue(const std::string& value)
{
    // The format has one value per line, so a raw line feed in a friendly name would begin a new
    // line and could pose as another key. An equals sign needs no escape, because the parser
    // splits at the first one.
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
        if (value[i] == '\\' && i + 1 < value.size()) {
            // Taking both characters in one step keeps an escaped backslash apart from a following
            // n: two backslashes and an n give a backslash and an n, not a line feed. A lone
            // backslash at the end is kept.
            const char next = value[++i];
            out.push_back(next == 'n' ? '\n' : next == 'r' ? '\r' : next);
        } else {
            out.push_back(value[i]);
        }
    }
    return out;
}

std::string metadataText(const StoredCert& cert)
{
    std::string text = "sequence=" + std::to_string(cert.sequence) + "\n";
    const Properties& p = cert.properties;
    // Optional properties are written only when set, so that an empty friendly name and a missing
    // one stay different after reading back.
    if (p.friendlyName) {
        text += "friendlyName=" + escapeValue(utf16ToUtf8(*p.friendlyName)) + "\n";
    }
    if (p.keyProv) {
        text += "keyContainer=" + escapeValue(utf16ToUtf8(p.keyProv->container)) + "\n";
        text += "keyProvider=" + escapeValue(utf16ToUtf8(p.keyProv->provider)) + "\n";
        text += "keyProvType=" + std::to_string(p.keyProv->provType) + "\n";
        text += "keyFlags=" + std::to_string(p.keyProv->flags) + "\n";
        text += "keySpec=" + std::to_string(p.keyProv->keySpec) + "\n";
    }
    if (p.enhancedKeyUsage) {
        std::string list;
        for (const std::string& oid : *p.enhancedKeyUsage) {
            list += (list.empty() ? "" : ",") + oid;
        }
        text += "enhancedKeyUsage=" + list + "\n";
    }
    return text;
}

// Gives 0 for text with trailing characters ("12x") and for values beyond 32 bits (4294967296),
// rather than a truncated number.
DWORD toNumber(const std::string& text)
{
    char* end = nullptr;
    const unsigned long long value = std::strtoull(text.c_str(), &end, 10);
    return (end && *end == '\0' && value <= 0xffffffffULL) ? static_cast<DWORD>(value) : 0;
}

// Fills properties and sequence but not der. Lines without an equals sign and unknown keys are
// ignored, and the last of several equal keys wins.
bool parseMetadata(const std::string& text, StoredCert& cert)
{
    std::map<std::string, std::string> values;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        // A last line without a line feed still counts.
        if (end == std::string::npos) {
            end = text.size();
        }
        const std::string line = text.substr(start, end - start);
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
    // Sequence 0 is the default of a record that was never numbered, so it is refused like
    // malformed text.
    if (!end || *end != '\0' || cert.sequence == 0) {
        return false;
    }
    Properties& p = cert.properties;
    if (values.count("friendlyName")) {
        p.friendlyName = utf8ToUtf16(unescapeValue(values["friendlyName"]));
    }
    // The container's key decides whether there is a provider record. Looking up a missing
    // companion key yields an empty string, which becomes empty text or 0.
    if (values.count("keyContainer")) {
        KeyProvInfo info;
        info.container = utf8ToUtf16(unescapeValue(values["keyContainer"]));
        info.provider = utf8ToUtf16(unescapeValue(values["keyProvider"]));
        info.provType = toNumber(values["keyProvType"]);
        info.flags = toNumber(values["keyFlags"]);
        info.keySpec = toNumber(values["keySpec"]);
        p.keyProv = info;
    }
    if (values.count("enhancedKeyUsage")) {
        std::vector<std::string> oids;
        const std::string& list = values["enhancedKeyUsage"];
        size_t from = 0;
        // For "a,b" from goes 0, 2, 4 and yields a and b. The empty list is excluded because it
        // would otherwise yield one empty identifier; a stored empty list stays present but empty.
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

std::string pemOf(const std::vector<BYTE>& der)
{
    BioPtr bio(BIO_new(BIO_s_mem()));
    if (!bio || PEM_write_bio(bio.get(), "CERTIFICATE", "", der.data(), static_cast<long>(der.size())) <= 0) {
        return {};
    }
    char* data = nullptr;
    // The pointer leads into the BIO's own memory, so the text is copied before bio is released.
    const long length = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<size_t>(length));
}

// The DER bytes of the PEM "CERTIFICATE" block of a file; empty when it has none.
std::vector<BYTE> derOfPem(const std::string& pem)
{
    // The BIO reads pem in place without copying it.
    BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long length = 0;
    std::vector<BYTE> der;
    // Only the first PEM block is read; if it has another name, the result is empty. The three
    // buffers are allocated on success alone, so they are freed inside this branch.
    if (bio && PEM_read_bio(bio.get(), &name, &header, &data, &length) == 1) {
        if (std::strcmp(name, "CERTIFICATE") == 0 && length > 0) {
            der.assign(data, data + length);
        }
        OPENSSL_free(name);
        OPENSSL_free(header);
        OPENSSL_free(data);
    }
    return der;
}

}  // namespace

// Reads a certificate, metadata or key file of our own (never through a link, never another account's).
bool readFile(const std::string& path, std::string& content, int& error)
{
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
    if (name.empty() || name.size() > 200 || name == "." || name == "..") {
        return false;
    }
    return std::none_of(name.begin(), name.end(), [](char c) {
        // Without the cast, bytes of non-ASCII characters could be negative where char is signed
        // and be taken for control characters.
        return c == '/' || c == '\\' || static_cast<unsigned char>(c) < 0x20;
    });
}

std::vector<std::pair<std::uint64_t, std::string>> StoreDirectory::list() const
{
    std::vector<std::pair<std::uint64_t, std::string>> entries;
    DIR* dir = ::opendir(_path.c_str());
    // A directory that cannot be opened reads as an empty store.
    if (!dir) {
        return entries;
    }
    while (const dirent* entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        // The 45 characters are 40 digits and the 5 of ".meta".
        if (name.size() != 45 || name.compare(40, 5, ".meta") != 0 || !isThumbprintName(name.substr(0, 40))) {
            continue;
        }
        std::string text;
        int error = 0;
        StoredCert cert;
        // Entries with unreadable or malformed metadata are left out; the .pem is not looked at
        // here.
        if (readFile(_path + "/" + name, text, error) && parseMetadata(text, cert)) {
            entries.emplace_back(cert.sequence, name.substr(0, 40));
        }
    }
    ::closedir(dir);
    // Pairs sort by sequence first, and the thumbprint settles ties.
    std::sort(entries.begin(), entries.end());
    return entries;
}

std::optional<StoredCert> StoreDirectory::load(const std::string& thumbprint) const
{
    std::string meta;
    std::string pem;
    int error = 0;
    StoredCert cert;
    if (!readFile(_path + "/" + thumbprint + ".meta", meta, error) || !parseMetadata(meta, cert) ||
        !readFile(_path + "/" + thumbprint + ".pem", pem, error)) {
        return std::nullopt;
    }
    // A .pem without a certificate gives a record with empty der rather than no record, so callers
    // must check the decoding.
    cert.der = derOfPem(pem);
    return cert;
}

std::uint64_t StoreDirectory::nextSequence() const
{
    const auto entries = list();
    // The list is sorted, so the last entry has the highest number. If that is 5, a clock reading
    // of 1000 gives 1000, while a clock set back to 3 gives 6. Nothing is reserved until save()
    // writes the number, so the caller's lock has to cover both calls.
    const std::uint64_t next = entries.empty() ? 1 : entries.back().first + 1;
    struct timespec now {};
    ::clock_gettime(CLOCK_REALTIME, &now);
    const std::uint64_t stamp =
        static_cast<std::uint64_t>(now.tv_sec) * 1000000000ULL + static_cast<std::uint64_t>(now.tv_nsec);
    return std::max(next, stamp);
}

bool StoreDirectory::save(const std::string& thumbprint, const StoredCert& cert, int& error) const
{
    // The && keeps the metadata from being written when the certificate file failed.
    return replaceFile(_path, thumbprint + ".pem", pemOf(cert.der), error) &&
           replaceFile(_path, thumbprint + ".meta", metadataText(cert), error);
}

bool StoreDirectory::saveMetadata(const std::string& thumbprint, const StoredCert& cert, int& error) const
{
    return replaceFile(_path, thumbprint + ".meta", metadataText(cert), error);
}

bool StoreDirectory::remove(const std::string& thumbprint, int& error) const
{
    FileProblem problem;
    if (!removeFile(_path + "/" + thumbprint + ".meta", problem)) {
        error = problem.error;
        return false;
    }
    // The entry is already gone from list(), so failing to delete the .pem is not reported; a
    // later save() replaces the file.
    removeFile(_path + "/" + thumbprint + ".pem", problem);
    return true;
}

// Adding and deleting in system stores are serialised within the process.
std::mutex& storeFilesMutex()
{
    static std::mutex mutex;
    return mutex;
}

std::string canonicalStoreName(const std::string& name)
{
    std::string lower;
    for (char c : name) {
        // std::tolower is undefined for negative values other than EOF, hence the cast.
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
    // Other names keep their case, so two spellings remain two names.
    return name;
}

}  // namespace detail

}  // namespace WinCrypt
}  // namespace Platform
}  // namespace Velto
