/*
 * Implements certificate stores over OpenSSL, held either in memory or in a directory of files. A
 * store handle and each context are reference counted, and a context holds a reference on its
 * store, so the store outlives its handle while contexts remain. A context carries its own copy of
 * the encoding and properties; setting a property changes that copy first and then writes it
 * through to the store. Certificates are keyed by the hex SHA-1 of their DER and enumerated by
 * sequence number. A context's lock is released before a store's lock is taken, and new code must
 * keep to that.
 */
#include "velto/platform/certstore/WinCertificateStoreInternal.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <ctime>

#include <openssl/asn1.h>
#include <openssl/objects.h>
#include <openssl/x509v3.h>

#include "velto/base/common.h"
#include "velto/platform/files/StateDirectory.h"

namespace Velto {
namespace Platform {
namespace WinCrypt {

// ---------------------------------------------------------------------------------------------------
// Helpers shared by the units

namespace detail {

// Returns null unless the bytes are exactly one DER certificate.
X509Ptr decodeCertificate(const std::vector<BYTE>& der)
{
    // d2i_X509 takes the length as a long, so a larger size would not survive the cast.
    if (der.empty() || der.size() > LONG_MAX) {
        return nullptr;
    }
    // d2i_X509 moves the pointer it is given past what it parsed, so it gets a copy, and the end
    // check below relies on that.
    const unsigned char* p = der.data();
    X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
    if (cert && p != der.data() + der.size()) {
        return nullptr;  // trailing bytes: not one certificate
    }
    return cert;
}

// Gives 20 bytes, or an empty vector when the digest fails.
std::vector<BYTE> sha1(const std::vector<BYTE>& data)
{
    std::vector<BYTE> hash(EVP_MAX_MD_SIZE);
    unsigned int length = 0;
    if (EVP_Digest(data.data(), data.size(), hash.data(), &length, EVP_sha1(), nullptr) != 1) {
        return {};
    }
    hash.resize(length);
    return hash;
}

// Two lower-case digits per byte: 0xAB gives 10 and 11, so "ab". Thumbprints are compared as text,
// so both sides must come from here.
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

std::u16string fromWide(LPCWSTR text)
{
    return text ? std::u16string(text) : std::u16string();
}

// Copies the strings, so the caller's structure may go away afterwards. Provider parameters are
// not kept, which is why fillKeyProvInfo reports none.
KeyProvInfo keyProvFrom(const CRYPT_KEY_PROV_INFO& in)
{
    KeyProvInfo info;
    info.container = fromWide(in.pwszContainerName);
    info.provider = fromWide(in.pwszProvName);
    info.provType = in.dwProvType;
    info.flags = in.dwFlags;
    info.keySpec = in.dwKeySpec;
    return info;
}

// Writes the size needed into *length, and the bytes when the buffer is there and large enough.
BOOL copyOut(const void* source, DWORD size, void* buffer, DWORD* length)
{
    if (!length) {
        return fail(ERROR_INVALID_PARAMETER);
    }
    // No buffer means the caller is only asking for the size, which counts as success.
    if (!buffer) {
        *length = size;
        return 1;
    }
    // A 20-byte hash offered a 16-byte buffer sets *length to 20, copies nothing and fails, so the
    // caller can retry with the right size.
    if (*length < size) {
        *length = size;
        return fail(ERROR_MORE_DATA);
    }
    std::memcpy(buffer, source, size);
    *length = size;
    return 1;
}

}  // namespace detail

// ---------------------------------------------------------------------------------------------------
// Store handles and contexts

namespace detail {

namespace {

void addRef(CertStore* store)
{
    if (store) {
        store->refs.fetch_add(1);
    }
}

void release(CertStore* store)
{
    // fetch_sub returns the count before the subtraction, so 1 means this was the last reference.
    if (store && store->refs.fetch_sub(1) == 1) {
        delete store;
    }
}

}  // namespace

// Callers hold a const pointer to the public part, but the reference count and properties behind
// it change. Valid only for contexts that makeContext built.
Context* contextOf(PCCERT_CONTEXT context)
{
    return const_cast<Context*>(static_cast<const Context*>(context));
}

// Builds a context from a snapshot of the stored certificate; later changes in the store do not
// reach it. The caller owns the one new reference. A null store gives a context that stands alone.
PCCERT_CONTEXT makeContext(CertStore* store, const StoredCert& cert)
{
    auto* context = new Context;
    context->der = cert.der;
    context->thumbprint = toHex(sha1(cert.der));
    context->sequence = cert.sequence;
    context->properties = cert.properties;
    context->dwCertEncodingType = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;
    // Points into the context's own copy, so der must not be changed or reallocated while the
    // context lives.
    context->pbCertEncoded = context->der.data();
    context->cbCertEncoded = static_cast<DWORD>(context->der.size());
    context->hCertStore = store;
    addRef(store);
    return context;
}

// Returns a copy taken under the lock, so callers can go on to take a store lock without holding
// this one.
Properties propertiesOf(PCCERT_CONTEXT context)
{
    const Context* c = contextOf(context);
    std::lock_guard<std::mutex> lock(c->mutex);
    return c->properties;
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
        // Entries are keyed by thumbprint, so creation order has to be restored by sorting on the
        // sequence number, the first of each pair.
        std::sort(list.begin(), list.end());
        return list;
    }
    return store->directory->list();
}

// Empty when the certificate is not there, which can happen between listing it and loading it.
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

namespace {

// Writes a property change of a stored context through to its store.
BOOL writeThrough(Context* context)
{
    CertStore* store = context->hCertStore;
    // A context without a store keeps its properties only in itself, so there is nothing to write.
    if (!store) {
        return 1;
    }
    const Properties properties = propertiesOf(context);
    if (store->memory) {
        std::lock_guard<std::mutex> lock(store->mutex);
        auto it = store->entries.find(context->thumbprint);
        // An entry deleted meanwhile is not put back; the call still succeeds, as it does for a
        // directory store.
        if (it != store->entries.end()) {
            it->second.properties = properties;
        }
        return 1;
    }
    // One mutex serves all directory stores, because two handles opened on the same name are
    // separate CertStore objects over the same files. It covers both the load and the save, so no
    // other holder's update falls between them.
    std::lock_guard<std::mutex> lock(storeFilesMutex());
    std::optional<StoredCert> stored = store->directory->load(context->thumbprint);
    if (!stored) {
        return 1;  // deleted meanwhile: the context keeps the change
    }
    // Only the properties are replaced; the sequence number stays as loaded, and with it the
    // certificate's place in the enumeration.
    stored->properties = properties;
    int error = 0;
    if (!store->directory->saveMetadata(context->thumbprint, *stored, error)) {
        return fail(errnoCode(error, ERROR_WRITE_FAULT));
    }
    return 1;
}

}  // namespace

}  // namespace detail

using namespace detail;

// Opens either a new, empty memory store, private to its handle, or a named local-machine store
// kept in a directory. The caller owns the handle and gives it back through CertCloseStore.
HCERTSTORE CertOpenStore(LPCSTR storeProvider, DWORD /*encodingType*/, std::uintptr_t /*cryptProv*/, DWORD flags,
                         const void* para)
{
    if (!storeProvider) {
        fail(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    if (std::strcmp(storeProvider, CERT_STORE_PROV_MEMORY) == 0) {
        auto* store = new CertStore;
        store->memory = true;
        return store;
    }
    if (std::strcmp(storeProvider, CERT_STORE_PROV_SYSTEM_A) != 0 || flags != CERT_SYSTEM_STORE_LOCAL_MACHINE ||
        !para) {
        fail(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    const std::string name = canonicalStoreName(static_cast<const char*>(para));
    // The name becomes part of a path below, so it is checked after it has been made canonical and
    // before any directory is touched.
    if (!isPlainName(name)) {
        fail(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    try {
        const std::string path = stateSubdirectory("certstore/LocalMachine/" + name);
        auto* store = new CertStore;
        store->directory = std::make_unique<StoreDirectory>(path);
        // Exceptions must not leave this C-style call, so a directory that can't be set up is
        // reported as ERROR_ACCESS_DENIED.
        return store;
    } catch (const std::exception&) {
        fail(ERROR_ACCESS_DENIED);
        return nullptr;
    }
}

// Drops only the handle's reference. Contexts still held keep the store alive and usable through
// them.
BOOL CertCloseStore(HCERTSTORE store, DWORD /*flags*/)
{
    if (!store) {
        return fail(ERROR_INVALID_HANDLE);
    }
    release(store);
    return 1;
}

// Returns the first certificate whose sequence number is above that of the previous context, which
// it always frees. Going by number and not by position lets the walk continue even if the previous
// certificate has been deleted: after 2, with 3 gone, it returns 4.
PCCERT_CONTEXT CertEnumCertificatesInStore(HCERTSTORE store, PCCERT_CONTEXT previous)
{
    // Must be read before the context is freed. Zero stands for the start, so a stored certificate
    // needs a number above zero to be listed.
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
        // A certificate that vanished after the listing is skipped, and the walk goes on.
        if (std::optional<StoredCert> cert = loadFromStore(store, entry.second)) {
            return makeContext(store, *cert);
        }
    }
    fail(CRYPT_E_NOT_FOUND);
    return nullptr;
}

// Walks the store after the previous context and compares thumbprints; a lookup by SHA-1 hash is
// the one search supported.
PCCERT_CONTEXT CertFindCertificateInStore(HCERTSTORE store, DWORD /*encodingType*/, DWORD /*findFlags*/,
                                          DWORD findType, const void* para, PCCERT_CONTEXT previous)
{
    if (findType != CERT_FIND_SHA1_HASH || !para) {
        // The previous context is consumed on failure too, as in the enumeration, so the caller
        // must not free it again.
        if (previous) {
            CertFreeCertificateContext(previous);
        }
        fail(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    const auto* blob = static_cast<const CRYPT_HASH_BLOB*>(para);
    const std::string wanted = toHex(std::vector<BYTE>(blob->pbData, blob->pbData + blob->cbData));
    PCCERT_CONTEXT context = previous;
    // Each call frees the context that did not match. At the end the enumeration has already set
    // CRYPT_E_NOT_FOUND.
    while ((context = CertEnumCertificatesInStore(store, context)) != nullptr) {
        if (contextOf(context)->thumbprint == wanted) {
            return context;
        }
    }
    return nullptr;
}

// Stores a copy of the context's encoding and properties; the caller keeps its own context. The
// disposition decides what happens when the thumbprint is already there. A context returned
// through storeContext belongs to the caller.
BOOL CertAddCertificateContextToStore(HCERTSTORE store, PCCERT_CONTEXT context, DWORD disposition,
                                      PCCERT_CONTEXT* storeContext)
{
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
    // Takes and releases the context's lock before the store's lock is taken below.
    cert.properties = propertiesOf(context);
    const std::string& thumbprint = source->thumbprint;

    // Held from the lookup to the write, so two adders can't both find the certificate absent or
    // take the same sequence number.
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
    // The stored certificate wins: its properties stay, and those of the given context are not
    // merged in.
    if (existing && disposition == CERT_STORE_ADD_USE_EXISTING) {
        if (storeContext) {
            *storeContext = makeContext(store, *existing);
        }
        return 1;
    }
    // A replacement keeps the old number, so it keeps its place: an enumeration already past
    // number 3 does not meet the replaced certificate again.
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
    if (storeContext) {
        *storeContext = makeContext(store, cert);
    }
    return 1;
}

// Consumes the caller's reference whether or not the deletion works, except for null. Other
// contexts of the same certificate stay valid, and setting a property on them does not bring it
// back.
BOOL CertDeleteCertificateFromStore(PCCERT_CONTEXT context)
{
    if (!context) {
        return fail(ERROR_INVALID_PARAMETER);
    }
    Context* c = contextOf(context);
    CertStore* store = c->hCertStore;
    BOOL result = 1;
    // A context from CertCreateCertificateContext belongs to no store, so there is nothing to
    // delete it from.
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
    // Freeing may drop the last reference to the context and the store; the code is saved around
    // it so the caller sees the deletion's own error.
    const DWORD code = GetLastError();
    CertFreeCertificateContext(context);
    SetLastError(code);
    return result;
}

PCCERT_CONTEXT CertCreateCertificateContext(DWORD encodingType, const BYTE* encoded, DWORD length)
{
    // Tests one bit, so X509_ASN_ENCODING combined with PKCS_7_ASN_ENCODING is accepted too.
    if (!(encodingType & X509_ASN_ENCODING) || !encoded || length == 0) {
        fail(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    StoredCert cert;
    cert.der.assign(encoded, encoded + length);
    // Parsed only to check it; the context keeps the bytes and decodes them again when needed.
    if (!decodeCertificate(cert.der)) {
        fail(CRYPT_E_ASN1_BADTAG);
        return nullptr;
    }
    return makeContext(nullptr, cert);
}

// Hands back the same object with one more reference, so a property set through one holder is seen
// by the others. Each duplicate needs its own free.
PCCERT_CONTEXT CertDuplicateCertificateContext(PCCERT_CONTEXT context)
{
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
        // The store pointer is read before the context goes, and the store's reference is dropped
        // last, since this may delete the store. Null is accepted and counts as success.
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
    const size_t containerBytes = (info.container.size() + 1) * sizeof(WCHAR);
    const size_t providerBytes = info.provider.empty() ? 0 : (info.provider.size() + 1) * sizeof(WCHAR);
    return static_cast<DWORD>(sizeof(CRYPT_KEY_PROV_INFO) + containerBytes + providerBytes);
}

// The buffer must hold keyProvInfoSize bytes. The pointers written refer into this very buffer, so
// its contents can't be moved elsewhere by a plain copy.
void fillKeyProvInfo(const KeyProvInfo& info, BYTE* buffer)
{
    auto* out = reinterpret_cast<CRYPT_KEY_PROV_INFO*>(buffer);
    auto* strings = reinterpret_cast<WCHAR*>(buffer + sizeof(CRYPT_KEY_PROV_INFO));
    std::memcpy(strings, info.container.c_str(), (info.container.size() + 1) * sizeof(WCHAR));
    out->pwszContainerName = strings;
    out->pwszProvName = nullptr;
    if (!info.provider.empty()) {
        // The provider starts right behind the container's terminator: for "abc", four characters
        // in.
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

// Reads the identifiers from the certificate's own extension. present separates an extension that
// lists nothing from one that is missing or can't be read.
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
        // The last argument asks for dotted numbers, such as "1.3.6.1.5.5.7.3.1", never OpenSSL's
        // names, so the form matches what CertSetEnhancedKeyUsage accepts.
        if (OBJ_obj2txt(text, sizeof text, sk_ASN1_OBJECT_value(usage, i), 1) > 0) {
            oids.emplace_back(text);
        }
    }
    EXTENDED_KEY_USAGE_free(usage);
    return oids;
}

}  // namespace

// Follows the size-query convention of copyOut for each property. An unsupported id and a property
// that is not set both end in CRYPT_E_NOT_FOUND.
BOOL CertGetCertificateContextProperty(PCCERT_CONTEXT context, DWORD propId, void* data, DWORD* length)
{
    if (!context || !length) {
        return fail(ERROR_INVALID_PARAMETER);
    }
    const Context* c = contextOf(context);
    // Computed from the encoding, so it needs no stored property and no lock.
    if (propId == CERT_SHA1_HASH_PROP_ID) {
        const std::vector<BYTE> hash = sha1(c->der);
        return copyOut(hash.data(), static_cast<DWORD>(hash.size()), data, length);
    }
    const Properties properties = propertiesOf(context);
    if (propId == CERT_FRIENDLY_NAME_PROP_ID && properties.friendlyName) {
        const std::u16string& name = *properties.friendlyName;
        // Sizes are in bytes and include the terminator: "web" needs (3 + 1) * 2 = 8.
        return copyOut(name.c_str(), static_cast<DWORD>((name.size() + 1) * sizeof(WCHAR)), data, length);
    }
    // copyOut won't do here, because the structure's pointers must be set for the caller's buffer.
    if (propId == CERT_KEY_PROV_INFO_PROP_ID && properties.keyProv) {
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
    return fail(CRYPT_E_NOT_FOUND);
}

// Null data removes the property; otherwise the value is copied. The change is made in the context
// and then passed to its store.
BOOL CertSetCertificateContextProperty(PCCERT_CONTEXT context, DWORD propId, DWORD /*flags*/, const void* data)
{
    if (!context) {
        return fail(ERROR_INVALID_PARAMETER);
    }
    Context* c = contextOf(context);
    {
        // The lock must end with this block: writeThrough locks the same mutex again through
        // propertiesOf, and a std::mutex is not recursive.
        std::lock_guard<std::mutex> lock(c->mutex);
        if (propId == CERT_FRIENDLY_NAME_PROP_ID) {
            if (!data) {
                c->properties.friendlyName.reset();
            } else {
                const auto* blob = static_cast<const CRYPT_DATA_BLOB*>(data);
                // cbData counts bytes, with or without a terminator. Eight bytes holding "web" and
                // a zero give four characters, cut to three below.
                std::u16string name(reinterpret_cast<const WCHAR*>(blob->pbData), blob->cbData / sizeof(WCHAR));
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
                c->properties.keyProv = keyProvFrom(*static_cast<const CRYPT_KEY_PROV_INFO*>(data));
            }
        } else if (propId == CERT_ENHKEY_USAGE_PROP_ID) {
            return fail(ERROR_INVALID_PARAMETER);  // through CertSetEnhancedKeyUsage
        } else {
            return fail(ERROR_INVALID_PARAMETER);
        }
    }
    return writeThrough(c);
}

// Sets a list that takes precedence over the certificate's extension. A null usage removes it, so
// the extension counts again, whereas an empty list is kept as a list with no entries.
BOOL CertSetEnhancedKeyUsage(PCCERT_CONTEXT context, const CERT_ENHKEY_USAGE* usage)
{
    if (!context) {
        return fail(ERROR_INVALID_PARAMETER);
    }
    Context* c = contextOf(context);
    {
        std::lock_guard<std::mutex> lock(c->mutex);
        if (!usage) {
            c->properties.enhancedKeyUsage.reset();
        } else {
            std::vector<std::string> oids;
            for (DWORD i = 0; i < usage->cUsageIdentifier; ++i) {
                const char* oid = usage->rgpszUsageIdentifier[i];
                // Parsed only to check it; the 1 admits dotted numbers and no names. The property
                // is assigned after the loop, so one bad identifier leaves the old list in place.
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

// Returns the property if one is set, else the extension's list, in one block: the structure, the
// pointer array, then the strings.
BOOL CertGetEnhancedKeyUsage(PCCERT_CONTEXT context, DWORD /*flags*/, CERT_ENHKEY_USAGE* usage, DWORD* length)
{
    if (!context || !length) {
        return fail(ERROR_INVALID_PARAMETER);
    }
    const Properties properties = propertiesOf(context);
    bool found = properties.enhancedKeyUsage.has_value();
    std::vector<std::string> oids;
    if (found) {
        oids = *properties.enhancedKeyUsage;
    } else {
        oids = extensionUsage(contextOf(context)->der, found);
    }
    // With 8-byte pointers, one 17-character identifier adds 8 + 18 = 26 bytes to the structure.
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
    auto* pointers = reinterpret_cast<LPSTR*>(base + sizeof(CERT_ENHKEY_USAGE));
    // The strings begin behind the last pointer, and the pointers lead into the caller's buffer.
    auto* text = reinterpret_cast<char*>(pointers + oids.size());
    usage->cUsageIdentifier = static_cast<DWORD>(oids.size());
    usage->rgpszUsageIdentifier = oids.empty() ? nullptr : pointers;
    for (size_t i = 0; i < oids.size(); ++i) {
        std::memcpy(text, oids[i].c_str(), oids[i].size() + 1);
        pointers[i] = text;
        text += oids[i].size() + 1;
    }
    *length = static_cast<DWORD>(size);
    // With neither property nor extension the call still succeeds with zero identifiers, and this
    // code tells the caller why.
    if (!found) {
        SetLastError(CRYPT_E_NOT_FOUND);
    }
    return 1;
}

// Returns the length with the terminator, so a missing name gives 1 and an empty string, not an
// error.
DWORD CertGetNameStringA(PCCERT_CONTEXT context, DWORD type, DWORD /*flags*/, void* /*typePara*/, LPSTR out,
                         DWORD outLength)
{
    std::string name;
    if (context && type == CERT_NAME_SIMPLE_DISPLAY_TYPE) {
        if (X509Ptr cert = decodeCertificate(contextOf(context)->der)) {
            const X509_NAME* subject = X509_get_subject_name(cert.get());
            // The first attribute present wins, in this order: a subject with an organization and
            // a unit but no common name shows the unit.
            for (int nid : {NID_commonName, NID_organizationalUnitName, NID_organizationName, NID_pkcs9_emailAddress}) {
                const int index = X509_NAME_get_index_by_NID(subject, nid, -1);
                if (index < 0) {
                    continue;
                }
                unsigned char* text = nullptr;
                const int length =
                    ASN1_STRING_to_UTF8(&text, X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, index)));
                // A negative length means the conversion failed and left nothing to free; the name
                // then stays empty, as the break stops the search either way.
                if (length >= 0) {
                    name.assign(reinterpret_cast<char*>(text), static_cast<size_t>(length));
                    OPENSSL_free(text);
                }
                break;
            }
        }
    }
    // The result is a C string, so the count must not cover characters behind an embedded zero.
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
    // A long name is cut to fit: "server" with outLength 4 copies min(6, 3) = 3 characters, gives
    // "ser" and returns 4.
    const size_t count = std::min<size_t>(name.size(), outLength - 1);
    std::memcpy(out, name.data(), count);
    out[count] = '\0';
    return static_cast<DWORD>(count + 1);
}

// Parses text such as "CN=host, O=Example" in one pass and returns the DER name through copyOut,
// so a null buffer asks for the size. On a syntax error, *error points into the caller's string.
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
        // Also refuses an empty string and a trailing separator: after "CN=a," another key is
        // expected and none comes.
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
                // Inside quotes a doubled quote stands for one, and separators are plain text: "a
                // ""b""" in quotes reads as a "b". This test must come before the one for the
                // closing quote.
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
        // An attribute OpenSSL has no NID for is refused, even in dotted form. The -1 and 0 append
        // each attribute as its own RDN, so the encoding keeps the order of the text.
        if (key.empty() || OBJ_txt2nid(key.c_str()) == NID_undef ||
            X509_NAME_add_entry_by_txt(name.get(), key.c_str(), MBSTRING_UTF8,
                                       reinterpret_cast<const unsigned char*>(value.c_str()),
                                       static_cast<int>(value.size()), -1, 0) != 1) {
            // By now p is behind the value; the error should point at the attribute that was
            // refused.
            p = keyStart;
            return invalid();
        }
        if (!*p) {
            break;
        }
        // Only reached with other text after a closing quote, as an unquoted value runs up to a
        // separator or the end.
        if (*p != ',' && *p != ';') {
            return invalid();
        }
        ++p;
    }
    unsigned char* der = nullptr;
    // Given a null pointer, OpenSSL allocates the buffer, which is freed after the copy whether or
    // not the copy fits.
    const int size = i2d_X509_NAME(name.get(), &der);
    if (size <= 0) {
        return fail(CRYPT_E_INVALID_X500_STRING);
    }
    const BOOL result = copyOut(der, static_cast<DWORD>(size), encoded, length);
    OPENSSL_free(der);
    return result;
}

// Writes bytes as hex with blanks between them, ending in CR LF unless CRYPT_STRING_NOCRLF is set.
// Bytes 01 and AB give "01 ab" plus the line end, 7 characters: a size query reports 8 with the
// terminator, a successful copy 7 without it.
BOOL CryptBinaryToStringA(const BYTE* data, DWORD dataLength, DWORD flags, LPSTR out, DWORD* length)
{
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
    if (!(flags & CRYPT_STRING_NOCRLF)) {
        text += "\r\n";
    }
    if (!out) {
        *length = static_cast<DWORD>(text.size() + 1);
        return 1;
    }
    if (*length < text.size() + 1) {
        *length = static_cast<DWORD>(text.size() + 1);
        return fail(ERROR_MORE_DATA);
    }
    std::memcpy(out, text.c_str(), text.size() + 1);
    *length = static_cast<DWORD>(text.size());
    return 1;
}

// Fills in the current time in UTC; null is ignored.
void GetSystemTime(SYSTEMTIME* time)
{
    if (!time) {
        return;
    }
    struct timespec now {};
    ::clock_gettime(CLOCK_REALTIME, &now);
    struct tm utc {};
    ::gmtime_r(&now.tv_sec, &utc);
    // struct tm counts years from 1900 and months from 0, so 124 and 0 become 2024 and 1. The
    // weekday needs no shift, since both count from Sunday as 0.
    time->wYear = static_cast<WORD>(utc.tm_year + 1900);
    time->wMonth = static_cast<WORD>(utc.tm_mon + 1);
    time->wDayOfWeek = static_cast<WORD>(utc.tm_wday);
    time->wDay = static_cast<WORD>(utc.tm_mday);
    time->wHour = static_cast<WORD>(utc.tm_hour);
    time->wMinute = static_cast<WORD>(utc.tm_min);
    time->wSecond = static_cast<WORD>(utc.tm_sec);
    // Whole milliseconds, cut off and not rounded: 987654321 ns gives 987.
    time->wMilliseconds = static_cast<WORD>(now.tv_nsec / 1000000);
}

}  // namespace WinCrypt
}  // namespace Platform
}  // namespace Velto
