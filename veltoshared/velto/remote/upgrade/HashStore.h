#pragma once
// A store that forwards every file operation to another store and keeps the SHA-256 and SHA-512
// digests of its files (lower-case hex), so that a file can be found by its digest.
//
// update() rebuilds the table from the inner store's files, each hashed in blocks; the first file in
// list order keeps a digest that several files share. Owner and thread: made for one check by the
// remote-management thread; the inner store must outlive it.
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "velto/remote/upgrade/Store.h"

namespace Velto {

// The digest kinds; their names are those of supportedDigestNames.
enum HashType : std::int32_t { SHA256 = 1, SHA512 = 2 };

struct HashEntry {
    std::string digest;
    std::int32_t kind = SHA512;
    boost::filesystem::path path;
};

class HashStore : public Store {
public:
    // SHA-512 digests only.
    explicit HashStore(Store& inner);
    HashStore(const HashStore& other) = default;
    ~HashStore() override;

    bool exists(const boost::filesystem::path& name) override;
    std::string read(const boost::filesystem::path& name) override;
    std::vector<boost::filesystem::path> list() override;
    void remove(const boost::filesystem::path& name) override;
    boost::filesystem::path resolvePath(const boost::filesystem::path& name) override;

    // Bit 0 SHA-256, bit 1 SHA-512.
    void setHashTypes(std::uint32_t types) { _hashTypes = types; }
    std::uint32_t hashTypes() const { return _hashTypes; }

    // Rebuilds the table; an error leaves the old one and propagates.
    void update();
    bool hasHash(const std::string& digest) const;
    // Throws std::runtime_error "Hash Not Found".
    boost::filesystem::path findHash(const std::string& digest) const;
    // Digest kind → digest of the file; empty when it has none.
    std::map<std::int32_t, std::string> getHashes(const boost::filesystem::path& name) const;

private:
    Store* _inner;
    std::uint32_t _hashTypes = 2;
    // By digest (unique), in the order the records were added.
    std::map<std::string, HashEntry> _byDigest;
    std::vector<std::string> _order;
};

}  // namespace Velto
