#include "velto/documents/FileSource.h"

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <system_error>

#include <boost/property_tree/ptree.hpp>

#include "velto/documents/Formatter.h"
#include "velto/base/Log.h"
#include "velto/platform/files/PrivateFile.h"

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

    Platform::FileProblem problem;
    if (!Platform::writePrivateFile(_path.string(), document.str(), problem)) {
        throw fileError(problem.opening ? "Error opening configuration file:" : "Error writing configuration file:",
                        _path, problem.error);
    }
    return true;
}

std::string FileSource::describe() const
{
    return "FileSource:" + _path.string();
}

}  // namespace Velto
