#include "velto/documents/FileSource.h"

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <system_error>

#include <boost/property_tree/ptree.hpp>

#include "velto/documents/Formatter.h"
#include "velto/base/Log.h"
#include "velto/platform/PrivateFile.h"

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
    errno = 0;
    std::ifstream file(_path);
    if (!file.is_open()) {
        throw fileError("Error opening configuration file:", _path, errno);
    }
    _formatter.read(tree, file);
    if (file.bad()) {
        throw fileError("Error reading configuration file:", _path, errno != 0 ? errno : EIO);
    }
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
