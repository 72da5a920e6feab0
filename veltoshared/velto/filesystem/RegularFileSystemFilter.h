#pragma once
// The file filter of a log source whose file names carry no date: a file counts when its name matches
// the file pattern (and, with wildcard directories, its directory matches the directory
// expression). Threading as FileSystemFilter.
#include "velto/filesystem/FileSystemFilter.h"

namespace Velto {

class RegularFileSystemFilter : public FileSystemFilter {
public:
    RegularFileSystemFilter(const std::string& basePath, const std::string& dirPattern, const std::string& filePattern,
                            Mode mode);
    ~RegularFileSystemFilter() override;

    bool acceptFile(const std::u16string& path) override;

protected:
    std::string kindText() const override { return "Regular"; }
};

}  // namespace Velto
