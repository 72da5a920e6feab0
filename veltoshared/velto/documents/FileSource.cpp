#include "velto/documents/FileSource.h"

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <system_error>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/property_tree/ptree.hpp>

#include "velto/documents/Formatter.h"
#include "velto/base/Log.h"

namespace Velto {

namespace {

log::Logger lg("---");

std::string errorText(int error)
{
    return std::generic_category().message(error);
}

std::runtime_error fileError(const char* what, const std::filesystem::path& path, int error)
{
    return std::runtime_error(std::string(what) + path.string() + " (" + errorText(error) + ")");
}

std::runtime_error notReadable(const std::filesystem::path& path, const std::string& reason)
{
    return std::runtime_error("Error reading configuration file:" + path.string() + " (" + reason + ")");
}

// A private temporary file beside the target: created 0600 with O_EXCL (so never through a link),
// removed again unless it was renamed into place.
class TemporaryFile {
public:
    explicit TemporaryFile(const std::filesystem::path& target)
    {
        const std::filesystem::path directory =
            target.has_parent_path() ? target.parent_path() : std::filesystem::path(".");
        const std::string pattern = (directory / ("." + target.filename().string() + ".XXXXXX")).string();
        _name.assign(pattern.begin(), pattern.end());
        _name.push_back('\0');
        _fd = ::mkostemp(_name.data(), O_CLOEXEC);
        if (_fd < 0) {
            _error = errno;
        } else {
            _created = true;
        }
    }
    ~TemporaryFile()
    {
        close();
        if (_created && !_renamed) {
            ::unlink(_name.data());
        }
    }
    TemporaryFile(const TemporaryFile&) = delete;
    TemporaryFile& operator=(const TemporaryFile&) = delete;

    bool isOpen() const { return _fd >= 0; }
    int error() const { return _error; }

    // Writes all of text, fixes the mode at 0600 (whatever the umask) and flushes it to disk.
    bool writeAll(const std::string& text)
    {
        if (::fchmod(_fd, S_IRUSR | S_IWUSR) != 0) {
            return failed();
        }
        const char* data = text.data();
        std::size_t left = text.size();
        while (left > 0) {
            const ssize_t written = ::write(_fd, data, left);
            if (written < 0) {
                if (errno == EINTR) {
                    continue;
                }
                return failed();
            }
            data += written;
            left -= static_cast<std::size_t>(written);
        }
        if (::fsync(_fd) != 0) {
            return failed();
        }
        if (!close()) {
            return false;
        }
        return true;
    }

    bool renameTo(const std::filesystem::path& target)
    {
        if (::rename(_name.data(), target.c_str()) != 0) {
            return failed();
        }
        _renamed = true;
        return true;
    }

private:
    bool close()
    {
        if (_fd >= 0) {
            const int fd = _fd;
            _fd = -1;
            if (::close(fd) != 0) {
                return failed();
            }
        }
        return true;
    }
    bool failed()
    {
        _error = errno;
        return false;
    }

    std::vector<char> _name;
    int _fd = -1;
    int _error = 0;
    bool _created = false;
    bool _renamed = false;
};

// Makes the rename itself durable; a failure here leaves the new document in place, so it is not
// reported.
void syncDirectoryOf(const std::filesystem::path& target)
{
    const std::filesystem::path directory =
        target.has_parent_path() ? target.parent_path() : std::filesystem::path(".");
    const int fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        (void)::fsync(fd);
        ::close(fd);
    }
}

}  // namespace

FileSource::FileSource(const std::filesystem::path& path, Formatter& formatter)
    : _path(path), _formatter(formatter)
{
}

FileSource::~FileSource() = default;

bool FileSource::exists() const
{
    return std::filesystem::exists(_path);
}

bool FileSource::read(boost::property_tree::ptree& tree, int)
{
    // Only a regular file of bounded size is read: a device or a pipe never ends (/dev/zero) or
    // blocks the opening, and the whole text is held in memory.
    std::error_code status;
    const std::filesystem::file_status found = std::filesystem::status(_path, status);
    if (status && status != std::errc::no_such_file_or_directory) {
        throw fileError("Error opening configuration file:", _path, status.value());
    }
    if (std::filesystem::exists(found) && !std::filesystem::is_regular_file(found)) {
        throw notReadable(_path, "not a regular file");
    }

    errno = 0;
    std::ifstream file(_path, std::ios::binary);
    if (!file.is_open()) {
        throw fileError("Error opening configuration file:", _path, errno);
    }
    // The bound holds while reading too, for a file that grows after it was looked at.
    std::string text;
    std::vector<char> buffer(64 * 1024);
    while (file.read(buffer.data(), static_cast<std::streamsize>(buffer.size())) || file.gcount() > 0) {
        text.append(buffer.data(), static_cast<std::size_t>(file.gcount()));
        if (text.size() > MaxDocumentSize) {
            throw notReadable(_path, "larger than 16 MiB");
        }
    }
    if (file.bad()) {
        throw fileError("Error reading configuration file:", _path, errno != 0 ? errno : EIO);
    }
    std::istringstream document(text);
    _formatter.read(tree, document);
    return true;
}

bool FileSource::write(const boost::property_tree::ptree& tree)
{
    std::error_code status;
    if (!std::filesystem::exists(std::filesystem::symlink_status(_path, status))) {
        VELTO_LOG(lg, DEBUG) << "File does not exist, attempting to create.";
    }

    // The document is made before anything touches the disk, so a formatter error changes nothing.
    std::ostringstream document;
    _formatter.write(tree, document);
    if (!document) {
        throw fileError("Error writing configuration file:", _path, EIO);
    }

    TemporaryFile temporary(_path);
    if (!temporary.isOpen()) {
        throw fileError("Error opening configuration file:", _path, temporary.error());
    }
    if (!temporary.writeAll(document.str()) || !temporary.renameTo(_path)) {
        throw fileError("Error writing configuration file:", _path, temporary.error());
    }
    syncDirectoryOf(_path);
    return true;
}

std::string FileSource::describe() const
{
    return "FileSource:" + _path.string();
}

}  // namespace Velto
