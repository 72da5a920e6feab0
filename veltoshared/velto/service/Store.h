#pragma once
// A store of files addressed by path: the base of the stores the remote-management client keeps its
// upgrade files and their digests in (a directory, a store of digests over another store, a release
// list). An interface; implementations decide their own threading.
#include <string>
#include <vector>

#include <boost/filesystem/path.hpp>

namespace Velto {

class Store {
public:
    virtual ~Store();

    // Whether the path is held by the store.
    virtual bool exists(const boost::filesystem::path& path) = 0;
    // The whole content of the stored file.
    virtual std::string read(const boost::filesystem::path& path) = 0;
    // The stored paths.
    virtual std::vector<boost::filesystem::path> list() = 0;
    // Deletes the stored path.
    virtual void remove(const boost::filesystem::path& path) = 0;
    // The path the store uses for a given one: here the path unchanged, so a store that does not
    // override it uses every path exactly as the caller wrote it.
    virtual boost::filesystem::path resolvePath(const boost::filesystem::path& path);
};

}  // namespace Velto
