#pragma once
// Decides which entries of an observed directory tree count for a log source: directory paths are
// matched against the source's directory pattern, file names against its file pattern. Both are
// wildcards (see matchWildcard: case-sensitive, always matching a whole text), never regular
// expressions, so a pattern costs bounded time whatever it holds.
//
// Made by the log source's watch, shared with the watch's observer and used by the thread that scans
// (the monitor's thread, or the thread that builds the watch for the first walk); one scan at a time
// (the observer's mutex), so no lock of its own.
#include <chrono>
#include <cstdint>
#include <set>
#include <string>

#include "velto/base/Clock.h"
#include "velto/platform/files/FileStatus.h"

namespace Velto {

class FileSystemFilter {
public:
    enum Mode : std::int32_t { LINEAR = 0, RECURSIVE = 1 };

    // basePath is the log source's base directory (UTF-8, either separator); the patterns are the
    // source's directory and file wildcards; with dates a "%" in them stands for six digits.
    FileSystemFilter(const std::string& basePath, const std::string& dirPattern, const std::string& filePattern,
                     Mode mode, bool dates = false);
    virtual ~FileSystemFilter();
    FileSystemFilter(const FileSystemFilter&) = delete;
    FileSystemFilter& operator=(const FileSystemFilter&) = delete;

    // Queries the entry's status (following links): a directory goes to acceptDirectory, a regular
    // file to acceptFile, anything else, or an entry whose status cannot be read, is refused. A refused
    // entry whose name matches the file expression (a device, FIFO or socket, or a symbolic link the
    // link rule refuses) is logged once, with a WARNING.
    virtual bool accept(const std::u16string& path);
    // "Dirs: <dir pattern>(RECURSIVE|LINEAR) Files: <file pattern>" followed by the filter's kind.
    virtual std::string describe() const;
    // True only in recursive mode for a directory whose path matches the directory expression.
    virtual bool acceptDirectory(const std::u16string& path);
    virtual bool acceptFile(const std::u16string& path) = 0;

    // Whether a file at path is the source's by its name (and, with wildcard directories, by its
    // directory's path), whatever date the name holds: the rule acceptFile starts from, with no state
    // of its own, so that any thread may ask it.
    bool takesName(const std::u16string& path) const;
    // The last element of a path.
    static std::u16string fileName(const std::u16string& path);

    // accept for a status already queried (the observer queries each entry once).
    bool acceptStatus(const FileStatus& status);

    void setWildcardDirectories(bool wildcardDirectories) { _wildcardDirectories = wildcardDirectories; }
    bool hasWildcardDirectories() const { return _wildcardDirectories; }
    // With wildcard directories, whether the directory pattern's last part names files too: a file
    // whose own path matches the directory pattern counts like the files of a directory that matches
    // it, when its name matches the file pattern. Either may be there at any scan.
    void setDirectoryPatternNamesFiles(bool namesFiles) { _directoryPatternNamesFiles = namesFiles; }
    bool directoryPatternNamesFiles() const { return _directoryPatternNamesFiles; }

    // Replaces the clock (the system's by default) that filters admitting files by the date in their
    // names read; the monitor hands over its own.
    void setClock(Clock clock);

    Mode getMode() const { return _mode; }
    const std::u16string& getBasePath() const { return _basePath; }

protected:
    // The kind named at the end of describe().
    virtual std::string kindText() const = 0;
    std::chrono::system_clock::time_point now() const;
    // A whole-text match of one of the patterns; date receives the digits of its first "%".
    bool matchWhole(const std::string& text, const std::string& pattern, std::string* date = nullptr) const;

    // The directory an entry lies in: the path without its last element and trailing separators (a
    // root keeps its separator).
    static std::u16string parentPath(const std::u16string& path);
    // The path without trailing separators (a root keeps its separator).
    static std::u16string trimmedPath(const std::u16string& path);
    // The separator the base path is written with ("/" unless it uses only "\").
    char16_t separator() const { return _separator; }

    Mode _mode;
    std::u16string _basePath;
    std::string _dirPattern;
    std::string _filePattern;
    bool _dates;
    bool _wildcardDirectories = false;
    bool _directoryPatternNamesFiles = false;

private:
    // Logs a matching entry that is refused for what it is, once per path.
    void skipped(const FileStatus& status);

    char16_t _separator = u'/';
    Clock _clock;
    // The paths skipped and logged; at most SKIPPED_LIMIT are remembered, and no more are logged.
    static constexpr std::size_t SKIPPED_LIMIT = 1024;
    std::set<std::u16string> _skippedLogged;
};

}  // namespace Velto
