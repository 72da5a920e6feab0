#include "velto/filesystem/DateBasedFileSystemFilter.h"

#include <boost/algorithm/string/replace.hpp>
#include <boost/date_time/c_local_time_adjustor.hpp>
#include <boost/date_time/gregorian/gregorian.hpp>
#include <boost/date_time/posix_time/posix_time.hpp>

#include "velto/base/common.h"

namespace Velto {

namespace {

const char* const DATE_GROUPS = "(\\d{2})(\\d{2})(\\d{2})";

std::string withDateGroups(const std::string& pattern)
{
    return boost::algorithm::replace_all_copy(pattern, "%", DATE_GROUPS);
}

boost::posix_time::ptime epoch()
{
    return boost::posix_time::ptime(boost::gregorian::date(1970, 1, 1));
}

int twoDigits(const std::string& text)
{
    return (text[0] - '0') * 10 + (text[1] - '0');
}

}  // namespace

DateBasedFileSystemFilter::DateBasedFileSystemFilter(const std::string& basePath, const std::string& dirRegex,
                                                     const std::string& fileRegex, Mode mode)
    : FileSystemFilter(basePath, withDateGroups(dirRegex), withDateGroups(fileRegex), mode)
{
    _directories[trimmedPath(_basePath)] = epoch();
}

DateBasedFileSystemFilter::~DateBasedFileSystemFilter() = default;

bool DateBasedFileSystemFilter::acceptDirectory(const std::u16string& path)
{
    if (!FileSystemFilter::acceptDirectory(path)) {
        return false;
    }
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
    boost::smatch groups;
    if (!matchWhole(name, _filePattern, &groups) || groups.size() < 4) {
        return false;
    }
    boost::gregorian::date fileDay;
    try {
        // The six digits are YYMMDD of a year 2000 to 2099; digits that form no calendar day refuse
        // the file.
        fileDay = boost::gregorian::date(2000 + twoDigits(groups[1].str()), twoDigits(groups[2].str()),
                                         twoDigits(groups[3].str()));
    } catch (const std::out_of_range&) {
        return false;
    }
    boost::gregorian::date yesterday;
    boost::gregorian::date tomorrow;
    try {
        using Local = boost::date_time::c_local_adjustor<boost::posix_time::ptime>;
        const std::time_t seconds = std::chrono::system_clock::to_time_t(now());
        const boost::posix_time::ptime utc = boost::posix_time::from_time_t(seconds);
        yesterday = Local::utc_to_local(utc - boost::posix_time::hours(24)).date();
        tomorrow = Local::utc_to_local(utc + boost::posix_time::hours(24)).date();
    } catch (const std::exception&) {
        // No local time: nothing can be compared with today.
        return false;
    }
    if (fileDay < directory->second.date() || fileDay < yesterday || fileDay > tomorrow) {
        return false;
    }
    directory->second = boost::posix_time::ptime(fileDay);
    return true;
}

boost::posix_time::ptime DateBasedFileSystemFilter::admittedDate(const std::u16string& directory) const
{
    const auto found = _directories.find(directory);
    return found == _directories.end() ? boost::posix_time::ptime() : found->second;
}

}  // namespace Velto
