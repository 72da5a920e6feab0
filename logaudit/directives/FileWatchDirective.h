#pragma once
// The path part of a log source: the configured path and file-name pattern, split into what the
// file-system monitor lists (the base directory), wildcard patterns for directory paths and file
// names (matched whole by Velto::matchWildcard, never turned into regular expressions), and the feature bits that choose recursive listing, wildcard directories and the
// date-based file filter. The split runs whenever the path part is set. A last component with a
// dot is taken for a file name unless the path names an existing directory, or a file pattern is
// given beside it and the path names no existing file, so the split of such a path looks at the file
// system. With a file pattern given, a directory that is not there yet is followed once made. Under
// wildcard directories the split looks at nothing: a dotted last component beside a file pattern
// stays in the directory pattern, and the file filter matches it at every scan both as a file of that
// name and as a directory of that name (lastPartNamesFiles).
//
// '\' and '/' are both separators, so Windows paths and forward-slash paths split alike. A plain
// value owned by its log source; no lock of its own.
#include <cstdint>
#include <string>

namespace LogAudit {

class FileWatchDirective {
public:
    // Feature bits.
    static constexpr std::uint32_t SEND_COMMENTS = 1;
    static constexpr std::uint32_t DATED_FILES = 2;
    static constexpr std::uint32_t WILDCARD_COMPONENT = 8;
    static constexpr std::uint32_t RECURSIVE = 16;
    static constexpr std::uint32_t DATED_COMPONENT = 32;
    static constexpr std::uint32_t WILDCARD_DIRECTORIES = 128;

    FileWatchDirective();
    FileWatchDirective(const FileWatchDirective& other) = default;
    FileWatchDirective& operator=(const FileWatchDirective&) = default;
    explicit FileWatchDirective(const std::string& path);
    virtual ~FileWatchDirective();

    // Empties the texts and patterns; the base directory stays.
    virtual void reset();
    // Stores the three values and splits the path again; the split only adds feature bits.
    void set(std::uint32_t features, const std::string& dirFilter, const std::string& fileFilter);

    std::uint32_t getFeatures() const { return _features; }
    const std::string& getBaseDirectory() const { return _baseDirectory; }
    const std::string& getDirFilter() const { return _dirFilter; }
    const std::string& getFileFilter() const { return _fileFilter; }
    const std::string& getDirPattern() const { return _dirPattern; }
    const std::string& getFilePattern() const { return _filePattern; }
    bool isDirPlain() const { return _dirPlain; }
    bool isFilePlain() const { return _filePlain; }
    // One known file: the directory filter joined with the file filter.
    bool isSingleFile() const { return _dirPlain && _filePlain; }
    // The directory pattern's last part names files as well as directories (a dotted last component
    // beside a file pattern, under wildcard directories): a file whose own path matches the directory
    // pattern is the source's too, when its name matches the file pattern.
    bool lastPartNamesFiles() const { return _lastPartNamesFiles; }

protected:
    void update();

private:
    void splitPath();
    void buildFilePattern();

    std::uint32_t _features = 0;
    std::string _baseDirectory;
    std::string _dirFilter;
    std::string _fileFilter;
    std::string _dirPattern;
    std::string _filePattern;
    bool _dirPlain = false;
    bool _filePlain = false;
    bool _lastPartNamesFiles = false;
};

}  // namespace LogAudit
