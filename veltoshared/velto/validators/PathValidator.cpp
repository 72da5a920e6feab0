/*
 * Judges file-system paths by their text and, for PathValidator when asked, by what the file
 * system holds. PathParts finds where root, directory and last component divide; PathValidator
 * uses those cuts to test the form first, then queries the path and, if it is missing, perhaps its
 * parent. Validation can change the object: a wildcard path is shortened, and an undecided kind is
 * replaced by the one found. The two root-path validators look at syntax alone. Refusals are
 * thrown as ValidationException.
 */
#include "velto/validators/PathValidator.h"

#include <algorithm>
#include <cctype>
#include <cstddef>
#include <iterator>
#include <vector>

#include "velto/platform/files/FileStatus.h"

namespace Velto {

namespace {

using Velto::Platform::FileStatus;

bool isSeparator(char c)
{
    return c == '\\' || c == '/';
}

bool isAsciiLetter(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// A path cut into root name ("C:" or a network prefix "\\server"), root directory (the separators
// after it), and the relative rest. Both separators count everywhere.
class PathParts {
public:
    // Only positions are computed. "C:\data\a.txt" gives _rootNameEnd 2, _rootEnd 3 and
    // _lastSeparator 7, hence the last component "a.txt" and the directory part "C:\data". For
    // "\\srv\share\f" they are 5, 6 and 11.
    explicit PathParts(const std::string& path) : _path(path)
    {
        if (path.size() >= 2 && isAsciiLetter(path[0]) && path[1] == ':') {
            _rootNameEnd = 2;
        } else if (path.size() >= 3 && isSeparator(path[0]) && isSeparator(path[1]) && !isSeparator(path[2])) {
            _rootNameEnd = 2;
            while (_rootNameEnd < path.size() && !isSeparator(path[_rootNameEnd])) {
                ++_rootNameEnd;
            }
        }
        _rootEnd = _rootNameEnd;
        while (_rootEnd < path.size() && isSeparator(path[_rootEnd])) {
            ++_rootEnd;
        }
        _lastSeparator = std::string::npos;
        // Counting i down and reading i - 1 avoids wrapping below zero, and stopping at _rootEnd
        // keeps a separator of the root from being taken for the last one.
        for (std::size_t i = path.size(); i > _rootEnd; --i) {
            if (isSeparator(path[i - 1])) {
                _lastSeparator = i - 1;
                break;
            }
        }
    }

    bool hasRoot() const { return _rootEnd > 0; }

    // The text after the last separator of the relative part (all of it when it has none).
    std::string lastComponent() const
    {
        const std::size_t start = _lastSeparator == std::string::npos ? _rootEnd : _lastSeparator + 1;
        return _path.substr(start);
    }

    // Everything before the separators that precede the last component; the root is kept whole.
    std::string directoryPart() const
    {
        if (_lastSeparator == std::string::npos) {
            return _path.substr(0, _rootEnd);
        }
        std::size_t end = _lastSeparator;
        // A run of separators counts as one cut: in "C:\a\\b" end moves from 5 to 4, giving
        // "C:\a".
        while (end > _rootEnd && isSeparator(_path[end - 1])) {
            --end;
        }
        return _path.substr(0, end);
    }

private:
    // A reference, not a copy: the string must outlive this object and stay unchanged, or the
    // stored positions no longer fit it.
    const std::string& _path;
    std::size_t _rootNameEnd = 0;
    std::size_t _rootEnd = 0;
    std::size_t _lastSeparator = std::string::npos;
};

[[noreturn]] void failQuery(const std::string& value, const FileStatus& status)
{
    throw ValidationException("Failed validating path: " + value + " :" + status.errorText);
}

}  // namespace

PathValidator::PathValidator()
    : _kind(KIND_FILE), _wildcards(false), _emptyRule(EMPTY_ACCEPTED), _checkExistence(true)
{
}

PathValidator::PathValidator(const std::string& value, std::int32_t kind, std::int32_t emptyRule, bool checkExistence)
    : Validatable(value), _kind(kind), _wildcards(false), _emptyRule(emptyRule), _checkExistence(checkExistence)
{
}

PathValidator::PathValidator(const std::string& value)
    : Validatable(value),
      _kind(KIND_FILE_OR_DIRECTORY),
      _wildcards(true),
      _emptyRule(EMPTY_ACCEPTED),
      _checkExistence(true)
{
}

void PathValidator::validate()
{
    if (value.empty()) {
        if (_emptyRule == EMPTY_REJECTED) {
            throw ValidationException("No path is specified : ");
        }
        return;
    }

    // "C:\logs\*\app.log" has "*" in its directory part and becomes "C:\logs\*", while
    // "C:\logs\*.log" has it only in the last component and is left alone. The cut must come
    // before parts is built, since parts refers to value.
    if (_wildcards && PathParts(value).directoryPart().find('*') != std::string::npos) {
        value.erase(value.find('*') + 1);
    }

    const PathParts parts(value);
    // This kind is settled on the text alone, before the root test, so a relative "a.txt" passes
    // while "logs\" fails for its empty last component.
    if (_kind == KIND_FILE_NAME) {
        if (parts.lastComponent().empty()) {
            throw ValidationException("Path does not include a file name:" + value);
        }
        return;
    }
    if (_kind == KIND_FILE) {
        const std::string name = parts.lastComponent();
        if (name.empty() || name == "." || name == "..") {
            throw ValidationException("Path does not include a file name:" + value);
        }
    }
    if (!parts.hasRoot()) {
        throw ValidationException(value + " is not absolute, only absolute paths are supported");
    }
    // Returning here also leaves KIND_FILE_OR_DIRECTORY undecided, because only the query below
    // can settle it.
    if (!_checkExistence) {
        return;
    }

    if (_kind == KIND_FILE_OR_DIRECTORY) {
        // A path that is not there (or that the file system refuses as a name, such as one holding "*")
        // is taken for a directory.
        const FileStatus status = Platform::queryFileStatus(value);
        if (status.type == FileStatus::FAILED) {
            failQuery(value, status);
        }
        _kind = status.type == FileStatus::OTHER ? KIND_FILE : KIND_DIRECTORY;
    }

    const FileStatus status = Platform::queryFileStatus(value);
    switch (status.type) {
    case FileStatus::FAILED:
        // failQuery never returns, so control cannot run on into the next case.
        failQuery(value, status);
    case FileStatus::DIRECTORY:
        if (_kind == KIND_FILE) {
            throw ValidationException("Invalid path, path is a directory:" + value);
        }
        return;
    case FileStatus::OTHER:
        if (_kind == KIND_DIRECTORY) {
            throw ValidationException("Invalid path, path is a file:" + value);
        }
        return;
    case FileStatus::NOT_FOUND:
        break;
    }

    // Reached only when the path was not found. A missing file may pass, as may a missing
    // directory with wildcards, but then the parent must be an existing directory: "C:\logs\*"
    // depends on "C:\logs".
    if (_kind == KIND_DIRECTORY && !_wildcards) {
        throw ValidationException("Directory path does not exist:" + value);
    }
    const std::string parent = parts.directoryPart();
    if (parent.empty()) {
        return;
    }
    const FileStatus parentStatus = Platform::queryFileStatus(parent);
    if (parentStatus.type == FileStatus::FAILED) {
        failQuery(value, parentStatus);
    }
    if (parentStatus.type != FileStatus::DIRECTORY) {
        throw ValidationException("Invalid path, parent directory for file does not exist:" + value);
    }
}

RootPathValidatorWindows::RootPathValidatorWindows(const std::string& value) : Validatable(value) {}

void RootPathValidatorWindows::validate()
{
    if (!(value.size() > 2 && isAsciiLetter(value[0]) && value[1] == ':' && value[2] == '\\')) {
        throw ValidationException("Invalid windows path syntax");
    }
    static const std::string kForbidden = "*:<>?|\"";
    // The search starts at 3 to skip the drive's own colon. For "C:\" that is the end of the text,
    // which finds nothing.
    if (value.find_first_of(kForbidden, 3) != std::string::npos) {
        throw ValidationException("Invalid windows path characters");
    }

    // The added "\" lets a reserved name in last place be found like any other: "C:\con" becomes
    // "C:\CON\" and is refused, as is "C:\nul.txt" through "\NUL.", while "C:\console" passes.
    // Only this copy is put in upper case.
    std::string upper = value + "\\";
    std::transform(upper.begin(), upper.end(), upper.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    static const char* const kNames[] = {"CON", "PRN", "AUX", "NUL"};
    std::vector<std::string> reserved(std::begin(kNames), std::end(kNames));
    for (char digit = '0'; digit <= '9'; ++digit) {
        reserved.push_back(std::string("COM") + digit);
        reserved.push_back(std::string("LPT") + digit);
    }
    for (const std::string& name : reserved) {
        if (upper.find("\\" + name + "\\") != std::string::npos || upper.find("\\" + name + ".") != std::string::npos) {
            throw ValidationException("Invalid windows path - reserved name");
        }
    }

    if (value.size() > 32767) {
        throw ValidationException("Invalid windows path length - too long");
    }
}

RootPathValidatorUnix::RootPathValidatorUnix(const std::string& value) : Validatable(value) {}

void RootPathValidatorUnix::validate()
{
    // The second "/" is sought from index 1, so "/opt" is refused and "/opt/app" passes with one
    // at index 4.
    if (!(value.size() > 1 && value[0] == '/' && value.find('/', 1) != std::string::npos)) {
        throw ValidationException("Invalid unix path syntax");
    }
    // The cast is needed where char is signed: bytes from 0x80 up would be negative there and
    // never compare as large.
    if (std::any_of(value.begin(), value.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; })) {
        throw ValidationException("Invalid unix path characters");
    }
    if (value.size() > 4096) {
        throw ValidationException("Invalid unix path length - too long");
    }
}

}  // namespace Velto
