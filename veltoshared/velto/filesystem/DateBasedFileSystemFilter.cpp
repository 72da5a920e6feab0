/*
 * Admits dated files so that each directory only moves forward in time. The constructor and
 * acceptDirectory enter directories in a map with 1970-01-01 as their first date; acceptFile finds
 * a file's parent there, reads the date from its name and, on success, stores that date as the new
 * lower limit. A directory must therefore be admitted before its files.
 */
#include "velto/filesystem/DateBasedFileSystemFilter.h"

#include <boost/date_time/c_local_time_adjustor.hpp>
#include <boost/date_time/gregorian/gregorian.hpp>
#include <boost/date_time/posix_time/posix_time.hpp>

#include "velto/base/common.h"

namespace Velto {

namespace {

boost::posix_time::ptime epoch()
{
    return boost::posix_time::ptime(boost::gregorian::date(1970, 1, 1));
}

int twoDigits(const std::string& text, std::size_t at)
{
    return (text[at] - '0') * 10 + (text[at + 1] - '0');
}

}  // namespace

DateBasedFileSystemFilter::DateBasedFileSystemFilter(const std::string& basePath, const std::string& dirPattern,
                                                     const std::string& filePattern, Mode mode)
    : FileSystemFilter(basePath, dirPattern, filePattern, mode, true)
{
    // The key is trimmed because acceptFile looks up parentPath, which returns no trailing
    // separator except that of a root.
    _directories[trimmedPath(_basePath)] = epoch();
}

DateBasedFileSystemFilter::~DateBasedFileSystemFilter() = default;

bool DateBasedFileSystemFilter::acceptDirectory(const std::u16string& path)
{
    if (!FileSystemFilter::acceptDirectory(path)) {
        return false;
    }
    // emplace leaves an existing entry alone, so admitting a directory again does not reset its
    // date.
    _directories.emplace(path, epoch());
    return true;
}

bool DateBasedFileSystemFilter::acceptFile(const std::u16string& path)
{
    const auto directory = _directories.find(parentPath(path));
    if (directory == _directories.end()) {
        return false;
    }
    const std::string name = utf16ToUtf8(fileName(path));
    std::string digits;
    // A match that yields no six digits is refused too; twoDigits relies on that length.
    if (!matchWhole(name, _filePattern, &digits) || digits.size() != 6) {
        return false;
    }
    boost::gregorian::date fileDay;
    try {
        // The six digits are YYMMDD of a year 2000 to 2099; digits that form no calendar day refuse
        // the file.
        fileDay = boost::gregorian::date(2000 + twoDigits(digits, 0), twoDigits(digits, 2), twoDigits(digits, 4));
    } catch (const std::out_of_range&) {
        return false;
    }
    boost::gregorian::date yesterday;
    boost::gregorian::date tomorrow;
    try {
        using Local = boost::date_time::c_local_adjustor<boost::posix_time::ptime>;
        const std::time_t seconds = std::chrono::system_clock::to_time_t(now());
        const boost::posix_time::ptime utc = boost::posix_time::from_time_t(seconds);
        // The window is a day either way in local calendar days: at 23:00 on 5 March it runs from
        // 4 to 6 March, both included.
        yesterday = Local::utc_to_local(utc - boost::posix_time::hours(24)).date();
        tomorrow = Local::utc_to_local(utc + boost::posix_time::hours(24)).date();
    } catch (const std::exception&) {
        // No local time: nothing can be compared with today.
        return false;
    }
    if (fileDay < directory->second.date() || fileDay < yesterday || fileDay > tomorrow) {
        return false;
    }
    // Accepting changes the state: once 240306 is admitted, 240305 is refused in this directory,
    // while further files of 240306 still pass.
    directory->second = boost::posix_time::ptime(fileDay);
    return true;
}

boost::posix_time::ptime DateBasedFileSystemFilter::admittedDate(const std::u16string& directory) const
{
    const auto found = _directories.find(directory);
    // A directory admitted without a dated file so far gives 1970-01-01, not not_a_date_time.
    return found == _directories.end() ? boost::posix_time::ptime() : found->second;
}

}  // namespace Velto
