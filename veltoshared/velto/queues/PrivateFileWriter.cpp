// The one place where a cache file is written: the content is gathered and handed to the platform's
// private-file writer, which puts it in place atomically.
#include <cerrno>
#include <string>

#include "velto/platform/files/PrivateFile.h"
#include "velto/queues/CacheFile.h"

namespace Velto {
namespace CacheFile {

WriteResult writePrivateFile(const boost::filesystem::path& path, const Filler& fill, int& error)
{
    error = 0;
    std::string content;
    const Sink sink = [&content](const std::string& data) {
        content += data;
        return true;
    };
    if (!fill(sink)) {
        error = EIO;
        return WriteResult::WRITE_FAILED;
    }
    Platform::FileProblem problem;
    if (!Platform::writePrivateFile(path.string(), content, problem)) {
        error = problem.error != 0 ? problem.error : EIO;
        return problem.opening ? WriteResult::OPEN_FAILED : WriteResult::WRITE_FAILED;
    }
    return WriteResult::OK;
}

}  // namespace CacheFile
}  // namespace Velto
