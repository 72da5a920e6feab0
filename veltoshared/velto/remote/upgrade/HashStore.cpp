/*
 * Wraps another store and indexes its files by content digest. File operations pass straight to
 * the inner store, while hasHash(), findHash() and getHashes() look only at the table that
 * update() built last. Before the first update() that table is empty, and files added or removed
 * later, even through remove(), do not change it until the next one. A map serves the lookups, and
 * a vector of its keys records the order of insertion.
 */
#include "velto/remote/upgrade/HashStore.h"

#include <fstream>
#include <memory>
#include <stdexcept>

#include <openssl/evp.h>

#include "velto/base/Log.h"
#include "velto/crypto/Digest.h"

namespace Velto {

namespace {

log::Logger lg("HashStore");

constexpr std::size_t kBlock = 1u << 16;

// Lets unique_ptr free the OpenSSL contexts when fileDigests() throws.
struct ContextFree {
    void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};

std::string hex(const unsigned char* bytes, unsigned length)
{
    static const char digits[] = "0123456789abcdef";
    std::string text;
    for (unsigned i = 0; i < length; ++i) {
        // High half first: the byte 0xa7 becomes "a7".
        text += digits[bytes[i] >> 4];
        text += digits[bytes[i] & 0xf];
    }
    return text;
}

// The digests of a file read in blocks; the whole content is never held.
void fileDigests(const boost::filesystem::path& path, bool sha256, bool sha512, std::string& digest256,
                 std::string& digest512)
{
    std::ifstream stream(path.string(), std::ios::binary);
    if (!stream) {
        throw std::runtime_error("Error opening file store.");
    }
    std::unique_ptr<EVP_MD_CTX, ContextFree> a(EVP_MD_CTX_new());
    std::unique_ptr<EVP_MD_CTX, ContextFree> b(EVP_MD_CTX_new());
    if (!a || !b || EVP_DigestInit_ex(a.get(), EVP_sha256(), nullptr) != 1 ||
        EVP_DigestInit_ex(b.get(), EVP_sha512(), nullptr) != 1) {
        throw std::runtime_error("Error opening file store.");
    }
    std::vector<char> block(kBlock);
    while (stream) {
        // A short last read sets the end-of-file and fail bits but still delivers data, so
        // gcount() decides, not the stream state. A file of 100,000 bytes gives 65,536 and then
        // 34,464, after which the loop ends; an empty file gives 0 at once.
        stream.read(block.data(), static_cast<std::streamsize>(block.size()));
        const auto got = static_cast<std::size_t>(stream.gcount());
        if (got == 0) {
            break;
        }
        if ((sha256 && EVP_DigestUpdate(a.get(), block.data(), got) != 1) ||
            (sha512 && EVP_DigestUpdate(b.get(), block.data(), got) != 1)) {
            throw std::runtime_error("Error opening file store.");
        }
    }
    // End of file also makes the stream test false; bad() is what tells a read error from it.
    if (stream.bad()) {
        throw std::runtime_error("Error opening file store.");
    }
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned length = 0;
    if (sha256 && EVP_DigestFinal_ex(a.get(), out, &length) == 1) {
        digest256 = hex(out, length);
    }
    if (sha512 && EVP_DigestFinal_ex(b.get(), out, &length) == 1) {
        digest512 = hex(out, length);
    }
}

}  // namespace

// The pointer is not owned, and a copy of a HashStore, such as the one Manifest makes, works on
// the same inner store.
HashStore::HashStore(Store& inner) : _inner(&inner) {}

HashStore::~HashStore() = default;

bool HashStore::exists(const boost::filesystem::path& name)
{
    return _inner->exists(name);
}

std::string HashStore::read(const boost::filesystem::path& name)
{
    return _inner->read(name);
}

std::vector<boost::filesystem::path> HashStore::list()
{
    return _inner->list();
}

void HashStore::remove(const boost::filesystem::path& name)
{
    _inner->remove(name);
}

boost::filesystem::path HashStore::resolvePath(const boost::filesystem::path& name)
{
    return _inner->resolvePath(name);
}

void HashStore::update()
{
    std::map<std::string, HashEntry> byDigest;
    std::vector<std::string> order;
    const auto add = [&](const std::string& digest, std::int32_t kind, const boost::filesystem::path& name) {
        // emplace() refuses a digest already present, so _order holds each one once. Both kinds
        // share the map without clashing: SHA-256 has 64 hex digits, SHA-512 has 128.
        if (byDigest.emplace(digest, HashEntry{digest, kind, name}).second) {
            order.push_back(digest);
        }
    };
    VELTO_LOG(lg, DEBUG) << "Updating...";
    // The default of 2 gives SHA-512 alone, 3 gives both, and 0 leaves the table empty.
    const bool sha256 = (_hashTypes & 1u) != 0;
    const bool sha512 = (_hashTypes & 2u) != 0;
    auto* files = dynamic_cast<FileSystemStore*>(_inner);
    for (const auto& name : _inner->list()) {
        std::string digest256;
        std::string digest512;
        if (files != nullptr) {
            // A file of the store is hashed where it lies, never through a link (the listing names
            // regular files only).
            fileDigests(files->resolvePath(name), sha256, sha512, digest256, digest512);
        } else {
            const std::string content = _inner->read(name);
            digest256 = sha256 ? sha256Hex(content) : std::string();
            digest512 = sha512 ? sha512Hex(content) : std::string();
        }
        VELTO_LOG(lg, TRACE) << "Path: \"" << name.string() << "\"";
        if (sha256) {
            add(digest256, SHA256, name);
            VELTO_LOG(lg, TRACE) << "\tSHA256: " << digest256;
        }
        if (sha512) {
            add(digest512, SHA512, name);
            VELTO_LOG(lg, TRACE) << "\tSHA512: " << digest512;
        }
    }
    // The old table is replaced only now, with every file hashed. Both members must change
    // together, because getHashes() looks up each key of _order with at(), which throws for a
    // missing one.
    _byDigest = std::move(byDigest);
    _order = std::move(order);
}

bool HashStore::hasHash(const std::string& digest) const
{
    // The match is on exact text, so a digest in upper-case hex is not found.
    return _byDigest.count(digest) != 0;
}

boost::filesystem::path HashStore::findHash(const std::string& digest) const
{
    const auto it = _byDigest.find(digest);
    if (it == _byDigest.end()) {
        throw std::runtime_error("Hash Not Found");
    }
    return it->second.path;
}

std::map<std::int32_t, std::string> HashStore::getHashes(const boost::filesystem::path& name) const
{
    std::map<std::int32_t, std::string> hashes;
    for (const auto& digest : _order) {
        const HashEntry& entry = _byDigest.at(digest);
        // The second of two files with equal content has no record of its own and gets an empty
        // result.
        if (entry.path == name) {
            hashes.emplace(entry.kind, entry.digest);
        }
    }
    return hashes;
}

}  // namespace Velto
