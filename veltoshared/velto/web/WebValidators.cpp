/*
 * Checks directory texts, file-name formats and plain names, throwing a ValidationException for an
 * unacceptable value and returning silently otherwise. Each check reads the inherited value and
 * leaves it unchanged.
 */
#include "velto/web/WebValidators.h"

#include <algorithm>

namespace Velto {

namespace {

// Colon and both slashes are absent here but present in the file list, so "C:\logs" passes as a
// directory and fails as a file format.
const std::string kDirForbiddenChars = "?<>|\"=";
const std::string kFileForbiddenChars = "<>:\"\\/|=";

const char* const kFileFormatMessage =
    "The file format you entered is not acceptable. None of <>:\"\\/|= characters are allowed. Also there should "
    "not be two or more consecutive * characters. There can be only a maximum of one % character in format "
    "string.";

}  // namespace

DirFilterValidator::DirFilterValidator() : forbiddenChars(kDirForbiddenChars) {}

DirFilterValidator::~DirFilterValidator() = default;

void DirFilterValidator::validate()
{
    if (value.find_first_of(forbiddenChars) != std::string::npos) {
        throw ValidationException("Input cannot contain any of '" + forbiddenChars + "'");
    }
}

FileFilterValidator::FileFilterValidator() = default;

FileFilterValidator::~FileFilterValidator() = default;

void FileFilterValidator::validate()
{
    // Plain character tests: they accept exactly what the whole-value expressions
    // "^[^<>:\"\\\\/\\|=]*$" and "^[^\\%]*[\\%]?[^\\%]*$" accept, in linear time.
    const bool forbidden = value.find_first_of(kFileForbiddenChars) != std::string::npos;
    // "app%*.log" passes with one percent sign and one asterisk; "a%b%" counts 2 and is refused.
    // Three asterisks in a row are caught too, since they contain a pair.
    const bool percents = std::count(value.begin(), value.end(), '%') > 1;
    const bool asterisks = value.find("**") != std::string::npos;
    if (forbidden || percents || asterisks) {
        throw ValidationException(kFileFormatMessage);
    }
}

SimpleFileNameValidator::SimpleFileNameValidator() : RegexMatchValidator("^[.A-Za-z0-9_-]*$") {}

SimpleFileNameValidator::~SimpleFileNameValidator() = default;

void SimpleFileNameValidator::validate()
{
    try {
        // The base class does the matching; only its message is replaced, and other exception
        // types pass through.
        RegexMatchValidator::validate();
    } catch (const ValidationException&) {
        throw ValidationException("Only alphanumeric characters, underscores, hyphens and periods are allowed");
    }
}

}  // namespace Velto
