#include "logaudit/directives/FileWatchDirective.h"

#include <stdexcept>

#include "velto/base/Log.h"
#include "velto/base/common.h"
#include "velto/platform/files/FileStatus.h"

namespace LogAudit {

namespace {

Velto::log::Logger lg("---");

bool isSeparator(char c)
{
    return c == '\\' || c == '/';
}

bool isWordByte(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// A name of letters, digits and "_" around one dot ("app.log"): one file, no wildcard.
bool isPlainName(const std::string& name)
{
    const std::size_t dot = name.find('.');
    if (dot == std::string::npos || dot == 0 || dot + 1 == name.size()) {
        return false;
    }
    for (std::size_t i = 0; i < name.size(); ++i) {
        if (i != dot && !isWordByte(name[i])) {
            return false;
        }
    }
    return true;
}

bool contains(const std::string& text, char c)
{
    return text.find(c) != std::string::npos;
}

// A run of separators becomes its first one. Two in a row would otherwise read as an empty
// component, which restarts the base directory and loses what came before it.
std::string foldSeparators(const std::string& path)
{
    std::string folded;
    folded.reserve(path.size());
    for (const char c : path) {
        if (isSeparator(c) && !folded.empty() && isSeparator(folded.back())) {
            continue;
        }
        folded += c;
    }
    return folded;
}

}  // namespace

FileWatchDirective::FileWatchDirective()
{
    reset();
}

FileWatchDirective::FileWatchDirective(const std::string& path) : _dirFilter(path)
{
    update();
}

FileWatchDirective::~FileWatchDirective() = default;

void FileWatchDirective::reset()
{
    _features = 0;
    _dirFilter.clear();
    _fileFilter.clear();
    _dirPattern.clear();
    _filePattern.clear();
    _dirPlain = false;
    _filePlain = false;
    _lastPartNamesFiles = false;
}

void FileWatchDirective::set(std::uint32_t features, const std::string& dirFilter, const std::string& fileFilter)
{
    _features = features;
    _dirFilter = dirFilter;
    _fileFilter = fileFilter;
    _dirPlain = false;
    _filePlain = false;
    _lastPartNamesFiles = false;
    update();
}

void FileWatchDirective::update()
{
    if (_dirFilter.empty()) {
        VELTO_LOG(lg, ERROR) << "No log file or directory specified";
        return;
    }
    try {
        splitPath();
        buildFilePattern();
    } catch (const std::runtime_error& e) {
        VELTO_LOG(lg, ERROR) << "Filesystem error: " << e.what();
    }
}

void FileWatchDirective::splitPath()
{
    _baseDirectory.clear();
    std::string filePart;
    std::string wildPath;
    std::string separator = "/";
    bool wild = false;
    std::string base;

    const auto join = [&separator](const std::string& head, const std::string& tail) {
        if (head.empty() || head == separator) {
            return head + tail;
        }
        return head + separator + tail;
    };

    std::string rest = foldSeparators(_dirFilter);
    const std::string wholePath = rest;

    // The parent path is taken with both separators, like the rest of the split.
    const std::size_t last = rest.find_last_of("\\/");
    if (last != std::string::npos && contains(rest.substr(0, last), '*')) {
        _features |= WILDCARD_DIRECTORIES;
    }

    for (std::size_t at = rest.find_first_of("\\/"); at != std::string::npos; at = rest.find_first_of("\\/")) {
        const std::string component = rest.substr(0, at);
        separator = std::string(1, rest[at]);
        if (component.empty()) {
            base = separator;
            wildPath = base;
        } else if (contains(component, '*')) {
            _features |= WILDCARD_COMPONENT;
            if (_features & WILDCARD_DIRECTORIES) {
                wild = true;
                wildPath = join(wildPath, component);
            }
        } else if (contains(component, '%')) {
            _features |= DATED_COMPONENT;
        } else if (wild) {
            wildPath = join(wildPath, component);
        } else {
            base = join(base, component);
            wildPath = base;
        }
        rest = rest.substr(at + 1);
    }
    if (base.empty() || base.back() == ':') {
        base += separator;
    }
    const std::string lastComponent = rest;

    const auto endsWithSeparator = [&separator](const std::string& text) {
        return !text.empty() && text.back() == separator[0];
    };
    // The cases of a last component with a '*' or a '%', shared by both kinds of directory part.
    const auto wildcardLast = [&](const std::string& directory) {
        if (lastComponent == "*") {
            _features |= RECURSIVE;
            const std::size_t sep = directory.rfind(separator[0]);
            if (sep != std::string::npos && sep + 1 < directory.size()) {
                _dirPattern = directory + separator + "*";
            } else {
                _dirPattern = directory + "*";
            }
        } else if (lastComponent.find('*') == lastComponent.size() - 1) {
            _dirPattern = directory + separator + lastComponent;
        } else {
            _dirPattern = directory;
        }
    };

    // A file pattern given beside the path makes the path a directory: its last component is not a
    // file name, whatever it holds, nor does it have to exist yet (a directory made after the source
    // was set up). Only a wildcard or date component still splits off, and a file that is there:
    // where the path names one object, or, under wildcard directories, in each directory they reach.
    const bool patternGiven = !_fileFilter.empty();
    const bool namedDirectory = patternGiven && lastComponent.find_first_of("*%") == std::string::npos;
    if (_features & WILDCARD_DIRECTORIES) {
        if (contains(lastComponent, '.') && !namedDirectory) {
            filePart = lastComponent;
            _dirFilter = wildPath;
            _dirPattern = wildPath;
        } else if (contains(lastComponent, '*')) {
            wildcardLast(wildPath);
        } else if (contains(lastComponent, '%')) {
            _dirPattern = wildPath + separator + lastComponent;
        } else if (!lastComponent.empty()) {
            wildPath = endsWithSeparator(wildPath) ? wildPath + lastComponent : wildPath + separator + lastComponent;
            _dirPattern = wildPath;
            // Each directory the wildcards reach may hold a file of a dotted name or a directory of
            // it, and either may come or go while the source runs: the last part is matched at every
            // scan as both. Sources stored before a file pattern made the path a directory
            // ("logs/*/app.log" beside "*.log") name their files so.
            _lastPartNamesFiles = contains(lastComponent, '.');
        } else {
            _dirPattern = wildPath;
        }
    } else {
        // A dot alone does not make a file name: "app.d", "v1.2", ".ssh" and "php8.2-fpm" are common
        // directory names, and such a directory is followed itself. Without a file pattern beside it, a
        // dotted name that is a file or is not there is split as before, which stored sources rely on;
        // with one, only a file that is there is. Only a path without wildcards or date components
        // names one object to look at.
        bool dottedDirectory = false;
        if (contains(lastComponent, '.')) {
            const bool oneObject = wholePath.find_first_of("*%") == std::string::npos;
            const auto type = oneObject ? Velto::Platform::queryFileStatus(wholePath).type
                                        : Velto::Platform::FileStatus::NOT_FOUND;
            dottedDirectory = type == Velto::Platform::FileStatus::DIRECTORY ||
                              (namedDirectory && type != Velto::Platform::FileStatus::OTHER);
        }
        if (contains(lastComponent, '.') && !dottedDirectory) {
            filePart = lastComponent;
            _dirFilter = base;
            _dirPlain = true;
            _dirPattern = base;
        } else if (contains(lastComponent, '*')) {
            wildcardLast(base);
        } else if (contains(lastComponent, '%')) {
            _dirPattern = base + separator + lastComponent;
        } else {
            if (!lastComponent.empty()) {
                base = endsWithSeparator(base) ? base + lastComponent : base + separator + lastComponent;
            }
            _dirPattern = base;
            _dirPlain = true;
        }
    }
    _baseDirectory = base;
    if (_fileFilter.empty()) {
        _fileFilter = filePart.empty() ? "*%*.*" : filePart;
    }
}

void FileWatchDirective::buildFilePattern()
{
    if (isPlainName(_fileFilter)) {
        _filePlain = true;
        _filePattern = _fileFilter;
        return;
    }
    if (contains(_fileFilter, '%')) {
        _features |= DATED_FILES;
    }
    _filePattern = _fileFilter.empty() ? "*" : _fileFilter;
}

}  // namespace LogAudit
