#pragma once
// The file filter of a log source whose file names carry a date as six digits YYMMDD (written "%" in
// the source's pattern): a file counts only when its date is not before the date admitted last in its
// directory and lies within a day of now, so each directory moves forward from one dated file to the
// next and old or far-future files are never read.
//
// The map of admitted dates lives as long as the filter (the watch's lifetime). Threading as
// FileSystemFilter; "now" comes from the filter's clock.
#include <map>

#include <boost/date_time/posix_time/posix_time_types.hpp>

#include "velto/filesystem/FileSystemFilter.h"

namespace Velto {

class DateBasedFileSystemFilter : public FileSystemFilter {
public:
    // Every "%" of both patterns stands for six digits. The base directory starts with 1970-01-01
    // 00:00:00.
    DateBasedFileSystemFilter(const std::string& basePath, const std::string& dirPattern,
                              const std::string& filePattern, Mode mode);
    ~DateBasedFileSystemFilter() override;

    // As the base class; an admitted directory is added to the map (1970-01-01) when it is new.
    bool acceptDirectory(const std::u16string& path) override;
    bool acceptFile(const std::u16string& path) override;

    // The date admitted last in a directory (not_a_date_time for a directory never admitted).
    boost::posix_time::ptime admittedDate(const std::u16string& directory) const;

protected:
    std::string kindText() const override { return "Date Based"; }

private:
    std::map<std::u16string, boost::posix_time::ptime> _directories;
};

}  // namespace Velto
