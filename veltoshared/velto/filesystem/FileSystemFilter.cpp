/*
 * Decides which directories and files a log source takes, by path patterns and file status. accept
 * queries the status and acceptStatus routes it to the directory or the file check, which derived
 * filters can override; takesName judges by the path text alone, with no status query. The static
 * path helpers cut paths in one consistent way, so that their results can be compared and used as
 * map keys.
 */
#include "velto/filesystem/FileSystemFilter.h"

#include "velto/base/Log.h"
#include "velto/base/common.h"

namespace Velto {

namespace {

Velto::log::Logger lg("---");

bool isSeparator(char16_t c)
{
    return c == u'/' || c == u'\\';
}

// Length of the root part that keeps its separator: "/" or "C:\" or "C:".
std::size_t rootLength(const std::u16string& path)
{
    // "C:\logs" gives 3, "C:logs" 2, "/var" 1 and "logs" 0. The callers never cut below this
    // length, so a root keeps its separator.
    if (path.size() >= 2 && path[1] == u':') {
        return path.size() >= 3 && isSeparator(path[2]) ? 3 : 2;
    }
    return !path.empty() && isSeparator(path[0]) ? 1 : 0;
}

}  // namespace

FileSystemFilter::FileSystemFilter(const std::string& basePath, const std::string& dirPattern,
                                   const std::string& filePattern, Mode mode, bool dates)
    : _mode(mode), _basePath(utf8ToUtf16(basePath)), _dirPattern(dirPattern), _filePattern(filePattern),
      _dates(dates)
{
    // A backslash is chosen only when the base path has one and no "/"; mixed or separator-free
    // paths get "/".
    const bool slash = basePath.find('/') != std::string::npos;
    _separator = !slash && basePath.find('\\') != std::string::npos ? u'\\' : u'/';
}

FileSystemFilter::~FileSystemFilter() = default;

bool FileSystemFilter::accept(const std::u16string& path)
{
    return acceptStatus(Platform::queryFileStatus(path));
}

bool FileSystemFilter::acceptStatus(const FileStatus& status)
{
    if (status.error) {
        return false;
    }
    if (status.type == FileStatus::DIRECTORY) {
        return acceptDirectory(status.path);
    }
    if (status.regularFile && !status.refusedLink) {
        return acceptFile(status.path);
    }
    // Reported only when the name fits the file pattern, so unrelated devices or sockets cause no
    // warning.
    if (status.type == FileStatus::OTHER && matchWhole(utf16ToUtf8(fileName(status.path)), _filePattern)) {
        skipped(status);
    }
    return false;
}

void FileSystemFilter::skipped(const FileStatus& status)
{
    // The limit is tested before the insert, so the set stops growing there and later paths are no
    // longer logged. A path already in the set is not logged again.
    if (_skippedLogged.size() >= SKIPPED_LIMIT || !_skippedLogged.insert(status.path).second) {
        return;
    }
    if (status.refusedLink) {
        VELTO_LOG(lg, WARNING) << "Skipped a symbolic link that belongs neither to the agent's account nor to "
                                  "the owner of its target: "
                               << utf16ToUtf8(status.path);
    } else {
        VELTO_LOG(lg, WARNING) << "Skipped a file that is not a regular file (a device, FIFO or socket): "
                               << utf16ToUtf8(status.path);
    }
}

std::string FileSystemFilter::describe() const
{
    return "Dirs: " + _dirPattern + "(" + (_mode == RECURSIVE ? "RECURSIVE" : "LINEAR") + ") Files: " +
           _filePattern + kindText();
}

bool FileSystemFilter::acceptDirectory(const std::u16string& path)
{
    if (_mode != RECURSIVE) {
        return false;
    }
    // The whole path is matched, not just the last name.
    return matchWhole(utf16ToUtf8(path), _dirPattern);
}

bool FileSystemFilter::takesName(const std::u16string& path) const
{
    if (_wildcardDirectories) {
        std::u16string directory = parentPath(path);
        if (_mode == RECURSIVE) {
            // The directory pattern of a recursive source ends in a separator and a wildcard.
            directory += separator();
        }
        if (!matchWhole(utf16ToUtf8(directory), _dirPattern) &&
            !(_directoryPatternNamesFiles && matchWhole(utf16ToUtf8(trimmedPath(path)), _dirPattern))) {
            return false;
        }
    }
    return matchWhole(utf16ToUtf8(fileName(path)), _filePattern);
}

bool FileSystemFilter::matchWhole(const std::string& text, const std::string& pattern, std::string* date) const
{
    // The dates flag set at construction applies to directory and file patterns alike. Note the
    // swapped order: matchWildcard takes the pattern first.
    return matchWildcard(pattern, text, _dates, date);
}

void FileSystemFilter::setClock(Clock clock)
{
    _clock = std::move(clock);
}

std::chrono::system_clock::time_point FileSystemFilter::now() const
{
    // Time is read through the replaceable clock; the date window of DateBasedFileSystemFilter
    // depends on it.
    return _clock.wall();
}

std::u16string FileSystemFilter::parentPath(const std::u16string& path)
{
    const std::size_t root = rootLength(path);
    std::size_t end = path.size();
    // Three passes drop trailing separators, then the name, then the separators before it:
    // "/var/log//app.log" gives "/var/log", "/app.log" gives "/" and "app.log" gives an empty
    // text.
    while (end > root && isSeparator(path[end - 1])) {
        --end;
    }
    while (end > root && !isSeparator(path[end - 1])) {
        --end;
    }
    while (end > root && isSeparator(path[end - 1])) {
        --end;
    }
    return path.substr(0, end);
}

std::u16string FileSystemFilter::trimmedPath(const std::u16string& path)
{
    const std::size_t root = rootLength(path);
    std::size_t end = path.size();
    while (end > root && isSeparator(path[end - 1])) {
        --end;
    }
    return path.substr(0, end);
}

std::u16string FileSystemFilter::fileName(const std::u16string& path)
{
    // The root is not protected here, so "/" has an empty name.
    std::size_t end = path.size();
    while (end > 0 && isSeparator(path[end - 1])) {
        --end;
    }
    std::size_t begin = end;
    while (begin > 0 && !isSeparator(path[begin - 1])) {
        --begin;
    }
    return path.substr(begin, end - begin);
}

}  // namespace Velto
