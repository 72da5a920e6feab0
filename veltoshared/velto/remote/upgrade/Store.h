#pragma once
// The stores of the upgrade flow's files.
//
// `Velto::Store` is a store of named files; `Velto::FileSystemStore` keeps them in one directory of
// the file system (the upgrade directory). Names are relative paths; "\" and "/" both separate their
// parts. A name always stays below the root: a leading separator is dropped, and a name with an
// empty part after the first, ".", or ".." is refused with std::runtime_error "Not a name inside the
// store: " + the name. Stored files are read and listed only when they are regular files, never
// through a symbolic link.
//
// No locks: each store is used by one thread at a time (the remote-management thread).
#include <cstdint>
#include <string>
#include <vector>

#include <boost/filesystem/path.hpp>

namespace Velto {

class Store {
public:
    virtual ~Store();
    virtual bool exists(const boost::filesystem::path& name) = 0;
    // The whole content.
    virtual std::string read(const boost::filesystem::path& name) = 0;
    virtual std::vector<boost::filesystem::path> list() = 0;
    virtual void remove(const boost::filesystem::path& name) = 0;
    virtual boost::filesystem::path resolvePath(const boost::filesystem::path& name);
};

class FileSystemStore : public Store {
public:
    explicit FileSystemStore(boost::filesystem::path root = boost::filesystem::path());

    void setRoot(const boost::filesystem::path& root) { _root = root; }
    const boost::filesystem::path& getRoot() const { return _root; }

    boost::filesystem::path resolvePath(const boost::filesystem::path& name) override;
    // Something that is not a directory is there.
    bool exists(const boost::filesystem::path& name) override;
    // Throws "Path Does Not exist: " + name when nothing is there, "Error opening file store." when
    // it cannot be read or is not a regular file.
    std::string read(const boost::filesystem::path& name) override;
    // The regular files below the root, at any depth, as names relative to it ("/" separated);
    // empty when the root cannot be opened.
    std::vector<boost::filesystem::path> list() override;
    // Throws "File does not exist: " + the resolved path when nothing was removed.
    void remove(const boost::filesystem::path& name) override;
    // Replaces the file's content; "Error writing file file" when it cannot be written.
    void write(const boost::filesystem::path& name, const std::string& content);
    // The root directory (one level); an existing one is no error.
    void createRoot();
    // Something that is not a directory occupies the root path.
    bool rootIsFile();

private:
    boost::filesystem::path _root;
};

}  // namespace Velto
