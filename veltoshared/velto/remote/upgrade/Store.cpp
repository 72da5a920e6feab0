/*
 * Turns caller-supplied names into paths below one root directory and does the file work on the
 * result. Each operation that takes a name passes it through resolvePath first, so a refused name
 * throws before the disk is touched. The type checks use symlink_status, which looks at a link
 * itself and not at its target. The root is the only state, and changing it redirects the calls
 * that follow.
 */
#include "velto/remote/upgrade/Store.h"

#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>

#include <boost/filesystem/operations.hpp>

namespace Velto {

namespace fs = boost::filesystem;

Store::~Store() = default;

fs::path Store::resolvePath(const fs::path& name)
{
    return name;
}

FileSystemStore::FileSystemStore(fs::path root) : _root(std::move(root)) {}

// Rebuilds the path part by part instead of joining the whole text, so each part is checked before
// it is added. With root /up, "\logs\a.txt" becomes "/logs/a.txt", start is 1, and the result is
// /up/logs/a.txt. "a//b" and "a/../b" throw at their second part.
fs::path FileSystemStore::resolvePath(const fs::path& name)
{
    std::string text = name.string();
    for (char& c : text) {
        if (c == '\\') {
            c = '/';
        }
    }
    std::size_t start = text.find_first_not_of('/');
    fs::path resolved = _root;
    if (start == std::string::npos) {
        throw std::runtime_error("Not a name inside the store: " + name.string());
    }
    for (;;) {
        const std::size_t end = text.find('/', start);
        // For a trailing separator, as in "a/", start equals the length; substr then gives an
        // empty part and the name is refused.
        const std::string part = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
        if (part.empty() || part == "." || part == "..") {
            throw std::runtime_error("Not a name inside the store: " + name.string());
        }
        resolved /= part;
        if (end == std::string::npos) {
            return resolved;
        }
        start = end + 1;
    }
}

bool FileSystemStore::exists(const fs::path& name)
{
    const fs::path path = resolvePath(name);
    boost::system::error_code error;
    const fs::file_status status = fs::symlink_status(path, error);
    // A missing file may also set error, but its type is then file_not_found; only status_error
    // means that the state is unknown.
    if (error && status.type() == fs::status_error) {
        throw fs::filesystem_error("exists", path, error);
    }
    return fs::exists(status) && !fs::is_directory(status);
}

std::string FileSystemStore::read(const fs::path& name)
{
    const fs::path path = resolvePath(name);
    boost::system::error_code error;
    const fs::file_status status = fs::symlink_status(path, error);
    if (error && status.type() == fs::status_error) {
        throw std::runtime_error("Error: " + error.message());
    }
    if (!fs::exists(status)) {
        throw std::runtime_error("Path Does Not exist: " + name.string());
    }
    if (!fs::is_regular_file(status)) {
        throw std::runtime_error("Error opening file store.");
    }
    std::ifstream stream(path.string(), std::ios::binary);
    if (!stream) {
        throw std::runtime_error("Error opening file store.");
    }
    std::ostringstream content;
    // An empty file sets the fail bit on content, not on stream, so it comes back as an empty
    // string and not as an error.
    content << stream.rdbuf();
    if (stream.bad()) {
        throw std::runtime_error("Error opening file store.");
    }
    return content.str();
}

std::vector<fs::path> FileSystemStore::list()
{
    std::vector<fs::path> names;
    boost::system::error_code error;
    fs::recursive_directory_iterator it(_root, error);
    if (error) {
        return names;
    }
    const std::string rootText = _root.string();
    for (fs::recursive_directory_iterator end; it != end; it.increment(error)) {
        if (error) {
            error.clear();
            if (it.depth() > 0) {
                it.pop();
            }
            if (it == end) {
                break;
            }
            continue;
        }
        const fs::file_status status = it->symlink_status();
        if (!fs::is_regular_file(status)) {
            continue;
        }
        std::string text = it->path().string();
        // With root /up, /up/logs/a.txt is cut to /logs/a.txt and then to logs/a.txt, which
        // resolvePath accepts again.
        text.erase(0, rootText.size());
        text.erase(0, text.find_first_not_of('/'));
        names.emplace_back(text);
    }
    return names;
}

void FileSystemStore::remove(const fs::path& name)
{
    const fs::path path = resolvePath(name);
    if (!fs::remove(path)) {
        throw std::runtime_error("File does not exist: " + path.string());
    }
}

void FileSystemStore::write(const fs::path& name, const std::string& content)
{
    fs::path path;
    try {
        path = resolvePath(name);
    } catch (const std::exception&) {
        throw std::runtime_error("Error opening file");
    }
    boost::system::error_code error;
    // Opening the stream would follow a link and truncate its target. A missing file is no link
    // and is created below.
    if (fs::is_symlink(fs::symlink_status(path, error))) {
        throw std::runtime_error("Error writing file file");
    }
    std::ofstream stream(path.string(), std::ios::binary | std::ios::trunc);
    stream.write(content.data(), static_cast<std::streamsize>(content.size()));
    // Buffered bytes may reach the file only at the close, so the stream is tested after it; a
    // failed open or write shows there too.
    stream.close();
    if (!stream) {
        throw std::runtime_error("Error writing file file");
    }
}

void FileSystemStore::createRoot()
{
    fs::create_directory(_root);
}

bool FileSystemStore::rootIsFile()
{
    boost::system::error_code error;
    const fs::file_status status = fs::symlink_status(_root, error);
    if (error && status.type() == fs::status_error) {
        throw fs::filesystem_error("exists", _root, error);
    }
    return fs::exists(status) && !fs::is_directory(status);
}

}  // namespace Velto
