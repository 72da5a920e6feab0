#include "velto/filesystem/RegularFileSystemFilter.h"

#include "velto/base/common.h"

namespace Velto {

RegularFileSystemFilter::RegularFileSystemFilter(const std::string& basePath, const std::string& dirPattern,
                                                 const std::string& filePattern, Mode mode)
    : FileSystemFilter(basePath, dirPattern, filePattern, mode)
{
}

RegularFileSystemFilter::~RegularFileSystemFilter() = default;

bool RegularFileSystemFilter::acceptFile(const std::u16string& path)
{
    if (_wildcardDirectories) {
        std::u16string directory = parentPath(path);
        if (_mode == RECURSIVE) {
            // The directory pattern of a recursive source ends in a separator and a wildcard.
            directory += separator();
        }
        if (!matchWhole(utf16ToUtf8(directory), _dirPattern)) {
            return false;
        }
    }
    return matchWhole(utf16ToUtf8(fileName(path)), _filePattern);
}

}  // namespace Velto
