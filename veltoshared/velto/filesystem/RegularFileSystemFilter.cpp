/*
 * Accepts a file on takesName's answer alone; the patterns and the mode go to the base class
 * unchanged, and nothing is kept here between calls.
 */
#include "velto/filesystem/RegularFileSystemFilter.h"

namespace Velto {

RegularFileSystemFilter::RegularFileSystemFilter(const std::string& basePath, const std::string& dirPattern,
                                                 const std::string& filePattern, Mode mode)
    : FileSystemFilter(basePath, dirPattern, filePattern, mode)
{
}

RegularFileSystemFilter::~RegularFileSystemFilter() = default;

bool RegularFileSystemFilter::acceptFile(const std::u16string& path)
{
    return takesName(path);
}

}  // namespace Velto
